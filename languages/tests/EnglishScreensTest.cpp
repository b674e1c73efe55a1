// The dialog tools in English with the shipped translation files installed
// (no language.cfg): each walked through its first screens with the
// recording dialog, and no line of any box left in a Portuguese text that
// its translation file translates, bar the texts given literally.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "EmuBoards.h"
#include "ToolsKit.h"

namespace {

using tarvo_test::BuildProgram;
using tarvo_test::ReadFile;
using tarvo_test::RootPath;
using tarvo_test::WriteFile;

const char* const kLanguageFiles[] = {"programs.lang", "ZLogConfig.lang", "ZCPConfig.lang", "Q9R-C.lang"};

// The Portuguese texts of a translation file ("[text/]:EN[...]"), as ISO
// 8859-1 and as UTF-8 (the tools show them in the terminal's encoding).
std::set<std::string> Translated(const std::string& file) {
  std::set<std::string> keys;
  std::istringstream in(ReadFile(tarvo_test::SourcePath("languages/" + file)));
  for (std::string line; std::getline(in, line);) {
    const size_t end = line.find("/]");
    if (line.empty() || line[0] != '[' || end == std::string::npos) continue;
    const std::string key = line.substr(1, end - 1);
    std::string utf8;
    for (unsigned char c : key) {
      if (c < 0x80) {
        utf8 += static_cast<char>(c);
      } else {
        utf8 += static_cast<char>(0xC0 | (c >> 6));
        utf8 += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    keys.insert(key);
    keys.insert(utf8);
  }
  return keys;
}

// One walk: the program, its translation file, the answers
// of its boxes in order (status, then the reply after a blank), and the
// texts it shows as its Part gives them although the file translates them
// elsewhere.
struct Walk {
  const char* program;
  const char* language;
  std::vector<std::string> answers;
  std::set<std::string> literal;
};

class EnglishScreens : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    tarvo_test::InstallToolLibraries();
    for (const char* f : kLanguageFiles)
      WriteFile(RootPath(std::string("/etc/tarvo/languages/") + f),
                ReadFile(tarvo_test::SourcePath(std::string("languages/") + f)));
    unlink((ConfigDir() + "language.cfg").c_str());
  }

  // Runs the walk; the boxes' argument vectors, "dialog" first.
  std::vector<std::vector<std::string>> Run(const Walk& w, int waitCalls = 0) {
    tarvo_test::RecordingDialog dialog;
    dialog.Clear();
    for (const std::string& a : w.answers) {
      const size_t blank = a.find(' ');
      dialog.Answer(atoi(a.c_str()), blank == std::string::npos ? "" : a.substr(blank + 1));
    }
    dialog.Answer(255);
    // The chaining wizard finds its steps on PATH; no LANG chooses English.
    const std::string path = std::string(getenv("PATH")) + ":" + BuildProgram("");
    tarvo_test::Child child({"/usr/bin/env", "-u", "LANG", "-u", "LC_ALL", "PATH=" + path, "TERM=dumb",
                             BuildProgram(w.program)});
    if (waitCalls) {
      // A program that goes on past its last screen of interest (a
      // measurement): ended once that box is recorded.
      EXPECT_TRUE(dialog.WaitCalls(waitCalls, 120000)) << w.program;
    } else {
      EXPECT_TRUE(child.WaitForEnd(120000)) << w.program;
      child.Wait();
    }
    std::vector<std::vector<std::string>> calls;
    for (int k = 0; k < dialog.Calls(); ++k) calls.push_back(dialog.Call(k));
    return calls;
  }

  // The lines of the boxes that are Portuguese texts of the file.
  static std::string Untranslated(const Walk& w, const std::vector<std::vector<std::string>>& calls) {
    const std::set<std::string> keys = Translated(w.language);
    std::string found;
    for (size_t k = 0; k < calls.size(); ++k)
      for (const std::string& argument : calls[k]) {
        std::istringstream lines(argument);
        for (std::string line; std::getline(lines, line);)
          if (keys.count(line) && !w.literal.count(line))
            found += std::string(w.program) + " box " + std::to_string(k) + ": \"" + line + "\"\n";
      }
    return found;
  }
};

TEST_F(EnglishScreens, NoTranslatedTextLeftInPortuguese) {
  ASSERT_TRUE(StartEmulator(ReadFile(Example("two-e1.conf")) +
                            "[board]\nnode = zpci9030 2\nbus = 5\nslot = 2\nserial = 4731\ntype = 1\nsubtype = 1\n"
                            "channels = 4\n"));
  const Walk walks[] = {
      // Board 4711: its audio options and an option's box, link 0, back
      // out; the FXO board's tree; leave without saving.
      {"q9rconfig", "programs.lang",
       {"0 01", "0 01", "0 00", "1", "1", "0 02", "1", "1", "0 02", "0 01", "1", "1", "1", "0 n"}, {}},
      // The welcome, the scene, the signalling, the end.
      {"q9rwizard", "programs.lang", {"0", "0 0", "0 0", "0"}, {}},
      // A board, a simulation, the boards again, leave without saving. Part
      // 14.108 labels the buttons as they stand.
      {"q9rsimulate", "programs.lang", {"0 00", "0 04", "1", "0 n"},
       {"Selecionar", "Sair", "Retornar", "Confirmar"}},
      // The chain: its welcome, then q9rwizard's screens.
      {"tarvowizard", "programs.lang", {"0", "0", "0 0", "0 0", "0"}, {}},
      // Into the CT-bus settings and one option, back out, leave.
      {"q9rsystemconfig", "programs.lang", {"0 00", "0 00", "0 00", "1", "1", "1", "1", "0 n"}, {}},
      {"q9ranswerinfoconfig", "programs.lang", {"0 00", "0 00", "1", "1", "1", "0 n"}, {}},
      // Activating the settings, then quit.
      {"q9rlogconfig", "ZLogConfig.lang", {"0 1", "0", "1"}, {}},
  };
  for (const Walk& w : walks) {
    SCOPED_TRACE(w.program);
    const std::vector<std::vector<std::string>> calls = Run(w);
    EXPECT_GE(calls.size(), 3u);
    EXPECT_EQ(Untranslated(w, calls), "");
  }
}

// The cadence wizard up to its detection gauge (the measurement itself is
// not of interest here).
TEST_F(EnglishScreens, CadenceWizardUpToTheGauge) {
  BoardFile(4731, "TempoFlash=150\n");
  BoardFile(4741, "FlashThresholdTime=100\n");
  ASSERT_TRUE(StartEmulator(ReadFile(Example("analog.conf"))));
  const Walk walk = {"q9rcpwizard", "ZCPConfig.lang", {"0", "0", "0 4731", "0 01", "0 1234\n22\n33", "0"}, {}};
  const std::vector<std::vector<std::string>> calls = Run(walk, 6);
  ASSERT_GE(calls.size(), 6u);
  std::string gauge;
  for (const std::string& argument : calls[5]) gauge += argument + "\n";
  EXPECT_NE(gauge.find("--gauge"), std::string::npos) << gauge;
  EXPECT_NE(gauge.find("Running the detection..."), std::string::npos) << gauge;
  EXPECT_EQ(Untranslated(walk, calls), "");
}

}  // namespace
