/*
 * Runs one E1 channel as an analog line by feeding line bits, pulses, timer expiries and commands
 * as inputs to a table-driven state machine. The tables name actions and conditions by number, and
 * these come back to the channel, which handles ringing, seizure, audio and the configured options
 * itself and passes the rest to its base class. Configure loads the options and the announcement
 * ring, with defaults serving until then. The ring counter is guarded by mLock, while the options
 * pointer and the announcement ring are atomics.
 */
#include "ZLineSideChannel.h"

#include "Q9RConfigReader.h"
#include "Q9RGlobals.h"
#include "ZCallProgressConfig.h"
#include "ZDevice.h"
#include "ZDeviceList.h"
#include "q9rcodes.h"

namespace {

using C = ZCasFsmChannel;
// Opcodes 128.. and 64.. of the tables.
const uint8_t kActions[] = {C::kSeizureStart,      C::kRing,           C::kEnableCallProgress, C::kDisableCallProgress,
                            C::kResetCallProgress, C::kWaitingDialTone, C::kChanRelease,        C::kSeizeResult,
                            C::kConnect,           C::kDisconnect,     C::kLineSigFail,        C::kSetLineOnHook,
                            C::kSetLineOffHook};
// Position is what links an entry to its opcode: the first answers to 64, the second to 65.
// Inserting or reordering entries here or in kActions changes what the state strings do.
const uint8_t kConditions[] = {C::kIfAddrSignaling, C::kIfAnswerSupervision, C::kIfFarEndDisconnect, C::kIfLineFree};

// By the masks below, 0x5 has A clear and B set and 0xD has both set, so going on or off hook
// changes the A bit alone.
const uint8_t kOnHookLine = 0x5, kOffHookLine = 0xD;
const uint8_t kBitA = 0x8, kBitB = 0x4;

// Indexed by State, so the order must follow that enum.
const char* const kStateNames[] = {"OnHook", "RingMake", "RingBreak", "OffHook",
                                   "Dialing", "Connected", "Flashing", "Fail"};
// Indexed by Input. The constructor passes the count 20 as a literal, so a new input needs a name
// here and a new count there.
const char* const kInputNames[] = {"Ab_00",   "Ab_01",     "Ab_11",          "Ab_Invalid", "B_Pulse",
                                   "A_Pulse", "OnDtmfSent", "OnRelease",     "OnFail",     "TOAbandon",
                                   "TOFlash", "TORelease", "CPSeizeSuccess", "CPConnect",  "CPDisconnect",
                                   "CmSeize", "CmConnect", "CmDisconnect",   "CmFlash",    "CmReset"};

const uint8_t kOnHook[] = {0x00, 0x80, 0x81, 0x01, 0x02, 0x8b, 0x3f, 0x0f, 0x8c, 0x82, 0x85, 0x03, 0x0b, 0x86, 0x3f, 0xff};
const uint8_t kRingMake[] = {0x01, 0xf1, 0x00, 0x02, 0x0f, 0x8c, 0x82, 0x88, 0x05, 0x10, 0x8c, 0x82, 0x88, 0x05, 0xff};
const uint8_t kRingBreak[] = {0x00, 0xf2, 0x00, 0x81, 0x01, 0x0f, 0x8c, 0x82, 0x88, 0x05, 0x10, 0xf2, 0x00, 0x8c, 0x82, 0x88, 0x05, 0x09, 0x86, 0x00, 0xff};
const uint8_t kOffHook[] = {0x0c, 0x04, 0x0d, 0x05, 0x12, 0x8b, 0xf1, 0x01, 0x06, 0x04, 0x40, 0x87, 0x04, 0xff};
const uint8_t kDialing[] = {0x0d, 0x05, 0x04, 0x41, 0x88, 0x05, 0x12, 0x8b, 0xf1, 0x01, 0x06, 0xff};
const uint8_t kConnected[] = {0x12, 0x8b, 0xf1, 0x01, 0x06, 0xff};
const uint8_t kFlashing[] = {0x0a, 0x8c, 0x03, 0xff};
const uint8_t kFail[] = {0x01, 0x86, 0x00, 0x07, 0x43, 0x86, 0x00, 0x07, 0x8b, 0x3f, 0x11, 0x8b, 0x3f, 0xff};

}  // namespace

