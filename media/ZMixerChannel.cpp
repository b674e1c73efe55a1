/*
 * Switches the DSP features of one media channel and turns what the DSP reports into events:
 * tones, pulses, suppression, gain control, echo cancelling, call analysis, fax, tone cadence and
 * listening mode. The static Cmd handlers do the switching, and the channel's own call events
 * build a command and go through the same handlers, so feature bits and DSP messages change in one
 * place. Features marked automatic by the configuration go on at connect and off at release or
 * failure. Detected tones pass the analysers first, then the audio status and call progress, and
 * last the application. The cadence fields are shared with a timer callback under mCadenceMutex,
 * and timers are stopped with that mutex released.
 */
#include "ZMixerChannel.h"

#include <string.h>
#include <strings.h>

#include <string>

#include "TimerManager.h"
#include "ZCallAnalyzer.h"
#include "ZConfigReader.h"
#include "ZException.h"
#include "ZFaxModem.h"
#include "ZHostSystem.h"
#include "ZInterface.h"
#include "ZMixer.h"
#include "ZMixerDevice.h"
#include "ZMonitor.h"

namespace {

// Codes compared with Q9R_COMMAND::Cmd. The on/off handlers test the switch-on code alone, so
// another code that reaches them counts as off; CmdCadence and CmdSetInputMode answer zsFail to a
// code they don't know.
enum {
  kCmEnableDtmfSuppression = 48,
  kCmDisableDtmfSuppression = 49,
  kCmEnableAudioEvents = 50,
  kCmDisableAudioEvents = 51,
  kCmEnableCallProgress = 52,
  kCmEnablePulseDetection = 55,
  kCmDisablePulseDetection = 56,
  kCmEnableEchoCanceller = 57,
  kCmEnableAgc = 59,
  kCmDisableAgc = 60,
  kCmEnableCallAnswerInfo = 64,
  kCmMixer = 96,
  kCmEnablePlayerAgc = 118,
  kCmDisablePlayerAgc = 119,
  kCmStartCadence = 161,
  kCmStopCadence = 162,
  kCmSetInputMode = 163,
};
enum {
  kEvDtmfDetected = 32,
  kEvAudioStatus = 34,
  kEvPulseDetected = 37,
};
const int kPairOffset = 30;
const int kFaxStopRelease = 10;

// A static_cast from void* adjusts nothing, so the pointer handed to a handler must have been a
// ZMixerChannel* when it became a void*.
ZMixerChannel* Chan(void* c) { return static_cast<ZMixerChannel*>(c); }

// Holds the mutex for the length of a block, so that early returns release it too. Blocks that
// fetch a timer id end before stopTimer is called.
class CadenceLock {
 public:
  explicit CadenceLock(void* m) : mMutex(m) { ZHostSystem::EnterLocalMutex(mMutex); }
  ~CadenceLock() { ZHostSystem::LeaveLocalMutex(mMutex); }
  CadenceLock(const CadenceLock&) = delete;
  CadenceLock& operator=(const CadenceLock&) = delete;

 private:
  void* mMutex;
};

// On the passive-record board a command for channel n <= 29 goes to
// channel n + 30 first.
template <class Fn>
int ApplyPair(ZMixerChannel* c, Q9R_COMMAND* command, Q9R_CMD_DEF* def, Fn fn) {
  ZMixerDevice* d = c->GetMixerDevice();
  // On a zdtPR board a command for channel 4 runs on channel 34 first and then on 4, while one for
  // channel 34 runs on 34 alone. Without a mixer device, or without a pair channel, just the
  // addressed channel is served.
  if (d && d->GetDeviceType() == zdtPR && c->GetIndex() <= 29)
    if (ZMixerChannel* pair = d->GetMixerChannel(c->GetIndex() + kPairOffset)) {
      // The pair gets its own command with its own index, because handlers may look at Object;
      // Params is shared and the caller's command stays untouched.
      Q9R_COMMAND other = {pair->GetIndex(), command->Cmd, command->Params};
      fn(pair, &other, def);
    }
  // The caller sees the result of the addressed channel, not that of its pair.
  return fn(c, command, def);
}

// Builds the command for an internal handler call. Object must carry the channel index, since
// CmdAudioEvents compares it with the first VoIP channel.
Q9R_COMMAND Command(ZMixerChannel* c, int code, void* params = nullptr) { return {c->GetIndex(), code, params}; }

// Last board and link warned about the automatic double answer.
std::string LastDoubleAnswerWarning;

}  // namespace

// The analyser array has at least one slot even for a count of zero or less, while mAnalyzerCount
// is then 0, so GetAnalyzer gives null for each index. The slots stay empty until
// EnableCallAnswerInfo fills them.
ZMixerChannel::ZMixerChannel(int analyzers)
    : mAutoFeatures(0),
      mDetection(9),
      mAudioStatus(zmtSilence),
      mSavedAudioStatus(zmtSilence),
      mAnalyzerCount(analyzers > 0 ? analyzers : 0),
      mAnalyzers(new std::atomic<ZCallAnalyzer*>[analyzers > 0 ? analyzers : 1]),
      mPulseEnableTime(0),
      mPulseEnablePending(false),
      mCadenceEvents(true),
      mCallPhase(zcpNone),
      mAutoDoubleAnswer(false),
      mDropCollectCalls(false),
      mAutoBlockCollectCall(false),
      mBlockCollectCallResponse(0),
      mCadenceMutex(ZHostSystem::CreateLocalMutex()),
      mCadenceTimes{},
      mCadenceCount(0),
      mCadenceIndex(0),
      mCadenceTrack(0),
      mCadenceTimer(0),
      mCadenceActive(false),
      mCadenceRun(0) {
  mCallProgress.SetOwner(this);
  // The slots need an explicit null: EnableCallAnswerInfo fills a slot only if it finds null
  // there, and the destructor deletes whatever the slots hold.
  for (int i = 0; i < (mAnalyzerCount > 0 ? mAnalyzerCount : 1); ++i) mAnalyzers[i].store(nullptr);
  mFaxModem.reset(new ZFaxModem(this));
  // Suppression counts as on from the start; StartUp switches it off when it is not one of the
  // automatic features.
  mEnabledFeatures.store(DtmfSuppression);
}

