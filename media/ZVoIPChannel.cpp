/*
 * Translates API call commands into gateway commands, and gateway events into API events, for one
 * SIP channel. The call status ties both directions together: Connect, Disconnect, RingBack and
 * VoIPSeize check it before sending, and several of the event methods move it on. An outgoing call
 * runs from MakeCall, which packs a record into CM_VOIP_SEIZE, through VoIPSeize to the gateway;
 * its outcome comes back in OnCallSuccess or OnCallFail. An incoming call starts at OnSeizure.
 * Audio starts in OnConnect and is stopped by Disconnect or OnDisconnect.
 */
#include "ZVoIPChannel.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "Q9RConfigReader.h"
#include "Q9RGlobals.h"
#include "ZDevice.h"
#include "ZHostSystem.h"
#include "ZMonitor.h"
#include "ZUUEncDec.h"
#include "q9rcodes.h"

namespace {

// Each address field is 61 bytes, 60 characters and a terminating zero, as in ZVoIPSeizureRecord.
const int kTextMax = 60;

// A field of at most 60 characters, zero-filled.
void CopyText(char* field, const char* text) {
  memset(field, 0, kTextMax + 1);
  if (text) memcpy(field, text, strnlen(text, kTextMax));
}

// The value of a key when present and non-empty.
const char* NonEmpty(const char* value) { return value && *value ? value : nullptr; }

// Statistics counter of a call failure cause (q9rGetChannelStats numbering).
int FailCounter(int cause) {
  switch (cause) {
    case 0: return 6;
    case 1: return 10;
    case 2: return 7;
    case 3: return 8;
    case 4: return 11;
    case 5: return 13;
    default: return 14;
  }
}

}  // namespace

ZLogger* ZVoIPChannel::Logger() {
  static ZLogger* logger = new ZLogger(zlsQ9R, zlqCallControl, "SIP_Q9R", "call_control", 16);
  return logger;
}

ZVoIPChannel::ZVoIPChannel() : ZMixerChannel(1), mMadeCall(false), mIncomingLocked(false), mOutgoingLocked(false) {
  mEnabledFeatures.store(0);
  mNoDspDtmf = true;
  ZSystemConfig* config = Monitor ? Monitor->GetSysCfg() : nullptr;
  // Without a monitor or configuration the channel starts open. If it starts blocked, the
  // handler's Qualifies passes it over for incoming calls until Unlock clears the flag.
  mIncomingLocked.store(config && config->GetStartBlocked());
}

ZVoIPChannel::~ZVoIPChannel() {}

int ZVoIPChannel::SendGw(int code, void* params) {
  if (!VoIPHandler) return zsFail;
  // The command lives in this stack frame, so its address is good only until the send returns.
  Q9R_COMMAND command = {mIndex, code, params};
  return VoIPHandler->SendCommand(mDevice->GetDeviceIndex(), &command);
}

void ZVoIPChannel::Raise(Q9R_EVENT* event) {
  if (event) mDevice->PutEvent(mIndex, event);
}

// ---------------------------------------------------------------- commands

void ZVoIPChannel::GetStatus(Q9R_CHANNEL_STATUS* status) {
  ZChannel::GetStatus(status);
  // The handler's Qualifies tests the 0x40 bit to keep incoming calls off a locked channel, so the
  // two places must change together. With both locks set the value is 0x50.
  status->AddInfo = (mIncomingLocked.load() ? 0x40 : 0) + (mOutgoingLocked.load() ? 0x10 : 0);
}

int ZVoIPChannel::Connect() {
  if (GetCallStatus() != zcsIncoming) return zsInvalidState;
  return SendGw(kGwConnect, nullptr);
}

int ZVoIPChannel::Disconnect() {
  if (GetCallStatus() == zcsFree) return zsInvalidState;
  StopAudio();
  return SendGw(kGwDisconnect, nullptr);
}

// A non-empty value 1 turns the ring-back into a refusal with that code: "4" sends kGwDisconnect
// with {mIndex, 4}, "7" is rejected as above 6, and no value sends kGwRingBack.
int ZVoIPChannel::RingBack(ZRingBackParams* params) {
  if (GetCallStatus() != zcsIncoming) return zsInvalidState;
  const char* response = params ? NonEmpty(params->GetValue(1)) : nullptr;
  int32_t refusal[2] = {mIndex, 0};
  if (response) {
    refusal[1] = atoi(response);
    if (refusal[1] > 6) return zsInvalidParams;
  }
  return response ? SendGw(kGwDisconnect, refusal) : SendGw(kGwRingBack, nullptr);
}

int ZVoIPChannel::Lock(int code) {
  (code == CM_LOCK_INCOMING ? mIncomingLocked : mOutgoingLocked).store(true);
  return zsSuccess;
}

int ZVoIPChannel::Unlock(int code) {
  (code == CM_UNLOCK_INCOMING ? mIncomingLocked : mOutgoingLocked).store(false);
  return zsSuccess;
}

