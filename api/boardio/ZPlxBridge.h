// The PCI bridge: boards behind PLX PCI 9030 and PEX 8311 chips, reached
// through the PLX access layer.
#pragma once

#include "PciApi.h"
#include "ZBridge.h"

// Addressing context of one DSP interface.
class ZPlxContext : public ZBridgeContext {
 public:
  ZPlxContext();
  ~ZPlxContext() override;
  void CancelEvents() override;

  int BoardAddress;    // last address register value, advanced by transfers
  int WindowStart;     // data window inside the memory window
  int WindowEnd;       // just past the data window
  int AddressRegister; // offset of the address register
  int WindowPosition;  // offset of the next transfer
  int WindowNumber;    // BAR on 9030 boards, DMA channel on 8311 boards
  int Reserved;
  PLX_DEVICE_OBJECT* Device;
  PLX_NOTIFY_OBJECT Notify;
  int DmaBase;         // board-local DMA base, -1 without DMA
  int DeviceIndex;     // for reports
};

// The identification library's functions the bridge calls.
struct ZVpdFunctions {
  int (*GetInternalSize)(int layout);
  int (*GetDiffExtraSize)(int layout);
  int (*GetSerial)(int layout, const uint8_t* image);
  int (*GetBoardType)(int layout, const uint8_t* image);
};

class ZVALib;

class ZPlxBridge : public ZBridge {
 public:
  static const int kMaxFindIndex = 250;

  ZPlxBridge();
  ~ZPlxBridge() override;

  // Installs the identification functions (the library loader's).
  static void SetVpdFunctions(const ZVpdFunctions& functions);
  // The same from the loaded identification library.
  static void SetVpdLibrary(ZVALib* library);
  // The installed identification functions (shared with the USB bridge).
  static const ZVpdFunctions& GetVpdFunctions();

  uint16_t GetSerialNumber(ZVPD_Device_Type layout, uint8_t* image) override;
  uint8_t* StartDeviceVPD(ZVPD_Device_Type* layout, void* device, int* size) override;
  uint8_t GetDeviceType(ZVPD_Device_Type layout, uint8_t* image) override;
  void StartInitialization() override;
  void InitializeDevice(ZBoardDevice* device) override;
  void FinishInitialization() override;
  ZBridgeContext* CreateContext(ZBoardDevice* device, int interface) override;
  bool WriteBuffer(ZBridgeContext* context, int address, void* data, int bytes) override;
  bool ReadBuffer(ZBridgeContext* context, int address, void* data, int bytes) override;
  bool WriteBuffer16(ZBridgeContext* context, int address, uint16_t value) override;
  bool ReadBuffer16(ZBridgeContext* context, int address, uint16_t* value) override;
  bool SetAddr(ZBridgeContext* context, int address) override;
  bool Reset(void* device, bool reset) override;
  void StopDevice(void* device, bool reset) override;
  int WaitIntr(ZBridgeContext* context, int ms) override;
  bool BootOnInterrupt(ZBridgeContext* context) override;
  int TransferLimit(ZBridgeContext* context) override;
  void RealignBuffer(void* data, int bytes, ZAlignMode mode) override;
  void SetLedState(ZBoardDevice* device, int led, ZLedState state) override;
  void FreeDeviceObject(void* device) override;
  int GetType() override { return 0; }

  // 0 event, 2 time-out, 1 failure; a negative ms waits 65,535 ms.
  static int WaitPlxEvent(PLX_DEVICE_OBJECT* device, PLX_NOTIFY_OBJECT* notify, int ms);
  void FormatError(const char* format, PLX_STATUS status);

 private:
  bool Transfer(ZPlxContext* c, int address, void* data, int bytes, bool write);
  bool Access16(ZPlxContext* c, int address, uint16_t* value, bool write);
  bool Continue(ZPlxContext* c, int address, int bytes);
  void CheckSize(ZPlxContext* c, int address, int bytes);
  static void Advance(ZPlxContext* c, int bytes);

  void* mAccessMutex;
};