ZMixerChannel::~ZMixerChannel() {
  unsigned long long id;
  {
    // With the active flag cleared, a callback that gets the mutex after this block returns
    // without starting another timer. The id is taken here but used outside the block, as the
    // callback needs the same mutex to finish.
    CadenceLock l(mCadenceMutex);
    mCadenceActive = false;
    id = mCadenceTimer;
    mCadenceTimer = 0;
  }
  // A callback still running holds the service's mutex: stopTimer waits.
  if (id) TimerManager::instance()->stopTimer(id);
  for (int i = 0; i < mAnalyzerCount; ++i) delete mAnalyzers[i].load();
  // Comes after stopTimer, because a callback that it waited for still had to leave this mutex.
  ZHostSystem::DeleteLocalMutex(mCadenceMutex);
}

// Null when the channel's device is not a mixer device; callers test for that before using it.
ZMixerDevice* ZMixerChannel::GetMixerDevice() const { return dynamic_cast<ZMixerDevice*>(mDevice); }

void* ZMixerChannel::GetFaxModem() { return mFaxModem.get(); }

ZCallAnalyzer* ZMixerChannel::GetAnalyzer(int index) {
  // Null means either an index out of range or a slot whose analyser has not been made yet, and
  // callers skip both alike.
  return index >= 0 && index < mAnalyzerCount ? mAnalyzers[index].load() : nullptr;
}

void ZMixerChannel::GetStatus(Q9R_CHANNEL_STATUS* status) { ZChannel::GetStatus(status); }
int ZMixerChannel::SendDtmf(char digit) { return ZChannel::SendDtmf(digit); }
int ZMixerChannel::SetForwardChannel(ZChannel* partner) { return ZChannel::SetForwardChannel(partner); }
int ZMixerChannel::ClearForwardChannel() {
  ZChannel::ClearForwardChannel();
  return zsSuccess;
}
Q9R_EVENT* ZMixerChannel::OnDisconnect(uint8_t* message) { return ZChannel::OnDisconnect(message); }

// The size is passed on as one byte, so a message can be at most 255 bytes long. Without a mixer
// device nothing is sent and the result is zsFail.
int ZMixerChannel::SendMixerMessage(const uint8_t* bytes, int size) {
  ZMixerDevice* d = GetMixerDevice();
  if (!d) return zsFail;
  return d->SendRawCommand(static_cast<unsigned char>(d->GetMixerDsp()), bytes, static_cast<unsigned char>(size));
}

// Sends the whole detection byte, tones and pulses together. Callers therefore change their bit in
// mDetection first and then call this, which leaves the other kinds of detection as they were.
int ZMixerChannel::SendDetectionFlags() {
  const uint8_t m[4] = {kMsgDetection, static_cast<uint8_t>(mIndex), 1, mDetection.load()};
  return SendMixerMessage(m, sizeof m);
}

// ---------------------------------------------------------------- call life

void ZMixerChannel::OnNewCall(int status) { OnNewCall(status, 0); }

// A status that is neither incoming nor outgoing is logged but still goes through the remaining
// steps. Call progress is reset before it hears of the new call, so nothing of the previous call
// is carried over. callRef selects the analyser slot.
void ZMixerChannel::OnNewCall(int status, int callRef) {
  if (status == zcsIncoming)
    IncrementStat(0);
  else if (status == zcsOutgoing)
    IncrementStat(1);
  else
    Log(zllWarning, "Call to OnNewCall(%d)???", status);
  ResetCallProgress();
  SetCallStatus(status);
  StartAnalyzer(status, callRef);
  mCallProgress.OnNewCall(status);
}

void ZMixerChannel::ResetCallProgress() { mCallProgress.Reset(); }

Q9R_EVENT* ZMixerChannel::OnConnect() {
  EnableAutoFeatures();
  ConnectAnalyzer(GetCallStatus(), 0);
  return ZChannel::OnConnect();
}

Q9R_EVENT* ZMixerChannel::OnRelease(uint8_t* message) { return OnRelease(message, 0); }

// Undoes what the call switched on and then lets the base class build the event that is returned.
// The fax is stopped here as well, with its own reason code, so it doesn't outlive the call.
Q9R_EVENT* ZMixerChannel::OnRelease(uint8_t* message, int callRef) {
  mAudioStatus.store(zmtSilence);
  mCallProgress.OnRelease();
  DisableAutoFeatures();
  mFaxModem->StopFax(kFaxStopRelease);
  StopAnalyzer(GetCallStatus(), callRef);
  return ZChannel::OnRelease(message);
}

Q9R_EVENT* ZMixerChannel::OnFail(uint8_t* message) {
  DisableAutoFeatures();
  return ZChannel::OnFail(message);
}

Q9R_EVENT* ZMixerChannel::OnDtmfSent() {
  mCallProgress.OnDtmfSent();
  return ZChannel::OnDtmfSent();
}

