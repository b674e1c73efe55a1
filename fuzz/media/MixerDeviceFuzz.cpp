// A media device without a board: DSP event blocks (tones, block
// addresses, beeps, underruns) through both passes, and channel and mixer
// commands with arbitrary parameter texts and records. Nothing may crash
// or read past its input.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ZMailbox.h"
#include "ZMixer.h"
#include "ZMixerChannel.h"
#include "ZMixerDevice.h"
#include "ZProtocolDefs.h"

namespace {

class FuzzChannel : public ZMixerChannel {
 public:
  uint8_t BuildSeize(const uint8_t*, uint8_t*) override { return 0; }
  ZLogger* GetLogger() override { return nullptr; }
  int GetSignaling() override { return zsigR2Digital; }
  int Connect() override { return 0; }
  int MakeCall(ZMakeCallParams*) override { return 0; }
  int Disconnect() override { return 0; }
  Q9R_EVENT* OnSeizure(uint8_t*) override { return nullptr; }
  bool IsCallProgressDependent(int) override { return false; }
  void OnDtmfDetected(char) override {}
};

class FuzzDevice : public ZMixerDevice {
 public:
  static const int kChannels = 16;
  FuzzDevice() {
    SetDeviceType(zdtE1);
    mChannelCount = kChannels;
    mAudioDsp = 1;
    mMixerCount = kChannels;
    mMixerCapacity = 3;
    mAudioChannelCount = kChannels;
    mMixers = new ZMixer*[kChannels];
    for (int i = 0; i < kChannels; ++i) {
      channels[i].Initialize(this, i);
      mMixers[i] = new ZMixer();
      mMixers[i]->Initialize(this, i);
    }
    InitializeCallbacks();
    mStarted.store(true);
    SendConfig();
  }
  void InitializeCallbacks() override { InitMixerCallbacks(); }
  const char* GetDeviceFileName() override { return ""; }
  void InitializeChannels() override {}
  ZChannel* GetChannel(int index) override { return index >= 0 && index < kChannels ? &channels[index] : nullptr; }
  void LedEvent() override {}
  void SendFirmware() override {}
  void RealignBuffer(void*, int, ZAlignMode) override {}
  void GetStreamMapping(int* first, int* last) override {
    *first = 0;
    *last = kChannels - 1;
  }
  // A refused address table is reported and starts over for the next input.
  void Rearm() {
    mAudioFailed.store(false);
    mTableComplete.store(false);
    mAddressCount = 0;
  }
  FuzzChannel channels[kChannels];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!ProtocolDefsManager) ProtocolDefsManager = new ZProtocolDefsManager();
  static FuzzDevice* device = new FuzzDevice();
  if (size < 3) return 0;
  device->Rearm();
  if (data[0] & 1) {
    // A command: code, object, then a text or a record of the rest.
    // Records are at least as long as the largest one a command takes.
    std::vector<char> params(data + 3, data + size);
    params.resize(params.size() + 16, 0);
    Q9R_COMMAND c = {data[1], data[2], data[0] & 2 ? params.data() : nullptr};
    device->SendCommand(&c);
    Q9R_COMMAND stop = {c.Object, 162, nullptr};
    device->SendCommand(&stop);
  } else {
    std::vector<uint8_t> block(data + 1, data + size);
    ZMailbox::EventBlock read;
    if (!ZMailbox::ReadEventBlock(block.data(), static_cast<int>(block.size()), &read)) return 0;
    for (int mode : {zdmFirstPass, zdmDispatch}) {
      std::vector<uint8_t> copy(read.Messages, read.Messages + read.Size);
      ZMailbox::WalkEvents(copy.data(), read.Size, [&](const uint8_t* m, int left) {
        return device->ProcessEvent(1, const_cast<uint8_t*>(m), mode, left);
      });
    }
  }
  device->FlushSaveEvents([](int, Q9R_EVENT*) { return 0; });
  return 0;
}
