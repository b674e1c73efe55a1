// Answer analysis from scripted timelines on a virtual clock.
#include <string>
#include <vector>

#include "UnitChannel.h"
#include "ZCallAnalyzer.h"

namespace unit_test {
namespace {

// One step of a timeline: wait ms (the clock device ticking), then a DSP
// tone code, or a call signal: 'c' connected, 'r' released.
struct Step {
  unsigned ms;
  int tone;
};
const int kConnect = 'c';

class CallAnalyzerUnit : public UnitTest {
 protected:
  // Runs a call (incoming or outgoing) on channel 0 with answer info on;
  // the verdicts (39 AddInfo) and collect calls ("C") put for it.
  std::string Play(bool incoming, const std::vector<Step>& steps, int signaling = zsigR2Digital) {
    UnitChannel& c = Ch();
    c.signaling = signaling;
    c.EnableCallAnswerInfo(true);
    c.OnNewCall(incoming ? zcsIncoming : zcsOutgoing);
    device->Take();
    for (const Step& s : steps) {
      Run(s.ms);
      if (s.tone == kConnect)
        ZDevice::DeleteEvent(c.OnConnect());
      else
        c.Tone(s.tone);
    }
    Run(8);
    std::string out;
    for (const Seen& e : device->Take()) {
      if (e.code == 39) out += std::to_string(e.addInfo);
      if (e.code == 40) out += "C";
    }
    ZDevice::DeleteEvent(c.OnRelease(nullptr));
    return out;
  }
};

TEST_F(CallAnalyzerUnit, Verdicts) {
  const int V = 0xEE, S = 0xEF, F6 = 0xFA, F10 = 0xFB;
  struct Case {
    const char* name;
    bool incoming;
    std::vector<Step> steps;
    std::string verdicts;
  } cases[] = {
      {"long voice", false, {{100, kConnect}, {100, V}, {3000, S}}, "1"},
      {"word, pause, word", false, {{100, kConnect}, {100, V}, {1000, S}, {1000, V}}, "0"},
      // Voice again within 250 ms: measured from its first start.
      {"short pause", false, {{100, kConnect}, {100, V}, {1000, S}, {200, V}, {1100, S}}, "1"},
      {"short pause, short voice", false, {{100, kConnect}, {100, V}, {1000, S}, {200, V}, {500, S}, {300, V}}, "0"},
      {"carrier message", false, {{100, V}, {300, S}}, "4"},
      {"too short for a message", false, {{100, V}, {200, S}}, ""},
      {"message box", false, {{100, F6}, {500, F10}}, "2"},
      {"no box: 600 Hz too short", false, {{100, F6}, {200, F10}}, ""},
      {"collect call", true, {{100, F6}, {500, S}, {40, F10}, {450, S}}, "C"},
      {"no collect call: 1000 Hz too long", true, {{100, F6}, {500, S}, {40, F10}, {700, S}}, ""},
      {"undetermined", false, {{100, kConnect}, {15100, S}}, "3"},
      {"one verdict a call", false, {{100, kConnect}, {100, V}, {3000, S}, {100, V}, {3000, S}, {15100, S}}, "1"},
  };
  for (const Case& k : cases) {
    Configure("", "");
    EXPECT_EQ(k.verdicts, Play(k.incoming, k.steps)) << k.name;
  }
}

TEST_F(CallAnalyzerUnit, SettingsAndGsmCarrierMessage) {
  Configure("", "AnalysisTimeOut=1000\nAnswerDuration=1000\n");
  Ch().EnableCallAnswerInfo(true);
  ASSERT_NE(nullptr, Ch().GetAnalyzer(0));
  EXPECT_EQ(2000, Ch().GetAnalyzer(0)->GetTimeOut());
  EXPECT_EQ(1000, Ch().GetAnalyzer(0)->Settings().answerDuration);
  Configure("", "");
  // On GSM lines the carrier message needs 500 ms more.
  EXPECT_EQ("", Play(false, {{100, 0xEE}, {300, 0xEF}}, zsigGSM));
  Configure("", "");
  EXPECT_EQ("4", Play(false, {{100, 0xEE}, {300, 0xEF}, {500, 0xEE}, {100, 0xEF}}, zsigGSM));
}

TEST_F(CallAnalyzerUnit, CollectCallDroppedAndToneEvents) {
  Configure("", "");
  UnitChannel& c = Ch();
  c.SetDropCollectCalls(true);
  EXPECT_EQ("C", Play(true, {{100, 0xFA}, {500, 0xEF}, {40, 0xFB}, {450, 0xEF}}));
  EXPECT_EQ(1, c.disconnects);
  // 600 and 1000 Hz reach the analyser only: no audio event of them.
  c.AddEnabledFeatures(AudioNotification);
  for (int code : {0xFA, 0xFB, 0xEE}) {
    uint8_t m[3] = {196, 0, static_cast<uint8_t>(code)};
    Q9R_EVENT* e = c.OnToneDetected(m);
    EXPECT_EQ(code == 0xEE, e != nullptr) << code;
    ZDevice::DeleteEvent(e);
  }
}

}  // namespace
}  // namespace unit_test
