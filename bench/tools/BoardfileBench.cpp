// Board files of E1 boards with two and eight links: read and written by
// Boardfile (construction reads the file, provide writes it) against the
// host's ZConfigReader reading the same file's sections, in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Boardfile.h"
#include "TestSupport.h"
#include "ZConfigReader.h"

namespace {

uint32_t Prepare(int links) {
  const uint32_t serial = 5000 + links;
  tarvo_test::WriteFile(Boardfile::Directory() + "/.keep", "");
  unlink((Boardfile::Directory() + "/" + std::to_string(serial) + ".zsw").c_str());
  Boardfile file(serial, links, std::vector<int32_t>(links, 30), zdtE1);
  file.provide();
  return serial;
}

void BM_BoardfileReadWrite(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  const uint32_t serial = Prepare(links);
  const std::vector<int32_t> channels(links, 30);
  for (auto _ : state) {
    Boardfile file(serial, links, channels, zdtE1);
    benchmark::DoNotOptimize(file.provide());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BoardfileRead(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  const uint32_t serial = Prepare(links);
  const std::vector<int32_t> channels(links, 30);
  for (auto _ : state) {
    Boardfile file(serial, links, channels, zdtE1);
    benchmark::DoNotOptimize(file.loaded);
  }
  state.SetItemsProcessed(state.iterations());
}

// The host's reading: the general section and every link's section.
void BM_HostConfigReader(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  const uint32_t serial = Prepare(links);
  const std::string path = Boardfile::Directory() + "/" + std::to_string(serial) + ".zsw";
  for (auto _ : state) {
    ZConfigReader general;
    general.LoadSection(path.c_str(), "Geral");
    for (int n = 0; n < links; ++n) {
      ZConfigReader link;
      link.LoadSection(path.c_str(), ("Link" + std::to_string(n)).c_str());
      benchmark::DoNotOptimize(link.GetIntDef("TempoFalha", 0));
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BoardfileReadWrite)->Arg(2)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoardfileRead)->Arg(2)->Arg(8)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HostConfigReader)->Arg(2)->Arg(8)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
