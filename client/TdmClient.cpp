/*
 * Holds the client's side of the link to the local daemon: command, event and monitor sockets,
 * each checked on opening to belong to the daemon's user. SendSocketCommand runs a whole exchange
 * under the request lock, and a reply it cannot read whole closes the command socket. Incoming
 * traffic reaches the application through the dispatcher, the monitor callbacks and the audio
 * listener. When _CheckResult meets zsServerCommFail it stops the client and stamps a start tick;
 * later q9rInitialized calls try the restart once the period has passed. Shared audio channels and
 * receive threads sit under the audio lock, the dispatcher pointer under a file-wide mutex.
 */
#include "TdmClient.h"

#include <errno.h>
#include <poll.h>
#include <pwd.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "International.h"
#include "ZAppMonitors.h"
#include "ZBaseException.h"
#include "ZClientAudio.h"
#include "ZClientLib.h"
#include "ZClientThreads.h"
#include "ZHostSystem.h"
#include "ZFarEnd.h"
#include "ZLogger.h"
#include "ZShmChannel.h"
#include "ZWire.h"
#include "q9rcodes.h"

namespace {

const char kHost[] = "127.0.0.1";
const int kReplyWait = 120000;
const int kEventThreadWait = 500;
const int kAudioCommandWait = 6000;
const int kMonitorWait = 1000;
// Counted in GetTick milliseconds from the last stop or failed attempt: at 14999 elapsed
// TryReconnect still declines, at 15000 it tries.
const unsigned kReconnectPeriod = 15000;
const unsigned kDaemonCheckWait = 10000;
const unsigned kRefusalWait = 1000;

// Guards the dispatcher pointer between the event thread's pushes and the
// thread shut-down.
std::mutex gDispatcherLock;

}  // namespace

// Nothing connects here; Connect and OpenMonitor open the sockets later. The channel count of 0
// keeps StartAudioThread from opening receive channels until CreateTXHandler has set it.
TdmClient::TdmClient(void* owner)
    : TDataModule(owner),
      mCommand(new TClientSocket),
      mEvent(new TClientSocket),
      mMonitor(new TClientSocket),
      mLog(new ZLogger(zlsSystem, -1, "Q9RC", "q9r-c", 3)),
      mEvtTrace(new ZAppEvtMonitor),
      mCmdTrace(new ZAppCmdMonitor),
      mReconnectStart(0),
      mEventThread(nullptr),
      mDispatcher(nullptr),
      mMonThread(nullptr),
      mRequestLock(ZHostSystem::CreateLocalMutex()),
      mCommandMonitor(nullptr),
      mBufferMonitor(nullptr),
      mEventMonitor(nullptr),
      mReceiveListener(nullptr),
      mSavedReceiveListener(nullptr),
      mEventHandler(nullptr),
      mSavedEventHandler(nullptr),
      mChannelCount(0),
      mAudioLock(ZHostSystem::CreateLocalMutex()) {
  mLastError[0] = 0;
  EnsureDispatcher();
  mEvent->SetHost(kHost);
  mEvent->SetPort(ZWire::kEventPort);
  mCommand->SetHost(kHost);
  mCommand->SetPort(ZWire::kCommandPort);
  // Read under the request lock only, and never signalled.
  mCommand->GetSocket()->SetReadAhead(ZWire::kMaxFrame);
  mMonitor->SetHost(kHost);
  mMonitor->SetPort(ZWire::kMonitorPort);
}

