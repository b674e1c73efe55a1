// The daemon module: start-up (options, marker files, the API, per-device
// tables, listeners), the tables the client threads share, event routing
// to the clients, and shut-down.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ZBoardStatus.h"
#include "ZList.h"
#include "ZServerSocket.h"
#include "ZSocket.h"
#include "q9r.h"

class ZAudioThread;
class ZCmdThread;
class ZLogger;
class ZNRTAudioTXThread;
class ZServerSharedMem;
struct ZSetting;
class ZUserInterface;

// Signalled to end the daemon's main wait; never closed (a late signal may
// still reach it).
extern void* FinishEvent;
// The run-state semaphore set (one semaphore), -1 until created.
extern int GlobalStateSemaphore;
extern int SavedArgc;
extern char** SavedArgv;
class TServerModule;
extern TServerModule* ServerModule;

// Adds delta to the run-state semaphore with SEM_UNDO; false (errno set)
// when that fails, true when there is no semaphore.
bool ChangeGlobalState(int delta);

// The API's event handler: a channel's events to its owner, the others to
// every client.
int E1EventHandler(int object, Q9R_EVENT* event);
// The monitor callbacks (kinds 1, 2, 3 of the monitor frames).
void E1MonitorEventHandler(unsigned char* data, int device);
void E1MonitorCommandHandler(unsigned char* data, int device);
void E1MonitorBufferHandler(unsigned char* data, int device);
// The listened-audio callback, while a client holds the audio listener.
void E1AudioHandler(int device, int mixer, const char* data, int size);

class TServerModule : public TDataModule {
 public:
  explicit TServerModule(void* owner);
  ~TServerModule() override;

  // The command line, before anything is done: 0 run, 1 the usage asked
  // for (-h, --help), 2 a word that is none of the options (any case).
  static int CheckCommandLine(int argc, char** argv);
  // The options, in the installation's language (ISO-8859-1).
  static std::string Usage();

  void DataModuleCreate();
  // False when client threads still run after the bounded wait: the module
  // and what they use are then left in place.
  bool DataModuleDestroy();

  bool IsStarted() const { return mStarted.load(); }
  // The start waited for boards and was asked to end meanwhile.
  bool EndedWaiting() const { return mEndedWaiting; }
  bool IsActive() const { return mActive.load(); }
  ZLogger* GetLogger() const { return mLogger; }
  ZUserInterface* GetUserInterface() const { return mUserInterface; }
  TServerSocket* GetCommandListener() const { return mCommandListener; }
  TServerSocket* GetEventListener() const { return mEventListener; }
  TServerSocket* GetMonitorListener() const { return mMonitorListener; }
  int GetDeviceCount() const { return mDeviceCount; }
  // Channels of a device in the tables (0: none).
  int GetChannelCount(int device) const {
    return device >= 0 && device < static_cast<int>(mChannelCounts.size()) ? mChannelCounts[device] : 0;
  }

  // Step 12 of the start-up: the per-device owner and recording-debug
  // tables from each device's channel count. Tests call it directly, with
  // SetActive, in place of the whole start-up.
  void CreateTables();
  void SetActive(bool active) { mActive.store(active); }

  // The owner entry (event connection token, 0 none) of a channel; null
  // for a device or object outside the tables.
  std::atomic<uint32_t>* OwnerSlot(int device, int object);
  bool GetChannelRecDebugMode(int device, int channel);
  int SetChannelRecDebugMode(int device, int channel, ZCmdThread* thread);
  void RemoveChannelRecDebugMode(ZCmdThread* thread);

  // Client threads: their list, their count (until their objects are
  // gone) and their arrival and leaving.
  ZListNode* AddClient(ZCmdThread* thread);
  void RemoveClient(ZListNode* node);
  void ThreadCreated();
  void ThreadDeleted();
  void ServerCmdAccept(TServerClientWinSocket* connection);
  void ServerCmdClientDisconnect(TServerClientWinSocket* connection);

  // Request 4: links a command connection to the event connection of that
  // token when the same peer user holds it.
  bool LinkSockets(TServerClientWinSocket* command, uint32_t token);
  // The event connection of token leaves the list and is freed; its
  // descriptor, -1 when there was none.
  int ReleaseEventConnection(uint32_t token);

  // Writes a whole frame to one connection of a listener (the event
  // listener by default); a connection that fails or has no room for it
  // is closed. Under that listener's lock.
  void SendBuf(TServerClientWinSocket* connection, const uint8_t* frame, int size, ZServerSocket* server = nullptr);
  void RouteEvent(int object, Q9R_EVENT* event);

