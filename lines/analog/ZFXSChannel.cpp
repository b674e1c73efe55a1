/*
 * Runs analog telephone lines over CAS bits, keeping a hook state for each: on-hook, off-hook,
 * ringing or failed. MakeCall picks a cadence, marks the line as ringing and wakes the ring
 * thread, whose passes call RingStep to switch the ring on and off and to end an unanswered call.
 * Received line patterns come in through OnLineReceived and become an answer, a new call or a
 * hang-up, but only once the line has been marked released. The ring thread and the call methods
 * share the hook and ring fields, so these are used under the recursive mLock.
 */
#include "ZFXSChannel.h"

#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "Q9RConfigReader.h"
#include "Q9RGlobals.h"
#include "ZDeviceList.h"
#include "ZException.h"
#include "ZFXSDevice.h"
#include "ZHostSystem.h"
#include "ZLogger.h"
#include "ZMonitor.h"
#include "ZParams.h"
#include "q9rcodes.h"

namespace {

const int kRingKeys = 12;  // ring_on, ring_off, ring_on_ext, ring_off_ext

}  // namespace

// Set this before calling Wake: a sleeping ring thread looks at it only when it is notified.
std::atomic<bool> ZFXSRingThread::Terminated{false};

ZFXSChannel::ZFXSChannel()
    : mHook(kOnHook), mRingTimes{0, 0, 0, 0}, mDefault{1000, 4000, 0, 0}, mSteps(0), mStep(0), mStepStart(0),
      mRingStart(0), mHoldsSlot(false), mFlashValidation(500), mFlashThreshold(0), mReleased(false) {}

ZFXSChannel::~ZFXSChannel() {}

ZLogger* ZFXSChannel::Logger() {
  static ZLogger* logger = new ZLogger(zlsQ9R, zlqCallControl, "FXS", "call_control", 16);
  return logger;
}

ZLogger* ZFXSChannel::GetLogger() { return Logger(); }

bool ZFXSChannel::OnFxsDevice() { return dynamic_cast<ZFXSDevice*>(mDevice) != nullptr; }

int ZFXSChannel::GetE1TimeSlot() {
  return OnFxsDevice() ? ZFXSDevice::TranslateChannelNumberToDsp(mIndex) : mIndex;
}

void ZFXSChannel::EnableAudio() {
  if (!OnFxsDevice()) ZCASChannel::EnableAudio();
}

void ZFXSChannel::GetStatus(Q9R_CHANNEL_STATUS* status) {
  ZChannel::GetStatus(status);
  std::lock_guard<std::recursive_mutex> g(mLock);
  status->AddInfo = mHook;
}

int ZFXSChannel::GetHookState() {
  std::lock_guard<std::recursive_mutex> g(mLock);
  return mHook;
}

// A ring in progress keeps its own copy in mRingTimes, so new defaults count from the next
// MakeCall.
void ZFXSChannel::SetRingDefault(const uint32_t times[4]) {
  std::lock_guard<std::recursive_mutex> g(mLock);
  memcpy(mDefault, times, sizeof mDefault);
}

// The values reach the pulse detector only when the line next goes off-hook.
void ZFXSChannel::SetFlashDefault(int validation, int threshold) {
  std::lock_guard<std::recursive_mutex> g(mLock);
  mFlashValidation = validation;
  mFlashThreshold = threshold;
}

void ZFXSChannel::StartUpDelayed() {
  ZCASChannel::StartUpDelayed();
  SetLine(kLineOnHook);
  EnableAudio();
  // With the firmware already running, the link status decides whether the line counts as
  // released. If the query fails, mReleased stays as it was.
  if (mDevice->IsFirmwareRunning()) {
    Q9R_LINK_STATUS status = {};
    if (mDevice->GetLinkStatus(mIndex / 30, &status)) {
      std::lock_guard<std::recursive_mutex> g(mLock);
      mReleased = status.Status == 0;
    }
  }
}

