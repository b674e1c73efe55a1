/*
 * Sets up and runs the GSM boards: command and event tables, channel array, board file, firmware
 * and release. SetBridge fixes the line and VoIP counts, InitializeChannels builds the array from
 * them, and SendConfig writes the board file's settings into those channels, so the three must run
 * in that order. On the PCI kinds an H.100 object holds the CT-bus role and status; TimerEvent
 * asks for the status and CtBusStatus stores what arrives. Events pass through ProcessEvent, which
 * also copies signaling events to the monitor.
 */
#include "ZGsmDevice.h"

#include <stdio.h>
#include <string.h>

#include "Q9RGlobals.h"
#include "ZAudioManager.h"
#include "ZDeviceKinds.h"
#include "ZE1DeviceKinds.h"
#include "ZException.h"
#include "ZHostSystem.h"
#include "ZInterface.h"
#include "ZMixer.h"
#include "ZMonitor.h"
#include "ZVoIPChannel.h"
#include "q9rcodes.h"

bool& ZGsmConfig::CTbusActive = ZH100::GsmCTbusActive;

namespace {

const uint8_t kMsgH100Setup = 80;
const uint8_t kMsgCtBusStatus = 89;

// Codes the GSM tables bind to a handler of their own.
ZCmdHandler GsmHandler(int code) {
  switch (code) {
    case 13: return ZChannel::CmdMakeCall;
    case 35: return ZVoIPChannel::CmdVoIPSeize;
    case 14: return ZChannel::CmdRingBack;
    case 5: return ZGsmChannel::CmdDisconnect;
    case 6: return ZChannel::CmdConnect;
    case 16: case 17: case 18: case 19: return ZChannel::CmdLock;
    case 209: return ZChannel::CmdSendDtmf;
    case 4: return ZChannel::CmdDialDtmf;
    case 23: return ZChannel::CmdSendSipData;
    case 244: return ZGsmChannel::CmdResetModem;
    case 25: return ZGsmChannel::CmdGetSMS;
    case 26: return ZGsmChannel::CmdPrepareSMS;
    case 27: return ZGsmChannel::CmdSendSMS;
    case 28: return ZGsmChannel::CmdSendToModem;
    case 29: return ZGsmChannel::CmdCheckForNewSMS;
    case 77: return ZGsmChannel::CmdSelectSIMCard;
    case 74: return ZGsmChannel::CmdHoldSwitch;
    case 75: return ZGsmChannel::CmdMptyConf;
    case 76: return ZGsmChannel::CmdMptySplit;
    case 146: return ZH100::CmdCtbusRange;
    case 145: return ZH100::CmdGsmCtbus;
    // Codes without a case above take the handler the E1 boards use; 48 from kPciMedia, for
    // instance, ends up here.
    default: return ZE1HandlerSets::CommandHandlerOf(code);
  }
}

// Each of these has its own case in GsmHandler and is bound on both bus kinds, Hvx editions
// included.
const int kGsmCodes[] = {13, 35, 14, 5, 6, 16, 17, 18, 19, 209, 4, 23, 244, 25, 26, 27, 28, 29, 77, 74, 75, 76};
const int kPciMedia[] = {48, 49, 50, 51, 52, 53, 55, 56, 57, 58, 64, 65, 59, 60, 96, 97, 115,
                         108, 109, 160, 123, 163, 161, 162, 146, 145};
// A subset of kPciMedia without the two CT-bus codes 145 and 146; none has a case in GsmHandler,
// so their handlers come from the default branch.
const int kUsbMedia[] = {50, 51, 52, 53, 64, 65, 96, 97, 163, 161, 162};
const int kAudio[] = {98, 120, 121, 100, 101, 116, 117, 99, 127, 104, 105, 106, 107,
                      102, 122, 103, 210, 111, 110, 112, 113, 114};
// Play, record and their pause, resume and stop: not on Hvx boards.
const int kHvxRefused[] = {98, 100, 101, 116, 117, 99, 127, 104, 105, 106, 107, 102, 103, 210};
// 115, 145 and 146 are bound through kPciMedia first, so this list must be applied after it or the
// bindings would come back.
const int kHvxCtBus[] = {144, 145, 146, 115, 147};

struct EventBinding {
  int code;
  ZEvtHandler handler;
};
const EventBinding kPciEvents[] = {
    {196, ZChannel::EvtDtmfDetected},        {201, ZChannel::EvtPulseDetected},
    {197, ZChannel::EvtDtmfSendFinish},      {204, ZMixer::EvtEndOfBeep},
    {207, ZDevice::EvtProcOverload},         {208, ZDevice::EvtBufferOverflow},
    {206, ZMixerDevice::EvtBufferUnderrun},  {193, ZDevice::EvtInvalidCommand},
    {187, ZGsmChannel::EvtRecvFromModem},    {188, ZGsmChannel::EvtModemStatus},
    {214, ZGsmDevice::CtBusStatus},          {228, ZGsmDevice::EvtReferenceFail},
};
const EventBinding kUsbEvents[] = {
    {196, ZChannel::EvtDtmfDetected},
    {204, ZMixer::EvtEndOfBeep},
    {193, ZDevice::EvtInvalidCommand},
    {189, ZGsmChannel::EvtRecvBlkFromModem},
    {187, ZGsmChannel::EvtRecvFromModem},
    {188, ZGsmChannel::EvtModemStatus},
};

}  // namespace

