// Hold and resume re-INVITE transactions per second: sipp's uac
// (scenarios/reinvite_uac.xml) places 30 calls at once to the gateway of
// the API on emulated boards (zboard-emu its own process, the application
// answering each call), holds (c=0.0.0.0, sendonly) and resumes each call
// TARVO_BENCH_ROUNDS times (default 2) and hangs up; every re-INVITE gets
// the gateway a new media session and so the next RTP port of its pool.
// In the same run the same uac runs against sipp's uas answering the same
// way (scenarios/reinvite_uas.xml). Reported: the re-INVITE transactions a
// second of each (the 30 set-ups and hang-ups within the time) and the
// gateway's ratio to sipp's; a run with a failed call reports 0.
#include <benchmark/benchmark.h>

#include <stdio.h>

#include <chrono>
#include <string>

#include "GatewayBenchRig.h"
#include "RtpTestNet.h"

namespace {

const int kCalls = 30;

std::string Scenario(const char* name) {
  return tarvo_test::SourcePath(std::string("bench/gateway/scenarios/") + name);
}

// Re-INVITE transactions a second of the uac against host:5060; 0 when a
// call failed.
double TransactionsPerSecond(const char* host, int rounds) {
  std::string text = tarvo_test::ReadFile(Scenario("reinvite_uac.xml"));
  const std::string key = "[rounds]";
  for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), std::to_string(rounds));
  const std::string scenario = rtp_test::TmpPath("reinvite_uac.xml");
  tarvo_test::WriteFile(scenario, text);
  const auto start = std::chrono::steady_clock::now();
  rtp_test::Process uac("sipp -sf " + scenario + " -s 1000 " + host + ":5060 -i 127.0.0.2 -p 5070 -mp 6000 -m " +
                        std::to_string(kCalls) + " -l " + std::to_string(kCalls) +
                        " -r 1000 -nostdin -timeout 300 -timeout_error -trace_err -error_file " +
                        rtp_test::TmpPath("reinvite.err") + " >/dev/null 2>&1");
  if (uac.Wait(360000) != 0) {
    fprintf(stderr, "%s\n", tarvo_test::ReadFile(rtp_test::TmpPath("reinvite.err")).c_str());
    return 0;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return 2.0 * rounds * kCalls / seconds;
}

double gSippRate = 0;

void SippToSipp(benchmark::State& state) {
  rtp_test::Process uas("sipp -sf " + Scenario("reinvite_uas.xml") +
                        " -i 127.0.0.3 -p 5060 -mp 7000 -nostdin >/dev/null 2>&1");
  if (!rtp_test::WaitForUdpPort(5060)) {
    state.SkipWithError("sipp uas did not start");
    return;
  }
  for (auto _ : state) gSippRate = TransactionsPerSecond("127.0.0.3", gw_bench::Env("TARVO_BENCH_ROUNDS", 2));
  state.counters["reinvites_per_s"] = gSippRate;
}

void Gateway(benchmark::State& state) {
  gw_bench::Rig rig;
  const std::string error = rig.Begin(8, gw_bench::Answer);
  if (!error.empty()) {
    state.SkipWithError(("the boards or the gateway did not start: " + error).c_str());
    return;
  }
  double rate = 0;
  for (auto _ : state) rate = TransactionsPerSecond("127.0.0.1", gw_bench::Env("TARVO_BENCH_ROUNDS", 2));
  state.counters["reinvites_per_s"] = rate;
  if (gSippRate > 0) state.counters["ratio_to_sipp"] = rate / gSippRate;
  state.counters["answer_failures"] = gw_bench::AnswerFailures().load();
}

BENCHMARK(SippToSipp)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(Gateway)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
