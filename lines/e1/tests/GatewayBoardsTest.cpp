// The E1/IP gateway boards on emulated boards through the API started in
// this process: channel layouts, capacity words, stream mappings, echo and
// time-slot messages, firmware, refused commands and the inactive VoIP
// positions; and an R2 call from a two-link board bridged by CM_MIXER to
// a SIP call placed on the gateway board (emu/examples/e1gw-sip.conf), a
// tone coming back through sipp's RTP echo.
#include <gtest/gtest.h>
#include <string.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../../../ZVoIP/ZGw/tests/SippRun.h"
#include "../../../media/tests/Goertzel.h"
#include "EmuBoards.h"
#include "Q9RGlobals.h"
#include "ZChannel.h"
#include "ZDeviceList.h"
#include "ZE1DeviceKinds.h"
#include "ZE1IPDevices.h"
#include "ZException.h"
#include "ZR2Channel.h"
#include "ZVoIPChannel.h"
#include "q9r.h"
#include "q9rcodes.h"

namespace {

using tarvo_test::Event;
using tarvo_test::ReadFile;
using tarvo_test::Received;

const char kR2Link[] =
    "Sinalizacao=R2 Digital\nHabilitaLinkComoRefer=false\nPrefixoCentralPublica=@\nNumDigEntrada=4\nCRC4=false\n";

std::string BoardSection(int node, int type, int subtype, int serial, const std::string& channels, int resources,
                         int voip = 0) {
  std::string s = "[board]\nnode = zpci9030 " + std::to_string(node) + "\nbus = 2\nslot = " + std::to_string(node + 1) +
                  "\ndevice = 0x3001\nchip = 9030\nserial = " + std::to_string(serial) + "\ntype = " +
                  std::to_string(type) + "\nsubtype = " + std::to_string(subtype) + "\nboard_version = 3\n";
  if (!channels.empty()) s += "channels = " + channels + "\n";
  if (resources) s += "resources = " + std::to_string(resources) + "\n";
  if (voip) s += "voip = " + std::to_string(voip) + "\n";
  return s + "register = 0x30 0x10\nregister = 0x50 0\nregister = 0x54 0\ndsps = 1 1\n";
}

std::string R2File(int links, const std::string& general = "") {
  std::string s = "[Geral]\n" + general;
  for (int n = 0; n < links; ++n) s += "[Link" + std::to_string(n) + "]\n" + kR2Link;
  return s;
}

ZDevice* Device(int index) { return Q9R::DeviceList.load()->Get(index); }

// What the application's listener heard on board 1's channel 0.
std::mutex gHeardMutex;
std::vector<uint8_t> gHeard;
void OnReceived(int device, int channel, const char* data, int size) {
  if (device != 1 || channel != 0 || size <= 0) return;
  std::lock_guard<std::mutex> l(gHeardMutex);
  gHeard.insert(gHeard.end(), data, data + size);
}

class GatewayBoards : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    tarvo_test::WriteFile(ConfigDir() + "zvoip.cfg", ReadFile(Example("zvoip.cfg")));
  }
  void TearDown() override {
    EmuBoards::TearDown();
    q9rSetGlobalParam(5, 0);
  }
  // The messages of an opcode the emulated board's DSP kept, one a line.
  std::vector<std::string> Kept(int board, char dsp, int opcode) {
    std::istringstream in(Control("kept " + std::to_string(board) + " " + dsp + " " + std::to_string(opcode)));
    std::vector<std::string> out;
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "ok");
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  static int Count(const std::vector<std::string>& lines, const std::string& line) {
    int n = 0;
    for (const std::string& l : lines) n += l == line;
    return n;
  }
};

