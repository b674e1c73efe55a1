// The client's side of the audio shared-memory channels and the receive
// threads that take listened audio out of them.
#pragma once

#include <semaphore.h>
#include <stdint.h>

#include <mutex>
#include <vector>

#include "ZClientThreads.h"
#include "ZShmChannel.h"

class TdmClient;

// Opens a channel the daemon made; never creates or removes it.
class ZClientSharedMem {
 public:
  // send: the device's command channel ("TX"), else its listener channel
  // ("RX"). Throws ZBaseException* (logged on the client's log).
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
  // Serialises the senders of one device.
  std::mutex& Lock() { return mLock; }

 private:
  [[noreturn]] void Fail(TdmClient* client, const char* format);
  void Release();

  int mFd;
  sem_t* mServer;
  sem_t* mClient;
  uint8_t* mRegion;
  std::mutex mLock;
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

  // One block of the region to the listener; false (logged) when its
  // length does not fit the region. Public for the fuzz target.
  static bool ReadBlock(TdmClient* client, int device, const uint8_t* region, int size, std::vector<char>* buffer,
                        int* object, int* length);

 protected:
  void Run() override;

 private:
  ZAudioThread(TdmClient* client, int device, ZClientSharedMem* channel);

  ZClientSharedMem* mChannel;
  std::vector<char> mBuffer;
  int mDevice;
};
