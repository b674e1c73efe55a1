// Cadences, the cadence file, the recogniser and call progress on a
// virtual clock.
#include <functional>
#include <thread>

#include "UnitChannel.h"
#include "ZCadence.h"
#include "ZCallProgress.h"
#include "ZCallProgressConfig.h"
#include "ZException.h"
#include "ZLogger.h"

namespace unit_test {
namespace {

// Joins only the first Count entries; the 0 that follows the last interval is checked on its own
// in the Texts test.
std::string Intervals(const ZCadence& c) {
  std::string s;
  for (int i = 0; i < c.Count; ++i) s += (i ? "," : "") + std::to_string(c.Intervals[i]);
  return s;
}

// The error text of a refused cadence, "" when accepted.
std::string Refusal(const char* text) {
  try {
    ZCadence c(text, 'A');
  } catch (ZException* e) {
    // The exception is thrown as a pointer, so whoever catches it must delete it. The text is
    // copied first because it is needed after the delete.
    std::string t = e->GetMessage();
    EXPECT_EQ(ZCadence::kErrorCode, e->GetCode());
    delete e;
    return t;
  }
  return "";
}

// The fields are repeats, tolerance and then the intervals, split by comma or semicolon. Repeats
// multiply the list: 2 with 400,200 is stored as 400,200,400,200, and 4 times 10 intervals gives
// 40, which is still accepted. Where the tolerance is not below the smallest interval, the
// expected value fits a fifth of that interval: 200 gives 40, and 1 gives 0 in whole numbers. Zero
// repeats together with zero tolerance leave the cadence empty.
TEST(Cadence, Texts) {
  struct Case {
    const char* text;
    const char* intervals;
    int tolerance;
  } cases[] = {
      {"2,50,400,200", "400,200,400,200", 50},
      {"2;50;400;200", "400,200,400,200", 50},
      {"1,500,400,200", "400,200", 40},  // tolerance not below the smallest interval
      {"0,10,300,x,300", "300,0,300", 0},  // a field that is not a number is 0
      {"4,10,1,2,3,4,5,6,7,8,9,10", "1,2,3,4,5,6,7,8,9,10,1,2,3,4,5,6,7,8,9,10,1,2,3,4,5,6,7,8,9,10,1,2,3,4,5,6,7,8,9,10",
       0},
      {"0,0,100,100", "", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    ZCadence k(c.text, 'A');
    EXPECT_EQ(c.intervals, Intervals(k)) << c.text;
    EXPECT_EQ(c.tolerance, k.Tolerance) << c.text;
    // The entry after the last interval must be 0, for an empty cadence as well as for the one
    // with 40 intervals, so the array needs room beyond the 40.
    EXPECT_EQ(0, k.Intervals[k.Count]) << c.text;
  }
}

// What counts is repeats times list length: 5 times 9 is 45 and 3 times 14 is 42, both refused,
// while 40 passes in Texts. 4294967297 is 2^32 + 1 and would become 1 in 32 bits, so that text
// would wrongly pass as two intervals. The octal escapes spell the accented letters as single
// Latin-1 bytes, and the comparison is byte by byte.
TEST(Cadence, Refusals) {
  const std::string head = "Cad\352ncia inv\341lida no arquivo de configura\347\343o ";
  const std::string many = head + "(N Repeti\347\365es).";
  std::string fortyFive = "0,10";
  for (int i = 0; i < 45; ++i) fortyFive += ",100";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"5,10,1,2,3,4,5,6,7,8,9", many},
      {fortyFive, many},                      // repeats 0 keep the list once: 45 intervals
      {"4294967297,10,100", many},            // the product does not wrap
      {"9223372036854775807,10,100,100", many},
      {"3,10,1,2,3,4,5,6,7,8,9,10,11,12,13,14", many},
      {"0,10", head + "(zero seqs)."},
      {"5", head + "(invalid format 2)."},
      {",;", head + "(invalid format 1)."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error, Refusal(c.text.c_str())) << c.text;
}

// Each measured time may differ from its interval by up to the tolerance: 410 and 190 are both 10
// away from 400 and 200, which fits 20 but not 5. The result is the number of intervals matched,
// not a yes or no.
TEST(Cadence, Match) {
  const uint32_t measured[] = {410, 190, 600};
  ZCadence c("1,20,400,200", 'A');
  EXPECT_EQ(2, c.Match(measured, 2));
  EXPECT_EQ(2, c.Match(measured, 3));  // ends with the cadence
  EXPECT_EQ(0, c.Match(measured, 0));
  ZCadence narrow("1,5,400,200", 'B');
  EXPECT_EQ(0, narrow.Match(measured, 2));
  ZCadence longer("2,20,400,200", 'C');
  // Only two of the four intervals have been measured and the result is still 2, so a positive
  // result alone does not mean that the cadence is complete.
  EXPECT_EQ(2, longer.Match(measured, 2));
}

// ---------------------------------------------------------------- the file

class CadenceFile : public UnitTest {
 protected:
  // Looked up anew on each call, so a test that configures several files in turn reads the current
  // one.
  ZCallProgressConfig& Cp() { return list->GetSysCfg()->CallProgress(); }
  std::string Letters() {
    std::string s;
    for (int i = 0; i < Cp().GetCadenceCount(); ++i) s += static_cast<char>(Cp().GetCadences()[i]->Letter);
    return s;
  }
  std::string Events(int i) {
    std::string s;
    for (int e : Cp().GetCadences()[i]->Events) s += (s.empty() ? "" : " ") + std::to_string(e);
    return s;
  }
};

TEST_F(CadenceFile, LettersRead) {
  // There is no line for C, so reading stops at that gap and D is not loaded.
  Configure("Cadence A=1,10,100,100\nCadence B=1,10,200,200\nCadence D=1,10,300,300\n");
  EXPECT_EQ("AB", Letters());
  // The cadence tool writes CadenceX; the first line of a letter counts.
  Configure("CadenceA=1,10,100,100\nCadence A=1,10,300,300\nCadence B=0,0,5,5\ncadence c=1,10,400,400\n");
  // An empty B is no gap: it is dropped, but the letter after it is still read. The key of C also
  // matches in lower case.
  EXPECT_EQ("AC", Letters());  // B is empty, skipped
  EXPECT_EQ(100, Cp().GetCadences()[0]->Intervals[0]);
  std::string all;
  for (char l = 'A'; l <= 'Z'; ++l) all += std::string("Cadence ") + l + "=1,10,100,100\n";
  Configure(all);
  // Z has a line in the file too, but the letters read end at Y, which makes 25 cadences at most.
  EXPECT_EQ("ABCDEFGHIJKLMNOPQRSTUVWXY", Letters());
}

// Without Version, lines named after events list the cadence letters; with Version=2, each cadence
// has a type instead. A slot that nothing assigns holds 35. The older form puts the seizure events
// in the first slot (10 for B), Version=2 in the second (9 for type 0, 10 for type 2). In the
// first case EV_CALL_SUCCESS names the same letter as EV_SEIZE_SUCCESS and its 5 takes the first
// slot as well.
TEST_F(CadenceFile, EventsByVersion) {
  struct Case {
    std::string file;
    std::vector<std::string> events;  // per cadence, Idle to Connected
  } cases[] = {
      {"Cadence A=1,10,100,100\nEV_SEIZE_SUCCESS=A\nEV_CALL_SUCCESS=A\n", {"5 5 5 5"}},
      {"Cadence A=1,10,100,100\nCadence B=1,10,200,200\nEV_SEIZE_FAIL=A;B\nEV_CALL_FAIL=B, A\nEV_DISCONNECT=B\n",
       {"10 35 35 35", "10 6 6 4"}},  // " A" names no cadence
      {"Version=2\nCadence A=1,10,100,100\nCadenceTypeA=0\nCadence B=1,10,200,200\nCadenceTypeB=2\n"
       "Cadence C=1,10,100,100\nCadenceTypeC=1\nCadence D=1,10,100,100\nCadence E=1,10,100,100\nCadenceTypeE=7\n",
       {"6 9 35 6", "6 10 6 4", "6 5 5 35", "35 35 35 35", "6 6 6 6"}},
  };
  for (const Case& c : cases) {
    Configure(c.file);
    ASSERT_EQ(static_cast<int>(c.events.size()), Cp().GetCadenceCount()) << c.file;
    for (size_t i = 0; i < c.events.size(); ++i) EXPECT_EQ(c.events[i], Events(static_cast<int>(i))) << c.file;
  }
}

// The silence that answers is the longest pause plus 2000 ms but at least 5000: 4000 gives 6000,
// while 2500 would give 4500 and so stays at 5000. Switching its detection off gives 0. The
// longest tone is the longest on time plus 1000. TempoSilencioDesconexao and
// TempoParaOcupacaoSemTom are in seconds, TempoCegoAposTransferencia in milliseconds.
TEST_F(CadenceFile, DerivedTimes) {
  struct Case {
    std::string file;
    int silenceAnswer, longestTone, disconnect, noTone, blind;
  } cases[] = {
      {"", 5000, 1000, 90000, 2000, 3000},
      {"Cadence A=1,10,1000,4000\nCadence B=1,10,250,250\n", 6000, 2000, 90000, 2000, 3000},
      {"Cadence A=1,10,500,2500\nTempoSilencioDesconexao=3\nTempoParaOcupacaoSemTom=0\n"
       "TempoCegoAposTransferencia=700\n",
       5000, 1500, 3000, 0, 700},
      {"Cadence A=1,10,500,4000\nDetectarSilencioAtendimento=false\n", 0, 1500, 90000, 2000, 3000},
  };
  for (const Case& c : cases) {
    Configure(c.file);
    EXPECT_EQ(c.silenceAnswer, Cp().GetSilenceAnswerTime()) << c.file;
    EXPECT_EQ(c.longestTone, Cp().GetLongestTone()) << c.file;
    EXPECT_EQ(c.disconnect, Cp().GetDisconnectSilence()) << c.file;
    EXPECT_EQ(c.noTone, Cp().GetSeizeWithoutToneTime()) << c.file;
    EXPECT_EQ(c.blind, Cp().GetBlindTime()) << c.file;
  }
}

TEST_F(CadenceFile, ToleranceWarningAndRefusedFile) {
  std::string dir;
  ZLogger::GetLogDirectory(dir);
  const std::string log = dir + "config.log";
  // The log may already hold the same warning from an earlier run, so the search below starts at
  // the old end of the file.
  const size_t before = tarvo_test::FileExists(log) ? tarvo_test::ReadFile(log).size() : 0;
  Configure("Cadence A=1,500,400,200\n");
  ASSERT_TRUE(tarvo_test::FileExists(log));
  EXPECT_NE(std::string::npos,
            tarvo_test::ReadFile(log).find(
                "Toler\342ncia=500 maior que menor valor=200 da cad\352ncia A. Assumindo default 40", before));
  tarvo_test::WriteFile(Config("zcp.cfg"), "Cadence A=5,10,1,2,3,4,5,6,7,8,9\n");
  try {
    // The 45 intervals make the constructor itself throw, so a refused cadence fails the whole
    // configuration instead of being skipped like an empty one.
    ZSystemConfig s(false);
    ADD_FAILURE() << "loaded";
  } catch (ZException* e) {
    EXPECT_EQ(ZCadence::kErrorCode, e->GetCode());
    delete e;
  }
}

// ---------------------------------------------------------------- recogniser

class Recognizer : public UnitTest {
 protected:
  // Tone on and off times in turn, from a tone-on (start) or from a line
  // in silence; the letter recognised at the end, or 0.
  int Feed(ZRecognizer& r, std::initializer_list<unsigned> times, bool start = true) {
    // With start false no opening tone-on is sent, and the first time given is the rest of a pause
    // that is ended by a tone-on. Only the result of the last report is returned, so a cadence
    // recognised earlier in the list goes unnoticed.
    const ZCadence* c = start ? r.Recognize(zmtDial) : nullptr;
    bool on = start;
    for (unsigned t : times) {
      Advance(t);
      on = !on;
      c = r.Recognize(on ? zmtDial : zmtEndOf425);
    }
    return c ? c->Letter : 0;
  }
};

TEST_F(Recognizer, MatchesAndAbandons) {
  Configure("Cadence A=1,20,400,200\nCadence B=2,20,1000,500\nDetectarSilencioAtendimento=false\n");
  ZRecognizer r(nullptr);
  r.Initialize();
  EXPECT_EQ('A', Feed(r, {410, 190}));
  r.Restart();
  // B repeats 1000,500 twice. The three times fit its first three intervals within 20 ms, and the
  // recogniser keeps its place until the closing pause of 505 arrives in the next call.
  EXPECT_EQ(0, Feed(r, {1010, 490, 990}));  // B partly matched
  EXPECT_EQ(3, r.GetPosition());
  EXPECT_EQ('B', Feed(r, {505}, false));
  r.Restart();
  // 700 is 300 ms away from both 400 and 1000, so no cadence can still match and the position goes
  // back to 0.
  EXPECT_EQ(0, Feed(r, {700}));  // nothing matches: abandoned
  EXPECT_EQ(0, r.GetPosition());
  Advance(300);
  EXPECT_EQ(nullptr, r.Recognize(zmtEndOf425));  // not measuring: a tone-off is ignored
  EXPECT_EQ(0, r.GetPosition());
  // A second tone-on while the tone runs stores nothing.
  r.Restart();
  r.Recognize(zmtDial);
  Advance(100);
  r.Recognize(zmtDial);
  Advance(310);
  EXPECT_EQ(nullptr, r.Recognize(zmtEndOf425));
  // 100 + 310: the interval still counts from the first tone-on. A restart at the second one would
  // have given 310.
  EXPECT_EQ(410u, r.GetInterval(0));
}

// Cadence A has 20 intervals, more than the 17 places for measured times, so it never completes
// here. Even places take tone times and odd places take pauses; after 17 intervals the line is
// silent while place 0 expects a tone again.
TEST_F(Recognizer, LongCadenceWrapsAfter17Intervals) {
  Configure("Cadence A=10,10,100,100\nDetectarSilencioAtendimento=false\n");
  ZRecognizer r(nullptr);
  r.Initialize();
  r.Recognize(zmtDial);
  bool on = true;
  for (int i = 0; i < 17; ++i) {
    Advance(100);
    on = !on;
    EXPECT_EQ(nullptr, r.Recognize(on ? zmtDial : zmtEndOf425));
  }
  // Back at the first place, still measuring: the next interval is stored.
  EXPECT_EQ(0, r.GetPosition());
  Advance(100);
  r.Recognize(zmtEndOf425);  // taken as the end of a tone interval
  EXPECT_EQ(100u, r.GetInterval(0));
  EXPECT_EQ(1, r.GetPosition());
}

TEST_F(Recognizer, SilenceAnswerTimeInterruptsAndContinuousTone) {
  Configure("Cadence A=1,20,500,4000\n");  // silence answer 6000, longest tone 1500
  ZRecognizer r(nullptr);
  r.Initialize();
  EXPECT_EQ(0, Feed(r, {500, 6100}));
  EXPECT_EQ(0, r.GetPosition());
  r.Recognize(zmtDial);
  Advance(1500);
  // 1500 ms only equals the limit; the tone has to last longer than that to count as continuous.
  EXPECT_EQ(0, r.CheckDialTone());
  Advance(100);
  EXPECT_EQ(9, r.CheckDialTone());  // 1600 ms against 500 + 1000
  EXPECT_EQ(0, r.CheckDialTone());  // measured again from now
}

// ---------------------------------------------------------------- call progress

class CallProgressUnit : public UnitTest {
 protected:
  // An outgoing call on channel 0 with call progress on, in the call
  // phase given.
  UnitChannel& Call(int phase = zcpSeizing) {
    UnitChannel& c = Ch();
    c.SetSeizeTimeout(1500);
    c.SetCadenceEvents(false);
    c.AddEnabledFeatures(CallProgress);
    c.OnNewCall(zcsOutgoing);
    c.SetCallPhase(phase);
    // Cleared last, so that events from setting up the call do not count in a test's expectation.
    c.progress.clear();
    return c;
  }
  static std::string Codes(const UnitChannel& c) {
    std::string s;
    for (const Seen& e : c.progress) s += (s.empty() ? "" : " ") + std::to_string(e.code);
    return s;
  }
};

// The longest on time of 500 plus 1000 makes a tone continuous after 1500 ms: nothing at 1400,
// event 9 by 2100. TempoParaOcupacaoSemTom is 0 so that the seizure cannot succeed by time alone
// and hide the result.
TEST_F(CallProgressUnit, ContinuousDialTone) {
  Configure("Cadence A=1,20,500,500\nTempoParaOcupacaoSemTom=0\n");
  UnitChannel& c = Call();
  c.Tone(0xD0);
  Run(1400);
  EXPECT_EQ("", Codes(c));
  Run(700);
  EXPECT_EQ("9", Codes(c));
  EXPECT_EQ(zdsWaitConnect, c.GetCallProgress().GetDialStage());
  EXPECT_EQ(zcpSeizing, c.GetCallPhase());  // call progress does not write the call phase
  // In the connected state a continuous tone fails the call.
  c.SetCallPhase(zcpConnected);
  c.progress.clear();
  // The tone was never switched off. Measuring starts again after each report, so another 2100 ms
  // passes the 1500 ms limit a second time, and the connected phase turns it into 6.
  Run(2100);
  EXPECT_EQ("6", Codes(c));
  EXPECT_EQ(1, c.GetStat(14));
}

TEST_F(CallProgressUnit, SeizureWithoutTone) {
  Configure("Version=2\nCadence A=1,20,300,300\nCadenceTypeA=0\nTempoParaOcupacaoSemTom=2\n");
  UnitChannel& c = Call();
  // Seize cadences are ignored while the seizure succeeds by time.
  for (int i = 0; i < 3; ++i) {
    // Three rounds of 600 ms take 1800 ms, just short of the 2000 ms after which the seizure
    // succeeds without a tone. A is a seize cadence and would otherwise have raised 9 in the first
    // rounds.
    c.Tone(0xD0);
    Advance(300);
    c.Tone(0xE0);
    Advance(300);
  }
  EXPECT_EQ("", Codes(c));
  Run(1000);
  EXPECT_EQ("9", Codes(c));
}

TEST_F(CallProgressUnit, CadenceEventsByStage) {
  Configure("Version=2\nCadence A=1,40,1000,4000\nCadenceTypeA=1\nCadence B=1,40,250,250\nCadenceTypeB=2\n");
  UnitChannel& c = Call(zcpDialled);
  // The on and off pair is complete only when the second tone-on ends the pause. The final
  // tone-off leaves the line silent, so the next call starts with a real tone-on.
  auto cadence = [&](unsigned on, unsigned off) {
    c.Tone(0xD0);
    Advance(on);
    c.Tone(0xE0);
    Advance(off);
    c.Tone(0xD0);
    Advance(on);
    c.Tone(0xE0);
  };
  c.SetCadenceEvents(false);
  cadence(1000, 4000);
  ASSERT_EQ(1u, c.progress.size());
  EXPECT_EQ(5, c.progress[0].code);
  EXPECT_EQ('A', c.progress[0].addInfo);
  EXPECT_EQ('A', c.progress[0].objectInfo);
  c.progress.clear();
  c.SetCadenceEvents(true);
  cadence(250, 250);
  cadence(250, 250);  // the same event again is omitted
  // With cadence events on, each recognition raises 35, but the 6 belonging to B comes only the
  // first time, and the counters below also stay at 1.
  EXPECT_EQ("35 6 35", Codes(c));
  EXPECT_EQ('B', c.progress[1].addInfo);
  EXPECT_EQ(1, c.GetStat(6));
  EXPECT_EQ(1, c.GetStat(14));
  c.SetCallPhase(zcpConnected);
  c.progress.clear();
  cadence(250, 250);
  // The same cadence now maps to 4 because the call is connected. That differs from the last
  // event, so it is not dropped as a repeat.
  EXPECT_EQ("35 4", Codes(c));
}

TEST_F(CallProgressUnit, SyncSeizeWokenByCadence) {
  Configure("Version=2\nCadence A=1,40,300,300\nCadenceTypeA=0\nCadence B=1,40,250,250\nCadenceTypeB=2\n"
            "TempoParaOcupacaoSemTom=0\n");
  struct Case {
    unsigned on;
    int result;
  } cases[] = {{300, zsSuccess}, {250, zsBusy}};
  // The two cadences are 50 ms apart and the tolerance is 40, so 300 can only be A and 250 only B.
  for (const Case& k : cases) {
    UnitChannel& c = Ch();
    c.SetCadenceEvents(false);
    c.AddEnabledFeatures(CallProgress);
    int result = -1;
    // SyncSeize blocks until a cadence ends it, so it needs its own thread. The tones must wait
    // until it is really waiting, and result may be read only after the join.
    std::thread seize([&] {
      uint8_t none[21] = {};
      result = c.SyncSeize(none);
    });
    while (!c.IsSyncSeizeWaiting()) std::this_thread::yield();
    c.SetCallPhase(zcpSeizing);
    c.progress.clear();
    c.Tone(0xD0);
    Advance(k.on);
    c.Tone(0xE0);
    Advance(k.on);
    c.Tone(0xD0);
    Advance(k.on);
    c.Tone(0xE0);
    seize.join();
    EXPECT_EQ(k.result, result) << k.on;
    // The outcome goes to the waiting caller alone; it must not be raised as an event too.
    EXPECT_EQ("", Codes(c)) << k.on;
    EXPECT_EQ(zdsWaitConnect, c.GetCallProgress().GetDialStage());
  }
}

TEST_F(CallProgressUnit, AnswerAndTimeOuts) {
  struct Case {
    const char* name;
    std::string file;
    int phase;
    std::function<void(UnitChannel&)> act;
    unsigned ms;
    std::string events;
  } cases[] = {
      // Voice lasting TempoVozAtendimento (160 ms) answers.
      {"voice", "", zcpDialled, [](UnitChannel& c) { c.GetCallProgress().OnDtmfSent(); c.Tone(0xEE); }, 300, "3"},
      // No answer TempoAtendimento after the last digit.
      {"no answer", "TempoAtendimento=2\n", zcpDialled,
       [](UnitChannel& c) { c.GetCallProgress().OnDtmfSent(); c.Tone(0xEF); }, 2600, "7"},
      // A silent line after the seize time-out (1500 ms).
      {"seize fail", "", zcpSeizing, [](UnitChannel& c) { c.Tone(0xEF); }, 2100, "10"},
      // Silence ends a connected call after TempoSilencioDesconexao.
      {"disconnect", "TempoSilencioDesconexao=1\n", zcpConnected, [](UnitChannel& c) { c.Tone(0xEF); }, 1600, "4"},
  };
  // Each run time lies beyond the limit it tests: 300 ms against 160, 2600 against 2000, 2100
  // against 1500 and 1600 against 1000. One event is expected, so a time-out that fired again
  // within the run would fail the case.
  for (Case& k : cases) {
    Configure("TempoParaOcupacaoSemTom=0\nCadence A=1,40,1000,4000\n" + k.file);
    UnitChannel& c = Call(k.phase);
    k.act(c);
    Run(k.ms);
    EXPECT_EQ(k.events, Codes(c)) << k.name;
    if (k.events == "10") {
      // AddInfo 7 marks a seizure that failed on silence; one failed by a cadence carries the
      // cadence's letter instead.
      EXPECT_EQ(7, c.progress[0].addInfo);
    }
  }
}

TEST_F(CallProgressUnit, SilenceAnswersAfterRingback) {
  Configure("TempoParaOcupacaoSemTom=0\nCadence A=1,40,1000,4000\n");  // silence answer 6000
  UnitChannel& c = Call(zcpDialled);
  c.GetCallProgress().OnDtmfSent();
  Advance(400);
  c.Tone(0xD0);  // ringback: tone seen
  Advance(1000);
  c.Tone(0xE0);
  // The silence counts from the end of the ringback tone: 5500 ms is below the 6000 ms limit, and
  // the further 1100 ms make 6600 and answer the call.
  Run(5500);
  EXPECT_EQ("", Codes(c));
  Run(1100);
  EXPECT_EQ("3", Codes(c));
  EXPECT_EQ(zdsConnected, c.GetCallProgress().GetDialStage());
}

// The first busy reports its tones at 0, 300, 600 and 900 ms after the flash, all within the blind
// time of 1000 ms. The second starts at 1700 ms.
TEST_F(CallProgressUnit, BlindAfterFlash) {
  Configure("Version=2\nCadence A=1,40,300,300\nCadenceTypeA=2\nTempoParaOcupacaoSemTom=0\n"
            "TempoCegoAposTransferencia=1000\n");
  UnitChannel& c = Call(zcpConnected);
  c.GetCallProgress().OnFlash();
  auto busy = [&] {
    for (int i = 0; i < 2; ++i) {
      c.Tone(0xD0);
      Advance(300);
      c.Tone(0xE0);
      Advance(300);
    }
  };
  busy();  // within the blind time
  EXPECT_EQ("", Codes(c));
  Advance(500);
  busy();  // analysis restarted waiting for dial tone: busy fails the seizure
  EXPECT_EQ(zdsWaitDialTone, c.GetCallProgress().GetDialStage());
  // The call phase was connected, where a type 2 cadence would give 4. The flash put the dial
  // stage back to waiting for dial tone, and there the same cadence gives 10.
  EXPECT_EQ("10", Codes(c));
}

}  // namespace
}  // namespace unit_test
