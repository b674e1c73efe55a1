// The wizard's tests: emulated boards, runs of the program and the values
// of its board files.
#pragma once

#include <string>
#include <vector>

#include "Boardfile.h"
#include "BoardfileText.h"
#include "EmuBoards.h"
#include "ToolsKit.h"

namespace wizard_test {

using boardfile_text::Texts;

struct Outcome {
  int status;
  std::string output;  // standard output and standard error
};

// q9rwizard in a UTF-8 locale; PATH as the test has it.
inline Outcome Wizard(const std::string& arguments = "", const std::string& environment = "") {
  tarvo_test::Child child({"/bin/sh", "-c",
                           "unset LC_ALL LANGUAGE; LANG=C.UTF-8 " + environment + " exec '" +
                               tarvo_test::BuildProgram("q9rwizard") + "' " + arguments + " 2>&1"});
  EXPECT_TRUE(child.WaitForEnd(60000));
  return {child.Wait(), child.Output()};
}

inline std::string BoardPath(int serial) { return Boardfile::Directory() + "/" + std::to_string(serial) + ".zsw"; }

// The value of name in the [Link<link>] block of the board file, "<none>"
// when it has none.
inline std::string LinkValue(int serial, int link, const std::string& name) {
  if (!tarvo_test::FileExists(BoardPath(serial))) return "<no file>";
  for (const std::string& line :
       boardfile_text::Block(tarvo_test::ReadFile(BoardPath(serial)), "[Link" + std::to_string(link) + "]")) {
    if (line.compare(0, name.size() + 1, name + "=") == 0) return line.substr(name.size() + 1);
  }
  return "<none>";
}

// (Sinalizacao, HabilitaLinkComoRefer, NumDigEntrada) of a link.
inline Texts LinkRole(int serial, int link) {
  return {LinkValue(serial, link, "Sinalizacao"), LinkValue(serial, link, "HabilitaLinkComoRefer"),
          LinkValue(serial, link, "NumDigEntrada")};
}

// zboard-emu boards: (serial, type, channels per link).
struct EmuBoard {
  int serial;
  int type;
  const char* channels;
};
inline std::string BoardsConf(const std::vector<EmuBoard>& boards) {
  std::string conf;
  int node = 0;
  for (const EmuBoard& b : boards) {
    conf += "[board]\nnode = zpci9030 " + std::to_string(node) + "\nbus = 5\nslot = " + std::to_string(node) +
            "\nserial = " + std::to_string(b.serial) + "\ntype = " + std::to_string(b.type) +
            "\nsubtype = 1\nchannels = " + b.channels + "\n";
    ++node;
  }
  return conf;
}

class WizardBoards : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    tarvo_test::InstallToolLibraries();
    // Portuguese unless a test chooses English; no board file before a run.
    tarvo_test::WriteFile(ConfigDir() + "language.cfg", "PT\n");
    unlink(BoardPath(4711).c_str());
    unlink(BoardPath(4712).c_str());
  }
  bool Boards(const std::vector<EmuBoard>& boards) { return StartEmulator(BoardsConf(boards)); }
};

}  // namespace wizard_test
