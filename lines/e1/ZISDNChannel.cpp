/*
 * Runs one ISDN call at a time per channel object: application commands become requests to
 * ZISDNManager, and the manager's indications become events posted on the device. mCallId ties the
 * two sides together; it is set when a call starts and returns to kNoCall on release. Flags such
 * as mAwaitingAnswer, mNoDisconnectYet and mConnected record how far the call got and decide which
 * event its end produces. Where Guard takes both mutexes, the manager's comes before the
 * channel's. OnRelease clears the call's state so that the next call starts from defaults.
 */
#include "ZISDNChannel.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "Q9RGlobals.h"
#include "ZDevice.h"
#include "ZLink.h"
#include "ZMonitor.h"
#include "ZParams.h"
#include "q9rcodes.h"

namespace {

const int kNewCallText = 1024;
const int kUserInfoBlock = 40;
// Eight bytes of protocol and length, then up to 256 bytes of data.
const int kUserInfoExBlock = 264;
// Marks both mBIndex and mSwitchSlot as unset. Slots are narrowed to uint8_t when stored, so the
// marker has to fit in a byte.
const int kNoChannel = 255;
const uint8_t kCauseNormal = 16;
const uint8_t kCauseNetworkFailure = 132;
const uint8_t kCauseNoAnswer = 129;
const int kIdleSlot = 318;
const int kChannelSlotBase = 385;

const char* StatusName(int status) {
  switch (status) {
    case zcsFree: return "Livre";
    case zcsIncoming: return "Entrante";
    case zcsOutgoing: return "Sainte";
    case zcsFail: return "Falha";
    default: return "???";
  }
}

bool Given(const char* v) { return v && *v; }

// A number as the network sent it, for a quoted value of the event text:
// quotes, backslashes and octets that are not printable ASCII are left out.
bool CleanNumber(const char* in, char* out, size_t size) {
  // Reports left-out characters, not truncation: 12"34 comes out as 1234 with true, while a number
  // too long for the buffer is cut and may still give false. The size must be at least 1, since
  // the terminating zero is written in any case.
  bool changed = false;
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p; ++p) {
    if (*p < 0x20 || *p > 0x7E || *p == '"' || *p == '\\') {
      changed = true;
      continue;
    }
    if (n + 1 < size) out[n++] = static_cast<char>(*p);
  }
  out[n] = 0;
  return changed;
}

}  // namespace

// The manager's mutex, then the channel's.
class ZISDNChannel::Guard {
 public:
  explicit Guard(ZISDNChannel* c) : mManager(c->mManager->Mutex()), mChannel(c->mLock) {}

 private:
  // Members are built in declaration order, whatever the initialiser list says, so swapping these
  // two lines would reverse the lock order. Both mutexes are recursive, which lets a method
  // holding a Guard call another that takes one.
  std::lock_guard<std::recursive_mutex> mManager;
  std::lock_guard<std::recursive_mutex> mChannel;
};

ZLogger* ZISDNChannel::Logger() {
  // One logger serves all channels. It is created on first use and is not deleted here.
  static ZLogger* logger = new ZLogger(zlsQ9R, zlqCallControl, "ISDN_CC", "isdn", 16);
  return logger;
}

ZISDNChannel::ZISDNChannel(int signaling)
    : mManager(ZISDNManager::GetInstance()),
      mSignaling(signaling),
      mNai(-1),
      mCallId(ZISDNManager::kNoCall),
      mBIndex(kNoChannel),
      mSwitchSlot(kNoChannel),
      mAwaitingAnswer(false),
      mNoDisconnectYet(true),
      mConnected(false),
      mFailReported(false),
      mLastFailCause(-1),
      mMixerLinked(false),
      mConfirmIncoming(false),
      mConfirmOutgoing(false),
      mCalled{},
      mCalledType(0),
      mCalledPlan(0),
      mCalling{},
      mCallingType(0),
      mCallingPlan(0),
      mPresentation(-1),
      mScreening(-1),
      mReverseCharge(false),
      mRedirecting(false),
      mCalledSub(nullptr),
      mCallingSub(nullptr),
      mPendingInfo(),
      mHasPendingInfo(false),
      mPendingSubaddresses(),
      mHasPendingSubaddresses(false) {
  // Channels that are not passive start as failed, so MakeCall answers zsBusy until their status
  // becomes free.
  SetCallStatus(signaling == zsigPRI_Passive ? zcsFree : zcsFail);
}

ZISDNChannel::~ZISDNChannel() {}

int ZISDNChannel::GetNai() {
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // A known index is returned from the cache. A negative one is looked up again on the next
    // call, and without a device it is returned as it is.
    if (mNai >= 0 || !mDevice) return mNai;
  }
  // The manager's lock comes first: not taken under the channel's.
  const int nai = mManager->GetNai(mDevice->GetDeviceIndex(), mIndex);
  std::lock_guard<std::recursive_mutex> g(mLock);
  mNai = nai;
  return mNai;
}

uint32_t ZISDNChannel::GetCallId() {
  std::lock_guard<std::recursive_mutex> g(mLock);
  return mCallId;
}

void ZISDNChannel::SetCallId(uint32_t id) {
  std::lock_guard<std::recursive_mutex> g(mLock);
  mCallId = id;
}

int ZISDNChannel::GetBChannelIndex() {
  std::lock_guard<std::recursive_mutex> g(mLock);
  return mBIndex;
}

void ZISDNChannel::OnNewCall(int status) {
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    Trace("CallId[%d] OnNewCall( %s )", static_cast<int>(mCallId), StatusName(status));
    // Cleared for the new call, because EvReleaseInd uses it to tell an unanswered outgoing call
    // from one that was connected.
    mConnected = false;
  }
  ZMixerChannel::OnNewCall(status);
}

