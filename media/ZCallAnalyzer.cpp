/*
 * Works out from the order and length of tones who answered a call, and reports it to the device
 * as an event. The public entry points lock the analyser and pass tones, call states and ticks to
 * the current state, which stays, makes another state current or finishes. To finish, a state puts
 * its verdict, disarms Idle and restarts, which leads back to Idle. States remember the one they
 * came from, so a filter can resume it after a short disturbance. Once the lock is released, the
 * entry points call Finish for a disconnection still to be sent.
 */
#include "ZCallAnalyzer.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "Q9RConfigReader.h"
#include "ZDevice.h"
#include "ZHostSystem.h"
#include "ZLogger.h"
#include "ZMixerChannel.h"

namespace {

const int kEvCallAnswerInfo = 39;
const int kEvCollectCall = 40;
const int kCmDisconnect = 5;
const int kToneVoice = 0xEE;
const int kToneSilence = 0xEF;
const int kToneSilence2 = 0xFF;
const int kTone600 = 0xFA;
const int kTone1000 = 0xFB;
const int kPreVoiceMs = 240;
const int kGsmPreVoiceTolerance = 500;

bool IsSilence(int tone) { return tone == kToneSilence || tone == kToneSilence2; }

// Does not return 0, because mCallTime uses 0 for a call that is not connected.
uint32_t Now() {
  const uint32_t t = ZHostSystem::GetTick();
  return t ? t : 1;
}

// Distance between two ticks in either direction. The signed difference survives the wrap of the
// 32-bit tick: from 0xFFFFFFF0 to 0x10 it gives 32.
uint32_t Since(uint32_t then, uint32_t now) {
  const int32_t d = static_cast<int32_t>(now - then);
  return static_cast<uint32_t>(d < 0 ? -d : d);
}

const char* VerdictName(int v) {
  static const char* const kNames[] = {"Human answering", "Answering machine", "Cell phone msg box", "Undetermined",
                                       "Carrier message"};
  return v >= 0 && v < 5 ? kNames[v] : "?";
}

// ---------------------------------------------------------------- states

class Idle : public ZAnalyzerState {
 public:
  using ZAnalyzerState::ZAnalyzerState;
  void TestState(int c, bool entry) override;
  void TestTone(int tone) override;
};

class PreVoice : public ZAnalyzerState {
 public:
  using ZAnalyzerState::ZAnalyzerState;
  void Action() override { mAnalyzer->PutEvent(zcsiCarrierMessage); }
  bool Test(uint32_t now);
  void TickTest() override;
  void TestTone(int tone) override;
  void TestState(int c, bool entry) override;
};

class Tone600 : public ZAnalyzerState {
 public:
  using ZAnalyzerState::ZAnalyzerState;
  void TestTone(int tone) override;
};

class MessageBox : public ZAnalyzerState {
 public:
  using ZAnalyzerState::ZAnalyzerState;
  void Action() override { mAnalyzer->PutEvent(zcsiCellPhoneMessageBox); }
};

class CollectCall : public ZAnalyzerState {
 public:
  using ZAnalyzerState::ZAnalyzerState;
  void Action() override { mAnalyzer->PutCollectCallEvent(); }
  void TestTone(int tone) override;
};

class Voice : public ZAnalyzerState {
 public:
  using ZAnalyzerState::ZAnalyzerState;
  // TestTone and SetActive set mFlagA before they report a machine; a timeout that finds it clear
  // reports a person.
  void Action() override { mAnalyzer->PutEvent(mFlagA ? zcsiAnsweringMachine : zcsiHumanAnswer); }
  void SetActive(ZAnalyzerState* previous, int c, bool timed) override;
  void TestTone(int tone) override;
};

class HumanSilence : public ZAnalyzerState {
 public:
  using ZAnalyzerState::ZAnalyzerState;
  void Action() override { mAnalyzer->PutEvent(zcsiHumanAnswer); }
  void TestTone(int tone) override;
};

class Filter : public ZAnalyzerState {
 public:
  using ZAnalyzerState::ZAnalyzerState;
  void TestTone(int tone) override;
};

// The previous state becomes current again without restarting its time.
void Back(ZAnalyzerState* s) { s->Previous()->SetActive(nullptr, s->CallState(), false); }

void Idle::TestState(int c, bool entry) {
  // Restart itself enters Idle with entry set, so without that test a call state of 0 would
  // recurse without end.
  if (c == 0 && !entry) {
    mAnalyzer->Restart(0, -1);
    return;
  }
  mCallState = c;
  mAnalyzer->Trace("ANALYZER_STT: IDLE_TestState - Time:%u, Stt:%i, Entry:%i", Now(), c, entry ? 1 : 0);
  if (mAnalyzer->mProgressDependent && (c == zacsIncomingConnected || c == zacsOutgoingConnected)) {
    mAnalyzer->mRunning = true;
    // Channels that depend on call progress measure voice from the connection on, without waiting
    // for a voice tone. After a verdict mFlagA is clear and Idle stays current.
    if (mFlagA) mAnalyzer->State(ZCallAnalyzer::kVoice)->SetActive(this, c, true);
  }
}

void Idle::TestTone(int tone) {
  // Restart passes its tone here right after entering Idle. If that entry already moved on to
  // Voice, the tone must not start a second transition.
  if (mAnalyzer->Current() != this || mCallState == 0) return;
  const bool dependent = mAnalyzer->mProgressDependent;
  const int c = mCallState;
  if (c == zacsIncoming || c == zacsOutgoing || (mAnalyzer->mRunning && dependent)) {
    if (tone == kToneVoice && mFlagA && !dependent)
      mAnalyzer->State(ZCallAnalyzer::kPreVoice)->SetActive(this, c, true);
    else if (tone == kTone600)
      mAnalyzer->State(ZCallAnalyzer::k600Hz)->SetActive(this, c, true);
  } else if (c == zacsIncomingConnected && tone == kTone600) {
    mAnalyzer->State(ZCallAnalyzer::k600Hz)->SetActive(this, c, true);
  }
  if (mCallState == zacsOutgoingConnected && tone == kToneVoice && mFlagA)
    mAnalyzer->State(ZCallAnalyzer::kVoice)->SetActive(this, mCallState, true);
}

// Voice must first last mDuration (240 ms); with a tolerance of 0 that is enough. On GSM the
// trigger time is then noted and another 500 ms must pass, about 740 ms in all. The trigger is
// kept in the analyser and survives a hot reset, so the second wait runs on across a break in the
// voice.
bool PreVoice::Test(uint32_t now) {
  ZCallAnalyzer* a = mAnalyzer;
  if (a->mPreVoiceTriggered) {
    if (Since(a->mTriggerTime, now) < static_cast<uint32_t>(mTolerance)) return false;
    a->Trace("ANALYZER_STT: ZAS_PreVoice: Tone Valid [%i, %i]", static_cast<int>(Since(a->mTriggerTime, now)),
             mTolerance);
    return true;
  }
  if (Since(mEntryTime, now) < static_cast<uint32_t>(mDuration)) return false;
  a->Trace("ANALYZER_STT: ZAS_PreVoice: TriggeredTone [%i > %i]", static_cast<int>(Since(mEntryTime, now)), mDuration);
  if (mTolerance == 0) return true;
  a->mPreVoiceTriggered = true;
  a->mTriggerTime = now;
  return false;
}

void PreVoice::TickTest() {
  if (Test(Now())) mAnalyzer->Deliver(this, zcsiCarrierMessage, true);
}

void PreVoice::TestTone(int tone) {
  const int c = mCallState;
  if (Test(Now())) {
    Action();
    mAnalyzer->Disarm();
  }
  mAnalyzer->Restart(c, tone);
}

void PreVoice::TestState(int c, bool entry) {
  ZAnalyzerState::TestState(c, entry);
  // The base method returns to Idle when the call has ended; nothing may be delivered from here
  // after that.
  if (mAnalyzer->Current() != this) return;
  TickTest();
  if (!mAnalyzer->IsArmed() && c == zacsOutgoingConnected && mAnalyzer->Current() == this) mAnalyzer->Restart(c, -1);
}

// The 600 Hz tone is judged when the next tone arrives. With 500 ms and a tolerance of 150,
// lengths from 350 to 650 ms are valid.
void Tone600::TestTone(int tone) {
  const int c = mCallState;
  const bool running = mAnalyzer->mRunning;
  const uint32_t now = Now();
  const bool incoming = c == zacsIncoming || (c == zacsIncomingConnected && running);
  const bool outgoing = c == zacsOutgoing || (c == zacsOutgoingConnected && running);
  if (!incoming && !outgoing) return;
  const bool length = ValidateTone(mEntryTime, now, mDuration, mTolerance);
  if (tone == kTone1000) {
    // mValid keeps the result across a silence between the tones: 600 Hz for 480 ms, silence, then
    // 1000 Hz at 700 ms passes, although the time since entry is out of range by then.
    if (mValid || length) {
      ZAnalyzerState* next = mAnalyzer->State(incoming ? ZCallAnalyzer::kCollectCall : ZCallAnalyzer::kMessageBox);
      next->SetActive(this, c, true);
      // Outgoing calls report the message box as soon as 1000 Hz starts. Incoming ones stay in
      // CollectCall, where the length of that tone is still to be checked.
      if (outgoing) {
        next->Action();
        mAnalyzer->Disarm();
        mAnalyzer->Restart(0, -1);
      }
    } else {
      mAnalyzer->Restart(c, -1);
    }
  } else if (IsSilence(tone)) {
    mValid = length;
  } else if (mPrevious && Since(mEntryTime, now) <= static_cast<uint32_t>(mExtra)) {
    // A 600 Hz burst no longer than the filter time is a disturbance, so the earlier state resumes
    // with its old entry time.
    mPrevious->SetActive(nullptr, c, false);
  } else {
    mAnalyzer->Restart(c, tone);
  }
}

void CollectCall::TestTone(int) {
  // Whatever tone comes next ends the 1000 Hz tone. With the defaults, 350 to 550 ms makes a
  // collect call.
  if (ValidateTone(mEntryTime, Now(), mDuration, mTolerance)) {
    mAnalyzer->PutCollectCallEvent();
    mAnalyzer->Disarm();
  }
  mAnalyzer->Restart(0, -1);
}

void Voice::SetActive(ZAnalyzerState* previous, int c, bool timed) {
  // A new measurement starts with no verdict of its own.
  if (timed) mFlagA = false;
  ZAnalyzerState::SetActive(previous, c, timed);
  // Applies only with an answer silence configured (mFlagB clear). HumanSilence counts each time
  // voice resumes too early; the fourth return to Voice makes the count 4 and is taken for a
  // machine.
  if (!mFlagB && mAnalyzer->mVoiceSegments > 3 && mAnalyzer->IsArmed() && mAnalyzer->Current() == this) {
    mFlagA = true;
    mAnalyzer->Deliver(this, zcsiAnsweringMachine, true);
  }
}

void Voice::TestTone(int tone) {
  const int c = mCallState;
  if (c != zacsOutgoingConnected || !mAnalyzer->mRunning) {
    mAnalyzer->Restart(c, tone);
    return;
  }
  const bool valid = Since(mEntryTime, Now()) >= static_cast<uint32_t>(mDuration);
  if (mAnalyzer->mProgressDependent && tone == kTone600) {
    if (valid && mFlagB) {
      // Action picks its verdict by this flag, so it has to be set first.
      mFlagA = true;
      Action();
      mAnalyzer->Disarm();
    }
    mAnalyzer->Restart(c, kTone600);
  } else if (valid && mFlagB) {
    // Without a configured silence, voice of at least mDuration (2250 ms by default) is a machine.
    // With one, the pause after the voice decides in HumanSilence.
    mFlagA = true;
    mAnalyzer->Deliver(this, zcsiAnsweringMachine, true);
  } else if (valid && IsSilence(tone)) {
    mAnalyzer->State(ZCallAnalyzer::kHumanSilence)->SetActive(this, c, true);
  } else {
    mAnalyzer->State(ZCallAnalyzer::kFilter1)->SetActive(this, c, true);
  }
}

// A silence of at least mDuration means a person, but it is checked when the next tone arrives. If
// none comes, the timeout in TickMe runs Action with the same verdict.
void HumanSilence::TestTone(int tone) {
  const int c = mCallState;
  if (c != zacsOutgoingConnected || !mAnalyzer->mRunning) {
    mAnalyzer->Restart(c, tone);
    return;
  }
  const bool valid = Since(mEntryTime, Now()) >= static_cast<uint32_t>(mDuration);
  if (mAnalyzer->mProgressDependent && tone == kTone600) {
    if (valid) {
      mAnalyzer->State(ZCallAnalyzer::kVoice)->mFlagA = false;
      Action();
      mAnalyzer->Disarm();
    }
    mAnalyzer->Restart(c, kTone600);
  } else if (valid) {
    mAnalyzer->Deliver(this, zcsiHumanAnswer, true);
  } else if (tone == kToneVoice) {
    // Back enters Voice, whose SetActive reads this count, so it must rise first.
    ++mAnalyzer->mVoiceSegments;
    Back(this);
  } else {
    mAnalyzer->State(ZCallAnalyzer::kFilter2)->SetActive(this, c, true);
  }
}

// mExtra selects the use of the filter. Case 0 follows Voice when no silence is configured: with
// 250 ms, voice that returns after 180 ms continues the old measurement, while at 400 ms a person
// is reported. Case 1 goes back to Voice on whatever tone comes next. The default case lets
// HumanSilence go on if silence returns in time, and otherwise starts again from Idle.
void Filter::TestTone(int tone) {
  const bool near = Since(mEntryTime, Now()) <= static_cast<uint32_t>(mDuration);
  switch (mExtra) {
    case 0:
      if (tone == kToneVoice && near)
        Back(this);
      else
        mAnalyzer->Deliver(this, zcsiHumanAnswer, false);
      break;
    case 1:
      Back(this);
      break;
    default:
      if (IsSilence(tone) && near)
        Back(this);
      else
        mAnalyzer->Restart(mCallState, tone);
      break;
  }
}

}  // namespace

