// The system configuration files, the CT-bus messages and the watchdog
// commands over the stand-in watchdog library.
#include <gtest/gtest.h>

#include "CoreFixture.h"
#include "Q9RConfigReader.h"
#include "ZDynamicLibrary.h"
#include "ZH100.h"
#include "ZWDHandler.h"
#include "q9rcodes.h"
#include "ZHostSystem.h"

using namespace core_test;

namespace {

std::string Cfg(const char* name) { return ZHostSystem::SystemPath("/etc/tarvo/config/") + name; }

// Gives each test fresh global tables and a fresh hub. The configuration files are not removed
// between tests, so a test that depends on a file's content writes it first.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZHostSystem::MakeDirectory(ZHostSystem::SystemPath("/etc/tarvo/config").c_str());
    if (!ProtocolDefsManager) ProtocolDefsManager = new ZProtocolDefsManager();
    if (!Monitor) Monitor = new ZMonitor();
  }
  void TearDown() override {
    // The pointers are reset after deletion because SetUp creates the objects only when they are
    // null.
    delete Monitor;
    Monitor = nullptr;
    delete ProtocolDefsManager;
    ProtocolDefsManager = nullptr;
  }
  // The text of the ZException the construction raised, or "".
  std::string Failure(bool voip, int* code = nullptr) {
    try {
      ZSystemConfig c(voip);
    } catch (ZException* e) {
      // The exception arrives as a pointer that the catcher has to delete, so its text is copied
      // first.
      std::string text = e->GetMessage();
      if (code) *code = e->GetCode();
      delete e;
      return text;
    }
    return "";
  }
};

TEST_F(ConfigTest, WithoutGatewayZvoipIsNeitherReadNorCreated) {
  tarvo_test::WriteFile(Cfg("zsystem.cfg"), "IniciaBloqueado=true\n");
  ZSystemConfig c(false);
  // Read before zsystem.cfg is loaded: the default.
  EXPECT_FALSE(c.GetStartBlocked());
  EXPECT_FALSE(tarvo_test::FileExists(Cfg("zvoip.cfg")));
  // zcp.cfg is created when missing; its defaults apply.
  EXPECT_TRUE(tarvo_test::FileExists(Cfg("zcp.cfg")));
  EXPECT_EQ(90000, c.GetAnswerTime());
  EXPECT_EQ(160, c.GetVoiceAnswerTime());
  EXPECT_EQ(0, c.GetCountry());
  EXPECT_EQ(0, c.GetCtBusClock());
}

TEST_F(ConfigTest, ZvoipKeyWinsAndFilesAreCreated) {
  {
    // The first construction has to create the missing files. Its scope ends before they are
    // overwritten, and the second object below reads the new contents.
    ZSystemConfig c(true);
    EXPECT_TRUE(tarvo_test::FileExists(Cfg("zvoip.cfg")));
    EXPECT_TRUE(tarvo_test::FileExists(Cfg("zsystem.cfg")));
  }
  tarvo_test::WriteFile(Cfg("zvoip.cfg"), "IniciaBloqueado=true\nListenPort=5070\n");
  tarvo_test::WriteFile(Cfg("zsystem.cfg"), "listenport=5080\nPaisPadraoMFC=2\n");
  tarvo_test::WriteFile(Cfg("zcp.cfg"), "TempoAtendimento=30\nTempoVozAtendimento=7\n");
  ZSystemConfig c(true);
  EXPECT_TRUE(c.GetStartBlocked());
  // The value comes from zvoip.cfg, not the 5080 that zsystem.cfg holds under a lowercase
  // spelling, nor the default 5060 passed here.
  EXPECT_EQ(5070, c.GetIntDef("ListenPort", 5060));
  EXPECT_EQ(2, c.GetCountry());
  // The answer time is scaled by 1000, so 30 in the file reads as 30000, while the voice answer
  // time of 7 is returned as written.
  EXPECT_EQ(30000, c.GetAnswerTime());
  EXPECT_EQ(7, c.GetVoiceAnswerTime());
}

TEST_F(ConfigTest, CtBusKeys) {
  tarvo_test::WriteFile(Cfg("zsystem.cfg"), "CTbusBoardList=4711,4712\nCTbusClock=3\nCTbusMaster=4711\n");
  {
    ZSystemConfig c(false);
    EXPECT_EQ(3, c.GetCtBusClock());
    ASSERT_EQ(2, c.CtBusBoards().Count());
    EXPECT_STREQ("4712", ZConfigReader::Item(c.CtBusBoards().Get(1))->Key);
    EXPECT_STREQ("4711", c.GetCtBusMaster());
    // The secondary master is required once the CT-bus is active.
    try {
      c.GetCtBusSecMaster();
      ADD_FAILURE();
    } catch (ZException* e) {
      EXPECT_EQ(6, e->GetCode());
      delete e;
    }
  }
  tarvo_test::WriteFile(Cfg("zsystem.cfg"), "CTbusBoardList=4711\n");
  int code = -1;
  // With a board in the list the clock becomes mandatory: construction itself fails with code 6,
  // and the text names the absent key.
  EXPECT_NE(std::string::npos, Failure(false, &code).find("CTbusClock"));
  EXPECT_EQ(6, code);
  // A list of just "@" does not activate the CT-bus, so construction succeeds although no clock is
  // given.
  tarvo_test::WriteFile(Cfg("zsystem.cfg"), "CTbusBoardList=@\n");
  EXPECT_EQ("", Failure(false));
}

