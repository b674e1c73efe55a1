// q9rconfig as a program: the command line, -d on emulated boards of every
// kind, and the board-less ends.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Boardfile.h"
#include "BoardfileText.h"
#include "EmuBoards.h"
#include "ToolsKit.h"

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
    char line[16];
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

}  // namespace
