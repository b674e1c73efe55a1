// Start-up cases: the version window, no boards, simulated board types,
// refused boards, configuration files, the backup and the summary log.
#include <sys/stat.h>

#include <sstream>

#include "ApiFixture.h"
#include "ZDeviceList.h"
#include "ZDynamicLibrary.h"
#include "q9rcodes.h"
#include "ZHostSystem.h"

using namespace api_test;

namespace {

const char kVersionText[] =
    "Q9R version incompatibility. Required by application: %s, Minimum/maximum possible version:: 1.6.0/2.1.0";

std::string VersionText(const char* version) {
  char text[256];
  snprintf(text, sizeof text, kVersionText, version);
  return text;
}

TEST(Version, WindowAndItsText) {
  struct Case {
    int major, minor, build;
    const char* reported;  // null: accepted
  } cases[] = {
      {1, 5, 9, "1.5.9"},   {2, 1, 1, "2.1.1"},    {3, 0, 0, "3.0.0"},     {0, 9, 0, "0.9.0"},
      {2, 2, 0, "2.2.0"},   {-1, 0, 0, "1.0.0"},   {2, 0, -3, "1.0.0"},    {51, 0, 0, "1.0.0"},
      {2, 100000, 0, "1.0.0"}, {1, 6, 0, nullptr}, {2, 0, 77, nullptr},    {1, 99999, 99999, nullptr},
      {2, 1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << "." << c.build);
    const char* text = q9rStart(c.major, c.minor, c.build);
    ASSERT_NE(nullptr, text);  // no boards: an accepted version fails later
    if (c.reported)
      EXPECT_EQ(VersionText(c.reported), text);
    else
      EXPECT_EQ(std::string::npos, std::string(text).find("incompatibility")) << text;
  }
  q9rStop();
}

TEST(NotStarted, ApiAnswersAsNotStarted) {
  q9rRegisterEventHandler(Record);  // no effect before a start
  EXPECT_EQ(0, q9rGetDeviceCount());
  EXPECT_EQ(zsFail, q9rGetDeviceType(0));
  for (int code : {(int)Q9R_CMD_RELOAD_LOG, (int)Q9R_CMD_TEST_EVENT, (int)CM_SIP_REGISTER, 69, 70, 71, 72, 1}) {
    SCOPED_TRACE(code);
    Q9R_COMMAND c = {0, code, nullptr};
    EXPECT_EQ(zsFail, q9rSendCommand(0, &c));
  }
  unsigned char m = 0x23;
  EXPECT_EQ(zsFail, q9rSendRawCommand(0, 0, &m, 1));
  EXPECT_EQ(zsFail, q9rRegisterMonitor(nullptr, nullptr, nullptr));
  Q9R_API_CONFIG api;
  EXPECT_EQ(zsFail, q9rGetDeviceConfig(0, zsoAPI, &api, sizeof api));
  EXPECT_EQ(zsInvalidParams, q9rSetGlobalParam(8, 0));
  EXPECT_EQ(zsSuccess, q9rSetGlobalParam(7, 3));
  q9rStop();  // nothing to stop
}

class Cases : public ApiTest {};

TEST_F(Cases, NoBoardsAndWhatTheFailedStartKeeps) {
  EXPECT_EQ("No Tarvo boards found.", Start());
  // The hub stays until the stop; the handler is refused after a failure.
  q9rRegisterEventHandler(Record);
  EXPECT_EQ(nullptr, Monitor->GetEventCallback());
  EXPECT_EQ("API already initialized", Start());
  Q9R_COMMAND test = {0, Q9R_CMD_TEST_EVENT, nullptr};
  EXPECT_EQ(zsFail, q9rSendCommand(0, &test));  // no device to queue it on
  // Missing configuration files are created empty; devtypes.cfg is not.
  EXPECT_TRUE(tarvo_test::FileExists(ConfigDir() + "zsystem.cfg"));
  EXPECT_TRUE(tarvo_test::FileExists(ConfigDir() + "zcp.cfg"));
  EXPECT_TRUE(tarvo_test::FileExists(ConfigDir() + "zvoip.cfg"));  // the gateway plug-in is loaded
  EXPECT_FALSE(tarvo_test::FileExists(ConfigDir() + "devtypes.cfg"));
  EXPECT_NE(std::string::npos, ApiLog().find("FATAL ERROR! code=6 - No Tarvo boards found.")) << ApiLog();
  q9rStop();
  EXPECT_EQ(nullptr, Monitor);
}

TEST_F(Cases, ConfigurationBackupIsOwnerOnly) {
  tarvo_test::WriteFile(ConfigDir() + "zsystem.cfg", "PaisPadraoMFC=0\n");
  tarvo_test::WriteFile(ConfigDir() + "4711.zsw", "[Geral]\nPIN=1234\n");
  tarvo_test::WriteFile(ConfigDir() + "notes.txt", "not copied\n");
  EXPECT_EQ("No Tarvo boards found.", Start());
  ZSystemTime t;
  ZLogger::GetStartTime(t);
  char stamp[16];
  snprintf(stamp, sizeof stamp, "%02d.%02d.%02d", t.Hour, t.Minute, t.Second);
  const std::string backup = DayFolder() + "config/" + stamp + "/";
  struct stat st;
  for (const std::string& dir : {DayFolder() + "config", backup}) {
    ASSERT_EQ(0, stat(dir.c_str(), &st)) << dir;
    EXPECT_EQ(0700u, st.st_mode & 0777) << dir;
  }
  for (const char* name : {"zsystem.cfg", "4711.zsw"}) {
    ASSERT_EQ(0, stat((backup + name).c_str(), &st)) << name;
    EXPECT_EQ(0600u, st.st_mode & 0777) << name;
    EXPECT_EQ(tarvo_test::ReadFile(ConfigDir() + name), tarvo_test::ReadFile(backup + name));
  }
  EXPECT_FALSE(tarvo_test::FileExists(backup + "notes.txt"));
}

TEST_F(Cases, SummaryLogThatCannotBeCreatedEndsTheStart) {
  Boards(BoardText(0, "preloaded = 1\n"));
  ZSystemTime t;
  ZLogger::GetStartTime(t);
  char name[32];
  snprintf(name, sizeof name, "sysinfo.%02d.%02d.%02d.log", t.Hour, t.Minute, t.Second);
  ZHostSystem::MakeDirectory(DayFolder().c_str());
  ASSERT_EQ(0, mkdir((DayFolder() + name).c_str(), 0700));  // a folder in the file's place
  const std::string text = Start();
  EXPECT_EQ(0u, text.find("Could not save system summary information in: " + DayFolder() + name + ": ")) << text;
}

TEST_F(Cases, BoardWithoutFirmwareGetsItUploaded) {
  Boards(BoardText(0));
  ASSERT_EQ("", Start());
  Q9R_DSP_CONFIG a;
  ASSERT_EQ(zsSuccess, q9rGetDeviceConfig(0, 128, &a, sizeof a));
  EXPECT_STREQ("z2e1475aE85-60-BR 2.1.0", a.FirmwareName);
  Q9R_AUDIO_DSP_CONFIG b;
  ASSERT_EQ(zsSuccess, q9rGetDeviceConfig(0, 129, &b, sizeof b));
  EXPECT_STREQ("z2e1475b 2.1.0 audio", b.FirmwareName);
}

// An error of a board's link configuration does not stop its start
// sequence; the start fails with it once discovery is done.
TEST_F(Cases, LinkConfigurationErrorEndsTheStartAfterDiscovery) {
  tarvo_test::WriteFile(ConfigDir() + "4711.zsw",
                        "[Geral]\n[Link0]\nSinalizacao=R2 Aberto\nHabilitaLinkComoRefer=true\n"
                        "PrefixoCentralPublica=@\n[Link1]\nSinalizacao=R2 Digital\nHabilitaLinkComoRefer=false\n"
                        "PrefixoCentralPublica=@\n");
  Boards(BoardText(0, "preloaded = 1\n"));
  EXPECT_EQ("Configuration file error: [ConfGeral1]", Start());
  EXPECT_NE(std::string::npos, ApiLog().find("code=11 - Configuration file error: [ConfGeral1]")) << ApiLog();
  EXPECT_EQ(1, q9rGetDeviceCount());
  // The links were configured all the same: the open R2 line signals of
  // link 0 (the emulator's mailbox logs them with the rest of their block)
  // and the counters of link 1.
  auto dspA = [](const std::string& bytes) {
    for (int waited = 0; waited < 10000; waited += 10) {
      std::istringstream lines(EmuLog());
      for (std::string line; std::getline(lines, line);)
        if (line.find(" DSP A ") != std::string::npos && line.find(bytes) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  EXPECT_TRUE(dspA(" 18 1E D1")) << EmuLog();
  EXPECT_TRUE(dspA(" 2E 01")) << EmuLog();
}

// One start per case: a devtypes.cfg entry or a board that discovery
// refuses.
struct DiscoveryCase {
  const char* name;
  int boardType;
  const char* devtypes;  // devtypes.cfg text, or null
  const char* extra;     // more board lines
  const char* error;     // expected start text ("" for success)
  int deviceType;        // when started
};

const DiscoveryCase kDiscovery[] = {
    {"SimulatedGatewayGetsItsResources", 0, "4711=4\n", "", "", zdtE1GW},
    {"OnlyTwoLinkE1BoardsAcceptSimulation", 9, "4711=4\n", "resources = 34\n", "", zdtFXS},
    {"IncompatibleSimulatedType", 0, "4711=5\n", "", "Unable to simulate device type [dev:4711 links:2 type:0] para [5] - incompatiple device types.", 0},
    {"NegativeEntryKeepsTheOwnType", 0, "4711=-1\n", "", "", zdtE1},
    {"IpBoardWithoutItsResources", 6, nullptr, "resources = 34\n", "VoIP board[4711] hardware error", 0},
    {"TypeWithoutDeviceClass", 14, nullptr, "", "Hardware error, unknow pci/pcie device: 4711", 0},
    {"ReservedType", 13, nullptr, "", "Error, board[4711] type not supported by this API version!", 0},
    {"FxsBoardBecomesCtBusMaster", 0, "4711=9\n", "", "", zdtFXS},
};

void PrintTo(const DiscoveryCase& c, std::ostream* os) { *os << c.name; }

class Discovery : public ApiTest, public testing::WithParamInterface<DiscoveryCase> {};

TEST_P(Discovery, StartsOrRefuses) {
  const DiscoveryCase& c = GetParam();
  ZDeviceKinds::Register(0, zdtE1GW, MakeDevice<zdtE1GW>);
  ZDeviceKinds::Register(0, zdtFXS, MakeDevice<zdtFXS>);
  ZDeviceKinds::Register(0, zdtE1IP, MakeDevice<zdtE1IP>);
  if (c.devtypes) tarvo_test::WriteFile(ConfigDir() + "devtypes.cfg", c.devtypes);
  // An analog board reads its board file (its defaults serve here).
  if (c.boardType == 9) tarvo_test::WriteFile(ConfigDir() + "4711.zsw", "");
  Boards(BoardText(c.boardType, std::string("preloaded = 1\n") + c.extra));
  EXPECT_EQ(c.error, Start());
  if (c.error[0]) return;
  EXPECT_EQ(c.deviceType, q9rGetDeviceType(0));
  ZDevice* d = Q9R::DeviceList.load()->Get(0);
  ZVALib zva("zva.so");
  typedef int (*Fn)(int, const uint8_t*);
  const int resources = reinterpret_cast<Fn>(zva.zva2GetResources)(d->GetIdLayout(), d->GetIdImage());
  if (c.deviceType == zdtE1GW) {
    EXPECT_EQ(34, resources);
  }
  if (c.boardType == zdtFXS) {
    EXPECT_NE(std::string::npos,
              ApiLog().find("Unable to simulate device type [dev:4711 links:2 type:9] - this device does not accept "
                            "simulation."))
        << ApiLog();
  }
  int32_t master = -2;
  ASSERT_EQ(zsSuccess, q9rGetDeviceConfig(0, 512 + zhciMasterDevId, &master, 4));
  Q9R_DEVICE_CONFIG config;
  ASSERT_EQ(zsSuccess, q9rGetDeviceConfig(0, 256, &config, sizeof config));
  if (c.deviceType == zdtFXS) {
    EXPECT_EQ(0, master);
    EXPECT_EQ(1, config.CTbusFunction);
  } else {
    EXPECT_EQ(-1, master);
    EXPECT_EQ(4, config.CTbusFunction);
  }
}

INSTANTIATE_TEST_SUITE_P(Boards, Discovery, testing::ValuesIn(kDiscovery),
                         [](const testing::TestParamInfo<DiscoveryCase>& i) { return std::string(i.param.name); });

TEST(Codecs, NamesWithoutCaseAndUnknownOnesSkipped) {
  struct Case {
    const char* list;
    std::vector<int> types;
  } cases[] = {
      {"g711a,unknown,G729", {8, 18}},
      {"GSM, G711U ,dvi4,ilbc", {3, 0, 5, 98}},
      {"G711A,G711A,G711A,G711A,G711A,G711A,G729", {8, 8, 8, 8, 8, 8}},  // six entries at most
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    int types[6] = {-1, -1, -1, -1, -1, -1};
    const int n = ZDeviceList::ParseCodecs(c.list, types);
    EXPECT_EQ(c.types, std::vector<int>(types, types + n));
  }
}

}  // namespace

namespace {

class LogConfig : public ApiTest {
 protected:
  void SetUp() override {
    tarvo_test::WriteFile(ConfigDir() + "zlog.cfg",
                          "[R2]\nValue=true\nSignaling=true\nState=true\n[Firmware]\nValue=true\nFwHdlcMsg=true\n");
    ApiTest::SetUp();
  }
};

TEST_F(LogConfig, StartSendsTheR2MonitorLevelToR2LinksOnly) {
  // R2 Digital on link 0; link 1 is R2 too, but with DTMF register signalling.
  tarvo_test::WriteFile(ConfigDir() + "4711.zsw",
                        "[Geral]\n[Link0]\nSinalizacao=R2 Digital\nHabilitaLinkComoRefer=true\n"
                        "PrefixoCentralPublica=@\n[Link1]\nSinalizacao=R2 DTMF\nHabilitaLinkComoRefer=false\n"
                        "PrefixoCentralPublica=@\n");
  Boards(BoardText(0, "preloaded = 1\n"));
  ASSERT_EQ("", Start());
  EXPECT_TRUE(EmuLogHas("DSP A message 30 01 1E 0F")) << EmuLog();
  EXPECT_EQ(std::string::npos, EmuLog().find("DSP A message 30 1F")) << EmuLog();
  Q9R_API_CONFIG api;
  ASSERT_EQ(zsSuccess, q9rGetDeviceConfig(0, zsoAPI, &api, sizeof api));
  EXPECT_EQ(1, api.FirmwareDebug);
}

}  // namespace

namespace {

// A two-link board with the additional VoIP channels starts the SIP gateway
// plug-in of the build, also without "zvoip.cfg".
TEST_F(Cases, VoIPChannelsStartTheGatewayPlugIn) {
  tarvo_test::WriteFile(ConfigDir() + "4711.zsw", R2BoardFile("Enable2E1475VoIP=true\n"));
  Boards(BoardText(0, "preloaded = 1\n"));
  EXPECT_EQ("", Start());
  EXPECT_EQ(std::string::npos, ApiLog().find("Cannot load dynamic library: zgw.so: ")) << ApiLog();
  EXPECT_EQ(1, q9rGetDeviceCount());
}

}  // namespace
