// Channel of an "E1 LC" link: idle, seizure/answer and blocking patterns
// run by ZE1LCFsm, DTMF dialling and call progress for the outgoing call,
// optional confirmation of the far end's clear by the application.
#pragma once

#include <stdint.h>

#include "ZCasFsm.h"

class ZE1LCChannel;

class ZE1LCFsm : public ZCasFsm {
 public:
  enum Input : uint8_t {
    Ab00, Ab01, Ab11, AbInvalid, TOFlash, OnFail, OnLinkRelease, CPSeizeSuccess, CPCallSuccess, CPCallFail, CmSeize,
    CmConnect, CmDisconnect, CmFlash, CmBlock, CmUnblock, CmReset
  };
  enum State : uint8_t {
    Idle, Ring, Seizure, Dialing, RingIntern, Connected, Flashing, ClearingIn, ClearingOut, RemoteBlock, LocalBlock,
    BothBlock, Fail
  };
  static const int kStates = 13;
  static const uint8_t* const kStateStrings[kStates];
  static const uint8_t kDefaults[];

  explicit ZE1LCFsm(ZE1LCChannel* channel);
};

class ZE1LCChannel : public ZCasFsmChannel {
 public:
  ZE1LCChannel();

  int GetSignaling() override { return zsigE1LC; }
  ZLogger* GetLogger() override;
  void TickTimer() override;
  int Flash() override;
  void GetStatus(Q9R_CHANNEL_STATUS* status) override;
  void OnCallProgressEvent(Q9R_EVENT* event) override;
  void Act(uint8_t routine) override;
  bool Holds(uint8_t check) override;

 protected:
  uint8_t PatternInput(uint8_t pattern) override;
  void Configure() override;

 private:
  // Set at start-up, read by the tick and the machine.
  std::atomic<uint32_t> mFlashTime;
  std::atomic<bool> mDisconnectConfirm;
};
