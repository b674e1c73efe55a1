// The GSM boards: the PCI board of four modems with eight VoIP channels
// behind them (ZGsmDevice, type 11) and its Hvx edition (ZGsmHvxDevice,
// type 12), the USB board of one modem and one VoIP channel
// (ZGsmUSBDevice, type 14) and its Hvx edition (ZGsmUSBHvxDevice, type
// 15), and the reader of their board file (ZGsmConfig).
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>

#include "Q9RConfigReader.h"
#include "ZGsmChannel.h"
#include "ZH100.h"
#include "ZMixerDevice.h"

class ZGsmConfig : public Q9RConfigReader {
 public:
  // Storage: ZH100::GsmCTbusActive.
  static bool& CTbusActive;
  // Writes the modem settings into every GSM channel and the device's
  // CT-bus role.
  void Send(ZDevice* device, ZChannel** channels, int count);
};

// What both bus kinds share: the channel array and its release.
class ZGsmDeviceBase : public ZMixerDevice, public ZGsmBoard {
 public:
  static const int kMonitorRecord = 513;

  ZGsmDeviceBase();
  ~ZGsmDeviceBase() override;

  ZChannel* GetChannel(int index) override;
  void InitializeChannels() override;
  void ReleaseObjects() override;
  void RealignBuffer(void* data, int bytes, ZAlignMode mode) override;
  void GetStreamMapping(int* first, int* last) override;
  bool GetGsmChannelStatus(int channel, Q9R_GSM_CHANNEL_STATUS* status) override;
  void CountEnabledChannel() override { ++mEnabledChannels; }

  ZGsmChannel* GsmChannel(int index);
  int GetLineChannelCount() const { return mLineChannels; }

 protected:
  // Binds the command and event tables; hvx leaves out play, record and
  // the CT-bus commands.
  void BindHandlers(bool usb, bool hvx);
  // The board file: loads it and writes it into the modems.
  void LoadConfig(ZGsmConfig* reader);
  // Line channels, the VoIP channels behind them (counted as enabled) and
  // the H.100 channels of a VoIP-capable kind; the capacity word.
  void SetChannels(int lines, int voip, int h100);
  // The monitor record of one event (length byte, then the message).
  void MonitorEvent(uint8_t length, const uint8_t* message, int bytes);
  // The SIM holders of each GSM channel.
  virtual int SimHolders() const = 0;

  ZChannel** mChannelArray;
  int mLineChannels;
  uint8_t mMonitorBuffer[kMonitorRecord];  // per device: filled on its dispatch thread
};

class ZGsmDevice : public ZGsmDeviceBase {
 public:
  static const uint32_t kPollMs = 500;

  ZGsmDevice();
  ~ZGsmDevice() override;

  virtual const char* GetDspAFileName() { return "zgsm.zfw"; }

  void InitializeCallbacks() override;
  const char* GetDeviceFileName() override { return "zgsm.dat"; }
  void* GetH100() override { return &mH100; }
  void SetBridge(ZBridge* bridge) override;
  void LedEvent() override;
  void TimerEvent() override;
  void StartOperation() override;
  void SendFirmware() override;
  void SendConfig() override;
  int SendRawCommand(unsigned char dsp, const void* data, unsigned char size) override;
  int ProcessEvent(int dsp, uint8_t* message, int mode, int left) override;
  void ReleaseObjects() override;

  int GetSubModel() const { return mDeviceModel; }
  ZH100& H100() { return mH100; }

  static Q9R_EVENT* EvtReferenceFail(void* device, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* CtBusStatus(void* device, unsigned char* message, Q9R_CMD_DEF* def);

 protected:
  int SimHolders() const override { return mDeviceModel == 1 ? 2 : 1; }

  ZH100 mH100;
  std::atomic<uint32_t> mNextPoll;
};

class ZGsmHvxDevice : public ZGsmDevice {
 public:
  ZGsmHvxDevice();
  ~ZGsmHvxDevice() override;

  void InitializeCallbacks() override;
  const char* GetDeviceFileName() override { return "zgsmhvx.dat"; }
  void SetBridge(ZBridge* bridge) override;
  const char* GetDspAFileName() override { return "zgsmhvx.zfw"; }
};

class ZGsmUSBDevice : public ZGsmDeviceBase {
 public:
  static const int kFrame = 512;
  static const int kHeader = 8;

  ZGsmUSBDevice();
  ~ZGsmUSBDevice() override;

  virtual const char* GetFirmwareName() { return "zgsmusb.zfw"; }

  void InitializeCallbacks() override;
  const char* GetDeviceFileName() override { return "zgsmusb.dat"; }
  void SetBridge(ZBridge* bridge) override;
  void LedEvent() override {}
  void StartOperation() override;
  void SendFirmware() override;
  void SendConfig() override;
  int ProcessEvent(int dsp, uint8_t* message, int mode, int left) override;
  bool SelfClocked() override { return true; }
  void KillDeviceNotify() override;
  void UpdateAudioBuffer() override;

  // The audio exchange against a transport (the USB bridge in service).
  struct Transport {
    virtual ~Transport() {}
    virtual int Write(const void* data, int bytes) = 0;
    virtual int Read(void* data, int bytes) = 0;
  };
  void ExchangeAudio(Transport& transport);
  int GetUnderrunHoldOff() const { return mUnderrunHoldOff.load(); }

 protected:
  int SimHolders() const override { return 4; }
  void Warn(const char* format, int value);

  uint8_t mFrame[kFrame];
};

class ZGsmUSBHvxDevice : public ZGsmUSBDevice {
 public:
  ZGsmUSBHvxDevice();
  ~ZGsmUSBHvxDevice() override;

  void InitializeCallbacks() override;
  const char* GetDeviceFileName() override { return "zgsmusbhvx.dat"; }
  void SetBridge(ZBridge* bridge) override;
  const char* GetFirmwareName() override { return "zgsmusbhvx.zfw"; }
};

void RegisterGsmDeviceKinds();