// ---------------------------------------------------------------- settings

void ZCallInfoSettings::Load() {
  Q9RConfigReader r;
  const std::string path = ZHostSystem::SystemPath("/etc/tarvo/config/") + "zcinfo.cfg";
  try {
    r.LoadFile(path.c_str(), false);
  } catch (ZBaseException* e) {
    // No file: every key takes its default.
    delete e;
  }
  analysisTimeOut = r.GetIntDef("AnalysisTimeOut", 15000);
  if (analysisTimeOut < 2000) analysisTimeOut = 2000;
  tone600Duration = r.GetIntDef("600HzDuration", 500);
  tone600Tolerance = r.GetIntDef("600HzTolerance", 150);
  tone600Filter = r.GetIntDef("600HzFilterTolerance", 200);
  boxDuration = r.GetIntDef("CellularBoxDuration", 450);
  boxTolerance = r.GetIntDef("CellularBoxTolerance", 100);
  collectDuration = r.GetIntDef("CollectCallDuration", 450);
  collectTolerance = r.GetIntDef("CollectCallTolerance", 100);
  answerDuration = r.GetIntDef("AnswerDuration", 2250);
  answerSilence = r.GetIntDef("AnswerSilenceDuration", 0);
  answerFilter = r.GetIntDef("AnswerFilterDuration", 250);
}

