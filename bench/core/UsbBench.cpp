// Cost of one USB exchange (event request and reply, with and without a
// command frame) and of the 2 KB application upload through the
// bootloader, against an emulated USB board behind the libusb stand-in.
#include <benchmark/benchmark.h>

#include "UsbFixture.h"

using namespace usb_test;

namespace {

class Rig : public UsbTest {
 public:
  Rig() { SetUp(); }
  ~Rig() override { TearDown(); }
  void TestBody() override {}
  using UsbTest::Build;
  using UsbTest::Create;
  using UsbTest::list;
  using UsbTest::bridge;
  using UsbTest::Shutdown;
  UsbBoards& Boards() { return *boards; }
};

// A device on the board with its interface set up and no threads running.
UsbDevice* Idle(Rig& rig) {
  UsbDevice* d = rig.Create(0);
  rig.list->Add(d);
  d->SetBridge(rig.bridge.get());
  d->SetOperating(true);
  return d;
}

void BM_UsbExchangeIdle(benchmark::State& state) {
  Rig rig;
  rig.Build(UsbBoard(1, "application"));
  UsbDevice* d = Idle(rig);
  for (auto _ : state) benchmark::DoNotOptimize(d->Intf()->Update());
}
BENCHMARK(BM_UsbExchangeIdle);

void BM_UsbExchangeWithCommands(benchmark::State& state) {
  Rig rig;
  rig.Build(UsbBoard(1, "application"));
  UsbDevice* d = Idle(rig);
  const uint8_t echo[] = {0x17, 0x01};
  for (auto _ : state) {
    for (int i = 0; i < 8; ++i) d->SendRawCommand(0, echo, 2);
    benchmark::DoNotOptimize(d->Intf()->Update());
  }
}
BENCHMARK(BM_UsbExchangeWithCommands);

void BM_UsbUpload(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    state.PauseTiming();
    rig.Build(UsbBoard(1, "bootloader"));
    UsbDevice* d = rig.Create(0);
    rig.list->Add(d);
    d->SetBridge(rig.bridge.get());
    state.ResumeTiming();
    // Upload and boot; the board's re-enumeration is searched for after.
    try {
      d->Intf()->SendFile((d->GetDataDirectory() + "zgsmusb.zfw").c_str());
    } catch (ZException* e) {
      state.SkipWithError(e->GetMessage());
      delete e;
    }
    state.PauseTiming();
    rig.Shutdown();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UsbUpload)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