// The four kinds and the Hvx board without Enable2E1IPSX in one start.
TEST_F(GatewayBoards, KindsOnEmulatedBoards) {
  // Board 0's echo canceller in the CT-bus (listed on the bus), board 1's
  // on the network side.
  SystemFile("CTbusBoardList=4801\nCTbusClock=1\nCTbusMaster=4801\nCTbusSecMaster=@\n");
  BoardFile(4801, R2File(1, "LocalCanceladorEco=1\n"));
  BoardFile(4802, R2File(1));
  BoardFile(4803, R2File(2));
  BoardFile(4804, "[Geral]\n");
  BoardFile(4805, R2File(2, "Enable2E1IPSX=true\n"));
  BoardFile(4806, R2File(2));
  const std::string boards = BoardSection(0, 4, 1, 4801, "30", 34) + BoardSection(1, 4, 1, 4802, "30", 30) +
                             BoardSection(2, 6, 1, 4803, "30 30", 60) + BoardSection(3, 8, 1, 4804, "", 60) +
                             BoardSection(4, 7, 1, 4805, "30 30", 0, 60) + BoardSection(5, 7, 0, 4806, "30 30", 0);
  ASSERT_EQ(Start(boards), "");
  ASSERT_EQ(q9rGetDeviceCount(), 6);

  const struct {
    int type, links, channels, voip, first, base, h100, mapFirst, mapLast;
    bool streamsBelowFirst;
    const char* descriptor;
  } rows[] = {
      {zdtE1GW, 1, 64, 34, 30, 64, 64, 0, 63, false, "ze1gw718.dat"},
      {zdtE1GW, 1, 60, 30, 30, 60, 60, 0, 59, false, "ze1gw718.dat"},
      {zdtE1IP, 2, 120, 60, 60, 60, 60, 60, 119, true, "ze1ip.dat"},
      {zdtGWIP, 0, 60, 60, 0, 60, 60, 0, 59, true, "zgwip.dat"},
      {zdtE1Hvx, 2, 120, 60, 60, 60, 0, 60, 119, true, "ze1ip.dat"},
  };
  for (int d = 0; d < 5; ++d) {
    SCOPED_TRACE(d);
    const auto& row = rows[d];
    ZMixerDevice* m = dynamic_cast<ZMixerDevice*>(Device(d));
    ASSERT_NE(m, nullptr);
    Q9R_DEVICE_CONFIG c;
    ASSERT_EQ(q9rGetDeviceConfig(d, 256, &c, sizeof c), zsSuccess);
    EXPECT_EQ(q9rGetDeviceType(d), row.type);
    EXPECT_EQ(c.LinkCount, row.links);
    EXPECT_EQ(c.ChannelCount, row.channels);
    EXPECT_EQ(c.VoIPChannelCount, row.voip);
    EXPECT_EQ(c.BaseChannelCount, row.base);
    EXPECT_EQ(c.H100ChannelCount, row.h100);
    int count = -1, first = -1;
    ASSERT_EQ(m->GetVoIPCfg(&count, &first), 0);
    EXPECT_EQ(first, row.first);
    int from = -1, to = -1;
    m->GetStreamMapping(&from, &to);
    EXPECT_EQ(from, row.mapFirst);
    EXPECT_EQ(to, row.mapLast);
    EXPECT_EQ(m->IsVoIPStreamer(0), row.streamsBelowFirst);
    EXPECT_TRUE(m->IsVoIPStreamer(row.channels - 1));
    EXPECT_STREQ(m->GetDeviceFileName(), row.descriptor);
    if (row.first > 0) {
      EXPECT_EQ(m->GetChannel(row.first - 1)->GetSignaling(), zsigR2Digital);
    }
    EXPECT_EQ(m->GetChannel(row.first)->GetSignaling(), zsigSIP);
    EXPECT_EQ(m->GetChannel(row.channels - 1)->GetSignaling(), zsigSIP);
    EXPECT_NE(dynamic_cast<ZVoIPChannel*>(m->GetChannel(row.channels - 1)), nullptr);
  }
  EXPECT_NE(dynamic_cast<ZE1IPSXDevice*>(Device(4)), nullptr);
  // Without Enable2E1IPSX: an E1 Hvx board.
  EXPECT_NE(dynamic_cast<ZE1HvxDevice*>(Device(5)), nullptr);
  EXPECT_FALSE(Device(5)->IsVoIPCapable());
  EXPECT_EQ(Device(5)->GetChannelCount(), 60);

  // Echo messages both ways, as the emulated echo DSP kept them (the
  // boards take them after the start: each board's last one first).
  for (int b : {0, 1}) EXPECT_TRUE(WaitUntil([&] { return Count(Kept(b, 'A', 0x43), "43 00 40 01") == 1; })) << b;
  EXPECT_TRUE(WaitUntil([&] { return Count(Kept(3, 'B', 0x3F), "3F 00 3B 00 07 3B") == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return Count(Kept(3, 'A', 0x42), "42 01 BC 01 BC") == 1; }));
  EXPECT_EQ(Kept(0, 'A', 0x45), (std::vector<std::string>{"45 00 22 03 1E 02 3C", "45 22 1E 03 00 02 1E"}));
  EXPECT_EQ(Kept(1, 'A', 0x45), (std::vector<std::string>{"45 00 1E 00 00 02 00", "45 FF 40 03 00 02 1E"}));
  for (int b : {0, 1}) EXPECT_EQ(Kept(b, 'A', 0x43), std::vector<std::string>{"43 00 40 01"}) << b;
  // The IP board: its echo set-up in the CT-bus for 60 channels, detection
  // on, and 60 time-slot switches 385 to 444 each with its mixer track.
  EXPECT_EQ(Kept(3, 'A', 0x45), std::vector<std::string>{"45 00 3C 03 00 02 3C"});
  EXPECT_EQ(Kept(3, 'A', 0x43), std::vector<std::string>{"43 00 3C 01"});
  EXPECT_EQ(Count(Kept(3, 'B', 0x31), "31 00 3C 01"), 1);
  const std::vector<std::string> switches = Kept(3, 'A', 0x42), tracks = Kept(3, 'B', 0x3F);
  EXPECT_EQ(switches.size(), 60u);
  for (int i = 0; i < 60; ++i) {
    char sw[32], track[32];
    snprintf(sw, sizeof sw, "42 %02X %02X %02X %02X", (385 + i) >> 8, (385 + i) & 0xFF, (385 + i) >> 8, (385 + i) & 0xFF);
    snprintf(track, sizeof track, "3F 00 %02X 00 07 %02X", i, i);
    EXPECT_EQ(Count(switches, sw), 1) << sw;
    EXPECT_EQ(Count(tracks, track), 1) << track;
  }

  // The IPSX board's firmware: the FPGA steps, its DSP B image and the
  // country's DSP A image of model 1, with the FPGA warning.
  const std::string emu = EmuLog();
  for (const char* line : {"zpci9030_4: FPGA step 2 loaded", "zpci9030_4: DSP B started image \"z2e147v ",
                           "zpci9030_4: DSP A started image \"z2e1475aE85-60-BR "})
    EXPECT_NE(emu.find(line), std::string::npos) << line << "\n" << emu;
  EXPECT_NE(ApiLog().find("FPGA correction of ZE1Hvx, Z2E1 based effected in version 1.6.0"), std::string::npos);
  EXPECT_NE(emu.find("zpci9030_0: DSP B started image \"z1e182v "), std::string::npos);
  EXPECT_NE(emu.find("zpci9030_2: DSP B started image \"z2e147v "), std::string::npos);

  // Commands the boards leave without handler.
  const std::string play = "file=/tmp/none.wav";
  EXPECT_EQ(Send(4, 60, CM_PLAY_FROM_FILE, play.c_str()), zsNotAvailable);
  for (int d : {2, 4}) EXPECT_EQ(Send(d, 60, CM_START_FAX_TX), zsNotAvailable) << d;
  EXPECT_EQ(Send(3, 0, CM_FLASH), zsNotAvailable);

  // The IP board's link status: each byte the low byte of a channel's
  // AddInfo (its lock bits); no link 2 (channels 60 to 89).
  ASSERT_EQ(Send(3, 33, CM_LOCK_INCOMING), zsSuccess);
  Q9R_CHANNEL_STATUS locked = {};
  ASSERT_EQ(q9rGetDeviceStatus(3, 4096 + 33, &locked, sizeof locked), zsSuccess);
  ASSERT_NE(locked.AddInfo & 0xFF, 0);
  Q9R_LINK_STATUS s;
  memset(&s, 0xAA, sizeof s);
  ASSERT_TRUE(Device(3)->GetLinkStatus(1, &s));
  EXPECT_EQ(s.Status, 0);
  for (int k = 0; k < 30; ++k) EXPECT_EQ(s.LineState[k], k == 3 ? (locked.AddInfo & 0xFF) : 0) << k;
  try {
    Device(3)->GetLinkStatus(2, &s);
    ADD_FAILURE() << "no error for link 2";
  } catch (ZException* e) {
    EXPECT_STREQ(e->GetMessage(), "Canal inv\341lido");
    delete e;
  }
}

