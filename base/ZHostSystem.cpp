#include "ZHostSystem.h"

#include <ctype.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

void NotifyThreadInit() {}

namespace {

struct ZEventRecord {
  uint8_t signalled;
  uint64_t generation;  // counts pulses; a waiter returns 0 once it moved
  void* mutex;
  pthread_cond_t cond;
  bool hasCond;
};

struct ZSemaphoreRecord {
  void* mutex;
  pthread_cond_t cond;
  int count;
  int maximum;
};

// Whether a started thread still runs. A detached thread's id names freed
// memory once it has ended, so its record's operations run under the lock
// while `running` holds. (Atomic as well: the thread sets it while being
// cancelled, where ThreadSanitizer does not see the lock taken.)
struct ZThreadLife {
  std::mutex lock;
  std::atomic<bool> running{true};
};

struct ZThreadRecord {
  pthread_t id;
  bool created = false;  // false when the thread could not be started
  std::shared_ptr<ZThreadLife> life;  // null for ThreadSelf's records
};

struct ZSearchRecord {
  DIR* dir;
};

struct ZProcessRecord {
  int fd;
};

// Condition variables measure their time limits on the monotonic clock, so
// a step of the system time neither stalls nor shortens a wait.
bool InitMonotonicCond(pthread_cond_t* cond) {
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) return false;
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int rc = pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return rc == 0;
}

pthread_mutex_t* AsMutex(void* m) { return static_cast<pthread_mutex_t*>(m); }

void StderrReport(const char* text) { fprintf(stderr, "%s\n", text); }

std::atomic<ZHostSystem::ReportHook> gReportHook{StderrReport};
std::atomic<ZHostSystem::SchedFallbackHook> gSchedFallbackHook{nullptr};

int PriorityForClass(int cls, int max, int current) {
  switch (cls) {
    case 0: return max / 4;
    case 1: return max / 3;
    case 2: return max / 2;
    case 3: return (int)(max / 1.5);
    case 4: return max;
    default: return current;
  }
}

int ClassForPriority(int p, int max) {
  if (p == max) return 4;
  if (p >= max / 1.5) return 3;
  if (p >= max / 2) return 2;
  if (p >= max / 3) return 1;
  return 0;
}

// ThreadSanitizer's runtime guards its own state (among it the lock-order
// graph, at every nested lock) with spin locks that wait by sched_yield,
// which never lets a lower real-time priority run: a holder preempted by a
// higher class stays off its core for good once every core has such a
// spinner, and the emulator starves with it. Built with it, threads keep
// the lowest real-time priority they start with; the classes change nothing.
#if defined(__SANITIZE_THREAD__)
constexpr bool kPriorityClasses = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kPriorityClasses = false;
#else
constexpr bool kPriorityClasses = true;
#endif
#else
constexpr bool kPriorityClasses = true;
#endif

int SetPriority(pthread_t id, int cls) {
  int policy;
  sched_param param;
  int rc = pthread_getschedparam(id, &policy, &param);
  if (rc != 0 || !kPriorityClasses) return rc;
  param.sched_priority = PriorityForClass(cls, sched_get_priority_max(policy), param.sched_priority);
  return pthread_setschedparam(id, policy, &param);
}

int GetPriority(pthread_t id) {
  int policy;
  sched_param param;
  if (pthread_getschedparam(id, &policy, &param) != 0) return 0;
  return ClassForPriority(param.sched_priority, sched_get_priority_max(policy));
}

// Deadline on the monotonic clock, ms from now.
bool Deadline(int ms, timespec* out) {
  if (clock_gettime(CLOCK_MONOTONIC, out) != 0) return false;
  ZHostSystem::AddMilisecToTime(out, ms);
  return true;
}

}  // namespace

// ---------------------------------------------------------------- paths

const std::string& ZHostSystem::Root() {
  static const std::string root = [] {
    if (getauxval(AT_SECURE)) return std::string();
    const char* r = getenv("TARVO_ROOT");
    if (!r || !*r) return std::string();
    std::string s = r;
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s == "/" ? std::string() : s;
  }();
  return root;
}

