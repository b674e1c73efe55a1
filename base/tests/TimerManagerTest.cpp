// The timer service, driven through a test tick where order and wrap
// matter.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "LogTestUtil.h"
#include "TestSupport.h"
#include "TimerManager.h"
#include "ZBaseException.h"
#include "ZLogger.h"
#include "ZHostSystem.h"

using namespace logtest;

namespace {

// The tick served to the service: frozen at a value, or the real tick plus
// an offset.
std::atomic<bool> gFrozen{false};
std::atomic<unsigned> gFrozenTick{0};
std::atomic<unsigned> gOffset{0};
unsigned TestTick(unsigned real) { return gFrozen.load() ? gFrozenTick.load() : real + gOffset.load(); }

std::mutex gFiredLock;
std::vector<int> gFired;

void Record(void* context) {
  std::lock_guard<std::mutex> lock(gFiredLock);
  gFired.push_back((int)(intptr_t)context);
}

std::vector<int> Fired() {
  std::lock_guard<std::mutex> lock(gFiredLock);
  return gFired;
}

bool WaitFired(size_t n, int ms = 3000) {
  unsigned start = ZHostSystem::GetTick();
  while (Fired().size() < n) {
    if ((int)(ZHostSystem::GetTick() - start) > ms) return false;
    ZHostSystem::Delay(5);
  }
  return true;
}

void* Ctx(int n) { return (void*)(intptr_t)n; }

std::string TimerLog() { return LogRoot() + "/" + Today() + "/timer.log"; }

class Timers : public ::testing::Test {
 protected:
  void SetUp() override {
    ZHostSystem::SetTestTickHook(TestTick);
    tm = TimerManager::instance();
    ASSERT_EQ(tm->start(), 1);
  }
  void TearDown() override {
    tm->stop();
    ZHostSystem::SetTestTickHook(nullptr);
  }
  void Freeze(unsigned tick) {
    gFrozenTick = tick;
    gFrozen = true;
  }
  TimerManager* tm = nullptr;
};

}  // namespace

TEST_F(Timers, DueAtTheSameTickFireInReverseOrderOfCreation) {
  Freeze(1000);
  tm->startTimer(50, Ctx(1), Record);
  tm->startTimer(50, Ctx(2), Record);
  tm->startTimer(50, Ctx(3), Record);
  tm->startTimer(20, Ctx(4), Record);
  tm->startTimer(80, Ctx(5), Record);
  ZHostSystem::Delay(100);
  EXPECT_TRUE(Fired().empty());
  Freeze(1049);
  ASSERT_TRUE(WaitFired(1));
  ZHostSystem::Delay(100);
  // Callbacks run under the service's lock: once a stop has taken it, the
  // cycle that fired the first one is over.
  tm->stopTimer(987654);
  EXPECT_EQ(Fired(), std::vector<int>({4}));
  Freeze(1050);
  ASSERT_TRUE(WaitFired(4));
  Freeze(1080);
  ASSERT_TRUE(WaitFired(5));
  EXPECT_EQ(Fired(), std::vector<int>({4, 3, 2, 1, 5}));
}

TEST_F(Timers, HundredMillisecondsOnTheRealClock) {
  auto begin = std::chrono::steady_clock::now();
  tm->startTimer(100, Ctx(1), Record);
  ASSERT_TRUE(WaitFired(1));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  begin)
                .count();
  EXPECT_GE(ms, 100);
  EXPECT_LT(ms, 1000) << "one 25 ms cycle late is expected; this is lenient for loaded machines";
}

TEST_F(Timers, StopCases) {
  Freeze(5000);
  unsigned long long a = tm->startTimer(10, Ctx(1), Record);
  unsigned long long b = tm->startTimer(10, Ctx(2), Record);
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(tm->stopTimer(b), Ctx(2));
  EXPECT_EQ(tm->stopTimer(b), nullptr) << "second stop";
  EXPECT_EQ(tm->stopTimer(0), nullptr);
  EXPECT_EQ(tm->stopTimer(987654), nullptr);
  Freeze(5010);
  ASSERT_TRUE(WaitFired(1));
  EXPECT_EQ(tm->stopTimer(a), nullptr) << "already fired";
  // Fired and cancelled cells are freed; a new timer may reuse their memory,
  // but an old identifier never names it.
  unsigned long long c = tm->startTimer(10, Ctx(3), Record);
  EXPECT_EQ(tm->stopTimer(a), nullptr);
  EXPECT_EQ(tm->stopTimer(b), nullptr);
  Freeze(5020);
  ASSERT_TRUE(WaitFired(2));
  EXPECT_EQ(Fired(), std::vector<int>({1, 3}));
  EXPECT_GT(c, b);
}

