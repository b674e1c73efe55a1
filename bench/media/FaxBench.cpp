// Pages per CPU second of a ten-page transmission through the page
// conversion and the fax engine layer to a spandsp terminal in one process
// without pacing, beside two bare spandsp terminals sending the converted
// pages in the same run (ratio).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include "FaxPeers.h"

using namespace fax_test;

namespace {

const int kPages = 10;

double Cpu() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

faxapp_t* gOurs = nullptr;
int OnFax(int, int, int, int type, int) {
  if (type == FAXAPP_CALL_FINISHED) gOurs = nullptr;
  return 0;
}

void FaxTenPages(benchmark::State& state) {
  const std::string dir = "/tmp/tarvo-bench-fax-" + std::to_string(getpid());
  tarvo_test::WriteFile(dir + "/.keep", "");
  const std::string pages = LibtiffPages(dir + "/ten.tif", std::vector<uint32_t>(kPages, 1728), 1100);
  double ours = 0, bare = 0;
  int sentOurs = 0, sentBare = 0;
  for (auto _ : state) {
    double t = Cpu();
    gOurs = faxapp_transmit_init(0, 0, 9600, "1", pages.c_str(), nullptr, 0, OnFax);
    faxapp_unref(gOurs);
    Terminal rx(false, dir + "/rx1.tif", "2");
    Exchange(&gOurs, rx, 900);
    ours += Cpu() - t;
    sentOurs += static_cast<int>(ReadPages(dir + "/rx1.tif").size());
    // The same pages, already converted, between two bare terminals.
    state.PauseTiming();
    char a0[] = "tiffcp", a1[] = "-c", a2[] = "g3:1d:fill", a3[] = "-r", a4[] = "20000";
    std::string in = pages, out = dir + "/ten.g3";
    char* argv[] = {a0, a1, a2, a3, a4, &in[0], &out[0], nullptr};
    tiffcp_main(7, argv);
    state.ResumeTiming();
    t = Cpu();
    Terminal tx(true, out, "1"), rx2(false, dir + "/rx2.tif", "2");
    Exchange(tx, rx2, 900);
    bare += Cpu() - t;
    sentBare += static_cast<int>(ReadPages(dir + "/rx2.tif").size());
  }
  state.counters["pages_per_cpu_s"] = sentOurs / ours;
  state.counters["bare_pages_per_cpu_s"] = sentBare / bare;
  state.counters["ratio"] = (sentOurs / ours) / (sentBare / bare);
  audio_test::Shell("rm -rf " + dir);
}
BENCHMARK(FaxTenPages)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