void ZMixerChannel::TickTimer() {
  // Carries out the pulse switch-on that EnableAutoFeatures put off, once kPulseEnableDelayMs has
  // passed. The flag is cleared before the command, so one connect gives one switch-on.
  if (mPulseEnablePending.load() &&
      ZHostSystem::GetTick() - mPulseEnableTime.load() >= static_cast<unsigned>(kPulseEnableDelayMs)) {
    mPulseEnablePending.store(false);
    Q9R_COMMAND c = Command(this, kCmEnablePulseDetection);
    CmdPulseDetection(this, &c, nullptr);
  }
  for (int i = 0; i < mAnalyzerCount; ++i)
    if (ZCallAnalyzer* a = GetAnalyzer(i)) a->TickMe();
  ZChannel::TickTimer();
}

// Brings the DSP in line with the configured features outside a call. Audio events and call answer
// info are switched on here and are left alone by EnableAutoFeatures and DisableAutoFeatures, so
// they last across calls.
void ZMixerChannel::StartUp() {
  const int automatic = mAutoFeatures.load();
  if (!(automatic & DtmfSuppression)) {
    Q9R_COMMAND c = Command(this, kCmDisableDtmfSuppression);
    CmdDtmfSuppression(this, &c, nullptr);
  }
  if (automatic & AudioNotification) {
    Q9R_COMMAND c = Command(this, kCmEnableAudioEvents);
    CmdAudioEvents(this, &c, nullptr);
  }
  if (automatic & CallAnswerInfo) {
    Q9R_COMMAND c = Command(this, kCmEnableCallAnswerInfo);
    CmdCallAnswerInfo(this, &c, nullptr);
  }
}

void ZMixerChannel::SetAutoEnableFeature(int features, bool on) {
  if (on)
    mAutoFeatures |= features;
  else
    mAutoFeatures &= ~features;
}

void ZMixerChannel::EnableAutoFeatures() {
  const int automatic = mAutoFeatures.load();
  Trace("%s", "Habilitando recursos automaticamente..");
  if (automatic & PulseDetection) {
    // The time is stored before the flag, so a TickTimer that sees the flag also sees the matching
    // start time and not that of an earlier call.
    mPulseEnableTime.store(ZHostSystem::GetTick());
    mPulseEnablePending.store(true);
  }
  if (automatic & DtmfSuppression) {
    Q9R_COMMAND c = Command(this, kCmEnableDtmfSuppression);
    CmdDtmfSuppression(this, &c, nullptr);
  }
  // Asking HasEchoCanceller first keeps channels without one from adding a line to the echo log at
  // each connect.
  if ((automatic & EchoCanceller) && HasEchoCanceller()) RawActivateEchoCanceller(true);
  if (automatic & AutoGainControl) {
    Q9R_COMMAND c = Command(this, kCmEnableAgc);
    CmdAutoGainControl(this, &c, nullptr);
  }
  if (automatic & PlayerAGC) {
    Q9R_COMMAND c = Command(this, kCmEnablePlayerAgc);
    CmdAutoGainControlPlayer(this, &c, nullptr);
  }
}

void ZMixerChannel::DisableAutoFeatures() {
  // Works from the automatic set, not from what is enabled now: a feature that the application
  // switched on and that is not automatic stays on after the call.
  const int automatic = mAutoFeatures.load();
  // A switch-on still waiting would come after the call.
  mPulseEnablePending.store(false);
  // Sent even if the delayed switch-on never took place. It also clears the feature bit that
  // DisableInternalPulseDetection leaves set.
  if (automatic & PulseDetection) {
    Q9R_COMMAND c = Command(this, kCmDisablePulseDetection);
    CmdPulseDetection(this, &c, nullptr);
  }
  if (automatic & DtmfSuppression) {
    Q9R_COMMAND c = Command(this, kCmDisableDtmfSuppression);
    CmdDtmfSuppression(this, &c, nullptr);
  }
  // The bit is set only after the DSP accepted the switch-on, so no switch-off goes out for a
  // canceller that never started.
  if ((automatic & EchoCanceller) && (GetEnabledFeatures() & EchoCanceller)) RawActivateEchoCanceller(false);
  if (automatic & AutoGainControl) {
    Q9R_COMMAND c = Command(this, kCmDisableAgc);
    CmdAutoGainControl(this, &c, nullptr);
  }
  if (automatic & PlayerAGC) {
    Q9R_COMMAND c = Command(this, kCmDisablePlayerAgc);
    CmdAutoGainControlPlayer(this, &c, nullptr);
  }
}

// Stops pulse reports at the DSP but keeps the PulseDetection feature bit, so the feature still
// reads as enabled. Reports come back with the next switch-on through CmdPulseDetection, for
// example after the next connect.
void ZMixerChannel::DisableInternalPulseDetection() {
  mDetection &= static_cast<uint8_t>(~kDetectPulses);
  SendDetectionFlags();
  Trace("%s", "Pulse detection disabled (internal)");
}

void ZMixerChannel::DeactivateFax() {
  if (ZMixerDevice* d = GetMixerDevice()) d->SetFaxActivation(mIndex, false);
}

// ---------------------------------------------------------------- analysers

void ZMixerChannel::ConnectAnalyzer(int status, int callRef) {
  // The second argument of SignalChannelState tells the stage of the call: 0 at its start, 1 at
  // connect, 2 at release. A callRef without an analyser is ignored.
  if (ZCallAnalyzer* a = GetAnalyzer(callRef)) a->SignalChannelState(status, 1);
}
void ZMixerChannel::StartAnalyzer(int status, int callRef) {
  if (ZCallAnalyzer* a = GetAnalyzer(callRef)) a->SignalChannelState(status, 0);
}
void ZMixerChannel::StopAnalyzer(int, int callRef) {
  if (ZCallAnalyzer* a = GetAnalyzer(callRef)) a->SignalChannelState(0, 2);
}

