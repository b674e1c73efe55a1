// One FXS extension line: rings the telephone through CAS line bits (1
// ring on, 9 off), sees its hook state (received 1 off-hook, 9 on-hook),
// recognises flashes and reports calls from the extension.
// ZFXSRingThread plays the ring cadence of every ringing line.
#pragma once

#include <stdint.h>

#include <atomic>

#include "ZCASChannel.h"

class ZDeviceList;

class ZFXSChannel : public ZCASChannel {
 public:
  enum { kOnHook = 0, kOffHook = 1, kRinging = 2, kFail = 3 };
  static const uint8_t kLineOffHook = 1;
  static const uint8_t kLineOnHook = 9;
  static const uint32_t kMaxRingOn = 2000;

  ZFXSChannel();
  ~ZFXSChannel() override;

  ZLogger* GetLogger() override;
  int GetSignaling() override { return zsigAnalogTerminal; }
  void GetStatus(Q9R_CHANNEL_STATUS* status) override;
  int MakeCall(ZMakeCallParams* params) override;
  int Disconnect() override;
  int RingBack(ZRingBackParams*) override { return zsNotAvailable; }
  int PreConnect() override { return zsNotAvailable; }
  Q9R_EVENT* OnSeizureStart(uint8_t* message) override;
  Q9R_EVENT* OnRelease(uint8_t* message) override;
  Q9R_EVENT* OnFail(uint8_t* message) override;
  Q9R_EVENT* OnConnect() override;
  bool IsCallProgressDependent(int) override { return false; }
  int GetE1TimeSlot() override;
  void EnableAudio() override;
  void StartUpDelayed() override;
  Q9R_EVENT* OnLineReceived(uint8_t pattern) override;
  void OnCASPulseDetected(uint8_t longBits, uint8_t shortBits) override;

  void SetRingDefault(const uint32_t times[4]);
  void SetFlashDefault(int validation, int threshold);
  int GetHookState();
  // One pass of the ring thread over this line at tick now; *ringing is
  // its device's count of lines holding a ring slot. True while it rings.
  bool RingStep(uint32_t now, uint32_t answerMs, int* ringing);

  static ZLogger* Logger();

 private:
  int ValidateRingTimes(ZMakeCallParams* params);
  Q9R_EVENT* OnChannelRelease();
  Q9R_EVENT* OnChannelFail();
  void OnLineSignalFail();
  void OnFlash();
  bool OnFxsDevice();
  void Step(uint32_t now, uint32_t answerMs, int* ringing);

  // Under mLock.
  int mHook;
  uint32_t mRingTimes[4];
  uint32_t mDefault[4];
  int mSteps;
  int mStep;
  uint32_t mStepStart;
  uint32_t mRingStart;
  bool mHoldsSlot;
  int mFlashValidation;
  int mFlashThreshold;
  bool mReleased;
  bool mNoAnswer = false;  // the step ended an unanswered ring
};

class ZFXSRingThread {
 public:
  virtual ~ZFXSRingThread() {}
  static const int kMaxRinging = 5;
  static const uint32_t kPassMs = 50;
  static std::atomic<bool> Terminated;
  // The thread body; arg: the device list. While no line rings it sleeps
  // until Wake.
  static void* RingingThread(void* list);
  // A line started ringing, or the thread is to end.
  static void Wake();
  // One pass over every FXS line of the list; counters: one per device
  // position (at least the list's count). True while a line rings.
  static bool Pass(ZDeviceList* list, int* counters, int count, uint32_t now);
};
