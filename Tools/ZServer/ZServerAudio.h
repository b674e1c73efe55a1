// The daemon's audio threads: per device the audio command thread, which
// runs the requests clients place in the command channel, and the buffered
// listener, which queues listened audio for a slow client.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "ZThread.h"

class TServerModule;
class ZServerSharedMem;

// The daemon's audio command thread of one device.
class ZAudioThread : public ZThread {
 public:
  // Creates the device's command channel (throws when it cannot) and
  // starts the thread.
  ZAudioThread(TServerModule* module, int device, gid_t group);
  ~ZAudioThread() override;

  void Execute() override;
  // Wakes both sides, waits (bounded) for the thread, destroys the channel.
  void Stop();
  // Takes the request waiting in the channel, runs it and writes its
  // result at offset 0; true when a client is to be told (a result, or a
  // request lost with a shrunk region), false for a wake-up that found no
  // request waiting.
  bool SendCommand();

  static const int kMaxStreamBuffer = 8000;

 private:
  TServerModule* mModule;
  ZServerSharedMem* mChannel;
  std::vector<char> mAudio;  // a stream buffer's audio, out of the region
  std::atomic<bool> mEnded;
  int mDevice;
};

// The buffered listener of one device.
class ZNRTAudioTXThread : public ZThread {
 public:
  ZNRTAudioTXThread(TServerModule* module, int device, int channels);
  ~ZNRTAudioTXThread() override;

  // True when queued (or dropped as an unknown mixer).
  bool Add(int mixer, int size, const char* data);
  void SetMaxBufferCount(int n);
  // Empties the queue and switches buffered mode on.
  void Start();
  void Stop();
  void Execute() override;
  bool IsBufferedOff() const { return mBufferedOff.load(); }
  void SetBufferedOff() { mBufferedOff.store(true); }
  // The overflow report of a run of refusals.
  std::atomic<bool> mOverflowReported;

 private:
  struct Entry {
    std::vector<char> audio;
    int mixer;
  };
  TServerModule* mModule;
  std::mutex mLock;  // queue and counters
  std::condition_variable mWake;
  std::deque<Entry> mQueue;
  std::vector<int> mCounts;
  std::atomic<bool> mEnded;
  std::atomic<bool> mBufferedOff;
  int mDevice;
  int mMax;
  int mChannels;
};
