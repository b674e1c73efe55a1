// Incoming SIP calls per second through the product: sipp's built-in uac
// (-d 0, -rtp_echo) calls the gateway of the API started in this process on
// emulated two-link E1 boards with four VoIP channels each (zboard-emu its
// own process), the application answering every EV_NEW_CALL; in the same
// run the same uac calls sipp's built-in uas. Each side runs at rising
// rates (calls per second) and reports the highest with no failed call;
// the gateway's also as its ratio to sipp's. TARVO_BENCH_CALLS sets the
// calls of a run (default 1000), TARVO_BENCH_BOARDS the boards (default 8).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include "EmuBoards.h"
#include "RtpTestNet.h"

namespace {

int Env(const char* name, int fallback) {
  const char* v = getenv(name);
  return v && atoi(v) > 0 ? atoi(v) : fallback;
}

const int kRates[] = {100, 200, 400, 800, 1600, 3200};

std::atomic<int> gAnswerFailures{0};

// The application: every new call answered.
int Answer(int object, Q9R_EVENT* e) {
  if (e->Code == EV_NEW_CALL) {
    Q9R_COMMAND c = {object, CM_CONNECT, nullptr};
    if (q9rSendCommand(e->DeviceId, &c) != 0) ++gAnswerFailures;
  }
  return 0;
}

class Rig : public tarvo_test::EmuBoardsRig {
 public:
  bool Begin(int boards) {
    std::string config;
    for (int b = 0; b < boards; ++b) {
      const int serial = 4731 + b;
      config += "[board]\nnode = zpci9030 " + std::to_string(b) + "\nbus = 2\nslot = " + std::to_string(5 + b) +
                "\ndevice = 0x3001\nchip = 9030\nserial = " + std::to_string(serial) +
                "\nyear = 26\ntype = 0\nsubtype = 1\nboard_version = 3\nchannels = 30 30\nvoip = 4\n"
                "register = 0x30 0x00000010\nregister = 0x50 0x00000000\nregister = 0x54 0x00000000\n"
                "dsps = 1 1\n\n";
      BoardFile(serial, tarvo_test::ReadFile(Example("4731.zsw")));
    }
    tarvo_test::WriteFile(ConfigDir() + "zvoip.cfg", tarvo_test::ReadFile(Example("zvoip.cfg")));
    if (!Start(config).empty()) return false;
    q9rRegisterEventHandler(Answer);
    return true;
  }
};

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
  Rig rig;
  if (!rig.Begin(Env("TARVO_BENCH_BOARDS", 8))) {
    state.SkipWithError("the boards or the gateway did not start");
    return;
  }
  int rate = 0;
  for (auto _ : state) rate = HighestRate("127.0.0.1", Env("TARVO_BENCH_CALLS", 1000));
  state.counters["max_cps"] = rate;
  if (gSippRate > 0) state.counters["ratio_to_sipp"] = (double)rate / gSippRate;
  state.counters["answer_failures"] = gAnswerFailures.load();
}

BENCHMARK(SippToSipp)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(Gateway)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
