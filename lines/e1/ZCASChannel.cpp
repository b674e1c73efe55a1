/*
 * Relays line bits and MFC signals between the application and the device's signaling DSP.
 * Outgoing patterns and signals end in SendCasFor as a three-byte raw command. Incoming messages
 * enter at EvtSignalization; line patterns go on to InternalOnLineReceived, which drops repeats
 * and then either reports the change or hands it to the pulse discriminator. With discrimination
 * on, TickTimer reports a pattern once it has outlasted the long limit. The line byte, pulse state
 * and digits are shared under mLock, which is released before virtual handlers run.
 */
#include "ZCASChannel.h"

#include <stdio.h>
#include <string.h>

#include "ZDevice.h"
#include "ZException.h"
#include "ZHostSystem.h"
#include "ZR2Channel.h"
#include "Q9RGlobals.h"
#include "TimerManager.h"
#include "q9rcodes.h"

namespace {

const int kEvCasLineChanged = 12;
const int kEvCasMfcRecv = 13;
const int kCmCasChangeLine = 8;
const int kCmCasSendMfc = 9;
const int kSeizureParams = 44;
// Room after the event header for the EV_NEW_CALL text.
const int kNewCallText = 140;

const char* const kLineNames[16] = {"0000", "0001", "0010", "0011", "0100", "0101", "0110", "0111",
                                    "1000", "1001", "1010", "1011", "1100", "1101", "1110", "1111"};
const char* const kPulseNames[16] = {"----", "---P", "--P-", "--PP", "-P--", "-P-P", "-PP-", "-PPP",
                                     "P---", "P--P", "P-P-", "P-PP", "PP--", "PP-P", "PPP-", "PPPP"};

// The void pointer must come from a ZChannel*, so it is cast back to that type before
// dynamic_cast; a channel of another kind gives null.
ZCASChannel* AsCas(void* object) {
  return object ? dynamic_cast<ZCASChannel*>(static_cast<ZChannel*>(object)) : nullptr;
}

uint8_t Param(Q9R_COMMAND* command) {
  return command && command->Params ? *static_cast<const uint8_t*>(command->Params) : 0;
}

}  // namespace

ZCASChannel::ZCASChannel()
    : mLine(0), mPrevious(0), mShortLimit(0), mLongLimit(0), mPulseStart{0, 0, 0, 0}, mPulseReference(0),
      mBNumber{}, mANumber{}, mBPos(0), mAPos(0), mMachineStatus(false), mStartTimer(0) {
  mCallStatus.store(zcsFail);
}

ZCASChannel::~ZCASChannel() {
  unsigned long long id;
  {
    // The id is taken under the lock, but stopTimer runs after its release: the callback takes
    // mLock in SetLine, so waiting for it with the lock held would deadlock.
    std::lock_guard<std::recursive_mutex> g(mLock);
    id = mStartTimer;
    mStartTimer = 0;
  }
  // Waits for a running callback: the timer service holds its mutex then.
  if (id)
    if (TimerManager* t = TimerManager::instance()) t->stopTimer(id);
}

const char* ZCASChannel::LineBitsName(int pattern) { return kLineNames[pattern & 0x0F]; }
const char* ZCASChannel::PulseBitsName(int bits) { return kPulseNames[bits & 0x0F]; }

ZLogger* ZCASChannel::GetLogger() {
  static ZLogger* logger = new ZLogger(zlsQ9R, zlqCallControl, "CAS", "call_control", 16);
  return logger;
}

int ZCASChannel::SendCasFor(ZChannel* channel, uint8_t subCode) {
  ZDevice* d = channel ? channel->GetDevice() : nullptr;
  if (!d) return zsNotAvailable;
  ZE1Channel* e1 = dynamic_cast<ZE1Channel*>(channel);
  const int slot = e1 ? e1->GetE1TimeSlot() : channel->GetIndex();
  // Timeslot 4 goes out as {24, 5, subCode}; a channel that is not E1 uses its index instead of a
  // timeslot.
  const uint8_t m[3] = {kCasMessage, static_cast<uint8_t>(slot + 1), subCode};
  return d->SendRawCommand(static_cast<unsigned char>(d->GetSignalingDspIndex()), m, 3);
}

