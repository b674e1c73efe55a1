// q9ranswerinfoconfig: the file it writes read by the answer analysis of
// the host's next start on emulated boards.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "Answerfile.h"
#include "EmuBoards.h"

namespace {

using tarvo_test::Event;
using tarvo_test::kWaitMs;
using tarvo_test::ReadFile;
using tarvo_test::Received;

// two-e1.conf with the serials 42 (device 0, the PCI 9030 board) and 4711.
std::string Boards() {
  std::string conf = ReadFile(std::string(TARVO_EXAMPLES_DIR) + "/two-e1.conf");
  conf.replace(conf.find("serial = 4711"), 13, "serial = 42");
  conf.replace(conf.find("serial = 4712"), 13, "serial = 4711");
  return conf;
}

class AnswerInfoConfig : public tarvo_test::EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    BoardFile(42, ReadFile(Example("4711.zsw")));
    BoardFile(4711, ReadFile(Example("4712.zsw")));
    remove(FilePath().c_str());
  }
  static std::string FilePath() { return ConfigDir() + "zcinfo.cfg"; }

  // An R2 call from board 42's channel 0 to board 4711, answered there,
  // with the answer analysis on for the caller; the reports scripted on
  // the caller's channel (ms from now, tone code) give the verdict.
  int Verdict(const std::vector<std::pair<int, int>>& reports) {
    EXPECT_EQ(0, Send(0, 0, CM_ENABLE_CALL_ANSWER_INFO));
    EXPECT_EQ(0, Send(0, 0, CM_MAKE_CALL, "dest_addr=1234 orig_addr=5678 r2_categ_a=1"));
    EXPECT_EQ(EV_NEW_CALL, Received().WaitFor(1, 0, EV_NEW_CALL).code);
    EXPECT_EQ(0, Send(1, 0, CM_CONNECT));
    EXPECT_EQ(EV_CONNECT, Received().WaitFor(0, 0, EV_CONNECT).code);
    const size_t mark = Received().Mark();
    for (const auto& r : reports)
      EXPECT_EQ("ok", Control("media_script zpci9030_0 0 " + std::to_string(r.first) + " " + std::to_string(r.second)));
    const Event e = Received().WaitFor(
        [](const Event& x) { return x.device == 0 && x.object == 0 && x.code == EV_CALL_ANSWER_INFO; }, kWaitMs, mark);
    EXPECT_EQ(EV_CALL_ANSWER_INFO, e.code);
    return e.addInfo;
  }
};

const int kVoice = 0xEE, kSilence = 0xEF;

// Each start in a process of its own (the API starts once per process):
// the file as the tool saved it, then the host's start.
TEST_F(AnswerInfoConfig, DefaultFileGivesAnsweringMachine) {
  {
    Answerfile file;
    ASSERT_TRUE(file.provide());
  }
  ASSERT_EQ("", Start(Boards()));
  ASSERT_TRUE(LinksUp());
  // 3 s of voice, then silence: an answering machine.
  EXPECT_EQ(1, Verdict({{0, kVoice}, {3000, kSilence}}));
}

TEST_F(AnswerInfoConfig, HumanModeGivesHumanAnswer) {
  {
    Answerfile file;
    file.settings.option_find("AnAnswerVocal", true)->set("Deteccao de atendimento humano");
    file.settings.enableAnswerSilenceDuration(true);
    ASSERT_TRUE(file.settings.option_find("AnswerSilenceDuration", true)->set("500")[Option::Accepted]);
    ASSERT_TRUE(file.provide());
  }
  ASSERT_EQ("", Start(Boards()));
  ASSERT_TRUE(LinksUp());
  // The same voice, then 1 s of silence before the voice comes back: a
  // person.
  EXPECT_EQ(0, Verdict({{0, kVoice}, {3000, kSilence}, {4000, kVoice}}));
}

}  // namespace