int ZVoIPChannel::MakeCall(ZMakeCallParams* params) {
  ZVoIPSeizureRecord record;
  // Outgoing: calling user, called user, called host.
  const char* calledUser = NonEmpty(params->GetValue(0));
  // Value 2 stands in when value 0 is empty. In an outgoing record the called user goes into
  // orig_addr and the calling user into dest_addr, the reverse of an incoming one.
  if (!calledUser) calledUser = NonEmpty(params->GetValue(2));
  CopyText(record.dest_addr, NonEmpty(params->GetValue(1)));
  CopyText(record.orig_addr, calledUser);
  CopyText(record.network_orig_addr, NonEmpty(params->GetValue(4)));
  // Set before the send because OnCallSuccess runs on the gateway's thread and may come before
  // SendCommand returns; it reads the flag to choose EV_CALL_SUCCESS over EV_SEIZE_SUCCESS.
  mMadeCall.store(true);
  return SendCommand(CM_VOIP_SEIZE, &record);
}

int ZVoIPChannel::CmdVoIPSeize(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  // The pointer is taken as a ZChannel first, so it must have been stored as one; the dynamic cast
  // then turns away channels of other kinds.
  ZVoIPChannel* c = dynamic_cast<ZVoIPChannel*>(static_cast<ZChannel*>(channel));
  if (!c || !command || !command->Params) return zsFail;
  return c->VoIPSeize(static_cast<const ZVoIPSeizureRecord*>(command->Params));
}

int ZVoIPChannel::VoIPSeize(const ZVoIPSeizureRecord* record) {
  if (!record) return zsFail;
  ZVoIPHandler* handler = VoIPHandler;
  ZVoIPSeizureRecord local;
  // OnIncomingCall holds the same lock from choosing a channel until OnSeizure marks it, so an
  // incoming and an outgoing call cannot both claim this one while it is free.
  if (handler) handler->Lock();
  int refused = zsSuccess;
  if (GetCallStatus() != zcsFree) {
    refused = zsBusy;
  } else if (mOutgoingLocked.load()) {
    refused = zsLocked;
  } else {
    char text[3][kTextMax + 1];
    // Copied as raw bytes and terminated by hand, since a caller's field may fill all 61 bytes
    // without a zero.
    memcpy(text, record, sizeof text);
    for (auto& t : text) t[kTextMax] = 0;
    CopyText(local.dest_addr, text[0]);
    CopyText(local.orig_addr, text[1]);
    CopyText(local.network_orig_addr, text[2]);
    if (!local.dest_addr[0] || !local.orig_addr[0]) refused = zsInvalidParams;
    else SetCallStatus(zcsOutgoing);
  }
  if (handler) handler->Unlock();
  if (refused != zsSuccess) return refused;
  // Sent after the lock is released; the zcsOutgoing status already holds the channel. If the send
  // fails or the library is stopping, the claim is undone, and the gateway's own error is returned
  // when there is one.
  const int sent = handler ? SendGw(kGwSeize, &local) : zsFail;
  if (!handler || sent != zsSuccess || (Monitor && Monitor->IsStopping())) {
    SetCallStatus(zcsFree);
    return handler && sent != zsSuccess ? sent : zsFail;
  }
  return zsSuccess;
}

int ZVoIPChannel::SendInfoData(const void* params) {
  Q9R_SIP_DATA record;
  memcpy(&record.Size, params, sizeof record.Size);
  // Checked before the data is copied, because Size also sets how many bytes go into the fixed
  // Data array.
  if (record.Size < 0 || record.Size > kMaxInfoData) return zsInvalidParams;
  memcpy(record.Data, static_cast<const uint8_t*>(params) + sizeof record.Size, record.Size);
  std::string text;
  ZUUEncDec::CodeToUU(record.Data, record.Size, &text);
  return SendGw(kGwSendInfoData, &text[0]);
}

int ZVoIPChannel::SendDtmfCommand(char digit) {
  TemporizeOutDSPDtmf(250);
  int32_t value = digit;
  return SendGw(kGwDialDtmf, &value);
}

void ZVoIPChannel::StartAudio() {
  int tdm = VoIPHandler ? VoIPHandler->GetTdmPacketSize() : 0;
  Q9R_COMMAND stream = {mIndex, CM_START_STREAM_BUFFER, nullptr};
  mDevice->SendCommand(&stream);
  Q9R_COMMAND listen = {mIndex, CM_LISTEN, &tdm};
  mDevice->SendCommand(&listen);
}

void ZVoIPChannel::StopAudio() {
  Q9R_COMMAND stream = {mIndex, CM_STOP_STREAM_BUFFER, nullptr};
  mDevice->SendCommand(&stream);
  Q9R_COMMAND listen = {mIndex, CM_STOP_LISTEN, nullptr};
  mDevice->SendCommand(&listen);
}

