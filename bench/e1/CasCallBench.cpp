// E1 LC (EL7, user R2) calls beside R2 Digital calls in the same run,
// through the socket seam with zboard-emu as its own process: link 0 of the
// two cabled E1 boards runs R2 Digital, link 1 E1 LC on both ends, with
// --link1=user-r2 user R2 ("R2 DTMF", the address as DTMF over the audio
// path) on both ends, or with --link1=el7 EL7 on board 0 against an
// open-CAS exchange on board 1 that the benchmark drives through the API.
// Each iteration places a call on every channel of the link at once (R2,
// user R2 and E1 LC: board 0 calls board 1, board 1 answers, board 0
// clears; EL7: the exchange rings, board 0 answers, the exchange clears,
// board 0 clears); the figures are calls per
// second, the answer's latency (from CM_CONNECT until the caller's
// EV_CONNECT, for EL7 until the exchange sees the answer) and the host's
// and the emulator's CPU per call, the host's also net of what the idle
// boards cost it in the same time. The E1 LC caller takes the seizure
// after TempoParaOcupacaoSemTom (1 s, no tones on the line), which bounds
// its rate; the net CPU per call is the comparable figure. The link-1 case
// also gives its figures as ratios to the R2 case run before it.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "E1BenchRig.h"

namespace {

using e1_bench::Counts;
using e1_bench::Rig;
using e1_bench::Seen;

const int kChannels = 30;
const int kLcFirst = 30;  // link 1

Rig* gRig = nullptr;
std::atomic<const char*> gFailure(nullptr);  // the step of a link-1 call that failed

bool Failed(const char* step) {
  gFailure.store(step);
  return false;
}

// One whole E1 LC call on channel ch of link 1: the seizure (0101) rings
// board 1; board 1 answers once board 0 took the seizure (an answer in
// Seizure is not an input there); board 0 clears, both free.
bool LcCall(int ch, double* answerMs) {
  Counts& s = Seen();
  const int calls = s.Get(1, ch, EV_NEW_CALL), seized = s.Get(0, ch, EV_SEIZE_SUCCESS);
  const int free0 = s.Get(0, ch, EV_CHANNEL_FREE), free1 = s.Get(1, ch, EV_CHANNEL_FREE);
  if (Rig::Send(0, ch, CM_MAKE_CALL, "dest_addr=1") != 0) return Failed("CM_MAKE_CALL refused");
  if (!s.WaitFor(1, ch, EV_NEW_CALL, calls + 1)) return Failed("no EV_NEW_CALL");
  if (!s.WaitFor(0, ch, EV_SEIZE_SUCCESS, seized + 1)) return Failed("no EV_SEIZE_SUCCESS");
  const double answer = e1_bench::Timed(1, ch, CM_CONNECT, 0, EV_CONNECT);
  if (answer < 0) return Failed("no EV_CONNECT");
  *answerMs = answer;
  if (Rig::Send(0, ch, CM_DISCONNECT) != 0) return Failed("CM_DISCONNECT refused");
  if (!s.WaitFor(0, ch, EV_CHANNEL_FREE, free0 + 1) || !s.WaitFor(1, ch, EV_CHANNEL_FREE, free1 + 1))
    return Failed("no EV_CHANNEL_FREE");
  return true;
}

// The exchange (board 1's open-CAS channel ch) sets its line.
bool Exchange(int ch, uint8_t pattern) {
  Q9R_COMMAND c = {ch, CM_CAS_CHANGE_LINE_STT, &pattern};
  return q9rSendCommand(1, &c) == 0;
}

// One whole incoming EL7 call on channel ch of link 1: the exchange's
// ring (0100) gives board 0 EV_NEW_CALL; board 0 answers (the exchange
// sees 0010), the exchange clears (0001), board 0 gets EV_DISCONNECT,
// clears and is free.
bool El7Call(int ch, double* answerMs) {
  Counts& s = Seen();
  const int calls = s.Get(0, ch, EV_NEW_CALL), clears = s.Get(0, ch, EV_DISCONNECT);
  const int free0 = s.Get(0, ch, EV_CHANNEL_FREE);
  if (!Exchange(ch, 0x4)) return Failed("the ring refused");
  if (!s.WaitFor(0, ch, EV_NEW_CALL, calls + 1)) return Failed("no EV_NEW_CALL");
  const double answer = e1_bench::Timed(0, ch, CM_CONNECT, 1, EV_CAS_LINE_STT_CHANGED);
  if (answer < 0) return Failed("the exchange saw no answer");
  *answerMs = answer;
  if (!Exchange(ch, 0x1)) return Failed("the clear refused");
  if (!s.WaitFor(0, ch, EV_DISCONNECT, clears + 1)) return Failed("no EV_DISCONNECT");
  if (Rig::Send(0, ch, CM_DISCONNECT) != 0) return Failed("CM_DISCONNECT refused");
  if (!s.WaitFor(0, ch, EV_CHANNEL_FREE, free0 + 1)) return Failed("no EV_CHANNEL_FREE");
  return true;
}

struct Figures {
  double callsPerSecond = 0, answerMs = 0, hostMsPerCall = 0, hostNetMsPerCall = 0, emuMsPerCall = 0;
};
Figures gR2;
double gIdleHostMsPerSecond = 0;  // the idle boards' exchange loops

// Every iteration a call on each of the 30 channels from `first` at once.
Figures Run(benchmark::State& state, int first, bool (*call)(int, double*)) {
  std::atomic<int> failed(0);
  std::vector<double> answers(kChannels);
  double answerSum = 0, wall = 0;
  const double host0 = tarvo_test::CpuSeconds(), emu0 = tarvo_test::CpuSeconds(gRig->EmuPid());
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> t;
    for (int i = 0; i < kChannels; ++i)
      t.emplace_back([&, i] {
        if (!call(first + i, &answers[i])) ++failed;
      });
    for (std::thread& x : t) x.join();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (double a : answers) answerSum += a;
  }
  const double calls = static_cast<double>(state.iterations() * kChannels);
  Figures f;
  f.callsPerSecond = wall > 0 ? calls / wall : 0;
  f.answerMs = answerSum / calls;
  f.hostMsPerCall = (tarvo_test::CpuSeconds() - host0) * 1000 / calls;
  f.hostNetMsPerCall = f.hostMsPerCall - gIdleHostMsPerSecond * wall / calls;
  f.emuMsPerCall = (tarvo_test::CpuSeconds(gRig->EmuPid()) - emu0) * 1000 / calls;
  state.counters["calls_per_s"] = f.callsPerSecond;
  state.counters["answer_ms"] = f.answerMs;
  state.counters["host_ms_per_call"] = f.hostMsPerCall;
  state.counters["host_net_ms_per_call"] = f.hostNetMsPerCall;
  state.counters["emu_ms_per_call"] = f.emuMsPerCall;
  if (failed.load()) {
    static std::string message;  // kept past the call
    const char* step = gFailure.exchange(nullptr);
    message = std::string("a call did not complete") + (step ? std::string(": ") + step : "");
    state.SkipWithError(message.c_str());
  }
  return f;
}