// ---------------------------------------------------------------- ZGsmConfig

void ZGsmConfig::Send(ZDevice* device, ZChannel** channels, int count) {
  const int signal = GetIntDef("TempoCheckSinal", 30);
  const bool hold = GetBoolDef("EnableCallHold", false);
  const bool forward = GetBoolDef("AlteraCallForward", true);
  const bool decode = GetBoolDef("DecodeReceivedSMS", true);
  for (int i = 0; channels && i < count; ++i) {
    ZGsmChannel* c = dynamic_cast<ZGsmChannel*>(channels[i]);
    // VoIP channels are skipped but still use up an index, so i stays the channel number.
    if (!c) continue;
    ZGsmModem* m = c->GetModem();
    // The file gives seconds and the modem compares milliseconds ticks: the default 30 becomes
    // 30000.
    m->SetSignalCheckInterval(signal * 1000);
    c->SetHoldEnabled(hold);
    m->SetCallForwardReset(forward);
    m->SetDecodeReceivedSMS(decode);
    char key[16];
    // The key carries the channel index from zero, so the third modem reads PIN2. The longest int
    // still fits the 16 bytes.
    snprintf(key, sizeof key, "PIN%i", i);
    // "@" stands for no PIN configured; with it the modem reports a PIN request as a failure
    // instead of answering it.
    m->SetPIN(GetStringDef(key, "@"));
  }
  // GetH100 returns void*, so the cast holds only if the device hands out exactly a ZH100 pointer.
  ZH100* h = static_cast<ZH100*>(device->GetH100());
  device->SetCtBusMember(h != nullptr);
  if (!h) return;
  // The Hvx edition takes the other branch. Role 0 is also what CtBusStatus tests before it sets
  // bit 0x10 of the status.
  if (device->GetDeviceType() == zdtGSM) {
    CTbusActive = true;
    h->SetRole(0);
  } else {
    h->SetRole(4);
  }
}

// ---------------------------------------------------------------- ZGsmDeviceBase

ZGsmDeviceBase::ZGsmDeviceBase() : mChannelArray(nullptr), mLineChannels(0), mMonitorBuffer{} {
  mIntfCount = 1;
  mAudioDsp = 0;
  mSignalingDsp = 0;
}

// Frees the pointer array alone. The channels are deleted in ReleaseObjects, which nulls the
// pointer, making this a no-op afterwards.
ZGsmDeviceBase::~ZGsmDeviceBase() { delete[] mChannelArray; }

