#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "ZLogInternal.h"
#include "ZLogger.h"

using namespace zlog_internal;

extern "C" {
extern void* __dso_handle;
int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);
}

ZSystemTime ZLogManager::StartTime;
const char ZLogManager::kReloadKeyFile[] = "/usr/lib/libq9r.so";
const char ZLogManager::kReloadMutexName[] = "q9rapi-zlogger-reload-mutex";
const char ZLogManager::kReloadOwnerName[] = "q9rapi-zlogger-reload-owner";

namespace {

// Guards the creation and destruction of the manager; recursive because
// the manager's own logger asks for the manager while it is being built.
pthread_mutex_t gCreateLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

int gCheckpoint = 0;  // under the manager's lock

const int kReloadMutexWaitMs = 10000;
const int kWaitPeriodMs = 50;  // stop flags are tested this often
// The shared record: the reload mutex holder's pid, then the count of
// requests served (the generation; every process reloads when it changes).
const size_t kOwnerRecordSize = 2 * sizeof(int);

union SemArg {
  int val;
  semid_ds* buf;
  unsigned short* array;
};

void LogFacadeReport(const char* text) { myLog(zllWarning, "%s", text); }

void ShutdownAtExit(void*) { ZLogManager::Shutdown(); }

// Once the reload thread has said it ended: waits for the rest of its end,
// which still runs this library's code (a library unloaded right after
// would pull it from under the thread). A child of fork has no such thread.
void JoinEndedReloadThread() {
  void* thread = GlobalLogManager.Thread.exchange(nullptr);
  if (!thread) return;
  if (GlobalLogManager.ThreadPid.load() == (int)ZHostSystem::GetCurrentProcId())
    ZHostSystem::JoinThread(thread);
  else
    ZHostSystem::DestroyThread(thread);
}

bool Stopping(const std::atomic<bool>& loopStop) {
  return loopStop.load() || GlobalLogManager.StopRequested.load();
}

// Raises the set from 0 to 1 in one operation, so only one process raises
// it per request; that process counts the request in the generation of the
// shared record (when mapped). False when the set cannot be operated on.
bool ArmReloadEvent(int id, int* record) {
  sembuf up[2] = {{0, 0, IPC_NOWAIT}, {0, 1, SEM_UNDO}};
  for (;;) {
    if (semop(id, up, 2) == 0) {
      if (record) __atomic_add_fetch(&record[1], 1, __ATOMIC_SEQ_CST);
      return true;
    }
    if (errno == EAGAIN) return true;  // already raised
    if (errno == EINTR) continue;
    myLog(zllError, "Could not perform operation while preparing reload config event: %s",
          strerror(errno));
    return false;
  }
}

}  // namespace

// ---------------------------------------------------------------- manager

ZLogManager* ZLogManager::Current() { return GlobalLogManager.Manager.load(std::memory_order_acquire); }

ZLogManager* ZLogManager::GetMe() {
  if (GlobalLogManager.Ready.load(std::memory_order_acquire))
    return GlobalLogManager.Manager.load(std::memory_order_relaxed);
  pthread_mutex_lock(&gCreateLock);
  ZLogManager* manager = GlobalLogManager.Manager.load();
  bool created = false;
  if (!manager) {
    manager = new ZLogManager();
    GlobalLogManager.Ready.store(true, std::memory_order_release);
    created = true;
    // Registered after the statics the manager uses were built, so the
    // shutdown runs before they are destroyed, at exit or when this copy's
    // library is unloaded.
    __cxa_atexit(ShutdownAtExit, nullptr, &__dso_handle);
  }
  pthread_mutex_unlock(&gCreateLock);
#ifndef TARVO_LOG_CLIENT
  if (created) StartReloadConfigThread();
#else
  (void)created;
#endif
  return manager;
}