// Switching off drops the feature bit alone; tone reporting stays on at the DSP, as other features
// may rely on it.
int ZMixerChannel::EnableCallProgress(bool on) {
  if (!on) {
    Trace("%s", "RES_OFF: Call Progress");
    RemoveFeatures(CallProgress);
    return zsSuccess;
  }
  // Call progress needs tones from the DSP, and CmdAudioEvents is the way to get them. It also
  // sets AudioNotification, which is taken back so that the application gets no audio events it
  // didn't ask for. If tones were already on, the branch is skipped and an application's own
  // AudioNotification survives.
  if (!(mDetection.load() & kDetectTones)) {
    Q9R_COMMAND c = Command(this, kCmEnableAudioEvents);
    CmdAudioEvents(this, &c, nullptr);
    RemoveFeatures(AudioNotification);
  }
  Trace("%s", "RES_ON: Call Progress");
  // The call's dial stage and times stay: a line kind that switches call
  // progress on while it seizes keeps the seizure's time.
  mCallProgress.RestartRecognizer();
  AddEnabledFeatures(CallProgress);
  return zsSuccess;
}

// Switching off makes the analysers inactive but keeps the objects, because another thread may
// have just read a pointer from a slot. They are deleted in the destructor and reused at the next
// switch-on.
int ZMixerChannel::EnableCallAnswerInfo(bool on) {
  if (!on) {
    for (int i = 0; i < mAnalyzerCount; ++i)
      if (ZCallAnalyzer* a = GetAnalyzer(i)) a->SetActive(false);
    RemoveFeatures(CallAnswerInfo);
    return zsSuccess;
  }
  for (int i = 0; i < mAnalyzerCount; ++i) {
    if (ZCallAnalyzer* a = GetAnalyzer(i)) {
      a->SetActive(true);
      a->Reset(0, -1);
    } else {
      ZCallAnalyzer* made = new ZCallAnalyzer(this);
      // The exchange takes its expected value by reference and overwrites it on failure, so each
      // slot gets a fresh null.
      ZCallAnalyzer* none = nullptr;
      if (!mAnalyzers[i].compare_exchange_strong(none, made)) delete made;  // another thread made it
    }
  }
  // Borrows tone reporting in the same way as EnableCallProgress: the analysers get their tones
  // while the application's audio events stay off.
  if (!(mDetection.load() & kDetectTones)) {
    Q9R_COMMAND c = Command(this, kCmEnableAudioEvents);
    CmdAudioEvents(this, &c, nullptr);
    RemoveFeatures(AudioNotification);
  }
  AddEnabledFeatures(CallAnswerInfo);
  return zsSuccess;
}

// Unlike the other switches, this one changes the feature bit only after the DSP took the message,
// so the bit shows a switch that was accepted. It addresses the echo DSP, not the mixer DSP.
int ZMixerChannel::RawActivateEchoCanceller(bool on) {
  ZMixerDevice* d = GetMixerDevice();
  if (!d) return zsFail;
  if (d->IsEchoInCtbus()) return zsInvalidState;
  if (!HasEchoCanceller()) {
    if (Monitor) Monitor->AddToEchoLog(d, "Echo canceller could not be activated on channel %d", mIndex);
    return zsFail;
  }
  const int status = GetCallStatus();
  // Switching on needs an incoming or outgoing call, while switching off is allowed in any call
  // status so that cleanup at release can get through.
  if (on && status != zcsIncoming && status != zcsOutgoing) return zsInvalidState;
  const uint8_t m[4] = {kMsgEcho, static_cast<uint8_t>(mIndex), 1, static_cast<uint8_t>(on ? 9 : 8)};
  const int r = d->SendRawCommand(static_cast<unsigned char>(d->GetEchoDsp()), m, sizeof m);
  if (r != zsSuccess) {
    if (Monitor) Monitor->Warning("RawActivateEchoCanceller(%d) returned %d in channel %d", on ? 1 : 0, r, mIndex);
    return r;
  }
  if (on)
    AddEnabledFeatures(EchoCanceller);
  else
    RemoveFeatures(EchoCanceller);
  return zsSuccess;
}

// ---------------------------------------------------------------- events

