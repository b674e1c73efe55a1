/*
 * Turns tones, sent digits and elapsed time into call events such as seize success, connect,
 * failure and no answer. Notifications from the channel store times and the dial stage. Analyse
 * feeds 425 Hz changes to the cadence recognizer, OnToneDetected judges voice and fax, and
 * CheckForTimeRelatedEvents covers what only passing time can show. These three collect their
 * results in an Actions object under the mutex and carry them out through Run after releasing it.
 * The dial stage links them: it selects a cadence's event and decides which checks apply.
 */
#include "ZCallProgress.h"

#include <stdarg.h>
#include <stdio.h>

#include "Q9RGlobals.h"
#include "ZApiCodeNames.h"
#include "ZCallProgressConfig.h"
#include "ZDevice.h"
#include "ZDeviceList.h"
#include "ZHostSystem.h"
#include "ZLogger.h"
#include "ZMixerChannel.h"

namespace {

enum {
  kEvConnect = 3,
  kEvDisconnect = 4,
  kEvCallFail = 6,
  kEvNoAnswer = 7,
  kEvSeizeSuccess = 9,
  kEvSeizeFail = 10,
  kEvCadenceRecognized = 35,
};
// EV_SEIZE_FAIL's AddInfo for a line that stayed silent.
const int kNoDialTone = 7;
const int kStatFailures = 6;
const int kStatBusy = 14;
const uint32_t kWindowMs = 500;
const uint32_t kAfterDtmfMs = 300;
const uint32_t kAfterFlashMs = 500;

uint32_t Now() {
  const uint32_t t = ZHostSystem::GetTick();
  return t ? t : 1;  // 0 marks a time that is not set
}

const char* EventName(int code) {
  for (const q9r_names::CodeName& n : q9r_names::kEvents)
    if (n.code == static_cast<unsigned>(code)) return n.name;
  return nullptr;
}

// The system configuration's times that call progress compares.
struct SystemTimes {
  int noAnswer = 90000, voiceAnswer = 160, voiceValidation = 80;
  // Built anew for each check from the system configuration; without a device list or
  // configuration the defaults stand.
  SystemTimes() {
    ZDeviceList* list = Q9R::DeviceList.load();
    if (ZSystemConfig* s = list ? list->GetSysCfg() : nullptr) {
      noAnswer = s->GetAnswerTime();
      voiceAnswer = s->GetVoiceAnswerTime();
      voiceValidation = s->GetVoiceValidationTime();
    }
  }
};

}  // namespace

ZLogger* ZCallProgress::Logger() {
  static ZLogger* logger = new ZLogger(zlsQ9R, zlqCallProgress, "CAL_PROG", "call_control", 16);
  return logger;
}

ZCallProgress::ZCallProgress()
    : mRecognizer(this),
      mOwner(nullptr),
      mStage(zdsIdle),
      mToneSeen(false),
      mLastEvent(0),
      mCheckTime(0),
      mNewCallTime(0),
      mDtmfSentTime(0),
      mVoiceStartTime(0),
      mFlashTime(0) {}

ZCallProgress::~ZCallProgress() {}

void ZCallProgress::Trace(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ZDevice* d = mOwner ? mOwner->GetDevice() : nullptr;
  Logger()->LogChannel(zllTrace, d ? d->GetDeviceIndex() : -1, mOwner ? mOwner->GetIndex() : -1, "%s", text);
}

// A missing owner counts as off, so methods that test this first can use mOwner without a check of
// their own.
bool ZCallProgress::IsOn() const { return mOwner && (mOwner->GetEnabledFeatures() & CallProgress); }

bool ZCallProgress::SyncSeizeWaiting() const { return mOwner && mOwner->IsSyncSeizeWaiting(); }

// The mutex is not recursive: code that already holds it must read mStage directly instead of
// calling this.
int ZCallProgress::GetDialStage() {
  std::lock_guard<std::mutex> l(mMutex);
  return mStage;
}
int ZCallProgress::GetLastEvent() {
  std::lock_guard<std::mutex> l(mMutex);
  return mLastEvent;
}
bool ZCallProgress::IsToneSeen() {
  std::lock_guard<std::mutex> l(mMutex);
  return mToneSeen;
}

