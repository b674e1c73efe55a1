// Tone cadences of the cadence file and their recognition from the on and
// off times of the 425 Hz tone: ZCadence is one cadence (letter,
// tolerance, tone and silence times, the event of each dial stage),
// ZRecognizer measures one channel's intervals and matches them.
#pragma once

#include <stdint.h>

class ZCallProgress;
class ZCallProgressConfig;
class ZLogger;

// Dial stages of a call, as the channel's call phase gives them.
enum ZDialStage { zdsIdle = 0, zdsWaitDialTone = 1, zdsWaitConnect = 2, zdsConnected = 3 };
const char* DialStageName(int stage);

class ZCadence {
 public:
  static constexpr int kMaxIntervals = 40;
  static constexpr int kStages = 4;
  static constexpr int kErrorCode = 11;

  // Parses "repeats,tolerance,t1,t2,..." (',' or ';'); a null or empty
  // text is an empty cadence. Errors throw ZException code 11; a
  // tolerance not below the smallest interval is corrected and warned
  // about on logger.
  ZCadence(const char* text, int letter, ZLogger* logger = nullptr);

  // Leading measured values that match the cadence's intervals.
  int Match(const uint32_t* measured, int count) const;
  bool IsEmpty() const { return Count == 0; }

  int Events[kStages];
  int Letter;
  int Tolerance;
  int Intervals[kMaxIntervals + 1];  // 0 after the last
  int Count;
  int Type;
};

// Interval measurement of one channel, under its call progress's lock.
class ZRecognizer {
 public:
  static const int kMeasured = 17;

  explicit ZRecognizer(ZCallProgress* owner) : mOwner(owner) {}

  // Takes the system's cadence list and restarts.
  void Initialize();
  void Restart();
  // Tone on (zmtDial) or off (zmtEndOf425): the completely matched
  // cadence, or null.
  const ZCadence* Recognize(int tone);
  // 9 (EV_SEIZE_SUCCESS) for a tone running longer than the longest
  // cadence tone, else 0.
  int CheckDialTone();
  // While the line is silent: 10, 3, 4 or 0 by the dial stage, the call
  // status and the time since the last tone change.
  int CheckSilence(int stage, int callStatus);
  // Starts measuring a tone that is already on.
  void ToneAlreadyOn();
  void SetLastEventTime(uint32_t t) { mLastEventTime = t; }
  int GetPosition() const { return mPosition; }
  uint32_t GetInterval(int i) const { return i >= 0 && i < kMeasured ? mMeasured[i] : 0; }

  static ZLogger* Logger();

 private:
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

  ZCallProgress* mOwner;
  ZCadence** mCadences = nullptr;
  int mCadenceCount = 0;
  const ZCallProgressConfig* mConfig = nullptr;
  int mPosition = 0;
  uint32_t mIntervalStart = 0;
  uint32_t mMeasured[ZCadence::kMaxIntervals] = {};
  uint32_t mLastEventTime = 0;
};