Q9R_EVENT* ZMixerChannel::OnToneDetected(uint8_t* message) {
  const unsigned char code = message[2];
  const unsigned char digit = ZInterface::DtmfToAscii(code);
  // DtmfToAscii returns a code unchanged when it is not a digit, so a changed value marks a DTMF
  // digit and an equal one goes on as a tone.
  if (digit != code) {
    Trace("RX_DTMF: %c", digit);
    OnDtmfDetected(static_cast<char>(digit));
    if (mAutoFeatures.load() & PulseDetection) DisableInternalPulseDetection();
    // Keeps the status from before the digit, which zmtEndOfDtmf puts back further down.
    mSavedAudioStatus.store(mAudioStatus.load());
    return mDevice->MakeEvent(kEvDtmfDetected, digit, 0);
  }
  // An analyser that returns false consumes the tone: later analysers, the audio status, call
  // progress and the application don't get it.
  for (int i = 0; i < mAnalyzerCount; ++i)
    if (ZCallAnalyzer* a = GetAnalyzer(i))
      if (!a->SignalTone(code)) return nullptr;
  const int tone = ZMixer::ConvertInputTone(code);
  // Dial tone is held as a temporary status. Starting from silence, zmtDial saves silence and sets
  // dial, and the following zmtEndOf425 brings silence back. Other tones replace the status
  // without saving it.
  if (tone == zmtDial) {
    mSavedAudioStatus.store(mAudioStatus.load());
    mAudioStatus.store(zmtDial);
  } else if (tone == zmtEndOf425 || tone == zmtEndOfDtmf) {
    mAudioStatus.store(mSavedAudioStatus.load());
  } else {
    mAudioStatus.store(tone);
  }
  mCallProgress.OnToneDetected(tone);
  // Call progress has already had the tone at this point, so only the application's event is held
  // back. Fax tone is reported even with audio notification off.
  if (!(GetEnabledFeatures() & AudioNotification) && tone != zmtFax) return nullptr;
  Q9R_EVENT* e = mDevice->MakeEvent(kEvAudioStatus, tone, 0);
  // Gives the event the tick at which it was made, cut to 32 bits.
  e->ObjectInfo = static_cast<int32_t>(ZHostSystem::GetTick());
  return e;
}

// Values above 9 become the digit 0, since ten pulses stand for 0 in pulse dialling: 7 gives '7'
// and 10 gives '0'.
Q9R_EVENT* ZMixerChannel::OnPulseDetected(uint8_t* message) {
  const int d = message[2];
  Trace("RX_PULSE: %d", d > 9 ? 0 : d);
  return mDevice->MakeEvent(kEvPulseDetected, d > 9 ? '0' : '0' + d, 0);
}

// The end of a flash is handled inside the channel; the null result means there is no event for
// the application.
Q9R_EVENT* ZMixerChannel::EvtEndOfFlash(void* channel, unsigned char*, Q9R_CMD_DEF*) {
  Chan(channel)->OnFlashSent();
  return nullptr;
}

// ---------------------------------------------------------------- board file

void ZMixerChannel::SetChannelResources(ZConfigReader* reader) {
  ZMixerDevice* d = GetMixerDevice();
  const int device = d ? d->GetDeviceIndex() : -1;
  // The option is in seconds and is kept in milliseconds: the default 7 becomes 7000. Zero or less
  // ends the setup with an exception thrown by pointer, so the catcher has to delete it.
  const int seize = reader->GetIntDef("SeizeTimeout", 7) * 1000;
  if (seize <= 0) {
    char text[512];
    snprintf(text, sizeof text,
             "Invalid configuration: \"Tempo limite para ocupa\347\343o\" = %d, in the configuration file [%s]", seize,
             reader->GetConfigFileName());
    throw new ZException(device, 6, text);
  }
  mSeizeTimeout = seize;
  mDoubleAnswerDelay = reader->GetIntDef("DoubleAnswerDelay", 500);
  mAutoDoubleAnswer = reader->GetBoolDef("AutoDoubleAnswer", false);
  mDropCollectCalls = reader->GetBoolDef("DropCallAnalyserCollectCalls", false);
  const int signaling = GetSignaling();
  if (mAutoDoubleAnswer && signaling != zsigR2Digital && signaling != zsigUserR2Digital && signaling != zsigAnalog) {
    // Links have 30 channels each, so channel 31 belongs to link 1. Only the last board and link
    // are remembered, which gives one warning for a run of channels on the same link.
    const int link = mIndex / 30;
    const std::string key = std::string(d ? d->GetName() : "") + "/" + std::to_string(link);
    if (key != LastDoubleAnswerWarning && Monitor)
      Monitor->Warning("Only Digital R2 supports \"Efetuar duplo atendimento automaticamente\" option. (Board: %s, Link: %d)",
                       d ? d->GetName() : "", link);
    LastDoubleAnswerWarning = key;
  }
  const bool isdn = signaling == zsigPRI_EndPoint || signaling == zsigPRI_Network || signaling == zsigPRI_Passive;
  // The same text gives a different number for each signalling: "Busy" is 17 on ISDN and 2 on
  // digital R2. Case doesn't matter, and an empty or unknown text leaves the response as it was.
  if (signaling == zsigR2Digital || isdn) {
    mAutoBlockCollectCall = reader->GetBoolDef("AutoBlockCollectCall", false);
    const char* response = reader->GetStringDef("BlockCollectCallResponse", "");
    if (strcasecmp(response, "Busy") == 0)
      mBlockCollectCallResponse = isdn ? 17 : 2;
    else if (strcasecmp(response, "Invalid number") == 0)
      mBlockCollectCallResponse = isdn ? 1 : 7;
    else if (strcasecmp(response, "Out of service") == 0)
      mBlockCollectCallResponse = isdn ? 27 : 8;
  }
  // The per-channel options are looked up by the number that GetLinkChannelNumber returns, not by
  // mIndex. Each call below sets or clears its bit, so reading the configuration again also
  // removes a feature that is no longer listed.
  const int number = GetLinkChannelNumber();
  SetAutoEnableFeature(PulseDetection, reader->IsContained("AutoPulseDetection", number));
  SetAutoEnableFeature(DtmfSuppression, reader->IsContained("AutoDTMFSuppression", number));
  SetAutoEnableFeature(AutoGainControl,
                       (!d || d->GetDeviceType() != zdtPR) && reader->IsContained("AutoAGC", number));
  SetAutoEnableFeature(AudioNotification, reader->GetBoolDef("HabilitaEventosDeAudio", false));
  mCadenceEvents = reader->GetBoolDef("HabilitaEventosDeCadencia", false);
  SetAutoEnableFeature(CallAnswerInfo, reader->GetBoolDef("AutoCallAnalyser", false));
}

