// The gateway benchmarks' rig: emulated two-link E1 boards with four VoIP
// channels each (zboard-emu its own process), the API and its gateway
// started in this process with the example's settings, and the
// application's event handler.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <string>

#include "EmuBoards.h"

namespace gw_bench {

inline int Env(const char* name, int fallback) {
  const char* v = getenv(name);
  return v && atoi(v) > 0 ? atoi(v) : fallback;
}

inline std::atomic<int>& AnswerFailures() {
  static std::atomic<int> failures{0};
  return failures;
}

// An application answering every new call.
inline int Answer(int object, Q9R_EVENT* e) {
  if (e->Code == EV_NEW_CALL) {
    Q9R_COMMAND c = {object, CM_CONNECT, nullptr};
    if (q9rSendCommand(e->DeviceId, &c) != 0) ++AnswerFailures();
  }
  return 0;
}

class Rig : public tarvo_test::EmuBoardsRig {
 public:
  // The API's error text, "" when it started.
  std::string Begin(int boards, int (*handler)(int, Q9R_EVENT*)) {
    std::string config;
    for (int b = 0; b < boards; ++b) {
      const int serial = 4731 + b;
      config += "[board]\nnode = zpci9030 " + std::to_string(b) + "\nbus = 2\nslot = " + std::to_string(5 + b) +
                "\ndevice = 0x3001\nchip = 9030\nserial = " + std::to_string(serial) +
                "\nyear = 26\ntype = 0\nsubtype = 1\nboard_version = 3\nchannels = 30 30\nvoip = 4\n"
                "register = 0x30 0x00000010\nregister = 0x50 0x00000000\nregister = 0x54 0x00000000\n"
                "dsps = 1 1\n\n";
      BoardFile(serial, tarvo_test::ReadFile(Example("4731.zsw")));
    }
    tarvo_test::WriteFile(ConfigDir() + "zvoip.cfg", tarvo_test::ReadFile(Example("zvoip.cfg")));
    const std::string error = Start(config);
    if (error.empty()) q9rRegisterEventHandler(handler);
    return error;
  }
  // The example's E1/IP gateway board (30 VoIP channels) cabled to a
  // two-link E1 board; the API's error text, "" when it started.
  std::string BeginGatewayBoard(int (*handler)(int, Q9R_EVENT*)) {
    BoardFile(4741, tarvo_test::ReadFile(Example("4741.zsw")));
    tarvo_test::WriteFile(ConfigDir() + "zvoip.cfg", tarvo_test::ReadFile(Example("zvoip.cfg")));
    const std::string error = Start(tarvo_test::ReadFile(Example("e1gw-sip.conf")));
    if (error.empty()) q9rRegisterEventHandler(handler);
    return error;
  }
};

}  // namespace gw_bench
