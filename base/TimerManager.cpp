#include "TimerManager.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <unordered_map>

#include "ZBaseException.h"
#include "ZHostSystem.h"
#include "ZList.h"
#include "ZLogger.h"

namespace {

struct TimerCell {
  uint32_t Due;
  void* Context;
  TimerManager::TimerCallback Callback;
  uint8_t Cancelled;
  uint8_t Epoch;
  unsigned long long Id;
};

typedef std::chrono::steady_clock Clock;

const int kCycleMs = 25;
// The longest sleep while timers are pending: the tick may be a test's
// and jump ahead of the real clock.
const int kMaxSleepMs = 1000;

pthread_mutex_t gStartLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<void*> gMutex{nullptr};
void* gWakeEvent = nullptr;  // shut-down, or a timer due before the thread wakes
void* gThreadEndEvent = nullptr;
std::atomic<bool> gShuttingDown{false};

// The rest is guarded by gMutex.
ZList* gTimers = nullptr;  // cells of this epoch by due tick, then the next epoch's
std::unordered_map<unsigned long long, ZListNode*>* gById = nullptr;
uint8_t gEpoch = 0;
uint32_t gLastTick = 0;
bool gFlipPending = false;  // the epoch flipped; cells of the old one fire first
// While the thread sleeps: when it wakes (max: no timer pending); min
// while it runs.
Clock::time_point gWakeAt = Clock::time_point::min();

ZLogger* gLogger = nullptr;

// Detects the wrap of the tick: the flag flips and the cells of the old
// epoch become due at once.
void CheckWrap(uint32_t now) {
  if (now < gLastTick) {
    gEpoch ^= 1;
    gFlipPending = true;
    gLogger->Warning("Flag do TimerManager invertida. now(%u) < last(%u).", now, gLastTick);
  }
  gLastTick = now;
}

// Order of the list: this epoch before the next, then by due tick. Right
// after a flip, until they have fired, the cells of the old epoch come first.
unsigned long long SortKey(const TimerCell* c) {
  bool later = gFlipPending ? c->Epoch == gEpoch : c->Epoch != gEpoch;
  return ((unsigned long long)later << 32) | c->Due;
}

// Removes the head cell and runs it (unless cancelled); the mutex is held.
void FireHead() {
  ZListNode* node = gTimers->Head();
  TimerCell* cell = static_cast<TimerCell*>(node->Data);
  gTimers->Remove(node);
  if (!cell->Cancelled) {
    gById->erase(cell->Id);
    try {
      cell->Callback(cell->Context);
    } catch (ZBaseException* e) {
      gLogger->Error("Erro na callback do TimerManager");
      delete e;
    } catch (...) {
      gLogger->Error("Erro na callback do TimerManager");
    }
  }
  delete cell;
}

void RunCycle() {
  uint32_t now = ZHostSystem::GetTick();
  CheckWrap(now);
  if (gFlipPending) {
    // Every cell of the old epoch fires now; while the flip is pending the
    // cells its callbacks start sort after them.
    while (ZListNode* node = gTimers->Head()) {
      TimerCell* cell = static_cast<TimerCell*>(node->Data);
      if (!cell || cell->Epoch == gEpoch) break;
      FireHead();
    }
    gFlipPending = false;
  }
  while (ZListNode* node = gTimers->Head()) {
    TimerCell* cell = static_cast<TimerCell*>(node->Data);
    if (!cell) {
      gLogger->Error("TimerCell == NULL");
      break;
    }
    if (!cell->Cancelled && (cell->Due > now || cell->Epoch != gEpoch)) break;
    FireHead();
  }
}

// Milliseconds until the head cell is due by the tick (0: due), at most
// kMaxSleepMs; -1 without cells.
int UntilDue(uint32_t now) {
  ZListNode* node = gTimers->Head();
  if (!node) return -1;
  TimerCell* cell = static_cast<TimerCell*>(node->Data);
  if (!cell || gFlipPending || cell->Cancelled) return 0;
  // A cell of the next epoch is due after the tick wraps.
  const uint32_t left = cell->Epoch == gEpoch ? (cell->Due > now ? cell->Due - now : 0) : cell->Due - now;
  return left < static_cast<uint32_t>(kMaxSleepMs) ? static_cast<int>(left) : kMaxSleepMs;
}

// The cycles keep the 25 ms period counted from the last one (last), but
// the thread sleeps through those that would find nothing due: the time
// of the first cycle at which the head cell is due, max without cells.
Clock::time_point NextCycle(Clock::time_point now, Clock::time_point last) {
  CheckWrap(ZHostSystem::GetTick());
  const int left = UntilDue(gLastTick);
  if (left < 0) return Clock::time_point::max();
  const auto cycle = std::chrono::milliseconds(kCycleMs);
  // Due, and a cycle's time has come since the last one.
  if (left == 0 && now - last >= cycle) return now;
  const auto span = now + std::chrono::milliseconds(left) - last;
  const long long cycles = std::max<long long>(1, (span + cycle - Clock::duration(1)) / cycle);
  return last + cycles * cycle;
}

// The end of a start, under gStartLock, which it releases: the run's thread
// detached and announced. 1, or 0 when the thread did not start.
int Started(void* thread) {
  if (thread) {
    ZHostSystem::DestroyThread(thread);
    gLogger->Info("Starting log with tick=%d", (int)ZHostSystem::GetTick());
  }
  pthread_mutex_unlock(&gStartLock);
  return thread ? 1 : 0;
}

}  // namespace

