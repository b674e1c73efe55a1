// Line side on board 0 link 0 against an open-CAS exchange on board 1:
// ring counting and the announced call, answer, clearing, abandon, the
// outgoing call acknowledged and answered by B pulses, failures.
#include "LineSideE2E.h"

namespace cas_e2e {
namespace {

TEST_F(LineSide, IncomingCallAnnouncedAtTheSecondRing) {
  ASSERT_TRUE(Up());
  const size_t log = LogFile("call_control").size();
  size_t mark = Received().Mark();
  EXPECT_EQ(0, Rings(0, 1, mark));
  EXPECT_EQ((std::vector<std::string>{Name(EV_SEIZURE_START)}), After(0, mark));
  EXPECT_TRUE(WaitCallLog("LineSide: OnSeiruzeStart()", log));
  EXPECT_EQ(1, Rings(0, 1, mark));
  Event call = Next(0, 0, EV_NEW_CALL, mark);
  EXPECT_EQ("dest_addr=\"\" orig_addr=\"\"", call.params);
  // Answered in a pause.
  EXPECT_EQ(0, Send(0, 0, CM_CONNECT));
  EXPECT_TRUE(Sees(0, kOffHook, mark));
  EXPECT_EQ(EV_CONNECT, Next(0, 0, EV_CONNECT, mark).code);
  Exchange(0, kReleased);
  EXPECT_EQ(EV_DISCONNECT, Next(0, 0, EV_DISCONNECT, mark).code);
  const size_t clear = Received().Mark();
  // The release time runs from the command on: timed from before it.
  const auto cleared = std::chrono::steady_clock::now();
  EXPECT_EQ(0, Send(0, 0, CM_DISCONNECT));
  EXPECT_TRUE(Sees(0, kIdle, clear));
  Event free = Next(0, 0, EV_CHANNEL_FREE, clear);
  ASSERT_EQ(EV_CHANNEL_FREE, free.code);
  EXPECT_GE(free.at - cleared, std::chrono::milliseconds(900));  // ReleaseTime
  EXPECT_EQ((std::vector<std::string>{Name(EV_SEIZURE_START), Name(EV_NEW_CALL), Name(EV_CONNECT),
                                      Name(EV_DISCONNECT), Name(EV_CHANNEL_FREE)}),
            After(0, mark));

  // No ring within AbandonTime: free again.
  mark = Received().Mark();
  // The abandon time runs from the host's handling of the ring's end:
  // timed from before the exchange ends the ring.
  EXPECT_TRUE(Line(1, kRing, ZLineSideFsm::RingMake));
  const auto paused = std::chrono::steady_clock::now();
  EXPECT_TRUE(Line(1, kIdle, ZLineSideFsm::RingBreak));
  Event abandoned = Next(0, 1, EV_CHANNEL_FREE, mark);
  ASSERT_EQ(EV_CHANNEL_FREE, abandoned.code);
  EXPECT_GE(abandoned.at - paused, std::chrono::milliseconds(1000));
  EXPECT_EQ((std::vector<std::string>{Name(EV_SEIZURE_START), Name(EV_CHANNEL_FREE)}), After(1, mark));

  // AB 10: EV_CHANNEL_FAIL 4; free on the idle pattern.
  Exchange(2, 0x9);
  EXPECT_EQ(4, Next(0, 2, EV_CHANNEL_FAIL, mark).addInfo);
  Exchange(2, kIdle);
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 2, EV_CHANNEL_FREE, mark).code);

  EXPECT_EQ(zsNotAvailable, Send(0, 3, CM_LOCK_INCOMING));
}

// NumeroRingsParaNotificao 1: the first ring announces; UseFarEndDisconnect
// false: the far end's release is only logged.
TEST_F(LineSide, FirstRingAndNoFarEndDisconnect) {
  Zcp("NumeroRingsParaNotificao=1\n");
  ASSERT_TRUE(Up("UseFarEndDisconnect=false\n"));
  const size_t mark = Received().Mark();
  EXPECT_TRUE(Line(0, kRing, ZLineSideFsm::RingMake));
  EXPECT_EQ(EV_NEW_CALL, Next(0, 0, EV_NEW_CALL, mark).code);
  EXPECT_EQ((std::vector<std::string>{Name(EV_SEIZURE_START), Name(EV_NEW_CALL)}), After(0, mark));
  EXPECT_EQ(0, Send(0, 0, CM_CONNECT));
  EXPECT_EQ(EV_CONNECT, Next(0, 0, EV_CONNECT, mark).code);
  const size_t log = LogFile("call_control").size();
  Exchange(0, kReleased);
  EXPECT_TRUE(WaitCallLog("FSM: Ab_11 / (Connected)", log));
  EXPECT_EQ(0, Send(0, 0, CM_DISCONNECT));
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 0, EV_CHANNEL_FREE, mark).code);
  EXPECT_EQ((std::vector<std::string>{Name(EV_SEIZURE_START), Name(EV_NEW_CALL), Name(EV_CONNECT),
                                      Name(EV_CHANNEL_FREE)}),
            After(0, mark));
}

// NumeroRingsParaNotificao 0: never announced.
TEST_F(LineSide, ZeroRingsNeverAnnounce) {
  Zcp("NumeroRingsParaNotificao=0\n");
  ASSERT_TRUE(Up());
  const size_t mark = Received().Mark();
  EXPECT_EQ(0, Rings(0, 3, mark));
  EXPECT_EQ((std::vector<std::string>{Name(EV_SEIZURE_START)}), After(0, mark));
}

