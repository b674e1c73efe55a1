// Open R2 ("R2 Aberto") legs on both links of board 0. Their far ends are
// open CAS on board 1 link 0 and open R2 on board 1 link 1, driven by the
// test as the R2 ends, or R2 Digital on board 1 run by the emulator's R2
// model; the test relays the MFC signals between the paired legs, as an
// application does.
#include <stdint.h>

#include <atomic>
#include <set>
#include <thread>

#include "CasKindsE2E.h"

namespace cas_e2e {
namespace {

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

  // Relays every MFC signal received by the legs of pairs to the other leg.
  void StartRelay(const std::vector<std::pair<int, int>>& pairs) {
    mRelayStop = false;
    mRelay = std::thread([this, pairs] {
      size_t cursor = Received().Mark();
      while (!mRelayStop) {
        int to = -1;
        Event e = Received().WaitFor(
            [&](const Event& ev) {
              ++cursor;
              if (ev.device != 0 || ev.code != EV_CAS_MFC_RECV) return false;
              for (const auto& p : pairs)
                if (ev.object == p.first || ev.object == p.second) to = ev.object == p.first ? p.second : p.first;
              return to >= 0;
            },
            50, cursor);
        if (e.code == EV_CAS_MFC_RECV) Command(0, to, CM_CAS_SEND_MFC, static_cast<uint8_t>(e.addInfo));
      }
    });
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

// A paired call: seizure copied forward, acknowledgement back, the register
// exchange followed to the new call, answer, audio through the legs'
// mixers, clear-forward and the release of both legs.
TEST_F(OpenR2, TandemCarriesACall) {
  ASSERT_TRUE(Up());
  // The board's mixers serve its first channels: both legs on link 0.
  ASSERT_EQ(0, Pair(0, 0, 0, 1));
  StartRelay({{0, 1}});
  const size_t mark = Received().Mark();
  const size_t trace = TraceMark();
  Exchange(0, kSeizure);
  ASSERT_EQ(EV_SEIZURE_START, Next(0, 0, EV_SEIZURE_START, mark).code);
  ASSERT_TRUE(Sees(1, kSeizure, mark));  // the far end of the outgoing leg is seized
  Exchange(1, kAck);
  ASSERT_TRUE(Sees(0, kAck, mark));
  // The legs' voice paths open.
  ASSERT_TRUE(WaitMessages(trace, 0, 'A', true, "18 01 D0"));
  ASSERT_TRUE(WaitMessages(trace, 0, 'A', true, "18 02 D0"));

  ASSERT_NO_FATAL_FAILURE(Register(0, 1, "1234", "5678", 1));
  Event call = Next(0, 0, EV_NEW_CALL, mark);
  EXPECT_EQ("dest_addr=\"1234\" orig_addr=\"5678\" r2_categ_a=\"1\"", call.params);
  EXPECT_EQ(1, call.addInfo);
  // The register exchange is over: MFC detection off on both legs.
  EXPECT_TRUE(WaitMessages(trace, 0, 'A', true, "18 01 E0"));
  EXPECT_TRUE(WaitMessages(trace, 0, 'A', true, "18 02 E0"));

  Exchange(1, kAnswer);
  EXPECT_EQ(EV_CONNECT, Next(0, 0, EV_CONNECT, mark).code);
  EXPECT_TRUE(Sees(0, kAnswer, mark));
  // A digit from the caller crosses board 0 through the legs' mixers.
  EXPECT_EQ(0, Send(1, 0, CM_PRE_CONNECT));
  EXPECT_EQ(0, Send(1, 1, CM_PRE_CONNECT));
  EXPECT_EQ(0, Send(1, 0, CM_DIAL_DTMF, "5"));
  EXPECT_EQ('5', Next(1, 1, EV_DTMF_DETECTED, mark).addInfo);

  const size_t clear = TraceMark();
  Exchange(0, kIdle);  // clear-forward
  EXPECT_EQ(EV_DISCONNECT, Next(0, 0, EV_DISCONNECT, mark).code);
  ASSERT_TRUE(Sees(1, kIdle, mark));
  Exchange(1, kIdle);
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 1, EV_CHANNEL_FREE, mark).code);
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 0, EV_CHANNEL_FREE, mark).code);
  EXPECT_EQ(zcsFree, Status(0, 0).CallStatus);
  EXPECT_EQ(zcsFree, Status(0, 1).CallStatus);
  // Forward signals detected again on both legs.
  EXPECT_TRUE(WaitMessages(clear, 0, 'A', true, "18 01 E9"));
  EXPECT_TRUE(WaitMessages(clear, 0, 'A', true, "18 02 E9"));

  std::vector<std::string> calling;
  for (const std::string& n : After(0, mark))
    if (n.rfind(Prefix(EV_CAS_LINE_STT_CHANGED), 0) != 0 && n.rfind(Prefix(EV_CAS_MFC_RECV), 0) != 0 &&
        n.rfind(Prefix(EV_DTMF_DETECTED), 0) != 0)
      calling.push_back(n);
  EXPECT_EQ((std::vector<std::string>{Name(EV_SEIZURE_START), Name(EV_NEW_CALL, 1), Name(EV_CONNECT),
                                      Name(EV_DISCONNECT), Name(EV_CHANNEL_FREE)}),
            calling);
}

