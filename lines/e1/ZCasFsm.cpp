/*
 * Drives CAS channels from state tables. Line patterns, commands and call progress become input
 * numbers for ZCasFsm::Input, which runs the table under the machine lock. The table's actions and
 * conditions are numbered slots that lead back to the channel's Act and Holds, where lines are set
 * and events queued. Actions may feed further inputs, which the recursive lock allows. A derived
 * channel must install its machine with SetFsm before start-up or any command, since the methods
 * here use mFsm directly.
 */
#include "ZCasFsm.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "ZCASChannel.h"
#include "ZDevice.h"
#include "ZHostSystem.h"
#include "q9rcodes.h"

// The base is built before the members, so MakeTables is static and works from the arguments
// alone. Names and routines are copied as pointers; their arrays must outlive the machine.
ZCasFsm::ZCasFsm(const uint8_t* const* states, int stateCount, const uint8_t* defaults, const Names& names,
                 const Routines& routines, ZCasFsmChannel* channel)
    : ZFsmManager(MakeTables(states, stateCount, defaults, routines), 0), mChannel(channel), mNames(names),
      mRoutines(routines), mTimers{0, 0, 0} {}

template <int... I>
const ZFsmManager::Action* ZCasFsm::ActionTable() {
  static const Action table[] = {static_cast<Action>(&ZCasFsm::Act<I>)...};
  return table;
}

template <int... I>
const ZFsmManager::Condition* ZCasFsm::ConditionTable() {
  static const Condition table[] = {static_cast<Condition>(&ZCasFsm::Cond<I>)...};
  return table;
}

ZFsmManager::Tables ZCasFsm::MakeTables(const uint8_t* const* states, int stateCount, const uint8_t* defaults,
                                        const Routines& routines) {
  // Start comes before stop, the same order as kStartT and kStopT.
  static const ActionParam withParameter[] = {static_cast<ActionParam>(&ZCasFsm::ParamStart),
                                              static_cast<ActionParam>(&ZCasFsm::ParamStop)};
  // These lists must grow together with kMaxActions and kMaxConditions, because the counts below
  // are capped by those constants: 20 routines would give 16.
  const Action* actions = ActionTable<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15>();
  const Condition* conditions = ConditionTable<0, 1, 2, 3>();
  const int actionCount = routines.actionCount < kMaxActions ? routines.actionCount : kMaxActions;
  const int conditionCount = routines.conditionCount < kMaxConditions ? routines.conditionCount : kMaxConditions;
  return Tables{states, stateCount, defaults, actions, actionCount, withParameter, 2, conditions, conditionCount};
}

// Turns a slot into the kind's routine code: opcode 130 is slot 2 and runs actions[2].
void ZCasFsm::Do(int index) { mChannel->Act(mRoutines.actions[index]); }

bool ZCasFsm::Test(int index) { return mChannel->Holds(mRoutines.conditions[index]); }

const char* ZCasFsm::StateName(int state) const {
  return state >= 0 && state < mNames.stateCount ? mNames.states[state] : "";
}

const char* ZCasFsm::InputName(int input) const {
  return input >= 0 && input < mNames.inputCount ? mNames.inputs[input] : "";
}

void ZCasFsm::Log(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The finished text is passed through "%s" so that a percent sign in it is not read as a format
  // again.
  mChannel->Log(zllError, "%s", text);
}

// The lock is held through the actions, so inputs from other threads wait while an action on this
// thread may nest one. The state traced at the end therefore includes changes made by nested
// inputs.
int ZCasFsm::Input(uint8_t input) {
  std::lock_guard<std::recursive_mutex> g(mMutex);
  const uint8_t before = GetState();
  mChannel->Trace("FSM: %s / (%s)", InputName(input), StateName(before));
  const int r = Event(input);
  // The notHandled format must take two strings, state first and input second.
  if (r == kNotHandled) mChannel->Log(zllWarning, mNames.notHandled, StateName(before), InputName(input));
  const uint8_t after = GetState();
  if (after != before) mChannel->Trace("FSM: (%s) => (%s)", StateName(before), StateName(after));
  return r;
}