// The handler goes first, so that DispatchEvent frees late events instead of queueing them.
// Threads end before the connections close, and the sockets, locks and log are deleted last
// because the steps before still use them.
TdmClient::~TdmClient() {
  const int priority = ZHostSystem::ThreadGetPriority();
  ZHostSystem::ThreadSetPriority(3);
  try {
    SetEventHandler(nullptr);
    if (mEventThread) {
      mEventThread->Terminate();
      mEventThread->WaitEnd(kEventThreadWait);
      mEventThread->Release();
      mEventThread = nullptr;
    }
    if (MonitorConnected()) q9rRegisterMonitor(nullptr, nullptr, nullptr);
    StopMonThread();
    if (HasReceiveThreads()) q9rRegisterAudioListener(nullptr, nullptr);
    StopAudioThread();
    CloseConnections();
    // Only this object's references go; a sender inside SendAudioCommand holds its own, and the
    // channel lives until that one is dropped too.
    ZHostSystem::EnterLocalMutex(mAudioLock);
    mSend.clear();
    ZHostSystem::LeaveLocalMutex(mAudioLock);
  } catch (ZBaseException* e) {
    Warning("q9rStop %s", e->GetMessage() ? e->GetMessage() : "");
    delete e;
  }
  // Outside the try block, so the dispatcher is stopped even when a step above threw.
  StopDispatcher(10000);
  ZHostSystem::DeleteLocalMutex(mAudioLock);
  delete mCommand;
  delete mEvent;
  delete mMonitor;
  ZHostSystem::DeleteLocalMutex(mRequestLock);
  delete mCmdTrace;
  delete mEvtTrace;
  delete mLog;
  ZHostSystem::ThreadSetPriority(priority);
}

void TdmClient::Lock() { ZHostSystem::EnterLocalMutex(mRequestLock); }
void TdmClient::Unlock() { ZHostSystem::LeaveLocalMutex(mRequestLock); }

// Cuts the text at 503 characters and ends it with a zero; null leaves an empty text.
void TdmClient::SetLastError(const char* text) { snprintf(mLastError, sizeof mLastError, "%s", text ? text : ""); }

// ---------------------------------------------------------------- log

void TdmClient::Log(int level, const char* format, va_list args) { mLog->vLog(level, format, args); }

void TdmClient::Error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log(zllError, format, args);
  va_end(args);
}

void TdmClient::Warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log(zllWarning, format, args);
  va_end(args);
}

void TdmClient::Info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Log(zllInfo, format, args);
  va_end(args);
}

// ---------------------------------------------------------------- connections and threads

bool TdmClient::Connect() {
  // The order counts: the event connection is tried only after the command one passed its check,
  // and the last test catches a command connection lost while the event one was being opened.
  return OpenChecked(mCommand, ZWire::kCommandPort) && OpenChecked(mEvent, ZWire::kEventPort) && CommandConnected();
}

// Turns a failed open into false and a last error text. The exception is a heap object thrown by
// pointer, so whoever catches it must delete it.
bool TdmClient::OpenChecked(TClientSocket* connection, int port) {
  try {
    connection->Open();
  } catch (ZBaseException* e) {
    Warning("%s", e->GetMessage() ? e->GetMessage() : "");
    delete e;
    SetLastError(ztxt("N\343o foi poss\355vel conectar ao ZServer."));
    return false;
  }
  return IsDaemon(connection, port);
}

// The far end of a new connection is looked up until the listener took it
// (an unaccepted connection has no owner yet); a daemon accepts at once.
// A far end that ends the connection at once may be the daemon refusing
// this user: it says so on the connection, and what listens on the port
// tells whether the daemon's user said it.
bool TdmClient::IsDaemon(TClientSocket* connection, int port) {
  const int fd = connection->GetSocket()->GetSocket();
  const unsigned start = ZHostSystem::GetTick();
  uid_t uid = 0;
  ZFarEnd found = ZFarEnd::kMissing;
  bool ended = false;
  // The pause between look-ups runs 1, 2, 4, 8, 16, 32 and then stays at 32, so a quick accept is
  // noticed early and a slow one costs few look-ups.
  for (unsigned pause = 1;; pause = pause < 32 ? 2 * pause : pause) {
    found = ZFarEndUser(fd, &uid);
    if (found == ZFarEnd::kOwned) break;
    ended = PeerEnded(fd);
    if (ended || ZHostSystem::GetTick() - start >= kDaemonCheckWait) break;
    ZHostSystem::Delay(pause);
  }
  if (found == ZFarEnd::kOwned && DaemonUser(uid)) return true;
  std::string text;
  if (ended) {
    uid_t listener = 0;
    // An ended connection may show no owner any more, so the owner of the listening socket stands
    // in. Only when that is the daemon's user are the bytes left on the connection read as a
    // refusal.
    if (ZListenerUser(fd, &listener)) {
      found = ZFarEnd::kOwned;
      uid = listener;
    }
    if (found == ZFarEnd::kOwned && DaemonUser(uid)) {
      std::string group;
      if (ReadRefusal(fd, &group)) {
        text = RefusalText(group.c_str());
      } else {
        char closed[kMaxError + 1];
        snprintf(closed, sizeof closed, ztxt("O ZServer na porta %d encerrou a conex\343o sem atend\352-la."), port);
        text = closed;
      }
    }
  }
  if (text.empty()) {
    // Reached when the far end has another owner or none was found in time; the text then names
    // that user or says it is unknown.
    const std::string owner = found == ZFarEnd::kOwned ? UserText(uid) : std::string(ztxt("desconhecido"));
    char foreign[kMaxError + 1];
    snprintf(foreign, sizeof foreign,
             ztxt("A porta %d n\343o \351 do ZServer: o processo que atende nela \351 do usu\341rio %s. Conex\343o "
                  "encerrada."),
             port, owner.c_str());
    text = foreign;
  }
  Error("%s", text.c_str());
  // Closed only now, because ReadRefusal still needed the descriptor.
  connection->Close();
  SetLastError(text.c_str());
  return false;
}

