// q9ranswerinfoconfig in tmux with the real dialog: the settings screens,
// the save question, and the file it writes read by the answer analysis of
// the host's next start on emulated boards.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "EmuBoards.h"
#include "Tmux.h"
#include "ToolsKit.h"

namespace {

using tarvo_test::Event;
using tarvo_test::kWaitMs;
using tarvo_test::ReadFile;
using tarvo_test::Received;
using tarvo_test::TmuxPane;
using tarvo_test::WriteFile;

const int kScreenMs = 60000;

const char* const kDefaultFile =
    "600HzDuration=500\n600HzFilterTolerance=200\n600HzTolerance=150\nAnalysisTimeOut=20000\nAnswerDuration=2250\n"
    "AnswerFilterDuration=450\nAnswerSilenceDuration=00\nCellularBoxDuration=450\nCellularBoxTolerance=100\n"
    "CollectCallDuration=450\nCollectCallTolerance=100\n";

// two-e1.conf with the serials 42 (device 0, the PCI 9030 board) and 4711.
std::string Boards() {
  std::string conf = ReadFile(tarvo_test::SourcePath("emu/examples/two-e1.conf"));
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
    WriteFile(ConfigDir() + "language.cfg", "PT\n");
    remove(FilePath().c_str());
  }
  static std::string FilePath() { return ConfigDir() + "zcinfo.cfg"; }
  static ino_t Inode() {
    struct stat st;
    return stat(FilePath().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  void Launch(const std::string& arguments = "") {
    mPane.reset(new TmuxPane(
        {"/bin/sh", "-c", "exec '" + tarvo_test::BuildProgram("q9ranswerinfoconfig") + "' " + arguments}));
  }
  void Answer(const std::string& text, const std::vector<std::string>& keys) {
    ASSERT_TRUE(mPane->Answer(text, keys, kScreenMs)) << text << "\n" << mPane->Screen();
  }
  int End() {
    EXPECT_TRUE(mPane->WaitExit(kScreenMs)) << mPane->Screen();
    return mPane->Status();
  }
  // The detection screen, once drawn with its last entry.
  std::string Detection(const std::string& last) {
    EXPECT_TRUE(mPane->WaitFor(" Detecção de atendimento ", kScreenMs)) << mPane->Screen();
    EXPECT_TRUE(mPane->WaitFor(last, kScreenMs)) << mPane->Screen();
    return mPane->Screen();
  }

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
  std::unique_ptr<TmuxPane> mPane;
};

const int kVoice = 0xEE, kSilence = 0xEF;

TEST_F(AnswerInfoConfig, CommandLine) {
  EXPECT_EQ(tarvo_test::CheckCommandLines("q9ranswerinfoconfig",
                                          {
                                              {"-v", 0, "q9ranswerinfoconfig v2.1\n"},
                                              {"-h -v", 0, "\nq9ranswerinfoconfig -- answer detection configuration program.\n\n"},
                                              {"--bad", 1, "q9ranswerinfoconfig: arguments error: "},
                                          },
                                          kScreenMs),
            "");
  EXPECT_FALSE(tarvo_test::FileExists(FilePath()));
}

// No file: leaving asks and saves the defaults. That file left at once is
// not touched; a mode switched and switched back still asks. The host's
// next start (a process of its own: the API starts once per process) takes
// the answering-machine mode.
TEST_F(AnswerInfoConfig, DefaultFileGivesAnsweringMachine) {
  Launch();
  Answer(" Configurações gerais ", {"Escape"});
  Answer(" Confirmação de salvamento. ", {"Enter"});
  EXPECT_EQ(End(), 0) << mPane->Stderr();
  ASSERT_EQ(ReadFile(FilePath()), kDefaultFile);
  const ino_t written = Inode();

  Launch();
  Answer(" Configurações gerais ", {"Escape"});
  EXPECT_EQ(End(), 0);
  EXPECT_EQ(Inode(), written);

  Launch();
  Answer(" Configurações gerais ", {"Enter"});
  Detection("Tempo de voz com no mínimo");
  mPane->Keys({"Enter"});
  Answer("Deteccao de atendimento humano", {"Down", "Space", "Enter"});
  Detection("Tempo de silêncio com no mínimo");
  mPane->Keys({"Home", "Enter"});
  Answer("Deteccao de atendimento humano", {"Home", "Space", "Enter"});
  Answer(" Detecção de atendimento ", {"Escape"});
  Answer(" Configurações gerais ", {"Escape"});
  Answer(" Confirmação de salvamento. ", {"Down", "Enter"});
  EXPECT_EQ(End(), 0);
  EXPECT_EQ(Inode(), written);
  EXPECT_EQ(ReadFile(FilePath()), kDefaultFile);

  ASSERT_EQ("", Start(Boards()));
  ASSERT_TRUE(LinksUp());
  // 3 s of voice, then silence: an answering machine.
  EXPECT_EQ(1, Verdict({{0, kVoice}, {3000, kSilence}}));
}

// The silence setting shows only in the human-answer mode, from 50 ms each
// time; cancelling the mode box changes nothing. Saved at 500 ms, the
// host's next start tells a person.
TEST_F(AnswerInfoConfig, HumanModeGivesHumanAnswer) {
  Launch();
  Answer(" Configurações gerais ", {"Enter"});
  EXPECT_EQ(Detection("Tempo de voz com no mínimo").find("Tempo de silêncio"), std::string::npos);
  mPane->Keys({"Enter"});
  Answer("Deteccao de atendimento humano", {"Down", "Space", "Enter"});
  Detection("Tempo de silêncio com no mínimo");
  mPane->Keys({"Down", "Down", "Enter"});
  Answer("(*) 00  50 ms", {"Home", "Down", "Space", "Enter"});  // 100 ms
  // Cancelled: the setting stays.
  Detection("Tempo de silêncio com no mínimo");
  mPane->Keys({"Home", "Enter"});
  Answer("Deteccao de atendimento humano", {"Escape"});
  Detection("Tempo de silêncio com no mínimo");
  mPane->Keys({"Home", "Enter"});
  Answer("Deteccao de atendimento humano", {"Home", "Space", "Enter"});
  EXPECT_EQ(Detection("Tempo de voz com no mínimo").find("Tempo de silêncio"), std::string::npos);
  mPane->Keys({"Home", "Enter"});
  Answer("Deteccao de atendimento humano", {"Down", "Space", "Enter"});
  Detection("Tempo de silêncio com no mínimo");
  mPane->Keys({"Down", "Down", "Enter"});
  Answer("(*) 00  50 ms", {"Home", "Down", "Down", "Down", "Down", "Down", "Down", "Down", "Down", "Down", "Space",
                           "Enter"});
  Answer(" Detecção de atendimento ", {"Escape"});
  Answer(" Configurações gerais ", {"Escape"});
  Answer(" Confirmação de salvamento. ", {"Enter"});
  EXPECT_EQ(End(), 0) << mPane->Stderr();
  std::string expected = kDefaultFile;
  expected.replace(expected.find("AnswerSilenceDuration=00"), 24, "AnswerSilenceDuration=500");
  ASSERT_EQ(ReadFile(FilePath()), expected);

  ASSERT_EQ("", Start(Boards()));
  ASSERT_TRUE(LinksUp());
  // The same voice, then 1 s of silence before the voice comes back: a
  // person.
  EXPECT_EQ(0, Verdict({{0, kVoice}, {3000, kSilence}, {4000, kVoice}}));
}

}  // namespace
