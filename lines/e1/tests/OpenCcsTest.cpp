// Open CCS ("CCS Aberto") on link 0 of both boards: the voice path opens at
// start, the call commands are refused.
#include "CasKindsE2E.h"

namespace cas_e2e {
namespace {

class OpenCcs : public CasKinds {};

TEST_F(OpenCcs, MediaOnlyChannels) {
  BoardFile(4711, Link0(4711, "CCS Aberto", ""));
  BoardFile(4712, Link0(4712, "CCS Aberto", ""));
  const size_t trace = TraceMark();
  ASSERT_EQ("", Start());
  ASSERT_TRUE(LinksUp());
  for (int board : {0, 1}) {
    EXPECT_TRUE(WaitMessages(trace, board, 'A', true, "20 00 05"));  // link 0 signalling code 5
    for (int c : {0, 29}) EXPECT_TRUE(WaitMessages(trace, board, 'A', true, "18 " + Hex(c + 1) + " D0")) << c;
  }
  for (int command : {CM_MAKE_CALL, CM_CONNECT, CM_DISCONNECT, CM_SEIZE, CM_FLASH})
    EXPECT_EQ(zsNotAvailable, Send(0, 3, command, command == CM_MAKE_CALL ? "dest_addr=12" : "")) << command;
  EXPECT_EQ(0, Status(0, 3).AddInfo);
}

}  // namespace
}  // namespace cas_e2e
