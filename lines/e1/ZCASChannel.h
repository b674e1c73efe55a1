// Channel of an open-CAS link: relays the four transmitted line bits and
// MFC signals set by the application, and reports every change of the
// received line bits (optionally through the pulse discriminator) and
// every received MFC signal. Also the base of the kinds that interpret
// the line bits themselves.
#pragma once

#include <stdint.h>

#include "ZE1Channel.h"

class ZCASChannel : public ZE1Channel {
 public:
  static const uint8_t kCasMessage = 24;
  static const uint32_t kStartUpDelayMs = 2000;

  ZCASChannel();
  ~ZCASChannel() override;

  // Added by the CAS channel.
  virtual Q9R_EVENT* InternalOnLineReceived(uint8_t pattern);
  virtual void ResetCall();
  virtual void EnableAudio() { SendCas(0xD0); }
  virtual void CloseIGMFC() { SendCas(0xE0); }
  virtual void StartUpDelayed();
  virtual void SendMfc(int signal);
  virtual void SetLine(uint8_t pattern);
  virtual Q9R_EVENT* OnLineReceived(uint8_t pattern);
  virtual void OnCASPulseDetected(uint8_t longBits, uint8_t shortBits);
  virtual Q9R_EVENT* OnMfcReceived(int signal);

  // ZChannel / ZMixerChannel / ZE1Channel.
  int GetSignaling() override { return zsigOpenCAS; }
  bool IsOpenCAS() override { return true; }
  ZLogger* GetLogger() override;
  uint8_t BuildSeize(const uint8_t* params, uint8_t* message) override;
  void OnNewCall(int status) override;
  void StartUp() override;
  void GetStatus(Q9R_CHANNEL_STATUS* status) override;
  int PreConnect() override { return SendCas(0xD0); }
  int SetForwardChannel(ZChannel* partner) override;
  Q9R_EVENT* OnFail(uint8_t* message) override;
  Q9R_EVENT* OnSeizure(uint8_t*) override { return nullptr; }
  void OnDtmfDetected(char) override {}
  int Connect() override { return zsNotAvailable; }
  int Disconnect() override { return zsNotAvailable; }
  int MakeCall(ZMakeCallParams*) override { return zsNotAvailable; }
  void TickTimer() override;

  void RequestLineState();
  // Long limit 0 turns discrimination off; long < short throws.
  void SetPulseDetectDuration(uint32_t longMs, uint32_t shortMs);
  uint8_t GetLineByte();
  uint8_t GetPreviousPattern();

  static const char* LineBitsName(int pattern);
  static const char* PulseBitsName(int bits);

  static int CmdSendSignalization(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdSetMfcDetection(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtSignalization(void* channel, unsigned char* message, Q9R_CMD_DEF* def);

 protected:
  // Sends the CAS message {24, timeslot + 1, sub-code} for this channel.
  int SendCas(uint8_t subCode);
  static int SendCasFor(ZChannel* channel, uint8_t subCode);
  // The new call of digits b and a: EV_SEIZURE (44 parameter bytes, b at 0
  // and a at 21) with global parameter 3 set, else EV_NEW_CALL with its
  // text ("r2_categ_a" when category >= 0).
  Q9R_EVENT* MakeNewCallEvent(int addInfo, const char* b, const char* a, int category = -1);
  // Queues an event of this channel (null ignored).
  void Queue(Q9R_EVENT* event);
  // Runs the discriminator; returns the long and short pulse bits.
  void DiscriminatePulses(uint32_t now, uint8_t pattern, uint8_t* longBits, uint8_t* shortBits);

  // Under mLock.
  uint8_t mLine;
  uint8_t mPrevious;
  uint32_t mShortLimit;
  uint32_t mLongLimit;
  uint32_t mPulseStart[4];  // bits D, C, B, A
  uint8_t mPulseReference;
  char mBNumber[21];
  char mANumber[21];
  int mBPos;
  int mAPos;
  bool mMachineStatus;  // set once by the kinds that run a line machine

 private:
  static void StartUpCallback(void* context);
  unsigned long long mStartTimer;  // under mLock
};
