// Pooled allocator of small byte blocks: fixed-size block pools built once
// by init, and the heap for requests no pool serves (too large, or the
// pool of their size exhausted). One allocator per process, all static.
//
// A block is a one-pointer header followed by the caller's bytes. The
// header of a block handed out from a pool holds its pool's record, of a
// free pool block the header of the next free block (null for the last),
// of a heap block null.
#pragma once

#include <stdint.h>

#include <atomic>

// One pool of init's table: block size in bytes, number of blocks.
struct _PoolInfo {
  int32_t size;
  int32_t count;
};

// A pool: blocks of one size back to back in one heap allocation.
struct _MemPool {
  int32_t numBlocks;
  int32_t nFreeCell;
  int32_t blockSize;
  void** pFirstFree;   // header of the first free block
  char* storage;
  int32_t allocSoFar;
  int32_t freeSoFar;
  int32_t highWater;   // most blocks in use at once
};

class MemMgr {
 public:
  // Builds the pools, given in ascending block size. False (every request
  // then uses the heap) when a pool's storage cannot be had.
  static bool init(const _PoolInfo* pools, int32_t count);
  // A block of at least size bytes; null only when a pool's free list is
  // broken.
  static char* alloc(int32_t size);
  // Gives back a block of alloc or allocFromHeap; null is ignored. Anything
  // else (a block already free, a header naming no pool) is reported and
  // left alone.
  static void free(void* block);
  static char* allocFromHeap(int32_t size);
  // Usage lines at trace level: heap blocks outstanding, then per pool its
  // block size, blocks in use, high-water mark and block count.
  static void dump();

  static constexpr int kHeader = sizeof(void*);

 private:
  static _MemPool* findPool(const char* block);
  static void releasePools();

  static std::atomic<bool> m_bInitOk;
  static _MemPool* m_poolList;  // m_numPools records, never freed once used
  static int32_t m_numPools;
  static void* m_mutex;
  static std::atomic<int32_t> m_heapAllocSoFar;
  static std::atomic<int32_t> m_heapFreeSoFar;
};
