/*
 * Runs the call on an E1 LC channel by turning line patterns, timeouts, commands and call progress
 * results into inputs of a table-driven state machine. PatternInput, TickTimer and
 * OnCallProgressEvent supply inputs; the machine's tables name routines and checks by opcode,
 * which Act and Holds carry out, passing on to the base class what is not special here. Configure
 * loads the flash time and the confirmation option that the tick and the checks read later.
 * GetStatus translates the machine's state into the status value given to the application.
 */
#include "ZE1LCChannel.h"

#include "ZDevice.h"
#include "ZE1LSConfig.h"
#include "ZLink.h"
#include "q9rcodes.h"

namespace {

using C = ZCasFsmChannel;
// Opcodes 128.. and 64.. of the tables.
const uint8_t kActions[] = {C::kSeizureStart,   C::kRing,          C::kEnableCallProgress, C::kDisableCallProgress,
                            C::kResetCallProgress, C::kWaitingDialTone, C::kChanRelease,     C::kSeizeResult,
                            C::kConnect,         C::kDisconnect,    C::kRemoteBlock,        C::kLineSigFail,
                            C::kSetLineOnHook,   C::kSetLineOffHook, C::kSetLineBlock};
// The position in this list is the opcode: kIfLineFree is 64 and kIfDisconnectConfirm is 65.
// Reordering either list changes what the bytes in the tables mean, so new entries belong at the
// end.
const uint8_t kConditions[] = {C::kIfLineFree, C::kIfDisconnectConfirm};

// These are the patterns sent on the line; PatternInput recognises the same three values on the
// receiving side.
const uint8_t kOnHookLine = 0x1, kOffHookLine = 0x5, kBlockLine = 0xD;

// Must follow the order of ZE1LCFsm::State, since the names are looked up for the log by number.
const char* const kStateNames[] = {"Idle",       "Ring",        "Seizure",     "Dialing",     "RingIntern",
                                   "Connected",  "Flashing",    "ClearingIn",  "ClearingOut", "RemoteBlock",
                                   "LocalBlock", "BothBlock",   "Fail"};
// Must follow the order of ZE1LCFsm::Input, and its length is repeated as 17 in the constructor
// below.
const char* const kInputNames[] = {"Ab00",          "Ab01",          "Ab11",      "AbInvalid",    "TOFlash",
                                   "OnFail",        "OnLinkRelease", "CPSeizeSuccess", "CPCallSuccess", "CPCallFail",
                                   "CmSeize",       "CmConnect",     "CmDisconnect", "CmFlash",    "CmBlock",
                                   "CmUnblock",     "CmReset"};

// The strings hold inputs, opcodes and states as plain numbers. Inserting an enumerator in the
// middle of Input or State would silently shift their meaning.
const uint8_t kIdle[] = {0x00, 0x86, 0x3f, 0x0c, 0x3f, 0x01, 0x82, 0x80, 0x81, 0x01, 0x0a, 0x8d, 0x82, 0x85, 0x02, 0xff};
const uint8_t kRing[] = {0x00, 0x86, 0x83, 0x00, 0x0b, 0x8d, 0x83, 0x88, 0x05, 0xff};
const uint8_t kSeizure[] = {0x07, 0x87, 0x03, 0x0d, 0x8c, 0xf1, 0x00, 0x06, 0xff};
const uint8_t kDialing[] = {0x01, 0x83, 0x88, 0x05, 0x08, 0x83, 0x04, 0x09, 0x83, 0x07, 0x0d, 0x8c, 0xf1, 0x00, 0x06, 0xff};
const uint8_t kRingIntern[] = {0x01, 0x88, 0x05, 0xff};
const uint8_t kConnected[] = {0x0d, 0x8c, 0xf1, 0x00, 0x06, 0xff};
const uint8_t kFlashing[] = {0x04, 0x8d, 0x82, 0x85, 0x02, 0xff};
const uint8_t kClearingIn[] = {0x0c, 0x40, 0x83, 0x8c, 0x86, 0x00, 0x0c, 0x83, 0x8c, 0x08, 0xff};
const uint8_t kClearingOut[] = {0x00, 0x83, 0x86, 0x00, 0x0c, 0x3f, 0xff};
const uint8_t kRemoteBlock[] = {0x00, 0x86, 0x00, 0x0e, 0x0b, 0xff};
const uint8_t kLocalBlock[] = {0x0f, 0x40, 0x8c, 0x86, 0x00, 0x0f, 0x8c, 0x00, 0x02, 0x8a, 0x0b, 0x0c, 0x83, 0x8c, 0x3f, 0xff};
// The idle pattern in BothBlock keeps the line blocked (SetLineBlock):
// after a remote block the line was on hook.
const uint8_t kBothBlock[] = {0x00, 0x8e, 0x0a, 0x0f, 0x09, 0x0c, 0x83, 0x8c, 0x3f, 0xff};
const uint8_t kFail[] = {0x00, 0x86, 0x83, 0x00, 0x06, 0x40, 0x86, 0x83, 0x00, 0x06, 0x8c, 0x3f, 0x0c, 0x8c, 0x3f, 0x03, 0x3f, 0xff};

}  // namespace