// Accepts no times (0, use the defaults), the first pair (2 steps) or both pairs (4 steps). A lone
// ring_on gives mask 1 and is refused, as is a ring_on above kMaxRingOn. Zero counts as not given.
int ZFXSChannel::ValidateRingTimes(ZMakeCallParams* params) {
  memset(mRingTimes, 0, sizeof mRingTimes);
  int mask = 0;
  for (int i = 0; i < 4; ++i) {
    const char* v = params ? params->GetValue(kRingKeys + i) : nullptr;
    if (!v) continue;
    mRingTimes[i] = static_cast<uint32_t>(strtol(v, nullptr, 10));
    if (mRingTimes[i] != 0) mask |= 1 << i;
  }
  if (mRingTimes[0] > kMaxRingOn) return -1;
  switch (mask) {
    case 0: return 0;
    case 3: return 2;
    case 15: return 4;
    default: return -1;
  }
}

int ZFXSChannel::MakeCall(ZMakeCallParams* params) {
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    if (mHook != kOnHook) {
      Trace("MakeCall denied, state != ON_HOOK");
      return zsInvalidState;
    }
    const int steps = ValidateRingTimes(params);
    if (steps < 0) return zsInvalidParams;
    mSteps = steps;
    // A zero second ring time in the defaults makes the cadence two steps long instead of four.
    if (steps == 0) {
      mRingTimes[0] = mDefault[0];
      mRingTimes[1] = mDefault[1];
      mSteps = 2;
      if (mDefault[2] != 0) {
        mRingTimes[2] = mDefault[2];
        mRingTimes[3] = mDefault[3];
        mSteps = 4;
      }
    }
    const uint32_t now = ZHostSystem::GetTick();
    mRingStart = now;
    // Starts in the last silence, backdated so that it has already run out. With times 1000/4000,
    // mStep is 1 and mStepStart is now - 4000, so the next pass can start the ring without a wait.
    mStep = mSteps - 1;
    mStepStart = now - mRingTimes[mStep];
    Trace("RINGING: make_call");
    mHook = kRinging;
  }
  // Must follow the change to kRinging, or the woken thread could find no ringing line and go back
  // to sleep.
  ZFXSRingThread::Wake();
  OnNewCall(zcsOutgoing);
  return zsSuccess;
}

int ZFXSChannel::Disconnect() {
  std::lock_guard<std::recursive_mutex> g(mLock);
  SetLine(kLineOnHook);
  if (GetCallStatus() != zcsOutgoing || mHook != kRinging) return zsSuccess;
  // The received bits decide the outcome: the extension may have been lifted while the hook state
  // still said ringing, and then the channel must not be freed.
  switch (mLine & 0x0F) {
    case kLineOffHook:
      mHook = kOffHook;
      Trace("OFF_HOOK: disconnect while ringing");
      break;
    case kLineOnHook:
      mHook = kOnHook;
      SetCallStatus(zcsFree);
      Trace("ON_HOOK: disconnect while ringing");
      mDevice->PutEvent(mIndex, mDevice->MakeEvent(EV_CHANNEL_FREE, 0, 0));
      break;
    default:
      mHook = kFail;
      SetCallStatus(zcsFail);
      Trace("FALHA: CM_DISCONNECT with unknow state line");
      break;
  }
  return zsSuccess;
}

Q9R_EVENT* ZFXSChannel::OnLineReceived(uint8_t pattern) {
  bool ringing;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // Before the release the pattern is dropped here; OnRelease later acts on the line bits held
    // at that time.
    if (!mReleased) return nullptr;
    ringing = mHook == kRinging;
  }
  switch (pattern) {
    case kLineOffHook:
      return ringing ? OnConnect() : OnSeizureStart(nullptr);
    case kLineOnHook:
      return OnChannelRelease();
    default:
      OnLineSignalFail();
      return nullptr;
  }
}

Q9R_EVENT* ZFXSChannel::OnConnect() {
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // Stops the ring at once; Step no longer touches the line bits after the state leaves
    // kRinging, it only gives the slot back.
    if (mHook == kRinging) SetLine(kLineOnHook);
    mHook = kOffHook;
    SetPulseDetectDuration(static_cast<uint32_t>(mFlashValidation), static_cast<uint32_t>(mFlashThreshold));
    Trace("OFF_HOOK: connect");
  }
  return ZE1Channel::OnConnect();
}

