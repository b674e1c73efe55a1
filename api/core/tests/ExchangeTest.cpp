// The exchange driven by hand against the emulated board's mailbox
// firmware: blocks, identification, seizes, DTMF dialling, the fault
// cases and the overflow list.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CoreFixture.h"
#include "ZHostSystem.h"

using namespace core_test;

namespace {

class ExchangeTest : public CoreTest {};

TEST_F(ExchangeTest, BlockExampleReachesTheFirmware) {
  // The two messages queued for a DSP travel in one block: 3 + 2 bytes give the N=5 expected
  // below.
  ASSERT_EQ(0, Raw(0, {0x18, 0x05, 0x01}));
  ASSERT_EQ(0, Raw(0, {0x03, 0x07}));
  ASSERT_EQ(0, Raw(1, {0x18, 0x05, 0x01}));
  ASSERT_EQ(0, Raw(1, {0x03, 0x07}));
  EXPECT_EQ(0, Exchange(0));
  EXPECT_EQ(0, Exchange(1));
  EXPECT_EQ(emu->Lines("DSP A block N=5").size(), 1u);
  EXPECT_EQ(emu->Lines("DSP B block N=5").size(), 1u);
  EXPECT_EQ(emu->Lines("DSP A message 18 05 01").size(), 1u);
  EXPECT_EQ(emu->Lines("DSP A message 03 07").size(), 1u);
  EXPECT_EQ(emu->Lines("DSP B message 03 07").size(), 1u);
  EXPECT_TRUE(emu->Lines("checksum error").empty());
  // Empty exchanges write 0, 0, 0, 0, 1 and are never refused.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(0, Exchange(0));
    EXPECT_EQ(0, Exchange(1));
  }
  EXPECT_TRUE(emu->Lines("checksum error").empty());
  // The count is still 2, one block per DSP, so the empty exchanges in the loop wrote no block.
  EXPECT_EQ(emu->Lines("block N=").size(), 2u);
}

TEST_F(ExchangeTest, IdentificationTextRead) {
  ASSERT_EQ(0, Raw(0, {0x23}));
  ASSERT_EQ(0, Raw(1, {0x23}));
  // Two rounds are needed because an answer is read by an exchange after the one that sent the
  // request.
  Pump(2);
  EXPECT_STREQ(device->Intf(0)->GetName(), "preloaded");
  EXPECT_STREQ(device->Intf(1)->GetName(), "preloaded");
  EXPECT_STREQ(device->Intf(0)->ReadIntfName(), "preloaded");
}

struct SeizeCase {
  int answer;
  int event, addInfo;  // asynchronous seize
  int sync;            // SyncSeize result
};
// The position in the table doubles as the channel number in both seize tests. The synchronous
// result is coarser than the event: 166 and 170 both give zsLocked, while the event tells them
// apart by 4 and 1.
const SeizeCase kSeizeCases[] = {
    {0x82, 9, 0, zsSuccess},    {166, 10, 4, zsLocked}, {170, 10, 1, zsLocked},
    {171, 10, 2, zsInvalidState}, {172, 10, 3, zsBusy}, {167, 10, 6, zsBusy},
};

TEST_F(ExchangeTest, SeizePolicyAsynchronous) {
  for (size_t i = 0; i < sizeof kSeizeCases / sizeof kSeizeCases[0]; ++i) {
    zemu::SeizePolicy p;
    p.answer = kSeizeCases[i].answer;
    // The delays run 0, 1, 2, 0, 1, 2, so the answers of different channels arrive in different
    // exchanges. The four rounds of Pump below leave room for the longest delay.
    p.delayExchanges = static_cast<int>(i % 3);
    emu->Mailbox([&](zemu::MailboxEngine& m) { m.SetSeizePolicy(static_cast<int>(i), p); });
    ASSERT_EQ(0, Send(static_cast<int>(i), 1));
  }
  Pump(4);
  std::vector<Received> got = TakeEvents();
  ASSERT_EQ(got.size(), sizeof kSeizeCases / sizeof kSeizeCases[0]);
  // The events need not arrive in channel order, so each is matched to its case by its object. The
  // two range checks protect that table access.
  for (const Received& r : got) {
    ASSERT_GE(r.object, 0);
    ASSERT_LT(r.object, 6);
    EXPECT_EQ(r.code, kSeizeCases[r.object].event) << r.object;
    EXPECT_EQ(r.addInfo, kSeizeCases[r.object].addInfo) << r.object;
    EXPECT_EQ(r.kind, zeokChannel);
    // A refused seize also leaves the channel in zcsOutgoing and counts in counter 1; only the
    // event tells the outcome.
    EXPECT_EQ(device->channels[r.object].GetCallStatus(), zcsOutgoing);
    EXPECT_EQ(device->channels[r.object].GetStat(1), 1);
  }
  // The firmware saw channel index + 1 on DSP A.
  EXPECT_EQ(emu->Lines("DSP A message 01 01 ").size(), 1u);
  EXPECT_EQ(emu->Lines("DSP A message 01 06 ").size(), 1u);
}

