// q9rStart on two cabled emulated E1 boards: the link configuration on the
// boards, link supervision and the link monitor through the API.
#include "EmuBoards.h"

namespace e1_e2e {
using namespace tarvo_test;
namespace {

using E1Start = EmuBoards;

// n zero bytes as trace hex, with a leading space.
std::string Zeros(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += " 00";
  return s;
}

// Message 0x22 of an R2 Digital link with the default timers except
// bytes 40-41 (ConfGeral4 x 200).
std::string Timers(int link, const std::string& answer = "46 50") {
  return "22 0" + std::to_string(link) + " 00 04 00 1E 05 78 0B B8 0F A0 00 14 00 28" + Zeros(18) +
         " 5D C0 01 90 03 20 " + answer + " 46 50 00 00 03 20 00 C8";
}

std::string Repeat(const std::string& byte, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += " " + byte;
  return s;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST_F(E1Start, BothBoardsStartAndEveryLinkComesUp) {
  ASSERT_EQ("", Start());
  EXPECT_EQ(2, q9rGetDeviceCount());
  EXPECT_EQ(zdtE1, q9rGetDeviceType(0));
  EXPECT_EQ(zdtE1, q9rGetDeviceType(1));
  EXPECT_TRUE(LinksUp());
  for (int device = 0; device < 2; ++device)
    for (int link = 0; link < 2; ++link) {
      const Event up = Received().WaitFor(device, link, EV_PHYSICAL_LINK_UP);
      EXPECT_EQ(0, up.addInfo);
      EXPECT_EQ(3, up.kind);
      EXPECT_TRUE(WaitLinkLog("|D" + std::to_string(device) + " L" + std::to_string(link) + "| [E7010" +
                              std::to_string(link) + "] - EV_PHYSICAL_LINK_UP: Link is up"));
    }
  EXPECT_FALSE(Trace("B0 DSP A < 22 00").empty());
  EXPECT_FALSE(Trace("B1 DSP A < 22 01").empty());
}

// Board 4711: link 1 with its own options and no line feed after its last
// line; board 4712: the example in CR LF lines, CRC4 on link 1. Every
// link message reaches the board byte for byte, in the order of the
// builders, and every link comes up.
TEST_F(E1Start, ColdStartSendsEveryLinkMessageByteForByte) {
  BoardFile(4711,
            "[Geral]\n[Link0]\nSinalizacao=R2 Digital\nHabilitaLinkComoRefer=true\nPrefixoCentralPublica=@\n"
            "NumDigEntrada=4\nCRC4=false\n[Link1]\nHabilitaLinkComoRefer=false\nPrefixoCentralPublica=123\n"
            "NumDigEntrada=0\nOrdemPedIdent=2\nTempoPartida=100\nConfGeral4=500\nCanal35=1\nCanal36=0\n"
            "CRC4=true\nSinalizacao=R2 Digital");
  std::string crlf;
  for (const std::string& line : Lines(tarvo_test::ReadFile(Example("4712.zsw"))))
    crlf += (line == "CRC4=false" && crlf.find("[Link1]") != std::string::npos ? "CRC4=true" : line) + "\r\n";
  BoardFile(4712, crlf);
  ASSERT_EQ("", Start());
  EXPECT_TRUE(LinksUp());
  ASSERT_TRUE(WaitMessages(0, 0, 'A', true, "55 01"));
  ASSERT_TRUE(WaitMessages(0, 1, 'A', true, "55 01"));

  const std::string channels = Repeat("03", 30);
  const struct {
    int board;
    std::vector<std::string> sent;  // DSP A, in this order
  } kBoards[] = {
      {0,
       {Timers(0), "2A 00 30 A0 A0 A0", "2B 00 00 00 00 00", "20 00 00 04 04 04 00", "21 00" + channels,
        Timers(1, "7D 00"), "2A 01 10 14 A0 A0", "2B 01 12 30 00 00", "20 01 00 14 14 02 00",
        "21 01" + Repeat("03", 5) + " 01 03" + Repeat("03", 23)}},
      {1,
       {Timers(0), "2A 00 10 A0 A0 A0", "2B 00 00 00 00 00", "20 00 00 04 04 04 00", "21 00" + channels, Timers(1),
        "2A 01 10 A0 A0 A0", "2B 01 00 00 00 00", "20 01 00 04 04 04 00", "21 01" + channels}},
  };
  const std::vector<Message> all = Messages();
  for (const auto& b : kBoards) {
    SCOPED_TRACE("board " + std::to_string(b.board));
    int at = 0;
    for (const std::string& hex : b.sent) {
      const int i = Find(all, b.board, 'A', true, hex.substr(0, 5), at);
      ASSERT_GE(i, 0) << hex;
      EXPECT_EQ(hex, all[i].hex);
      EXPECT_EQ(1, Count(all, b.board, 'A', true, hex.substr(0, 5))) << hex;
      at = i + 1;
    }
    // The CT-bus block of a board not on the bus, after the links.
    const uint8_t kCtBus[15] = {1, 0, 2, 3, 0, 8, 0, 0, 0, 0, 2, 2, 2, 2, 0};
    for (int v = 0; v < 15; ++v) {
      char hex[16];
      snprintf(hex, sizeof hex, "50 %02X %02X", v, kCtBus[v]);
      const int i = Find(all, b.board, 'A', true, std::string(hex).substr(0, 5), at);
      ASSERT_GE(i, 0) << hex;
      EXPECT_EQ(hex, all[i].hex);
      at = i + 1;
    }
    // The CRC4 of each link after its 0x21, from its section.
    for (int link = 0; link < 2; ++link) {
      const std::string crc4 = "55 0" + std::to_string(link) + (link == 1 ? " 01" : " 00");
      const int i = Find(all, b.board, 'A', true, crc4);
      ASSERT_GE(i, 0) << crc4;
      EXPECT_GT(i, Find(all, b.board, 'A', true, "21 0" + std::to_string(link)));
      EXPECT_EQ(1, Count(all, b.board, 'A', true, crc4.substr(0, 5)));
    }
    // The common DSP parameters and the enabled resources on DSP B, taken
    // without an invalid-command report.
    EXPECT_GE(Find(all, b.board, 'B', true, "33"), 0);
    EXPECT_GE(Find(all, b.board, 'B', true, "4F 01"), 0);
    EXPECT_EQ(-1, Find(all, b.board, 'B', false, "C1"));
    EXPECT_EQ(-1, Find(all, b.board, 'A', false, "C1"));
    // A cold start: the audio DSP is not asked for its buffers.
    EXPECT_EQ(-1, Find(all, b.board, 'B', true, "4C"));
  }
  EXPECT_NE(std::string::npos, LinkLog().find("|D0 L1|          - Link enabled"));
}

// The upload order and the FPGA steps by board model and DSP A chip type.
TEST_F(E1Start, FirmwareUploadOrderByModelAndDspType) {
  std::string config;
  const struct {
    int serial, model, dspType;
    std::vector<std::string> uploads;  // DSP letter and image id, in order
  } kBoards[] = {
      {4711, 1, 1, {"A z2e1475af0", "A z2e1475af1", "A z2e1475af2", "B z2e1475b", "A z2e1475aE85-60-BR"}},
      {4713, 0, 0, {"B z2e1475b", "A z2e1475aE85-60-BR"}},
      {4714, 1, 0, {"A z2e1475af0", "A z2e1475af1", "A z2e1475af2", "B z2e1475b", "A z2e1475aE86-60"}},
  };
  int node = 0;
  for (const auto& b : kBoards) {
    config += "[board]\nnode = zpci9030 " + std::to_string(node) + "\nbus = 2\nslot = " + std::to_string(5 + node) +
              "\ndevice = 0x3001\nchip = 9030\nserial = " + std::to_string(b.serial) +
              "\nyear = 26\ntype = 0\nsubtype = " + std::to_string(b.model) +
              "\nboard_version = 3\nchannels = 30 30\nregister = 0x30 0x00000010\nregister = 0x50 0x00000000\n"
              "register = 0x54 0x00000000\ndsps = " +
              std::to_string(b.dspType) + " 1\n\n";
    BoardFile(b.serial, tarvo_test::ReadFile(Example("4711.zsw")));
    ++node;
  }
  ASSERT_EQ("", Start(config));
  ASSERT_EQ(3, q9rGetDeviceCount());
  const std::vector<std::string> log = Lines(EmuLog());
  node = 0;
  for (const auto& b : kBoards) {
    const std::string prefix = "zpci9030_" + std::to_string(node++) + ": ";
    std::vector<std::string> uploads;
    int steps = 0;
    for (const std::string& line : log) {
      if (line.compare(0, prefix.size(), prefix) != 0) continue;
      const size_t image = line.find(" started image \"");
      if (image != std::string::npos) {
        const size_t from = image + 16;
        uploads.push_back(line.substr(prefix.size() + 4, 1) + " " +
                          line.substr(from, line.find_first_of(" \"", from) - from));
      }
      if (line.find("FPGA step") != std::string::npos) ++steps;
    }
    EXPECT_EQ(b.uploads, uploads) << prefix;
    EXPECT_EQ(b.model == 0 ? 0 : 3, steps) << prefix;
  }
}

// A pulled cable takes both ends down with the signal-lost status; the
// status query and the clock reference follow; plugging it again brings
// them up.
TEST_F(E1Start, PulledCableTakesTheLinkDownAndTheStatusFollows) {
  ASSERT_EQ("", Start());
  ASSERT_TRUE(LinksUp());
  Q9R_LINK_STATUS status;
  memset(&status, 0x5A, sizeof status);
  ASSERT_EQ(zsSuccess, q9rGetDeviceStatus(0, 0, &status, sizeof status));
  EXPECT_EQ(0, status.Status);
  for (uint8_t s : status.LineState) EXPECT_EQ(0, s);
  EXPECT_EQ(zsInvalidParams, q9rGetDeviceStatus(0, 2, &status, sizeof status));
  EXPECT_EQ(zsInvalidParams, q9rGetDeviceStatus(0, 0, &status, sizeof status - 1));

  // Board 4711 takes its clock from its link 0, board 4712 from none.
  EXPECT_TRUE(WaitLinkLog("|D0|             - board reference: Line sync - Link 0"));
  Q9R_H100_STATUS bus;
  ASSERT_EQ(zsSuccess, q9rGetDeviceStatus(0, 512, &bus, sizeof bus));
  EXPECT_EQ(1, bus.Value[0]);
  EXPECT_EQ(8, bus.Value[3]);

  ASSERT_EQ("ok", Control("pull 0:0"));
  for (int device = 0; device < 2; ++device) {
    const Event down = Received().WaitFor(device, 0, EV_PHYSICAL_LINK_DOWN);
    ASSERT_EQ(EV_PHYSICAL_LINK_DOWN, down.code) << device;
    EXPECT_EQ(0x01, down.addInfo);
    EXPECT_EQ(3, down.kind);
  }
  EXPECT_TRUE(WaitLinkLog("|D0 L0| [E80100] - EV_PHYSICAL_LINK_DOWN: Link is down"));
  EXPECT_TRUE(WaitLinkLog("|D1 L0| [E80100] - EV_PHYSICAL_LINK_DOWN: Link is down"));
  EXPECT_NE(std::string::npos, LinkLog().find("|D0 L1| [E70101] - EV_PHYSICAL_LINK_UP: Link is up"));
  ASSERT_EQ(zsSuccess, q9rGetDeviceStatus(0, 0, &status, sizeof status));
  EXPECT_EQ(0x01, status.Status);
  ASSERT_EQ(zsSuccess, q9rGetDeviceStatus(0, 1, &status, sizeof status));
  EXPECT_EQ(0, status.Status);
  EXPECT_TRUE(WaitLinkLog("|D0|             - board reference: Holdover"));
  // Link 1 stays up.
  for (const Event& e : Received().All()) EXPECT_FALSE(e.object == 1 && e.code == EV_PHYSICAL_LINK_DOWN);

  Received().Clear();
  ASSERT_EQ("ok", Control("plug 0:0 1:0"));
  for (int device = 0; device < 2; ++device) {
    const Event up = Received().WaitFor(device, 0, EV_PHYSICAL_LINK_UP);
    ASSERT_EQ(EV_PHYSICAL_LINK_UP, up.code) << device;
    EXPECT_EQ(0, up.addInfo);
  }
}

// The first poll clears the counters on the boards; a change reported by a
// later poll raises EV_LINK_STATUS for its link, unless only ignored
// counters changed.
TEST_F(E1Start, LinkMonitorReportsChangedCountersOfEveryPeriod) {
  SystemFile("TempoChecagemContadoresLink=1\nContadoresIgnorados=8\n");
  ASSERT_EQ("", Start());
  // Counters counted before the first poll are cleared by it (when it did
  // not run yet: the start's own clear is the only one so far).
  ASSERT_EQ("ok", Control("counter 1 0 2 9"));
  const bool beforeFirstPoll = Count(Messages(), 1, 'A', true, "2E 00") == 1;
  ASSERT_TRUE(LinksUp());
  ASSERT_TRUE(WaitMessages(0, 1, 'A', true, "2E 00", 2));
  ASSERT_TRUE(WaitMessages(0, 0, 'A', true, "2E 01", 2));
  if (beforeFirstPoll) {
    std::vector<Message> all = Messages();
    const int clear = Find(all, 1, 'A', true, "2E 00", Find(all, 1, 'A', true, "2E 00") + 1);
    const int report = Find(all, 1, 'A', false, "D4 00", clear);
    ASSERT_GE(report, 0);
    EXPECT_EQ("D4 00" + Zeros(32), all[report].hex);
  }

  // Only the ignored counter 8 changes: no event.
  size_t mark = TraceMark();
  ASSERT_EQ("ok", Control("counter 0 1 8 7"));
  ASSERT_TRUE(WaitMessages(mark, 0, 'A', false, "D4 01" + Zeros(16) + " 00 07"));
  mark = TraceMark();
  ASSERT_TRUE(WaitMessages(mark, 0, 'A', false, "D4 01"));
  // Counter 3 changes: one event for link 1 of board 0, and the log line.
  ASSERT_EQ("ok", Control("counter 0 1 3 5"));
  const Event e = Received().WaitFor(0, 1, EV_LINK_STATUS);
  ASSERT_EQ(EV_LINK_STATUS, e.code);
  EXPECT_EQ(3, e.kind);
  EXPECT_EQ(0, e.addInfo);
  EXPECT_TRUE(WaitLinkLog("|D0 L1|          - EV_LINK_STATUS(3:0-5)"));
  mark = TraceMark();
  ASSERT_TRUE(WaitMessages(mark, 0, 'A', false, "D4 01", 2));
  int statusEvents = 0;
  for (const Event& x : Received().All()) {
    if (x.code != EV_LINK_STATUS) continue;
    // Board 1's counter, set after the first poll had cleared it, is a
    // change its second poll reports.
    if (!beforeFirstPoll && x.device == 1 && x.object == 0) continue;
    EXPECT_TRUE(x.device == 0 && x.object == 1) << x.device << " " << x.object;
    ++statusEvents;
  }
  EXPECT_EQ(1, statusEvents);
  Q9R_LINK_ERROR_COUNTERS counters;
  ASSERT_EQ(zsSuccess, q9rGetDeviceStatus(0, 33, &counters, sizeof counters));
  EXPECT_EQ(5, counters.Counter[3]);
  EXPECT_EQ(7, counters.Counter[8]);
}

TEST_F(E1Start, ZeroMonitorPeriodFailsTheStart) {
  SystemFile("TempoChecagemContadoresLink=0\n");
  EXPECT_EQ("Configuration TempoChecagemContadoresLink must be greater than zero. [zsystem.cfg]", Start());
}

// CM_RESET_LINK resets the link on the board and sends its whole
// configuration again; the link comes back up.
TEST_F(E1Start, ResetLinkSendsTheLinkConfigurationAgain) {
  ASSERT_EQ("", Start());
  ASSERT_TRUE(LinksUp());
  ASSERT_TRUE(WaitMessages(0, 0, 'A', true, "55 01"));
  EXPECT_EQ(zsInvalidParams, Send(0, 2, CM_RESET_LINK));
  EXPECT_EQ(zsInvalidParams, Send(0, -1, CM_RESET_LINK));
  const size_t mark = TraceMark();
  Received().Clear();
  ASSERT_EQ(zsSuccess, Send(0, 1, CM_RESET_LINK));
  ASSERT_TRUE(WaitMessages(mark, 0, 'A', true, "55 01"));
  const std::vector<Message> after = Messages(mark);
  int at = 0;
  for (const std::string& hex : {std::string("24 01"), Timers(1), std::string("2A 01 10 A0 A0 A0"),
                                 std::string("2B 01 00 00 00 00"), std::string("20 01 00 04 04 04 00"),
                                 "21 01" + Repeat("03", 30), std::string("55 01 00")}) {
    const int i = Find(after, 0, 'A', true, hex.substr(0, 5), at);
    ASSERT_GE(i, 0) << hex;
    EXPECT_EQ(hex, after[i].hex);
    at = i + 1;
  }
  // Nothing for link 0 or the other board.
  EXPECT_EQ(-1, Find(after, 0, 'A', true, "22 00"));
  EXPECT_EQ(-1, Find(after, 1, 'A', true, "22"));
  EXPECT_EQ(EV_PHYSICAL_LINK_DOWN, Received().WaitFor(0, 1, EV_PHYSICAL_LINK_DOWN).code);
  EXPECT_EQ(EV_PHYSICAL_LINK_UP, Received().WaitFor(0, 1, EV_PHYSICAL_LINK_UP).code);
}

// CM_SEND_RANGE_TO_CTBUS: one CM_SEND_TO_CTBUS message per channel of the
// range, consecutive timeslots, or nothing at all for a refused range.
TEST_F(E1Start, CtBusRangeSendsOneMessagePerChannel) {
  ASSERT_EQ("", Start());
  ASSERT_TRUE(LinksUp());
  const size_t logMark = ApiLog().size();
  const size_t mark = TraceMark();
  struct Case {
    int object;
    const char* params;
    int result;
  } refused[] = {
      {0, "range_count=4 stream=1 first_timeslot=126", zsInvalidParams},
      {0, "range_count=0 stream=1 first_timeslot=0", zsInvalidParams},
      {0, "range_count=2 stream=32 first_timeslot=0", zsInvalidParams},
      {0, "range_count=2 stream=1", zsInvalidParams},
      {0, "range_count=2 stream=x1 first_timeslot=0", zsInvalidParams},
      {7, "range_count=2 stream=1 first_timeslot=0", zsInvalidParams},  // 8 mixers
      {0, "range_count=2 stream=1 first_timeslot=", zsInvalidParams},
      {0, "range_count=-1 stream=1 first_timeslot=0", zsSuccess},
  };
  for (const Case& c : refused) EXPECT_EQ(c.result, Send(0, c.object, CM_SEND_RANGE_TO_CTBUS, c.params)) << c.params;
  EXPECT_NE(std::string::npos,
            ApiLog().find("Error, CM_SEND_RANGE_TO_CTBUS value not found for key 'first_timeslot'", logMark));
  EXPECT_EQ(zsSuccess, Send(0, 3, CM_SEND_RANGE_TO_CTBUS, "range_count=2 stream=1 first_timeslot=0 enabled=FALSE"));
  EXPECT_EQ(zsSuccess, Send(0, 5, CM_SEND_RANGE_TO_CTBUS, "range_count=1 stream=2 first_timeslot=9"));
  ASSERT_TRUE(WaitMessages(mark, 0, 'A', true, "40 20", 3));
  std::vector<std::string> sent;
  for (const Message& m : Messages(mark))
    if (m.board == 0 && m.toBoard && m.hex.compare(0, 5, "40 20") == 0) sent.push_back(m.hex);
  EXPECT_EQ((std::vector<std::string>{"40 20 C0 00 01 00", "40 20 C1 00 01 01", "40 20 C2 00 82 09"}), sent);
}

// With global parameter 2 cleared the first process leaves the boards
// running; a second process finds them so and sends only what a running
// firmware needs: 0x20 and 0x21 per link and 0x4C to the audio DSP.
TEST_F(E1Start, SecondProcessFindsTheBoardsRunning) {
  ASSERT_EQ("", Start());
  ASSERT_TRUE(LinksUp());
  ASSERT_TRUE(WaitMessages(0, 1, 'A', true, "55 01"));
  const size_t before = Lines(EmuLog()).size();
  ASSERT_EQ(zsSuccess, q9rSetGlobalParam(2, 0));
  q9rStop();
  const std::vector<std::string> stopped = Lines(EmuLog());
  const size_t resets = stopped.size();
  for (size_t i = before; i < resets; ++i) EXPECT_EQ(std::string::npos, stopped[i].find("reset")) << stopped[i];
  const size_t mark = TraceMark();

  const std::string out = tarvo_test::RootPath("/second.txt");
  tarvo_test::Child second({tarvo_test::BuildProgram("e1_start_child"), out, "1000"});
  EXPECT_EQ(0, second.Wait());
  ASSERT_TRUE(tarvo_test::FileExists(out));
  const std::vector<std::string> lines = Lines(tarvo_test::ReadFile(out));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ("start ok", lines[0]);
  EXPECT_EQ("devices 2", lines[1]);
  EXPECT_EQ("stopped", lines.back());
  // The links stayed up while it ran.
  for (const std::string& line : lines) EXPECT_EQ(std::string::npos, line.find(" 54 ")) << line;

  const std::vector<Message> after = Messages(mark);
  for (int board = 0; board < 2; ++board) {
    SCOPED_TRACE("board " + std::to_string(board));
    EXPECT_GE(Find(after, board, 'B', true, "4C"), 0);
    for (const char* hex : {"20 00 00 04 04 04 00", "20 01 00 04 04 04 00"})
      EXPECT_GE(Find(after, board, 'A', true, hex), 0) << hex;
    EXPECT_GE(Find(after, board, 'A', true, "21 00"), 0);
    EXPECT_GE(Find(after, board, 'A', true, "21 01"), 0);
    for (const char* code : {"22", "2A", "2B", "55"}) EXPECT_EQ(-1, Find(after, board, 'A', true, code)) << code;
  }
  // No upload in the second process; its own stop resets the boards.
  const std::vector<std::string> emu = Lines(EmuLog());
  bool uploaded = false, reset = false;
  for (size_t i = resets; i < emu.size(); ++i) {
    if (emu[i].find("started image") != std::string::npos) uploaded = true;
    if (emu[i].find("reset") != std::string::npos) reset = true;
  }
  EXPECT_FALSE(uploaded);
  EXPECT_TRUE(reset);
}

// An application that returns from main without q9rStop while the shipped
// library's threads deliver its events: the process exits, and cleanly
// (nothing of the library used after it was destroyed).
TEST_F(E1Start, ReturnFromMainWithoutStopExitsCleanly) {
  ASSERT_TRUE(StartEmulator());
  tarvo_test::Child app({tarvo_test::BuildProgram("q9r-start-helper"), "--no-stop"});
  EXPECT_TRUE(app.WaitForOutput("start: started\n", kWaitMs)) << app.Output();
  EXPECT_TRUE(app.WaitForOutput("returning", kWaitMs)) << app.Output();
  EXPECT_EQ(std::string::npos, app.Output().find("no event")) << app.Output();
  EXPECT_EQ(0, app.Wait(kWaitMs));
}

}  // namespace
}  // namespace e1_e2e