// The exchange acknowledges the seizure with a 100 ms B pulse (the number
// is dialled) and answers with a second; a B change held past the long
// limit is a line change, not a pulse. The host times each change as it
// handles it, so the limit (800 ms here) stands well apart from both
// durations: a change handled late on a loaded host blurs neither. The
// seizure without a tone (6 s here) waits until the change has shown.
TEST_F(LineSide, OutgoingCallOnBPulses) {
  Zcp("TempoParaOcupacaoSemTom=6\n");
  ASSERT_TRUE(Up("AbandonTime=1500\nReleaseTime=1000\nLongSignalingTime=800\n", 800));
  const size_t mark = Received().Mark();
  EXPECT_EQ(0, Send(1, 0, CM_PRE_CONNECT));
  EXPECT_EQ(0, Send(0, 0, CM_MAKE_CALL, "dest_addr=47"));
  EXPECT_TRUE(Sees(0, kOffHook, mark));
  EXPECT_EQ(zsInvalidState, Send(0, 0, CM_MAKE_CALL, "dest_addr=47"));
  const size_t seizing = LogFile("call_control").size();
  EXPECT_EQ("ok", Control("pattern 0 1 1 100"));
  EXPECT_EQ(EV_SEIZE_SUCCESS, Next(0, 0, EV_SEIZE_SUCCESS, mark).code);
  // By the pulse, not by the seizure's time without a tone.
  EXPECT_TRUE(WaitCallLog("FSM: B_Pulse / (OffHook)", seizing));
  EXPECT_EQ(std::string::npos, LogFile("call_control").find("by TempoParaOcupacaoSemTom", seizing));
  Event four = Next(1, 0, EV_DTMF_DETECTED, mark);
  EXPECT_EQ('4', four.addInfo);
  EXPECT_TRUE(Received().WaitFor(
      [](const Event& e) { return e.device == 1 && e.object == 0 && e.code == EV_DTMF_DETECTED && e.addInfo == '7'; },
      kWaitMs, mark).code == EV_DTMF_DETECTED);
  EXPECT_EQ("ok", Control("pattern 0 1 1 100"));
  EXPECT_EQ(EV_CONNECT, Next(0, 0, EV_CONNECT, mark).code);
  EXPECT_EQ(0, Send(0, 0, CM_DISCONNECT));
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 0, EV_CHANNEL_FREE, mark).code);

  EXPECT_EQ(0, Send(0, 1, CM_MAKE_CALL, "dest_addr=1"));
  EXPECT_TRUE(Sees(1, kOffHook, mark));
  const size_t log = LogFile("call_control").size();
  EXPECT_EQ("ok", Control("pattern 0 2 1 1600"));
  EXPECT_TRUE(WaitCallLog("FSM: (St: OffHook, Ev: \"Ab_00\") Not handled", log));
  EXPECT_TRUE(WaitCallLog("FSM: Ab_01 / (OffHook)", log));
  const std::string lines = LogFile("call_control").substr(log);
  EXPECT_EQ(std::string::npos, lines.find("B_Pulse")) << lines;
}

// UseAddressSignaling false: a B pulse does not acknowledge the seizure,
// the dial tone does; the number goes out by DTMF and a B pulse answers.
TEST_F(LineSide, WithoutAddressSignalingTheDialToneSeizes) {
  Cadences(0);
  ASSERT_TRUE(Up("UseAddressSignaling=false\n"));
  const size_t mark = Received().Mark();
  EXPECT_EQ(0, Send(1, 0, CM_PRE_CONNECT));
  EXPECT_EQ(0, Send(0, 0, CM_MAKE_CALL, "dest_addr=47"));
  EXPECT_TRUE(Sees(0, kOffHook, mark));
  const size_t log = LogFile("call_control").size();
  EXPECT_EQ("ok", Control("pattern 0 1 1 100"));
  EXPECT_TRUE(WaitCallLog("FSM: B_Pulse / (OffHook)", log));
  Tone(0, kDialTone);
  EXPECT_EQ(EV_SEIZE_SUCCESS, Next(0, 0, EV_SEIZE_SUCCESS, mark).code);
  Tone(0, "stop");
  EXPECT_EQ("47", Detected(1, 0, "47", mark));
  EXPECT_EQ(EV_DTMF_SEND_FINISH, Next(0, 0, EV_DTMF_SEND_FINISH, mark).code);
  EXPECT_EQ(ZLineSideFsm::Dialing, Channel(0)->Fsm().State());
  EXPECT_EQ("ok", Control("pattern 0 1 1 100"));
  EXPECT_EQ(EV_CONNECT, Next(0, 0, EV_CONNECT, mark).code);
  EXPECT_EQ(0, Send(0, 0, CM_DISCONNECT));
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 0, EV_CHANNEL_FREE, mark).code);
  EXPECT_EQ((std::vector<std::string>{Name(EV_SEIZE_SUCCESS), Name(EV_DTMF_SEND_FINISH), Name(EV_CONNECT),
                                      Name(EV_CHANNEL_FREE)}),
            After(0, mark));
}

}  // namespace
}  // namespace cas_e2e