// SyncSeize wakes on the first pass of the exchange thread.
TEST_F(ExchangeTest, SeizePolicySynchronous) {
  std::atomic<bool> done(false);
  // Command 2 blocks in Send until the answer is in, so the exchanges have to run on another
  // thread or the seize could never finish.
  std::thread pump([&] {
    while (!done.load()) {
      Exchange(0);
      Exchange(1);
      ZHostSystem::Delay(2);
    }
  });
  for (size_t i = 0; i < sizeof kSeizeCases / sizeof kSeizeCases[0]; ++i) {
    zemu::SeizePolicy p;
    p.answer = kSeizeCases[i].answer;
    // Three exchanges of delay make Send really wait for its answer instead of finding it at once.
    p.delayExchanges = 3;
    emu->Mailbox([&](zemu::MailboxEngine& m) { m.SetSeizePolicy(static_cast<int>(i), p); });
    EXPECT_EQ(Send(static_cast<int>(i), 2), kSeizeCases[i].sync) << kSeizeCases[i].answer;
  }
  done = true;
  // The join comes before DispatchEvents so that this thread no longer shares the interface with
  // the pump.
  pump.join();
  device->Intf(0)->DispatchEvents();
  EXPECT_TRUE(TakeEvents().empty());  // synchronous results raise no event
}

TEST_F(ExchangeTest, DialDtmfFinishesAfterTheThirdConfirmation) {
  char digits[] = "12#";
  char one[] = "5";
  ASSERT_EQ(0, Send(7, 4, digits));
  // The channel is still dialling, so another digit command is refused. The same command succeeds
  // further down, once event 33 has reported the end.
  EXPECT_EQ(Send(7, 209, one), zsLocked);
  std::vector<std::string> sent;
  for (int round = 0; round < 6; ++round) Pump();
  std::vector<Received> got = TakeEvents();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 33);
  EXPECT_EQ(got[0].object, 7);
  // Digits on DSP B with the 0-based index, one per confirmation.
  auto lines = emu->Lines("DSP B message 32 07");
  ASSERT_EQ(lines.size(), 3u);
  // The third byte is the digit's code: '1' is sent as 04, '2' as 05 and '#' as 36.
  EXPECT_NE(lines[0].find("32 07 04"), std::string::npos);
  EXPECT_NE(lines[1].find("32 07 05"), std::string::npos);
  EXPECT_NE(lines[2].find("32 07 36"), std::string::npos);
  EXPECT_EQ(Send(7, 209, one), zsSuccess);
  // The whole text is checked before anything is sent, so the valid digits 1 and 2 in front of the
  // X do not go out either.
  char bad[] = "12X";
  EXPECT_EQ(Send(8, 4, bad), zsInvalidParams);
  Pump(2);
  EXPECT_TRUE(emu->Lines("DSP B message 32 08").empty());
}

// The surplus digits are dropped silently: the command is accepted, 20 of the 25 digits are sent,
// and the end is reported with the usual single event 33. The 60 rounds are far more than 20
// digits need, so a 21st would show up.
TEST_F(ExchangeTest, TwentyFiveDigitsSendOnlyTwenty) {
  char digits[] = "1234567890123456789012345";
  ASSERT_EQ(0, Send(2, 4, digits));
  for (int round = 0; round < 60; ++round) Pump();
  EXPECT_EQ(emu->Lines("DSP B message 32 02").size(), 20u);
  std::vector<Received> got = TakeEvents();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 33);
}