// Throws a heap-allocated exception that the catcher must delete. A valid index before
// InitializeChannels or after release gives null, so callers need to check.
ZChannel* ZGsmDeviceBase::GetChannel(int index) {
  if (index < 0 || index >= mChannelCount) throw new ZException(mDeviceIndex, "Canal inv\341lido");
  return mChannelArray ? mChannelArray[index] : nullptr;
}

// The lenient lookup: a bad index, a missing array or a VoIP channel gives null, where GetChannel
// would throw for a bad index.
ZGsmChannel* ZGsmDeviceBase::GsmChannel(int index) {
  return mChannelArray && index >= 0 && index < mChannelCount ? dynamic_cast<ZGsmChannel*>(mChannelArray[index])
                                                              : nullptr;
}

void ZGsmDeviceBase::InitializeChannels() {
  delete[] mChannelArray;
  // The trailing parentheses zero the entries, and a count of zero still gets one slot.
  mChannelArray = new ZChannel*[mChannelCount > 0 ? mChannelCount : 1]();
  // The VoIP positions count as enabled from SetBridge.
  for (int i = 0; i < mChannelCount; ++i) {
    // With 4 lines and 8 VoIP channels, indexes 0 to 3 become GSM channels and 4 to 11 VoIP ones.
    if (!mVoIPCapable || i < mLineChannels) {
      ZGsmChannel* g = new ZGsmChannel();
      g->SetSimHolders(SimHolders());
      mChannelArray[i] = g;
    } else if (Q9R::GetGlobalParam(zgpNoVoIP)) {
      // An inactive channel keeps the index occupied, so the count and numbering are the same with
      // VoIP switched off.
      mChannelArray[i] = new ZVoIPInactiveChannel();
    } else {
      mChannelArray[i] = new ZVoIPChannel();
    }
  }
  // A second loop, so that the array is complete before the first Initialize runs.
  for (int i = 0; i < mChannelCount; ++i) mChannelArray[i]->Initialize(this, i);
}

void ZGsmDeviceBase::ReleaseObjects() {
  if (mChannelArray)
    for (int i = 0; i < mChannelCount; ++i) {
      // First pass, while the interface still runs: GSM channels shut down their signaling, and
      // SIP calls in progress are disconnected unless zgpExitBoot is set.
      ZChannel* c = mChannelArray[i];
      if (!c) continue;
      if (c->GetSignaling() == zsigGSM)
        static_cast<ZGsmChannel*>(c)->ShutdownSignal();
      else if (c->GetSignaling() == zsigSIP && c->GetCallStatus() != zcsFree && Q9R::GetGlobalParam(zgpExitBoot) == 0)
        c->Disconnect();
    }
  // The interface threads stop before the channels their events reach go.
  ZMixerDevice::ReleaseObjects();
  if (mChannelArray) {
    for (int i = 0; i < mChannelCount; ++i) {
      ZChannel* c = mChannelArray[i];
      if (!c) continue;
      const int s = c->GetSignaling();
      if (s != zsigGSM && s != zsigInactive && s != zsigSIP) {
        if (Monitor) Monitor->Warning("Channel with signaling %d in GSM board(%d)", s, mDeviceIndex);
        continue;
      }
      delete c;
      mChannelArray[i] = nullptr;
    }
    delete[] mChannelArray;
    // From here GetChannel and GsmChannel answer null, and a second release skips both passes.
    mChannelArray = nullptr;
  }
}

void ZGsmDeviceBase::RealignBuffer(void* data, int bytes, ZAlignMode mode) {
  if (mBridge) mBridge->RealignBuffer(data, bytes, mode);
}

void ZGsmDeviceBase::GetStreamMapping(int* first, int* last) {
  if (first) *first = 0;
  if (last) *last = mChannelCount - 1;
}