// ---------------------------------------------------------------- base state

bool ZAnalyzerState::ValidateTone(uint32_t entry, uint32_t now, int duration, int tolerance) {
  const uint32_t d = Since(entry, now);
  // The tolerance is added to the measured time, not taken from the duration, so a tolerance above
  // the duration cannot wrap below zero. Both limits are inclusive.
  return d + static_cast<uint32_t>(tolerance) >= static_cast<uint32_t>(duration) &&
         d <= static_cast<uint32_t>(duration + tolerance);
}

// A null previous keeps the earlier link, and an untimed call keeps the entry time; Back needs
// both to resume a state. The time spent in a filter therefore counts towards the resumed
// measurement.
void ZAnalyzerState::SetActive(ZAnalyzerState* previous, int callState, bool timed) {
  mValid = false;
  const uint32_t now = Now();
  if (timed) mEntryTime = now;
  mAnalyzer->SetCurrent(this);
  if (previous) mPrevious = previous;
  mAnalyzer->Trace("ANALYZER_STT: SetActive - SttType:%i, Time:%u, EntryTime:%u, LastStt:%i, CallStt:%i", mId, now,
                   mEntryTime, mPrevious ? mPrevious->Id() : -1, callState);
  // Has to come last: an override may move on to another state, and a later SetCurrent here would
  // undo that.
  TestState(callState, true);
}

