// Channel of a "CCS Aberto" link: media only, its signalling travels
// outside it. The voice path opens at start-up and on every release.
#pragma once

#include "ZMixerChannel.h"

// Overrides the call interface so that commands are refused and signalling events are dropped,
// leaving the inherited mixer functions as the working part.
class ZOpenCCSChannel : public ZMixerChannel {
 public:
  int GetSignaling() override { return zsigOpenCCS; }
  ZLogger* GetLogger() override;
  void GetStatus(Q9R_CHANNEL_STATUS* status) override;
  void StartUp() override;
  Q9R_EVENT* OnRelease(uint8_t*) override;
  // Call commands report zsNotAvailable to the caller instead of silently succeeding.
  int Seize(const uint8_t*) override { return zsNotAvailable; }
  int SyncSeize(const uint8_t*) override { return zsNotAvailable; }
  int MakeCall(ZMakeCallParams*) override { return zsNotAvailable; }
  int Connect() override { return zsNotAvailable; }
  int Disconnect() override { return zsNotAvailable; }
  int Flash() override { return zsNotAvailable; }
  // The message buffer is left untouched and the returned value is 0.
  uint8_t BuildSeize(const uint8_t*, uint8_t*) override { return 0; }
  // A null result means the handler has no event to hand on.
  Q9R_EVENT* OnSeizureStart(uint8_t*) override { return nullptr; }
  Q9R_EVENT* OnSeizure(uint8_t*) override { return nullptr; }
  Q9R_EVENT* OnDisconnect(uint8_t*) override { return nullptr; }
  Q9R_EVENT* OnSeizeResult(uint8_t*) override { return nullptr; }
  Q9R_EVENT* OnConnect() override { return nullptr; }
  Q9R_EVENT* OnPulseDetected(uint8_t*) override { return nullptr; }
  void OnNewCall(int) override {}
  void ResetCallProgress() override {}
  void OnDtmfDetected(char) override {}
  bool IsCallProgressDependent(int) override { return false; }
  // Calls the ZChannel version by name, bypassing whatever the mixer class would do when a partner
  // is set.
  int SetForwardChannel(ZChannel* partner) override { return ZChannel::SetForwardChannel(partner); }

  virtual void OnCadenceRecognized(Q9R_EVENT*) {}
};
