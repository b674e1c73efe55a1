// Answer analysis of one call reference of a channel: a small machine of
// state objects fed with the DSP's raw tone codes tells who answered (a
// person, an answering machine, a cell phone's message box, a carrier's
// message before the connection) or, on incoming calls, a collect call.
// Durations and tolerances come from zcinfo.cfg.
//
// Tones arrive on the dispatch thread, call states on whatever thread
// changes them and ticks on the clock device's thread: one recursive mutex
// per analyser guards every state, and the disconnection of a dropped
// collect call is sent after it is released.
#pragma once

#include <stdint.h>

#include <mutex>

class ZCallAnalyzer;
class ZLogger;
class ZMixerChannel;

// Internal call states.
enum ZAnalyzerCallStates {
  zacsNone = 0,
  zacsIncoming = 1,
  zacsOutgoing = 2,
  zacsIncomingConnected = 3,
  zacsOutgoingConnected = 4,
};
// Signal types of SignalChannelState.
enum ZAnalyzerStateType { zastNewCall = 0, zastConnected = 1, zastEnded = 2 };
enum ZAnalyzerStates {
  zasIdle = 0,
  zas600Hz = 2,
  zasMessageBox = 3,
  zasCollectCall = 4,
  zasVoice = 5,
  zasHumanSilence = 6,
  zasFilter = 7,
  zasPreVoice = 8,
};
// Verdicts: AddInfo of EV_CALL_ANSWER_INFO.
enum ZCallStartInfo {
  zcsiHumanAnswer = 0,
  zcsiAnsweringMachine = 1,
  zcsiCellPhoneMessageBox = 2,
  zcsiUnknown = 3,
  zcsiCarrierMessage = 4,
};

// The answer-detection settings of zcinfo.cfg (ms).
struct ZCallInfoSettings {
  int analysisTimeOut = 15000;
  int tone600Duration = 500, tone600Tolerance = 150, tone600Filter = 200;
  int boxDuration = 450, boxTolerance = 100;
  int collectDuration = 450, collectTolerance = 100;
  int answerDuration = 2250, answerSilence = 0, answerFilter = 250;
  // Reads the file of the configuration directory; missing keys (or a
  // missing file) keep the defaults.
  void Load();
};

class ZAnalyzerState {
 public:
  ZAnalyzerState(ZCallAnalyzer* analyzer, int id, int duration, int tolerance)
      : mAnalyzer(analyzer), mId(id), mDuration(duration), mTolerance(tolerance) {}
  virtual ~ZAnalyzerState() {}

  virtual void Action() {}
  // |now - entry| within duration +- tolerance.
  virtual bool ValidateTone(uint32_t entry, uint32_t now, int duration, int tolerance);
  virtual void SetActive(ZAnalyzerState* previous, int callState, bool timed);
  virtual void TickTest() {}
  virtual void TestTone(int tone) { (void)tone; }
  virtual void TestState(int callState, bool entry);

  int Id() const { return mId; }
  int CallState() const { return mCallState; }
  uint32_t EntryTime() const { return mEntryTime; }
  ZAnalyzerState* Previous() const { return mPrevious; }
  bool mFlagA = false;
  bool mFlagB = false;
  bool mValid = false;
  int mExtra = 0;

 protected:
  ZCallAnalyzer* mAnalyzer;
  ZAnalyzerState* mPrevious = nullptr;
  int mId;
  int mCallState = 0;
  uint32_t mEntryTime = 0;
  int mDuration;
  int mTolerance;
};

class ZCallAnalyzer {
 public:
  explicit ZCallAnalyzer(ZMixerChannel* channel);
  virtual ~ZCallAnalyzer();
  ZCallAnalyzer(const ZCallAnalyzer&) = delete;
  ZCallAnalyzer& operator=(const ZCallAnalyzer&) = delete;

  // The raw DSP tone code; false for 600 and 1000 Hz (0xFA, 0xFB), which
  // the analyser consumes: the channel makes no audio event of them.
  virtual bool SignalTone(int tone);
  // ZCallStatus and ZAnalyzerStateType.
  virtual void SignalChannelState(int status, int type);
  virtual void TickMe();
  virtual void Reset(int callState, int tone);
  void SetActive(bool on);
  bool IsActive();
  ZMixerChannel* GetChannel() const { return mChannel; }
  int GetTimeOut() const { return mSettings.analysisTimeOut; }
  const ZCallInfoSettings& Settings() const { return mSettings; }
  ZAnalyzerState* Current() { return mCurrent; }

  // For the states, under the analyser's mutex.
  void PutEvent(int verdict);
  void PutCollectCallEvent();
  // Runs the state's action (or puts the verdict when action is false),
  // disarms Idle and resets: hot when progress dependent, else full.
  void Deliver(ZAnalyzerState* state, int verdict, bool action);
  void SetCurrent(ZAnalyzerState* s) { mCurrent = s; }
  // Reset with the mutex held (the states' transitions).
  void Restart(int callState, int tone);
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  enum { kIdle, k600Hz, kMessageBox, kCollectCall, kVoice, kHumanSilence, kFilter1, kFilter2, kPreVoice, kStates };
  ZAnalyzerState* State(int index) { return mStates[index]; }
  bool IsArmed() const;
  void Disarm();

  bool mRunning = false;
  bool mProgressDependent = false;
  bool mPreVoiceTriggered = false;
  uint32_t mTriggerTime = 0;
  int mVoiceSegments = 0;
  uint32_t mCallTime = 0;

  static ZLogger* Logger();

 private:
  // Sends the disconnection a dropped collect call left, outside the lock.
  void Finish();

  std::recursive_mutex mMutex;
  ZMixerChannel* mChannel;
  ZCallInfoSettings mSettings;
  bool mActive = true;
  ZAnalyzerState* mStates[kStates];
  ZAnalyzerState* mCurrent = nullptr;
  bool mDisconnectPending = false;
};
