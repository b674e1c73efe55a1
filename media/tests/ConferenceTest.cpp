// The conference board through the API on an emulated board running the
// conference model: configuration messages, firmware, commands, hardware
// and clock-reference reports.
#include <algorithm>

#include "EmuBoards.h"

namespace {

using tarvo_test::EmuBoards;
using tarvo_test::Received;

// One conference board (model as given).
std::string ConferenceBoard(int model) {
  return "[board]\nnode = zpci9030 0\nbus = 2\nslot = 7\nchip = 9030\nserial = 4721\nyear = 26\ntype = 2\n"
         "subtype = " +
         std::to_string(model) +
         "\nboard_version = 3\nregister = 0x30 0x00000010\nregister = 0x50 0x00000000\n"
         "register = 0x54 0x00000000\ndsps = 1 1\n";
}

class Conference : public EmuBoards {
 protected:
  // Board 0's messages to DSP B (from the host) whose bytes start with hex.
  static int FromHost(size_t mark, char dsp, const std::string& hex) {
    return Count(Messages(mark), 0, dsp, true, hex);
  }
  static int Add(int mixer, int conference) {
    uint8_t number = static_cast<uint8_t>(conference);
    Q9R_COMMAND c = {mixer, CM_ADD_TO_CONF, &number};
    return q9rSendCommand(0, &c);
  }
};

TEST_F(Conference, StartsWithBlockingOffAndFpga) {
  BoardFile(4721, "RecursoHabilitado=0\n");
  ASSERT_EQ("", Start(ConferenceBoard(0)));
  ASSERT_TRUE(WaitMessages(0, 0, 'B', true, "47 EF 06 01"));
  EXPECT_EQ(1, FromHost(0, 'B', "48 08 04 0C 06 06"));
  for (int i = 0; i < 240; i += 37) {
    char hex[16];
    snprintf(hex, sizeof hex, "47 %02X 06 01", i);
    EXPECT_EQ(1, FromHost(0, 'B', hex)) << hex;
  }
  EXPECT_EQ(240, FromHost(0, 'B', "47"));
  EXPECT_EQ(0, FromHost(0, 'B', "53"));
  EXPECT_EQ(1, FromHost(0, 'A', "40 00 09 00 00 6E"));
  EXPECT_EQ(1, FromHost(0, 'A', "40 00 0A 00 00 6E"));
  EXPECT_EQ(15, FromHost(0, 'A', "50"));  // the CT-bus set-up
  // Model 0 loads the FPGA steps; DSP 1 runs the conference image.
  EXPECT_EQ("ok 3", Control("fpga zpci9030_0"));
  EXPECT_NE(std::string::npos, Control("dsp zpci9030_0 1").find("zcf573b"));
  EXPECT_NE(std::string::npos, Control("dsp zpci9030_0 0").find("z2e1475aE85-60-BR"));

  EXPECT_EQ(zsFail, Send(0, 0, CM_SETUP_H100));
  EXPECT_EQ(zsInvalidParams, Add(3, 120));
  EXPECT_EQ(zsSuccess, Add(3, 119));
  EXPECT_EQ(zsSuccess, Add(4, 119));
  EXPECT_TRUE(WaitMessages(0, 0, 'B', true, "49 77 06 04 01"));
  EXPECT_EQ("ok 3 4", Control("conf_members 0 119"));
  // A removal drops the member whatever the number.
  const size_t mark = TraceMark();
  EXPECT_EQ(zsSuccess, Send(0, 3, CM_REMOVE_FROM_CONF));
  EXPECT_TRUE(WaitMessages(mark, 0, 'B', true, "49 00 06 03 00"));
  EXPECT_EQ("ok 4", Control("conf_members 0 119"));
  // A conference beep ends with its report.
  EXPECT_EQ(zsSuccess, Send(0, 4, CM_SEND_BEEP_CONF));
  EXPECT_TRUE(WaitMessages(mark, 0, 'B', false, "CC 04"));
}

TEST_F(Conference, BlockingOnAndReports) {
  BoardFile(4721, "RecursoHabilitado=1\n");
  ASSERT_EQ("", Start(ConferenceBoard(1)));
  ASSERT_TRUE(WaitMessages(0, 0, 'B', true, "53 00 40 7D 00"));
  EXPECT_EQ(0, FromHost(0, 'B', "48"));
  EXPECT_EQ(0, FromHost(0, 'B', "47"));
  // 120 mixers on model 1.
  EXPECT_EQ(zsSuccess, Add(119, 5));
  EXPECT_EQ(zsInvalidParams, Send(0, 120, CM_REMOVE_FROM_CONF));

  struct Case {
    int detail;
    const char* text;
  } cases[] = {{1, "CTbus clock A error"},         {2, "CTbus clock B error"},
               {3, "SCbus clock error"},           {4, "MVIP clock error"},
               {5, "Master PLL synchronization error"}, {255, "Switch is not present or with problems"}};
  for (const Case& c : cases) {
    EXPECT_EQ("ok", Control("conf_hw 0 254 " + std::to_string(c.detail)));
    EXPECT_TRUE(WaitLinkLog(c.text)) << c.text;
  }
  // Detail 6: an empty entry, after the line of the report before it.
  const std::string before = LinkLog();
  const size_t lines = static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  EXPECT_EQ("ok", Control("conf_hw 0 254 6"));
  EXPECT_EQ("ok", Control("conf_ref 0 8"));
  ASSERT_TRUE(WaitLinkLog("Clocks synchronized on link 0 [E408]"));
  const std::string log = LinkLog();
  EXPECT_EQ(lines + 2, static_cast<size_t>(std::count(log.begin(), log.end(), '\n')));
  // No event for a hardware report or another reference; reference 0 on
  // a board of the CT-bus: EV_REFERENCE_FAIL, object kind 0.
  EXPECT_EQ("ok", Control("conf_ref 0 0"));
  tarvo_test::Event e = Received().WaitFor([](const tarvo_test::Event& x) { return x.code == EV_REFERENCE_FAIL; });
  EXPECT_EQ(0, e.kind);
  EXPECT_EQ(0, e.device);
  EXPECT_TRUE(WaitLinkLog("Clock reference loss [E400]"));
  int references = 0;
  for (const tarvo_test::Event& x : Received().All()) {
    EXPECT_NE(EV_HARDWARE_FAIL, x.code);
    references += x.code == EV_REFERENCE_FAIL;
  }
  EXPECT_EQ(1, references);
}

}  // namespace
