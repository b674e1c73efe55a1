// Base of every line channel with DSP media features: DTMF suppression,
// tone and audio events, call progress, pulse detection, echo canceller,
// AGC, call answer analysis, the cadence generator and the listening mode;
// the features switched on at connection; the tone, DTMF and pulse events.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>

#include "ZCallProgress.h"
#include "ZChannel.h"

class ZCallAnalyzer;
class ZConfigReader;
class ZFaxModem;
class ZMixerDevice;

// Call phase of the line kinds.
enum ZCallPhase { zcpNone = 0, zcpSeizing = 1, zcpDialled = 2, zcpConnected = 3 };

class ZMixerChannel : public ZChannel {
 public:
  static const int kMaxCadenceTimes = 16;
  static const int kMaxCadenceMs = 10000;
  static const int kPulseEnableDelayMs = 500;
  static const uint8_t kDetectTones = 0x02;
  static const uint8_t kDetectPulses = 0x04;
  // Source code the listening mode gives the channel: no-delay channel.
  static const int kListenSourceCode = 10;
  enum {
    kMsgSuppression = 0x36,
    kMsgDetection = 0x31,
    kMsgAgc = 0x3B,
    kMsgEcho = 0x43,
    kMsgMixer = 0x3F,
  };

  explicit ZMixerChannel(int analyzers = 1);
  ~ZMixerChannel() override;

  // ZChannel.
  void OnNewCall(int status) override;
  int GetAutoEnableFeatures() override { return mAutoFeatures.load(); }
  void GetStatus(Q9R_CHANNEL_STATUS* status) override;
  int GetAudioStatus() override { return mAudioStatus.load(); }
  void* GetFaxModem() override;
  void StartUp() override;
  int SendDtmf(char digit) override;
  int SetForwardChannel(ZChannel* partner) override;
  int ClearForwardChannel() override;
  Q9R_EVENT* OnDisconnect(uint8_t* message) override;
  Q9R_EVENT* OnRelease(uint8_t* message) override;
  Q9R_EVENT* OnToneDetected(uint8_t* message) override;
  Q9R_EVENT* OnPulseDetected(uint8_t* message) override;
  Q9R_EVENT* OnDtmfSent() override;
  Q9R_EVENT* OnFail(uint8_t* message) override;
  Q9R_EVENT* OnConnect() override;
  void TickTimer() override;

  // Added by the mixer channel.
  virtual int Flash() { return zsNotAvailable; }
  virtual void ResetCallProgress();
  virtual void OnDtmfDetected(char digit) = 0;

  void OnNewCall(int status, int callRef);
  Q9R_EVENT* OnRelease(uint8_t* message, int callRef);
  void OnFlashSent() {}

  // Board-file options of the channel's link section.
  void SetChannelResources(ZConfigReader* reader);
  void SetAutoEnableFeature(int features, bool on);
  void EnableAutoFeatures();
  void DisableAutoFeatures();
  void DisableInternalPulseDetection();
  int RawActivateEchoCanceller(bool on);
  int EnableCallProgress(bool on);
  int EnableCallAnswerInfo(bool on);
  void ConnectAnalyzer(int status, int callRef);
  void StartAnalyzer(int status, int callRef);
  void StopAnalyzer(int status, int callRef);
  void DeactivateFax();

  // Command handlers (channel, command, definition).
  static int CmdDtmfSuppression(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdAudioEvents(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdCallProgress(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdFlash(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdPulseDetection(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdEchoCanceller(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdAutoGainControl(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdAutoGainControlPlayer(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdCallAnswerInfo(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdStartFaxTx(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdCancelFaxTx(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdAddFaxFile(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdAddFaxPageBreak(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdStartFaxRx(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdCancelFaxRx(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdCadence(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  // Listening mode (code 163).
  static int CmdSetInputMode(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  // DSP event 203.
  static Q9R_EVENT* EvtEndOfFlash(void* channel, unsigned char* message, Q9R_CMD_DEF* def);

  ZMixerDevice* GetMixerDevice() const;
  ZCallProgress& GetCallProgress() { return mCallProgress; }
  uint8_t GetDetectionFlags() const { return mDetection.load(); }
  int GetCallPhase() const { return mCallPhase.load(); }
  // Line kinds set the call phase; call progress's dial stage follows it.
  void SetCallPhase(int phase) {
    mCallPhase.store(phase);
    mCallProgress.SetDialStage(phase);
  }
  bool IsCadenceActive();
  bool CadenceEventsEnabled() const { return mCadenceEvents; }
  ZCallAnalyzer* GetAnalyzer(int index);
  bool GetAutoDoubleAnswer() const { return mAutoDoubleAnswer; }
  bool GetDropCollectCalls() const { return mDropCollectCalls; }
  bool GetAutoBlockCollectCall() const { return mAutoBlockCollectCall; }
  int GetBlockCollectCallResponse() const { return mBlockCollectCallResponse; }
  int GetSeizeTimeout() const { return mSeizeTimeout; }

 protected:
  // Sends a message to the mixer DSP; the send result.
  int SendMixerMessage(const uint8_t* bytes, int size);
  int SendDetectionFlags();
  void StartCadence();
  static void CadenceTimerCallback(void* context);
  void RemoveFeatures(int bits) { mEnabledFeatures &= ~bits; }

  ZCallProgress mCallProgress;
  std::atomic<int> mAutoFeatures;
  std::atomic<uint8_t> mDetection;
  std::atomic<int> mAudioStatus;
  std::atomic<int> mSavedAudioStatus;
  int mAnalyzerCount;
  // Created by the API's thread while the clock and dispatch threads use
  // them.
  std::unique_ptr<std::atomic<ZCallAnalyzer*>[]> mAnalyzers;
  std::atomic<unsigned> mPulseEnableTime;
  std::atomic<bool> mPulseEnablePending;
  bool mCadenceEvents;
  std::atomic<int> mCallPhase;
  bool mAutoDoubleAnswer;
  bool mDropCollectCalls;
  bool mAutoBlockCollectCall;
  int mBlockCollectCallResponse;
  std::unique_ptr<ZFaxModem> mFaxModem;

  // Cadence generator; mCadenceMutex guards it, never across the timer
  // service's calls (its callbacks run under the service's mutex).
  void* mCadenceMutex;
  int mCadenceTimes[kMaxCadenceTimes];
  int mCadenceCount;
  int mCadenceIndex;
  int mCadenceTrack;
  unsigned long long mCadenceTimer;
  bool mCadenceActive;
  bool mCadenceFired = false;  // the first timer fired before its id was kept
  unsigned mCadenceRun;
};
