// The answer-detection trees and "zcinfo.cfg": the settings' values, the
// keys derived from them and read back, and the file's reading rules.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "Answerfile.h"
#include "TestSupport.h"

namespace {

using tarvo_test::ReadFile;
using tarvo_test::RootPath;
using tarvo_test::WriteFile;
using Texts = std::vector<std::string>;

// The lines stand in name order, not in the order in which the keys are added.
// AnswerFilterDuration is 450 rather than the key's own default of 250, because saving derives it
// from the setting's default 10: 250 + 20 * 10. The zero silence is written as "00".
const char* const kDefaultFile =
    "600HzDuration=500\n"
    "600HzFilterTolerance=200\n"
    "600HzTolerance=150\n"
    "AnalysisTimeOut=20000\n"
    "AnswerDuration=2250\n"
    "AnswerFilterDuration=450\n"
    "AnswerSilenceDuration=00\n"
    "CellularBoxDuration=450\n"
    "CellularBoxTolerance=100\n"
    "CollectCallDuration=450\n"
    "CollectCallTolerance=100\n";

std::string FilePath() { return RootPath("/etc/tarvo/config/zcinfo.cfg"); }

// The value comes back in file form, such as "05" for 5. A missing option fails the test but does
// not stop it.
std::string Stored(Section& section, const char* key) {
  std::string value;
  EXPECT_TRUE(section.store(key, value)) << key;
  return value;
}

// The search goes down into subsections, so the silence option is found from the top of the tree
// as well.
bool Has(Section& section, const char* key) {
  std::string value;
  return section.store(key, value);
}

class Answerfile_ : public ::testing::Test {
 protected:
  // Each test starts without a file, whatever an earlier one saved; a failing unlink just means
  // there was none.
  void SetUp() override { unlink(FilePath().c_str()); }
};

// Walks the silence option through adding, adding again, removing and removing again, since the
// editor repeats the same call after each visit to an option box.
TEST_F(Answerfile_, SilenceSettingFollowsTheMode) {
  ZAnswerInfoOptions::Geral tree;
  EXPECT_EQ(Stored(tree, "AnAnswerVocal"), "0");
  EXPECT_FALSE(Has(tree, "AnswerSilenceDuration"));
  tree.enableAnswerSilenceDuration(true);
  EXPECT_EQ(Stored(tree.detection, "AnswerSilenceDuration"), "50");
  // The mark is set although nobody has edited the value, so merely adding the option makes the
  // settings count as changed.
  EXPECT_TRUE(tree.detection.option_find("AnswerSilenceDuration", false)->modified);
  ASSERT_TRUE(tree.option_find("AnswerSilenceDuration", true)->set("300")[Option::Accepted]);
  // Enabling again must not reset 300 to the default 50; otherwise reopening the mode box would
  // lose the administrator's value.
  tree.enableAnswerSilenceDuration(true);
  EXPECT_EQ(Stored(tree, "AnswerSilenceDuration"), "300");
  tree.enableAnswerSilenceDuration(false);
  // Removing an option that is already gone must do no harm.
  tree.enableAnswerSilenceDuration(false);
  EXPECT_FALSE(Has(tree, "AnswerSilenceDuration"));
  // Removal discards the value, so the option returns with 50 and not with the earlier 300.
  tree.enableAnswerSilenceDuration(true);
  EXPECT_EQ(Stored(tree, "AnswerSilenceDuration"), "50");
}

TEST_F(Answerfile_, OfferedAndAcceptedValues) {
  ZAnswerInfoOptions::Geral tree;
  // Without this the tree has no silence option, and the lookup for that case below would yield
  // nothing to test.
  tree.enableAnswerSilenceDuration(true);
  struct Case {
    const char* key;
    size_t count;
    const char* first;
    const char* second;
    const char* last;
    const char* unit;
  };
  // The counts include both ends: (20000 - 2000) / 200 + 1 = 91 and (4250 - 200) / 50 + 1 = 82.
  // Single-digit values are padded to two characters, hence "00" and "05", while "-5" already has
  // two.
  const Case cases[] = {
      {"AnalysisTimeOut", 91, "2000", "2200", "20000", "ms"},
      {"AnswerDuration", 82, "200", "250", "4250", "ms"},
      {"AnswerSilenceDuration", 40, "50", "100", "2000", "ms"},
      {"CellularBox", 11, "-5", "-4", "05", ""},
      {"CollectCall", 11, "-5", "-4", "05", ""},
      {"AnswerFilter", 21, "00", "01", "20", ""},
  };
  for (const Case& c : cases) {
    Option* option = tree.option_find(c.key, true);
    Texts values;
    option->restriction.allowed(values);
    ASSERT_EQ(values.size(), c.count) << c.key;
    EXPECT_EQ(values[0], c.first) << c.key;
    EXPECT_EQ(values[1], c.second) << c.key;
    EXPECT_EQ(values.back(), c.last) << c.key;
    EXPECT_EQ(option->restriction.unit, c.unit) << c.key;
    // Just outside either end is refused.
    EXPECT_FALSE(option->load(std::to_string(std::stod(values.front()) - option->restriction.step))) << c.key;
    // The padded text is turned into a number before the step is added, so "05" leads to an
    // attempt with 6.
    EXPECT_FALSE(option->load(std::to_string(std::stod(values.back()) + option->restriction.step))) << c.key;
  }
  EXPECT_EQ(Stored(tree, "CellularBox"), "00");
  EXPECT_EQ(Stored(tree, "AnswerFilter"), "10");
  // The choices are listed by display text, while storing the same option gives "0" or "1".
  Texts modes;
  tree.option_find("AnAnswerVocal", true)->restriction.allowed(modes);
  EXPECT_EQ(modes, (Texts{"Audio continuo de secretaria eletronica.", "Deteccao de atendimento humano"}));

  ZAnswerInfoOptions::ConfigGeral keys;
  // A null second entry means that the load must be refused: 25 is off the step of 50, and 2050
  // and -50 are out of bounds. Zero passes here although the settings start at 50.
  const std::pair<const char*, const char*> silence[] = {{"0", "00"}, {"2000", "2000"}, {"50", "50"},
                                                         {"25", nullptr}, {"2050", nullptr}, {"-50", nullptr}};
  for (const auto& c : silence) {
    Option* option = keys.option_find("AnswerSilenceDuration", false);
    // Gives each case a known earlier value, so that a refused load can be seen to leave 1000 in
    // place.
    ASSERT_TRUE(option->load("1000"));
    EXPECT_EQ(option->load(c.first), c.second != nullptr) << c.first;
    EXPECT_EQ(Stored(keys, "AnswerSilenceDuration"), c.second ? c.second : "1000") << c.first;
  }
  EXPECT_EQ(keys.option_find("AnalysisTimeOut", false)->restriction.unit, "");
  // The derived keys take any text unchanged, including an empty one. Turning such text into a
  // usable number is left to the loading of the settings.
  for (const char* text : {"", "abc", "12 ", "-3.5"}) {
    ASSERT_TRUE(keys.option_find("CollectCallDuration", false)->load(text)) << text;
    EXPECT_EQ(Stored(keys, "CollectCallDuration"), text);
  }
}

// A missing file is reported as a message, not as a failure of the object: the settings hold their
// defaults and can be saved at once.
TEST_F(Answerfile_, NoFileSavesTheDefaults) {
  Answerfile file;
  EXPECT_FALSE(file.loaded);
  EXPECT_EQ(file.messages, (Texts{"unable to open file '" + FilePath() + "': No such file or directory"}));
  // Untouched defaults count as modified, which lets the program offer to save them on leaving.
  EXPECT_TRUE(file.settings.modified());
  ASSERT_TRUE(file.provide());
  EXPECT_EQ(ReadFile(FilePath()), kDefaultFile);
  EXPECT_TRUE(file.settings.modified());  // saving clears no mark
}

// Every combination of the three step settings, with the other settings
// moved along, saves and loads back into the same settings.
TEST_F(Answerfile_, SavedSettingsLoadBack) {
  // Thousands of saves: the configuration directory in memory, where the
  // save's syncs cost nothing.
  const std::string dir = RootPath("/etc/tarvo/config");
  // Mounting needs privileges; when it fails, the test still runs, only on the ordinary directory.
  const bool inMemory = mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr) == 0;
  // A failed ASSERT returns from the test at once, so the unmounting is left to a destructor. It
  // acts only if the mount succeeded.
  struct Unmount {
    ~Unmount() {
      if (on) umount(dir.c_str());
    }
    bool on;
    std::string dir;
  } unmount{inMemory, dir};
  // Counts the 11 * 11 * 21 = 2541 rounds. The other settings are taken from it by remainder, so
  // they change from round to round without further nested loops.
  int i = 0;
  for (int collect = -5; collect <= 5; ++collect) {
    for (int cellular = -5; cellular <= 5; ++cellular) {
      for (int filter = 0; filter <= 20; ++filter, ++i) {
        const std::string timeout = std::to_string(2000 + 200 * (i % 91));
        const std::string voice = std::to_string(200 + 50 * (i % 82));
        // Odd rounds use the human-answer mode and even ones the answering machine, so the silence
        // option has to appear and disappear between successive files.
        const bool human = i % 2 == 1;
        const std::string silence = std::to_string(50 + 50 * (i % 40));
        {
          // Loads what the previous round saved, so each value below must replace an older one.
          // The inner block ends this object before the file is read back.
          Answerfile file;
          ZAnswerInfoOptions::Geral& s = file.settings;
          ASSERT_TRUE(s.option_find("CollectCall", true)->set(std::to_string(collect))[Option::Accepted]);
          ASSERT_TRUE(s.option_find("CellularBox", true)->set(std::to_string(cellular))[Option::Accepted]);
          ASSERT_TRUE(s.option_find("AnswerFilter", true)->set(std::to_string(filter))[Option::Accepted]);
          ASSERT_TRUE(s.option_find("AnalysisTimeOut", true)->set(timeout)[Option::Accepted]);
          ASSERT_TRUE(s.option_find("AnswerDuration", true)->set(voice)[Option::Accepted]);
          // The file of the round before is loaded: the mode is set either way.
          s.option_find("AnAnswerVocal", true)
              ->set(human ? "Deteccao de atendimento humano" : "Audio continuo de secretaria eletronica.");
          // Setting the mode does not add or remove the silence option by itself. This call must
          // come before the silence value is set, or there would be no option to receive it.
          s.enableAnswerSilenceDuration(human);
          if (human) {
            ASSERT_TRUE(s.option_find("AnswerSilenceDuration", true)->set(silence)[Option::Accepted]);
          }
          ASSERT_TRUE(file.provide());
        }
        // A fresh object proves that the values come from the file and not from memory.
        Answerfile back;
        ASSERT_TRUE(back.loaded);
        ASSERT_TRUE(back.messages.empty()) << back.messages.front();
        ZAnswerInfoOptions::Geral& s = back.settings;
        const std::string at = std::to_string(collect) + " " + std::to_string(cellular) + " " + std::to_string(filter);
        // Loading clears the mark that new options start with, the silence option included, so an
        // unedited file leaves nothing to save.
        ASSERT_FALSE(s.modified()) << at;
        // Compared as numbers because the stored form is padded: 5 is stored as "05".
        ASSERT_EQ(std::stoi(Stored(s, "CollectCall")), collect) << at;
        ASSERT_EQ(std::stoi(Stored(s, "CellularBox")), cellular) << at;
        ASSERT_EQ(std::stoi(Stored(s, "AnswerFilter")), filter) << at;
        ASSERT_EQ(Stored(s, "AnalysisTimeOut"), timeout) << at;
        ASSERT_EQ(Stored(s, "AnswerDuration"), voice) << at;
        ASSERT_EQ(Stored(s, "AnAnswerVocal"), human ? "1" : "0") << at;
        // The mode is not a key of the file; it is recovered from whether the saved silence is
        // zero.
        ASSERT_EQ(Has(s, "AnswerSilenceDuration"), human) << at;
        if (human) {
          ASSERT_EQ(Stored(s, "AnswerSilenceDuration"), silence) << at;
        }
      }
    }
  }
}

