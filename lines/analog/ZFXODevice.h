// The analog FXO boards: a single-DSP board whose line interfaces sit on
// daughter cards of four channels (ZFXODevice, type 1), the same board
// with VoIP channels behind its lines (ZFXOVoIPDevice, type 5), and the
// reader of their board file (ZFXOConfig).
#pragma once

#include <stdint.h>

#include <atomic>

#include "Q9RConfigReader.h"
#include "ZMixerDevice.h"

class ZFXOChannel;

class ZFXODevice : public ZMixerDevice {
 public:
  static const int kMonitorRecord = 513;

  ZFXODevice();
  ~ZFXODevice() override;

  // ZDevice / ZMixerDevice.
  void InitializeObjects() override;
  void ReleaseObjects() override;
  void InitializeCallbacks() override;
  const char* GetDeviceFileName() override;
  void InitializeChannels() override;
  ZChannel* GetChannel(int index) override;
  void SetBridge(ZBridge* bridge) override;
  void LedEvent() override;
  void StartOperation() override;
  void SendFirmware() override;
  void SendConfig() override;
  int SendCommand(Q9R_COMMAND* command) override;
  int ProcessEvent(int dsp, uint8_t* message, int mode, int left) override;
  void RealignBuffer(void* data, int bytes, ZAlignMode mode) override;
  void GetStreamMapping(int* first, int* last) override;

  int GetSubModel() const { return mSubModel.load(); }
  void SetSubModel(int model) { mSubModel.store(model); }
  int GetFlashTime() const { return mFlashTime.load(); }
  int GetRingsForNotification() const { return mRingsForNotification.load(); }
  bool ReportsDisconnectOnReversal() const { return mDisconnectOnReversal.load(); }
  void SetRingsForNotification(int n) { mRingsForNotification.store(n); }
  void SetFlashTime(int ms) { mFlashTime.store(ms); }
  void CountEnabledChannel() { ++mEnabledChannels; }
  // Channels that are analog lines.
  int GetLineChannelCount() const { return mLineChannels; }

  static Q9R_EVENT* EvtIdDaughterCard(void* device, unsigned char* message, Q9R_CMD_DEF* def);

 protected:
  // The board-file steps both kinds share; lines: the analog channels.
  void ConfigureLines(Q9RConfigReader* reader, int lines, bool echo);
  void BindHandlers();
  ZFXOChannel* LineChannel(int index);

  ZChannel** mChannelArray;
  int mLineChannels;
  std::atomic<int> mSubModel;
  std::atomic<int> mFlashTime;
  std::atomic<int> mRingsForNotification;
  std::atomic<bool> mDisconnectOnReversal;
  uint8_t mMonitorBuffer[kMonitorRecord];  // per device: filled on its dispatch thread
};

class ZFXOVoIPDevice : public ZFXODevice {
 public:
  ZFXOVoIPDevice();
  ~ZFXOVoIPDevice() override;

  void ReleaseObjects() override;
  void InitializeCallbacks() override;
  const char* GetDeviceFileName() override { return "zfxov264.dat"; }
  bool HasEchoCanceller() override;
  void InitializeChannels() override;
  void SetBridge(ZBridge* bridge) override;
  void SendFirmware() override;
  void SendConfig() override;
};

class ZFXOConfig : public Q9RConfigReader {
 public:
  // Loads the board file and applies the device-wide keys.
  void Send(ZFXODevice* device, ZChannel** channels);
};

void RegisterAnalogDeviceKinds();
