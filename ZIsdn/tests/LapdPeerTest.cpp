// The data-link procedures of the stack against a scripted peer: the test
// plays the other side of the link frame by frame.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include "IsdnHarness.h"
#include "TestSupport.h"

using namespace isdn_test;

namespace {

const int kRR = 0x01, kRNR = 0x05, kREJ = 0x09, kSABME = 0x6F, kUA = 0x63, kDISC = 0x43;

class LapdPeer : public ::testing::Test {
 protected:
  Harness& h = Harness::Get();

  void Start(int t200, int t203, int tRej = 20000) {
    h.Start(true);
    ISDNInterfaceConfig c = Harness::Config(t200, t203, tRej);
    zIsdnSetConfig(0, &c);
    ASSERT_EQ(1, zIsdnLinkEnabledInd(0, 0));
    zIsdnLinkActivateInd(0);
  }
  void TearDown() override { h.Stop(); }

  Frame Next(int ms = 3000) {
    Frame f;
    EXPECT_TRUE(h.NextFrame(&f, ms)) << "no frame within " << ms << " ms";
    return f;
  }

  void ExpectFrame(int code, bool command, int pf, int nr = -1) {
    Frame f = Next();
    EXPECT_EQ(code, f.code) << f.Describe();
    EXPECT_EQ(command, f.command) << f.Describe();
    EXPECT_EQ(pf, f.pf) << f.Describe();
    if (nr >= 0) {
      EXPECT_EQ(nr, f.nr) << f.Describe();
    }
  }

  // SABME from the stack, UA from the peer, link up.
  void Establish(int t200 = 5000, int t203 = 20000) {
    Start(t200, t203);
    ExpectFrame(kSABME, true, 1);
    Harness::Inject(0, PeerU(kUA, false, 1));
    ASSERT_TRUE(WaitRecord(160, 3000));
    ASSERT_EQ(1, zIsdnIsLinkUp(0));
  }

