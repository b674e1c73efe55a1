// The analog FXS boards: built like an E1 board whose internal links carry
// open-CAS line signalling, 15 extension lines per link (line n is DSP
// channel n below 15 and n + 15 from 15 on). ZFXSDevice (type 9) may carry
// VoIP channels behind its lines; ZFXSHvxDevice (type 10) is the Hvx
// edition.
#pragma once

#include <stdint.h>

#include "ZE1Device.h"

class ZFXSChannel;

class ZFXSDevice : public ZE1Device {
 public:
  static const int kLinkLines = 15;

  ZFXSDevice();
  ~ZFXSDevice() override;

  void InitializeCallbacks() override;
  const char* GetDeviceFileName() override { return "zfxs825.dat"; }
  void InitializeChannels() override;
  std::string GetConfigFileName() override;
  void SetBridge(ZBridge* bridge) override;
  void SendConfig() override;
  bool PrepareEvent(int&, Q9R_EVENT*) override { return true; }
  int ProcessEvent(int dsp, uint8_t* message, int mode, int left) override;
  void GetStreamMapping(int* first, int* last) override;
  void SendEchoConfig() override;
  ZSignaling GetChannelSignaling(int channel) override;
  const char* GetDspBFileName() override { return "zfxs82v.zfw"; }

  static int TranslateChannelNumberFromDsp(int m);
  static int TranslateChannelNumberToDsp(int n);

  // Board-file keys of the lines: ring cadence, flash validation and
  // threshold, and the channels' resources (shared with the E1 Hvx board
  // that carries FXS lines).
  // Returns the flash threshold in use.
  static int ConfigureLines(ZE1Device* device, Q9RConfigReader* reader, uint32_t cadence[4], const char* warning);

 protected:
  // The commands the Hvx edition leaves without handler.
  virtual bool Unattached(int) { return false; }

  int mInternalLinks;
  int mLineChannels;
  uint32_t mRingCadence[4];
};

class ZFXSHvxDevice : public ZFXSDevice {
 public:
  ZFXSHvxDevice();
  ~ZFXSHvxDevice() override;

  const char* GetDeviceFileName() override { return "zfxs825hvx.dat"; }
  void SendFirmware() override;
  const char* GetDspBFileName() override { return "zfxs82.zfw"; }

 protected:
  bool Unattached(int code) override;
};
