/*
 * Runs a call as a small state machine guarded by mLock, with the digits of an incoming call and
 * the destination of an outgoing one kept apart. OnSeizureStart opens digit collection, and the
 * digit count, TickTimer or EndOfNumber closes it through OnNewCallEvent. Outgoing, MakeCall
 * stores the destination before it seizes, and the acknowledgement leads to DialPending. State is
 * changed under the lock, while dialling and posting of events wait until it is released.
 */
#include "ZUserR2Channel.h"

#include <stdio.h>
#include <string.h>

#include "Q9RGlobals.h"
#include "ZDevice.h"
#include "ZHostSystem.h"
#include "ZLink.h"
#include "ZParams.h"
#include "q9rcodes.h"

namespace {

const int kSeizureParams = 44;
// Room after the event header for the EV_NEW_CALL text.
const int kNewCallText = 140;
const uint8_t kCategory = 1;
const uint8_t kEvSeizeAck = 130;

}  // namespace

ZUserR2Channel::ZUserR2Channel()
    : mDigits{}, mCount(0), mCollecting(false), mReported(false), mMakeCallPending(false), mDestination{},
      mLastDigitTick(0) {}

ZLogger* ZUserR2Channel::GetLogger() {
  static ZLogger* logger = new ZLogger(zlsQ9R, zlqCallControl, "USER_R2", "call_control", 16);
  return logger;
}

int ZUserR2Channel::SendShort(uint8_t code) {
  const uint8_t m[2] = {code, static_cast<uint8_t>(mIndex + 1)};
  return mDevice->SendRawCommand(static_cast<unsigned char>(mDevice->GetSignalingDspIndex()), m, 2);
}

int ZUserR2Channel::ExpectedDigits() {
  ZLink* link = GetLinkRecord();
  const int n = link ? link->IncomingDigits : 0;
  // A digit count of zero, below zero or above 20 gives 20. With 4, the fourth digit reports the
  // call; with 0, a shorter number waits for the timeout or EndOfNumber.
  return n <= 0 || n > kMaxDigits ? kMaxDigits : n;
}

uint8_t ZUserR2Channel::BuildSeize(const uint8_t* params, uint8_t* message) {
  return BuildSeizeMessage(params, kCategory, message);
}

int ZUserR2Channel::MakeCall(ZMakeCallParams* params) {
  if (!params) return zsInvalidParams;
  const char* dest = params->GetValue(0);
  const char* orig = params->GetValue(1);
  // Twenty characters pass and 21 are refused, so the copies below cannot truncate a number.
  if ((dest && strlen(dest) > kMaxDigits) || (orig && strlen(orig) > kMaxDigits)) return zsInvalidParams;
  char a[kMaxDigits + 1] = {0};
  if (orig) snprintf(a, sizeof a, "%s", orig);
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // Stored before the seize is sent, so an acknowledgement that arrives at once finds the
    // destination. A null destination becomes empty: the line is seized and nothing is dialled.
    snprintf(mDestination, sizeof mDestination, "%s", dest ? dest : "");
    mMakeCallPending = true;
  }
  // Not under the lock: the seize goes through the device's command path.
  return SendCommand(CM_SEIZE, a);
}

void ZUserR2Channel::DialPending() {
  char number[kMaxDigits + 1];
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    if (!mMakeCallPending) return;
    // Both OnSeizeResult and OnCallProgressEvent can get here for one seizure. Clearing the flag
    // under the lock lets only the first of them dial.
    mMakeCallPending = false;
    memcpy(number, mDestination, sizeof number);
  }
  if (number[0]) DialDtmf(number);
}

Q9R_EVENT* ZUserR2Channel::OnSeizeResult(uint8_t* message) {
  Q9R_EVENT* e = ZChannel::OnSeizeResult(message);
  // A null message takes the refusal branch too.
  if (message && message[0] == kEvSeizeAck) {
    DialPending();
  } else {
    // A refused seize ends the make-call.
    std::lock_guard<std::recursive_mutex> g(mLock);
    mMakeCallPending = false;
  }
  return e;
}

void ZUserR2Channel::OnCallProgressEvent(Q9R_EVENT* event) {
  if (!event) return;
  if (event->Code == EV_SEIZE_SUCCESS) DialPending();
  mDevice->PutEvent(mIndex, event);
}

Q9R_EVENT* ZUserR2Channel::OnSeizureStart(uint8_t* message) {
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    mCount = 0;
    memset(mDigits, 0, sizeof mDigits);
    mReported = false;
    mCollecting = true;
    // The timeout runs from the seizure itself, so a caller who sends no digit is still reported,
    // with an empty address.
    mLastDigitTick = ZHostSystem::GetTick();
  }
  // A new call: the last one's phase (connected) would keep its address
  // from ever being reported.
  SetCallPhase(zcpNone);
  return ZE1Channel::OnSeizureStart(message);
}