std::string ZHostSystem::SystemPath(const char* fixedPath) {
  if (!fixedPath) return std::string();
  if (fixedPath[0] != '/' || Root().empty()) return fixedPath;
  return Root() + fixedPath;
}

// ---------------------------------------------------------------- locks

void* ZHostSystem::CreateLocalMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_t* m = new pthread_mutex_t;
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
  return m;
}

int ZHostSystem::EnterLocalMutex(void* mutex) { return pthread_mutex_lock(AsMutex(mutex)); }

void ZHostSystem::LeaveLocalMutex(void* mutex) { pthread_mutex_unlock(AsMutex(mutex)); }

void ZHostSystem::DeleteLocalMutex(void* mutex) {
  if (!mutex) return;
  pthread_mutex_destroy(AsMutex(mutex));
  delete AsMutex(mutex);
}

// ---------------------------------------------------------------- events

void* ZHostSystem::CreateSystemEvent(const char*) {
  ZEventRecord* e = new ZEventRecord;
  e->signalled = 0;
  e->generation = 0;
  e->mutex = CreateLocalMutex();
  e->hasCond = InitMonotonicCond(&e->cond);
  return e;
}

void ZHostSystem::PulseSystemEvent(void* event) {
  ZEventRecord* e = static_cast<ZEventRecord*>(event);
  if (!e || !e->hasCond) return;
  EnterLocalMutex(e->mutex);
  if (!e->signalled) {
    e->signalled = 1;
    ++e->generation;
    pthread_cond_broadcast(&e->cond);
  }
  LeaveLocalMutex(e->mutex);
}

int ZHostSystem::WaitEvent(void* event, int ms) {
  ZEventRecord* e = static_cast<ZEventRecord*>(event);
  if (!e || !e->hasCond) return 1;
  EnterLocalMutex(e->mutex);
  if (e->signalled) {
    e->signalled = 0;
    LeaveLocalMutex(e->mutex);
    return 0;
  }
  timespec deadline;
  if (ms != kInfinite && !Deadline(ms, &deadline)) {
    LeaveLocalMutex(e->mutex);
    return -1;
  }
  // A pulse advances the generation: every thread waiting when it came
  // returns 0; spurious wake-ups wait again.
  const uint64_t start = e->generation;
  int result = 0;
  while (e->generation == start) {
    int rc = ms == kInfinite ? pthread_cond_wait(&e->cond, AsMutex(e->mutex))
                             : pthread_cond_timedwait(&e->cond, AsMutex(e->mutex), &deadline);
    if (rc == ETIMEDOUT) {
      result = e->generation == start ? 2 : 0;
      break;
    }
    if (rc != 0) {
      result = 1;
      break;
    }
  }
  e->signalled = 0;
  LeaveLocalMutex(e->mutex);
  return result;
}

int ZHostSystem::CloseSystemEvent(void* event) {
  ZEventRecord* e = static_cast<ZEventRecord*>(event);
  if (!e) return 1;
  if (e->hasCond) pthread_cond_destroy(&e->cond);
  DeleteLocalMutex(e->mutex);
  delete e;
  return 0;
}

// ---------------------------------------------------------------- semaphores

void* ZHostSystem::CreateCountSemaphore(int initial, int maximum, const char*) {
  ZSemaphoreRecord* s = new ZSemaphoreRecord;
  if (!InitMonotonicCond(&s->cond)) {
    delete s;
    return nullptr;
  }
  s->mutex = CreateLocalMutex();
  s->count = initial < maximum ? initial : maximum;
  s->maximum = maximum;
  return s;
}

int ZHostSystem::WaitOnSemaphore(void* sem, int ms) {
  ZSemaphoreRecord* s = static_cast<ZSemaphoreRecord*>(sem);
  if (!s) return 1;
  timespec deadline;
  if (!Deadline(ms == kInfinite ? 0 : ms, &deadline)) return -1;
  EnterLocalMutex(s->mutex);
  for (;;) {
    if (s->count > 0) {
      --s->count;
      LeaveLocalMutex(s->mutex);
      return 0;
    }
    int rc = ms == kInfinite ? pthread_cond_wait(&s->cond, AsMutex(s->mutex))
                             : pthread_cond_timedwait(&s->cond, AsMutex(s->mutex), &deadline);
    if (rc != 0) {
      LeaveLocalMutex(s->mutex);
      return 1;
    }
  }
}