void ZISDNChannel::GetStatus(Q9R_CHANNEL_STATUS* status) {
  ZE1Channel::GetStatus(status);
  // The base class fills the record first; AddInfo is then replaced by a code for the call status.
  switch (GetCallStatus()) {
    case zcsIncoming: status->AddInfo = 5; break;
    case zcsOutgoing: status->AddInfo = 3; break;
    case zcsFail: status->AddInfo = 33; break;
    default: status->AddInfo = 0; break;
  }
}

void ZISDNChannel::StartUp() {
  ZMixerChannel::StartUp();
  ZLink* link = GetLinkRecord();
  std::lock_guard<std::recursive_mutex> g(mLock);
  // The link's settings are copied once, so a later change to the record has no effect on
  // ConfirmsDisconnect before the next StartUp. Without a link record both are false.
  mConfirmIncoming = link && link->ConfirmIncomingDisconnect;
  mConfirmOutgoing = link && link->ConfirmOutgoingDisconnect;
}

int ZISDNChannel::GetE1TimeSlot() {
  std::lock_guard<std::recursive_mutex> g(mLock);
  // The slot of the call counts only while the channel is in use and a slot is known; otherwise
  // the channel's own index stands in.
  return GetCallStatus() != zcsFree && mBIndex != kNoChannel ? mBIndex : mIndex;
}

Q9R_EVENT* ZISDNChannel::OnSeizure(uint8_t*) {
  Trace("OnSeizure");
  return nullptr;
}

Q9R_EVENT* ZISDNChannel::OnSeizeResult(uint8_t*) {
  Trace("OnSeizeResult");
  return nullptr;
}

void ZISDNChannel::Put(Q9R_EVENT* e) {
  // Null is accepted because OnFail returns none for a repeated cause and the base class handlers
  // may return none.
  if (e) mDevice->PutEvent(mIndex, e);
}

// ---------------------------------------------------------------- timeslots

ZISDNChannel* ZISDNChannel::PassivePartner() {
  // On a passive PR device, a channel of the first link is paired with the one kLinkChannels above
  // it. The partner's own index is past this limit, so it has no partner itself, and that is what
  // ends the recursion in EnableAudio and StopAudio.
  if (!IsPassive() || mDevice->GetDeviceType() != zdtPR || mIndex >= kLinkChannels) return nullptr;
  return dynamic_cast<ZISDNChannel*>(mDevice->GetChannel(mIndex + kLinkChannels));
}

void ZISDNChannel::SetTimeSlotOnly(int index, int switchSlot) {
  std::lock_guard<std::recursive_mutex> g(mLock);
  // Stores the slots without telling the manager, so SetE1TimeSlot can use it for the partner
  // channel as well.
  mBIndex = static_cast<uint8_t>(index);
  mSwitchSlot = static_cast<uint8_t>(switchSlot);
  Trace("CallId[%d] SetTimeslot(%02d)", static_cast<int>(mCallId), mBIndex);
}

void ZISDNChannel::SetE1TimeSlot(const Q931ChannelId* id) {
  // A message without a channel element keeps the slot already known, as does a timeslot the
  // manager cannot map.
  if (!id) return;
  // The indication handlers arrive here with mLock already held, so the manager-first order holds
  // only if their caller owns the manager's mutex by then.
  Guard g(this);
  const int nai = GetNai();
  const int t = id->channel;
  const int index = mManager->TimeslotToIndex(nai, t);
  if (index < 0) return;
  ZISDN_NAI link;
  if (!mManager->GetNaiRecord(nai, &link)) return;
  // With the offset option, timeslots from 16 up move by one on the switch side: 15 stays 15, 16
  // becomes 17 and 20 becomes 21. mBIndex is not affected, as it comes from the manager's own
  // mapping.
  const int switchSlot = link.TimeslotOffsetOption && t >= 16 ? t + 1 : t;
  const bool second = mDevice->GetDeviceType() == zdtPR && mIndex >= kLinkChannels;
  // Channels of the second link leave the manager's record alone and store shifted values: switch
  // slot 21 becomes 53 there.
  if (!second) mManager->UpdateTimeslotInformation(mCallId, nai, index);
  SetTimeSlotOnly(second ? index + kLinkChannels : index, second ? switchSlot + 32 : switchSlot);
  if (ZISDNChannel* partner = PassivePartner()) partner->SetTimeSlotOnly(index + kLinkChannels, switchSlot + 32);
}

void ZISDNChannel::SwitchTimeSlot(int a, int b) {
  // The second argument goes first, high byte before low. SwitchTimeSlot(385, 318) sends 0x42,
  // 0x01, 0x3E, 0x01, 0x81.
  const uint8_t m[5] = {0x42, static_cast<uint8_t>(b >> 8), static_cast<uint8_t>(b & 0xFF),
                        static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a & 0xFF)};
  mDevice->SendRawCommand(static_cast<unsigned char>(mDevice->GetSignalingDspIndex()), m, 5);
}

void ZISDNChannel::EnableAudio() {
  std::lock_guard<std::recursive_mutex> g(mLock);
  // The command needs the call's timeslot, so SetE1TimeSlot must have stored one first. Without it
  // the request is traced and dropped, and nothing retries it later.
  if (mBIndex == kNoChannel) {
    Trace("CallId[%d] Failed to enable audio (E1Timeslot==NIL)", static_cast<int>(mCallId));
    return;
  }
  Trace("CallId[%d] Audio enabled (E1Timeslot==%02d)", static_cast<int>(mCallId), mBIndex);
  const uint8_t x = mDevice->IsEchoInCtbus() ? 0xFF : static_cast<uint8_t>(mIndex);
  const uint8_t m[7] = {0x45, x, 1, 0, mBIndex, 2, static_cast<uint8_t>(mIndex)};
  mDevice->SendRawCommand(static_cast<unsigned char>(mDevice->GetSignalingDspIndex()), m, 7);
  if (ZISDNChannel* partner = PassivePartner()) partner->EnableAudio();
}

