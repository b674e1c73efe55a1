// The logging options: the tree, "zlog.cfg" as read and written, the
// q9rlogconfig command line, its menu on the real dialog in tmux (nano as
// the editor), and the activation reaching running hosts on emulated boards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "EmuBoards.h"
#include "Logfile.h"
#include "Tmux.h"
#include "ToolsKit.h"
#include "ZHostSystem.h"

namespace {

using tarvo_test::BuildProgram;
using tarvo_test::Child;
using tarvo_test::FileExists;
using tarvo_test::ReadFile;
using tarvo_test::RootPath;
using tarvo_test::TmuxPane;
using tarvo_test::WriteFile;
using Words = std::vector<std::string>;

std::string ZlogPath() { return ZHostSystem::SystemPath("/etc/tarvo/config/zlog.cfg"); }

// What provide() writes when no option was changed. Sections stand in the file's own order, not by
// name as LogOptions::sections gives them; options are by name within a block. Each block ends in
// an empty line, which Block() relies on.
const char kDefaultFile[] =
    "[ZLogger]\nFullLog=false\nValue=false\n\n"
    "[Q9R]\nCadenceRecog=false\nCallAnalyzer=false\nCallControl=false\nCallProgress=false\nFax=false\nValue=false\n\n"
    "[IntfQ9R]\nAudioEvent=false\nValue=false\n\n"
    "[IntfQ9R_C]\nAudioEvent=false\nValue=false\n\n"
    "[ISDN]\nLapd=false\nQ931=false\nValue=false\n\n"
    "[R2]\nSignaling=false\nState=false\nValue=false\n\n"
    "[Firmware]\nFwHdlcMsg=false\nFwLinkErrors=false\nFwModemChar=false\nValue=false\n\n"
    "[Audio]\nDSP=false\nQ9R=false\nValue=false\n\n"
    "[SS7]\nISUPDebug=false\nISUPMessages=false\nISUPStates=false\nMTP2Debug=false\nMTP2States=false\n"
    "MTP3Debug=false\nMTP3Management=false\nMTP3Test=false\nValue=false\n\n"
    "[SIP]\nValue=false\n\n"
    "[GSM]\nValue=false\n\n"
    "[Timer]\nValue=false\n\n"
    "# precisa ter um caracter sobrando no final!\n";

// The block of a section in a written file: its lines up to the empty one.
std::string Block(const std::string& text, const std::string& section) {
  const size_t at = text.find("[" + section + "]\n");
  if (at == std::string::npos) return "<none>";
  // The 3 covers '[', ']' and the newline: for "[R2]\n" found at 0 the block starts at 5.
  const size_t start = at + section.size() + 3;
  // The + 1 keeps the newline of the last option line. Without an empty line after it, npos + 1
  // wraps to 0 and the huge unsigned length makes substr take the rest of the text.
  return text.substr(start, text.find("\n\n", start) + 1 - start);
}

Option* Find(Logfile& file, const char* section, const char* key) {
  return file.options.section_find(section, false)->option_find(key, false);
}

TEST(LogOptions, Tree) {
  LogOptions tree;
  std::vector<Section*> sections;
  tree.sections(sections);
  Words names;
  size_t options = 0;
  for (Section* s : sections) {
    names.push_back(s->name);
    EXPECT_EQ(s->description, s->name);
    std::vector<Option*> own;
    s->options(own);
    options += own.size();
    EXPECT_EQ(own.back()->name, "Value");
    for (Option* o : own) {
      std::string stored, shown;
      // An option has two texts: store() gives the one for the file, get() the one for the screen.
      EXPECT_TRUE(o->store(stored));
      EXPECT_EQ(stored, "false") << o->name;
      EXPECT_TRUE(o->get(shown));
      EXPECT_EQ(shown, "Desativado");
    }
  }
  // Sorted by byte value, so "ISDN" comes before "IntfQ9R": 'S' is below 'n'.
  EXPECT_EQ(names, (Words{"Audio", "Firmware", "GSM", "ISDN", "IntfQ9R", "IntfQ9R_C", "Q9R", "R2", "SIP", "SS7",
                          "Timer", "ZLogger"}));
  EXPECT_EQ(options, 37u);

  Option* full = tree.section_find("ZLogger", false)->option_find("FullLog", false);
  // set() wants the exact screen text and load() the file text, so "true" is refused by one and
  // "Ativado" by the other.
  for (const char* refused : {"true", "ativado"}) EXPECT_FALSE(full->set(refused)[Option::Accepted]) << refused;
  EXPECT_FALSE(full->load("Ativado"));
  EXPECT_TRUE(full->set("Ativado")[Option::Accepted]);
  std::string stored;
  full->store(stored);
  EXPECT_EQ(stored, "true");
  EXPECT_TRUE(full->load("false"));

  EXPECT_THROW(tree.section_find("r2", false), Section::not_found);
  EXPECT_EQ(tree.section_find("R2", false)->option_find("State", false)->description, "R2 States Log");
  EXPECT_EQ(tree.section_find("Q9R", false)->name, "Q9R");
  EXPECT_EQ(tree.section_find("Audio", false)->option_find("Q9R", false)->description, "Q9R audio messages");
  // "Q9R" is both a section and an option of Audio. Asking the root for an option does not search
  // the sections below it.
  EXPECT_THROW(tree.option_find("Q9R", false), Section::not_found);
}

// Only the directory is made: without it provide() has nowhere to write, and the tests decide
// themselves whether "zlog.cfg" exists. A failing mkdir on an existing directory does no harm.
class Logfile_ : public ::testing::Test {
 protected:
  void SetUp() override { mkdir(ZHostSystem::SystemPath("/etc/tarvo/config").c_str(), 0755); }
};

TEST_F(Logfile_, DefaultsWrittenWhenTheFileIsMissing) {
  Logfile file;
  EXPECT_FALSE(file.loaded);
  EXPECT_EQ(file.messages, Words{"unable to open file '" + ZlogPath() + "': No such file or directory"});
  ASSERT_TRUE(file.provide());
  EXPECT_EQ(ReadFile(ZlogPath()), kDefaultFile);
}

TEST_F(Logfile_, Reading) {
  const struct {
    const char* text;
    bool loaded;
    Words messages;
    const char* r2;  // the R2 block written back
  } cases[] = {
      {"[R2]\n", true, {}, "Signaling=false\nState=false\nValue=false\n"},
      {"[R2]\r\nValue=true\r\nState=true\r\n", true, {}, "Signaling=false\nState=true\nValue=true\n"},
      // Names are exact: a lower-case header selects nothing, its lines set
      // nothing (not in the section read before either).
      {"[R2]\nSignaling=true\n[r2]\nValue=true\n",
       true,
       {"unsupported section 'r2', ignoring!", "no section for option 'Value=true'"},
       "Signaling=true\nState=false\nValue=false\n"},
      {"[R2]\nValue=TRUE\nvalue=true\n",
       true,
       {"option 'Value' does not exist or 'TRUE' is not a valid value (at section 'R2')",
        "option 'value' does not exist or 'true' is not a valid value (at section 'R2')"},
       "Signaling=false\nState=false\nValue=false\nvalue=true\n"},
      // A hand-added key of a known section is kept; later lines win.
      {"# comment\nValue=true\n[R2]\nStates=true\nValue=true\n[GSM]\n[R2]\nValue=false\n",
       true,
       {"option 'Value' does not exist or 'true' is not a valid value (at section 'Options')",
        "option 'States' does not exist or 'true' is not a valid value (at section 'R2')"},
       "Signaling=false\nState=false\nValue=false\nStates=true\n"},
      {"# only a comment\n\n", false, {}, "Signaling=false\nState=false\nValue=false\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(ZlogPath(), c.text);
    Logfile file;
    // A lone header is enough for loaded; a file of comments is not, and gives no message either.
    EXPECT_EQ(file.loaded, c.loaded);
    EXPECT_EQ(file.messages, c.messages);
    ASSERT_TRUE(file.provide());
    const std::string written = ReadFile(ZlogPath());
    EXPECT_EQ(Block(written, "R2"), c.r2);
    EXPECT_EQ(written.find('\r'), std::string::npos);
    EXPECT_EQ(written.find("comment"), std::string::npos);
    // Every option line, whatever the file named.
    size_t lines = 0;
    for (size_t at = written.find("=false\n"); at != std::string::npos; at = written.find("=false\n", at + 1)) ++lines;
    for (size_t at = written.find("=true\n"); at != std::string::npos; at = written.find("=true\n", at + 1)) ++lines;
    const std::string r2(c.r2);
    // The tree has 37 options, three of them in R2. A kept unknown key adds a line: with
    // "value=true" R2 has four lines and the file 37 + 4 - 3 = 38.
    EXPECT_EQ(lines, 37u + std::count(r2.begin(), r2.end(), '\n') - 3);
  }
}

// A save that cannot write keeps the old file whole.
TEST_F(Logfile_, FailedWriteKeepsTheOldFile) {
  WriteFile(ZlogPath(), "[R2]\nValue=true\n");
  Logfile file;
  ASSERT_TRUE(file.loaded);
  Find(file, "R2", "Signaling")->set("Ativado");
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit drops, to 64 bytes and thus below the size of a full file; the hard limit
  // stays, so the old value can be set again without privileges.
  small.rlim_cur = 64;
  // By default SIGXFSZ would kill the test at the first write past the limit; ignored, the write
  // fails with "File too large" instead.
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool saved = file.provide();
  // Limit and handler go back before any check, as a failing check prints and that output may be
  // limited too.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  EXPECT_FALSE(saved);
  ASSERT_FALSE(file.messages.empty());
  // The name in the message ends in ".new": the text goes to a second file first, and the old one
  // is untouched when that fails. rfind with position 0 tests for a prefix.
  EXPECT_EQ(file.messages.back().rfind("unable to write file '" + ZlogPath() + ".new': File too large", 0), 0u)
      << file.messages.back();
  EXPECT_EQ(ReadFile(ZlogPath()), "[R2]\nValue=true\n");
}

struct Outcome {
  int status;
  std::string out, err;
};

// Arguments are one shell text, split at blanks. exec puts the tool in the shell's place, so the
// status waited for is the tool's own. Standard error goes to a file that each run truncates,
// apart from the output the child object collects.
Outcome Logconfig(const std::string& arguments) {
  const std::string err = RootPath("/stderr");
  Child child({"/bin/sh", "-c", "exec '" + BuildProgram("q9rlogconfig") + "' " + arguments + " 2>'" + err + "'"});
  EXPECT_TRUE(child.WaitForEnd(60000));
  const int status = child.Wait();
  return {status, child.Output(), ReadFile(err)};
}

class Q9rlogconfig_ : public Logfile_ {};

TEST_F(Q9rlogconfig_, CommandLine) {
  const std::string usage =
      "\nq9rlogconfig -- logging options configuration program.\n\n"
      "--disable, -d <string>      disable <string> log option\n"
      "--enable, -e <string>       enable <string> log option\n"
      "--help, -h                  this help message\n"
      "--version, -v               show version\n\n";
  const Outcome help = Logconfig("-h -e Q9R:Value");
  EXPECT_EQ(help.status, 0);
  ASSERT_EQ(help.out.rfind(usage + "Log options may be any of the following:\n\n  Q9R:Value\n  Q9R:CallProgress\n", 0), 0u)
      << help.out;
  EXPECT_NE(help.out.find("\n  R2:Value\n  R2:Signaling\n  R2:State\n  Firmware:Value\n"), std::string::npos);
  // The last list line has 18 characters and two newlines follow, so 20 means nothing comes after
  // the list.
  EXPECT_EQ(help.out.size() - help.out.rfind("  SS7:ISUPMessages\n\n"), 20u);
  size_t listed = 0;
  // Only list lines begin with two blanks, since the usage lines start with "--". The 32 are fewer
  // than the tree's 37: the ZLogger, SIP, GSM and Timer options are not listed.
  for (size_t at = help.out.find("\n  "); at != std::string::npos; at = help.out.find("\n  ", at + 1)) ++listed;
  EXPECT_EQ(listed, 32u);
  EXPECT_FALSE(FileExists(ZlogPath()));

  const struct {
    const char* arguments;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {"-v -d Q9R:Value", 0, "q9rlogconfig v2.1\n", ""},
      {"-x", 1, "", "q9rlogconfig: arguments error: option '-x' is unknown\n"},
      {"-e Q9R:Value", 1, "",
       "Some error has occurred...\nERROR: unable to open file '%s': No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Outcome run = Logconfig(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    char err[512];
    // err is a format: "%s" takes the path, which depends on the root in use. Formats without "%s"
    // ignore the extra argument.
    snprintf(err, sizeof err, c.err, ZlogPath().c_str());
    EXPECT_EQ(run.err, err);
  }
  EXPECT_FALSE(FileExists(ZlogPath()));
}

TEST_F(Q9rlogconfig_, EnableAndDisable) {
  // Expected results follow the tool's order, -d before -e: in the second case State ends true
  // though "-d R2:State" comes last, and in the last case the -d value is reported first. A bad
  // value also blocks the good ones beside it, such as Q9R:Fax.
  const struct {
    const char* arguments;
    int status;
    const char* err;  // after "Some error has occurred...\n"
    const char* block;
    const char* lines;  // the block's lines
  } cases[] = {
      {"-d R2:Value -e R2:Value", 0, "", "R2", "Signaling=false\nState=false\nValue=true\n"},
      {"--enable=R2:Signaling -eR2:State -d R2:State", 0, "", "R2", "Signaling=true\nState=true\nValue=false\n"},
      {"-e ZLogger:FullLog", 0, "", "ZLogger", "FullLog=true\nValue=false\n"},
      {"-e GSM:Value", 0, "", "GSM", "Value=true\n"},
      // Values that name no option: reported, nothing saved.
      {"-e R2:Signalling -e Q9R:Fax", 1, "ERROR: unknown log option 'R2:Signalling'\n", "", ""},
      {"-e R2 -d R2:Value:x -e R2: -e Nada:Value -e r2:Value", 1,
       "ERROR: unknown log option 'R2:Value:x'\nERROR: unknown log option 'R2'\nERROR: unknown log option 'R2:'\n"
       "ERROR: unknown log option 'Nada:Value'\nERROR: unknown log option 'r2:Value'\n",
       "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    // Any save would add the other options and drop the CR, so finding this text unchanged proves
    // that nothing was written.
    const std::string before = "[R2]\r\nValue=false\n";
    WriteFile(ZlogPath(), before);
    const Outcome run = Logconfig(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    if (c.status == 0) {
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(Block(ReadFile(ZlogPath()), c.block), c.lines);
    } else {
      EXPECT_EQ(run.err, std::string("Some error has occurred...\n") + c.err);
      EXPECT_EQ(ReadFile(ZlogPath()), before);
    }
  }
}

// The menu on the real dialog, with the Portuguese texts.
class Q9rlogconfigTmux : public Q9rlogconfig_ {
 protected:
  // With PT the menu shows the literals' own Portuguese, and the full default file gives nano
  // known lines: FullLog has to be the second.
  void SetUp() override {
    Q9rlogconfig_::SetUp();
    WriteFile(RootPath("/etc/tarvo/config/language.cfg"), "PT\n");
    WriteFile(ZlogPath(), kDefaultFile);
  }
  // Without settings EDITOR and SVN_EDITOR are unset.
  void Run(const Words& env) {
    TmuxPane::Options options;
    options.env = env;
    Words argv{BuildProgram("q9rlogconfig")};
    // env -u removes variables inherited from whoever runs the tests; the -u options have to stand
    // before the program name.
    if (env.empty()) argv.insert(argv.begin(), {"/usr/bin/env", "-u", "EDITOR", "-u", "SVN_EDITOR"});
    mPane.reset(new TmuxPane(argv, options));
  }
  ::testing::AssertionResult Shows(const std::string& text) {
    if (mPane->WaitFor(text)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no '" << text << "' on\n" << mPane->Screen() << mPane->Stderr();
  }
  // Escape on the menu that came back after the editor. Its screen is the
  // one the editor left, and keys typed before the new dialog has started
  // are dropped, so Escape is sent again until the program ends.
  ::testing::AssertionResult EscapeUntilExit() {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < until;) {
      mPane->Keys({"Escape"});
      if (mPane->WaitExit(2000)) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "still running on\n" << mPane->Screen();
  }
  std::unique_ptr<TmuxPane> mPane;
};

// Both variables unset: nano edits the file; the menu comes back.
TEST_F(Q9rlogconfigTmux, NanoEditsTheFile) {
  Run({});
  ASSERT_TRUE(Shows("Modificar arquivo de configuração"));
  ASSERT_TRUE(Shows("Ativar novas configurações"));
  mPane->Keys({"Enter"});
  ASSERT_TRUE(Shows("GNU nano"));
  ASSERT_TRUE(Shows("FullLog=false"));
  mPane->Keys({"Down"});  // the FullLog line
  // Five backspaces from the end of the line take away "false" and leave "FullLog=".
  mPane->Keys({"End", "BSpace", "BSpace", "BSpace", "BSpace", "BSpace"});
  mPane->Type("true");
  mPane->Keys({"C-o"});
  ASSERT_TRUE(Shows("File Name to Write"));
  mPane->Keys({"Enter"});
  // Leaving before the write is done could bring up nano's question about unsaved changes.
  ASSERT_TRUE(Shows("Wrote"));
  mPane->Keys({"C-x"});
  ASSERT_TRUE(Shows("Ativar novas configurações"));
  EXPECT_EQ(Block(ReadFile(ZlogPath()), "ZLogger"), "FullLog=true\nValue=false\n");
  ASSERT_TRUE(EscapeUntilExit());
  EXPECT_EQ(mPane->Status(), 0);
}

// EDITOR empty falls to SVN_EDITOR (given " " and the path); an editor that
// cannot run is named and the menu comes back.
TEST_F(Q9rlogconfigTmux, EditorChoiceAndFailure) {
  const std::string script = RootPath("/editor.sh"), args = RootPath("/editor.args");
  // The script prints what "$@" holds, one bracketed argument per line. "$@" leaves out argv[0],
  // so the " " passed there does not show and only the path is expected.
  WriteFile(script, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > '" + args + "'\n");
  chmod(script.c_str(), 0755);
  Run({"EDITOR=", "SVN_EDITOR=" + script});
  ASSERT_TRUE(Shows("Modificar arquivo de configuração"));
  mPane->Keys({"Enter"});
  // The shell creates the file before echo fills it, so the wait is for a finished line and not
  // just for the file.
  ASSERT_TRUE(tarvo_test::WaitForFileText(args, "]\n"));
  ASSERT_TRUE(Shows("Ativar novas configurações"));
  EXPECT_EQ(ReadFile(args), "[" + ZlogPath() + "]\n");
  ASSERT_TRUE(EscapeUntilExit());
  EXPECT_EQ(mPane->Status(), 0);

  Run({"EDITOR=no-such-editor"});
  ASSERT_TRUE(Shows("Modificar arquivo de configuração"));
  mPane->Keys({"Enter"});
  ASSERT_TRUE(Shows("Ativar novas configurações"));
  const std::string line = "unable to execute 'no-such-editor': No such file or directory\n";
  // The menu text seen above may still be that of the first menu, so the message may not have
  // arrived yet and is polled for.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       mPane->Stderr() != line && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(mPane->Stderr(), line);
  ASSERT_TRUE(EscapeUntilExit());
  EXPECT_EQ(mPane->Status(), 0);
}

// Activation without anything waiting, and against a reload set of another
// user; the English texts from the translation file.
TEST_F(Q9rlogconfigTmux, ActivationWithoutReceiverAndRefused) {
  unlink(RootPath("/etc/tarvo/config/language.cfg").c_str());
  WriteFile(RootPath("/etc/tarvo/languages/ZLogConfig.lang"),
            ReadFile(tarvo_test::SourcePath("languages/ZLogConfig.lang")));
  Run({});
  ASSERT_TRUE(Shows("Activate new settings"));
  mPane->Keys({"Down", "Enter"});
  ASSERT_TRUE(Shows(" Command sent. "));  // no key file: nothing waits
  ASSERT_TRUE(Shows("The new logging settings are active and in use."));
  mPane->Keys({"Enter"});
  ASSERT_TRUE(Shows("Activate new settings"));

  // The set created by uid 4321 under the key file.
  const std::string key = RootPath("/usr/lib/libq9r.so");
  // ftok works from the file's inode and device, so the file must exist; an empty one will do.
  WriteFile(key, "");
  const key_t id = ftok(key.c_str(), 55);
  ASSERT_NE(id, -1);
  const pid_t pid = fork();
  // The user is changed in a child so the test keeps its own rights; the test has to run
  // privileged for setuid to work. Status 1 stands for a failed setuid, 2 for a failed semget, and
  // _exit skips the test framework's exit handlers.
  if (pid == 0) {
    if (setuid(4321) != 0) _exit(1);
    // Mode 0666 opens the set to every user, so its owner, not its permissions, is what sets it
    // apart.
    _exit(semget(id, 1, IPC_CREAT | 0666) >= 0 ? 0 : 2);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(status, 0);
  mPane->Keys({"Enter"});  // the cursor stays on the activation
  ASSERT_TRUE(Shows(" Command not sent. "));
  ASSERT_TRUE(Shows("Command has returned error status."));
  mPane->Keys({"Enter"});
  ASSERT_TRUE(Shows("Activate new settings"));
  mPane->Keys({"Escape"});
  ASSERT_TRUE(mPane->WaitExit());
  EXPECT_EQ(mPane->Status(), 0);
  EXPECT_EQ(mPane->Stderr(), "");
}

// Hosts on the emulated boards keep running while the tool switches R2
// signalling on and activates it: each reloads, the API host sends the R2
// monitoring messages, nothing else reaches the boards.
class LogconfigReload : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    tarvo_test::InstallToolLibraries();  // the reload key file among them
    WriteFile(RootPath("/etc/tarvo/config/language.cfg"), "PT\n");
    WriteFile(ZlogPath(), kDefaultFile);
  }
  // The day is part of the path twice and is taken anew at every call, so polling goes on in the
  // new directory after midnight. A log not yet created gives an empty text, which lets WaitForLog
  // keep trying.
  static std::string HostLog(pid_t pid) {
    ZSystemTime t;
    ZHostSystem::GetTime(&t);
    char day[16];
    snprintf(day, sizeof day, "%04d.%02d.%02d", t.Year, t.Month, t.Day);
    const std::string path =
        RootPath("/var/log/tarvo2.1/") + day + "/" + day + "/host." + std::to_string(pid) + ".log";
    return FileExists(path) ? ReadFile(path) : std::string();
  }
  static bool WaitForLog(pid_t pid, const std::string& text) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         HostLog(pid).find(text) == std::string::npos;) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // R2 monitoring message hex sent to board, on either DSP, after mark.
  static bool WaitMonitoring(size_t mark, int board, const std::string& hex) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);;) {
      const std::vector<Message> sent = Messages(mark);
      // This Find searches messages, unlike the helper of that name above, and is negative when
      // none matches.
      if (Find(sent, board, 'A', true, hex) >= 0 || Find(sent, board, 'B', true, hex) >= 0) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

TEST_F(LogconfigReload, ActivationReachesRunningHosts) {
  ASSERT_TRUE(StartEmulator());
  // Two kinds of process must get the same request: one that started the API on the boards and one
  // that only logs.
  Child host({BuildProgram("logreload-host"), "api"});
  Child plain({BuildProgram("logreload-host"), "log"});
  // Past the reload threads' first wait of 5 s.
  ASSERT_TRUE(host.WaitForOutput("listening", 60000)) << host.Output();
  ASSERT_TRUE(plain.WaitForOutput("listening", 60000)) << plain.Output();
  // Taken before the edit and compared at the end: a changed count would mean that a board was
  // reset on the way.
  const std::string resets0 = Control("resets zpci9030_0"), resets1 = Control("resets zpex8311_0");

  const Outcome edit = Logconfig("-e R2:Value -e R2:Signaling");
  EXPECT_EQ(edit.status, 0) << edit.err;
  EXPECT_EQ(Block(ReadFile(ZlogPath()), "R2"), "Signaling=true\nState=false\nValue=true\n");

  // Messages before this mark do not count, so a match below must come after the command-line
  // edit.
  const size_t mark = TraceMark();
  TmuxPane pane({BuildProgram("q9rlogconfig")});
  ASSERT_TRUE(pane.WaitFor("Ativar novas configurações")) << pane.Screen();
  // The command-line edit asked for no reload.
  EXPECT_EQ(HostLog(host.Pid()).find("CHECKPOINT"), std::string::npos);
  EXPECT_EQ(HostLog(plain.Pid()).find("CHECKPOINT"), std::string::npos);
  EXPECT_EQ(host.Output().find("r2 signaling on"), std::string::npos);
  pane.Keys({"Down", "Enter"});
  ASSERT_TRUE(pane.WaitFor(" Comando enviado. ")) << pane.Screen();
  EXPECT_TRUE(pane.WaitFor("As novas configuraçãos de log estão ativas e em uso.")) << pane.Screen();
  EXPECT_TRUE(WaitForLog(host.Pid(), "***** CHECKPOINT 1 *****"));
  EXPECT_TRUE(WaitForLog(plain.Pid(), "***** CHECKPOINT 1 *****"));
  // The host prints this when its own filter changes, which shows the reload took effect beyond
  // the log line.
  EXPECT_TRUE(host.WaitForOutput("r2 signaling on", 20000)) << host.Output();
  EXPECT_TRUE(plain.WaitForOutput("r2 signaling on", 20000)) << plain.Output();
  for (int board = 0; board < 2; ++board) {
    SCOPED_TRACE(board);
    EXPECT_TRUE(WaitMonitoring(mark, board, "30 01 1E 05"));
    EXPECT_TRUE(WaitMonitoring(mark, board, "30 1F 1E 05"));
  }
  pane.Keys({"Enter"});
  ASSERT_TRUE(pane.WaitFor("Ativar novas configurações")) << pane.Screen();
  pane.Keys({"Escape"});
  ASSERT_TRUE(pane.WaitExit()) << pane.Screen();
  EXPECT_EQ(pane.Status(), 0);

  // One request, one reload; the boards kept their host.
  EXPECT_EQ(HostLog(host.Pid()).find("CHECKPOINT 2"), std::string::npos);
  // -1 means that the host has not ended.
  EXPECT_EQ(host.Wait(0), -1);
  EXPECT_EQ(host.Output().find("link down"), std::string::npos) << host.Output();
  EXPECT_EQ(Control("resets zpci9030_0"), resets0);
  EXPECT_EQ(Control("resets zpex8311_0"), resets1);
  // An imported function leaves its name in the program file, so this shows that the tool does not
  // link the call that starts the API on the boards.
  EXPECT_EQ(ReadFile(BuildProgram("q9rlogconfig")).find("q9rStart"), std::string::npos);
}

}  // namespace
