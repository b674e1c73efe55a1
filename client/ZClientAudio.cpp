/*
 * Moves audio between this process and the daemon through named shared memory regions, each paired
 * with two semaphores. On a send channel, Exchange writes one request, posts the server semaphore
 * and waits on the client one until the region's word shows its tag as done. On a listener
 * channel, ZAudioThread waits for a block, copies it out, frees the slot and hands the copy to the
 * client. Traffic touches the region inside ZShm::Guarded, so a region shrunk under its mapping
 * becomes a reported failure. Parking rests on a handshake between mParked, mWaiting and a wake-up
 * post.
 */
#include "ZClientAudio.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>

#include "International.h"
#include "TdmClient.h"
#include "ZBaseException.h"
#include "ZClientLib.h"
#include "ZHostSystem.h"
#include "ZWire.h"

namespace {

const int kStopWait = 10000;

}  // namespace

// ---------------------------------------------------------------- channel

ZClientSharedMem::ZClientSharedMem(TdmClient* client, int device, bool send)
    : mFd(-1),
      mServer(SEM_FAILED),
      mClient(SEM_FAILED),
      mRegion(nullptr),
      mSize(ZShm::RegionSize()),
      mSend(send) {
  const ZShm::Kind kind = send ? ZShm::kCommand : ZShm::kListener;
  const std::string name = ZShm::RegionName(kind, device);
  // Opened without O_CREAT: the object must exist already, or the constructor throws.
  mFd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (mFd < 0) Fail(client, ztxt("Erro abrindo memoria compartilhada para %s: %s"));
  // Checked before mapping, since touching a page past the end of a shorter object would raise a
  // signal.
  Check(client, name, true);
  void* region = mmap(nullptr, static_cast<size_t>(mSize), PROT_READ | PROT_WRITE, MAP_SHARED, mFd, 0);
  if (region == MAP_FAILED) Fail(client, ztxt("Erro mapeando memoria compartilhada para %s: %s"));
  mRegion = static_cast<uint8_t*>(region);
  if (mlock(mRegion, static_cast<size_t>(mSize)) != 0) client->Warning("mlock %s: %s", name.c_str(), strerror(errno));
  const std::string server = ZShm::ServerWaitName(kind, device), waited = ZShm::ClientWaitName(kind, device);
  mServer = sem_open(server.c_str(), 0);
  // Tried only when the first open succeeded, so errno still describes the failure that Fail
  // reports.
  if (mServer != SEM_FAILED) mClient = sem_open(waited.c_str(), 0);
  if (mServer == SEM_FAILED || mClient == SEM_FAILED)
    Fail(client, ztxt("Erro abrindo semaforos de controle para %s: %s"));
  Check(client, server, false);
  Check(client, waited, false);
}

// The daemon's objects only: its user's, not writable by others, a region
// of the channel's size at least.
void ZClientSharedMem::Check(TdmClient* client, const std::string& name, bool region) {
  struct stat st;
  // The region is examined through its open descriptor; a semaphore offers none, so its path is
  // used.
  const int rc = region ? fstat(mFd, &st) : stat(ZShm::SemaphorePath(name).c_str(), &st);
  if (rc != 0) Fail(client, ztxt("Erro abrindo memoria compartilhada para %s: %s"));
  if (!S_ISREG(st.st_mode) || !DaemonUser(st.st_uid) || (st.st_mode & S_IWOTH) || (region && st.st_size < mSize))
    Refuse(client, name.c_str(), st);
}

void ZClientSharedMem::Refuse(TdmClient* client, const char* what, const struct stat& st) {
  // The destructor does not run for an object whose constructor throws, so Refuse and Fail must
  // give back what was opened so far.
  Release();
  char text[512];
  snprintf(text, sizeof text, ztxt("Memoria compartilhada para %s recusada (%s): dono %s, modo %04o, tamanho %lld"),
           mSend ? "TX" : "RX", what, UserText(st.st_uid).c_str(), static_cast<unsigned>(st.st_mode & 07777),
           static_cast<long long>(st.st_size));
  client->Error("%s", text);
  throw new ZBaseException("%s", text);
}

