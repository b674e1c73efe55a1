// The client's threads that carry traffic from the daemon to the
// application (event thread, dispatcher, monitor thread), their thread
// base, and the readers of the daemon's frames and replies.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "ZThread.h"
#include "q9rapi.h"

class TdmClient;
class ZBaseSocket;
class ZLogger;

// A thread its owner waits for within a bound and then lets go of:
// whichever of the two comes last frees the object, so a thread still
// running after the owner's wait never touches a freed object. Derived
// constructors start the thread at their end.
class ZClientThread : public ZThread {
 public:
  explicit ZClientThread(TdmClient* client);
  ~ZClientThread() override;

  void Execute() final;
  // Waits up to ms for the end of Run; at once false on the thread itself.
  bool WaitEnd(int ms);
  // Holds the object for a while (a Release ends the hold); the owner
  // lets go with Release: the object is freed now or when the thread ends.
  void Retain();
  void Release();
  bool IsCurrent() const;
  bool HasEnded();
  // Threads of the library not yet gone (started or about to be).
  static int Live();

 protected:
  virtual void Run() = 0;
  // Runs after the end is reported: nothing waits for it.
  virtual void AfterEnd() {}

  TdmClient* mClient;

 private:
  void Drop();

  std::atomic<int> mHolds;
  std::atomic<unsigned long> mSelf;
  std::mutex mEndLock;
  std::condition_variable mEndChanged;
  bool mEnded;
};

// Reads the event connection: event frames to the dispatcher, the link
// frame answered with request 4.
class ZEventSocketThread : public ZClientThread {
 public:
  explicit ZEventSocketThread(TdmClient* client);

 protected:
  void Run() override;
  void AfterEnd() override;

 private:
  bool mProbe;  // the connection broke: the status probe runs at the end
};

// Hands queued events to the application's handler, one at a time.
class TEventDispatcher : public ZClientThread {
 public:
  explicit TEventDispatcher(TdmClient* client);
  ~TEventDispatcher() override;

  // Appends (object, event) and wakes the thread; false, the event not
  // taken, once the thread has ended.
  bool Push(uint8_t object, Q9R_EVENT* event);
  void Wake();
  void Stop();
  // Waits up to ms until every queued event was handed over (at once when
  // the thread has ended).
  void WaitIdle(int ms);

 protected:
  void Run() override;

 private:
  std::mutex mQueueLock;
  std::condition_variable mIdle;
  std::deque<std::pair<uint8_t, Q9R_EVENT*>> mQueue;
  bool mBusy;  // an event is being handed over
  std::atomic<bool> mGone;
  void* mWake;
};

// Reads the monitor connection; the owner forgets it once started.
class ZMonThread : public ZClientThread {
 public:
  explicit ZMonThread(TdmClient* client);

 protected:
  void Run() override;
};

// Builds an event block: sizeof(Q9R_EVENT) + params bytes, zeroed, Params
// just behind the header.
Q9R_EVENT* NewEventBlock(int params);
void FreeEventBlock(Q9R_EVENT* event);

// ---------------------------------------------------------------- readers
// The exact reads of the daemon's output; they log on log when given.

// Reads size bytes of a reply: the first part within 120000 ms, then up to
// 100 further parts. False when they do not all come; socket exceptions
// pass through.
bool GenericRead(ZBaseSocket* socket, void* buffer, int size, ZLogger* log);

enum ZFrameResult {
  kFrameEvent,    // *event holds a new block
  kFrameLink,     // *token holds the link token
  kFrameIgnored,  // an unknown frame type
  kFrameInvalid,  // *event holds the EV_INTERNAL_FAIL that replaces a bad frame
  kFrameBroken,   // the connection cannot be read on
};
// One frame of the event connection, read after its first byte became
// readable.
ZFrameResult ReadEventFrame(ZBaseSocket* socket, ZLogger* log, int* object, Q9R_EVENT** event, uint32_t* token);

const int kMaxMonitorData = 1040;
// One monitor frame: false when the connection cannot be read on; kind 0
// frames are skipped (*kind 0, nothing more read).
bool ReadMonitorFrame(ZBaseSocket* socket, ZLogger* log, uint8_t* kind, uint8_t* device,
                      uint8_t data[kMaxMonitorData + 1], int* length);

// The reply of request 18: 0 accepted, 1 refused with its text (the first
// 100 bytes kept, terminated), -1 unreadable or a negative length.
const int kMaxRefusal = 100;
int ReadStartReply(ZBaseSocket* socket, ZLogger* log, char text[kMaxRefusal + 1]);
// The replies of requests 36 and 37 (result, then size bytes) and 49
// (result, value): false when unreadable.
bool ReadRecordReply(ZBaseSocket* socket, ZLogger* log, int size, int* result, void* record);
bool ReadStatsReply(ZBaseSocket* socket, ZLogger* log, int* result, int* value);
