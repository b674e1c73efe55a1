// Pooled allocator (see MemMgr.h). In the sanitizer build the bytes of a
// free pool block and the slack beyond each request are poisoned, so
// overruns and use after release inside a pool are reported like heap ones.
#include "MemMgr.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "zLog.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMMGR_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MEMMGR_ASAN 1
#endif

#ifdef MEMMGR_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

std::atomic<bool> MemMgr::m_bInitOk{false};
_MemPool* MemMgr::m_poolList = nullptr;
int32_t MemMgr::m_numPools = 0;
void* MemMgr::m_mutex = nullptr;
std::atomic<int32_t> MemMgr::m_heapAllocSoFar{0};
std::atomic<int32_t> MemMgr::m_heapFreeSoFar{0};

namespace {

// Distance between two block headers of a pool: blocks stay 8-byte aligned.
size_t Stride(const _MemPool& p) { return MemMgr::kHeader + (((size_t)p.blockSize + 7) & ~(size_t)7); }

// The counters run for the life of the process: they wrap, and their
// difference stays right.
void Bump(int32_t& counter) { counter = (int32_t)((uint32_t)counter + 1u); }
int32_t InUse(const _MemPool& p) { return (int32_t)((uint32_t)p.allocSoFar - (uint32_t)p.freeSoFar); }

void** Header(void* block) { return (void**)((char*)block - MemMgr::kHeader); }

// The pools' lock. Held for a few list operations at a time by every
// thread that makes or drops a string, so a waiter spins briefly before it
// sleeps: the holder lets go within that time unless it was preempted.
// Nothing run under it takes it again (the log lines it writes allocate
// nothing here).
void* NewPoolLock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_t* m = new pthread_mutex_t;
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  return m;
}

class Locked {
 public:
  explicit Locked(void* mutex) : mMutex(static_cast<pthread_mutex_t*>(mutex)) {
    if (mMutex) pthread_mutex_lock(mMutex);
  }
  ~Locked() {
    if (mMutex) pthread_mutex_unlock(mMutex);
  }

 private:
  pthread_mutex_t* mMutex;
};

}  // namespace

void MemMgr::releasePools() {
  for (int32_t i = 0; i < m_numPools; i++) ::free(m_poolList[i].storage);
  delete[] m_poolList;
  m_poolList = nullptr;
  m_numPools = 0;
}

bool MemMgr::init(const _PoolInfo* pools, int32_t count) {
  if (!m_mutex) m_mutex = NewPoolLock();
  Locked lock(m_mutex);
  if (m_bInitOk.load(std::memory_order_acquire)) {
    // The pools serve blocks already: a second table is not applied.
    ZLOG(zllWarning, "MemMgr already initialised, pool table ignored");
    return true;
  }
  releasePools();  // of an earlier failed attempt: never used
  if (count < 0 || (count > 0 && !pools)) count = 0;
  m_poolList = new _MemPool[count > 0 ? count : 1]();
  m_numPools = count;
  size_t total = 0;
  for (int32_t i = 0; i < count; i++) {
    _MemPool& p = m_poolList[i];
    p.blockSize = pools[i].size;
    p.numBlocks = pools[i].count;
    size_t stride = Stride(p);
    size_t bytes = 0;
    bool ok = p.blockSize >= 0 && p.numBlocks >= 0;
    if (ok && p.numBlocks > 0) {
      bytes = stride * (size_t)p.numBlocks;
      p.storage = (char*)malloc(bytes);
      ok = p.storage != nullptr;
    }
    if (!ok) {
      ZLOG(zllError, "PANIC: Memory Manager failed to initialise");
      releasePools();
      return false;
    }
    void** next = nullptr;  // link the blocks front to back, the last to null
    for (int32_t b = p.numBlocks - 1; b >= 0; b--) {
      char* header = p.storage + stride * (size_t)b;
      *(void**)header = next;
      next = (void**)header;
      POISON(header + kHeader, stride - kHeader);
    }
    p.pFirstFree = next;
    p.nFreeCell = p.numBlocks;
    total += bytes;
    ZLOG(zllTrace, "MemMgr pool of %d byte blocks took %d Kbytes", p.blockSize, (int)(bytes / 1000));
  }
  ZLOG(zllTrace, "MemMgr took %d Kbytes off the heap (all pools)", (int)(total / 1000));
  m_bInitOk.store(true, std::memory_order_release);
  return true;
}