int ZCASChannel::SendCas(uint8_t subCode) { return SendCasFor(this, subCode); }

void ZCASChannel::ResetCall() {
  std::lock_guard<std::recursive_mutex> g(mLock);
  memset(mBNumber, 0, sizeof mBNumber);
  memset(mANumber, 0, sizeof mANumber);
  mBPos = 0;
  mAPos = 0;
}

void ZCASChannel::StartUpDelayed() {
  // GetSignaling is virtual, so a derived kind reporting another signaling skips the 0000 pattern
  // and only asks for the line state.
  if (GetSignaling() == zsigOpenCAS) SetLine(0);
  RequestLineState();
}

void ZCASChannel::RequestLineState() {
  Trace("ASK_LIN");
  SendCas(0xD1);
}

void ZCASChannel::SendMfc(int signal) { SendCas(static_cast<uint8_t>(0xF0 + signal)); }

void ZCASChannel::SetLine(uint8_t pattern) {
  Trace("TX_LIN: [%s]", LineBitsName(pattern));
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // The high nibble holds the transmitted bits and the low nibble the received ones: 0x09 with
    // pattern 5 becomes 0x59.
    mLine = static_cast<uint8_t>((mLine & 0x0F) | ((pattern & 0x0F) << 4));
  }
  SendCas(pattern);
}

Q9R_EVENT* ZCASChannel::OnLineReceived(uint8_t pattern) {
  Trace("RX_LIN: [%s]", LineBitsName(pattern));
  return mDevice->MakeEvent(kEvCasLineChanged, pattern, 0);
}

void ZCASChannel::OnCASPulseDetected(uint8_t longBits, uint8_t shortBits) {
  if (longBits) Trace("RX_LIN: [%s] (pulso longo)", PulseBitsName(longBits));
  if (shortBits) Trace("RX_LIN: [%s] (pulso curto)", PulseBitsName(shortBits));
}

Q9R_EVENT* ZCASChannel::OnMfcReceived(int signal) { return mDevice->MakeEvent(kEvCasMfcRecv, signal, 0); }

// The seizure event is filled in both modes, because its number fields, cut to 20 characters, also
// feed the EV_NEW_CALL text. The caller owns the returned event.
Q9R_EVENT* ZCASChannel::MakeNewCallEvent(int addInfo, const char* b, const char* a, int category) {
  Q9R_EVENT* seizure = mDevice->MakeEvent(EV_SEIZURE, addInfo, kSeizureParams);
  memset(seizure->Params, 0, kSeizureParams);
  snprintf(seizure->Params, 21, "%s", b ? b : "");
  snprintf(seizure->Params + 21, 21, "%s", a ? a : "");
  if (Q9R::GetGlobalParam(zgpSeizureCompat)) return seizure;
  Q9R_EVENT* call = mDevice->MakeEvent(EV_NEW_CALL, addInfo, kNewCallText);
  int n;
  if (category >= 0)
    n = snprintf(call->Params, kNewCallText, "dest_addr=\"%s\" orig_addr=\"%s\" r2_categ_a=\"%d\"", seizure->Params,
                 seizure->Params + 21, category);
  else
    n = snprintf(call->Params, kNewCallText, "dest_addr=\"%s\" orig_addr=\"%s\"", seizure->Params,
                 seizure->Params + 21);
  // snprintf returns the length it wanted, so it is capped before the terminator is counted: 60
  // gives 61, 200 gives 140.
  call->ParamSize = (n < kNewCallText ? n : kNewCallText - 1) + 1;
  ZDevice::DeleteEvent(seizure);
  return call;
}

void ZCASChannel::Queue(Q9R_EVENT* event) {
  if (event) mDevice->PutEvent(mIndex, event);
}

