// q9rboardsconsole on 8 emulated E1 boards (480 channels; zboard-emu its
// own process): the channel usage (-S: the API started, every channel's
// status asked, stopped) and the concise listing (-c: discovery and the
// board files), each a whole run of the program, as milliseconds per run
// and, for -S, per channel.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "EmuBoards.h"
#include "ToolsKit.h"

namespace {

const int kBoards = 8, kChannels = kBoards * 60;

class Rig : public tarvo_test::EmuBoards {
 public:
  Rig() {
    SetUp();
    tarvo_test::InstallToolLibraries();
    std::string text;
    for (int i = 0; i < kBoards; ++i) {
      text += "[board]\nnode = zpci9030 " + std::to_string(i) + "\nbus = 2\nslot = " + std::to_string(i) +
              "\nserial = " + std::to_string(5000 + i) +
              "\ndevice = 0x3001\nchip = 9030\nyear = 26\ntype = 0\nsubtype = 1\nboard_version = 3\n"
              "channels = 30 30\nregister = 0x30 0x00000010\nregister = 0x50 0x00000000\n"
              "register = 0x54 0x00000000\ndsps = 1 1\n";
      BoardFile(5000 + i, tarvo_test::ReadFile(Example("4711.zsw")));
    }
    ok = StartEmulator(text);
  }
  ~Rig() override { TearDown(); }
  void TestBody() override {}
  bool ok = false;
};

Rig& TheRig() {
  static Rig* rig = new Rig;
  return *rig;
}

void Console(benchmark::State& state, const std::string& option, const std::string& first, int perRun) {
  if (!TheRig().ok) {
    state.SkipWithError("no emulated boards");
    return;
  }
  double ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    tarvo_test::Child child({tarvo_test::BuildProgram("q9rboardsconsole"), option});
    if (!child.WaitForEnd(120000) || child.Wait() != 0 || child.Output().rfind(first, 0) != 0) {
      state.SkipWithError(("q9rboardsconsole " + option + " failed: " + child.Output()).c_str());
      return;
    }
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["ms_per_run"] = ms / state.iterations();
  if (perRun) state.counters["ms_per_channel"] = ms / state.iterations() / perRun;
}

BENCHMARK_CAPTURE(Console, concise_status, "-S", "count=8\n5000:60:", kChannels)
    ->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Console, concise_listing, "-c", "count=8\n", 0)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