// ---------------------------------------------------------------- call life

void ZCallProgress::Reset() {
  std::lock_guard<std::mutex> l(mMutex);
  mStage = zdsIdle;
  mToneSeen = false;
  // Lets the next call report the same event the last one ended with.
  mLastEvent = 0;
  mCheckTime = mNewCallTime = mDtmfSentTime = mVoiceStartTime = mFlashTime = 0;
  mRecognizer.Restart();
  Trace("%s", "Call progress RESET");
}

void ZCallProgress::OnNewCall(int) {
  std::lock_guard<std::mutex> l(mMutex);
  mNewCallTime = Now();
}

void ZCallProgress::OnFlash() {
  std::lock_guard<std::mutex> l(mMutex);
  mFlashTime = Now();
}

void ZCallProgress::OnDtmfSent() {
  std::lock_guard<std::mutex> l(mMutex);
  // Each digit restarts the no-answer time and the 300 ms in which OnToneDetected concludes no
  // connection.
  if (mStage == zdsWaitDialTone || mStage == zdsWaitConnect) mDtmfSentTime = Now();
}

void ZCallProgress::OnRelease() {
  std::lock_guard<std::mutex> l(mMutex);
  mToneSeen = false;
}

void ZCallProgress::RestartRecognizer() {
  std::lock_guard<std::mutex> l(mMutex);
  mRecognizer.Restart();
}

void ZCallProgress::SetDialStage(int stage) {
  // mStage indexes the cadence's event table in Analyse, so a value outside 0 to 3 must not be
  // stored.
  if (stage < zdsIdle || stage > zdsConnected) return;
  std::lock_guard<std::mutex> l(mMutex);
  mStage = stage;
}

// ---------------------------------------------------------------- state

bool ZCallProgress::IsValidState(uint32_t now) {
  if (!IsOn()) return false;
  // This test has a side effect: the first call after the blind time ends the flash period and
  // sets the stage back to waiting for dial tone. The mutex must be held.
  if (mFlashTime) {
    const uint32_t since = now - mFlashTime;
    if (since <= static_cast<uint32_t>(ZCallProgressConfig::Current()->GetBlindTime())) return false;
    mStage = zdsWaitDialTone;
    mFlashTime = 0;
    // Analyse ignored a tone that began during the blind time, so the recognizer is told of it
    // here.
    if (mOwner->GetAudioStatus() == zmtDial) mRecognizer.Recognize(zmtDial);
    Trace("Starting call progress %ums after FLASH (Reset). DS=WaitDialTone", since);
  }
  return mOwner->GetCallStatus() != zcsFree;
}

bool ZCallProgress::IsWaitingConnect() const {
  return (mDtmfSentTime != 0 && mStage == zdsWaitConnect) ||
         (mStage == zdsWaitDialTone && ZCallProgressConfig::Current()->GetSeizeWithoutToneTime() == 0);
}

// Call it without the mutex: an owner that calls back, for example into GetDialStage, would
// otherwise block on it.
void ZCallProgress::Run(Actions& a) {
  if (!mOwner) return;
  if (a.syncResult >= 0) mOwner->WakeSyncSeize(a.syncResult);
  if (a.autoFeatures) mOwner->EnableAutoFeatures();
  for (int i = 0; i < a.count; ++i) GenerateEvent(a.events[i].code, a.events[i].addInfo, a.events[i].objectInfo);
}

void ZCallProgress::GenerateEvent(int code, int addInfo, int objectInfo) {
  ZDevice* d = mOwner ? mOwner->GetDevice() : nullptr;
  if (!d) return;
  Q9R_EVENT* e = d->MakeEvent(code, addInfo, 0);
  e->ObjectInfo = objectInfo;
  mOwner->OnCallProgressEvent(e);
}

// ---------------------------------------------------------------- tones

