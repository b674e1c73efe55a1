/*
 * Runs the calls of one channel: static handlers at the end turn commands and firmware messages
 * into method calls, which send raw messages to a DSP of the device or return an event to the
 * caller. A seizure's outcome arrives in OnSeizeResult, which stores it and wakes a thread blocked
 * in SyncSeize. The mutex guards the seizure event and the digits still to be dialled; call status
 * and seizure result are atomic. Initialize has to come before commands, because the constructor
 * leaves mDevice null and the send paths dereference it.
 */
#include "ZChannel.h"

#include <stdio.h>
#include <string.h>

#include "Q9RGlobals.h"
#include "TimerManager.h"
#include "ZDevice.h"
#include "ZHostSystem.h"
#include "ZInterface.h"
#include "ZMonitor.h"

namespace {

const int kEvChannelFree = 1, kEvConnect = 3, kEvDisconnect = 4, kEvSeizeFail = 10;
const int kEvSeizureStart = 11, kEvDtmfSendFinish = 33, kEvCadenceRecognized = 35, kEvChannelFail = 48;
const int kCmDisconnect = 5, kCmConnect = 6;

// Holds a local mutex for the scope, so early returns release it too.
class Guard {
 public:
  explicit Guard(void* m) : mMutex(m) { ZHostSystem::EnterLocalMutex(mMutex); }
  ~Guard() { ZHostSystem::LeaveLocalMutex(mMutex); }

