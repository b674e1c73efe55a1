// What emulated E1 boards cost through the driver's socket seam, with
// zboard-emu as its own process as a user runs it: host and emulator CPU
// and wake-ups (threads blocking) per idle board, the emulator's driver
// requests per idle board and
// second, and the latency of a board event from the emulator's post (a
// metering pulse) to the application's callback, for each interface kind
// with 1 and 8 boards of the two-e1 kind (pairs of a PCI 9030 and a
// PEX 8311 board cabled link to link; a single board has its links
// looped).
//
// The API starts once per process, so each case runs in a child process
// of this program. Flags of its own (before the benchmark library's):
//   --seam_idle_s=N   idle window in seconds (default 5)
//   --seam_samples=N  latency samples per case (default 100)
// A run with --benchmark_min_time below 1 s (the suite's smoke run) is
// short: one board per kind and, unless those flags say otherwise, a 1 s
// window and 10 samples.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "CaseFigures.h"
#include "EmuBoards.h"
#include "ZHostSystem.h"

namespace {

int gIdleSeconds = 5;
int gSamples = 100;
std::string gSelf;

const int kFloor = 3;  // not a board case: the interrupt kind's threads alone

const char* KindName(int kind) {
  static const char* const kNames[] = {"interrupt", "polling", "device-polling", "threads alone"};
  return kNames[kind];
}

// Board b of the two-e1 kind: even boards PCI 9030, odd ones PEX 8311.
std::string BoardSection(int b) {
  std::ostringstream s;
  const bool pci = b % 2 == 0;
  s << "[board]\nnode = " << (pci ? "zpci9030 " : "zpex8311 ") << b / 2 << "\nbus = " << 2 + b
    << "\nslot = " << (pci ? 5 : 0) << "\ndevice = " << (pci ? "0x3001" : "0x86E1")
    << "\nchip = " << (pci ? "9030" : "8311") << "\nserial = " << 4711 + b
    << "\nyear = 26\ntype = 0\nsubtype = 1\nboard_version = 3\nchannels = 30 30\n";
  if (pci)
    s << "register = 0x30 0x00000010\nregister = 0x50 0\nregister = 0x54 0\n";
  else
    s << "register = 0x18 0x00004000\nregister = 0x00 0xFFFE0000\nregister = 0x04 0\nregister = 0x6C 0\n";
  s << "dsps = 1 1\n\n";
  return s.str();
}

std::string Boards(int count) {
  std::string text;
  for (int b = 0; b < count; ++b) text += BoardSection(b);
  text += "[e1]\n";
  if (count == 1) return text + "loop = 0:0\nloop = 0:1\n";
  for (int b = 0; b + 1 < count; b += 2)
    for (int link = 0; link < 2; ++link)
      text += "cable = " + std::to_string(b) + ":" + std::to_string(link) + " " + std::to_string(b + 1) + ":" +
              std::to_string(link) + "\n";
  return text;
}

class Rig : public tarvo_test::EmuBoardsRig {
 public:
  using EmuBoards::BoardFile;
  using EmuBoards::Control;
  using EmuBoards::DataDir;
  using EmuBoards::Example;
  using EmuBoards::Start;
  using EmuBoards::EmuPid;
};

// Every descriptor of the PCI boards takes interface kind `kind`.
void SetKind(const std::string& dataDir, int kind) {
  DIR* d = opendir(dataDir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    std::string name = e->d_name;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".dat") != 0) continue;
    std::string text = tarvo_test::ReadFile(dataDir + name);
    size_t at = text.find("CommunicationType=0");
    if (at == std::string::npos) continue;
    text[at + strlen("CommunicationType=")] = static_cast<char>('0' + kind);
    tarvo_test::WriteFile(dataDir + name, text);
  }
  if (d) closedir(d);
}

// Metering pulses seen by the callback (on any device: the emulator's
// board numbers are not the API's device numbers): count and time of the
// last one. One pulse is in flight at a time.
struct Pulses {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  std::chrono::steady_clock::time_point last;
};
Pulses& Seen() {
  static Pulses p;
  return p;
}