void ZCallProgress::Analyse(int tone) {
  Actions a;
  {
    std::lock_guard<std::mutex> l(mMutex);
    if (!IsOn()) return;
    Trace("RX_TONE: 0x%02X", tone);
    const bool toneChange = tone == zmtDial || tone == zmtEndOf425;
    if (!IsValidState(Now())) {
      if (toneChange) Trace("0x%02X tone ignored", tone);
      return;
    }
    if (!toneChange) return;
    const ZCadence* c = mRecognizer.Recognize(tone);
    if (!c) return;
    const int e = c->Events[mStage];
    const char* stage = DialStageName(mStage);
    if (e == 0) {
      Trace("Cad: '%c' detected, but it has no associated event", c->Letter);
      return;
    }
    // Goes out even if the cadence's own event is then ignored or omitted as a repeat.
    if (mOwner->CadenceEventsEnabled()) a.Add(kEvCadenceRecognized, c->Letter);
    mRecognizer.Restart();
    Trace("Cad\352ncia detectada: Cad: '%c' DialStage: %s Evento: %02X. Ultimo: %02X", c->Letter, stage, e, mLastEvent);
    // With a time for seizing without tone set, the tick check reports the seizure by elapsed
    // time, so seize cadences are left out.
    if ((e == kEvSeizeSuccess || e == kEvSeizeFail) && ZCallProgressConfig::Current()->GetSeizeWithoutToneTime() != 0) {
      Trace("%s", "Ignoring seize cadences (TempoParaOcupacaoSemTom > 0)");
    } else if (mStage == zdsWaitDialTone && SyncSeizeWaiting()) {
      // A waiting synchronous seize gets this result in place of an event. Whatever the cadence
      // stands for other than seize success comes back as a busy channel.
      a.syncResult = e == kEvSeizeSuccess ? zsfNone : zsfChannelBusy;
      mStage = zdsWaitConnect;
      Trace("%s", "CM_SYNC_SEIZE returned zsSuccess. DialTone detected");
    } else if (e == kEvCadenceRecognized) {
      if (mLastEvent != kEvCadenceRecognized)
        Trace("Event %02X detected in a unexpected state", e);
      else
        Trace("Omitting repeated event - Ev: %02X Cad: '%c' DialStage: %s", e, c->Letter, stage);
    } else if (e != mLastEvent) {
      // A tone that goes on can match again and again: events 6, 6, 6 give one EV_CALL_FAIL, until
      // a different event or Reset changes mLastEvent.
      mLastEvent = e;
      if (e == kEvCallFail || e == kEvSeizeFail) {
        mOwner->IncrementStat(kStatFailures);
        if (c->Type == 2) mOwner->IncrementStat(kStatBusy);
      }
      if (const char* name = EventName(e))
        Trace("%s genereted by cadency - Cad: '%c' DialStage: %s", name, c->Letter, stage);
      else
        Trace("EVENT %02X genereted by detected cadency- Cad: '%c' DialStage: %s", e, c->Letter, stage);
      if (e == kEvSeizeSuccess && (mStage == zdsIdle || mStage == zdsWaitDialTone)) mStage = zdsWaitConnect;
      a.Add(e, c->Letter, c->Letter);
    } else {
      Trace("Omitting repeated event - Ev: %02X Cad: '%c' DialStage: %s", e, c->Letter, stage);
    }
  }
  Run(a);
}

void ZCallProgress::OnToneDetected(int tone) {
  Actions a;
  {
    std::lock_guard<std::mutex> l(mMutex);
    if (!IsOn()) return;
    const uint32_t now = Now();
    mRecognizer.SetLastEventTime(now);
    const bool waiting = IsWaitingConnect();
    if (waiting && tone == zmtDial) {
      // Without a 425 Hz tone heard while waiting, neither voice or fax here nor silence in the
      // tick check counts as an answer.
      mToneSeen = true;
      mVoiceStartTime = 0;
    } else {
      // Another tone cancels the voice measurement, so voice has to last without a break.
      mVoiceStartTime = tone == zmtVoice ? now : 0;
    }
    if (mFlashTime && now - mFlashTime > kAfterFlashMs) return;
    if (!waiting || !mToneSeen || now - mDtmfSentTime <= kAfterDtmfMs) return;
    const SystemTimes times;
    // Fax connects at once. Voice does so only if the answer time is below the validation time;
    // with the defaults, 160 and 80, the tick check decides after 160 ms instead.
    if (tone == zmtFax || (tone == zmtVoice && times.voiceAnswer < times.voiceValidation)) {
      a.autoFeatures = true;
      mStage = zdsConnected;
      a.Add(kEvConnect, 0);
    }
  }
  Run(a);
}