void ZISDNChannel::StopAudio() {
  std::lock_guard<std::recursive_mutex> g(mLock);
  Trace("CallId[%d] Audio stopped (E1Timeslot==%02d)", static_cast<int>(mCallId), mBIndex);
  // Each pair of commands ties a slot to the idle slot in both directions. This half needs
  // mSwitchSlot, so callers have to stop the audio before they reset it; a second StopAudio after
  // the reset repeats just the channel half below.
  if (mSwitchSlot != kNoChannel) {
    SwitchTimeSlot(mSwitchSlot, kIdleSlot);
    SwitchTimeSlot(kIdleSlot, mSwitchSlot);
  }
  SwitchTimeSlot(mIndex + kChannelSlotBase, kIdleSlot);
  SwitchTimeSlot(kIdleSlot, mIndex + kChannelSlotBase);
  if (ZISDNChannel* partner = PassivePartner()) partner->StopAudio();
}

// ---------------------------------------------------------------- commands

int ZISDNChannel::MakeCall(ZMakeCallParams* params) {
  if (!params) return zsInvalidParams;
  // An early answer without the lock. The check of mCallId under the Guard is the one that keeps
  // two callers from both creating a call.
  if (GetCallStatus() != zcsFree) return zsBusy;
  const char* dest = params->GetValue(0);
  const char* orig = params->GetValue(1);
  if (!Given(dest) || !IsValidNumber(dest)) return zsInvalidParams;
  if (Given(orig) && !IsValidNumber(orig)) return zsInvalidParams;
  Guard g(this);
  if (mCallId != ZISDNManager::kNoCall) return zsBusy;
  const uint32_t id = mManager->CreateCall(this);
  if (id == ZISDNManager::kNoCall) {
    Log(zllWarning, "Make Call, failed to create call.");
    return zsFail;
  }
  // Stored before OnNewCall, which writes the call id to the trace.
  mCallId = id;
  OnNewCall(zcsOutgoing);
  SetCallStatus(zcsOutgoing);
  // Stays set until alerting, connect, disconnect or release settles the outcome of the attempt,
  // so that one of EV_CALL_SUCCESS and EV_CALL_FAIL is reported for it.
  mAwaitingAnswer = true;
  snprintf(mCalled, sizeof mCalled, "%s", dest);
  ZLink* link = GetLinkRecord();
  const char* prefix = link ? link->LinkText : "";
  // A link text of "@" counts as no prefix. Otherwise up to 8 of its characters go before the
  // caller's number: "55" and "1234" give "551234".
  if (*prefix && strcmp(prefix, "@") != 0)
    snprintf(mCalling, sizeof mCalling, "%.8s%s", prefix, orig ? orig : "");
  else
    snprintf(mCalling, sizeof mCalling, "%s", orig ? orig : "");
  // A parameter that is missing or empty leaves the field as it was, which is 0 after OnRelease.
  auto value = [&](int slot, int* out, int (*filter)(int)) {
    const char* v = params->GetValue(slot);
    if (Given(v)) *out = filter(atoi(v));
  };
  value(5, &mCallingType, ZISDNManager::IntToTypeOfNumber);
  value(6, &mCallingPlan, ZISDNManager::IntToNumberingPlan);
  value(8, &mCalledType, ZISDNManager::IntToTypeOfNumber);
  value(9, &mCalledPlan, ZISDNManager::IntToNumberingPlan);
  const char* presentation = params->GetValue(7);
  // 255 stands for a presentation that was not given. Given values keep their low byte, so "257"
  // becomes 1.
  const int shown = Given(presentation) ? (atoi(presentation) & 0xFF) : 255;
  mManager->SetupRequest(id, mCalling, mCallingType, mCallingPlan, shown, mCalled, mCalledType, mCalledPlan,
                         mHasPendingInfo ? &mPendingInfo : nullptr,
                         mHasPendingSubaddresses ? &mPendingSubaddresses : nullptr);
  // Information and subaddresses stored ahead of the call go out with one setup; without this the
  // next call would send them again.
  mHasPendingInfo = mHasPendingSubaddresses = false;
  return zsSuccess;
}

int ZISDNChannel::RingBack(ZRingBackParams* params) {
  Guard g(this);
  if (mCallId == ZISDNManager::kNoCall || GetCallStatus() != zcsIncoming) return zsInvalidState;
  const char* cause = params ? params->GetValue(2) : nullptr;
  // A cause parameter turns the ring-back into a refusal. Even an empty string does so, as atoi
  // makes it cause 0; values outside 0 to 127 are rejected and leave the call untouched.
  if (cause) {
    const int c = atoi(cause);
    if (c < 0 || c >= 128) return zsInvalidParams;
    mManager->DisconnectRequest(mCallId, static_cast<uint8_t>(c));
    // Marks the clearing as begun, so that EvReleaseInd adds no EV_DISCONNECT for a call refused
    // here.
    mNoDisconnectYet = false;
    return zsSuccess;
  }
  EnableAudio();
  mManager->AlertingRequest(mCallId, true);
  SetAlerting(true);
  return zsSuccess;
}

