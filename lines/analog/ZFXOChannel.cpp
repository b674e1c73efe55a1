/*
 * Turns what an FXO board reports about one line into Q9R events, and host commands into short
 * messages for the signaling DSP. Board messages enter through the static Evt handlers and the On
 * overrides, which return an event, or null while a decision is still open. Open decisions are
 * settled later: a ring group and an unfinished caller id by their timers, a held release and a
 * ring that stopped by TickTimer. Callbacks, handlers and host calls share the state under mLock,
 * which is dropped before a timer is started or stopped. Release and ResetParams bring a channel
 * back to zcsFree, ready for the next call.
 */
#include "ZFXOChannel.h"

#include <stdio.h>
#include <string.h>

#include "Q9RGlobals.h"
#include "ZDeviceList.h"
#include "ZFXODevice.h"
#include "ZHostSystem.h"
#include "ZLogger.h"
#include "ZParams.h"
#include "TimerManager.h"
#include "q9rcodes.h"

namespace {

const int kSeizureRecord = 44;      // EV_SEIZURE: destination 21, origin 21, 2 spare
const int kNewCallText = 140;       // EV_NEW_CALL text (168-byte block)
// First byte of a signaling message; the channel index follows it as the second.
const uint8_t kMsgSeize = 1;
const uint8_t kMsgConnect = 5;
const uint8_t kMsgHighImpedance = 58;
const uint8_t kMsgFlash = 57;

}  // namespace

// The status starts at zcsFail and the channel inactive. It becomes usable through Activate and a
// daughter type, and free through its first release.
ZFXOChannel::ZFXOChannel()
    : ZMixerChannel(1), mActive(false), mDaughterType(0), mLinePresent(true), mRingTimer(0), mRingArmed(0),
      mRingCount(0), mRingCycle(0), mCallAnnounced(false), mLastActivity(0), mLastRing(0), mPendingRelease(0),
      mCallerIdTimer(0), mCallerIdArmed(0), mArmSerial(0), mDigits{}, mDigitCount(0), mCollecting(false),
      mCallerNumber{}, mCallerCategory(0), mDialPending(false), mFlashValidation(500) {
  mCallStatus.store(zcsFail);
}

// RingTimer and TimeoutBINA take mLock themselves, so the ids are copied out under the lock and
// the timers stopped after it is released.
ZFXOChannel::~ZFXOChannel() {
  unsigned long long ring, callerId;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    ring = mRingTimer;
    callerId = mCallerIdTimer;
    mRingTimer = mCallerIdTimer = 0;
    mRingArmed = mCallerIdArmed = 0;
  }
  StopTimers(ring, callerId);
}

// One logger for all FXO channels, built on first use and kept until the process ends.
ZLogger* ZFXOChannel::Logger() {
  static ZLogger* logger = new ZLogger(zlsQ9R, zlqCallControl, "FXO", "call_control", 16);
  return logger;
}

ZLogger* ZFXOChannel::GetLogger() { return Logger(); }

// The cast relies on the channels being created by ZFXODevice or its VoIP subclass, which pass
// themselves to Initialize.
ZFXODevice* ZFXOChannel::Fxo() const { return static_cast<ZFXODevice*>(mDevice); }

int ZFXOChannel::SendSignaling(const uint8_t* bytes, int size) {
  return mDevice->SendRawCommand(static_cast<unsigned char>(mDevice->GetSignalingDspIndex()), bytes,
                                 static_cast<unsigned char>(size));
}

// Follows DTMF signal numbering, not the printed digit: '0' gives 10 and 'D' gives 0. Other
// characters come back as their own code. FinishBINA uses it for the caller category.
int ZFXOChannel::DtmfToDecimal(char digit) {
  if (digit >= '1' && digit <= '9') return digit - '0';
  switch (digit) {
    case '0': return 10;
    case '*': return 11;
    case '#': return 12;
    case 'A': return 13;
    case 'B': return 14;
    case 'C': return 15;
    case 'D': return 0;
    default: return static_cast<unsigned char>(digit);
  }
}

// ZFXODevice::ReleaseObjects reads this value to decide whether the channel object is deleted.
int ZFXOChannel::GetSignaling() {
  std::lock_guard<std::recursive_mutex> g(mLock);
  return mActive ? zsigAnalog : zsigInactive;
}

