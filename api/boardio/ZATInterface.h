// The USB board interface: the framed exchange with a USB GSM board's
// microcontroller over the USB bridge (event request, event frame, command
// frame), the event ring and its dispatch, the interface's three threads,
// and the application firmware upload through the board's bootloader.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "ZATBridge.h"
#include "ZATFrames.h"
#include "ZBaseInterface.h"
#include "ZBoardMonitors.h"
#include "ZMailbox.h"
#include "ZRoleThreads.h"

class ZDevice;

class ZATInterface : public ZBaseInterface {
 public:
  static const int kHeaderSize = ZATFrames::kHeaderSize;
  static const int kMaxFrame = ZATFrames::kMaxFrame;
  // Consecutive failed exchanges of an operating device before it is taken
  // as unplugged (the 52nd fails it).
  static const int kFailureLimit = 50;
  // Time limit of StopCommunication's wait for the threads, in 125 ms
  // steps (tests shorten it).
  static int StopSteps;

  ZATInterface();
  ~ZATInterface() override;
  ZATInterface(const ZATInterface&) = delete;
  ZATInterface& operator=(const ZATInterface&) = delete;

  int Update() override;
  void ReportError(int code, const char* text) override;
  uint16_t IdentifyChip() override { return 0; }
  int GetDspType() override { return 2; }
  const char* ReadIntfName() override;
  void SetBridge(ZBridge* bridge, ZBridgeContext* context) override;
  void SetDevice(int index, ZBoardDevice* device) override;
  void SetIntfType(int, int) override {}
  bool CheckDSPState() override;
  void SendFile(const char* path) override;
  bool AddCommand(uint8_t* message) override;
  void DispatchEvents() override;
  void PulseDispatchHandle() override;
  void LockAccess() override;
  void UnlockAccess() override;
  void RequestUpdate() override;
  void StartCommunication() override;
  void StopCommunication() override;

  // One exchange's receiving half: 0 (commands wanted), 3 (no commands),
  // 1 failure; *payload the event payload or null.
  int InterfaceRxData(uint8_t** payload);
  bool SendCommands();
  // Walks the length bytes of payload: firmware messages to the device.
  void DispatchEventBuffer(const uint8_t* payload, int length, int mode);
  // The identification text of a 0xC0 message; the message's length.
  int EvtSoftwareID(const uint8_t* message, int left);

  int GetIndex() const { return mIndex; }
  int GetMaxPayload() const { return mMaxPayload; }
  int GetQueuedBytes() const { return mQueuedBytes; }
  int GetPendingCount() { return Count(mQueue.pending); }
  int GetOverflowCount() { return Count(mQueue.overflow); }
  int GetFailureCount() const { return mFailures; }
  bool IsStopped() const { return mStopped.load(); }
  bool ThreadsEnded() const { return mThreads.AllEnded(); }
  ZATContext* GetContext() const { return mContext; }
  ZEventBufferList& Ring() { return mRing; }

 private:
  static void* ZATStarter(void* interface);
  void HandleRequestsThread();
  void IntrLoopThread();
  void DispatchEventsThread();
  void StartOne(int role);
  static int Count(ZList& list);
  void Warn(const char* format, int value);
  void Fail(const char* text);

  ZDevice* mDevice = nullptr;
  int mIndex = 0;
  std::atomic<bool> mStopped{true};
  uint8_t mCommand[kMaxFrame] = {};
  uint8_t mResponse[kMaxFrame] = {};
  ZCommandQueue mQueue;
  std::unique_ptr<ZIntfMonitor> mBufferMonitor;
  void* mAccessMutex = nullptr;
  ZEventBufferList mRing;  // slots: u16 payload length, then the payload
  std::atomic<void*> mDispatchEvent{nullptr};
  int mDrivingIndex = 0;
  std::mutex mNameMutex;
  char mName[100] = {0};
  int mQueuedBytes = 0;
  int mMaxPayload = 0;
  std::vector<uint8_t> mEventBuffer;
  int mEventLength = 0;
  int mFailures = 0;
  std::atomic<void*> mRequestEvent{nullptr};
  ZRoleThreads mThreads;
  ZATBridge* mBridge = nullptr;
  ZATContext* mContext = nullptr;
};