  // Request 34 of one client: the monitor callbacks stay while any client's
  // last request asked for monitoring. 0, or 1 when the listener cannot be
  // prepared.
  int ActivateMonitor(bool on, const void* client);
  void MonitorDispatcher(int kind, const unsigned char* data, int device);
  // Request 48: 0, or 1 when another live client holds the listener or
  // there are no listener channels.
  int ActivateAudioHandler(bool on, uint32_t token);
  // A leaving client's audio listener and monitoring are released.
  void ReleaseClientAudio(uint32_t audioToken, const void* client);
  // Buffered listened audio: n > 0 blocks per mixer (1 to 10), else off.
  void SetListenerBuffer(int n);
  void ListenedAudio(int device, int mixer, const char* data, int size);
  ZServerSharedMem* ListenerChannel(int device) {
    return device >= 0 && device < static_cast<int>(mListenerChannels.size()) ? mListenerChannels[device] : nullptr;
  }
  // One listened block into a free listener slot; the client is told.
  void WriteListened(ZServerSharedMem* channel, int mixer, int size, const char* data);
  // Step 15 of the start-up: the audio channels and threads of every
  // device; throws ZBaseException* (logged) when a channel cannot be made.
  // Tests call it after CreateTables.
  void CreateAudio();
  void DestroyAudio();

 private:
  static void NonBorlandCallbackCmd(void* module, TServerSocket* listener, TServerClientWinSocket* connection);
  static void NonBorlandCallbackEvt(void* module, TServerSocket* listener, TServerClientWinSocket* connection);
  void Apply(const ZSetting& setting);
  void ReadOptions();
  void ReadMarkers();
  bool PrepareListeners();
  void StopListeners();
  bool BoardsFree();
  bool WaitForBoards();
  void ReadShmGroup(const char* path);
  void SetUpCoreDumps();
  void SetDebugLog(bool on);
  // Closes every client connection and waits (bounded) for the threads.
  bool CloseClients();
  // EV_CHANNEL_FREE, EV_END_OF_STREAM, EV_CHANNEL_FAIL: the play mark of
  // that channel clears in every client.
  void ClearPlayMarks(int device, int object);
  bool IsClientAudioToken(uint32_t token);
  void MakeEvent(int code, int device, int kind, Q9R_EVENT* event);
  void Listened(int device, int mixer, const char* data, int size);

  ZUserInterface* mUserInterface;
  TServerSocket* mCommandListener;
  TServerSocket* mEventListener;
  TServerSocket* mMonitorListener;
  ZList* mClients;
  bool mDebugLog;
  // Per device: one owner token per channel (null: no channels).
  std::vector<std::unique_ptr<std::atomic<uint32_t>[]>> mOwners;
  std::vector<int> mChannelCounts;
  bool mFiniBoot;
  bool mOneShot;
  int mDeviceCount;
  std::vector<ZBoardStatus> mBoards;
  void* mEventMutex;  // whole event frames, one at a time
  // Never held together with the event mutex or each other.
  std::mutex mMonitorMutex;
  std::mutex mAudioMutex;
  std::set<const void*> mMonitoring;  // clients whose last request 34 was on
  std::atomic<bool> mAudioActive;
  std::atomic<bool> mRealtimeAudio;
  std::atomic<uint32_t> mAudioOwner;
  std::atomic<int> mAudioCalls;  // listened-audio callbacks running
  std::atomic<bool> mAudioClosing;
  std::vector<ZServerSharedMem*> mListenerChannels;
  std::vector<ZAudioThread*> mAudioThreads;
  std::vector<ZNRTAudioTXThread*> mBuffered;
  std::atomic<bool> mStarted;
  std::atomic<bool> mActive;
  std::atomic<bool> mInitInProgress;
  // Per device: the client thread holding a debug recording, per channel.
  std::vector<std::unique_ptr<std::atomic<ZCmdThread*>[]>> mRecDebug;
  gid_t mShmGroup;
  ZLogger* mLogger;
  bool mEndedWaiting = false;
  // While waiting for boards: the set the last failed start saw, and the
  // set a retry started on.
  std::string mProbeTried, mProbeStarted;
  bool mProbeRetried = false;

  std::mutex mThreadsLock;
  std::condition_variable mThreadsGone;
  int mThreads;
};

// Sends one frame to every connected connection of a listener.
class ZBroadcaster {
 public:
  explicit ZBroadcaster(TServerSocket* listener) : mListener(listener) {}
  void SendBuf(TServerModule* module, const uint8_t* frame, int size);
  // False when the listener does not listen or has no connection.
  bool Any();

 private:
  TServerSocket* mListener;
};
