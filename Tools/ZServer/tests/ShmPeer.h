// A raw client of an audio shared-memory channel, written from the
// channel's names and layout: maps the region and opens both semaphores.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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
    const int fd = shm_open(mName.c_str(), O_RDWR, 0);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      mSize = static_cast<int>(st.st_size);
      void* p = mmap(nullptr, static_cast<size_t>(mSize), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      mRegion = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    close(fd);
    mServer = sem_open(mServerName.c_str(), 0);
    mClient = sem_open(mClientName.c_str(), 0);
  }
  ~ShmPeer() {
    if (mRegion) munmap(mRegion, static_cast<size_t>(mSize));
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

  // Command channel: one request [object][code][u32 0][record][audio] and
  // its result; INT32_MIN when none came.
  int32_t Request(int object, int code, const std::vector<uint8_t>& record, const std::vector<uint8_t>& audio = {},
                  int ms = 30000) {
    PutI32(0, object);
    PutI32(4, code);
    PutI32(8, 0);
    memcpy(mRegion + 12, record.data(), record.size());
    if (!audio.empty()) memcpy(mRegion + 12 + record.size(), audio.data(), audio.size());
    PostServer();
    return WaitClient(ms) ? GetI32(0) : INT32_MIN;
  }
  // CM_ADD_STREAM_BUFFER's record {u32 buffer, i32 size}.
  static std::vector<uint8_t> StreamRecord(int32_t size) {
    std::vector<uint8_t> r(8, 0);
    memcpy(&r[4], &size, 4);
    return r;
  }

 private:
  std::string mName, mServerName, mClientName;
  uint8_t* mRegion = nullptr;
  int mSize = 0;
  sem_t* mServer = SEM_FAILED;
  sem_t* mClient = SEM_FAILED;
};

}  // namespace zserver_test