// SetChannels(4, 8, 4) gives 4 lines, 12 channels and a first VoIP index of 4. The VoIP count is
// added to mEnabledChannels, so a second call would count it twice. With voip at 0 the h100
// argument is ignored.
void ZGsmDeviceBase::SetChannels(int lines, int voip, int h100) {
  mChannelCount = mLineChannels = lines;
  if (voip > 0) {
    mEnabledChannels += voip;
    mChannelCount = lines + voip;
    mVoIPCapable = true;
    mVoIPChannelCount = voip;
    mFirstVoIPChannel = lines;
    mH100ChannelCount = h100;
  }
  // The capacity word: the device's, which the device configuration reports.
  mBaseChannelCount = ZDevice::mBaseChannelCount = mChannelCount;
}

bool ZGsmDeviceBase::GetGsmChannelStatus(int channel, Q9R_GSM_CHANNEL_STATUS* status) {
  ZGsmChannel* c = GsmChannel(channel);
  if (!c || !status) return false;
  c->GetGsmStatus(status);
  return true;
}

// Order matters: a later InitCmdDef for the same code replaces the earlier one, so the Hvx lists
// that null handlers come after the common ones.
void ZGsmDeviceBase::BindHandlers(bool usb, bool hvx) {
  for (int code : kGsmCodes) InitCmdDef(code, GsmHandler(code));
  if (usb)
    for (int code : kUsbMedia) InitCmdDef(code, GsmHandler(code));
  else
    for (int code : kPciMedia) InitCmdDef(code, GsmHandler(code));
  for (int code : kAudio) InitCmdDef(code, ZAudioManager::HandlerOf(code));
  if (hvx) {
    for (int code : kHvxRefused) InitCmdDef(code, nullptr);
    if (!usb)
      for (int code : kHvxCtBus) InitCmdDef(code, nullptr);
  }
  if (usb)
    for (const EventBinding& b : kUsbEvents) InitEvtDef(b.code, b.handler);
  else
    for (const EventBinding& b : kPciEvents) InitEvtDef(b.code, b.handler);
}

void ZGsmDeviceBase::LoadConfig(ZGsmConfig* reader) {
  reader->SetDevice(this);
  reader->LoadFile(GetConfigFileName().c_str(), true);
  // Needs the channel array for the modem settings; with a null array Send still sets the CT-bus
  // part.
  reader->Send(this, mChannelArray, mChannelCount);
}

void ZGsmDeviceBase::MonitorEvent(uint8_t length, const uint8_t* message, int bytes) {
  if (!Monitor) return;
  ZEventMonitorCallback cb = Monitor->GetEventMonitorCallback();
  if (!cb) return;
  // The record is one length byte plus at most 512 message bytes. The length byte keeps the
  // defined length even when fewer bytes are copied.
  if (bytes > kMonitorRecord - 1) bytes = kMonitorRecord - 1;
  if (bytes < 0) bytes = 0;
  mMonitorBuffer[0] = length;
  memcpy(mMonitorBuffer + 1, message, static_cast<size_t>(bytes));
  cb(mMonitorBuffer, mDeviceIndex);
}

// ---------------------------------------------------------------- ZGsmDevice

ZGsmDevice::ZGsmDevice() : mNextPoll(ZHostSystem::GetTick()) {
  // mNextPoll starts at the current tick, so the first TimerEvent of this type polls at once.
  SetDeviceType(zdtGSM);
  static const int kPreset[zhciMax] = {1, 0, 2, 0, 0, 0, 0, 0, 0, 1, 2, 2, 2, 2};
  for (int i = 0; i < zhciMax; ++i) mH100.SendCommand(i, kPreset[i]);
}

ZGsmDevice::~ZGsmDevice() {}

void ZGsmDevice::InitializeCallbacks() { BindHandlers(false, false); }

void ZGsmDevice::SetBridge(ZBridge* bridge) {
  ZMixerDevice::SetBridge(bridge);
  // The Hvx constructor has replaced the type by the time a bridge is set, so that board gets 4
  // lines and no VoIP channels.
  SetChannels(4, mDeviceType == zdtGSM ? 8 : 0, 4);
}

void ZGsmDevice::LedEvent() {
  if (mBridge) mBridge->SetLedState(this, 0, zlsToggle);
}

