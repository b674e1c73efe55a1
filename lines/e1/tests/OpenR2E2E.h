// Open R2 ("R2 Aberto") legs on board 0, or on both boards. Their far ends
// are open CAS on board 1 link 0 and open R2 on board 1 link 1, driven by
// the test as the R2 ends, or R2 Digital run by the emulator's R2 model;
// the test relays the MFC signals between the paired legs, as an
// application does.
#pragma once

#include <stdint.h>

#include <atomic>
#include <set>
#include <thread>
#include <utility>

#include "CasKindsE2E.h"

namespace cas_e2e {

const uint8_t kIdle = 0x9, kSeizure = 0x1, kAck = 0xD, kAnswer = 0x5;

class OpenR2 : public CasKinds {
 protected:
  void TearDown() override {
    StopRelay();
    CasKinds::TearDown();
  }

  // Board 0 both links open R2; board 1 link 0 `link0`, link 1 `link1`
  // (R2 Digital when empty).
  void Files(const std::string& link0, const std::string& link1) {
    std::string board0 = Link0(4711, "R2 Aberto", "ConfGeral1=20\n");
    BoardFile(4711, Replace(board0, "R2 Aberto", "ConfGeral1=20\n"));
    std::string board1 = ReadFile(Example("4712.zsw"));
    if (!link0.empty()) board1 = Replace(board1, link0, "ConfGeral1=20\n");
    if (!link1.empty()) board1 = Replace(board1, link1, "ConfGeral1=20\n");
    BoardFile(4712, board1);
    WriteFile(ConfigDir() + "zlog.cfg", "[Q9R]\nValue=true\nCallControl=true\n");
  }
  // Starts the boards and (settle) waits for the legs' start-up idle
  // pattern; false when a link did not come up.
  bool Boot(bool settle = true) {
    const size_t trace = TraceMark();
    const std::string error = Start();
    mStarted = std::chrono::steady_clock::now();
    EXPECT_EQ("", error);
    if (!error.empty() || !LinksUp()) return false;
    for (int c = 0; c < 60 && settle; ++c)
      if (!WaitMessages(trace, 0, 'A', true, "18 " + Hex(c + 1) + " 09")) return false;
    return true;
  }
  // Waits out the first second after the start, in which line changes are
  // no calls.
  void PastFirstSecond() { std::this_thread::sleep_until(mStarted + std::chrono::milliseconds(1100)); }

  // Board 1 link 0 open CAS, link 1 open R2: every line settled on idle.
  bool Up() {
    Files("CAS Aberto", "R2 Aberto");
    const size_t trace = TraceMark();
    if (!Boot()) return false;
    for (int c = 0; c < 30; ++c)
      if (!WaitMessages(trace, 1, 'A', true, "18 " + Hex(c + 1) + " 00") ||
          !WaitMessages(trace, 1, 'A', true, "18 " + Hex(c + 31) + " 09"))
        return false;
    // The open CAS end's 0000 may have seized link 0's legs; its idle
    // pattern, sent once the first second is over, clears them.
    PastFirstSecond();
    const size_t idle = Received().Mark();
    for (int c = 0; c < 30; ++c) Exchange(c, kIdle);
    for (int c = 0; c < 30; ++c)
      if (LineEvent(0, c, kIdle, idle).code != EV_CAS_LINE_STT_CHANGED) return false;
    return true;
  }

