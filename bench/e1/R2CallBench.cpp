// R2 calls on one cabled link pair of two emulated E1 boards: set-up and
// clear-down rate with all 30 channels of the link busy, and the latency
// of a board event to the application's callback under that load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "E1BenchRig.h"

namespace {

const int kChannels = 30;  // link 0 of each board

using e1_bench::Rig;
using e1_bench::Seen;
bool OneCall(int ch) { return e1_bench::R2Call(ch); }

Rig* gRig = nullptr;

// Each iteration: a call on every channel of the link at once.
void BM_CallsWithThirtyChannelsBusy(benchmark::State& state) {
  std::atomic<int> failed(0);
  for (auto _ : state) {
    std::vector<std::thread> t;
    for (int ch = 0; ch < kChannels; ++ch)
      t.emplace_back([ch, &failed] {
        if (!OneCall(ch)) ++failed;
      });
    for (std::thread& x : t) x.join();
  }
  state.SetItemsProcessed(state.iterations() * kChannels);
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kChannels), benchmark::Counter::kIsRate);
  if (failed.load()) state.SkipWithError("a call did not complete");
}
BENCHMARK(BM_CallsWithThirtyChannelsBusy)->Unit(benchmark::kMillisecond)->UseRealTime();

// Board-to-callback latency of a metering pulse on link 1 while every
// channel of link 0 keeps placing and clearing calls.
void BM_EventLatencyUnderLoad(benchmark::State& state) {
  const bool load = state.range(0) != 0;
  std::atomic<bool> stop(false);
  std::atomic<int> failed(0), calls(0);
  std::vector<std::thread> t;
  if (load)
    for (int ch = 0; ch < kChannels; ++ch)
      t.emplace_back([ch, &stop, &failed, &calls] {
        while (!stop.load())
          if (OneCall(ch))
            ++calls;
          else
            ++failed;
      });
  const int meter = 30;  // board 0, link 1, first timeslot
  const std::string line = "meter 0 " + std::to_string(meter + 1);
  std::vector<double> samples;
  for (auto _ : state) {
    const int n = Seen().Get(0, meter, EV_BILLING_PULSE);
    const auto start = std::chrono::steady_clock::now();
    if (gRig->Control(line) != "ok" || !Seen().WaitFor(0, meter, EV_BILLING_PULSE, n + 1, 10000)) {
      state.SkipWithError("no metering pulse");
      break;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    samples.push_back(s);
  }
  stop.store(true);
  for (std::thread& x : t) x.join();
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    state.counters["p50_ms"] = samples[samples.size() / 2] * 1000;
    state.counters["max_ms"] = samples.back() * 1000;
  }
  state.counters["calls"] = calls.load();
  if (failed.load()) state.SkipWithError("a background call did not complete");
}
BENCHMARK(BM_EventLatencyUnderLoad)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Rig rig;
  if (!rig.Begin()) {
    fprintf(stderr, "the emulated boards did not start\n");
    return 1;
  }
  gRig = &rig;
  benchmark::RunSpecifiedBenchmarks();
  gRig = nullptr;
  benchmark::Shutdown();
  return 0;
}
