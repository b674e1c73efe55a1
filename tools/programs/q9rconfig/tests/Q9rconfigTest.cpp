// q9rconfig as a program: the command line, -d on emulated boards of every
// kind, the board-less ends, and the screens (the recording dialog for their
// argument vectors, the real dialog in tmux for the walk through a tree).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Boardfile.h"
#include "BoardfileText.h"
#include "EmuBoards.h"
#include "Tmux.h"
#include "ToolsKit.h"
#include "Verbose.h"

namespace {

using tarvo_test::BuildProgram;
using tarvo_test::FileExists;
using tarvo_test::ReadFile;
using tarvo_test::WriteFile;
using namespace boardfile_text;

struct Outcome {
  int status;
  std::string output;  // standard output and standard error
};

Outcome Q9rconfig(const std::string& arguments) {
  tarvo_test::Child child({"/bin/sh", "-c", "exec '" + BuildProgram("q9rconfig") + "' " + arguments + " 2>&1"});
  EXPECT_TRUE(child.WaitForEnd(60000));
  return {child.Wait(), child.Output()};
}

std::string BoardPath(int serial) { return Boardfile::Directory() + "/" + std::to_string(serial) + ".zsw"; }

std::string PciBoard(int node, int serial, int type, const char* channels) {
  return "[board]\nnode = zpci9030 " + std::to_string(node) + "\nbus = 5\nslot = " +
         std::to_string(node) + "\nserial = " + std::to_string(serial) + "\ntype = " +
         std::to_string(type) + "\nsubtype = 1\nchannels = " + channels + "\n";
}

// One board of each kind the layout tells apart.
std::string Boards() {
  return PciBoard(0, 1000, 0, "30 30") + PciBoard(1, 1004, 4, "30 30") + PciBoard(2, 1016, 16, "30") +
         PciBoard(3, 1003, 3, "30 30") + PciBoard(4, 1001, 1, "8") + PciBoard(5, 1011, 11, "4") +
         PciBoard(6, 1002, 2, "30") + PciBoard(7, 1008, 8, "30") +
         "[usb]\nserial = 6001\ntype = 14\nsubtype = 3\nyear = 24\nchannels = 1\n";
}

class Q9rconfig_ : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    tarvo_test::InstallToolLibraries();
  }
};

