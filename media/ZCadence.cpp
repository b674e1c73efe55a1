/*
 * Recognises call-progress tones from the lengths of alternating tone and silence. Each configured
 * cadence text becomes a zero-terminated list of expected intervals with one tolerance. Tone start
 * and end events are timed by the tick clock, and each finished interval is checked with all those
 * before it against every cadence, until one is complete or none fits. Separate polled checks
 * report a continuous tone and silence timeouts. They share the interval start, position and last
 * event time, which a restart resets together.
 */
#include "ZCadence.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ZCallProgress.h"
#include "ZCallProgressConfig.h"
#include "ZChannel.h"
#include "ZDevice.h"
#include "ZException.h"
#include "ZHostSystem.h"
#include "ZLogger.h"
#include "ZMixer.h"
#include "ZMixerChannel.h"

namespace {

// Returned as plain ints by CheckDialTone and CheckSilence, where 0 means nothing to report.
const int kEvSeizeSuccess = 9;
const int kEvSeizeFail = 10;
const int kEvConnect = 3;
const int kEvDisconnect = 4;

// Throws a pointer to a heap object, so a handler must catch ZException*, not a reference.
[[noreturn]] void Invalid(const char* what) {
  char text[160];
  snprintf(text, sizeof text, "Cad\352ncia inv\341lida no arquivo de configura\347\343o (%s).", what);
  throw new ZException(ZCadence::kErrorCode, text);
}

// The fields of a cadence text: decimal numbers between ',' and ';' (a
// field that is not a number counts as 0).
std::vector<long> Fields(const char* text) {
  std::vector<long> out;
  const char* p = text;
  while (*p) {
    const size_t n = strcspn(p, ",;");
    // Empty fields are dropped rather than read as 0, so a doubled separator does not shift the
    // later values.
    if (n > 0) out.push_back(strtol(std::string(p, n).c_str(), nullptr, 10));
    p += n;
    if (*p) ++p;
  }
  return out;
}

}  // namespace

const char* DialStageName(int stage) {
  static const char* const kNames[] = {"Idle", "WaitDialTone", "WaitConnect", "Connected"};
  return stage >= 0 && stage < 4 ? kNames[stage] : "?";
}

// ---------------------------------------------------------------- ZCadence

ZCadence::ZCadence(const char* text, int letter, ZLogger* logger)
    : Events{0, 0, 0, 0}, Letter(letter), Tolerance(0), Intervals{}, Count(0), Type(4) {
  if (!text || !*text) return;
  const std::vector<long> f = Fields(text);
  if (f.empty()) Invalid("invalid format 1");
  if (f.size() < 2) Invalid("invalid format 2");
  const long repeats = f[0];
  Tolerance = static_cast<int>(f[1]);
  // With "0,0" the cadence stays empty: Count is 0 and the intervals are not even looked at.
  if (repeats == 0 && Tolerance == 0) return;
  const size_t n = f.size() - 2;
  if (n == 0) Invalid("zero seqs");
  // Repeats 0 and 1 keep the list once; a count above 40 is refused
  // before the product, which cannot wrap then.
  if (repeats > kMaxIntervals || n > static_cast<size_t>(kMaxIntervals)) Invalid("N Repeti\347\365es");
  // For example, "2,50;250,300" has n = 2 and total = 4, and is stored as 250, 300, 250, 300.
  const long long total = static_cast<long long>(repeats > 1 ? repeats : 1) * static_cast<long long>(n);
  if (total > kMaxIntervals) Invalid("N Repeti\347\365es");
  long smallest = f[2];
  for (size_t i = 2; i < f.size(); ++i)
    if (f[i] < smallest) smallest = f[i];
  // Match subtracts the tolerance from an unsigned interval, so one larger than the smallest
  // interval would wrap. With 300 against a smallest of 250 it becomes 50.
  if (Tolerance >= smallest) {
    const int corrected = static_cast<int>(smallest / 5);  // a fifth of it
    if (logger)
      logger->Warning("Toler\342ncia=%d maior que menor valor=%ld da cad\352ncia %c. Assumindo default %d", Tolerance,
                      smallest, letter, corrected);
    Tolerance = corrected;
  }
  for (long long i = 0; i < total; ++i) Intervals[i] = static_cast<int>(f[2 + static_cast<size_t>(i) % n]);
  Count = static_cast<int>(total);
  // This zero marks the end for Match and Recognize, so the array needs one slot more than
  // kMaxIntervals.
  Intervals[Count] = 0;
}

// Counts the leading measurements within tolerance, both bounds included: 250 with tolerance 50
// accepts 200 to 300. A result below count means a mismatch or a cadence shorter than the
// measurements.
int ZCadence::Match(const uint32_t* measured, int count) const {
  if (count <= 0 || Count == 0) return 0;
  int matched = 0;
  while (matched < count && Intervals[matched] != 0) {
    const uint32_t t = static_cast<uint32_t>(Intervals[matched]), tol = static_cast<uint32_t>(Tolerance);
    const uint32_t v = measured[matched];
    if (v < t - tol || v > t + tol) break;
    ++matched;
  }
  return matched;
}

// ---------------------------------------------------------------- ZRecognizer

ZLogger* ZRecognizer::Logger() {
  static ZLogger* logger = new ZLogger(zlsQ9R, zlqCadenceRecog, "CAD_RECG", "call_control", 16);
  return logger;
}

