// The device list's start sequence and the three thread models against
// emulated boards: descriptor commands, event delivery, the shared polling
// manager, forced uploads and the descriptor's error cases.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "StartupFixture.h"
#include "ZHostSystem.h"

using namespace startup_test;

namespace {

const std::string kCommands = ">A0B01\n>B0302\n";

class ThreadModelTest : public StartupTest, public ::testing::WithParamInterface<int> {};

TEST_P(ThreadModelTest, StartSequenceCommandsEventsAndStop) {
  const int type = GetParam();
  WriteDescriptor("zthreads.dat", type, kCommands);
  Build(Board(0, "9030", true, 4711));
  StartupDevice* d = Start(0, "zthreads.dat");
  EXPECT_EQ(1, d->initializeChannels.load());
  EXPECT_EQ(0, d->uploads.load());
  EXPECT_TRUE(d->IsOperating());
  EXPECT_STREQ("4711", d->GetName());
  const int kinds[] = {zikInterrupt, zikPolling, zikDevicePolling};
  for (int i = 0; i < 2; ++i) EXPECT_EQ(kinds[type], d->Intf(i)->GetKind());
  if (type == zctPolling) {
    EXPECT_NE(nullptr, ZPollingInterface::PollingManager);
    EXPECT_EQ(2, ZPollingInterface::PollingCount);
  }
  if (type == zctInterrupt) {
    EXPECT_EQ(d, list->GetTimerSource());
  }

  // The descriptor's command lines reach the board, one message each.
  for (int i = 0; i < 200 && (emu->Lines("DSP A ", "message 0B 01").empty() || emu->Lines("DSP B ", "message 03 02").empty()); ++i)
    ZHostSystem::Delay(10);
  EXPECT_EQ(1u, emu->Lines("DSP A ", "message 0B 01").size());
  EXPECT_EQ(1u, emu->Lines("DSP B ", "message 03 02").size());

  // A seize answered by the board reaches the callback without any help.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(zsSuccess, Seize(d, 3));
  std::vector<Arrival> got = WaitArrivals(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(3, got[0].object);
  EXPECT_EQ(9, got[0].code);  // EV_SEIZE_SUCCESS
  // Bounds of the models (100 ms pulse, 32 ms pulse, woken dispatch) with
  // a wide margin for a loaded machine.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(got[0].at - sent).count(), 3000);

  // Timer ticks ride on the loops.
  for (int i = 0; i < 100 && d->timers.load() == 0; ++i) ZHostSystem::Delay(10);
  EXPECT_GT(d->timers.load(), 0);

  Shutdown();
  EXPECT_EQ(nullptr, ZPollingInterface::PollingManager);
  EXPECT_EQ(0, ZPollingInterface::PollingCount);
  EXPECT_EQ(0, ZDevPollingInterface::InterfaceCount);
  EXPECT_EQ(nullptr, ZDevPollingInterface::ThreadEvent);
}

INSTANTIATE_TEST_SUITE_P(CommunicationType, ThreadModelTest, ::testing::Values(0, 1, 2));

// A configuration that clears started while it is sent (as the E1
// devices' does) and outlasts several dispatcher pulses: the polling kinds'
// event dispatcher keeps running, and later events reach the callback.
class SlowConfigTest : public StartupTest, public ::testing::WithParamInterface<int> {};

TEST_P(SlowConfigTest, EventsStillReachTheCallback) {
  WriteDescriptor("zslowcfg.dat", GetParam(), "");
  Build(Board(0, "9030", true, 4711));
  StartupDevice* d = Start(0, "zslowcfg.dat", 400);
  EXPECT_TRUE(d->IsStarted());
  EXPECT_FALSE(Monitor->GetEventDispatcher().HasEnded());
  ASSERT_EQ(zsSuccess, Seize(d, 3));
  std::vector<Arrival> got = WaitArrivals(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(3, got[0].object);
  EXPECT_EQ(9, got[0].code);  // EV_SEIZE_SUCCESS
  Shutdown();
  EXPECT_TRUE(Monitor->GetEventDispatcher().HasEnded());
}

INSTANTIATE_TEST_SUITE_P(PollingKinds, SlowConfigTest, ::testing::Values(zctPolling, zctDevicePolling));

TEST_F(StartupTest, TwoPollingDevicesShareOneManager) {
  WriteDescriptor("zpoll.dat", zctPolling, "");
  Build(Board(0, "9030", true, 100) + Board(1, "9030", true, 200));
  StartupDevice* a = Start(0, "zpoll.dat");
  ZPollingManager* manager = ZPollingInterface::PollingManager;
  ASSERT_NE(nullptr, manager);
  StartupDevice* b = Start(1, "zpoll.dat");
  EXPECT_EQ(manager, ZPollingInterface::PollingManager);
  EXPECT_EQ(4, ZPollingInterface::PollingCount);
  EXPECT_STREQ("200", b->GetName());

  ASSERT_EQ(zsSuccess, Seize(a, 1));
  ASSERT_EQ(zsSuccess, Seize(b, 2));
  std::vector<Arrival> got = WaitArrivals(2);
  ASSERT_EQ(2u, got.size());
  for (const Arrival& e : got) EXPECT_EQ(e.device == 0 ? 1 : 2, e.object);

  // Stopping the first leaves the manager running; the second stops it.
  a->Stop();
  EXPECT_EQ(manager, ZPollingInterface::PollingManager);
  EXPECT_EQ(2, ZPollingInterface::PollingCount);
  Q9R::Finished.store(true);  // as the API stop does first
  b->Stop();
  EXPECT_EQ(nullptr, ZPollingInterface::PollingManager);
}

TEST_F(StartupTest, ForcedUploadOfAPreloadedBoard) {
  WriteDescriptor("zpoll.dat", zctPolling, "");
  Build(Board(0, "9030", true, 1) + Board(1, "9030", true, 2));
  StartupDevice* kept = Start(0, "zpoll.dat");
  EXPECT_EQ(0, kept->uploads.load());
  EXPECT_TRUE(emu->Lines("started image").empty());
  Q9R::SetGlobalParam(zgpInitBoot, 1);
  StartupDevice* forced = Start(1, "zpoll.dat");
  EXPECT_EQ(1, forced->uploads.load());
  EXPECT_EQ(1u, emu->Lines("zpci9030_1: DSP A started image").size());
  EXPECT_EQ(1u, emu->Lines("zpci9030_1: DSP B started image").size());
  EXPECT_TRUE(forced->IsOperating());
}

TEST_F(StartupTest, UploadThenInterruptKindWaitsForTheBoot) {
  WriteDescriptor("zint.dat", zctInterrupt, "");
  Build(Board(0, "9030", false, 9) + Board(1, "8311", false, 10));
  StartupDevice* a = Start(0, "zint.dat");
  StartupDevice* b = Start(1, "zint.dat");
  EXPECT_EQ(1, a->uploads.load());
  EXPECT_EQ(1, b->uploads.load());
  ASSERT_EQ(zsSuccess, Seize(b, 0));
  std::vector<Arrival> got = WaitArrivals(1);
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(1, got[0].device);
  // The first interrupt-kind device stays the timer source.
  EXPECT_EQ(a, list->GetTimerSource());
}

TEST_F(StartupTest, DescriptorErrors) {
  struct Case {
    const char* extra;
    int communicationType;
    const char* text;  // null: starts
  } cases[] = {
      {">C0B01\n", 1, "Invalid dsp identifier in a command of the hardware descriptor file."},
      {">A0B1\n", 1, "Invalid command in hardware descriptor file."},
      {">A0G01\n", 1, "Invalid command in hardware descriptor file."},
      {">A\n", 1, nullptr},
      {"", 7, nullptr},
      {">A44\n", 1, nullptr},
  };
  const int n = sizeof cases / sizeof cases[0];
  std::string boards;
  for (int i = 0; i < n; ++i) boards += Board(i, "9030", true, 10 + i);
  Build(boards);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    const std::string name = "zcase" + std::to_string(i) + ".dat";
    WriteDescriptor(name, cases[i].communicationType, cases[i].extra);
    std::string text;
    int device = -1, code = -1;
    try {
      Start(i, name);
    } catch (ZException* e) {
      text = e->GetMessage();
      device = e->GetDevice();
      code = e->GetCode();
      delete e;
    }
    if (cases[i].text) {
      EXPECT_EQ(cases[i].text, text);
      EXPECT_EQ(i, device);
      EXPECT_EQ(6, code);
    } else {
      EXPECT_EQ("", text);
    }
  }
  // CommunicationType 7 is the interrupt kind.
  EXPECT_EQ(zikInterrupt, Dev(4)->Intf(0)->GetKind());
  // A marker and letter alone send nothing to DSP A; with a byte they send
  // it, once, when the polling manager's exchange takes it. The manager
  // serves every device, so board 3's queue has been taken by then too.
  const auto sent = [&](int board, const std::string& what) {
    return emu->Lines("zpci9030_" + std::to_string(board) + ": ", "DSP A " + what).size();
  };
  for (int i = 0; i < 1000 && sent(5, "message 44") == 0; ++i) ZHostSystem::Delay(10);
  EXPECT_EQ(1u, sent(5, "message 44"));
  EXPECT_EQ(0, Dev(5)->Intf(0)->GetQueuedBytes());
  EXPECT_EQ(0u, sent(3, "message"));
  EXPECT_EQ(0u, sent(3, "unknown message"));
  EXPECT_EQ(0, Dev(3)->Intf(0)->GetQueuedBytes());
}

TEST_F(StartupTest, MissingDescriptorOrStatusSize) {
  Build(Board(0, "9030", true, 1) + Board(1, "9030", true, 2));
  std::string text = tarvo_test::ReadFile(DataDir() + "z2e1475.dat");
  const std::string key = "MaxIntfStatusSize=80\n";
  text.erase(text.find(key), key.size());
  tarvo_test::WriteFile(DataDir() + "znosize.dat", text);
  for (int i = 0; i < 2; ++i) {
    ZException* caught = nullptr;
    try {
      Start(i, i == 0 ? "zmissing.dat" : "znosize.dat");
    } catch (ZException* e) {
      caught = e;
    }
    ASSERT_NE(nullptr, caught) << i;
    EXPECT_EQ(i, caught->GetDevice());
    EXPECT_EQ(6, caught->GetCode());
    EXPECT_NE(std::string(caught->GetMessage()).find(i == 0 ? "zmissing.dat" : "MaxIntfStatusSize"),
              std::string::npos)
        << caught->GetMessage();
    delete caught;
  }
}

TEST_F(StartupTest, FirmwareCountry) {
  Build(Board(0, "9030", true, 1));
  WriteDescriptor("zpoll.dat", zctPolling, "");
  StartupDevice* d = Start(0, "zpoll.dat");
  struct Case {
    int country;
    const char* in;
    const char* out;  // null: raises
  } cases[] = {
      {1, "z2e1475aE85-60-BR.zfw", "z2e1475aE85-60-MX.zfw"},
      {5, "BR-BR.zfw", "VE-BR.zfw"},
      {0, "z2e1475aE85-60-BR.zfw", "z2e1475aE85-60-BR.zfw"},
      {3, "z2e1475b.zfw", "z2e1475b.zfw"},
      {6, "z2e1475aE85-60-BR.zfw", nullptr},
  };
  for (const Case& c : cases) {
    tarvo_test::WriteFile(ZHostSystem::SystemPath("/etc/tarvo/config/zsystem.cfg"),
                          "PaisPadraoMFC=" + std::to_string(c.country) + "\n");
    list->SetSystemConfig(new ZSystemConfig(false));
    char name[64];
    snprintf(name, sizeof name, "%s", c.in);
    if (c.out) {
      EXPECT_STREQ(c.out, d->CheckFirmwareCountry(name));
    } else {
      try {
        d->CheckFirmwareCountry(name);
        ADD_FAILURE() << "no exception";
      } catch (ZException* e) {
        EXPECT_STREQ("Invalid configuration value", e->GetMessage());
        EXPECT_EQ(0, e->GetCode());
        delete e;
      }
    }
  }
}

}  // namespace

// With no address space left for a thread stack the interface threads never
// run: the start fails after its bounded wait, and the device stops cleanly.
TEST_F(StartupTest, InterfaceThreadThatNeverStartsFailsTheStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "an address-space limit starves the sanitizer runtime";
#else
  WriteDescriptor("zirq.dat", zctInterrupt, "");
  Build(Board(0, "9030", true, 1));
  long pages = 0;
  {
    std::ifstream statm("/proc/self/statm");
    statm >> pages;
  }
  ASSERT_GT(pages, 0);
  rlimit old;
  ASSERT_EQ(0, getrlimit(RLIMIT_AS, &old));
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (4 << 20);
  ASSERT_EQ(0, setrlimit(RLIMIT_AS, &tight));
  ZException* caught = nullptr;
  try {
    Start(0, "zirq.dat");
  } catch (ZException* e) {
    caught = e;
  }
  setrlimit(RLIMIT_AS, &old);
  ASSERT_NE(nullptr, caught);
  EXPECT_STREQ("Interface thread did not start.", caught->GetMessage());
  EXPECT_EQ(1, caught->GetCode());
  delete caught;
  Shutdown();
#endif
}
