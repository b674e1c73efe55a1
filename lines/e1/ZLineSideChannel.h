// Channel of a "Line Side" link: the A and B bits of an analog line, ring
// detection, pulses on the A or B bit for address signalling and answer
// supervision, call progress on for the channel's whole life
// (ZLineSideFsm).
#pragma once

#include <stdint.h>

#include "ZCasFsm.h"
#include "ZE1LSConfig.h"

class ZLineSideChannel;

class ZLineSideFsm : public ZCasFsm {
 public:
  enum Input : uint8_t {
    Ab_00, Ab_01, Ab_11, Ab_Invalid, B_Pulse, A_Pulse, OnDtmfSent, OnRelease, OnFail, TOAbandon, TOFlash, TORelease,
    CPSeizeSuccess, CPConnect, CPDisconnect, CmSeize, CmConnect, CmDisconnect, CmFlash, CmReset
  };
  enum State : uint8_t { OnHook, RingMake, RingBreak, OffHook, Dialing, Connected, Flashing, Fail };
  static const int kStates = 8;
  static const uint8_t* const kStateStrings[kStates];
  static const uint8_t kDefaults[];

  explicit ZLineSideFsm(ZLineSideChannel* channel);
};

class ZLineSideChannel : public ZCasFsmChannel {
 public:
  ZLineSideChannel();

  int GetSignaling() override { return zsigLineSide; }
  ZLogger* GetLogger() override;
  bool IsCallProgressDependent(int) override { return true; }
  void OnCASPulseDetected(uint8_t longBits, uint8_t shortBits) override;
  void TickTimer() override;
  void Act(uint8_t routine) override;
  bool Holds(uint8_t check) override;

 protected:
  uint8_t PatternInput(uint8_t pattern) override;
  void OpTrace(const char* operation) override;
  void Configure() override;

 private:
  void Ring();

  // The kind's options (defaults until start-up); read by the tick and the
  // machine.
  const ZE1LSConfig& Config() const;
  std::atomic<const ZE1LSConfig*> mConfig;
  std::atomic<int> mRings;  // ring of the announcement (NumeroRingsParaNotificao)
  // Under mLock.
  int mRingCounter;
};