void ZClientSharedMem::Fail(TdmClient* client, const char* format) {
  // Taken first, because the calls in Release may overwrite errno. The format must hold exactly
  // two string fields, for the direction and the error text.
  const int error = errno;
  Release();
  char text[256];
  snprintf(text, sizeof text, format, mSend ? "TX" : "RX", strerror(error));
  client->Error("%s", text);
  throw new ZBaseException("%s", text);
}

ZClientSharedMem::~ZClientSharedMem() { Release(); }

// Copes with a half-built channel, and resets each handle so that a repeated call finds nothing to
// give back.
void ZClientSharedMem::Release() {
  if (mRegion) munmap(mRegion, static_cast<size_t>(mSize));
  if (mFd >= 0) close(mFd);
  if (mServer != SEM_FAILED) sem_close(mServer);
  if (mClient != SEM_FAILED) sem_close(mClient);
  mRegion = nullptr;
  mFd = -1;
  mServer = mClient = SEM_FAILED;
}

// True means that the post failed.
bool ZClientSharedMem::ServerPost() { return sem_post(mServer) != 0; }

int ZClientSharedMem::ClientWait(int ms) { return ZShm::Wait(mClient, ms); }

void ZClientSharedMem::WakeClient() { sem_post(mClient); }

void ZClientSharedMem::PostToTerminate() {
  sem_post(mClient);
  sem_post(mServer);
}

bool ZClientSharedMem::Ensure(bool* lost) { return ZShm::Ensure(mFd, mSize, lost); }

