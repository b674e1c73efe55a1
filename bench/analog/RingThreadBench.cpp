// One pass of the FXS ring thread over 16 emulated FXS boards of 30 lines,
// half of them ringing: time per line and heap allocations per pass (the
// pass must allocate nothing). The boards run in zboard-emu; the pass runs
// here, the program's own ring thread stopped so that it is the only one.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>

#include "EmuBoards.h"
#include "Q9RGlobals.h"
#include "ZDeviceList.h"
#include "ZFXSChannel.h"
#include "ZHostSystem.h"

namespace {

const int kBoards = 16, kLines = 30;

// Allocations of the thread that measures, while it measures.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
thread_local bool gCounting = false;
std::atomic<long> gAllocations{0};

}  // namespace

void* operator new(size_t n) {
  if (gCounting) ++gAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

std::string Boards() {
  std::string conf;
  for (int b = 0; b < kBoards; ++b)
    conf += "[board]\nnode = zpci9030 " + std::to_string(b) + "\nbus = 3\nslot = " + std::to_string(b + 1) +
            "\nchip = 9030\nserial = " + std::to_string(4741 + b) +
            "\nyear = 26\ntype = 10\nsubtype = 0\nrecord_version = 1\nboard_version = 3\nchannels = 15 15\n"
            "resources = 0\nregister = 0x30 0x00000010\nregister = 0x50 0x00000000\n"
            "register = 0x54 0x00000000\npci_register = 0x48 0x00000000\ndsps = 1 1\n\n";
  return conf;
}

class Rig : public tarvo_test::EmuBoardsRig {
 public:
  // The boards started, half of every board's lines rung, the ring thread
  // stopped; what failed, "" when all went well.
  std::string Begin() {
    for (int b = 0; b < kBoards; ++b) BoardFile(4741 + b, "");
    const auto begin = std::chrono::steady_clock::now();
    const std::string started = Start(Boards());
    if (!started.empty()) return "start: " + started;
    fprintf(stderr, "start-up of %d boards: %.1f s\n", kBoards,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (q9rGetDeviceCount() != kBoards) return std::to_string(q9rGetDeviceCount()) + " devices";
    ZFXSRingThread::Terminated.store(true);
    for (int b = 0; b < kBoards; ++b)
      for (int line = 0; line < kLines; line += 2) {
        const int r = Send(b, line, CM_MAKE_CALL, "ring_on=\"1000\" ring_off=\"4000\"");
        if (r != 0) return "ring " + std::to_string(b) + "/" + std::to_string(line) + ": " + std::to_string(r);
      }
    return "";
  }
};

bool gReady = false;

void BM_RingThreadPass(benchmark::State& state) {
  if (!gReady) {
    state.SkipWithError("the boards did not start");
    return;
  }
  ZDeviceList* list = Q9R::DeviceList.load();
  int counters[kBoards] = {};
  long allocations = 0;
  for (auto _ : state) {
    const long before = gAllocations.load();
    gCounting = true;
    ZFXSRingThread::Pass(list, counters, kBoards, ZHostSystem::GetTick());
    gCounting = false;
    allocations += gAllocations.load() - before;
  }
  const double lines = static_cast<double>(state.iterations()) * kBoards * kLines;
  state.SetItemsProcessed(static_cast<int64_t>(lines));
  state.counters["time_per_line"] = benchmark::Counter(lines, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_pass"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RingThreadPass)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Rig rig;
  const std::string failed = rig.Begin();
  gReady = failed.empty();
  if (!gReady) fprintf(stderr, "the emulated boards did not start: %s\n", failed.c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return gReady ? 0 : 1;
}
