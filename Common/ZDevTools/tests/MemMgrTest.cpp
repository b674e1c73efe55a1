// The pooled allocator, read through its dump lines. Each case runs in its
// own process (one allocator per process).
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "GwTestLog.h"
#include "MemMgr.h"
#include "TarvoExport.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TEST_ASAN 1
#endif
#ifdef TEST_ASAN
#include <sanitizer/asan_interface.h>
#endif

// A pool the heap cannot hold must come back as a failed allocation.
extern "C" TARVO_EXPORT const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" TARVO_EXPORT const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// The figures of one pool's dump line. -1 stands for "not read", so a missing value cannot pass
// for a count of 0.
struct Usage {
  int inUse = -1, highWater = -1, blocks = -1;
};

struct Dump {
  int heap = -1;
  std::map<int, Usage> pools;
  std::string text;
};

// Marks the log, lets the allocator dump itself and parses just the lines that came after the
// mark. A line such as "ALLOC [128]: C=    3, WM=    3, A=    3" becomes pools[128] = {3, 3, 3}; a
// pool line counts only when all four numbers parse.
Dump TakeDump() {
  gw_test::LogMark mark;
  MemMgr::dump();
  Dump d;
  d.text = mark.Since();
  std::istringstream in(d.text);
  for (std::string line; std::getline(in, line);) {
    size_t at;
    if ((at = line.find("HEAP ALLOC:  C=")) != std::string::npos) {
      sscanf(line.c_str() + at, "HEAP ALLOC:  C=%d", &d.heap);
    } else if ((at = line.find("ALLOC [")) != std::string::npos) {
      int size;
      Usage u;
      if (sscanf(line.c_str() + at, "ALLOC [%d]: C=%d, WM=%d, A=%d", &size, &u.inUse, &u.highWater,
                 &u.blocks) == 4)
        d.pools[size] = u;
    }
  }
  return d;
}

// Block size and number of blocks per pool. The cases below depend on these counts: three blocks
// of 128 bytes, and a single one of 512.
const _PoolInfo kTable[] = {{4, 2},   {8, 2},   {16, 2},  {32, 2},   {64, 2},
                            {128, 3}, {256, 2}, {512, 1}, {1024, 1}, {2048, 1}};

class MemMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_test::UseTestLogger();
    ASSERT_TRUE(MemMgr::init(kTable, 10));
  }
};

TEST_F(MemMgrTest, RequestsGoToTheFirstPoolLargeEnoughElseTheHeap) {
  const struct {
    int request;
    int pool;  // 0: the heap
  } rows[] = {{0, 4}, {4, 4}, {5, 8}, {128, 128}, {129, 256}, {2048, 2048}, {2049, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.request);
    Dump before = TakeDump();
    char* b = MemMgr::alloc(r.request);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(0u, (uintptr_t)b % 8) << "blocks stay 8-byte aligned";
    // Touches every requested byte, so a block smaller than its request would be overrun here.
    memset(b, 0x5A, (size_t)r.request);
    Dump after = TakeDump();
    // The comparison adds 1 for the expected pool and 0 for the others: request 5 must raise pool
    // 8 alone. For 2049 no pool has the size 0, so all stay level and the heap count rises
    // instead.
    for (const auto& p : after.pools)
      EXPECT_EQ(before.pools[p.first].inUse + (p.first == r.pool), p.second.inUse) << p.first;
    EXPECT_EQ(before.heap + (r.pool == 0), after.heap);
    MemMgr::free(b);
  }
  Dump end = TakeDump();
  EXPECT_EQ(0, end.heap);
  EXPECT_EQ(10u, end.pools.size()) << end.text;
  EXPECT_EQ(3, end.pools[128].blocks);
}

TEST_F(MemMgrTest, AnExhaustedPoolSpillsToTheHeapNotToALargerPool) {
  std::vector<char*> blocks;
  // Five requests of 100 bytes: three fill the 128-byte pool and the other two must land on the
  // heap.
  for (int i = 0; i < 5; i++) blocks.push_back(MemMgr::alloc(100));
  Dump full = TakeDump();
  EXPECT_EQ(3, full.pools[128].inUse);
  EXPECT_EQ(0, full.pools[256].inUse) << "the 256-byte pool has room but is not used";
  EXPECT_EQ(2, full.heap);
  EXPECT_NE(std::string::npos, full.text.find("HEAP ALLOC:  C=    2")) << full.text;
  EXPECT_NE(std::string::npos, full.text.find("ALLOC [128]: C=    3, WM=    3, A=    3"));
  for (char* b : blocks) MemMgr::free(b);
  Dump empty = TakeDump();
  EXPECT_EQ(0, empty.heap);
  EXPECT_EQ(0, empty.pools[128].inUse);
  EXPECT_EQ(3, empty.pools[128].highWater) << "the high-water mark stays";
  std::vector<char*> again;
  for (int i = 0; i < 3; i++) again.push_back(MemMgr::alloc(128));
  EXPECT_EQ(0, TakeDump().heap) << "released blocks serve again";
  for (char* b : again) MemMgr::free(b);
}