 private:
  void* mMutex;
};

// The types whose channels GetLinkChannelNumber numbers in links of 30.
bool IsE1Type(int type) {
  switch (type) {
    case zdtE1: case zdtPR: case zdtE1GW: case zdtE1IP: case zdtE1Hvx: case zdtFXS: case zdtFXSHvx:
    case zdtE1FXSHvx:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Finds a forward partner on another device. While it is null, CmdSetForwardChannel accepts only
// the channel's own device index.
ZDevice* (*ZChannel::FindDevice)(int index) = nullptr;

ZLogger* ZChannel::GenericCCLogger() {
  static ZLogger* logger = new ZLogger(zlsQ9R, zlqCallControl, "Q9R_CC", "call_control", 16);
  return logger;
}

// Step 2 is the idle state of the double answer, in which TickTimer does nothing.
ZChannel::ZChannel()
    : mIndex(0),
      mDevice(nullptr),
      mForward(nullptr),
      mForwardedFrom(nullptr),
      mMutex(ZHostSystem::CreateLocalMutex()),
      mNoDspDtmf(false),
      mSeizeEvent(nullptr),
      mCallStatus(zcsFree),
      mEnabledFeatures(0),
      mSeizeResult(0),
      mDtmf{0},
      mPendingDtmf(nullptr),
      mDoubleAnswerDelay(500),
      mDoubleAnswerStep(2),
      mDoubleAnswerMark(0),
      mSeizeTimeout(kSeizeTimeoutMs),
      mAsyncSeize(true) {
  for (auto& s : mStats) s.store(0);
}

ZChannel::~ZChannel() { ZHostSystem::DeleteLocalMutex(mMutex); }

void ZChannel::Initialize(ZDevice* device, int index) {
  mDevice = device;
  mIndex = index;
}

// Counter 0 takes incoming calls and counter 1 outgoing ones; another status is only logged.
void ZChannel::OnNewCall(int status) {
  if (status == zcsIncoming)
    IncrementStat(0);
  else if (status == zcsOutgoing)
    IncrementStat(1);
  else
    Log(zllWarning, "Call to OnNewCall(%d)???", status);
}

// Sends one digit to the audio DSP, or fails at once when mNoDspDtmf is set. It takes no lock, so
// DialDtmf and OnDtmfSent can call it while holding the mutex.
int ZChannel::SendDtmfCommand(char digit) {
  if (mNoDspDtmf) return zsFail;
  uint8_t message[3] = {0x32, static_cast<uint8_t>(mIndex),
                        ZInterface::AsciiToDtmf(static_cast<unsigned char>(digit))};
  return mDevice->SendRawCommand(static_cast<unsigned char>(mDevice->GetAudioDspIndex()), message, 3);
}

bool ZChannel::HasEchoCanceller() { return mDevice && mDevice->HasEchoCanceller(); }

void ZChannel::GetStatus(Q9R_CHANNEL_STATUS* status) {
  status->CallStatus = mCallStatus.load();
  status->AudioStatus = GetAudioStatus();
  status->AddInfo = -1;
  status->EnabledFeatures = mEnabledFeatures.load();
}

// An empty text is valid here and the letters A to D are not; TestDtmf decides both the other way
// round.
bool ZChannel::IsValidNumber(const char* text) {
  if (!text) return false;
  if (strlen(text) > kMaxDtmf) return false;
  for (const char* p = text; *p; ++p)
    if (!((*p >= '0' && *p <= '9') || *p == '*' || *p == '#')) return false;
  return true;
}

int TestDtmf(const char* text) {
  if (!text || !*text) return zsInvalidParams;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    if (!((c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D') || (c >= 'a' && c <= 'd')))
      return zsInvalidParams;
  }
  return zsSuccess;
}

int ZChannel::Seize(const uint8_t* params) {
  OnNewCall(zcsOutgoing);
  mAsyncSeize.store(true);
  uint8_t message[kSeizeMessageSize] = {0};
  uint8_t n = BuildSeize(params, message);
  // A length of 0 means there is nothing to send: the seizure counts as successful and the call
  // status stays as it was.
  if (n == 0) return zsSuccess;
  if (n > kSeizeMessageSize) n = kSeizeMessageSize;
  mCallStatus.store(zcsOutgoing);
  return mDevice->SendRawCommand(static_cast<unsigned char>(mDevice->GetSignalingDspIndex()), message, n);
}

// Sends the seizure and blocks until OnSeizeResult or WakeSyncSeize supplies a result, the
// time-out passes or the Monitor stops. With mAsyncSeize false, OnSeizeResult returns no event, so
// the outcome is reported only by the return value.
int ZChannel::SyncSeize(const uint8_t* params) {
  OnNewCall(zcsOutgoing);
  mAsyncSeize.store(false);
  // -1 means no answer yet. It is set, and the event created, before the message goes out, so that
  // even an immediate answer is kept.
  mSeizeResult.store(-1);
  {
    Guard g(mMutex);
    mSeizeEvent = ZHostSystem::CreateSystemEvent(nullptr);
  }
  uint8_t message[kSeizeMessageSize] = {0};
  uint8_t n = BuildSeize(params, message);
  if (n > kSeizeMessageSize) n = kSeizeMessageSize;
  mCallStatus.store(zcsOutgoing);
  mDevice->SendRawCommand(static_cast<unsigned char>(mDevice->GetSignalingDspIndex()), message, n);
  int wait = 0;
  const unsigned int start = ZHostSystem::GetTick();
  // Waits in slices of at most 100 ms and tests the result each time, so a pulse that falls
  // between test and wait costs about one slice, and a stop is noticed as soon. With 250 ms left
  // and no pulse, the waits are 100, 100 and about 50 ms.
  while (mSeizeResult.load() == -1 && !(Monitor && Monitor->IsStopping())) {
    unsigned int spent = ZHostSystem::GetTick() - start;
    if (spent >= static_cast<unsigned int>(mSeizeTimeout)) {
      wait = zsTimeOut;
      break;
    }
    unsigned int slice = static_cast<unsigned int>(mSeizeTimeout) - spent;
    ZHostSystem::WaitEvent(mSeizeEvent, slice < 100 ? static_cast<int>(slice) : 100);
  }
  {
    // Closing and clearing under the mutex keeps OnSeizeResult and ReleaseSync from pulsing an
    // event that is already closed.
    Guard g(mMutex);
    ZHostSystem::CloseSystemEvent(mSeizeEvent);
    mSeizeEvent = nullptr;
  }
  // A stop takes precedence, even over a result that has arrived.
  if (Monitor && Monitor->IsStopping()) return zsFail;
  switch (mSeizeResult.load()) {
    case -1:
      return wait ? wait : zsTimeOut;
    case zsfNone:
      return zsSuccess;
    case zsfChannelLocked:
    case zsfDoubleSeizure:
      return zsLocked;
    case zsfIncomingChannel:
      return zsInvalidState;
    case zsfChannelBusy:
    case zsfCongestion:
      return zsBusy;
    default:
      return zsFail;
  }
}

// Sends the first digit and leaves the rest to OnDtmfSent: for "12#" it sends 1 and keeps "2#".
// Digits still pending are dropped before the new text is checked, so an invalid text also ends
// the dialling in progress. Longer texts are cut at kMaxDtmf characters.
int ZChannel::DialDtmf(const char* digits) {
  Guard g(mMutex);
  mPendingDtmf = nullptr;
  memset(mDtmf, 0, sizeof mDtmf);
  if (TestDtmf(digits) != zsSuccess) return zsInvalidParams;
  strncpy(mDtmf, digits, kMaxDtmf);
  Trace("TX_DTMF: %c", mDtmf[0]);
  SendDtmfCommand(mDtmf[0]);
  mPendingDtmf = mDtmf[1] ? mDtmf + 1 : nullptr;
  return zsSuccess;
}

// True while digits wait to be sent; once the last one has gone out this is false, even before its
// confirmation.
bool ZChannel::IsSendingDtmf() {
  Guard g(mMutex);
  return mPendingDtmf != nullptr;
}

// Only tells whether a digit may be sent now; CmdSendDtmf does the sending when this returns 0.
int ZChannel::SendDtmf(char) { return IsSendingDtmf() ? zsLocked : zsSuccess; }

// Called for each digit reported as sent. It sends the next one and returns null, or returns the
// finish event when none is left: after "12" the first call sends 2 and the second gives the
// event.
Q9R_EVENT* ZChannel::OnDtmfSent() {
  Guard g(mMutex);
  if (mPendingDtmf) {
    Trace("TX_DTMF: %c", *mPendingDtmf);
    SendDtmfCommand(*mPendingDtmf);
    ++mPendingDtmf;
    if (*mPendingDtmf == 0) mPendingDtmf = nullptr;
    return nullptr;
  }
  return mDevice->MakeEvent(kEvDtmfSendFinish, 0, 0);
}

// Links both ends, and only between two open R2 channels, so each side can find the other.
int ZChannel::SetForwardChannel(ZChannel* partner) {
  if (!partner || GetSignaling() != zsigOpenR2 || partner->GetSignaling() != zsigOpenR2) return zsNotAvailable;
  mForward = partner;
  partner->mForwardedFrom = this;
  return zsSuccess;
}

int ZChannel::ClearForwardChannel() {
  if (mForward) mForward->mForwardedFrom = nullptr;
  mForward = nullptr;
  return zsSuccess;
}

Q9R_EVENT* ZChannel::OnSeizureStart(uint8_t*) {
  mCallStatus.store(zcsIncoming);
  OnNewCall(zcsIncoming);
  return mDevice->MakeEvent(kEvSeizureStart, 0, 0);
}

// The call status is left alone here; the channel becomes free in OnRelease.
Q9R_EVENT* ZChannel::OnDisconnect(uint8_t*) { return mDevice->MakeEvent(kEvDisconnect, 0, 0); }

Q9R_EVENT* ZChannel::OnRelease(uint8_t*) {
  mCallStatus.store(zcsFree);
  return mDevice->MakeEvent(kEvChannelFree, 0, 0);
}

// Translates the firmware's answer into a seizure result, stores it for SyncSeize and, for an
// asynchronous seizure, returns it as an event. A message without a definition is treated as a
// seize failure, and one with another reference code keeps result 0.
Q9R_EVENT* ZChannel::OnSeizeResult(uint8_t* message) {
  Q9R_CMD_DEF* def = mDevice->GetEvtDef(message[0]);
  const int ref = def ? static_cast<int>(def->RefCode) : kEvSeizeFail;
  int addInfo = 0;
  if (ref == kEvSeizeFail) {
    switch (message[0]) {
      // A successful seizure also comes under the seize-fail code, told apart by zsfNone.
      case 130: addInfo = zsfNone; break;
      case 170: addInfo = zsfChannelLocked; break;
      case 171: addInfo = zsfIncomingChannel; break;
      case 172: addInfo = zsfChannelBusy; break;
      case 166: addInfo = zsfDoubleSeizure; break;
      case 167: addInfo = zsfCongestion; break;
      default: addInfo = message[0]; break;
    }
  }
  // Stored before the pulse, so the woken thread finds the result when it tests again.
  mSeizeResult.store(addInfo);
  {
    Guard g(mMutex);
    if (mSeizeEvent) ZHostSystem::PulseSystemEvent(mSeizeEvent);
  }
  return mAsyncSeize.load() ? mDevice->MakeEvent(ref, addInfo, 0) : nullptr;
}

Q9R_EVENT* ZChannel::OnFail(uint8_t* message) {
  mCallStatus.store(zcsFail);
  return mDevice->MakeEvent(kEvChannelFail, message ? message[0] : 0, 0);
}

Q9R_EVENT* ZChannel::OnConnect() { return mDevice->MakeEvent(kEvConnect, 0, 0); }

// Takes over the event: a recognized cadence is queued for the channel, another code is deleted.
void ZChannel::OnCallProgressEvent(Q9R_EVENT* event) {
  if (!event) return;
  if (event->Code == kEvCadenceRecognized)
    mDevice->PutEvent(mIndex, event);
  else
    ZDevice::DeleteEvent(event);
}

void ZChannel::ThrowEvConnect() { mDevice->PutEvent(mIndex, OnConnect()); }

// Moves the double answer on: step 0 disconnects after the delay, step 1 connects again after
// another, step 2 rests. With the initial 500 ms, the disconnect goes out at the first tick 500 ms
// after CmdDoubleAnswer and the connect at least 500 ms later.
void ZChannel::TickTimer() {
  const unsigned int now = ZHostSystem::GetTick();
  switch (mDoubleAnswerStep.load()) {
    case 0:
      if (now - mDoubleAnswerMark >= static_cast<unsigned int>(mDoubleAnswerDelay)) {
        SendFirmwareMappedCommand(kCmDisconnect);
        mDoubleAnswerStep.store(1);
        mDoubleAnswerMark = now;
      }
      break;
    case 1:
      if (now - mDoubleAnswerMark >= static_cast<unsigned int>(mDoubleAnswerDelay)) {
        SendFirmwareMappedCommand(kCmConnect);
        mDoubleAnswerStep.store(2);
      }
      break;
    default:
      break;
  }
}

// Looks up the firmware code and DSP for a command; without a definition nothing is sent.
void ZChannel::SendFirmwareMappedCommand(int code) {
  Q9R_CMD_DEF* def = mDevice->GetCmdDef(code);
  if (!def) return;
  int channel = mIndex;
  // For these device types the signaling DSP counts channels from 1, so index 0 goes out as 1.
  if (static_cast<int>(def->DspIndex) == mDevice->GetSignalingDspIndex() && IsStatusKind(mDevice->GetDeviceType()))
    channel = mIndex + 1;
  uint8_t message[2] = {static_cast<uint8_t>(def->RefCode), static_cast<uint8_t>(channel)};
  mDevice->SendRawCommand(static_cast<unsigned char>(def->DspIndex), message, 2);
}

int ZChannel::SendCommand(int code, void* params) {
  Q9R_COMMAND command = {mIndex, code, params};
  return mDevice->SendCommand(&command);
}

int ZChannel::GetLinkChannelNumber() {
  // With two links, channel 35 becomes 5, while 60 and above lie outside the links and keep their
  // index.
  if (mDevice && IsE1Type(mDevice->GetDeviceType()) && mIndex < mDevice->GetLinkCount() * 30) return mIndex % 30;
  return mIndex;
}

// Wakes the waiting thread without giving a result, so SyncSeize returns only if the Monitor is
// stopping or its time is up; otherwise it waits on.
void ZChannel::ReleaseSync() {
  Guard g(mMutex);
  if (mSeizeEvent) ZHostSystem::PulseSystemEvent(mSeizeEvent);
}

bool ZChannel::IsSyncSeizeWaiting() {
  Guard g(mMutex);
  return mSeizeEvent && mSeizeResult.load() == -1;
}

// Ends a waiting SyncSeize with the given result. Returns false when no thread waits or a result
// is already there.
bool ZChannel::WakeSyncSeize(int result) {
  Guard g(mMutex);
  if (!mSeizeEvent || mSeizeResult.load() != -1) return false;
  mSeizeResult.store(result);
  ZHostSystem::PulseSystemEvent(mSeizeEvent);
  return true;
}

// Takes the place of the DSP's sent message: the elapsed time counts as the confirmation, and a
// finish event is queued here because no handler returns it.
void ZChannel::OutDSPTimerCallback(void* context) {
  ZChannel* c = static_cast<ZChannel*>(context);
  if (Q9R_EVENT* e = c->OnDtmfSent()) c->mDevice->PutEvent(c->mIndex, e);
}

// The timer keeps a bare pointer to this channel, which must therefore outlive it. Without a
// TimerManager the result is 0 and no timer runs.
unsigned long long ZChannel::TemporizeOutDSPDtmf(int ms) {
  TimerManager* t = TimerManager::instance();
  return t ? t->startTimer(static_cast<unsigned int>(ms), this, OutDSPTimerCallback) : 0;
}

void ZChannel::vLog(int level, const char* format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof text, format, args);
  // The finished text goes through "%s", so percent signs in it are not read as formats again.
  // Text beyond 1023 characters is cut.
  if (ZLogger* logger = GetLogger())
    logger->LogChannel(level, mDevice ? mDevice->GetDeviceIndex() : -1, mIndex, "%s", text);
}

void ZChannel::Log(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vLog(level, format, args);
  va_end(args);
}

void ZChannel::vTrace(const char* format, va_list args) {
  vLog(Q9R::GetGlobalParam(zgpTraceAsInfo) ? zllInfo : zllTrace, format, args);
}

void ZChannel::Trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vTrace(format, args);
  va_end(args);
}

// Writes to the given logger at trace level, whatever zgpTraceAsInfo says.
void ZChannel::Trace(ZLogger* logger, const char* format, ...) {
  if (!logger) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  logger->LogChannel(zllTrace, mDevice ? mDevice->GetDeviceIndex() : -1, mIndex, "%s", text);
}

// ---------------------------------------------------------------- handlers

namespace {
ZChannel* Chan(void* c) { return static_cast<ZChannel*>(c); }
// Passed when a seizure command has no parameters, so BuildSeize receives zeros and not a null
// pointer.
const uint8_t kNoSeizeParams[21] = {0};
}  // namespace

int ZChannel::CmdSeize(void* c, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  return Chan(c)->Seize(command->Params ? static_cast<const uint8_t*>(command->Params) : kNoSeizeParams);
}

int ZChannel::CmdSyncSeize(void* c, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  return Chan(c)->SyncSeize(command->Params ? static_cast<const uint8_t*>(command->Params) : kNoSeizeParams);
}

int ZChannel::CmdDialDtmf(void* c, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  return Chan(c)->DialDtmf(static_cast<const char*>(command->Params));
}

int ZChannel::CmdDisconnect(void* c, Q9R_COMMAND*, Q9R_CMD_DEF*) {
  // Ends a double answer in progress; otherwise TickTimer could connect the channel again after
  // this disconnect.
  Chan(c)->mDoubleAnswerStep.store(2);
  return Chan(c)->Disconnect();
}

int ZChannel::CmdConnect(void* c, Q9R_COMMAND*, Q9R_CMD_DEF*) { return Chan(c)->Connect(); }
int ZChannel::CmdPreConnect(void* c, Q9R_COMMAND*, Q9R_CMD_DEF*) { return Chan(c)->PreConnect(); }

int ZChannel::CmdSetForwardChannel(void* c, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZChannel* ch = Chan(c);
  if (ch->mDevice->GetDeviceType() == zdtPR) return zsInvalidParams;
  if (!command->Params) return ch->ClearForwardChannel();
  // Params holds two 32-bit numbers, device and channel. Null parameters or device -1 remove the
  // link.
  int32_t target[2];
  memcpy(target, command->Params, sizeof target);
  if (target[0] == -1) return ch->ClearForwardChannel();
  ZDevice* device = FindDevice ? FindDevice(target[0])
                               : (target[0] == ch->mDevice->GetDeviceIndex() ? ch->mDevice : nullptr);
  if (!device || target[1] < 0 || target[1] >= device->GetChannelCount()) return zsInvalidParams;
  ZChannel* partner = device->GetChannel(target[1]);
  if (!partner) return zsInvalidParams;
  return ch->SetForwardChannel(partner);
}

int ZChannel::CmdDoubleAnswer(void* c, Q9R_COMMAND*, Q9R_CMD_DEF*) {
  // The mark is set before the step, because TickTimer measures from it as soon as it sees step 0.
  Chan(c)->mDoubleAnswerMark = ZHostSystem::GetTick();
  Chan(c)->mDoubleAnswerStep.store(0);
  return zsSuccess;
}

int ZChannel::CmdMakeCall(void* c, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  try {
    ZMakeCallParams params(static_cast<const char*>(command->Params));
    return Chan(c)->MakeCall(&params);
  } catch (ZBaseException* e) {
    Chan(c)->Log(zllWarning, "Erro CM_MAKE_CALL %s", e->GetMessage() ? e->GetMessage() : "");
    delete e;
    return zsInvalidParams;
  }
}

int ZChannel::CmdRingBack(void* c, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  try {
    ZRingBackParams params(static_cast<const char*>(command->Params));
    return Chan(c)->RingBack(&params);
  } catch (ZBaseException* e) {
    Chan(c)->Log(zllWarning, "Erro CM_RINGBACK %s", e->GetMessage() ? e->GetMessage() : "");
    delete e;
    return zsInvalidParams;
  }
}

// Commands 16 and 18 lock, 17 and 19 unlock; the number is passed on so the channel can tell the
// two pairs apart.
int ZChannel::CmdLock(void* c, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  switch (command->Cmd) {
    case 16:
    case 18:
      return Chan(c)->Lock(command->Cmd);
    case 17:
    case 19:
      return Chan(c)->Unlock(command->Cmd);
    default:
      return zsInvalidParams;
  }
}

// Sends only the first character of the text, and none while a dialled number still has digits
// pending.
int ZChannel::CmdSendDtmf(void* c, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  const char* text = static_cast<const char*>(command->Params);
  if (!text || !*text) return zsInvalidParams;
  int r = Chan(c)->SendDtmf(text[0]);
  if (r != 0) return r;
  Chan(c)->Trace("TX_DTMF: %c", text[0]);
  return Chan(c)->SendDtmfCommand(text[0]);
}

int ZChannel::CmdSendSipData(void* c, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  if (!Chan(c)->IsVoIP()) return zsFail;
  if (!command->Params) return zsInvalidParams;
  return Chan(c)->SendInfoData(command->Params);
}

// The event handlers pass on what the channel method returns; null, as for a synchronous seizure,
// means there is no event.
Q9R_EVENT* ZChannel::EvtSeizureStart(void* c, unsigned char* m, Q9R_CMD_DEF*) { return Chan(c)->OnSeizureStart(m); }
Q9R_EVENT* ZChannel::EvtSeizure(void* c, unsigned char* m, Q9R_CMD_DEF*) { return Chan(c)->OnSeizure(m); }
Q9R_EVENT* ZChannel::EvtSeizeResult(void* c, unsigned char* m, Q9R_CMD_DEF*) { return Chan(c)->OnSeizeResult(m); }
Q9R_EVENT* ZChannel::EvtConnect(void* c, unsigned char*, Q9R_CMD_DEF*) { return Chan(c)->OnConnect(); }
Q9R_EVENT* ZChannel::EvtDisconnect(void* c, unsigned char* m, Q9R_CMD_DEF*) { return Chan(c)->OnDisconnect(m); }
Q9R_EVENT* ZChannel::EvtRelease(void* c, unsigned char* m, Q9R_CMD_DEF*) { return Chan(c)->OnRelease(m); }
Q9R_EVENT* ZChannel::EvtFail(void* c, unsigned char* m, Q9R_CMD_DEF*) { return Chan(c)->OnFail(m); }
Q9R_EVENT* ZChannel::EvtDtmfDetected(void* c, unsigned char* m, Q9R_CMD_DEF*) { return Chan(c)->OnToneDetected(m); }
Q9R_EVENT* ZChannel::EvtPulseDetected(void* c, unsigned char* m, Q9R_CMD_DEF*) { return Chan(c)->OnPulseDetected(m); }
Q9R_EVENT* ZChannel::EvtDtmfSendFinish(void* c, unsigned char*, Q9R_CMD_DEF*) { return Chan(c)->OnDtmfSent(); }

// Needs no channel method: the definition's reference code becomes the event code. The definition
// is looked up by the first message byte if none is given, and without one there is no event.
Q9R_EVENT* ZChannel::EvtFirmwareMapped(void* c, unsigned char* m, Q9R_CMD_DEF* def) {
  Q9R_CMD_DEF* d = def ? def : Chan(c)->mDevice->GetEvtDef(m[0]);
  return d ? Chan(c)->mDevice->MakeEvent(static_cast<int>(d->RefCode), 0, 0) : nullptr;
}
