// Access to one DSP's data and program memory through a bridge, and the
// loader of ".zfw" firmware images.
#pragma once

#include <stdint.h>

class ZBridge;
class ZBridgeContext;
class ZInterface;

class ZDsp {
 public:
  ZDsp();
  virtual ~ZDsp();
  ZDsp(const ZDsp&) = delete;
  ZDsp& operator=(const ZDsp&) = delete;

  // Stores bridge, context (owned from now on) and the interface that
  // receives error reports.
  virtual void SetBridge(ZBridge* bridge, ZBridgeContext* context, ZInterface* interface);
  // One protocol byte per 16-bit word, in its upper byte.
  virtual int WriteInterface(int address, void* bytes, int count);
  // 24-bit instructions; the array is reordered in place for the bridge.
  virtual int WriteProgram(int address, int* words, int count);
  virtual int WriteBuffer(int address, void* data, int bytes);
  virtual int WriteSingleData(int address, uint16_t value);
  virtual int ReadInterface(int address, void* bytes, int count);
  virtual int ReadProgram(int address, int* words, int count);
  virtual int ReadBuffer(int address, void* data, int bytes);
  virtual int ReadSingleData(int address, uint16_t* value);
  virtual int SetAddr(int address);
  virtual void Reset();
  virtual int WaitIntr(int ms);
  // Loads one image; errors are reported (thrown) with code 6.
  virtual void SendFile(const char* path);
  virtual void ClearDM(int bytes, uint8_t value);
  virtual uint16_t IdentifyChip();

  void ReportError(int code, const char* text);
  void SetMemoryBases(int dataBase, int programBase) {
    mDataBase = dataBase;
    mProgramBase = programBase;
  }
  void SetAccessMutex(void* mutex) { mAccessMutex = mutex; }
  int GetDspType() const { return mDspType; }
  ZBridge* GetBridge() const { return mBridge; }
  ZBridgeContext* GetContext() const { return mContext; }

 private:
  void Lock();
  void Unlock();
  void Check(int ok);

  int mAddress;
  ZBridge* mBridge;
  ZBridgeContext* mContext;
  void* mAccessMutex;
  ZInterface* mInterface;
  int mDataBase;
  int mProgramBase;
  int mDspType;
};
