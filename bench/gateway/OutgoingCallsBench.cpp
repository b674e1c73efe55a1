// Outgoing SIP calls per second through the product: an application places
// CM_MAKE_CALL to 2000@127.0.0.2 on every free VoIP channel of emulated
// two-link E1 boards (four VoIP channels each, zboard-emu its own process)
// at a fixed rate and hangs up at EV_CONNECT; the far end is sipp's
// built-in uas (-rtp_echo). In the same run sipp's built-in uac calls the
// same uas with the same work (-d 0). Both again with a 407 on every INVITE
// (scenarios challenged_uas.xml / challenged_uac.xml), the gateway answering
// it with the digest of 1000's credentials. Each side runs at rising rates
// and reports the highest with every call completed; the gateway's also as
// its ratio to sipp's. A gateway call fails on EV_CALL_FAIL, a refused
// command, or when no channel is free within a second of its time.
// TARVO_BENCH_CALLS sets the calls of a run (default 200),
// TARVO_BENCH_BOARDS the boards (default 8), TARVO_BENCH_RATES the rates
// (comma-separated, default 100,400: the smoke run).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GatewayBenchRig.h"
#include "RtpTestNet.h"

namespace {

using gw_bench::Env;
using Clock = std::chrono::steady_clock;

const int kFirstVoIP = 60, kVoIPChannels = 4;

std::string Scenario(const char* name) {
  return tarvo_test::SourcePath(std::string("ZVoIP/ZGw/tests/scenarios/") + name);
}

std::vector<int> Rates() {
  const char* text = getenv("TARVO_BENCH_RATES");
  std::vector<int> out;
  std::istringstream in(text && text[0] ? text : "100,400");
  for (std::string item; std::getline(in, item, ',');)
    if (atoi(item.c_str()) > 0) out.push_back(atoi(item.c_str()));
  return out;
}

// The application's view of the channels: busy from its CM_MAKE_CALL to
// EV_CHANNEL_FREE.
struct Channels {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> busy;
  int inUse = 0;
  std::atomic<int> connected{0}, failed{0}, registered{0}, placed{0};
};
Channels gChannels;
int gBoards = 0;

int Index(int device, int object) {
  const int v = object - kFirstVoIP;
  return device >= 0 && device < gBoards && v >= 0 && v < kVoIPChannels ? device * kVoIPChannels + v : -1;
}

int OnEvent(int object, Q9R_EVENT* e) {
  switch (e->Code) {
    case EV_CONNECT: {
      ++gChannels.connected;
      Q9R_COMMAND c = {object, CM_DISCONNECT, nullptr};
      if (q9rSendCommand(e->DeviceId, &c) != 0) ++gChannels.failed;
      break;
    }
    case EV_CALL_FAIL:
      ++gChannels.failed;
      break;
    case EV_CHANNEL_FREE: {
      const int i = Index(e->DeviceId, object);
      if (i < 0) break;
      std::lock_guard<std::mutex> l(gChannels.mutex);
      if (gChannels.busy[i]) {
        gChannels.busy[i] = false;
        --gChannels.inUse;
        gChannels.changed.notify_all();
      }
      break;
    }
    case EV_SIP_REGISTER_INFO: {
      std::lock_guard<std::mutex> l(gChannels.mutex);
      gChannels.registered = e->AddInfo;
      gChannels.changed.notify_all();
      break;
    }
  }
  return 0;
}

// One run of calls at rate through the gateway; true when every call was
// placed in time and answered.
bool GatewayRun(int calls, int rate) {
  gChannels.connected = 0;
  gChannels.failed = 0;
  const Clock::time_point start = Clock::now();
  int placed = 0;
  for (; placed < calls && gChannels.failed == 0; ++placed) {
    const Clock::time_point due = start + std::chrono::microseconds(1000000LL * placed / rate);
    std::this_thread::sleep_until(due);
    int index = -1;
    {
      std::unique_lock<std::mutex> l(gChannels.mutex);
      if (!gChannels.changed.wait_until(l, due + std::chrono::seconds(1),
                                        [] { return gChannels.inUse < (int)gChannels.busy.size(); })) {
        ++gChannels.failed;
        break;
      }
      for (index = 0; gChannels.busy[index]; ++index) {
      }
      gChannels.busy[index] = true;
      ++gChannels.inUse;
    }
    char params[] = "dest_addr=2000 orig_addr=1000 network_dest_addr=127.0.0.2";
    Q9R_COMMAND c = {kFirstVoIP + index % kVoIPChannels, CM_MAKE_CALL, params};
    ++gChannels.placed;
    if (q9rSendCommand(index / kVoIPChannels, &c) != 0) {
      ++gChannels.failed;
      std::lock_guard<std::mutex> l(gChannels.mutex);
      gChannels.busy[index] = false;
      --gChannels.inUse;
    }
  }
  // Every channel free again before the next run.
  std::unique_lock<std::mutex> l(gChannels.mutex);
  const bool idle = gChannels.changed.wait_for(l, std::chrono::seconds(60), [] { return gChannels.inUse == 0; });
  return idle && placed == calls && gChannels.failed == 0 && gChannels.connected == calls;
}

// sipp's uac (built-in, or the scenario) from 127.0.0.3 to the uas at
// 127.0.0.2; true when every call completed.
bool SippRun(const std::string& scenario, int calls, int rate) {
  rtp_test::Process uac("exec sipp " + (scenario.empty() ? std::string("-sn uac") : "-sf " + scenario) +
                        " -s 2000 127.0.0.2:5060 -i 127.0.0.3 -p 5070 -mp 6000 -m " + std::to_string(calls) +
                        " -r " + std::to_string(rate) + " -d 0 -nostdin -timeout " + std::to_string(calls / rate + 15) +
                        " -timeout_error >/dev/null 2>&1");
  return uac.Wait((calls / rate + 120) * 1000) == 0;
}

// True once sipp has bound 127.0.0.2:5060 (the gateway has 127.0.0.1:5060).
bool UasBound() {
  for (int waited = 0; waited < 60000; waited += 10) {
    if (tarvo_test::ReadFile("/proc/net/udp").find(" 0200007F:13C4 ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The far end for a variant: sipp's uas at 127.0.0.2:5060, the built-in one
// or the challenging scenario.
std::unique_ptr<rtp_test::Process> StartUas(bool challenged) {
  const std::string scenario = challenged ? "-sf " + Scenario("challenged_uas.xml") : "-sn uas";
  std::unique_ptr<rtp_test::Process> uas(new rtp_test::Process(
      "exec sipp " + scenario + " -i 127.0.0.2 -p 5060 -mp 7000 -rtp_echo -nostdin >/dev/null 2>&1"));
  return UasBound() ? std::move(uas) : nullptr;
}

template <typename Run>
int HighestRate(Run run) {
  const int calls = Env("TARVO_BENCH_CALLS", 200);
  int best = 0;
  for (int rate : Rates()) {
    if (!run(calls, rate)) break;
    best = rate;
  }
  return best;
}

int gSippRate[2];

void SippToSipp(benchmark::State& state) {
  const bool challenged = state.range(0) != 0;
  auto uas = StartUas(challenged);
  if (!uas) {
    state.SkipWithError("sipp uas did not start");
    return;
  }
  const std::string scenario = challenged ? Scenario("challenged_uac.xml") : "";
  for (auto _ : state)
    gSippRate[challenged] = HighestRate([&](int calls, int rate) { return SippRun(scenario, calls, rate); });
  state.counters["max_cps"] = gSippRate[challenged];
}

// The boards and the gateway, started once for both variants (the gateway
// is not started again in one process).
std::unique_ptr<gw_bench::Rig> gRig;
std::string gRigError;

bool StartRig() {
  if (gRig || !gRigError.empty()) return gRigError.empty();
  gBoards = Env("TARVO_BENCH_BOARDS", 8);
  gChannels.busy.assign(gBoards * kVoIPChannels, false);
  gRig.reset(new gw_bench::Rig);
  gRigError = gRig->Begin(gBoards, OnEvent);
  if (!gRigError.empty()) return false;
  // 1000's credentials for any domain, for the digest.
  char credentials[] = "user=1000 password=s3cret!";
  Q9R_COMMAND c = {0, CM_SIP_REGISTER, credentials};
  if (q9rSendCommand(0, &c) == 0) {
    std::unique_lock<std::mutex> l(gChannels.mutex);
    gChannels.changed.wait_for(l, std::chrono::seconds(60), [] { return gChannels.registered != 0; });
  }
  if (gChannels.registered != 200) gRigError = "the credentials were not taken";
  return gRigError.empty();
}

void Gateway(benchmark::State& state) {
  const bool challenged = state.range(0) != 0;
  auto uas = StartUas(challenged);
  if (!uas) {
    state.SkipWithError("sipp uas did not start");
    return;
  }
  if (!StartRig()) {
    state.SkipWithError(("the boards or the gateway did not start: " + gRigError).c_str());
    return;
  }
  const double cpuBefore = tarvo_test::CpuSeconds();
  gChannels.placed = 0;
  int rate = 0;
  for (auto _ : state) rate = HighestRate(GatewayRun);
  state.counters["max_cps"] = rate;
  // CPU of the application, API and gateway (this process) per call placed.
  if (gChannels.placed > 0)
    state.counters["host_cpu_ms_per_call"] = 1000 * (tarvo_test::CpuSeconds() - cpuBefore) / gChannels.placed;
  if (gSippRate[challenged] > 0) state.counters["ratio_to_sipp"] = (double)rate / gSippRate[challenged];
  if (challenged) gRig.reset();
}

// Arg 1: a 407 on every INVITE.
BENCHMARK(SippToSipp)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(Gateway)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
