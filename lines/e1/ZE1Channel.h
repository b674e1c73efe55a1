// Base of every channel on an E1 link (one per timeslot): the timeslot in
// firmware messages, the local ring-back cadence of an alerting call, the
// call status read from the board for the R2 kinds, and the MFC, send-fail
// and end-of-number commands. ZE1InactiveChannel fills the timeslots of a
// link without signalling.
#pragma once

#include <stdint.h>

#include <atomic>
#include <mutex>

#include "ZMixerChannel.h"

struct ZLink;

class ZE1Channel : public ZMixerChannel {
 public:
  static const uint32_t kRingOnMs = 1000;
  static const uint32_t kRingOffMs = 4000;

  ZE1Channel();
  ~ZE1Channel() override;

  // Added by the E1 channel.
  virtual int GetE1TimeSlot() { return mIndex; }
  virtual int SendFail(int) { return zsNotAvailable; }
  virtual int EndOfNumber() { return zsNotAvailable; }

  // ZChannel / ZMixerChannel.
  int Connect() override;
  int MakeCall(ZMakeCallParams*) override { return zsNotAvailable; }
  int RingBack(ZRingBackParams* params) override;
  Q9R_EVENT* OnSeizureStart(uint8_t* message) override;
  Q9R_EVENT* OnConnect() override;
  Q9R_EVENT* OnDisconnect(uint8_t* message) override;
  Q9R_EVENT* OnRelease(uint8_t* message) override;
  void OnDtmfDetected(char) override {}
  bool IsCallProgressDependent(int) override { return false; }
  void GetStatus(Q9R_CHANNEL_STATUS* status) override;
  void TickTimer() override;

  // true: start alerting; false: stop at the next tick.
  void SetAlerting(bool on);
  bool IsAlerting();
  void SetForcedDisconnect(bool on) { mForcedDisconnect.store(on); }
  bool GetForcedDisconnect() const { return mForcedDisconnect.load(); }
  // The link record of the channel's link; null off an E1 device.
  ZLink* GetLinkRecord();

  static int CmdDialMfc(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdSendFail(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdEndOfNumber(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);

 protected:
  // Switches the local ring-back tone on the channel's mixer (its own
  // track, a mixer message to the DSP).
  void RingTone(bool on);
  // Disconnect confirmation (message 9) of an incoming R2 call. The far
  // end's clear: confirmed at once unless the link lets the application
  // confirm it and it has not disconnected yet (then held).
  void ConfirmClearForward();
  // CM_DISCONNECT on an incoming call: sends a held confirmation (its
  // result), else marks the application as the first to disconnect (-1).
  int DisconnectIncoming();
  int SendDisconnectConfirmation();
  // The R2 seize message 1 {1, channel + 1, 10 bytes of A-number nibbles
  // (null: none), category}; call phase Seizing; its length.
  uint8_t BuildSeizeMessage(const uint8_t* aNumber, uint8_t category, uint8_t* message);

  // The channel's own fields, here and in the kinds derived from it. Lock
  // order: device, then channel. Never held while a seize waits, across a
  // command sent to the channel itself, across the timer service's calls
  // or across a call into another channel.
  std::recursive_mutex mLock;
  bool mAlerting;
  bool mStopAlerting;
  bool mTonePhase;
  uint32_t mPhaseTick;
  std::atomic<bool> mForcedDisconnect;
  bool mConfirmPending;   // a clear-forward waits for the application
  bool mAppDisconnected;  // the application disconnected first
};

class ZE1InactiveChannel : public ZE1Channel {
 public:
  uint8_t BuildSeize(const uint8_t*, uint8_t*) override { return 0; }
  ZLogger* GetLogger() override { return GenericCCLogger(); }
  int GetSignaling() override { return zsigInactive; }
  void GetStatus(Q9R_CHANNEL_STATUS* status) override;
  int Disconnect() override { return zsNotAvailable; }
  Q9R_EVENT* OnSeizure(uint8_t*) override { return nullptr; }
};
