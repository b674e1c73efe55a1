// The general settings tree and "zsystem.cfg": defaults, the board and
// country values, reading (tables of files) and writing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "International.h"
#include "Systemfile.h"
#include "TestSupport.h"
#include "encoder.h"

namespace {

using tarvo_test::FileExists;
using tarvo_test::ReadFile;
using tarvo_test::RootPath;
using tarvo_test::WriteFile;
using Texts = std::vector<std::string>;

// A Latin-1 literal as the terminal shows it.
std::string Shows(const char* latin1) { return encoder::recode_env(encoder::ISO8859_1, latin1); }

// What a Systemfile writes when nothing was read or set, byte for byte and in the order of
// writing. "@" is the written form of an empty value. Sixteen settings come first and ReiniciaLogs
// closes the file; lines kept from an old file go between them.
const char* const kDefaults =
    "PaisPadraoMFC=0 - Brasil\n"
    "CTbusBoardList=@\n"
    "Links00_03=2\n"
    "Links04_07=2\n"
    "Links08_11=2\n"
    "Links12_15=2\n"
    "CTbusClock=0\n"
    "FreqClockSCbus=0\n"
    "GenClockHMVIP=false\n"
    "GenClockMVIP90=false\n"
    "GenClockSCbus=false\n"
    "CTbusMaster=@\n"
    "CTbusNetRef=@\n"
    "CTbusSecMaster=@\n"
    "EnableFallback=false\n"
    "FreqCT_NETREF=0\n"
    "ReiniciaLogs=false\n";

std::string FilePath() { return RootPath("/etc/tarvo/config/zsystem.cfg"); }

// kDefaults with the lines of the given keys replaced (key=value each).
std::string Defaults(const Texts& lines) {
  // The key is taken with its "=", and searched after a line break, so it can't match a part of
  // another key. For "CTbusMaster=42" the key is "CTbusMaster=" and the line "CTbusMaster=@" is
  // replaced up to its line break.
  std::string out = kDefaults;
  for (const std::string& line : lines) {
    const std::string key = line.substr(0, line.find('=') + 1);
    const size_t at = out.find("\n" + key);
    // The first line has no line break before it and is recognised by compare. A key must be one
    // of kDefaults: for an unknown one npos + 1 is 0, and the first line would be replaced.
    const size_t begin = out.compare(0, key.size(), key) == 0 ? 0 : at + 1;
    out.replace(begin, out.find('\n', begin) - begin, line);
  }
  return out;
}

std::string Saved(Systemfile& file) {
  // A failed save reports the last message and the test goes on with whatever the file holds.
  EXPECT_TRUE(file.provide()) << (file.messages.empty() ? "" : file.messages.back());
  return ReadFile(FilePath());
}

Texts Offered(Systemfile& file, const char* key) {
  Texts values;
  // These are display texts, as the editor offers them, not the forms stored in the file.
  file.option_find(key, true)->restriction.allowed(values);
  return values;
}

std::string Shown(Systemfile& file, const char* key) {
  std::string value;
  // Gives the display text: "Brasil" where the file has "0 - Brasil".
  EXPECT_TRUE(file.option_find(key, true)->get(value));
  return value;
}

class Systemfile_ : public ::testing::Test {
 protected:
  void SetUp() override {
    // A file left by an earlier test would otherwise be read by the next Systemfile.
    unlink(FilePath().c_str());
    WriteFile(RootPath("/etc/tarvo/config/language.cfg"), "PT\n");
    InitConfigs();
  }
  void TearDown() override {
    // The language is state of the process, and one test switches it to EN. Putting PT back keeps
    // that from reaching tests outside this fixture.
    WriteFile(RootPath("/etc/tarvo/config/language.cfg"), "PT\n");
    InitConfigs();
  }
};

TEST_F(Systemfile_, NoFileGivesTheDefaults) {
  Systemfile file({});
  EXPECT_FALSE(file.loaded);
  EXPECT_EQ(file.messages, (Texts{"unable to open file '" + FilePath() + "': No such file or directory"}));
  // The defaults count as a change when there was no file, so leaving the editor has something to
  // save.
  EXPECT_TRUE(file.modified());
  EXPECT_EQ(Shown(file, "PaisPadraoMFC"), "Brasil");
  // The display texts of the stored defaults: Links12_15=2 shows as "8,192", FreqClockSCbus=0 as
  // "2,048" and CTbusClock=0 as "Clock A".
  EXPECT_EQ(Shown(file, "Links12_15"), "8,192");
  EXPECT_EQ(Shown(file, "FreqClockSCbus"), "2,048");
  EXPECT_EQ(Shown(file, "CTbusClock"), "Clock A");
  EXPECT_EQ(Saved(file), kDefaults);
  // The tree as the editor walks it: one subsection of the root, every key
  // once.
  std::vector<Section*> top;
  file.sections(top);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0]->name, "Geral");
  // The name is compared as it stands, but the description is display text and has to be recoded
  // for the terminal first.
  EXPECT_EQ(top[0]->description, Shows("Configura\347\365es Gerais"));
  std::vector<Section*> below;
  top[0]->sections(below);
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(below[0]->name, "CtBus");
}