void BM_R2DigitalCalls(benchmark::State& state) {
  gR2 = Run(state, 0, [](int ch, double* answer) { return e1_bench::R2Call(ch, answer); });
}
BENCHMARK(BM_R2DigitalCalls)->Unit(benchmark::kMillisecond)->UseRealTime();

enum Link1Kind { kE1LC, kEL7, kUserR2 };
Link1Kind gLink1 = kE1LC;  // --link1=el7, --link1=user-r2

bool UserR2Call(int ch, double* answerMs) { return e1_bench::R2Call(ch, answerMs) || Failed("a user R2 step"); }

void BM_Link1Calls(benchmark::State& state) {
  bool (*const calls[])(int, double*) = {LcCall, El7Call, UserR2Call};
  const Figures f = Run(state, kLcFirst, calls[gLink1]);
  if (gR2.callsPerSecond > 0) {
    state.counters["calls_vs_r2"] = f.callsPerSecond / gR2.callsPerSecond;
    state.counters["answer_vs_r2"] = f.answerMs / gR2.answerMs;
    state.counters["host_cpu_vs_r2"] = f.hostMsPerCall / gR2.hostMsPerCall;
    state.counters["host_net_vs_r2"] = f.hostNetMsPerCall / gR2.hostNetMsPerCall;
  }
}
// Link 1 of a board file runs kind.
std::string Link1(const std::string& text, const std::string& kind) {
  std::string out = text;
  const std::string r2 = "Sinalizacao=R2 Digital\n";
  const size_t at = out.rfind(r2);
  if (at != std::string::npos) out.replace(at, r2.size(), "Sinalizacao=" + kind + "\nConfGeral1=20\n");
  return out;
}

