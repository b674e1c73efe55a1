/*
 * Moves what the daemon sends from the sockets to the application. The event thread turns each
 * readable frame into one heap block and passes it to the client, and the dispatcher takes queued
 * blocks one at a time, calls the handler and frees them. The monitor thread passes its data
 * straight on from a stack buffer. All three share a base whose hold count decides when the object
 * is freed, so thread and owner may finish in either order. The readers at the end do bounded,
 * exact reads and check the lengths the daemon sends before using them.
 */
#include "ZClientThreads.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>

#include "TdmClient.h"
#include "ZAppMonitors.h"
#include "ZBaseException.h"
#include "ZClientLib.h"
#include "ZHostSystem.h"
#include "ZLogger.h"
#include "ZSocket.h"
#include "ZWire.h"
#include "International.h"
#include "q9rcodes.h"

namespace {

const int kThreadWait = 600000;  // ms of one wait of the event and monitor threads
const int kReplyWait = 120000;
const int kReplyParts = 100;
const int kDispatchWait = 10000;
const int kDrainWait = 2000;

// Counts from construction, not from the thread's first step. It is a global, so it can still be
// lowered after the thread object is gone.
std::atomic<int> gLive{0};

void LogTo(ZLogger* log, int level, const char* format, ...) TARVO_PRINTF(3, 4);
void LogTo(ZLogger* log, int level, const char* format, ...) {
  if (!log) return;
  va_list args;
  va_start(args, format);
  log->vLog(level, format, args);
  va_end(args);
}

// An EV_INTERNAL_FAIL for the application: AddInfo 8 (a client thread
// failed) or 1000 (an invalid event frame).
Q9R_EVENT* InternalFail(int addInfo) {
  Q9R_EVENT* e = NewEventBlock(0);
  e->Code = EV_INTERNAL_FAIL;
  e->AddInfo = addInfo;
  e->ObjectKind = zeokInternal;
  return e;
}

const int kClientThreadFail = 8;
const int kInvalidFrame = 1000;
const uint8_t kAnyObject = 255;

}  // namespace

// ---------------------------------------------------------------- blocks

Q9R_EVENT* NewEventBlock(int params) {
  // Header and parameters share one allocation, so a single free releases both. With params 16 the
  // block is sizeof(Q9R_EVENT) + 16 bytes and Params points at the last 16.
  const size_t size = sizeof(Q9R_EVENT) + static_cast<size_t>(params > 0 ? params : 0);
  Q9R_EVENT* e = static_cast<Q9R_EVENT*>(calloc(1, size));
  if (!e) throw new ZBaseException("Out of memory for an event of %d bytes", params);
  e->Params = reinterpret_cast<char*>(e) + sizeof(Q9R_EVENT);
  e->ParamSize = params;
  return e;
}

void FreeEventBlock(Q9R_EVENT* event) { free(event); }

// ---------------------------------------------------------------- thread base

ZClientThread::ZClientThread(TdmClient* client) : mClient(client), mHolds(2), mSelf(0), mEnded(false) {
  // The two starting holds belong to the owner and to the running thread. The hold count frees the
  // object, so freeing by the thread base is switched off.
  SetFreeOnTerminate(false);
  ++gLive;
}

ZClientThread::~ZClientThread() {}

int ZClientThread::Live() { return gLive.load(); }

void ZClientThread::Execute() {
  mSelf.store(static_cast<unsigned long>(pthread_self()));
  // Nothing may escape Run: the steps below must happen after a failure too, or a waiter would sit
  // out its full time and the thread's hold would never be dropped.
  try {
    Run();
  } catch (...) {
  }
  {
    // Set under the lock, so a waiter cannot miss the change between testing mEnded and going to
    // sleep.
    std::lock_guard<std::mutex> l(mEndLock);
    mEnded = true;
  }
  mEndChanged.notify_all();
  Terminate();
  // Comes before Drop, because AfterEnd uses members and the owner may already have let go.
  AfterEnd();
  // May delete this object; no member may be touched from here on.
  Drop();
  --gLive;
}

