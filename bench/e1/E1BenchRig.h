// What the E1 call benchmarks share: event counts per device, channel and
// code (waiting without keeping every event), and the two emulated boards
// of the two-e1 example served by zboard-emu, started once per program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "EmuBoards.h"

namespace e1_bench {

class Counts {
 public:
  void Add(int device, int object, int code) {
    if (device < 0 || device > 1 || object < 0 || object >= 60 || code < 0 || code > 255) return;
    std::lock_guard<std::mutex> l(mMutex);
    ++mCount[device][object][code];
    mChanged.notify_all();
  }
  int Get(int device, int object, int code) {
    std::lock_guard<std::mutex> l(mMutex);
    return mCount[device][object][code];
  }
  // Waits (at most ms) until the count reaches n.
  bool WaitFor(int device, int object, int code, int n, int ms = 30000) {
    std::unique_lock<std::mutex> l(mMutex);
    return mChanged.wait_for(l, std::chrono::milliseconds(ms), [&] { return mCount[device][object][code] >= n; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  int mCount[2][60][256] = {};
};

inline Counts& Seen() {
  static Counts counts;
  return counts;
}

inline int OnEvent(int object, Q9R_EVENT* e) {
  Seen().Add(e->DeviceId, object, e->Code);
  return 0;
}

class Rig : public tarvo_test::EmuBoardsRig {
 public:
  // Starts the boards (with the board files and configuration written
  // before) and counts their events; false when they did not come up.
  bool Begin() {
    const std::string error = Start();
    if (!error.empty()) {
      fprintf(stderr, "q9rStart: %s\n", error.c_str());
      return false;
    }
    if (!LinksUp()) return false;
    q9rRegisterEventHandler(OnEvent);
    return true;
  }
  using EmuBoards::BoardFile;
  using EmuBoards::ConfigDir;
  using EmuBoards::Control;
  using EmuBoards::EmuPid;
  using EmuBoards::Example;
  using EmuBoards::Send;
  using EmuBoards::WaitMessages;
};

// The time in ms from a command on device's channel ch until answerDevice's
// channel ch counts one more event of code (-1 when either fails).
inline double Timed(int device, int ch, int command, int answerDevice, int code) {
  const int n = Seen().Get(answerDevice, ch, code);
  const auto start = std::chrono::steady_clock::now();
  if (Rig::Send(device, ch, command) != 0) return -1;
  if (!Seen().WaitFor(answerDevice, ch, code, n + 1)) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One whole R2 call on a timeslot (board 0 calls board 1): seize, new
// call, answer, connect, clear, both channels free. False when a step
// fails; answerMs, when given, gets the time from CM_CONNECT to the
// caller's EV_CONNECT.
inline bool R2Call(int ch, double* answerMs = nullptr) {
  Counts& s = Seen();
  const int calls = s.Get(1, ch, EV_NEW_CALL);
  const int free0 = s.Get(0, ch, EV_CHANNEL_FREE), free1 = s.Get(1, ch, EV_CHANNEL_FREE);
  if (Rig::Send(0, ch, CM_MAKE_CALL, "dest_addr=1234 orig_addr=5678") != 0) return false;
  if (!s.WaitFor(1, ch, EV_NEW_CALL, calls + 1)) return false;
  const double answer = Timed(1, ch, CM_CONNECT, 0, EV_CONNECT);
  if (answer < 0) return false;
  if (answerMs) *answerMs = answer;
  if (Rig::Send(0, ch, CM_DISCONNECT) != 0) return false;
  return s.WaitFor(0, ch, EV_CHANNEL_FREE, free0 + 1) && s.WaitFor(1, ch, EV_CHANNEL_FREE, free1 + 1);
}

}  // namespace e1_bench
