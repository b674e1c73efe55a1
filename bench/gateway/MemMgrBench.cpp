// Pooled allocator against glibc malloc in the same run: one alloc and one
// free per iteration over a working set of live blocks per thread, sizes in
// the mix of a SIP message's string buffers (mostly the 128 bytes of a
// default string), with 1 and 4 threads sharing the allocator's one mutex.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <random>
#include <vector>

#include "MemMgr.h"

namespace {

// The gateway's pool table for 30 VoIP channels.
void InitPools() {
  static bool done = [] {
    const int f = 30;
    const _PoolInfo table[] = {{4, 300 * f},   {8, 50 * f},   {16, 50 * f}, {32, 10 * f},
                               {64, 10 * f},   {128, 600 * f}, {256, f},    {512, f},
                               {1024, f},      {2048, f}};
    return MemMgr::init(table, 10);
  }();
  (void)done;
}

// Buffer sizes (capacity + 1) of the strings a SIP message makes.
const std::vector<int>& Sizes() {
  static const std::vector<int> sizes = [] {
    std::mt19937 random(24);
    std::vector<int> s;
    for (int i = 0; i < 4096; i++) {
      int r = (int)(random() % 100);
      s.push_back(r < 60   ? 128                                  // default strings
                  : r < 80 ? 1 + (int)(random() % 16)             // tokens, numbers
                  : r < 90 ? 17 + (int)(random() % 48)            // header values
                  : r < 97 ? 129 + (int)(random() % 380)          // long headers, SDP lines
                           : 509 + (int)(random() % 2000));       // bodies, whole messages
    }
    return s;
  }();
  return sizes;
}

const int kLive = 32;

template <char* (*Alloc)(int32_t), void (*Free)(void*)>
void Pairs(benchmark::State& state) {
  InitPools();
  const std::vector<int>& sizes = Sizes();
  std::vector<char*> live(kLive, nullptr);
  size_t i = (size_t)state.thread_index() * 997;
  for (auto _ : state) {
    char*& slot = live[i % kLive];
    Free(slot);
    slot = Alloc(sizes[i % sizes.size()]);
    slot[0] = 1;
    benchmark::DoNotOptimize(slot);
    i++;
  }
  for (char* p : live) Free(p);
}

char* Malloc(int32_t n) { return (char*)malloc((size_t)n); }
void Release(void* p) { free(p); }

void BM_MemMgr(benchmark::State& state) { Pairs<MemMgr::alloc, MemMgr::free>(state); }
void BM_Malloc(benchmark::State& state) { Pairs<Malloc, Release>(state); }

BENCHMARK(BM_MemMgr)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Malloc)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