namespace {
void ThrowBase(void*) { throw new ZBaseException("%s", "callback failed"); }
void ThrowOther(void*) { throw 42; }
void StartAnother(void* context) {
  Record(context);
  TimerManager::instance()->startTimer(0, Ctx((int)(intptr_t)context + 100), Record);
}
}  // namespace

TEST_F(Timers, CallbackExceptionsAreLoggedAndTheLoopGoesOn) {
  Freeze(100);
  tm->startTimer(10, nullptr, ThrowBase);
  tm->startTimer(10, nullptr, ThrowOther);
  tm->startTimer(20, Ctx(1), StartAnother);
  Freeze(120);
  ASSERT_TRUE(WaitFired(2)) << "a callback may start a timer";
  EXPECT_EQ(Fired(), std::vector<int>({1, 101}));
  EXPECT_EQ(Count(ReadOr(TimerLog()), "Erro na callback do TimerManager"), 2u) << ReadOr(TimerLog());
}

TEST_F(Timers, TickWrap) {
  const unsigned top = 0xFFFFFFFFu;
  Freeze(top - 199);
  tm->startTimer(100, Ctx(1), Record);  // due top - 99, this epoch
  tm->startTimer(400, Ctx(2), Record);  // due 200 after the wrap: next epoch
  tm->startTimer(190, Ctx(3), Record);  // due top - 9: still pending at the wrap
  Freeze(top - 99);
  ASSERT_TRUE(WaitFired(1));
  EXPECT_EQ(Fired(), std::vector<int>({1}));
  // The tick wraps before the next cycle: the cell of the old epoch fires at
  // once, the one of the next epoch waits for its tick, and so does a cell
  // made after the wrap.
  Freeze(5);
  tm->startTimer(100, Ctx(4), Record);  // due 105
  ASSERT_TRUE(WaitFired(2));
  ZHostSystem::Delay(100);
  EXPECT_EQ(Fired(), std::vector<int>({1, 3}));
  Freeze(105);
  ASSERT_TRUE(WaitFired(3));
  Freeze(199);
  ZHostSystem::Delay(100);
  EXPECT_EQ(Fired(), std::vector<int>({1, 3, 4}));
  Freeze(200);
  ASSERT_TRUE(WaitFired(4));
  EXPECT_EQ(Fired(), std::vector<int>({1, 3, 4, 2}));
  EXPECT_NE(ReadOr(TimerLog()).find("Flag do TimerManager invertida. now(5) < last("),
            std::string::npos);
}

// A callback of the wrap's cycle that starts a timer (it restarts itself)
// does not hold back the other cells of the old epoch.
void RestartItself(void* context) {
  Record(context);
  TimerManager::instance()->startTimer(50, context, RestartItself);
}

TEST_F(Timers, CellsStartedInTheWrapCycleLeaveTheOldEpochDue) {
  const unsigned top = 0xFFFFFFFFu;
  Freeze(top - 199);
  tm->startTimer(150, Ctx(1), RestartItself);
  tm->startTimer(160, Ctx(2), Record);
  tm->startTimer(170, Ctx(3), Record);
  Freeze(5);
  ASSERT_TRUE(WaitFired(3));
  EXPECT_EQ(Fired(), std::vector<int>({1, 2, 3}));
  // The restarted cell is of the new epoch and waits for its tick.
  Freeze(55);
  ASSERT_TRUE(WaitFired(4));
  EXPECT_EQ(Fired(), std::vector<int>({1, 2, 3, 1}));
}

