// The channel of a board position whose signalling is SIP: one call leg of
// the gateway plug-in. API call commands become gateway commands sent
// through the VoIP handler; the gateway's events, which the handler
// dispatches here on the gateway's call thread, become API events. Audio
// reaches the gateway through the audio manager's listen stream.
// ZVoIPInactiveChannel stands at those positions when VoIP is off.
#pragma once

#include <stdint.h>

#include <atomic>

#include "ZMixerChannel.h"
#include "ZVoIPHandler.h"

class ZVoIPChannel : public ZMixerChannel, public ZVoIPChannelEvents {
 public:
  // The gateway's command codes the channel sends.
  enum { kGwSeize = 1, kGwDialDtmf = 4, kGwDisconnect = 5, kGwConnect = 6, kGwRingBack = 7, kGwSendInfoData = 22 };
  // Data bytes of CM_SEND_SIP_DATA and of EV_SIP_DATA (both a
  // Q9R_SIP_DATA block).
  static const int kMaxInfoData = sizeof(Q9R_SIP_DATA::Data);

  ZVoIPChannel();
  ~ZVoIPChannel() override;

  static ZLogger* Logger();

  // ZChannel.
  uint8_t BuildSeize(const uint8_t*, uint8_t*) override { return 0; }
  void OnNewCall(int) override {}
  int SendDtmfCommand(char digit) override;
  ZLogger* GetLogger() override { return Logger(); }
  bool IsVoIP() override { return true; }
  int GetSignaling() override { return zsigSIP; }
  void GetStatus(Q9R_CHANNEL_STATUS* status) override;
  int GetAudioStatus() override { return 0; }
  int Seize(const uint8_t*) override { return zsNotAvailable; }
  int SyncSeize(const uint8_t*) override { return zsNotAvailable; }
  int Connect() override;
  int MakeCall(ZMakeCallParams* params) override;
  int Disconnect() override;
  int SetForwardChannel(ZChannel*) override { return zsNotAvailable; }
  int ClearForwardChannel() override { return zsNotAvailable; }
  int RingBack(ZRingBackParams* params) override;
  int Lock(int code) override;
  int Unlock(int code) override;
  int SendInfoData(const void* record) override;
  using ZMixerChannel::OnDisconnect;
  using ZMixerChannel::OnRelease;
  Q9R_EVENT* OnSeizure(uint8_t*) override { return nullptr; }
  Q9R_EVENT* OnPulseDetected(uint8_t*) override { return nullptr; }
  Q9R_EVENT* OnConnect() override;
  bool IsCallProgressDependent(int) override { return false; }
  void OnDtmfDetected(char) override {}

  // The gateway's events (ZVoIPChannelEvents).
  void OnSeizure(const ZVoIPSeizureRecord* record) override;
  void OnDisconnect() override;
  void OnRelease() override;
  void OnCallSuccess() override;
  void OnCallFail(int cause) override;
  void OnHold(int held) override;
  void OnVoIPDtmfDetected(char digit) override;
  void OnVoIPInfoData(const char* text) override;

  // CM_VOIP_SEIZE; the record is the 183-byte outgoing seizure record.
  static int CmdVoIPSeize(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  int VoIPSeize(const ZVoIPSeizureRecord* record);
  void StartAudio();
  void StopAudio();

  bool IsIncomingLocked() const { return mIncomingLocked.load(); }

 private:
  // Sends one gateway command for this channel; the send's result, 1
  // without a started handler.
  int SendGw(int code, void* params);
  void Raise(Q9R_EVENT* event);

  std::atomic<bool> mMadeCall;
  std::atomic<bool> mIncomingLocked;
  std::atomic<bool> mOutgoingLocked;
};

class ZVoIPInactiveChannel : public ZMixerChannel {
 public:
  ZVoIPInactiveChannel() {}
  uint8_t BuildSeize(const uint8_t*, uint8_t*) override { return 1; }
  ZLogger* GetLogger() override { return GenericCCLogger(); }
  bool IsVoIP() override { return true; }
  int GetSignaling() override { return zsigInactive; }
  void GetStatus(Q9R_CHANNEL_STATUS* status) override;
  int Connect() override { return zsNotAvailable; }
  int MakeCall(ZMakeCallParams*) override { return zsNotAvailable; }
  int Disconnect() override { return zsNotAvailable; }
  int RingBack(ZRingBackParams*) override { return zsNotAvailable; }
  Q9R_EVENT* OnSeizure(uint8_t*) override { return nullptr; }
  bool IsCallProgressDependent(int) override { return false; }
  void OnDtmfDetected(char) override {}
};
