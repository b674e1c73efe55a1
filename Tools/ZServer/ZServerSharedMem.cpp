#include "ZServerSharedMem.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "ZBaseException.h"
#include "ZLogger.h"

namespace {

// Only this process's user may use a channel, or its members of the
// shm-group too.
mode_t ChannelMode(gid_t group) { return group == static_cast<gid_t>(-1) ? 0600 : 0660; }

// Where shm_open and sem_open keep their objects.
const char kShmFolder[] = "/dev/shm/";

// A daemon holds a read lock on the whole of each region it made for as
// long as it has the region open: the lock ends with the daemon however it
// ends, so a region nobody holds is a leftover. (Clients lock the command
// region with flock, which these locks do not see.)
bool Hold(int fd) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// 1 when a live daemon holds the region under the name, 0 when nobody does
// (or there is none), -1 when it cannot be told (errno set).
int Held(const std::string& name) {
  const int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const int result = fcntl(fd, F_OFD_GETLK, &lock) != 0 ? -1 : lock.l_type != F_UNLCK ? 1 : 0;
  const int error = errno;
  close(fd);
  errno = error;
  return result;
}

// Whether name is one of the channels' objects (a semaphore's, without its
// "sem." prefix, when semaphore), and of which kind and device.
bool ChannelObject(const std::string& name, bool semaphore, ZShm::Kind* kind, int* device) {
  const size_t at = name.rfind('_');
  if (at == std::string::npos || name.size() - at < 2 || name.size() - at > 5) return false;
  for (size_t i = at + 1; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  *device = atoi(name.c_str() + at + 1);
  for (ZShm::Kind k : {ZShm::kListener, ZShm::kCommand}) {
    const bool same = semaphore ? name == ZShm::ServerWaitName(k, *device) || name == ZShm::ClientWaitName(k, *device)
                                : name == ZShm::RegionName(k, *device);
    if (same) {
      *kind = k;
      return true;
    }
  }
  return false;
}

}  // namespace

ZServerSharedMem::ZServerSharedMem(int device, ZShm::Kind kind, gid_t group, ZLogger* logger)
    : mDevice(device),
      mGroup(group),
      mLogger(logger),
      mLabel(kind == ZShm::kListener ? "TX" : "RX"),
      mName(ZShm::RegionName(kind, device)),
      mServerName(ZShm::ServerWaitName(kind, device)),
      mClientName(ZShm::ClientWaitName(kind, device)),
      mFd(-1),
      mServerWait(SEM_FAILED),
      mClientWait(SEM_FAILED),
      mRegion(nullptr),
      mSize(ZShm::RegionSize()),
      mTimeouts(0) {
  // A leftover of an earlier run, or an object somebody else made under
  // the name, is never reused: the names are made anew, exclusively. The
  // region of a live daemon is not taken from it.
  if (Held(mName) == 1) {
    errno = EBUSY;
    Fail("Erro criando memoria compartilhada para %s, errno: %s");
  }
  shm_unlink(mName.c_str());
  mFd = shm_open(mName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (mFd < 0) Fail("Erro criando memoria compartilhada para %s, errno: %s");
  struct stat st;
  if (fstat(mFd, &st) != 0 || st.st_uid != geteuid()) {
    if (errno == 0) errno = EPERM;
    Fail("Erro criando memoria compartilhada para %s, errno: %s");
  }
  if (!Hold(mFd)) mLogger->Warning("Region %s cannot be locked: %s", mName.c_str(), strerror(errno));
  if (mGroup != static_cast<gid_t>(-1) && fchown(mFd, static_cast<uid_t>(-1), mGroup) != 0)
    Fail("Erro alterando grupo da memoria compartilhada para %s, errno: %s");
  // Through the descriptor: the process mask would clear the group bits.
  if (fchmod(mFd, ChannelMode(mGroup)) != 0) Fail("Erro alterando grupo da memoria compartilhada para %s, errno: %s");
  if (ftruncate(mFd, mSize) != 0) Fail("Erro expandindo memoria compartilhada para %s, errno: %s");
  void* region = mmap(nullptr, static_cast<size_t>(mSize), PROT_READ | PROT_WRITE, MAP_SHARED, mFd, 0);
  if (region == MAP_FAILED) Fail("Erro mapeando memoria compartilhada para %s, errno: %s");
  mRegion = static_cast<uint8_t*>(region);
  if (mlock(mRegion, static_cast<size_t>(mSize)) != 0)
    mLogger->Warning("mlock %s: %s", mName.c_str(), strerror(errno));

  sem_unlink(mServerName.c_str());
  sem_unlink(mClientName.c_str());
  mServerWait = sem_open(mServerName.c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (mServerWait != SEM_FAILED) mClientWait = sem_open(mClientName.c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (mServerWait == SEM_FAILED || mClientWait == SEM_FAILED)
    Fail(kind == ZShm::kListener ? "Erro abrindo semaforos de controle para TX, errno %s"
                                 : "Erro abrindo semaforos de controle para RX, errno %s");
  for (const std::string* name : {&mServerName, &mClientName}) {
    const std::string path = ZShm::SemaphorePath(*name);
    const int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    SetOwnership(fd, path.c_str());
    close(fd);
  }
  ResetSemaphores();
}

void ZServerSharedMem::SetOwnership(int fd, const char* path) {
  struct stat st;
  bool ok = fd >= 0 && fstat(fd, &st) == 0;
  if (ok && (st.st_uid != geteuid() || !S_ISREG(st.st_mode))) {
    errno = EPERM;
    ok = false;
  }
  ok = ok && (mGroup == static_cast<gid_t>(-1) || fchown(fd, static_cast<uid_t>(-1), mGroup) == 0) &&
       fchmod(fd, ChannelMode(mGroup)) == 0;
  if (ok) return;
  const std::string server = ZShm::SemaphorePath(mServerName), client = ZShm::SemaphorePath(mClientName);
  const int error = errno;
  mLogger->Error("Erro alterando grupo para semaforos de controle %s (%s/%s), errno: %s", mLabel, server.c_str(),
                 client.c_str(), strerror(error));
  if (fd >= 0) close(fd);
  (void)path;
  Release();
  throw new ZBaseException("Erro alterando grupo para semaforos de controle %s", mLabel);
}

void ZServerSharedMem::Fail(const char* format, const char* extra) {
  const int error = errno;
  (void)extra;
  if (strstr(format, "semaforos"))
    mLogger->Error(format, strerror(error));
  else
    mLogger->Error(format, mLabel, strerror(error));
  Release();
  throw new ZBaseException("%s: %s", mName.c_str(), strerror(error));
}

ZServerSharedMem::~ZServerSharedMem() { Release(); }

void ZServerSharedMem::Release() {
  if (mRegion) munmap(mRegion, static_cast<size_t>(mSize));
  mRegion = nullptr;
  // Unlinked while still held, so no other daemon takes it for a leftover.
  if (mFd >= 0) {
    shm_unlink(mName.c_str());
    close(mFd);
  }
  mFd = -1;
  if (mServerWait != SEM_FAILED) {
    sem_close(mServerWait);
    sem_unlink(mServerName.c_str());
  }
  if (mClientWait != SEM_FAILED) {
    sem_close(mClientWait);
    sem_unlink(mClientName.c_str());
  }
  mServerWait = mClientWait = SEM_FAILED;
}

void ZServerSharedMem::RemoveStale(ZLogger* logger) {
  std::vector<std::string> entries;
  if (DIR* folder = opendir(kShmFolder)) {
    while (const dirent* entry = readdir(folder)) entries.push_back(entry->d_name);
    closedir(folder);
  }
  for (const std::string& entry : entries) {
    const bool semaphore = entry.compare(0, 4, "sem.") == 0;
    const std::string name = semaphore ? entry.substr(4) : entry;
    ZShm::Kind kind;
    int device;
    if (!ChannelObject(name, semaphore, &kind, &device)) continue;
    // Only this user's own files; a semaphore goes with its region.
    const std::string path = kShmFolder + entry;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) continue;
    if (Held(ZShm::RegionName(kind, device)) != 0) continue;
    if ((semaphore ? sem_unlink(name.c_str()) : shm_unlink(name.c_str())) == 0)
      logger->Info("Leftover of an earlier run removed: %s", path.c_str());
  }
}

bool ZServerSharedMem::Ensure(bool* lost) {
  if (ZShm::Ensure(mFd, mSize, lost)) {
    if (*lost) mLogger->Warning("Region %s was shrunk under its mapping: brought back to %d bytes", mName.c_str(), mSize);
    return true;
  }
  mLogger->Error("Region %s was shrunk under its mapping and cannot be brought back: %s", mName.c_str(),
                 strerror(errno));
  return false;
}

int ZServerSharedMem::ServerWait(int ms) { return ZShm::Wait(mServerWait, ms); }

int ZServerSharedMem::ClientPost() { return sem_post(mClientWait) == 0 ? 0 : 1; }

int ZServerSharedMem::StartUpPost() { return sem_post(mServerWait) == 0 ? 0 : 1; }

void ZServerSharedMem::PostToTerminate() {
  sem_post(mClientWait);
  sem_post(mServerWait);
}

void ZServerSharedMem::ResetSemaphores() {
  for (sem_t* s : {mClientWait, mServerWait}) {
    sem_post(s);
    int value = 0;
    if (sem_getvalue(s, &value) != 0) value = 0;
    for (int i = 0, limit = 2 * value + 1; value != 0 && i < limit; ++i) {
      sem_trywait(s);
      if (sem_getvalue(s, &value) != 0) value = 0;
    }
  }
  mTimeouts.store(0);
}
