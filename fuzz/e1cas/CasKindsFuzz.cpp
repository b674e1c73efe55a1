// The EL7, line-side, E1 LC, open R2 (a tandem pair) and user R2 channels
// on an E1 device without a board: "ze1ls.cfg" text read for the three
// line kinds, then line patterns, pulses, MFC signals, digits, time-outs,
// call-progress events, firmware reports and commands into each channel.
// Nothing may crash or leak.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "Q9RConfigReader.h"
#include "Q9RGlobals.h"
#include "ZDeviceList.h"
#include "ZE1Device.h"
#include "ZE1LCChannel.h"
#include "ZE1LSConfig.h"
#include "ZEL7Channel.h"
#include "ZHostSystem.h"
#include "ZLineSideChannel.h"
#include "ZMonitor.h"
#include "ZOpenR2Channel.h"
#include "ZProtocolDefs.h"
#include "ZUserR2Channel.h"
#include "q9rcodes.h"

namespace {

// Runs an input in two parts: the text up to the first NUL goes through Config, then each
// three-byte group names a channel, an operation and an argument. Targets 0 to 2 go to Drive, 3
// and 4 to DriveOpenR2 and 5 to DriveUserR2. The device and its six channels are built on the
// first input and kept, so channel state carries over between inputs. FuzzE1 replaces the board by
// answering SendRawCommand with 0.
class FuzzE1 : public ZE1Device {
 public:
  FuzzE1() {
    mDeviceIndex = 0;
    mLinkCount = 1;
    mChannelCount = 6;
    mStarted.store(true);
  }
  void InitializeCallbacks() override {}
  const char* GetDeviceFileName() override { return "z2e1475.dat"; }
  const char* GetDspBFileName() override { return "z2e1475b.zfw"; }
  // Both ends are inclusive: six channels map to 0 to 5.
  void GetStreamMapping(int* first, int* last) override {
    *first = 0;
    *last = mChannelCount - 1;
  }
  int SendRawCommand(unsigned char, const void*, unsigned char) override { return 0; }
};

// The reader loads from a path, so the text goes through a file first. A text the reader refuses
// ends here; an accepted one is parsed once for each line kind and its times are checked.
void Config(const uint8_t* data, size_t size) {
  const std::string path = ZHostSystem::SystemPath("/tmp/ze1ls-fuzz.cfg");
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(data, 1, size, f);
    fclose(f);
  }
  Q9RConfigReader r;
  try {
    r.LoadFile(path.c_str(), true);
  } catch (ZBaseException* e) {
    delete e;
    return;
  }
  for (ZE1LSConfig::Kind k : {ZE1LSConfig::kLineSide, ZE1LSConfig::kEL7, ZE1LSConfig::kE1LC}) {
    const ZE1LSConfig c = ZE1LSConfig::Parse(r, k);
    // A short time of 0 is exempt; any other must be strictly below the long one, so 100 with 100
    // traps.
    if (c.ShortSignalingTime != 0 && c.ShortSignalingTime >= c.LongSignalingTime) __builtin_trap();
    if (k == ZE1LSConfig::kE1LC && (c.FlashTime < 200 || c.FlashTime > 600)) __builtin_trap();
  }
}

// Events returned by the channel belong to the caller and are deleted here. The event made for
// OnCallProgressEvent is handed over and must not be touched after the call.
void Drive(ZCasFsmChannel* c, ZDevice* d, uint8_t op, uint8_t arg) {
  switch (op % 12) {
    case 0: ZDevice::DeleteEvent(c->InternalOnLineReceived(arg & 0x0F)); break;
    // One byte carries both arguments: 0x35 gives 5 from the low nibble, then 3 from the high one.
    case 1: c->OnCASPulseDetected(arg & 0x0F, arg >> 4); break;
    case 2: c->TickTimer(); break;
    case 3: {
      static const int codes[] = {EV_DISCONNECT, EV_SEIZE_SUCCESS, EV_CONNECT, EV_CALL_SUCCESS, EV_CALL_FAIL};
      c->OnCallProgressEvent(d->MakeEvent(codes[arg % 5], 0, 0));
      break;
    }
    case 4: {
      ZMakeCallParams p(arg & 1 ? "dest_addr=1234 orig_addr=99" : "dest_addr=123456789012345678901");
      c->MakeCall(&p);
      break;
    }
    case 5: c->Connect(); break;
    case 6: c->Disconnect(); break;
    case 7: c->Flash(); break;
    case 8: arg & 1 ? c->Lock(arg & 2 ? CM_LOCK_INCOMING : CM_LOCK_OUTGOING) : c->Unlock(CM_UNLOCK_INCOMING); break;
    case 9: c->ResetSignal(); break;
    case 10: ZDevice::DeleteEvent(c->OnFail(&arg)); break;
    default: ZDevice::DeleteEvent(c->OnRelease(nullptr)); break;
  }
}

