// Channel of an R2 Digital link. The line signalling and the MFC register
// exchange run in the board firmware; this side starts outgoing calls,
// turns the seizure record into the new-call event, sends the backward
// line condition, gates answer on the firmware's authorisation, confirms
// clear-forward, reports B-signals and counts failure reasons.
#pragma once

#include <stdint.h>

#include "ZE1Channel.h"

class ZR2Channel : public ZE1Channel {
 public:
  static const int kSeizureParams = 44;
  static const uint8_t kNoLineCondition = 255;

  ZR2Channel();
  ~ZR2Channel() override;

  // ZChannel / ZMixerChannel / ZE1Channel.
  int GetSignaling() override { return zsigR2Digital; }
  ZLogger* GetLogger() override;
  void StartUp() override;
  uint8_t BuildSeize(const uint8_t* params, uint8_t* message) override;
  int MakeCall(ZMakeCallParams* params) override;
  int Connect() override;
  int PreConnect() override;
  int Disconnect() override;
  int RingBack(ZRingBackParams* params) override;
  int EndOfNumber() override;
  int SendFail(int code) override;
  int Lock(int code) override;
  int Unlock(int code) override;
  Q9R_EVENT* OnSeizure(uint8_t* message) override;
  Q9R_EVENT* OnSeizeResult(uint8_t* message) override;
  Q9R_EVENT* OnDisconnect(uint8_t* message) override;
  Q9R_EVENT* OnFail(uint8_t* message) override;
  Q9R_EVENT* OnRelease(uint8_t* message) override;

  // EV_DIALED_DIGIT of a received forward digit when digit reports are on.
  Q9R_EVENT* OnMfcReceived(int value);
  // Country B-signal to the generic numbering (255: unmapped).
  static int gbIntlToGeneric(int country, int signal);
  static int Country();

  int GetCategory();
  int GetDefaultLineCondition();

  static int CmdSetCallerCategory(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdSendLineCond(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtConnAuth(void* channel, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtTermRemDisponivel(void* channel, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtTermRemIndisponivel(void* channel, unsigned char* message, Q9R_CMD_DEF* def);

 private:
  // Sends the 2-byte message {code, channel + 1} (channel: this one when -1).
  int SendShort(uint8_t code, int channel = -1);
  Q9R_EVENT* ConnAuthorised(int channel);

  // Under mLock.
  uint8_t mCategory;
  uint8_t mDefaultCondition;
  char mBNumber[21];
  bool mConnectRequested;
  bool mPreConnectRequested;
  bool mAuthorised;
  bool mMakeCallPending;
};