void ZRecognizer::Trace(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ZMixerChannel* c = mOwner ? mOwner->GetOwner() : nullptr;
  ZDevice* d = c ? c->GetDevice() : nullptr;
  Logger()->LogChannel(zllTrace, d ? d->GetDeviceIndex() : -1, c ? c->GetIndex() : -1, "%s", text);
}

void ZRecognizer::Initialize() {
  ZCallProgressConfig* config = ZCallProgressConfig::Current();
  mConfig = config;
  mCadences = config->GetCadences();
  mCadenceCount = config->GetCadenceCount();
  Restart();
}

// An interval start of 0 means that nothing is being timed. The silence clock used by CheckSilence
// starts afresh here too.
void ZRecognizer::Restart() {
  mPosition = 0;
  mIntervalStart = 0;
  mLastEventTime = ZHostSystem::GetTick();
  memset(mMeasured, 0, sizeof mMeasured);
}

void ZRecognizer::ToneAlreadyOn() {
  if (mIntervalStart == 0) {
    const uint32_t now = ZHostSystem::GetTick();
    // A tick of 0 is stored as 1, since 0 would read as not started.
    mIntervalStart = now ? now : 1;
  }
}

const ZCadence* ZRecognizer::Recognize(int tone) {
  if (!mConfig) Initialize();
  if (tone != zmtDial && tone != zmtEndOf425) return nullptr;
  const bool on = tone == zmtDial;
  uint32_t now = ZHostSystem::GetTick();
  if (now == 0) now = 1;
  if (mIntervalStart == 0) {
    if (on) mIntervalStart = now;
    return nullptr;
  }
  // Even positions time a tone and odd ones a silence, because timing always begins with a tone.
  // An event that repeats the current state is ignored and does not cut the interval.
  const bool toneRunning = mPosition % 2 == 0;
  if (toneRunning == on) return nullptr;
  // Unsigned subtraction stays right when the tick counter wraps.
  const uint32_t interval = now - mIntervalStart;
  const int silenceAnswer = mConfig->GetSilenceAnswerTime();
  if (silenceAnswer != 0 && interval > static_cast<uint32_t>(silenceAnswer)) {
    Initialize();
    Trace("%s", "TempoDeSilencioParaAtendimento - deteccao interrompida");
    return nullptr;
  }
  mMeasured[mPosition] = interval;
  if (++mPosition == kMeasured) mPosition = 0;
  mIntervalStart = now;
  bool any = false;
  for (int i = 0; i < mCadenceCount && mCadences[i]; ++i) {
    const ZCadence* c = mCadences[i];
    const int m = c->Match(mMeasured, mPosition);
    // A candidate must fit every interval so far. With cadence 250, 250 and tolerance 50, a tone
    // of 260 gives position 1 and only a trace; a silence of 240 then gives position 2, where the
    // terminator stands, and the cadence is returned.
    if (m != mPosition) continue;
    if (c->Intervals[mPosition] == 0) return c;
    Trace("Intervalo tone: %s time: %u match: %d cad: %c", on ? "SIL" : "425", interval, m, c->Letter);
    any = true;
  }
  if (!any) {
    Trace("%s", "Nenhuma cad\352ncia detectada, reconhecimento abandonado");
    // Timing stops here, so the next dial tone event or ToneAlreadyOn has to start it again.
    Initialize();
  }
  return nullptr;
}

int ZRecognizer::CheckDialTone() {
  if (!mConfig) Initialize();
  if (mIntervalStart == 0 || mPosition % 2 != 0) return 0;
  uint32_t now = ZHostSystem::GetTick();
  if (now == 0) now = 1;
  if (now - mIntervalStart <= static_cast<uint32_t>(mConfig->GetLongestTone())) return 0;
  // Restarting the interval keeps the next poll from reporting the same tone at once; it must last
  // the full limit again.
  mIntervalStart = now;
  Trace("%s", "Detectado tom continuo");
  return kEvSeizeSuccess;
}

int ZRecognizer::CheckSilence(int stage, int callStatus) {
  if (!mConfig) Initialize();
  const uint32_t now = ZHostSystem::GetTick();
  // Measured from the last restart or the last event reported here; a tone edge does not by itself
  // reset it.
  const uint32_t elapsed = now - mLastEventTime;
  int result = 0;
  ZMixerChannel* c = mOwner ? mOwner->GetOwner() : nullptr;
  const uint32_t seize = static_cast<uint32_t>(c ? c->GetSeizeTimeout() : ZChannel::kSeizeTimeoutMs);
  const int answer = mConfig->GetSilenceAnswerTime();
  const int disconnect = mConfig->GetDisconnectSilence();
  if (stage == zdsWaitDialTone && elapsed > seize) {
    Trace("%s", "EV_SEIZE_FAIL por sil\352ncio (timeout)");
    result = kEvSeizeFail;
  } else if (stage == zdsWaitConnect && answer != 0 && elapsed > static_cast<uint32_t>(answer)) {
    Trace("%s", "EV_CONNECT por TempoDeSilencioParaAtendimento");
    result = kEvConnect;
  }
  // Tested only when nothing was chosen above, so if the answer and disconnect limits have both
  // passed, connect wins.
  if (result == 0 && disconnect != 0 && callStatus != zcsFree && callStatus != zcsFail &&
      elapsed > static_cast<uint32_t>(disconnect)) {
    Trace("%s", "EV_DISCONNECT por TempoDeSilencioParaDesconexao");
    result = kEvDisconnect;
  }
  // Resetting the clock makes a further event wait for a whole new timeout.
  if (result) mLastEventTime = now;
  return result;
}
