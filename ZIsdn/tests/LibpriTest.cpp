// The stack against libpri as the peer, on the user and on the network side.
extern "C" {
#include <libpri.h>
}

#include <gtest/gtest.h>

#include "IsdnHarness.h"
#include "PriPeer.h"

using namespace isdn_test;

namespace {

// Each test runs twice: with GetParam() false the stack is the user side and libpri the network,
// with true the roles are swapped.
class Libpri : public ::testing::TestWithParam<bool> {
 protected:
  Harness& h = Harness::Get();
  std::unique_ptr<PriPeer> peer;

  void SetUp() override {
    bool network = GetParam();
    h.Start(true);
    // The peer attaches itself before the link is activated, so the stack's first frame already
    // finds libpri at the other end.
    peer.reset(new PriPeer(0, network));
    ISDNInterfaceConfig c = Harness::Config(1000, 10000);
    zIsdnSetConfig(0, &c);
    ASSERT_EQ(1, zIsdnLinkEnabledInd(0, network ? 1 : 0));
    zIsdnLinkActivateInd(0);
  }
  void TearDown() override {
    // The pump stops first so that libpri injects nothing while the stack shuts down. The peer
    // object goes last, because the stack's thread can call its OnFrame for as long as it runs.
    peer->Stop();
    h.Stop();
    peer.reset();
  }

  static void WaitLink(bool up) {
    long long end = NowMs() + kLongWait;
    while ((zIsdnIsLinkUp(0) != 0) != up && NowMs() < end) usleep(1000);
    // A failed ASSERT returns from this helper only; the calling test goes on with its next line.
    ASSERT_EQ(up ? 1 : 0, zIsdnIsLinkUp(0));
  }

  void WaitUp() {
    ASSERT_TRUE(h.WaitManagement(160, kLongWait)) << "the data link comes up";
    WaitLink(true);
    ASSERT_TRUE(peer->WaitEvent(PRI_EVENT_DCHAN_UP, kLongWait));
  }

  // A call from channel index 0 reaches libpri.
  void CallReachesLibpri() {
    // The mark is taken before the SETUP goes out, so an older RING does not count and a quick one
    // is not missed.
    size_t mark = peer->Mark();
    SetupReq(0, NewCall(0, 0));
    ASSERT_TRUE(peer->WaitEvent(PRI_EVENT_RING, kLongWait, nullptr, mark)) << "libpri read our SETUP";
  }
};

TEST_P(Libpri, DataLinkComesUp) {
  WaitUp();
  EXPECT_TRUE(h.WaitManagement(160, kLongWait));
  EXPECT_TRUE(WaitLog("-> LAPD MSG SABME [C (P=1)]", kLongWait));
  EXPECT_TRUE(WaitLog("LAPD STT ESTABLISHED", kLongWait));
}

TEST_P(Libpri, IFramesBothWays) {
  WaitUp();
  size_t mark = h.Mark();
  CallReachesLibpri();
  // The RING wait has already passed here, and the pump stores the event and mLastRing under one
  // lock, so there is a call to answer.
  peer->ProceedLastRing();
  EXPECT_TRUE(h.WaitInd(Q931_CALL_PROC_IND, nullptr, kLongWait, mark)) << "libpri's answer reached the call";
}

TEST_P(Libpri, DeactivationAndReestablishment) {
  WaitUp();
  zIsdnLinkDeactivateReq(0);
  WaitLink(false);
  EXPECT_TRUE(WaitLog("-> LAPD MSG DISC [C (P=1)]", kLongWait));
  zIsdnLinkActivateReq(0);
  WaitLink(true);
  // The physical layer going down and up again.
  zIsdnLinkDeactivateInd(0);
  WaitLink(false);
  zIsdnLinkActivateInd(0);
  WaitLink(true);
  CallReachesLibpri();  // the link carries frames again
}

INSTANTIATE_TEST_SUITE_P(Sides, Libpri, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "StackIsNetwork" : "StackIsUser";
                         });

}  // namespace
