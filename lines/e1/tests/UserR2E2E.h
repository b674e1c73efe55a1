// User R2 ("R2 DTMF") on link 0 of both boards: board 0 calls board 1,
// whose host collects the DTMF address (NumDigEntrada 4).
#pragma once

#include <string>
#include <vector>

#include "CasKindsE2E.h"

namespace cas_e2e {

class UserR2 : public CasKinds {
 protected:
  // Board 1 collects the address for seizeTimeout seconds after the
  // seizure start or the last digit.
  bool Up(const std::string& called = "", int seizeTimeout = 1) {
    BoardFile(4711, Link0(4711, "R2 DTMF", ""));
    BoardFile(4712, Link0(4712, "R2 DTMF", "SeizeTimeout=" + std::to_string(seizeTimeout) + "\n" + called));
    WriteFile(ConfigDir() + "zlog.cfg", "[Q9R]\nValue=true\nCallControl=true\n");
    const std::string error = Start();
    EXPECT_EQ("", error);
    return error.empty() && LinksUp();
  }
  // Board 0 channel c calls; board 1 reports the new call.
  static Event Call(int c, const char* params, size_t mark) {
    EXPECT_EQ(0, Send(0, c, CM_MAKE_CALL, params));
    EXPECT_EQ(EV_SEIZURE_START, Next(1, c, EV_SEIZURE_START, mark).code);
    EXPECT_EQ(EV_SEIZE_SUCCESS, Next(0, c, EV_SEIZE_SUCCESS, mark).code);
    return Next(1, c, EV_NEW_CALL, mark);
  }
  static int CountOf(int device, int c, int code, size_t mark) {
    int n = 0;
    std::vector<Event> all = Received().All();
    for (size_t i = mark; i < all.size(); ++i) n += all[i].device == device && all[i].object == c && all[i].code == code;
    return n;
  }
  static bool Detected(int c, char digit, size_t mark) {
    return Received()
               .WaitFor(
                   [=](const Event& e) {
                     return e.device == 1 && e.object == c && e.code == EV_DTMF_DETECTED && e.addInfo == digit;
                   },
                   kWaitMs, mark)
               .code == EV_DTMF_DETECTED;
  }
};

}  // namespace cas_e2e
