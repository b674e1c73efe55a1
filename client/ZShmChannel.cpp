/*
 * Builds the names of the audio channels and gives both sides their waits, their atomic access to
 * the request word and their protection from a region that shrinks. A user of a mapping first
 * calls Ensure to bring the object back to size, then touches the bytes inside GuardedCall, which
 * catches a shrink that happens in between. The catch works through a process-wide SIGBUS handler
 * and a per-thread jump target, so guarded accesses in different threads do not disturb each
 * other.
 */
#include "ZShmChannel.h"

#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the request word is read in place as little-endian");

namespace ZShm {

namespace {

// The guard of the calling thread while it runs a guarded access; read by
// the signal handler, hence in the initial TLS block.
__attribute__((tls_model("initial-exec"))) thread_local sigjmp_buf* tGuard = nullptr;
// Filled by Install and read by the handler to pass on bus errors that no guard claims.
struct sigaction gPrevious;
std::once_flag gInstalled;

// A bus error inside a guarded access ends that access; any other goes
// to the action that was there before (the default one: the process ends).
void OnBusError(int signal, siginfo_t* info, void* context) {
  // The guard is cleared before the jump, so a further bus error cannot jump to the same target
  // again; GuardedCall then puts the outer guard back.
  if (sigjmp_buf* guard = tGuard) {
    tGuard = nullptr;
    siglongjmp(*guard, 1);
  }
  if (gPrevious.sa_flags & SA_SIGINFO) {
    if (gPrevious.sa_sigaction) {
      gPrevious.sa_sigaction(signal, info, context);
      return;
    }
  } else if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(signal);
    return;
  }
  // The faulting access runs again and meets the default action.
  struct sigaction fallback;
  memset(&fallback, 0, sizeof fallback);
  fallback.sa_handler = SIG_DFL;
  sigaction(SIGBUS, &fallback, nullptr);
}

// Not deferred, so the mask needs no restoring after the jump out.
void Install() {
  // SA_NODEFER leaves SIGBUS unblocked in the handler. Without it the jump out would leave the
  // signal blocked in this thread, as sigsetjmp is told not to save the mask.
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  sigaction(SIGBUS, &action, &gPrevious);
}

// The number is padded to two digits: device 3 ends in 03.
std::string Name(const char* format, int device) {
  char name[96];
  snprintf(name, sizeof name, format, device);
  return name;
}

}  // namespace

std::string RegionName(Kind kind, int device) {
  return Name(kind == kListener ? "TARVO_Q9RAPI_RT_AUDIOHANDLER_%02i" : "TARVO_Q9RAPI_RT_AUDIOCMDHANDLER_%02i", device);
}

std::string ServerWaitName(Kind kind, int device) {
  return Name(kind == kListener ? "TARVO_Q9RAPI_RT_AUDIOHANDLER_SERVER_W_%02i"
                                : "TARVO_Q9RAPI_RT_AUDIOHANDLER_SERVER_CMD_W_%02i",
              device);
}

std::string ClientWaitName(Kind kind, int device) {
  return Name(kind == kListener ? "TARVO_Q9RAPI_RT_AUDIOHANDLER_CLIENT_W_%02i"
                                : "TARVO_Q9RAPI_RT_AUDIOHANDLER_CLIENT_CMD_W_%02i",
              device);
}

std::string SemaphorePath(const std::string& name) { return "/dev/shm/sem." + name; }

// Pages of 4096 bytes give 8192, pages of 16384 give 32768; a failed sysconf falls back to 8192.
int RegionSize() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 && 2 * page >= 8192 ? static_cast<int>(2 * page) : 8192;
}

int Wait(sem_t* semaphore, int ms) {
  int rc;
  if (ms == kNoLimit) {
    do rc = sem_wait(semaphore);
    while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : 1;
  }
  // sem_timedwait takes an absolute CLOCK_REALTIME moment, so repeating it after a signal does not
  // lengthen the wait. With 1500 ms and a clock at 0.7 s past a second, the sum is 1 s and
  // 1200000000 ns, carried over to 2 s and 200000000 ns.
  timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  do rc = sem_timedwait(semaphore, &until);
  while (rc != 0 && errno == EINTR);
  if (rc == 0) return 0;
  return errno == ETIMEDOUT ? 2 : 1;
}

void Drain(sem_t* semaphore) {
  while (sem_trywait(semaphore) == 0 || errno == EINTR) {
  }
}

// The acquire pairs with the release in StoreWord: whoever sees the new word also sees the block
// bytes written before it.
uint32_t LoadWord(const uint8_t* region) {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(region + kWordOffset), __ATOMIC_ACQUIRE);
}

void StoreWord(uint8_t* region, uint32_t word) {
  __atomic_store_n(reinterpret_cast<uint32_t*>(region + kWordOffset), word, __ATOMIC_RELEASE);
}

// True only for the caller that found expected in place, so of several trying the same change one
// wins. The value found otherwise is not handed back.
bool SwapWord(uint8_t* region, uint32_t expected, uint32_t word) {
  return __atomic_compare_exchange_n(reinterpret_cast<uint32_t*>(region + kWordOffset), &expected, word, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

bool Ensure(int fd, int size, bool* restored) {
  *restored = false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (st.st_size >= size) return true;
  if (ftruncate(fd, size) != 0) return false;
  *restored = true;
  return true;
}

bool GuardedCall(void (*call)(void*), void* argument) {
  std::call_once(gInstalled, Install);
  sigjmp_buf jump;
  sigjmp_buf* const outer = tGuard;
  // A second return here comes from the handler. The jump runs no destructors in call, which is
  // why call may hold no lock or allocation. Restoring outer lets guarded calls nest.
  if (sigsetjmp(jump, 0) != 0) {
    tGuard = outer;
    return false;
  }
  tGuard = &jump;
  call(argument);
  tGuard = outer;
  return true;
}

}  // namespace ZShm