void ZAnalyzerState::TestState(int callState, bool entry) {
  mAnalyzer->Trace("ANALYZER_STT: State - Time:%u, Stt:%i Entry:%i", Now(), callState, entry ? 1 : 0);
  // A running measurement takes over a new call state without a break, so a connection does not
  // interrupt a 600 Hz tone. Zero from outside ends it.
  if (callState != 0 || entry)
    mCallState = callState;
  else
    mAnalyzer->Restart(0, -1);
}

// ---------------------------------------------------------------- analyser

ZLogger* ZCallAnalyzer::Logger() {
  static ZLogger* logger = new ZLogger(zlsQ9R, zlqCallAnalyzer, "ANALYZER", "analyzer", 16);
  return logger;
}

ZCallAnalyzer::ZCallAnalyzer(ZMixerChannel* channel) : mChannel(channel) {
  mSettings.Load();
  const ZCallInfoSettings& s = mSettings;
  const bool gsm = channel && channel->GetSignaling() == zsigGSM;
  mStates[kIdle] = new Idle(this, zasIdle, 0, 0);
  mStates[k600Hz] = new Tone600(this, zas600Hz, s.tone600Duration, s.tone600Tolerance);
  mStates[k600Hz]->mExtra = s.tone600Filter;
  mStates[kMessageBox] = new MessageBox(this, zasMessageBox, s.boxDuration, s.boxTolerance);
  mStates[kCollectCall] = new CollectCall(this, zasCollectCall, s.collectDuration, s.collectTolerance);
  mStates[kVoice] = new Voice(this, zasVoice, s.answerDuration, 0);
  // A silence duration of 0 takes HumanSilence out of use: Voice then decides on length alone, and
  // Filter1 gets its case 0 below.
  mStates[kVoice]->mFlagB = s.answerSilence == 0;
  mStates[kHumanSilence] = new HumanSilence(this, zasHumanSilence, s.answerSilence, 0);
  mStates[kFilter1] = new Filter(this, zasFilter, s.answerFilter, 0);
  mStates[kFilter1]->mExtra = s.answerSilence > 0 ? 1 : 0;
  mStates[kFilter2] = new Filter(this, zasFilter, s.answerFilter, 0);
  mStates[kFilter2]->mExtra = 2;
  mStates[kPreVoice] = new PreVoice(this, zasPreVoice, kPreVoiceMs, gsm ? kGsmPreVoiceTolerance : 0);
  mStates[kIdle]->mFlagA = true;
  // Must be known before Restart, which copies it into mRunning.
  mProgressDependent = channel && channel->IsCallProgressDependent(2);
  Restart(0, -1);
}