Q9R_EVENT* ZUserR2Channel::OnNewCallEvent() {
  char digits[kMaxDigits + 1];
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    memcpy(digits, mDigits, sizeof digits);
    // Set in the same locked step as the copy, so a later digit is dropped instead of changing an
    // address already reported.
    mReported = true;
    mCollecting = false;
  }
  if (Q9R::GetGlobalParam(zgpSeizureCompat)) {
    Q9R_EVENT* seizure = mDevice->MakeEvent(EV_SEIZURE, 0, kSeizureParams);
    memset(seizure->Params, 0, kSeizureParams);
    memcpy(seizure->Params, digits, sizeof digits);
    return seizure;
  }
  Q9R_EVENT* call = mDevice->MakeEvent(EV_NEW_CALL, 0, kNewCallText);
  const int n = snprintf(call->Params, kNewCallText, "dest_addr=\"%s\"", digits);
  // The size includes the terminator: digits 1234 make 16 characters of text and a size of 17.
  call->ParamSize = (n < kNewCallText ? n : kNewCallText - 1) + 1;
  return call;
}

void ZUserR2Channel::OnDtmfDetected(char digit) {
  if (GetCallStatus() == zcsOutgoing) return;
  const int expected = ExpectedDigits();
  bool complete;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // Only the address of an incoming seizure counts.
    if (mReported || !mCollecting) return;
    if (mCount < kMaxDigits) mDigits[mCount++] = digit;
    mLastDigitTick = ZHostSystem::GetTick();
    // Once the phase is past dialled, digits are still stored but no longer trigger a report.
    complete = mCount >= expected && GetCallPhase() <= zcpDialled;
  }
  if (complete) mDevice->PutEvent(mIndex, OnNewCallEvent());
}

// Each stored digit restarts the wait. If 4 digits are expected and only 12 arrives, the call is
// reported with address 12 when the timeout has passed.
void ZUserR2Channel::TickTimer() {
  ZE1Channel::TickTimer();
  bool due;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // The seize timeout is read only while collecting (the start
    // configuration sets it).
    due = mCollecting && !mReported && GetCallStatus() != zcsOutgoing && GetCallPhase() <= zcpDialled &&
          ZHostSystem::GetTick() - mLastDigitTick >= static_cast<uint32_t>(GetSeizeTimeout());
  }
  if (due) mDevice->PutEvent(mIndex, OnNewCallEvent());
}

int ZUserR2Channel::EndOfNumber() {
  mDevice->PutEvent(mIndex, OnNewCallEvent());
  return zsSuccess;
}

int ZUserR2Channel::Connect() {
  const int r = SendShort(5);
  // Moving the phase past dialled also keeps the digit count and the timer from reporting an
  // answered call.
  SetCallPhase(zcpConnected);
  ThrowEvConnect();
  ZE1Channel::Connect();
  return r;
}

Q9R_EVENT* ZUserR2Channel::OnConnect() {
  SetCallPhase(zcpConnected);
  return ZE1Channel::OnConnect();
}

Q9R_EVENT* ZUserR2Channel::OnDisconnect(uint8_t* message) {
  if (GetCallStatus() == zcsIncoming) ConfirmClearForward();
  return ZE1Channel::OnDisconnect(message);
}

int ZUserR2Channel::Disconnect() {
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // A late seize acknowledgement must not dial for a call already dropped, nor the timer report
    // one.
    mMakeCallPending = false;
    mCollecting = false;
  }
  if (GetCallStatus() == zcsIncoming) {
    const int confirmed = DisconnectIncoming();
    // A negative result means the incoming path did not settle the disconnect, and the ordinary
    // commands below follow.
    if (confirmed >= 0) return confirmed;
  }
  if (GetForcedDisconnect()) return SendShort(7);
  SendFirmwareMappedCommand(CM_DISCONNECT);
  return zsSuccess;
}

Q9R_EVENT* ZUserR2Channel::OnRelease(uint8_t* message) {
  Q9R_EVENT* e = ZE1Channel::OnRelease(message);
  std::lock_guard<std::recursive_mutex> g(mLock);
  // Cleared after the base class has handled the release, so the next call starts with neither
  // mark set.
  mConfirmPending = mAppDisconnected = false;
  return e;
}

int ZUserR2Channel::SendFail(int code) {
  SendFirmwareMappedCommand(code);
  return zsSuccess;
}
