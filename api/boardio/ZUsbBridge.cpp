#include "ZUsbBridge.h"

#include "ZBridge.h"

namespace {

// A USB bus without boards.
class ZNoUsbBridge : public ZBridge {
 public:
  uint16_t GetSerialNumber(ZVPD_Device_Type, uint8_t*) override { return 0; }
  uint8_t* StartDeviceVPD(ZVPD_Device_Type*, void*, int* size) override {
    if (size) *size = 0;
    return nullptr;
  }
  uint8_t GetDeviceType(ZVPD_Device_Type, uint8_t*) override { return 0; }
  void StartInitialization() override { mFoundCount = 0; }
  void InitializeDevice(ZBoardDevice*) override {}
  void FinishInitialization() override {}
  ZBridgeContext* CreateContext(ZBoardDevice*, int) override { return nullptr; }
  bool WriteBuffer(ZBridgeContext*, int, void*, int) override { return false; }
  bool ReadBuffer(ZBridgeContext*, int, void*, int) override { return false; }
  bool WriteBuffer16(ZBridgeContext*, int, uint16_t) override { return false; }
  bool ReadBuffer16(ZBridgeContext*, int, uint16_t*) override { return false; }
  bool SetAddr(ZBridgeContext*, int) override { return false; }
  bool Reset(void*, bool) override { return false; }
  void StopDevice(void*, bool) override {}
  int WaitIntr(ZBridgeContext*, int) override { return 1; }
  void RealignBuffer(void*, int, ZAlignMode) override {}
  int GetType() override { return 1; }
};

}  // namespace

ZBridge* CreateUsbBridge() { return new ZNoUsbBridge(); }