bool ZClientThread::IsCurrent() const { return mSelf.load() == static_cast<unsigned long>(pthread_self()); }

bool ZClientThread::HasEnded() {
  std::lock_guard<std::mutex> l(mEndLock);
  return mEnded;
}

bool ZClientThread::WaitEnd(int ms) {
  // Run cannot end while its own thread waits here, so the wait would just use up its time.
  if (IsCurrent()) return false;
  std::unique_lock<std::mutex> l(mEndLock);
  return mEndChanged.wait_for(l, std::chrono::milliseconds(ms), [this] { return mEnded; });
}

void ZClientThread::Retain() { ++mHolds; }

void ZClientThread::Release() { Drop(); }

void ZClientThread::Drop() {
  // fetch_sub returns the count before the subtraction: from 2, the first drop gets 2 and keeps
  // the object, the second gets 1 and deletes it.
  if (mHolds.fetch_sub(1) == 1) delete this;
}

// ---------------------------------------------------------------- event thread

ZEventSocketThread::ZEventSocketThread(TdmClient* client) : ZClientThread(client), mProbe(false) {
  ZHostSystem::ThreadSetPriority(2);
  // Last step, since the new thread may enter Run at once and needs mProbe set.
  Start();
}

void ZEventSocketThread::Run() {
  TdmClient* c = mClient;
  ZBaseSocket* s = c->Events()->GetSocket();
  const uint32_t self = static_cast<uint32_t>(ZHostSystem::GetCurrentProcId());
  try {
    bool broken = false;
    while (!broken && !IsTerminated() && s->IsConnected()) {
      // A time-out is no error; it just brings the loop back to its stop and connection tests.
      if (!s->WaitForData(kThreadWait)) continue;
      if (IsTerminated() || !s->IsConnected()) break;
      int object = 0;
      Q9R_EVENT* event = nullptr;
      uint32_t token = 0;
      const ZFrameResult r = ReadEventFrame(s, c->GetLog(), &object, &event, &token);
      switch (r) {
        case kFrameEvent:
        case kFrameInvalid:
          // Done before the handler test and before any queueing, so the audio threads are parked
          // even when no handler is set or earlier events are still waiting.
          if (event->Code == EV_CLIENT_AUDIOLISTENER_TIMEOUT) c->ParkAudioThreads();
          // A test event carries a process id in ObjectInfo and is dropped unless it is this
          // process's own. The block is either freed here or given away, so it must not be used
          // after this statement.
          if (!c->GetEventHandler() || (event->Code == Q9R_EVT_TEST && static_cast<uint32_t>(event->ObjectInfo) != self))
            FreeEventBlock(event);
          else
            c->DispatchEvent(static_cast<uint8_t>(object), event);
          // A frame that cannot be read on leaves the stream at an unknown
          // place: the connection counts as broken.
          broken = r == kFrameInvalid;
          break;
        case kFrameLink: {
          uint8_t link[ZWire::kLinkFrameSize];
          ZWire::EncodeLinkFrame(token, link);  // request 4 has the link frame's bytes
          c->Lock();
          // Tested again under the lock, as a stop may have come while this thread waited for it.
          if (!IsTerminated()) {
            bool ok = false;
            delete c->GenericWrite(link, sizeof link, &ok);
          }
          c->Unlock();
          break;
        }
        case kFrameIgnored:
          break;
        case kFrameBroken:
          c->Error("%s", ztxt("Saindo da thread socket rx"));
          broken = true;
          break;
      }
    }
    // Stays false when the loop ended by a stop request or because the socket was already
    // unconnected.
    mProbe = broken && !IsTerminated();
  } catch (ZBaseException* e) {
    c->Warning("Event read error: %s", e->GetMessage() ? e->GetMessage() : "");
    delete e;
    // The exception is a heap object thrown by pointer, hence the delete. A socket exception leads
    // to the probe just as a broken frame does, unless a stop is under way.
    mProbe = !IsTerminated();
  } catch (...) {
    c->Error("CLIENT INTERNAL FAIL ZEventSocketThread::Execute catch(...) line %d", 118);
    c->DispatchEvent(kAnyObject, InternalFail(kClientThreadFail));
  }
  // A connection whose peer closed would still count as connected: closed
  // here, the probe's request fails at once and the reconnection follows.
  if (mProbe) c->Events()->Close();
}