// Every channel of link 1 free on both boards (EL7: on board 0, once the
// exchange set its idle pattern after its own start pattern, 0000; user R2
// reports no free channel at the start and takes calls once the links are
// up).
bool Link1Free() {
  if (gLink1 == kUserR2) return true;
  for (int ch = kLcFirst; ch < kLcFirst + kChannels; ++ch) {
    if (gLink1 == kEL7) {
      char start[16];
      snprintf(start, sizeof start, "18 %02X 00", ch + 1);
      if (!Rig::WaitMessages(0, 1, 'A', true, start)) return false;
      const int n = Seen().Get(0, ch, EV_CHANNEL_FREE);
      if (!Exchange(ch, 0x1) || !Seen().WaitFor(0, ch, EV_CHANNEL_FREE, n + 1, 60000)) return false;
      continue;
    }
    for (int device = 0; device < 2; ++device) {
      // Counted here or, before Begin's handler, by the fixture's.
      const bool before = tarvo_test::Received().WaitFor(device, ch, EV_CHANNEL_FREE, 0).code == EV_CHANNEL_FREE;
      if (!before && !Seen().WaitFor(device, ch, EV_CHANNEL_FREE, 1, 60000)) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (strcmp(argv[i], "--link1=el7") == 0 || strcmp(argv[i], "--link1=user-r2") == 0) {
      gLink1 = argv[i][8] == 'e' ? kEL7 : kUserR2;
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  const char* const names[] = {"BM_E1LCCalls", "BM_EL7Calls", "BM_UserR2Calls"};
  benchmark::RegisterBenchmark(names[gLink1], BM_Link1Calls)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  Rig rig;
  for (int serial : {4711, 4712}) {
    const std::string kind = gLink1 == kUserR2 ? "R2 DTMF"
                             : gLink1 == kE1LC ? "E1 LC"
                             : serial == 4711  ? "CAS EL7"
                                               : "CAS Aberto";
    rig.BoardFile(serial, Link1(tarvo_test::ReadFile(rig.Example(std::to_string(serial) + ".zsw")), kind));
  }
  tarvo_test::WriteFile(rig.ConfigDir() + "zcp.cfg", "TempoParaOcupacaoSemTom=1\n");
  if (!rig.Begin() || !Link1Free()) {
    fprintf(stderr, "the emulated boards or the channels of link 1 did not come up\n");
    return 1;
  }
  // The host's CPU with every channel idle, for the figures net of it.
  const double idle0 = tarvo_test::CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  gIdleHostMsPerSecond = (tarvo_test::CpuSeconds() - idle0) * 1000;
  gRig = &rig;
  benchmark::RunSpecifiedBenchmarks();
  gRig = nullptr;
  benchmark::Shutdown();
  return 0;
}