int ZISDNChannel::PreConnect() {
  Guard g(this);
  if (mCallId == ZISDNManager::kNoCall || GetCallStatus() != zcsIncoming) return zsInvalidState;
  if (IsPassive()) return zsNotAvailable;
  // A call that is alerting had its audio enabled by RingBack, so only the other case has to do it
  // here.
  if (IsAlerting())
    SetAlerting(false);
  else
    EnableAudio();
  mManager->ProgressIndicationRequest(mCallId, 8);
  return zsSuccess;
}

int ZISDNChannel::Connect() {
  Guard g(this);
  if (mCallId == ZISDNManager::kNoCall) return zsInvalidState;
  mManager->SetupResponse(mCallId);
  // Set here when this side answers and in EvConnectedInd when the far side does.
  mConnected = true;
  EnableAudio();
  return zsSuccess;
}

bool ZISDNChannel::ConfirmsDisconnect() {
  const int s = GetCallStatus();
  // When true, EvDiscInd does not release the call by itself but leaves that to a later Disconnect
  // from the application.
  return (mConfirmIncoming && s == zcsIncoming) || (mConfirmOutgoing && s == zcsOutgoing);
}

int ZISDNChannel::Disconnect() {
  Guard g(this);
  if (mCallId == ZISDNManager::kNoCall) return zsInvalidState;
  // Giving up is the application's own choice, so the release that follows must not be reported as
  // EV_CALL_FAIL.
  mAwaitingAnswer = false;
  // If the network has disconnected first and the link waits for confirmation, the release
  // completes the clearing. In the other cases clearing starts here. The call id stays in use
  // either way until the release arrives.
  if (ConfirmsDisconnect() && !mNoDisconnectYet)
    mManager->ReleaseRequest(mCallId, kCauseNormal);
  else
    mManager->DisconnectRequest(mCallId, kCauseNormal);
  return zsSuccess;
}

int ZISDNChannel::CmdUserInformation(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZISDNChannel* c = dynamic_cast<ZISDNChannel*>(static_cast<ZChannel*>(channel));
  if (!c) return zsNotAvailable;
  if (!command || !command->Params) return zsInvalidParams;
  const bool ex = command->Cmd == CM_USER_INFORMATION_EX;
  ZUserInformationEx info = {};
  // The parameter block holds 4 bytes of protocol, 4 of length, then the data. Copying the fields
  // out avoids any demand on its alignment.
  memcpy(&info.protocol, command->Params, 4);
  memcpy(&info.length, static_cast<const uint8_t*>(command->Params) + 4, 4);
  // Compared as unsigned, a negative length becomes huge (-1 is 4294967295) and fails the same
  // test as one that is too long.
  if (static_cast<uint32_t>(info.length) > static_cast<uint32_t>(ex ? kUserInfoEx : kUserInfo))
    return zsInvalidParams;
  memcpy(info.data, static_cast<const uint8_t*>(command->Params) + 8, static_cast<size_t>(info.length));
  Guard g(c);
  if (c->mCallId != ZISDNManager::kNoCall) {
    c->mManager->UserInformationRequest(c->mCallId, &info);
  } else {
    // With no call yet, the information waits for the next MakeCall. A second command before then
    // replaces it.
    c->mPendingInfo = info;
    c->mHasPendingInfo = true;
  }
  return zsSuccess;
}

int ZISDNChannel::CmdSingleStepTransfer(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZISDNChannel* c = dynamic_cast<ZISDNChannel*>(static_cast<ZChannel*>(channel));
  const char* text = command && command->Params ? static_cast<const char*>(command->Params) : "";
  try {
    ZSSTransferParams params(text);
    if (!c) return zsNotAvailable;
    Guard g(c);
    if (c->mCallId == ZISDNManager::kNoCall) return zsInvalidState;
    const char* to = params.GetValue(0);
    if (!to || !*to) {
      c->Log(zllError, "Value for \"transferred_to\" not found in parameter string \"%s\".", text);
      return zsInvalidParams;
    }
    // The transfer's party number carries at most 20 digits.
    if (strlen(to) > kTransferDigits) return zsInvalidParams;
    const char* wait = params.GetValue(1);
    // Cutting the text to 9 characters keeps atoi within int, since 999999999 still fits. A
    // missing value means no waiting.
    c->mManager->SingleStepTransferRequest(c->mCallId, to, wait && atoi(std::string(wait, strnlen(wait, 9)).c_str()) != 0);
    return zsSuccess;
  } catch (ZBaseException* e) {
    if (c) c->Log(zllWarning, "Erro CM_SS_TRANSFER %s", e->GetMessage() ? e->GetMessage() : "");
    delete e;
    return zsInvalidParams;
  }
}

void ZISDNChannel::EvSingleStepTransferRes(const SingleStepTransferRes* m) {
  std::lock_guard<std::recursive_mutex> g(mLock);
  Trace("<- SingleStepTransferRes-CallId[%d]-ErrorCause[%d]", static_cast<int>(mCallId), m->errorCause);
  Put(mDevice->MakeEvent(EV_SS_TRANSFER_FAIL, m->errorCause, 0));
}