// The caller holds mLock. A bit's first change stores its start tick and the next one measures the
// pulse. With limits 100 and 300 and reference 1001, pattern 1101 at tick 1000 starts bit 2; 1001
// at tick 1150 gives 150, so longBits is 0100.
void ZCASChannel::DiscriminatePulses(uint32_t now, uint8_t pattern, uint8_t* longBits, uint8_t* shortBits) {
  *longBits = 0;
  *shortBits = 0;
  for (int bit = 0; bit < 4; ++bit) {  // D, C, B, A
    const uint8_t mask = static_cast<uint8_t>(1 << bit);
    if (((pattern ^ mPulseReference) & mask) == 0) continue;
    if (mPulseStart[bit] == 0) {
      // Zero means no pulse is running, so a start at tick 0 is stored as 1.
      mPulseStart[bit] = now ? now : 1;
      continue;
    }
    // Unsigned subtraction stays right when the tick counter wraps. At or beyond the long limit
    // the start is kept, leaving TickTimer to clear it and report the line as settled.
    const uint32_t d = now - mPulseStart[bit];
    if (d < mShortLimit) {
      *shortBits |= mask;
      mPulseStart[bit] = 0;
    } else if (d < mLongLimit) {
      *longBits |= mask;
      mPulseStart[bit] = 0;
    }
  }
  mPulseReference = pattern;
}

Q9R_EVENT* ZCASChannel::InternalOnLineReceived(uint8_t pattern) {
  pattern &= 0x0F;
  uint8_t longBits = 0, shortBits = 0;
  bool discriminating;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    mPrevious = mLine & 0x0F;
    if (pattern == mPrevious) return nullptr;
    mLine = static_cast<uint8_t>((mLine & 0xF0) | pattern);
    // Copied under the lock so that the choice made after its release matches the discriminator
    // run above, even if the limits change meanwhile.
    discriminating = mLongLimit != 0;
    if (discriminating) DiscriminatePulses(ZHostSystem::GetTick(), pattern, &longBits, &shortBits);
  }
  // The call status leaves "failed" once the line has been seen (the kinds
  // with a line machine keep their own).
  int failed = zcsFail;
  // The exchange replaces only zcsFail; any other call status stays as it is.
  if (!mMachineStatus) mCallStatus.compare_exchange_strong(failed, zcsFree);
  if (!discriminating) return OnLineReceived(pattern);
  // No event is returned here while discriminating; a lasting change is reported by TickTimer.
  if (longBits || shortBits) OnCASPulseDetected(longBits, shortBits);
  return nullptr;
}

// The exception is thrown as a pointer, before any state changes. Equal limits are accepted but
// leave no range for long pulses.
void ZCASChannel::SetPulseDetectDuration(uint32_t longMs, uint32_t shortMs) {
  if (longMs < shortMs) throw new ZException(6, "ShortPulseDuration > LongPulseDuration");
  std::lock_guard<std::recursive_mutex> g(mLock);
  mLongLimit = longMs;
  mShortLimit = shortMs;
  // The current pattern becomes the baseline and running pulses are dropped, so changes made under
  // the old limits are not measured with the new ones.
  mPulseReference = mLine & 0x0F;
  memset(mPulseStart, 0, sizeof mPulseStart);
}

uint8_t ZCASChannel::GetLineByte() {
  std::lock_guard<std::recursive_mutex> g(mLock);
  return mLine;
}

uint8_t ZCASChannel::GetPreviousPattern() {
  std::lock_guard<std::recursive_mutex> g(mLock);
  return mPrevious;
}

uint8_t ZCASChannel::BuildSeize(const uint8_t* params, uint8_t*) {
  std::lock_guard<std::recursive_mutex> g(mLock);
  memset(mANumber, 0, sizeof mANumber);
  // Needs 20 readable bytes in params; the 21st byte of mANumber stays zero as terminator.
  if (params) memcpy(mANumber, params, 20);
  return 0;
}

void ZCASChannel::OnNewCall(int status) {
  ResetCall();
  ZMixerChannel::OnNewCall(status);
}

