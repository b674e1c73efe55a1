// The logging reload as q9rlogconfig sends it: from the request to the
// last of 1, 4 or 16 waiting processes having reloaded "zlog.cfg" (each
// host reports right after its filter has loaded; its checkpoint follows),
// each request sent once every process waits again.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "ZLogger.h"

namespace {

void Reload(benchmark::State& state) {
  tarvo_test::WriteFile(tarvo_test::RootPath("/usr/lib/libq9r.so"), "");
  tarvo_test::WriteFile(tarvo_test::RootPath("/etc/tarvo/config/zlog.cfg"), "[R2]\nValue=true\n");
  std::vector<std::unique_ptr<tarvo_test::Child>> hosts;
  for (int i = 0; i < state.range(0); ++i)
    hosts.emplace_back(new tarvo_test::Child({tarvo_test::BuildProgram("logreload-host"), "log"}));
  // Each reload thread's first wait is 5 s.
  for (auto& host : hosts)
    if (!host->WaitForOutput("listening", 60000)) abort();
  // Every request, and the end, wait until all processes wait again.
  const int set = semget(ftok(tarvo_test::RootPath("/usr/lib/libq9r.so").c_str(), 55), 1, 0);
  if (set < 0) abort();
  auto allWaiting = [&] {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         semctl(set, 0, GETZCNT) < state.range(0);) {
      if (std::chrono::steady_clock::now() > until) {
        fprintf(stderr, "%d of %d processes waiting\n", semctl(set, 0, GETZCNT), static_cast<int>(state.range(0)));
        abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  int reloads = 0;
  for (auto _ : state) {
    state.PauseTiming();
    allWaiting();
    state.ResumeTiming();
    ++reloads;
    if (ZLogger::SendReloadRequest(nullptr) != ZLogger::zrrSent) abort();
    const std::string line = "reloaded " + std::to_string(reloads) + "\n";
    for (auto& host : hosts)
      if (!host->WaitForOutput(line, 60000)) {
        fprintf(stderr, "no %s", line.c_str());
        abort();
      }
  }
  allWaiting();
  // All end at once: the end of the process that last raised the set wakes
  // the others (the undo of its raise), and one killed during that reload
  // would leave the reload mutex held for the next run.
  for (auto& host : hosts) host->Kill(SIGKILL);
  state.counters["processes"] = static_cast<double>(state.range(0));
}
BENCHMARK(Reload)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
