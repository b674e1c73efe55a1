// q9rStart and q9rStop on a board served by zboard-emu: queries, the test
// event, raw commands, threads and the board reset at the stop.
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "ApiFixture.h"
#include "Q9RGlobals.h"
#include "ZDevice.h"
#include "ZDeviceList.h"
#include "q9rcodes.h"

using namespace api_test;

namespace {

class Started : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The last line goes to section Link1: its timeslot 29 (channel 59).
    tarvo_test::WriteFile(ConfigDir() + "4711.zsw", R2BoardFile() + "AutoDTMFSuppression=29\n");
    Boards(BoardText(0, "preloaded = 1\n"));
    baseThreads = ThreadCount();
    ASSERT_EQ("", Start());
  }
  int baseThreads = 0;
};

TEST_F(Started, DeviceQueriesAnswerFromTheBoard) {
  EXPECT_EQ(1, q9rGetDeviceCount());
  EXPECT_EQ(zdtE1, q9rGetDeviceType(0));
  EXPECT_EQ(zsInvalidParams, q9rGetDeviceType(1));
  EXPECT_EQ(zsInvalidParams, q9rGetDeviceType(-1));

  Q9R_API_CONFIG api;
  ASSERT_EQ(zsSuccess, q9rGetDeviceConfig(-7, zsoAPI, &api, sizeof api));  // no device needed
  EXPECT_EQ(2, api.Major);
  EXPECT_EQ(11331, api.Revision);
  EXPECT_EQ(1, api.Fixed);
  EXPECT_STREQ("Q9R API 2.1.0 - (rev: 11331)", api.VersionText);

  Q9R_DEVICE_CONFIG a, b;
  ASSERT_EQ(zsSuccess, q9rGetDeviceConfig(0, 256, &a, sizeof a));
  ASSERT_EQ(zsSuccess, q9rGetDeviceConfig(0, 300, &b, sizeof b));
  EXPECT_EQ(0, memcmp(&a, &b, sizeof a));
  EXPECT_STREQ("4711", a.SerialNumber);
  EXPECT_EQ(60, a.ChannelCount);
  EXPECT_EQ(60, a.H100ChannelCount);
  EXPECT_EQ(1, a.DeviceModel);
  EXPECT_EQ(2, a.PciBus);
  EXPECT_EQ(5, a.PciSlot);
  EXPECT_EQ(1, a.Started);
  EXPECT_EQ(zsInvalidParams, q9rGetDeviceConfig(0, 256, &a, 71));
  EXPECT_EQ(zsInvalidParams, q9rGetDeviceConfig(1, 256, &a, sizeof a));

  // The DSPs: identification texts of the running firmware.
  Q9R_DSP_CONFIG dspA;
  memset(&dspA, 0x55, sizeof dspA);
  ASSERT_EQ(zsSuccess, q9rGetDeviceConfig(0, 128, &dspA, sizeof dspA));
  EXPECT_STREQ("preloaded", dspA.FirmwareName);
  EXPECT_STREQ("2185n", dspA.DspName);
  EXPECT_EQ(60, dspA.MonitorInfo);  // sub-type 1, DSP type 1
  Q9R_AUDIO_DSP_CONFIG dspB;
  ASSERT_EQ(zsSuccess, q9rGetDeviceConfig(0, 129, &dspB, sizeof dspB));
  EXPECT_STREQ("preloaded", dspB.FirmwareName);

  // Objects that do not match: a wrong size gives 5, an absent DSP 11;
  // the record is left alone.
  struct Case {
    int object, size, result;
  } cases[] = {
      {128, 104, zsInvalidParams}, {129, 96, zsInvalidParams}, {130, 104, zsInvalidParams},
      {133, 104, zsNotFound},      {133, 4, zsInvalidParams},  {143, 104, zsNotFound},
      {0, 40, zsInvalidParams},
      {4096 + 60, 12, zsInvalidParams}, {512, 8, zsInvalidParams}, {400, 4, zsInvalidParams},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    std::vector<unsigned char> record(c.size, 0xA5);
    EXPECT_EQ(c.result, q9rGetDeviceConfig(0, c.object, record.data(), c.size));
    EXPECT_EQ(std::vector<unsigned char>(c.size, 0xA5), record);
  }

  // Link 0 of the board file: R2 Digital, the board's clock reference.
  Q9R_LINK_CONFIG link0;
  ASSERT_EQ(zsSuccess, q9rGetDeviceConfig(0, 0, &link0, sizeof link0));
  EXPECT_EQ(zsigR2Digital, link0.Signaling);
  EXPECT_EQ(20, link0.IncomingDigits);
  EXPECT_EQ(4, link0.CallerIdPosition);
  EXPECT_EQ(30, link0.LinkChannels);
  EXPECT_EQ(1, link0.ClockReference);

  Q9R_CHANNEL_CONFIG channel;
  ASSERT_EQ(zsSuccess, q9rGetDeviceConfig(0, 4096 + 59, &channel, sizeof channel));
  EXPECT_EQ(zsigR2Digital, channel.Signaling);
  EXPECT_EQ(DtmfSuppression, channel.AutoEnabledFeatures);
  ASSERT_EQ(zsSuccess, q9rGetDeviceConfig(0, 4096 + 58, &channel, sizeof channel));
  EXPECT_EQ(0, channel.AutoEnabledFeatures);
  // No CT-bus board list: no FXS or IP gateway board becomes master.
  int32_t value = 0;
  ASSERT_EQ(zsSuccess, q9rGetDeviceConfig(0, 512 + zhciMasterDevId, &value, 4));
  EXPECT_EQ(-1, value);

  Q9R_CHANNEL_STATUS status;
  ASSERT_EQ(zsSuccess, q9rGetDeviceStatus(0, 4096, &status, sizeof status));
  EXPECT_EQ(zcsFree, status.CallStatus);
  EXPECT_EQ(zsInvalidParams, q9rGetDeviceStatus(0, 4096 + 60, &status, sizeof status));
  Q9R_H100_STATUS h100;
  EXPECT_EQ(zsSuccess, q9rGetDeviceStatus(0, 512, &h100, sizeof h100));
  // The links of the board; object 2 is beyond its link count.
  Q9R_LINK_STATUS link;
  memset(&link, 0x55, sizeof link);
  EXPECT_EQ(zsSuccess, q9rGetDeviceStatus(0, 1, &link, sizeof link));
  memset(&link, 0x55, sizeof link);
  EXPECT_EQ(zsInvalidParams, q9rGetDeviceStatus(0, 2, &link, sizeof link));
  EXPECT_EQ(0, link.Status);  // zeroed

  int stat = -1;
  EXPECT_EQ(zsSuccess, q9rGetChannelStats(0, 0, 0, &stat));
  EXPECT_EQ(0, stat);
  EXPECT_EQ(zsInvalidParams, q9rGetChannelStats(0, 0, 15, &stat));
  EXPECT_EQ(zsInvalidParams, q9rGetChannelStats(0, 60, 0, &stat));
  EXPECT_NE(std::string::npos, ApiLog().find("Invalid channel id on GetStats"));

  EXPECT_EQ(zsInvalidParams, q9rSetGlobalParam(8, 1));
  EXPECT_EQ(zsInvalidParams, q9rSetGlobalParam(-1, 1));
  EXPECT_EQ(zsSuccess, q9rSetGlobalParam(3, 1));
  EXPECT_EQ(zsSuccess, q9rRegisterMonitor(nullptr, nullptr, nullptr));
  EXPECT_EQ("API already initialized", Start());
}

