#include "ZLineSideChannel.h"

#include "Q9RConfigReader.h"
#include "Q9RGlobals.h"
#include "ZCallProgressConfig.h"
#include "ZDevice.h"
#include "ZDeviceList.h"
#include "q9rcodes.h"

namespace {

enum : uint8_t {
  ifAddrSignaling = 64,
  ifAnswerSupervis,
  ifFarEndDiscon,
  ifLineFree,
  kConditionEnd,
  OnSeizureStart = 128,
  OnRing,
  EnableCallProgr,
  DisableCallProg,
  ResetCallProgr,
  WaitingDialTone,
  OnChanRelease,
  OnSeizeResult,
  OnConnect,
  OnDisconnect,
  OnLineSigFail,
  SetLineOnHook,
  SetLineOffHook,
  kActionEnd
};

const uint8_t kOnHookLine = 0x5, kOffHookLine = 0xD;
const uint8_t kBitA = 0x8, kBitB = 0x4;

const char* const kStateNames[] = {"OnHook", "RingMake", "RingBreak", "OffHook",
                                   "Dialing", "Connected", "Flashing", "Fail"};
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

const uint8_t* const ZLineSideFsm::kStateStrings[kStates] = {kOnHook,  kRingMake,  kRingBreak, kOffHook,
                                                              kDialing, kConnected, kFlashing,  kFail};
const uint8_t ZLineSideFsm::kDefaults[] = {
    0x03, 0x84, 0x8b, 0x8a, 0x07, 0x08, 0x84, 0x8b, 0x07, 0x02, 0x42, 0x83, 0x89, 0x3f, 0x11, 0x8b, 0xf1, 0x02, 0x00, 0x13, 0x8b, 0x07, 0xff};

ZLineSideFsm::ZLineSideFsm(ZLineSideChannel* channel)
    : ZCasFsm(MakeTables(kStateStrings, kStates, kDefaults, kActionEnd - 128, kConditionEnd - 64),
              Names{kStateNames, kStates, kInputNames, 20, "FSM: (St: %s, Ev: \"%s\") Not handled"}, channel),
      mLs(channel) {}

bool ZLineSideFsm::Test(uint8_t opcode) {
  switch (opcode) {
    case ifAddrSignaling: return mLs->Config().UseAddressSignaling;
    case ifAnswerSupervis: return mLs->Config().UseAnswerSupervision;
    case ifFarEndDiscon: return mLs->Config().UseFarEndDisconnect;
    case ifLineFree: return (mLs->GetLineByte() & (kBitA | kBitB)) == kBitB;
    default: return false;
  }
}

void ZLineSideFsm::Do(uint8_t opcode) {
  ZLineSideChannel* c = mLs;
  switch (opcode) {
    case OnSeizureStart: {
      c->Trace("LineSide: OnSeiruzeStart()");
      {
        std::lock_guard<std::recursive_mutex> g(c->mLock);
        c->mRingCounter = 1;
      }
      c->Queue(c->ZE1Channel::OnSeizureStart(nullptr));
      break;
    }
    case OnRing: c->ActRing(); break;
    case EnableCallProgr:
      c->Trace("LineSide: EnableCallProgress()");
      c->EnableAudio();
      break;
    case DisableCallProg: c->Trace("LineSide: DisableCallProgress()"); break;
    case ResetCallProgr: c->ResetCallProgress(); break;
    case WaitingDialTone: c->SetCallPhase(zcpSeizing); break;
    case OnChanRelease:
      c->Trace("LineSide: OnChannelRelease()");
      c->Queue(c->ZMixerChannel::OnRelease(nullptr));
      break;
    case OnSeizeResult: c->SeizeSucceeded(true); break;
    case OnConnect:
      c->Trace("LineSide: OnConnect()");
      c->SetCallPhase(zcpConnected);
      c->Queue(c->ZE1Channel::OnConnect());
      break;
    case OnDisconnect:
      c->Trace("LineSide: OnDisconnect()");
      c->Queue(c->ZE1Channel::OnDisconnect(nullptr));
      break;
    case OnLineSigFail:
      c->Trace("LineSide: OnLineSignalFail()");
      c->QueueFail(4);  // zfcLineSignalFail
      break;
    case SetLineOnHook: c->SetLine(kOnHookLine); break;
    case SetLineOffHook: c->SetLine(kOffHookLine); break;
    default: break;
  }
}

ZLineSideChannel::ZLineSideChannel()
    : ZCasFsmChannel(Inputs{ZLineSideFsm::OnFail, ZLineSideFsm::OnRelease, ZLineSideFsm::CmSeize,
                            ZLineSideFsm::CmConnect, ZLineSideFsm::CmDisconnect, ZLineSideFsm::CmFlash, kNoInput,
                            kNoInput, ZLineSideFsm::CmReset},
                     ZLineSideFsm::OnHook, kOnHookLine, kBitA | kBitB),
      mConfig(nullptr), mRings(2), mRingCounter(0) {
  SetFsm(new ZLineSideFsm(this));
}

ZLogger* ZLineSideChannel::GetLogger() {
  static ZLogger* logger = new ZLogger(zlsQ9R, zlqCallControl, "E1LS", "call_control", 16);
  return logger;
}

void ZLineSideChannel::OpTrace(const char* operation) { Trace("LineSide: %s()", operation); }

void ZLineSideChannel::StartUp() {
  Trace("LineSide: StartUP()");
  ZCASChannel::StartUp();
  const ZE1LSConfig& config = ZE1LSConfig::Get(ZE1LSConfig::kLineSide);
  mConfig.store(&config);
  ZDeviceList* list = Q9R::DeviceList.load();
  ZSystemConfig* system = list ? list->GetSysCfg() : nullptr;
  mRings = system ? system->CallProgress().GetIntDef("NumeroRingsParaNotificao", 2) : 2;
  SetPulseDetectDuration(config.LongSignalingTime, config.ShortSignalingTime);
  StartMachine(ZLineSideFsm::Fail);
  EnableCallProgress(true);
  EnableAudio();
}

void ZLineSideChannel::StartUpDelayed() {
  ZCASChannel::StartUpDelayed();
  SetLine(kOnHookLine);
}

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
  if (ab == kBitB) Fsm().Input(ZLineSideFsm::B_Pulse);
  else if (ab == kBitA) Fsm().Input(ZLineSideFsm::A_Pulse);
}