ZLogManager::ZLogManager()
    : mLock(ZHostSystem::CreateLocalMutex()),
      mFilter(nullptr),
      mLoopStop(false),
      mExitEvent(ZHostSystem::CreateSystemEvent(nullptr)),
      mReloadSemaphore(-1),
      mReloadMutex(nullptr),
      mOwnerRecord(nullptr),
      mMutexHeld(false) {
  GlobalLogManager.Started = false;
  GlobalLogManager.StopRequested = false;
  GlobalLogManager.Ended = false;
  if (!GlobalLogManager.StartEvent.load())
    GlobalLogManager.StartEvent = ZHostSystem::CreateSystemEvent("ZLOG_CONDITION");
  ZHostSystem::GetTime(&StartTime);
  GlobalLogManager.Manager.store(this, std::memory_order_release);

  GlobalLogManager.SelfLogger = new ZLogger(zlsZLogger, -1, "LOG", nullptr, 0);
  // The error log's writer exists from the start (its file opens with the
  // first error line), so no line ever needs the manager's lock for it.
  ZLogWriter* error = GetWriter("error");
  error->SetDated(false);
  GlobalLogManager.ErrorWriter = error;
  ZHostSystem::SetReportHook(LogFacadeReport);

  std::string dir;
  ZLogger::GetLogDirectory(dir);
  myLog(zllInfo, "Log directory: %s", dir.c_str());

  mFilter = new ZLogFilter();
  GlobalLogManager.Filter.store(mFilter, std::memory_order_release);
  mFilter->LoadConfig();
}

ZLogManager::~ZLogManager() {
  ZHostSystem::EnterLocalMutex(mLock);
  ZHostSystem::CloseSystemEvent(mExitEvent);
  mExitEvent = nullptr;
  for (auto& w : mWriters) delete w.second;
  mWriters.clear();
  delete mFilter;
  mFilter = nullptr;
  ZHostSystem::LeaveLocalMutex(mLock);
  ZHostSystem::DeleteLocalMutex(mLock);
}

ZLogWriter* ZLogManager::GetWriter(const char* name) {
  ZHostSystem::EnterLocalMutex(mLock);
  std::string key = name ? name : "zlog";
  ZLogWriter*& slot = mWriters[key];
  if (!slot) slot = new ZLogWriter(name);
  ZLogWriter* writer = slot;
  ZHostSystem::LeaveLocalMutex(mLock);
  return writer;
}

ZLogWriter* ZLogManager::GetErrorWriter() const { return GlobalLogManager.ErrorWriter.load(); }

ZLogger* ZLogManager::GetSelfLogger() { return GlobalLogManager.SelfLogger.load(); }

void ZLogManager::InternalLog(int level, const char* format, va_list args) {
  if (InternalLogError.load()) return;
  ZLogger* self = GlobalLogManager.SelfLogger.load();
  if (!self) return;
  ZLogBuilder b(self->GetWriter(), self);
  b.LogHeader(level);
  b.Log("| %-15s PID=%5d | ", mModuleName.c_str(), (int)ZHostSystem::GetCurrentProcId());
  b.vLog(format, args);
}

void ZLogManager::MakeCheckpoint() {
  ZHostSystem::EnterLocalMutex(mLock);
  int number = ++gCheckpoint;
  for (auto& entry : mWriters) {
    ZLogWriter* w = entry.second;
    w->Lock();
    if (w->IsOpen() && w->IsDated()) {
      ZLogBuilder b(w, nullptr);
      b.NewLine(true);
      b.NewLine(true);
      b.Log("\t\t\t\t ***** CHECKPOINT %d ***** ", number);
      b.NewLine(true);
      b.NewLine(true);
      b.NewLine(true);
    }
    w->Unlock();
  }
  ZHostSystem::LeaveLocalMutex(mLock);
}

// ---------------------------------------------------------------- reload thread

void ZLogManager::StartReloadConfigThread() {
  ZLogManager* manager = GetMe();
  if (GlobalLogManager.Ended.load() || GlobalLogManager.Started.load()) return;
  GlobalLogManager.Started = true;
  GlobalLogManager.ThreadPid = (int)ZHostSystem::GetCurrentProcId();
  GlobalLogManager.Thread = ZHostSystem::StartJoinableThread(ReloadConfigThread, manager);
}

void ZLogManager::EarlyStopReloadConfigThread() {
  GlobalLogManager.StopRequested = true;
  ZHostSystem::PulseSystemEvent(GlobalLogManager.StartEvent.load());
}