char* MemMgr::allocFromHeap(int32_t size) {
  char* raw = (char*)malloc((size_t)(size > 0 ? size : 0) + kHeader);
  if (!raw) {
    ZLOG(zllError, "PANIC: allocFromHeap() returning 0");
    return nullptr;
  }
  *(void**)raw = nullptr;
  m_heapAllocSoFar.fetch_add(1, std::memory_order_relaxed);
  return raw + kHeader;
}

char* MemMgr::alloc(int32_t size) {
  if (!m_bInitOk.load(std::memory_order_acquire)) return allocFromHeap(size);
  // The pools' sizes and storage never change once built: the pool is
  // chosen before the lock is taken.
  _MemPool* pool = nullptr;
  for (int32_t i = 0; i < m_numPools; i++) {
    if (m_poolList[i].blockSize >= size) {
      pool = &m_poolList[i];
      break;
    }
  }
  Locked lock(m_mutex);
  // No pool large enough, or the one of this size exhausted: a full pool
  // never spills into a larger one.
  if (!pool || pool->nFreeCell == 0) return allocFromHeap(size);
  if (!pool->pFirstFree) {
    ZLOG(zllError, "PANIC: pFirstFree == NULL for pool: %d", pool->blockSize);
    return nullptr;
  }
  void** header = pool->pFirstFree;
  pool->nFreeCell--;
  pool->pFirstFree = (void**)*header;
  Bump(pool->allocSoFar);
  int32_t inUse = InUse(*pool);
  if (inUse > pool->highWater) pool->highWater = inUse;
  *header = pool;
  char* block = (char*)header + kHeader;
  UNPOISON(block, size > 0 ? size : 0);
  return block;
}

_MemPool* MemMgr::findPool(const char* block) {
  uintptr_t at = (uintptr_t)block;
  for (int32_t i = 0; i < m_numPools; i++) {
    _MemPool& p = m_poolList[i];
    if (!p.storage) continue;
    uintptr_t first = (uintptr_t)p.storage + kHeader;
    if (at >= first && at < first + Stride(p) * (size_t)p.numBlocks) return &p;
  }
  return nullptr;
}

void MemMgr::free(void* block) {
  if (!block) return;
  if (!m_bInitOk.load(std::memory_order_acquire)) {
    m_heapFreeSoFar.fetch_add(1, std::memory_order_relaxed);
    ::free(Header(block));
    return;
  }
  void** header = Header(block);
  // Membership by address: the header of a free pool block may be null
  // too (the last free block), so it alone cannot tell a heap block.
  _MemPool* pool = findPool((char*)block);
  Locked lock(m_mutex);
  if (!pool) {
    if (*header) {
      ZLOG(zllError, "PANIC: can\264t find pool to release memory to!");
      return;
    }
    m_heapFreeSoFar.fetch_add(1, std::memory_order_relaxed);
    ::free(header);
    return;
  }
  size_t offset = (uintptr_t)header - (uintptr_t)pool->storage;
  if (offset % Stride(*pool) != 0 || *header != pool) {
    // Inside a block, or a block already free.
    ZLOG(zllError, "PANIC: can\264t find pool to release memory to!");
    return;
  }
  POISON((char*)block, Stride(*pool) - kHeader);
  *header = pool->pFirstFree;
  pool->pFirstFree = header;
  pool->nFreeCell++;
  Bump(pool->freeSoFar);
  if (pool->nFreeCell > pool->numBlocks)
    ZLOG(zllError, "PANIC: inconsistent value for nFreeCell (pool=%d)", pool->blockSize);
}

void MemMgr::dump() {
  Locked lock(m_mutex);
  ZLOG(zllTrace, "HEAP ALLOC:  C=%5d",
       (int32_t)((uint32_t)m_heapAllocSoFar.load(std::memory_order_relaxed) -
                 (uint32_t)m_heapFreeSoFar.load(std::memory_order_relaxed)));
  for (int32_t i = 0; i < m_numPools; i++) {
    const _MemPool& p = m_poolList[i];
    ZLOG(zllTrace, "ALLOC [%3d]: C=%5d, WM=%5d, A=%5d", p.blockSize, InUse(p),
         p.highWater, p.numBlocks);
  }
}
