// q9rsystemconfig on emulated boards in tmux with the real dialog: the
// boards offered, a CT-bus set-up saved and sent by the host's next start.
#include <gtest/gtest.h>

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "EmuBoards.h"
#include "Tmux.h"
#include "ToolsKit.h"

namespace {

using tarvo_test::ReadFile;
using tarvo_test::TmuxPane;
using tarvo_test::WriteFile;

// Runs the built q9rsystemconfig in a tmux pane, types into its dialog boxes and checks the exit
// status, the screens and the "zsystem.cfg" left behind. Tests that need boards start the emulator
// before Launch(), then step through Answer(), which ties each group of keys to the box it is
// meant for, and finish with End(). The pane is shared through the fixture's mPane. One test goes
// on to start the host, so that the saved file is also checked by the messages it causes. This
// limit applies to each wait, not to a whole test.
const int kScreenMs = 60000;

// two-e1.conf's boards as 42 (board 0) and 4711 (board 1), then the extra
// records.
std::string Boards(const std::string& extra) {
  // Renaming 4711 first keeps the records distinct: the 4711 that 4712 then becomes is the sole
  // one. 13 is the length of "serial = 4711"; the new text may be shorter.
  std::string conf = ReadFile(tarvo_test::SourcePath("emu/examples/two-e1.conf"));
  conf.replace(conf.find("serial = 4711"), 13, "serial = 42");
  conf.replace(conf.find("serial = 4712"), 13, "serial = 4711");
  // The extra records go in ahead of "[e1]", so the board records stay together.
  const size_t cables = conf.find("[e1]");
  return conf.substr(0, cables) + extra + conf.substr(cables);
}

// The slot also serves as the number in the node name. The record ends with an empty line, so the
// next section can follow directly.
std::string AnalogBoard(int slot, int serial, int type, const char* channels, const char* dsps) {
  return "[board]\nnode = zpci9030 " + std::to_string(slot) + "\nbus = 4\nslot = " + std::to_string(slot) +
         "\nchip = 9030\nserial = " + std::to_string(serial) + "\nyear = 26\ntype = " + std::to_string(type) +
         "\nsubtype = 0\nrecord_version = 1\nboard_version = 3\nchannels = " + channels +
         "\nresources = 0\nregister = 0x30 0x00000010\nregister = 0x50 0x00000000\nregister = 0x54 "
         "0x00000000\npci_register = 0x48 0x00000000\ndsps = " +
         dsps + "\n\n";
}

class SystemConfig : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    tarvo_test::InstallToolLibraries();
    // The titles and texts the tests wait for are the Portuguese ones.
    WriteFile(ConfigDir() + "language.cfg", "PT\n");
    // The examples are named by the serials before Boards() renames them, hence 4711.zsw for 42
    // and 4712.zsw for 4711.
    BoardFile(42, ReadFile(Example("4711.zsw")));
    BoardFile(4711, ReadFile(Example("4712.zsw")));
    // With no file at the start, a file found after a run was written by that run.
    remove(FilePath().c_str());
  }
  static std::string FilePath() { return ConfigDir() + "zsystem.cfg"; }
  void Launch(const std::string& arguments = "") {
    // With exec the program takes the shell's place, so the status read later is its own. The
    // quotes hold the path together, while the arguments are left for the shell to split.
    mPane.reset(new TmuxPane(
        {"/bin/sh", "-c", "exec '" + tarvo_test::BuildProgram("q9rsystemconfig") + "' " + arguments}));
  }
  // Waits for the box titled text, then sends the keys. The title is matched
  // in the box's top border: the screen before often lists the same words as
  // a menu item, and keys sent while it still shows reach the dialog leaving.
  void Answer(const std::string& title, const std::vector<std::string>& keys) {
    ASSERT_TRUE(mPane->Answer("─" + title + "─", keys, kScreenMs)) << title << "\n" << mPane->Screen();
  }
  int End() {
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_TRUE(mPane->WaitExit(kScreenMs)) << mPane->Screen();
    return mPane->Status();
  }
  std::unique_ptr<TmuxPane> mPane;
};