// ---------------------------------------------------------------- commands

int ZMixerChannel::CmdDtmfSuppression(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def) {
  // VoIP channels are refused before pairing. The pair and the channel then each update their own
  // feature bit and send a message with their own index.
  if (Chan(channel)->IsVoIP()) return zsNotAvailable;
  return ApplyPair(Chan(channel), command, def, [](ZMixerChannel* c, Q9R_COMMAND* cmd, Q9R_CMD_DEF*) {
    const bool on = cmd->Cmd == kCmEnableDtmfSuppression;
    if (on)
      c->AddEnabledFeatures(DtmfSuppression);
    else
      c->RemoveFeatures(DtmfSuppression);
    const uint8_t m[4] = {kMsgSuppression, static_cast<uint8_t>(c->mIndex), 1, static_cast<uint8_t>(on ? 1 : 0)};
    return c->SendMixerMessage(m, sizeof m);
  });
}

int ZMixerChannel::CmdAudioEvents(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def) {
  ZMixerChannel* self = Chan(channel);
  ZMixerDevice* d = self->GetMixerDevice();
  // VoIP channels start at GetFirstVoIPChannel and are refused here, except on a zdtGWIP board.
  if (d && d->HasVoIPChannels() && command->Object >= d->GetFirstVoIPChannel() && d->GetDeviceType() != zdtGWIP)
    return zsFail;
  return ApplyPair(self, command, def, [](ZMixerChannel* c, Q9R_COMMAND* cmd, Q9R_CMD_DEF*) {
    if (cmd->Cmd == kCmEnableAudioEvents) {
      c->mDetection |= kDetectTones;
      c->AddEnabledFeatures(AudioNotification);
    } else {
      // Tone reporting stays on for call progress.
      c->RemoveFeatures(AudioNotification);
    }
    return c->SendDetectionFlags();
  });
}

int ZMixerChannel::CmdCallProgress(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  if (Chan(channel)->IsVoIP()) return zsNotAvailable;
  return Chan(channel)->EnableCallProgress(command->Cmd == kCmEnableCallProgress);
}

int ZMixerChannel::CmdFlash(void* channel, Q9R_COMMAND*, Q9R_CMD_DEF*) {
  if (Chan(channel)->IsVoIP()) return zsNotAvailable;
  return Chan(channel)->Flash();
}

int ZMixerChannel::CmdPulseDetection(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def) {
  ZMixerChannel* self = Chan(channel);
  if (self->IsVoIP()) return zsNotAvailable;
  ZMixerDevice* d = self->GetMixerDevice();
  // The capability is checked for switching on only, so a switch-off always gets through to clear
  // the bits.
  if (command->Cmd == kCmEnablePulseDetection && d && !d->IsFeatureCapable(PulseDetection)) return zsNotAvailable;
  return ApplyPair(self, command, def, [](ZMixerChannel* c, Q9R_COMMAND* cmd, Q9R_CMD_DEF*) {
    if (cmd->Cmd == kCmEnablePulseDetection) {
      c->mDetection |= kDetectPulses;
      c->AddEnabledFeatures(PulseDetection);
      c->Trace("%s", "RES_ON: Pulse Det");
    } else {
      c->mDetection &= static_cast<uint8_t>(~kDetectPulses);
      c->RemoveFeatures(PulseDetection);
      c->Trace("%s", "RES_OFF: Pulse Det");
    }
    return c->SendDetectionFlags();
  });
}

int ZMixerChannel::CmdEchoCanceller(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZMixerChannel* self = Chan(channel);
  ZMixerDevice* d = self->GetMixerDevice();
  // This check belongs to the command; the automatic switch at connect calls
  // RawActivateEchoCanceller directly and doesn't pass it.
  if (d && d->GetDeviceType() == zdtE1 && d->GetDeviceModel() == 0) return zsNotAvailable;
  return self->RawActivateEchoCanceller(command->Cmd == kCmEnableEchoCanceller);
}

int ZMixerChannel::CmdAutoGainControl(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZMixerChannel* c = Chan(channel);
  ZMixerDevice* d = c->GetMixerDevice();
  if (d && d->GetDeviceType() == zdtFXS) return zsNotAvailable;
  const bool on = command->Cmd == kCmEnableAgc;
  if (on && d && !d->IsFeatureCapable(AutoGainControl)) return zsNotAvailable;
  if (on)
    c->AddEnabledFeatures(AutoGainControl);
  else
    c->RemoveFeatures(AutoGainControl);
  // The second byte selects which gain control is meant, 5 here and 8 in CmdAutoGainControlPlayer.
  // The channel comes third, unlike in the detection and suppression messages, where it is second.
  const uint8_t m[4] = {kMsgAgc, 5, static_cast<uint8_t>(c->mIndex), static_cast<uint8_t>(on ? 1 : 0)};
  return c->SendMixerMessage(m, sizeof m);
}

int ZMixerChannel::CmdAutoGainControlPlayer(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZMixerChannel* c = Chan(channel);
  ZMixerDevice* d = c->GetMixerDevice();
  if (d && d->GetDeviceType() == zdtFXS) return zsNotAvailable;
  const bool on = command->Cmd == kCmEnablePlayerAgc;
  if (on)
    c->AddEnabledFeatures(PlayerAGC);
  else
    c->RemoveFeatures(PlayerAGC);
  const uint8_t m[4] = {kMsgAgc, 8, static_cast<uint8_t>(c->mIndex), static_cast<uint8_t>(on ? 1 : 0)};
  return c->SendMixerMessage(m, sizeof m);
}

