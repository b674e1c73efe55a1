// Reload of zlog.cfg across processes: the System V set keyed by the
// installed library, the reload mutex and its recovery, stopping the thread.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <unistd.h>

#include "LogTestUtil.h"
#include "TestSupport.h"
#include "ZLogger.h"
#include "ZHostSystem.h"

using namespace logtest;
using tarvo_test::BuildProgram;
using tarvo_test::Child;
using tarvo_test::ReadFile;
using tarvo_test::RootPath;
using tarvo_test::WriteFile;

namespace {

std::string ZlogLog() { return LogRoot() + "/zlog.log"; }
std::string DayFile(const std::string& name) {
  const std::string day = Today();
  return LogRoot() + "/" + day + "/" + day + "/" + name + ".log";
}
const char kStarted[] = "Reload config thread started";

void InstallKeyFile() { WriteFile(RootPath("/usr/lib/libq9r.so"), ""); }

// Waits until semctl(set, 0, cmd) gives value.
bool WaitForSet(int set, int cmd, int value, int ms) {
  unsigned start = ZHostSystem::GetTick();
  while (semctl(set, 0, cmd) != value) {
    if ((int)(ZHostSystem::GetTick() - start) > ms) return false;
    ZHostSystem::Delay(5);
  }
  return true;
}

}  // namespace

TEST(LogReload, OneRequestReloadsEveryProcess) {
  InstallKeyFile();
  WriteFile(RootPath("/etc/tarvo/config/zlog.cfg"), "[Q9R]\nValue=false\n");
  ZLogger log(zlsQ9R, -1, "", "main", 0);
  log.Info("main up");
  EXPECT_EQ(ZLogger::GetConfig(zlsQ9R), 0);
  Child helper({BuildProgram("zlog-helper"), "log", "helper"});
  ASSERT_TRUE(helper.WaitForOutput("ready"));
  // Both threads past their first 5 s.
  ASSERT_TRUE(WaitForText(ZlogLog(), kStarted, 20000, 2)) << ReadOr(ZlogLog());

  WriteFile(RootPath("/etc/tarvo/config/zlog.cfg"), "[Q9R]\nValue=true\n");
  ZLogger::ReloadConfig();
  const std::string helperFile = DayFile("helper." + std::to_string(helper.Pid()));
  EXPECT_TRUE(WaitForText(DayFile("main"), "***** CHECKPOINT 1 *****", 10000));
  EXPECT_TRUE(WaitForText(helperFile, "***** CHECKPOINT 1 *****", 10000)) << ReadOr(helperFile);
  EXPECT_EQ(ZLogger::GetConfig(zlsQ9R), ~31) << "on, with every option key missing";

  // A second request: the set was raised again by whichever came back first.
  ZLogger::ReloadConfig();
  EXPECT_TRUE(WaitForText(DayFile("main"), "***** CHECKPOINT 2 *****", 10000));
  EXPECT_TRUE(WaitForText(helperFile, "***** CHECKPOINT 2 *****", 10000));
}

// A process out of its wait while the set is at 0 (stopped here, as a
// loaded machine may hold it between two timed waits) reloads all the same
// after another process has raised the set again.
TEST(LogReload, AProcessOutOfItsWaitStillReloads) {
  InstallKeyFile();
  ZLogger log(zlsQ9R, -1, "", "main", 0);
  log.Info("main up");
  Child helper({BuildProgram("zlog-helper"), "log", "helper"});
  ASSERT_TRUE(helper.WaitForOutput("ready"));
  ASSERT_TRUE(WaitForText(ZlogLog(), kStarted, 20000, 2));
  std::string error;
  const int set = ZHostSystem::OpenSemaphoreSet("/usr/lib/libq9r.so", 55, 1, false, 0, &error);
  ASSERT_GE(set, 0) << error;
  ASSERT_TRUE(WaitForSet(set, GETZCNT, 2, 20000));
  helper.Kill(SIGSTOP);
  ASSERT_TRUE(WaitForSet(set, GETZCNT, 1, 10000)) << "the helper has left its wait";
  ZLogger::ReloadConfig();
  EXPECT_TRUE(WaitForText(DayFile("main"), "***** CHECKPOINT 1 *****", 10000));
  EXPECT_TRUE(WaitForSet(set, GETVAL, 1, 10000)) << "raised again by main";
  helper.Kill(SIGCONT);
  const std::string helperFile = DayFile("helper." + std::to_string(helper.Pid()));
  EXPECT_TRUE(WaitForText(helperFile, "***** CHECKPOINT 1 *****", 10000)) << ReadOr(helperFile);
  // The next request reaches both again.
  ZLogger::ReloadConfig();
  EXPECT_TRUE(WaitForText(helperFile, "***** CHECKPOINT 2 *****", 10000));
  EXPECT_TRUE(WaitForText(DayFile("main"), "***** CHECKPOINT 2 *****", 10000));
}