// Indexed by State, so the order here must match the enum.
const uint8_t* const ZE1LCFsm::kStateStrings[kStates] = {
    kIdle,        kRing,        kSeizure,    kDialing,    kRingIntern, kConnected, kFlashing,
    kClearingIn,  kClearingOut, kRemoteBlock, kLocalBlock, kBothBlock,  kFail};
const uint8_t ZE1LCFsm::kDefaults[] = {0x00, 0x41, 0x83, 0x89, 0x07, 0x00, 0x83, 0x89, 0x8c, 0x86, 0x00, 0x09, 0x40, 0x83, 0x8c, 0x86, 0x00, 0x09, 0x83, 0x8c, 0x08, 0x02, 0x83, 0x8c, 0x8a, 0x09, 0x03, 0x83, 0x8c, 0x8b, 0x0c, 0x05, 0x83, 0x8c, 0x0c, 0x0e, 0x40, 0x83, 0x8e, 0x0a, 0x0c, 0x40, 0x83, 0x8c, 0x86, 0x00, 0x0c, 0x83, 0x8c, 0x08, 0x06, 0x83, 0x8c, 0x86, 0x00, 0x10, 0x83, 0x8c, 0x0c, 0xff};

// The routine lists hold one byte per entry, so sizeof gives their number of entries.
ZE1LCFsm::ZE1LCFsm(ZE1LCChannel* channel)
    : ZCasFsm(kStateStrings, kStates, kDefaults,
              Names{kStateNames, kStates, kInputNames, 17, "FSM: (St: %s, Ev: \"%s\") Not handled"},
              Routines{kActions, sizeof kActions, kConditions, sizeof kConditions}, channel) {}

// The inputs are matched by position to the commands and events of the base class. The last slot
// gets kNoInput because this machine has no input for it; Idle and Fail are the states the base
// class is told about.
ZE1LCChannel::ZE1LCChannel()
    : ZCasFsmChannel(Inputs{ZE1LCFsm::OnFail, ZE1LCFsm::OnLinkRelease, ZE1LCFsm::CmSeize, ZE1LCFsm::CmConnect,
                            ZE1LCFsm::CmDisconnect, ZE1LCFsm::CmFlash, ZE1LCFsm::CmBlock, ZE1LCFsm::CmUnblock,
                            ZE1LCFsm::CmReset, ZE1LCFsm::CPSeizeSuccess, kNoInput},
                     Lines{kOnHookLine, kOffHookLine, kBlockLine, 0x0F}, ZE1LCFsm::Idle, ZE1LCFsm::Fail),
      mFlashTime(400), mDisconnectConfirm(false) {
  SetFsm(new ZE1LCFsm(this));
}

// Created on the first call and shared by all channels of this kind; it is kept until the process
// ends.
ZLogger* ZE1LCChannel::GetLogger() {
  static ZLogger* logger = new ZLogger(zlsQ9R, zlqCallControl, "E1LC", "call_control", 16);
  return logger;
}

void ZE1LCChannel::Configure() {
  mFlashTime = ZE1LSConfig::Get(ZE1LSConfig::kE1LC).FlashTime;
  SetPulseDetectDuration(0, 0);
  ZLink* link = GetLinkRecord();
  // Without a link record the confirmation is simply off.
  mDisconnectConfirm = link && link->ConfirmIncomingDisconnect;
}