// What arrived before the break reaches the application before the stop.
// A connection that breaks while a start is still refused or failing (the
// daemon ending the connection of a user it refuses) is that start's
// affair: no probe, which would wait for the start and then take the
// stopped client for a lost one.
void ZEventSocketThread::AfterEnd() {
  if (!mProbe || ClientState.load() != kClientStarted) return;
  mClient->WaitDispatched(kDrainWait);
  mClient->Timer1Timer();
}

// ---------------------------------------------------------------- dispatcher

TEventDispatcher::TEventDispatcher(TdmClient* client)
    : ZClientThread(client), mBusy(false), mGone(false), mWake(ZHostSystem::CreateSystemEvent(nullptr)) {
  ZHostSystem::ThreadSetPriority(1);
  Start();
}

TEventDispatcher::~TEventDispatcher() {
  // Events left over after a stop or a throwing handler are still owned by the queue and are freed
  // here, undelivered.
  for (auto& item : mQueue) FreeEventBlock(item.second);
  ZHostSystem::CloseSystemEvent(mWake);
}

bool TEventDispatcher::Push(uint8_t object, Q9R_EVENT* event) {
  {
    std::lock_guard<std::mutex> l(mQueueLock);
    // Run sets mGone under this same lock, so an event is either queued before the end and freed
    // by the destructor at the latest, or refused and still the caller's.
    if (mGone.load()) return false;
    mQueue.emplace_back(object, event);
  }
  Wake();
  return true;
}

void TEventDispatcher::Wake() { ZHostSystem::PulseSystemEvent(mWake); }

void TEventDispatcher::Stop() {
  // The flag goes first, so the woken thread finds it set. Events still queued are not delivered.
  Terminate();
  Wake();
}

void TEventDispatcher::WaitIdle(int ms) {
  std::unique_lock<std::mutex> l(mQueueLock);
  // An empty queue is not enough: an event leaves the queue before its handler runs, and mBusy
  // covers that time. Called from within the handler, this would run until the time-out.
  mIdle.wait_for(l, std::chrono::milliseconds(ms), [this] { return mGone.load() || (mQueue.empty() && !mBusy); });
}

void TEventDispatcher::Run() {
  TdmClient* c = mClient;
  for (;;) {
    if (IsTerminated()) {
      c->Info("%s", "Exiting event dispatcher thread");
      break;
    }
    size_t queued;
    {
      std::lock_guard<std::mutex> l(mQueueLock);
      queued = mQueue.size();
    }
    // Goes on without waiting when an event is queued and a handler is set. Without a handler the
    // events stay queued and the thread sleeps, at most 10000 ms at a time.
    if ((queued == 0 || !c->GetEventHandler()) && ZHostSystem::WaitEvent(mWake, kDispatchWait) == 2) continue;
    // Read once into a local, so the pointer tested is the one called even if the handler is
    // changed meanwhile.
    Q9R_EVENT_HANDLER handler = c->GetEventHandler();
    if (!handler || IsTerminated()) continue;
    std::pair<uint8_t, Q9R_EVENT*> item;
    {
      std::lock_guard<std::mutex> l(mQueueLock);
      // A wake-up need not mean an event: Wake can also be called on its own.
      if (mQueue.empty()) continue;
      item = mQueue.front();
      mQueue.pop_front();
      mBusy = true;
    }
    Q9R_EVENT* e = item.second;
    bool thrown = false;
    // Carried out on this thread and not shown to the handler.
    if (e->Code == Q9R_CMD_RELOAD_LOG) {
      ZLogger::ReloadConfig();
    } else {
      try {
        c->GetEvtTrace()->LogEvent(item.first, e);
        handler(item.first, e);
      } catch (...) {
        c->Error("External exception in event callback 1 ExceptionCode %08X EV:%02X Dev:%d Obj:%d AddInfo %d", 0,
                 static_cast<unsigned>(e->Code), e->DeviceId, item.first, e->AddInfo);
        thrown = true;
      }
    }
    // The block and its Params end with the handler's return; a handler that needs them longer
    // must copy them.
    FreeEventBlock(e);
    // Held to the end of the loop body. The break below releases it before the same mutex is
    // locked again after the loop.
    std::lock_guard<std::mutex> l(mQueueLock);
    mBusy = false;
    mIdle.notify_all();
    // After a throwing handler later events are neither delivered nor kept.
    if (thrown) break;
  }
  std::lock_guard<std::mutex> l(mQueueLock);
  // From here Push refuses events and WaitIdle returns at once, even with events left in the
  // queue.
  mGone.store(true);
  mIdle.notify_all();
}