int OnEvent(int object, Q9R_EVENT* e) {
  if (e->Code == EV_BILLING_PULSE && object == 0) {
    const auto now = std::chrono::steady_clock::now();
    Pulses& p = Seen();
    std::lock_guard<std::mutex> l(p.mutex);
    ++p.count;
    p.last = now;
    p.changed.notify_all();
  }
  return tarvo_test::RecordEvent(object, e);
}

unsigned long long Requests(Rig& rig, int boards) {
  unsigned long long sum = 0;
  for (int b = 0; b < boards; ++b) {
    std::string node = (b % 2 == 0 ? "zpci9030_" : "zpex8311_") + std::to_string(b / 2);
    std::string answer = rig.Control("requests " + node);
    if (answer.compare(0, 3, "ok ") == 0) sum += strtoull(answer.c_str() + 3, nullptr, 10);
  }
  return sum;
}

// The yardstick: the wake-ups the interrupt kind's threads make for an idle
// board without touching it. Per interface an 8 ms loop thread pulses a
// request thread, at their priority classes; two interfaces per board.
struct FloorInterface {
  void* request = ZHostSystem::CreateSystemEvent(nullptr);
  std::atomic<bool> stop{false};
  std::thread loop, worker;
  explicit FloorInterface(bool audio) {
    worker = std::thread([this] {
      ZHostSystem::ThreadSetPriority(2);
      while (!stop) ZHostSystem::WaitEvent(request, ZHostSystem::kInfinite);
    });
    loop = std::thread([this, audio] {
      ZHostSystem::ThreadSetPriority(audio ? 4 : 3);
      while (!stop) {
        ZHostSystem::Delay(8);
        ZHostSystem::PulseSystemEvent(request);
      }
    });
  }
  ~FloorInterface() {
    stop = true;
    loop.join();
    ZHostSystem::PulseSystemEvent(request);
    worker.join();
    ZHostSystem::CloseSystemEvent(request);
  }
};

int RunFloor(int boards, const std::string& out) {
  std::vector<std::unique_ptr<FloorInterface>> intfs;
  for (int i = 0; i < 2 * boards; ++i) intfs.emplace_back(new FloorInterface(i % 2 == 1));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double cpu0 = tarvo_test::CpuSeconds();
  const unsigned long long wakeups0 = tarvo_test::WakeUps();
  const auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(gIdleSeconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  std::ofstream f(out);
  f << "floor_pct_per_board=" << 100 * (tarvo_test::CpuSeconds() - cpu0) / wall / boards
    << "\nfloor_wakeups_per_s_per_board=" << (tarvo_test::WakeUps() - wakeups0) / wall / boards << "\n";
  return 0;
}

// One case in this (child) process; the figures go to out as key=value.
int RunCase(int kind, int boards, const std::string& out) {
  if (kind == kFloor) return RunFloor(boards, out);
  Rig rig;
  for (int b = 0; b < boards; ++b) {
    std::string text = tarvo_test::ReadFile(rig.Example(b % 2 == 0 ? "4711.zsw" : "4712.zsw"));
    rig.BoardFile(4711 + b, text);
  }
  SetKind(rig.DataDir(), kind);
  std::string error = rig.Start(Boards(boards));
  if (!error.empty()) {
    fprintf(stderr, "q9rStart: %s\n", error.c_str());
    return 1;
  }
  q9rRegisterEventHandler(OnEvent);
  for (int b = 0; b < boards; ++b)
    for (int link = 0; link < 2; ++link)
      if (tarvo_test::Received().WaitFor(b, link, EV_PHYSICAL_LINK_UP, 60000).code != EV_PHYSICAL_LINK_UP) {
        fprintf(stderr, "board %d link %d did not come up\n", b, link);
        return 1;
      }
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // Idle window.
  const unsigned long long requests0 = Requests(rig, boards);
  const double host0 = tarvo_test::CpuSeconds(), emu0 = tarvo_test::CpuSeconds(rig.EmuPid());
  const unsigned long long hostWake0 = tarvo_test::WakeUps(), emuWake0 = tarvo_test::WakeUps(rig.EmuPid());
  const auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(gIdleSeconds));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  const double host = tarvo_test::CpuSeconds() - host0, emu = tarvo_test::CpuSeconds(rig.EmuPid()) - emu0;
  const double hostWake = static_cast<double>(tarvo_test::WakeUps() - hostWake0);
  const double emuWake = static_cast<double>(tarvo_test::WakeUps(rig.EmuPid()) - emuWake0);
  const unsigned long long requests = Requests(rig, boards) - requests0;

  // Metering pulses on channel 0 of each board in turn, at random phases
  // of the exchange loops.
  std::vector<double> ms;
  std::mt19937 random(48);
  int lost = 0;
  for (int i = 0; i < gSamples; ++i) {
    const int b = i % boards;
    Pulses& p = Seen();
    int before;
    {
      std::lock_guard<std::mutex> l(p.mutex);
      before = p.count;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 10000));
    const auto sent = std::chrono::steady_clock::now();
    if (rig.Control("meter " + std::to_string(b) + " 1") != "ok") return 1;
    std::unique_lock<std::mutex> l(p.mutex);
    if (!p.changed.wait_for(l, std::chrono::seconds(5), [&] { return p.count > before; })) {
      ++lost;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(p.last - sent).count());
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms.empty() ? -1 : ms[std::min(ms.size() - 1, size_t(ms.size() * p))]; };
  std::ofstream f(out);
  f << "host_pct_per_board=" << 100 * host / wall / boards << "\nemu_pct_per_board=" << 100 * emu / wall / boards
    << "\nhost_wakeups_per_s_per_board=" << hostWake / wall / boards
    << "\nemu_wakeups_per_s_per_board=" << emuWake / wall / boards
    << "\nrequests_per_s_per_board=" << requests / wall / boards << "\np50_ms=" << pct(0.5)
    << "\np99_ms=" << pct(0.99) << "\nmax_ms=" << (ms.empty() ? -1 : ms.back()) << "\nlost=" << lost << "\n";
  return 0;
}