TEST_F(Q9rconfig_, CommandLine) {
  const struct {
    const char* arguments;
    int status;
    const char* starts;
  } cases[] = {
      {"-h -v -d", 0, "\nq9rconfig -- boards configuration program.\n"},
      {"-v", 0, "q9rconfig v2.1\n"},
      {"-x", 1, "q9rconfig: arguments error: option '-x' is unknown\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Outcome run = Q9rconfig(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output.rfind(c.starts, 0), 0u) << run.output;
  }
  EXPECT_EQ(Q9rconfig("-v").output, "q9rconfig v2.1\n");
  EXPECT_EQ(Q9rconfig("-h -v").output.find("v2.1"), std::string::npos);
}

TEST_F(Q9rconfig_, DefaultsWrittenForEveryBoardKind) {
  ASSERT_TRUE(StartEmulator(Boards()));
  // A hand-kept key, a comment and an obsolete key in an existing file.
  WriteFile(BoardPath(1000), "# kept by hand\n[Geral]\nEnable2E1IPSX=true\nCIC=3\n[Link1]\nTempoFalha=200\n");
  const Outcome run = Q9rconfig("-d");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");

  const std::string e1 = ReadFile(BoardPath(1000));
  EXPECT_EQ(Headers(e1), Texts({"[Geral]", "[Link0]", "[Link1]"}));
  EXPECT_TRUE(Has(Lines(e1), "Enable2E1IPSX=true"));
  EXPECT_TRUE(Has(Lines(e1), "TempoFalha=200"));
  EXPECT_EQ(e1.find("CIC"), std::string::npos);
  EXPECT_EQ(e1.find('#'), std::string::npos);
  const Texts link0 = Lines(e1.substr(e1.find("[Link0]\n") + 8));
  for (int c = 0; c < 30; ++c) {
    char line[32];
    snprintf(line, sizeof line, "Canal%02d=3", c);
    EXPECT_EQ(link0[c], line);
  }
  EXPECT_EQ(Texts(link0.begin() + 30, link0.begin() + 34),
            Texts({"IniciaLinkBloqueado=false", "TempoFalha=150", "TempoLiberacao=150", "TempoPartida=150"}));

  EXPECT_EQ(Headers(ReadFile(BoardPath(1004))), Texts({"[Geral]", "[Link0]"}));
  const std::string e1fxs = ReadFile(BoardPath(1016));
  EXPECT_EQ(Headers(e1fxs), Texts({"[Geral]", "[Link0]", "[Link1]"}));
  const std::string link1 = e1fxs.substr(e1fxs.find("[Link1]\n"));
  EXPECT_TRUE(Has(Lines(link1), "Canal30=3") && Has(Lines(link1), "Canal59=3") && !Has(Lines(link1), "Canal29=3"));
  const std::string pr = ReadFile(BoardPath(1003));
  EXPECT_NE(pr.find("[Link0]\nPrefixoCentralPublica=@\n"), std::string::npos);
  EXPECT_NE(pr.find("[Link1]\nPrefixoCentralPublica=@\n"), std::string::npos);
  const std::string fxo = ReadFile(BoardPath(1001));
  EXPECT_TRUE(Has(Lines(fxo), "HabilitaEventosDeCadencia=true"));
  EXPECT_EQ(fxo.find("AutoEchoCanceller"), std::string::npos);
  const std::string gsm = ReadFile(BoardPath(1011));
  for (const char* line : {"AlteraCallForward=true", "PIN0=@", "PIN3=@", "TempoCheckSinal=30", "TimeoutModem=10"}) {
    EXPECT_TRUE(Has(Lines(gsm), line)) << line;
  }
  struct stat st;
  ASSERT_EQ(stat(BoardPath(1011).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(BoardPath(6001)),
            "[Geral]\nTempoGeracDTMF=100\nDecodeReceivedSMS=true\nEnableCallHold=false\nPIN0=@\n"
            "TempoCheckSinal=30\nTimeoutModem=10\n");
  const std::string conf = ReadFile(BoardPath(1002));
  EXPECT_EQ(conf.rfind("[Geral]\nBloqGanho=0,1\n", 0), 0u);
  EXPECT_TRUE(Has(Lines(conf), "VolumeBeep=1,0"));
  EXPECT_FALSE(FileExists(BoardPath(1008)));

  // A second run changes no byte.
  Texts before;
  for (int serial : {1000, 1004, 1016, 1003, 1001, 1011, 1002, 6001}) before.push_back(ReadFile(BoardPath(serial)));
  EXPECT_EQ(Q9rconfig("-d").status, 0);
  Texts after;
  for (int serial : {1000, 1004, 1016, 1003, 1001, 1011, 1002, 6001}) after.push_back(ReadFile(BoardPath(serial)));
  EXPECT_EQ(after, before);
}

TEST_F(Q9rconfig_, DevtypesCfgMakesABoardGatewayOnly) {
  ASSERT_TRUE(StartEmulator(PciBoard(0, 2000, 0, "30") + PciBoard(1, 2001, 0, "30")));
  WriteFile(tarvo_test::RootPath("/etc/tarvo/config/devtypes.cfg"), "2001=8\n");
  EXPECT_EQ(Q9rconfig("-d").status, 0);
  EXPECT_TRUE(FileExists(BoardPath(2000)));
  EXPECT_FALSE(FileExists(BoardPath(2001)));
}

// A failed save is reported and ends with status 1; the other files are
// written all the same.
TEST_F(Q9rconfig_, FailedSavesReported) {
  ASSERT_TRUE(StartEmulator(PciBoard(0, 3000, 0, "30") + PciBoard(1, 3001, 0, "30")));
  ASSERT_EQ(mkdir(Boardfile::Directory().c_str(), 0755) == 0 || errno == EEXIST, true);
  ASSERT_EQ(mkdir(BoardPath(3000).c_str(), 0755), 0);
  const Outcome run = Q9rconfig("-d");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output.rfind("q9rconfig: unable to replace config file '" + BoardPath(3000) + "': ", 0), 0u)
      << run.output;
  EXPECT_TRUE(FileExists(BoardPath(3001)));
}

TEST_F(Q9rconfig_, NoBoardWritesNothing) {
  // No emulator: no board is found.
  const Outcome run = Q9rconfig("-d");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output, "");
}

