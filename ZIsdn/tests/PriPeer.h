// libpri as the peer of one link of the stack, joined to the stack's frame
// path through a SOCK_SEQPACKET socket pair (libpri's two frame-check bytes
// added and stripped). libpri runs on its own pump thread; requests to it
// are run there. PriPair joins two libpri instances and gives every frame
// between them to a passive link of the stack.
#pragma once

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IsdnHarness.h"

extern "C" {
#include <libpri.h>
}

namespace isdn_test {

// A libpri event with the fields the tests read.
struct PriEvent {
  int e = 0;
  int channel = -1;
  int cause = -1;
  int cref = -1;
  int complete = -1;
  int callingPres = -1;
  int callingPlan = -1;
  int calledPlan = -1;
  std::string called, calling;
  q931_call* call = nullptr;
  // PRI_EVENT_FACILITY: the numbers of its connected-line updates.
  std::vector<std::string> connected;
};

// libpri's own lines (pri_set_message), of every instance.
std::string PriMessages();

class PriPeer : public FrameSink {
 public:
  // stackIsNetwork: the stack is the network side (libpri the user side).
  // The stack's frames of the link go to libpri from here on, each first
  // to onStackFrame when given (on the stack's worker thread); debug: the
  // libpri debug flags (PRI_DEBUG_*).
  // directToStack: libpri's frames go to the stack as libpri writes them,
  // on the pump thread, instead of through the socket pair and back.
  PriPeer(int nai, bool stackIsNetwork, int debug = 0,
          std::function<void(const uint8_t* frame, int len)> onStackFrame = nullptr,
          bool directToStack = false);
  // libpri on a connected SOCK_SEQPACKET socket whose far end is not the
  // stack (an emulated board's outside link), one frame a datagram; the
  // socket is closed with the peer. network: libpri the network side;
  // PRI_SWITCH_QSIG turns libpri's facility and transfer services on.
  struct Connected {
    int fd;
  };
  PriPeer(Connected socket, bool network, int switchType = PRI_SWITCH_EUROISDN_E1, int debug = 0);
  ~PriPeer() override;
  PriPeer(const PriPeer&) = delete;
  PriPeer& operator=(const PriPeer&) = delete;

  // Ends the pump thread: nothing reaches the stack from libpri after it.
  void Stop();
  // Runs fn(pri) on the pump thread and waits for it.
  void Run(const std::function<void(struct pri*)>& fn);
  // libpri events seen so far (PRI_EVENT_*).
  std::vector<int> Events();
  size_t Mark();
  // The first event e after the mark, within ms.
  bool WaitEvent(int e, int ms, PriEvent* out = nullptr, size_t from = 0);
  // Every event e after the mark.
  std::vector<PriEvent> EventsOf(int e, size_t from = 0);
  // Answers the last incoming call (PRI_EVENT_RING) with CALL PROCEEDING.
  void ProceedLastRing();

  void OnFrame(int nai, const Bytes& frame) override;

  // Frames carried each way.
  std::atomic<int> ToPri{0};
  std::atomic<int> FromPri{0};
  // fn runs on the pump thread with each libpri event from here on.
  void OnEvent(std::function<void(struct pri*, const pri_event*)> fn);
  // Events are recorded for the waits unless cleared.
  std::atomic<bool> KeepEvents{true};

 private:
  static int Read(struct pri* p, void* buf, int len);
  static int Write(struct pri* p, void* buf, int len);
  void Pump();

  int mNai;
  bool mDirect = false;
  std::deque<Bytes> mBacklog;  // libpri's frames waiting for room (pump thread)
  std::function<void(const uint8_t* frame, int len)> mOnStackFrame;
  int mStackFd = -1;  // the stack's end
  int mPriFd = -1;    // libpri's end
  struct pri* mPri = nullptr;
  std::thread mThread;
  std::atomic<bool> mStop{false};
  std::mutex mLock;
  std::vector<PriEvent> mEvents;
  std::vector<std::function<void(struct pri*)>> mJobs;
  std::function<void(struct pri*, const pri_event*)> mOnEvent;
  q931_call* mLastRing = nullptr;
};

// libpri network and libpri CPE joined to each other; every frame between
// them also reaches the stack's link nai (none when -1) with origin octet 0
// (from the network) or 1 (from the CPE).
class PriPair {
 public:
  explicit PriPair(int nai);
  ~PriPair();
  PriPair(const PriPair&) = delete;
  PriPair& operator=(const PriPair&) = delete;

  void Stop();
  // Runs fn(network, cpe) on the pump thread and waits for it.
  void Run(const std::function<void(struct pri* network, struct pri* cpe)>& fn);
  // Events of the network (0) or the CPE (1) instance.
  bool WaitEvent(int side, int e, int ms, PriEvent* out = nullptr, size_t from = 0);
  size_t Mark(int side);
  std::vector<PriEvent> EventsOf(int side, int e, size_t from = 0);
  std::atomic<int> Tapped{0};
  // fn runs on the pump thread with each event of side 0 or 1 from here on.
  void OnEvent(std::function<void(int side, struct pri*, const pri_event*)> fn);
  std::atomic<bool> KeepEvents{true};

 private:
  struct Side {
    PriPair* pair;
    int index;
    int fd = -1;    // libpri's end
    int feed = -1;  // the other side writes here
    struct pri* pri = nullptr;
    std::deque<Bytes> backlog;  // frames of this side waiting for room in feed
  };
  static int Read(struct pri* p, void* buf, int len);
  static int Write(struct pri* p, void* buf, int len);
  void Pump();

  int mNai;
  Side mSides[2];
  std::thread mThread;
  std::atomic<bool> mStop{false};
  std::mutex mLock;
  std::vector<PriEvent> mEvents[2];
  std::vector<std::function<void(struct pri*, struct pri*)>> mJobs;
  std::function<void(int side, struct pri*, const pri_event*)> mOnEvent;
};

}  // namespace isdn_test
