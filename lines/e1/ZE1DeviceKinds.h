// The E1 boards that are not VoIP or FXS boards: the multi-link board, the
// Hvx board, the Hvx board with FXS lines and the passive-record board.
#pragma once

#include <stdint.h>

#include "ZE1Device.h"

class ZnE1Device : public ZE1Device {
 public:
  ZnE1Device();
  ~ZnE1Device() override;

  void InitializeCallbacks() override;
  const char* GetDeviceFileName() override;
  void SetBridge(ZBridge* bridge) override;
  void GetStreamMapping(int* first, int* last) override;
  const char* GetDspBFileName() override;

  bool HasAdditionalVoIP() const { return mAdditionalVoIP; }

 protected:
  // Link count, channel count, name and the additional VoIP channels of
  // a two-link board.
  void TakeBoard(ZBridge* bridge);

  bool mAdditionalVoIP;
  ZE1Config mVoIPConfig;
};

class ZE1HvxDevice : public ZnE1Device {
 public:
  ZE1HvxDevice();

  void InitializeCallbacks() override;
  const char* GetDeviceFileName() override;
  void SetBridge(ZBridge* bridge) override;
  void SendFirmware() override;
  virtual const char* GetDspAFileName();

  // Whether the board file of the board with this identification image
  // enables Enable2E1IPSX in its general section.
  static bool CheckFor2E1IPSX(const uint8_t* image, int layout);
};

class ZE1FXSHvxDevice : public ZE1HvxDevice {
 public:
  static const int kChannels = 45;

  ZE1FXSHvxDevice();

  void SetBridge(ZBridge* bridge) override;
  void SendConfig() override;
  int ProcessEvent(int dsp, uint8_t* message, int mode, int left) override;
  const char* GetDspBFileName() override { return "zfxs61.zfw"; }
  const char* GetDspAFileName() override { return "z2e1475aS85-60-BR.zfw"; }
  const uint32_t* GetRingCadence() const { return mRingCadence; }
  int GetFlashThreshold() const { return mFlashThreshold; }

 private:
  uint32_t mRingCadence[4];
  int mFlashThreshold = 0;
};

class ZE1PRDevice : public ZE1Device {
 public:
  ZE1PRDevice();

  void InitializeCallbacks() override;
  const char* GetDeviceFileName() override { return "zpr825.dat"; }
  void SetBridge(ZBridge* bridge) override;
  void SendFirmware() override;
  void SendConfig() override;
  bool PrepareEvent(int& object, Q9R_EVENT* event) override;
  void GetStreamMapping(int* first, int* last) override;
  void SendEchoConfig() override {}
  // No beep on a recording board.
  void ConfigBeep(ZConfigReader*) override {}
  const char* GetDspBFileName() override { return "z2e1pr.zfw"; }
};

// The handler sets of the E1 family's definition tables, as attached by
// each class (codes whose handler classes the library does not have yet
// answer 12 and give no event, as unattached codes do).
struct ZE1HandlerSets {
  static const int* CommandCodes(int deviceClass, int* count);
  static const int* EventCodes(int deviceClass, int* count);
  enum { zhsE1 = 0, zhsHvx = 1, zhsPR = 2, zhsE1GW = 3, zhsE1IP = 4, zhsIPSX = 5, zhsGWIP = 6 };
  static void Attach(ZDevice* device, int deviceClass);
  // The family's handler of a command or event code; null when none.
  static ZCmdHandler CommandHandlerOf(int code);
  static ZEvtHandler EventHandlerOf(int code);
};

// Registers the E1 family's classes with the device kinds.
void RegisterE1DeviceKinds();