int ZHostSystem::ReleaseSemaphore(void* sem, int n) {
  ZSemaphoreRecord* s = static_cast<ZSemaphoreRecord*>(sem);
  if (!s) return 0;
  EnterLocalMutex(s->mutex);
  s->count += n;
  if (s->count > s->maximum) s->count = s->maximum;
  LeaveLocalMutex(s->mutex);
  return pthread_cond_broadcast(&s->cond) == 0 ? 1 : 0;
}

void ZHostSystem::DeleteSemaphore(void* sem) {
  ZSemaphoreRecord* s = static_cast<ZSemaphoreRecord*>(sem);
  if (!s) return;
  DeleteLocalMutex(s->mutex);
  pthread_cond_destroy(&s->cond);
  delete s;
}

// ---------------------------------------------------------------- threads

void ZHostSystem::SetReportHook(ReportHook hook) { gReportHook = hook ? hook : StderrReport; }

void ZHostSystem::SetSchedFallbackHook(SchedFallbackHook hook) { gSchedFallbackHook = hook; }

void ZHostSystem::Report(const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  gReportHook.load()(text);
}

namespace {

struct ZThreadStart {
  ZThreadFunc fn;
  void* arg;
  std::shared_ptr<ZThreadLife> life;
};

// f(id) on a record's thread while it runs; ESRCH once it has ended or
// when it never started.
template <typename F>
int OnThread(void* thread, F f) {
  ZThreadRecord* t = static_cast<ZThreadRecord*>(thread);
  if (!t || !t->created) return ESRCH;
  if (!t->life) return f(t->id);
  std::lock_guard<std::mutex> hold(t->life->lock);
  return t->life->running ? f(t->id) : ESRCH;
}

// A thread leaves real-time scheduling once its function has returned or
// it is being cancelled: what runs then (thread-specific destructors, the
// C library's and the sanitizers' thread exit, which take locks of their
// own, some of them spinning) must not hold a core at FIFO priority while
// the holder of such a lock, at a lower priority, waits for it. A
// thread-specific destructor covers the cancel: it runs in the first round
// of them, the sanitizers' thread teardown in the last.
pthread_key_t gEndKey;
pthread_once_t gEndKeyOnce = PTHREAD_ONCE_INIT;

void LeaveRealTime() {
  sched_param param;
  param.sched_priority = 0;
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

// The end key's destructor: runs when the thread's function has returned
// and when the thread is cancelled, before its descriptor is freed.
void EndThread(void* value) {
  LeaveRealTime();
  auto* life = static_cast<std::shared_ptr<ZThreadLife>*>(value);
  {
    std::lock_guard<std::mutex> hold((*life)->lock);
    (*life)->running = false;
  }
  delete life;
}

void MakeEndKey() { pthread_key_create(&gEndKey, EndThread); }

// No object with a destructor lives in this frame: a cancel unwinds
// through it.
void* RunThread(void* start) {
  auto* s = static_cast<ZThreadStart*>(start);
  const ZThreadFunc fn = s->fn;
  void* const arg = s->arg;
  pthread_setspecific(gEndKey, new std::shared_ptr<ZThreadLife>(std::move(s->life)));
  delete s;
  void* result = fn(arg);
  LeaveRealTime();
  return result;
}

void* Start(ZThreadFunc fn, void* arg, int detach) {
  ZThreadRecord* t = new ZThreadRecord;
  memset(&t->id, 0, sizeof t->id);
  pthread_once(&gEndKeyOnce, MakeEndKey);
  t->life = std::make_shared<ZThreadLife>();
  ZThreadStart* start = new ZThreadStart{fn, arg, t->life};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, detach);
  pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
  pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
  sched_param param;
  param.sched_priority = 1;
  pthread_attr_setschedparam(&attr, &param);
  int rc = pthread_create(&t->id, &attr, RunThread, start);
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    t->created = true;
    return t;
  }

