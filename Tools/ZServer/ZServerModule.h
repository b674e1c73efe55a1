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
#include <vector>

#include "ZBoardStatus.h"
#include "ZList.h"
#include "ZServerSocket.h"
#include "ZSocket.h"
#include "q9r.h"

class ZCmdThread;
class ZLogger;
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

// The API's event handler: every event to the clients.
int E1EventHandler(int object, Q9R_EVENT* event);

class TServerModule : public TDataModule {
 public:
  explicit TServerModule(void* owner);
  ~TServerModule() override;

  void DataModuleCreate();
  // False when client threads still run after the bounded wait: the module
  // and what they use are then left in place.
  bool DataModuleDestroy();

  bool IsStarted() const { return mStarted.load(); }
  bool IsActive() const { return mActive.load(); }
  ZLogger* GetLogger() const { return mLogger; }
  ZUserInterface* GetUserInterface() const { return mUserInterface; }
  TServerSocket* GetCommandListener() const { return mCommandListener; }
  TServerSocket* GetEventListener() const { return mEventListener; }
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

  // Writes a whole frame to one event connection; a connection that fails
  // or has no room for it is closed. Under the event listener's lock.
  void SendBuf(TServerClientWinSocket* connection, const uint8_t* frame, int size);
  void RouteEvent(int object, Q9R_EVENT* event);

  // Requests 34 and 48 (monitoring and the audio listener come with the
  // routing of monitor frames and audio): 1 for on, 0 for off.
  int ActivateMonitor(bool on);
  int ActivateAudioHandler(bool on, uint32_t token);

 private:
  static void NonBorlandCallbackCmd(void* module, TServerSocket* listener, TServerClientWinSocket* connection);
  static void NonBorlandCallbackEvt(void* module, TServerSocket* listener, TServerClientWinSocket* connection);
  void Apply(const ZSetting& setting);
  void ReadOptions();
  void ReadMarkers();
  void ReadShmGroup(const char* path);
  void SetUpCoreDumps();
  void SetDebugLog(bool on);
  // Closes every client connection and waits (bounded) for the threads.
  bool CloseClients();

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
  std::atomic<bool> mStarted;
  std::atomic<bool> mActive;
  std::atomic<bool> mInitInProgress;
  // Per device: the client thread holding a debug recording, per channel.
  std::vector<std::unique_ptr<std::atomic<ZCmdThread*>[]>> mRecDebug;
  gid_t mShmGroup;
  ZLogger* mLogger;

  std::mutex mThreadsLock;
  std::condition_variable mThreadsGone;
  int mThreads;
};

// Sends one frame to every connected connection of a listener.
class ZBroadcaster {
 public:
  explicit ZBroadcaster(TServerSocket* listener) : mListener(listener) {}
  void SendBuf(TServerModule* module, const uint8_t* frame, int size);

 private:
  TServerSocket* mListener;
};