TEST_F(Systemfile_, BoardAndCountryValues) {
  {
    Systemfile none({});
    // These four keys take their values from the serials given to the constructor; with none, the
    // "no board" entry is left.
    for (const char* key : {"CTbusBoardList", "CTbusMaster", "CTbusSecMaster", "CTbusNetRef"})
      EXPECT_EQ(Offered(none, key), (Texts{"Nenhuma"})) << key;
  }
  Systemfile two({"42", "4711"});
  for (const char* key : {"CTbusBoardList", "CTbusMaster", "CTbusSecMaster", "CTbusNetRef"}) {
    // The order is that of the display text, as in the map below: "42" comes before "4711" because
    // '2' sorts before '7'.
    EXPECT_EQ(Offered(two, key), (Texts{"42", "4711", "Nenhuma"})) << key;
    const auto& map = two.option_find(key, true)->restriction.displayToFile;
    // "Nenhuma" stands for an empty stored value, which the file shows as "@".
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"42", "42"}, {"4711", "4711"}, {"Nenhuma", ""}})) << key;
  }
  Option* list = two.option_find("CTbusBoardList", true);
  // The list is saved in the order it was set, 4711 before 42, and not sorted.
  EXPECT_TRUE(list->set(Texts{"4711", "42"})[Option::Accepted]);
  Option* master = two.option_find("CTbusMaster", true);
  EXPECT_TRUE(master->set("42")[Option::Accepted]);
  // A serial that isn't offered is refused and leaves the earlier choice: the file saved below
  // still has 42.
  EXPECT_FALSE(master->set("43")[Option::Accepted]);
  EXPECT_EQ(Saved(two), Defaults({"CTbusBoardList=4711,42", "CTbusMaster=42"}));

  Texts stored;
  // This map is ordered by the stored text, so the countries come by number, with no entry for 3.
  // The offered list below is ordered by display text and starts with Argentina.
  for (const auto& pair : two.option_find("PaisPadraoMFC", true)->restriction.fileToDisplay)
    stored.push_back(pair.first);
  EXPECT_EQ(stored, (Texts{"0 - Brasil", "1 - M\351xico", "2 - Argentina", "4 - Uruguai", "5 - Venezuela"}));
  EXPECT_EQ(Offered(two, "PaisPadraoMFC"), (Texts{"Argentina", "Brasil", Shows("M\351xico"), "Uruguai", "Venezuela"}));
}