Q9R_EVENT* ZFXSChannel::OnSeizureStart(uint8_t* message) {
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    if (mHook == kRinging) SetLine(kLineOnHook);
    mHook = kOffHook;
    SetPulseDetectDuration(static_cast<uint32_t>(mFlashValidation), static_cast<uint32_t>(mFlashThreshold));
    Trace("OFF_HOOK: new_call");
  }
  EnableAutoFeatures();
  return ZE1Channel::OnSeizureStart(message);
}

// Flash detection is switched off with the hang-up, since it is wanted only while the extension is
// off-hook.
Q9R_EVENT* ZFXSChannel::OnChannelRelease() {
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    mHook = kOnHook;
    SetPulseDetectDuration(0, 0);
    Trace("ON_HOOK: OnChannelRelease()");
  }
  return ZMixerChannel::OnRelease(nullptr);
}

void ZFXSChannel::OnLineSignalFail() {
  Trace("FAIL: OnLineSignalFail");
  Log(zllWarning, "Canal FXS recebendo sinalização inválida!");
  std::lock_guard<std::recursive_mutex> g(mLock);
  // Puts the previous low nibble back and keeps the high one, so Disconnect and OnRelease go on
  // judging by the last pattern: 0x05 after 0x09 becomes 0x09 again.
  mLine = static_cast<uint8_t>((mLine & 0xF0) | (mPrevious & 0x0F));
}

void ZFXSChannel::OnCASPulseDetected(uint8_t longBits, uint8_t shortBits) {
  ZCASChannel::OnCASPulseDetected(longBits, shortBits);
  // Bit 0x08 is the one that differs between off-hook (1) and on-hook (9), so a long pulse on it
  // is a flash of the hook.
  if (longBits & 0x08) OnFlash();
}

void ZFXSChannel::OnFlash() {
  Trace("EV_FLASH");
  mDevice->PutEvent(mIndex, mDevice->MakeEvent(EV_FLASH, 0, 0));
}

Q9R_EVENT* ZFXSChannel::OnRelease(uint8_t*) {
  uint8_t line;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    mReleased = true;
    Trace("ON_FRMW: release from dsp");
    line = mLine & 0x0F;
  }
  switch (line) {
    case kLineOffHook:
      // The release event is queued before the seizure is returned, so an extension already
      // off-hook is reported as free first and as a new call second.
      mDevice->PutEvent(mIndex, OnChannelRelease());
      return OnSeizureStart(nullptr);
    case kLineOnHook:
      return OnChannelRelease();
    default:
      return nullptr;
  }
}

Q9R_EVENT* ZFXSChannel::OnFail(uint8_t* message) {
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // From here OnLineReceived ignores patterns until the next OnRelease.
    mReleased = false;
    Trace("ON_FRMW: block from dsp");
  }
  (void)message;
  return OnChannelFail();
}

Q9R_EVENT* ZFXSChannel::OnChannelFail() {
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // MakeCall demands kOnHook, so calls are refused until a release brings the line back.
    mHook = kFail;
    SetLine(kLineOnHook);
    SetPulseDetectDuration(0, 0);
  }
  return ZCASChannel::OnFail(nullptr);
}

// ---------------------------------------------------------------- ring thread

bool ZFXSChannel::RingStep(uint32_t now, uint32_t answerMs, int* ringing) {
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    Step(now, answerMs, ringing);
    // Step only leaves a flag for the unanswered case, because the release event has to be made
    // after the lock is dropped.
    if (!mNoAnswer) return mHook == kRinging;
    mNoAnswer = false;
  }
  // The release's event, outside the lock (it stops the analysers).
  mDevice->PutEvent(mIndex, ZMixerChannel::OnRelease(nullptr));
  return false;
}