int ZMixerChannel::CmdCallAnswerInfo(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  if (Chan(channel)->IsVoIP()) return zsNotAvailable;
  return Chan(channel)->EnableCallAnswerInfo(command->Cmd == kCmEnableCallAnswerInfo);
}

int ZMixerChannel::CmdStartFaxTx(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZMixerChannel* c = Chan(channel);
  // The device is told before the modem starts, and told again if the start fails, so that a
  // refused fax doesn't leave the channel marked as active.
  if (ZMixerDevice* d = c->GetMixerDevice()) d->SetFaxActivation(c->mIndex, true);
  const int r = c->mFaxModem->StartFaxTx(command);
  if (r != zsSuccess) c->DeactivateFax();
  return r;
}

int ZMixerChannel::CmdStartFaxRx(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZMixerChannel* c = Chan(channel);
  if (ZMixerDevice* d = c->GetMixerDevice()) d->SetFaxActivation(c->mIndex, true);
  const int r = c->mFaxModem->StartFaxRx(command);
  if (r != zsSuccess) c->DeactivateFax();
  return r;
}

int ZMixerChannel::CmdCancelFaxTx(void* channel, Q9R_COMMAND*, Q9R_CMD_DEF*) {
  Chan(channel)->DeactivateFax();
  return Chan(channel)->mFaxModem->CancelFaxTx();
}

int ZMixerChannel::CmdCancelFaxRx(void* channel, Q9R_COMMAND*, Q9R_CMD_DEF*) {
  Chan(channel)->DeactivateFax();
  return Chan(channel)->mFaxModem->CancelFaxRx();
}

int ZMixerChannel::CmdAddFaxFile(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  return Chan(channel)->mFaxModem->AddFaxFile(command);
}

int ZMixerChannel::CmdAddFaxPageBreak(void* channel, Q9R_COMMAND*, Q9R_CMD_DEF*) {
  return Chan(channel)->mFaxModem->AddFaxPageBreak();
}

// ---------------------------------------------------------------- cadence

bool ZMixerChannel::IsCadenceActive() {
  CadenceLock l(mCadenceMutex);
  return mCadenceActive;
}

// Starts or stops a repeating on/off tone on one mixer track. Starting checks the parameters
// without the lock, stores them under it and leaves the first step to StartCadence. While a
// cadence is active a second start gets zsBusy.
int ZMixerChannel::CmdCadence(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZMixerChannel* c = Chan(channel);
  if (command->Cmd == kCmStopCadence) {
    unsigned long long id;
    int track;
    {
      CadenceLock l(c->mCadenceMutex);
      c->mCadenceActive = false;
      id = c->mCadenceTimer;
      c->mCadenceTimer = 0;
      track = c->mCadenceTrack;
    }
    // Called without the mutex: stopTimer waits for a running callback, which may itself be
    // waiting for that mutex.
    if (id) TimerManager::instance()->stopTimer(id);
    // The tone is switched off after the timer has been stopped, so no late step can switch it on
    // again. A stop without an active cadence still silences the track used last.
    ZMixerParams off = {track, zmsGenerator, 0};
    CadenceLock l(c->mCadenceMutex);
    return c->SendCommand(kCmMixer, &off);
  }
  if (command->Cmd != kCmStartCadence) return zsFail;
  unsigned long long pending;
  {
    CadenceLock l(c->mCadenceMutex);
    if (c->mCadenceActive) return zsBusy;
    pending = c->mCadenceTimer;
    c->mCadenceTimer = 0;
  }
  if (pending) TimerManager::instance()->stopTimer(pending);
  int times[kMaxCadenceTimes];
  int count = 0;
  int track = 0;
  try {
    ZCadenceParams p(static_cast<const char*>(command->Params));
    count = p.Count;
    // Times come in pairs, tone then pause, so an odd count is refused. A count of zero is
    // accepted and gives a steady tone until the stop command.
    if (count % 2 != 0) return zsInvalidParams;
    for (int i = 0; i < count; ++i) {
      if (p.Times[i] < 1 || p.Times[i] > kMaxCadenceMs) return zsInvalidParams;
      times[i] = p.Times[i];
    }
    if (const char* t = p.GetValue(1)) {
      char* end = nullptr;
      // The whole text must be a number, so "2x" is refused. Values outside -1 to 1000 become -1
      // before the long is narrowed to int, and the check after the parsing refuses them. Without
      // this value the track is 0.
      const long v = strtol(t, &end, 10);
      if (*t == 0 || *end != 0) return zsInvalidParams;
      track = v < -1 || v > 1000 ? -1 : static_cast<int>(v);
    }
  } catch (ZBaseException* e) {
    delete e;
    return zsInvalidParams;
  }
  ZMixerDevice* d = c->GetMixerDevice();
  if (track < 0 || !d || track >= d->GetMixerCapacity()) return zsInvalidParams;
  {
    CadenceLock l(c->mCadenceMutex);
    // Asked again because the lock was free during the parsing and another thread may have started
    // a cadence meanwhile.
    if (c->mCadenceActive) return zsBusy;
    memcpy(c->mCadenceTimes, times, sizeof(int) * static_cast<size_t>(count));
    c->mCadenceCount = count;
    c->mCadenceTrack = track;
    c->mCadenceIndex = 0;
    c->mCadenceActive = true;
    c->mCadenceFired = false;
    // The run number lets StartCadence notice that its cadence was stopped and replaced while it
    // was starting the timer.
    ++c->mCadenceRun;
  }
  c->StartCadence();
  return zsSuccess;
}

