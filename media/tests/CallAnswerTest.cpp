// Answer analysis end to end on answered R2 calls between two cabled
// emulated E1 boards served by zboard-emu: the far end plays speech made
// by espeak-ng and sox, or the emulator plays collect-call tones into a
// line, and the emulated DSP's detector feeds the analyser.
#include "EmuBoards.h"

#include "AudioPeers.h"

namespace call_answer {
using namespace tarvo_test;
namespace {

using audio_test::Shell;

class CallAnswer : public EmuBoards {
 protected:
  static bool Is(const Event& e, int device, int channel, int code) {
    return e.device == device && e.object == channel && e.code == code;
  }
  // An R2 call from board 0 to board 1 on a timeslot; answered unless not.
  void Call(int channel, bool answer = true) {
    ASSERT_EQ(0, Send(0, channel, CM_MAKE_CALL, "dest_addr=1234 orig_addr=5678 r2_categ_a=1"));
    ASSERT_EQ(EV_NEW_CALL, Received().WaitFor(1, channel, EV_NEW_CALL).code);
    if (!answer) return;
    ASSERT_EQ(0, Send(1, channel, CM_CONNECT));
    ASSERT_EQ(EV_CONNECT, Received().WaitFor(0, channel, EV_CONNECT).code);
  }
  // A file of espeak-ng's words at 8 kHz A-law; sox effects after it.
  static std::string Speech(const std::string& name, const std::string& words, const std::string& effects = "") {
    const std::string raw = RootPath("/" + name + "22.wav"), file = RootPath("/" + name + ".wav");
    Shell("espeak-ng -w " + raw + " '" + words + "'");
    Shell("sox " + raw + " -r 8000 -e a-law " + file + " " + effects);
    return file;
  }
};

TEST_F(CallAnswer, VerdictsFromTheFarEndsSpeech) {
  // Leading and trailing silence trimmed off one word.
  const std::string trim = "silence 1 0.02 1% reverse silence 1 0.02 1% reverse";
  const std::string word = Speech("word", "hello", trim);
  const std::string pause = RootPath("/pause.wav"), words = RootPath("/words.wav");
  Shell("sox -n -r 8000 -c 1 -e a-law " + pause + " trim 0 1");
  Shell("sox " + word + " " + pause + " " + word + " " + words);
  struct Case {
    const char* name;
    std::string file;
    int verdict;
  } cases[] = {
      // An answering machine's greeting: 3 s of speech, then silence.
      {"long speech", Speech("greeting", "thank you for calling please leave your message after the tone now", trim + " trim 0 3"), 1},
      // A person: a word, a pause, a word.
      {"word, pause, word", words, 0},
  };
  ASSERT_EQ("", Start());
  ASSERT_TRUE(LinksUp());
  for (int ch = 0; ch < 2; ++ch) {
    ASSERT_EQ(0, Send(0, ch, CM_ENABLE_CALL_ANSWER_INFO));
    Call(ch);
  }
  const size_t mark = Received().Mark();
  for (int ch = 0; ch < 2; ++ch) ASSERT_EQ(0, Send(1, ch, CM_PLAY_FROM_FILE, cases[ch].file.c_str()));
  for (int ch = 0; ch < 2; ++ch) {
    const Event e = Received().WaitFor([=](const Event& x) { return Is(x, 0, ch, EV_CALL_ANSWER_INFO); }, kWaitMs, mark);
    EXPECT_EQ(EV_CALL_ANSWER_INFO, e.code) << cases[ch].name;
    EXPECT_EQ(cases[ch].verdict, e.addInfo) << cases[ch].name;
  }
  // One verdict a call: none on board 1, which did not ask.
  for (const Event& e : Received().All()) EXPECT_NE(EV_CALL_ANSWER_INFO, e.device == 1 ? e.code : 0);
}

TEST_F(CallAnswer, CollectCallToneClearsTheCall) {
  std::string file = ReadFile(Example("4712.zsw"));
  file.replace(file.find("[Link0]\n"), 8, "[Link0]\nDropCallAnalyserCollectCalls=true\n");
  BoardFile(4712, file);
  WriteFile(ConfigDir() + "zlog.cfg", "[Q9R]\nValue=true\nCallAnalyzer=true\n");
  ASSERT_EQ("", Start());
  ASSERT_TRUE(LinksUp());
  // The collect call's announcement: 600 Hz for 500 ms, a short silence,
  // 1000 Hz for 450 ms.
  const std::string tones = RootPath("/collect.wav");
  Shell("sox -n -r 8000 -c 1 -e a-law " + tones + " synth 0.5 sine 600 vol 0.3 pad 0 0.1 : synth 0.45 sine 1000 vol 0.3 pad 0 1");
  // The analyser times each tone from the host's handling of its report
  // (within 150 and 100 ms); one report handled late on a loaded host puts
  // a tone outside that, so a call so spoiled is tried again on the next
  // channel, at most three.
  int ch = 0;
  size_t mark = 0;
  for (;; ++ch) {
    ASSERT_LT(ch, 3) << "no call recognised";
    ASSERT_EQ(0, Send(1, ch, CM_ENABLE_CALL_ANSWER_INFO));
    Call(ch);
    mark = Received().Mark();
    ASSERT_EQ("ok", Control("media_play zpex8311_0 " + std::to_string(ch) + " " + tones));
    const auto collect = [=](const Event& x) { return Is(x, 1, ch, EV_COLLECT_CALL); };
    if (Received().WaitFor(collect, 10000, mark).code == EV_COLLECT_CALL) break;
    printf("channel %d: no collect call recognised; the analyser's lines:\n%s\n", ch,
           LogFile("analyzer").c_str());
  }
  // Board 1 clears the call: board 0 hears the clear-back.
  EXPECT_EQ(EV_DISCONNECT,
            Received().WaitFor([=](const Event& x) { return Is(x, 0, ch, EV_DISCONNECT); }, kWaitMs, mark).code);
  // 600 and 1000 Hz reach the analyser only.
  for (const Event& e : Received().All()) EXPECT_NE(EV_AUDIO_STATUS, e.code);
}

}  // namespace
}  // namespace call_answer