uint8_t ZCasFsm::State() {
  std::lock_guard<std::recursive_mutex> g(mMutex);
  return GetState();
}

void ZCasFsm::Reset(uint8_t state) {
  std::lock_guard<std::recursive_mutex> g(mMutex);
  SetState(state);
  // Timers are stopped in the same locked step, so none started earlier can expire in the new
  // state.
  for (uint32_t& t : mTimers) t = 0;
}

void ZCasFsm::StartT(uint8_t n) {
  if (n >= kTimers) return;
  std::lock_guard<std::recursive_mutex> g(mMutex);
  const uint32_t now = ZHostSystem::GetTick();
  // Zero marks a stopped timer, hence tick 0 is stored as 1. Starting a running timer restarts it.
  mTimers[n] = now ? now : 1;
}

void ZCasFsm::StopT(uint8_t n) {
  if (n >= kTimers) return;
  std::lock_guard<std::recursive_mutex> g(mMutex);
  mTimers[n] = 0;
}

bool ZCasFsm::Running(int n) {
  if (n < 0 || n >= kTimers) return false;
  std::lock_guard<std::recursive_mutex> g(mMutex);
  return mTimers[n] != 0;
}

bool ZCasFsm::Expired(int n, uint32_t limitMs) {
  if (n < 0 || n >= kTimers) return false;
  std::lock_guard<std::recursive_mutex> g(mMutex);
  // Unsigned subtraction survives a tick wrap: start 0xFFFFFF00 and now 0x100 give 512, which
  // passes a limit of 500. Stopping the timer makes the next call return false until StartT.
  if (mTimers[n] == 0 || ZHostSystem::GetTick() - mTimers[n] < limitMs) return false;
  mTimers[n] = 0;
  return true;
}

// ---------------------------------------------------------------- channel

namespace {
const int kMaxDigits = 20;
const uint8_t kSeizeSuccess = 130;
}  // namespace

ZCasFsmChannel::ZCasFsmChannel(const Inputs& inputs, const Lines& lines, uint8_t idleState, uint8_t failState)
    : mInputs(inputs), mLines(lines), mIdleState(idleState), mFailState(failState), mMakeCallPending(false),
      mDestination{} {
  // Keeps InternalOnLineReceived from turning a failed status into free; StartMachine sets the
  // status from the line instead.
  mMachineStatus = true;
}

ZCasFsmChannel::~ZCasFsmChannel() {}

void ZCasFsmChannel::StartUp() {
  OpTrace("StartUP");
  ZCASChannel::StartUp();
  // Options have to be read before the machine starts, and the machine must have its state before
  // inputs arrive.
  Configure();
  StartMachine();
  EnableAudio();
}

void ZCasFsmChannel::StartUpDelayed() {
  ZCASChannel::StartUpDelayed();
  SetLine(mLines.onHook);
}

void ZCasFsmChannel::StartMachine() {
  uint8_t received;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // With on-hook stored, a later on-hook report is dropped as a repeat, while a different
    // pattern arrives as a change and corrects the state.
    if (mDevice && mDevice->IsFirmwareRunning()) mLine = static_cast<uint8_t>((mLine & 0xF0) | mLines.onHook);
    received = mLine & 0x0F;
  }
  // Only masked bits count: with on-hook 1001 and mask 1100, 1011 is idle and 1101 is not.
  const bool idle = (received & mLines.idleMask) == (mLines.onHook & mLines.idleMask);
  mFsm->Reset(idle ? mIdleState : mFailState);
  SetCallStatus(idle ? zcsFree : zcsFail);
}

