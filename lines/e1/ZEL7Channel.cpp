/*
 * Runs the call on an EL7 channel with a state machine fed by received ABCD patterns, two timers,
 * commands and call progress. PatternInput and TickTimer turn what happens on the line into
 * inputs, and Act and Holds carry out the routines and checks that the machine's tables name by
 * opcode. A remote block is reported as a failure but remembered in a flag of its own, which Act
 * sets and clears and Holds consults.
 */
#include "ZEL7Channel.h"

#include "Q9RGlobals.h"
#include "ZDevice.h"
#include "ZE1LSConfig.h"
#include "q9rcodes.h"

namespace {

using C = ZCasFsmChannel;
// Opcodes 128.. and 64.. of the tables.
const uint8_t kActions[] = {C::kSeizureStart,   C::kEnableCallProgress, C::kDisableCallProgress, C::kResetCallProgress,
                            C::kWaitingDialTone, C::kWaitingConnect,     C::kChanRelease,         C::kSeizeResult,
                            C::kConnect,         C::kDisconnect,         C::kRemoteBlock,         C::kLineSigFail,
                            C::kSeizeFail,       C::kSetLineOnHook,      C::kSetLineOffHook,      C::kSetLineBlock};
// Opcode 64 is kIfLineFree and 65 is kIfChanNotFail. The tables store these positions, so entries
// may be appended but not moved.
const uint8_t kConditions[] = {C::kIfLineFree, C::kIfChanNotFail};

// PatternInput also accepts these three values from the far end, as Abcd0001, Abcd0010 and
// Abcd0101.
const uint8_t kOnHookLine = 0x1, kOffHookLine = 0x2, kBlockLine = 0x5;

// Kept in the order of ZEL7Fsm::State, with one name for each of its 11 states.
const char* const kStateNames[] = {"OnHook",      "InternalRing", "ExternalRing", "OffHook",   "Dialing", "Connected",
                                   "Flashing",    "RemoteBlock",  "LocalBlock",   "BothBlock", "Fail"};
// Kept in the order of ZEL7Fsm::Input; the constructor below repeats the length as 20.
const char* const kInputNames[] = {"Abcd0001",  "Abcd0100",     "Abcd0011",   "Abcd0010",  "Abcd0111",
                                   "Abcd0101",  "AbcdInvalid",  "TOSeizeConfirm", "TOFlash", "OnDtmfSent",
                                   "OnFail",    "OnLinkRelease", "CPConnect", "CmSeize",   "CmConnect",
                                   "CmDisconnect", "CmFlash",   "CmBlock",    "CmUnblock", "CmReset"};

// Inputs, opcodes and states appear here as bare numbers, so a change in the order of an enum or a
// routine list needs every string rewritten.
const uint8_t kOnHook[] = {0x00, 0x86, 0x3f, 0x01, 0x80, 0x01, 0x02, 0x80, 0x02, 0x0d, 0x8e, 0xf1, 0x00, 0x03, 0xff};
const uint8_t kInternalRing[] = {0x02, 0x02, 0x00, 0x86, 0x00, 0x0f, 0x3f, 0x0e, 0x8e, 0x88, 0x05, 0xff};
const uint8_t kExternalRing[] = {0x00, 0x86, 0x00, 0x0f, 0x3f, 0x0e, 0x8e, 0x88, 0x05, 0xff};
const uint8_t kOffHook[] = {0x03, 0xf2, 0x00, 0x87, 0x81, 0x85, 0x04, 0x0c, 0xf2, 0x00, 0x82, 0x05, 0x10,
                            0xf2, 0x00, 0x81, 0x84, 0x8d, 0xf1, 0x01, 0x06, 0x07, 0x8c, 0x3f, 0xff};
const uint8_t kDialing[] = {0x0c, 0x82, 0x05, 0x10, 0x81, 0x84, 0x8d, 0xf1, 0x01, 0x06, 0xff};
const uint8_t kConnected[] = {0x10, 0x81, 0x84, 0x8d, 0xf1, 0x01, 0x06, 0xff};
const uint8_t kFlashing[] = {0x08, 0x8e, 0x03, 0xff};
const uint8_t kRemoteBlock[] = {0x00, 0x41, 0x86, 0x00, 0x11, 0x09, 0x0f, 0x82, 0x8d, 0x3f, 0xff};
const uint8_t kLocalBlock[] = {0x12, 0x40, 0x8d, 0x86, 0x00, 0x12, 0x8d, 0x00,
                               0x05, 0x8a, 0x09, 0x0f, 0x82, 0x8d, 0x3f, 0xff};
// The idle pattern in BothBlock keeps the line blocked (SetLineBlock):
// after a remote block the line was on hook.
const uint8_t kBothBlock[] = {0x00, 0x8f, 0x08, 0x12, 0x07, 0x0f, 0x82, 0x8d, 0x3f, 0xff};
const uint8_t kFail[] = {0x00, 0x86, 0x00, 0x0b, 0x40, 0x86, 0x00, 0x0b, 0x8d, 0x3f, 0x0f, 0x83, 0x8d, 0x3f, 0xff};

}  // namespace

// The position is the State value, so a new state needs its string at the same place as its
// enumerator.
const uint8_t* const ZEL7Fsm::kStateStrings[kStates] = {kOnHook,    kInternalRing, kExternalRing, kOffHook,
                                                         kDialing,   kConnected,    kFlashing,     kRemoteBlock,
                                                         kLocalBlock, kBothBlock,   kFail};
