// Line side on board 0 link 0 against an open-CAS exchange on board 1.
#pragma once

#include "CasKindsE2E.h"
#include "Q9RGlobals.h"
#include "ZDevice.h"
#include "ZDeviceList.h"
#include "ZLineSideChannel.h"

namespace cas_e2e {

class LineSide : public CasKinds {
 protected:
  static constexpr uint8_t kIdle = 0x5, kRing = 0x1, kReleased = 0xD, kOffHook = 0xD;

  // longLimit: the discriminator's long limit the configuration sets
  // (LongSignalingTime, 300 ms by default).
  bool Up(const std::string& ze1ls = "AbandonTime=1500\nReleaseTime=1000\n", int longLimit = 300) {
    Ze1ls(ze1ls);
    if (!CasKinds::Up("Line Side", kIdle)) return false;
    // The idle pattern's bits held past the discriminator's long limit:
    // the next change starts a new pulse.
    std::this_thread::sleep_for(std::chrono::milliseconds(longLimit + 100));
    return true;
  }
  static ZLineSideChannel* Channel(int c) {
    ZDeviceList* list = Q9R::DeviceList.load();
    ZDevice* d = list ? list->Get(0) : nullptr;
    return d ? dynamic_cast<ZLineSideChannel*>(d->GetChannel(c)) : nullptr;
  }
  // The exchange's pattern, held past the discriminator's long limit: the
  // machine reaches state.
  static bool Line(int c, uint8_t pattern, int state) {
    Exchange(c, pattern);
    return WaitUntil([=] { return Channel(c)->Fsm().State() == state; });
  }
  // Rings (ring, pause) n times; the new-call events seen.
  static int Rings(int c, int n, size_t mark) {
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(Line(c, kRing, ZLineSideFsm::RingMake));
      EXPECT_TRUE(Line(c, kIdle, ZLineSideFsm::RingBreak));
    }
    int calls = 0;
    for (const std::string& e : After(c, mark)) calls += e == Name(EV_NEW_CALL);
    return calls;
  }
};

}  // namespace cas_e2e
