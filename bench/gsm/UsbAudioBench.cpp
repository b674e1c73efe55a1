// One USB GSM audio exchange pass (request, answer of three whole blocks
// of the call's downlink, reply with the uplink) through the device's
// exchange and its audio manager, against a board answering in process:
// time and allocations per pass (the exchange must allocate nothing).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "ZAudioManager.h"
#include "ZGsmDevice.h"
#include "ZMonitor.h"
#include "ZProtocolDefs.h"

namespace {

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
thread_local bool gCounting = false;
std::atomic<long> gAllocations{0};

}  // namespace

void* operator new(size_t n) {
  if (gCounting) ++gAllocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

const int kChannels = 2, kSlot = 64, kBlocks = 3;

class Board : public ZGsmUSBDevice {
 public:
  Board() {
    mChannelCount = 2;
    mLineChannels = 1;
    mAudioBufferSize = kSlot;
    mAudioChannelCount = kChannels;
    mAudioBlockSize = kChannels * kSlot;
    mAudioBlock.reset(new uint8_t[mAudioBlockSize]());
    mAudioManager.reset(new ZAudioManager(this, kChannels));
  }
  int SendRawCommand(unsigned char, const void*, unsigned char) override { return 0; }
};

// The board's side: the downlink of a call in whole blocks; the reply taken.
class Downlink : public ZGsmUSBDevice::Transport {
 public:
  Downlink() {
    const int n = kBlocks * kChannels * kSlot;
    mAnswer[0] = static_cast<uint8_t>(n);
    mAnswer[1] = static_cast<uint8_t>(n >> 8);
    for (int i = 0; i < n; ++i) mAnswer[8 + i] = static_cast<uint8_t>(0xD5 ^ (i & 0x3F));
  }
  int Write(const void* data, int bytes) override {
    memcpy(mReply, data, static_cast<size_t>(bytes));
    return bytes;
  }
  int Read(void* data, int) override {
    const int n = 8 + kBlocks * kChannels * kSlot;
    memcpy(data, mAnswer, static_cast<size_t>(n));
    return n;
  }

 private:
  uint8_t mAnswer[512] = {};
  uint8_t mReply[512] = {};
};

void BM_UsbAudioPass(benchmark::State& state) {
  if (!ProtocolDefsManager) ProtocolDefsManager = new ZProtocolDefsManager();
  if (!Monitor) Monitor = new ZMonitor();
  Board board;
  Downlink link;
  long allocations = 0;
  for (auto _ : state) {
    const long before = gAllocations.load();
    gCounting = true;
    board.ExchangeAudio(link);
    gCounting = false;
    allocations += gAllocations.load() - before;
  }
  state.counters["allocs_per_pass"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UsbAudioPass)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
