// EL7 on board 0 link 0 against an open-CAS exchange on board 1: incoming
// calls and clearing, blocks and failures, the refused commands, flash.
#include "CasKindsE2E.h"
#include "ZEL7Channel.h"

namespace cas_e2e {
namespace {

class EL7 : public CasKinds {
 protected:
  bool Up() { return CasKinds::Up("CAS EL7", 0x1); }
};

// Ring 0100 or 0011, answer, far-end clear 0001 or 0111, local clear.
TEST_F(EL7, IncomingCallsAndClearing) {
  ASSERT_TRUE(Up());
  const struct {
    uint8_t ring, clear;
  } rows[] = {{0x4, 0x1}, {0x3, 0x1}, {0x4, 0x7}, {0x3, 0x7}};
  int c = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE("channel " + std::to_string(c));
    const size_t mark = Received().Mark();
    Exchange(c, r.ring);
    Event call = Next(0, c, EV_NEW_CALL, mark);
    ASSERT_EQ(EV_NEW_CALL, call.code);
    EXPECT_EQ("dest_addr=\"\" orig_addr=\"\"", call.params);
    EXPECT_EQ(0, Send(0, c, CM_CONNECT));
    EXPECT_TRUE(Sees(c, 0x2, mark));
    ASSERT_EQ(EV_CONNECT, Next(0, c, EV_CONNECT, mark).code);
    Exchange(c, r.clear);
    ASSERT_EQ(EV_DISCONNECT, Next(0, c, EV_DISCONNECT, mark).code);
    EXPECT_EQ(zcsIncoming, Status(0, c).CallStatus);  // the call stays until the application clears
    EXPECT_EQ(0, Send(0, c, CM_DISCONNECT));
    EXPECT_TRUE(Sees(c, 0x1, mark));
    if (r.clear != 0x1) Exchange(c, 0x1);  // free once the line is idle
    ASSERT_EQ(EV_CHANNEL_FREE, Next(0, c, EV_CHANNEL_FREE, mark).code);
    EXPECT_EQ((std::vector<std::string>{Name(EV_SEIZURE_START), Name(EV_NEW_CALL), Name(EV_CONNECT), Name(EV_DISCONNECT),
                                        Name(EV_CHANNEL_FREE)}),
              After(c, mark));
    ++c;
  }
}

TEST_F(EL7, BlocksFailuresAndRefusals) {
  ASSERT_TRUE(Up());
  size_t mark = Received().Mark();
  // Remote block: EV_CHANNEL_FAIL 3; its end frees the channel.
  Exchange(0, 0x5);
  EXPECT_EQ(3, Next(0, 0, EV_CHANNEL_FAIL, mark).addInfo);
  EXPECT_EQ(zsInvalidState, Send(0, 0, CM_MAKE_CALL, "dest_addr=12"));  // not OnHook
  Exchange(0, 0x1);
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 0, EV_CHANNEL_FREE, mark).code);

  // An unknown pattern: EV_CHANNEL_FAIL 4, the line on hook; free on 0001.
  Exchange(1, 0xF);
  EXPECT_EQ(4, Next(0, 1, EV_CHANNEL_FAIL, mark).addInfo);
  Exchange(1, 0x1);
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 1, EV_CHANNEL_FREE, mark).code);
  EXPECT_EQ((std::vector<std::string>{Name(EV_CHANNEL_FAIL, 4), Name(EV_CHANNEL_FREE)}), After(1, mark));

  // Local block sends 0101; a remote block on it puts the line on hook,
  // its end blocks the line again.
  EXPECT_EQ(0, Send(0, 2, CM_LOCK_INCOMING));
  EXPECT_TRUE(Sees(2, 0x5, mark));
  Exchange(2, 0x5);
  EXPECT_EQ(3, Next(0, 2, EV_CHANNEL_FAIL, mark).addInfo);
  EXPECT_TRUE(Sees(2, 0x1, mark));
  const size_t blocked = Received().Mark();
  Exchange(2, 0x1);
  EXPECT_TRUE(Sees(2, 0x5, blocked));
  EXPECT_EQ(0, Send(0, 2, CM_UNLOCK_INCOMING));
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 2, EV_CHANNEL_FREE, blocked).code);
  EXPECT_TRUE(Sees(2, 0x1, blocked));
  EXPECT_EQ((std::vector<int>{0x5, 0x1, 0x5, 0x1}), Seen(2, mark));

  // Refused: the outgoing lock, a make-call outside OnHook, a long number.
  EXPECT_EQ(zsNotAvailable, Send(0, 3, CM_LOCK_OUTGOING));
  Exchange(3, 0x4);
  EXPECT_EQ(EV_NEW_CALL, Next(0, 3, EV_NEW_CALL, mark).code);
  EXPECT_EQ(zsInvalidState, Send(0, 3, CM_MAKE_CALL, "dest_addr=1234"));
  EXPECT_EQ(zsInvalidParams, Send(0, 4, CM_MAKE_CALL, "dest_addr=123456789012345678901"));
  EXPECT_EQ((std::vector<int>{}), Seen(4, mark));
}

