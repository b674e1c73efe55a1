// The library's interface: exported names, records, link table, requests,
// start and shut-down.
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "IsdnHarness.h"

using namespace isdn_test;

namespace {

// Reads the dynamic symbols the built library defines and compares them as a set, so one name too
// many fails just like one missing.
TEST(IsdnLib, ExportsExactlyTheInterface) {
  std::string cmd = std::string("nm -D --defined-only ") + ZISDN_LIB;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::set<std::string> names;
  char line[512];
  while (fgets(line, sizeof line, p)) {
    char addr[64], type[8], name[256];
    // A line counts only if it holds all three fields. The widths stay one below the buffer sizes,
    // leaving room for the terminating zero.
    if (sscanf(line, "%63s %7s %255s", addr, type, name) == 3) names.insert(name);
  }
  pclose(p);
  std::set<std::string> expected = {
      "zIsdnInit", "zIsdnShutDown", "zIsdnIsLocalFree", "zIsdnIsLinkUp", "zIsdnIsRemoteFree",
      "zIsdnLinkDeactivateInd", "zIsdnLinkActivateInd", "zIsdnLinkDeactivateReq",
      "zIsdnLinkActivateReq", "zIsdnSetDDRDigitCount", "zIsdnLinkEnabledInd",
      "zIsdnHostFreeInd", "zIsdnHostBusyInd", "zIsdnServerEntry", "zIsdnCreateCall",
      "zIsdnMessageInit", "zIsdnPhyDataInd", "zIsdnPhyDataConf",
      "zIsdnRegisterInterfaceCallbacks", "zIsdnSetMonitoringFlags", "zIsdnSetConfig",
      "zIsdnGetPublicPrefix", "zIsdnSetPublicPrefix"};
  EXPECT_EQ(expected, names);
  EXPECT_EQ(23u, names.size());
}

TEST(IsdnLib, RecordLayouts) {
  EXPECT_EQ(64u, sizeof(ISDNInterfaceConfig));
  // Eight callback pointers without padding; the 64 octets below hold only where a pointer has 8
  // octets.
  EXPECT_EQ(8 * sizeof(void*), sizeof(Q9RInterface));
  EXPECT_EQ(64u, sizeof(Q9RInterface));
  EXPECT_EQ(16u, kIsdnStackMonitoringFlagsSize);
  // A fresh event carries out-of-range markers, which MessageInitFillsOnlyRequests uses to see
  // that a record was left untouched.
  IsdnEvent e;
  EXPECT_EQ(-1, e.nai);
  EXPECT_EQ(255, e.msgId);
  EXPECT_EQ(255, e.source);
  EXPECT_EQ(255, e.destination);
}

class IsdnLinks : public ::testing::Test {
 protected:
  void SetUp() override { Harness::Get().Start(true); }
  void TearDown() override { Harness::Get().Stop(); }
};

TEST_F(IsdnLinks, SixteenLinksThenRefused) {
  for (int i = 0; i < 16; i++) ASSERT_EQ(1, zIsdnLinkEnabledInd(i, 0)) << i;
  EXPECT_EQ(16, Harness::Get().ActivateRequests);
  // Link numbers 0 to 15 fill the table, so 16 is the seventeenth link and gets 0 instead of 1.
  EXPECT_EQ(0, zIsdnLinkEnabledInd(16, 0));
  EXPECT_TRUE(WaitLog("|N16| No room in LinkList for this nai.", kLongWait));
}

TEST_F(IsdnLinks, SameLinkTwiceIsRefused) {
  ASSERT_EQ(1, zIsdnLinkEnabledInd(0, 0));
  ASSERT_EQ(1, zIsdnLinkEnabledInd(1, 1));
  // The link type differs from the first call's (0, not 1), which shows that the number alone
  // decides the refusal.
  EXPECT_EQ(0, zIsdnLinkEnabledInd(1, 0));
  EXPECT_TRUE(WaitLog("|N1| Nai Already in use", kLongWait));
}

TEST_F(IsdnLinks, UnknownLinksAreLoggedAndIgnored) {
  // With no link enabled, the queries still answer: not up, but both sides free.
  EXPECT_EQ(0, zIsdnIsLinkUp(3));
  EXPECT_EQ(1, zIsdnIsLocalFree(0));
  EXPECT_EQ(1, zIsdnIsRemoteFree(3));
  // These functions return nothing, so the log line is the evidence that the unknown link was
  // noticed.
  struct {
    void (*fn)(int32_t);
    const char* text;
  } cases[] = {
      {zIsdnLinkActivateInd, "|N3| Activate indication in invalid link, returning..."},
      {zIsdnLinkDeactivateInd, "|N3| Deactivation indication in invalid link, returning..."},
      {zIsdnLinkActivateReq, "|N3| Can't activate (invalid) link, returning..."},
      {zIsdnLinkDeactivateReq, "|N3| Can't deactivate (invalid) link, returning..."},
  };
  for (auto& c : cases) {
    c.fn(3);
    EXPECT_TRUE(WaitLog(c.text, kLongWait)) << c.text;
  }
}

TEST_F(IsdnLinks, ActivateRequestOnlyForDisabledLink) {
  ASSERT_EQ(1, zIsdnLinkEnabledInd(0, 0));
  zIsdnLinkActivateReq(0);  // state 1: not disabled
  EXPECT_TRUE(WaitLog("|N0| Link not disabled...", kLongWait));
  // Absence can't be waited for with an early end as in the other waits, so this always costs the
  // full 200 ms when it passes.
  EXPECT_TRUE(Harness::Get().NoFrame(200));
}

TEST_F(IsdnLinks, MessageInitFillsOnlyRequests) {
  Q931DiscReq r;
  // Ids 144 and 157 must leave the record as constructed. The same record serves all three calls,
  // so the accepted one has to come last.
  zIsdnMessageInit(&r, 144, 7, 2);
  EXPECT_EQ(255, r.msgId);
  EXPECT_EQ(-1, r.nai);
  zIsdnMessageInit(&r, 157, 7, 2);
  EXPECT_EQ(255, r.msgId);
  // 0x100 + 150 is 406, whose low octet is 150 again, an id that is accepted.
  zIsdnMessageInit(&r, 0x100 + 150, 7, 2);  // low 8 bits
  EXPECT_EQ(150, r.msgId);
  EXPECT_EQ(7u, r.callId);
  EXPECT_EQ(2, r.nai);
}

TEST_F(IsdnLinks, RequestForUnknownCallIsReleased) {
  Harness& h = Harness::Get();
  ASSERT_EQ(1, zIsdnLinkEnabledInd(0, 0));
  // Taken before the request is queued, so an answer that arrives at once still lies after the
  // mark.
  size_t mark = h.Mark();
  // Allocated with new and not deleted here, because the request is handed over to the stack's
  // queue. It carries a chain of two causes, neither of which may show up in the answer.
  Q931DiscReq* r = new Q931DiscReq;
  r->cause = new Q931Cause;
  r->cause->next = new Q931Cause;
  zIsdnMessageInit(r, 150, 42, 0);
  zIsdnServerEntry(r);
  Indication rel;
  ASSERT_TRUE(h.WaitInd(134, &rel, kLongWait, mark));
  EXPECT_EQ(42u, rel.callId);
  EXPECT_EQ(std::vector<int>{130}, rel.causes);
  EXPECT_TRUE(WaitLog("|N0 K42| CC->Q931 DISC_REQ", kLongWait));
  EXPECT_TRUE(WaitLog("Call not found CallId=42", kLongWait));
  EXPECT_TRUE(WaitLog("|N0 K42| Q931->CC RELEASE_IND", kLongWait));
  Q931ServerMsg* odd = new Q931ServerMsg;
  // The constructor's values appear in the trace: message id 255 as 0xFF and link -1 as N-1.
  zIsdnServerEntry(odd);  // never initialised: traced by number, no link
  EXPECT_TRUE(WaitLog("CC->Q931 0xFF", kLongWait));
  EXPECT_TRUE(WaitLog("|N-1| Can't find DLC", kLongWait));
}

// Queues a request for call 42, which its callers never create. Link 0 must be enabled first, and
// the RELEASE_IND it provokes is what makes the worker enter the host's client callback.
void UnknownCallRequest() {
  Q931SetupResp* r = new Q931SetupResp;
  zIsdnMessageInit(r, Q931_SETUP_RESP, 42, 0);
  zIsdnServerEntry(r);
}

TEST_F(IsdnLinks, CallTableHolds512Calls) {
  // No link is enabled here: creating a call takes a slot whether or not its link exists.
  for (int i = 0; i < 512; i++) ASSERT_NE(-1, zIsdnCreateCall(0)) << i;
  size_t log = LogMark();
  EXPECT_EQ(-1, zIsdnCreateCall(0));
  EXPECT_TRUE(WaitLog("Q931Manager: Could not find a free slot in CallList (512 slots)", kLongWait, log));
}

// Host threads create calls while the worker clears others and frees their
// contexts: every call gets its own id and its own RELEASE_IND.
TEST_F(IsdnLinks, CallsCreatedOnHostThreadsWhileTheWorkerFreesContexts) {
  Harness& h = Harness::Get();
  ASSERT_EQ(1, zIsdnLinkEnabledInd(0, 0));
  // Fewer than the table's 512 in all: none is refused however slow the worker.
  const int kThreads = 4, kCalls = 120;
  std::atomic<bool> creating{true};
  // The data link comes and goes meanwhile: every call of the link sees it.
  std::thread link([&] {
    while (creating) {
      zIsdnLinkDeactivateInd(0);
      zIsdnLinkActivateInd(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread appends only to its own inner vector and needs
  // no lock.
  std::vector<std::vector<int32_t>> ids(kThreads);
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t, &ids] {
      for (int i = 0; i < kCalls; i++) {
        int32_t id = zIsdnCreateCall(0);
        ids[t].push_back(id);
        // A refused call has no id to release; cast to unsigned, -1 would name a call that doesn't
        // exist.
        if (id != -1) DiscReq(0, (uint32_t)id, 16);  // state 0: RELEASE_IND 83
      }
    });
  }
  // The creators are joined before the flag is cleared, so the link keeps toggling for as long as
  // calls are being created.
  for (std::thread& t : threads) t.join();
  creating = false;
  link.join();
  std::set<int32_t> all;
  for (auto& v : ids) all.insert(v.begin(), v.end());
  // 4 threads with 120 calls each make 480 ids. An id given out twice would collapse in the set
  // and leave 479.
  EXPECT_EQ((size_t)(kThreads * kCalls), all.size());
  EXPECT_EQ(0u, all.count(-1));
  std::vector<Indication> rel = h.WaitInds(Q931_RELEASE_IND, all.size(), 20000);
  // WaitInds returns a shorter list on time-out, so the size is checked before the contents.
  ASSERT_EQ(all.size(), rel.size());
  for (const Indication& r : rel) {
    EXPECT_EQ(std::vector<int>{83}, r.causes);
    EXPECT_EQ(1u, all.count((int32_t)r.callId));
  }
}

// Runs on the worker thread and holds it for 1.5 s, so the shut-down finds it busy.
int32_t SlowClient(Q931ClientMsg*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  return 0;
}

TEST(IsdnStop, ShutDownWhileWorkerIsBusyEndsInTime) {
  Harness::Get().Start(true);
  // Replaces the harness's callbacks, so it must follow Start. Only the client entry is filled.
  Q9RInterface table = {SlowClient, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  zIsdnRegisterInterfaceCallbacks(&table);
  ASSERT_EQ(1, zIsdnLinkEnabledInd(0, 0));
  UnknownCallRequest();  // answered with a RELEASE_IND: the slow client runs
  // Gives the worker time to enter the client. About 1.3 s of its sleep then remain when the
  // shut-down begins.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  long long t0 = NowMs();
  zIsdnShutDown();
  long long took = NowMs() - t0;
  EXPECT_LT(took, 10500);
  EXPECT_EQ(std::string::npos, IsdnLog().find("Failed to stop call thread"));
}

TEST(IsdnStop, IdleShutDownIsPrompt) {
  Harness::Get().Start(true);
  ASSERT_EQ(1, zIsdnLinkEnabledInd(0, 0));
  zIsdnLinkActivateInd(0);
  Frame f;
  // The frame shows that the worker has already handled the activation, so the time measured below
  // is that of the shut-down alone.
  ASSERT_TRUE(Harness::Get().NextFrame(&f, kLongWait));
  long long t0 = NowMs();
  zIsdnShutDown();
  EXPECT_LT(NowMs() - t0, 10000);
}

int32_t ThrowingClient(Q931ClientMsg*) { throw std::runtime_error("host fault"); }

// Body of the death test's child process. It registers its own table and starts the stack without
// the harness.
void RunThrowingClient() {
  Q9RInterface table = {ThrowingClient, nullptr, nullptr, nullptr,
                        nullptr,        nullptr, nullptr, nullptr};
  zIsdnRegisterInterfaceCallbacks(&table);
  zIsdnInit();
  zIsdnLinkEnabledInd(0, 0);
  UnknownCallRequest();
  // The worker is expected to end the process during this sleep. If it doesn't, exit(0) gives the
  // wrong code and the test fails instead of hanging.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  exit(0);
}

// The threadsafe style runs the child as a fresh process, since forking one that may already have
// threads is unreliable. The parent then looks for the child's last message in the log file.
TEST(IsdnStopDeathTest, UnrecoverableErrorExitsWithFailure) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(RunThrowingClient(), ::testing::ExitedWithCode(1), "");
  EXPECT_TRUE(WaitLog("Unrecoverable error on call thread, exiting...", kLongWait));
}

}  // namespace
