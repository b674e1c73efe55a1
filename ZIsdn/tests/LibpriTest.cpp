// The stack against libpri as the peer, on the user and on the network side.
extern "C" {
#include <libpri.h>
}

#include <gtest/gtest.h>

#include "IsdnHarness.h"
#include "PriPeer.h"

using namespace isdn_test;

namespace {

// A SETUP of call reference 1: bearer speech, B channel 1, called 123.
const Bytes kSetup = {0x08, 0x02, 0x00, 0x01, 0x05, 0x04, 0x03, 0x80, 0x90, 0xA3, 0x18,
                      0x03, 0xA9, 0x83, 0x81, 0x70, 0x04, 0x81, 0x31, 0x32, 0x33, 0xA1};

class Libpri : public ::testing::TestWithParam<bool> {
 protected:
  Harness& h = Harness::Get();
  std::unique_ptr<PriPeer> peer;

  void SetUp() override {
    bool network = GetParam();
    h.Start(true);
    peer.reset(new PriPeer(0, network));
    peer->Attach();
    ISDNInterfaceConfig c = Harness::Config(1000, 10000);
    zIsdnSetConfig(0, &c);
    ASSERT_EQ(1, zIsdnLinkEnabledInd(0, network ? 1 : 0));
    zIsdnLinkActivateInd(0);
  }
  void TearDown() override {
    peer->Stop();
    h.Stop();
    peer.reset();
  }

  void WaitUp() {
    ASSERT_TRUE(WaitRecord(160, 5000)) << "the data link comes up";
    long long end = NowMs() + 3000;
    while (!zIsdnIsLinkUp(0) && NowMs() < end) usleep(1000);
    ASSERT_EQ(1, zIsdnIsLinkUp(0));
    ASSERT_TRUE(peer->WaitEvent(PRI_EVENT_DCHAN_UP, 3000));
  }
};

TEST_P(Libpri, DataLinkComesUp) {
  WaitUp();
  EXPECT_TRUE(h.WaitManagement(160, 2000));
  EXPECT_TRUE(WaitLog("-> LAPD MSG SABME [C (P=1)]", 1000));
  EXPECT_TRUE(WaitLog("LAPD STT ESTABLISHED", 1000));
}

TEST_P(Libpri, IFramesBothWays) {
  WaitUp();
  ASSERT_EQ(1, zIsdnTestDataReq(0, kSetup.data(), (int)kSetup.size()));
  ASSERT_TRUE(peer->WaitEvent(PRI_EVENT_RING, 5000)) << "libpri read our SETUP";
  peer->ProceedLastRing();
  Bytes data;
  ASSERT_TRUE(WaitRecord(168, 5000, &data)) << "libpri's answer reached the data link";
  ASSERT_GE(data.size(), 5u);
  EXPECT_EQ(0x08, data[0]);
  EXPECT_EQ((Bytes{0x08, 0x02, 0x80, 0x01, 0x02}), Bytes(data.begin(), data.begin() + 5))
      << "CALL PROCEEDING for call reference 1";
}

TEST_P(Libpri, DeactivationAndReestablishment) {
  WaitUp();
  zIsdnLinkDeactivateReq(0);
  ASSERT_TRUE(WaitRecord(161, 5000));
  EXPECT_EQ(0, zIsdnIsLinkUp(0));
  EXPECT_TRUE(WaitLog("-> LAPD MSG DISC [C (P=1)]", 2000));
  zIsdnLinkActivateReq(0);
  ASSERT_TRUE(WaitRecord(160, 5000));
  long long end = NowMs() + 3000;
  while (!zIsdnIsLinkUp(0) && NowMs() < end) usleep(1000);
  EXPECT_EQ(1, zIsdnIsLinkUp(0));
  // The physical layer going down and up again.
  zIsdnLinkDeactivateInd(0);
  ASSERT_TRUE(WaitRecord(161, 5000));
  EXPECT_EQ(0, zIsdnIsLinkUp(0));
  zIsdnLinkActivateInd(0);
  ASSERT_TRUE(WaitRecord(160, 5000));
  end = NowMs() + 3000;
  while (!zIsdnIsLinkUp(0) && NowMs() < end) usleep(1000);
  EXPECT_EQ(1, zIsdnIsLinkUp(0));
  ASSERT_EQ(1, zIsdnTestDataReq(0, kSetup.data(), (int)kSetup.size()));
  EXPECT_TRUE(peer->WaitEvent(PRI_EVENT_RING, 5000)) << "the link carries frames again";
}

INSTANTIATE_TEST_SUITE_P(Sides, Libpri, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "StackIsNetwork" : "StackIsUser";
                         });

}  // namespace
