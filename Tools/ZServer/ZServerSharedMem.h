// The daemon's side of an audio shared-memory channel: it creates the
// region and both semaphores, owns them and removes them.
#pragma once

#include <semaphore.h>
#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <string>

#include "ZShmChannel.h"

class ZLogger;

class ZServerSharedMem {
 public:
  // Creates the channel of that kind for the device; group -1 leaves the
  // daemon's group. Stale objects under the names are replaced; a region
  // a live daemon holds is left alone (EBUSY). Throws ZBaseException*
  // (logged first) when the channel cannot be made.
  ZServerSharedMem(int device, ZShm::Kind kind, gid_t group, ZLogger* logger);
  ~ZServerSharedMem();
  ZServerSharedMem(const ZServerSharedMem&) = delete;
  ZServerSharedMem& operator=(const ZServerSharedMem&) = delete;

  uint8_t* GetPointerTo(int offset) { return mRegion + offset; }
  int GetSize() const { return mSize; }
  int GetDevice() const { return mDevice; }

  // 0 taken, 2 time-out, 1 other failure; ZShm::kNoLimit waits forever.
  int ServerWait(int ms);
  // 1 when the post failed, else 0.
  int ClientPost();
  int StartUpPost();
  // Wakes a waiter on either side.
  void PostToTerminate();
  // Both semaphores to 0, the time-out count cleared.
  void ResetSemaphores();

  // Removes the channels' objects an earlier daemon of this user left
  // behind (killed before it could remove them): regions no live daemon
  // holds and their semaphores. Each removal is logged.
  static void RemoveStale(ZLogger* logger);

  // Whether the region still holds the channel's size; one that somebody
  // shrank is brought back (logged; what it held is lost: *lost set).
  bool Ensure(bool* lost);

  // Consecutive time-outs of the realtime listener path.
  int AddTimeout() { return ++mTimeouts; }
  void ClearTimeouts() { mTimeouts.store(0); }

 private:
  [[noreturn]] void Fail(const char* format, const char* extra = nullptr);
  void SetOwnership(int fd, const char* what);
  // Unmaps, closes and unlinks what exists.
  void Release();

  int mDevice;
  gid_t mGroup;
  ZLogger* mLogger;
  const char* mLabel;  // "TX" listener, "RX" command
  std::string mName, mServerName, mClientName;
  int mFd;
  sem_t* mServerWait;
  sem_t* mClientWait;
  uint8_t* mRegion;
  int mSize;
  std::atomic<int> mTimeouts;
};