// Runs inside Input with the machine lock held. kSeizureStart, kRing and kSeizeFail do nothing
// here and are left to an override.
void ZCasFsmChannel::Act(uint8_t routine) {
  switch (routine) {
    case kEnableCallProgress:
      EnableAudio();
      EnableCallProgress(true);
      break;
    case kDisableCallProgress: EnableCallProgress(false); break;
    case kResetCallProgress: ResetCallProgress(); break;
    case kWaitingDialTone: SetCallPhase(zcpSeizing); break;
    case kWaitingConnect: SetCallPhase(zcpDialled); break;
    // The base method is named explicitly, because this class's OnRelease would feed the release
    // input again.
    case kChanRelease: Queue(ZMixerChannel::OnRelease(nullptr)); break;
    case kSeizeResult: SeizeSucceeded(true); break;
    case kConnect:
      SetCallPhase(zcpConnected);
      Queue(ZE1Channel::OnConnect());
      break;
    case kDisconnect: Queue(ZE1Channel::OnDisconnect(nullptr)); break;
    case kRemoteBlock: QueueFail(3); break;   // zfcRemoteLock
    case kLineSigFail: QueueFail(4); break;   // zfcLineSignalFail
    case kSetLineOnHook: SetLine(mLines.onHook); break;
    case kSetLineOffHook: SetLine(mLines.offHook); break;
    case kSetLineBlock: SetLine(mLines.block); break;
    default: break;
  }
}

bool ZCasFsmChannel::Holds(uint8_t check) {
  // The line byte is stored before OnLineReceived runs, so a condition already sees the new
  // pattern. Other checks are false unless an override answers them.
  return check == kIfLineFree && (GetLineByte() & mLines.idleMask) == (mLines.onHook & mLines.idleMask);
}

Q9R_EVENT* ZCasFsmChannel::OnLineReceived(uint8_t pattern) {
  // The base is called for its trace; its event is dropped because the machine's actions queue
  // what the application gets.
  ZDevice::DeleteEvent(ZCASChannel::OnLineReceived(pattern));
  mFsm->Input(PatternInput(pattern & 0x0F));
  return nullptr;
}

Q9R_EVENT* ZCasFsmChannel::OnFail(uint8_t* message) {
  OpTrace("OnFail");
  mFsm->Input(mInputs.onFail);
  return ZCASChannel::OnFail(message);
}

Q9R_EVENT* ZCasFsmChannel::OnRelease(uint8_t*) {
  OpTrace("OnRelease");
  mFsm->Input(mInputs.onRelease);
  return nullptr;
}

// Success means the input was fed; one that the state does not handle is only logged.
int ZCasFsmChannel::ResetSignal() {
  mFsm->Input(mInputs.cmReset);
  return zsSuccess;
}

int ZCasFsmChannel::Lock(int code) {
  if (mInputs.cmBlock == kNoInput || code != CM_LOCK_INCOMING) return zsNotAvailable;
  mFsm->Input(mInputs.cmBlock);
  return zsSuccess;
}

int ZCasFsmChannel::Unlock(int code) {
  if (mInputs.cmUnblock == kNoInput || code != CM_UNLOCK_INCOMING) return zsNotAvailable;
  mFsm->Input(mInputs.cmUnblock);
  return zsSuccess;
}

void ZCasFsmChannel::ClearPending() {
  std::lock_guard<std::recursive_mutex> g(mLock);
  mMakeCallPending = false;
}

int ZCasFsmChannel::Disconnect() {
  OpTrace("Disconnect");
  // Cleared before the input, so that a late dial tone cannot dial the abandoned call.
  ClearPending();
  ResetCallProgress();
  mFsm->Input(mInputs.cmDisconnect);
  return zsSuccess;
}

int ZCasFsmChannel::Connect() {
  OpTrace("Connect");
  mFsm->Input(mInputs.cmConnect);
  ResetCallProgress();
  SetCallPhase(zcpConnected);
  return zsSuccess;
}

