// tarvowizard on emulated boards: -c's board files and statuses; the chain
// in tmux with the real dialog, running the real q9rwizard and q9rcpwizard
// (found on PATH, the cadence wizard through a wrapper that notes its run).
#include <gtest/gtest.h>

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Boardfile.h"
#include "BoardfileText.h"
#include "EmuBoards.h"
#include "Tmux.h"
#include "ToolsKit.h"

namespace {

using tarvo_test::BuildProgram;
using tarvo_test::FileExists;
using tarvo_test::ReadFile;
using tarvo_test::RootPath;
using tarvo_test::TmuxPane;
using tarvo_test::WriteFile;

const int kScreenMs = 60000;

std::string PciBoard(int node, int serial, int type, const char* channels) {
  return "[board]\nnode = zpci9030 " + std::to_string(node) + "\nbus = 5\nslot = " + std::to_string(node) +
         "\nserial = " + std::to_string(serial) + "\ntype = " + std::to_string(type) + "\nsubtype = 1\nchannels = " +
         channels + "\n";
}

std::string BoardPath(int serial) { return Boardfile::Directory() + "/" + std::to_string(serial) + ".zsw"; }

std::set<std::string> BoardFiles() {
  std::set<std::string> names;
  if (DIR* d = opendir(Boardfile::Directory().c_str())) {
    while (dirent* e = readdir(d))
      if (strstr(e->d_name, ".zsw")) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

class TarvoWizard : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    tarvo_test::InstallToolLibraries();
    WriteFile(ConfigDir() + "language.cfg", "PT\n");
  }
  static int Check(const std::string& arguments, std::string* output) {
    tarvo_test::Child child({"/bin/sh", "-c", "exec '" + BuildProgram("tarvowizard") + "' " + arguments +
                                                  " 2>&1 </dev/null"});
    EXPECT_TRUE(child.WaitForEnd(kScreenMs));
    *output = child.Output();
    return child.Wait();
  }
  // The steps on PATH: q9rwizard, and q9rcpwizard (unless left out) as a
  // wrapper that writes its arguments to RootPath("/cpwizard.ran").
  void Launch(bool cpwizard = true) {
    const std::string bin = RootPath("/steps");
    mkdir(bin.c_str(), 0755);
    unlink((bin + "/q9rwizard").c_str());
    ASSERT_EQ(symlink(BuildProgram("q9rwizard").c_str(), (bin + "/q9rwizard").c_str()), 0);
    unlink((bin + "/q9rcpwizard").c_str());
    if (cpwizard) {
      WriteFile(bin + "/q9rcpwizard", "#!/bin/sh\necho \"$@\" >>'" + RootPath("/cpwizard.ran") + "'\nexec '" +
                                          BuildProgram("q9rcpwizard") + "' \"$@\"\n");
      chmod((bin + "/q9rcpwizard").c_str(), 0755);
    }
    TmuxPane::Options options;
    options.env = {"PATH=" + bin + ":/usr/bin:/bin"};
    mPane.reset(new TmuxPane({BuildProgram("tarvowizard")}, options));
  }
  void Answer(const std::string& text, const std::vector<std::string>& keys) {
    ASSERT_TRUE(mPane->Answer(text, keys, kScreenMs)) << text << "\n" << mPane->Screen();
  }
  int End() {
    EXPECT_TRUE(mPane->WaitExit(kScreenMs)) << mPane->Screen();
    return mPane->Status();
  }
  static std::string CpWizardRuns() {
    return FileExists(RootPath("/cpwizard.ran")) ? ReadFile(RootPath("/cpwizard.ran")) : "";
  }
  std::unique_ptr<TmuxPane> mPane;
};

TEST_F(TarvoWizard, CheckMode) {
  std::string out;
  EXPECT_EQ(Check("-c -v", &out), 0);
  EXPECT_EQ(out, "tarvowizard v2.1\n");

  // E1 and FXS boards: the FXS file written with its defaults, the E1 files
  // untouched.
  ASSERT_TRUE(StartEmulator(ReadFile(Example("two-e1.conf")) + PciBoard(2, 4791, 9, "15 15")));
  std::ostringstream defaults;
  {
    Boardfile model(4791, 2, {15, 15}, zdtFXS);
    ASSERT_TRUE(model.serialize(defaults));
  }
  const std::string e1 = ReadFile(BoardPath(4711));
  EXPECT_EQ(Check("-c", &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(ReadFile(BoardPath(4791)), defaults.str());
  EXPECT_EQ(ReadFile(BoardPath(4711)), e1);

  // The same board listed as FXO: no file.
  unlink(BoardPath(4791).c_str());
  WriteFile(ConfigDir() + "devtypes.cfg", "4791=1\n");
  EXPECT_EQ(Check("-c", &out), 0);
  EXPECT_FALSE(FileExists(BoardPath(4791)));
}

TEST_F(TarvoWizard, CheckModeWithoutWizardBoards) {
  ASSERT_TRUE(StartEmulator(PciBoard(0, 4811, 11, "1") + PciBoard(1, 4812, 12, "1")));
  std::string out;
  EXPECT_EQ(Check("-c", &out), 1);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(FileExists(BoardPath(4811)) && FileExists(BoardPath(4812)));
}

// No emulator: no board is found.
TEST_F(TarvoWizard, CheckModeWithoutBoards) {
  const std::set<std::string> before = BoardFiles();
  std::string out;
  EXPECT_EQ(Check("-c", &out), 1);
  EXPECT_EQ(BoardFiles(), before);
}

// The chain on the two E1 boards: q9rwizard's two questions, then the
// cadence wizard (nothing analog: it ends at once), then the box.
TEST_F(TarvoWizard, Chain) {
  ASSERT_TRUE(StartEmulator());
  Launch();
  Answer("Bem vindo ao Assistente de Configuração da Tarvo!", {"Enter"});
  Answer("Central pública (link 0) e PABX (link 1)", {"Enter"});
  Answer("Utilizo sinaliza", {"Enter"});
  Answer(" Parabéns! ", {});
  EXPECT_EQ(CpWizardRuns(), "--global\n");
  mPane->Keys({"Enter"});
  EXPECT_EQ(End(), 0);
  EXPECT_EQ(mPane->Stderr(), "");
  // The E1 wizard's answers (scene 1, R2) in the board file.
  const boardfile_text::Texts link1 = boardfile_text::Block(ReadFile(BoardPath(4711)), "[Link1]");
  for (const char* line : {"Sinalizacao=R2 Digital", "HabilitaLinkComoRefer=false", "NumDigEntrada=20"})
    EXPECT_TRUE(boardfile_text::Has(link1, line)) << line;
}

// The ends of the chain.
TEST_F(TarvoWizard, ChainEnds) {
  ASSERT_TRUE(StartEmulator());
  // Leaving the E1 wizard (3): no cadence wizard, status 0.
  Launch();
  Answer("Bem vindo ao Assistente de Configuração da Tarvo!", {"Enter"});
  Answer("Central pública (link 0) e PABX (link 1)", {"Escape"});
  EXPECT_EQ(End(), 0);
  EXPECT_EQ(CpWizardRuns(), "");

  // The cadence wizard missing: its message, status 1, no box.
  Launch(false);
  Answer("Bem vindo ao Assistente de Configuração da Tarvo!", {"Enter"});
  Answer("Central pública (link 0) e PABX (link 1)", {"Enter"});
  Answer("Utilizo sinaliza", {"Enter"});
  EXPECT_EQ(End(), 1);
  EXPECT_EQ(mPane->Stderr(), "unable to execute 'q9rcpwizard': No such file or directory\n");
  EXPECT_EQ(mPane->Screen().find("Parab"), std::string::npos);

  // Escape on the congratulations box: 3.
  Launch();
  Answer("Bem vindo ao Assistente de Configuração da Tarvo!", {"Enter"});
  Answer("Central pública (link 0) e PABX (link 1)", {"Enter"});
  Answer("Utilizo sinaliza", {"Enter"});
  Answer(" Parabéns! ", {"Escape"});
  EXPECT_EQ(End(), 3);

  // Escape on the welcome box: 1.
  Launch();
  Answer("Bem vindo ao Assistente de Configuração da Tarvo!", {"Escape"});
  EXPECT_EQ(End(), 1);
}

}  // namespace