// The stored country text is the Latin-1 literal whatever the language and
// the terminal; only the display text is translated and recoded.
TEST_F(Systemfile_, CountryStoredTextFollowsNoLanguage) {
  WriteFile(RootPath("/etc/tarvo/config/language.cfg"), "EN\n");
  WriteFile(RootPath("/etc/tarvo/languages/programs.lang"),
            "[Brasil/]:EN[Brazil/]\n[0 - Brasil/]:EN[0 - Brazil/]\n[M\351xico/]:EN[Mexico/]\n");
  // The language and its list are loaded before a Systemfile is built, since its display texts are
  // translated.
  ASSERT_TRUE(InitConfigs());
  ASSERT_TRUE(InitList(RootPath("/etc/tarvo/languages/programs.lang")));
  {
    Systemfile file({"4711"});
    EXPECT_EQ(Shown(file, "PaisPadraoMFC"), "Brazil");
    // Countries without an entry in the list above keep their Portuguese names.
    EXPECT_EQ(Offered(file, "PaisPadraoMFC"), (Texts{"Argentina", "Brazil", "Mexico", "Uruguai", "Venezuela"}));
    EXPECT_EQ(Offered(file, "CTbusMaster"), (Texts{"4711", "Nenhuma"}));
    EXPECT_EQ(Shown(file, "FreqCT_NETREF"), "8 Khz");
    // The list does hold a translation for "0 - Brasil"; the saved file must not use it.
    EXPECT_EQ(Saved(file), kDefaults);
    // A value is set by its display text in the current language, and saved as the Latin-1 literal
    // behind it.
    ASSERT_TRUE(file.option_find("PaisPadraoMFC", true)->set("Mexico")[Option::Accepted]);
    EXPECT_EQ(Saved(file), Defaults({"PaisPadraoMFC=1 - M\351xico"}));
  }
  // Read by its leading number, however the text was written.
  struct Case {
    const char* line;
    const char* shown;
    // A refused line leaves one message and the default, Brasil.
    bool refused;
  };
  // The number is read whole, so 10 is not taken for 1, and it must belong to a country, which 3
  // doesn't. The text after it may be missing or differ, but text without a number is refused.
  const Case cases[] = {
      {"PaisPadraoMFC=1 - M\303\251xico", "Mexico", false},  // UTF-8 text of an older save
      {"PaisPadraoMFC=0 - Brazil", "Brazil", false},
      {"PaisPadraoMFC=5", "Venezuela", false},
      {"PaisPadraoMFC=4 - Uruguay", "Uruguai", false},
      {"PaisPadraoMFC=2 - Argentina", "Argentina", false},
      {"PaisPadraoMFC=3 - Brasil", "Brazil", true},
      {"PaisPadraoMFC=10 - Brasil", "Brazil", true},
      {"PaisPadraoMFC=Brasil", "Brazil", true},
      {"PaisPadraoMFC=@", "Brazil", true},
  };
  for (const Case& c : cases) {
    WriteFile(FilePath(), std::string(c.line) + "\n");
    Systemfile file({});
    EXPECT_EQ(Shown(file, "PaisPadraoMFC"), c.shown) << c.line;
    EXPECT_EQ(file.messages.size(), c.refused ? 1u : 0u) << c.line;
    // A refused line leaves the option modified, so the default replaces it at the next save. An
    // accepted one is unmodified even when its text differs from the stored form, as in "4 -
    // Uruguay".
    EXPECT_EQ(file.option_find("PaisPadraoMFC", true)->modified, c.refused) << c.line;
  }
}

struct ReadCase {
  const char* name;
  const char* file;
  // In the order of the lines that caused them.
  Texts messages;
  Texts written;  // lines of kDefaults replaced
  std::string kept;  // lines after the sixteen, before ReiniciaLogs
  // False when the file held no setting line at all; lines that were refused still count as read.
  bool loaded;
};