  void Queue(int n, uint8_t tag = 0) {
    for (int i = 0; i < n; i++) {
      uint8_t msg[3] = {0x08, tag, (uint8_t)i};
      ASSERT_EQ(1, zIsdnTestDataReq(0, msg, sizeof msg));
    }
  }
};

TEST_F(LapdPeer, EstablishesOnUaAndReportsLinkUp) {
  Establish();
  EXPECT_TRUE(h.WaitManagement(160, 3000));
  EXPECT_EQ(1, h.ActivateRequests);
  EXPECT_TRUE(WaitLog("|LAPD     |N0| -> LAPD MSG SABME [C (P=1)] 00 01 7F\n", 1000));
  EXPECT_TRUE(WaitLog("|LAPD     |N0| <- LAPD MSG UA [R (F=1)] 00 01 73\n", 1000));
  Frame f;
  EXPECT_TRUE(h.NoFrame(200)) << "nothing follows the SABME once the UA is in";
}

TEST_F(LapdPeer, PeerSabmeIsAnsweredWithUa) {
  Start(1000, 10000);
  ExpectFrame(kSABME, true, 1);
  Harness::Inject(0, PeerU(kSABME, true, 1));
  ExpectFrame(kUA, false, 1);
  ASSERT_TRUE(WaitRecord(160, 3000));
  EXPECT_EQ(1, zIsdnIsLinkUp(0));
}

TEST_F(LapdPeer, UnansweredEstablishmentRetriesThenReleasesAndRetriesPerT203) {
  Start(100, 600);
  long long t0 = NowMs();
  for (int i = 0; i < 4; i++) ExpectFrame(kSABME, true, 1);  // first and three retransmissions
  long long t3 = NowMs();
  EXPECT_GE(t3 - t0, 250) << "three T200 periods separate the four SABMEs";
  ASSERT_TRUE(WaitRecord(161, 3000)) << "the release reaches Q.931";
  EXPECT_TRUE(WaitLog("LAPD LOG No peer response", 3000));
  EXPECT_EQ(0, zIsdnIsLinkUp(0));
  // State 0 with T203 running: a new establishment once T203 has run out.
  Frame f;
  ASSERT_TRUE(h.NextFrame(&f, 3000));
  EXPECT_EQ(kSABME, f.code);
  EXPECT_GE(NowMs() - t3, 400) << "the retry waits for T203";
  EXPECT_TRUE(WaitLog("LAPD STT RELEASED", 1000));
}

TEST_F(LapdPeer, IdleLinkPollsOnceThenThreeTimesInTimerRecoveryThenReleases) {
  Establish(100, 300);
  for (int i = 0; i < 4; i++) ExpectFrame(kRR, true, 1, 0);  // T203 poll, then three T200 polls
  ASSERT_TRUE(WaitRecord(161, 3000));
  EXPECT_TRUE(WaitLog("LAPD LOG No peer response", 2000));
  ExpectFrame(kSABME, true, 1);  // after T203 in state 0
}

TEST_F(LapdPeer, PollAnsweredReturnsToEstablished) {
  Establish(200, 300);
  ExpectFrame(kRR, true, 1, 0);
  ASSERT_TRUE(WaitLog("LAPD STT TIMEOUT", 1000));
  const size_t mark = LogMark();
  Harness::Inject(0, PeerS(kRR, false, 0, 1));
  // Back in state 3: the next event is T203's poll again, not T200's.
  long long t0 = NowMs();
  ExpectFrame(kRR, true, 1, 0);
  EXPECT_GE(NowMs() - t0, 250);
  EXPECT_TRUE(WaitLog("LAPD STT ESTABLISHED", 1000, mark));
}

// An event its state has no entry for is warned about with the trace's
// names: a data request on a released link shows its code.
TEST_F(LapdPeer, EventWithoutEntryIsWarnedWithTheTraceNames) {
  h.Start(true);
  ISDNInterfaceConfig c = Harness::Config(1000, 10000);
  zIsdnSetConfig(0, &c);
  ASSERT_EQ(1, zIsdnLinkEnabledInd(0, 0));
  const size_t mark = LogMark();
  const uint8_t msg[3] = {0x08, 0, 0};
  ASSERT_EQ(1, zIsdnTestDataReq(0, msg, sizeof msg));
  EXPECT_TRUE(WaitLog("LAPD: event \"0xB0\" not found on state \"RELEASED\"", 2000, mark)) << IsdnLog();
}

TEST_F(LapdPeer, InvalidNrInTimerRecoveryReestablishes) {
  Establish(1000, 300);
  ExpectFrame(kRR, true, 1, 0);
  Harness::Inject(0, PeerS(kRR, false, 5, 1));  // nothing is outstanding
  ExpectFrame(kSABME, true, 1);
  EXPECT_TRUE(WaitLog("LAPD LOG Invalid N(R)", 2000));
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
    EXPECT_EQ((Bytes{0x08, 0, (uint8_t)i}), f.info);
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
  std::vector<int> records = DrainRecords();
  EXPECT_EQ(records.end(), std::find(records.begin(), records.end(), 161)) << "no reset";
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
  Harness::Inject(0, PeerI(1, 0, 0, {0x08, 0x01}));
  ExpectFrame(kREJ, false, 0, 0);
  Harness::Inject(0, PeerI(2, 0, 0, {0x08, 0x02}));
  ExpectFrame(kRR, false, 0, 0);  // in reject exception: RR, not another REJ
  Harness::Inject(0, PeerI(0, 0, 0, {0x08, 0x00}));
  Bytes data;
  ASSERT_TRUE(WaitRecord(168, 2000, &data));
  EXPECT_EQ((Bytes{0x08, 0x00}), data);
  ExpectFrame(kRR, false, 0, 1);
}

TEST_F(LapdPeer, PolledIFrameIsAcknowledgedWithFinal) {
  Establish();
  Harness::Inject(0, PeerI(0, 0, 1, {0x08, 0x05, 0x06}));
  ExpectFrame(kRR, false, 1, 1);
  Bytes data;
  ASSERT_TRUE(WaitRecord(168, 2000, &data));
  EXPECT_EQ((Bytes{0x08, 0x05, 0x06}), data);
}

TEST_F(LapdPeer, HostBusyDropsIFrameUntilFree) {
  Establish();
  zIsdnHostBusyInd();
  Harness::Inject(0, PeerI(0, 0, 0, {0x08}));
  ExpectFrame(kRNR, false, 0, 0);
  EXPECT_FALSE(WaitRecord(168, 200));
  EXPECT_TRUE(WaitLog("Local busy, dropping I frame...", 1000));
  zIsdnHostFreeInd();
  Harness::Inject(0, PeerI(0, 0, 0, {0x08}));
  ExpectFrame(kRR, false, 0, 1);
  EXPECT_TRUE(WaitRecord(168, 2000));
}

TEST_F(LapdPeer, DiscIsAnsweredWithUaCarryingItsPBit) {
  Establish();
  Harness::Inject(0, PeerU(kDISC, true, 1));
  ExpectFrame(kUA, false, 1);
  ASSERT_TRUE(WaitRecord(161, 2000));
  EXPECT_EQ(0, zIsdnIsLinkUp(0));
}

TEST_F(LapdPeer, WatermarksReportOnceEach) {
  Establish();
  Harness::Inject(0, PeerS(kRNR, false, 0, 0));  // peer busy: nothing is sent
  ASSERT_TRUE(WaitLog("LAPD MSG RNR", 2000));
  Queue(59);
  EXPECT_FALSE(WaitRecord(169, 200));
  Queue(2);  // the 60th raises the report, the 61st does not repeat it
  ASSERT_TRUE(WaitRecord(169, 2000));
  EXPECT_TRUE(h.WaitManagement(163, 2000));
  EXPECT_FALSE(WaitRecord(169, 200));
  // Let the queue drain: every batch acknowledged.
  Harness::Inject(0, PeerS(kRR, false, 0, 0));
  int acked = 0;
  while (acked < 61) {
    Frame f = Next();
    ASSERT_EQ(0, f.code);
    acked++;
    if (acked % 7 == 0 || acked == 61) Harness::Inject(0, PeerS(kRR, false, acked, 0));
    if (acked == 54) {
      EXPECT_FALSE(WaitRecord(170, 100)) << "7 left: not below the mark yet";
    }
  }
  ASSERT_TRUE(WaitRecord(170, 2000));
  EXPECT_TRUE(h.WaitManagement(164, 2000));
}

TEST_F(LapdPeer, QueueOverflowResetsTheLink) {
  Establish();
  Harness::Inject(0, PeerS(kRNR, false, 0, 0));
  ASSERT_TRUE(WaitLog("LAPD MSG RNR", 2000));
  Queue(120);
  EXPECT_TRUE(h.NoFrame(200));
  Queue(1);  // the 121st
  ExpectFrame(kSABME, true, 1);
  EXPECT_TRUE(WaitLog("No room left on I queue, resetting link!", 2000));
  EXPECT_TRUE(WaitLog("LAPD LOG TX queue overflow", 2000));
  // The reset released the queue: the low-water report follows the high one.
  ASSERT_TRUE(WaitRecord(169, 2000));
  ASSERT_TRUE(WaitRecord(170, 2000));
}

TEST_F(LapdPeer, DeactivateSendsDiscAndActivateReestablishes) {
  Establish();
  zIsdnLinkDeactivateReq(0);
  ExpectFrame(kDISC, true, 1);
  Harness::Inject(0, PeerU(kUA, false, 1));
  ASSERT_TRUE(WaitRecord(161, 2000));
  EXPECT_EQ(0, zIsdnIsLinkUp(0));
  EXPECT_TRUE(WaitLog("LAPD STT DISABLED", 2000));
  zIsdnLinkActivateReq(0);
  ExpectFrame(kSABME, true, 1);
  Harness::Inject(0, PeerU(kUA, false, 1));
  ASSERT_TRUE(WaitRecord(160, 2000));
  EXPECT_EQ(1, zIsdnIsLinkUp(0));
}

TEST_F(LapdPeer, NetworkSideUsesInverseCommandResponseBit) {
  h.Start(true);
  ISDNInterfaceConfig c = Harness::Config(1000, 10000);
  zIsdnSetConfig(0, &c);
  ASSERT_EQ(1, zIsdnLinkEnabledInd(0, 1));
  zIsdnLinkActivateInd(0);
  Frame f;
  ASSERT_TRUE(h.NextFrame(&f, 3000, true));
  EXPECT_EQ((Bytes{0x02, 0x01, 0x7F}), f.raw) << "network commands carry C/R 1";
  Harness::Inject(0, PeerU(kUA, false, 1, true));
  ASSERT_TRUE(WaitRecord(160, 2000));
  Harness::Inject(0, PeerI(0, 0, 1, {0x08}, true));
  ASSERT_TRUE(h.NextFrame(&f, 3000, true));
  EXPECT_EQ((Bytes{0x00, 0x01, 0x01, 0x03}), f.raw) << "RR response F=1 N(R)=1 with C/R 0";
}

TEST_F(LapdPeer, PassiveLinkListensAndNeverTransmits) {
  h.Start(true);
  ASSERT_EQ(1, zIsdnLinkEnabledInd(0, 2));
  zIsdnLinkActivateInd(0);
  ASSERT_TRUE(WaitRecord(160, 2000)) << "an establish event reports at once";
  Harness::Inject(0, PeerU(kSABME, true, 1));
  Harness::Inject(0, PeerI(0, 0, 1, {0x08, 0x42}));
  Bytes data;
  ASSERT_TRUE(WaitRecord(168, 2000, &data));
  EXPECT_EQ((Bytes{0x08, 0x42}), data);
  Queue(1);  // a data request is dropped with its buffer
  EXPECT_TRUE(h.NoFrame(300));
}

TEST_F(LapdPeer, FramesOfAnyLengthUpToTheLapdMaximumAreTaken) {
  Establish();
  Bytes big(260, 0x5A);
  Harness::Inject(0, PeerI(0, 0, 0, big));  // 264 octets
  Bytes data;
  ASSERT_TRUE(WaitRecord(168, 2000, &data));
  EXPECT_EQ(260u, data.size());
  Bytes tooBig(261, 0x5A);
  Harness::Inject(0, PeerI(1, 0, 0, tooBig));  // 265 octets: refused
  EXPECT_TRUE(WaitLog("Frame of 265 octets refused", 2000));
  EXPECT_FALSE(WaitRecord(168, 200));
  Harness::Inject(0, {0x02, 0x01});  // too short for any frame
  Harness::Inject(0, {0x02, 0x01, 0x01});  // an RR without its second control octet
  Harness::Inject(0, PeerI(1, 0, 0, {0x08}));
  EXPECT_TRUE(WaitRecord(168, 2000)) << "the link still works";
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
      ASSERT_TRUE(h.NextFrame(&f, 3000, GetParam()));
      sent.push_back(f.raw);
    }
  }

  std::string WritePcap() {
    std::string path = tarvo_test::RootPath("/tmp/lapd.pcap");
    FILE* f = fopen(path.c_str(), "wb");
    uint32_t global[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 177};
    fwrite(global, sizeof global, 1, f);
    uint32_t t = 0;
    for (const Bytes& frame : sent) {
      uint8_t pseudo[16] = {0x00, 0x04,  // sent by us
                            0x20, 0xFD,  // ARPHRD_LAPD
                            0x00, 0x01, (uint8_t)(GetParam() ? 1 : 0), 0, 0, 0, 0, 0, 0, 0,
                            0x00, 0x30};  // ETH_P_LAPD
      uint32_t len = (uint32_t)(sizeof pseudo + frame.size());
      uint32_t rec[4] = {++t, 0, len, len};
      fwrite(rec, sizeof rec, 1, f);
      fwrite(pseudo, sizeof pseudo, 1, f);
      fwrite(frame.data(), frame.size(), 1, f);
    }
    fclose(f);
    return path;
  }
};

TEST_P(LapdCapture, TsharkReadsOurFramesAsSent) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
  bool network = GetParam();
  h.Start(true);
  ISDNInterfaceConfig c = Harness::Config(5000, 300);
  zIsdnSetConfig(0, &c);
  ASSERT_EQ(1, zIsdnLinkEnabledInd(0, network ? 1 : 0));
  zIsdnLinkActivateInd(0);
  Take(1);  // SABME
  Harness::Inject(0, PeerU(kUA, false, 1, network));
  ASSERT_TRUE(WaitRecord(160, 3000));
  Queue(2);
  Take(2);  // I 0, I 1
  Harness::Inject(0, PeerI(0, 2, 1, {0x08, 0x02, 0x80, 0x01, 0x02}, network));
  Take(1);  // RR response with F
  Take(1);  // T203: RR command with P
  Harness::Inject(0, PeerS(kRR, false, 2, 1, network));
  zIsdnLinkDeactivateReq(0);
  Take(1);  // DISC
  std::string path = WritePcap();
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