void ZFXOChannel::GetStatus(Q9R_CHANNEL_STATUS* status) {
  // The base fills the status first, so that zcsFail below overrides its call status on a channel
  // that is inactive or has no interface.
  ZMixerChannel::GetStatus(status);
  std::lock_guard<std::recursive_mutex> g(mLock);
  if (mActive && mDaughterType != 0) {
    status->AddInfo = 1;
  } else {
    status->AddInfo = 0;
    status->CallStatus = zcsFail;
  }
}

void ZFXOChannel::StartUp() {
  ZMixerChannel::StartUp();
  // Sub-model 3 channels are high impedance from the start, without waiting for the daughter card
  // event.
  if (Fxo()->GetSubModel() == 3) {
    std::lock_guard<std::recursive_mutex> g(mLock);
    mDaughterType = kDaughterHighImpedance;
  }
}

void ZFXOChannel::SetDaughterType(int type) {
  // Type 0 stands for no usable interface: with it the channel refuses Disconnect and reports
  // neither rings nor tones.
  if (type != kDaughterHighImpedance && type != kDaughterLine) type = 0;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    mDaughterType = type;
  }
  if (type == kDaughterLine) EnableCallProgress(true);
  const int sub = Fxo()->GetSubModel();
  // A high-impedance card turns a sub-model 0 board into sub-model 1; 2 and 3 were fixed in
  // SetBridge and stay.
  if (type == kDaughterHighImpedance && sub != 2 && sub != 3) Fxo()->SetSubModel(1);
}

int ZFXOChannel::GetDaughterType() {
  std::lock_guard<std::recursive_mutex> g(mLock);
  return mDaughterType;
}

void ZFXOChannel::SetFlashValidation(int ms) {
  std::lock_guard<std::recursive_mutex> g(mLock);
  mFlashValidation = ms;
}

// Testing and setting the flag under one lock makes repeated calls count the channel once in the
// device.
void ZFXOChannel::Activate() {
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    if (mActive) return;
    mActive = true;
  }
  Fxo()->CountEnabledChannel();
}

bool ZFXOChannel::IsActive() {
  std::lock_guard<std::recursive_mutex> g(mLock);
  return mActive;
}

// The seize carries no number, since the host dials it after the dial tone. Returns the bytes
// written; the time stamp starts the pulse hold-off of OnPulseDetected.
uint8_t ZFXOChannel::BuildSeize(const uint8_t*, uint8_t* message) {
  message[0] = kMsgSeize;
  message[1] = static_cast<uint8_t>(mIndex);
  std::lock_guard<std::recursive_mutex> g(mLock);
  mLastActivity = ZHostSystem::GetTick();
  return 2;
}

int ZFXOChannel::MakeCall(ZMakeCallParams* params) {
  const char* dest = params ? params->GetValue(0) : nullptr;
  const char* orig = params ? params->GetValue(1) : nullptr;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    if (mDaughterType == kDaughterHighImpedance) return zsNotAvailable;
    // Stored before the seize goes out, because OnCallProgressEvent takes the number when
    // EV_SEIZE_SUCCESS arrives. A null destination becomes an empty number: the line is seized and
    // nothing is dialled.
    mDialPending = true;
    mNumberToDial = dest ? dest : "";
  }
  std::string origin = orig ? orig : "";
  const int r = SendCommand(CM_SEIZE, &origin[0]);
  // After the seize's new call: the call progress waits for dial tone.
  if (r == zsSuccess) SetCallPhase(zcpSeizing);
  return r;
}

int ZFXOChannel::Connect() {
  const uint8_t m[2] = {kMsgConnect, static_cast<uint8_t>(mIndex)};
  const int r = SendSignaling(m, 2);
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // An answered call gets no more rings; a stamp left here would make TickTimer release it after
    // kRingLostMs.
    mLastRing = 0;
  }
  ThrowEvConnect();
  ResetCallProgress();
  SetCallPhase(zcpConnected);
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    mLastActivity = ZHostSystem::GetTick();
  }
  // Double answer concerns incoming calls only: it drops a collect call after the line is
  // answered.
  if (GetCallStatus() == zcsIncoming && GetAutoDoubleAnswer()) SendCommand(CM_DROP_COLLECT_CALL, nullptr);
  return r;
}