TEST_F(SystemConfig, CommandLine) {
  // Each row gives the arguments, the exit status and the expected output.
  EXPECT_EQ(tarvo_test::CheckCommandLines("q9rsystemconfig",
                                          {
                                              {"-v", 0, "q9rsystemconfig v2.1\n"},
                                              {"-h -v", 0, "\nq9rsystemconfig -- general configuration program.\n\n"},
                                              {"-x", 1, "q9rsystemconfig: arguments error: option '-x' is unknown\n"},
                                          },
                                          kScreenMs),
            "");
  EXPECT_FALSE(tarvo_test::FileExists(FilePath()));
}

TEST_F(SystemConfig, NoBoard) {
  Launch();
  // No keys: the box is awaited and stays open for the text checks below.
  Answer(" Nenhuma placa encontrada. ", {});
  // dialog wraps the text.
  EXPECT_TRUE(mPane->WaitFor("Sistema já inicializado, ou nenhuma placa foi encontrada", kScreenMs)) << mPane->Screen();
  EXPECT_NE(mPane->Screen().find("Verifique se o módulo do kernel foi devidamente"), std::string::npos);
  mPane->Keys({"Enter"});
  EXPECT_EQ(End(), 1);
  EXPECT_FALSE(tarvo_test::FileExists(FilePath()));
}

// Both E1 boards on the bus, 42 the master, clock B, the first serials at
// 2,048 Mb/s: the file, and the messages the host's next start sends.
TEST_F(SystemConfig, CtBusSetUpSavedAndSent) {
  ASSERT_TRUE(StartEmulator(Boards(AnalogBoard(1, 4741, 9, "15 15", "1 1"))));
  Launch();
  Answer(" Configurações Gerais ", {});
  // The border can match before the items are drawn, so an item is awaited before the screen is
  // read.
  ASSERT_TRUE(mPane->WaitFor("País do padrão de sinalização MFC", kScreenMs)) << mPane->Screen();
  EXPECT_NE(mPane->Screen().find("Configuração do CtBus --->"), std::string::npos) << mPane->Screen();
  mPane->Keys({"Enter"});
  // Three steps down reach the fourth item. The menu keeps its place between visits, so each later
  // "Up" opens the item above: Sincronismo, then Mestre primária, then Frequências de operação.
  Answer(" Configuração do CtBus ", {"Down", "Down", "Down", "Enter"});
  Answer(" Placas conectadas ao CTbus ", {});
  ASSERT_TRUE(mPane->WaitFor("Nenhuma", kScreenMs)) << mPane->Screen();
  const std::string offered = mPane->Screen();
  EXPECT_NE(offered.find("42"), std::string::npos) << offered;
  EXPECT_NE(offered.find("4711"), std::string::npos) << offered;
  EXPECT_EQ(offered.find("4741"), std::string::npos) << offered;  // the FXS board
  // The first two Space keys mark 42 and 4711; the third clears "Nenhuma", which is marked while
  // no list has been saved.
  mPane->Keys({"Home", "Space", "Down", "Space", "Down", "Space", "Enter"});
  Answer(" Configuração do CtBus ", {"Up", "Enter"});
  Answer(" Sincronismo ", {"Enter"});
  Answer(" Placa mestre primária ", {"Home", "Space", "Enter"});
  Answer(" Sincronismo ", {"Escape"});
  Answer(" Configuração do CtBus ", {"Up", "Enter"});
  Answer(" Mestre primária ", {"Down", "Enter"});
  // The second entry is clock B, saved as CTbusClock=1.
  Answer(" Clock gerado no CTbus ", {"Home", "Down", "Space", "Enter"});
  Answer(" Mestre primária ", {"Escape"});
  Answer(" Configuração do CtBus ", {"Up", "Enter"});
  Answer(" Frequências de operação ", {"Enter"});
  Answer(" Seriais: 00..03 (Mb/s) ", {"Home", "Space", "Enter"});
  Answer(" Frequências de operação ", {"Escape"});
  Answer(" Configuração do CtBus ", {"Escape"});
  Answer(" Configurações Gerais ", {"Escape"});
  Answer(" Confirmação de salvamento. ", {"Enter"});
  EXPECT_EQ(End(), 0) << mPane->Stderr();
  EXPECT_EQ(mPane->Stderr(), "");
  // The whole file is compared, so keys no screen touched are checked to hold their defaults, such
  // as Links04_07=2.
  EXPECT_EQ(ReadFile(FilePath()),
            "PaisPadraoMFC=0 - Brasil\nCTbusBoardList=42,4711\nLinks00_03=0\nLinks04_07=2\nLinks08_11=2\n"
            "Links12_15=2\nCTbusClock=1\nFreqClockSCbus=0\nGenClockHMVIP=false\nGenClockMVIP90=false\n"
            "GenClockSCbus=false\nCTbusMaster=42\nCTbusNetRef=@\nCTbusSecMaster=@\nEnableFallback=false\n"
            "FreqCT_NETREF=0\nReiniciaLogs=false\n");

  BoardFile(4741, "FlashThresholdTime=100\n");
  // Taken before the start, so that messages traced earlier can't satisfy the waits below.
  const size_t mark = TraceMark();
  const char* failed = q9rStart(2, 1, 0);
  ASSERT_EQ(nullptr, failed) << failed;
  EXPECT_TRUE(WaitMessages(mark, 0, 'A', true, "50 00 01")) << "master";
  EXPECT_TRUE(WaitMessages(mark, 1, 'A', true, "50 00 00")) << "slave";
  // Clock and rate go to both boards, master or not: CTbusClock=1 arrives as "50 0E 01" and
  // Links00_03=0 as "50 0A 00".
  for (int board = 0; board < 2; ++board) {
    EXPECT_TRUE(WaitMessages(mark, board, 'A', true, "50 0E 01")) << "clock B " << board;
    EXPECT_TRUE(WaitMessages(mark, board, 'A', true, "50 0A 00")) << "2,048 " << board;
  }
}