ZCallAnalyzer::~ZCallAnalyzer() {
  for (ZAnalyzerState* s : mStates) delete s;
}

void ZCallAnalyzer::Trace(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ZDevice* d = mChannel ? mChannel->GetDevice() : nullptr;
  Logger()->LogChannel(zllTrace, d ? d->GetDeviceIndex() : -1, mChannel ? mChannel->GetIndex() : -1, "%s", text);
}

// The armed flag is Idle's mFlagA. While it is clear, Idle starts no voice measurement but still
// follows 600 Hz. SignalChannelState sets it again when a status maps to no call state.
bool ZCallAnalyzer::IsArmed() const { return mStates[kIdle]->mFlagA; }
void ZCallAnalyzer::Disarm() { mStates[kIdle]->mFlagA = false; }

void ZCallAnalyzer::SetActive(bool on) {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  mActive = on;
}

bool ZCallAnalyzer::IsActive() {
  std::lock_guard<std::recursive_mutex> l(mMutex);
  return mActive;
}

void ZCallAnalyzer::Finish() {
  bool disconnect;
  {
    std::lock_guard<std::recursive_mutex> l(mMutex);
    // Taken and cleared under one lock, so if two threads get here together, one of them sends the
    // command.
    disconnect = mDisconnectPending;
    mDisconnectPending = false;
  }
  if (disconnect && mChannel) mChannel->SendCommand(kCmDisconnect, nullptr);
}

void ZCallAnalyzer::Reset(int callState, int tone) {
  {
    std::lock_guard<std::recursive_mutex> l(mMutex);
    Restart(callState, tone);
  }
  Finish();
}

// The mutex must be held. A call state of 0 resets fully; another one is a hot reset that keeps
// the call time, so the timeout still counts from the connection. A tone above 0 is the one that
// ended the last state and goes to Idle at once; -1 passes none.
void ZCallAnalyzer::Restart(int callState, int tone) {
  mVoiceSegments = 0;
  if (callState == 0) {
    mCallTime = 0;
    mPreVoiceTriggered = false;
    mRunning = mProgressDependent;
    Trace("%s", "ANALYZER: Reset");
  } else {
    Trace("%s", "ANALYZER: Hot reset");
  }
  ZAnalyzerState* idle = mStates[kIdle];
  idle->SetActive(idle, callState, true);
  if (tone > 0) idle->TestTone(tone);
}

