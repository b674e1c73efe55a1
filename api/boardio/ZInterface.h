// The shared-memory interface of one DSP: what the firmware upload needs
// (error reports, the firmware test, image and FPGA uploads, chip
// identification) over the embedded DSP access.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "ZBaseInterface.h"
#include "ZDsp.h"
#include "ZMailbox.h"

#include "ZBoardMonitors.h"

class ZBoardDevice;
class ZBridge;
class ZBridgeContext;

class ZInterface : public ZBaseInterface {
 public:
  // Time limit of the FPGA loader's answer.
  static const int kFpgaTimeoutMs = 10000;

  ZInterface();
  virtual ~ZInterface();
  ZInterface(const ZInterface&) = delete;
  ZInterface& operator=(const ZInterface&) = delete;

  virtual void ReportError(int code, const char* text);
  // A warning of this interface through its device.
  void Warning(const char* text);
  virtual uint16_t IdentifyChip();
  virtual int GetDspType();
  // Stores the index and the device; shares the device's access mutex.
  virtual void SetDevice(int index, ZBoardDevice* device);
  // Gives the DSP access its bridge and context and reads the memory
  // layout from the device's hardware descriptor.
  virtual void SetBridge(ZBridge* bridge, ZBridgeContext* context);
  // True when the DSP firmware answers the mailbox test.
  virtual bool CheckDSPState();
  virtual void SendFile(const char* path);
  virtual void LockAccess();
  virtual void UnlockAccess();
  virtual void FpgaStep(const char* file, int address);

  // Digit conversions of the channel code.
  static unsigned char AsciiToDtmf(unsigned char c);
  static unsigned char DtmfToAscii(unsigned char code);
  static void BreakNibbles(unsigned char* dst, const unsigned char* src, int n);
  static void BuildNibbles(unsigned char* dst, const unsigned char* src, int n);
  static void E1DigitToAscii(unsigned char* buf, int n);
  static void AsciiToE1Digit(unsigned char* buf, int n);

  // ---- mailbox exchange (ZInterfaceExchange.cpp) ----
  // Largest work length L: the dispatch pass copies a block into a local
  // buffer of kDispatchCopy bytes.
  static const int kDispatchCopy = 612;
  // Consecutive not-ready exchanges tolerated while the device operates.
  static const int kNotReadyLimit = 52;

  virtual int Update();
  virtual const char* ReadIntfName();
  virtual void SetIntfType(int signaling, int audio);
  virtual bool AddCommand(uint8_t* message);
  virtual void DispatchEvents();
  virtual void PulseDispatchHandle();
  virtual void RequestUpdate() {}
  virtual void StartCommunication() { mStopped = false; }
  virtual void StopCommunication() { mStopped = true; }
  const char* GetName() const { return mNameKnown.load(std::memory_order_acquire) ? mName : ""; }
  bool IsSignaling() const { return mIndex == mSignalingNumber; }
  bool IsStopped() const { return mStopped; }
  int GetMaxCmdBufSize() const { return mMaxCmdBufSize; }
  int GetWorkLength() const { return mWorkLen; }
  int GetQueuedBytes() const { return mQueuedBytes; }
  int GetOverflowCount() const { return mQueue.overflow.Count(); }
  void SetDispatchEvent(void* event) { mDispatchEvent.store(event); }
  void SetStartupEvent(void* event) { mStartupEvent = event; }
  ZEventBufferList& Ring() { return mRing; }

  int GetIndex() const { return mIndex; }
  int GetKind() const { return mKind; }
  int GetMailboxAddress() const { return mMailboxAddr; }
  ZDsp& Dsp() { return mDsp; }

 protected:
  ZBoardDevice* mDevice;
  int mIndex;
  std::atomic<bool> mStopped;
  ZDsp mDsp;
  void* mAccessMutex;
  int mMailboxAddr;

  // ---- mailbox exchange ----
  void SetupExchange();
  bool SendCommands();
  bool ReadIntfBuffer(uint8_t** out, uint8_t* status);
  void DispatchEventBuffer(uint8_t* block, int mode);
  bool WriteHandshake();

  ZExchangeDevice* mExchange = nullptr;
  ZCommandQueue mQueue;
  std::unique_ptr<ZIntfMonitor> mBufferMonitor;
  std::vector<uint8_t> mLastBlock;
  uint16_t mLastBlockLen = 0;
  bool mResendLast = false;  // the last block's write failed: write it again first
  std::vector<uint8_t> mWork;
  ZEventBufferList mRing;
  std::atomic<void*> mDispatchEvent{nullptr};
  void* mStartupEvent = nullptr;
  int mSignalingNumber = 0;
  int mAudioNumber = 0;
  char mName[100] = {0};
  std::atomic<bool> mNameKnown{false};
  std::atomic<bool> mNameClaimed{false};  // one dispatching thread writes mName
  int mQueuedBytes = 0;
  int mCmdHeaderSize = 0;
  int mMaxCmdBufSize = 0;
  int mWorkLen = 0;
  int mInterruptGranularity = 8;
  int mMonitorAddr = 0;
  int mMonitorSize = 0;
  std::vector<uint8_t> mMonitorBuf;
  int mNotReady = 0;
  int mLastStatusSum = 0;
  bool mEverWritten = false;
  // The last block written carried messages whose answers (transmit
  // confirmations) the board has not handed back yet.
  bool mAnswerOwed = false;
  const uint16_t mHandshake = 1;
  int mKind = zikPolling;
};
