// The bus bridge base: discovery, board memory transfers and the
// per-interface addressing context.
#pragma once

#include <atomic>
#include <stdint.h>

#include "ZList.h"
#include "zva.h"

class ZBoardDevice;
class ZException;

enum ZAlignMode { zamNone = 0, zamSwap16 = 1, zamSwap34 = 2 };
enum ZLedState { zlsOff = 0, zlsOn = 1, zlsToggle = 2 };


class ZBridgeContext {
 public:
  virtual ~ZBridgeContext() {}
  virtual void CancelEvents() = 0;
};

// One board found by a bridge.
struct ZBoardEntry {
  void* DeviceObject;
  int Bus;
  int Slot;
  uint8_t Claimed;
  uint8_t* Image;
  uint8_t* ImageCopy;
  ZVPD_Device_Type Layout;
};

class ZBridge {
 public:
  static const int kErrorTextSize = 100;

  ZBridge();
  virtual ~ZBridge();
  ZBridge(const ZBridge&) = delete;
  ZBridge& operator=(const ZBridge&) = delete;

  virtual uint16_t GetSerialNumber(ZVPD_Device_Type layout, uint8_t* image) = 0;
  virtual uint8_t* StartDeviceVPD(ZVPD_Device_Type* layout, void* device, int* size) = 0;
  virtual uint8_t GetDeviceType(ZVPD_Device_Type layout, uint8_t* image) = 0;
  virtual void StartInitialization() = 0;
  virtual void InitializeDevice(ZBoardDevice* device) = 0;
  virtual void FinishInitialization() = 0;
  virtual ZBridgeContext* CreateContext(ZBoardDevice* device, int interface) = 0;
  virtual bool WriteBuffer(ZBridgeContext* context, int address, void* data, int bytes) = 0;
  virtual bool ReadBuffer(ZBridgeContext* context, int address, void* data, int bytes) = 0;
  virtual bool WriteBuffer16(ZBridgeContext* context, int address, uint16_t value) = 0;
  virtual bool ReadBuffer16(ZBridgeContext* context, int address, uint16_t* value) = 0;
  virtual bool SetAddr(ZBridgeContext* context, int address) = 0;
  virtual bool Reset(void* device, bool reset) = 0;
  virtual void StopDevice(void* device, bool reset) = 0;
  virtual int WaitIntr(ZBridgeContext* context, int ms) = 0;
  // Whether the bridge can wait for a boot interrupt.
  virtual bool BootOnInterrupt(ZBridgeContext* context);
  // The most bytes one transfer of the context may move; 0 when its
  // uploads go word by word.
  virtual int TransferLimit(ZBridgeContext* context);
  virtual void RealignBuffer(void* data, int bytes, ZAlignMode mode) = 0;
  virtual void SetLedState(ZBoardDevice* device, int led, ZLedState state);
  // 0 PCI, 1 USB.
  virtual int GetType() = 0;

  // Frees a board's device object once its device is gone (the device
  // list calls it for the boards it claimed). Nothing by default.
  virtual void FreeDeviceObject(void* device);

  bool CheckForDll(const char* name);
  // The error text of the calling thread's last failed bridge operation:
  // each interface thread reads it right after its own failure, so it is
  // kept per thread.
  void SetErrorStr(const char* text);
  void ClearErrorStr();
  // An error of a device's start configuration, raised by q9rStart once
  // every board was started. The bridge owns it until taken; the first one
  // is kept.
  void SetPendingException(ZException* e);
  ZException* TakePendingException();
  void ClearPendingException();
  const char* GetErrorStr() const;
  int GetFirstReadLength() const { return mFirstReadLength; }
  int GetFoundCount() const { return mFoundCount; }
  ZList& Boards() { return mBoards; }

 protected:
  int mReserved[2];
  std::atomic<int> mFirstReadLength;
  int mFoundCount;
  ZList mBoards;  // ZBoardEntry*
  ZException* mPending = nullptr;
};
