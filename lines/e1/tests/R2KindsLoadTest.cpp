// Open R2 tandems and user R2 calls on every channel of a link at once
// (their exchange, tick, dispatch and API threads run together).
#include "OpenR2E2E.h"
#include "UserR2E2E.h"

namespace cas_e2e {
namespace {

const int kChannels = 30;

// Board 1 link 0 (R2 Digital, the emulator's R2 model) calls through the
// incoming legs on board 0 link 0 and the outgoing legs on board 1 link 1
// to board 0 link 1 (R2 Digital): each pair's legs on two boards.
TEST_F(OpenR2, ThirtyTandemsAcrossBoards) {
  const std::string link1 = "[Link1]\nSinalizacao=R2 Digital\n";
  std::string board0 = ReadFile(Example("4711.zsw"));
  BoardFile(4711, Replace(board0, "R2 Aberto", "ConfGeral1=20\n"));
  std::string board1 = ReadFile(Example("4712.zsw"));
  board1.replace(board1.find(link1), link1.size(), "[Link1]\nSinalizacao=R2 Aberto\nConfGeral1=20\n");
  BoardFile(4712, board1);
  WriteFile(ConfigDir() + "zlog.cfg", "[Q9R]\nValue=true\nCallControl=true\n");
  const size_t trace = TraceMark();
  ASSERT_TRUE(Boot(false));
  for (int c = 0; c < kChannels; ++c) {
    ASSERT_TRUE(WaitMessages(trace, 0, 'A', true, "18 " + Hex(c + 1) + " 09")) << c;
    ASSERT_TRUE(WaitMessages(trace, 1, 'A', true, "18 " + Hex(c + 31) + " 09")) << c;
  }
  PastFirstSecond();
  std::vector<std::pair<Leg, Leg>> pairs;
  for (int c = 0; c < kChannels; ++c) {
    ASSERT_EQ(0, Pair(0, c, 1, 30 + c)) << c;
    pairs.push_back({{0, c}, {1, 30 + c}});
  }
  StartRelay(pairs);

  const size_t mark = Received().Mark();
  for (int c = 0; c < kChannels; ++c)
    ASSERT_EQ(0, Send(1, c, CM_MAKE_CALL, "dest_addr=1234 orig_addr=5678 r2_categ_a=1")) << c;
  for (int c = 0; c < kChannels; ++c) {
    EXPECT_EQ("dest_addr=\"1234\" orig_addr=\"5678\" r2_categ_a=\"1\"", Next(0, c, EV_NEW_CALL, mark).params) << c;
    ASSERT_EQ(EV_NEW_CALL, Next(0, 30 + c, EV_NEW_CALL, mark).code) << c;  // the called R2 end
  }
  for (int c = 0; c < kChannels; ++c) EXPECT_EQ(0, Send(0, 30 + c, CM_CONNECT)) << c;
  for (int c = 0; c < kChannels; ++c) {
    EXPECT_EQ(EV_CONNECT, Next(0, c, EV_CONNECT, mark).code) << c;
    ASSERT_EQ(EV_CONNECT, Next(1, c, EV_CONNECT, mark).code) << c;
  }
  for (int c = 0; c < kChannels; ++c) EXPECT_EQ(0, Send(1, c, CM_DISCONNECT)) << c;  // clear-forward
  for (int c = 0; c < kChannels; ++c) {
    EXPECT_EQ(EV_DISCONNECT, Next(0, c, EV_DISCONNECT, mark).code) << c;
    EXPECT_EQ(EV_DISCONNECT, Next(0, 30 + c, EV_DISCONNECT, mark).code) << c;
  }
  for (int c = 0; c < kChannels; ++c)
    for (const Leg& leg : {Leg{0, c}, Leg{1, 30 + c}, Leg{1, c}, Leg{0, 30 + c}}) {
      EXPECT_EQ(EV_CHANNEL_FREE, Next(leg.device, leg.c, EV_CHANNEL_FREE, mark).code) << leg.device << " " << leg.c;
      EXPECT_EQ(zcsFree, Status(leg.device, leg.c).CallStatus) << leg.device << " " << leg.c;
    }
}

// Board 0 calls every channel of board 1 at once; half the calls are
// cleared by each side.
TEST_F(UserR2, ThirtyCallsAtOnce) {
  // The address may come slowly with every channel dialling.
  ASSERT_TRUE(Up("", 5));
  const size_t mark = Received().Mark();
  for (int c = 0; c < kChannels; ++c) ASSERT_EQ(0, Send(0, c, CM_MAKE_CALL, "dest_addr=4321 orig_addr=99")) << c;
  for (int c = 0; c < kChannels; ++c) {
    EXPECT_EQ(EV_SEIZE_SUCCESS, Next(0, c, EV_SEIZE_SUCCESS, mark).code) << c;
    ASSERT_EQ("dest_addr=\"4321\"", Next(1, c, EV_NEW_CALL, mark).params) << c;
  }
  for (int c = 0; c < kChannels; ++c) EXPECT_EQ(0, Send(1, c, CM_CONNECT)) << c;
  for (int c = 0; c < kChannels; ++c)
    for (int device : {0, 1}) ASSERT_EQ(EV_CONNECT, Next(device, c, EV_CONNECT, mark).code) << device << " " << c;
  // Even channels cleared by the caller, odd ones by the called side.
  for (int c = 0; c < kChannels; ++c) EXPECT_EQ(0, Send(c % 2, c, CM_DISCONNECT)) << c;
  for (int c = 0; c < kChannels; ++c) {
    const int other = 1 - c % 2;
    ASSERT_EQ(EV_DISCONNECT, Next(other, c, EV_DISCONNECT, mark).code) << c;
    if (other == 0) {
      EXPECT_EQ(0, Send(0, c, CM_DISCONNECT)) << c;
    }
  }
  for (int c = 0; c < kChannels; ++c)
    for (int device : {0, 1}) {
      EXPECT_EQ(EV_CHANNEL_FREE, Next(device, c, EV_CHANNEL_FREE, mark).code) << device << " " << c;
      EXPECT_EQ(zcsFree, Status(device, c).CallStatus) << device << " " << c;
    }
}

}  // namespace
}  // namespace cas_e2e
