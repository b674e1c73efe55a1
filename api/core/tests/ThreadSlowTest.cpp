// Start-up waits that run out ("DSP is not responding."), the stop of an
// interface whose thread hangs, and the process exit on an interrupt-kind
// thread error.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include "StartupFixture.h"
#include "ZHostSystem.h"

using namespace startup_test;

namespace {

// Code and text of the ZException the start raised, or (-1, "").
std::pair<int, std::string> StartFailure(const std::function<void()>& start) {
  try {
    start();
  } catch (ZException* e) {
    std::pair<int, std::string> out(e->GetCode(), e->GetMessage());
    delete e;
    return out;
  }
  return {-1, ""};
}

class SilentBootTest : public StartupTest, public ::testing::WithParamInterface<const char*> {};

// 9030: the boot interrupt is withheld; 8311: the ready block is.
TEST_P(SilentBootTest, InterruptKindBootNeverSignalled) {
  WriteDescriptor("zint.dat", zctInterrupt, "");
  Build(Board(0, GetParam(), false, 1) + "silent_boot = 1\n");
  auto failure = StartFailure([&] { Start(0, "zint.dat"); });
  EXPECT_EQ(6, failure.first);
  EXPECT_EQ("DSP is not responding.", failure.second);
}

INSTANTIATE_TEST_SUITE_P(Chip, SilentBootTest, ::testing::Values("9030", "8311"));

TEST_F(StartupTest, PollingKindBehindADeviceThatNeverOperates) {
  WriteDescriptor("zpoll.dat", zctPolling, "");
  Build(Board(0, "9030", true, 1) + Board(1, "9030", false, 2));
  Start(0, "zpoll.dat")->Halt();
  // The manager's walk stops at device 0: device 1 is never exchanged.
  auto failure = StartFailure([&] { Start(1, "zpoll.dat"); });
  EXPECT_EQ(6, failure.first);
  EXPECT_EQ("DSP is not responding.", failure.second);
}

std::atomic<bool> hung{false};
int HangingCallback(int, Q9R_EVENT*) {
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  hung.store(true);
  for (;;) pause();
}

TEST_F(StartupTest, StopWithAHungDispatchThread) {
  keepHub = true;
  WriteDescriptor("zint.dat", zctInterrupt, "");
  Build(Board(0, "9030", true, 1));
  StartupDevice* d = Start(0, "zint.dat");
  Monitor->SetEventCallback(HangingCallback);
  ASSERT_EQ(zsSuccess, Seize(d, 0));
  for (int i = 0; i < 1000 && !hung.load(); ++i) ZHostSystem::Delay(10);
  ASSERT_TRUE(hung.load());
  const auto start = std::chrono::steady_clock::now();
  Shutdown();  // returns once the wait for the threads ran out
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_GE(ms.count(), 33 * 125 - 200);
}

class InterruptDeathTest : public StartupTest {};

TEST_F(InterruptDeathTest, ThreadErrorIsReportedThenEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WriteDescriptor("zint.dat", zctInterrupt, "");
  EXPECT_EXIT(
      {
        Build(Board(0, "9030", true, 1));
        Start(0, "zint.dat");
        emu->Core().WithMailbox(0, [](zemu::MailboxEngine& m) { m.Faults().notReady = 1000; });
        for (;;) ZHostSystem::Delay(100);
      },
      ::testing::ExitedWithCode(1), "EV_INTERNAL_FAIL 3: DSP fail, hand shake not acknowledged\\.");
}

}  // namespace
