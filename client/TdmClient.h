// The client library's one connection object: the command, event and
// monitor connections to zserver-daemon, one request/reply exchange at a
// time, the threads that carry the daemon's traffic, the application's
// callbacks, the transport's log and the reconnection.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TarvoExport.h"
#include "ZSocket.h"
#include "q9rapi.h"

class ZAppCmdMonitor;
class ZAppEvtMonitor;
class ZLogger;
class ZEventSocketThread;
class TEventDispatcher;
class ZMonThread;
class ZAudioThread;
class ZClientSharedMem;

class TdmClient : public TDataModule {
 public:
  static const int kMaxError = 503;

  explicit TdmClient(void* owner);
  ~TdmClient() override;

  // Opens the command connection, then the event connection, each checked
  // to be the daemon's; false (the last error text set) when either cannot
  // be opened or is not the daemon's.
  bool Connect();
  // Closes the connections that are open.
  void CloseConnections();
  void StartEventThread();
  void StartMonThread();
  // Ends the monitor thread (bounded) and closes the monitor connection.
  void StopMonThread();
  // A reading monitor thread on an open monitor connection; false when
  // the connection cannot be opened or is not the daemon's.
  bool OpenMonitor();
  // The per-device send channels, opened anew at every successful start
  // (a restarted daemon made new ones); throws ZBaseException* when one
  // cannot be opened, keeping none.
  void CreateTXHandler(int count);
  // One receive thread per device; false (logged, none kept) when a
  // receive channel cannot be opened.
  bool StartAudioThread();
  void StopAudioThread();
  // The daemon switched the audio listener off: the receive threads stop
  // taking blocks (another client may hold the listener next) until a
  // registration succeeds again (StartAudioThread).
  void ParkAudioThreads();

  // Writes a whole request on the command connection while both
  // connections are up; the stream to read its reply from, or null.
  TWinSocketStream* GenericWrite(const void* data, int length, bool* ok);
  bool GenericRead(TWinSocketStream* stream, void* buffer, int size);
  // One request with an i32 reply; def on any failure.
  int SendSocketCommand(const uint8_t* frame, int length, int def);
  // CM_ADD_STREAM_BUFFER through the device's send channel.
  int SendAudioCommand(int device, int object, const uint8_t* frame, int frameLength, int size, const void* audio);
  // A reply that did not come whole: the command connection closes, so no
  // late reply is read as the next request's.
  void CommandBroken();

  void DispatchEvent(uint8_t object, Q9R_EVENT* event);
  void DispatchMonitor(int kind, int device, unsigned char* data);
  void DispatchAudio(int kind, int device, int object, const char* data, int length);

  void Error(const char* format, ...) TARVO_PRINTF(2, 3);
  void Warning(const char* format, ...) TARVO_PRINTF(2, 3);
  void Info(const char* format, ...) TARVO_PRINTF(2, 3);
  void Log(int level, const char* format, va_list args);

  // The status probe of the command connection.
  void Timer1Timer();
  bool TryReconnect();

  // The request lock: one request/reply exchange at a time.
  void Lock();
  void Unlock();

  TClientSocket* Command() { return mCommand; }
  TClientSocket* Events() { return mEvent; }
  TClientSocket* Monitor() { return mMonitor; }
  ZLogger* GetLog() { return mLog; }
  ZAppCmdMonitor* GetCmdTrace() { return mCmdTrace; }
  ZAppEvtMonitor* GetEvtTrace() { return mEvtTrace; }
  char* LastError() { return mLastError; }
  void SetLastError(const char* text);

  bool CommandConnected() { return mCommand->GetSocket()->IsConnected(); }
  bool EventConnected() { return mEvent->GetSocket()->IsConnected(); }
  bool MonitorConnected() { return mMonitor->GetSocket()->IsConnected(); }

  Q9R_EVENT_HANDLER GetEventHandler() const { return mEventHandler.load(); }
  void SetEventHandler(Q9R_EVENT_HANDLER h) { mEventHandler.store(h); }
  void SetSavedEventHandler(Q9R_EVENT_HANDLER h) { mSavedEventHandler.store(h); }
  void SetMonitors(Q9R_MONITOR_CALLBACK events, Q9R_MONITOR_CALLBACK commands, Q9R_MONITOR_CALLBACK buffers);
  void SetReceiveListener(Q9R_AUDIO_LISTENER l) { mReceiveListener.store(l); }
  void SetSavedReceiveListener(Q9R_AUDIO_LISTENER l) { mSavedReceiveListener.store(l); }
  bool HasReceiveThreads();

  unsigned GetReconnectStart() const { return mReconnectStart.load(); }
  void SetReconnectStart(unsigned tick) { mReconnectStart.store(tick); }

  TEventDispatcher* GetDispatcher() { return mDispatcher; }
  // Creates the dispatcher when there is none; true when it did.
  bool EnsureDispatcher();
  // Stops and lets go of the dispatcher (bounded wait), then the event
  // thread; the thread shut-down of a stop.
  void StopDispatcher(int ms);
  // Waits (bounded) until the dispatcher handed over what is queued.
  void WaitDispatched(int ms);
  void StopEventThread(int ms);
  // The event connection is about to end: its end is no failure.
  void EndingEvents();

 private:
  // Opens one connection to the daemon and checks its far end.
  bool OpenChecked(TClientSocket* connection, int port);
  // Whether the far end of a new connection to port is held by the
  // daemon's user; otherwise the connection is closed before anything is
  // sent on it, and the last error text names the port and the owner.
  bool IsDaemon(TClientSocket* connection, int port);
  // Whether the far end shut its side of the connection (what it wrote
  // before may still wait to be read).
  static bool PeerEnded(int fd);
  // The group a refusal on the ended connection names; false when what
  // came is not one.
  static bool ReadRefusal(int fd, std::string* group);

  TClientSocket* mCommand;
  TClientSocket* mEvent;
  TClientSocket* mMonitor;
  ZLogger* mLog;
  ZAppEvtMonitor* mEvtTrace;
  ZAppCmdMonitor* mCmdTrace;
  std::atomic<unsigned> mReconnectStart;
  char mLastError[kMaxError + 1];
  ZEventSocketThread* mEventThread;
  TEventDispatcher* mDispatcher;
  ZMonThread* mMonThread;
  std::mutex mMonitorLock;  // the monitor thread and its connection
  void* mRequestLock;
  std::atomic<Q9R_MONITOR_CALLBACK> mCommandMonitor;
  std::atomic<Q9R_MONITOR_CALLBACK> mBufferMonitor;
  std::atomic<Q9R_MONITOR_CALLBACK> mEventMonitor;
  std::atomic<Q9R_AUDIO_LISTENER> mReceiveListener;
  std::atomic<Q9R_AUDIO_LISTENER> mSavedReceiveListener;
  std::atomic<Q9R_EVENT_HANDLER> mEventHandler;
  std::atomic<Q9R_EVENT_HANDLER> mSavedEventHandler;
  int mChannelCount;
  // The receive threads and send channels, one per device, while they
  // exist; both arrays under the audio lock. A sender keeps its channel
  // alive while it uses it.
  std::vector<ZAudioThread*> mReceive;
  std::vector<std::shared_ptr<ZClientSharedMem>> mSend;
  void* mAudioLock;
};