void ZISDNChannel::EvCallTransferRes(const CallTransferRes* m) {
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    const int id = static_cast<int>(mCallId);
    switch (m->result) {
      // Only a join leaves the switch with break and goes on to link the two channels' mixers; the
      // other results are done once their event is posted.
      case 0:
        Trace("<- CallTransferRes(Join)-CallId[%d]-SecondaryCallId[%d]", id, static_cast<int>(m->secondaryCallId));
        Put(mDevice->MakeEvent(EV_CT_TRANSFER_SUCCESS, 0, 0));
        break;
      case 1:
        Trace("<- CallTransferRes(Rerouteing)-CallId[%d]", id);
        Put(mDevice->MakeEvent(EV_CT_TRANSFER_SUCCESS, 1, 0));
        return;
      case 2:
        Trace("<- CallTransferRes(Error)-CallId[%d]-ErrorCause[%d]", id, m->errorCause);
        Put(mDevice->MakeEvent(EV_CT_TRANSFER_FAIL, m->errorCause, 0));
        return;
      default:
        return;
    }
  }
  // Each channel sends its own CM_MIXER under its own lock only.
  ZISDNChannel* other = mManager->GetChannelFromCallId(m->secondaryCallId);
  // The secondary call may have no channel any more, or be on this one; then there is nothing to
  // link.
  if (!other || other == this) return;
  MixerLink(other->GetIndex());
  other->MixerLink(GetIndex());
}

void ZISDNChannel::MixerLink(int other) {
  std::lock_guard<std::recursive_mutex> g(mLock);
  ZMixerParams p = {0, zmsChannel, other};
  SendCommand(CM_MIXER, &p);
  // Remembered so that OnRelease puts the mixer back to its generator source.
  mMixerLinked = true;
}

int ZISDNChannel::CmdCallTransfer(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZISDNChannel* c = dynamic_cast<ZISDNChannel*>(static_cast<ZChannel*>(channel));
  const char* text = command && command->Params ? static_cast<const char*>(command->Params) : "";
  try {
    ZCallTransferParams params(text);
    if (!c) return zsInvalidState;
    auto holdsCall = [](ZISDNChannel* ch) {
      return ch->mCallId != ZISDNManager::kNoCall && ch->GetCallStatus() != zcsFree && ch->GetCallStatus() != zcsFail;
    };
    uint32_t primary, secondaryId;
    int secondary;
    bool rerouteing, join;
    {
      // This scope copies the call id and ends before the other channel is locked, so the command
      // does not hold both channels' locks at once. The manager later works from the two ids, not
      // from the channels.
      Guard g(c);
      if (!holdsCall(c)) return zsInvalidState;
      const char* second = params.GetValue(0);
      if (!second || !*second) {
        c->Log(zllError, "Value for \"secondary_call\" not found in parameter string \"%s\".", text);
        return zsInvalidParams;
      }
      // The value is a channel index on the same device, not a call id.
      secondary = atoi(std::string(second, strnlen(second, 9)).c_str());
      // A missing or empty flag counts as true, so naming just the secondary call allows both
      // methods. "0" switches one off, and switching off both is refused.
      auto flag = [](const char* v) { return !v || !*v || atoi(std::string(v, strnlen(v, 9)).c_str()) != 0; };
      rerouteing = flag(params.GetValue(1));
      join = flag(params.GetValue(2));
      if (!rerouteing && !join) {
        c->Log(zllError, "Values for \"rerouteing\" and \"join\" are both false \"%s\".", text);
        return zsInvalidParams;
      }
      primary = c->mCallId;
    }
    // The second call's channel, under its own lock only.
    ZISDNChannel* other = secondary >= 0 && secondary < c->mDevice->GetChannelCount()
                              ? dynamic_cast<ZISDNChannel*>(c->mDevice->GetChannel(secondary))
                              : nullptr;
    if (!other || other == c) return zsInvalidState;
    {
      Guard g(other);
      if (!holdsCall(other)) return zsInvalidState;
      secondaryId = other->mCallId;
    }
    c->mManager->CallTransferRequest(primary, secondaryId, rerouteing, join);
    return zsSuccess;
  } catch (ZBaseException* e) {
    if (c) c->Log(zllWarning, "Erro CM_CT_TRANSFER %s", e->GetMessage() ? e->GetMessage() : "");
    delete e;
    return zsInvalidParams;
  }
}

int ZISDNChannel::CmdSendSubaddresses(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZISDNChannel* c = dynamic_cast<ZISDNChannel*>(static_cast<ZChannel*>(channel));
  if (!c) return zsNotAvailable;
  Guard g(c);
  // Subaddresses travel in the setup message, so they are refused once a call exists and otherwise
  // kept for the next MakeCall.
  if (c->mCallId != ZISDNManager::kNoCall) return zsInvalidState;
  if (!command || !command->Params) return zsInvalidParams;
  ZISDNSubaddresses s;
  memcpy(&s, command->Params, sizeof s);
  auto bad = [](const ZISDNSubaddress& a) { return a.Length < 0 || a.Length > 20; };
  // Lengths must be 0 to 20, and at least one of the two must not be empty.
  if (bad(s.Called) || bad(s.Calling) || (s.Called.Length == 0 && s.Calling.Length == 0)) return zsInvalidParams;
  c->mPendingSubaddresses = s;
  c->mHasPendingSubaddresses = true;
  return zsSuccess;
}

// ---------------------------------------------------------------- indications

Q9R_EVENT* ZISDNChannel::TakeIncomingCall(uint32_t callId) {
  std::lock_guard<std::recursive_mutex> g(mLock);
  // A passive channel does not know the call's direction yet; EvSetupInd sets its status from the
  // originating link.
  if (!IsPassive()) {
    OnNewCall(zcsIncoming);
    SetCallStatus(zcsIncoming);
  }
  Q9R_EVENT* e = mDevice->MakeEvent(EV_SEIZURE_START, 0, 0);
  mCallId = callId;
  mManager->SetChannelToCallId(callId, this);
  // The seizure event is returned, not posted, so delivering it is up to the caller.
  return e;
}

