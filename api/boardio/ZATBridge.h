// The USB bridge: the USB GSM boards reached through libusb (0.1
// interface). Finds and resets the boards, reads their identification
// image, opens one bulk channel per board, asks which program the board
// runs and finds a board again after it re-enumerated.
#pragma once

#include <usb.h>

#include <vector>

#include "ZBridge.h"

class ZDevice;

// The device object of a USB board.
struct ZATBoard {
  usb_dev_handle* Handle = nullptr;  // none after a reset or stop
  ZDevice* Owner = nullptr;          // set by CreateContext
};

// Addressing context of a USB interface: its board and the mutex that
// serialises its transfers and pings.
class ZATContext : public ZBridgeContext {
 public:
  ZATContext(ZATBoard* board, int maxTransfer);
  ~ZATContext() override;
  ZATContext(const ZATContext&) = delete;
  ZATContext& operator=(const ZATContext&) = delete;
  void CancelEvents() override {}

  ZATBoard* Board;
  int MaxTransfer;  // bytes, at most kMaxTransfer
  void* Mutex;
};

class ZATBridge : public ZBridge {
 public:
  static const int kMaxTransfer = 512;
  static const int kTransferTimeoutMs = 500;
  static const int kResetTimeoutMs = 250;
  static const int kEndpointOut = 0x01;
  static const int kEndpointIn = 0x82;
  // Vendor control requests of the boards.
  static const int kRequestReset = 0x30;
  static const int kRequestIdentification = 0x32;
  static const int kRequestPing = 0x33;

  // Waits of discovery and of the search after a re-enumeration, in ms
  // (tests shorten them).
  static int SettleMs;       // after the first pass: 1,000
  static int PollMs;         // between the change counts: 500
  static int FinalMs;        // before the second pass: 2,000
  static int RescanMs;       // before each search round: 5,000
  static int RescanRounds;   // 10

  ZATBridge();
  ~ZATBridge() override;

  uint16_t GetSerialNumber(ZVPD_Device_Type layout, uint8_t* image) override;
  uint8_t* StartDeviceVPD(ZVPD_Device_Type* layout, void* board, int* size) override;
  uint8_t GetDeviceType(ZVPD_Device_Type layout, uint8_t* image) override;
  void StartInitialization() override;
  void InitializeDevice(ZBoardDevice*) override {}
  void FinishInitialization() override;
  ZBridgeContext* CreateContext(ZBoardDevice* device, int interface) override;
  // True when every byte was written / some bytes were read.
  bool WriteBuffer(ZBridgeContext* context, int address, void* data, int bytes) override;
  bool ReadBuffer(ZBridgeContext* context, int address, void* data, int bytes) override;
  bool WriteBuffer16(ZBridgeContext*, int, uint16_t) override { return false; }
  bool ReadBuffer16(ZBridgeContext*, int, uint16_t*) override { return false; }
  bool SetAddr(ZBridgeContext*, int) override { return true; }
  bool Reset(void* board, bool reset) override;
  void StopDevice(void* board, bool reset) override;
  int WaitIntr(ZBridgeContext*, int) override { return 0; }
  void RealignBuffer(void*, int, ZAlignMode) override {}
  int GetType() override { return 1; }

  // Bulk transfers on the context's board: libusb's result (bytes moved,
  // or negative); -1 for a null or foreign context, no open board, or more
  // bytes than the context's maximum transfer. The address is ignored.
  int BulkWrite(ZBridgeContext* context, const void* data, int bytes);
  int BulkRead(ZBridgeContext* context, void* data, int bytes);
  // 0 the application runs ('P'), 4 the bootloader runs ('B'), 1 any other
  // answer or failure.
  int PingDevice(ZBridgeContext* context, int ms);
  // Destroys *context and searches the bus for the board whose
  // identification bytes equal image's; on success *context is the new
  // context of the owner's interface 0.
  bool ReScanDevice(const uint8_t* image, ZATContext** context);

  int GetBusCount() const { return mBusCount; }
  // Whether a descriptor is one of the boards.
  static bool Matches(const struct usb_device* device);

 private:
  int mBusCount;
  std::vector<ZATBoard*> mRecords;  // every board record created (owned)
};