void ZCASChannel::StartUpCallback(void* context) { static_cast<ZCASChannel*>(context)->StartUpDelayed(); }

// Without a timer manager StartUpDelayed is not scheduled, so neither the first pattern nor the
// line state request goes out.
void ZCASChannel::StartUp() {
  ZMixerChannel::StartUp();
  TimerManager* t = TimerManager::instance();
  if (!t) return;
  const unsigned long long id = t->startTimer(kStartUpDelayMs, this, StartUpCallback);
  std::lock_guard<std::recursive_mutex> g(mLock);
  mStartTimer = id;
}

void ZCASChannel::GetStatus(Q9R_CHANNEL_STATUS* status) {
  ZChannel::GetStatus(status);
  status->AddInfo = GetLineByte();
}

int ZCASChannel::SetForwardChannel(ZChannel* partner) {
  const int r = ZChannel::SetForwardChannel(partner);
  // Both ends are asked for their line state after the base call; only the base result is
  // returned.
  SendCas(0xD1);
  if (partner) SendCasFor(partner, 0xD1);
  return r;
}

Q9R_EVENT* ZCASChannel::OnFail(uint8_t* message) {
  Q9R_EVENT* e = ZMixerChannel::OnFail(message);
  if (e) e->AddInfo = 2;  // zfcLocalFail
  return e;
}

void ZCASChannel::TickTimer() {
  bool settled = false;
  uint8_t received = 0;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    if (mLongLimit != 0) {
      const uint32_t now = ZHostSystem::GetTick();
      for (uint32_t& start : mPulseStart)
        if (start != 0 && now - start > mLongLimit) {
          start = 0;
          settled = true;
        }
      received = mLine & 0x0F;
    }
  }
  // Called without mLock because the override in ZCasFsmChannel takes the machine lock, whose
  // actions take mLock in turn; holding it here would reverse that order.
  if (settled)
    if (Q9R_EVENT* e = OnLineReceived(received)) mDevice->PutEvent(mIndex, e);
  ZMixerChannel::TickTimer();
}

int ZCASChannel::CmdSendSignalization(void* object, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZCASChannel* c = AsCas(object);
  if (!c || !command) return zsNotAvailable;
  switch (command->Cmd) {
    case kCmCasChangeLine:
      c->SetLine(Param(command));
      return zsSuccess;
    case kCmCasSendMfc:
      c->SendMfc(Param(command));
      return zsSuccess;
    default:
      return zsInvalidParams;
  }
}

int ZCASChannel::CmdSetMfcDetection(void* object, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZE1Channel* c = object ? dynamic_cast<ZE1Channel*>(static_cast<ZChannel*>(object)) : nullptr;
  if (!c) throw new ZException(3, "SetMfcDetect in non e1 channel");
  const uint8_t mode = Param(command);
  // Mode 0, also the result of missing parameters, sends 0xE0, mode 1 sends 0xE9 and other values
  // 0xE8.
  return SendCasFor(c, mode == 0 ? 0xE0 : mode == 1 ? 0xE9 : 0xE8);
}

Q9R_EVENT* ZCASChannel::EvtSignalization(void* object, unsigned char* message, Q9R_CMD_DEF*) {
  ZChannel* ch = static_cast<ZChannel*>(object);
  if (!ch || !message) return nullptr;
  const uint8_t value = message[2];
  // R2 MFC values are taken out before the open-CAS test, which could otherwise reject the
  // channel. The low nibble is the signal, so 0xF5 is signal 5.
  if (ch->GetSignaling() == zsigR2Digital && value >= 16) {
    ZR2Channel* r2 = dynamic_cast<ZR2Channel*>(ch);
    return r2 ? r2->OnMfcReceived(value & 0x0F) : nullptr;
  }
  if (!ch->IsOpenCAS()) return nullptr;
  ZCASChannel* c = dynamic_cast<ZCASChannel*>(ch);
  if (!c) return nullptr;
  return value < 16 ? c->InternalOnLineReceived(value) : c->OnMfcReceived(value & 0x0F);
}