// Types from "devtypes.cfg": an E1 board made an FXS board is left out, an
// FXO board made an E1 board offered.
TEST_F(SystemConfig, SimulatedTypesChooseTheBoards) {
  ASSERT_TRUE(StartEmulator(Boards(AnalogBoard(1, 4731, 1, "4", "1"))));
  // Written before Launch(), as the program needs the types when it builds its board list.
  WriteFile(ConfigDir() + "devtypes.cfg", "4711=9\n4731=0\n");
  Launch();
  Answer(" Configurações Gerais ", {"Enter"});
  Answer(" Configuração do CtBus ", {"Down", "Down", "Enter"});
  Answer(" Sincronismo ", {"Enter"});
  Answer(" Placa mestre primária ", {});
  ASSERT_TRUE(mPane->WaitFor("Nenhuma", kScreenMs)) << mPane->Screen();
  const std::string offered = mPane->Screen();
  EXPECT_NE(offered.find("42 "), std::string::npos) << offered;
  EXPECT_NE(offered.find("4731"), std::string::npos) << offered;
  EXPECT_EQ(offered.find("4711"), std::string::npos) << offered;
  mPane->Keys({"Escape"});
  Answer(" Sincronismo ", {"Escape"});
  Answer(" Configuração do CtBus ", {"Escape"});
  // Nothing read: leaving asks; "n" writes nothing.
  Answer(" Configurações Gerais ", {"Escape"});
  // "Down" moves from the saving answer, which Enter alone takes in the test above, to the one
  // that discards.
  Answer(" Confirmação de salvamento. ", {"Down", "Enter"});
  EXPECT_EQ(End(), 0);
  EXPECT_FALSE(tarvo_test::FileExists(FilePath()));
}

}  // namespace