// A device without a board: records the raw messages it is given.
class BareDevice : public ZDevice {
 public:
  // The descriptor is written to a file and loaded back because the mixer count is read from
  // there. It is written in hexadecimal: 189 becomes BD. The started flag is set directly, without
  // starting any operation.
  explicit BareDevice(int type, int mixers = 0) {
    SetDeviceType(type);
    mChannelCount = 60;
    char text[32];
    snprintf(text, sizeof text, "MixerCount=%X\n", mixers);
    const std::string path = ZHostSystem::SystemPath("/etc/tarvo/config/bare.dat");
    tarvo_test::WriteFile(path, text);
    mDescriptor->LoadFile(path.c_str(), false);
    mStarted.store(true);
  }
  // Copies the bytes, since the caller's buffer need not outlive the call, and reports success so
  // that the handler under test completes normally.
  int SendRawCommand(unsigned char dsp, const void* data, unsigned char size) override {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    sent.push_back(std::vector<uint8_t>(p, p + size));
    EXPECT_EQ(0, dsp);
    return zsSuccess;
  }
  // Hands out the device's own h100, so the frequency values a test sets there are the ones the
  // CT-bus handlers read.
  void* GetH100() override { return &h100; }
  void InitializeCallbacks() override {}
  const char* GetDeviceFileName() override { return "none.dat"; }
  void ConfigCommon(ZConfigReader*) override {}
  void InitializeChannels() override {}
  ZChannel* GetChannel(int) override { return nullptr; }
  void LedEvent() override {}
  void SendFirmware() override {}
  void RealignBuffer(void*, int, ZAlignMode) override {}

  ZH100 h100;
  std::vector<std::vector<uint8_t>> sent;
};

TEST(H100Test, StatusAndConfiguration) {
  ZH100 h;
  Q9R_H100_STATUS s;
  h.SetH100Status(0xB5, 0x6B, 0x42);
  h.GetH100Status(&s);
  // Values 0 to 3 match 0xB5 split into the bit groups 10, 1, 1 and 0101, that is 2, 1, 1 and 5.
  // The last value is the third byte as given.
  const int expect[10] = {2, 1, 1, 5, 1, 1, 0, 1, 3, 0x42};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(expect[i], s.Value[i]) << i;
  EXPECT_EQ(-1, h.GetConfig(zhciCTbusFreq03_00));
  h.SendCommand(zhciCTbusFreq03_00, 1);
  // Neither index 14 nor -1 may change a setting: the loop below expects -1 everywhere except in
  // the one value set before.
  h.SendCommand(14, 5);
  h.SendCommand(-1, 5);
  EXPECT_EQ(1, h.GetConfig(zhciCTbusFreq03_00));
  for (int i = 0; i < zhciMax; ++i)
    EXPECT_EQ(i == zhciCTbusFreq03_00 ? 1 : -1, h.GetConfig(i)) << i;
  EXPECT_FALSE(ZH100::IsCTbusActive());
  ZH100::GsmCTbusActive = true;
  EXPECT_TRUE(ZH100::IsCTbusActive());
  // The flag is static and shared by all ZH100 objects, so leaving it set would carry an active
  // CT-bus into later tests.
  ZH100::GsmCTbusActive = false;
}