// ---------------------------------------------------------------- events

void ZVoIPChannel::OnSeizure(const ZVoIPSeizureRecord* record) {
  // Set before the event goes out, so that a Connect or RingBack answering it finds the channel in
  // zcsIncoming.
  SetCallStatus(zcsIncoming);
  if (Q9R::GetGlobalParam(zgpSeizureCompat)) {
    Q9R_EVENT* e = mDevice->MakeEvent(EV_VOIP_SEIZURE, 0, sizeof *record);
    memcpy(e->Params, record, sizeof *record);
    Raise(e);
    return;
  }
  // Incoming: called user, calling user, calling host.
  char text[3][kTextMax + 1];
  memcpy(text, record, sizeof text);
  for (auto& t : text) t[kTextMax] = 0;
  // The fixed text takes 46 characters and three full fields 180, so the longest result is 227
  // bytes with its zero and is not cut.
  char params[256];
  const int n = snprintf(params, sizeof params, "dest_addr=\"%s\" orig_addr=\"%s\" network_orig_addr=\"%s\"",
                         text[0], text[1], text[2]);
  Q9R_EVENT* e = mDevice->MakeEvent(EV_NEW_CALL, 0, n + 1);
  memcpy(e->Params, params, n + 1);
  Raise(e);
}

Q9R_EVENT* ZVoIPChannel::OnConnect() {
  StartAudio();
  Q9R_EVENT* e = mDevice->MakeEvent(EV_CONNECT, 0, 0);
  EnableAutoFeatures();
  return e;
}

void ZVoIPChannel::OnDisconnect() {
  Raise(mDevice->MakeEvent(EV_DISCONNECT, 0, 0));
  StopAudio();
}

void ZVoIPChannel::OnRelease() {
  // The channel is free before EV_CHANNEL_FREE is raised, so an application may place its next
  // call on receiving it.
  SetCallStatus(zcsFree);
  Raise(mDevice->MakeEvent(EV_CHANNEL_FREE, 0, 0));
  DisableAutoFeatures();
}

void ZVoIPChannel::OnCallSuccess() {
  // The result is stored before the pulse, so a thread woken by it reads this call's outcome.
  mSeizeResult.store(0);
  ZHostSystem::EnterLocalMutex(mMutex);
  if (mSeizeEvent) ZHostSystem::PulseSystemEvent(mSeizeEvent);
  ZHostSystem::LeaveLocalMutex(mMutex);
  // The exchange reads and clears the flag in one step, so it marks a single call.
  Raise(mDevice->MakeEvent(mMadeCall.exchange(false) ? EV_CALL_SUCCESS : EV_SEIZE_SUCCESS, 0, 0));
}

void ZVoIPChannel::OnCallFail(int cause) {
  if (GetCallStatus() == zcsOutgoing) {
    mSeizeResult.store(cause);
    ZHostSystem::EnterLocalMutex(mMutex);
    if (mSeizeEvent) ZHostSystem::PulseSystemEvent(mSeizeEvent);
    ZHostSystem::LeaveLocalMutex(mMutex);
  }
  // The failed channel is not free yet: it stays in zcsFail, closed to new calls, until OnRelease.
  SetCallStatus(zcsFail);
  IncrementStat(FailCounter(cause));
  Raise(mDevice->MakeEvent(EV_CALL_FAIL, cause, 0));
  mMadeCall.store(false);
}

void ZVoIPChannel::OnHold(int held) { Raise(mDevice->MakeEvent(held ? EV_CALL_HOLD_START : EV_CALL_HOLD_STOP, 0, 0)); }

void ZVoIPChannel::OnVoIPDtmfDetected(char digit) { Raise(mDevice->MakeEvent(EV_SIP_DTMF_DETECTED, digit, 0)); }

void ZVoIPChannel::OnVoIPInfoData(const char* text) {
  const std::string in = text ? text : "";
  Q9R_SIP_DATA block;
  // The event carries the whole block whatever the data length, so the bytes after the decoded
  // data must be zero.
  memset(&block, 0, sizeof block);
  const int n = ZUUEncDec::DecodeFromUU(&in, block.Data, kMaxInfoData);
  if (n < 0) {
    Log(zllWarning, "SIP INFO data of %d bytes dropped: more than %d", ZUUEncDec::DecodedLength((int)in.size()),
        kMaxInfoData);
    return;
  }
  block.Size = n;
  Q9R_EVENT* e = mDevice->MakeEvent(EV_SIP_DATA, 0, sizeof block);
  memcpy(e->Params, &block, sizeof block);
  Raise(e);
}

// ---------------------------------------------------------------- inactive

void ZVoIPInactiveChannel::GetStatus(Q9R_CHANNEL_STATUS* status) {
  status->CallStatus = zcsFail;
  status->AudioStatus = 0;
  status->AddInfo = 0;
  status->EnabledFeatures = 0;
}