// The seizure and the new call are reported by separate routines: kSeizureStart marks the call as
// incoming, and kRing queues the new-call event when the tables ask for it.
void ZE1LCChannel::Act(uint8_t routine) {
  switch (routine) {
    case kSeizureStart:
      Queue(ZE1Channel::OnSeizureStart(nullptr));
      OnNewCall(zcsIncoming);
      break;
    case kRing: Queue(MakeNewCallEvent(0, "", "")); break;
    case kSeizeResult: SeizeSucceeded(false); break;
    default: ZCasFsmChannel::Act(routine);
  }
}

bool ZE1LCChannel::Holds(uint8_t check) {
  return check == kIfDisconnectConfirm ? mDisconnectConfirm.load() : ZCasFsmChannel::Holds(check);
}

// The two digits in the input names are the upper two bits of the pattern: 0xD is 1101 and gives
// Ab11. A pattern such as 0x9 matches no case and becomes AbInvalid, so the machine still gets an
// input.
uint8_t ZE1LCChannel::PatternInput(uint8_t pattern) {
  switch (pattern) {
    case 0x1: return ZE1LCFsm::Ab00;
    case 0x5: return ZE1LCFsm::Ab01;
    case 0xD: return ZE1LCFsm::Ab11;
    default: return ZE1LCFsm::AbInvalid;
  }
}

void ZE1LCChannel::TickTimer() {
  ZCASChannel::TickTimer();
  // Timer 0 measures the flash; its length is read at each tick.
  if (Fsm().Expired(0, mFlashTime)) Fsm().Input(ZE1LCFsm::TOFlash);
}

// The preparation is done whatever the base class then returns.
int ZE1LCChannel::Flash() {
  ClearPending();
  EnableAudio();
  EnableCallProgress(true);
  return ZCasFsmChannel::Flash();
}

void ZE1LCChannel::GetStatus(Q9R_CHANNEL_STATUS* status) {
  ZCASChannel::GetStatus(status);
  const int call = GetCallStatus();
  // In a connected or clearing state the value depends on the direction of the call: 5 for
  // incoming, 3 for outgoing, 1 when it is neither.
  const int active = call == zcsIncoming ? 5 : call == zcsOutgoing ? 3 : 1;
  switch (Fsm().State()) {
    case ZE1LCFsm::Idle: status->AddInfo = 0; break;
    case ZE1LCFsm::Ring: status->AddInfo = 5; break;
    case ZE1LCFsm::Seizure:
    case ZE1LCFsm::Dialing:
    case ZE1LCFsm::Flashing: status->AddInfo = 3; break;
    case ZE1LCFsm::RingIntern:
    case ZE1LCFsm::Fail: status->AddInfo = 0x20; break;
    case ZE1LCFsm::Connected:
    case ZE1LCFsm::ClearingIn:
    case ZE1LCFsm::ClearingOut: status->AddInfo = active; break;
    case ZE1LCFsm::RemoteBlock: status->AddInfo = 0x80; break;
    case ZE1LCFsm::LocalBlock: status->AddInfo = 0x50; break;
    // Combines the two single blocks: 0x80 | 0x50 = 0xD0.
    case ZE1LCFsm::BothBlock: status->AddInfo = 0xD0; break;
    default: break;
  }
}

void ZE1LCChannel::OnCallProgressEvent(Q9R_EVENT* event) {
  if (!event) return;
  switch (event->Code) {
    case EV_CALL_FAIL:
      // Queued before the machine runs, so events raised by the transition come after this one.
      Queue(event);
      Fsm().Input(ZE1LCFsm::CPCallFail);
      return;
    case EV_CALL_SUCCESS:
      Queue(event);
      Fsm().Input(ZE1LCFsm::CPCallSuccess);
      return;
    case EV_SEIZE_SUCCESS:
      // Here the machine goes first: its transition is complete before the event is queued and the
      // pending dialling starts.
      Fsm().Input(ZE1LCFsm::CPSeizeSuccess);
      Queue(event);
      DialPending();
      return;
    default:
      Queue(event);
  }
}
