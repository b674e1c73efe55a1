// The client's side of the audio shared-memory channels and the receive
// threads that take listened audio out of them.
#pragma once

#include <semaphore.h>
#include <stdint.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ZClientThreads.h"
#include "ZShmChannel.h"

class TdmClient;

// Opens a channel the daemon made; never creates or removes it.
class ZClientSharedMem {
 public:
  // send: the device's command channel ("TX"), else its listener channel
  // ("RX"). A region or semaphore that is not the daemon's user's, that
  // others may write, or a region shorter than the channel's size is
  // refused. Throws ZBaseException* (logged on the client's log).
  ZClientSharedMem(TdmClient* client, int device, bool send);
  ~ZClientSharedMem();
  ZClientSharedMem(const ZClientSharedMem&) = delete;
  ZClientSharedMem& operator=(const ZClientSharedMem&) = delete;

  uint8_t* GetPointerTo(int offset) { return mRegion + offset; }
  int GetSize() const { return mSize; }
  // True on failure.
  bool ServerPost();
  // 0 posted, 2 time-out, 1 other failure; ZShm::kNoLimit waits forever.
  int ClientWait(int ms);
  void PostToTerminate();
  // Posts the client's semaphore: this process's own waiter wakes.
  void WakeClient();
  // Whether the region still holds the channel's size (one found shrunk
  // is brought back, and what it held is lost: *lost set).
  bool Ensure(bool* lost);

  // One request of the command channel: head is the block's first bytes
  // ([object][code][4 bytes the request word takes][record]), audio
  // follows them. Under the region's lock across processes, from writing
  // the request to reading its result; a wake-up that brings another
  // request's result is let pass. 0 with *result, 2 when no result came
  // within ms, 1 when the region could not be used (*why says why).
  int Exchange(const uint8_t* head, int headLength, const void* audio, int size, int ms, int* result,
               const char** why);

 private:
  [[noreturn]] void Fail(TdmClient* client, const char* format);
  [[noreturn]] void Refuse(TdmClient* client, const char* what, const struct stat& st);
  void Check(TdmClient* client, const std::string& name, bool region);
  void Release();
  // The region's lock (held while a request of this process is in it);
  // false when another process held it until the deadline.
  bool LockRegion(unsigned deadline);

  int mFd;
  sem_t* mServer;
  sem_t* mClient;
  uint8_t* mRegion;
  std::mutex mLock;  // the senders of one device in this process
  int mSize;
  bool mSend;
};

// One device's receive thread: each listened block is copied out, the
// slot freed, then the copy handed to the application's listener.
class ZAudioThread : public ZClientThread {
 public:
  // Opens the receive channel (throws when it cannot) and starts.
  static ZAudioThread* Open(TdmClient* client, int device);
  ~ZAudioThread() override;
  // Ends the thread (bounded wait) and lets go of it.
  void Stop();
  // The daemon switched the audio listener off (event 241): the thread
  // stops taking the channel's blocks, which may go to another holder
  // now, until the listener is registered again.
  void Park();
  void Unpark();

  // One block of the region to the listener; false (logged) when its
  // length does not fit the region. Public for the fuzz target.
  static bool ReadBlock(TdmClient* client, int device, const uint8_t* region, int size, std::vector<char>* buffer,
                        int* object, int* length);
  // The same without the log (buffer holds at least size bytes): safe
  // inside a guarded access.
  static bool CopyBlock(const uint8_t* region, int size, std::vector<char>* buffer, int* object, int* length);

 protected:
  void Run() override;

 private:
  ZAudioThread(TdmClient* client, int device, ZClientSharedMem* channel);

  ZClientSharedMem* mChannel;
  std::vector<char> mBuffer;
  int mDevice;
  std::mutex mParkLock;
  std::condition_variable mParkChanged;
  std::atomic<bool> mParked;
  std::atomic<bool> mWaiting;  // on the channel's semaphore, or about to
};