void ZLogManager::EarlyStartReloadConfigThread() {
  if (GlobalLogManager.Ended.load()) JoinEndedReloadThread();
  GetMe()->mLoopStop = false;
  GlobalLogManager.Ended = false;
  GlobalLogManager.StopRequested = false;
  GlobalLogManager.Started = false;
  // A stop request pulsed the start event after the thread had left its
  // first wait: drop that pulse, or the new thread would end at once.
  ZHostSystem::WaitEvent(GlobalLogManager.StartEvent.load(), 0);
  StartReloadConfigThread();
}

bool ZLogManager::StopReloadConfigThread(int ms) {
  if (!GlobalLogManager.Started.load()) return true;
  if (ZLogManager* manager = Current()) manager->mLoopStop = true;
  EarlyStopReloadConfigThread();
  for (int waited = 0; !GlobalLogManager.Ended.load() && waited < ms; waited += 10)
    ZHostSystem::Delay(10);
  if (!GlobalLogManager.Ended.load()) return false;
  JoinEndedReloadThread();
  return true;
}

void* ZLogManager::ReloadConfigThread(void* arg) {
  ZLogManager* manager = static_cast<ZLogManager*>(arg);
  int rc = ZHostSystem::WaitEvent(GlobalLogManager.StartEvent.load(), 5000);
  if (rc == 2 && !GlobalLogManager.StopRequested.load()) {
    NotifyThreadInit();
    manager->RunReloadLoop();
  }
  // The manager may be destroyed as soon as Ended is seen.
  ZHostSystem::PulseSystemEvent(manager->mExitEvent);
  GlobalLogManager.Ended = true;
  return nullptr;
}

void ZLogManager::RunReloadLoop() {
  std::string error;
  int id = ZHostSystem::OpenSemaphoreSet(kReloadKeyFile, kReloadProject, 1, true, 0600, &error);
  if (id < 0) {
    myLog(zllError, "Could not create reload config event. Reload is not possible: %s",
          error.c_str());
    return;
  }
  sem_t* mutex = sem_open(kReloadMutexName, O_CREAT, 0664, 1);
  if (mutex == SEM_FAILED) {
    myLog(zllError, "Could not create reload config mutex. Reload is not possible: %s",
          strerror(errno));
    return;
  }
  mReloadMutex = mutex;
  int fd = shm_open(kReloadOwnerName, O_CREAT | O_RDWR | O_CLOEXEC, 0664);
  if (fd >= 0) {
    struct stat st;
    if (fstat(fd, &st) == 0 &&
        (st.st_size >= (off_t)kOwnerRecordSize || ftruncate(fd, kOwnerRecordSize) == 0)) {
      void* p = mmap(nullptr, kOwnerRecordSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) mOwnerRecord = static_cast<int*>(p);
    }
    close(fd);
  }
  if (!mOwnerRecord)
    myLog(zllWarning, "Reload config mutex owner record unavailable: %s", strerror(errno));

  myLog(zllInfo, "Reload config thread started");
  try {
    bool armed = ArmReloadEvent(id, mOwnerRecord);
    int seen = mOwnerRecord ? __atomic_load_n(&mOwnerRecord[1], __ATOMIC_SEQ_CST) : 0;
    // Published once armed: a request set before would be taken for the arming.
    mReloadSemaphore = id;
    while (armed && !Stopping(mLoopStop)) {
      // A request is the set at 0. The process that raises it again counts
      // the request in the shared generation; every process reloads once
      // per generation, so one that was not waiting when the set was at 0
      // (between two waits, or still reloading) still sees the request.
      bool woken = false;
      while (!Stopping(mLoopStop)) {
        if (mOwnerRecord && __atomic_load_n(&mOwnerRecord[1], __ATOMIC_SEQ_CST) != seen) {
          woken = true;
          break;
        }
        sembuf zero = {0, 0, SEM_UNDO};
        timespec period = {0, kWaitPeriodMs * 1000000L};
        if (semtimedop(id, &zero, 1, &period) == 0) {
          armed = ArmReloadEvent(id, mOwnerRecord);
          if (!mOwnerRecord || !armed) {
            woken = true;
            break;
          }
          continue;  // raised here or by another process: the generation follows
        }
        if (errno == EAGAIN || errno == EINTR) continue;
        myLog(zllError, "Could not perform operation while waiting reload config event: %s",
              strerror(errno));
        break;
      }
      if (!woken || !armed) break;
      if (mOwnerRecord) seen = __atomic_load_n(&mOwnerRecord[1], __ATOMIC_SEQ_CST);
      int taken = TakeReloadMutex();
      if (taken < 0) break;  // stopping
      if (taken == 0) continue;
      mFilter->LoadConfig();
      MakeCheckpoint();
      ReleaseReloadMutex();
    }
  } catch (ZBaseException* e) {
    myLog(zllError, "Exception on config reload thread: [%s].",
          e->GetMessage() ? e->GetMessage() : "");
    delete e;
  } catch (...) {
    myLog(zllError, "Unknown exception on config reload thread.");
  }
  if (mOwnerRecord) {
    munmap(mOwnerRecord, kOwnerRecordSize);
    mOwnerRecord = nullptr;
  }
  sem_close(static_cast<sem_t*>(mReloadMutex));
  mReloadMutex = nullptr;
  myLog(zllInfo, "Exiting reload config thread.");
}