void ZGsmDevice::StartOperation() {
  ZMixerDevice::StartOperation();
  if (mBridge) mBridge->SetLedState(this, 0, zlsToggle);
  mStarted.store(true);
}

void ZGsmDevice::SendFirmware() {
  // The bridge is used unchecked here, so SetBridge must come first. The reset precedes the FPGA
  // steps, and the DSP program goes last.
  mBridge->Reset(mBoardContext, true);
  const int mem = GetDescriptorHex("DspIdmaDataMemAddr");
  for (const char* step : {"zgsmf0.zfw", "zgsmf1.zfw", "zgsmf2.zfw"}) GetIntf(0)->FpgaStep(step, mem);
  GetIntf(0)->SendFile((GetDataDirectory() + GetDspAFileName()).c_str());
}

void ZGsmDevice::SendConfig() {
  ZGsmConfig reader;
  try {
    LoadConfig(&reader);
    ConfigCommon(&reader);
  } catch (ZException* e) {
    // The exception is owned here: it passes to the bridge or is deleted. Configuration then goes
    // on, although a failed LoadConfig skips ConfigCommon.
    if (mBridge)
      mBridge->SetPendingException(e);
    else
      delete e;
  }
  const bool audio = reader.GetBoolDef("HabilitaEventosDeAudio", false);
  const bool answer = reader.GetBoolDef("AutoCallAnalyser", false);
  for (int i = 0; i < mChannelCount; ++i) {
    ZGsmChannel* c = GsmChannel(i);
    if (!c) continue;
    if (audio) c->SetAutoEnableFeature(AudioNotification, true);
    if (answer) c->SetAutoEnableFeature(CallAnswerInfo, true);
    if (reader.IsContained("AutoDTMFSuppression", i)) c->SetAutoEnableFeature(DtmfSuppression, true);
    if (reader.IsContained("AutoAGC", i)) c->SetAutoEnableFeature(AutoGainControl, true);
    if (reader.IsContained("AutoPlayerAGC", i)) c->SetAutoEnableFeature(PlayerAGC, true);
  }
  ZMixerDevice::SendConfig();
}

int ZGsmDevice::SendRawCommand(unsigned char dsp, const void* data, unsigned char size) {
  // The H.100 setup message is refused on this path; the size test keeps an empty message from
  // being read.
  if (data && size > 0 && static_cast<const uint8_t*>(data)[0] == kMsgH100Setup) return zsFail;
  return ZMixerDevice::SendRawCommand(dsp, data, size);
}

void ZGsmDevice::TimerEvent() {
  if (mDeviceType == zdtGSM) {
    const uint32_t now = ZHostSystem::GetTick();
    const uint32_t next = mNextPoll.load();
    // A next poll that wrapped past zero while the tick is in the upper
    // half of its range is not yet due.
    const bool wrapped = next < kPollMs && now >= 0x80000000u;
    // At tick 0xFFFFFF00 the next poll wraps to 244. The plain comparison would call it due on
    // each timer event until the tick wraps; the wrapped test holds it back.
    if (now >= next && !wrapped) {
      mNextPoll.store(now + kPollMs);
      const uint8_t m[4] = {kMsgCtBusStatus, 255, 0, 0};
      SendRawCommand(static_cast<unsigned char>(mSignalingDsp), m, 4);
    }
  }
  ZMixerDevice::TimerEvent();
}

void ZGsmDevice::ReleaseObjects() {
  // Read before the base release nulls the array; the LED changes only if there were channels to
  // release.
  const bool had = mChannelArray != nullptr;
  ZGsmDeviceBase::ReleaseObjects();
  if (had && mBridge) mBridge->SetLedState(this, 0, zlsOn);
}

int ZGsmDevice::ProcessEvent(int dsp, uint8_t* message, int mode, int left) {
  // The base class handles the event first and its length is what the caller gets. The monitor
  // copy is cut to the bytes left: a defined length of 20 with 12 left copies 12.
  const int length = ZMixerDevice::ProcessEvent(dsp, message, mode, left);
  if (mode == zdmDispatch && dsp == mSignalingDsp)
    if (Q9R_CMD_DEF* def = GetEvtDef(message[0]))
      MonitorEvent(static_cast<uint8_t>(def->Length), message,
                   static_cast<int>(def->Length) < left ? static_cast<int>(def->Length) : left);
  return length;
}