TEST(LogReload, MutexHeldByARunningProcessTimesOut) {
  InstallKeyFile();
  ZLogger log(zlsQ9R, -1, "", "main", 0);
  log.Info("up");
  ASSERT_TRUE(WaitForText(ZlogLog(), kStarted, 20000));
  sem_t* mutex = sem_open(ZLogManager::kReloadMutexName, 0);
  ASSERT_NE(mutex, SEM_FAILED);
  ASSERT_EQ(sem_wait(mutex), 0);
  // Recorded as its holder, the way the reload thread records itself.
  int fd = shm_open(ZLogManager::kReloadOwnerName, O_RDWR, 0);
  ASSERT_GE(fd, 0);
  int* owner = static_cast<int*>(mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  ASSERT_NE(owner, MAP_FAILED);
  __atomic_store_n(owner, (int)getpid(), __ATOMIC_SEQ_CST);

  ZLogger::ReloadConfig();
  EXPECT_TRUE(WaitForText(ZlogLog(), "Time out on reload config mutex. Config not reloaded.", 20000));
  EXPECT_EQ(ReadFile(DayFile("main")).find("CHECKPOINT"), std::string::npos);

  __atomic_store_n(owner, 0, __ATOMIC_SEQ_CST);
  sem_post(mutex);
  ZLogger::ReloadConfig();
  EXPECT_TRUE(WaitForText(DayFile("main"), "***** CHECKPOINT 1 *****", 5000));
  munmap(owner, sizeof(int));
  sem_close(mutex);
}

TEST(LogReload, MutexLeftByAKilledProcessIsTakenOver) {
  InstallKeyFile();
  {
    Child grab({BuildProgram("zlog-helper"), "grab"});
    ASSERT_TRUE(grab.WaitForOutput("ready"));
    grab.Kill(9);
    grab.Wait();
  }
  ZLogger log(zlsQ9R, -1, "", "main", 0);
  log.Info("up");
  Child helper({BuildProgram("zlog-helper"), "log", "helper"});
  ASSERT_TRUE(helper.WaitForOutput("ready"));
  ASSERT_TRUE(WaitForText(ZlogLog(), kStarted, 20000, 2));
  ZLogger::ReloadConfig();
  // One of the two takes the mutex over; the other waits for its release.
  const std::string helperFile = DayFile("helper." + std::to_string(helper.Pid()));
  EXPECT_TRUE(WaitForText(DayFile("main"), "***** CHECKPOINT 1 *****", 20000));
  EXPECT_TRUE(WaitForText(helperFile, "***** CHECKPOINT 1 *****", 20000)) << ReadOr(ZlogLog());
  EXPECT_EQ(Count(ReadFile(ZlogLog()), "Reload config mutex left by a process that no longer runs"), 1u);
  EXPECT_EQ(ReadFile(ZlogLog()).find("Time out on reload config mutex"), std::string::npos);
  // The mutex works normally again.
  unsigned start = ZHostSystem::GetTick();
  ZLogger::ReloadConfig();
  EXPECT_TRUE(WaitForText(DayFile("main"), "***** CHECKPOINT 2 *****", 5000));
  EXPECT_LT(ZHostSystem::GetTick() - start, 5000u);
}

TEST(LogReload, WithoutTheKeyFileNoReload) {
  ZLogger log(zlsQ9R, -1, "", "main", 0);
  ZLogger::ReloadConfig();  // first 5 s: no set yet
  EXPECT_EQ(Count(ReadFile(ZlogLog()), "Could not open reload config event, config not reloaded."),
            1u);
  ASSERT_TRUE(WaitForText(ZlogLog(), "Could not create reload config event. Reload is not possible: ",
                          20000));
  ZLogger::ReloadConfig();
  EXPECT_EQ(Count(ReadFile(ZlogLog()), "Could not open reload config event, config not reloaded."),
            2u);
  EXPECT_EQ(ReadFile(ZlogLog()).find(kStarted), std::string::npos);
}

TEST(LogReload, StoppingTheParkedThreadWakesNoOtherProcess) {
  InstallKeyFile();
  ZLogger log(zlsQ9R, -1, "", "main", 0);
  Child helper({BuildProgram("zlog-helper"), "log", "helper"});
  ASSERT_TRUE(helper.WaitForOutput("ready"));
  ASSERT_TRUE(WaitForText(ZlogLog(), kStarted, 20000, 2));
  unsigned start = ZHostSystem::GetTick();
  EXPECT_TRUE(ZLogManager::StopReloadConfigThread(5000));
  EXPECT_LT(ZHostSystem::GetTick() - start, 1000u);
  EXPECT_TRUE(WaitForText(ZlogLog(), "Exiting reload config thread.", 2000));
  ZHostSystem::Delay(500);
  const std::string helperFile = DayFile("helper." + std::to_string(helper.Pid()));
  EXPECT_EQ(ReadFile(helperFile).find("CHECKPOINT"), std::string::npos);

  // Started again, it parks again and serves requests.
  ZLogManager::EarlyStartReloadConfigThread();
  ASSERT_TRUE(WaitForText(ZlogLog(), kStarted, 20000, 3));
  ZLogger::ReloadConfig();
  EXPECT_TRUE(WaitForText(helperFile, "***** CHECKPOINT 1 *****", 10000));
}

// A library with its own copy of the logging code is unloaded while its
// reload thread is parked: unloading waits for the thread's end.
TEST(LogReload, UnloadWaitsForTheThread) {
  InstallKeyFile();
  void* lib = dlopen("libzlog-unload.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto start = reinterpret_cast<void (*)()>(dlsym(lib, "zlog_unload_start"));
  ASSERT_NE(start, nullptr);
  start();
  ASSERT_TRUE(WaitForText(ZlogLog(), kStarted, 20000));
  unsigned before = ZHostSystem::GetTick();
  ASSERT_EQ(dlclose(lib), 0);
  EXPECT_LT(ZHostSystem::GetTick() - before, 1000u);
  EXPECT_TRUE(WaitForText(ZlogLog(), "Exiting reload config thread.", 100));
  ZHostSystem::Delay(300);  // a thread left behind would crash by now
}