TEST_F(Systemfile_, ReadingAndWritingBack) {
  const std::string unknown = "option '%s' does not exist or '%s' is not a valid value (at section 'Geral')";
  auto Refused = [&](const std::string& key, const std::string& value) {
    // The slots are filled from the front: once the key has replaced the first "%s", the next
    // search finds the one for the value.
    std::string m = unknown;
    m.replace(m.find("%s"), 2, key);
    m.replace(m.find("%s"), 2, value);
    return m;
  };
  // An undeclared key gives a message but its line is kept and written back. A declared key with a
  // refused value gives the same message, yet its line is lost and the default is written:
  // "CTbusMaster=1234" becomes "CTbusMaster=@".
  const ReadCase cases[] = {
      {"every key set", "CTbusBoardList=4711,42\nCTbusClock=1\nCTbusMaster=42\nCTbusSecMaster=4711\n"
       "CTbusNetRef=42\nFreqCT_NETREF=1\nEnableFallback=true\nLinks00_03=0\nLinks12_15=1\nGenClockSCbus=true\n"
       "FreqClockSCbus=2\nPaisPadraoMFC=4 - Uruguai\n",
       {}, {"CTbusBoardList=4711,42", "CTbusClock=1", "CTbusMaster=42", "CTbusSecMaster=4711", "CTbusNetRef=42",
            "FreqCT_NETREF=1", "EnableFallback=true", "Links00_03=0", "Links12_15=1", "GenClockSCbus=true",
            "FreqClockSCbus=2", "PaisPadraoMFC=4 - Uruguai"}, "", true},
      {"headers change nothing", "[Geral]\nCTbusClock=1\n[Frequencias]\nLinks00_03=0\n[x]\nCTbusMaster=42\n",
       {}, {"CTbusClock=1", "Links00_03=0", "CTbusMaster=42"}, "", true},
      {"the later line wins; CR LF, comments", "# hand\r\nCTbusClock=1\r\n\r\nCTbusClock=0\r\n", {}, {}, "", true},
      {"ReiniciaLogs skipped", "ReiniciaLogs=true\n", {}, {}, "", true},
      {"undeclared keys kept in file order",
       "TempoChecagemContadoresLink=10\nCTbusClock=1\nContadoresIgnorados=8,@\n[Sincronismo]\nOutra=x\n",
       {Refused("TempoChecagemContadoresLink", "10"), Refused("ContadoresIgnorados", "8,@"), Refused("Outra", "x")},
       {"CTbusClock=1"}, "TempoChecagemContadoresLink=10\nContadoresIgnorados=8,@\nOutra=x\n", true},
      {"an unknown master", "CTbusMaster=1234\n", {Refused("CTbusMaster", "1234")}, {}, "", true},
      {"a list with an unknown board", "CTbusBoardList=42,99\n", {Refused("CTbusBoardList", "42,99")}, {}, "", true},
      {"an empty list", "CTbusBoardList=@\n", {}, {}, "", true},
      {"capitals refused", "GenClockSCbus=TRUE\n", {Refused("GenClockSCbus", "TRUE")}, {}, "", true},
      {"no separator", "PaisPadraoMFC\n", {"erroneous separator 'PaisPadraoMFC'"}, {}, "", true},
      {"comments only", "# nothing\n\n", {}, {}, "", false},
  };
  for (const ReadCase& c : cases) {
    WriteFile(FilePath(), c.file);
    Systemfile file({"42", "4711"});
    EXPECT_EQ(file.loaded, c.loaded) << c.name;
    EXPECT_EQ(file.messages, c.messages) << c.name;
    std::string expected = Defaults(c.written);
    // Kept lines are expected right before ReiniciaLogs, the last line.
    expected.insert(expected.find("ReiniciaLogs="), c.kept);
    EXPECT_EQ(Saved(file), expected) << c.name;
  }
  // An empty list read from the file holds no value; a missing line holds
  // "Nenhuma" (and counts as a change).
  WriteFile(FilePath(), "CTbusBoardList=@\n");
  // Both cases would save as "@"; they differ in the value held and in whether the option counts
  // as changed.
  Systemfile empty({"42"});
  Texts values;
  EXPECT_TRUE(empty.option_find("CTbusBoardList", true)->get(values));
  EXPECT_TRUE(values.empty());
  EXPECT_FALSE(empty.option_find("CTbusBoardList", true)->modified);
  WriteFile(FilePath(), "CTbusClock=1\n");
  Systemfile missing({"42"});
  EXPECT_TRUE(missing.option_find("CTbusBoardList", true)->get(values));
  EXPECT_EQ(values, (Texts{"Nenhuma"}));
  EXPECT_TRUE(missing.option_find("CTbusBoardList", true)->modified);
}

// A full read-back: the file the tool wrote reads as unchanged.
TEST_F(Systemfile_, WrittenFileReadsUnchanged) {
  {
    // The block ends this object before the file is read again, so the second one can know its
    // contents from the disk alone.
    Systemfile file({"42", "4711"});
    file.option_find("CTbusBoardList", true)->set(Texts{"42", "4711"});
    file.option_find("Links04_07", true)->set("4,096");
    Saved(file);
  }
  Systemfile again({"42", "4711"});
  EXPECT_TRUE(again.loaded);
  EXPECT_TRUE(again.messages.empty());
  EXPECT_FALSE(again.modified());
}

TEST_F(Systemfile_, FailedWriteKeepsTheOldFile) {
  const std::string before = "CTbusClock=1\nTempoChecagemContadoresLink=10\n";
  WriteFile(FilePath(), before);
  Systemfile file({"42"});
  file.option_find("CTbusClock", true)->set("Clock A");
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process. Ignored, it lets the write fail with "File too
  // large", which the program can report.
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // 20 bytes are less than the first line, which takes 25. The hard limit stays as it was, because
  // an ordinary process couldn't raise it again.
  small.rlim_cur = 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = file.provide();
  // Put back before the checks, so that the limit can't cut what the test run itself writes.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_FALSE(written);
  // The new text goes to a ".new" file beside the old one, so a failed write leaves the old file
  // whole; the partial one must be gone too.
  EXPECT_EQ(file.messages.back(), "unable to write file '" + FilePath() + ".new': File too large");
  EXPECT_EQ(ReadFile(FilePath()), before);
  EXPECT_FALSE(FileExists(FilePath() + ".new"));
}

}  // namespace