// Entry n is the string of State value n; the order here must match the enum.
const uint8_t* const ZLineSideFsm::kStateStrings[kStates] = {kOnHook,  kRingMake,  kRingBreak, kOffHook,
                                                              kDialing, kConnected, kFlashing,  kFail};
const uint8_t ZLineSideFsm::kDefaults[] = {
    0x03, 0x84, 0x8b, 0x8a, 0x07, 0x08, 0x84, 0x8b, 0x07, 0x02, 0x42, 0x83, 0x89, 0x3f, 0x11, 0x8b, 0xf1, 0x02, 0x00, 0x13, 0x8b, 0x07, 0xff};

ZLineSideFsm::ZLineSideFsm(ZLineSideChannel* channel)
    : ZCasFsm(kStateStrings, kStates, kDefaults,
              Names{kStateNames, kStates, kInputNames, 20, "FSM: (St: %s, Ev: \"%s\") Not handled"},
              Routines{kActions, sizeof kActions, kConditions, sizeof kConditions}, channel) {}

ZLineSideChannel::ZLineSideChannel()
    : ZCasFsmChannel(Inputs{ZLineSideFsm::OnFail, ZLineSideFsm::OnRelease, ZLineSideFsm::CmSeize,
                            ZLineSideFsm::CmConnect, ZLineSideFsm::CmDisconnect, ZLineSideFsm::CmFlash, kNoInput,
                            kNoInput, ZLineSideFsm::CmReset, ZLineSideFsm::CPSeizeSuccess, ZLineSideFsm::CPConnect},
                     // No blocking pattern: CM_LOCK_INCOMING is refused.
                     Lines{kOnHookLine, kOffHookLine, kOnHookLine, kBitA | kBitB}, ZLineSideFsm::OnHook,
                     ZLineSideFsm::Fail),
      mConfig(nullptr), mRings(2), mRingCounter(0) {
  SetFsm(new ZLineSideFsm(this));
}

// The logger is created on the first call, shared by the line-side channels and kept for the life
// of the process.
ZLogger* ZLineSideChannel::GetLogger() {
  static ZLogger* logger = new ZLogger(zlsQ9R, zlqCallControl, "E1LS", "call_control", 16);
  return logger;
}

void ZLineSideChannel::OpTrace(const char* operation) { Trace("LineSide: %s()", operation); }

// Until this runs, Config() serves the defaults. Without a device list or system configuration the
// call is announced at ring 2, the same value the constructor sets.
void ZLineSideChannel::Configure() {
  const ZE1LSConfig& config = ZE1LSConfig::Get(ZE1LSConfig::kLineSide);
  mConfig.store(&config);
  ZDeviceList* list = Q9R::DeviceList.load();
  ZSystemConfig* system = list ? list->GetSysCfg() : nullptr;
  mRings = system ? system->CallProgress().GetIntDef("NumeroRingsParaNotificao", 2) : 2;
  SetPulseDetectDuration(config.LongSignalingTime, config.ShortSignalingTime);
  EnableCallProgress(true);
}