// In the first case 0xBD matches the mixer count 189 plus object 0, 0x83 is stream 3 with the
// enable bit 0x80, and 0x28 is timeslot 10 times 4 for frequency value 0. Receiving adds 3, giving
// 0x2B. For stream 20 with frequency value 1 the timeslot byte is 10 * 2 + 1 = 0x15, and without
// the enable bit the stream stays 0x14.
TEST_F(ConfigTest, CtBusMessages) {
  struct Case {
    int type, object, cmd, stream, timeslot, enable;
    int freq0, freq1;  // configuration values 10 and 11 (-2: leave unset)
    int result;
    std::vector<uint8_t> message;
  } cases[] = {
      {zdtE1, 0, CM_SEND_TO_CTBUS, 3, 10, 1, 0, -2, zsSuccess, {0x40, 0x20, 0xBD, 0x00, 0x83, 0x28}},
      {zdtE1, 0, CM_RECV_FROM_CTBUS, 3, 10, 1, 0, -2, zsSuccess, {0x40, 0x30, 0xBD, 0x00, 0x83, 0x2B}},
      // Stream 20 takes its frequency from value 11.
      {zdtE1, 1, CM_RECV_FROM_CTBUS, 20, 10, 0, 0, 1, zsSuccess, {0x40, 0x30, 0xBE, 0x00, 0x14, 0x15}},
      {zdtE1, 1, CM_SEND_TO_CTBUS, 20, 200, 0, -2, -2, zsSuccess, {0x40, 0x20, 0xBE, 0x00, 0x14, 0x48}},
      {zdtConf, 188, CM_SEND_TO_CTBUS, 0, 5, 1, 2, -2, zsSuccess, {0x40, 0x21, 0x7A, 0x00, 0x80, 0x05}},
      {zdtConf, 187, CM_SEND_TO_CTBUS, 0, 5, 1, 2, -2, zsSuccess, {0x40, 0x20, 0xBC, 0x00, 0x80, 0x05}},
      {zdtConf, 190, CM_SEND_TO_CTBUS, 0, 5, 1, 2, -2, zsInvalidParams, {}},
      {zdtE1, 60, CM_SEND_TO_CTBUS, 0, 5, 1, 2, -2, zsInvalidParams, {}},
      {zdtE1, -1, CM_SEND_TO_CTBUS, 0, 5, 1, 2, -2, zsInvalidParams, {}},
      {zdtGSM, 0, CM_SEND_TO_CTBUS, 2, 6, 1, -2, -2, zsInvalidParams, {}},
      {zdtGSM, 0, CM_SEND_TO_CTBUS, 2, 8, 0, -2, -2, zsSuccess, {0x59, 4, 8, 0}},
      {zdtGSM, 0, CM_SEND_TO_CTBUS, 2, 8, 1, -2, -2, zsSuccess, {0x59, 4, 2, 2}},
      {zdtGSM, 1, CM_SEND_TO_CTBUS, 2, 8, 1, -2, -2, zsInvalidParams, {}},
      {zdtGSM, 3, CM_RECV_FROM_CTBUS, 7, 9, 1, -2, -2, zsSuccess, {0x59, 3, 7, 9}},
      {zdtGSM, 3, CM_RECV_FROM_CTBUS, 7, 9, 0, -2, -2, zsInvalidParams, {}},
      {zdtGSM, 3, CM_RECV_FROM_CTBUS, 8, 9, 1, -2, -2, zsInvalidParams, {}},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    // A new device for each case starts with no recorded messages and with its frequency values
    // unset, so the cases do not influence each other.
    BareDevice d(c.type, 189);
    if (c.freq0 != -2) d.h100.SendCommand(zhciCTbusFreq03_00, c.freq0);
    if (c.freq1 != -2) d.h100.SendCommand(zhciCTbusFreq07_04, c.freq1);
    ZCtBusParams p = {c.stream, c.timeslot, c.enable};
    Q9R_COMMAND cmd = {c.object, c.cmd, &p};
    const int r = c.type == zdtGSM ? ZH100::CmdGsmCtbus(&d, &cmd, nullptr) : ZH100::CmdCtbus(&d, &cmd, nullptr);
    EXPECT_EQ(c.result, r);
    // An empty expected message means the command must be refused before anything reaches the
    // board, not just answered with an error.
    if (c.message.empty()) {
      EXPECT_TRUE(d.sent.empty());
    } else {
      ASSERT_EQ(1u, d.sent.size());
      EXPECT_EQ(c.message, d.sent[0]);
    }
  }
  // The GSM handler refuses other boards.
  BareDevice e1(zdtE1);
  ZCtBusParams p = {0, 8, 1};
  Q9R_COMMAND cmd = {0, CM_SEND_TO_CTBUS, &p};
  EXPECT_EQ(zsInvalidParams, ZH100::CmdGsmCtbus(&e1, &cmd, nullptr));
  // The range handler serves only mixer devices.
  char range[] = "range_count=2 stream=1 first_timeslot=0";
  Q9R_COMMAND block = {0, CM_SEND_RANGE_TO_CTBUS, range};
  // The parameters are filled in, so the refusal comes from the device: an E1 board in the first
  // call, a null pointer in the second. Neither may send anything.
  EXPECT_EQ(zsFail, ZH100::CmdCtbusRange(&e1, &block, nullptr));
  EXPECT_EQ(zsFail, ZH100::CmdCtbusRange(nullptr, &block, nullptr));
  EXPECT_TRUE(e1.sent.empty());
}

// Passes position both as the command's object and as the handler's argument. The object comes
// back as ObjectInfo in the count event.
int Command(ZWDHandler& h, int position, int code, const char* params, ZDevice* d = nullptr) {
  Q9R_COMMAND c = {position, code, const_cast<char*>(params)};
  return h.APICommand(position, &c, d);
}