// Each handshake fault: the exchange result, the warning, and recovery.
TEST_F(ExchangeTest, HandshakeFaults) {
  // A result of 7 stands for an exchange that has to be tried again. The first two faults cost one
  // such exchange; notReady = 3 costs three and, having no warning text, is not checked in the
  // log.
  struct Case {
    const char* name;
    std::function<void(zemu::MailboxFaults&)> set;
    std::vector<int> results;  // of the following exchanges
    const char* warning;
  } cases[] = {
      {"checksum answer", [](zemu::MailboxFaults& f) { f.checksumAnswer = true; }, {7, 0},
       "Received a check sum error from the board."},
      {"invalid handshake", [](zemu::MailboxFaults& f) { f.invalidHandshake = 0x55; }, {7, 0},
       "Invalid hand shake: 55."},
      {"not ready", [](zemu::MailboxFaults& f) { f.notReady = 3; }, {7, 7, 7, 0}, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(0, Exchange(0)) << c.name;
    // The fault is set only after a good exchange, so each case starts from a working handshake.
    emu->Mailbox([&](zemu::MailboxEngine& m) { c.set(m.Faults()); });
    EXPECT_EQ(0, Exchange(0)) << c.name;  // the answer to this one is faulty
    for (int r : c.results) EXPECT_EQ(r, Exchange(0)) << c.name;
    if (c.warning) {
      EXPECT_EQ(Count(ApiLog(), c.warning), 1u) << c.name;
    }
  }
}

TEST_F(ExchangeTest, NotReadyWhileOperatingFailsOnThe52nd) {
  EXPECT_EQ(0, Exchange(0));
  // With 100 unready answers the board cannot recover within the 52 attempts below.
  emu->Mailbox([](zemu::MailboxEngine& m) { m.Faults().notReady = 100; });
  EXPECT_EQ(0, Exchange(0));
  int code = 0;
  for (int i = 1; i <= 52 && code == 0; ++i) {
    // The first 51 exchanges return 7 and the 52nd throws. The exception is thrown as a pointer,
    // so the handler has to delete it.
    try {
      EXPECT_EQ(7, Exchange(0));
    } catch (ZException* e) {
      code = e->GetCode();
      EXPECT_EQ(i, 52);
      EXPECT_STREQ(e->GetMessage(), "DSP fail, hand shake not acknowledged.");
      delete e;
    }
  }
  // The code is still 0 if nothing was thrown, so this line also fails when the limit is never
  // reached.
  EXPECT_EQ(code, 3);
}

TEST_F(ExchangeTest, BadEventChecksumAndOversizeBlockAreWarnedAndUsed) {
  zemu::SeizePolicy p;
  emu->Mailbox([&](zemu::MailboxEngine& m) { m.SetSeizePolicy(0, p); });
  ASSERT_EQ(0, Send(0, 1));
  // The fault is set after the seize is queued and before it is exchanged, so that the block
  // spoiled is the one with the seize result.
  emu->Mailbox([](zemu::MailboxEngine& m) { m.Faults().badEventChecksum = true; });
  EXPECT_EQ(0, Exchange(0));  // its answer carries the seize result
  EXPECT_EQ(0, Exchange(0));
  device->Intf(0)->DispatchEvents();
  EXPECT_EQ(Count(ApiLog(), "Got an invalid check sum."), 1u);
  std::vector<Received> got = TakeEvents();
  ASSERT_EQ(got.size(), 1u);
  // The event arrives in spite of the wrong check sum: the block is warned about but not thrown
  // away.
  EXPECT_EQ(got[0].code, 9);

  emu->Mailbox([](zemu::MailboxEngine& m) { m.Faults().oversizeBlock = true; });
  EXPECT_EQ(0, Exchange(0));
  EXPECT_EQ(0, Exchange(0));
  EXPECT_EQ(Count(ApiLog(), "0x180 < CmdSize == 0x1000"), 1u);
  // One more plain exchange shows that the oversize block has not upset the handshake.
  EXPECT_EQ(0, Exchange(0));
}

TEST_F(ExchangeTest, FailedPortReadAndWrite) {
  EXPECT_EQ(0, Exchange(0));
  // A failed read gives 7, like a board that is not ready, and the next exchange succeeds. The
  // failed write further down gives 1 instead.
  emu->Core().FailTransfers(0, 1, 0);
  EXPECT_EQ(7, Exchange(0));
  EXPECT_EQ(0, Exchange(0));

  // A failed block write is written again, unchanged, before newer
  // messages, and monitored once.
  static std::atomic<int> monitored;
  monitored = 0;
  Monitor->SetMonitorCallbacks(nullptr, [](unsigned char*, int) { ++monitored; }, nullptr);
  ASSERT_EQ(0, Raw(0, {0x03, 0x01}));
  ASSERT_EQ(0, Raw(0, {0x03, 0x02}));
  emu->Core().FailTransfers(0, 0, 1);
  EXPECT_EQ(1, Exchange(0));
  EXPECT_TRUE(emu->Lines("block N=").empty());
  ASSERT_EQ(0, Raw(0, {0x03, 0x03}));
  EXPECT_EQ(0, Exchange(0));
  EXPECT_EQ(0, Exchange(0));
  std::vector<std::string> blocks = emu->Lines("DSP A block N=");
  ASSERT_EQ(blocks.size(), 2u);
  // The failed block held two messages of 2 bytes, hence N=4. The third message was queued after
  // the failure and must not join the repeated block, so it follows alone with N=2.
  EXPECT_NE(blocks[0].find("N=4"), std::string::npos);
  EXPECT_NE(blocks[1].find("N=2"), std::string::npos);
  std::vector<std::string> order = emu->Lines("DSP A message 03 0");
  ASSERT_EQ(order.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_NE(order[i].find("03 0" + std::to_string(i + 1)), std::string::npos);
  // Three messages give three calls, although the first two were written twice.
  EXPECT_EQ(monitored.load(), 3);
  Monitor->SetMonitorCallbacks(nullptr, nullptr, nullptr);
}

TEST_F(ExchangeTest, RingOverflowReportedOnce) {
  ASSERT_EQ(0, Raw(0, {0x03, 0x00}));  // unblocks the reports
  EXPECT_EQ(0, Exchange(0));
  emu->Mailbox([](zemu::MailboxEngine& m) { m.Faults().burst = 205; });
  // The exchanges keep returning 0 while events are being lost, so the result does not reveal the
  // overflow. Nothing is dispatched in this test, so the ring only fills.
  for (int i = 0; i < 205; ++i) EXPECT_EQ(0, Exchange(0));
  // The ring keeps 200 buffers, so 5 of the 205 are dropped, with a single warning for all of
  // them.
  EXPECT_EQ(device->Intf(0)->Ring().GetCount(), 200);
  EXPECT_EQ(Count(ApiLog(), "Circular event buffer overflow, buffer ignored"), 1u);
  EXPECT_TRUE(ZEventBufferList::IsInOverflow());
}

TEST_F(ExchangeTest, OverflowListDrainsInOrder) {
  // 374 bytes fit one block (MaxCmdBufSize 0x180 less 10).
  for (int i = 0; i < 130; ++i) ASSERT_EQ(0, Raw(0, {0x18, static_cast<uint8_t>(i), 0x01}));
  // The 130 messages take 3 bytes each. 124 of them make 372 bytes, a 125th would make 375 and
  // exceed 374, so the remaining 6 go to the overflow list.
  EXPECT_EQ(device->Intf(0)->GetQueuedBytes(), 372);
  EXPECT_EQ(device->Intf(0)->GetOverflowCount(), 6);
  ASSERT_EQ(0, Raw(0, {0x03, 0x99}));  // still fits beside the overflow list
  EXPECT_EQ(0, Exchange(0));
  EXPECT_EQ(0, Exchange(0));
  // The first block holds 372 + 2 bytes, so the short message goes out ahead of the 6 waiting
  // ones. These follow in the second block with 6 * 3 = 18 bytes.
  EXPECT_EQ(emu->Lines("DSP A block N=374").size(), 1u);
  EXPECT_EQ(emu->Lines("DSP A block N=18").size(), 1u);
  std::vector<std::string> order = emu->Lines("DSP A message 18 ");
  ASSERT_EQ(order.size(), 130u);
  for (int i = 0; i < 130; ++i) {
    char want[32];
    snprintf(want, sizeof want, "message 18 %02X 01", i);
    EXPECT_NE(order[i].find(want), std::string::npos) << i;
  }
}

TEST_F(ExchangeTest, NonEmptyR2BufferReachesTheMonitorCallback) {
  static std::atomic<int> calls;
  static unsigned char first;
  calls = 0;
  Monitor->SetMonitorCallbacks(nullptr, nullptr, [](unsigned char* b, int) {
    ++calls;
    first = b[0];
  });
  // An exchange with an empty R2 buffer comes first, to show that the callback is not called
  // without data.
  EXPECT_EQ(0, Exchange(0));
  EXPECT_EQ(calls.load(), 0);
  emu->Mailbox([](zemu::MailboxEngine& m) { m.Faults().r2Buffer = {0x41, 0x02, 0x00}; });
  EXPECT_EQ(0, Exchange(0));
  EXPECT_EQ(0, Exchange(0));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(first, 0x41);
}

// Without a buffer callback the R2 monitor buffer is read only while the R2
// monitor is active: an R2 log option other than Signaling and State
// leaves it alone.
TEST_F(ExchangeTest, R2BufferIsReadOnlyWhileTheR2MonitorIsActive) {
  const struct {
    int mask;
    bool read;
  } cases[] = {{4, false}, {1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    ZLogger::OverwriteOption(zlsR2, c.mask);
    Monitor->UpdateLogConfig();
    EXPECT_EQ(c.read, Monitor->IsR2MonitorEnabled());
    // Only text logged after this mark is searched, so output from before the current case cannot
    // satisfy the check.
    const size_t mark = CallControlLog().size();
    emu->Mailbox([](zemu::MailboxEngine& m) { m.Faults().r2Buffer = {0x41, 0x02, 0x00}; });
    EXPECT_EQ(0, Exchange(0));
    EXPECT_EQ(0, Exchange(0));
    EXPECT_EQ(c.read, CallControlLog().find("|R2D", mark) != std::string::npos) << CallControlLog().substr(mark);
  }
  ZLogger::ReleaseOverwrittenOption(zlsR2);
}

// An unknown message ends both passes at the same place with one warning:
// the seize result behind it is handled in neither.
TEST_F(ExchangeTest, UnknownMessageEndsBothPasses) {
  EXPECT_EQ(0, Exchange(0));
  // On this DSP the firmware counts channels from 1, so 0x82 0x02 concerns channel 1 and 0x82 0x03
  // concerns channel 2.
  emu->Mailbox([](zemu::MailboxEngine& m) {
    m.Report(0, {0x82, 0x02});
    m.Report(0, {0xCA, 0x05});
    m.Report(0, {0x82, 0x03});
  });
  ASSERT_EQ(0, Raw(0, {0x03, 0x00}));  // unblocks the reports
  EXPECT_EQ(0, Exchange(0));
  EXPECT_EQ(0, Exchange(0));
  device->Intf(0)->DispatchEvents();
  std::vector<Received> got = TakeEvents();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].object, 1);
  EXPECT_EQ(Count(ApiLog(), "Unknow event: CA"), 1u);
  // The first pass would have stored a seize result for channel 2. It is still 0, so that pass
  // stopped at the unknown message as well.
  EXPECT_EQ(device->channels[2].GetSeizeResult(), 0);
}

TEST_F(ExchangeTest, ReportsWaitForTheFirstCommandBlock) {
  // The report is ready before any command was sent. Exchanges alone do not bring it out, however
  // many are pumped; it comes after the first block with a message in it.
  emu->Mailbox([](zemu::MailboxEngine& m) { m.Report(0, {0x82, 0x01}); });
  Pump(3);
  EXPECT_TRUE(TakeEvents().empty());
  ASSERT_EQ(0, Raw(0, {0x03, 0x00}));
  Pump(2);
  EXPECT_EQ(TakeEvents().size(), 1u);
}

class SmallMailboxTest : public CoreTest {
 protected:
  // The base class set-up is replaced by nothing because each test first has to write its own
  // descriptor with Use and then call Build.
  void SetUp() override {}
  // Copies the standard descriptor to small.dat with another mailbox size for DSP A. The size is
  // hexadecimal text, and 18 is the length of the text being replaced.
  void Use(const std::string& a) {
    InstallData();
    std::string text = tarvo_test::ReadFile(DataDir() + "z2e1475.dat");
    size_t p = text.find("MaxCmdBufSizeA=180");
    ASSERT_NE(p, std::string::npos);
    text.replace(p, 18, "MaxCmdBufSizeA=" + a);
    tarvo_test::WriteFile(DataDir() + "small.dat", text);
  }
};

// A message longer than MaxCmdBufSize - 10 is refused with 5 and nothing
// is queued; later messages still go out.
TEST_F(SmallMailboxTest, OversizeMessageRefused) {
  Use("64");  // 100 bytes
  Build(BoardText(), "small.dat");
  // The limit is 100 - 10 = 90 bytes: 95 are refused, and exactly 90 still fit.
  std::vector<uint8_t> big(95, 0x18);
  EXPECT_EQ(Raw(0, big), zsInvalidParams);
  std::vector<uint8_t> fits(90, 0x18);
  EXPECT_EQ(Raw(0, fits), zsSuccess);
  EXPECT_EQ(device->Intf(0)->GetQueuedBytes(), 90);
  EXPECT_EQ(device->Intf(0)->GetOverflowCount(), 0);
  // The queue is full to the last byte, so these 2 bytes are accepted but wait in the overflow
  // list.
  EXPECT_EQ(Raw(0, {0x03, 0x01}), zsSuccess);
  EXPECT_EQ(device->Intf(0)->GetOverflowCount(), 1);
}

TEST_F(SmallMailboxTest, WorkLengthOf612Refused) {
  // 4 + 0x1E0 + status 0x80 = 612.
  Use("1E0");
  Build(BoardText(), "small.dat", false);
  int code = 0;
  try {
    // Attach is called here, inside the try block, because the refusal comes as an exception and
    // not as a result.
    device->Attach();
  } catch (ZException* e) {
    code = e->GetCode();
    delete e;
  }
  EXPECT_EQ(code, 6);
}

}  // namespace
