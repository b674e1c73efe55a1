// Line side on every channel of a link at once (its exchange, tick,
// dispatch and API threads run together).
#include "LineSideE2E.h"

namespace cas_e2e {
namespace {

const int kChannels = 30;

// Every channel of board 0 link 0 rung at once: a first ring and pause,
// the call announced at the second ring, answered, released by the
// exchange and cleared; each channel free again.
TEST_F(LineSide, ThirtyCallsAtOnce) {
  // The pause between the rings may last while the other channels ring.
  ASSERT_TRUE(Up("AbandonTime=20000\nReleaseTime=1000\n"));
  const size_t mark = Received().Mark();
  const auto reach = [](int c, int state) { return WaitUntil([=] { return Channel(c)->Fsm().State() == state; }); };
  for (int c = 0; c < kChannels; ++c) Exchange(c, kRing);
  for (int c = 0; c < kChannels; ++c) ASSERT_TRUE(reach(c, ZLineSideFsm::RingMake)) << c;
  for (int c = 0; c < kChannels; ++c) Exchange(c, kIdle);
  for (int c = 0; c < kChannels; ++c) ASSERT_TRUE(reach(c, ZLineSideFsm::RingBreak)) << c;
  for (int c = 0; c < kChannels; ++c)
    EXPECT_EQ((std::vector<std::string>{Name(EV_SEIZURE_START)}), After(c, mark)) << c;
  AllAtOnce(kRing, kOffHook, kReleased);
  for (int c = 0; c < kChannels; ++c)
    EXPECT_EQ((std::vector<std::string>{Name(EV_SEIZURE_START), Name(EV_NEW_CALL), Name(EV_CONNECT),
                                        Name(EV_DISCONNECT), Name(EV_CHANNEL_FREE)}),
              After(c, mark))
        << c;
}

}  // namespace
}  // namespace cas_e2e
