// The gateway started by the API on an emulated two-link E1 board with its
// four VoIP channels: "zvoip.cfg" to gwConfigure, sipp answered, start-up
// failures, CM_SIP_REGISTER.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include "EmuBoards.h"
#include "RtpTestNet.h"
#include "ZLogger.h"
#include "q9r.h"
#include "q9rcodes.h"

namespace {

using tarvo_test::ReadFile;
using tarvo_test::WriteFile;

// Fixture for a gateway run with VoIP switched on in the board file. Tests write "zvoip.cfg"
// before calling Start(), since the settings have to be in place when the gateway is configured.
class VoIP : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    std::string board = ReadFile(Example("4711.zsw"));
    // The 8 characters replaced are "[Geral]" plus its newline, so the header is put back with the
    // new key directly below it, inside that section. A board file without that header makes
    // find() return npos and replace() throw.
    board.replace(board.find("[Geral]\n"), 8, "[Geral]\nEnable2E1475VoIP=true\n");
    BoardFile(4711, board);
  }
  static void VoIPFile(const std::string& text) { WriteFile(ConfigDir() + "zvoip.cfg", text); }
  static int Register(const char* text) { return Send(0, 0, CM_SIP_REGISTER, text); }
};

TEST_F(VoIP, StartsTheGatewayThatAnswersSip) {
  VoIPFile("InterfaceIPSIP=127.0.0.1\nCodecs=G711A,G729\n");
  ASSERT_EQ(Start(), "");
  const std::string gw = AllLogs("gw.log");
  EXPECT_NE(gw.find("gwStart() OK"), std::string::npos) << gw;
  EXPECT_NE(gw.find("gwConfigure() OK (devs=2, proxy=@:5060, pckt=24-24, rtp:10000-12000)"), std::string::npos);
  rtp_test::Process sipp("sipp -sf " + tarvo_test::SourcePath("ZVoIP/ZGw/tests/scenarios") +
                         "/options_uac.xml 127.0.0.1:5060 -i 127.0.0.2 -p 5060 -m 2 -nostdin -timeout 60"
                         " -timeout_error >/dev/null 2>&1");
  EXPECT_EQ(sipp.Wait(90000), 0);

  // Registration reaches the gateway (its registration state comes later).
  EXPECT_EQ(Register("user=alice password=s3cret proxy=\"p.example\""), zsSuccess);
  EXPECT_EQ(Register("user=alice unregister=FALSE"), zsSuccess);
  EXPECT_EQ(Register("password=s3cret"), zsInvalidParams);
  EXPECT_EQ(Register("user= password=s3cret"), zsInvalidParams);
  // The opening quote is never closed, so the text is refused although it holds both a user and a
  // password.
  EXPECT_EQ(Register("user=\"alice password=s3cret"), zsInvalidParams);
  const std::string api = AllLogs("q9r.log");
  EXPECT_NE(api.find("Erro CM_SIP_REGISTER"), std::string::npos) << api;
  // The password was sent in accepted and refused registrations alike, so this search covers both
  // paths. It must follow all the Register() calls.
  EXPECT_EQ(api.find("s3cret"), std::string::npos) << api;
}

// "zvoip.cfg" as gwConfigure sees it.
struct ConfigCase {
  const char* name;
  const char* file;  // NULL: no file
  const char* line;  // in the gateway's log
};
// The comma ending the "pckt" patterns pins the whole second number: "pckt=20-16," would not match
// "pckt=20-160".
const ConfigCase kConfigs[] = {
    {"Missing", nullptr, "gwConfigure() OK (devs=2, proxy=@:5060, pckt=24-24, rtp:10000-12000)"},
    {"Packet20", "InterfaceIPSIP=127.0.0.1\nTamPacoteRede=20\n", "pckt=20-16,"},
    {"Packet30", "InterfaceIPSIP=127.0.0.1\nTamPacoteRede=30\n", "pckt=30-24,"},
    {"NoInterface", "InterfaceIPSIP=@\n", "No SIP interface given: listening on every address"},
    {"Ports", "InterfaceIPSIP=127.0.0.1\nListenPort=5062\nMinRTP=20000\nMaxRTP=20100\nProxy=px.example\n",
     "(devs=2, proxy=px.example:5062, pckt=24-24, rtp:20000-20100)"},
};

class VoIPConfig : public VoIP, public testing::WithParamInterface<ConfigCase> {};

TEST_P(VoIPConfig, ReachesTheGateway) {
  const ConfigCase& c = GetParam();
  if (c.file) VoIPFile(c.file);
  ASSERT_EQ(Start(), "");
  EXPECT_NE(AllLogs("gw.log").find(c.line), std::string::npos) << AllLogs("gw.log");
  // Starting without the file must succeed on defaults and leave an empty one behind.
  if (!c.file) {
    EXPECT_TRUE(tarvo_test::FileExists(ConfigDir() + "zvoip.cfg"));
    EXPECT_EQ(ReadFile(ConfigDir() + "zvoip.cfg"), "");
  }
}

// The name generator puts the case name in the test name, as in
// Files/VoIPConfig.ReachesTheGateway/Packet20, so names must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Files, VoIPConfig, testing::ValuesIn(kConfigs),
                         [](const testing::TestParamInfo<ConfigCase>& i) { return std::string(i.param.name); });

TEST_F(VoIP, SipPortTakenStopsTheStart) {
  VoIPFile("InterfaceIPSIP=127.0.0.1\n");
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(5060);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The test's own socket must hold UDP port 5060 before Start(), and keep it until the checks are
  // done, for the SIP stack to fail.
  ASSERT_EQ(bind(fd, (sockaddr*)&addr, sizeof addr), 0);
  EXPECT_EQ(Start(), "Error starting SIP stack");
  EXPECT_EQ(Register("user=alice"), zsNotAvailable);
  close(fd);
}

TEST_F(VoIP, VoIPOffLeavesTheGatewayStopped) {
  VoIPFile("InterfaceIPSIP=127.0.0.1\n");
  // Set before Start(), which must still report success: here a stopped gateway is no start-up
  // error, and only registration is refused.
  ASSERT_EQ(q9rSetGlobalParam(5, 1), zsSuccess);
  ASSERT_EQ(Start(), "");
  EXPECT_EQ(Register("user=alice"), zsNotAvailable);
  EXPECT_EQ(AllLogs("gw.log").find("gwStart() OK"), std::string::npos);
}

}  // namespace
