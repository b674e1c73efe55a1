// Start-up of emulated boards through the driver's socket seam, with
// zboard-emu as its own process: wall time of q9rStart, the CPU it took in
// the host and in the emulator (user and system time apart), and the
// driver requests that reached the emulator, for FXS boards, two-link E1
// boards and PCI GSM boards, 1 and 16 of a kind.
//
// The API starts once per process, so each case runs in a child process
// of this program. A run with --benchmark_min_time below 1 s (the suite's
// smoke run) starts one board of each kind.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>

#include "CaseFigures.h"
#include "EmuBoards.h"

namespace {

std::string gSelf;

enum Kind { kFxs, kE1, kGsm };
const char* const kKindNames[] = {"FXS", "two-link E1", "PCI GSM"};

std::string Section(int kind, int b) {
  std::ostringstream s;
  s << "[board]\nnode = zpci9030 " << b << "\nbus = 3\nslot = " << b + 1 << "\nchip = 9030\nserial = " << 4800 + b
    << "\nyear = 26\nrecord_version = 1\nboard_version = 3\nresources = 0\n"
       "register = 0x30 0x00000010\nregister = 0x50 0x00000000\nregister = 0x54 0x00000000\n"
       "pci_register = 0x48 0x00000000\n";
  if (kind == kFxs) s << "type = 10\nsubtype = 0\nchannels = 15 15\ndsps = 1 1\n";
  if (kind == kE1) s << "type = 0\nsubtype = 1\nchannels = 30 30\ndsps = 1 1\n";
  if (kind == kGsm) s << "type = 12\nsubtype = 0\nchannels = 4\ndsps = 1\nmedia = 4 64\n";
  return s.str() + "\n";
}

// The boards' configuration; E1 links are looped.
std::string Boards(int kind, int count) {
  std::string text;
  for (int b = 0; b < count; ++b) text += Section(kind, b);
  if (kind != kE1) return text;
  text += "[e1]\n";
  for (int b = 0; b < count; ++b) text += "loop = " + std::to_string(b) + ":0\nloop = " + std::to_string(b) + ":1\n";
  return text;
}

class Rig : public tarvo_test::EmuBoardsRig {
 public:
  using EmuBoards::BoardFile;
  using EmuBoards::Control;
  using EmuBoards::EmuPid;
  using EmuBoards::Example;
  using EmuBoards::Start;
  using EmuBoards::StartEmulator;
};

// User and system seconds of a process from /proc (this one: pid 0).
void Times(pid_t pid, double* user, double* system) {
  std::ifstream in(pid ? "/proc/" + std::to_string(pid) + "/stat" : std::string("/proc/self/stat"));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 14 && rest >> field; ++i) {
  }
  unsigned long long u = 0, s = 0;
  rest >> u >> s;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  *user = u / tick;
  *system = s / tick;
}

unsigned long long Requests(Rig& rig, int boards) {
  unsigned long long sum = 0;
  for (int b = 0; b < boards; ++b) {
    const std::string answer = rig.Control("requests zpci9030_" + std::to_string(b));
    if (answer.compare(0, 3, "ok ") == 0) sum += strtoull(answer.c_str() + 3, nullptr, 10);
  }
  return sum;
}

// One case in this (child) process; the figures go to out as key=value.
int RunCase(int kind, int boards, const std::string& out) {
  Rig rig;
  for (int b = 0; b < boards; ++b)
    rig.BoardFile(4800 + b, kind == kE1 ? tarvo_test::ReadFile(rig.Example("4711.zsw")) : std::string());
  if (!rig.StartEmulator(Boards(kind, boards))) return 1;
  const unsigned long long requests0 = Requests(rig, boards);
  double hostUser0, hostSys0, emuUser0, emuSys0;
  Times(0, &hostUser0, &hostSys0);
  Times(rig.EmuPid(), &emuUser0, &emuSys0);
  const auto begin = std::chrono::steady_clock::now();
  const std::string error = rig.Start();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (!error.empty()) {
    fprintf(stderr, "q9rStart: %s\n", error.c_str());
    return 1;
  }
  if (q9rGetDeviceCount() != boards) {
    fprintf(stderr, "%d devices of %d\n", q9rGetDeviceCount(), boards);
    return 1;
  }
  double hostUser, hostSys, emuUser, emuSys;
  Times(0, &hostUser, &hostSys);
  Times(rig.EmuPid(), &emuUser, &emuSys);
  std::ofstream f(out);
  f << "start_s=" << wall << "\nhost_user_s=" << hostUser - hostUser0 << "\nhost_sys_s=" << hostSys - hostSys0
    << "\nemu_user_s=" << emuUser - emuUser0 << "\nemu_sys_s=" << emuSys - emuSys0
    << "\nrequests_per_board=" << static_cast<double>(Requests(rig, boards) - requests0) / boards << "\n";
  return 0;
}

void BM_StartBoards(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0)), boards = static_cast<int>(state.range(1));
  state.SetLabel(std::string(kKindNames[kind]) + ", " + std::to_string(boards) + " board(s)");
  const std::string out = tarvo_test::RootPath("/startup-" + std::to_string(kind) + "-" + std::to_string(boards));
  for (auto _ : state) {
    remove(out.c_str());
    tarvo_test::Child child({gSelf, "--startup_case", std::to_string(kind), std::to_string(boards), out});
    if (child.Wait() != 0) {
      state.SkipWithError("the case failed");
      return;
    }
  }
  const std::map<std::string, double> f = bench_case::ReadFigures(out);
  if (f.empty()) {
    state.SkipWithError("no figures");
    return;
  }
  for (const auto& kv : f) state.counters[kv.first] = kv.second;
}

}  // namespace

int main(int argc, char** argv) {
  gSelf = argv[0][0] == '/' ? argv[0] : tarvo_test::BuildProgram("bench_startup");
  if (argc == 5 && strcmp(argv[1], "--startup_case") == 0) return RunCase(atoi(argv[2]), atoi(argv[3]), argv[4]);
  bool smoke = false;
  for (int i = 0; i < argc; ++i) smoke = smoke || bench_case::Smoke(argv[i]);
  std::vector<int64_t> boards = {1};
  if (!smoke) boards.push_back(16);
  benchmark::RegisterBenchmark("BM_StartBoards", BM_StartBoards)
      ->ArgsProduct({{kFxs, kE1, kGsm}, boards})
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
