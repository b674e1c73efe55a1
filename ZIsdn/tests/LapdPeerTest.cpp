// The data-link procedures of the stack against a scripted peer: the test
// plays the other side of the link frame by frame.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "IsdnHarness.h"
#include "TestSupport.h"

using namespace isdn_test;

namespace {

const int kRR = 0x01, kRNR = 0x05, kREJ = 0x09, kSABME = 0x6F, kUA = 0x63, kDISC = 0x43;

class LapdPeer : public ::testing::Test {
 protected:
  Harness& h = Harness::Get();

  uint32_t quiet = 0;

  void Start(int t200, int t203, int tRej = 20000, int linkType = 0) {
    h.Start(true);
    ISDNInterfaceConfig c = Harness::Config(t200, t203, tRej);
    zIsdnSetConfig(0, &c);
    ASSERT_EQ(1, zIsdnLinkEnabledInd(0, linkType));
    QuietLink();
    zIsdnLinkActivateInd(0);
  }

  // One call holds every B channel: the link comes up without RESTARTs, and
  // its STATUS ENQUIRY requests are the I frames of the tests.
  void QuietLink() {
    quiet = (uint32_t)zIsdnCreateCall(0);
    for (int ts = 1; ts <= 31; ts++)
      if (ts != 16) h.HoldSlot(0, ts, quiet);
  }

  static void WaitLink(bool up) {
    long long end = NowMs() + kLongWait;
    while ((zIsdnIsLinkUp(0) != 0) != up && NowMs() < end) usleep(1000);
    ASSERT_EQ(up ? 1 : 0, zIsdnIsLinkUp(0));
  }

  // A message for a reference no call owns: Q.931 traces it and answers nothing.
  static Bytes Status(int crv) { return Q931(crv, 1, 125, {Ie(0x08, {0x80, 0x9E}), Ie(0x14, {0})}); }

  size_t ManagementCount(int msgId) {
    size_t n = 0;
    for (auto& m : h.Management()) n += m.first == msgId;
    return n;
  }
  void TearDown() override { h.Stop(); }

  Frame Next(int ms = kLongWait) {
    Frame f;
    EXPECT_TRUE(h.NextFrame(&f, ms)) << "no frame within " << ms << " ms";
    return f;
  }

  Frame ExpectFrame(int code, bool command, int pf, int nr = -1) {
    Frame f = Next();
    EXPECT_EQ(code, f.code) << f.Describe();
    EXPECT_EQ(command, f.command) << f.Describe();
    EXPECT_EQ(pf, f.pf) << f.Describe();
    if (nr >= 0) {
      EXPECT_EQ(nr, f.nr) << f.Describe();
    }
    return f;
  }

  // SABME from the stack, UA from the peer, link up.
  void Establish(int t200 = 5000, int t203 = 20000) {
    Start(t200, t203);
    ExpectFrame(kSABME, true, 1);
    Harness::Inject(0, PeerU(kUA, false, 1));
    ASSERT_TRUE(h.WaitManagement(160, kLongWait));
    ASSERT_EQ(1, zIsdnIsLinkUp(0));
  }

