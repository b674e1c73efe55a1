// SIP call capacity through the product: sipp's built-in uac places
// zero-length calls (-d 0) as fast as it can with 30 in flight to the
// gateway of the API started in this process on an emulated E1/IP gateway
// board (emu/examples/e1gw-sip.conf, its 30 VoIP channels; zboard-emu its
// own process), the application answering every EV_NEW_CALL; in the same
// run the same uac calls sipp's built-in uas. Each reports its completed
// calls per second of the uac's run and its failed calls; the gateway's
// rate also as its ratio to sipp's. TARVO_BENCH_CALLS sets the calls of a
// run (default 20000; the suite's smoke run 200).
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <chrono>
#include <sstream>
#include <string>

#include "GatewayBenchRig.h"
#include "RtpTestNet.h"

namespace {

using gw_bench::Env;

const int kInFlight = 30;
int gCalls = 20000;

struct Outcome {
  double callsPerSecond = 0;
  long successful = -1, failed = -1;
};

// The last line's cumulative successful and failed calls of sipp's
// statistics file.
bool ReadCounts(const std::string& path, long* successful, long* failed) {
  std::istringstream in(tarvo_test::FileExists(path) ? tarvo_test::ReadFile(path) : "");
  std::string header, line, last;
  if (!std::getline(in, header)) return false;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  auto column = [](const std::string& text, int index) {
    std::istringstream fields(text);
    std::string field;
    for (int i = 0; std::getline(fields, field, ';'); ++i)
      if (i == index) return field;
    return std::string();
  };
  int ok = -1, bad = -1;
  std::istringstream names(header);
  std::string name;
  for (int i = 0; std::getline(names, name, ';'); ++i) {
    if (name == "SuccessfulCall(C)") ok = i;
    if (name == "FailedCall(C)") bad = i;
  }
  if (ok < 0 || bad < 0 || last.empty()) return false;
  *successful = atol(column(last, ok).c_str());
  *failed = atol(column(last, bad).c_str());
  return true;
}

// The uac's run of gCalls calls against host:5060.
Outcome Run(const char* host, const char* tag) {
  const std::string stats = tarvo_test::RootPath(std::string("/tmp/sipp-") + tag + ".csv");
  remove(stats.c_str());
  const int limit = gCalls / 100 + 60;
  const auto t0 = std::chrono::steady_clock::now();
  rtp_test::Process uac("sipp -sn uac -s 1000 " + std::string(host) + ":5060 -i 127.0.0.2 -p 5070 -mp 6000 -m " +
                        std::to_string(gCalls) + " -l " + std::to_string(kInFlight) +
                        " -r 100000 -d 0 -rtp_echo -nostdin -trace_stat -stf " + stats + " -fd 3600 -timeout " +
                        std::to_string(limit) + " -timeout_error >/dev/null 2>&1");
  uac.Wait((limit + 60) * 1000);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  Outcome o;
  if (ReadCounts(stats, &o.successful, &o.failed) && seconds > 0) o.callsPerSecond = o.successful / seconds;
  return o;
}

double gSippRate = 0;

void Report(benchmark::State& state, const Outcome& o) {
  state.counters["calls_per_s"] = o.callsPerSecond;
  state.counters["successful"] = static_cast<double>(o.successful);
  state.counters["failed"] = static_cast<double>(o.failed < 0 ? gCalls : o.failed);
  if (o.successful < 0) state.SkipWithError("no statistics from sipp");
}

void SippToSipp(benchmark::State& state) {
  rtp_test::Process uas("sipp -sn uas -i 127.0.0.3 -p 5060 -mp 7000 -rtp_echo -nostdin >/dev/null 2>&1");
  if (!rtp_test::WaitForUdpPort(5060)) {
    state.SkipWithError("sipp uas did not start");
    return;
  }
  Outcome o;
  for (auto _ : state) o = Run("127.0.0.3", "sipp");
  gSippRate = o.callsPerSecond;
  Report(state, o);
}

void Gateway(benchmark::State& state) {
  gw_bench::Rig rig;
  const std::string error = rig.BeginGatewayBoard(gw_bench::Answer);
  if (!error.empty()) {
    state.SkipWithError(("the boards or the gateway did not start: " + error).c_str());
    return;
  }
  Outcome o;
  for (auto _ : state) o = Run("127.0.0.1", "gateway");
  Report(state, o);
  if (gSippRate > 0) state.counters["ratio_to_sipp"] = o.callsPerSecond / gSippRate;
  state.counters["answer_failures"] = gw_bench::AnswerFailures().load();
}

BENCHMARK(SippToSipp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(Gateway)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--benchmark_min_time=", 0) == 0 && atof(a.c_str() + 21) < 1) smoke = true;
  }
  gCalls = Env("TARVO_BENCH_CALLS", smoke ? 200 : 20000);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
