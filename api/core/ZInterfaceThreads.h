// The thread models of the shared-memory interfaces: the polling kind
// (one process-wide polling manager and event dispatcher), the device
// polling kind (one thread per device plus the dispatcher) and the
// interrupt kind (request, 8 ms loop and dispatch threads per interface).
#pragma once

#include <atomic>

#include "ZInterface.h"
#include "ZRoleThreads.h"

class ZDevice;

// CommunicationType values of the hardware descriptor. They differ from
// the interface kind codes (ZIntfKind); any value not listed is taken as
// the interrupt kind.
enum ZCommunicationType {
  zctInterrupt = 0,
  zctPolling = 1,
  zctDevicePolling = 2,
  zctUsb = 3
};
ZIntfKind KindOfCommunicationType(int communicationType);

// Time limit of a thread's start (its role word reset).

class ZPollingManager {
 public:
  ZPollingManager();
  virtual ~ZPollingManager();
  ZPollingManager(const ZPollingManager&) = delete;
  ZPollingManager& operator=(const ZPollingManager&) = delete;

  static void* InvokePollThread(void* manager);
  void Start();
  void Stop();
  void Poll();
  void Wake();
  bool HasEnded() const { return mEnded.load(); }
  void* DispatcherThread() const { return mDispatcherThread; }

 private:
  std::atomic<void*> mWakeEvent{nullptr};
  void* mDispatcherThread = nullptr;
  void* mPollThread = nullptr;
  std::atomic<bool> mEnded{true};
};

class ZPollingInterface : public ZInterface {
 public:
  ZPollingInterface() { mKind = zikPolling; }
  ~ZPollingInterface() override;
  void StartCommunication() override;
  void StopCommunication() override;
  void RequestUpdate() override;

  static ZPollingManager* PollingManager;
  static int PollingCount;

 private:
  bool mCounted = false;
};

class ZDevPollingInterface : public ZInterface {
 public:
  ZDevPollingInterface() { mKind = zikDevicePolling; }
  ~ZDevPollingInterface() override;
  void StartCommunication() override;
  void StopCommunication() override;
  void RequestUpdate() override {}

  static void* InvokePollThread(void* interface);
  void Poll();

  static void* ThreadEvent;
  static int InterfaceCount;

 private:
  std::atomic<bool> mThreadEnded{false};
  void* mPollThread = nullptr;
  bool mCounted = false;
};

class ZInterruptInterface : public ZInterface {
 public:
  ZInterruptInterface() { mKind = zikInterrupt; }
  ~ZInterruptInterface() override;
  // Only wakes the request thread, which runs the exchange.
  int Update() override;
  void StartCommunication() override;
  void StopCommunication() override;
  void RequestUpdate() override;
  // 0 the firmware answered, 1 read failure, 2 time-out.
  int WaitBoot(int ms);

  static void* ZInterfaceStarter(void* interface);
  // Time limit of StopCommunication's wait for the threads, in 125 ms
  // steps (tests shorten it).
  static int StopSteps;

 private:
  void RequestThread();
  void DispatchThread();
  void LoopThread();
  void StartOne(int role);

  std::atomic<void*> mRequestEvent{nullptr};
  ZRoleThreads mThreads;
};