// A leg of the pair 3 -> 4; the pairing may change between inputs.
void DriveOpenR2(ZOpenR2Channel* c, ZOpenR2Channel* other, uint8_t op, uint8_t arg) {
  switch (op % 8) {
    case 0: ZDevice::DeleteEvent(c->InternalOnLineReceived(arg & 0x0F)); break;
    case 1: ZDevice::DeleteEvent(c->OnMfcReceived(arg & 0x0F)); break;
    case 2: c->TickTimer(); break;
    // Odd arguments pair this leg with the other, even ones break the pair, so later operations
    // meet both states.
    case 3: arg & 1 ? c->SetForwardChannel(other) : c->ClearForwardChannel(); break;
    case 4: c->SetLine(arg & 0x0F); break;
    case 5: ZDevice::DeleteEvent(c->OnFail(&arg)); break;
    case 6: c->PreConnect(); break;
    default: ZDevice::DeleteEvent(c->OnRelease(nullptr)); break;
  }
}

void DriveUserR2(ZUserR2Channel* c, ZDevice* d, uint8_t op, uint8_t arg) {
  // The bytes after the first two are zero, so a handler that looks further into the message reads
  // defined values.
  uint8_t message[32] = {arg, 6};
  switch (op % 13) {
    case 0: ZDevice::DeleteEvent(c->OnSeizureStart(message)); break;
    case 1: c->OnDtmfDetected(static_cast<char>('0' + arg % 10)); break;
    case 2: c->TickTimer(); break;
    case 3: c->EndOfNumber(); break;
    case 4: {
      ZMakeCallParams p(arg & 1 ? "dest_addr=4321 orig_addr=99" : "orig_addr=123456789012345678901");
      c->MakeCall(&p);
      break;
    }
    case 5:
      message[0] = arg & 1 ? 130 : arg;
      ZDevice::DeleteEvent(c->OnSeizeResult(message));
      break;
    case 6: c->OnCallProgressEvent(d->MakeEvent(arg & 1 ? EV_SEIZE_SUCCESS : EV_SEIZE_FAIL, 0, 0)); break;
    case 7: c->Connect(); break;
    case 8: c->Disconnect(); break;
    case 9: ZDevice::DeleteEvent(c->OnDisconnect(message)); break;
    case 10: ZDevice::DeleteEvent(c->OnConnect()); break;
    case 11: c->SetForcedDisconnect(arg & 1); break;
    default: ZDevice::DeleteEvent(c->OnRelease(nullptr)); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!ProtocolDefsManager) ProtocolDefsManager = new ZProtocolDefsManager();
  if (!Monitor) Monitor = new ZMonitor();
  static FuzzE1* device = new FuzzE1();
  static ZCasFsmChannel* channels[3] = {new ZEL7Channel(), new ZLineSideChannel(), new ZE1LCChannel()};
  static ZOpenR2Channel* legs[2] = {new ZOpenR2Channel(), new ZOpenR2Channel()};
  static ZUserR2Channel* user = new ZUserR2Channel();
  static bool started = false;
  if (!started) {
    // Open R2 takes line changes from one second after the start on.
    ZDeviceList* list = new ZDeviceList(1);
    // Setting the start 2000 ticks back gets past that wait at once, so even the first input can
    // exercise line changes.
    list->SetStartTick(ZHostSystem::GetTick() - 2000);
    Q9R::DeviceList.store(list);
    // The position in this array becomes the channel index: the open R2 legs get 3 and 4, the user
    // channel 5.
    ZE1Channel* all[6] = {channels[0], channels[1], channels[2], legs[0], legs[1], user};
    for (int i = 0; i < 6; ++i) {
      all[i]->Initialize(device, i);
      all[i]->StartUp();
    }
    legs[0]->SetForwardChannel(legs[1]);
    started = true;
  }
  // The configuration text runs up to the first NUL.
  size_t text = 0;
  while (text < size && data[text]) ++text;
  Config(data, text);
  // With four bytes of text the first group is bytes 5 to 7. One or two leftover bytes are
  // ignored, and an input without a NUL runs no operations.
  for (size_t i = text + 1; i + 2 < size; i += 3) {
    // Target 3 drives legs[0] with legs[1] as its partner, target 4 the reverse.
    const int target = data[i] % 6;
    if (target < 3)
      Drive(channels[target], device, data[i + 1], data[i + 2]);
    else if (target < 5)
      DriveOpenR2(legs[target - 3], legs[4 - target], data[i + 1], data[i + 2]);
    else
      DriveUserR2(user, device, data[i + 1], data[i + 2]);
  }
  device->FlushSaveEvents([](int, Q9R_EVENT*) { return 0; });
  return 0;
}