// Files written by q9rconfig and changed through the tree are what the
// host's readers take: the API's link and channel records in a child.
TEST_F(Q9rconfig_, RoundTripThroughTheHost) {
  ASSERT_TRUE(StartEmulator());
  ASSERT_EQ(Q9rconfig("-d").status, 0);
  {
    Boardfile file(4711, 2, {30, 30}, zdtE1);
    ASSERT_TRUE(file.loaded);
    Section& link0 = *file.linkSections[0];
    Section& link1 = *file.linkSections[1];
    EXPECT_TRUE(link1.option_find("Sinalizacao", true)->set("Line Side")[Option::Accepted]);
    EXPECT_TRUE(link1.option_find("HabilitaLinkComoRefer", true)->set("Desativado")[Option::Accepted]);
    EXPECT_TRUE(link1.option_find("NumDigEntrada", true)->set("20")[Option::Accepted]);
    EXPECT_TRUE(link1.option_find("OrdemPedIdent", true)->set("05")[Option::Accepted]);
    EXPECT_TRUE(link1.option_find("PrefixoCentralPublica", true)->set("1234")[Option::Accepted]);
    EXPECT_TRUE(link1.option_find("TempoFalha", true)->set("200")[Option::Accepted]);
    EXPECT_TRUE(link0.option_find("Canal05", true)->set("Sainte")[Option::Accepted]);
    EXPECT_TRUE(link0.option_find("AutoAGC", true)->set(Texts({"00", "05"}))[Option::Accepted]);
    ASSERT_TRUE(file.provide());
  }
  const size_t mark = TraceMark();
  tarvo_test::Child probe({BuildProgram("tools-probe"), "api"});
  ASSERT_TRUE(probe.WaitForOutput("stopped", 60000));
  const std::string out = probe.Output();
  EXPECT_NE(out.find("link 0 1: signaling=14 incoming=20 callerid=5 channels=30 clock=0 text=1234\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("link 0 0: signaling=1 incoming=4 callerid=2 channels=30 clock=1 "), std::string::npos)
      << out;
  // Automatic AGC (feature bit 0x20) on channels 0 and 5 only.
  EXPECT_NE(out.find("channel 0 0: signaling=1 features=40\n"), std::string::npos);
  EXPECT_NE(out.find("channel 0 1: signaling=1 features=8\n"), std::string::npos);
  EXPECT_NE(out.find("channel 0 5: signaling=1 features=40\n"), std::string::npos);
  EXPECT_EQ(probe.Wait(), 0);
  // Board 0's link messages: the channel directions of link 0 (0x21, one
  // byte per channel after the link), link 1's reference flag and times in
  // units of 5 ms (0x2A: 0x10, 150, 150, 200).
  const std::vector<Message> sent = Messages(mark);
  const int channels = Find(sent, 0, 'A', true, "21 00");
  ASSERT_GE(channels, 0);
  EXPECT_EQ(sent[channels].hex.substr(0, 3 * 9 - 1), "21 00 03 03 03 03 03 02 03");
  const int times = Find(sent, 0, 'A', true, "2A 01");
  ASSERT_GE(times, 0);
  EXPECT_EQ(sent[times].hex.substr(0, 3 * 6 - 1), "2A 01 10 1E 1E 28");
}

// Without -d the box says so, with the discovery's errors.
TEST_F(Q9rconfig_, NoBoardBoxNamesTheDiscoveryErrors) {
  tarvo_test::PlaceLibrary("/usr/lib/libzva.so", "");
  tarvo_test::RecordingDialog dialog;
  dialog.Answer(0);
  const Outcome run = Q9rconfig("");
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(dialog.Calls(), 1);
  const Texts call = dialog.Call(0);
  ASSERT_GE(call.size(), 2u);
  auto at = [&](const std::string& option) {
    for (size_t i = 0; i + 1 < call.size(); ++i) {
      if (call[i] == option) return call[i + 1];
    }
    return std::string("<none>");
  };
  EXPECT_EQ(at("--title"), " Nenhuma placa encontrada. ");
  EXPECT_EQ(at("--ok-label"), "OK");
  const std::string text = at("--msgbox");
  EXPECT_EQ(text.rfind("\nNenhuma placa foi encontrada em seu sistema. Verifique se o m", 0), 0u) << text;
  const std::string errors = "\nErros detectados:\n\nUnable load '/usr/lib/libzva.so': ";
  EXPECT_NE(text.find(errors), std::string::npos) << text;
  // 70 wide, 10 high plus 3 and one line for the one message.
  const size_t box = std::find(call.begin(), call.end(), "--msgbox") - call.begin();
  ASSERT_LT(box + 3, call.size());
  EXPECT_EQ(call[box + 2], "14");
  EXPECT_EQ(call[box + 3], "70");
}

// The value after option in a recorded argument vector.
std::string After(const Texts& call, const std::string& option) {
  for (size_t i = 0; i + 1 < call.size(); ++i)
    if (call[i] == option) return call[i + 1];
  return "<none>";
}

std::string Join(const Texts& words) {
  std::string out;
  for (const std::string& w : words) out += w + "|";
  return out;
}

// The tag of the menu or list item whose text is text (a subsection's:
// followed by blanks and " --->"), in a recorded call ("tag", "text" pairs
// after the box's sizes).
std::string TagOf(const Texts& call, const std::string& text) {
  for (size_t i = 1; i < call.size(); ++i) {
    const std::string& item = call[i];
    if (item == text || (item.compare(0, text.size(), text) == 0 &&
                         item.find_first_not_of(' ', text.size()) == item.size() - 4 &&
                         item.compare(item.size() - 4, 4, "--->") == 0))
      return call[i - 1];
  }
  return "<none>";
}

class Q9rconfigScreens : public Q9rconfig_ {
 protected:
  std::unique_ptr<tarvo_test::RecordingDialog> mDialog{new tarvo_test::RecordingDialog};
};

// Configured boards left unedited: no question, nothing written.
TEST_F(Q9rconfigScreens, LeavingUneditedBoardsAsksNothing) {
  ASSERT_TRUE(StartEmulator(PciBoard(0, 4000, 0, "30 30") + PciBoard(1, 4001, 1, "8")));
  ASSERT_EQ(Q9rconfig("-d").status, 0);
  const std::string before = ReadFile(BoardPath(4000)) + ReadFile(BoardPath(4001));
  mDialog->Answer(1);  // the board menu's "Sair"
  const Outcome run = Q9rconfig("");
  EXPECT_EQ(run.status, 0) << run.output;
  ASSERT_EQ(mDialog->Calls(), 1);
  const Texts call = mDialog->Call(0);
  EXPECT_EQ(After(call, "--title"), " Selecione a placa. ");
  EXPECT_EQ(After(call, "--cancel-label"), "Sair");
  EXPECT_EQ(After(call, "--default-item"), "01");
  EXPECT_NE(Join(call).find(" || Configuração OK.|"), std::string::npos) << Join(call);
  EXPECT_EQ(ReadFile(BoardPath(4000)) + ReadFile(BoardPath(4001)), before);
}

// A PIN is asked in a password box: neither the PIN held nor the one typed
// stands in the box's arguments; an empty reply keeps the PIN.
TEST_F(Q9rconfigScreens, PinAskedInAPasswordBox) {
  ASSERT_TRUE(StartEmulator(PciBoard(0, 5011, 11, "4")));
  ASSERT_EQ(Q9rconfig("-d").status, 0);
  std::string text = ReadFile(BoardPath(5011));
  ASSERT_NE(text.find("PIN0=@\n"), std::string::npos);
  WriteFile(BoardPath(5011), text.replace(text.find("PIN0=@\n"), 7, "PIN0=4321\n"));
  std::string description;
  {
    Boardfile file(5011, 0, {4}, zdtGSM);
    description = file.option_find("PIN0", true)->description;
  }
  // The board and its GSM section, then back out: the tag of PIN0 there.
  for (const char* answer : {"01", "01"}) mDialog->Answer(0, answer);
  for (int i = 0; i < 3; ++i) mDialog->Answer(1);
  ASSERT_EQ(Q9rconfig("").status, 0);
  ASSERT_EQ(mDialog->Calls(), 5);
  ASSERT_EQ(TagOf(mDialog->Call(1), "Configurações do GSM"), "01") << Join(mDialog->Call(1));
  const std::string tag = TagOf(mDialog->Call(2), description);
  ASSERT_NE(tag, "<none>") << Join(mDialog->Call(2));

  struct {
    const char* reply;
    const char* kept;
  } cases[] = {{"", "PIN0=4321"}, {"9876", "PIN0=9876"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    mDialog->Clear();
    for (const char* answer : {"01", "01"}) mDialog->Answer(0, answer);
    mDialog->Answer(0, tag);
    mDialog->Answer(0, c.reply);
    for (int i = 0; i < 3; ++i) mDialog->Answer(1);  // back, back, leave
    mDialog->Answer(0, "s");  // save (asked only when the PIN changed)
    const Outcome run = Q9rconfig("");
    EXPECT_EQ(run.status, 0) << run.output;
    ASSERT_GE(mDialog->Calls(), 7);
    const Texts box = mDialog->Call(3);
    EXPECT_EQ(After(box, "--title"), " " + description + " ");
    const size_t at = std::find(box.begin(), box.end(), "--passwordbox") - box.begin();
    EXPECT_EQ(at + 4, box.size()) << "text, height and width only: " << Join(box);
    for (int k = 0; k < mDialog->Calls(); ++k)
      for (const std::string& word : mDialog->Call(k))
        EXPECT_TRUE(word.find("4321") == std::string::npos && word.find("9876") == std::string::npos) << word;
    EXPECT_EQ(mDialog->Calls(), *c.reply ? 8 : 7);
    EXPECT_TRUE(Has(Lines(ReadFile(BoardPath(5011))), c.kept));
  }
  struct stat st;
  ASSERT_EQ(stat(BoardPath(5011).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A save that fails shows the file's message and the program stays; the
// other files are written all the same.
TEST_F(Q9rconfigScreens, FailedSaveShownAndTheUserStays) {
  ASSERT_TRUE(StartEmulator(PciBoard(0, 3000, 0, "30") + PciBoard(1, 3001, 0, "30")));
  ASSERT_EQ(mkdir(Boardfile::Directory().c_str(), 0755) == 0 || errno == EEXIST, true);
  ASSERT_EQ(mkdir(BoardPath(3000).c_str(), 0755), 0);
  mDialog->Answer(1);       // leave
  mDialog->Answer(0, "s");  // save: fails
  mDialog->Answer(0);       // the message box
  mDialog->Answer(1);       // the board menu again: leave
  mDialog->Answer(0, "n");  // without saving
  const Outcome run = Q9rconfig("");
  EXPECT_EQ(run.status, 0) << run.output;
  ASSERT_EQ(mDialog->Calls(), 5);
  EXPECT_EQ(After(mDialog->Call(1), "--title"), " Confirmação de salvamento. ");
  const Texts box = mDialog->Call(2);
  EXPECT_EQ(After(box, "--title"), " Confirmação de salvamento. ");
  EXPECT_EQ(After(box, "--ok-label"), "OK");
  EXPECT_EQ(After(box, "--msgbox").rfind("\nunable to replace config file '" + BoardPath(3000) + "': ", 0), 0u)
      << After(box, "--msgbox");
  EXPECT_EQ(After(mDialog->Call(3), "--title"), " Selecione a placa. ");
  EXPECT_TRUE(FileExists(BoardPath(3001)));
}

TEST_F(Q9rconfigScreens, WithoutDialogNothingIsSaved) {
  ASSERT_TRUE(StartEmulator(PciBoard(0, 3100, 0, "30")));
  tarvo_test::Child child({"/bin/sh", "-c", "PATH=/nonexistent exec '" + BuildProgram("q9rconfig") + "' 2>&1"});
  ASSERT_TRUE(child.WaitForEnd(60000));
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.Output(), "Error: 'dialog' not found! Have you read the installation instructions?\n");
  EXPECT_FALSE(FileExists(BoardPath(3100)));
}

// The real dialog: the board list, a link's signalling chosen and saved,
// the menu reopening on the last board, and the shortcuts of sections that
// hold a single entry.
class Q9rconfigTmux : public Q9rconfig_ {
 protected:
  void Run() {
    mPane.reset(new tarvo_test::TmuxPane({BuildProgram("q9rconfig")}));
  }
  void See(const std::string& text) { ASSERT_TRUE(mPane->WaitFor(text)) << mPane->Screen(); }
  // The item showing text (a subsection's: followed by blanks and "--->"):
  // its tag, the word before it on its row; -1 when not on the screen.
  int TagOnScreen(const std::string& text) {
    const std::string screen = mPane->Screen();
    for (size_t at = screen.find(text); at != std::string::npos; at = screen.find(text, at + 1)) {
      const size_t after = screen.find_first_not_of(' ', at + text.size());
      if (after == std::string::npos || (screen.compare(after, 4, "--->") != 0 && screen.compare(after, 3, "│") != 0))
        continue;
      const size_t row = screen.rfind('\n', at) + 1;
      std::string before = screen.substr(row, at - row);
      while (!before.empty() && before.back() == ' ') before.pop_back();
      const size_t word = before.find_last_of(' ');
      return atoi(before.substr(word == std::string::npos ? 0 : word + 1).c_str());
    }
    return -1;
  }
  // Moves to the item showing text (tags numbered from 1) and presses the
  // keys.
  void Pick(const std::string& text, const std::vector<std::string>& keys) {
    SCOPED_TRACE(text);
    See(text);
    const int tag = TagOnScreen(text);
    ASSERT_GT(tag, 0) << mPane->Screen();
    std::vector<std::string> moves{"Home"};
    for (int i = 1; i < tag; ++i) moves.push_back("Down");
    moves.insert(moves.end(), keys.begin(), keys.end());
    mPane->Keys(moves);
  }

  // "Sair" in a section menu, then "s" in the save question: status 0.
  void LeaveAndSave() {
    mPane->Keys({"Tab", "Tab", "Enter"});
    See("Salvar as modificações.");
    mPane->Keys({"s", "Enter"});
    ASSERT_TRUE(mPane->WaitExit()) << mPane->Screen();
    EXPECT_EQ(mPane->Status(), 0) << mPane->Stderr();
  }

  std::unique_ptr<tarvo_test::TmuxPane> mPane;
};

TEST_F(Q9rconfigTmux, BoardMenuAndALinksSignalling) {
  ASSERT_TRUE(StartEmulator(PciBoard(0, 7, 0, "30 30") + PciBoard(1, 12345, 2, "30")));
  Run();
  char e1[128], conference[128];
  snprintf(e1, sizeof e1, "Serial:     7 || Modelo: %-13s || Não configurada.",
           Verbose::deviceName(0, 1, Verbose::HUMAN).c_str());
  snprintf(conference, sizeof conference, "Serial: 12345 || Modelo: %-13s || Não configurada.",
           Verbose::deviceName(2, 1, Verbose::HUMAN).c_str());
  See(e1);
  See(conference);

  // The type-2 board opens on its one subsection; "Retornar" there goes
  // back to the board menu, whose cursor stays on that board.
  Pick(conference, {"Enter"});
  See("Retornar");
  const std::string subsection = mPane->Screen();
  mPane->Keys({"Tab", "Enter"});  // "Retornar"
  See(e1);
  mPane->Keys({"Enter"});
  See("Retornar");
  EXPECT_EQ(mPane->Screen(), subsection);
  mPane->Keys({"Escape"});

  Pick(e1, {"Enter"});
  Pick("Configurações do link 0", {"Enter"});
  Pick("Opções de sinalização", {"Enter"});
  Pick("Sinalização da linha", {"Enter"});
  See("01  R2 Digital");
  Pick("RDSI Rede", {"Space", "Enter"});
  See("Sinalização da linha");
  LeaveAndSave();
  EXPECT_TRUE(Has(Block(ReadFile(BoardPath(7)), "[Link0]"), "Sinalizacao=RDSI Rede"));
  EXPECT_TRUE(Has(Block(ReadFile(BoardPath(7)), "[Link1]"), "Sinalizacao=R2 Digital"));
  EXPECT_TRUE(FileExists(BoardPath(12345)));
}

// A section of one option is that option's edit box, shown again after a
// value is confirmed; Escape leaves the section.
TEST_F(Q9rconfigTmux, OneOptionSectionIsItsEditBox) {
  ASSERT_TRUE(StartEmulator("[usb]\nserial = 6001\ntype = 14\nsubtype = 3\nyear = 24\nchannels = 1\n"));
  Run();
  See("Serial: 6001");
  mPane->Keys({"Enter"});
  Pick("Opções gerais de áudio", {"Enter"});
  See("(*) 09  100 ms");
  mPane->Keys({"Home", "Space", "Enter"});
  See("(*) 01  20 ms");
  EXPECT_NE(mPane->Screen().find(" Tempo de geração de tom DTMF "), std::string::npos);
  mPane->Keys({"Escape"});
  See("Configurações do GSM");
  LeaveAndSave();
  EXPECT_TRUE(Has(Lines(ReadFile(BoardPath(6001))), "TempoGeracDTMF=20"));
}

}  // namespace