// With VoIP off the VoIP positions hold inactive channels; a resource
// word the board type does not have stops the start.
TEST_F(GatewayBoards, VoIPOffAndResourceWord) {
  BoardFile(4808, R2File(1));
  ASSERT_EQ(q9rSetGlobalParam(5, 1), zsSuccess);
  ASSERT_EQ(Start(BoardSection(0, 4, 1, 4808, "30", 30)), "");
  for (int c : {30, 59}) {
    Q9R_CHANNEL_STATUS s = {};
    ASSERT_EQ(q9rGetDeviceStatus(0, 4096 + c, &s, sizeof s), zsSuccess) << c;
    EXPECT_EQ(s.CallStatus, zcsFail) << c;
    EXPECT_NE(dynamic_cast<ZVoIPInactiveChannel*>(Device(0)->GetChannel(c)), nullptr) << c;
  }
  EXPECT_NE(dynamic_cast<ZR2Channel*>(Device(0)->GetChannel(29)), nullptr);
  TearDown();
  EmuBoards::SetUp();
  BoardFile(4807, R2File(2));
  EXPECT_EQ(Start(BoardSection(0, 6, 1, 4807, "30 30", 30)), "VoIP board[4807] hardware error");
}

// An R2 call from the two-link board reaches the gateway board's channel
// 0; the application calls sipp on VoIP channel 30, answers the R2 call
// and joins the two with CM_MIXER each way: a tone from the calling
// board's channel comes back to it through sipp's RTP echo.
TEST_F(GatewayBoards, R2CallBridgedToSipp) {
  BoardFile(4741, ReadFile(Example("4741.zsw")));
  ASSERT_EQ(Start(ReadFile(Example("e1gw-sip.conf"))), "");
  ASSERT_EQ(Received().WaitFor(0, 0, EV_PHYSICAL_LINK_UP).code, EV_PHYSICAL_LINK_UP);
  ASSERT_EQ(Received().WaitFor(1, 0, EV_PHYSICAL_LINK_UP).code, EV_PHYSICAL_LINK_UP);
  auto uas = gw_test::StartListeningSipp(gw_test::Scenario("outgoing.xml"), "127.0.0.2", 5060, 1, " -mp 6000 -rtp_echo");

  size_t mark = Received().Mark();
  ASSERT_EQ(Send(1, 0, CM_MAKE_CALL, "dest_addr=2000 orig_addr=5678"), zsSuccess);
  const Event call = Received().WaitFor([](const Event& e) { return e.device == 0 && e.code == EV_NEW_CALL; },
                                        tarvo_test::kWaitMs, mark);
  ASSERT_EQ(call.code, EV_NEW_CALL);
  EXPECT_EQ(call.object, 0);
  EXPECT_NE(call.params.find("dest_addr=\"2000\""), std::string::npos) << call.params;

  ASSERT_EQ(Send(0, 30, CM_MAKE_CALL, "dest_addr=2000 orig_addr=1000 network_dest_addr=127.0.0.2"), zsSuccess);
  ASSERT_EQ(Received().WaitFor([](const Event& e) { return e.device == 0 && e.object == 30 && e.code == EV_CONNECT; },
                               tarvo_test::kWaitMs, mark)
                .code,
            EV_CONNECT);
  ASSERT_EQ(Send(0, 0, CM_CONNECT), zsSuccess);
  ASSERT_EQ(Received().WaitFor([](const Event& e) { return e.device == 1 && e.object == 0 && e.code == EV_CONNECT; },
                               tarvo_test::kWaitMs, mark)
                .code,
            EV_CONNECT);
  // E1 channel 0 hears VoIP channel 30, and 30 sends E1 channel 0.
  struct Mixer {
    int32_t track, source, index;
  } toE1 = {0, zmsChannel, 30}, toVoIP = {0, zmsChannel, 0};
  Q9R_COMMAND c1 = {0, CM_MIXER, &toE1}, c2 = {30, CM_MIXER, &toVoIP};
  ASSERT_EQ(q9rSendCommand(0, &c1), zsSuccess);
  ASSERT_EQ(q9rSendCommand(0, &c2), zsSuccess);
  // The board takes them after the command returns.
  EXPECT_TRUE(WaitUntil([&] { return Control("media_track zpci9030_0 0 0 0") == "ok 7 0"; }));
  EXPECT_TRUE(WaitUntil([&] { return Control("media_track zpci9030_0 2 0 0") == "ok 5 0"; }));

  // The calling board's channel 0 sends a 1 kHz tone (its mixer's
  // generator) and hears its line (the application's listener): the tone
  // comes back only through the bridge and sipp's echo.
  q9rRegisterAudioListener(nullptr, OnReceived);
  int32_t ms = 8;
  Q9R_COMMAND listen = {0, CM_LISTEN, &ms};
  ASSERT_EQ(q9rSendCommand(1, &listen), zsSuccess);
  Mixer tone = {0, zmsGenerator, 3};
  Q9R_COMMAND c3 = {0, CM_MIXER, &tone};
  ASSERT_EQ(q9rSendCommand(1, &c3), zsSuccess);
  double power = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> l(gHeardMutex);
        const std::vector<uint8_t>& heard = gHeard;
        for (size_t at = 0; at + 800 <= heard.size() && power < 0.8; at += 400)
          power = Goertzel(std::vector<uint8_t>(heard.begin() + at, heard.begin() + at + 800), 1000);
        return power >= 0.8;
      },
      30000))
      << power;
  q9rRegisterAudioListener(nullptr, nullptr);

  mark = Received().Mark();
  ASSERT_EQ(Send(0, 30, CM_DISCONNECT), zsSuccess);
  ASSERT_EQ(Send(1, 0, CM_DISCONNECT), zsSuccess);
  EXPECT_EQ(gw_test::SippStatus(*uas), 0);
  EXPECT_EQ(Received().WaitFor([](const Event& e) { return e.device == 1 && e.object == 0 && e.code == EV_CHANNEL_FREE; },
                               tarvo_test::kWaitMs, mark)
                .code,
            EV_CHANNEL_FREE);
}

}  // namespace
