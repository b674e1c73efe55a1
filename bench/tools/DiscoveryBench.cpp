// Board discovery of the tools on 20 PCI and 4 USB emulated boards, per
// route, as time per board found. The direct route reads every board's
// EEPROM through the driver nodes and the USB identification through the
// libusb stand-in; the daemon route reads the same boards' records through
// the client library (the scripted one, answering what the daemon would).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "BoardInfo.h"
#include "PciApi.h"
#include "Q9RLibrary.h"
#include "ToolsKit.h"

namespace {

using tarvo_test::FakeApi;

const int kPci = 20, kUsb = 4;

std::string Boards() {
  std::string text;
  for (int i = 0; i < kPci; ++i) {
    const bool pex = i >= kPci / 2;
    const int node = pex ? i - kPci / 2 : i;
    text += "[board]\nnode = " + std::string(pex ? "zpex8311 " : "zpci9030 ") + std::to_string(node) +
            "\nbus = " + std::to_string(2 + i / 8) + "\nslot = " + std::to_string(i % 8) +
            (pex ? "\ndevice = 0x86E1\nchip = 8311" : "") + "\nserial = " + std::to_string(1000 + i) +
            "\nchannels = 30 30\n";
  }
  for (int i = 0; i < kUsb; ++i) text += "[usb]\nserial = " + std::to_string(2000 + i) + "\nchannels = 1\n";
  return text;
}

// The emulator on the boards and the tools' libraries, for the process.
struct Installation {
  Installation() {
    tarvo_test::InstallToolLibraries();
    const std::string config = tarvo_test::RootPath("/boards.conf");
    tarvo_test::WriteFile(config, Boards());
    emulator.reset(new tarvo_test::Child({tarvo_test::BuildProgram("zboard-emu"), "--config", config}));
    if (!emulator->WaitForOutput("ready")) abort();
  }
  std::unique_ptr<tarvo_test::Child> emulator;
};

Installation& Install() {
  static Installation installation;
  return installation;
}

// Forgets the last query, as a new tool process would start.
void Forget() {
  BoardInfo::finalize();
  BoardInfo::_errors.clear();
  BoardInfo::_queried = false;
  delete BoardInfo::_q9r;
  BoardInfo::_q9r = nullptr;
  ZPlxAPI::Reset();
}

void Run(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Forget();
    state.ResumeTiming();
    if (!BoardInfo::queryDevices() || BoardInfo::getDeviceCount() != kPci + kUsb) {
      state.SkipWithError("not every board found");
      break;
    }
  }
  state.counters["per_board"] =
      benchmark::Counter(kPci + kUsb, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_DirectRoute(benchmark::State& state) {
  Install();
  Run(state);
}
BENCHMARK(BM_DirectRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DaemonRoute(benchmark::State& state) {
  Install();
  tarvo_test::RunStateHolder daemon;
  FakeApi fake;
  fake.Start("").Count(kPci + kUsb);
  for (int d = 0; d < kPci + kUsb; ++d) {
    const bool usb = d >= kPci;
    std::vector<uint8_t> record = FakeApi::Words({usb ? 1 : 2, usb ? 1 : 60, 0, 0, 0, 1, 0, 0, 2 + d / 8, d % 8}, 72);
    const std::string serial = std::to_string(1000 + d);
    std::copy(serial.begin(), serial.end(), record.begin() + 60);
    fake.Type(d, usb ? 14 : 0).Config(d, 256, 0, record);
    for (int l = 0; l < (usb ? 1 : 2); ++l) fake.Config(d, l, 0, FakeApi::Words({1, 4, 4, usb ? 1 : 30}, 44));
  }
  fake.Write();
  Run(state);
}
BENCHMARK(BM_DaemonRoute)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
