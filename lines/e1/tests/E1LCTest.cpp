// E1 LC on board 0 (link 0 with disconnect confirmation, link 1 without)
// against an open-CAS exchange on board 1: incoming calls, clearing from
// either side, blocks, failures, the status of each state, the flash.
#include "CasKindsE2E.h"

namespace cas_e2e {
namespace {

class E1LC : public CasKinds {
 protected:
  bool Up(const std::string& extra = "") {
    return CasKinds::Up("E1 LC", 0x1, "ConfirmacaoDesconexaoParaFrente=true\n" + extra, "");
  }
  static int Info(int c) { return Status(0, c).AddInfo; }
};

// An incoming call cleared by the exchange; with confirmation (link 0) the
// channel waits for CM_DISCONNECT, without it (link 1) it frees at once.
TEST_F(E1LC, IncomingCallClearedByTheExchange) {
  ASSERT_TRUE(Up());
  for (int c : {0, 30}) {
    SCOPED_TRACE("channel " + std::to_string(c));
    const bool confirm = c < 30;
    const size_t mark = Received().Mark();
    Exchange(c, 0x5);
    Event call = Next(0, c, EV_NEW_CALL, mark);
    ASSERT_EQ(EV_NEW_CALL, call.code);
    EXPECT_EQ("dest_addr=\"\" orig_addr=\"\"", call.params);
    EXPECT_EQ(2, Stat(0, c, 0));  // two incoming calls counted
    EXPECT_EQ(5, Info(c));        // Ring
    EXPECT_EQ(0, Send(0, c, CM_CONNECT));
    EXPECT_TRUE(Sees(c, 0x5, mark));
    ASSERT_EQ(EV_CONNECT, Next(0, c, EV_CONNECT, mark).code);
    EXPECT_EQ(5, Info(c));  // Connected, incoming
    Exchange(c, 0x1);
    ASSERT_EQ(EV_DISCONNECT, Next(0, c, EV_DISCONNECT, mark).code);
    if (confirm) {
      EXPECT_EQ(5, Info(c));  // ClearingIn
      EXPECT_EQ((std::vector<int>{0x5}), Seen(c, mark));
      EXPECT_EQ(0, Send(0, c, CM_DISCONNECT));
    }
    EXPECT_TRUE(Sees(c, 0x1, mark));
    ASSERT_EQ(EV_CHANNEL_FREE, Next(0, c, EV_CHANNEL_FREE, mark).code);
    EXPECT_EQ(0, Info(c));
    EXPECT_EQ((std::vector<std::string>{Name(EV_SEIZURE_START), Name(EV_NEW_CALL), Name(EV_CONNECT),
                                        Name(EV_DISCONNECT), Name(EV_CHANNEL_FREE)}),
              After(c, mark));
  }
}

TEST_F(E1LC, LocalClearBlocksAndFailures) {
  ASSERT_TRUE(Up());
  size_t mark = Received().Mark();
  // A local clear waits in ClearingOut for the exchange's 0001.
  Exchange(1, 0x5);
  ASSERT_EQ(EV_NEW_CALL, Next(0, 1, EV_NEW_CALL, mark).code);
  // Outside Idle a make-call is refused and dials nothing later.
  EXPECT_EQ(zsInvalidState, Send(0, 1, CM_MAKE_CALL, "dest_addr=1234"));
  EXPECT_EQ(0, Send(0, 1, CM_LOCK_INCOMING));  // busy line: nothing happens
  EXPECT_EQ(0, Send(0, 1, CM_CONNECT));
  EXPECT_TRUE(Sees(1, 0x5, mark));
  EXPECT_EQ(0, Send(0, 1, CM_DISCONNECT));
  EXPECT_TRUE(Sees(1, 0x1, mark));
  EXPECT_EQ(5, Info(1));  // ClearingOut, incoming
  Exchange(1, 0x1);
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 1, EV_CHANNEL_FREE, mark).code);
  EXPECT_EQ((std::vector<int>{0x5, 0x1}), Seen(1, mark));