int ZFXOChannel::Flash() {
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // The number of the earlier call must go, or the EV_SEIZE_SUCCESS that follows the flash would
    // dial it again.
    mNumberToDial.clear();
    mDialPending = false;
    mLastActivity = ZHostSystem::GetTick();
  }
  OnNewCall(zcsOutgoing);
  mCallProgress.OnFlash();
  SetCallPhase(zcpSeizing);
  // The time travels divided by 4 to fit one byte: the default 150 is sent as 37, and 1023 is the
  // largest value that fits.
  const uint8_t m[3] = {kMsgFlash, static_cast<uint8_t>(mIndex), static_cast<uint8_t>(Fxo()->GetFlashTime() / 4)};
  return SendSignaling(m, 3);
}

int ZFXOChannel::Disconnect() {
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // A channel without an interface has nothing to hang up, and a high-impedance one only listens
    // to a line that others hold.
    if (!mActive || mDaughterType == 0) return zsInvalidState;
    if (mDaughterType == kDaughterHighImpedance) return zsNotAvailable;
    mDialPending = false;
  }
  ResetCallProgress();
  ResetParams();
  SendCommand(CM_DISABLE_ECHO_CANCELLER, nullptr);
  SendFirmwareMappedCommand(CM_DISCONNECT);
  // The release event is raised here, with no wait for a board message.
  mDevice->PutEvent(mIndex, OnRelease(nullptr));
  return zsSuccess;
}

int ZFXOChannel::CmdHighImpedanceEvents(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  // The pointer arrives as a ZChannel, so it is cast back to that before going down to
  // ZFXOChannel.
  ZFXOChannel* c = static_cast<ZFXOChannel*>(static_cast<ZChannel*>(channel));
  const bool on = command->Cmd == CM_ENABLE_HIGH_IMP_EVENTS;
  if (on)
    c->mEnabledFeatures |= HighImpEvents;
  else
    c->RemoveFeatures(HighImpEvents);
  const uint8_t m[3] = {kMsgHighImpedance, static_cast<uint8_t>(c->mIndex), static_cast<uint8_t>(on ? 1 : 0)};
  return c->SendSignaling(m, 3);
}

// ---------------------------------------------------------------- timers

void ZFXOChannel::Arm(unsigned long long* slot, unsigned* armed, uint32_t ms, void (*callback)(void*)) {
  // The armed mark is set before startTimer, so a callback that runs before startTimer returns
  // still finds its timer armed. The id can be stored only afterwards, and only if the mark is
  // unchanged.
  TimerManager* t = TimerManager::instance();
  if (!t) return;
  unsigned serial;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    serial = ++mArmSerial;
    // 0 means not armed, so the serial skips it when the counter wraps.
    if (serial == 0) serial = ++mArmSerial;
    *armed = serial;
  }
  const unsigned long long id = t->startTimer(ms, this, callback);
  unsigned long long stale = 0;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // Example: armed as 7, the timer fires at once and clears the mark to 0; 0 differs from 7, so
    // the id is not kept. If another Arm has made it 8, the slot belongs to that newer timer.
    if (*armed == serial)
      *slot = id;
    else
      stale = id;  // stopped (or fired) before its id was kept
  }
  if (stale) t->stopTimer(stale);
}

void ZFXOChannel::StopTimers(unsigned long long ring, unsigned long long callerId) {
  TimerManager* t = TimerManager::instance();
  if (!t) return;
  // An id of 0 means that no timer is held.
  if (ring) t->stopTimer(ring);
  if (callerId) t->stopTimer(callerId);
}

void ZFXOChannel::RingTimerCallback(void* context) { static_cast<ZFXOChannel*>(context)->RingTimer(); }
void ZFXOChannel::CallerIdTimerCallback(void* context) { static_cast<ZFXOChannel*>(context)->TimeoutBINA(); }

