// Channel of an "R2 Aberto" link: the application drives R2 itself (line
// bits, MFC signals), as on open CAS. For an incoming leg paired with an
// outgoing leg (CM_SET_FORWARD_CHANNEL) the host also copies the line bits
// between the legs, follows the register exchange to report the new call,
// connects the voice paths and switches MFC detection; relaying the MFC
// signals stays with the application.
#pragma once

#include <stdint.h>

#include <atomic>

#include "ZCASChannel.h"

// Register state of a paired incoming leg.
enum ZMfcStates {
  zmfcDnis = 0,       // B-number digits expected
  zmfcAni = 1,        // A-number digits
  zmfcCategA1 = 2,    // category before the A-number
  zmfcCategA2 = 3,    // category after the address
  zmfcCondB = 4,      // line condition expected
  zmfcEncerrada = 5,  // register exchange over
};

class ZOpenR2Channel : public ZCASChannel {
 public:
  static const char MfcStateNames[6][30];

  ZOpenR2Channel();

  // ZChannel / ZMixerChannel / ZE1Channel / ZCASChannel.
  int GetSignaling() override { return zsigOpenR2; }
  ZLogger* GetLogger() override;
  void StartUp() override;
  void StartUpDelayed() override;
  void ResetCall() override;
  void OnNewCall(int status) override;
  Q9R_EVENT* OnRelease(uint8_t* message) override;
  Q9R_EVENT* OnFail(uint8_t* message) override;
  Q9R_EVENT* OnLineReceived(uint8_t pattern) override;
  Q9R_EVENT* OnMfcReceived(int signal) override;

  void SetMfcState(int state);
  int GetMfcState() const { return mMfcState.load(); }
  void OnSetCategB(int category);
  void InternalOnConnect();
  using ZE1Channel::OnDisconnect;
  // EV_DISCONNECT queued for this leg.
  void OnDisconnect();
  // CM_MIXER on both legs, each taking the other's channel; legs of two
  // devices are left to the application.
  void ConnectMixers(ZOpenR2Channel* other);

 private:
  ZOpenR2Channel* Forward() const;
  ZOpenR2Channel* Reverse() const;
  void SetMfcDetection(uint8_t mode);
  // Free once both directions' AB are "10" (the release of a call).
  void CheckRelease();
  // The register state moves from `from` to `to` when it is `from`.
  bool MoveMfcState(int from, int to);

  std::atomic<int> mMfcState;
  std::atomic<int> mPairState;  // 0 idle, 1 outgoing waiting for the acknowledgement, 2 connected
  std::atomic<int> mCategory;
  std::atomic<int> mCategoryB;
};