Q9R_EVENT* ZGsmDevice::EvtReferenceFail(void* device, unsigned char* message, Q9R_CMD_DEF*) {
  ZGsmDevice* d = static_cast<ZGsmDevice*>(device);
  const int s = message[1];
  const char* text = s == 0   ? "GSM board without H100 clock"
                     : s == 1 ? "GSM baord Clock A sync"
                     : s == 2 ? "GSM board Clock B sync"
                              : "Unknow GSM board clock";
  char line[80];
  // E4 is the event code 228 in hex, followed by the status byte.
  snprintf(line, sizeof line, "%s [E4%02X]", text, s);
  if (Monitor) Monitor->AddToLinkLog(d->GetDeviceIndex(), line);
  // Each status is logged, but an event goes out only for status 0 on a CT-bus member.
  if (s != 0 || !d->IsCtBusMember()) return nullptr;
  Q9R_EVENT* e = d->MakeEvent(EV_REFERENCE_FAIL, 0, 0);
  e->ObjectKind = zeokDevice;
  return e;
}

Q9R_EVENT* ZGsmDevice::CtBusStatus(void* device, unsigned char* message, Q9R_CMD_DEF*) {
  ZGsmDevice* d = static_cast<ZGsmDevice*>(device);
  const uint8_t b = message[1];
  uint8_t s0 = 0, s1 = 0, s2 = 0;
  if (b & 4) {
    s0 |= 0x20;
    s1 = 1;
  }
  // Bits 0 and 1 are stored inverted. For b = 5 in role 0, bit 2 gives s0 = 0x20 and s1 = 1, the
  // clear bit 1 gives s2 = 2, and the set bit 0 raises s0 to 0x30.
  if (!(b & 1)) s2 |= 1;
  if (!(b & 2)) s2 |= 2;
  if ((b & 3) && d->mH100.GetRole() == 0) s0 |= 0x10;
  d->mH100.SetH100Status(s0, s1, s2);
  return nullptr;
}

// ---------------------------------------------------------------- ZGsmHvxDevice

ZGsmHvxDevice::ZGsmHvxDevice() { SetDeviceType(zdtGSMHvx); }

ZGsmHvxDevice::~ZGsmHvxDevice() {}

void ZGsmHvxDevice::InitializeCallbacks() { BindHandlers(false, true); }

void ZGsmHvxDevice::SetBridge(ZBridge* bridge) {
  ZGsmDevice::SetBridge(bridge);
  mMixerCapacity = 3;
  // Runs after the base call, which set both to 4; mChannelCount stays 4 while the reported
  // capacity becomes 0.
  mBaseChannelCount = ZDevice::mBaseChannelCount = 0;
}

// ---------------------------------------------------------------- registration

namespace {

ZDevice* MakeGsm(const ZDeviceKindArgs&) { return new ZGsmDevice(); }
ZDevice* MakeGsmHvx(const ZDeviceKindArgs&) { return new ZGsmHvxDevice(); }
ZDevice* MakeGsmUsb(const ZDeviceKindArgs&) { return new ZGsmUSBDevice(); }
ZDevice* MakeGsmUsbHvx(const ZDeviceKindArgs&) { return new ZGsmUSBHvxDevice(); }

}  // namespace

void RegisterGsmDeviceKinds() {
  // The first argument separates the buses: 0 for the PCI kinds, 1 for the USB kinds.
  ZDeviceKinds::Register(0, zdtGSM, MakeGsm);
  ZDeviceKinds::Register(0, zdtGSMHvx, MakeGsmHvx);
  ZDeviceKinds::Register(1, zdtGSMUSB, MakeGsmUsb);
  ZDeviceKinds::Register(1, zdtGSMUSBHvx, MakeGsmUsbHvx);
}
