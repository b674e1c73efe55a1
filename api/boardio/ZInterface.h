// The shared-memory interface of one DSP: what the firmware upload needs
// (error reports, the firmware test, image and FPGA uploads, chip
// identification) over the embedded DSP access.
#pragma once

#include "ZDsp.h"

class ZBoardDevice;
class ZBridge;
class ZBridgeContext;

class ZInterface {
 public:
  // Time limit of the FPGA loader's answer.
  static const int kFpgaTimeoutMs = 10000;

  ZInterface();
  virtual ~ZInterface();
  ZInterface(const ZInterface&) = delete;
  ZInterface& operator=(const ZInterface&) = delete;

  virtual void ReportError(int code, const char* text);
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

  int GetIndex() const { return mIndex; }
  int GetMailboxAddress() const { return mMailboxAddr; }
  ZDsp& Dsp() { return mDsp; }

 protected:
  ZBoardDevice* mDevice;
  int mIndex;
  bool mStopped;
  ZDsp mDsp;
  void* mAccessMutex;
  int mMailboxAddr;
};
