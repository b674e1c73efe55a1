// q9rsimulate: "devtypes.cfg" read as a table of cases; the program on
// emulated boards in tmux with the real dialog (the file it writes read
// back by the host's start).
#include <gtest/gtest.h>

#include <stdio.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "EmuBoards.h"
#include "Simulation.h"
#include "Tmux.h"
#include "ToolsKit.h"
#include "Verbose.h"

namespace {

using tarvo_test::FileExists;
using tarvo_test::ReadFile;
using tarvo_test::TmuxPane;
using tarvo_test::WriteFile;

// An upper limit of one minute, in milliseconds, for each wait on the program.
const int kScreenMs = 60000;

TEST(SimulationFile, Reading) {
  // Lines that are dropped: "99x=3" and "9 =3" have a serial that is not all digits, "5678=4=1" a
  // type that is not, and 4294967296 is one more than 32 bits hold. "7=2" with two CRs keeps one
  // of them after the reader drops the other, so it fails too. "=4" counts as serial 0, and type
  // 99 is kept though no such choice is offered.
  const struct {
    const char* text;
    SimulationTable table;
  } cases[] = {
      {"# simulated\n\n1234=7\n1234=4\n99x=3\n", {{1234, zdtE1Hvx}}},
      {"5678=4=1\n5678=\n=4\n", {{0, zdtE1GW}}},
      {"; other\n12=9\r\n13=10\r\n", {{12, zdtFXS}, {13, zdtFXSHvx}}},
      {"7=2\r\r\n9 =3\n10=3 \n", {}},
      {"4294967296=4\n4294967295=99\n", {{4294967295u, 99}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    EXPECT_EQ(read_simulation(in), c.table) << c.text;
  }
  SimulationTable t;
  set_sim_type(t, 1234, zdtE1, zdtE1GW);
  set_sim_type(t, 7, zdtE1, zdtE1Hvx);
  // The text follows serial order, not the order of the calls: 7 was set after 1234 but comes
  // first.
  EXPECT_EQ(simulation_text(t), "7=7\n1234=4\n");
  EXPECT_EQ(get_sim_type(t, 7, zdtE1), zdtE1Hvx);
  EXPECT_EQ(get_sim_type(t, 8, zdtE1), zdtE1);
  // Choosing the real type erases the entry instead of writing a line for it.
  set_sim_type(t, 7, zdtE1, zdtE1);
  EXPECT_EQ(simulation_text(t), "1234=4\n");
}

// One board section of the emulator's set-up. The node number is also the slot, so boards used
// together need different nodes. channels has one number per link: "30 30" is a board of two
// links.
std::string PciBoard(int node, int serial, int type, const char* channels, int subtype = 1) {
  return "[board]\nnode = zpci9030 " + std::to_string(node) + "\nbus = 5\nslot = " + std::to_string(node) +
         "\nserial = " + std::to_string(serial) + "\ntype = " + std::to_string(type) +
         "\nsubtype = " + std::to_string(subtype) + "\nchannels = " + channels + "\n";
}

// Makes the same call as the program's device_name, so expected screen texts follow the name
// table.
std::string Name(int type, int model) { return Verbose::deviceName(type, model, Verbose::HUMAN); }

// Runs the program in a tmux pane against emulated boards. A test starts the emulator, may write a
// table, calls Launch, answers the screens in turn and takes the exit status from End.
class Simulate : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    tarvo_test::InstallToolLibraries();
    // The expected texts are the Portuguese ones, so the language is fixed here.
    WriteFile(ConfigDir() + "language.cfg", "PT\n");
    // Each test begins without a table, whatever an earlier one left.
    remove(DevTypes().c_str());
  }
  static std::string DevTypes() { return ConfigDir() + "devtypes.cfg"; }
  // prefix is shell text run before the program. exec puts the program in the shell's place, so
  // the pane's status is the program's own.
  void Launch(const std::string& prefix = "") {
    mPane.reset(new TmuxPane({"/bin/sh", "-c", prefix + "exec '" + tarvo_test::BuildProgram("q9rsimulate") + "'"}));
  }
  // A failed ASSERT leaves only this helper; the calling test is marked failed but runs on.
  void Answer(const std::string& text, const std::vector<std::string>& keys) {
    ASSERT_TRUE(mPane->Answer(text, keys, kScreenMs)) << text << "\n" << mPane->Screen();
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value.
  int End() {
    EXPECT_TRUE(mPane->WaitExit(kScreenMs)) << mPane->Screen();
    return mPane->Status();
  }
  std::unique_ptr<TmuxPane> mPane;
};

TEST_F(Simulate, CommandLine) {
  EXPECT_EQ(tarvo_test::CheckCommandLines("q9rsimulate",
                                          {
                                              {"-v", 0, "q9rsimulate v2.1\n"},
                                              {"-h -v", 0, "\nq9rsimulate -- boards configuration program.\n\n"},
                                              {"-x", 1, "q9rsimulate: arguments error: option '-x' is unknown\n"},
                                          },
                                          kScreenMs),
            "");
}

// Board 4711 made an E1 Hvx board and saved; the host's next start takes
// the type.
TEST_F(Simulate, ChosenTypeSavedAndTaken) {
  ASSERT_TRUE(StartEmulator());
  Launch();
  Answer(" Selecione a placa. ", {"Enter"});
  ASSERT_TRUE(mPane->WaitFor(" Nenhuma simulação corrente nesta placa.", kScreenMs)) << mPane->Screen();
  // The cursor starts on "00"; five steps down pass zdtConf, zdtPR, zdtE1GW and zdtE1IP to reach
  // zdtE1Hvx.
  Answer(" Opções de Simulação ", {"Down", "Down", "Down", "Down", "Down", "Enter"});
  Answer("Simular: " + Name(zdtE1Hvx, 1), {"Escape"});
  // Enter takes the first row, "s", which saves.
  Answer(" Confirmar alterações ", {"Enter"});
  EXPECT_EQ(End(), 0) << mPane->Stderr();
  EXPECT_EQ(mPane->Stderr(), "");
  EXPECT_EQ(ReadFile(DevTypes()), "4711=7\n");

  ASSERT_EQ(q9rStart(2, 1, 0), nullptr);
  EXPECT_EQ(q9rGetDeviceType(0), zdtE1Hvx);
  // The second board has no line in the file and keeps its type.
  EXPECT_EQ(q9rGetDeviceType(1), zdtE1);
  q9rStop();
}

// The ways out of the screens, each from the file as given: what the file
// holds after.
TEST_F(Simulate, LeavingTheScreens) {
  ASSERT_TRUE(StartEmulator());
  const struct Flow {
    const char* name;
    const char* before;  // null: no file
    // The text to wait for and the keys then sent, in order, after the Enter that picks the first
    // board. In the first flow "5=4" belongs to no board present and must survive the save. In the
    // last, two steps up from zdtE1Hvx reach zdtE1GW, and Escape at the question keeps the old
    // file.
    std::vector<std::pair<std::string, std::vector<std::string>>> screens;
    const char* after;   // null: no file
  } flows[] = {
      {"not simulated again, saved", "4711=7\n5=4\n",
       {{"Simulando placa '" + Name(zdtE1Hvx, 1) + "'", {"Home", "Enter"}},
        {"Simular: Não simulada", {"Escape"}},
        {" Confirmar alterações ", {"Enter"}}},
       "5=4\n"},
      {"the emptied table, saved", "4711=7\n",
       {{"Simulando placa", {"Home", "Enter"}}, {"Simular: Não simulada", {"Escape"}}, {" Confirmar alterações ", {"Enter"}}},
       ""},
      {"nothing changed still asks, not saved", nullptr,
       {{" Opções de Simulação ", {"Enter"}}, {"Simular: Não simulada", {"Escape"}}, {" Confirmar alterações ", {"n", "Enter"}}},
       nullptr},
      {"nothing confirmed", nullptr, {{" Opções de Simulação ", {"Escape"}}, {" Selecione a placa. ", {"Escape"}}}, nullptr},
      {"cancel in the confirmation", "4711=7\n",
       {{" Opções de Simulação ", {"Up", "Up", "Enter"}}, {"Simular: " + Name(zdtE1GW, 1), {"Escape"}},
        {" Confirmar alterações ", {"Escape"}}},
       "4711=7\n"},
  };
  for (const Flow& f : flows) {
    SCOPED_TRACE(f.name);
    // The flow before may have left a file, and a null before has to mean none.
    remove(DevTypes().c_str());
    if (f.before) WriteFile(DevTypes(), f.before);
    Launch();
    Answer(" Selecione a placa. ", {"Enter"});
    for (const auto& screen : f.screens) Answer(screen.first, screen.second);
    EXPECT_EQ(End(), 0);
    EXPECT_EQ(mPane->Stderr(), "");
    // An emptied table still leaves a file with no text, which differs from a null after, where no
    // file may exist.
    EXPECT_EQ(FileExists(DevTypes()), f.after != nullptr);
    if (f.after && FileExists(DevTypes())) {
      EXPECT_EQ(ReadFile(DevTypes()), f.after);
    }
  }
}

// Serials 7 and 12345 (model 2) and a one-link E1 board, which is not
// offered: the serial column five wide; the model-2 board's choices.
TEST_F(Simulate, BoardsAndChoices) {
  // The last board has a single link, so simulable refuses it.
  ASSERT_TRUE(StartEmulator(PciBoard(0, 7, 0, "30 30") + PciBoard(1, 12345, 0, "30 30", 2) +
                            PciBoard(2, 4713, 0, "30")));
  Launch();
  // Pads the names to 13 columns as the menu does; 16 bytes hold that and the terminator.
  char name7[16], name12345[16];
  snprintf(name7, sizeof name7, "%-13s", Name(zdtE1, 1).c_str());
  snprintf(name12345, sizeof name12345, "%-13s", Name(zdtE1, 2).c_str());
  // No keys are sent: this only waits until the list is drawn, so that the screen can be read.
  // Serial 7 is padded to the five columns of 12345.
  Answer(std::string("Serial:     7 || Modelo: ") + name7 + " || Simular: Não simulada", {});
  const std::string boards = mPane->Screen();
  EXPECT_NE(boards.find(std::string("Serial: 12345 || Modelo: ") + name12345 + " || Simular: Não simulada"),
            std::string::npos)
      << boards;
  EXPECT_EQ(boards.find("4713"), std::string::npos) << boards;
  mPane->Keys({"Down", "Enter"});
  Answer(" Opções de Simulação ", {});
  const std::string choices = mPane->Screen();
  // The board picked has model 2, so the names use the model2 column of kChoices: 3 for zdtPR, 2
  // for the others checked here.
  for (const std::string& line : {std::string("Não simular"), "Modelo: " + Name(zdtConf, 2), "Modelo: " + Name(zdtPR, 3),
                                  "Modelo: " + Name(zdtE1GW, 2), "Modelo: " + Name(zdtFXSHvx, 2)})
    EXPECT_NE(choices.find(line), std::string::npos) << line << "\n" << choices;
  // Escape returns to the list without a choice, so the next Escape ends the program with no
  // question and no file.
  mPane->Keys({"Escape"});
  Answer(" Selecione a placa. ", {"Escape"});
  EXPECT_EQ(End(), 0);
  EXPECT_FALSE(FileExists(DevTypes()));
}

TEST_F(Simulate, NoValidBoard) {
  // Each board fails one half of simulable: the first is not of type E1, the second is E1 with one
  // link.
  ASSERT_TRUE(StartEmulator(PciBoard(0, 4731, 1, "4") + PciBoard(1, 4713, 0, "30")));
  Launch();
  Answer(" Nenhuma placa válida encontrada. ", {});
  EXPECT_TRUE(mPane->WaitFor("A utilização deste recurso apenas é válida em placas de", kScreenMs)) << mPane->Screen();
  mPane->Keys({"Enter"});
  EXPECT_EQ(End(), 1);
  EXPECT_FALSE(FileExists(DevTypes()));
}

// A write that fails (the file size limit below the table's text): the
// message after the screens, status 1, the old file byte for byte.
TEST_F(Simulate, FailedWrite) {
  ASSERT_TRUE(StartEmulator());
  std::string before = "# other hosts' boards\n";
  // Sixty lines of nine bytes are 540 bytes, already more than the one 512-byte block that "ulimit
  // -f 1" allows in a POSIX shell.
  for (int serial = 100000; serial < 100060; ++serial) before += std::to_string(serial) + "=4\n";
  WriteFile(DevTypes(), before);
  // With XFSZ ignored, the write over the limit returns an error instead of the signal ending the
  // program. Both the ignored signal and the limit pass through exec.
  Launch("trap '' XFSZ; ulimit -f 1; ");
  Answer(" Selecione a placa. ", {"Enter"});
  Answer(" Opções de Simulação ", {"Down", "Enter"});
  Answer("Simular: " + Name(zdtConf, 1), {"Escape"});
  Answer(" Confirmar alterações ", {"Enter"});
  EXPECT_EQ(End(), 1);
  EXPECT_EQ(mPane->Stderr(), "ERROR: unable to write file '" + DevTypes() + "': File too large\n");
  // Includes the "#" line, which a successful save would have dropped, since the table holds no
  // comments.
  EXPECT_EQ(ReadFile(DevTypes()), before);
}

}  // namespace
