// The wizard's last step on 20 emulated two-link E1 boards: the answers
// applied and every board file written, against writing the same files
// alone in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "BoardInfo.h"
#include "BoardfileSave.h"
#include "ToolsKit.h"
#include "Wizard.h"

namespace {

const int kBoards = 20;

// The constructor's steps depend on each other: the emulator reads the config written just before
// it starts, and the device query waits for its ready line.
struct Installation {
  Installation() {
    tarvo_test::InstallToolLibraries();
    std::string text;
    for (int i = 0; i < kBoards; ++i) {
      // For i = 3 this gives node 3 in slot 3 with serial 1003 and two links of 30 channels.
      text += "[board]\nnode = zpci9030 " + std::to_string(i) + "\nbus = 2\nslot = " + std::to_string(i) +
              "\nserial = " + std::to_string(1000 + i) + "\nchannels = 30 30\n";
    }
    const std::string config = tarvo_test::RootPath("/boards.conf");
    tarvo_test::WriteFile(config, text);
    emulator.reset(new tarvo_test::Child({tarvo_test::BuildProgram("zboard-emu"), "--config", config}));
    if (!emulator->WaitForOutput("ready")) abort();
    // Any other count would change the work being timed, so the run ends here.
    if (!BoardInfo::queryDevices() || BoardInfo::getDeviceCount() != kBoards) abort();
    boards.discover();
  }
  // Declared before boards, so it is destroyed after them.
  std::unique_ptr<tarvo_test::Child> emulator;
  WizardBoards boards;
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ApplyAnswers(benchmark::State& state) {
  // Static because the library may call this function several times while settling the iteration
  // count; the emulator starts once, outside the timed part.
  static Installation installation;
  WizardBoards& boards = installation.boards;
  const Optional<signaling_type> signaling(sig_rdsi);
  double apply = 0, provide = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!apply_answers(boards, signaling, Optional<scene_type>(mix_scene)).empty()) {
      state.SkipWithError("a board file was not written");
      break;
    }
    const double once = Seconds(start);
    apply += once;
    // Only the apply time drives the iteration count; the plain write below reaches the report
    // through counters alone.
    state.SetIterationTime(once);
    start = std::chrono::steady_clock::now();
    if (!provide_all(boards.files).empty()) {
      state.SkipWithError("a board file was not written");
      break;
    }
    provide += Seconds(start);
  }
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["apply_ms"] = apply / n * 1e3;
    state.counters["provide_ms"] = provide / n * 1e3;
    // The iteration count cancels out, so the sums suffice: 0.6 s against 0.5 s gives 1.2.
    state.counters["ratio"] = provide > 0 ? apply / provide : 0;
  }
}
BENCHMARK(BM_ApplyAnswers)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