// 1 taken, 0 not taken (time-out), -1 stop requested.
int ZLogManager::TakeReloadMutex() {
  sem_t* mutex = static_cast<sem_t*>(mReloadMutex);
  unsigned start = ZHostSystem::GetTick();
  const int me = (int)ZHostSystem::GetCurrentProcId();
  int holder = mOwnerRecord ? __atomic_load_n(mOwnerRecord, __ATOMIC_SEQ_CST) : 0;
  mMutexHeld = false;
  for (;;) {
    if (Stopping(mLoopStop)) return -1;
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    ZHostSystem::AddMilisecToTime(&until, kWaitPeriodMs);
    if (sem_timedwait(mutex, &until) == 0) {
      mMutexHeld = true;
      if (mOwnerRecord) __atomic_store_n(mOwnerRecord, me, __ATOMIC_SEQ_CST);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno != ETIMEDOUT) return 1;  // an odd failure counts as taken
    if ((int)(ZHostSystem::GetTick() - start) < kReloadMutexWaitMs) continue;
    // A semaphore has no undo: when its recorded holder no longer runs (or
    // none was recorded), one waiting process takes it over and the others
    // wait for that one's release.
    if (!mOwnerRecord) break;
    int owner = __atomic_load_n(mOwnerRecord, __ATOMIC_SEQ_CST);
    bool gone = owner == 0 || (kill(owner, 0) != 0 && errno == ESRCH);
    if (!gone) {
      // The same running process held it the whole time: give up. One
      // that took it since (handed over or taken over) gets its own time.
      if (owner == holder) break;
      holder = owner;
      start = ZHostSystem::GetTick();
      continue;
    }
    if (sem_trywait(mutex) == 0) {  // released just now
      mMutexHeld = true;
      __atomic_store_n(mOwnerRecord, me, __ATOMIC_SEQ_CST);
      return 1;
    }
    if (__atomic_compare_exchange_n(mOwnerRecord, &owner, me, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST)) {
      myLog(zllWarning,
            "Reload config mutex left by a process that no longer runs (pid %d): taken over.",
            owner);
      mMutexHeld = true;
      return 1;
    }
    holder = __atomic_load_n(mOwnerRecord, __ATOMIC_SEQ_CST);
    start = ZHostSystem::GetTick();
  }
  myLog(zllWarning, "Time out on reload config mutex. Config not reloaded.");
  return 0;
}

void ZLogManager::ReleaseReloadMutex() {
  if (!mMutexHeld) return;
  mMutexHeld = false;
  if (mOwnerRecord) __atomic_store_n(mOwnerRecord, 0, __ATOMIC_SEQ_CST);
  sem_post(static_cast<sem_t*>(mReloadMutex));
}

void ZLogger::ReloadConfig() {
  ZLogManager* manager = ZLogManager::GetMe();
  int id = manager->GetReloadSemaphore();
  if (id < 0) {
    myLog(zllError, "Could not open reload config event, config not reloaded.");
    return;
  }
  SemArg arg;
  arg.val = 0;
  semctl(id, 0, SETVAL, arg);
}

