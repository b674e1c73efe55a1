// Channel of an ISDN link (user side, network side or passive monitor):
// the API's call commands become Q.931 requests through the ISDN manager,
// the stack's indications become API events, and the B channel the stack
// assigns is switched on the board.
//
// Locks: the manager's mutex, then the channel's own (Lock takes both).
// Indications arrive with the manager's mutex held.
#pragma once

#include <stdint.h>

#include <mutex>

#include "ZE1Channel.h"
#include "ZISDNManager.h"
#include "ZIsdnTypes.h"

class ZISDNChannel : public ZE1Channel {
 public:
  static const int kCalledText = 21;   // a received number has up to 21 digits
  static const int kCallingText = 29;  // prefix of 8 and a received number of 21
  static const int kUserInfo = 32;
  static const size_t kTransferDigits = 20;  // digits of a transfer's party number
  static const int kUserInfoEx = 221;

  explicit ZISDNChannel(int signaling);
  ~ZISDNChannel() override;

  // ZChannel / ZMixerChannel / ZE1Channel.
  uint8_t BuildSeize(const uint8_t*, uint8_t*) override { return 0; }
  void OnNewCall(int status) override;
  ZLogger* GetLogger() override { return Logger(); }
  int GetSignaling() override { return mSignaling; }
  void GetStatus(Q9R_CHANNEL_STATUS* status) override;
  void StartUp() override;
  int Seize(const uint8_t*) override { return zsNotAvailable; }
  int SyncSeize(const uint8_t*) override { return zsNotAvailable; }
  int Connect() override;
  int MakeCall(ZMakeCallParams* params) override;
  int Disconnect() override;
  int SetForwardChannel(ZChannel*) override { return zsNotAvailable; }
  int ClearForwardChannel() override { return zsNotAvailable; }
  int RingBack(ZRingBackParams* params) override;
  int PreConnect() override;
  Q9R_EVENT* OnSeizure(uint8_t*) override;
  Q9R_EVENT* OnRelease(uint8_t* data) override;
  Q9R_EVENT* OnSeizeResult(uint8_t*) override;
  Q9R_EVENT* OnFail(uint8_t* data) override;
  int GetE1TimeSlot() override;
  uint8_t GetLogNai() { return static_cast<uint8_t>(GetNai()); }

  static ZLogger* Logger();

  uint32_t GetCallId();
  void SetCallId(uint32_t id);
  int GetNai();
  int GetBChannelIndex();
  // The timeslot the stack named; a timeslot the link cannot carry changes
  // nothing.
  void SetE1TimeSlot(const Q931ChannelId* id);
  void EnableAudio();
  void StopAudio();
  void SwitchTimeSlot(int a, int b);
  // Incoming call placed here by the manager: EV_SEIZURE_START.
  Q9R_EVENT* TakeIncomingCall(uint32_t callId);

  // Indications (manager's mutex held, stack's worker thread).
  void EvSetupInd(Q931SetupInd* m);
  void EvCallProcInd(Q931CallProcInd* m);
  void EvMoreInfoInd(Q931MoreInfoInd* m);
  void EvAlertingInd(Q931AlertInd* m);
  void EvConnectedInd(Q931ConnectedInd* m);
  void EvReleaseInd(Q931ReleaseInd* m);
  void EvDiscInd(Q931DiscInd* m);
  void EvProgressInd(Q931ProgressInd* m);
  void EvUserInformationInd(const ZUserInformationEx* info);
  void EvSingleStepTransferRes(const SingleStepTransferRes* m);
  void EvCallTransferRes(const CallTransferRes* m);

  static int CmdUserInformation(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdSendSubaddresses(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdSingleStepTransfer(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdCallTransfer(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);

 private:
  class Guard;
  void HandleProgInd(const Q931ProgInd* chain);
  void MakeEvNewCall();
  void IncStatByCause(int cause);
  Q9R_EVENT* OnConnectEvent();
  bool ConfirmsDisconnect();
  bool IsPassive() const { return mSignaling == zsigPRI_Passive; }
  // The partner channel of a passive pair on the first link; null otherwise.
  ZISDNChannel* PassivePartner();
  void SetTimeSlotOnly(int index, int switchSlot);
  void Put(Q9R_EVENT* e);
  // A joined call's audio: this channel hears `other`.
  void MixerLink(int other);

  ZISDNManager* mManager;
  int mSignaling;
  int mNai;
  uint32_t mCallId;
  uint8_t mBIndex;
  uint8_t mSwitchSlot;
  bool mAwaitingAnswer;
  bool mNoDisconnectYet;
  bool mConnected;
  bool mFailReported;
  int mLastFailCause;
  bool mMixerLinked;
  bool mConfirmIncoming;
  bool mConfirmOutgoing;
  char mCalled[kCalledText + 1];
  int mCalledType, mCalledPlan;
  char mCalling[kCallingText + 1];
  int mCallingType, mCallingPlan;
  int8_t mPresentation, mScreening;
  bool mReverseCharge, mRedirecting;
  const Q931CallingPartySubaddress* mCalledSub;
  const Q931CallingPartySubaddress* mCallingSub;
  ZUserInformationEx mPendingInfo;
  bool mHasPendingInfo;
  ZISDNSubaddresses mPendingSubaddresses;
  bool mHasPendingSubaddresses;
};
