// One analog channel of an FXO board. A line interface (daughter type 15)
// is seized and dialled by the host, counts ring groups, collects the
// caller id sent as DTMF and follows polarity and line state; a
// high-impedance interface (type 6) listens in parallel to a line and
// reports its off-hook, on-hook, flash and ring bursts.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>

#include "ZMixerChannel.h"

class ZFXODevice;

class ZFXOChannel : public ZMixerChannel {
 public:
  static const int kDaughterHighImpedance = 6;
  static const int kDaughterLine = 15;
  static const int kMaxCallerDigits = 21;
  static const uint32_t kRingGroupMs = 1200;
  static const uint32_t kCallerIdMs = 1000;
  static const uint32_t kRingLostMs = 10000;
  static const uint32_t kPulseHoldOffMs = 5000;
  static const uint32_t kStartUpIgnoreMs = 2000;

  ZFXOChannel();
  ~ZFXOChannel() override;

  // ZChannel / ZMixerChannel.
  uint8_t BuildSeize(const uint8_t* params, uint8_t* message) override;
  ZLogger* GetLogger() override;
  int GetSignaling() override;
  void GetStatus(Q9R_CHANNEL_STATUS* status) override;
  void StartUp() override;
  int Connect() override;
  int MakeCall(ZMakeCallParams* params) override;
  int Disconnect() override;
  Q9R_EVENT* OnSeizure(uint8_t* message) override;
  Q9R_EVENT* OnRelease(uint8_t* message) override;
  Q9R_EVENT* OnToneDetected(uint8_t* message) override;
  Q9R_EVENT* OnPulseDetected(uint8_t* message) override;
  void OnCallProgressEvent(Q9R_EVENT* event) override;
  bool IsCallProgressDependent(int) override { return true; }
  void TickTimer() override;
  int Flash() override;
  void OnDtmfDetected(char digit) override;

  void SetDaughterType(int type);
  int GetDaughterType();
  // Once: the channel becomes active and counts as enabled.
  void Activate();
  bool IsActive();
  // Board file FlashValidationTime: longest release that is a flash.
  void SetFlashValidation(int ms);

  static int DtmfToDecimal(char digit);
  static ZLogger* Logger();

  static int CmdHighImpedanceEvents(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtRing(void* channel, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtPolarityReversal(void* channel, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtPhysicalLineState(void* channel, unsigned char* message, Q9R_CMD_DEF* def);

 private:
  ZFXODevice* Fxo() const;
  int SendSignaling(const uint8_t* bytes, int size);
  Q9R_EVENT* Ring(bool started);
  Q9R_EVENT* OnRing();
  Q9R_EVENT* PolarityReversal();
  Q9R_EVENT* PhysicalLineState(bool present);
  void RingTimer();
  void TimeoutBINA();
  // Under mLock.
  void ResetBINA();
  void FinishBINA();
  // Stops the ring and caller-id timers (outside mLock).
  void StopTimers(unsigned long long ring, unsigned long long callerId);
  void ResetParams();
  // The release of the call: EV_CHANNEL_FREE and the call state cleared.
  Q9R_EVENT* Release(uint8_t* message);
  // Starts a timer whose id lands in *slot unless it was stopped first.
  void Arm(unsigned long long* slot, unsigned* armed, uint32_t ms, void (*callback)(void*));
  static void RingTimerCallback(void* context);
  static void CallerIdTimerCallback(void* context);

  std::recursive_mutex mLock;
  // Under mLock.
  bool mActive;
  int mDaughterType;
  bool mLinePresent;
  unsigned long long mRingTimer;
  unsigned mRingArmed;
  int mRingCount;
  int mRingCycle;
  bool mCallAnnounced;
  uint32_t mLastActivity;
  uint32_t mLastRing;
  uint32_t mPendingRelease;
  unsigned long long mCallerIdTimer;
  unsigned mCallerIdArmed;
  unsigned mArmSerial;
  char mDigits[kMaxCallerDigits + 1];
  int mDigitCount;
  bool mCollecting;
  char mCallerNumber[kMaxCallerDigits + 1];
  uint8_t mCallerCategory;
  std::string mNumberToDial;
  bool mDialPending;
  int mFlashValidation;
};