  // No real-time rights: run with the default policy instead.
  if (ZHostSystem::SchedFallbackHook hook = gSchedFallbackHook.load()) hook();
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, detach);
  int rc2 = pthread_create(&t->id, &attr, RunThread, start);
  pthread_attr_destroy(&attr);
  if (rc2 == 0) {
    t->created = true;
    static std::atomic<bool> reported{false};
    if (!gSchedFallbackHook.load() && !reported.exchange(true))
      ZHostSystem::Report("Real-time scheduling refused (%s): threads run with the default policy",
                          strerror(rc));
  } else {
    delete start;
    ZHostSystem::Report("Could not start thread: %s", strerror(rc2));
  }
  return t;
}

}  // namespace

void* ZHostSystem::StartThread(ZThreadFunc fn, void* arg, int) { return Start(fn, arg, PTHREAD_CREATE_DETACHED); }

void* ZHostSystem::StartJoinableThread(ZThreadFunc fn, void* arg) { return Start(fn, arg, PTHREAD_CREATE_JOINABLE); }

int ZHostSystem::JoinThread(void* thread) {
  if (!thread) return ESRCH;
  ZThreadRecord* t = static_cast<ZThreadRecord*>(thread);
  int rc = t->created ? pthread_join(t->id, nullptr) : ESRCH;
  delete t;
  return rc;
}

void* ZHostSystem::ThreadSelf() {
  ZThreadRecord* t = new ZThreadRecord;
  t->id = pthread_self();
  t->created = true;
  return t;
}

void ZHostSystem::DestroyThread(void* thread) { delete static_cast<ZThreadRecord*>(thread); }

int ZHostSystem::TerminateThread(void* thread) {
  return OnThread(thread, [](pthread_t id) { return pthread_cancel(id); });
}

int ZHostSystem::ThreadSetPriority(void* thread, int priorityClass) {
  return OnThread(thread, [=](pthread_t id) { return SetPriority(id, priorityClass); });
}

void ZHostSystem::ThreadSetPriority(int priorityClass) { SetPriority(pthread_self(), priorityClass); }

int ZHostSystem::ThreadGetPriority(void* thread) {
  int cls = 0;
  OnThread(thread, [&](pthread_t id) {
    cls = GetPriority(id);
    return 0;
  });
  return cls;
}

int ZHostSystem::ThreadGetPriority() { return GetPriority(pthread_self()); }

// ---------------------------------------------------------------- time

namespace {
std::atomic<ZHostSystem::TickHook> gTickHook{nullptr};
std::atomic<ZHostSystem::TimeHook> gTimeHook{nullptr};
}  // namespace

void ZHostSystem::SetTestTickHook(TickHook hook) { gTickHook = hook; }

void ZHostSystem::SetTestTimeHook(TimeHook hook) { gTimeHook = hook; }

unsigned int ZHostSystem::GetTick() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  unsigned int tick = (unsigned int)((unsigned long long)ts.tv_sec * 1000ULL + ts.tv_nsec / 1000000);
  TickHook hook = gTickHook.load(std::memory_order_relaxed);
  return hook ? hook(tick) : tick;
}

void ZHostSystem::GetTime(ZSystemTime* out) {
  if (!out) return;
  if (TimeHook hook = gTimeHook.load(std::memory_order_relaxed)) {
    hook(out);
    return;
  }
  timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm t;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &t);
  out->Year = (uint16_t)(t.tm_year + 1900);
  out->Month = (uint8_t)(t.tm_mon + 1);
  out->Day = (uint8_t)t.tm_mday;
  out->Hour = (uint8_t)t.tm_hour;
  out->Minute = (uint8_t)t.tm_min;
  out->Second = (uint8_t)t.tm_sec;
  out->Spare = 0;
  out->Milliseconds = (uint16_t)(tv.tv_usec / 1000);
}