// The first step on the command thread: the tone goes on under the lock,
// the timer is started outside it.
void ZMixerChannel::StartCadence() {
  unsigned delay = 0;
  unsigned run;
  {
    CadenceLock l(mCadenceMutex);
    if (!mCadenceActive) return;
    run = mCadenceRun;
    if (mCadenceCount > 0) delay = static_cast<unsigned>(mCadenceTimes[0]);
    ZMixerParams on = {mCadenceTrack, zmsGenerator, 1};
    SendCommand(kCmMixer, &on);
    // Step 0 is being played now, so the callback goes on with step 1. With times 400 and 200 the
    // tone is on at once, off after 400 ms, on again after 600 ms, and so on.
    mCadenceIndex = mCadenceCount > 0 ? 1 % mCadenceCount : 0;
  }
  if (delay == 0) return;
  const unsigned long long id = TimerManager::instance()->startTimer(delay, this, CadenceTimerCallback);
  bool cancel = false;
  {
    CadenceLock l(mCadenceMutex);
    // The timer may fire before its id is stored. The callback has then already noted its
    // successor in mCadenceTimer, and storing the old id would lose it; mCadenceFired shows this
    // case. If the cadence was stopped or replaced in between, the new timer belongs to no cadence
    // and is stopped after the lock is released.
    if (mCadenceActive && mCadenceRun == run && mCadenceTimer == 0 && !mCadenceFired)
      mCadenceTimer = id;
    else if (!mCadenceActive || mCadenceRun != run)
      cancel = true;
    mCadenceFired = false;
  }
  if (cancel && id) TimerManager::instance()->stopTimer(id);
}

void ZMixerChannel::CadenceTimerCallback(void* context) {
  ZMixerChannel* c = static_cast<ZMixerChannel*>(context);
  CadenceLock l(c->mCadenceMutex);
  // The timer that led here is used up, so its id must not be stopped later.
  c->mCadenceTimer = 0;
  c->mCadenceFired = true;
  if (!c->mCadenceActive || (Monitor && Monitor->IsStopping())) return;
  const int index = c->mCadenceIndex;
  // The next timer is started before the message is sent, so the time the message takes isn't
  // added to the step.
  if (c->mCadenceCount > 0)
    c->mCadenceTimer = TimerManager::instance()->startTimer(static_cast<unsigned>(c->mCadenceTimes[index]), c,
                                                            CadenceTimerCallback);
  // Even steps are tone and odd steps are pause. The even count keeps this true when the index
  // wraps to 0.
  ZMixerParams p = {c->mCadenceTrack, zmsGenerator, index % 2 == 0 ? 1 : 0};
  c->SendCommand(kCmMixer, &p);
  c->mCadenceIndex = c->mCadenceCount > 0 ? (index + 1) % c->mCadenceCount : 0;
}

// ---------------------------------------------------------------- listening mode

int ZMixerChannel::CmdSetInputMode(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  // Chooses what is heard on a passive-record channel: one direction or both. The mode must match
  // "RX", "TX" or "TX+RX" exactly, and a missing value stays empty and is refused.
  ZMixerChannel* c = Chan(channel);
  if (command->Cmd != kCmSetInputMode) return zsFail;
  ZMixerDevice* d = c->GetMixerDevice();
  if (!d) return zsFail;
  std::string mode;
  try {
    ZSetInputModeParams p(static_cast<const char*>(command->Params));
    if (p.GetValue(0)) mode = p.GetValue(0);
  } catch (ZBaseException* e) {
    delete e;
    return zsInvalidParams;
  }
  const bool rx = mode == "RX", tx = mode == "TX", both = mode == "TX+RX";
  if (!rx && !tx && !both) return zsInvalidParams;
  if (d->HasVoIPChannels() && c->mIndex >= d->GetFirstVoIPChannel()) {
    if (Monitor)
      Monitor->GetLogger()->Error("It is not possible to change the listening mode of a VoIP channel (dev=%d ch=%d)",
                                  d->GetDeviceIndex(), c->mIndex);
    return zsInvalidParams;
  }
  const uint8_t ch = static_cast<uint8_t>(c->mIndex);
  const uint8_t s = kListenSourceCode;
  uint8_t track0[2], track1[2];
  // Each track is a pair of source code and index. Track 0 carries the receive side and track 1
  // the transmit side, and the unwanted one gets the silence generator so that its former source
  // is replaced. For channel 4, "RX" gives track 1 the pair 9, 15 and "TX" gives it 0, 4.
  if (rx) {
    track0[0] = s, track0[1] = ch;
    track1[0] = zmscGenerator, track1[1] = kGeneratorSilence;
  } else if (tx) {
    track0[0] = zmscGenerator, track0[1] = kGeneratorSilence;
    track1[0] = 0, track1[1] = ch;
  } else {
    track0[0] = s, track0[1] = ch;
    track1[0] = 0, track1[1] = ch;
  }
  const uint8_t m0[6] = {kMsgMixer, zmtkPassiveRecord, ch, 0, track0[0], track0[1]};
  const uint8_t m1[6] = {kMsgMixer, zmtkPassiveRecord, ch, 1, track1[0], track1[1]};
  // The second track is sent only if the first was accepted, and a failure of either is reported
  // as zsInvalidParams.
  if (c->SendMixerMessage(m0, sizeof m0) != zsSuccess || c->SendMixerMessage(m1, sizeof m1) != zsSuccess)
    return zsInvalidParams;
  return zsSuccess;
}
