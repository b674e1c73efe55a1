// The cadence engine measuring the emulated office's tones on an FXO line
// (zboard-emu as its own process, the API in this process): per cadence,
// the time from the first tone to the result (the request's time less the
// engine's fixed pauses and the dialling, read from the emulator's trace)
// and the largest error of a measured duration; the ringback also as audio
// made by sox, detected by the emulated DSP.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EmuBoards.h"
#include "ZPWizard.h"

namespace {

const int kChannel = 1;

class Rig : public tarvo_test::EmuBoards {
 public:
  Rig() {
    SetUp();
    BoardFile(4731, "TempoFlash=150\n");
    BoardFile(4741, "FlashThresholdTime=100\n");
    ok = StartEmulator(tarvo_test::ReadFile(Example("analog.conf")));
    // The example cables the channel to an FXS line: the office serves it unpaired.
    ok = ok && Control("analog_unpair 0 " + std::to_string(kChannel)) == "ok";
    if (!ok) return;
    try {
      wizard.reset(new ZPWizard);
    } catch (ZBaseException* e) {
      fprintf(stderr, "bench_cadence: %s\n", e->GetMessage());
      delete e;
      ok = false;
      return;
    }
    ok = wizard->SetBoardChannel(0, kChannel);
  }
  ~Rig() override {
    wizard.reset();
    ZPWizard::RecursiveMe = nullptr;
    TearDown();
  }
  void TestBody() override {}
  std::string Office(const std::string& line) { return Control(line); }

  // One ringback measurement of the number; false when it failed.
  bool Measure(const std::string& number, const std::vector<int>& nominal, const std::string& file,
               double* toneToResult, int* maxError) {
    wizard->SetCallingNumber(number.c_str());
    const size_t mark = TraceMark();
    const auto start = std::chrono::steady_clock::now();
    if (wizard->DoWizardDetection(zctRingback, false, false) != ZPWizard::kRunning) return false;
    // The office hears the last digit: the tones start.
    if (!WaitMessages(mark, 0, 'A', true, "32 01", static_cast<int>(number.size()), 60000)) return false;
    const auto tone = std::chrono::steady_clock::now();
    if (!file.empty() && Control("media_play zpci9030_0 " + std::to_string(kChannel) + " " + file) != "ok")
      return false;
    int code;
    while ((code = wizard->PoolWizardResult()) == ZPWizard::kRunning)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    *toneToResult = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - tone).count();
    (void)start;
    if (code != ZPWizard::kNew || !wizard->current) return false;
    ZCadency* c = wizard->current;
    if (c->ValueCount() != static_cast<int>(nominal.size())) return false;
    // Either rotation of the pattern.
    *maxError = 1 << 30;
    for (size_t shift = 0; shift < nominal.size(); shift += 2) {
      int worst = 0;
      for (size_t i = 0; i < nominal.size(); ++i)
        worst = std::max(worst, std::abs(c->GetValue(static_cast<int>(i))->value - nominal[(i + shift) % nominal.size()]));
      *maxError = std::min(*maxError, worst);
    }
    wizard->ClearCurrentCadency();
    return true;
  }

  bool ok = false;
  std::unique_ptr<ZPWizard> wizard;
};

Rig& TheRig() {
  static Rig* rig = new Rig;
  return *rig;
}

void Cadence(benchmark::State& state, const std::string& tone, std::vector<int> nominal, bool sox) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("no emulated FXO line");
    return;
  }
  const std::string number = std::to_string(100 + state.range(0));
  std::string file;
  if (sox) {
    file = tarvo_test::RootPath("/rb.raw");
    const std::string cmd = "sox -n -r 8000 -c 1 -e a-law -t raw '" + file + "' synth 1 sine 425 pad 0 4 repeat 5";
    if (system(cmd.c_str()) != 0) {
      state.SkipWithError("sox failed");
      return;
    }
  }
  if (rig.Office("analog_number 0 " + number + " " + (sox ? "silence" : tone)) != "ok") {
    state.SkipWithError("office refused the tone");
    return;
  }
  double ms = 0;
  int error = 0;
  for (auto _ : state) {
    if (!rig.Measure(number, nominal, file, &ms, &error)) {
      state.SkipWithError("not measured");
      return;
    }
  }
  state.counters["tone_to_result_ms"] = ms;
  state.counters["max_error_ms"] = error;
}

BENCHMARK_CAPTURE(Cadence, office_250_250, "250,250", {250, 250}, false)->Arg(1)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(Cadence, office_400_200_400_2000, "400,200,400,2000", {400, 200, 400, 2000}, false)
    ->Arg(2)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(Cadence, office_1000_4000, "1000,4000", {1000, 4000}, false)->Arg(3)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(Cadence, sox_1000_4000, "", {1000, 4000}, true)->Arg(4)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
