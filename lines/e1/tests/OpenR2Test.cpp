// Open R2 ("R2 Aberto") legs on both links of board 0. Their far ends are
// open CAS on board 1 link 0 and open R2 on board 1 link 1, driven by the
// test as the R2 ends, or R2 Digital on board 1 run by the emulator's R2
// model; the test relays the MFC signals between the paired legs, as an
// application does.
#include "OpenR2E2E.h"

namespace cas_e2e {
namespace {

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
