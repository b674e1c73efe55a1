// Cost of log lines: filtered trace lines (no lock, no allocation) and
// written lines from several threads into one file or one file each.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <new>
#include <string>

#include "TestSupport.h"
#include "ZLogger.h"

// Every allocation of the program is counted.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Measures what a log call costs when its line is filtered out and when it is written, by one
// thread or several. The replaced operator new keeps a process-wide count, from which the filtered
// case reports allocations per call. Each benchmark runs Setup before building its logger, so the
// settings file is already there.
std::atomic<long> gAllocations{0};
}

void* operator new(size_t n) {
  ++gAllocations;
  // malloc(0) may return null, which would be taken for a lack of memory, so one byte is asked
  // for.
  if (void* p = malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }

namespace {

void Setup() {
  // A static's initializer runs once even when several benchmark threads arrive together; the
  // others wait until the file is written.
  static bool done = [] {
    tarvo_test::WriteFile(tarvo_test::RootPath("/etc/tarvo/config/zlog.cfg"),
                          "[ZLogger]\nValue=false\nFullLog=false\n[Q9R]\nValue=false\n"
                          "[ISDN]\nValue=true\nLapd=true\nQ931=true\n");
    return true;
  }();
  (void)done;
}

void BM_InactiveTrace(benchmark::State& state) {
  Setup();
  static ZLogger log(zlsQ9R, zlqCallControl, "BENCH", "inactive", 16);
  // Read after the logger is built, so its own allocations stay out of the figure.
  long before = gAllocations.load();
  int i = 0;
  for (auto _ : state) log.LogChannel(zllTrace, 0, 1, "filtered %d", ++i);
  state.counters["allocs/call"] =
      benchmark::Counter((double)(gAllocations.load() - before) / (double)state.iterations());
}
BENCHMARK(BM_InactiveTrace);

void BM_ActiveLineOneFile(benchmark::State& state) {
  Setup();
  // Being static, one logger serves all the threads.
  static ZLogger log(zlsISDN, zliLapd, "BENCH", "shared", 16);
  int i = 0;
  for (auto _ : state) log.LogChannel(zllTrace, 0, 1, "line %d of a busy channel", ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ActiveLineOneFile)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_ActiveLineOwnFile(benchmark::State& state) {
  Setup();
  // The thread index keeps the names apart: own0, own1 and so on.
  std::string name = "own" + std::to_string(state.thread_index());
  ZLogger log(zlsISDN, zliLapd, "BENCH", name.c_str(), 16);
  int i = 0;
  for (auto _ : state) log.LogChannel(zllTrace, 0, 1, "line %d of a busy channel", ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ActiveLineOwnFile)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