bool ZClientSharedMem::LockRegion(unsigned deadline) {
  // Pauses run from 50 to 3200 microseconds: 1600 is still below 2000 and doubles once more.
  for (unsigned pause = 50;; pause = pause < 2000 ? 2 * pause : pause) {
    if (flock(mFd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    // A file system without the lock leaves this process's own one.
    if (errno != EWOULDBLOCK) return true;
    // The signed difference survives a wrap of the tick: deadline 5 at tick 4294967290 leaves 11
    // ms.
    if (static_cast<int>(deadline - ZHostSystem::GetTick()) <= 0) return false;
    usleep(pause);
  }
}

// Returns 0 with the daemon's value in result, 1 with the reason in why, or 2 when time ran out.
// One deadline covers the region lock, an earlier request and the reply: of 6000 ms, 1000 spent on
// the lock leave 5000.
int ZClientSharedMem::Exchange(const uint8_t* head, int headLength, const void* audio, int size, int ms,
                               int* result, const char** why) {
  static const char kShrunk[] = "region shrunk under its mapping";
  *why = nullptr;
  if (headLength < ZShm::kCommandHead || size < 0 || headLength + size > mSize) {
    *why = "request larger than the channel";
    return 1;
  }
  const unsigned deadline = ZHostSystem::GetTick() + static_cast<unsigned>(ms);
  auto late = [&] { return static_cast<int>(deadline - ZHostSystem::GetTick()) <= 0; };
  // Keeps this object's threads apart, which flock cannot do, as they share one descriptor; flock
  // keeps other holders out.
  std::lock_guard<std::mutex> own(mLock);
  if (!LockRegion(deadline)) return 2;
  // Declared after the mutex guard, so on each return below the region lock is released first.
  struct Held {
    int fd;
    ~Held() { flock(fd, LOCK_UN); }
  } held{mFd};
  uint8_t* const region = mRegion;
  bool lost = false;

  // A request an earlier holder left: waited for while the daemon runs it,
  // withdrawn while it still waits for the daemon.
  uint32_t word = 0;
  // The swap claims the slot only if the word is unchanged since it was loaded. A failed swap
  // looks again at once; a taken word is polled every millisecond until the deadline.
  for (bool taken = false; !taken;) {
    bool running = false;
    if (!Ensure(&lost) || !ZShm::Guarded([&] {
          word = ZShm::LoadWord(region);
          running = (word & ZShm::kTaken) != 0;
          taken = !running && ZShm::SwapWord(region, word, 0);
        })) {
      *why = kShrunk;
      return 1;
    }
    if (running) {
      if (late()) return 2;
      ZHostSystem::Delay(1);
    }
  }
  // Posts for requests nobody waits for any more.
  ZShm::Drain(mClient);
  // A fresh tag keeps a late answer to an earlier request from passing for this one's.
  const uint32_t tag = ZShm::NextTag(word);
  if (!Ensure(&lost) || !ZShm::Guarded([&] {
        // Bytes 8 up to kCommandHead are not copied from the head. The word is stored last, so
        // whoever sees the new tag finds the request complete.
        memcpy(region, head, 8);
        memcpy(region + ZShm::kCommandHead, head + ZShm::kCommandHead, static_cast<size_t>(headLength - ZShm::kCommandHead));
        if (size > 0) memcpy(region + headLength, audio, static_cast<size_t>(size));
        ZShm::StoreWord(region, tag);
      })) {
    *why = kShrunk;
    return 1;
  }
  sem_post(mServer);
  for (;;) {
    // Worked out anew each round, because wake-ups that do not finish the request use up time too.
    const int left = static_cast<int>(deadline - ZHostSystem::GetTick());
    if (left <= 0 || ZShm::Wait(mClient, left) != 0) {
      // Not taken yet: withdrawn, the daemon will not run it later.
      ZShm::Guarded([&] { ZShm::SwapWord(region, tag, 0); });
      // If the daemon took the request first, the swap changes nothing and the next Exchange waits
      // it out in the loop above.
      return 2;
    }
    uint32_t now = 0;
    int32_t value = 0;
    if (!Ensure(&lost) || !ZShm::Guarded([&] {
          now = ZShm::LoadWord(region);
          value = ZWire::GetI32(region);
        })) {
      *why = kShrunk;
      return 1;
    }
    // A word still showing the bare tag, or the taken mark, is a stray wake-up and the loop waits
    // on.
    if (now == (ZShm::kDone | tag)) {
      *result = value;
      return 0;
    }
    // The region was emptied under the request.
    if (lost || now == 0) {
      *why = kShrunk;
      return 1;
    }
  }
}

// ---------------------------------------------------------------- receive thread

ZAudioThread* ZAudioThread::Open(TdmClient* client, int device) {
  // The channel opens before the thread is constructed, so a failure leaves no thread behind;
  // afterwards the thread owns and deletes it.
  return new ZAudioThread(client, device, new ZClientSharedMem(client, device, false));
}

ZAudioThread::ZAudioThread(TdmClient* client, int device, ZClientSharedMem* channel)
    : ZClientThread(client), mChannel(channel), mDevice(device), mParked(false), mWaiting(false) {
  // Sized before Start, since the new thread may use the buffer at once.
  mBuffer.resize(static_cast<size_t>(mChannel->GetSize()));
  Start();
}

ZAudioThread::~ZAudioThread() { delete mChannel; }

bool ZAudioThread::CopyBlock(const uint8_t* region, int size, std::vector<char>* buffer, int* object, int* length) {
  *object = ZWire::GetI32(region);
  *length = ZWire::GetI32(region + 4);
  // Subtracting on the size side avoids the overflow that length plus head could cause. On refusal
  // length keeps the bad value for the warning.
  if (*length < 0 || *length > size - ZShm::kListenerHead || static_cast<size_t>(*length) > buffer->size())
    return false;
  memcpy(buffer->data(), region + ZShm::kListenerHead, static_cast<size_t>(*length));
  return true;
}

bool ZAudioThread::ReadBlock(TdmClient* client, int device, const uint8_t* region, int size,
                             std::vector<char>* buffer, int* object, int* length) {
  // With the buffer at least as large as the channel, only a length the channel itself cannot hold
  // is refused.
  if (buffer->size() < static_cast<size_t>(size)) buffer->resize(static_cast<size_t>(size));
  if (CopyBlock(region, size, buffer, object, length)) return true;
  client->Warning("Listened block of %d bytes does not fit the channel of device %d: dropped", *length, device);
  return false;
}

void ZAudioThread::Run() {
  ZHostSystem::ThreadSetPriority(3);
  while (!IsTerminated()) {
    // Announced before the parked flag is read: Park either finds this
    // thread waiting (and wakes it) or this thread finds it parked.
    mWaiting.store(true);
    if (mParked.load()) {
      // Cleared before the lock is taken and the notify sent, so Park cannot miss the change
      // between testing its condition and going to sleep.
      mWaiting.store(false);
      std::unique_lock<std::mutex> l(mParkLock);
      mParkChanged.notify_all();
      mParkChanged.wait(l, [this] { return !mParked.load() || IsTerminated(); });
      continue;
    }
    const int waited = mChannel->ClientWait(ZShm::kNoLimit);
    if (waited != 0) {
      mWaiting.store(false);
      mClient->Warning("%s", ztxt("Timeout no semaforo da Audio Thread"));
      continue;
    }
    // The post from Stop brings no block, so the region must not be read.
    if (IsTerminated()) break;
    // Woken to stop taking blocks: the slot is no longer this client's.
    if (mParked.load()) continue;
    mWaiting.store(false);
    int object = 0, length = 0;
    bool lost = false, copied = false;
    const uint8_t* region = mChannel->GetPointerTo(0);
    const int size = mChannel->GetSize();
    const bool read = mChannel->Ensure(&lost) && !lost &&
                      ZShm::Guarded([&] { copied = CopyBlock(region, size, &mBuffer, &object, &length); });
    // The slot is free again before the application works on the copy.
    mChannel->ServerPost();
    // The slot is already given back, even after a failed copy, so from here on only mBuffer may
    // be used.
    if (!read)
      mClient->Warning("Listened block of device %d lost: the channel's region was shrunk under its mapping", mDevice);
    else if (!copied)
      mClient->Warning("Listened block of %d bytes does not fit the channel of device %d: dropped", length, mDevice);
    else
      mClient->DispatchAudio(2, mDevice, object, mBuffer.data(), length);
  }
}

// Returns once the thread no longer waits on the channel's semaphore (or
// after the bounded wait): a waiter left there would take the next
// holder's blocks. What the wake-up post leaves in the semaphore goes with
// the daemon's reset at the next registration.
void ZAudioThread::Park() {
  if (mParked.exchange(true)) return;
  // Relies on sequentially consistent atomics: with weaker ordering, this side and Run could both
  // read the other's old flag.
  if (mWaiting.load()) mChannel->WakeClient();
  std::unique_lock<std::mutex> l(mParkLock);
  mParkChanged.wait_for(l, std::chrono::milliseconds(kStopWait), [this] { return !mWaiting.load() || HasEnded(); });
}

void ZAudioThread::Unpark() {
  {
    // Changed under the lock, or the thread could test the flag, miss the change and sleep through
    // the notify.
    std::lock_guard<std::mutex> l(mParkLock);
    mParked.store(false);
  }
  mParkChanged.notify_all();
}

void ZAudioThread::Stop() {
  Terminate();
  {
    // The empty block is needed: Terminate set its flag without this lock, and passing through it
    // ensures that a thread which had just tested the flag is asleep before the notify.
    std::lock_guard<std::mutex> l(mParkLock);
  }
  mParkChanged.notify_all();
  // For a thread waiting at the semaphore instead of parked; doing both saves asking which case
  // applies.
  mChannel->PostToTerminate();
  WaitEnd(kStopWait);
  // Gives up the reference even if the wait ran out, so the pointer must not be used afterwards.
  Release();
}
