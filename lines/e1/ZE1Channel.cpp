/*
 * Keeps the call state of one E1 timeslot and turns it into short messages for the board.
 * Ring-back works in two halves: RingBack, OnConnect and OnRelease merely set flags through
 * SetAlerting, and TickTimer, which has to be called regularly, turns those flags into tone on and
 * tone off. The far end's clear and the application's disconnect may come in either order, and
 * ConfirmClearForward and DisconnectIncoming use two shared flags to settle which of them sends
 * the confirmation. mLock guards the flags and is released before the resulting command goes out.
 */
#include "ZE1Channel.h"

#include <string.h>

#include "ZDevice.h"
#include "ZE1Device.h"
#include "ZHostSystem.h"
#include "ZInterface.h"
#include "ZLink.h"
#include "ZMixer.h"

namespace {

const int kEvSeizureStart = 11;
const int kMaxMfcDigits = 20;
// The mixer track of the local ring-back: beyond the tracks CM_MIXER lets
// applications set (the mixer capacity), so it takes none of theirs.
const uint8_t kRingTrack = 6;

}  // namespace

ZE1Channel::ZE1Channel()
    : ZMixerChannel(1), mAlerting(false), mStopAlerting(false), mTonePhase(false), mPhaseTick(0), mForcedDisconnect(false),
      mConfirmPending(false), mAppDisconnected(false) {}

ZE1Channel::~ZE1Channel() {}

int ZE1Channel::SendDisconnectConfirmation() {
  const uint8_t m[2] = {9, static_cast<uint8_t>(GetE1TimeSlot() + 1)};
  return mDevice->SendRawCommand(static_cast<unsigned char>(mDevice->GetSignalingDspIndex()), m, 2);
}

uint8_t ZE1Channel::BuildSeizeMessage(const uint8_t* aNumber, uint8_t category, uint8_t* message) {
  const int kDigits = 20;
  unsigned char digits[kDigits + 1] = {0};
  // Copies at most 20 digits; the extra zeroed byte keeps the text terminated when the number is
  // longer. The 20 digits pack two to a byte into message[2] to message[11], so the category lands
  // at 12 and the caller's buffer needs 13 bytes.
  if (aNumber) strncpy(reinterpret_cast<char*>(digits), reinterpret_cast<const char*>(aNumber), kDigits);
  ZInterface::AsciiToE1Digit(digits, kDigits);
  message[0] = 1;
  message[1] = static_cast<uint8_t>(mIndex + 1);
  ZInterface::BuildNibbles(message + 2, digits, kDigits);
  message[12] = category;
  SetCallPhase(zcpSeizing);
  return 13;
}

void ZE1Channel::ConfirmClearForward() {
  ZLink* link = GetLinkRecord();
  const bool askApp = link && link->ConfirmIncomingDisconnect;
  bool now;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // Test and flag share one lock hold, so a disconnect by the application cannot slip in between
    // and leave the confirmation held for good.
    now = !askApp || mAppDisconnected;
    if (!now) mConfirmPending = true;
  }
  if (now) SendDisconnectConfirmation();
}

int ZE1Channel::DisconnectIncoming() {
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    if (!mConfirmPending) {
      mAppDisconnected = true;
      return -1;
    }
    // Cleared before the lock is released, so a second call finds nothing pending and the
    // confirmation is not sent twice.
    mConfirmPending = false;
  }
  return SendDisconnectConfirmation();
}

ZLink* ZE1Channel::GetLinkRecord() {
  ZE1Device* d = dynamic_cast<ZE1Device*>(mDevice);
  return d ? d->GetLink(mIndex / kLinkChannels) : nullptr;
}

int ZE1Channel::Connect() {
  ResetCallProgress();
  SetCallPhase(zcpConnected);
  return zsSuccess;
}

int ZE1Channel::RingBack(ZRingBackParams*) {
  ZLink* link = GetLinkRecord();
  // Only requests the tone; the next ticks start it. Without the link setting the call still
  // reports success.
  if (link && link->LocalRingBack) SetAlerting(true);
  return zsSuccess;
}

Q9R_EVENT* ZE1Channel::OnSeizureStart(uint8_t*) {
  OnNewCall(zcsIncoming);
  return mDevice->MakeEvent(kEvSeizureStart, 0, 0);
}

Q9R_EVENT* ZE1Channel::OnConnect() {
  // A tone that is sounding now is not cut here: the next TickTimer sees the stop request and
  // switches it off.
  SetAlerting(false);
  return ZMixerChannel::OnConnect();
}

Q9R_EVENT* ZE1Channel::OnDisconnect(uint8_t* message) { return ZMixerChannel::OnDisconnect(message); }

Q9R_EVENT* ZE1Channel::OnRelease(uint8_t* message) {
  ResetCallProgress();
  SetAlerting(false);
  return ZMixerChannel::OnRelease(message);
}

void ZE1Channel::SetAlerting(bool on) {
  std::lock_guard<std::recursive_mutex> g(mLock);
  if (on) {
    // Withdraws a stop request not yet carried out. mPhaseTick is left alone, so a new ring still
    // keeps the pause after the previous tone.
    mStopAlerting = false;
    mAlerting = true;
  } else {
    mStopAlerting = true;
  }
}

