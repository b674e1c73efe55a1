// Cost of one mailbox exchange (idle and with a full event block), event
// latency from the board to the callback per thread model with 1 and 8
// boards, and the idle CPU time of the host per board.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>

#include "StartupFixture.h"
#include "ZHostSystem.h"

using namespace startup_test;

namespace {

// The fixtures' set-up and tear-down outside a gtest run.
class Rig : public StartupTest {
 public:
  Rig() { SetUp(); }
  ~Rig() override { TearDown(); }
  void TestBody() override {}
  using StartupTest::Build;
  using StartupTest::Dev;
  using StartupTest::Seize;
  using StartupTest::Start;
  Boards& Emu() { return *emu; }
};

class ExchangeRig : public CoreTest {
 public:
  ExchangeRig() { SetUp(); }
  ~ExchangeRig() override { TearDown(); }
  void TestBody() override {}
  using CoreTest::Exchange;
  DirectEmulator& Emu() { return *emu; }
  TestDevice& Device() { return *device; }
};

void BM_ExchangeIdle(benchmark::State& state) {
  ExchangeRig rig;
  for (auto _ : state) benchmark::DoNotOptimize(rig.Exchange(0));
}
BENCHMARK(BM_ExchangeIdle);

// Each exchange carries an event block filled with channel reports.
void BM_ExchangeFullBlock(benchmark::State& state) {
  ExchangeRig rig;
  // Reports are held until the DSP's first non-empty command block.
  const uint8_t request = 0x23;
  rig.Device().SendRawCommand(0, &request, 1);
  rig.Exchange(0);
  const int reports = 35;  // 35 five-byte reports fill the 180-byte block
  for (auto _ : state) {
    state.PauseTiming();
    rig.Emu().Mailbox([&](zemu::MailboxEngine& m) {
      for (int i = 0; i < reports; ++i) m.Report(0, {0x86, static_cast<uint8_t>(1 + i % 30), 1, 2, 3});
    });
    state.ResumeTiming();
    benchmark::DoNotOptimize(rig.Exchange(0));
    state.PauseTiming();
    rig.Device().Intf(0)->Ring().Clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExchangeFullBlock);

void BM_EventLatency(benchmark::State& state) {
  const int type = static_cast<int>(state.range(0));
  const int boards = static_cast<int>(state.range(1));
  std::vector<double> ms;
  for (auto _ : state) {
    Rig rig;
    WriteDescriptor("zbench.dat", type, "");
    std::string text;
    for (int b = 0; b < boards; ++b) text += Board(b, "9030", true, 100 + b);
    rig.Build(text);
    for (int b = 0; b < boards; ++b) rig.Start(b, "zbench.dat");
    for (int round = 0; round < 16; ++round) {
      for (int b = 0; b < boards; ++b) {
        const auto sent = std::chrono::steady_clock::now();
        rig.Seize(rig.Dev(b), round);
        std::vector<Arrival> got = WaitArrivals(1, 5000);
        if (!got.empty())
          ms.push_back(std::chrono::duration<double, std::milli>(got[0].at - sent).count());
      }
    }
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
}
BENCHMARK(BM_EventLatency)
    ->ArgsProduct({{zctInterrupt, zctPolling, zctDevicePolling}, {1, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU share of the host process while idle (the emulator answers in the
// same process through the direct port and is included).
void BM_IdleCpu(benchmark::State& state) {
  const int type = static_cast<int>(state.range(0));
  const int boards = static_cast<int>(state.range(1));
  for (auto _ : state) {
    Rig rig;
    WriteDescriptor("zbench.dat", type, "");
    std::string text;
    for (int b = 0; b < boards; ++b) text += Board(b, "9030", true, 100 + b);
    rig.Build(text);
    for (int b = 0; b < boards; ++b) rig.Start(b, "zbench.dat");
    const double cpu = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    ZHostSystem::Delay(1000);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["cpu_pct_per_board"] = 100.0 * (CpuSeconds() - cpu) / wall / boards;
  }
}
BENCHMARK(BM_IdleCpu)
    ->ArgsProduct({{zctInterrupt, zctPolling, zctDevicePolling}, {1, 8}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
