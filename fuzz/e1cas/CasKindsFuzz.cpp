// The EL7, line-side and E1 LC channels on an E1 device without a board:
// "ze1ls.cfg" text read for the three kinds, then line patterns, pulses,
// time-outs, call-progress events and commands into each machine. Nothing
// may crash or leak.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "Q9RConfigReader.h"
#include "ZE1Device.h"
#include "ZE1LCChannel.h"
#include "ZE1LSConfig.h"
#include "ZEL7Channel.h"
#include "ZHostSystem.h"
#include "ZLineSideChannel.h"
#include "ZMonitor.h"
#include "ZProtocolDefs.h"
#include "q9rcodes.h"

namespace {

class FuzzE1 : public ZE1Device {
 public:
  FuzzE1() {
    mDeviceIndex = 0;
    mLinkCount = 1;
    mChannelCount = 3;
    mStarted.store(true);
  }
  void InitializeCallbacks() override {}
  const char* GetDeviceFileName() override { return "z2e1475.dat"; }
  const char* GetDspBFileName() override { return "z2e1475b.zfw"; }
  void GetStreamMapping(int* first, int* last) override {
    *first = 0;
    *last = mChannelCount - 1;
  }
  int SendRawCommand(unsigned char, const void*, unsigned char) override { return 0; }
};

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
    if (c.ShortSignalingTime != 0 && c.ShortSignalingTime >= c.LongSignalingTime) __builtin_trap();
    if (k == ZE1LSConfig::kE1LC && (c.FlashTime < 200 || c.FlashTime > 600)) __builtin_trap();
  }
}

void Drive(ZCasFsmChannel* c, ZDevice* d, uint8_t op, uint8_t arg) {
  switch (op % 12) {
    case 0: ZDevice::DeleteEvent(c->InternalOnLineReceived(arg & 0x0F)); break;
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!ProtocolDefsManager) ProtocolDefsManager = new ZProtocolDefsManager();
  if (!Monitor) Monitor = new ZMonitor();
  static FuzzE1* device = new FuzzE1();
  static ZCasFsmChannel* channels[3] = {new ZEL7Channel(), new ZLineSideChannel(), new ZE1LCChannel()};
  static bool started = false;
  if (!started) {
    for (int i = 0; i < 3; ++i) {
      channels[i]->Initialize(device, i);
      channels[i]->StartUp();
    }
    started = true;
  }
  // The configuration text runs up to the first NUL.
  size_t text = 0;
  while (text < size && data[text]) ++text;
  Config(data, text);
  for (size_t i = text + 1; i + 2 < size; i += 3) Drive(channels[data[i] % 3], device, data[i + 1], data[i + 2]);
  device->FlushSaveEvents([](int, Q9R_EVENT*) { return 0; });
  return 0;
}