void BM_IdleBoards(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0)), boards = static_cast<int>(state.range(1));
  state.SetLabel(std::string(KindName(kind)) + ", " + std::to_string(boards) + " board(s)");
  const std::string out = tarvo_test::RootPath("/seam-" + std::to_string(kind) + "-" + std::to_string(boards));
  for (auto _ : state) {
    remove(out.c_str());
    tarvo_test::Child child({gSelf, "--seam_case", std::to_string(kind), std::to_string(boards), out,
                             std::to_string(gIdleSeconds), std::to_string(gSamples)});
    if (child.Wait() != 0) {
      state.SkipWithError("the case failed");
      return;
    }
  }
  std::map<std::string, double> f = bench_case::ReadFigures(out);
  if (f.empty()) {
    state.SkipWithError("no figures");
    return;
  }
  for (const auto& kv : f) state.counters[kv.first] = kv.second;
}
bool Flag(const char* arg, const char* name, int* value) {
  size_t n = strlen(name);
  if (strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = atoi(arg + n + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  gSelf = argv[0][0] == '/' ? argv[0] : tarvo_test::BuildProgram("bench_seam");
  if (argc == 7 && strcmp(argv[1], "--seam_case") == 0) {
    gIdleSeconds = atoi(argv[5]);
    gSamples = atoi(argv[6]);
    return RunCase(atoi(argv[2]), atoi(argv[3]), argv[4]);
  }
  std::vector<char*> rest;
  bool smoke = false, sized = false;
  for (int i = 0; i < argc; ++i) {
    if (Flag(argv[i], "--seam_idle_s", &gIdleSeconds) || Flag(argv[i], "--seam_samples", &gSamples)) {
      sized = true;
      continue;
    }
    smoke = smoke || bench_case::Smoke(argv[i]);
    rest.push_back(argv[i]);
  }
  if (smoke && !sized) {
    gIdleSeconds = 1;
    gSamples = 10;
  }
  std::vector<int64_t> boards = {1};
  if (!smoke) boards.push_back(8);
  benchmark::RegisterBenchmark("BM_IdleBoards", BM_IdleBoards)
      ->ArgsProduct({{0, 1, 2, kFloor}, boards})
      ->Iterations(1)
      ->Unit(benchmark::kSecond);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