void ZISDNChannel::HandleProgInd(const Q931ProgInd* chain) {
  for (const Q931ProgInd* p = chain; p; p = p->next) {
    Trace("CallId[%d] Progress Indicator (%d)", static_cast<int>(mCallId), p->description);
    Put(mDevice->MakeEvent(EV_ISDN_PROGRESS_INDICATOR, p->description, 0));
    // These two descriptions open the audio before the call is answered, so that tones or
    // announcements on the line can be heard.
    if (p->description == 1 || p->description == 8) EnableAudio();
  }
}

void ZISDNChannel::EvSetupInd(Q931SetupInd* m) {
  std::lock_guard<std::recursive_mutex> g(mLock);
  mCallId = m->callId;
  // The timeslot comes before the progress indicators, since one of those may call EnableAudio,
  // which does nothing without a slot.
  SetE1TimeSlot(m->channel);
  const Q931CallingPartyNumber* a = m->callingNumber;
  snprintf(mCalling, sizeof mCalling, "%.22s", a ? a->digits : "");
  mCallingType = a ? ZISDNManager::IntToTypeOfNumber(a->typePlan) : 0;
  mCallingPlan = a ? ZISDNManager::IntToNumberingPlan(a->typePlan) : 0;
  // 255 marks a value the network did not send. It becomes -1, and MakeEvNewCall leaves negative
  // values out of the text.
  mPresentation = a && a->presentation != 255 ? static_cast<int8_t>(a->presentation) : -1;
  mScreening = a && a->screening != 255 ? static_cast<int8_t>(a->screening) : -1;
  const Q931CalledPartyNumber* b = m->calledNumber;
  snprintf(mCalled, sizeof mCalled, "%.22s", b ? b->digits : "");
  mCalledType = b ? ZISDNManager::IntToTypeOfNumber(b->typePlan) : 0;
  mCalledPlan = b ? ZISDNManager::IntToNumberingPlan(b->typePlan) : 0;
  mReverseCharge = m->reverseCharging != nullptr;
  mRedirecting = m->redirectingNumber != nullptr;
  // Borrowed pointers into the message. MakeEvNewCall copies what they point to and clears them,
  // so they must not be used after it.
  mCalledSub = m->calledSubaddress;
  mCallingSub = m->callingSubaddress;
  HandleProgInd(m->progress);
  if (m->userInformation) EvUserInformationInd(m->userInformation);
  Trace("<- SetupIndication-CallId[%d]-NumberA[%s(T%X-P%X)]-NumberB[%s(T%X-P%X)]", static_cast<int>(mCallId),
        mCalling, mCallingType, mCallingPlan, mCalled, mCalledType, mCalledPlan);
  SetCallStatus(IsPassive() && m->originLink == 1 ? zcsOutgoing : zcsIncoming);
  MakeEvNewCall();
  if (mReverseCharge && GetAutoBlockCollectCall()) {
    // The stored response is the cause itself; unconfigured, busy.
    const int r = GetBlockCollectCallResponse();
    // The application still gets EV_NEW_CALL before the call is refused. A stored response of 21
    // is sent as cause 21; 0 or less gives 17.
    mManager->DisconnectRequest(mCallId, static_cast<uint8_t>(r > 0 ? r : 17));
    mNoDisconnectYet = false;
  }
}

void ZISDNChannel::MakeEvNewCall() {
  char called[kCalledText + 1], calling[kCallingText + 1];
  // Both numbers are cleaned, whatever the first gives.
  const bool calledCut = CleanNumber(mCalled, called, sizeof called);
  const bool callingCut = CleanNumber(mCalling, calling, sizeof calling);
  if (calledCut || callingCut)
    Log(zllWarning, "CallId[%d] Received number with characters left out of the new-call text",
        static_cast<int>(mCallId));
  Q9R_EVENT* e = mDevice->MakeEvent(EV_NEW_CALL, 0, kNewCallText);
  std::string t;
  char part[256];
  snprintf(part, sizeof part,
           "dest_addr=\"%s\" orig_addr=\"%s\" isdn_orig_type_of_number=\"%d\" isdn_orig_numbering_plan=\"%d\" "
           "isdn_dest_type_of_number=\"%d\" isdn_dest_numbering_plan=\"%d\" ",
           called, calling, mCallingType, mCallingPlan, mCalledType, mCalledPlan);
  t = part;
  if (mRedirecting) t += "isdn_redirecting_number=\"TRUE\" ";
  if (mReverseCharge) t += "isdn_reverse_charge=\"TRUE\" ";
  if (mPresentation >= 0) t += "isdn_orig_presentation=\"" + std::to_string(mPresentation) + "\" ";
  if (mScreening >= 0) t += "isdn_orig_screening=\"" + std::to_string(mScreening) + "\" ";
  const bool subaddresses = mCalledSub || mCallingSub;
  if (subaddresses) t += "isdn_has_subaddresses=\"TRUE\" ";
  // Text and terminating zero stay within the 1024 bytes asked for, so at most 1023 characters are
  // copied. ParamSize counts the zero: 200 characters give 201.
  const size_t n = t.size() < static_cast<size_t>(kNewCallText) ? t.size() : kNewCallText - 1;
  memcpy(e->Params, t.data(), n);
  e->Params[n] = 0;
  e->ParamSize = static_cast<int32_t>(n + 1);
  const bool outgoing = GetCallStatus() == zcsOutgoing;
  e->ObjectInfo = outgoing ? 1 : 0;
  // On a PR device an outgoing call is reported on the matching channel of the second link, so
  // each direction has its own channel number.
  mDevice->PutEvent(outgoing && mDevice->GetDeviceType() == zdtPR ? mIndex + kLinkChannels : mIndex, e);
  if (subaddresses) {
    ZISDNSubaddresses s = {};
    auto copy = [](const Q931CallingPartySubaddress* from, ZISDNSubaddress* to) {
      if (!from) return;
      to->Type = from->type;
      to->OddEven = from->oddEven;
      // Capped at the 20 octets a subaddress may have here: 23 would be copied as 20.
      to->Length = from->length > 20 ? 20 : from->length;
      memcpy(to->Data, from->data, static_cast<size_t>(to->Length));
    };
    copy(mCalledSub, &s.Called);
    copy(mCallingSub, &s.Calling);
    Q9R_EVENT* se = mDevice->MakeEvent(EV_ISDN_SUBADDRESSES, 0, sizeof s);
    memcpy(se->Params, &s, sizeof s);
    Put(se);
  }
  mCalledSub = mCallingSub = nullptr;
}

