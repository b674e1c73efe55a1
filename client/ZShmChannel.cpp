#include "ZShmChannel.h"

#include <errno.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

namespace ZShm {

namespace {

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

}  // namespace ZShm