  static Event LineEvent(int device, int c, int pattern, size_t mark) {
    return Received().WaitFor(
        [=](const Event& e) {
          return e.device == device && e.object == c && e.code == EV_CAS_LINE_STT_CHANGED && e.addInfo == pattern;
        },
        kWaitMs, mark);
  }
  static bool Mfc(int device, int c, int n, size_t mark) {
    return Received()
               .WaitFor(
                   [=](const Event& e) {
                     return e.device == device && e.object == c && e.code == EV_CAS_MFC_RECV && e.addInfo == n;
                   },
                   kWaitMs, mark)
               .code == EV_CAS_MFC_RECV;
  }
  static int Command(int device, int c, int command, uint8_t value) {
    Q9R_COMMAND q = {c, command, &value};
    return q9rSendCommand(device, &q);
  }
  static int Pair(int device, int in, int outDevice, int out) {
    int32_t target[2] = {outDevice, out};
    Q9R_COMMAND q = {in, CM_SET_FORWARD_CHANNEL, target};
    return q9rSendCommand(device, &q);
  }
  // A signal from board 1 channel `from`, seen with its tone end by board
  // 0 channel `at`.
  static void Signal(int from, int at, int n) {
    const size_t mark = Received().Mark();
    ASSERT_EQ(0, Command(1, from, CM_CAS_SEND_MFC, static_cast<uint8_t>(n)));
    ASSERT_TRUE(Mfc(0, at, n, mark)) << n;
    ASSERT_TRUE(Mfc(0, at, 0, mark)) << n;
  }
  // The register exchange between the caller on board 1 channel in and
  // the called end on board 1 channel out: the B digits (A-1 each, A-5
  // after the fourth), the category and the A digits (A-5 each), I-15, A-3,
  // the category again and B-1.
  static void Register(int in, int out, const std::string& b, const std::string& a, int category) {
    auto forward = [&](int n) { Signal(in, in, n); };
    auto backward = [&](int n) { Signal(out, out, n); };
    auto digit = [](char d) { return d == '0' ? 10 : d - '0'; };
    for (size_t i = 0; i < b.size(); ++i) {
      forward(digit(b[i]));
      if (i + 1 != 4) {
        backward(1);
        continue;
      }
      backward(5);
      forward(category);
      for (char d : a) {
        backward(5);
        forward(digit(d));
      }
      backward(5);
      forward(15);
      backward(1);
    }
    backward(3);
    forward(category);
    backward(1);
  }

  struct Leg {
    int device, c;
  };
  // Relays every MFC signal received by a leg of pairs to the other leg.
  void StartRelay(const std::vector<std::pair<Leg, Leg>>& pairs) {
    mRelayStop = false;
    // From the events so far: the thread may start after the first signal
    // to relay has come.
    mRelay = std::thread([this, pairs, cursor = Received().Mark()]() mutable {
      while (!mRelayStop) {
        Leg to = {-1, -1};
        Event e = Received().WaitFor(
            [&](const Event& ev) {
              ++cursor;
              if (ev.code != EV_CAS_MFC_RECV) return false;
              for (const auto& p : pairs) {
                if (ev.device == p.first.device && ev.object == p.first.c) to = p.second;
                if (ev.device == p.second.device && ev.object == p.second.c) to = p.first;
              }
              return to.c >= 0;
            },
            50, cursor);
        if (e.code == EV_CAS_MFC_RECV) Command(to.device, to.c, CM_CAS_SEND_MFC, static_cast<uint8_t>(e.addInfo));
      }
    });
  }
  // Pairs of board 0's channels.
  void StartRelay(const std::vector<std::pair<int, int>>& pairs) {
    std::vector<std::pair<Leg, Leg>> legs;
    for (const auto& p : pairs) legs.push_back({{0, p.first}, {0, p.second}});
    StartRelay(legs);
  }
  void StopRelay() {
    mRelayStop = true;
    if (mRelay.joinable()) mRelay.join();
  }
  // Codes of a channel's events between two marks.
  static std::set<int> Codes(int device, int c, size_t from, size_t to) {
    std::set<int> out;
    std::vector<Event> all = Received().All();
    for (size_t i = from; i < to && i < all.size(); ++i)
      if (all[i].device == device && all[i].object == c) out.insert(all[i].code);
    return out;
  }

  static std::string Prefix(int code) { return std::to_string(code) + ":"; }

  std::thread mRelay;
  std::atomic<bool> mRelayStop{false};
  std::chrono::steady_clock::time_point mStarted;
};

}  // namespace cas_e2e