TimerManager* TimerManager::instance() {
  static TimerManager* manager = new TimerManager();
  return manager;
}

TimerManager::TimerManager() : mCount(0) {
  if (!gLogger) gLogger = new ZLogger(zlsTimer, -1, "TMR", "timer", 8);
}

TimerManager::~TimerManager() {}

int TimerManager::start() {
  pthread_mutex_lock(&gStartLock);
  if (gMutex.load()) {
    pthread_mutex_unlock(&gStartLock);
    return 1;
  }
  void* mutex = ZHostSystem::CreateLocalMutex();
  gWakeEvent = ZHostSystem::CreateSystemEvent(nullptr);
  gThreadEndEvent = ZHostSystem::CreateSystemEvent(nullptr);
  if (!mutex || !gWakeEvent) {
    pthread_mutex_unlock(&gStartLock);
    return 0;
  }
  gTimers = new ZList();
  gById = new std::unordered_map<unsigned long long, ZListNode*>();
  gLastTick = ZHostSystem::GetTick();
  gMutex.store(mutex);
  return Started(ZHostSystem::StartThread(TimerThread, this));
}

int TimerManager::restart() {
  pthread_mutex_lock(&gStartLock);
  // Stopped before it ever ran: a first start.
  if (gShuttingDown.load() && !gMutex.load()) gShuttingDown.store(false);
  const bool stopped = gShuttingDown.load();
  // A stop that found the thread still running left its events open.
  if (stopped && (gWakeEvent || gThreadEndEvent)) {
    pthread_mutex_unlock(&gStartLock);
    return 0;
  }
  if (!stopped) {
    pthread_mutex_unlock(&gStartLock);
    return start();
  }
  // The stop emptied the lists and kept the mutex; identifiers go on
  // counting, so none of the last run names a timer of this one.
  void* mutex = gMutex.load();
  ZHostSystem::EnterLocalMutex(mutex);
  gWakeEvent = ZHostSystem::CreateSystemEvent(nullptr);
  gThreadEndEvent = ZHostSystem::CreateSystemEvent(nullptr);
  gLastTick = ZHostSystem::GetTick();
  gFlipPending = false;
  gWakeAt = Clock::time_point::min();
  gShuttingDown.store(false);
  ZHostSystem::LeaveLocalMutex(mutex);
  void* thread = ZHostSystem::StartThread(TimerThread, this);
  if (!thread) {
    gShuttingDown.store(true);
    ZHostSystem::CloseSystemEvent(gWakeEvent);
    ZHostSystem::CloseSystemEvent(gThreadEndEvent);
    gWakeEvent = nullptr;
    gThreadEndEvent = nullptr;
  }
  return Started(thread);
}