const uint8_t ZEL7Fsm::kDefaults[] = {0x00, 0x82, 0x89, 0x3f, 0x04, 0x82, 0x89, 0x3f, 0x05, 0x82, 0x8d, 0x8a, 0x07, 0x06,
                                      0x83, 0x8d, 0x8b, 0x0a, 0x0a, 0x83, 0x8d, 0x0a, 0x11, 0x40, 0x82, 0x8f, 0x08, 0x0f,
                                      0x40, 0x82, 0x8d, 0x86, 0x00, 0x0f, 0x82, 0x8d, 0x00, 0x13, 0x8d, 0x0a, 0xff};

ZEL7Fsm::ZEL7Fsm(ZEL7Channel* channel)
    : ZCasFsm(kStateStrings, kStates, kDefaults,
              Names{kStateNames, kStates, kInputNames, 20, "FSM: (St: %s, Ev: \"%s\") Not handled."},
              Routines{kActions, sizeof kActions, kConditions, sizeof kConditions}, channel) {}

// The kNoInput slot is the one the E1 LC channel fills with its seize success; this machine takes
// CPConnect in the last slot instead. The flash time holds 500 until Configure replaces it.
ZEL7Channel::ZEL7Channel()
    : ZCasFsmChannel(Inputs{ZEL7Fsm::OnFail, ZEL7Fsm::OnLinkRelease, ZEL7Fsm::CmSeize, ZEL7Fsm::CmConnect,
                            ZEL7Fsm::CmDisconnect, ZEL7Fsm::CmFlash, ZEL7Fsm::CmBlock, ZEL7Fsm::CmUnblock,
                            ZEL7Fsm::CmReset, kNoInput, ZEL7Fsm::CPConnect},
                     Lines{kOnHookLine, kOffHookLine, kBlockLine, 0x0F}, ZEL7Fsm::OnHook, ZEL7Fsm::Fail),
      mFlashTime(500), mRemoteLocked(false) {
  SetFsm(new ZEL7Fsm(this));
}

ZLogger* ZEL7Channel::GetLogger() {
  static ZLogger* logger = new ZLogger(zlsQ9R, zlqCallControl, "EL7", "call_control", 16);
  return logger;
}

void ZEL7Channel::Configure() { mFlashTime = ZE1LSConfig::Get(ZE1LSConfig::kEL7).FlashTime; }

// The input names spell out the four bits, so 0x3 is 0011 and gives Abcd0011. Values outside the
// six cases, such as 0x0 or 0xF, all arrive as AbcdInvalid.
uint8_t ZEL7Channel::PatternInput(uint8_t pattern) {
  switch (pattern) {
    case 0x1: return ZEL7Fsm::Abcd0001;
    case 0x4: return ZEL7Fsm::Abcd0100;
    case 0x3: return ZEL7Fsm::Abcd0011;
    case 0x2: return ZEL7Fsm::Abcd0010;
    case 0x7: return ZEL7Fsm::Abcd0111;
    case 0x5: return ZEL7Fsm::Abcd0101;
    default: return ZEL7Fsm::AbcdInvalid;
  }
}

void ZEL7Channel::TickTimer() {
  ZCASChannel::TickTimer();
  // Timer 1 measures the flash and timer 0 the wait for the seizure to be confirmed.
  if (Fsm().Expired(1, mFlashTime)) Fsm().Input(ZEL7Fsm::TOFlash);
  // The seize timeout is read only once a seizure started the timer (the
  // start configuration sets it).
  if (Fsm().Running(0) && Fsm().Expired(0, static_cast<uint32_t>(GetSeizeTimeout())))
    Fsm().Input(ZEL7Fsm::TOSeizeConfirm);
}

void ZEL7Channel::Act(uint8_t routine) {
  switch (routine) {
    case kSeizureStart:
      // The seizure event is queued ahead of the new call, and both come from this one routine.
      Queue(ZE1Channel::OnSeizureStart(nullptr));
      Queue(MakeNewCallEvent(0, "", "", -1));
      break;
    case kRemoteBlock: {
      // OnFail feeds the machine's OnFail first (nested), then reports.
      Q9R_EVENT* e = ZCasFsmChannel::OnFail(nullptr);
      if (e) e->AddInfo = 3;  // zfcRemoteLock
      // Set only after OnFail has returned: a kChanRelease run by the nested input would clear a
      // flag set earlier.
      SetRemoteLocked(true);
      Queue(e);
      break;
    }
    case kSeizeFail:
      // The phase is already reset when the failure event is queued, and what was pending is
      // dropped afterwards.
      SetCallPhase(zcpNone);
      Queue(mDevice->MakeEvent(EV_SEIZE_FAIL, 7, 0));  // zsfNoDialTone
      ClearPending();
      break;
    case kChanRelease:
      // A release ends the remote block, so from here on a failed call counts as failed again.
      SetRemoteLocked(false);
      ZCasFsmChannel::Act(routine);
      break;
    default: ZCasFsmChannel::Act(routine);
  }
}

void ZEL7Channel::SetRemoteLocked(bool on) {
  // The mutex is recursive, so a thread that already holds mLock can come through here.
  std::lock_guard<std::recursive_mutex> g(mLock);
  mRemoteLocked = on;
}

bool ZEL7Channel::Holds(uint8_t check) {
  if (check != kIfChanNotFail) return ZCasFsmChannel::Holds(check);
  std::lock_guard<std::recursive_mutex> g(mLock);
  // False only when the call has failed without a remote block. The flag and the call status are
  // read under one lock, so the flag cannot change between the two.
  return mRemoteLocked || GetCallStatus() != zcsFail;
}