ZLogger::ReloadRequest ZLogger::SendReloadRequest(std::string* error) {
  std::string reason;
  const int id = ZHostSystem::OpenSemaphoreSet(ZLogManager::kReloadKeyFile, ZLogManager::kReloadProject, 1, false,
                                               0, &reason);
  if (id < 0) {
    if (errno == ENOENT) return zrrNoReceiver;
    if (error) *error = reason;
    return zrrFailed;
  }
  SemArg arg;
  arg.val = 0;
  if (semctl(id, 0, SETVAL, arg) != 0) {
    if (error) *error = std::string("semctl SETVAL: ") + strerror(errno);
    return zrrFailed;
  }
  return zrrSent;
}

void ZLogManager::Shutdown() {
  pthread_mutex_lock(&gCreateLock);
  ZLogManager* manager = GlobalLogManager.Manager.load();
  if (!manager) {
    pthread_mutex_unlock(&gCreateLock);
    return;
  }
  if (GlobalLogManager.Started.load()) {
    manager->mLoopStop = true;
    GlobalLogManager.StopRequested = true;
    ZHostSystem::PulseSystemEvent(GlobalLogManager.StartEvent.load());
    // Every wait of the thread ends within one period; a reload under way
    // (a slow configuration callback) gets a longer grace.
    for (int i = 0; i < 1100 && !GlobalLogManager.Ended.load(); ++i) ZHostSystem::Delay(10);
    if (!GlobalLogManager.Ended.load()) {
      // Still running: leave everything in place rather than free it under
      // the thread.
      myLog(zllWarning, "Reload config thread did not end within 11000 ms: log manager left in place.");
      pthread_mutex_unlock(&gCreateLock);
      return;
    }
  }
  if (GlobalLogManager.Ended.load()) JoinEndedReloadThread();
  GlobalLogManager.Started = false;
  GlobalLogManager.Ready = false;
  GlobalLogManager.Filter = nullptr;
  GlobalLogManager.ErrorWriter = nullptr;
  ZHostSystem::SetReportHook(nullptr);
  GlobalLogManager.Manager.store(nullptr, std::memory_order_release);
  ZLogger* self = GlobalLogManager.SelfLogger.exchange(nullptr);
  delete manager;
  delete self;
  ZHostSystem::CloseSystemEvent(GlobalLogManager.StartEvent.exchange(nullptr));
  pthread_mutex_unlock(&gCreateLock);
}

// ---------------------------------------------------------------- filter

ZLogFilter::ZLogFilter()
    : mCallback(nullptr),
      mFullLog(false),
      mSequence(0),
      mLock(ZHostSystem::CreateLocalMutex()),
      mCallbackLock(ZHostSystem::CreateLocalMutex()) {
  for (int i = 0; i < zlsMaxSources; ++i) {
    mMask[i] = -1;
    mOverridden[i] = false;
  }
}

ZLogFilter::~ZLogFilter() {
  ZHostSystem::DeleteLocalMutex(mCallbackLock);
  ZHostSystem::DeleteLocalMutex(mLock);
}

// The masks are published like a sequence lock: a writer makes the count
// odd, stores, makes it even again; a reader retries when the count moved.
// Sequentially consistent accesses keep the order without fences.
ZLogMasks ZLogFilter::Snapshot() const {
  ZLogMasks m;
  for (;;) {
    unsigned before = mSequence.load();
    if (before & 1) continue;
    for (int i = 0; i < zlsMaxSources; ++i) {
      m.Mask[i] = mMask[i].load();
      m.Overridden[i] = mOverridden[i].load();
    }
    m.FullLog = mFullLog.load();
    if (mSequence.load() == before) return m;
  }
}

void ZLogFilter::Publish(const ZLogMasks& m) {
  unsigned seq = mSequence.load();
  mSequence.store(seq + 1);
  for (int i = 0; i < zlsMaxSources; ++i) {
    mMask[i].store(m.Mask[i]);
    mOverridden[i].store(m.Overridden[i]);
  }
  mFullLog.store(m.FullLog);
  mSequence.store(seq + 2);
}