// Runs when kRingGroupMs passes after a burst without a new one, so bursts closer together count
// as one ring. With two rings required, the first group raises the count to 1 and returns; the
// second reaches 2 and announces the call, once.
void ZFXOChannel::RingTimer() {
  char number[kMaxCallerDigits + 1];
  int category;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // A zero mark means that a new burst or a reset took the timer first.
    if (!mRingArmed) return;
    mRingArmed = 0;
    mRingTimer = 0;
    ++mRingCount;
    if (mRingCount < Fxo()->GetRingsForNotification() || mCallAnnounced) return;
    mCallAnnounced = true;
    memcpy(number, mCallerNumber, sizeof number);
    category = mCallerCategory;
  }
  Q9R_EVENT* e = mDevice->MakeEvent(EV_SEIZURE, 0, kSeizureRecord);
  memset(e->Params, 0, kSeizureRecord);
  // The number has at most 20 digits, as the first of the 21 collected is the category, so its
  // closing zero fits the 21-byte field.
  memcpy(static_cast<char*>(e->Params) + 21, number, 21);
  // With the compatibility parameter at 0 the call is reported as EV_NEW_CALL text, and the
  // EV_SEIZURE event is dropped unsent.
  if (Q9R::GlobalParams[zgpSeizureCompat].load() == 0) {
    ZDevice::DeleteEvent(e);
    e = mDevice->MakeEvent(EV_NEW_CALL, 0, kNewCallText);
    char* text = static_cast<char*>(e->Params);
    const int n = snprintf(text, kNewCallText, "dest_addr=\"%s\" orig_addr=\"%s\" fxo_categ_a=\"%d\"", "", number,
                           category);
    // snprintf returns the length the full text would need, so it is capped at 139; one more
    // counts the closing zero.
    e->ParamSize = (n < kNewCallText ? n : kNewCallText - 1) + 1;
  }
  mDevice->PutEvent(mIndex, e);
}

// Too long a gap between digits abandons the collection. A number already completed in
// mCallerNumber is not touched.
void ZFXOChannel::TimeoutBINA() {
  std::lock_guard<std::recursive_mutex> g(mLock);
  if (!mCallerIdArmed) return;
  mCallerIdArmed = 0;
  mCallerIdTimer = 0;
  ResetBINA();
}

// ---------------------------------------------------------------- caller id

void ZFXOChannel::ResetBINA() {
  memset(mDigits, 0, sizeof mDigits);
  mDigitCount = 0;
  mCollecting = false;
  mCallerCategory = 0;
}

// The first digit is the category and the rest the number: the tones A15551234C give category 1
// and number 5551234. Without digits the category is 0 and the number empty.
void ZFXOChannel::FinishBINA() {
  if (!mCollecting) return;
  mCollecting = false;
  mCallerCategory = static_cast<uint8_t>(mDigitCount > 0 ? DtmfToDecimal(mDigits[0]) : 0);
  memset(mCallerNumber, 0, sizeof mCallerNumber);
  if (mDigitCount > 1) memcpy(mCallerNumber, mDigits + 1, static_cast<size_t>(mDigitCount - 1));
}

// 'A' opens a caller id, or restarts one, and 'C' closes it; outside a collection other digits are
// ignored. Each accepted digit replaces the timer, so kCallerIdMs limits the gap between digits,
// not the whole sequence.
void ZFXOChannel::OnDtmfDetected(char digit) {
  unsigned long long stop = 0;
  bool arm = false;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    if (!mCollecting && digit != 'A') return;
    stop = mCallerIdTimer;
    mCallerIdTimer = 0;
    mCallerIdArmed = 0;
    if (digit == 'A') {
      ResetBINA();
      mCollecting = true;
      arm = true;
    } else if (digit == 'C') {
      FinishBINA();
    } else {
      // Digits beyond the buffer are dropped but still keep the collection alive.
      if (mDigitCount < kMaxCallerDigits) mDigits[mDigitCount++] = digit;
      arm = true;
    }
  }
  StopTimers(0, stop);
  if (arm) Arm(&mCallerIdTimer, &mCallerIdArmed, kCallerIdMs, CallerIdTimerCallback);
}

// ---------------------------------------------------------------- events

Q9R_EVENT* ZFXOChannel::EvtRing(void* channel, unsigned char* message, Q9R_CMD_DEF*) {
  return static_cast<ZFXOChannel*>(static_cast<ZChannel*>(channel))->Ring(message[2] == 1);
}