void ZISDNChannel::EvCallProcInd(Q931CallProcInd* m) {
  std::lock_guard<std::recursive_mutex> g(mLock);
  Trace("<- CallProceedingIndication-CallId[%d]", static_cast<int>(mCallId));
  // The network may name the timeslot in this answer instead of later, so it is recorded as soon
  // as it is known.
  SetE1TimeSlot(m->channel);
  HandleProgInd(m->progress);
}

void ZISDNChannel::EvMoreInfoInd(Q931MoreInfoInd* m) {
  std::lock_guard<std::recursive_mutex> g(mLock);
  Trace("<- MoreInfoIndication-CallId[%d]", static_cast<int>(mCallId));
  SetE1TimeSlot(m->channel);
  HandleProgInd(m->progress);
  if (Monitor) Monitor->Warning("Dev:%d Ch:%02d, More info indication received!!!!", mDevice->GetDeviceIndex(), mIndex);
}

void ZISDNChannel::EvAlertingInd(Q931AlertInd* m) {
  std::lock_guard<std::recursive_mutex> g(mLock);
  Trace("<- AlertingIndication-CallId[%d]", static_cast<int>(mCallId));
  HandleProgInd(m->progress);
  SetE1TimeSlot(m->channel);
  // Whichever of alerting and connect comes first reports the success; clearing the flag keeps the
  // other from reporting it again.
  if (mAwaitingAnswer) {
    Put(mDevice->MakeEvent(EV_CALL_SUCCESS, 0, 0));
    mAwaitingAnswer = false;
  }
}

Q9R_EVENT* ZISDNChannel::OnConnectEvent() {
  Trace("CallId[%d] OnConnect", static_cast<int>(mCallId));
  Q9R_EVENT* e = ZE1Channel::OnConnect();
  // A passive channel also reports which timeslot carries the call.
  if (e && IsPassive()) e->AddInfo = mBIndex;
  return e;
}

void ZISDNChannel::EvConnectedInd(Q931ConnectedInd* m) {
  std::lock_guard<std::recursive_mutex> g(mLock);
  Trace("<- ConnectedIndication-CallId[%d]", static_cast<int>(mCallId));
  SetE1TimeSlot(m->channel);
  HandleProgInd(m->progress);
  EnableAudio();
  // A call answered without alerting still gets its EV_CALL_SUCCESS, ahead of the connect event.
  if (mAwaitingAnswer) {
    Put(mDevice->MakeEvent(EV_CALL_SUCCESS, 0, 0));
    mAwaitingAnswer = false;
  }
  mConnected = true;
  Put(OnConnectEvent());
}

void ZISDNChannel::EvProgressInd(Q931ProgressInd* m) {
  std::lock_guard<std::recursive_mutex> g(mLock);
  Trace("<- ProgressIndication-CallId[%d]", static_cast<int>(mCallId));
  HandleProgInd(m->progress);
}

void ZISDNChannel::EvUserInformationInd(const ZUserInformationEx* info) {
  if (!info) return;
  std::lock_guard<std::recursive_mutex> g(mLock);
  Trace("<- UserInformationIndication-CallId[%d]-UserInforLength[%d]-UserInfo[%p]", static_cast<int>(mCallId),
        info->length, static_cast<const void*>(info->data));
  // The length comes from the message and is held to 0 to 256: -5 becomes 0 and 300 becomes 256.
  // With the 8 bytes in front, 256 just fills the larger block of 264.
  const int length = info->length < 0 ? 0 : info->length > 256 ? 256 : info->length;
  const bool small = length <= kUserInfo;
  Q9R_EVENT* e = mDevice->MakeEvent(small ? EV_USER_INFORMATION : EV_USER_INFORMATION_EX, 0,
                                    small ? kUserInfoBlock : kUserInfoExBlock);
  // Zeroes the block first, so the bytes past the data do not carry old memory to the application.
  memset(e->Params, 0, static_cast<size_t>(e->ParamSize));
  memcpy(e->Params, &info->protocol, 4);
  const int32_t l = length;
  memcpy(e->Params + 4, &l, 4);
  memcpy(e->Params + 8, info->data, static_cast<size_t>(length));
  Put(e);
}

void ZISDNChannel::IncStatByCause(int cause) {
  switch (cause) {
    // A missing cause and normal clearing are not counted; causes without a group of their own
    // share the last counter.
    case 0: case 16: return;
    case 17: IncrementStat(6); return;
    case 18: case 19: case 20: IncrementStat(7); return;
    case 21: case 24: case 29: IncrementStat(8); return;
    case 22: IncrementStat(9); return;
    case 1: case 5: case 28: IncrementStat(10); return;
    case 27: IncrementStat(11); return;
    case 34: case 42: IncrementStat(12); return;
    case 3: case 38: case 41: case 132: IncrementStat(13); return;
    default: IncrementStat(14); return;
  }
}

