// A raw client of an audio shared-memory channel, written from the
// channel's names, layout and request word: maps the region and opens both
// semaphores.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <stdint.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace zserver_test {

class ShmPeer {
 public:
  // command: the audio command channel, else the listener channel.
  ShmPeer(bool command, int device) {
    char name[96];
    snprintf(name, sizeof name, command ? "TARVO_Q9RAPI_RT_AUDIOCMDHANDLER_%02i" : "TARVO_Q9RAPI_RT_AUDIOHANDLER_%02i",
             device);
    mName = name;
    snprintf(name, sizeof name,
             command ? "TARVO_Q9RAPI_RT_AUDIOHANDLER_SERVER_CMD_W_%02i" : "TARVO_Q9RAPI_RT_AUDIOHANDLER_SERVER_W_%02i",
             device);
    mServerName = name;
    snprintf(name, sizeof name,
             command ? "TARVO_Q9RAPI_RT_AUDIOHANDLER_CLIENT_CMD_W_%02i" : "TARVO_Q9RAPI_RT_AUDIOHANDLER_CLIENT_W_%02i",
             device);
    mClientName = name;
    mFd = shm_open(mName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (mFd < 0) return;
    struct stat st;
    if (fstat(mFd, &st) == 0 && st.st_size > 0) {
      mSize = static_cast<int>(st.st_size);
      void* p = mmap(nullptr, static_cast<size_t>(mSize), PROT_READ | PROT_WRITE, MAP_SHARED, mFd, 0);
      mRegion = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    mServer = sem_open(mServerName.c_str(), 0);
    mClient = sem_open(mClientName.c_str(), 0);
  }
  ~ShmPeer() {
    if (mRegion) munmap(mRegion, static_cast<size_t>(mSize));
    if (mFd >= 0) close(mFd);
    if (mServer != SEM_FAILED) sem_close(mServer);
    if (mClient != SEM_FAILED) sem_close(mClient);
  }
  ShmPeer(const ShmPeer&) = delete;
  ShmPeer& operator=(const ShmPeer&) = delete;

  bool Open() const { return mRegion && mServer != SEM_FAILED && mClient != SEM_FAILED; }
  int Size() const { return mSize; }
  uint8_t* Region() { return mRegion; }
  static std::string File(const std::string& name) { return "/dev/shm/" + name; }
  const std::string& Name() const { return mName; }
  const std::string& ServerName() const { return mServerName; }
  const std::string& ClientName() const { return mClientName; }

  void PutI32(int offset, int32_t v) { memcpy(mRegion + offset, &v, 4); }
  int32_t GetI32(int offset) const {
    int32_t v;
    memcpy(&v, mRegion + offset, 4);
    return v;
  }
  void PostServer() { sem_post(mServer); }
  // The posts each semaphore holds (-1 when unknown).
  int ServerPosts() const { return Value(mServer); }
  int ClientPosts() const { return Value(mClient); }
  // True once the daemon took every post of its semaphore, false after ms.
  bool WaitServerTaken(int ms = 30000) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (ServerPosts() == 0) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      usleep(1000);
    }
  }
  // True when the daemon posted the client's semaphore within ms.
  bool WaitClient(int ms) {
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += (ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec++;
      until.tv_nsec -= 1000000000L;
    }
    int rc;
    do rc = sem_timedwait(mClient, &until);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
  }

  // The region's descriptor (its lock, its size).
  int Fd() const { return mFd; }

  // Command channel, as a client uses it: the block's u32 at offset 8 is
  // the request word (0 none; tag t waiting; 0x40000000 | t being run;
  // 0x80000000 | t answered), and one client at a time holds the region's
  // lock from writing a request to reading its result.
  static const uint32_t kTaken = 0x40000000, kDone = 0x80000000;
  uint32_t Word() const { return __atomic_load_n(reinterpret_cast<uint32_t*>(mRegion + 8), __ATOMIC_ACQUIRE); }

  // Takes the lock, waits while the daemon runs a request, writes
  // [object][code][word][record][audio] with the word last, posts; the
  // request's tag, 0 when the daemon stayed busy for ms.
  uint32_t Post(int object, int code, const std::vector<uint8_t>& record, const std::vector<uint8_t>& audio = {},
                int ms = 30000) {
    flock(mFd, LOCK_EX);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint32_t word = Word();
    while ((word & kTaken) || !__atomic_compare_exchange_n(reinterpret_cast<uint32_t*>(mRegion + 8), &word, 0u, false,
                                                           __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
      if (std::chrono::steady_clock::now() > until) return 0;
      usleep(1000);
      word = Word();
    }
    while (sem_trywait(mClient) == 0) {
    }
    uint32_t tag = (word + 1) & 0x3FFFFFFF;
    if (tag == 0) tag = 1;
    PutI32(0, object);
    PutI32(4, code);
    memcpy(mRegion + 12, record.data(), record.size());
    if (!audio.empty()) memcpy(mRegion + 12 + record.size(), audio.data(), audio.size());
    __atomic_store_n(reinterpret_cast<uint32_t*>(mRegion + 8), tag, __ATOMIC_RELEASE);
    PostServer();
    return tag;
  }
  // The result of the posted request tag (late wake-ups let pass), the
  // lock released; INT32_MIN when none came within ms.
  int32_t Result(uint32_t tag, int ms = 30000) {
    int32_t result = INT32_MIN;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (tag != 0) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      if (left <= 0 || !WaitClient(left)) break;
      if (Word() == (kDone | tag)) {
        result = GetI32(0);
        break;
      }
    }
    flock(mFd, LOCK_UN);
    return result;
  }
  int32_t Request(int object, int code, const std::vector<uint8_t>& record, const std::vector<uint8_t>& audio = {},
                  int ms = 30000) {
    return Result(Post(object, code, record, audio, ms), ms);
  }
  // CM_ADD_STREAM_BUFFER's record {u32 buffer, i32 size}.
  static std::vector<uint8_t> StreamRecord(int32_t size) {
    std::vector<uint8_t> r(8, 0);
    memcpy(&r[4], &size, 4);
    return r;
  }

 private:
  static int Value(sem_t* s) {
    int v = -1;
    return s != SEM_FAILED && sem_getvalue(s, &v) == 0 ? v : -1;
  }
  std::string mName, mServerName, mClientName;
  int mFd = -1;
  uint8_t* mRegion = nullptr;
  int mSize = 0;
  sem_t* mServer = SEM_FAILED;
  sem_t* mClient = SEM_FAILED;
};

}  // namespace zserver_test
