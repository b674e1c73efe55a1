// A libpri instance as the peer of one link of the stack, joined to the
// stack's frame path through a SOCK_SEQPACKET socket pair. libpri runs on
// its own pump thread; requests to it are run there.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct pri;

namespace isdn_test {

class PriPeer {
 public:
  // stackIsNetwork: the stack is the network side (libpri the user side).
  PriPeer(int nai, bool stackIsNetwork);
  ~PriPeer();
  PriPeer(const PriPeer&) = delete;
  PriPeer& operator=(const PriPeer&) = delete;

  // Frames the stack sends go to libpri and are confirmed at once.
  void Attach();
  // Ends the pump thread: nothing reaches the stack from libpri after it.
  void Stop();
  // Runs fn(pri) on the pump thread and waits for it.
  void Run(const std::function<void(struct pri*)>& fn);
  // libpri events seen so far (PRI_EVENT_*).
  std::vector<int> Events();
  bool WaitEvent(int e, int ms);
  // Answers the last incoming call (PRI_EVENT_RING) with CALL PROCEEDING.
  void ProceedLastRing();

  // Frames carried each way.
  std::atomic<int> ToPri{0};
  std::atomic<int> FromPri{0};
  // Called on the stack's worker thread for each frame it sends.
  std::function<void(const uint8_t* frame, int len)> OnStackFrame;

 private:
  static int Read(struct pri* p, void* buf, int len);
  static int Write(struct pri* p, void* buf, int len);
  static void Sink(int32_t nai, const std::vector<uint8_t>& frame);
  void Pump();

  int mNai;
  int mStackFd = -1;  // the stack's end
  int mPriFd = -1;    // libpri's end
  struct pri* mPri = nullptr;
  std::thread mThread;
  std::atomic<bool> mStop{false};
  std::mutex mLock;
  std::vector<int> mEvents;
  std::vector<std::function<void(struct pri*)>> mJobs;
  void* mLastRing = nullptr;
};

}  // namespace isdn_test
