// GSM devices without a board: PCI event streams (187 characters, control
// and clock reports) and USB ones (189 blocks whose counts may run past the
// frame) through both dispatch passes into the channels' line assembly and
// modems, and USB audio answers into the audio exchange. Nothing may crash
// or read past its input.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "ZGsmDevice.h"
#include "ZMailbox.h"
#include "ZMonitor.h"
#include "ZProtocolDefs.h"

namespace {

class FuzzPci : public ZGsmHvxDevice {
 public:
  FuzzPci() {
    mDeviceIndex = 0;
    mChannelCount = mLineChannels = 4;
    mStarted.store(true);
    InitializeChannels();
    InitializeCallbacks();
  }
  int SendRawCommand(unsigned char, const void*, unsigned char) override { return 0; }
};

class FuzzUsb : public ZGsmUSBHvxDevice {
 public:
  static const int kBlock = 64;
  FuzzUsb() {
    mDeviceIndex = 1;
    mChannelCount = mLineChannels = 1;
    mStarted.store(true);
    mAudioBufferSize = kBlock;
    mAudioChannelCount = 1;
    mAudioBlockSize = kBlock;
    mAudioBlock.reset(new uint8_t[kBlock]());
    InitializeChannels();
    InitializeCallbacks();
  }
  int SendRawCommand(unsigned char, const void*, unsigned char) override { return 0; }
};

// Answers the audio request with the fuzz input; takes the reply.
class Answer : public ZGsmUSBDevice::Transport {
 public:
  Answer(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
  int Write(const void*, int bytes) override { return bytes; }
  int Read(void* data, int bytes) override {
    const int n = static_cast<int>(std::min(mSize, static_cast<size_t>(bytes)));
    memcpy(data, mData, static_cast<size_t>(n));
    return n;
  }

 private:
  const uint8_t* mData;
  size_t mSize;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!ProtocolDefsManager) ProtocolDefsManager = new ZProtocolDefsManager();
  if (!Monitor) Monitor = new ZMonitor();
  static FuzzPci* pci = new FuzzPci();
  static FuzzUsb* usb = new FuzzUsb();
  if (size < 1) return 0;
  const uint8_t kind = data[0] % 3;
  ++data;
  --size;
  if (kind == 2) {
    Answer a(data, size);
    usb->ExchangeAudio(a);
    return 0;
  }
  ZGsmDeviceBase* device = kind ? static_cast<ZGsmDeviceBase*>(usb) : pci;
  for (int mode : {zdmFirstPass, zdmDispatch}) {
    std::vector<uint8_t> copy(data, data + size);
    ZMailbox::WalkEvents(copy.data(), static_cast<int>(copy.size()), [&](const uint8_t* m, int left) {
      return device->ProcessEvent(0, const_cast<uint8_t*>(m), mode, left);
    });
  }
  device->FlushSaveEvents([](int, Q9R_EVENT*) { return 0; });
  return 0;
}
