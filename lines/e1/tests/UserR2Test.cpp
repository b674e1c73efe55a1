// User R2 ("R2 DTMF") on link 0 of both boards: board 0 calls board 1,
// whose host collects the DTMF address (NumDigEntrada 4, SeizeTimeout 1 s).
#include <stdio.h>
#include <stdlib.h>

#include "UserR2E2E.h"

namespace cas_e2e {
namespace {

// The destination dialled by DTMF after the acknowledgement, announced at
// the fourth digit (a fifth ignored); the local ring-back's cadence at the
// caller; answer; clearing from either side.
TEST_F(UserR2, CallsAndClearing) {
  ASSERT_TRUE(Up());
  size_t mark = Received().Mark();
  EXPECT_EQ(zsInvalidParams, Send(0, 0, CM_MAKE_CALL, "dest_addr=123456789012345678901"));
  Event call = Call(0, "dest_addr=4321 orig_addr=99", mark);
  EXPECT_EQ("dest_addr=\"4321\"", call.params);
  ASSERT_TRUE(Detected(0, '1', mark));
  EXPECT_EQ(0, Send(0, 0, CM_DIAL_DTMF, "5"));
  ASSERT_TRUE(Detected(0, '5', mark));
  EXPECT_EQ(1, CountOf(1, 0, EV_NEW_CALL, mark));
  EXPECT_EQ(0, Send(1, 0, CM_CONNECT));
  EXPECT_EQ(EV_CONNECT, Next(1, 0, EV_CONNECT, mark).code);
  EXPECT_EQ(EV_CONNECT, Next(0, 0, EV_CONNECT, mark).code);
  EXPECT_EQ(0, Send(0, 0, CM_DISCONNECT));
  EXPECT_EQ(EV_DISCONNECT, Next(1, 0, EV_DISCONNECT, mark).code);
  EXPECT_EQ(EV_CHANNEL_FREE, Next(1, 0, EV_CHANNEL_FREE, mark).code);
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 0, EV_CHANNEL_FREE, mark).code);

  // The same channel again (the last call left it connected), cleared by
  // the called side.
  mark = Received().Mark();
  EXPECT_EQ("dest_addr=\"1234\"", Call(0, "dest_addr=1234", mark).params);
  // The called board's local ring-back, 425 Hz 1 s on and 4 s off, as the
  // calling board detects it (EV_AUDIO_STATUS with the host's tick as it
  // handled the detection). One detection handled late on a loaded host
  // spoils its cycle, so a spoiled cycle is measured again on the next (at
  // most three, the ring-back goes on); a wrong cadence spoils every one.
  EXPECT_EQ(0, Send(0, 0, CM_ENABLE_AUDIO_EVENTS));
  const size_t ring = Received().Mark();
  EXPECT_EQ(0, Send(1, 0, CM_RINGBACK));
  std::vector<Event> tones;  // on, off, on, ...
  const auto next = [&](int tone) {
    const auto after = tones.empty() ? std::chrono::steady_clock::time_point() : tones.back().at;
    tones.push_back(Received().WaitFor(
        [&](const Event& e) {
          return e.device == 0 && e.object == 0 && e.code == EV_AUDIO_STATUS && e.addInfo == tone && e.at > after;
        },
        kWaitMs, ring));
    return tones.back().code == EV_AUDIO_STATUS;
  };
  ASSERT_TRUE(next(zmtDial));
  int on = 0, off = 0;
  for (int cycle = 1; cycle <= 3; ++cycle) {  // a cycle starts where the last one ended
    ASSERT_TRUE(next(zmtEndOf425)) << cycle;
    ASSERT_TRUE(next(zmtDial)) << cycle;
    const size_t n = tones.size();
    on = tones[n - 2].objectInfo - tones[n - 3].objectInfo;
    off = tones[n - 1].objectInfo - tones[n - 2].objectInfo;
    if (abs(on - 1000) <= 200 && abs(off - 4000) <= 300) break;
    printf("ring-back cycle %d spoiled (%d ms on, %d ms off): measured again\n", cycle, on, off);
  }
  EXPECT_NEAR(1000, on, 200);
  EXPECT_NEAR(4000, off, 300);
  EXPECT_EQ(0, Send(1, 0, CM_CONNECT));
  EXPECT_EQ(EV_CONNECT, Next(0, 0, EV_CONNECT, mark).code);
  EXPECT_EQ(0, Send(1, 0, CM_DISCONNECT));
  EXPECT_EQ(EV_DISCONNECT, Next(0, 0, EV_DISCONNECT, mark).code);
  EXPECT_EQ(0, Send(0, 0, CM_DISCONNECT));
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 0, EV_CHANNEL_FREE, mark).code);
  EXPECT_EQ(EV_CHANNEL_FREE, Next(1, 0, EV_CHANNEL_FREE, mark).code);
}