void ZFXSChannel::Step(uint32_t now, uint32_t answerMs, int* ringing) {
  // Answered, disconnected or failed lines come through here, and the slot they held goes back to
  // the device's count.
  if (mHook != kRinging) {
    if (mHoldsSlot) {
      if (*ringing > 0) --*ringing;
      mHoldsSlot = false;
    }
    return;
  }
  // A call made during this pass started after the pass read now: its
  // times are not yet due (a difference taken the other way round would
  // wrap to an unanswered ring).
  if (static_cast<int32_t>(now - mRingStart) > static_cast<int32_t>(answerMs)) {
    mDevice->PutEvent(mIndex, mDevice->MakeEvent(EV_NO_ANSWER, 0, 0));
    Trace("ON_HOOK: no_answer");
    // The ring ends here: nothing else would switch it off.
    SetLine(kLineOnHook);
    mHook = kOnHook;
    mNoAnswer = true;
    return;
  }
  if (static_cast<int32_t>(now - mStepStart) < static_cast<int32_t>(mRingTimes[mStep])) return;
  // A slot is taken as the cadence starts over and given back after its last ring, so a four-step
  // cadence keeps it through the short silence between its two rings.
  if (mStep == mSteps - 1 && !mHoldsSlot && *ringing < ZFXSRingThread::kMaxRinging) {
    ++*ringing;
    mHoldsSlot = true;
  } else if (mStep == mSteps - 2 && mHoldsSlot) {
    if (*ringing > 0) --*ringing;
    mHoldsSlot = false;
  }
  if (mStep % 2 == 0) {
    SetLine(kLineOnHook);
  } else {
    // Without a slot the step does not advance, so the line tries again on each pass until another
    // line of the device gives one up.
    if (!mHoldsSlot) return;
    SetLine(kLineOffHook);
  }
  mStep = (mStep + 1) % mSteps;
  // Counted from this pass and not from the planned end, so a late pass lengthens the cadence a
  // little instead of shortening the next step.
  mStepStart = now;
}

bool ZFXSRingThread::Pass(ZDeviceList* list, int* counters, int count, uint32_t now) {
  bool ringing = false;
  ZSystemConfig* config = list->GetSysCfg();
  const uint32_t answer = static_cast<uint32_t>(config ? config->GetAnswerTime() : 90000);
  const int devices = list->Count();
  // Devices at positions from count onwards have no counter and are left out.
  for (int d = 0; d < devices && d < count; ++d) {
    ZDevice* device = list->Get(d);
    if (!device) continue;
    const int channels = device->GetChannelCount();
    for (int c = 0; c < channels; ++c) {
      ZChannel* channel;
      // The exception is thrown as a pointer and must be deleted here; only this channel is
      // skipped.
      try {
        channel = device->GetChannel(c);
      } catch (ZBaseException* e) {
        delete e;
        continue;
      }
      // RingStep stands first in the condition so that it still runs when an earlier line has
      // already set ringing.
      if (ZFXSChannel* line = dynamic_cast<ZFXSChannel*>(channel))
        ringing = line->RingStep(now, answer, &counters[d]) || ringing;
    }
  }
  return ringing;
}

namespace {

std::mutex gRingWakeMutex;
std::condition_variable gRingWake;
bool gRingWoken = false;

}  // namespace

void ZFXSRingThread::Wake() {
  {
    // The flag keeps a wake that arrives between the end of a pass and the wait, which a bare
    // notification would lose.
    std::lock_guard<std::mutex> l(gRingWakeMutex);
    gRingWoken = true;
  }
  gRingWake.notify_all();
}

void* ZFXSRingThread::RingingThread(void* arg) {
  ZDeviceList* list = static_cast<ZDeviceList*>(arg);
  // One counter per device position, for every device of the list.
  const int count = list->Count() > 16 ? list->Count() : 16;
  // Lives as long as the thread, because slots are held from one pass to the next.
  std::vector<int> counters(static_cast<size_t>(count), 0);
  try {
    while (!Terminated.load() && !Q9R::Finished.load()) {
      if (Pass(list, counters.data(), count, ZHostSystem::GetTick())) {
        ZHostSystem::Delay(kPassMs);
        continue;
      }
      // No line rings (none holds a ring slot either): passes would find
      // nothing until a MakeCall.
      std::unique_lock<std::mutex> l(gRingWakeMutex);
      gRingWake.wait(l, [] { return gRingWoken || Terminated.load(); });
      gRingWoken = false;
    }
  } catch (...) {
    if (Monitor) Monitor->Warning("Excecao nao contida na ZFXSRingThread::RingingThread");
  }
  return nullptr;
}