// ---------------------------------------------------------------- monitor thread

ZMonThread::ZMonThread(TdmClient* client) : ZClientThread(client) { Start(); }

void ZMonThread::Run() {
  TdmClient* c = mClient;
  ZBaseSocket* s = c->Monitor()->GetSocket();
  try {
    while (!IsTerminated() && s->IsConnected()) {
      if (!s->WaitForData(kThreadWait)) continue;
      if (IsTerminated()) break;
      uint8_t kind = 0, device = 0;
      // One byte more than the largest frame, for the zero ReadMonitorFrame puts behind the data.
      uint8_t data[kMaxMonitorData + 1];
      int length = 0;
      if (!ReadMonitorFrame(s, c->GetLog(), &kind, &device, data, &length)) {
        if (IsTerminated()) break;
        // Thrown so that a failed read and a socket exception share one way out, which reports the
        // failure to the application; a requested stop ends quietly above.
        throw new ZBaseException("%s", "monitor connection lost");
      }
      if (kind != 0) c->DispatchMonitor(kind, device, data);
    }
  } catch (ZBaseException* e) {
    delete e;
    c->Error("CLIENT INTERNAL FAIL ZMonThread::Execute catch(...) line %d", 73);
    c->DispatchEvent(kAnyObject, InternalFail(kClientThreadFail));
  } catch (...) {
    c->Error("CLIENT INTERNAL FAIL ZMonThread::Execute catch(...) line %d", 73);
    c->DispatchEvent(kAnyObject, InternalFail(kClientThreadFail));
  }
}

// ---------------------------------------------------------------- readers

bool GenericRead(ZBaseSocket* socket, void* buffer, int size, ZLogger* log) {
  char* at = static_cast<char*>(buffer);
  int rest = size;
  // Waits before looking at size, so callers skip the call for an empty record, which would
  // otherwise wait for data that is not due.
  if (!socket->WaitForData(kReplyWait)) {
    LogTo(log, zllError, "GenericRead returns false. Line %d. WSAE %d", 489, errno);
    return false;
  }
  for (int round = 0;; ++round) {
    const int n = socket->Read(at, rest);
    if (n < 0) return false;
    // For size 10 arriving as 4 and 6 bytes, the first pass leaves rest at 6 and the second
    // returns true.
    if (n >= rest) return true;
    at += n;
    rest -= n;
    if (round == kReplyParts) break;
    if (!socket->WaitForData(kReplyWait)) {
      LogTo(log, zllError, "GenericRead returns false. Line %d. WSAE: %d", 502, errno);
      return false;
    }
  }
  ZHostSystem::Delay(1);
  LogTo(log, zllError, "GenericRead returns false. (Size=%d r=%d  Line %d WSAE: %d)", size, size - rest, 515, errno);
  return false;
}

