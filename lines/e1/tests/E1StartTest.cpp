// q9rStart on two cabled emulated E1 boards: the link configuration on the
// boards, link supervision and the link monitor through the API.
#include "TwoBoards.h"

namespace e1_e2e {
namespace {

using E1Start = TwoBoards;

TEST_F(E1Start, BothBoardsStartAndEveryLinkComesUp) {
  ASSERT_EQ("", Start());
  EXPECT_EQ(2, q9rGetDeviceCount());
  EXPECT_EQ(zdtE1, q9rGetDeviceType(0));
  EXPECT_EQ(zdtE1, q9rGetDeviceType(1));
  EXPECT_TRUE(LinksUp());
  EXPECT_FALSE(Trace("B0 DSP A < 22 00").empty());
  EXPECT_FALSE(Trace("B1 DSP A < 22 01").empty());
}

}  // namespace
}  // namespace e1_e2e