  // A remote block: EV_CHANNEL_FAIL 3, 0x80; the idle pattern ends it.
  Exchange(2, 0xD);
  EXPECT_EQ(3, Next(0, 2, EV_CHANNEL_FAIL, mark).addInfo);
  EXPECT_EQ(0x80, Info(2));
  Exchange(2, 0x1);
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 2, EV_CHANNEL_FREE, mark).code);

  // A local block on a remote one, then the remote end: the line is
  // blocked (1101) in LocalBlock.
  Exchange(3, 0xD);
  EXPECT_EQ(3, Next(0, 3, EV_CHANNEL_FAIL, mark).addInfo);
  EXPECT_EQ(0, Send(0, 3, CM_LOCK_INCOMING));
  EXPECT_TRUE(WaitUntil([] { return Info(3) == 0xD0; }));  // BothBlock
  Exchange(3, 0x1);
  EXPECT_TRUE(Sees(3, 0xD, mark));
  EXPECT_EQ(0x50, Info(3));  // LocalBlock
  EXPECT_EQ(0, Send(0, 3, CM_UNLOCK_INCOMING));
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 3, EV_CHANNEL_FREE, mark).code);
  EXPECT_TRUE(Sees(3, 0x1, mark));

  // A local block on an idle line sends 1101.
  EXPECT_EQ(0, Send(0, 4, CM_LOCK_INCOMING));
  EXPECT_TRUE(Sees(4, 0xD, mark));
  EXPECT_EQ(0x50, Info(4));
  EXPECT_EQ(zsNotAvailable, Send(0, 4, CM_LOCK_OUTGOING));

  // Any other pattern: EV_CHANNEL_FAIL 4, Fail (0x20).
  Exchange(5, 0x3);
  EXPECT_EQ(4, Next(0, 5, EV_CHANNEL_FAIL, mark).addInfo);
  EXPECT_EQ(0x20, Info(5));
  Exchange(5, 0x1);
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 5, EV_CHANNEL_FREE, mark).code);

  EXPECT_EQ(zsInvalidParams, Send(0, 6, CM_MAKE_CALL, "dest_addr=123456789012345678901"));
  EXPECT_EQ((std::vector<int>{}), Seen(6, mark));
}

// FlashTime 150 is raised to 200 ms with its warning.
TEST_F(E1LC, ShortFlashTimeIsRaised) {
  Ze1ls("FlashTime=150\n");
  ASSERT_TRUE(Up());
  EXPECT_TRUE(WaitUntil([] {
    return ApiLog().find("Tempo de pulso de Flash para protocolo E1 LC menor que 200 ms. Assumindo 200 ms.") !=
           std::string::npos;
  }));
  const size_t mark = Received().Mark();
  Exchange(0, 0x5);
  ASSERT_EQ(EV_NEW_CALL, Next(0, 0, EV_NEW_CALL, mark).code);
  EXPECT_EQ(0, Send(0, 0, CM_CONNECT));
  EXPECT_TRUE(Sees(0, 0x5, mark));
  const size_t flash = Received().Mark();
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(0, Send(0, 0, CM_FLASH));
  EXPECT_EQ(3, Info(0));  // Flashing
  EXPECT_TRUE(Sees(0, 0x1, flash));
  EXPECT_TRUE(Sees(0, 0x5, flash));
  std::vector<Event> all = Received().All();
  std::chrono::steady_clock::time_point on{}, off{};
  for (size_t i = flash; i < all.size(); ++i)
    if (all[i].device == 1 && all[i].object == 0 && all[i].code == EV_CAS_LINE_STT_CHANGED)
      (all[i].addInfo == 1 ? on : off) = all[i].at;
  // The line returns no sooner than 200 ms after the command (the host's
  // tick counts whole milliseconds).
  EXPECT_GE(off - sent, std::chrono::milliseconds(199));
  EXPECT_LT(off - on, std::chrono::milliseconds(450));  // not the default 400 plus a margin
}

