#include "ZServerSharedMem.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ZBaseException.h"
#include "ZLogger.h"

namespace {

// Only this process's user may use a channel, or its members of the
// shm-group too.
mode_t ChannelMode(gid_t group) { return group == static_cast<gid_t>(-1) ? 0600 : 0660; }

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
  // the name, is never reused: the names are made anew, exclusively.
  shm_unlink(mName.c_str());
  mFd = shm_open(mName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (mFd < 0) Fail("Erro criando memoria compartilhada para %s, errno: %s");
  struct stat st;
  if (fstat(mFd, &st) != 0 || st.st_uid != geteuid()) {
    if (errno == 0) errno = EPERM;
    Fail("Erro criando memoria compartilhada para %s, errno: %s");
  }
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
  if (mFd >= 0) {
    close(mFd);
    shm_unlink(mName.c_str());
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