TEST_F(Timers, WrapOnTheRunningClock) {
  // About 300 ms before the wrap; a 600 ms timer fires after it.
  unsigned real = ZHostSystem::GetTick();  // offset still 0
  gOffset = (0xFFFFFFFFu - 300u) - real;
  tm->startTimer(600, Ctx(1), Record);
  tm->startTimer(100, Ctx(2), Record);
  ASSERT_TRUE(WaitFired(2, 5000));
  EXPECT_EQ(Fired(), std::vector<int>({2, 1}));
}

TEST_F(Timers, StopWithPendingTimers) {
  tm->startTimer(10000, Ctx(1), Record);
  tm->startTimer(20000, Ctx(2), Record);
  tm->startTimer(30000, Ctx(3), Record);
  EXPECT_EQ(tm->start(), 1) << "already running";
  EXPECT_EQ(tm->stop(), 1);
  EXPECT_EQ(tm->stop(), 0);
  EXPECT_EQ(tm->startTimer(10, Ctx(4), Record), 0u);
  EXPECT_EQ(tm->stopTimer(1), nullptr);
  EXPECT_EQ(tm->start(), 1) << "stays stopped";
  ZHostSystem::Delay(100);
  EXPECT_TRUE(Fired().empty());
  std::string log = ReadOr(TimerLog());
  EXPECT_NE(log.find("Timer Manager Stopped with 3 timers."), std::string::npos) << log;
  EXPECT_EQ(Count(log, "Starting log with tick="), 1u);
}

// A library started again in the same process: restart() begins a new run
// after the stop, start() alone does not; the last run's timer stays gone.
TEST_F(Timers, RestartAfterTheStopRunsAgain) {
  const unsigned long long old = tm->startTimer(10000, Ctx(1), Record);
  ASSERT_NE(old, 0u);
  ASSERT_EQ(tm->stop(), 1);
  EXPECT_EQ(tm->start(), 1);
  EXPECT_EQ(tm->startTimer(10, Ctx(2), Record), 0u);
  ASSERT_EQ(tm->restart(), 1);
  EXPECT_EQ(tm->restart(), 1) << "already running";
  EXPECT_EQ(tm->stopTimer(old), nullptr);
  const unsigned long long id = tm->startTimer(20, Ctx(3), Record);
  EXPECT_GT(id, old);
  ASSERT_TRUE(WaitFired(1));
  EXPECT_EQ(Fired(), std::vector<int>({3}));
  EXPECT_EQ(tm->stop(), 1);
}

TEST_F(Timers, ManyThreadsStartAndStop) {
  std::vector<std::thread> threads;
  std::atomic<int> cancelled{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        unsigned long long id = tm->startTimer((unsigned)(i % 7) * 5, Ctx(t * 1000 + i + 1), Record);
        if (i % 3 == 0 && tm->stopTimer(id)) ++cancelled;
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(WaitFired(800 - (size_t)cancelled.load(), 5000));
  ZHostSystem::Delay(100);
  EXPECT_EQ(Fired().size(), 800 - (size_t)cancelled.load());
}

namespace {
std::atomic<pid_t> gTimerThread{0};
void NoteThread(void*) { gTimerThread = tarvo_test::ThreadId(); }
}  // namespace

// The thread sleeps through cycles at which nothing is due, and a timer
// due before the thread would wake wakes it.
TEST_F(Timers, TheThreadSleepsUntilATimerIsDue) {
  tm->startTimer(0, nullptr, NoteThread);
  for (int i = 0; i < 3000 && gTimerThread == 0; ++i) ZHostSystem::Delay(1);
  ASSERT_NE(gTimerThread.load(), 0);
  const pid_t thread = gTimerThread;
  tm->startTimer(3000, Ctx(9), Record);  // pending, not due in the window
  ZHostSystem::Delay(50);
  const unsigned long long before = tarvo_test::WakeUps(0, thread);
  ZHostSystem::Delay(1000);
  EXPECT_LE(tarvo_test::WakeUps(0, thread) - before, 3u) << "40 cycles a second with nothing due";
  // The thread sleeps for up to a second now; a 100 ms timer does not
  // wait for that.
  const auto begin = std::chrono::steady_clock::now();
  tm->startTimer(100, Ctx(1), Record);
  ASSERT_TRUE(WaitFired(1));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_GE(ms, 100);
  EXPECT_LT(ms, 700) << "fired when the thread woke for another reason";
  EXPECT_EQ(Fired(), std::vector<int>({1}));
}
