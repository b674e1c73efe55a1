// Call progress and answer analysis driven from their threads at once.
#include <atomic>
#include <thread>
#include <vector>

#include "UnitChannel.h"
#include "ZCallAnalyzer.h"
#include "ZCallProgress.h"

namespace unit_test {
namespace {

class Threads : public UnitTest {
 protected:
  // Runs fn on n threads for rounds each.
  static void Parallel(std::initializer_list<std::function<void(int)>> fns, int rounds) {
    std::vector<std::thread> threads;
    for (const auto& fn : fns)
      threads.emplace_back([fn, rounds] {
        for (int r = 0; r < rounds; ++r) fn(r);
      });
    for (std::thread& t : threads) t.join();
  }
};

// Tone reports (exchange and dispatch paths), the clock's time checks and
// the API's commands on 60 channels at once.
TEST_F(Threads, CallProgressOnSixtyChannels) {
  Configure("Version=2\nCadence A=1,40,40,40\nCadenceTypeA=2\nTempoParaOcupacaoSemTom=0\nTempoSilencioDesconexao=1\n");
  const int n = UnitDevice::kChannels;
  for (int i = 0; i < n; ++i) {
    Ch(i).SetCadenceEvents(true);
    Ch(i).AddEnabledFeatures(CallProgress);
    Ch(i).OnNewCall(zcsOutgoing);
    Ch(i).SetCallPhase(zcpSeizing);
  }
  static const int kTones[] = {zmtDial, zmtEndOf425, zmtVoice, zmtSilence};
  Parallel(
      {[&](int r) {
         for (int i = 0; i < n; ++i) Ch(i).GetCallProgress().Analyse(kTones[r % 2]);
       },
       [&](int r) {
         for (int i = 0; i < n; ++i) Ch(i).GetCallProgress().OnToneDetected(kTones[r % 4]);
       },
       [&](int) {
         Advance(8);
         device->TimerEvent();
       },
       [&](int r) {
         UnitChannel& c = Ch(r % n);
         if (r % 3 == 0) c.ResetCallProgress();
         c.SetCallPhase(r % 4);
         c.GetCallProgress().OnDtmfSent();
         if (r % 5 == 0) c.EnableCallProgress(true);
       }},
      3000);
  SUCCEED();
}

// One analyser fed by the dispatch thread (tones), a call-state thread and
// the clock's ticks.
TEST_F(Threads, AnalyserFromItsThreeThreads) {
  Configure("", "AnalysisTimeOut=2000\n");
  UnitChannel& c = Ch();
  c.SetDropCollectCalls(true);
  c.EnableCallAnswerInfo(true);
  static const uint8_t kCodes[] = {0xEE, 0xEF, 0xFA, 0xFB};
  Parallel({[&](int r) {
              uint8_t m[3] = {196, 0, kCodes[r % 4]};
              ZDevice::DeleteEvent(c.OnToneDetected(m));
            },
            [&](int r) {
              switch (r % 3) {
                case 0: c.OnNewCall(r % 2 ? zcsIncoming : zcsOutgoing); break;
                case 1: ZDevice::DeleteEvent(c.OnConnect()); break;
                default: ZDevice::DeleteEvent(c.OnRelease(nullptr)); break;
              }
            },
            [&](int) {
              Advance(8);
              c.TickTimer();
            }},
           5000);
  device->Take();
  SUCCEED();
}

}  // namespace
}  // namespace unit_test
