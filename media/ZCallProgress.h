// Call progress of one channel: follows a call through its dial stages from
// the tones the DSP reports (dial tone, ringback, busy and the other
// cadences of zcp.cfg, continuous tones, answer by voice, fax or silence,
// no answer, disconnection by silence) and hands its call events to the
// channel's OnCallProgressEvent.
//
// Tones arrive twice (Analyse at once on the exchange thread,
// OnToneDetected on the dispatch thread), the time checks run on the
// clock device's thread and resets on the API threads: one lock guards
// the state, and events, the synchronous seize's wake-up and the
// channel's automatic features happen after it is released.
#pragma once

#include <stdint.h>

#include <mutex>

#include "ZCadence.h"

class ZMixerChannel;
class ZLogger;
struct Q9R_EVENT;

class ZCallProgress {
 public:
  ZCallProgress();
  virtual ~ZCallProgress();
  ZCallProgress(const ZCallProgress&) = delete;
  ZCallProgress& operator=(const ZCallProgress&) = delete;

  void SetOwner(ZMixerChannel* owner) { mOwner = owner; }
  ZMixerChannel* GetOwner() const { return mOwner; }

  // Dial stage Idle, times and the last event cleared, recogniser
  // restarted.
  void Reset();
  void OnNewCall(int status);
  // The line kinds that flash call it: analysis is blind for the blind
  // time, then restarts in WaitDialTone.
  void OnFlash();
  void OnDtmfSent();
  void OnRelease();
  void RestartRecognizer();
  // The channel's call phase (ZCallPhase) sets the dial stage.
  void SetDialStage(int stage);

  // A ZMixerTone at once from the exchange thread.
  void Analyse(int tone);
  // The same tone from the dispatch thread.
  void OnToneDetected(int tone);
  // About every 8 ms from the clock device's thread.
  void CheckForTimeRelatedEvents();
  // Makes the event on the channel's device and hands it to the
  // channel's OnCallProgressEvent.
  void GenerateEvent(int code, int addInfo, int objectInfo = 0);

  int GetDialStage();
  int GetLastEvent();
  bool IsToneSeen();

  static ZLogger* Logger();

 private:
  // What an operation leaves to do once the lock is released.
  struct Actions {
    struct Event {
      int code, addInfo, objectInfo;
    };
    Event events[4];
    int count = 0;
    int syncResult = -1;  // seize result for a waiting CM_SYNC_SEIZE
    bool autoFeatures = false;
    void Add(int code, int addInfo, int objectInfo = 0) {
      if (count < 4) events[count++] = Event{code, addInfo, objectInfo};
    }
  };
  void Run(Actions& a);
  bool IsOn() const;
  bool IsValidState(uint32_t now);
  bool IsWaitingConnect() const;
  bool SyncSeizeWaiting() const;
  // A seizure detected by tone or time (EV_SEIZE_SUCCESS) in the stage.
  void SeizeSuccess(Actions& a, const char* syncTrace);
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

  std::mutex mMutex;
  ZRecognizer mRecognizer;
  ZMixerChannel* mOwner;
  int mStage;
  bool mToneSeen;
  int mLastEvent;
  uint32_t mCheckTime;
  uint32_t mNewCallTime;
  uint32_t mDtmfSentTime;
  uint32_t mVoiceStartTime;
  uint32_t mFlashTime;
};