// Flash while connected: 0001 for FlashTime (500 ms), then 0010.
TEST_F(EL7, FlashPutsTheLineOnHookForFlashTime) {
  ASSERT_TRUE(Up());
  const size_t mark = Received().Mark();
  Exchange(0, 0x3);
  ASSERT_EQ(EV_NEW_CALL, Next(0, 0, EV_NEW_CALL, mark).code);
  EXPECT_EQ(0, Send(0, 0, CM_CONNECT));
  EXPECT_TRUE(Sees(0, 0x2, mark));
  const size_t flash = Received().Mark();
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(0, Send(0, 0, CM_FLASH));
  EXPECT_TRUE(Sees(0, 0x1, flash));
  EXPECT_TRUE(Sees(0, 0x2, flash));
  std::vector<Event> all = Received().All();
  std::chrono::steady_clock::time_point on{}, off{};
  for (size_t i = flash; i < all.size(); ++i)
    if (all[i].device == 1 && all[i].object == 0 && all[i].code == EV_CAS_LINE_STT_CHANGED)
      (all[i].addInfo == 1 ? on : off) = all[i].at;
  ASSERT_LT(on, off);
  // Off hook again no sooner than 500 ms after the command (the host's tick
  // counts whole milliseconds).
  EXPECT_GE(off - sent, std::chrono::milliseconds(499));
}

// Global parameter 3: EV_SEIZURE of 44 bytes after EV_SEIZURE_START.
TEST_F(EL7, SeizureCompatibility) {
  ASSERT_TRUE(Up());
  ASSERT_EQ(0, q9rSetGlobalParam(3, 1));
  const size_t mark = Received().Mark();
  Exchange(0, 0x4);
  Event seizure = Next(0, 0, EV_SEIZURE, mark);
  q9rSetGlobalParam(3, 0);
  ASSERT_EQ(EV_SEIZURE, seizure.code);
  EXPECT_EQ(44u, seizure.record.size());
  EXPECT_EQ((std::vector<std::string>{Name(EV_SEIZURE_START), Name(EV_SEIZURE)}), After(0, mark));
}

// Outgoing: the exchange answers the seizure (0010), the number goes out
// by DTMF, ringback and then speech on the line give EV_CONNECT. Link 1
// (SeizeTimeout 1 s) is left unanswered: EV_SEIZE_FAIL 7, the line off
// hook until CM_DISCONNECT.
TEST_F(EL7, OutgoingCallsFollowCallProgress) {
  Cadences(2);
  ASSERT_TRUE(CasKinds::Up("CAS EL7", 0x1, "", "SeizeTimeout=1\n"));
  size_t mark = Received().Mark();
  EXPECT_EQ(0, Send(1, 0, CM_PRE_CONNECT));  // the exchange hears the digits
  EXPECT_EQ(0, Send(0, 0, CM_MAKE_CALL, "dest_addr=1234"));
  EXPECT_TRUE(Sees(0, 0x2, mark));
  EXPECT_EQ(zsInvalidState, Send(0, 0, CM_MAKE_CALL, "dest_addr=1234"));
  Exchange(0, 0x2);
  EXPECT_EQ(EV_SEIZE_SUCCESS, Next(0, 0, EV_SEIZE_SUCCESS, mark).code);
  EXPECT_EQ(ZEL7Fsm::Dialing, State(0));
  EXPECT_EQ("1234", Detected(1, 0, "1234", mark));
  EXPECT_EQ(EV_DTMF_SEND_FINISH, Next(0, 0, EV_DTMF_SEND_FINISH, mark).code);
  Tone(0, kRingback);
  EXPECT_EQ(EV_CALL_SUCCESS, Next(0, 0, EV_CALL_SUCCESS, mark).code);
  Tone(0, "stop");
  Tone(0, kSpeech);
  ASSERT_EQ(EV_CONNECT, Next(0, 0, EV_CONNECT, mark).code);
  EXPECT_TRUE(WaitUntil([] { return State(0) == ZEL7Fsm::Connected; }));
  EXPECT_EQ(0, Send(0, 0, CM_DISCONNECT));
  EXPECT_TRUE(Sees(0, 0x1, mark));
  Exchange(0, 0x1);
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 0, EV_CHANNEL_FREE, mark).code);
  EXPECT_EQ((std::vector<std::string>{Name(EV_SEIZE_SUCCESS), Name(EV_DTMF_SEND_FINISH), Name(EV_CALL_SUCCESS, 'A'),
                                      Name(EV_CONNECT), Name(EV_CHANNEL_FREE)}),
            After(0, mark));

  mark = Received().Mark();
  const auto seized = std::chrono::steady_clock::now();  // before the seizure
  EXPECT_EQ(0, Send(0, 30, CM_MAKE_CALL, "dest_addr=5"));
  EXPECT_TRUE(Sees(30, 0x2, mark));
  Event fail = Next(0, 30, EV_SEIZE_FAIL, mark);
  ASSERT_EQ(EV_SEIZE_FAIL, fail.code);
  EXPECT_EQ(7, fail.addInfo);
  EXPECT_GE(fail.at - seized, std::chrono::milliseconds(900));
  const size_t failed = Received().Mark();
  EXPECT_EQ(0, Send(0, 30, CM_DISCONNECT));
  EXPECT_TRUE(Sees(30, 0x1, failed));
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 30, EV_CHANNEL_FREE, failed).code);
  EXPECT_EQ((std::vector<int>{0x2, 0x1}), Seen(30, mark));  // off hook until the clear
  EXPECT_EQ((std::vector<std::string>{Name(EV_SEIZE_FAIL, 7), Name(EV_CHANNEL_FREE)}), After(30, mark));
}

}  // namespace
}  // namespace cas_e2e

namespace cas_e2e {
namespace {
TEST_F(EL7, ThirtyCallsAtOnce) {
  ASSERT_TRUE(Up());
  AllAtOnce(0x4, 0x2, 0x1);
}
}  // namespace
}  // namespace cas_e2e
