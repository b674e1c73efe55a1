/*
 * Exercises the host facade against the real system: events, semaphores, mutexes, threads, files,
 * text, processes, libraries and the run-once guard. Tests that block use helper threads which
 * leave their results in atomics, with -100 or -1 standing for "nothing recorded yet". Whatever
 * changes a process for good, such as dropping user rights or dying with a lock held, happens in a
 * forked child that answers through its exit status or a pipe. Tests that need real-time
 * scheduling or root skip themselves where these are not to be had.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "ZHostSystem.h"

using tarvo_test::RootPath;
using tarvo_test::WriteFile;

namespace {

// One waiting thread's record, shared with the test. The start value -100 is none of the results
// the tests expect, so it shows a wait that has not ended.
struct WaitResult {
  std::atomic<int> result{-100};
  std::atomic<pid_t> tid{0};  // set just before the wait
};

void* WaitOnEventThread(void* arg) {
  // The pair stays in the test's vector, which must live and keep its place until the thread is
  // joined.
  auto* args = static_cast<std::pair<void*, WaitResult*>*>(arg);
  args->second->tid = tarvo_test::ThreadId();
  // The limit of five seconds turns a lost pulse into a failed comparison instead of a hang.
  args->second->result = ZHostSystem::WaitEvent(args->first, 5000);
  return nullptr;
}

// The scheduler state of a thread of this process ('S': asleep), or 0.
char ThreadState(pid_t tid) {
  const std::string stat = tarvo_test::ReadFile("/proc/self/task/" + std::to_string(tid) + "/stat");
  // The thread's name stands in parentheses before the state and may itself contain blanks or a
  // ')', so the last ')' is the one to look for. The state letter follows after one blank.
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() ? stat[end + 2] : 0;
}

}  // namespace

// Absolute paths get the test root in front, relative ones stay as they are, and the work
// directory ends in a slash.
TEST(HostPaths, FixedPathsLieUnderTheRoot) {
  const std::string root = tarvo_test::Root();
  EXPECT_EQ(ZHostSystem::Root(), root);
  EXPECT_EQ(ZHostSystem::SystemPath("/etc/tarvo/config"), root + "/etc/tarvo/config");
  EXPECT_EQ(std::string(ZHostSystem::GetWorkDirectory()), root + "/etc/tarvo/");
  EXPECT_EQ(ZHostSystem::SystemPath("relative/name"), "relative/name");
}

TEST(HostEvents, PulseBeforeWaitIsTakenOnce) {
  void* e = ZHostSystem::CreateSystemEvent("unused");
  // Nobody waits yet, so the pulse has to be remembered; the first wait takes it and returns 0,
  // the second runs out of time and returns 2.
  ZHostSystem::PulseSystemEvent(e);
  EXPECT_EQ(ZHostSystem::WaitEvent(e, 1000), 0);
  EXPECT_EQ(ZHostSystem::WaitEvent(e, 50), 2);  // not signalled any more
  EXPECT_EQ(ZHostSystem::CloseSystemEvent(e), 0);
  EXPECT_EQ(ZHostSystem::CloseSystemEvent(nullptr), 1);
}

// A pulse sets a flag and does not count: after two pulses the first wait gets 0 and the next one
// already times out.
TEST(HostEvents, TwoPulsesAreConsumedByOneWait) {
  void* e = ZHostSystem::CreateSystemEvent(nullptr);
  ZHostSystem::PulseSystemEvent(e);
  ZHostSystem::PulseSystemEvent(e);
  EXPECT_EQ(ZHostSystem::WaitEvent(e, 1000), 0);
  EXPECT_EQ(ZHostSystem::WaitEvent(e, 0), 2);
  ZHostSystem::CloseSystemEvent(e);
}

TEST(HostEvents, ZeroLimitOnQuietEventTimesOutAtOnce) {
  void* e = ZHostSystem::CreateSystemEvent(nullptr);
  unsigned int start = ZHostSystem::GetTick();
  EXPECT_EQ(ZHostSystem::WaitEvent(e, 0), 2);
  // The unsigned difference stays right even if the tick counter wraps between the two readings.
  EXPECT_LT(ZHostSystem::GetTick() - start, 1000u);
  ZHostSystem::PulseSystemEvent(nullptr);  // ignored
  ZHostSystem::CloseSystemEvent(e);
}

TEST(HostEvents, PulseWakesEveryWaiterAndLaterArrivalsBlock) {
  void* e = ZHostSystem::CreateSystemEvent(nullptr);
  const int kWaiters = 4;
  // Built at its final size, since the atomics inside can be neither copied nor moved, and the
  // threads keep pointers to the elements.
  std::vector<WaitResult> results(kWaiters);
  std::vector<std::pair<void*, WaitResult*>> args;
  // Filled completely before the first thread starts; growing the vector later would move the
  // pairs the threads point to.
  for (int i = 0; i < kWaiters; ++i) args.emplace_back(e, &results[i]);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) threads.emplace_back(WaitOnEventThread, &args[i]);
  // Every thread in its wait before the pulse: past the mark and asleep,
  // all of them, twice 10 ms apart (a thread asleep on the event's lock
  // is behind one that holds it and runs).
  auto allAsleep = [&] {
    for (auto& r : results)
      if (r.tid.load() == 0 || ThreadState(r.tid.load()) != 'S') return false;
    return true;
  };
  int asleep = 0;
  for (int waited = 0; waited < 3000 && asleep < 2; waited += 10) {
    // A look that finds one thread awake starts the count again, so the two hits are consecutive.
    asleep = allAsleep() ? asleep + 1 : 0;
    if (asleep < 2) ZHostSystem::Delay(10);
  }
  EXPECT_EQ(2, asleep);
  ZHostSystem::PulseSystemEvent(e);
  for (auto& t : threads) t.join();
  // One pulse frees all four waiters. The wait after it times out, which shows that no signal is
  // left over for a late arrival.
  for (auto& r : results) EXPECT_EQ(r.result.load(), 0);
  EXPECT_EQ(ZHostSystem::WaitEvent(e, 50), 2);
  ZHostSystem::CloseSystemEvent(e);
}

TEST(HostEvents, WaitWithoutLimitEndsOnPulse) {
  void* e = ZHostSystem::CreateSystemEvent(nullptr);
  std::atomic<int> result{-100};
  std::thread t([&] { result = ZHostSystem::WaitEvent(e, ZHostSystem::kInfinite); });
  ZHostSystem::Delay(100);
  // Still at the start value after 100 ms, so the wait is really blocked and has not returned
  // early.
  EXPECT_EQ(result.load(), -100);
  ZHostSystem::PulseSystemEvent(e);
  t.join();
  EXPECT_EQ(result.load(), 0);
  ZHostSystem::CloseSystemEvent(e);
}

TEST(HostSemaphores, ReleaseIsClampedToTheMaximum) {
  void* s = ZHostSystem::CreateCountSemaphore(2, 3, "unused");
  ASSERT_NE(s, nullptr);
  // The count starts at 2 with a maximum of 3, so releasing 5 leaves 3. Three waits with no time
  // limit to spare succeed and the fourth returns 1, the semaphore's value for a timeout, where an
  // event gives 2.
  EXPECT_EQ(ZHostSystem::ReleaseSemaphore(s, 5), 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ZHostSystem::WaitOnSemaphore(s, 0), 0);
  EXPECT_EQ(ZHostSystem::WaitOnSemaphore(s, 50), 1);
  ZHostSystem::DeleteSemaphore(s);
}

TEST(HostSemaphores, UnlimitedWaitBlocksUntilRelease) {
  void* s = ZHostSystem::CreateCountSemaphore(0, 10, nullptr);
  std::atomic<int> result{-100};
  std::thread t([&] { result = ZHostSystem::WaitOnSemaphore(s, ZHostSystem::kInfinite); });
  ZHostSystem::Delay(100);
  EXPECT_EQ(result.load(), -100);
  ZHostSystem::ReleaseSemaphore(s, 1);
  t.join();
  EXPECT_EQ(result.load(), 0);
  // The thread has used up the single unit released, so nothing is left to take.
  EXPECT_EQ(ZHostSystem::WaitOnSemaphore(s, 20), 1);
  ZHostSystem::DeleteSemaphore(s);
}

TEST(HostMutex, IsRecursive) {
  void* m = ZHostSystem::CreateLocalMutex();
  EXPECT_EQ(ZHostSystem::EnterLocalMutex(m), 0);
  EXPECT_EQ(ZHostSystem::EnterLocalMutex(m), 0);
  std::atomic<bool> got{false};
  // Another thread is needed to see whether the mutex is held, as the owner itself would always
  // get in again.
  std::thread t([&] {
    ZHostSystem::EnterLocalMutex(m);
    got = true;
    ZHostSystem::LeaveLocalMutex(m);
  });
  ZHostSystem::LeaveLocalMutex(m);
  // Gives the thread time to get in, should one leave have freed a mutex that was entered twice.
  ZHostSystem::Delay(50);
  EXPECT_FALSE(got.load());  // still held once
  ZHostSystem::LeaveLocalMutex(m);
  t.join();
  EXPECT_TRUE(got.load());
  ZHostSystem::DeleteLocalMutex(m);
}

namespace {

// What a started thread found out about its own scheduling. The thread is detached and cannot be
// joined, so the fields are atomic and the test polls ran.
struct ThreadProbe {
  std::atomic<bool> ran{false};
  std::atomic<int> policy{-1};
  std::atomic<int> classBefore{-1};
  std::atomic<int> classAfter5{-1};
  std::atomic<int> classAfter2{-1};
};

void* ProbeThread(void* arg) {
  NotifyThreadInit();
  auto* p = static_cast<ThreadProbe*>(arg);
  int policy;
  sched_param param;
  pthread_getschedparam(pthread_self(), &policy, &param);
  p->policy = policy;
  p->classBefore = ZHostSystem::ThreadGetPriority();
  ZHostSystem::ThreadSetPriority(5);
  p->classAfter5 = ZHostSystem::ThreadGetPriority();
  ZHostSystem::ThreadSetPriority(2);
  p->classAfter2 = ZHostSystem::ThreadGetPriority();
  // Stored last: a test that sees ran set also sees the other fields filled.
  p->ran = true;
  return nullptr;
}

bool WaitFor(const std::atomic<bool>& flag, int ms) {
  // Looks every 10 ms, about ms / 10 times; the final read decides, so a flag set during the last
  // delay still counts.
  for (int i = 0; i < ms / 10 && !flag; ++i) ZHostSystem::Delay(10);
  return flag;
}

// The report hook is a plain function without a context argument, so the reports are collected in
// a global.
std::vector<std::string> gReports;
void CollectReport(const char* text) { gReports.push_back(text); }

}  // namespace

// Built with ThreadSanitizer, threads keep their start priority (its
// runtime's spin locks would starve a lower one).
#if defined(__SANITIZE_THREAD__)
const int kClassTwo = 0;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
const int kClassTwo = 0;
#else
const int kClassTwo = 2;
#endif
#else
const int kClassTwo = 2;
#endif

TEST(HostThreads, StartsDetachedWithFifoPriorityClasses) {
  ThreadProbe probe;
  void* t = ZHostSystem::StartThread(ProbeThread, &probe);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(WaitFor(probe.ran, 5000));
  // Where the system refuses the FIFO policy the thread runs with the default one, and the class
  // values below would mean nothing.
  if (probe.policy != SCHED_FIFO) GTEST_SKIP() << "no real-time scheduling here";
  EXPECT_EQ(probe.classBefore.load(), 0);   // priority 1
  EXPECT_EQ(probe.classAfter5.load(), 0);   // class 5 changes nothing
  EXPECT_EQ(probe.classAfter2.load(), kClassTwo);  // 99 / 2 = 49
  ZHostSystem::DestroyThread(t);
}

// Without real-time rights the thread still runs, with the default policy,
// and the refusal is reported.
TEST(HostThreads, FallsBackToDefaultPolicyWhenFifoIsRefused) {
  // The lowered limit and the dropped user id cannot be taken back, so they are confined to a
  // child. It leaves through _exit, which skips the exit handlers inherited from the test program,
  // and its status names the failed step: 1 thread not run, 2 wrong policy, 3 user not changed, 4
  // wrong report.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit none{0, 0};
    setrlimit(RLIMIT_RTPRIO, &none);
    // A limit of zero does not bind root, whose privileges override it, so the child also becomes
    // an unprivileged user.
    if (getuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(3);
    ZHostSystem::SetReportHook(CollectReport);
    ThreadProbe probe;
    void* t = ZHostSystem::StartThread(ProbeThread, &probe);
    if (!t || !WaitFor(probe.ran, 5000)) _exit(1);
    if (probe.policy != SCHED_OTHER) _exit(2);
    // Exactly one report is expected, and it has to begin with this text.
    if (gReports.size() != 1 || gReports[0].find("Real-time scheduling refused") != 0) _exit(4);
    ZHostSystem::DestroyThread(t);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status, so this is checked before the status is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// A thread that raises itself to the highest class, then returns or waits
// to be cancelled; a thread-specific destructor, which runs in the thread's
// exit, records the policy that exit runs at.
struct ExitProbe {
  // Not atomic: it is set before the thread starts and not changed afterwards.
  bool cancel = false;
  std::atomic<bool> raised{false};
  std::atomic<int> policyInBody{-1};
  std::atomic<int> policyAtExit{-1};
  std::atomic<bool> exited{false};
};

// Global because the destructor receives the stored value alone and needs the key to store it
// again.
pthread_key_t gExitKey;

int Policy() {
  int policy;
  sched_param param;
  pthread_getschedparam(pthread_self(), &policy, &param);
  return policy;
}

// Records in the second round of destructors: after every first-round one
// and before the sanitizers' thread teardown, which runs in the last round.
void RecordExit(void* arg) {
  // One flag for each thread, so a second probe thread also goes through both rounds.
  static thread_local bool rearmed = false;
  if (!rearmed) {
    rearmed = true;
    // Storing a non-null value from within a destructor makes the thread library run another round
    // of destructors.
    pthread_setspecific(gExitKey, arg);
    return;
  }
  auto* p = static_cast<ExitProbe*>(arg);
  p->policyAtExit = Policy();
  // The last access to the probe, which lives on the test's stack; the test may let go of it once
  // it sees this.
  p->exited = true;
}

void* RaiseAndEnd(void* arg) {
  auto* p = static_cast<ExitProbe*>(arg);
  // The destructor runs only for threads that have a non-null value under the key.
  pthread_setspecific(gExitKey, p);
  ZHostSystem::ThreadSetPriority(4);
  p->policyInBody = Policy();
  p->raised = true;
  if (p->cancel) pause();  // a cancellation point that holds no lock
  return nullptr;
}

}  // namespace

// The exit of a real-time thread (the C library's and the sanitizers' thread
// end, which take locks of their own) runs with the default policy, after a
// return and after a cancel.
TEST(HostThreads, ThreadsEndWithTheDefaultPolicy) {
  // The key must exist before a thread stores a value under it, and is deleted after the last one
  // has ended.
  ASSERT_EQ(0, pthread_key_create(&gExitKey, RecordExit));
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "returned");
    ExitProbe probe;
    probe.cancel = cancel;
    void* t = ZHostSystem::StartThread(RaiseAndEnd, &probe);
    ASSERT_TRUE(WaitFor(probe.raised, 5000));
    // Without the FIFO policy in the body, a default policy at the exit would prove nothing.
    if (probe.policyInBody != SCHED_FIFO) {
      GTEST_SKIP() << "no real-time scheduling here";
    }
    if (cancel) {
      EXPECT_EQ(0, ZHostSystem::TerminateThread(t));
    }
    // The thread is detached, so this flag from its destructor takes the place of a join.
    ASSERT_TRUE(WaitFor(probe.exited, 5000));
    EXPECT_EQ(SCHED_OTHER, probe.policyAtExit.load());
    ZHostSystem::DestroyThread(t);
  }
  pthread_key_delete(gExitKey);
}

namespace {

void* EndAtOnce(void*) { return nullptr; }

void* PauseUntilCancelled(void* arg) {
  // Tells the test that the thread is running and about to pause, so the cancel reaches a started
  // thread.
  static_cast<std::atomic<bool>*>(arg)->store(true);
  pause();
  return nullptr;
}

}  // namespace

// A detached thread's record outlives the thread: once the thread has
// returned or been cancelled, priority and cancel calls on the record give
// ESRCH, also after other threads have taken over its memory.
TEST(HostThreads, RecordOfAnEndedThreadRefusesItsOperations) {
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "returned");
    std::atomic<bool> started{false};
    void* t = cancel ? ZHostSystem::StartThread(PauseUntilCancelled, &started)
                     : ZHostSystem::StartThread(EndAtOnce, nullptr);
    if (cancel) {
      ASSERT_TRUE(WaitFor(started, 5000));
      EXPECT_EQ(0, ZHostSystem::TerminateThread(t));
    }
    int rc = 0;
    // The thread ends in its own time, so the call is repeated, for about five seconds at most,
    // until the record reports the end.
    for (int i = 0; i < 5000 && (rc = ZHostSystem::ThreadSetPriority(t, 0)) != ESRCH; ++i) ZHostSystem::Delay(1);
    EXPECT_EQ(ESRCH, rc);
    // Thirty-two short threads are likely to be given the ended thread's stack and descriptor. A
    // record that still pointed there would now act on a stranger.
    for (int i = 0; i < 32; ++i) ZHostSystem::JoinThread(ZHostSystem::StartJoinableThread(EndAtOnce, nullptr));
    EXPECT_EQ(ESRCH, ZHostSystem::ThreadSetPriority(t, 3));
    EXPECT_EQ(ESRCH, ZHostSystem::TerminateThread(t));
    // Asking for the priority of an ended thread is no error and gives 0.
    EXPECT_EQ(0, ZHostSystem::ThreadGetPriority(t));
    ZHostSystem::DestroyThread(t);
  }
}

// The nanoseconds must stay below 1000000000. From 10 s and 600000000 ns, 400 ms make exactly one
// second, which has to carry to 11 s and 0 ns, while 999999999 ns plus 0 ms must not carry.
TEST(HostTime, AddMilisecCarriesASecond) {
  struct Case {
    long sec, nsec;
    int ms;
    long wantSec, wantNsec;
  } cases[] = {
      {10, 0, 1500, 11, 500000000},
      {10, 999000000, 1, 11, 0},
      {10, 999999999, 0, 10, 999999999},
      {10, 600000000, 400, 11, 0},
      {0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    timespec t{c.sec, c.nsec};
    EXPECT_EQ(ZHostSystem::AddMilisecToTime(&t, c.ms), 0);
    EXPECT_EQ(t.tv_sec, c.wantSec) << c.ms;
    EXPECT_EQ(t.tv_nsec, c.wantNsec) << c.ms;
  }
}

TEST(HostTime, TicksAndWallClock) {
  unsigned int a = ZHostSystem::GetTick();
  ZHostSystem::Delay(30);
  unsigned int b = ZHostSystem::GetTick();
  // Unsigned again, so a wrapped tick counter does no harm.
  EXPECT_GE(b - a, 30u);
  ZSystemTime t;
  ZHostSystem::GetTime(&t);
  EXPECT_GE(t.Year, 2020);
  EXPECT_GE(t.Month, 1);
  EXPECT_LE(t.Month, 12);
  EXPECT_LE(t.Milliseconds, 999);
}

TEST(HostFiles, FindSkipsDotsAndMatchesExtensionIgnoringCase) {
  std::string dir = RootPath("/tmp/find");
  ASSERT_EQ(ZHostSystem::MakeDirectory(dir.c_str()), 0);
  EXPECT_EQ(ZHostSystem::MakeDirectory(dir.c_str()), 0);  // exists already
  // Only the last part of a path is made: the parent "no" does not exist, so the call returns 1.
  EXPECT_EQ(ZHostSystem::MakeDirectory((dir + "/no/such").c_str()), 1);
  // Names on both sides of the rule: case does not matter, only the text after the last dot
  // counts, so "d.cfg.bak" is out, and ".cfg" counts as a name with that extension.
  for (const char* f : {"a.cfg", "b.CfG", "noext", "c.zsw", "d.cfg.bak", ".cfg"})
    WriteFile(dir + "/" + f, "");
  char name[256];
  int rc = -1;
  void* s = ZHostSystem::FindFirst(dir.c_str(), "CFG", name, &rc);
  ASSERT_NE(s, nullptr);
  // The system lists a directory in no fixed order, so the names are compared as a set.
  std::set<std::string> found;
  // 0 means that name holds a match and 6 that there are no more.
  while (rc == 0) {
    found.insert(name);
    rc = ZHostSystem::FindNext(s, "CFG", name);
  }
  EXPECT_EQ(rc, 6);
  ZHostSystem::FindClose(s);
  EXPECT_EQ(found, (std::set<std::string>{"a.cfg", "b.CfG", ".cfg"}));

  // An absent directory gives no search handle and the same code 6, so there is nothing to close.
  EXPECT_EQ(ZHostSystem::FindFirst((dir + "/missing").c_str(), "cfg", name, &rc), nullptr);
  EXPECT_EQ(rc, 6);
  EXPECT_EQ(ZHostSystem::FindNext(nullptr, "cfg", name), 6);
}

// "." and ".." are refused even for an empty extension, whereas "x." has an empty extension and
// matches it. A name without a dot has no extension at all.
TEST(HostFiles, ExtensionCompare) {
  struct Case {
    const char* name;
    const char* ext;
    bool match;
  } cases[] = {
      {"a.cfg", "cfg", true}, {"A.CFG", "cfg", true}, {".", "", false},
      {"..", "", false},      {"noext", "noext", false}, {"x.tar.gz", "gz", true},
      {"x.tar.gz", "tar", false}, {"x.", "", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZHostSystem::ExtensionCompare(c.name, c.ext), c.match) << c.name;
}

TEST(HostFiles, ReadLineTurnsCrLfIntoLfAndKeepsLastLine) {
  std::string path = RootPath("/tmp/lines.txt");
  WriteFile(path, "one\r\ntwo\nlast");
  FILE* f = fopen(path.c_str(), "r");
  char buf[32];
  ASSERT_NE(ZHostSystem::ReadLine(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "one\n");
  ASSERT_NE(ZHostSystem::ReadLine(buf, sizeof buf, f), nullptr);
  EXPECT_STREQ(buf, "two\n");
  ASSERT_NE(ZHostSystem::ReadLine(buf, sizeof buf, f), nullptr);
  // The last line comes back without a line feed, as the file has none there; the null pointer
  // follows only on the next call.
  EXPECT_STREQ(buf, "last");
  EXPECT_EQ(ZHostSystem::ReadLine(buf, sizeof buf, f), nullptr);
  fclose(f);
}

TEST(HostFiles, ReadLineDropsTheTailOfAnOverLongLine) {
  std::string path = RootPath("/tmp/long.txt");
  // Buffer of 6: lines of up to 4 characters and their line feed fit.
  WriteFile(path, "abcd\nabcde\nabcdefgh\nab\r\nabcd\r\nxyz");
  FILE* f = fopen(path.c_str(), "r");
  char buf[6];
  // Starts as true, so the first row also proves that ReadLine clears the flag for a line that
  // fits.
  bool over = true;
  struct Want {
    const char* text;
    // "abcde" fills the five usable characters and leaves no room for its line feed, so it counts
    // as over-long. "abcd" with CR LF fits, since the CR is dropped.
    bool over;
  } wants[] = {{"abcd\n", false}, {"abcde", true}, {"abcde", true},
               {"ab\n", false},   {"abcd\n", false}, {"xyz", false}};
  for (const Want& w : wants) {
    ASSERT_NE(ZHostSystem::ReadLine(buf, sizeof buf, f, &over), nullptr) << w.text;
    EXPECT_STREQ(buf, w.text);
    EXPECT_EQ(over, w.over) << w.text;
  }
  EXPECT_EQ(ZHostSystem::ReadLine(buf, sizeof buf, f, &over), nullptr);
  fclose(f);
}

TEST(HostFiles, SharedFileTruncateAndRemove) {
  std::string path = RootPath("/var/log/shared.log");
  FILE* f = ZHostSystem::OpenSharedFile(path.c_str());
  ASSERT_NE(f, nullptr);
  fputs("0123456789", f);
  fclose(f);
  // Keeps the first four bytes. On the absent file further down the same call gives -1, while a
  // second removal gives 1.
  EXPECT_EQ(ZHostSystem::FileTruncate(path.c_str(), 4), 0);
  EXPECT_EQ(tarvo_test::ReadFile(path), "0123");
  EXPECT_EQ(ZHostSystem::RemoveFile(path.c_str()), 0);
  EXPECT_EQ(ZHostSystem::RemoveFile(path.c_str()), 1);
  EXPECT_EQ(ZHostSystem::FileTruncate(path.c_str(), 4), -1);
}

TEST(HostText, NumbersAndComparison) {
  EXPECT_EQ(ZHostSystem::AtoI("  -42x"), -42);
  EXPECT_EQ(ZHostSystem::AtoI("x"), 0);
  EXPECT_EQ(ZHostSystem::StriCmp("ABC", "abc"), 0);
  EXPECT_LT(ZHostSystem::StriCmp("abc", "abd"), 0);
  // Twelve bytes hold the longest 32-bit number, "-2147483648", and its terminator.
  char buf[12];
  EXPECT_STREQ(ZHostSystem::ItoA(123456789, buf, sizeof buf), "123456789");
  EXPECT_STREQ(ZHostSystem::ItoA(-99999999, buf, sizeof buf), "-99999999");
  char small[5];
  // The fill makes a missing terminator visible, as fresh memory might happen to contain a zero.
  memset(small, 'x', sizeof small);
  EXPECT_STREQ(ZHostSystem::ItoA(123456, small, sizeof small), "1234");  // cut, terminated
}

TEST(HostProcess, ExeNameIsTheFileNameAlone) {
  char buf[256];
  ASSERT_EQ(ZHostSystem::GetExeName(buf, sizeof buf), 1);
  // The name of the test executable itself: building it under another name breaks this test.
  EXPECT_STREQ(buf, "base_host_test");
  char tiny[5];
  ASSERT_EQ(ZHostSystem::GetExeName(tiny, sizeof tiny), 1);
  EXPECT_LE(strlen(tiny), 4u);  // the link is cut before its name is taken
  EXPECT_EQ(ZHostSystem::GetCurrentProcId(), (unsigned long long)getpid());
}

TEST(HostProcess, ExternalMemoryIsReadOnly) {
  const char secret[] = "in this process";
  // The process opens itself, so the result can be compared with its own memory.
  void* p = ZHostSystem::OpenExternalProcess(ZHostSystem::GetCurrentProcId());
  char buf[sizeof secret] = {};
  unsigned long done = 0;
  EXPECT_EQ(ZHostSystem::ReadExternalMemory(p, (void*)secret, buf, sizeof buf, &done), 1);
  EXPECT_EQ(done, sizeof secret);
  EXPECT_STREQ(buf, secret);
  char other[] = "xxxx";
  // Writing is refused with 0, and the target must stay unchanged although it is ordinary writable
  // memory.
  EXPECT_EQ(ZHostSystem::WriteExternalMemory(p, other, (void*)"yyyy", 4, &done), 0);
  EXPECT_STREQ(other, "xxxx");
  EXPECT_EQ(ZHostSystem::CloseExternalProcess(p), 0);

  // Linux gives out no process ids this high, so no such process exists; the failure is looked for
  // in the read.
  void* none = ZHostSystem::OpenExternalProcess(999999999ULL);
  EXPECT_EQ(ZHostSystem::ReadExternalMemory(none, (void*)secret, buf, 4, &done), 0);
  ZHostSystem::CloseExternalProcess(none);
}

TEST(HostLibraries, LoadReportsTheLoaderText) {
  char* error = nullptr;
  EXPECT_EQ(ZHostSystem::LoadDllLibrary("no-such-library.so", &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(strstr(error, "no-such-library.so"), nullptr);
  // Callers who do not want the loader's text may pass null for it.
  void* libc = ZHostSystem::LoadDllLibrary("libc.so.6", nullptr);
  ASSERT_NE(libc, nullptr);
  EXPECT_NE(ZHostSystem::GetDllProcAddress(libc, "strlen"), nullptr);
  EXPECT_EQ(ZHostSystem::GetDllProcAddress(libc, "no_such_function_here"), nullptr);
}

TEST(HostRunState, FollowsTheDaemonsSemaphoreSet) {
  // No key file yet: not running.
  EXPECT_FALSE(ZHostSystem::TestRunOnce());
  {
    tarvo_test::RunStateHolder daemon;
    EXPECT_TRUE(ZHostSystem::TestRunOnce());
    daemon.Stop();
    // The set stays, its value back at 0 through the undo.
    EXPECT_FALSE(ZHostSystem::TestRunOnce());
  }
  // The daemon's semaphore set still exists at this point and does not keep the guard from being
  // taken.
  EXPECT_EQ(ZHostSystem::CreateRunOnce(), 1);
  ZHostSystem::ReleaseRunOnce();
}

namespace {

// A child that takes the boards' guard, says 'h' (or 'n' when refused) on
// the pipe, then waits for its own end.
pid_t GuardHolder(int* said) {
  // The pipe makes the parent wait until the child has tried for the guard, so the test does not
  // race with it.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const char c = ZHostSystem::CreateRunOnce() == 1 ? 'h' : 'n';
    if (write(fds[1], &c, 1) != 1) _exit(1);
    // Stays alive, and so keeps the guard, until the test kills it.
    pause();
    _exit(0);
  }
  // With the parent's own writing end closed, a child that dies silently ends the read below
  // instead of leaving it blocked.
  close(fds[1]);
  *said = 0;
  char c = 0;
  if (pid > 0 && read(fds[0], &c, 1) == 1) *said = c;
  close(fds[0]);
  return pid;
}

}  // namespace

TEST(HostBoardsOwner, TheGuardNamesItsHolderAndGoesWithIt) {
  int said = 0;
  const pid_t holder = GuardHolder(&said);
  ASSERT_GT(holder, 0);
  ASSERT_EQ(said, 'h');
  ZHostSystem::Holder who;
  std::string error;
  // 0 means that someone else has the guard, and who then names the holder.
  EXPECT_EQ(ZHostSystem::CreateRunOnce(&who, &error), 0) << error;
  EXPECT_EQ(who.pid, holder);
  // The child is a fork without an exec, so it bears the test program's own name.
  EXPECT_EQ(who.name, program_invocation_short_name);
  ZHostSystem::Holder asked;
  EXPECT_TRUE(ZHostSystem::RunOnceHolder(&asked));
  EXPECT_EQ(asked.pid, holder);
  // The kernel lets go of a killed holder's guard; the file stays.
  kill(holder, SIGKILL);
  int status = 0;
  // Waiting for the child ensures that it is gone and its guard released before the next question.
  waitpid(holder, &status, 0);
  EXPECT_FALSE(ZHostSystem::RunOnceHolder(&asked));
  EXPECT_EQ(ZHostSystem::CreateRunOnce(&who, &error), 1) << error;
  EXPECT_EQ(ZHostSystem::CreateRunOnce(&who, &error), 1) << "held already";
  // The file holds the process id, a blank, the program name and a line feed; the new holder has
  // replaced the killed one's entry.
  EXPECT_EQ(tarvo_test::ReadFile(ZHostSystem::RunOncePath()),
            std::to_string(getpid()) + " " + program_invocation_short_name + "\n");
  // Whoever holds it does not ask who does.
  EXPECT_FALSE(ZHostSystem::RunOnceHolder(&asked));
  ZHostSystem::ReleaseRunOnce();
  EXPECT_TRUE(tarvo_test::FileExists(ZHostSystem::RunOncePath()));
  said = 0;
  // The file left behind does not stop the next process from taking the guard.
  const pid_t next = GuardHolder(&said);
  ASSERT_GT(next, 0);
  EXPECT_EQ(said, 'h');
  kill(next, SIGKILL);
  waitpid(next, &status, 0);
}

TEST(HostBoardsOwner, OtherUsersLearnTheHolderButCannotHold) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The other user has to pass through the test root to reach the guard's file.
  chmod(tarvo_test::Root().c_str(), 0755);
  // The strictest mask for others: had the modes been left to it, the folder would end up as 0700
  // and the file as 0600.
  const mode_t mask = umask(077);
  std::string error;
  ASSERT_EQ(ZHostSystem::CreateRunOnce(nullptr, &error), 1) << error;
  umask(mask);
  // Made whatever the mask: folders everybody may enter, a file everybody may read.
  struct stat st;
  ASSERT_EQ(stat(tarvo_test::RootPath("/run/tarvo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(ZHostSystem::RunOncePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // What CreateRunOnce tells a process of user nobody.
  auto asOther = [] {
    int fds[2];
    if (pipe(fds) != 0) return std::string("pipe");
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      // The copy of this process' hold is not this child's.
      ZHostSystem::ReleaseRunOnce();
      std::string out = "setresuid";
      // The group goes first, since a process that has given up root may no longer change it.
      if (setresgid(65534, 65534, 65534) == 0 && setresuid(65534, 65534, 65534) == 0) {
        ZHostSystem::Holder who;
        std::string why;
        const int r = ZHostSystem::CreateRunOnce(&who, &why);
        if (r == 0) out = "held by " + std::to_string(who.pid) + " " + who.name;
        else if (r < 0) out = "error " + why;
        else out = "took it";
      }
      if (write(fds[1], out.data(), out.size()) < 0) _exit(1);
      _exit(0);
    }
    // As long as the parent kept a writing end open, the read loop below would never see the end
    // of the data.
    close(fds[1]);
    std::string out;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
  };
  EXPECT_EQ(asOther(), "held by " + std::to_string(getpid()) + " " + program_invocation_short_name);
  ZHostSystem::ReleaseRunOnce();
  const std::string free = asOther();
  // The other user may read the file but not open it for writing, so even a free guard cannot be
  // taken. The search from position 0 tests for a prefix, as more text may follow.
  EXPECT_EQ(free.rfind("error " + ZHostSystem::RunOncePath() + ": Permission denied", 0), 0u) << free;
}

TEST(HostRunState, ForeignSetCountsAsAbsent) {
  // The semaphore key is derived from an existing file, so the file is created first.
  std::string key = RootPath("/usr/sbin/zserver-daemon");
  WriteFile(key, "");
  chmod(key.c_str(), 0644);
  chmod(tarvo_test::Root().c_str(), 0755);  // the other user reaches the key file
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (getuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(3);
    // Same file and same number 66 as the daemon's set, so both arrive at the same key.
    int id = semget(ftok(key.c_str(), 66), 1, IPC_CREAT | 0644);
    if (id < 0) _exit(1);
    // Without the undo flag the value stays 1 after the child has ended. The set thus looks like a
    // running daemon, and its owner alone tells the difference.
    sembuf op{0, 1, 0};
    _exit(semop(id, &op, 1) == 0 ? 0 : 2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  // Without root the child kept the same user, and the set would not be foreign.
  if (getuid() != 0) GTEST_SKIP() << "needs root to create a foreign set";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(ZHostSystem::TestRunOnce());
  std::string error;
  // Asking to create does not help: a foreign set under the key is refused and left alone.
  EXPECT_EQ(ZHostSystem::OpenSemaphoreSet("/usr/sbin/zserver-daemon", 66, 1, true, 0644, &error),
            -1);
  EXPECT_NE(error.find("belongs to another user"), std::string::npos) << error;
}

TEST(HostRunState, CreatedSetsGetTheirMode) {
  std::string key = RootPath("/usr/lib/libq9r.so");
  WriteFile(key, "");
  std::string error;
  // Asked to create, with a mode that shuts out group and others; the kernel's own record is read
  // below to confirm it.
  int id = ZHostSystem::OpenSemaphoreSet("/usr/lib/libq9r.so", 55, 1, true, 0600, &error);
  ASSERT_GE(id, 0) << error;
  semid_ds ds;
  ASSERT_EQ(semctl(id, 0, IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
  // Opening without creating finds the same set and returns the same id.
  EXPECT_EQ(ZHostSystem::OpenSemaphoreSet("/usr/lib/libq9r.so", 55, 1, false, 0, &error), id);
  // No key can be derived from an absent file, so this fails before any set is looked for.
  EXPECT_EQ(ZHostSystem::OpenSemaphoreSet("/usr/lib/missing.so", 55, 1, false, 0, &error), -1);
  EXPECT_NE(error.find("cannot form the key"), std::string::npos);
}
