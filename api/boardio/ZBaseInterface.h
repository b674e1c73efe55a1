// The per-DSP interface of a device, and what the mailbox exchange needs
// of the device that owns it.
#pragma once

#include <stdint.h>

#include "ZBoardDevice.h"

class ZBridge;
class ZBridgeContext;

class ZBaseInterface {
 public:
  virtual ~ZBaseInterface() {}
  // One exchange: 0 block and handshake written, 1 command block not
  // written, 7 no event block ready.
  virtual int Update() = 0;
  virtual void ReportError(int code, const char* text) = 0;
  virtual uint16_t IdentifyChip() = 0;
  virtual int GetDspType() = 0;
  virtual const char* ReadIntfName() = 0;
  virtual void SetBridge(ZBridge* bridge, ZBridgeContext* context) = 0;
  virtual void SetDevice(int index, ZBoardDevice* device) = 0;
  virtual void SetIntfType(int signaling, int audio) = 0;
  virtual bool CheckDSPState() = 0;
  virtual void SendFile(const char* path) = 0;
  // Takes ownership of a length-prefixed message; false when refused.
  virtual bool AddCommand(uint8_t* message) = 0;
  virtual void DispatchEvents() = 0;
  virtual void PulseDispatchHandle() = 0;
  virtual void LockAccess() = 0;
  virtual void UnlockAccess() = 0;
  virtual void FpgaStep(const char*, int) {}
  virtual void RequestUpdate() = 0;
  virtual void StartCommunication() = 0;
  virtual void StopCommunication() = 0;
};

// Interface kind codes.
enum ZIntfKind { zikPolling = 0, zikDevicePolling = 1, zikInterrupt = 2, zikUsb = 3 };

// The device as the exchange sees it: its type, DSP roles, status area,
// event processing and delivery, and the hub's callbacks and flags.
class ZExchangeDevice : public ZBoardDevice {
 public:
  // Integer descriptor value, or def when absent.
  virtual int GetDescriptorInt(const char* key, int def) = 0;
  virtual int GetDeviceTypeCode() = 0;
  virtual bool IsOperating() = 0;
  virtual int GetSignalingDspIndex() = 0;
  virtual int GetAudioDspIndex() = 0;
  virtual int GetIntfStatusSize() = 0;
  virtual uint8_t* GetIntfStatusBuffer() = 0;
  // Firmware message to event (ZDevice::ProcessEvent); left bounds the
  // message within its block. Returns its length, 0 when unknown.
  virtual int ProcessEvent(int dsp, uint8_t* message, int mode, int left) = 0;
  // Delivers the queued events when a callback is registered.
  virtual void DeliverEvents() = 0;
  // Queues a raw message (code first) on a DSP.
  virtual void SendRaw(int dsp, const uint8_t* data, int size) = 0;
  // Hub services.
  virtual bool IsStopping() = 0;
  virtual void MonitorCommand(const uint8_t* message) = 0;
  virtual bool WantsR2Buffer() = 0;
  virtual void R2Buffer(const uint8_t* buffer, int size) = 0;
  // The board's CT-bus status bytes S0, S1, S2 from the status area.
  virtual void CtBusStatus(uint8_t, uint8_t, uint8_t) {}
};

// Device types whose signalling interface carries the status area and a
// checked event checksum.
inline bool IsStatusKind(int deviceType) {
  switch (deviceType) {
    case 0: case 2: case 3: case 4: case 6: case 7: case 8: case 9: case 10: case 16:
      return true;
    default:
      return false;
  }
}