// Feeds small hand-written files through a load and a save, checking the messages, the resulting
// settings and one line of the new file.
TEST_F(Answerfile_, ReadingRules) {
  const std::string refused = "option '%s' does not exist or '%s' is not a valid value (at section 'AnswerInfo')";
  // Each replace fills the first remaining placeholder, so the key must go in before the value.
  auto Refused = [&](const std::string& key, const std::string& value) {
    std::string m = refused;
    m.replace(m.find("%s"), 2, key);
    m.replace(m.find("%s"), 2, value);
    return m;
  };
  // The modified flag tells a refused value from an accepted zero: both show "00", but a refused
  // load leaves the default's mark in place.
  struct Case {
    const char* file;
    Texts messages;
    const char* mode;
    const char* silence;  // null: no silence setting
    const char* collect;
    const char* cellular;
    bool collectModified;
    const char* savedLine;  // a line the next save writes
  };
  // Traced examples: 465 is 15 above 450, less than one step, so it loads as 0 and is saved as
  // 450. The pair 350 and 550 gives -5 and 5, which cancel out in the 600 Hz sum and leave 500.
  // For 300 the step would be -7, which is refused. A repeated key takes its last value: 410 gives
  // -2 and a tolerance of 100 - 10 = 90. Section headings make no difference to where a key goes.
  const Case cases[] = {
      {"AnswerSilenceDuration=0\n", {}, "0", nullptr, "00", "00", false, "AnswerSilenceDuration=00"},
      {"AnswerSilenceDuration=00\n", {}, "0", nullptr, "00", "00", false, "AnswerSilenceDuration=00"},
      {"AnswerSilenceDuration=100\n", {}, "1", "100", "00", "00", false, "AnswerSilenceDuration=100"},
      {"AnswerSilenceDuration=25\n", {Refused("AnswerSilenceDuration", "25")}, "0", nullptr, "00", "00", false,
       "AnswerSilenceDuration=00"},
      {"CellularBoxDuration=465\n", {}, "0", nullptr, "00", "00", false, "CellularBoxDuration=450"},
      {"CellularBoxDuration=350\nCollectCallDuration=550\n", {}, "0", nullptr, "05", "-5", false,
       "600HzDuration=500"},
      {"CollectCallDuration=300\n", {}, "0", nullptr, "00", "00", true, "CollectCallDuration=450"},
      {"CollectCallDuration=@\n", {}, "0", nullptr, "00", "00", true, "CollectCallDuration=450"},
      {"CollectCallDuration=abc\n", {}, "0", nullptr, "00", "00", false, "CollectCallDuration=450"},
      {"CollectCallDuration=470 \n", {}, "0", nullptr, "00", "00", false, "CollectCallDuration=450"},
      {"[AnswerInfo]\nCollectCallDuration=470\n[Other]\nAnswerSilenceDuration=150\n", {}, "1", "150", "01", "00",
       false, "CollectCallDuration=470"},
      {"CollectCallDuration=490\nCollectCallDuration=410\n", {}, "0", nullptr, "-2", "00", false,
       "CollectCallTolerance=90"},
      {"AnalysisTimeOut=1800\nAnswerDuration=4300\nAnswerFilterDuration=650\nUnknownKey=1\nbare\n",
       {Refused("AnalysisTimeOut", "1800"), Refused("AnswerDuration", "4300"), Refused("UnknownKey", "1"),
        "erroneous separator 'bare'"},
       "0", nullptr, "00", "00", false, "AnswerFilterDuration=650"},
  };
  for (const Case& c : cases) {
    WriteFile(FilePath(), c.file);
    Answerfile file;
    ZAnswerInfoOptions::Geral& s = file.settings;
    // Refused or malformed lines produce messages, yet the file still counts as loaded and its
    // other lines apply.
    EXPECT_TRUE(file.loaded) << c.file;
    EXPECT_EQ(file.messages, c.messages) << c.file;
    EXPECT_EQ(Stored(s, "AnAnswerVocal"), c.mode) << c.file;
    EXPECT_EQ(Has(s, "AnswerSilenceDuration"), c.silence != nullptr) << c.file;
    if (c.silence) {
      EXPECT_EQ(Stored(s, "AnswerSilenceDuration"), c.silence) << c.file;
    }
    EXPECT_EQ(Stored(s, "CollectCall"), c.collect) << c.file;
    EXPECT_EQ(Stored(s, "CellularBox"), c.cellular) << c.file;
    EXPECT_EQ(s.option_find("CollectCall", true)->modified, c.collectModified) << c.file;
    // Saving straight after loading shows how the file is normalised, since the derived keys are
    // computed afresh.
    ASSERT_TRUE(file.provide());
    const std::string saved = ReadFile(FilePath());
    EXPECT_NE(saved.find(std::string(c.savedLine) + "\n"), std::string::npos) << c.file << saved;
    // The section name must not appear, even when the input had it as a heading.
    EXPECT_EQ(saved.find("AnswerInfo"), std::string::npos);
    // The save writes exactly eleven lines whatever was read: absent keys are filled in, while
    // unknown and repeated ones vanish.
    EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 11) << c.file;
  }
  // A file of comments only: not loaded, no message.
  WriteFile(FilePath(), "# none\n\n");
  // Differs from a missing file, which also counts as not loaded but leaves a message.
  Answerfile comments;
  EXPECT_FALSE(comments.loaded);
  EXPECT_TRUE(comments.messages.empty());
}

}  // namespace