TEST_F(Started, TestEventsWaitForTheHandlerThenArriveInOrder) {
  for (int object : {11, 12, 13}) {
    Q9R_COMMAND c = {object, Q9R_CMD_TEST_EVENT, nullptr};
    EXPECT_EQ(zsSuccess, q9rSendCommand(5, &c));  // the device index plays no part
  }
  // Without a handler they stay queued in device 0, through its dispatch
  // passes (the board's own events may queue beside them).
  ZDevice* d0 = Q9R::DeviceList.load()->Get(0);
  ASSERT_NE(nullptr, d0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(d0->QueuedEventCount(), 3);
  q9rRegisterEventHandler(Record);
  // Only the test events count here: a loaded machine may add the board's own.
  auto testEvents = [](size_t count) {
    std::vector<Seen> only;
    for (int waited = 0; waited < 20000 && only.size() < count; waited += 20) {
      only.clear();
      for (const Seen& s : WaitEvents(0, 0)) {
        if (s.code == Q9R_EVT_TEST) only.push_back(s);
        else if (waited == 0) printf("other event %d (add info %d) on object %d\n", s.code, s.addInfo, s.object);
      }
      if (only.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return only;
  };
  std::vector<Seen> seen = testEvents(3);
  ASSERT_EQ(3u, seen.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(-1, seen[i].object);
    EXPECT_EQ(Q9R_EVT_TEST, seen[i].code);
    EXPECT_EQ(0, seen[i].device);
    EXPECT_EQ(11 + i, seen[i].objectInfo);
    EXPECT_EQ(zeokApi, seen[i].kind);
    EXPECT_EQ(0, seen[i].paramSize);
  }
  Q9R_COMMAND c = {14, Q9R_CMD_TEST_EVENT, nullptr};
  EXPECT_EQ(zsSuccess, q9rSendCommand(0, &c));
  seen = testEvents(4);
  ASSERT_EQ(4u, seen.size());
  EXPECT_EQ(14, seen[3].objectInfo);
  // Commands without a device of their own.
  Q9R_COMMAND sip = {0, CM_SIP_REGISTER, nullptr};
  EXPECT_EQ(zsNotAvailable, q9rSendCommand(0, &sip));
  Q9R_COMMAND watchdog = {0, CM_WATCHDOG_COUNT, nullptr};
  EXPECT_EQ(zsNotAvailable, q9rSendCommand(0, &watchdog));  // no watchdog library
  Q9R_COMMAND reload = {0, Q9R_CMD_RELOAD_LOG, nullptr};
  EXPECT_EQ(zsSuccess, q9rSendCommand(0, &reload));
  Q9R_COMMAND other = {0, 1, nullptr};
  EXPECT_EQ(zsInvalidParams, q9rSendCommand(1, &other));
  EXPECT_EQ(zsInvalidParams, q9rSendCommand(0, nullptr));
}

TEST_F(Started, EventParametersOfAnEventBlock) {
  const char params[] = "dest_addr=\"4000\" orig_addr=\"5000\"";
  std::vector<char> block(sizeof(Q9R_EVENT) + sizeof params);
  Q9R_EVENT* e = reinterpret_cast<Q9R_EVENT*>(block.data());
  e->Code = EV_NEW_CALL;
  e->Params = block.data() + sizeof(Q9R_EVENT);
  e->ParamSize = sizeof params;
  memcpy(e->Params, params, sizeof params);
  char value[16];
  EXPECT_EQ(zsSuccess, q9rGetEventParam(e, "orig_addr", value, sizeof value));
  EXPECT_STREQ("5000", value);
  EXPECT_EQ(zsInvalidParams, q9rGetEventParam(e, "missing", value, sizeof value));
  // Parameters elsewhere are still read, with a warning.
  std::string moved(params);
  e->Params = &moved[0];
  EXPECT_EQ(zsSuccess, q9rGetEventParam(e, "dest_addr", value, sizeof value));
  EXPECT_STREQ("4000", value);
  EXPECT_NE(std::string::npos, ApiLog().find("differs from Q9R_EVENT + sizeof(")) << ApiLog();
}

TEST_F(Started, RawCommandsReachTheBoardWithinTheirSizes) {
  unsigned char message[255] = {0x30, 0x01, 0x1E, 0x05};
  EXPECT_EQ(zsSuccess, q9rSendRawCommand(0, 0, message, 4));
  EXPECT_TRUE(EmuLogHas("DSP A message 30 01 1E 05")) << EmuLog();
  struct Case {
    int device, dsp, size;
    bool data;
  } refused[] = {
      {0, 0, 0, true},   {0, 0, -1, true}, {0, 0, 256, true}, {0, 0, 300, true}, {0, 0, 4, false},
      {0, 2, 4, true},   {0, -1, 4, true}, {1, 0, 4, true},   {-1, 0, 4, true},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(testing::Message() << c.device << " " << c.dsp << " " << c.size);
    EXPECT_EQ(zsInvalidParams, q9rSendRawCommand(c.device, c.dsp, c.data ? message : nullptr, c.size));
  }
  EXPECT_EQ(zsSuccess, q9rSendRawCommand(0, 1, message, 255));
}

TEST_F(Started, StopEndsEveryApiThreadAndResetsTheBoard) {
  EXPECT_GT(ThreadCount(), baseThreads);
  const std::string before = EmuLog();
  q9rStop();
  int threads = ThreadCount();
  for (int waited = 0; threads > baseThreads && waited < 20000; waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    threads = ThreadCount();
  }
  EXPECT_EQ(baseThreads, threads);
  EXPECT_TRUE(EmuLogHas("zpci9030_0: reset, DSPs stopped")) << EmuLog();
  EXPECT_EQ(std::string::npos, before.find("reset, DSPs stopped"));
  // Finished: the API answers as not started, and does not start again.
  EXPECT_EQ(0, q9rGetDeviceCount());
  EXPECT_EQ(zsFail, q9rGetDeviceType(0));
  Q9R_COMMAND c = {0, Q9R_CMD_TEST_EVENT, nullptr};
  EXPECT_EQ(zsFail, q9rSendCommand(0, &c));
  q9rStop();
}

// A reload of the log configuration reaches the monitor and the devices on
// the reload thread; q9rStop deletes both while reloads keep coming.
TEST_F(Started, LogReloadsDuringTheStopLeaveTheDevicesAlone) {
  for (int waited = 0; ZLogManager::GetMe()->GetReloadSemaphore() < 0 && waited < 30000; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(ZLogManager::GetMe()->GetReloadSemaphore(), 0) << "reload thread not running";
  const std::string zlog = tarvo_test::RootPath("/var/log/tarvo2.1/zlog.log");
  auto reloaded = [&](size_t mark) {
    return tarvo_test::FileExists(zlog) && tarvo_test::ReadFile(zlog).find("Carregando configuracoes", mark) != std::string::npos;
  };
  const size_t mark = tarvo_test::FileExists(zlog) ? tarvo_test::ReadFile(zlog).size() : 0;
  ZLogger::ReloadConfig();
  for (int waited = 0; !reloaded(mark) && waited < 20000; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(reloaded(mark)) << "no reload";

  std::atomic<bool> stopped{false};
  std::thread reloads([&] {
    while (!stopped.load()) {
      ZLogger::ReloadConfig();
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  q9rStop();
  stopped = true;
  reloads.join();
  EXPECT_TRUE(EmuLogHas("zpci9030_0: reset, DSPs stopped")) << EmuLog();
  EXPECT_EQ(0, q9rGetDeviceCount());
}

TEST_F(Started, StopWithoutExitBootLeavesTheBoardRunning) {
  ASSERT_EQ(zsSuccess, q9rSetGlobalParam(zgpExitBoot, 0));
  q9rStop();
  emu->Kill(15);
  EXPECT_EQ(0, emu->Wait());
  EXPECT_EQ(std::string::npos, EmuLog().find("reset, DSPs stopped")) << EmuLog();
}

TEST_F(Started, SummaryLogDescribesTheBoard) {
  std::string summary;
  {
    DIR* d = opendir(DayFolder().c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d))
      if (strncmp(e->d_name, "sysinfo.", 8) == 0) summary = DayFolder() + e->d_name;
    closedir(d);
  }
  ASSERT_NE("", summary);
  const std::string text = tarvo_test::ReadFile(summary);
  for (const char* line : {"TARVO - System summary\n", "Version Q9R API 2.1.0 - (rev: 11331)\n",
                           "Exit Boot: YES\n", "\nBoard 0: ZnE1 serial: 4711 model: 1 channel: 60\n",
                           "\tDSP_A ID: preloaded\n", "\tDSP_B ID: preloaded\n", "\tH100 channels: 60\n",
                           "\tCTbus status: INACTIVE\n",
                           "\tEcho cancellers: 32 cancellers of 64ms connected in the network interface\n",
                           "\t\tSignaling: R2 Digital\n\t\tClock: Receiving clock\n",
                           "CTbus is off or not configured\n"})
    EXPECT_NE(std::string::npos, text.find(line)) << line << text;
}

}  // namespace