Q9R_EVENT* ZFXOChannel::Ring(bool started) {
  ZDeviceList* list = Q9R::DeviceList.load();
  const unsigned start = list ? list->GetStartTick() : 0;
  // Rings in the first two seconds after the list's start are ignored. The unsigned difference
  // stays right when the tick counter wraps.
  if (start == 0 || ZHostSystem::GetTick() - start < kStartUpIgnoreMs) return nullptr;
  unsigned long long stopId = 0, stopRing = 0;
  bool seize = false;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // A ring closes a caller id whose final 'C' did not come, keeping the digits received so far.
    if (mCollecting) {
      stopId = mCallerIdTimer;
      mCallerIdTimer = 0;
      mCallerIdArmed = 0;
      FinishBINA();
    }
    if (started) {
      // The first burst of a call opens it. mRingCycle then stays 1 until ResetParams, so later
      // bursts only cancel the group timer, which the end of the burst arms again through OnRing.
      if (mRingCycle == 0) {
        seize = mDaughterType == kDaughterLine;
        mCallAnnounced = false;
        mRingCycle = 1;
        mRingCount = 0;
      } else {
        stopRing = mRingTimer;
        mRingTimer = 0;
        mRingArmed = 0;
      }
    }
  }
  StopTimers(stopRing, stopId);
  if (!started) return OnRing();
  return seize ? OnSeizureStart(nullptr) : nullptr;
}

Q9R_EVENT* ZFXOChannel::OnRing() {
  bool highImpedance;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    if (!mActive || mDaughterType == 0) return nullptr;
    if (!mLinePresent) Log(zllWarning, "OnRing with physical line down, dev: %d ch:%d", mDevice->GetDeviceIndex(), mIndex);
    highImpedance = mDaughterType == kDaughterHighImpedance;
    // Only a line interface is watched for rings that stop; 0 turns the watch off.
    mLastRing = highImpedance ? 0 : ZHostSystem::GetTick();
  }
  if (highImpedance) return mDevice->MakeEvent(EV_RING_DETECTED, 0, 0);
  Arm(&mRingTimer, &mRingArmed, kRingGroupMs, RingTimerCallback);
  return nullptr;
}

Q9R_EVENT* ZFXOChannel::OnSeizure(uint8_t*) {
  int type;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    if (!mLinePresent)
      Log(zllWarning, "OnSeizure with physical line down, dev: %d ch:%d", mDevice->GetDeviceIndex(), mIndex);
    // Off-hook again while a release is held: the two together are a flash, and the call goes on.
    if (mPendingRelease) {
      mPendingRelease = 0;
      return mDevice->MakeEvent(EV_FLASH, 0, 0);
    }
    type = mDaughterType;
  }
  if (type == kDaughterHighImpedance) {
    EnableAutoFeatures();
    return ZChannel::OnSeizureStart(nullptr);
  }
  // A line interface is seized by the host, so a seizure reported by the board is only logged.
  Log(zllWarning, "Seize received in ZDAA interface dev: %d ch:%d", mDevice->GetDeviceIndex(), mIndex);
  return nullptr;
}

Q9R_EVENT* ZFXOChannel::OnRelease(uint8_t* message) {
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    if (!mLinePresent)
      Log(zllWarning, "OnRelease with physical line down, dev: %d ch:%d", mDevice->GetDeviceIndex(), mIndex);
    // A sub-model 3 channel that is already free ignores a further release.
    if (Fxo()->GetSubModel() == 3 && GetCallStatus() == zcsFree) return nullptr;
    // On-hook may be the first half of a flash, so the release is held for TickTimer or OnSeizure
    // to decide. At zcsFail there is no call to hold, and the release goes straight through and
    // frees the channel.
    if (mDaughterType == kDaughterHighImpedance && mPendingRelease == 0 && GetCallStatus() != zcsFail) {
      mPendingRelease = ZHostSystem::GetTick();
      // 0 means nothing pending, so a tick of exactly 0 is stored as 1.
      if (mPendingRelease == 0) mPendingRelease = 1;
      return nullptr;
    }
  }
  return Release(message);
}

Q9R_EVENT* ZFXOChannel::Release(uint8_t* message) {
  SetCallPhase(zcpNone);
  Q9R_EVENT* e = ZMixerChannel::OnRelease(message);
  ResetParams();
  return e;
}

// Clearing mRingCycle makes the next burst open a new call. The timers are stopped after the lock
// is dropped.
void ZFXOChannel::ResetParams() {
  unsigned long long ring, callerId;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    ring = mRingTimer;
    callerId = mCallerIdTimer;
    mRingTimer = mCallerIdTimer = 0;
    mRingArmed = mCallerIdArmed = 0;
    mRingCount = 0;
    mRingCycle = 0;
    memset(mCallerNumber, 0, sizeof mCallerNumber);
    mLastRing = 0;
    ResetBINA();
  }
  SetCallStatus(zcsFree);
  StopTimers(ring, callerId);
}

