// "zcp.cfg" as the engine reads and writes it: goldens of the file's edge
// cases, one table; the engine on a stand-in API (StubApi.cpp).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <functional>
#include <string>

#include "TestSupport.h"
#include "ZHostSystem.h"
#include "ZPWizard.h"

namespace {

using tarvo_test::FileExists;
using tarvo_test::ReadFile;
using tarvo_test::WriteFile;

// Runs ZPWizard on a configuration file and compares the whole text byte for byte. Constructing
// the engine loads the file and may create or repair it; measured cadences then pass through
// current into the working list, which is committed and saved. The tests share one path, the
// RecursiveMe pointer and the static cadence registry, and the fixture resets these after each
// test. A test has to put its file in place before the first Engine() call, because that call does
// the loading.
std::string Path() { return ZHostSystem::SystemPath("/etc/tarvo/config/zcp.cfg"); }

// The text of a newly created file: CRLF line ends and eight settings, where a later save writes
// LF.
const char* const kDefaults =
    "Version=2\r\nTempoSilencioDesconexao=40\r\nTempoAtendimento=90\r\nNumeroRingsParaNotificao=1\r\n"
    "TempoVozAtendimento=160\r\nTempoParaOcupacaoSemTom=2\r\nTempoCegoAposTransferencia=3000\r\n"
    "DetectarSilencioAtendimento=true\r\n";
// The block a save writes, without TempoCegoAposTransferencia. A file that already has that line
// keeps it ahead of this block, so most expected texts begin with it.
const char* const kSettings =
    "Version=2\nTempoSilencioDesconexao=40\nTempoAtendimento=90\nNumeroRingsParaNotificao=1\n"
    "TempoVozAtendimento=160\nTempoParaOcupacaoSemTom=2\nDetectarSilencioAtendimento=true\n";

class CpFile : public ::testing::Test {
 protected:
  void TearDown() override {
    // Also right when mWizard is null, as after a construction that threw.
    delete mWizard;
    ZPWizard::RecursiveMe = nullptr;  // one engine per process; tests take turns
    // Empties the static registry, so the next test's letters start at A again.
    ZCadency::Finalize();
    remove(Path().c_str());
  }
  ZPWizard& Engine() {
    // Built on first use, so a test can prepare the file beforehand. If the constructor throws,
    // the assignment does not happen and mWizard stays null.
    if (!mWizard) mWizard = new ZPWizard;
    return *mWizard;
  }
  // A measured cadence of type given to the working list.
  void Measured(int type, const char* text, const char* name) {
    ZCadency* c = new ZCadency(false);
    c->FromString(text);
    // The text carries repeats, tolerance and values but no type. current has to be set before the
    // next call, which is given just the name.
    c->type = type;
    Engine().current = c;
    Engine().AddCurrentCadencyToWorkingList(name);
  }
  ZPWizard* mWizard = nullptr;
};

TEST_F(CpFile, NoFileGivesTheDefaultsThenTheFirstSave) {
  remove(Path().c_str());
  Engine();
  EXPECT_EQ(ReadFile(Path()), kDefaults);
  Engine().CommitWorkingList(true);
  Engine().SaveListToFile();
  EXPECT_EQ(ReadFile(Path()), std::string("TempoCegoAposTransferencia=3000\n") + kSettings);
}

TEST_F(CpFile, EmptyFileIsCreatedAgain) {
  // A file of zero length counts as missing; it does not end the construction as a file lacking a
  // required setting does.
  WriteFile(Path(), "");
  Engine();
  EXPECT_EQ(ReadFile(Path()), kDefaults);
}

TEST_F(CpFile, FourMeasuredCadences) {
  remove(Path().c_str());
  Measured(0, "2,80,400,400", "Ocupa\347\343o");
  Measured(1, "2,160,1000,4000", "Chamando");
  Measured(2, "2,40,250,250", "Ocupado");
  Measured(3, "2,25,90,90", "Ocupado r\341pido");
  Engine().CommitWorkingList(true);
  Engine().SaveListToFile();
  // Letters follow the order of measuring, and the type picks the event lines: 0 gives
  // EV_SEIZE_SUCCESS, 1 gives EV_CALL_SUCCESS, while 2 and 3 share the fail and disconnect events
  // as C,D.
  EXPECT_EQ(ReadFile(Path()), std::string("TempoCegoAposTransferencia=3000\n") + kSettings +
                                  "CadenceA=2,80,400,400\nCadenceNameA=Ocupa\347\343o\nCadenceTypeA=0\n"
                                  "CadenceB=2,160,1000,4000\nCadenceNameB=Chamando\nCadenceTypeB=1\n"
                                  "CadenceC=2,40,250,250\nCadenceNameC=Ocupado\nCadenceTypeC=2\n"
                                  "CadenceD=2,25,90,90\nCadenceNameD=Ocupado r\341pido\nCadenceTypeD=3\n"
                                  "EV_SEIZE_SUCCESS=A\nEV_CALL_SUCCESS=B\nEV_CALL_FAIL=C,D\nEV_SEIZE_FAIL=C,D\n"
                                  "EV_DISCONNECT=C,D\n");
}

// Files as found, and what the engine makes of them.
struct FileCase {
  const char* name;
  std::string before;
  std::string atStart;  // the file after construction ("" unchanged)
  std::string loaded;   // the registry: letter, type and text per cadence
  std::function<void(ZPWizard&)> measure;
  std::string saved;    // the file after commit and save
};

std::string Registry() {
  std::string out;
  for (unsigned i = 0; i < ZCadency::Count(); ++i) {
    ZCadency* c = ZCadency::GetCadency(i);
    // A ringback without a name reads "A1:1000,4000:- sem nome -;". Repeats and tolerance do not
    // show here, so the saved text has to prove them.
    out += c->id + std::to_string(c->type) + ":" + c->ToString() + ":" + c->name + ";";
  }
  return out;
}

class CpFileCases : public CpFile, public ::testing::WithParamInterface<FileCase> {};

TEST_P(CpFileCases, LoadAndSave) {
  const FileCase& c = GetParam();
  WriteFile(Path(), c.before);
  Engine();
  EXPECT_EQ(ReadFile(Path()), c.atStart.empty() ? c.before : c.atStart) << c.name;
  EXPECT_EQ(Registry(), c.loaded) << c.name;
  // Brings the loaded cadences into the list that is committed, so they appear in the saved file
  // beside what measure adds.
  Engine().FillWorkingList();
  // Calling an empty std::function would throw.
  if (c.measure) c.measure(Engine());
  Engine().CommitWorkingList(true);
  Engine().SaveListToFile();
  EXPECT_EQ(ReadFile(Path()), c.saved) << c.name;
}

// Has every setting, so construction leaves a file that begins with it unchanged and the cases can
// give "" for atStart.
const std::string kBase = "Version=2\nTempoSilencioDesconexao=40\nTempoAtendimento=90\nNumeroRingsParaNotificao=1\n"
                          "TempoVozAtendimento=160\nTempoParaOcupacaoSemTom=2\nTempoCegoAposTransferencia=3000\n"
                          "DetectarSilencioAtendimento=true\n";
// kBase after a save: the TempoCegoAposTransferencia line stays, and the other seven settings are
// written again behind it.
const std::string kSaved = "TempoCegoAposTransferencia=3000\n" + std::string(kSettings);

// Does the work of CpFile::Measured as a free function, because the table's entries are built
// outside the fixture and get just the engine.
void NewRingback(ZPWizard& w) {
  ZCadency* c = new ZCadency(false);
  c->FromString("2,160,1000,4000");
  c->type = 1;
  w.current = c;
  w.AddCurrentCadencyToWorkingList("Chamando");
}

// A repair at the start drops the comment line and turns the blank line into "=". Loading stops at
// a letter with no keys, so C without B is not loaded; a malformed B does not stop it, and C loads
// under its own letter and is saved as A. A cadence of type 7 is not loaded either, but its lines
// survive the save. Tests are named by position, case0 onwards, so a new row in the middle renames
// those after it.
INSTANTIATE_TEST_SUITE_P(
    Zcp, CpFileCases,
    ::testing::Values(
        FileCase{"setting -1 rewritten in place",
                 "# comment\nVersion=2\nTempoSilencioDesconexao=40\nTempoAtendimento=90\n"
                 "NumeroRingsParaNotificao=1\nTempoVozAtendimento=160\nTempoParaOcupacaoSemTom=-1\n\n"
                 "TempoCegoAposTransferencia=3000\nDetectarSilencioAtendimento=true\nEV_NO_ANSWER=A\n",
                 "Version=2\nTempoSilencioDesconexao=40\nTempoAtendimento=90\nNumeroRingsParaNotificao=1\n"
                 "TempoVozAtendimento=160\nTempoParaOcupacaoSemTom=2\n=\nTempoCegoAposTransferencia=3000\n"
                 "DetectarSilencioAtendimento=true\nEV_NO_ANSWER=A\n",
                 "", nullptr,
                 "=\nTempoCegoAposTransferencia=3000\nEV_NO_ANSWER=A\n" + std::string(kSettings)},
        FileCase{"setting missing: appended at start, the other after the settings",
                 "Version=2\nTempoSilencioDesconexao=40\nTempoAtendimento=90\nNumeroRingsParaNotificao=1\n"
                 "TempoVozAtendimento=160\nDetectarSilencioAtendimento=true\n",
                 "Version=2\nTempoSilencioDesconexao=40\nTempoAtendimento=90\nNumeroRingsParaNotificao=1\n"
                 "TempoVozAtendimento=160\nDetectarSilencioAtendimento=true\nTempoParaOcupacaoSemTom=2\n",
                 "", nullptr,
                 "Version=2\nTempoSilencioDesconexao=40\nTempoAtendimento=90\nNumeroRingsParaNotificao=1\n"
                 "TempoVozAtendimento=160\nTempoParaOcupacaoSemTom=2\nTempoCegoAposTransferencia=3000\n"
                 "DetectarSilencioAtendimento=true\n"},
        FileCase{"type 7 kept, a non-numeric type is 0, ';' separates",
                 kBase + "CadenceA=2;50;250;250\nCadenceTypeA=x\nCadenceC=2,80,400,400\nCadenceTypeC=7\n"
                         "CadenceNameC=sete\n",
                 "", "A0:250,250:- sem nome -;", nullptr,
                 "TempoCegoAposTransferencia=3000\nCadenceC=2,80,400,400\nCadenceTypeC=7\nCadenceNameC=sete\n" +
                     std::string(kSettings) +
                     "CadenceA=2,50,250,250\nCadenceNameA=- sem nome -\nCadenceTypeA=0\nEV_SEIZE_SUCCESS=A\n"},
        FileCase{"A and C without B: only A loaded, C's keys removed",
                 kBase + "CadenceA=2,160,1000,4000\nCadenceTypeA=1\nCadenceC=2,40,250,250\nCadenceTypeC=2\n",
                 "", "A1:1000,4000:- sem nome -;", nullptr,
                 kSaved + "CadenceA=2,160,1000,4000\nCadenceNameA=- sem nome -\nCadenceTypeA=1\n"
                          "EV_CALL_SUCCESS=A\n"},
        FileCase{"malformed cadences dropped",
                 kBase + "CadenceA=0,0,100,100\nCadenceTypeA=1\nCadenceB=2,50\nCadenceTypeB=2\n"
                         "CadenceC=2,50,300,300\nCadenceTypeC=2\n",
                 "", "C2:300,300:- sem nome -;", nullptr,
                 kSaved + "CadenceA=2,50,300,300\nCadenceNameA=- sem nome -\nCadenceTypeA=2\nEV_CALL_FAIL=A\n"
                          "EV_SEIZE_FAIL=A\nEV_DISCONNECT=A\n"},
        FileCase{"stale keys of a letter without type go before the new cadence",
                 kBase + "CadenceA=1,100,500,500\nCadenceNameA=velha\nCadence A=1,100,600,600\n",
                 "", "", NewRingback,
                 kSaved + "CadenceA=2,160,1000,4000\nCadenceNameA=Chamando\nCadenceTypeA=1\nEV_CALL_SUCCESS=A\n"},
        FileCase{"a letter given twice: the first, malformed, is dropped with the repeated items",
                 kBase + "CadenceA=2,80\nCadenceNameA=um\nCadenceTypeA=0\nCadenceA=2,80,400,400\nCadenceNameA=dois\n"
                         "CadenceTypeA=0\n",
                 "", "", nullptr, kSaved},
        FileCase{"a line beginning with '>' comes back with '='", kBase + ">raw line\n", "", "", nullptr,
                 "TempoCegoAposTransferencia=3000\n>raw line\n=\n" + std::string(kSettings)}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return "case" + std::to_string(info.index); });

TEST_F(CpFile, MissingSettingEndsTheConstruction) {
  // A missing TempoParaOcupacaoSemTom is filled in, as the table shows, but a missing
  // TempoSilencioDesconexao is fatal.
  WriteFile(Path(), "Version=2\nTempoParaOcupacaoSemTom=2\n");
  try {
    Engine();
    FAIL() << "constructed";
  } catch (ZBaseException* e) {
    EXPECT_EQ(std::string(e->GetMessage()),
              "Valor n\343o encontrado em arquivo de configura\347\343o [" + Path() + "][TempoSilencioDesconexao].");
    // The engine throws a pointer, so the handler has to free it.
    delete e;
  }
}

TEST_F(CpFile, SecondEngineRefused) {
  WriteFile(Path(), kBase);
  Engine();
  try {
    // The fixture's engine is still alive here, which is what makes this construction fail.
    ZPWizard second;
    FAIL() << "constructed";
  } catch (ZBaseException* e) {
    EXPECT_STREQ(e->GetMessage(), "ZPWizard n\343o pode ser duplicado");
    delete e;
  }
}

// A full disk: the save fails with its reason and the old file stays.
TEST_F(CpFile, FailedSaveLeavesTheOldFile) {
  // The comment line would not survive a rewrite by the engine, so finding it afterwards shows
  // that the old bytes are still there.
  const std::string old = kBase + "CadenceA=2,160,1000,4000\nCadenceTypeA=1\n# kept\n";
  WriteFile(Path(), old);
  Measured(2, "2,40,250,250", "Ocupado");
  Engine().CommitWorkingList(true);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with EFBIG, the "File too large" expected below.
  signal(SIGXFSZ, SIG_IGN);
  rlimit before, small = {16, 16};
  getrlimit(RLIMIT_FSIZE, &before);
  // Only the soft limit is lowered to 16 bytes; an unprivileged process could not raise a lowered
  // hard limit again.
  small.rlim_max = before.rlim_max;
  setrlimit(RLIMIT_FSIZE, &small);
  std::string message;
  try {
    Engine().SaveListToFile();
  } catch (ZBaseException* e) {
    message = e->GetMessage();
    delete e;
  }
  // Restored before the checks, since the limit holds for every file this process writes, a test
  // report included.
  setrlimit(RLIMIT_FSIZE, &before);
  EXPECT_EQ(message, "unable to write file '" + Path() + "': File too large");
  EXPECT_EQ(ReadFile(Path()), old);
  EXPECT_FALSE(FileExists(Path() + ".new"));
}

// The file is replaced, never written through a link planted at its name.
TEST_F(CpFile, SaveReplacesALink) {
  const std::string target = ZHostSystem::SystemPath("/etc/tarvo/elsewhere");
  // A save puts these settings in another order, so a write through the link would show as a
  // difference from kBase.
  WriteFile(target, kBase);
  // symlink fails if the name already exists.
  remove(Path().c_str());
  ASSERT_EQ(symlink(target.c_str(), Path().c_str()), 0);
  Engine();
  Engine().CommitWorkingList(true);
  Engine().SaveListToFile();
  EXPECT_EQ(ReadFile(target), kBase);
  struct stat st;
  // lstat looks at the name itself; stat would follow a link and report a regular file either way.
  ASSERT_EQ(lstat(Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // TearDown removes just the file at Path().
  remove(target.c_str());
}

TEST_F(CpFile, ConfigDirectoryCreatedForItsOwnerOnly) {
  const std::string dir = ZHostSystem::SystemPath("/etc/tarvo/config");
  const std::string keep = dir + ".kept";
  // Moved aside so that the engine has to create the directory itself.
  rename(dir.c_str(), keep.c_str());
  // With a mask of 0 the mode seen is the one the engine asked for; under the common 022 even 0777
  // would come out as 0755.
  const mode_t mask = umask(0);
  Engine();
  umask(mask);
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The new directory must be empty before rmdir, so the engine and its file go first. Clearing
  // mWizard keeps TearDown from deleting the engine twice.
  delete mWizard;
  mWizard = nullptr;
  ZPWizard::RecursiveMe = nullptr;
  remove(Path().c_str());
  rmdir(dir.c_str());
  // Puts the kept directory back for the tests that follow.
  rename(keep.c_str(), dir.c_str());
}

}  // namespace
