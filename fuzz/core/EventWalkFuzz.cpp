// The event-block walk over the E1 tables: an event block as the board
// offers it goes through the reader and both passes of a device whose
// handlers are those of the E1 channels. Messages must never be read past
// the block.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ZChannel.h"
#include "ZDevice.h"
#include "ZMailbox.h"
#include "ZProtocolDefs.h"

namespace {

// Feeds one input as an event block through ZMailbox::ReadEventBlock and then walks its messages
// twice through one long-lived device. Byte 0 selects the DSP, the rest is the block. The walk
// hands each message to FuzzDevice::ProcessEvent, which adjusts the channel byte and passes it on
// to ZDevice, with the handlers registered in InitializeCallbacks. The channel overrides here
// answer with events made by the owning device.
class FuzzChannel : public ZChannel {
 public:
  uint8_t BuildSeize(const uint8_t*, uint8_t*) override { return 0; }
  ZLogger* GetLogger() override { return nullptr; }
  int GetSignaling() override { return zsigR2Digital; }
  int GetAutoEnableFeatures() override { return 0; }
  int GetAudioStatus() override { return 0; }
  int Connect() override { return 0; }
  int MakeCall(ZMakeCallParams*) override { return 0; }
  int Disconnect() override { return 0; }
  Q9R_EVENT* OnSeizure(uint8_t*) override { return mDevice->MakeEvent(65, 0, 44); }
  Q9R_EVENT* OnToneDetected(uint8_t* m) override { return mDevice->MakeEvent(32, m[2], 0); }
  Q9R_EVENT* OnPulseDetected(uint8_t* m) override { return mDevice->MakeEvent(37, m[2], 0); }
  bool IsCallProgressDependent(int) override { return false; }
};

// A started E1 device that holds its 60 channels by value, so the pointers GetChannel gives out
// stay good as long as the device lives.
class FuzzDevice : public ZDevice {
 public:
  static const int kChannels = 60;
  FuzzDevice() {
    SetDeviceType(zdtE1);
    mChannelCount = kChannels;
    mAudioDsp = 1;
    for (int i = 0; i < kChannels; ++i) channels[i].Initialize(this, i);
    // Called from the constructor, this virtual call reaches the version in this class; an
    // override in a derived class would not run.
    InitializeCallbacks();
    mStarted.store(true);
  }
  void InitializeCallbacks() override {
    InitEvtDef(134, ZChannel::EvtSeizureStart);
    InitEvtDef(129, ZChannel::EvtSeizure);
    InitEvtDef(130, ZChannel::EvtSeizeResult);
    for (int c : {166, 167, 170, 171, 172}) InitEvtDef(c, ZChannel::EvtSeizeResult);
    InitEvtDef(131, ZChannel::EvtConnect);
    InitEvtDef(169, ZChannel::EvtDisconnect);
    InitEvtDef(160, ZChannel::EvtRelease);
    for (int c = 161; c <= 165; ++c) InitEvtDef(c, ZChannel::EvtFail);
    InitEvtDef(196, ZChannel::EvtDtmfDetected);
    InitEvtDef(201, ZChannel::EvtPulseDetected);
    InitEvtDef(197, ZChannel::EvtDtmfSendFinish);
    InitEvtDef(133, ZChannel::EvtFirmwareMapped);
    InitEvtDef(168, ZChannel::EvtFirmwareMapped);
    InitEvtDef(193, ZDevice::EvtInvalidCommand);
    InitEvtDef(213, ZDevice::EvtStatusEcho);
    InitEvtDef(240, ZDevice::EvtPutWord);
    InitEvtDef(241, ZDevice::EvtPutChar);
  }
  const char* GetDeviceFileName() override { return ""; }
  void ConfigCommon(ZConfigReader*) override {}
  void InitializeChannels() override {}
  ZChannel* GetChannel(int index) override { return index >= 0 && index < kChannels ? &channels[index] : nullptr; }
  void LedEvent() override {}
  void SendFirmware() override {}
  void RealignBuffer(void*, int, ZAlignMode) override {}
  int ProcessEvent(int dsp, uint8_t* message, int mode, int left) override {
    Q9R_CMD_DEF* def = GetEvtDef(message[0]);
    // On DSP 0 the channel byte of a channel-scope message is lowered by one: 1 becomes 0, and 0
    // wraps to 255, beyond what GetChannel accepts. The test on left keeps the access inside the
    // block. The change is made in place, so the two passes must not share a buffer, or the second
    // would lower the byte again.
    if (dsp == 0 && def && def->Scope == zcdChannel && left > 1) --message[1];
    return ZDevice::ProcessEvent(dsp, message, mode, left);
  }
  FuzzChannel channels[kChannels];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!ProtocolDefsManager) ProtocolDefsManager = new ZProtocolDefsManager();
  static FuzzDevice* device = new FuzzDevice();
  if (size < 1) return 0;
  const int dsp = data[0] & 1;
  std::vector<uint8_t> block(data + 1, data + size);
  ZMailbox::EventBlock read;
  if (!ZMailbox::ReadEventBlock(block.data(), static_cast<int>(block.size()), &read)) return 0;
  for (int mode : {zdmFirstPass, zdmDispatch}) {
    // Each pass works on its own copy, sized to the block, so a read past
    // the messages is caught.
    std::vector<uint8_t> copy(read.Messages, read.Messages + read.Size);
    ZMailbox::WalkEvents(copy.data(), read.Size, [&](const uint8_t* m, int left) {
      return device->ProcessEvent(dsp, const_cast<uint8_t*>(m), mode, left);
    });
  }
  // The device is static, so saved events are flushed here rather than carried into the next
  // input.
  device->FlushSaveEvents([](int, Q9R_EVENT*) { return 0; });
  return 0;
}
