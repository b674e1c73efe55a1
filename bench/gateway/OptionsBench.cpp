// OPTIONS transactions per second: sipp sends OPTIONS with 20 transactions
// outstanding to the gateway plug-in, loaded by gwhost in its own process
// (its message log on); in the same run the same sipp client against a sipp
// scenario answering OPTIONS. A run counts only when every
// transaction was answered (sipp's exit status 0). Reports transactions per
// second, the server's CPU per transaction and the ratio to sipp's.
// TARVO_BENCH_OPTIONS sets the transactions of a run (default 5000).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "RtpTestNet.h"

namespace {

int Transactions() {
  const char* n = getenv("TARVO_BENCH_OPTIONS");
  return n && atoi(n) > 0 ? atoi(n) : 5000;
}

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + t.tv_nsec / 1e9;
}

// A server process: its standard input a pipe (closed to stop it).
class Server {
 public:
  explicit Server(const std::string& command) {
    int fds[2];
    if (pipe(fds) != 0) return;
    mPid = fork();
    if (mPid == 0) {
      dup2(fds[0], 0);
      close(fds[1]);
      execl("/bin/sh", "sh", "-c", ("exec " + command + " >/dev/null 2>&1").c_str(), (char*)nullptr);
      _exit(127);
    }
    close(fds[0]);
    mInput = fds[1];
  }
  ~Server() {
    if (mInput >= 0) close(mInput);
    if (mPid > 0) {
      const double end = Now() + 10;
      int status;
      while (waitpid(mPid, &status, WNOHANG) == 0) {
        if (Now() > end) {
          kill(mPid, SIGKILL);
          waitpid(mPid, &status, 0);
          break;
        }
        usleep(10000);
      }
    }
  }
  // User and system CPU seconds so far.
  double Cpu() const {
    std::ifstream in("/proc/" + std::to_string(mPid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i)
      if (i == 14 || i == 15) ticks += atof(f.c_str());
    return ticks / sysconf(_SC_CLK_TCK);
  }

 private:
  int mPid = -1;
  int mInput = -1;
};

std::string Scenario(const char* name) { return std::string(TARVO_SCENARIO_DIR) + "/" + name; }

// Runs the OPTIONS client against host:5060 while server serves.
void Measure(benchmark::State& state, const Server& server, const char* host) {
  const int n = Transactions();
  for (auto _ : state) {
    const double cpu = server.Cpu(), start = Now();
    rtp_test::Process sipp("sipp -sf " + Scenario("options_uac.xml") + " " + host +
                           ":5060 -i 127.0.0.2 -p 5060 -m " + std::to_string(n) +
                           " -r 1000000 -l 20 -nostdin -timeout 120 -timeout_error >/dev/null 2>&1");
    const int status = sipp.Wait(180000);
    const double wall = Now() - start, used = server.Cpu() - cpu;
    if (status != 0) {
      state.SkipWithError("some OPTIONS were not answered");
      return;
    }
    state.counters["tps"] = n / wall;
    state.counters["server_cpu_us_per_tx"] = used * 1e6 / n;
    state.SetIterationTime(wall);
  }
}

double gSippTps = 0;

void Report(benchmark::State& state, bool isSipp) {
  const double tps = state.counters["tps"];
  if (isSipp) gSippTps = tps;
  if (!isSipp && gSippTps > 0) state.counters["ratio_to_sipp"] = tps / gSippTps;
}

void SippAnswers(benchmark::State& state) {
  Server server("sipp -sf " + Scenario("options_uas.xml") + " -i 127.0.0.3 -p 5060 -nostdin");
  if (!rtp_test::WaitForUdpPort(5060)) {
    state.SkipWithError("sipp did not start");
    return;
  }
  Measure(state, server, "127.0.0.3");
  Report(state, true);
}

void Gateway(benchmark::State& state) {
  Server server(std::string(TARVO_GWHOST) + " -i 127.0.0.1 -p 5060");
  if (!rtp_test::WaitForUdpPort(5060)) {
    state.SkipWithError("gwhost did not start");
    return;
  }
  Measure(state, server, "127.0.0.1");
  Report(state, false);
}

BENCHMARK(SippAnswers)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Gateway)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