void ZISDNChannel::EvDiscInd(Q931DiscInd* m) {
  std::lock_guard<std::recursive_mutex> g(mLock);
  const int cause = m->cause ? m->cause->cause : 0;
  IncStatByCause(cause);
  Trace("<- DisconnectIndication-CallId[%d]-Cause[%3d]", static_cast<int>(mCallId), cause);
  HandleProgInd(m->progress);
  Q9R_EVENT* e;
  // Before alerting or connect, a disconnect means the attempt failed. After that it ends an
  // established or ringing call and goes through OnDisconnect.
  if (mAwaitingAnswer) {
    e = mDevice->MakeEvent(EV_CALL_FAIL, cause, 0);
    mAwaitingAnswer = false;
    mFailReported = true;
  } else {
    e = OnDisconnect(nullptr);
    if (e) e->AddInfo = cause;
  }
  Put(e);
  // Together with the cleared mAwaitingAnswer, this stops EvReleaseInd from counting the cause and
  // reporting the end a second time.
  mNoDisconnectYet = false;
  // A passive channel only listens and sends no release. With confirmation configured, the release
  // waits for the application's Disconnect.
  if (!IsPassive() && !ConfirmsDisconnect()) mManager->ReleaseRequest(mCallId, 0);
}

void ZISDNChannel::EvReleaseInd(Q931ReleaseInd* m) {
  std::lock_guard<std::recursive_mutex> g(mLock);
  const int cause = m->cause ? m->cause->cause : 0;
  Trace("<- ReleaseIndication-CallId[%d]-Cause[%3d]", static_cast<int>(mCallId), cause);
  // Holds the one event, if any, that explains the end of the call before the release itself is
  // reported. It stays null when a disconnect was already reported and the no-answer case does not
  // apply.
  Q9R_EVENT* first = nullptr;
  if (mAwaitingAnswer) {
    IncStatByCause(cause);
    mAwaitingAnswer = false;
    mFailReported = true;
    // Reached with the attempt's outcome already settled, as after alerting: an outgoing call that
    // was never connected and ends with cause 129 gives EV_NO_ANSWER.
    first = mDevice->MakeEvent(EV_CALL_FAIL, cause, 0);
  } else if (!mConnected && GetCallStatus() == zcsOutgoing && !mFailReported && cause == kCauseNoAnswer) {
    first = mDevice->MakeEvent(EV_NO_ANSWER, cause, 0);
  } else if (mNoDisconnectYet) {
    IncStatByCause(cause);
    first = mDevice->MakeEvent(EV_DISCONNECT, cause, 0);
  }
  if (first) Put(first);
  // Must come before the slots are reset below, or the call's timeslot would stay switched.
  StopAudio();
  mManager->ReleaseCallId(mCallId, this);
  // Cleared here so that OnRelease does not give the same call id back again.
  mCallId = ZISDNManager::kNoCall;
  mBIndex = mSwitchSlot = kNoChannel;
  // The cause is reported once: if the event above carried 17, the release event shows 0; with no
  // such event it shows the cause itself.
  uint8_t c = static_cast<uint8_t>(first ? 0 : cause);
  // With the link down, the channel goes to failure instead of being released, so it is not
  // offered as free.
  if (mManager->IsLinkDown(GetNai())) {
    c = kCauseNetworkFailure;
    Put(OnFail(&c));
  } else {
    Put(OnRelease(&c));
  }
  DisableAutoFeatures();
}

// ---------------------------------------------------------------- release and failure

Q9R_EVENT* ZISDNChannel::OnRelease(uint8_t* data) {
  std::lock_guard<std::recursive_mutex> g(mLock);
  Trace("CallId[%d] OnRelease", static_cast<int>(mCallId));
  // Undoes the link made by MixerLink after a joined transfer; otherwise the mixer would stay tied
  // to the other channel.
  if (mMixerLinked) {
    ZMixerParams p = {0, zmsGenerator, 0};
    SendCommand(CM_MIXER, &p);
    mMixerLinked = false;
  }
  // Covers releases that do not come through EvReleaseInd and so still hold a call id.
  if (mCallId != ZISDNManager::kNoCall) {
    mManager->ReleaseCallId(mCallId, this);
    mCallId = ZISDNManager::kNoCall;
  }
  StopAudio();
  mBIndex = mSwitchSlot = kNoChannel;
  mCalled[0] = mCalling[0] = 0;
  // MakeCall relies on these zeros for the parameters an application leaves out.
  mCalledType = mCalledPlan = mCallingType = mCallingPlan = 0;
  mPresentation = mScreening = -1;
  mReverseCharge = mRedirecting = false;
  mAwaitingAnswer = mConnected = mFailReported = false;
  // Forgets the last failure, so the same cause is reported again if it returns after this
  // release.
  mLastFailCause = -1;
  mNoDisconnectYet = true;
  Q9R_EVENT* e = ZE1Channel::OnRelease(data);
  if (e) e->AddInfo = data ? data[0] : 0;
  return e;
}

Q9R_EVENT* ZISDNChannel::OnFail(uint8_t* data) {
  std::lock_guard<std::recursive_mutex> g(mLock);
  const int cause = data ? data[0] : 0;
  // The same cause twice in a row gives one event: a second 132 returns null, which Put ignores.
  if (cause == mLastFailCause) return nullptr;
  mLastFailCause = cause;
  Trace("OnFail[0x%02X]", cause);
  // A local copy gives the base class a valid pointer even when no data came in.
  uint8_t c = static_cast<uint8_t>(cause);
  return ZMixerChannel::OnFail(&c);
}
