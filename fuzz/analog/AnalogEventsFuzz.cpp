// FXO and FXS devices without a board: DSP event blocks (rings, caller-id
// digits, releases, seizures, line states, daughter-card reports, CAS line
// patterns, blocks) through both dispatch passes. Nothing may crash or read
// past its input.
#include <stdint.h>

#include <vector>

#include "ZFXODevice.h"
#include "ZFXSDevice.h"
#include "ZMailbox.h"
#include "ZMonitor.h"
#include "ZProtocolDefs.h"

namespace {

class FuzzFxo : public ZFXODevice {
 public:
  FuzzFxo() {
    mDeviceIndex = 0;
    SetDeviceType(zdtFXO);
    mChannelCount = mLineChannels = 12;
    mStarted.store(true);
    InitializeChannels();
    InitializeCallbacks();
  }
  int SendRawCommand(unsigned char, const void*, unsigned char) override { return 0; }
};

class FuzzFxs : public ZFXSDevice {
 public:
  FuzzFxs() {
    mDeviceIndex = 1;
    SetDeviceType(zdtFXS);
    mInternalLinks = mLinkCount = 2;
    mChannelCount = mLineChannels = 2 * kLinkLines;
    mStarted.store(true);
    ZE1Device::InitializeChannels();  // the links' signalling is not read here
    InitializeCallbacks();
  }
  int SendRawCommand(unsigned char, const void*, unsigned char) override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!ProtocolDefsManager) ProtocolDefsManager = new ZProtocolDefsManager();
  if (!Monitor) Monitor = new ZMonitor();
  static FuzzFxo* fxo = new FuzzFxo();
  static FuzzFxs* fxs = new FuzzFxs();
  if (size < 2) return 0;
  ZDevice* device = data[0] & 1 ? static_cast<ZDevice*>(fxs) : fxo;
  const int dsp = data[0] & 2 ? 1 : 0;
  std::vector<uint8_t> block(data + 1, data + size);
  ZMailbox::EventBlock read;
  if (!ZMailbox::ReadEventBlock(block.data(), static_cast<int>(block.size()), &read)) return 0;
  for (int mode : {zdmFirstPass, zdmDispatch}) {
    std::vector<uint8_t> copy(read.Messages, read.Messages + read.Size);
    ZMailbox::WalkEvents(copy.data(), read.Size, [&](const uint8_t* m, int left) {
      return device->ProcessEvent(dsp, const_cast<uint8_t*>(m), mode, left);
    });
  }
  device->FlushSaveEvents([](int, Q9R_EVENT*) { return 0; });
  return 0;
}