// Outgoing against the exchange: the seizure (0101) waits for the dial
// tone, the number goes out by DTMF, ringback gives EV_CALL_SUCCESS and
// the exchange's answer EV_CONNECT (channel 0); busy gives EV_CALL_FAIL
// and the application clears (channel 1).
TEST_F(E1LC, OutgoingCallsFollowCallProgress) {
  Cadences(0);
  ASSERT_TRUE(Up());
  for (int c : {0, 1}) EXPECT_EQ(0, Send(1, c, CM_PRE_CONNECT));  // the exchange hears the digits
  size_t mark = Received().Mark();
  EXPECT_EQ(0, Send(0, 0, CM_MAKE_CALL, "dest_addr=1234"));
  EXPECT_TRUE(Sees(0, 0x5, mark));
  EXPECT_EQ(3, Info(0));  // Seizure
  EXPECT_EQ(zsInvalidState, Send(0, 0, CM_MAKE_CALL, "dest_addr=99"));
  Tone(0, kDialTone);
  EXPECT_EQ(EV_SEIZE_SUCCESS, Next(0, 0, EV_SEIZE_SUCCESS, mark).code);
  Tone(0, "stop");
  EXPECT_EQ("1234", Detected(1, 0, "1234", mark));
  EXPECT_EQ(EV_DTMF_SEND_FINISH, Next(0, 0, EV_DTMF_SEND_FINISH, mark).code);
  EXPECT_EQ(3, Info(0));  // Dialing
  Tone(0, kRingback);
  EXPECT_EQ(EV_CALL_SUCCESS, Next(0, 0, EV_CALL_SUCCESS, mark).code);
  Tone(0, "stop");
  EXPECT_TRUE(WaitUntil([] { return Info(0) == 0x20; }));  // RingIntern
  Exchange(0, 0x5);
  ASSERT_EQ(EV_CONNECT, Next(0, 0, EV_CONNECT, mark).code);
  EXPECT_EQ(3, Info(0));  // Connected, outgoing
  EXPECT_EQ(0, Send(0, 0, CM_DISCONNECT));
  EXPECT_TRUE(Sees(0, 0x1, mark));
  Exchange(0, 0x1);
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 0, EV_CHANNEL_FREE, mark).code);
  EXPECT_EQ((std::vector<int>{0x5, 0x1}), Seen(0, mark));
  EXPECT_EQ((std::vector<std::string>{Name(EV_SEIZE_SUCCESS), Name(EV_DTMF_SEND_FINISH), Name(EV_CALL_SUCCESS, 'A'),
                                      Name(EV_CONNECT), Name(EV_CHANNEL_FREE)}),
            After(0, mark));

  mark = Received().Mark();
  EXPECT_EQ(0, Send(0, 1, CM_MAKE_CALL, "dest_addr=5"));
  EXPECT_TRUE(Sees(1, 0x5, mark));
  Tone(1, kDialTone);
  EXPECT_EQ(EV_SEIZE_SUCCESS, Next(0, 1, EV_SEIZE_SUCCESS, mark).code);
  Tone(1, "stop");
  EXPECT_EQ("5", Detected(1, 1, "5", mark));
  EXPECT_EQ(EV_DTMF_SEND_FINISH, Next(0, 1, EV_DTMF_SEND_FINISH, mark).code);
  Tone(1, kBusy);
  EXPECT_EQ(EV_CALL_FAIL, Next(0, 1, EV_CALL_FAIL, mark).code);
  Tone(1, "stop");
  EXPECT_TRUE(WaitUntil([] { return Info(1) == 3; }));  // ClearingIn, outgoing
  EXPECT_EQ((std::vector<int>{0x5}), Seen(1, mark));    // still seized
  EXPECT_EQ(0, Send(0, 1, CM_DISCONNECT));
  EXPECT_TRUE(Sees(1, 0x1, mark));
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 1, EV_CHANNEL_FREE, mark).code);
  EXPECT_EQ(0, Info(1));
  EXPECT_EQ((std::vector<std::string>{Name(EV_SEIZE_SUCCESS), Name(EV_DTMF_SEND_FINISH), Name(EV_CALL_FAIL, 'B'),
                                      Name(EV_CHANNEL_FREE)}),
            After(1, mark));
}

// An E1 LC pair: no tone on the line, TempoParaOcupacaoSemTom (1 s) takes
// the seizure; the digits reach the called board, its answer connects,
// the caller clears.
TEST_F(E1LC, PairCompletesACallWithoutTones) {
  Cadences(1);
  ASSERT_TRUE(UpPair("E1 LC"));
  const size_t mark = Received().Mark();
  const auto seized = std::chrono::steady_clock::now();  // before the seizure
  EXPECT_EQ(0, Send(0, 0, CM_MAKE_CALL, "dest_addr=42"));
  Event call = Next(1, 0, EV_NEW_CALL, mark);
  ASSERT_EQ(EV_NEW_CALL, call.code);
  EXPECT_EQ("dest_addr=\"\" orig_addr=\"\"", call.params);
  Event success = Next(0, 0, EV_SEIZE_SUCCESS, mark);
  ASSERT_EQ(EV_SEIZE_SUCCESS, success.code);
  EXPECT_GE(success.at - seized, std::chrono::milliseconds(900));
  EXPECT_EQ("42", Detected(1, 0, "42", mark));
  EXPECT_EQ(EV_DTMF_SEND_FINISH, Next(0, 0, EV_DTMF_SEND_FINISH, mark).code);
  EXPECT_EQ(0, Send(1, 0, CM_CONNECT));
  EXPECT_EQ(EV_CONNECT, Next(1, 0, EV_CONNECT, mark).code);
  EXPECT_EQ(EV_CONNECT, Next(0, 0, EV_CONNECT, mark).code);
  EXPECT_EQ(0, Send(0, 0, CM_DISCONNECT));
  EXPECT_EQ(EV_DISCONNECT, Next(1, 0, EV_DISCONNECT, mark).code);
  EXPECT_EQ(EV_CHANNEL_FREE, Next(1, 0, EV_CHANNEL_FREE, mark).code);
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 0, EV_CHANNEL_FREE, mark).code);
  EXPECT_EQ((std::vector<std::string>{Name(EV_SEIZE_SUCCESS), Name(EV_DTMF_SEND_FINISH), Name(EV_CONNECT),
                                      Name(EV_CHANNEL_FREE)}),
            After(0, mark));
}

}  // namespace
}  // namespace cas_e2e

namespace cas_e2e {
namespace {
TEST_F(E1LC, ThirtyCallsAtOnce) {
  ASSERT_TRUE(Up());
  AllAtOnce(0x5, 0x5, 0x1);
}
}  // namespace
}  // namespace cas_e2e