// Pairing refused with a leg that is not open R2; a 21st B digit dropped;
// the called end's B-4 fails the incoming leg; a pair of two devices
// connects no mixers and warns.
TEST_F(OpenR2, RegisterEdgesAndPairs) {
  ASSERT_TRUE(Up());
  EXPECT_EQ(zsNotAvailable, Pair(0, 2, 1, 2));  // board 1 link 0 is open CAS
  ASSERT_EQ(0, Pair(0, 2, 0, 32));
  StartRelay({{2, 32}});
  size_t mark = Received().Mark();
  Exchange(2, kSeizure);
  ASSERT_TRUE(Sees(32, kSeizure, mark));
  Exchange(32, kAck);
  ASSERT_TRUE(Sees(2, kAck, mark));
  const std::string digits = "123456789012345678901";
  for (char d : digits) {
    ASSERT_NO_FATAL_FAILURE(Signal(2, 2, d == '0' ? 10 : d - '0'));
    ASSERT_NO_FATAL_FAILURE(Signal(32, 32, 1));
  }
  ASSERT_NO_FATAL_FAILURE(Signal(32, 32, 3));
  ASSERT_NO_FATAL_FAILURE(Signal(2, 2, 2));
  Event call = Next(0, 2, EV_NEW_CALL, mark);
  EXPECT_EQ("dest_addr=\"12345678901234567890\" orig_addr=\"\" r2_categ_a=\"2\"", call.params);
  EXPECT_EQ(2, call.addInfo);
  // The called end's open R2 channel is unpaired: its seizure, line and
  // MFC reports only.
  EXPECT_EQ((std::set<int>{EV_SEIZURE_START, EV_CAS_LINE_STT_CHANGED, EV_CAS_MFC_RECV}),
            Codes(1, 32, mark, Received().Mark()));
  ASSERT_EQ(0, Command(1, 32, CM_CAS_SEND_MFC, 4));
  EXPECT_EQ(5, Next(0, 2, EV_CHANNEL_FAIL, mark).addInfo);
  StopRelay();

  // Legs on two devices: the acknowledgement connects them, without mixers.
  ASSERT_EQ(0, Pair(0, 3, 1, 33));
  mark = Received().Mark();
  const size_t log = LogFile("call_control").size();
  Exchange(3, kSeizure);
  ASSERT_EQ(EV_SEIZURE_START, Next(0, 33, EV_SEIZURE_START, mark).code);  // board 1's outgoing leg seized board 0
  ASSERT_EQ(0, Command(0, 33, CM_CAS_CHANGE_LINE_STT, kAck));
  EXPECT_TRUE(Sees(3, kAck, mark));
  EXPECT_TRUE(WaitCallLog("audio not connected (CT-bus left to the application)", log));
}

// Line changes in the first second after the start are no calls; the same
// change later is a seizure.
TEST_F(OpenR2, FirstSecondIgnored) {
  Files("CAS Aberto", "R2 Aberto");
  const size_t mark = Received().Mark();
  ASSERT_TRUE(Boot(false));
  // Link 1 (its far end sends no start-up pattern of its own).
  EXPECT_EQ("ok", Control("pattern 0 34 1"));
  const auto injected = std::chrono::steady_clock::now();
  PastFirstSecond();
  EXPECT_EQ("ok", Control("pattern 0 35 1"));
  ASSERT_EQ(EV_SEIZURE_START, Next(0, 34, EV_SEIZURE_START, mark).code);
  if (injected - mStarted > std::chrono::milliseconds(800)) GTEST_SKIP() << "the first pattern came late";
  EXPECT_EQ(std::vector<std::string>{}, After(33, mark));
}

// R2 Digital at both far ends (board 1): the emulator's R2 model speaks the
// line patterns and the register as MFC over the legs; the application
// relays the signals.
TEST_F(OpenR2, TandemBetweenR2DigitalEnds) {
  Files("", "");
  ASSERT_TRUE(Boot());
  PastFirstSecond();
  ASSERT_EQ(0, Pair(0, 0, 0, 1));
  StartRelay({{0, 1}});
  const size_t mark = Received().Mark();
  ASSERT_EQ(0, Send(1, 0, CM_MAKE_CALL, "dest_addr=1234 orig_addr=5678 r2_categ_a=1"));
  EXPECT_EQ(EV_SEIZURE_START, Next(0, 0, EV_SEIZURE_START, mark).code);
  Event call = Next(0, 0, EV_NEW_CALL, mark);
  EXPECT_EQ("dest_addr=\"1234\" orig_addr=\"5678\" r2_categ_a=\"1\"", call.params);
  Event far = Next(1, 1, EV_NEW_CALL, mark);
  ASSERT_EQ(EV_NEW_CALL, far.code);
  EXPECT_NE(std::string::npos, far.params.find("dest_addr=\"1234\"")) << far.params;
  EXPECT_NE(std::string::npos, far.params.find("orig_addr=\"5678\"")) << far.params;
  EXPECT_EQ(0, Send(1, 1, CM_CONNECT));
  EXPECT_EQ(EV_CONNECT, Next(0, 0, EV_CONNECT, mark).code);
  EXPECT_EQ(EV_CONNECT, Next(1, 0, EV_CONNECT, mark).code);
  EXPECT_EQ(0, Send(1, 0, CM_DIAL_DTMF, "7"));
  EXPECT_EQ('7', Next(1, 1, EV_DTMF_DETECTED, mark).addInfo);

  EXPECT_EQ(0, Send(1, 0, CM_DISCONNECT));  // clear-forward
  EXPECT_EQ(EV_DISCONNECT, Next(0, 0, EV_DISCONNECT, mark).code);
  EXPECT_EQ(EV_DISCONNECT, Next(1, 1, EV_DISCONNECT, mark).code);
  for (int c : {0, 1}) {
    EXPECT_EQ(EV_CHANNEL_FREE, Next(0, c, EV_CHANNEL_FREE, mark).code) << c;
    EXPECT_EQ(EV_CHANNEL_FREE, Next(1, c, EV_CHANNEL_FREE, mark).code) << c;
  }
}
}  // namespace
}  // namespace cas_e2e