TEST_F(ConfigTest, WatchdogCommands) {
  ZWDLib lib(ZWD_STUB);
  typedef int (*Status)(int);
  Status status = reinterpret_cast<Status>(lib.zwdStatus);
  ZWDHandler h(&lib);
  EXPECT_EQ(4, h.GetPositionCount());
  struct Step {
    int position, code;
    const char* params;
    int result;
  } steps[] = {
      {0, CM_START_WATCHDOG, nullptr, zsInvalidParams},
      {0, CM_START_WATCHDOG, "timeout=", zsInvalidParams},
      {0, CM_START_WATCHDOG, "other=3", zsInvalidParams},
      {0, CM_START_WATCHDOG, "timeout=256", zsInvalidParams},
      {0, CM_START_WATCHDOG, "timeout=-1", zsInvalidParams},
      {0, CM_START_WATCHDOG, "timeout=abc", zsInvalidParams},
      {4, CM_START_WATCHDOG, "timeout=5", zsFail},
      {0, CM_NOTIFY_WATCHDOG, nullptr, zsInvalidState},
      {0, CM_STOP_WATCHDOG, nullptr, zsInvalidState},
      {0, CM_START_WATCHDOG, "timeout=255", zsSuccess},
      {0, CM_NOTIFY_WATCHDOG, nullptr, zsSuccess},
      {1, CM_START_WATCHDOG, "timeout=0", zsSuccess},
      {3, CM_START_WATCHDOG, "timeout=9", 33},  // the library's own result
      {3, CM_NOTIFY_WATCHDOG, nullptr, zsInvalidState},
      {-1, CM_NOTIFY_WATCHDOG, nullptr, zsFail},
      {1, CM_STOP_WATCHDOG, nullptr, zsSuccess},
      {1, CM_NOTIFY_WATCHDOG, nullptr, zsInvalidState},
      {0, 73, nullptr, zsFail},
  };
  // The steps share one handler and depend on their order: a ping succeeds only after the start
  // before it, and position 3 stays stopped because its start returned 33.
  for (const Step& s : steps) EXPECT_EQ(s.result, Command(h, s.position, s.code, s.params)) << s.code << " " << (s.params ? s.params : "");
  // The stub's status reads as the timeout times 10 plus 1 while running: 255 gives 2551 for
  // position 0. Position 1 was started with timeout 0 and then stopped, which gives 0.
  EXPECT_EQ(2551, status(0));
  EXPECT_EQ(0, status(1));

  // The count is one API event queued on device 0.
  BareDevice d(zdtE1);
  EXPECT_EQ(zsSuccess, Command(h, 2, CM_WATCHDOG_COUNT, nullptr, &d));
  // The callback is a lambda without captures, so it can reach this vector only because it is
  // static. That also makes the vector outlive the test, hence the clear().
  static std::vector<Q9R_EVENT> got;
  got.clear();
  d.FlushSaveEvents([](int object, Q9R_EVENT* e) {
    EXPECT_EQ(-1, object);
    got.push_back(*e);
    return 0;
  });
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(EV_WATCHDOG_COUNT, got[0].Code);
  EXPECT_EQ(4, got[0].AddInfo);
  EXPECT_EQ(zeokApi, got[0].ObjectKind);
  // ObjectInfo repeats the command's object, here 2, while the event itself is queued under object
  // -1.
  EXPECT_EQ(2, got[0].ObjectInfo);
  EXPECT_EQ(0, got[0].ParamSize);
}

TEST_F(ConfigTest, WatchdogStopsRunningPositionsWhenDeleted) {
  ZWDLib lib(ZWD_STUB);
  typedef int (*Status)(int);
  Status status = reinterpret_cast<Status>(lib.zwdStatus);
  {
    // The inner scope destroys the handler while the library object still exists. The handler
    // calls through pointers taken from that library, so it has to go first.
    ZWDHandler h(&lib);
    ASSERT_EQ(zsSuccess, h.StartWatch(2, 7));
    EXPECT_EQ(71, status(2));
  }
  // The destructor stopped the position: 71 has become 70, with timeout 7 kept and the running
  // digit cleared.
  EXPECT_EQ(70, status(2));
}

TEST_F(ConfigTest, WatchdogWithoutLibrary) {
  ZWDHandler h(nullptr);
  BareDevice d(zdtE1);
  // The timeout text has to be valid even here, because a start command parses its parameters
  // before it looks for the library. Without them the answer would be zsInvalidParams.
  for (int code : {CM_START_WATCHDOG, CM_STOP_WATCHDOG, CM_NOTIFY_WATCHDOG})
    EXPECT_EQ(zsNotAvailable, Command(h, 0, code, "timeout=5")) << code;
}

}  // namespace