bool TdmClient::PeerEnded(int fd) {
  // POLLHUP and POLLERR are reported without being asked for, so only POLLRDHUP has to be
  // requested. The zero timeout makes this a look, not a wait.
  pollfd p = {fd, POLLIN | POLLRDHUP, 0};
  int n;
  do n = poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  // Data alone (the event port's token) is no end.
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The daemon writes its refusal and ends the connection: read to the end,
// at most a frame, within a short wait.
bool TdmClient::ReadRefusal(int fd, std::string* group) {
  // One byte more than the largest refusal, so that an oversized answer shows up as too long
  // instead of passing for a complete frame.
  uint8_t frame[ZWire::kMaxRefusalFrame + 1];
  size_t have = 0;
  const unsigned start = ZHostSystem::GetTick();
  while (have < sizeof frame) {
    const ssize_t n = recv(fd, frame + have, sizeof frame - have, MSG_DONTWAIT);
    if (n > 0) {
      have += static_cast<size_t>(n);
      continue;
    }
    // End of stream is tested first, since errno means something only after a failed recv. The
    // clock is read only when recv had nothing to give.
    if (n == 0 || (errno != EAGAIN && errno != EINTR) || ZHostSystem::GetTick() - start >= kRefusalWait) break;
    pollfd p = {fd, POLLIN | POLLRDHUP, 0};
    poll(&p, 1, 10);
  }
  // A frame is a four-byte length and the body it counts, closed by a zero byte, so fewer than 5
  // bytes cannot be one. With 20 bytes received, the length must read 16 and frame[19] must be 0.
  // That zero also ends any string in the body inside the buffer.
  if (have < 5 || have > static_cast<size_t>(ZWire::kMaxRefusalFrame)) return false;
  const int32_t n = ZWire::GetI32(frame);
  if (n < 1 || static_cast<size_t>(n) != have - 4 || frame[have - 1] != 0) return false;
  const char* name = nullptr;
  if (!ZWire::DecodeRefusal(reinterpret_cast<const char*>(frame + 4), &name)) return false;
  *group = name;
  return true;
}

void TdmClient::CloseConnections() {
  for (TClientSocket* s : {mCommand, mEvent, mMonitor})
    if (s->GetSocket()->IsOpen()) s->Close();
}

void TdmClient::CommandBroken() { mCommand->Close(); }

void TdmClient::StartEventThread() {
  // A thread left from an earlier connection is told to stop, given up to 500 ms and released
  // before its successor takes its place in mEventThread.
  if (mEventThread) {
    mEventThread->Terminate();
    mEventThread->WaitEnd(kEventThreadWait);
    mEventThread->Release();
  }
  mEventThread = new ZEventSocketThread(this);
}

void TdmClient::EndingEvents() {
  // Only sets the stop flag, without waking or waiting; the thread is released later by
  // StopEventThread or replaced by StartEventThread.
  if (mEventThread) mEventThread->Terminate();
}

// Woken and waited for also when its stop flag is set already: it may
// still wait on the connection about to close.
void TdmClient::StopEventThread(int ms) {
  if (!mEventThread) return;
  if (!mEventThread->HasEnded()) {
    // Flag before signal: a thread woken first could find no stop request and go back to waiting.
    mEventThread->Terminate();
    mEvent->GetSocket()->Signal();
    mEventThread->WaitEnd(ms);
  }
  mEventThread->Release();
  mEventThread = nullptr;
}

// Test and creation share one lock, so two callers cannot make two dispatchers. TryReconnect uses
// a true result to log that q9rStart left none behind.
bool TdmClient::EnsureDispatcher() {
  std::lock_guard<std::mutex> l(gDispatcherLock);
  if (mDispatcher) return false;
  mDispatcher = new TEventDispatcher(this);
  return true;
}

// The pointer is taken out under the lock, but the wait happens outside it. Pushes meanwhile find
// null and free their event instead of blocking for up to ms, and a second call returns at once.
void TdmClient::StopDispatcher(int ms) {
  TEventDispatcher* d;
  {
    std::lock_guard<std::mutex> l(gDispatcherLock);
    d = mDispatcher;
    mDispatcher = nullptr;
  }
  if (!d) return;
  d->Stop();
  d->WaitEnd(ms);
  d->Release();
}

void TdmClient::WaitDispatched(int ms) {
  TEventDispatcher* d;
  {
    std::lock_guard<std::mutex> l(gDispatcherLock);
    d = mDispatcher;
    // The extra reference, taken under the lock, keeps the dispatcher alive through WaitIdle even
    // if StopDispatcher releases its own in the meantime.
    if (d) d->Retain();
  }
  if (!d) return;
  d->WaitIdle(ms);
  d->Release();
}

void TdmClient::StartMonThread() {
  std::lock_guard<std::mutex> l(mMonitorLock);
  // An ended thread still occupies the pointer and has to be released before a new one can start;
  // a running one is kept, so a repeated call changes nothing.
  if (mMonThread && mMonThread->HasEnded()) {
    mMonThread->Release();
    mMonThread = nullptr;
  }
  if (!mMonThread) mMonThread = new ZMonThread(this);
}

// The thread is woken before its connection closes: a wait on a closed
// descriptor would not end.
void TdmClient::StopMonThread() {
  // Held through the bounded wait, so no new thread can start on a connection about to close. The
  // monitor thread must therefore not need this lock to end, or the wait would run its full 1000
  // ms.
  std::lock_guard<std::mutex> l(mMonitorLock);
  if (mMonThread) {
    mMonThread->Terminate();
    mMonitor->GetSocket()->Signal();
    mMonThread->WaitEnd(kMonitorWait);
    mMonThread->Release();
    mMonThread = nullptr;
  }
  if (mMonitor->GetSocket()->IsOpen()) mMonitor->Close();
}

bool TdmClient::OpenMonitor() {
  {
    // The lock is confined to this block because StopMonThread below takes the same mutex, which
    // is not recursive.
    std::lock_guard<std::mutex> l(mMonitorLock);
    if (mMonThread && !mMonThread->HasEnded() && MonitorConnected()) return true;
  }
  StopMonThread();
  try {
    mMonitor->Open();
  } catch (ZBaseException* e) {
    Warning("%s", e->GetMessage() ? e->GetMessage() : "");
    delete e;
    return false;
  }
  // On a foreign far end IsDaemon has already closed the connection, and no thread has been
  // started yet, so nothing is left to undo.
  if (!IsDaemon(mMonitor, ZWire::kMonitorPort)) return false;
  StartMonThread();
  return true;
}

void TdmClient::CreateTXHandler(int count) {
  if (count <= 0) return;
  // All channels open into a local list first. If device 2 of 4 throws, the two already opened go
  // with the list, while mSend and mChannelCount stay as they were.
  std::vector<std::shared_ptr<ZClientSharedMem>> opened;
  for (int d = 0; d < count; ++d) opened.emplace_back(new ZClientSharedMem(this, d, true));
  ZHostSystem::EnterLocalMutex(mAudioLock);
  mChannelCount = count;
  // The former channels end up in the local list and are let go after the lock is left.
  mSend.swap(opened);
  ZHostSystem::LeaveLocalMutex(mAudioLock);
}

bool TdmClient::HasReceiveThreads() {
  ZHostSystem::EnterLocalMutex(mAudioLock);
  const bool any = !mReceive.empty();
  ZHostSystem::LeaveLocalMutex(mAudioLock);
  return any;
}

void TdmClient::ParkAudioThreads() {
  // The lock stays held while each Park waits, so the list cannot change during the walk.
  ZHostSystem::EnterLocalMutex(mAudioLock);
  for (ZAudioThread* thread : mReceive) thread->Park();
  ZHostSystem::LeaveLocalMutex(mAudioLock);
}

bool TdmClient::StartAudioThread() {
  bool ok = true;
  ZHostSystem::EnterLocalMutex(mAudioLock);
  // Existing threads only need unparking; new ones are opened just when the list is empty. With no
  // threads and a count of 0 the call still returns true.
  for (ZAudioThread* thread : mReceive) thread->Unpark();
  if (mReceive.empty() && mChannelCount > 0) {
    try {
      for (int d = 0; d < mChannelCount; ++d) mReceive.push_back(ZAudioThread::Open(this, d));
    } catch (ZBaseException* e) {
      delete e;  // logged where it failed
      ok = false;
    }
  }
  ZHostSystem::LeaveLocalMutex(mAudioLock);
  // All or none: if device 2 fails to open, the threads of devices 0 and 1 are already in the list
  // and are ended here.
  if (!ok) StopAudioThread();
  return ok;
}

void TdmClient::StopAudioThread() {
  ZHostSystem::EnterLocalMutex(mAudioLock);
  // Stop also gives up this object's reference, so the pointers must leave the list under the same
  // lock.
  for (ZAudioThread* thread : mReceive) thread->Stop();
  mReceive.clear();
  ZHostSystem::LeaveLocalMutex(mAudioLock);
}

// ---------------------------------------------------------------- requests

TWinSocketStream* TdmClient::GenericWrite(const void* data, int length, bool* ok) {
  // The lock is left before the stream is returned, so holding the exchange together until the
  // reply is read is the caller's part.
  Lock();
  *ok = false;
  TWinSocketStream* stream = nullptr;
  // Whether the connections are held: one the peer reset fails the send
  // below, and the event thread closes the event connection it saw end.
  const bool command = mCommand->GetSocket()->IsOpen();
  const bool events = mEvent->GetSocket()->IsOpen();
  if (command && data && events) {
    try {
      // Set before the stream is made: null with ok true tells the caller that the request went
      // out but no stream could be created.
      if (mCommand->GetSocket()->Write(data, length) != length) throw new ESocketError("ESocketError write");
      *ok = true;
      stream = new TWinSocketStream(mCommand->GetSocket());
    } catch (ESocketError* e) {
      Error("WriteBuffer(%d) failed [%s]", length, e->GetMessage());
      delete e;
      CommandBroken();  // part of a request may be out
    } catch (ZBaseException* e) {
      Error("new TWinSocketStream(%d) failed [%s]", length, e->GetMessage() ? e->GetMessage() : "");
      delete e;
    }
  } else if (!command) {
    // A request needs both connections, so when one is found closed the other is closed too. A
    // null buffer is the caller's mistake and leaves both open.
    Error("%s", ztxt("Erro de comunica\347\343o (write), socket de comandos fechado"));
    mEvent->Close();
  } else if (!events) {
    Error("%s", ztxt("Erro de comunica\347\343o (write), socket de eventos fechado"));
    mCommand->Close();
  } else {
    Error("%s", ztxt("Erro em GenericWrite: recebido Buffer == NULL como par\342metro"));
  }
  Unlock();
  return stream;
}

bool TdmClient::GenericRead(TWinSocketStream* stream, void* buffer, int size) {
  return ::GenericRead(stream->GetSocket(), buffer, size, mLog);
}

int TdmClient::SendSocketCommand(const uint8_t* frame, int length, int def) {
  static const char kFail[] = "SendSocketCommand returns fail. Line %d. WSAE %d";
  // The first byte is the opcode, so the frame must hold at least one byte. Here it only decides
  // whether a failure is logged at the end.
  const int opcode = frame[0];
  int result = def;
  Lock();
  ZBaseSocket* s = mCommand->GetSocket();
  if (!s->IsOpen()) {
    Error(kFail, 310, errno);
  } else {
    try {
      if (s->Write(frame, length) != length) throw new ESocketError("ESocketError write");
    } catch (ZBaseException* e) {
      // Saved at once, because closing the socket and logging may change errno.
      const int code = errno;
      CommandBroken();
      Unlock();
      Error("%s", e->GetMessage() ? e->GetMessage() : "");
      delete e;
      Error(kFail, 262, code);
      return def;
    }
    // Whatever keeps the reply from being read whole closes the
    // connection: a late reply must not answer the next request.
    if (!s->WaitForData(kReplyWait)) {
      Error("%s", ztxt("Timeout na SendSocketCommand"));
      CommandBroken();
    } else if (!s->IsOpen()) {
      // The socket was closed during the wait, so there is no connection left to break; only the
      // lock has to be given back.
      Unlock();
      Error(kFail, 271, errno);
      return def;
    } else {
      try {
        uint8_t reply[4];
        if (!::GenericRead(s, reply, sizeof reply, mLog)) {
          Error(kFail, 278, errno);
          CommandBroken();
        } else if (ZWire::GetU32(reply) > 100) {
          // Compared unsigned, so negative replies are refused as well: 100 passes, 101 does not,
          // and -1 reads as 4294967295. The four bytes did arrive whole, so the connection stays
          // open and the caller gets def.
          Error(kFail, 284, errno);
        } else {
          result = ZWire::GetI32(reply);
        }
      } catch (ZBaseException* e) {
        Error("Linha %d, %s", 290, e->GetMessage() ? e->GetMessage() : "");
        delete e;
        Error(kFail, 292, errno);
        CommandBroken();
      } catch (...) {
        Error(ztxt("Excessao na SendSocketCommand %s"), "");
        CommandBroken();
      }
    }
  }
  Unlock();
  if (result == zsServerCommFail && opcode != ZWire::opGetDeviceCount && opcode != ZWire::opGetDeviceType)
    Error("Socket error=%d Line=%d", errno, 324);
  return result;
}

int TdmClient::SendAudioCommand(int device, int object, const uint8_t* frame, int frameLength, int size,
                                const void* audio) {
  // This reference keeps the region mapped during the exchange without holding the audio lock for
  // up to 6000 ms, even if a stop or restart empties mSend. A device without a receive thread is
  // refused.
  std::shared_ptr<ZClientSharedMem> channel;
  ZHostSystem::EnterLocalMutex(mAudioLock);
  if (device >= 0 && device < static_cast<int>(mSend.size()) && device < static_cast<int>(mReceive.size()))
    channel = mSend[device];
  ZHostSystem::LeaveLocalMutex(mAudioLock);
  // A 29-byte frame leaves a head of 24 bytes, sent from frame + 5; head and audio together must
  // fit the channel.
  const int head = frameLength - 5;  // without the opcode and the device
  if (!channel || head < ZShm::kCommandHead || size < 0 || head + size > channel->GetSize()) return zsFail;
  int result = zsFail;
  const char* why = nullptr;
  switch (channel->Exchange(frame + 5, head, audio, size, kAudioCommandWait, &result, &why)) {
    case 0:
      break;
    case 2:
      // A timeout returns the code that _CheckResult turns into a stop and reconnection; the other
      // failures return zsFail, which it ignores.
      Error("%s", "SendAudioCommand timeout");
      return zsServerCommFail;
    default:
      Error("[%d,%d] CM_ADD_STREAM_BUFFER not sent: %s", device, object, why ? why : "");
      return zsFail;
  }
  if (result != zsSuccess) Warning("[%d,%d] CM_ADD_STREAM_BUFFER returned %d from Q9R", device, object, result);
  return result;
}

// ---------------------------------------------------------------- dispatch

void TdmClient::DispatchEvent(uint8_t object, Q9R_EVENT* event) {
  // Takes over the event: an accepted push passes it on, and without a handler, without a
  // dispatcher or after a refused push it is freed. The caller must not touch it afterwards.
  if (GetEventHandler()) {
    std::lock_guard<std::mutex> l(gDispatcherLock);
    if (mDispatcher && mDispatcher->Push(object, event)) return;
  }
  FreeEventBlock(event);
}

void TdmClient::SetMonitors(Q9R_MONITOR_CALLBACK events, Q9R_MONITOR_CALLBACK commands,
                            Q9R_MONITOR_CALLBACK buffers) {
  // Each pointer is replaced on its own, and a null one switches that kind off in DispatchMonitor.
  mEventMonitor.store(events);
  mCommandMonitor.store(commands);
  mBufferMonitor.store(buffers);
}

void TdmClient::DispatchMonitor(int kind, int device, unsigned char* data) {
  // Loaded once into a local, so a callback cleared between test and call cannot lead to a call
  // through null. An unknown kind leaves it null and is dropped.
  Q9R_MONITOR_CALLBACK callback = nullptr;
  switch (kind) {
    case 1:
      callback = mEventMonitor.load();
      break;
    case 2:
      callback = mCommandMonitor.load();
      break;
    case 3:
      callback = mBufferMonitor.load();
      break;
    default:
      break;
  }
  if (callback) callback(data, device);
}

void TdmClient::DispatchAudio(int kind, int device, int object, const char* data, int length) {
  // The listener runs on the receive thread and gets that thread's buffer, which the next block
  // overwrites; it must copy what it wants to keep.
  if (kind != 2) return;
  if (Q9R_AUDIO_LISTENER listener = mReceiveListener.load()) listener(device, object, data, length);
}

// ---------------------------------------------------------------- reconnection

void TdmClient::Timer1Timer() {
  Q9R_CHANNEL_STATUS status;
  // The status itself is discarded; making the request is the point.
  q9rGetDeviceStatus(0, zsoChannel, &status, sizeof status);
}

bool TdmClient::TryReconnect() {
  const unsigned start = mReconnectStart.load();
  // Nothing pending counts as success, which lets q9rInitialized go back to the started state.
  if (start == 0) return true;
  // Signed: the start, made odd, can be a millisecond ahead of the tick.
  if (static_cast<int32_t>(ZHostSystem::GetTick() - start) < static_cast<int32_t>(kReconnectPeriod)) return false;
  Info("%s", ztxt("Iniciando reconex\343o..."));
  if (q9rStart(ZWire::kMajor, ZWire::kMinor, ZWire::kBuild)) {
    // A failed start begins a new period. Tick 4000 is stored as 4001; without the lowest bit set,
    // a tick of 0 would read as nothing pending.
    mReconnectStart.store(ZHostSystem::GetTick() | 1);
    Error("%s", "Reconnection error: q9rStart() fail");
    return false;
  }
  Info("%s", "q9rStart ok...");
  Lock();
  SetEventHandler(mSavedEventHandler.load());
  if (Q9R_AUDIO_LISTENER saved = mSavedReceiveListener.load()) q9rRegisterAudioListener(nullptr, saved);
  const char* closing = "ExternalEventHandler == NULL";
  if (GetEventHandler()) {
    Info("%s", "EventHandler registered ok...");
    Q9R_EVENT* e = NewEventBlock(0);
    e->Code = EV_CLIENT_RECONNECT;
    if (EnsureDispatcher()) Warning("%s", ztxt("Criado novo EventDispatcher (q9rStart malfunction)"));
    Info("%s", ztxt("Inserindo evento de aviso..."));
    bool queued;
    {
      std::lock_guard<std::mutex> l(gDispatcherLock);
      queued = mDispatcher->Push(0, e);
    }
    // A refused event still belongs to this method.
    if (!queued) FreeEventBlock(e);
    Info("%s", ztxt("Encerrando processo de reconex\343o..."));
    {
      std::lock_guard<std::mutex> l(gDispatcherLock);
      if (mDispatcher) mDispatcher->Wake();
    }
    mReconnectStart.store(0);
    closing = ztxt("Ok, reconex\343o efetuada com sucesso");
  }
  Info("%s", closing);
  Unlock();
  return true;
}

// ---------------------------------------------------------------- the daemon's user

bool DaemonUser(uid_t uid) {
  // Root is accepted outright; any other user must own the installed daemon program. If that file
  // cannot be examined, only root passes.
  if (uid == 0) return true;
  struct stat st;
  return stat(ZHostSystem::SystemPath("/usr/sbin/zserver-daemon").c_str(), &st) == 0 && st.st_uid == uid;
}

std::string RefusalText(const char* group) {
  const std::string user = UserText(geteuid());
  const std::string file = ZHostSystem::SystemPath("/etc/zserver/shm-group");
  char text[TdmClient::kMaxError + 1];
  // A null or empty group selects the second message, which says that no group is defined.
  if (group && group[0])
    snprintf(text, sizeof text,
             ztxt("O usu\341rio %s n\343o pode usar o ZServer: s\363 root, o usu\341rio do ZServer e os membros do "
                  "grupo '%s' (definido em %s) podem."),
             user.c_str(), group, file.c_str());
  else
    snprintf(text, sizeof text,
             ztxt("O usu\341rio %s n\343o pode usar o ZServer: s\363 root e o usu\341rio do ZServer podem; nenhum "
                  "grupo foi definido em %s."),
             user.c_str(), file.c_str());
  return text;
}

std::string UserText(uid_t uid) {
  std::string text = std::to_string(uid);
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  // A zero return with found null means there is no such user, and the text stays the bare number,
  // such as 1000. The name lies in buffer, so it is copied while that still exists.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    text += std::string(" (") + found->pw_name + ")";
  return text;
}

// ---------------------------------------------------------------- failure check and state

void _CheckResult(int result, int site) {
  if (result != zsServerCommFail) return;
  ZHostSystem::EnterLocalMutex(InterfaceSection);
  try {
    if (ClientState.load() != kClientReconnecting) {
      // Set before q9rStop, so a further failure reported here finds the state already changed and
      // does not stop the client twice.
      ClientState.store(kClientReconnecting);
      if (dmClient) dmClient->Error(ztxt("Erro de conex\343o, entrando na q9rStop. Linha: %d"), site);
      q9rStop();
      if (dmClient) {
        dmClient->Info("%s", ztxt("Saindo da q9rStop"));
        dmClient->Warning("%s", ztxt("Erro de comunica\347\343o. Iniciando processo de reconex\343o."));
        // 0 means no reconnection pending.
        dmClient->SetReconnectStart(ZHostSystem::GetTick() | 1);
      }
    }
  } catch (ZBaseException* e) {
    // Both handlers swallow the exception so that control reaches the unlock below, which no scope
    // guard would do.
    delete e;
  } catch (...) {
  }
  ZHostSystem::LeaveLocalMutex(InterfaceSection);
}

bool q9rInitialized() {
  // Not a plain query: while reconnecting, this call makes the attempt itself and may last as long
  // as q9rStart, with InterfaceSection held. After a failed attempt the state stays as it was and
  // the result is false.
  ZHostSystem::EnterLocalMutex(InterfaceSection);
  if (ClientState.load() == kClientReconnecting && dmClient && dmClient->TryReconnect())
    ClientState.store(kClientStarted);
  const bool started = ClientState.load() == kClientStarted;
  ZHostSystem::LeaveLocalMutex(InterfaceSection);
  return started;
}

void _FinalizeThreads(TdmClient* client) {
  // The dispatcher goes first; events the event thread still delivers then find none and are
  // freed.
  client->StopDispatcher(10000);
  if (!gUnloading.load()) ZLogManager::StopReloadConfigThread(10000);
  client->StopEventThread(10000);
}
