// Base of every board device with DSP media resources: the audio block
// exchange with the audio DSP, the board's mixers, the common DSP
// parameters of the board file, the routing of audio- and mixer-scope
// commands, and the immediate tone analysis for call progress.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>

#include "ZDevice.h"

class ZAudioManager;
class ZMixer;
class ZMixerChannel;

class ZMixerDevice : public ZDevice {
 public:
  static const int kMaxAudioBlocks = 16;
  static const int kUnderrunHoldOff = 64;
  static const uint16_t kEndOfTable = 0xFFFF;
  // Added to every block address the DSP reports.
  static const int kBlockAddressBase = 0x4000;
  // Firmware codes of the messages and events handled here.
  enum {
    kMsgDetection = 0x31,
    kMsgValidation = 0x33,
    kMsgDtmfTimes = 0x34,
    kMsgDialTone = 0x37,
    kMsgLevels = 0x3D,
    kMsgBeepGain = 0x4B,
    kMsgAgcGain = 0x52,
    kMsgStartE1 = 0x4C,
    kMsgStartOther = 0x24,
    kEvtBlockAddress = 0xC7,
    kEvtUnderrun = 206,
  };

  ZMixerDevice();
  ~ZMixerDevice() override;

  // ZDevice.
  void InitializeObjects() override;
  void ReleaseObjects() override;
  void ConfigCommon(ZConfigReader* reader) override;
  void SetBridge(ZBridge* bridge) override;
  void TimerEvent() override;
  void StartOperation() override;
  void SendConfig() override;
  int SendCommand(Q9R_COMMAND* command) override;
  int ProcessEvent(int dsp, uint8_t* message, int mode, int left) override;
  void UpdateAudioBuffer() override;
  void SetAudioListeners(ZAudioListener tx, ZAudioListener rx) override;
  virtual ZMixer* GetMixer(int index);

  // Added by the media devices.
  virtual bool IsVoIPStreamer(int channel);
  // First and last channel index of the device's audio streams.
  virtual void GetStreamMapping(int* first, int* last) = 0;
  virtual void ConfigBeep(ZConfigReader* reader);
  virtual int GetAudioStatus(int channel);

  // 0xC7: one block address (board byte order already converted).
  void StoreAudioBufferAdress(uint16_t address);
  void SetFaxActivation(int channel, bool on);
  static Q9R_EVENT* EvtBufferUnderrun(void* device, unsigned char* message, Q9R_CMD_DEF* def);

  ZMixerChannel* GetMixerChannel(int index);
  ZAudioManager* GetAudioManager() { return mAudioManager.get(); }
  int GetAudioBufferSize() const { return mAudioBufferSize; }
  int GetAudioChannelCount() const { return mAudioChannelCount; }
  int GetAudioBlockSize() const { return mAudioBlockSize; }
  // Whether drained audio blocks may be written back to the board.
  bool WritesAudioBack() const { return !mNoWriteBack; }
  int GetMixerCount() const { return mMixerCount; }
  int GetMixerCapacity() const { return mMixerCapacity; }
  int GetMixerAddressableCount() const { return mMixerAddressable; }
  int GetBaseChannelCount() const { return mBaseChannelCount; }
  int GetH100ChannelCount() override { return mH100ChannelCount; }
  bool HasVoIPChannels() const { return mVoIPCapable; }
  int GetFirstVoIPChannel() const { return mFirstVoIPChannel; }
  int GetDeviceModel() const { return mDeviceModel; }
  uint8_t GetBeepTone() const { return mBeepTone; }
  uint16_t GetBeepDuration() const { return mBeepDuration; }
  int GetMixerDsp() const { return mAudioDsp; }
  // The echo canceller messages go to the audio DSP.
  int GetEchoDsp() const { return mAudioDsp; }
  bool IsConfigSent() const { return mConfigSent.load(); }
  // The audio block address table as the DSP reported it.
  int GetAddressCount() const { return mAddressCount; }
  bool IsTableComplete() const { return mTableComplete.load(); }
  uint16_t GetBlockAddress(int i) const { return i >= 0 && i < mAddressCount ? mBlockAddress[i] : 0; }
  // Channels that generate DTMF by themselves (USB GSM): no mixer check.
  virtual bool IsSelfDtmf(int) { return false; }

 protected:
  // Binds the handlers every media board shares (channel features, mixer
  // commands, tone, pulse, beep, flash and underrun events); boards call it
  // from InitializeCallbacks. Only codes whose table entry has the
  // handler's scope are bound.
  void InitMixerCallbacks();

  int mAudioBufferSize;
  int mAudioChannelCount;
  int mAudioBlockSize;
  std::unique_ptr<uint8_t[]> mAudioBlock;
  std::unique_ptr<ZAudioManager> mAudioManager;
  int mMixerCount;
  int mMixerCapacity;
  ZMixer** mMixers;
  int mMixerAddressable;
  int mBaseChannelCount;
  int mH100ChannelCount;
  uint16_t mBlockAddress[kMaxAudioBlocks];
  int mAddressCount;
  std::atomic<bool> mTableComplete;
  std::atomic<bool> mAudioFailed;  // refused address table: audio stays stopped
  int mCurrentBlock;
  int mLastDspBlock;
  std::atomic<int> mUnderrunHoldOff;
  bool mNoWriteBack;
  // The application's listeners, also for an audio manager made later.
  std::atomic<ZAudioListener> mTxListener{nullptr};
  std::atomic<ZAudioListener> mRxListener{nullptr};
  bool mIndexWarned;
  uint8_t mBeepTone;
  uint16_t mBeepDuration;
  std::atomic<bool> mConfigSent;
};