TEST_F(MemMgrTest, ForeignBlocksAndDoubleFreesAreReportedAndChangeNothing) {
  // \264 is one byte, 0xB4, and the search compares bytes, so it must match the logged text
  // exactly.
  const char* panic = "PANIC: can\264t find pool to release memory to!";
  // The 512-byte pool has one block: once released its header is null, the
  // heap block's mark.
  char* only = MemMgr::alloc(512);
  MemMgr::free(only);
  char* b = MemMgr::alloc(128);
  char* c = MemMgr::alloc(128);
  MemMgr::free(b);
  // The start of this array plays the block header: it holds a non-null pointer that names no
  // pool. The pointer handed to free lies kHeader bytes further on, as with a real block.
  alignas(8) char foreign[32];
  void* notAPool = &foreign;
  memcpy(foreign, &notAPool, sizeof notAPool);
  Dump before = TakeDump();
  gw_test::LogMark mark;
  MemMgr::free(only);
  MemMgr::free(b);
  MemMgr::free(foreign + MemMgr::kHeader);
  MemMgr::free(c + 8);  // inside a block
  EXPECT_EQ(4, mark.Count(panic)) << mark.Since();
  Dump after = TakeDump();
  EXPECT_EQ(before.heap, after.heap);
  for (const auto& p : after.pools) EXPECT_EQ(before.pools[p.first].inUse, p.second.inUse) << p.first;
  // c is still held, so two of the pool's three blocks are free. Had the second release of b put
  // it on the free list again, x and y could be the same block.
  char* x = MemMgr::alloc(128);
  char* y = MemMgr::alloc(128);
  EXPECT_NE(x, y) << "a block freed twice is handed out once";
  // The pool has one block, so the same address must come back, and the next request for 512 bytes
  // goes to the heap.
  EXPECT_EQ(only, MemMgr::alloc(512));
  EXPECT_EQ(1, TakeDump().pools[512].inUse);
  char* heap = MemMgr::alloc(512);
  EXPECT_EQ(1, TakeDump().heap);
  for (char* p : {c, x, y, only, heap}) MemMgr::free(p);
  EXPECT_EQ(0, TakeDump().heap);
}

TEST(MemMgr, AFailedInitLeavesEverythingToTheHeap) {
  gw_test::UseTestLogger();
  // The second pool alone asks for (2^31 - 1) squared, about 4.6e18 bytes, which no heap can
  // supply. The small first pool must not stay in use either: the dump shows no pools and 64 bytes
  // come from the heap.
  const _PoolInfo table[] = {{64, 4}, {INT32_MAX, INT32_MAX}};
  gw_test::LogMark mark;
  EXPECT_FALSE(MemMgr::init(table, 2));
  EXPECT_EQ(1, mark.Count("PANIC: Memory Manager failed to initialise")) << mark.Since();
  char* b = MemMgr::alloc(64);
  Dump d = TakeDump();
  EXPECT_EQ(1, d.heap);
  EXPECT_TRUE(d.pools.empty()) << d.text;
  MemMgr::free(b);
  EXPECT_EQ(0, TakeDump().heap);
}

// The early block has no pool behind it, although its 100 bytes would fit the 128-byte pool by the
// time it is freed. Its release must go by where the block came from, not by its size.
TEST(MemMgr, BlocksFromBeforeInitGoBackToTheHeap) {
  gw_test::UseTestLogger();
  char* early = MemMgr::alloc(100);
  ASSERT_TRUE(MemMgr::init(kTable, 10));
  char* pooled = MemMgr::alloc(100);
  EXPECT_EQ(1, TakeDump().pools[128].inUse);
  MemMgr::free(early);
  MemMgr::free(pooled);
  Dump d = TakeDump();
  EXPECT_EQ(0, d.pools[128].inUse);
  EXPECT_EQ(0, d.heap);
}

TEST_F(MemMgrTest, FourThreadsShareThePools) {
  // Holds at most eight blocks and frees the newest first. Sizes run from 0 to 2099, so requests
  // above 2048 mix heap traffic with the pools. A fixed seed per thread repeats each thread's
  // sequence of choices, though not the interleaving.
  auto worker = [](unsigned seed) {
    std::mt19937 random(seed);
    std::vector<char*> held;
    for (int i = 0; i < 20000; i++) {
      if (held.size() < 8 && random() % 2) {
        int size = (int)(random() % 2100);
        char* b = MemMgr::alloc(size);
        memset(b, 1, (size_t)size);
        held.push_back(b);
      } else if (!held.empty()) {
        MemMgr::free(held.back());
        held.pop_back();
      }
    }
    for (char* b : held) MemMgr::free(b);
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; t++) threads.emplace_back(worker, t + 1);
  // The counts are final only after all workers have released what they held.
  for (auto& t : threads) t.join();
  Dump d = TakeDump();
  EXPECT_EQ(0, d.heap);
  for (const auto& p : d.pools) {
    EXPECT_EQ(0, p.second.inUse) << p.first;
    // Spilled requests must not be counted as pool use, so the mark cannot pass the number of
    // blocks.
    EXPECT_LE(p.second.highWater, p.second.blocks);
  }
}

TEST_F(MemMgrTest, FreeBlocksAndSlackArePoisoned) {
#ifndef TEST_ASAN
  GTEST_SKIP() << "address sanitizer build only";
#else
  // 100 bytes come from a 128-byte block, so bytes 100 to 127 are slack. The sanitizer tracks
  // groups of eight bytes and can mark the first four of a group as usable, which makes the edge
  // at 100 = 12 * 8 + 4 exact for an aligned block.
  char* b = MemMgr::alloc(100);
  EXPECT_FALSE(__asan_address_is_poisoned(b));
  EXPECT_FALSE(__asan_address_is_poisoned(b + 99));
  EXPECT_TRUE(__asan_address_is_poisoned(b + 100)) << "slack beyond the request";
  EXPECT_TRUE(__asan_address_is_poisoned(b + 127));
  MemMgr::free(b);
  EXPECT_TRUE(__asan_address_is_poisoned(b)) << "a free pool block";
#endif
}

}  // namespace