bool ZCallAnalyzer::SignalTone(int tone) {
  {
    std::lock_guard<std::recursive_mutex> l(mMutex);
    if (mCurrent && mActive) {
      Trace("ANALYZER: Tone: %02X Time: %u", tone, Now());
      mCurrent->TestTone(tone);
    }
  }
  Finish();
  // Depends on the code alone, so both tones are held back even while the analyser is inactive.
  return tone != kTone600 && tone != kTone1000;
}

void ZCallAnalyzer::SignalChannelState(int status, int type) {
  {
    std::lock_guard<std::recursive_mutex> l(mMutex);
    // A free channel is handled even when the analyser is off, so the end of a call still resets
    // and rearms it.
    if ((!mCurrent || !mActive) && status != zcsFree) return;
    const uint32_t now = Now();
    int c = 0;
    if (status == zcsIncoming || status == zcsOutgoing) {
      const bool in = status == zcsIncoming;
      if (type == zastNewCall) {
        c = in ? zacsIncoming : zacsOutgoing;
      } else if (mProgressDependent) {
        c = in ? zacsIncomingConnected : zacsOutgoingConnected;
        mCallTime = now;
      } else {
        mRunning = true;
        // The connection counts only if a call is being followed. After a full reset the call
        // state is 0, c stays 0 and the connection does not start a new analysis.
        if (mCurrent && mCurrent->CallState() != 0) {
          c = in ? zacsIncomingConnected : zacsOutgoingConnected;
          mCallTime = now;
        }
      }
    }
    if (c == 0) mStates[kIdle]->mFlagA = true;
    Trace("ANALYZER: Signal: CallStatus: %i, Type: %i, Internal: %i - Time: %u, CallTime: %u", status, type, c, now,
          mCallTime);
    if (mCurrent) mCurrent->TestState(c, false);
  }
  Finish();
}

void ZCallAnalyzer::TickMe() {
  {
    std::lock_guard<std::recursive_mutex> l(mMutex);
    // mCallTime is 0 until the connection, so the timeout does not run during call setup.
    if (!mCurrent || !mCallTime || !mRunning) return;
    const int c = mCurrent->CallState();
    if (Now() - mCallTime < static_cast<uint32_t>(mSettings.analysisTimeOut)) {
      if (mCurrent == mStates[kPreVoice] && c == zacsOutgoing) mCurrent->TickTest();
      return;
    }
    Trace("%s", "ANALYZER: Timeout");
    if (c == zacsOutgoing || c == zacsOutgoingConnected) {
      // These states have a verdict of their own to give at the timeout. In another state, such as
      // a filter, an outgoing call ends as undetermined.
      if (mCurrent == mStates[kVoice] || mCurrent == mStates[kHumanSilence] || mCurrent == mStates[kMessageBox])
        mCurrent->Action();
      else
        PutEvent(zcsiUnknown);
      Disarm();
    } else if ((c == zacsIncoming || c == zacsIncomingConnected) && mCurrent == mStates[kCollectCall]) {
      mCurrent->Action();
      Disarm();
    }
    Restart(0, -1);
  }
  Finish();
}

void ZCallAnalyzer::Deliver(ZAnalyzerState* state, int verdict, bool action) {
  const int c = state->CallState();
  if (action)
    state->Action();
  else
    PutEvent(verdict);
  // Must precede Restart: a hot reset of a connected call would otherwise make Idle enter Voice
  // again at once.
  Disarm();
  Restart(mProgressDependent ? c : 0, -1);
}

void ZCallAnalyzer::PutEvent(int verdict) {
  ZDevice* d = mChannel ? mChannel->GetDevice() : nullptr;
  // Without a device the verdict is dropped, but the callers still disarm and reset.
  if (!d) return;
  Trace("ANALYZER: Event: %s", VerdictName(verdict));
  d->PutEvent(mChannel->GetIndex(), d->MakeEvent(kEvCallAnswerInfo, verdict, 0));
}

void ZCallAnalyzer::PutCollectCallEvent() {
  ZDevice* d = mChannel ? mChannel->GetDevice() : nullptr;
  Trace("%s", "ANALYZER: Collect call!");
  if (!d) return;
  d->PutEvent(mChannel->GetIndex(), d->MakeEvent(kEvCollectCall, 0, 0));
  if (mChannel->GetDropCollectCalls()) mDisconnectPending = true;
}
