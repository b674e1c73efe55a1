// Host CPU of one 8 ms tick of call progress with 120 channels receiving
// cadences: each channel's tone changes through both tone paths
// (recognition) and the clock's time checks of every channel.
#include <benchmark/benchmark.h>

#include "UnitChannel.h"
#include "ZCallProgress.h"

using namespace unit_test;

namespace {

class Rig : public UnitTest {
 public:
  Rig() { SetUp(); }
  ~Rig() override {
    second.reset();
    TearDown();
  }
  void TestBody() override {}
  void Prepare() {
    Configure(std::string("Version=2\nCadence A=1,100,1000,4000\nCadenceTypeA=1\nCadence B=2,50,250,250\n") +
              "CadenceTypeB=2\nCadence C=2,50,400,400\nCadenceTypeC=0\nTempoParaOcupacaoSemTom=0\n");
    second.reset(new UnitDevice());
    for (UnitDevice* d : {device.get(), second.get()})
      for (UnitChannel& c : d->channels) {
        c.SetCadenceEvents(true);
        c.AddEnabledFeatures(CallProgress);
        c.OnNewCall(zcsOutgoing);
        c.SetCallPhase(zcpDialled);
      }
  }
  // One tick: the channels whose busy cadence (250/250, each channel at
  // its own phase) changes now get the tone, then the time checks.
  void Tick() {
    Advance(8);
    const unsigned now = Clock().load();
    int index = 0;
    for (UnitDevice* d : {device.get(), second.get()}) {
      for (UnitChannel& c : d->channels) {
        const unsigned t = now + static_cast<unsigned>(index++) * 8;
        if (t % 250 < 8) c.Tone((t / 250) % 2 ? 0xE0 : 0xD0);
        c.progress.clear();
      }
      d->TimerEvent();
    }
  }
  std::unique_ptr<UnitDevice> second;
};

void BM_TickWith120Channels(benchmark::State& state) {
  Rig rig;
  rig.Prepare();
  for (auto _ : state) rig.Tick();
  state.SetLabel("120 channels, busy cadences");
}
BENCHMARK(BM_TickWith120Channels)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
