// Host CPU of call progress per 8 ms tick through the driver's socket seam,
// with zboard-emu as its own process as a user runs it: 60 answered R2
// calls between the two cabled E1 boards of the two-e1 example put 120
// lines in a call with call progress on, and the emulator's far ends play
// busy cadences (250/250 ms) into every line; its detector reports the
// tone changes and the host recognises the cadences (EV_CADENCE_RECOGNIZED
// on). The same calls without cadences give the figure without the
// recognition work.
//
// Flag of its own (before the benchmark library's): --cp_window_s=N, the
// measured window in seconds (default 5; 1 in the suite's smoke run, a
// --benchmark_min_time below 1 s).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "EmuBoards.h"

namespace {

using tarvo_test::Received;

const int kCalls = 60;  // every timeslot of both links of board 0
const int kTickMs = 8;
int gWindowSeconds = 5;

std::string Node(int device) { return device == 0 ? "zpci9030_0" : "zpex8311_0"; }

class Rig : public tarvo_test::EmuBoardsRig {
 public:

  // The example's cadences; both boards' links report every recognition.
  bool Begin() {
    tarvo_test::WriteFile(ConfigDir() + "zcp.cfg", tarvo_test::ReadFile(Example("zcp.cfg")));
    for (int serial : {4711, 4712}) {
      std::string text = tarvo_test::ReadFile(Example(std::to_string(serial) + ".zsw"));
      for (const char* link : {"[Link0]\n", "[Link1]\n"}) {
        const size_t at = text.find(link);
        if (at == std::string::npos) return false;
        text.insert(at + strlen(link), "HabilitaEventosDeCadencia=true\n");
      }
      BoardFile(serial, text);
    }
    const std::string error = Start();
    if (!error.empty()) {
      fprintf(stderr, "q9rStart: %s\n", error.c_str());
      return false;
    }
    return LinksUp() && Calls();
  }
  // Call progress on both ends of every call; all calls placed at once,
  // then answered.
  bool Calls() {
    for (int ch = 0; ch < kCalls; ++ch)
      for (int device = 0; device < 2; ++device)
        if (Send(device, ch, CM_ENABLE_CALL_PROGRESS) != 0) return false;
    for (int ch = 0; ch < kCalls; ++ch)
      if (Send(0, ch, CM_MAKE_CALL, "dest_addr=1234 orig_addr=5678") != 0) return false;
    for (int ch = 0; ch < kCalls; ++ch)
      if (Received().WaitFor(1, ch, EV_NEW_CALL).code != EV_NEW_CALL || Send(1, ch, CM_CONNECT) != 0) return false;
    for (int ch = 0; ch < kCalls; ++ch)
      if (Received().WaitFor(0, ch, EV_CONNECT).code != EV_CONNECT) return false;
    return true;
  }
  // Busy cadences into every line, the starts spread over a cadence
  // period so that the lines' tone changes fall in different ticks.
  bool Cadences() {
    for (int ch = 0; ch < kCalls; ++ch)
      for (int device = 0; device < 2; ++device) {
        if (Control("media_tone " + Node(device) + " " + std::to_string(ch) + " 425 -10 250,250 0") != "ok")
          return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500 * 1000 / (2 * kCalls)));
      }
    return true;
  }

  struct Window {
    double hostUsPerTick, emuPct, recognitionsPerS;
  };
  Window Measure() {
    const size_t mark = Received().Mark();
    const double host0 = tarvo_test::CpuSeconds(), emu0 = tarvo_test::CpuSeconds(EmuPid());
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(gWindowSeconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double host = tarvo_test::CpuSeconds() - host0, emu = tarvo_test::CpuSeconds(EmuPid()) - emu0;
    const std::vector<tarvo_test::Event> all = Received().All();
    int recognised = 0;
    for (size_t i = mark; i < all.size(); ++i) recognised += all[i].code == EV_CADENCE_RECOGNIZED;
    return {host * 1e6 / (wall * 1000 / kTickMs), 100 * emu / wall, recognised / wall};
  }
};

Rig* gRig = nullptr;

void BM_BusyCadencesInto120Lines(benchmark::State& state) {
  Rig::Window quiet{}, busy{};
  for (auto _ : state) {
    quiet = gRig->Measure();
    if (!gRig->Cadences()) {
      state.SkipWithError("media_tone refused");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // every line past its first cadence
    busy = gRig->Measure();
  }
  // Each of the 120 lines recognises its busy cadence about once a second.
  if (busy.recognitionsPerS < kCalls) state.SkipWithError("cadences not recognised on every line");
  state.counters["host_us_per_tick"] = busy.hostUsPerTick;
  state.counters["host_us_per_tick_no_cadences"] = quiet.hostUsPerTick;
  state.counters["recognition_us_per_tick"] = busy.hostUsPerTick - quiet.hostUsPerTick;
  state.counters["emu_pct"] = busy.emuPct;
  state.counters["emu_pct_no_cadences"] = quiet.emuPct;
  state.counters["recognitions_per_s"] = busy.recognitionsPerS;
  state.SetLabel("120 lines in R2 calls, busy cadences, through the socket seam");
}
BENCHMARK(BM_BusyCadencesInto120Lines)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  bool smoke = false, sized = false;
  for (int i = 0; i < argc; ++i) {
    const char* window = "--cp_window_s=", *minTime = "--benchmark_min_time=";
    if (strncmp(argv[i], window, strlen(window)) == 0) {
      gWindowSeconds = atoi(argv[i] + strlen(window));
      sized = true;
      continue;
    }
    smoke = smoke || (strncmp(argv[i], minTime, strlen(minTime)) == 0 && atof(argv[i] + strlen(minTime)) < 1);
    rest.push_back(argv[i]);
  }
  if (smoke && !sized) gWindowSeconds = 1;
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  Rig rig;
  if (!rig.Begin()) {
    fprintf(stderr, "the emulated boards or their calls did not start\n");
    return 1;
  }
  gRig = &rig;
  benchmark::RunSpecifiedBenchmarks();
  gRig = nullptr;
  benchmark::Shutdown();
  return 0;
}