  void Queue(int n) {
    for (int i = 0; i < n; i++) PlainReq(0, quiet, Q931_STATUS_ENQ_REQ);
  }
};

const Bytes kStatusEnquiry = {0x08, 0x02, 0x80, 0x00, 0x75};

TEST_F(LapdPeer, EstablishesOnUaAndReportsLinkUp) {
  Establish();
  EXPECT_TRUE(h.WaitManagement(160, kLongWait));
  EXPECT_EQ(1, h.ActivateRequests);
  EXPECT_TRUE(WaitLog("|LAPD     |N0| -> LAPD MSG SABME [C (P=1)] 00 01 7F\n", kLongWait));
  EXPECT_TRUE(WaitLog("|LAPD     |N0| <- LAPD MSG UA [R (F=1)] 00 01 73\n", kLongWait));
  Frame f;
  EXPECT_TRUE(h.NoFrame(200)) << "nothing follows the SABME once the UA is in";
}

TEST_F(LapdPeer, PeerSabmeIsAnsweredWithUa) {
  Start(10000, 10000);  // T200 does not repeat the SABME before the peer's
  ExpectFrame(kSABME, true, 1);
  Harness::Inject(0, PeerU(kSABME, true, 1));
  ExpectFrame(kUA, false, 1);
  ASSERT_TRUE(h.WaitManagement(160, kLongWait));
  EXPECT_EQ(1, zIsdnIsLinkUp(0));
}

TEST_F(LapdPeer, UnansweredEstablishmentRetriesThenReleasesAndRetriesPerT203) {
  const int kT200 = 100, kT203 = 600;
  Start(kT200, kT203);
  // The times are the stack's sending of each frame.
  Frame first = ExpectFrame(kSABME, true, 1), last;
  for (int i = 0; i < 3; i++) last = ExpectFrame(kSABME, true, 1);  // the retransmissions
  EXPECT_GE(last.at - first.at, 3 * kT200 - 50) << "three T200 periods separate the four SABMEs";
  EXPECT_TRUE(WaitLog("LAPD LOG No peer response", kLongWait));
  EXPECT_EQ(0, zIsdnIsLinkUp(0));
  // State 0 with T203 running: a new establishment once T203 has run out.
  Frame f;
  ASSERT_TRUE(h.NextFrame(&f, kLongWait));
  EXPECT_EQ(kSABME, f.code);
  EXPECT_GE(f.at - last.at, kT200 + kT203 - 50) << "the retry waits for the last T200, then T203";
  EXPECT_TRUE(WaitLog("LAPD STT RELEASED", kLongWait));
}

TEST_F(LapdPeer, IdleLinkPollsOnceThenThreeTimesInTimerRecoveryThenReleases) {
  Establish(100, 300);
  for (int i = 0; i < 4; i++) ExpectFrame(kRR, true, 1, 0);  // T203 poll, then three T200 polls
  WaitLink(false);
  EXPECT_TRUE(WaitLog("LAPD LOG No peer response", kLongWait));
  ExpectFrame(kSABME, true, 1);  // after T203 in state 0
}

TEST_F(LapdPeer, PollAnsweredReturnsToEstablished) {
  // T200 far above T203: the answer is in long before T200 would repeat the
  // poll, and a poll before T200 has run out is T203's.
  const int kT200 = 10000, kT203 = 300;
  Establish(kT200, kT203);
  Frame poll = ExpectFrame(kRR, true, 1, 0);
  ASSERT_TRUE(WaitLog("LAPD STT TIMEOUT", kLongWait));
  const size_t mark = LogMark();
  long long t0 = NowMs();
  Harness::Inject(0, PeerS(kRR, false, 0, 1));
  // Back in state 3: the next event is T203's poll again, not T200's.
  Frame again = ExpectFrame(kRR, true, 1, 0);
  EXPECT_GE(again.at - t0, kT203 - 50) << "T203 restarted by the answer";
  EXPECT_LT(again.at - poll.at, kT200 - 100) << "not T200's repetition";
  EXPECT_TRUE(WaitLog("LAPD STT ESTABLISHED", kLongWait, mark));
}

// An event its state has no entry for is warned about with the trace's
// names: a data request on a released link shows its code.
TEST_F(LapdPeer, EventWithoutEntryIsWarnedWithTheTraceNames) {
  h.Start(true);
  ISDNInterfaceConfig c = Harness::Config(1000, 10000);
  zIsdnSetConfig(0, &c);
  ASSERT_EQ(1, zIsdnLinkEnabledInd(0, 0));
  const size_t mark = LogMark();
  // The STATUS ENQUIRY of an idle call meets the released link.
  PlainReq(0, (uint32_t)zIsdnCreateCall(0), Q931_STATUS_ENQ_REQ);
  EXPECT_TRUE(WaitLog("LAPD: event \"0xB0\" not found on state \"RELEASED\"", kLongWait, mark)) << IsdnLog();
}

TEST_F(LapdPeer, InvalidNrInTimerRecoveryReestablishes) {
  Establish(10000, 300);  // T200 does not repeat the poll before the answer
  ExpectFrame(kRR, true, 1, 0);
  Harness::Inject(0, PeerS(kRR, false, 5, 1));  // nothing is outstanding
  ExpectFrame(kSABME, true, 1);
  EXPECT_TRUE(WaitLog("LAPD LOG Invalid N(R)", kLongWait));
}

TEST_F(LapdPeer, WindowOfSevenThenMoreOnAcknowledgement) {
  Establish();
  Queue(10);
  for (int i = 0; i < 7; i++) {
    Frame f = Next();
    ASSERT_EQ(0, f.code);
    EXPECT_TRUE(f.command);
    EXPECT_EQ(i, f.ns);
    EXPECT_EQ(0, f.nr);
    EXPECT_EQ(kStatusEnquiry, f.info);
  }
  EXPECT_TRUE(h.NoFrame(300)) << "the window holds 7 frames";
  Harness::Inject(0, PeerS(kRR, false, 7, 0));
  for (int i = 7; i < 10; i++) {
    Frame f = Next();
    ASSERT_EQ(0, f.code);
    EXPECT_EQ(i, f.ns);
  }
}

TEST_F(LapdPeer, SequenceNumbersWrapModulo128) {
  Establish();
  size_t mark = LogMark();
  int vs = 0;
  // Batches of 7 acknowledged whole, up to V(S) = 126.
  while (vs < 126) {
    int n = std::min(7, 126 - vs);
    Queue(n);
    for (int i = 0; i < n; i++) {
      Frame f = Next();
      ASSERT_EQ(0, f.code);
      ASSERT_EQ(vs, f.ns);
      vs++;
    }
    Harness::Inject(0, PeerS(kRR, false, vs, 0));
  }
  Queue(4);
  int expected[] = {126, 127, 0, 1};
  for (int e : expected) {
    Frame f = Next();
    ASSERT_EQ(0, f.code);
    EXPECT_EQ(e, f.ns);
  }
  // V(A) = 126, V(S) = 2: N(R) = 0 acknowledges two, then N(R) = 2 the rest.
  Harness::Inject(0, PeerS(kRR, false, 0, 0));
  Harness::Inject(0, PeerS(kRR, false, 2, 0));
  Queue(1);
  Frame f = Next();
  EXPECT_EQ(0, f.code);
  EXPECT_EQ(2, f.ns);
  EXPECT_FALSE(LogHas("LAPD STT ESTABLISHING", mark)) << "no reset";
}

TEST_F(LapdPeer, RejRetransmitsFromNr) {
  Establish();
  Queue(3);
  for (int i = 0; i < 3; i++) EXPECT_EQ(i, Next().ns);
  Harness::Inject(0, PeerS(kREJ, false, 1, 0));
  Frame a = Next(), b = Next();
  EXPECT_EQ(0, a.code);
  EXPECT_EQ(1, a.ns);
  EXPECT_EQ(2, b.ns);
}

TEST_F(LapdPeer, OutOfSequenceIFrameIsRejectedOnce) {
  Establish();
  size_t mark = LogMark();
  Harness::Inject(0, PeerI(1, 0, 0, Status(1)));
  ExpectFrame(kREJ, false, 0, 0);
  Harness::Inject(0, PeerI(2, 0, 0, Status(2)));
  ExpectFrame(kRR, false, 0, 0);  // in reject exception: RR, not another REJ
  Harness::Inject(0, PeerI(0, 0, 0, Status(3)));
  ExpectFrame(kRR, false, 0, 1);
  EXPECT_TRUE(WaitLog("<- Q931 MSG [crv=3] STATUS", kLongWait, mark));
  EXPECT_FALSE(LogHas("[crv=1] STATUS", mark)) << "out-of-sequence frames are not delivered";
  EXPECT_FALSE(LogHas("[crv=2] STATUS", mark));
}

TEST_F(LapdPeer, PolledIFrameIsAcknowledgedWithFinal) {
  Establish();
  size_t mark = LogMark();
  Harness::Inject(0, PeerI(0, 0, 1, Status(6)));
  ExpectFrame(kRR, false, 1, 1);
  EXPECT_TRUE(WaitLog("<- Q931 MSG [crv=6] STATUS", kLongWait, mark));
}

TEST_F(LapdPeer, HostBusyDropsIFrameUntilFree) {
  Establish();
  size_t mark = LogMark();
  zIsdnHostBusyInd();
  Harness::Inject(0, PeerI(0, 0, 0, Status(7)));
  ExpectFrame(kRNR, false, 0, 0);
  EXPECT_TRUE(WaitLog("Local busy, dropping I frame...", kLongWait, mark));
  EXPECT_FALSE(LogHas("[crv=7] STATUS", mark));
  zIsdnHostFreeInd();
  Harness::Inject(0, PeerI(0, 0, 0, Status(8)));
  ExpectFrame(kRR, false, 0, 1);
  EXPECT_TRUE(WaitLog("<- Q931 MSG [crv=8] STATUS", kLongWait, mark));
}

TEST_F(LapdPeer, DiscIsAnsweredWithUaCarryingItsPBit) {
  Establish();
  Harness::Inject(0, PeerU(kDISC, true, 1));
  ExpectFrame(kUA, false, 1);
  WaitLink(false);
}

TEST_F(LapdPeer, WatermarksReportOnceEach) {
  Establish();
  Harness::Inject(0, PeerS(kRNR, false, 0, 0));  // peer busy: nothing is sent
  ASSERT_TRUE(WaitLog("LAPD MSG RNR", kLongWait));
  Queue(59);
  // A peer message queued behind the requests marks their processing.
  size_t mark = LogMark();
  Harness::Inject(0, PeerI(0, 0, 0, Status(14)));
  ASSERT_TRUE(WaitLog("<- Q931 MSG [crv=e] STATUS", kLongWait, mark));
  ExpectFrame(kRR, false, 0, 1);
  EXPECT_EQ(0u, ManagementCount(163));
  Queue(2);  // the 60th raises the report, the 61st does not repeat it
  ASSERT_TRUE(h.WaitManagement(163, kLongWait));
  EXPECT_EQ(1u, ManagementCount(163));
  // Let the queue drain: every batch acknowledged.
  Harness::Inject(0, PeerS(kRR, false, 0, 0));
  int acked = 0;
  while (acked < 61) {
    Frame f = Next();
    ASSERT_EQ(0, f.code);
    acked++;
    if (acked % 7 == 0 || acked == 61) Harness::Inject(0, PeerS(kRR, false, acked, 0));
    if (acked == 54) {
      EXPECT_EQ(0u, ManagementCount(164)) << "7 left: not below the mark yet";
    }
  }
  ASSERT_TRUE(h.WaitManagement(164, kLongWait));
  EXPECT_EQ(1u, ManagementCount(163));
}

TEST_F(LapdPeer, QueueOverflowResetsTheLink) {
  Establish();
  Harness::Inject(0, PeerS(kRNR, false, 0, 0));
  ASSERT_TRUE(WaitLog("LAPD MSG RNR", kLongWait));
  Queue(120);
  EXPECT_TRUE(h.NoFrame(200));
  Queue(1);  // the 121st
  ExpectFrame(kSABME, true, 1);
  EXPECT_TRUE(WaitLog("No room left on I queue, resetting link!", kLongWait));
  EXPECT_TRUE(WaitLog("LAPD LOG TX queue overflow", kLongWait));
  // The reset released the queue: the low-water report follows the high one.
  ASSERT_TRUE(h.WaitManagement(163, kLongWait));
  ASSERT_TRUE(h.WaitManagement(164, kLongWait));
}

TEST_F(LapdPeer, DeactivateSendsDiscAndActivateReestablishes) {
  Establish();
  zIsdnLinkDeactivateReq(0);
  ExpectFrame(kDISC, true, 1);
  Harness::Inject(0, PeerU(kUA, false, 1));
  WaitLink(false);
  EXPECT_TRUE(WaitLog("LAPD STT DISABLED", kLongWait));
  zIsdnLinkActivateReq(0);
  ExpectFrame(kSABME, true, 1);
  Harness::Inject(0, PeerU(kUA, false, 1));
  WaitLink(true);
}

TEST_F(LapdPeer, NetworkSideUsesInverseCommandResponseBit) {
  Start(10000, 10000, 20000, 1);  // T200 does not repeat the SABME before the UA
  Frame f;
  ASSERT_TRUE(h.NextFrame(&f, kLongWait, true));
  EXPECT_EQ((Bytes{0x02, 0x01, 0x7F}), f.raw) << "network commands carry C/R 1";
  Harness::Inject(0, PeerU(kUA, false, 1, true));
  ASSERT_TRUE(h.WaitManagement(160, kLongWait));
  Harness::Inject(0, PeerI(0, 0, 1, Status(9), true));
  ASSERT_TRUE(h.NextFrame(&f, kLongWait, true));
  EXPECT_EQ((Bytes{0x00, 0x01, 0x01, 0x03}), f.raw) << "RR response F=1 N(R)=1 with C/R 0";
}

TEST_F(LapdPeer, PassiveLinkListensAndNeverTransmits) {
  Start(1000, 10000, 20000, 2);
  ASSERT_TRUE(h.WaitManagement(160, kLongWait)) << "an establish event reports at once";
  size_t mark = LogMark();
  Harness::Inject(0, PeerU(kSABME, true, 1));
  Harness::Inject(0, PeerI(0, 0, 1, Q931(10, 0, 1)));  // ALERTING of a call never seen
  EXPECT_TRUE(WaitLog("<- Q931 MSG [crv=a] ALERT", kLongWait, mark));
  Queue(1);
  EXPECT_TRUE(h.NoFrame(300)) << "neither the answer to the ALERTING nor a request is sent";
}

TEST_F(LapdPeer, FramesOfAnyLengthUpToTheLapdMaximumAreTaken) {
  Establish();
  size_t mark = LogMark();
  // A STATUS padded with one element to 260 octets: 264 with the header.
  Bytes big = Status(11);
  size_t pad = 260 - big.size() - 2;
  big.push_back(0x7F);
  big.push_back((uint8_t)pad);
  big.insert(big.end(), pad, 0x5A);
  ASSERT_EQ(260u, big.size());
  Harness::Inject(0, PeerI(0, 0, 0, big));
  EXPECT_TRUE(WaitLog("<- Q931 MSG [crv=b] STATUS", kLongWait, mark));
  Bytes tooBig = big;
  tooBig[3] = 12;
  tooBig.push_back(0);
  Harness::Inject(0, PeerI(1, 0, 0, tooBig));  // 265 octets: refused
  EXPECT_TRUE(WaitLog("Frame of 265 octets refused", kLongWait, mark));
  Harness::Inject(0, {0x02, 0x01});  // too short for any frame
  Harness::Inject(0, {0x02, 0x01, 0x01});  // an RR without its second control octet
  Harness::Inject(0, PeerI(1, 0, 0, Status(13)));
  EXPECT_TRUE(WaitLog("<- Q931 MSG [crv=d] STATUS", kLongWait, mark)) << "the link still works";
  EXPECT_FALSE(LogHas("[crv=c]", mark));
}

}  // namespace

