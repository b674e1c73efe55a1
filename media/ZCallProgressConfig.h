// The cadence file zcp.cfg: its cadences with the event each raises in
// every dial stage, and the call-progress times derived from it.
#pragma once

#include "Q9RConfigReader.h"

class ZCadence;

class ZCallProgressConfig : public Q9RConfigReader {
 public:
  static const int kMaxCadences = 25;  // 'A' to 'Y'

  ZCallProgressConfig();
  ~ZCallProgressConfig() override;

  // Loads the file (created empty when missing and create is set), builds
  // the cadence list and sets the events and times. A cadence error
  // throws ZException code 11.
  void LoadFile(const char* path, bool create) override;
  void Clear() override;

  // Version 1: gives event to the cadences whose letters key lists, in
  // the dial stages of stageMask (bit i: stage i).
  void SetEvents(int stageMask, int event, const char* key);

  int GetVersion() const { return mVersion; }
  // 0 when silence does not answer.
  int GetSilenceAnswerTime() const { return mSilenceAnswer; }
  int GetDisconnectSilence() const { return mDisconnectSilence; }
  // The longest cadence tone plus 1000 ms: a longer tone is continuous.
  int GetLongestTone() const { return mLongestTone; }
  int GetSeizeWithoutToneTime() const { return mSeizeWithoutTone; }
  int GetBlindTime() const { return mBlindTime; }
  // Null-terminated.
  ZCadence** GetCadences() { return mCadences; }
  int GetCadenceCount() const { return mCadenceCount; }

  // The system configuration's, or a default one (no cadences) when no
  // system configuration exists.
  static ZCallProgressConfig* Current();

 private:
  void ReadCadences();
  void DeriveTimes();

  int mVersion;
  int mSilenceAnswer;
  int mDisconnectSilence;
  int mLongestTone;
  int mSeizeWithoutTone;
  int mBlindTime;
  ZCadence* mCadences[kMaxCadences + 1];
  int mCadenceCount;
};