void ZHostSystem::Delay(unsigned int ms) {
  timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (long)(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

int ZHostSystem::AddMilisecToTime(timespec* t, int ms) {
  t->tv_sec += ms / 1000;
  t->tv_nsec += (long)(ms % 1000) * 1000000L;
  if (t->tv_nsec > 999999999L) {
    t->tv_sec += 1;
    t->tv_nsec -= 1000000000L;
  }
  return 0;
}

// ---------------------------------------------------------------- files

const char* ZHostSystem::GetWorkDirectory() {
  static const std::string dir = SystemPath("/etc/tarvo/");
  return dir.c_str();
}

int ZHostSystem::MakeDirectory(const char* path) {
  if (mkdir(path, 0777) == 0 || errno == EEXIST) return 0;
  return 1;
}

int ZHostSystem::RemoveFile(const char* path) { return unlink(path) == 0 ? 0 : 1; }

int ZHostSystem::FileTruncate(const char* path, int length) {
  return truncate(path, length) == 0 ? 0 : -1;
}

FILE* ZHostSystem::OpenSharedFile(const char* path) { return fopen(path, "a"); }

char* ZHostSystem::ReadLine(char* buffer, int size, FILE* file, bool* overLong) {
  if (overLong) *overLong = false;
  if (!buffer || size <= 0) return nullptr;
  memset(buffer, 0, (size_t)size);
  if (!file || !fgets(buffer, size, file)) return nullptr;
  size_t len = strlen(buffer);
  if (overLong && len == (size_t)size - 1 && buffer[len - 1] != '\n') {
    // The buffer is full: a CR LF split by its end is a line end; any other
    // character but the end of the file makes the line over-long.
    int c = fgetc(file);
    if (c == '\n' && buffer[len - 1] == '\r') {
      buffer[len - 1] = '\n';
    } else if (c != EOF) {
      *overLong = true;
      while (c != EOF && c != '\n') c = fgetc(file);
    }
  }
  if (len >= 2 && buffer[len - 2] == '\r') {
    buffer[len - 2] = '\n';
    buffer[len - 1] = 0;
  }
  return buffer;
}

void* ZHostSystem::FindFirst(const char* directory, const char* extension, char* nameOut,
                             int* result) {
  DIR* dir = opendir(directory);
  if (!dir) {
    if (result) *result = 6;
    return nullptr;
  }
  ZSearchRecord* s = new ZSearchRecord{dir};
  int rc = FindNext(s, extension, nameOut);
  if (result) *result = rc;
  return s;
}

int ZHostSystem::FindNext(void* search, const char* extension, char* nameOut) {
  ZSearchRecord* s = static_cast<ZSearchRecord*>(search);
  if (!s || !s->dir) return 6;
  while (dirent* d = readdir(s->dir)) {
    if (ExtensionCompare(d->d_name, extension)) {
      snprintf(nameOut, 256, "%s", d->d_name);
      return 0;
    }
  }
  return 6;
}

int ZHostSystem::FindClose(void* search) {
  ZSearchRecord* s = static_cast<ZSearchRecord*>(search);
  if (!s) return -1;
  int rc = s->dir ? closedir(s->dir) : 0;
  delete s;
  return rc;
}

bool ZHostSystem::ExtensionCompare(const char* name, const char* extension) {
  if (!name || !extension) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  const char* dot = strrchr(name, '.');
  if (!dot) return false;
  return strcasecmp(dot + 1, extension) == 0;
}

int ZHostSystem::StriCmp(const char* a, const char* b) { return strcasecmp(a, b); }

int ZHostSystem::AtoI(const char* text) { return text ? atoi(text) : 0; }

char* ZHostSystem::ItoA(int value, char* buffer, int size, int) {
  if (buffer && size > 0) snprintf(buffer, (size_t)size, "%i", value);
  return buffer;
}

int ZHostSystem::GetExeName(char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  buffer[size - 1] = 0;
  char link[64];
  snprintf(link, sizeof link, "/proc/%i/exe", (int)getpid());
  ssize_t n = readlink(link, buffer, (size_t)size - 1);
  if (n < 0) {
    buffer[0] = 0;
    return 0;
  }
  buffer[n] = 0;
  if (n == 0 || buffer[n - 1] == '/') return 0;
  const char* slash = strrchr(buffer, '/');
  if (slash) memmove(buffer, slash + 1, strlen(slash + 1) + 1);
  return 1;
}

unsigned long long ZHostSystem::GetCurrentProcId() { return (unsigned long long)getpid(); }

// ---------------------------------------------------------------- libraries

void* ZHostSystem::LoadDllLibrary(const char* path, char** errorText) {
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h && errorText) *errorText = dlerror();
  return h;
}

void* ZHostSystem::GetDllProcAddress(void* library, const char* name) {
  dlerror();
  void* p = dlsym(library, name);
  if (dlerror() != nullptr) return nullptr;
  return p;
}

// ---------------------------------------------------------------- processes

void* ZHostSystem::OpenExternalProcess(unsigned long long pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%llu/mem", pid);
  return new ZProcessRecord{open(path, O_RDONLY | O_CLOEXEC)};
}

int ZHostSystem::ReadExternalMemory(void* process, void* address, void* buffer, int size,
                                    unsigned long* done) {
  ZProcessRecord* p = static_cast<ZProcessRecord*>(process);
  if (done) *done = 0;
  if (!p || p->fd < 0 || size < 0) return 0;
  ssize_t n = pread(p->fd, buffer, (size_t)size, (off_t)(uintptr_t)address);
  if (n < 0) return 0;
  if (done) *done = (unsigned long)n;
  return n == size ? 1 : 0;
}

int ZHostSystem::WriteExternalMemory(void*, void*, void*, int, unsigned long* done) {
  if (done) *done = 0;
  return 0;
}

int ZHostSystem::CloseExternalProcess(void* process) {
  ZProcessRecord* p = static_cast<ZProcessRecord*>(process);
  if (!p) return -1;
  int rc = p->fd >= 0 ? close(p->fd) : -1;
  delete p;
  return rc;
}

// ---------------------------------------------------------------- System V sets

int ZHostSystem::OpenSemaphoreSet(const char* keyFile, int projectId, int nsems, bool create,
                                  int mode, std::string* error) {
  // The reason goes into *error; errno keeps the failure's code.
  auto fail = [error](int code, const std::string& text) {
    if (error) *error = text;
    errno = code;
    return -1;
  };
  std::string path = SystemPath(keyFile);
  key_t key = ftok(path.c_str(), projectId);
  if (key == -1) {
    const int code = errno;
    return fail(code, "cannot form the key of " + path + ": " + strerror(code));
  }
  int id = semget(key, nsems, create ? (IPC_CREAT | (mode & 0777)) : 0);
  if (id < 0) {
    const int code = errno;
    return fail(code, std::string("semget: ") + strerror(code));
  }
  semid_ds ds;
  union {
    int val;
    semid_ds* buf;
    unsigned short* array;
  } arg;
  arg.buf = &ds;
  if (semctl(id, 0, IPC_STAT, arg) != 0) {
    const int code = errno;
    return fail(code, std::string("semctl IPC_STAT: ") + strerror(code));
  }
  uid_t me = geteuid();
  bool own = (ds.sem_perm.uid == 0 || ds.sem_perm.uid == me) &&
             (ds.sem_perm.cuid == 0 || ds.sem_perm.cuid == me);
  if (!own) {
    char text[160];
    snprintf(text, sizeof text, "semaphore set of %s belongs to another user (uid %u, creator %u)", path.c_str(),
             (unsigned)ds.sem_perm.uid, (unsigned)ds.sem_perm.cuid);
    return fail(EPERM, text);
  }
  return id;
}

bool ZHostSystem::TestRunOnce() {
  int id = OpenSemaphoreSet("/usr/sbin/zserver-daemon", 66, 1, false, 0, nullptr);
  if (id < 0) return false;
  int v = semctl(id, 0, GETVAL);
  return v > 0;
}

// ---------------------------------------------------------------- the boards' owner

namespace {

std::mutex gRunOnceLock;
int gRunOnceFd = -1;  // the guard's file while this process holds it

struct flock WholeFile(short type) {
  struct flock l;
  memset(&l, 0, sizeof l);
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return l;
}

bool Regular(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The missing folders of path, made 0755 whatever the mask.
void MakeParents(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string folder = path.substr(0, at);
    if (mkdir(folder.c_str(), 0755) == 0) chmod(folder.c_str(), 0755);
  }
}

// The process whose lock keeps ours off fd: the kernel's answer, its name
// from the file when the file names that process, else from /proc.
bool LockHolder(int fd, ZHostSystem::Holder* holder) {
  struct flock l = WholeFile(F_WRLCK);
  if (fcntl(fd, F_GETLK, &l) != 0 || l.l_type == F_UNLCK) return false;
  ZHostSystem::Holder h;
  h.pid = l.l_pid > 0 ? l.l_pid : 0;
  char text[300];
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  text[n > 0 ? n : 0] = 0;
  char name[256];
  int named = 0;
  if (h.pid > 0 && sscanf(text, "%d %255s", &named, name) == 2 && named == h.pid) h.name = name;
  if (h.pid > 0 && h.name.empty()) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/comm", h.pid);
    if (FILE* comm = fopen(path, "re")) {
      if (fgets(name, sizeof name, comm)) h.name.assign(name, strcspn(name, "\n"));
      fclose(comm);
    }
  }
  if (holder) *holder = h;
  return true;
}

}  // namespace