ZFrameResult ReadEventFrame(ZBaseSocket* socket, ZLogger* log, int* object, Q9R_EVENT** event, uint32_t* token) {
  uint8_t type;
  if (!GenericRead(socket, &type, 1, log)) return kFrameBroken;
  if (type == ZWire::kLinkFrame) {
    uint8_t b[4];
    if (!GenericRead(socket, b, sizeof b, log)) return kFrameBroken;
    *token = ZWire::GetU32(b);
    return kFrameLink;
  }
  if (type != ZWire::kEventFrame) return kFrameIgnored;
  uint8_t b[4 + ZWire::kEventHeaderSize];
  if (!GenericRead(socket, b, 4, log)) return kFrameBroken;
  *object = ZWire::GetI32(b);
  Q9R_EVENT header;
  // Zeroed so that the replacement event below gets zeros, not stray bytes, for the device and
  // ObjectInfo when the header could not be read.
  memset(&header, 0, sizeof header);
  const bool read = GenericRead(socket, b + 4, ZWire::kEventHeaderSize, log);
  if (read) ZWire::DecodeEventHeader(b + 4, &header);
  // A negative size would pass the limit and size a block.
  if (!read || header.ParamSize < 0 || header.ParamSize > ZWire::kMaxFrame) {
    // An unreadable header is treated like a bad size, logged as -1: the application gets an event
    // for it, whereas kFrameBroken yields none.
    LogTo(log, zllError, "CLIENT INTERNAL FAIL, invalid size=%d Code=%02X AddInfo=%d ParamSize=%d",
          read ? header.ParamSize : -1, EV_INTERNAL_FAIL, kInvalidFrame, 0);
    Q9R_EVENT* e = InternalFail(kInvalidFrame);
    e->DeviceId = header.DeviceId;
    e->ObjectInfo = header.ObjectInfo;
    *event = e;
    return kFrameInvalid;
  }
  Q9R_EVENT* e = NewEventBlock(header.ParamSize);
  // Copying the header overwrites Params, so the pointer into this block is saved first and put
  // back after.
  char* params = e->Params;
  *e = header;
  e->Params = params;
  if (e->ParamSize > 0 && !GenericRead(socket, params, e->ParamSize, log)) {
    FreeEventBlock(e);
    return kFrameBroken;
  }
  *event = e;
  return kFrameEvent;
}

bool ReadMonitorFrame(ZBaseSocket* socket, ZLogger* log, uint8_t* kind, uint8_t* device,
                      uint8_t data[kMaxMonitorData + 1], int* length) {
  if (!GenericRead(socket, kind, 1, log)) return false;
  if (*kind == 0) return true;
  uint8_t head[5];
  if (!GenericRead(socket, head, sizeof head, log)) return false;
  *device = head[0];
  const int n = ZWire::GetI32(head + 1);
  // Checked before the read, because data holds no more than kMaxMonitorData bytes and the
  // terminator; with n at 1040 the zero goes to the last element.
  if (n < 0 || n > kMaxMonitorData) {
    LogTo(log, zllError, "CLIENT INTERNAL FAIL, invalid monitor size=%d", n);
    return false;
  }
  if (n > 0 && !GenericRead(socket, data, n, log)) return false;
  data[n] = 0;
  *length = n;
  return true;
}

int ReadStartReply(ZBaseSocket* socket, ZLogger* log, char text[kMaxRefusal + 1]) {
  uint8_t b[4];
  if (!GenericRead(socket, b, sizeof b, log)) return -1;
  const int n = ZWire::GetI32(b);
  if (n == 0) return 0;
  if (n < 0) return -1;
  // A text of 250 bytes gives keep 100: those are read, text[100] becomes the zero, and the other
  // 150 stay unread on the socket.
  const int keep = n < kMaxRefusal ? n : kMaxRefusal;
  if (!GenericRead(socket, text, keep, log)) return -1;
  text[keep] = 0;
  return 1;
}

bool ReadRecordReply(ZBaseSocket* socket, ZLogger* log, int size, int* result, void* record) {
  uint8_t b[4];
  if (!GenericRead(socket, b, sizeof b, log)) return false;
  *result = ZWire::GetI32(b);
  // The record is read whatever the result says, so the stream stays in step after a failing
  // result. When the record cannot be read, *result has already been set.
  return size <= 0 || GenericRead(socket, record, size, log);
}

bool ReadStatsReply(ZBaseSocket* socket, ZLogger* log, int* result, int* value) {
  uint8_t b[8];
  // Both numbers come in one read, so on failure neither output is changed.
  if (!GenericRead(socket, b, sizeof b, log)) return false;
  *result = ZWire::GetI32(b);
  *value = ZWire::GetI32(b + 4);
  return true;
}
