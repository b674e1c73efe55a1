// startTimer/stopTimer with many pending timers: cancelling is a lookup,
// not a search of the list.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "TimerManager.h"

namespace {

void Nothing(void*) {}

// Keeps exactly n timers pending, spread over one hour.
void Pending(int n) {
  static std::vector<unsigned long long> ids;
  static std::mt19937 random(7);
  TimerManager* tm = TimerManager::instance();
  tm->start();
  while ((int)ids.size() > n) {
    tm->stopTimer(ids.back());
    ids.pop_back();
  }
  while ((int)ids.size() < n) ids.push_back(tm->startTimer(1000000 + random() % 3600000, nullptr, Nothing));
}

// A timer due after every pending one, then cancelled.
void BM_StartStopLatest(benchmark::State& state) {
  Pending((int)state.range(0));
  TimerManager* tm = TimerManager::instance();
  for (auto _ : state) tm->stopTimer(tm->startTimer(5000000, nullptr, Nothing));
}
BENCHMARK(BM_StartStopLatest)->Arg(100)->Arg(1000)->Arg(10000);

// Cancelling only: the timers to cancel are made outside the timing.
void BM_StopTimer(benchmark::State& state) {
  Pending((int)state.range(0));
  TimerManager* tm = TimerManager::instance();
  std::vector<unsigned long long> batch;
  for (auto _ : state) {
    if (batch.empty()) {
      state.PauseTiming();
      for (int i = 0; i < 1000; ++i) batch.push_back(tm->startTimer(5000000 + i, nullptr, Nothing));
      state.ResumeTiming();
    }
    tm->stopTimer(batch.back());
    batch.pop_back();
  }
  for (unsigned long long id : batch) tm->stopTimer(id);
}
BENCHMARK(BM_StopTimer)->Arg(100)->Arg(1000)->Arg(10000);

// A timer at a random point among the pending ones (insertion walks from
// the tail), then cancelled.
void BM_StartStopRandom(benchmark::State& state) {
  Pending((int)state.range(0));
  TimerManager* tm = TimerManager::instance();
  std::mt19937 random(3);
  for (auto _ : state) tm->stopTimer(tm->startTimer(1000000 + random() % 3600000, nullptr, Nothing));
}
BENCHMARK(BM_StartStopRandom)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