// The same signal is a seizure while waiting for dial tone and a failed call once connected; in
// the other stages it is only traced. The caller holds the mutex.
void ZCallProgress::SeizeSuccess(Actions& a, const char* syncTrace) {
  if (mStage == zdsWaitDialTone) {
    if (SyncSeizeWaiting()) {
      a.syncResult = zsfNone;
      Trace("%s", syncTrace);
    } else {
      a.Add(kEvSeizeSuccess, 0);
    }
    mStage = zdsWaitConnect;
  } else if (mStage == zdsConnected) {
    mOwner->IncrementStat(kStatBusy);
    Trace("%s", "EV_CALL_FAIL generated by a continuous tone in the connected state");
    a.Add(kEvCallFail, 0);
  } else {
    Trace("%s", "Continuous tone detected, but already reported. Will not dial?");
  }
}

void ZCallProgress::CheckForTimeRelatedEvents() {
  Actions a;
  {
    std::lock_guard<std::mutex> l(mMutex);
    const uint32_t now = Now();
    if (!IsValidState(now)) return;
    const ZCallProgressConfig* config = ZCallProgressConfig::Current();
    const SystemTimes times;
    if (mCheckTime == 0) {
      mCheckTime = now;
    } else if (now - mCheckTime >= kWindowMs) {
      mCheckTime = now;
      const int audio = mOwner->GetAudioStatus();
      const uint32_t noTone = static_cast<uint32_t>(config->GetSeizeWithoutToneTime());
      // With no time configured, a long enough tone makes the seizure. Otherwise it comes from the
      // time since the new call, whether or not there is a tone.
      if (audio == zmtDial && noTone == 0) {
        if (mRecognizer.CheckDialTone()) {
          Trace("%s", "EV_SEIZE_SUCCESS by continuous tone");
          SeizeSuccess(a, "CM_SYNC_SEIZE returned zsSuccess - continuous tone");
        }
      } else if (noTone != 0 && mStage == zdsWaitDialTone && mNewCallTime && now - mNewCallTime > noTone) {
        Trace("%s", "EV_SEIZE_SUCCESS by TempoParaOcupacaoSemTom");
        SeizeSuccess(a, "CM_SYNC_SEIZE returned zsSuccess - continuous tone");
      }
      if (audio == zmtSilence) {
        switch (mRecognizer.CheckSilence(mStage, mOwner->GetCallStatus())) {
          case kEvSeizeFail:
            mStage = zdsIdle;
            a.Add(kEvSeizeFail, kNoDialTone);
            break;
          case kEvDisconnect:
            a.Add(kEvDisconnect, 0);
            break;
          case kEvConnect:
            if (mToneSeen) {
              mStage = zdsConnected;
              a.Add(kEvConnect, 0);
            }
            break;
          default:
            break;
        }
      }
      // Counted from the last digit: with 90000 ms, a digit at tick 10000 gives EV_NO_ANSWER on
      // the first check after tick 100000. The stage then leaves the wait, which keeps the next
      // check from repeating it.
      if (mDtmfSentTime && IsWaitingConnect() && now - mDtmfSentTime > static_cast<uint32_t>(times.noAnswer)) {
        Trace("%s", "EV_NO_ANSWER generated by time out");
        mStage = zdsIdle;
        a.Add(kEvNoAnswer, 0);
      }
    }
    // Stands outside the 500 ms window because the answer time can be shorter, 160 ms by default.
    // IsWaitingConnect reads the stage as set above, so a connection just found by silence is not
    // reported twice.
    if (mVoiceStartTime && times.voiceValidation < times.voiceAnswer && IsWaitingConnect() &&
        now - mVoiceStartTime > static_cast<uint32_t>(times.voiceAnswer)) {
      a.autoFeatures = true;
      mStage = zdsConnected;
      Trace("%s", "EV_CONNECT genereted by TempoVozAtendimento");
      a.Add(kEvConnect, 0);
      mVoiceStartTime = 0;
    }
  }
  Run(a);
}
