// Incoming SIP calls per second through the product: sipp's built-in uac
// (-d 0, -rtp_echo) calls the gateway of the API started in this process on
// emulated two-link E1 boards with four VoIP channels each (zboard-emu its
// own process), the application answering every EV_NEW_CALL; in the same
// run the same uac calls sipp's built-in uas. Each side runs at rising
// rates (calls per second) and reports the highest with no failed call;
// the gateway's also as its ratio to sipp's. TARVO_BENCH_CALLS sets the
// calls of a run (default 1000), TARVO_BENCH_BOARDS the boards (default 8).
#include <benchmark/benchmark.h>

#include <string>

#include "GatewayBenchRig.h"
#include "RtpTestNet.h"

namespace {

using gw_bench::Env;

const int kRates[] = {100, 200, 400, 800, 1600, 3200};

// The uac against host:5060 at each rate until one fails; the highest rate
// with every call completed (0: none).
int HighestRate(const char* host, int calls) {
  int best = 0;
  for (int rate : kRates) {
    rtp_test::Process uac("sipp -sn uac -s 1000 " + std::string(host) + ":5060 -i 127.0.0.2 -p 5070 -mp 6000 -m " +
                          std::to_string(calls) + " -r " + std::to_string(rate) +
                          " -d 0 -rtp_echo -nostdin -timeout " + std::to_string(calls / rate + 60) +
                          " -timeout_error >/dev/null 2>&1");
    if (uac.Wait((calls / rate + 120) * 1000) != 0) break;
    best = rate;
  }
  return best;
}

int gSippRate = 0;

void SippToSipp(benchmark::State& state) {
  rtp_test::Process uas("sipp -sn uas -i 127.0.0.3 -p 5060 -mp 7000 -rtp_echo -nostdin >/dev/null 2>&1");
  if (!rtp_test::WaitForUdpPort(5060)) {
    state.SkipWithError("sipp uas did not start");
    return;
  }
  for (auto _ : state) gSippRate = HighestRate("127.0.0.3", Env("TARVO_BENCH_CALLS", 1000));
  state.counters["max_cps"] = gSippRate;
}

void Gateway(benchmark::State& state) {
  gw_bench::Rig rig;
  const std::string error = rig.Begin(Env("TARVO_BENCH_BOARDS", 8), gw_bench::Answer);
  if (!error.empty()) {
    state.SkipWithError(("the boards or the gateway did not start: " + error).c_str());
    return;
  }
  int rate = 0;
  for (auto _ : state) rate = HighestRate("127.0.0.1", Env("TARVO_BENCH_CALLS", 1000));
  state.counters["max_cps"] = rate;
  if (gSippRate > 0) state.counters["ratio_to_sipp"] = (double)rate / gSippRate;
  state.counters["answer_failures"] = gw_bench::AnswerFailures().load();
}

BENCHMARK(SippToSipp)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(Gateway)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