bool ZLogFilter::IsActive(int level, int source, int options) {
  const unsigned src = (unsigned)source;
  if ((unsigned)level <= zllInfo && src <= zlsMaxSources) return true;
  bool full, overridden = false;
  int mask = 0;
  for (;;) {
    unsigned before = mSequence.load();
    if (before & 1) continue;
    full = mFullLog.load();
    if (src < zlsMaxSources) {
      overridden = mOverridden[src].load();
      mask = mMask[src].load();
    }
    if (mSequence.load() == before) break;
  }
  if (full && !overridden) return true;
  if (src > zlsMaxSources || level < 0 || level > zllTrace) {
    myLog(zllWarning, "Invalid log request level=%d src=%d opt=%d, returning true", level, source,
          options);
    return true;
  }
  return (options & mask) != 0;
}

bool ZLogFilter::IsOptionActive(int source, int bits) {
  if ((unsigned)source > zlsMaxSources) {
    myLog(zllWarning, "IsOptionActive( %d, %d ) - parametro invalido", source, bits);
    return false;
  }
  ZLogMasks m = Snapshot();
  if (m.FullLog) return bits != 0;
  if (source == zlsMaxSources) return false;
  return (bits & m.Mask[source]) != 0;
}

int ZLogFilter::GetConfig(int source) {
  if ((unsigned)source > zlsMaxSources) {
    myLog(zllWarning, "GetConfig( %d ) - parametro invalido", source);
    return 0;
  }
  ZLogMasks m = Snapshot();
  if (m.FullLog) return -1;
  if (source == zlsMaxSources) return 0;
  return m.Mask[source];
}

void ZLogFilter::OverwriteOption(int source, int mask) {
  if (source < zlsQ9R || source > zlsZLogger) return;
  ZHostSystem::EnterLocalMutex(mLock);
  ZLogMasks m = Snapshot();
  m.Mask[source] = mask;
  m.Overridden[source] = true;
  Publish(m);
  ZHostSystem::LeaveLocalMutex(mLock);
}

void ZLogFilter::ReleaseOverwrittenOption(int source) {
  if (source < zlsSystem || source > zlsZLogger) return;
  ZHostSystem::EnterLocalMutex(mLock);
  ZLogMasks m = Snapshot();
  m.Overridden[source] = false;
  Publish(m);
  ZHostSystem::LeaveLocalMutex(mLock);
}

void ZLogFilter::SetFilterConfigCallback(void (*callback)()) {
  ZHostSystem::EnterLocalMutex(mCallbackLock);
  mCallback = callback;
  ZHostSystem::LeaveLocalMutex(mCallbackLock);
}

namespace {

// A trace line of a load, decided by the masks being built (the filter in
// force still holds the previous ones).
void LoadTrace(const ZLogMasks& m, const char* format, ...) TARVO_PRINTF(2, 3);
void LoadTrace(const ZLogMasks& m, const char* format, ...) {
  bool active = (m.FullLog && !m.Overridden[zlsZLogger]) || m.Mask[zlsZLogger] != 0;
  ZLogManager* manager = ZLogManager::Current();
  ZLogger* self = GlobalLogManager.SelfLogger.load();
  if (!active || !manager || !self || InternalLogError.load()) return;
  ZLogBuilder b(self->GetWriter(), nullptr);
  b.LogHeader(zllTrace);
  b.Log("| %-15s PID=%5d | ", manager->GetModuleName().c_str(),
        (int)ZHostSystem::GetCurrentProcId());
  va_list ap;
  va_start(ap, format);
  b.vLog(format, ap);
  va_end(ap);
}

}  // namespace