bool ZE1Channel::IsAlerting() {
  std::lock_guard<std::recursive_mutex> g(mLock);
  return mAlerting;
}

void ZE1Channel::RingTone(bool on) {
  const uint8_t m[6] = {kMsgMixer, zmtkBoard, static_cast<uint8_t>(mIndex), kRingTrack, zmscGenerator,
                        static_cast<uint8_t>(on ? kGeneratorTone : kGeneratorSilence)};
  SendMixerMessage(m, sizeof m);
}

void ZE1Channel::TickTimer() {
  ZMixerChannel::TickTimer();
  enum { kNone, kOff, kOn } tone = kNone;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    if (!mAlerting) return;
    const uint32_t now = ZHostSystem::GetTick();
    // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFF00 to 0x00000100 it
    // gives 512.
    const uint32_t elapsed = now - mPhaseTick;
    if (mTonePhase) {
      if (elapsed > kRingOnMs || mStopAlerting) {
        tone = kOff;
        mTonePhase = false;
        mPhaseTick = now;
        if (mStopAlerting) mAlerting = false;
      }
    } else if (mStopAlerting) {
      // Ends in the off phase; the remaining silence is not waited for.
      if (elapsed > kRingOffMs) mAlerting = false;
    } else if (elapsed > kRingOffMs) {
      tone = kOn;
      mTonePhase = true;
      mPhaseTick = now;
    }
  }
  // The mixer command goes to the channel itself: not under the lock.
  if (tone != kNone) RingTone(tone == kOn);
}

void ZE1Channel::GetStatus(Q9R_CHANNEL_STATUS* status) {
  ZMixerChannel::GetStatus(status);
  const int s = GetSignaling();
  if (s != zsigR2Digital && s != zsigUserR2Digital) return;
  // The slot's status byte sits two bytes into the buffer; a position outside it leaves the base
  // class's status in place.
  const int at = GetE1TimeSlot() + 2;
  if (!mDevice || !mDevice->GetIntfStatusBuffer() || at >= mDevice->GetIntfStatusSize()) return;
  const int b = mDevice->GetIntfStatusByte(at);
  status->AddInfo = b;
  // Starts from the last known status, which stays when no case below fits. Examples: 0x05 is
  // incoming, 0x01 outgoing, 0x07 and 0x10 fail, while 0x02 changes nothing.
  int call = mCallStatus.load();
  if (b == 0) {
    call = zcsFree;
  } else if (b & 0x01) {
    if ((b & 0x06) == 0x06)
      call = zcsFail;
    else if (b & 0x04)
      call = zcsIncoming;
    else
      call = zcsOutgoing;
  } else if (b & 0xF0) {
    call = zcsFail;
  }
  mCallStatus.store(call);
  status->CallStatus = call;
}

int ZE1Channel::CmdDialMfc(void* object, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  // The void pointer must have been made from a ZChannel*, since the static cast restores exactly
  // that type before the dynamic cast checks the kind.
  ZE1Channel* c = dynamic_cast<ZE1Channel*>(static_cast<ZChannel*>(object));
  if (!c || !command) return zsInvalidParams;
  char digits[kMaxMfcDigits + 1] = {0};
  if (command->Params) strncpy(digits, static_cast<const char*>(command->Params), kMaxMfcDigits);
  ZDevice* d = c->GetDevice();
  // Each digit goes out as its own message; digits past the twentieth are dropped, and an empty
  // text sends nothing and succeeds.
  for (int i = 0; i < kMaxMfcDigits && digits[i]; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return zsInvalidParams;
    unsigned char digit = static_cast<unsigned char>(digits[i]);
    ZInterface::AsciiToE1Digit(&digit, 1);
    const uint8_t m[3] = {2, static_cast<uint8_t>(command->Object + 1), digit};
    d->SendRawCommand(static_cast<unsigned char>(d->GetSignalingDspIndex()), m, 3);
  }
  return zsSuccess;
}

int ZE1Channel::CmdSendFail(void* object, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZE1Channel* c = object ? dynamic_cast<ZE1Channel*>(static_cast<ZChannel*>(object)) : nullptr;
  if (!c || !command) return zsNotAvailable;
  // Hands over the command number itself, so SendFail can tell apart the commands routed here.
  return c->SendFail(command->Cmd);
}

int ZE1Channel::CmdEndOfNumber(void* object, Q9R_COMMAND*, Q9R_CMD_DEF*) {
  ZE1Channel* c = object ? dynamic_cast<ZE1Channel*>(static_cast<ZChannel*>(object)) : nullptr;
  return c ? c->EndOfNumber() : zsNotAvailable;
}

void ZE1InactiveChannel::GetStatus(Q9R_CHANNEL_STATUS* status) {
  // Does not call the base class, so these four fields are all it fills in.
  status->CallStatus = zcsFail;
  status->AudioStatus = 0;
  status->AddInfo = 0;
  status->EnabledFeatures = 0;
}