void ZLineSideChannel::TickTimer() {
  ZCASChannel::TickTimer();
  const ZE1LSConfig& config = Config();
  if (Fsm().Expired(0, config.AbandonTime)) Fsm().Input(ZLineSideFsm::TOAbandon);
  if (Fsm().Expired(1, config.FlashTime)) Fsm().Input(ZLineSideFsm::TOFlash);
  if (Fsm().Expired(2, config.ReleaseTime)) Fsm().Input(ZLineSideFsm::TORelease);
}

const ZE1LSConfig& ZLineSideChannel::Config() const {
  static const ZE1LSConfig defaults;
  const ZE1LSConfig* c = mConfig.load();
  return c ? *c : defaults;
}

void ZLineSideChannel::ActRing() {
  Trace("LineSide: OnRing()");
  int before;
  {
    std::lock_guard<std::recursive_mutex> g(mLock);
    before = mRingCounter++;
  }
  if (before != mRings) return;
  // The seizure start cleared the A-number.
  Queue(MakeNewCallEvent(0, "", ""));
  Trace("LineSide: EvNewCall()");
}

void ZLineSideChannel::OnCallProgressEvent(Q9R_EVENT* event) {
  if (!event) return;
  switch (event->Code) {
    case EV_DISCONNECT:
      ZDevice::DeleteEvent(ZE1Channel::OnDisconnect(nullptr));
      break;
    case EV_SEIZE_SUCCESS:
      Fsm().Input(ZLineSideFsm::CPSeizeSuccess);
      DialPending();
      break;
    case EV_CONNECT:
      ZDevice::DeleteEvent(ZE1Channel::OnConnect());
      Fsm().Input(ZLineSideFsm::CPConnect);
      break;
    default:
      break;
  }
  Queue(event);
}
