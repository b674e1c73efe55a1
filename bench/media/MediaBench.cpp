// The 8 ms audio block update: host CPU of one drain of a full block of a
// 60-channel board (read, audio engine, write-back, hand-back), and the
// emulator's CPU for one block of a board.
#include <benchmark/benchmark.h>

#include "MediaFixture.h"
#include "ZAudioManager.h"

using namespace media_test;

namespace {

class Rig : public MediaTest {
 public:
  Rig() { SetUp(); }
  ~Rig() override { TearDown(); }
  void TestBody() override {}
  using MediaTest::Build;
  using MediaTest::Model;
  using MediaTest::StartMedia;
  using MediaTest::WaitModel;
  Boards& Emu() { return *emu; }
};

// 60 channels of 64 bytes: the board's largest block. The polling kind
// exchanges the mailboxes but leaves the drain to the benchmark.
void BM_HostBlockUpdate(benchmark::State& state) {
  Rig rig;
  rig.Build(Board(0, "9030", true, 4711) + "media = 60 64\n");
  std::string text = tarvo_test::ReadFile(DataDir() + "z2e1475.dat");
  text.replace(text.find("CommunicationType=0"), 19, "CommunicationType=1");
  tarvo_test::WriteFile(DataDir() + "zbench.dat", text);
  MediaDevice* d = rig.StartMedia(0, "zbench.dat");
  for (int i = 0; i < 500 && !d->IsTableComplete(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!d->IsTableComplete()) {
    state.SkipWithError("no address table");
    return;
  }
  const int blocks = d->GetAddressCount();
  int index = 0;
  unsigned long before = d->GetAudioManager()->GetBlockCount();
  for (auto _ : state) {
    state.PauseTiming();
    index = (index + 1) % blocks;
    rig.Emu().Core().WriteDspWord(0, 1, true, 0x47FF, static_cast<uint32_t>(index));
    state.ResumeTiming();
    d->UpdateAudioBuffer();
  }
  state.counters["blocks_per_call"] =
      static_cast<double>(d->GetAudioManager()->GetBlockCount() - before) / static_cast<double>(state.iterations());
  state.counters["block_bytes"] = d->GetAudioBlockSize();
}
BENCHMARK(BM_HostBlockUpdate)->Unit(benchmark::kMicrosecond);

// Steps the model one 8 ms block an iteration; its CPU as a share of the
// block's real time.
void StepBlocks(benchmark::State& state, zemu::MediaDsp& dsp, std::vector<uint16_t>& data, std::deque<zemu::Message>& out) {
  for (auto _ : state) {
    dsp.Step(data, out);
    out.clear();
  }
  state.counters["cpu_share_of_8ms"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.008, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// One 8 ms block of the emulator's media model per board.
void BM_EmulatorBlockPerBoard(benchmark::State& state) {
  zemu::MediaSettings s;
  s.channels = static_cast<int>(state.range(0));
  zemu::MediaDsp dsp(s);
  std::vector<uint16_t> data(0x4000, 0);
  std::deque<zemu::Message> out;
  dsp.Start(data, out);
  for (int c = 0; c < s.channels; c += 2) dsp.Handle(1, {0x3F, 0, static_cast<uint8_t>(c), 0, 5, static_cast<uint8_t>(c + 1)}, out);
  StepBlocks(state, dsp, data, out);
}
BENCHMARK(BM_EmulatorBlockPerBoard)->Arg(16)->Arg(60)->Unit(benchmark::kMicrosecond);

// One 8 ms block of a board with one call's audio: channel 0 mixes
// channel 1's line input, the other channels are quiet.
void BM_EmulatorBlockOneCallPerBoard(benchmark::State& state) {
  zemu::MediaSettings s;
  s.channels = static_cast<int>(state.range(0));
  zemu::MediaDsp dsp(s);
  std::vector<uint16_t> data(0x4000, 0);
  std::deque<zemu::Message> out;
  dsp.Handle(1, {0x31, 0, static_cast<uint8_t>(s.channels), 0x03}, out);
  dsp.Start(data, out);
  dsp.Handle(1, {0x3F, 0, 0, 0, 5, 1}, out);
  StepBlocks(state, dsp, data, out);
}
BENCHMARK(BM_EmulatorBlockOneCallPerBoard)->Arg(60)->Unit(benchmark::kMicrosecond);

// One block of an idle board: tone detection on, no channel playing,
// listening or linked, the host handing each block back untouched (its
// slots keep the silence the DSP wrote).
void BM_EmulatorIdleBlockPerBoard(benchmark::State& state) {
  zemu::MediaSettings s;
  s.channels = static_cast<int>(state.range(0));
  zemu::MediaDsp dsp(s);
  std::vector<uint16_t> data(0x4000, 0);
  std::deque<zemu::Message> out;
  dsp.Handle(1, {0x31, 0, static_cast<uint8_t>(s.channels), 0x03}, out);
  dsp.Start(data, out);
  const uint32_t words = static_cast<uint32_t>((s.channels * s.slotBytes + 1) / 2) + 1;
  int next = 0;
  for (auto _ : state) {
    const uint32_t flag = s.base + static_cast<uint32_t>(next) * words;
    data[flag] = 0;
    dsp.DataAccess(data, true, flag, 0x800, out);
    next = (next + 1) % dsp.Blocks();
    dsp.Step(data, out);
    out.clear();
  }
  state.counters["cpu_share_of_8ms"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 0.008, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EmulatorIdleBlockPerBoard)->Arg(60)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