// Cases that return are finished here; those that break only add a trace line and still need the
// base class to do the work.
void ZLineSideChannel::Act(uint8_t routine) {
  switch (routine) {
    case kSeizureStart: {
      Trace("LineSide: OnSeiruzeStart()");
      {
        std::lock_guard<std::recursive_mutex> g(mLock);
        // Starting at 1 makes the counter hold the number of the ring about to be reported.
        mRingCounter = 1;
      }
      Queue(ZE1Channel::OnSeizureStart(nullptr));
      return;
    }
    case kRing: Ring(); return;
    // Call progress stays on for the channel's life.
    case kEnableCallProgress:
      Trace("LineSide: EnableCallProgress()");
      EnableAudio();
      return;
    case kDisableCallProgress: Trace("LineSide: DisableCallProgress()"); return;
    case kChanRelease: Trace("LineSide: OnChannelRelease()"); break;
    case kConnect: Trace("LineSide: OnConnect()"); break;
    case kDisconnect: Trace("LineSide: OnDisconnect()"); break;
    case kLineSigFail: Trace("LineSide: OnLineSignalFail()"); break;
    default: break;
  }
  ZCasFsmChannel::Act(routine);
}

// Options are read at the moment of the test, so a condition evaluated before Configure gets the
// default answer.
bool ZLineSideChannel::Holds(uint8_t check) {
  switch (check) {
    case kIfAddrSignaling: return Config().UseAddressSignaling;
    case kIfAnswerSupervision: return Config().UseAnswerSupervision;
    case kIfFarEndDisconnect: return Config().UseFarEndDisconnect;
    default: return ZCasFsmChannel::Holds(check);
  }
}

// C and D are masked off: 0xD becomes 0xC and gives Ab_11, 0x5 becomes 0x4 and gives Ab_01. A set
// with B clear is the one combination reported as invalid.
uint8_t ZLineSideChannel::PatternInput(uint8_t pattern) {
  switch (pattern & (kBitA | kBitB)) {
    case 0: return ZLineSideFsm::Ab_00;
    case kBitB: return ZLineSideFsm::Ab_01;
    case kBitA | kBitB: return ZLineSideFsm::Ab_11;
    default: return ZLineSideFsm::Ab_Invalid;
  }
}

void ZLineSideChannel::OnCASPulseDetected(uint8_t longBits, uint8_t shortBits) {
  ZCASChannel::OnCASPulseDetected(longBits, shortBits);
  const uint8_t ab = longBits & (kBitA | kBitB);
  // A pulse counts for the machine when exactly one of A and B is in the long set; 0xC, with both,
  // produces no input. Short pulses go no further than the base class.
  if (ab == kBitB) Fsm().Input(ZLineSideFsm::B_Pulse);
  else if (ab == kBitA) Fsm().Input(ZLineSideFsm::A_Pulse);
}

void ZLineSideChannel::TickTimer() {
  ZCASChannel::TickTimer();
  const ZE1LSConfig& config = Config();
  // The timers are tested in turn, so an input given for one can already have changed the
  // machine's state when the next is tested. The numbers 0, 1 and 2 pair each timer with its
  // configured limit.
  if (Fsm().Expired(0, config.AbandonTime)) Fsm().Input(ZLineSideFsm::TOAbandon);
  if (Fsm().Expired(1, config.FlashTime)) Fsm().Input(ZLineSideFsm::TOFlash);
  if (Fsm().Expired(2, config.ReleaseTime)) Fsm().Input(ZLineSideFsm::TORelease);
}

const ZE1LSConfig& ZLineSideChannel::Config() const {
  static const ZE1LSConfig defaults;
  // One load serves both the test and the result, so a concurrent Configure cannot come between
  // them.
  const ZE1LSConfig* c = mConfig.load();
  return c ? *c : defaults;
}

void ZLineSideChannel::Ring() {
  Trace("LineSide: OnRing()");
  int before;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    before = mRingCounter++;
  }
  // The comparison uses the count before the increment. With mRings at 2, a seizure sets 1, the
  // first ring compares 1 and returns, and the second compares 2 and announces the call. Later
  // rings compare 3 and up, so the call is not announced again.
  if (before != mRings) return;
  // The seizure start cleared the A-number.
  Queue(MakeNewCallEvent(0, "", ""));
  Trace("LineSide: EvNewCall()");
}
