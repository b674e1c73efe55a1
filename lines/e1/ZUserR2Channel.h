// Channel of a "CAS DTMF" / "R2 DTMF" link: the firmware runs the R2 line
// signalling as for R2 Digital, the address travels as DTMF. The host
// collects the caller's digits until the link's digit count, a time-out or
// CM_END_OF_NUMBER, and dials the destination once a seizure is
// acknowledged.
#pragma once

#include <stdint.h>

#include "ZE1Channel.h"

class ZUserR2Channel : public ZE1Channel {
 public:
  static const int kMaxDigits = 20;

  ZUserR2Channel();

  // ZChannel / ZMixerChannel / ZE1Channel.
  int GetSignaling() override { return zsigUserR2Digital; }
  ZLogger* GetLogger() override;
  uint8_t BuildSeize(const uint8_t* params, uint8_t* message) override;
  int MakeCall(ZMakeCallParams* params) override;
  Q9R_EVENT* OnSeizeResult(uint8_t* message) override;
  void OnCallProgressEvent(Q9R_EVENT* event) override;
  Q9R_EVENT* OnSeizureStart(uint8_t* message) override;
  Q9R_EVENT* OnSeizure(uint8_t*) override { return nullptr; }
  void OnDtmfDetected(char digit) override;
  void TickTimer() override;
  int EndOfNumber() override;
  int PreConnect() override { return SendShort(6); }
  int Connect() override;
  Q9R_EVENT* OnConnect() override;
  Q9R_EVENT* OnDisconnect(uint8_t* message) override;
  int Disconnect() override;
  Q9R_EVENT* OnRelease(uint8_t* message) override;
  int SendFail(int code) override;

 private:
  // Sends the 2-byte message {code, channel + 1}.
  int SendShort(uint8_t code);
  // The new-call event of the digits received so far; the call counts as
  // reported.
  Q9R_EVENT* OnNewCallEvent();
  // Dials the destination of a pending make-call.
  void DialPending();
  int ExpectedDigits();

  // Under mLock.
  char mDigits[kMaxDigits + 1];
  int mCount;
  bool mCollecting;
  bool mReported;
  bool mMakeCallPending;
  char mDestination[kMaxDigits + 1];
  uint32_t mLastDigitTick;
};
