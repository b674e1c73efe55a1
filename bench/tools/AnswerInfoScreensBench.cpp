// q9ranswerinfoconfig driven through its screens in tmux with the real
// dialog (100, or TARVO_BENCH_SCREENS; 500 for the figures): two menus in
// turn, Enter into the detection section and Escape back, counted from the
// first screen drawn. Milliseconds per screen, and the tool's open
// descriptors at the end against the start; the peer is dialog alone
// drawing the same two menus from a shell loop.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "TestSupport.h"
#include "Tmux.h"

namespace {

using tarvo_test::TmuxPane;

const char* const kTop = " Configurações gerais ";
const char* const kDetection = " Detecção de atendimento ";

// Escape read at once, not after curses' wait for a key sequence.
TmuxPane::Options Pane() {
  TmuxPane::Options options;
  options.env = {"ESCDELAY=10"};
  return options;
}

int Screens() {
  const char* n = getenv("TARVO_BENCH_SCREENS");
  return n && atoi(n) > 0 ? atoi(n) : 100;
}

// The process whose command line starts with program, -1 if none (the
// run's own PID namespace holds only its processes).
pid_t Find(const std::string& program) {
  pid_t found = -1;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
      std::string first;
      if (std::getline(in, first, '\0') && first == program) found = pid;
    }
    closedir(d);
  }
  return found;
}

int Descriptors(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Screens drawn by the pane's program: Enter, then Escape, each waited for
// by its title.
bool Drive(benchmark::State& state, TmuxPane& pane, const std::string& program) {
  if (!pane.WaitFor(kTop, 60000)) {
    state.SkipWithError(("no first screen: " + pane.Screen()).c_str());
    return false;
  }
  const pid_t pid = program.empty() ? -1 : Find(program);
  const int before = pid > 0 ? Descriptors(pid) : 0;
  const int screens = Screens();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < screens; ++i) {
    const bool into = i % 2 == 0;
    pane.Keys({into ? "Enter" : "Escape"});
    if (!pane.WaitFor(into ? kDetection : kTop, 60000)) {
      state.SkipWithError(("screen " + std::to_string(i) + " not drawn: " + pane.Screen()).c_str());
      return false;
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  state.counters["ms_per_screen"] = ms / screens;
  if (pid > 0) {
    state.counters["fds_start"] = before;
    state.counters["fds_end"] = Descriptors(pid);
  }
  return true;
}

void Tool(benchmark::State& state) {
  tarvo_test::WriteFile(tarvo_test::RootPath("/etc/tarvo/config/language.cfg"), "PT\n");
  const std::string program = tarvo_test::BuildProgram("q9ranswerinfoconfig");
  for (auto _ : state) {
    TmuxPane pane({program}, Pane());
    if (!Drive(state, pane, program)) return;
  }
}

void DialogAlone(benchmark::State& state) {
  const std::string script =
      "while :; do dialog --title '" + std::string(kTop) + "' --menu '' 20 75 10 00 'Detecção de atendimento --->' "
      "01 'Tempo de detecção após atendimento' || true; dialog --title '" + kDetection +
      "' --menu '' 20 75 10 00 'Detecção de atendimento vocal via...' 01 'Tempo de voz com no mínimo' || true; done";
  for (auto _ : state) {
    TmuxPane pane({"/bin/sh", "-c", script}, Pane());
    if (!Drive(state, pane, "")) return;
  }
}

BENCHMARK(Tool)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(DialogAlone)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