void ZLogFilter::LoadConfig() {
  myLog(zllInfo, "Carregando configuracoes");
  ZHostSystem::EnterLocalMutex(mLock);
  ZLogMasks m = Snapshot();
  for (int i = zlsQ9R; i <= zlsZLogger; ++i)
    if (!m.Overridden[i]) m.Mask[i] = 0;
  m.FullLog = false;
  m.Mask[zlsSystem] = -1;
  std::string path = std::string(ZHostSystem::GetWorkDirectory()) + "config/zlog.cfg";
  SetOption(m, zlsZLogger, ZLogUniqueOption, path);
  SetOption(m, zlsQ9R, ZLogQ9R_OptionsStr, path);
  SetOption(m, zlsIntfQ9R, ZLogAppIntfOptionsStr, path);
  SetOption(m, zlsIntfQ9R_C, ZLogAppIntfOptionsStr, path);
  SetOption(m, zlsFirmware, ZLogFirmwareOptionsStr, path);
  SetOption(m, zlsISDN, ZLogISDNOptionsStr, path);
  SetOption(m, zlsSIP, ZLogUniqueOption, path);
  SetOption(m, zlsSS7, ZLogSS7OptionsStr, path);
  SetOption(m, zlsR2, ZLogR2OptionsStr, path);
  SetOption(m, zlsTimer, ZLogUniqueOption, path);
  SetOption(m, zlsAudio, ZLogAudioOptionsStr, path);
  Publish(m);
  ZHostSystem::LeaveLocalMutex(mLock);
  ZHostSystem::EnterLocalMutex(mCallbackLock);
  if (void (*callback)() = mCallback.load()) {
    try {
      callback();
    } catch (ZBaseException* e) {
      delete e;
      myLog(zllError, "FilterConfigCallback Exception!");
    } catch (...) {
      myLog(zllError, "FilterConfigCallback Exception!");
    }
  }
  ZHostSystem::LeaveLocalMutex(mCallbackLock);
}

void ZLogFilter::SetOption(ZLogMasks& m, ZLogSource source, const char* const* names,
                           const std::string& path) {
  if ((m.FullLog && source != zlsZLogger) || m.Overridden[source]) return;
  const char* section = ZLogSourceStr[source];
  LoadTrace(m, "%s", "");
  LoadTrace(m, "Carregando se\347\343o: [%s(%d)] arquivo: [%s]", section, (int)source,
            path.c_str());
  ZLogConfigReader reader;
  try {
    reader.LoadSection(path.c_str(), section);
  } catch (ZBaseException* e) {
    myLog(zllError, "Erro ao carregar a se\347\343o [%s], assumindo -1. Erro: [%s]", section,
          e->GetMessage() ? e->GetMessage() : "");
    delete e;
    m.Mask[source] = -1;
    return;
  }
  if (source == zlsZLogger && reader.GetBoolDef("FullLog", false)) {
    m.FullLog = true;
    myLog(zllInfo, "FULL LOG ATIVADO");
    return;
  }
  bool value = reader.GetBoolDef("Value", false);
  LoadTrace(m, "Value=%d", value ? 1 : 0);
  if (!value) {
    m.Mask[source] = 0;
    return;
  }
  int mask = -1;
  for (int i = 0; names[i][0] && i < 31; ++i) {
    bool on = reader.GetBoolDef(names[i], false);
    if (!on) mask &= ~(1 << i);
    LoadTrace(m, "%s=%d", names[i], on ? 1 : 0);
  }
  m.Mask[source] = mask;
}

// ---------------------------------------------------------------- config reader

void ZLogConfigReader::LoadSection(const char* path, const char* section) {
  mSection = section ? section : "";
  ZConfigReader::LoadSection(path, section);
}

void ZLogConfigReader::ThrowWarning(const char* text) {
  myLog(zllWarning, "CFG_ERR: [%s] %s", mSection.c_str(), text);
}

// ---------------------------------------------------------------- request names

const char* const ZLogRequestParser::SourceNames[12] = {
    "app_intf", "fw_intf", "call_progr", "open_cas", "r2",     "lineside",
    "el7",      "isdn",    "sip",        "gsm",      "clocks", "q9r"};

int ZLogRequestParser::GetSource(const char* text) {
  if (!text) return 12;
  for (int i = 0; i < 12; ++i)
    if (strcasecmp(SourceNames[i], text) == 0) return i;
  return 12;
}

const char* ZLogRequestParser::GetSourceName(int index) {
  if (index < 0 || index > 11) return nullptr;
  return SourceNames[index];
}