namespace {

// Our frames as tshark reads them from a capture (LINUX_LAPD pseudo-header
// with the side flag): an independent reading of the C/R and P/F encoding.
class LapdCapture : public LapdPeer, public ::testing::WithParamInterface<bool> {
 protected:
  std::vector<Bytes> sent;

  void Take(int n) {
    for (int i = 0; i < n; i++) {
      Frame f;
      ASSERT_TRUE(h.NextFrame(&f, kLongWait, GetParam()));
      sent.push_back(f.raw);
    }
  }

};

TEST_P(LapdCapture, TsharkReadsOurFramesAsSent) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
  bool network = GetParam();
  // One T203 poll: the requests after the link-up and the deactivation after
  // the answer come long before T203 runs out.
  Start(5000, 1000, 20000, network ? 1 : 0);
  Take(1);  // SABME
  Harness::Inject(0, PeerU(kUA, false, 1, network));
  ASSERT_TRUE(h.WaitManagement(160, kLongWait));
  Queue(2);
  Take(2);  // I 0, I 1
  Harness::Inject(0, PeerI(0, 2, 1, Status(1), network));
  Take(1);  // RR response with F
  Take(1);  // T203: RR command with P
  Harness::Inject(0, PeerS(kRR, false, 2, 1, network));
  zIsdnLinkDeactivateReq(0);
  Take(1);  // DISC
  std::string path = WritePcap("lapd.pcap", sent, network);
  std::string cmd = "HOME=" + tarvo_test::RootPath("/tmp") +
                    " tshark -r " + path + " -T fields -e _ws.col.Source -e _ws.col.Info 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::vector<std::string> lines;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    size_t bar = s.find(" |");
    lines.push_back(bar == std::string::npos ? s.substr(0, s.size() - 1) : s.substr(0, bar));
  }
  pclose(p);
  std::string local = network ? "Local Network\t" : "Local User\t";
  std::vector<std::string> expected = {
      local + "TEI:00 U P, func=SABME",       local + "TEI:00 I, N(R)=0, N(S)=0",
      local + "TEI:00 I, N(R)=0, N(S)=1",     local + "TEI:00 S F, func=RR, N(R)=1",
      local + "TEI:00 S P, func=RR, N(R)=1",  local + "TEI:00 U P, func=DISC"};
  EXPECT_EQ(expected, lines);
}

INSTANTIATE_TEST_SUITE_P(Sides, LapdCapture, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "Network" : "User";
                         });

}  // namespace