void ZFXOChannel::TickTimer() {
  ZMixerChannel::TickTimer();
  const uint32_t now = ZHostSystem::GetTick();
  bool pending = false, lost = false;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // With the default of 500 ms, off-hook after 300 ms is a flash, while a tick at 520 ms finds
    // the release final.
    if (mPendingRelease && now - mPendingRelease > static_cast<uint32_t>(mFlashValidation)) {
      mPendingRelease = 0;
      pending = true;
    }
    // No ring for over ten seconds: the caller gave up, and the unanswered call is released.
    if (mLastRing && now - mLastRing > kRingLostMs) {
      mLastRing = 0;
      lost = true;
    }
  }
  // A pending release that lasted is the release itself: through OnRelease
  // it would only be pending again.
  Q9R_EVENT* e = pending ? Release(nullptr) : lost ? OnRelease(nullptr) : nullptr;
  if (e) mDevice->PutEvent(mIndex, e);
}

Q9R_EVENT* ZFXOChannel::EvtPolarityReversal(void* channel, unsigned char*, Q9R_CMD_DEF*) {
  return static_cast<ZFXOChannel*>(static_cast<ZChannel*>(channel))->PolarityReversal();
}

Q9R_EVENT* ZFXOChannel::PolarityReversal() {
  // When the board reports reversal as disconnection, EV_DISCONNECT is queued here, ahead of the
  // returned EV_POLARITY_REVERSAL. A free channel reports the reversal alone.
  if (Fxo()->ReportsDisconnectOnReversal() && GetCallStatus() != zcsFree) {
    Trace("EV_DISCONNECT por inversão de polaridade");
    mDevice->PutEvent(mIndex, mDevice->MakeEvent(EV_DISCONNECT, 0, 0));
  }
  return mDevice->MakeEvent(EV_POLARITY_REVERSAL, 0, 0);
}

Q9R_EVENT* ZFXOChannel::EvtPhysicalLineState(void* channel, unsigned char* message, Q9R_CMD_DEF*) {
  // Gives null for a channel of another class, which then ignores the message.
  ZFXOChannel* c = dynamic_cast<ZFXOChannel*>(static_cast<ZChannel*>(channel));
  return c ? c->PhysicalLineState(message[2] == 1) : nullptr;
}

Q9R_EVENT* ZFXOChannel::PhysicalLineState(bool present) {
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    mLinePresent = present;
    if (!present) mCallAnnounced = false;
  }
  // The line's return is handled as a release, which brings the channel out of the failure its
  // loss caused.
  if (present) return OnRelease(nullptr);
  return ZMixerChannel::OnFail(nullptr);
}

void ZFXOChannel::OnCallProgressEvent(Q9R_EVENT* event) {
  if (!event) return;
  switch (event->Code) {
    case EV_SEIZE_SUCCESS: {
      std::string number;
      {
        std::lock_guard<std::recursive_mutex> g(mLock);
        // The number is taken and the mark cleared under one lock, so it is dialled once per
        // MakeCall.
        if (mDialPending) number = mNumberToDial;
        mDialPending = false;
      }
      if (!number.empty()) {
        SetCallPhase(zcpDialled);
        DialDtmf(number.c_str());
      }
      break;
    }
    case EV_CONNECT:
      SetCallPhase(zcpConnected);
      // OnConnect and OnDisconnect are called for their effect on the channel; their own events
      // are deleted because the incoming one is queued below.
      ZDevice::DeleteEvent(OnConnect());
      break;
    case EV_DISCONNECT:
      ZDevice::DeleteEvent(OnDisconnect(nullptr));
      break;
    default:
      break;
  }
  mDevice->PutEvent(mIndex, event);
}

Q9R_EVENT* ZFXOChannel::OnToneDetected(uint8_t* message) {
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    if (!mActive || mDaughterType == 0) return nullptr;
  }
  return ZMixerChannel::OnToneDetected(message);
}

Q9R_EVENT* ZFXOChannel::OnPulseDetected(uint8_t* message) {
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // Pulses are ignored for five seconds after a seize, answer or flash.
    if (ZHostSystem::GetTick() - mLastActivity < kPulseHoldOffMs) return nullptr;
    mLastActivity = 0;
  }
  return ZMixerChannel::OnPulseDetected(message);
}