// Digits detected on a free channel are no address.
TEST_F(UserR2, DigitsWithoutSeizureAreNoCall) {
  ASSERT_TRUE(Up());
  const size_t mark = Received().Mark();
  for (int i = 0; i < 4; ++i) EXPECT_EQ("ok", Control("report 1 1 C40604"));
  int c = -1;
  for (int i = 0; i < 4; ++i) {
    Event digit = Received().WaitFor([](const Event& e) { return e.device == 1 && e.code == EV_DTMF_DETECTED; },
                                     kWaitMs, mark + i);
    ASSERT_EQ(EV_DTMF_DETECTED, digit.code);
    c = digit.object;
  }
  EXPECT_EQ(4, CountOf(1, c, EV_DTMF_DETECTED, mark));
  EXPECT_EQ(0, CountOf(1, c, EV_NEW_CALL, mark));
}

// CM_SEIZE dials nothing: the empty number comes one SeizeTimeout after
// the seizure start; CM_END_OF_NUMBER reports it again.
TEST_F(UserR2, SeizeAloneTimesOut) {
  ASSERT_TRUE(Up());
  const size_t mark = Received().Mark();
  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(0, Send(0, 2, CM_SEIZE));
  ASSERT_EQ(EV_SEIZURE_START, Next(1, 2, EV_SEIZURE_START, mark).code);
  EXPECT_EQ(EV_SEIZE_SUCCESS, Next(0, 2, EV_SEIZE_SUCCESS, mark).code);
  Event call = Next(1, 2, EV_NEW_CALL, mark);
  EXPECT_EQ("dest_addr=\"\"", call.params);
  // The timeout runs from the seizure's start on board 1, after the command.
  EXPECT_GE(call.at - sent, std::chrono::milliseconds(980));
  EXPECT_EQ(0, CountOf(1, 2, EV_DTMF_DETECTED, mark));
  const size_t again = Received().Mark();
  EXPECT_EQ(0, Send(1, 2, CM_END_OF_NUMBER));
  EXPECT_EQ("dest_addr=\"\"", Next(1, 2, EV_NEW_CALL, again).params);
  EXPECT_EQ(zsNotAvailable, Send(1, 2, CM_LOCK_INCOMING));
  EXPECT_EQ(0, Send(0, 2, CM_DISCONNECT));
  EXPECT_EQ(EV_CHANNEL_FREE, Next(1, 2, EV_CHANNEL_FREE, mark).code);
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 2, EV_CHANNEL_FREE, mark).code);
}

// Board 1 asks the application to confirm a clear-forward, and clears
// with the forced release when it disconnects first.
TEST_F(UserR2, ConfirmationAndForcedRelease) {
  ASSERT_TRUE(Up("ConfirmacaoDesconexaoParaFrente=true\nForcaDesconexao=true\n"));
  size_t mark = Received().Mark();
  size_t trace = TraceMark();
  ASSERT_EQ(EV_NEW_CALL, Call(3, "dest_addr=4321", mark).code);
  EXPECT_EQ(0, Send(0, 3, CM_DISCONNECT));
  ASSERT_EQ(EV_DISCONNECT, Next(1, 3, EV_DISCONNECT, mark).code);
  EXPECT_EQ(-1, Find(Messages(trace), 1, 'A', true, "09 04"));  // held for the application
  EXPECT_EQ(0, Send(1, 3, CM_DISCONNECT));
  EXPECT_TRUE(WaitMessages(trace, 1, 'A', true, "09 04"));
  EXPECT_EQ(EV_CHANNEL_FREE, Next(1, 3, EV_CHANNEL_FREE, mark).code);
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 3, EV_CHANNEL_FREE, mark).code);

  mark = Received().Mark();
  trace = TraceMark();
  ASSERT_EQ(EV_NEW_CALL, Call(4, "dest_addr=4321", mark).code);
  EXPECT_EQ(0, Send(1, 4, CM_DISCONNECT));
  EXPECT_TRUE(WaitMessages(trace, 1, 'A', true, "07 05"));
  EXPECT_EQ(EV_CHANNEL_FREE, Next(1, 4, EV_CHANNEL_FREE, mark).code);
  EXPECT_EQ(EV_CHANNEL_FREE, Next(0, 4, EV_CHANNEL_FREE, mark).code);
}

}  // namespace
}  // namespace cas_e2e