int ZCasFsmChannel::Flash() {
  ClearPending();
  // Clears the digits of the previous call through ResetCall before the machine sees the flash.
  OnNewCall(zcsOutgoing);
  SetCallPhase(zcpSeizing);
  OpTrace("Flash");
  mFsm->Input(mInputs.cmFlash);
  return zsSuccess;
}

int ZCasFsmChannel::MakeCall(ZMakeCallParams* params) {
  const char* dest = params ? params->GetValue(0) : nullptr;
  const char* orig = params ? params->GetValue(1) : nullptr;
  // A destination over 20 digits is refused rather than cut, whereas the origin number below is
  // cut to fit.
  if (dest && strlen(dest) > kMaxDigits) return zsInvalidParams;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    snprintf(mDestination, sizeof mDestination, "%s", dest ? dest : "");
  }
  if (mFsm->State() != mIdleState) return zsInvalidState;
  OpTrace("MakeCall");
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    // Must be set before Seize, since BuildSeize copies the destination only while a make-call is
    // pending.
    mMakeCallPending = true;
  }
  uint8_t a[kMaxDigits + 1] = {0};
  if (orig) snprintf(reinterpret_cast<char*>(a), sizeof a, "%s", orig);
  OpTrace("Seize");
  return Seize(a);
}

// The numbers are stored before the seize input because its actions may dial at once. A seize with
// no pending make-call leaves mBNumber empty.
uint8_t ZCasFsmChannel::BuildSeize(const uint8_t* params, uint8_t* message) {
  ZCASChannel::BuildSeize(params, message);
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    memset(mBNumber, 0, sizeof mBNumber);
    if (mMakeCallPending) memcpy(mBNumber, mDestination, sizeof mBNumber);
  }
  mFsm->Input(mInputs.cmSeize);
  return 0;
}

// Takes ownership of the event and queues it whatever its code. The base handlers run for their
// effects, and their own events are deleted so that nothing is reported twice.
void ZCasFsmChannel::OnCallProgressEvent(Q9R_EVENT* event) {
  if (!event) return;
  switch (event->Code) {
    case EV_DISCONNECT:
      ZDevice::DeleteEvent(ZE1Channel::OnDisconnect(nullptr));
      break;
    case EV_SEIZE_SUCCESS:
      if (mInputs.cpSeizeSuccess != kNoInput) mFsm->Input(mInputs.cpSeizeSuccess);
      // Does nothing if the input's actions have already dialled through SeizeSucceeded, as the
      // pending flag is then clear.
      DialPending();
      break;
    case EV_CONNECT:
      ZDevice::DeleteEvent(ZE1Channel::OnConnect());
      mFsm->Input(mInputs.cpConnect);
      break;
    default:
      break;
  }
  Queue(event);
}

void ZCasFsmChannel::DialPending() {
  char number[kMaxDigits + 1] = {0};
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    if (!mMakeCallPending) return;
    // Testing and clearing under one lock lets only one caller dial; the copy lets DialDtmf run
    // without mLock.
    mMakeCallPending = false;
    memcpy(number, mBNumber, sizeof number);
  }
  if (number[0]) DialDtmf(number);
}

void ZCasFsmChannel::SeizeSucceeded(bool report) {
  uint8_t message[1] = {kSeizeSuccess};
  Q9R_EVENT* e = ZChannel::OnSeizeResult(message);
  if (report)
    Queue(e);
  else
    ZDevice::DeleteEvent(e);
  SetCallPhase(zcpDialled);
  DialPending();
}

void ZCasFsmChannel::QueueFail(int addInfo) {
  // The base version is used because this class's OnFail would feed the fail input back into the
  // machine; its AddInfo of 2 is then replaced.
  Q9R_EVENT* e = ZCASChannel::OnFail(nullptr);
  if (e) e->AddInfo = addInfo;
  Queue(e);
}