std::string ZHostSystem::RunOncePath() { return SystemPath("/run/tarvo/boards.lock"); }

int ZHostSystem::CreateRunOnce(Holder* holder, std::string* error) {
  std::lock_guard<std::mutex> guard(gRunOnceLock);
  if (gRunOnceFd >= 0) return 1;
  const std::string path = RunOncePath();
  auto fail = [&](int code, const std::string& why) {
    if (error) *error = path + ": " + why;
    errno = code;
    return -1;
  };
  const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  int fd = open(path.c_str(), flags, 0644);
  if (fd < 0 && errno == ENOENT) {
    MakeParents(path);
    fd = open(path.c_str(), flags, 0644);
  }
  if (fd < 0) {
    const int code = errno;
    // A process that may not take the guard may still learn who has it.
    const int reader = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const bool held = reader >= 0 && Regular(reader) && LockHolder(reader, holder);
    if (reader >= 0) close(reader);
    return held ? 0 : fail(code, strerror(code));
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail(EINVAL, "not a regular file");
  }
  // Everybody may read who holds the boards, whatever the creator's mask.
  if (st.st_uid == geteuid() && (st.st_mode & 0777) != 0644) fchmod(fd, 0644);
  // A holder that lets go between the refusal and the question leaves
  // nobody to name: try again.
  for (int attempt = 0;; ++attempt) {
    struct flock l = WholeFile(F_WRLCK);
    if (fcntl(fd, F_SETLK, &l) == 0) break;
    const int code = errno;
    if ((code != EACCES && code != EAGAIN) || attempt == 5) {
      close(fd);
      return fail(code, strerror(code));
    }
    if (LockHolder(fd, holder)) {
      close(fd);
      return 0;
    }
  }
  char text[300];
  const int n = snprintf(text, sizeof text, "%d %s\n", static_cast<int>(getpid()),
                         program_invocation_short_name && *program_invocation_short_name
                             ? program_invocation_short_name
                             : "?");
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(n), 0) != n) {
    // The hold stands; only its holder's name is missing.
  }
  gRunOnceFd = fd;
  return 1;
}

void ZHostSystem::ReleaseRunOnce() {
  std::lock_guard<std::mutex> guard(gRunOnceLock);
  if (gRunOnceFd < 0) return;
  close(gRunOnceFd);
  gRunOnceFd = -1;
}

bool ZHostSystem::RunOnceHolder(Holder* holder) {
  std::lock_guard<std::mutex> guard(gRunOnceLock);
  if (gRunOnceFd >= 0) return false;
  const int fd = open(RunOncePath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = Regular(fd) && LockHolder(fd, holder);
  close(fd);
  return held;
}
