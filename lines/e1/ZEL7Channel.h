// Channel of a "CAS EL7" link: the host runs the call on the received
// ABCD patterns (ZEL7Fsm), dials by DTMF and follows the outgoing call
// with call progress.
#pragma once

#include <stdint.h>

#include "ZCasFsm.h"

class ZEL7Channel;

class ZEL7Fsm : public ZCasFsm {
 public:
  enum Input : uint8_t {
    Abcd0001, Abcd0100, Abcd0011, Abcd0010, Abcd0111, Abcd0101, AbcdInvalid, TOSeizeConfirm, TOFlash, OnDtmfSent,
    OnFail, OnLinkRelease, CPConnect, CmSeize, CmConnect, CmDisconnect, CmFlash, CmBlock, CmUnblock, CmReset
  };
  enum State : uint8_t {
    OnHook, InternalRing, ExternalRing, OffHook, Dialing, Connected, Flashing, RemoteBlock, LocalBlock, BothBlock, Fail
  };
  static const int kStates = 11;
  static const uint8_t* const kStateStrings[kStates];
  static const uint8_t kDefaults[];

  explicit ZEL7Fsm(ZEL7Channel* channel);
};

class ZEL7Channel : public ZCasFsmChannel {
 public:
  ZEL7Channel();

  int GetSignaling() override { return zsigCAS_EL7; }
  ZLogger* GetLogger() override;
  bool IsCallProgressDependent(int kind) override { return kind == 2; }
  void TickTimer() override;
  void Act(uint8_t routine) override;
  bool Holds(uint8_t check) override;

 protected:
  uint8_t PatternInput(uint8_t pattern) override;
  void Configure() override;

 private:
  void SetRemoteLocked(bool on);

  std::atomic<uint32_t> mFlashTime;  // set at start-up, read by the tick
  // The remote block counts as not failed for the idle pattern that ends
  // it. Under mLock.
  bool mRemoteLocked;
};