unsigned long long TimerManager::startTimer(unsigned int ms, void* context, TimerCallback callback) {
  void* mutex = gMutex.load();
  if (gShuttingDown.load() || !mutex) return 0;
  ZHostSystem::EnterLocalMutex(mutex);
  if (gShuttingDown.load()) {
    ZHostSystem::LeaveLocalMutex(mutex);
    return 0;
  }
  uint32_t now = ZHostSystem::GetTick();
  CheckWrap(now);
  TimerCell* cell = new TimerCell;
  cell->Due = now + ms;
  cell->Context = context;
  cell->Callback = callback;
  cell->Cancelled = 0;
  cell->Epoch = cell->Due < now ? (uint8_t)(gEpoch ^ 1) : gEpoch;
  cell->Id = ++mCount;

  // From the tail: the new cell goes before every cell due at the same tick
  // or later.
  const unsigned long long key = SortKey(cell);
  int position = gTimers->Count();
  for (ZListNode* node = gTimers->Tail(); node; node = node->Prev) {
    TimerCell* other = static_cast<TimerCell*>(node->Data);
    if (!other) {
      gLogger->Error("pTempTimerCell == NULL");
      delete cell;
      ZHostSystem::LeaveLocalMutex(mutex);
      return (unsigned long long)-1;
    }
    if (SortKey(other) < key) break;
    --position;
  }
  ZListNode* node = gTimers->Insert(cell, position);
  (*gById)[cell->Id] = node;
  unsigned long long id = cell->Id;
  // A cell due before the sleeping thread wakes wakes it; it finds the
  // cycle the cell is due at.
  if (position == 0 && gWakeAt != Clock::time_point::min() &&
      Clock::now() + std::chrono::milliseconds(UntilDue(now)) < gWakeAt)
    ZHostSystem::PulseSystemEvent(gWakeEvent);
  ZHostSystem::LeaveLocalMutex(mutex);
  return id;
}

void* TimerManager::stopTimer(unsigned long long id) {
  void* mutex = gMutex.load();
  if (id == 0 || gShuttingDown.load() || !mutex) return nullptr;
  ZHostSystem::EnterLocalMutex(mutex);
  void* context = nullptr;
  if (!gShuttingDown.load()) {
    auto it = gById->find(id);
    if (it != gById->end()) {
      // Cancelled cells leave the list at once, so timers started and
      // stopped long before they are due never pile up in it.
      ZListNode* node = it->second;
      TimerCell* cell = static_cast<TimerCell*>(node->Data);
      gById->erase(it);
      if (cell && !cell->Cancelled) {
        cell->Cancelled = 1;
        context = cell->Context;
        gTimers->Remove(node);
        delete cell;
      }
    }
  }
  ZHostSystem::LeaveLocalMutex(mutex);
  return context;
}

int TimerManager::stop() {
  if (gShuttingDown.exchange(true)) return 0;
  ZHostSystem::PulseSystemEvent(gWakeEvent);
  if (ZHostSystem::WaitEvent(gThreadEndEvent, 1000) != 0) {
    gLogger->Warning("Timer thread did not end within 1000 ms: timers left in place.");
    return 0;
  }
  void* mutex = gMutex.load();
  ZHostSystem::EnterLocalMutex(mutex);
  if (gTimers->Count() > 0) {
    gLogger->Info("Timer Manager Stopped with %d timers.", gTimers->Count());
    while (ZListNode* node = gTimers->Head()) {
      delete static_cast<TimerCell*>(node->Data);
      gTimers->Remove(node);
    }
  }
  gById->clear();
  ZHostSystem::LeaveLocalMutex(mutex);
  // The mutex stays: a late caller that passed the stop test still locks a
  // valid mutex, then sees the flag.
  ZHostSystem::CloseSystemEvent(gWakeEvent);
  ZHostSystem::CloseSystemEvent(gThreadEndEvent);
  gWakeEvent = nullptr;
  gThreadEndEvent = nullptr;
  return 1;
}

void* TimerManager::TimerThread(void*) {
  NotifyThreadInit();
  ZHostSystem::ThreadSetPriority(3);
  void* mutex = gMutex.load();
  try {
    Clock::time_point last = Clock::now();
    while (!gShuttingDown.load()) {
      ZHostSystem::EnterLocalMutex(mutex);
      const Clock::time_point now = Clock::now();
      const Clock::time_point wake = NextCycle(now, last);
      if (wake <= now) {
        RunCycle();
        last = now;
        ZHostSystem::LeaveLocalMutex(mutex);
        continue;
      }
      gWakeAt = wake;
      ZHostSystem::LeaveLocalMutex(mutex);
      int ms = ZHostSystem::kInfinite;
      if (wake != Clock::time_point::max())
        ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wake - now).count());
      ZHostSystem::WaitEvent(gWakeEvent, ms);
      ZHostSystem::EnterLocalMutex(mutex);
      gWakeAt = Clock::time_point::min();
      ZHostSystem::LeaveLocalMutex(mutex);
    }
  } catch (ZBaseException* e) {
    gLogger->Error("Unrecoverable exception on timer thread, exiting ...");
    _exit(1);
  } catch (...) {
    gLogger->Error("Unrecoverable exception on timer thread, exiting ...");
    _exit(1);
  }
  ZHostSystem::PulseSystemEvent(gThreadEndEvent);
  return nullptr;
}
