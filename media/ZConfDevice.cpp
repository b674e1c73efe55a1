/*
 * Sets up the conference board on top of the mixer device: mixers by board model, firmware,
 * configuration and the events only this board handles. SetBridge settles the number of mixers,
 * SendFirmware resets the board and loads its FPGA and DSP files, and SendConfig then sends the
 * bus configuration and the blocking settings, with mStarted false until that is done. Raw
 * messages sent through SendRawCommand also keep the CT-bus object mH100 informed, and incoming
 * messages pass through ProcessEvent, which adjusts channel numbers and feeds the raw monitor.
 */
#include "ZConfDevice.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "Q9RConfigReader.h"
#include "ZDeviceKinds.h"
#include "ZException.h"
#include "ZHostSystem.h"
#include "ZInterface.h"
#include "ZMixer.h"
#include "ZMonitor.h"
#include "q9rcodes.h"

namespace {

// First bytes of raw messages. All but 0x50 are sent from here; 0x50 is only recognised on its way
// through SendRawCommand.
const uint8_t kMsgSwitch = 0x40;
const uint8_t kMsgBlockingOn = 0x53;
const uint8_t kMsgBlockingOff = 0x48;
const uint8_t kMsgBlockPort = 0x47;
const uint8_t kMsgH100 = 0x50;
const uint8_t kMsgName = 0x23;
const int kEvReferenceFail = 49;

// High byte first: 32000 (0x7D00) is stored as 7D 00.
void PutU16(uint8_t* at, unsigned v) {
  at[0] = static_cast<uint8_t>(v >> 8);
  at[1] = static_cast<uint8_t>(v);
}

ZDevice* MakeConf(const ZDeviceKindArgs&) { return new ZConfDevice(); }

}  // namespace

void RegisterConfDeviceKinds() { ZDeviceKinds::Register(0, zdtConf, MakeConf); }

// DSP 1 takes the blocking messages and DSP 0 the switch messages, so these two indices decide
// where each command goes.
ZConfDevice::ZConfDevice() : mMonitorBuffer{} {
  SetDeviceType(zdtConf);
  mIntfCount = 2;
  mAudioDsp = 1;
  mSignalingDsp = 0;
}

ZConfDevice::~ZConfDevice() {}

// The base sets up its own mixers first; models 1 and 3 then replace them with 120 new ones. The
// old ones are deleted by the old count, so the count may change only after that loop.
// mMixerAddressable is copied last, when the count is final.
void ZConfDevice::SetBridge(ZBridge* bridge) {
  ZMixerDevice::SetBridge(bridge);
  mChannelCount = 0;
  if (mDeviceModel == 1 || mDeviceModel == 3) {
    for (int i = 0; i < mMixerCount; ++i) delete mMixers[i];
    delete[] mMixers;
    mMixerCount = kModelMixers;
    mMixers = new ZMixer*[mMixerCount];
    for (int i = 0; i < mMixerCount; ++i) {
      mMixers[i] = new ZMixer();
      mMixers[i]->Initialize(this, i);
    }
  }
  mMixerAddressable = mMixerCount;
}

void ZConfDevice::InitializeObjects() {
  ZMixerDevice::InitializeObjects();
  if (ZBaseInterface* a = GetIntf(0)) a->SetIntfType(0, -1);
  if (ZBaseInterface* b = GetIntf(1)) b->SetIntfType(-1, 1);
}

void ZConfDevice::InitializeCallbacks() {
  InitMixerCallbacks();
  InitCmdDef(CM_SEND_TO_CTBUS, ZH100::CmdCtbus);
  InitCmdDef(CM_RECV_FROM_CTBUS, ZH100::CmdCtbus);
  InitCmdDef(CM_SEND_RANGE_TO_CTBUS, ZH100::CmdCtbusRange);
  InitCmdDef(CM_SETUP_H100, CmdSetupH100);
  // 227 and 228 are 0xE3 and 0xE4; the latter is the "E4" that EvtReferenceFail prints in its log
  // text.
  InitEvtDef(227, EvtHardwareFail);
  InitEvtDef(228, EvtReferenceFail);
  InitEvtDef(207, ZDevice::EvtProcOverload);
  InitEvtDef(208, ZDevice::EvtBufferOverflow);
  InitEvtDef(193, ZDevice::EvtInvalidCommand);
}

void ZConfDevice::LedEvent() {
  if (mBridge)
    for (int led = 0; led <= 4; ++led) mBridge->SetLedState(this, led, zlsToggle);
}

void ZConfDevice::StartOperation() {
  if (mBridge) {
    mBridge->SetLedState(this, 0, zlsToggle);
    for (int led = 1; led <= 4; ++led) mBridge->SetLedState(this, led, zlsOn);
  }
  // The base starts the communication of interfaces 0 and 1.
  ZMixerDevice::StartOperation();
}

// Needs the bridge set by SetBridge. The reset comes first, then for models 0 to 3 the three FPGA
// steps in their listed order, and only then the DSP files, interface 1 before interface 0. Those
// models also choose the file of interface 0 by its DSP type; other models keep the default name.
void ZConfDevice::SendFirmware() {
  mBridge->Reset(mBoardContext, true);
  const char* dsp0 = "z2e1475aE85-60-BR.zfw";
  if (mDeviceModel >= 0 && mDeviceModel <= 3) {
    const int mem = GetDescriptorHex("DspIdmaDataMemAddr");
    for (const char* step : {"zcf573f0.zfw", "zcf573f1.zfw", "zcf573f2.zfw"}) GetIntf(0)->FpgaStep(step, mem);
    dsp0 = GetIntf(0)->GetDspType() != 0 ? "z2e1475aE85-60-BR.zfw" : "z2e1475aE86-44.zfw";
  }
  const std::string dir = GetDataDirectory();
  GetIntf(1)->SendFile((dir + "zcf573b.zfw").c_str());
  char name[64];
  snprintf(name, sizeof name, "%s", dsp0);
  GetIntf(0)->SendFile((dir + CheckFirmwareCountry(name)).c_str());
}

// Exceptions are thrown as pointers, so each handler either passes its pointer on or deletes it. A
// board file that fails to load skips only the beep settings: the inner handler takes the error
// and the switch and blocking messages still go out. A ZException from elsewhere in the block
// leaves mStarted false and goes to the bridge, and the base configuration is sent in either case.
void ZConfDevice::SendConfig() {
  mStarted.store(false);
  try {
    mE1Config.reset(new ZE1Config());
    mE1Config->Load(this, zectCTbus);
    mE1Config->Send(this, zectCTbus);
    Q9RConfigReader board;
    board.SetDevice(this);
    try {
      board.LoadFile(GetConfigFileName().c_str(), false);
      ConfigBeep(&board);
    } catch (ZBaseException* e) {
      if (Monitor)
        Monitor->Error(e);
      else
        delete e;
    }
    const uint8_t a[6] = {kMsgSwitch, 0, 9, 0, 0, 0x6E}, b[6] = {kMsgSwitch, 0, 10, 0, 0, 0x6E};
    SendRawCommand(static_cast<unsigned char>(mSignalingDsp), a, sizeof a);
    SendRawCommand(static_cast<unsigned char>(mSignalingDsp), b, sizeof b);
    SendBlocking(&board);
    mStarted.store(true);
  } catch (ZException* e) {
    if (mBridge)
      mBridge->SetPendingException(e);
    else
      delete e;
  }
  ZMixerDevice::SendConfig();
}

void ZConfDevice::SendBlocking(ZConfigReader* r) {
  const unsigned char dsp = static_cast<unsigned char>(mAudioDsp);
  if (r->GetIntDef("RecursoHabilitado", 0) != 0) {
    uint8_t m[5] = {kMsgBlockingOn};
    // Both values are multiplied by 8 and cut to 16 bits. The defaults give 8 x 8 = 64 (00 40) and
    // 4000 x 8 = 32000 (7D 00); from 8192 on the product no longer fits and wraps, 8192 itself
    // giving 0.
    PutU16(m + 1, static_cast<unsigned>(r->GetIntDef("BloqLimiar", 8) * 8) & 0xFFFF);
    PutU16(m + 3, static_cast<unsigned>(r->GetIntDef("BloqTempo", 4000) * 8) & 0xFFFF);
    SendRawCommand(dsp, m, sizeof m);
    return;
  }
  // Fractions travel as scaled bytes, truncated: 2.0 x 2 = 4, 0.1 x 128 = 12.8 becomes 12, and 3.0
  // x 2 = 6. Only the low 8 bits are kept, so a BloqGanho of 2.0 (256) would arrive as 0.
  const uint8_t m[6] = {kMsgBlockingOff,
                        static_cast<uint8_t>(r->GetIntDef("BloqPotenciaMin", 8)),
                        static_cast<uint8_t>(static_cast<int>(trunc(2 * r->GetDoubleDef("BloqTempoMin", 2.0)))),
                        static_cast<uint8_t>(static_cast<int>(trunc(128 * r->GetDoubleDef("BloqGanho", 0.1)))),
                        static_cast<uint8_t>(r->GetIntDef("BloqPotenciaMax", 6)),
                        static_cast<uint8_t>(static_cast<int>(trunc(2 * r->GetDoubleDef("BloqTempoMax", 3.0))))};
  SendRawCommand(dsp, m, sizeof m);
  for (int i = 0; i < kBlockPorts; ++i) {
    const uint8_t port[4] = {kMsgBlockPort, static_cast<uint8_t>(i), 6, 1};
    SendRawCommand(dsp, port, sizeof port);
  }
}

// Every 0x50 message of at least three bytes is shown to mH100 before it is sent, so its view of
// the bus follows commands from any caller. The message itself goes on unchanged.
int ZConfDevice::SendRawCommand(unsigned char dsp, const void* data, unsigned char size) {
  const uint8_t* m = static_cast<const uint8_t*>(data);
  if (m && size >= 3 && m[0] == kMsgH100) mH100.SendCommand(m[1], m[2]);
  return ZMixerDevice::SendRawCommand(dsp, data, size);
}

void ZConfDevice::RealignBuffer(void* data, int bytes, ZAlignMode mode) {
  if (mBridge) mBridge->RealignBuffer(data, bytes, mode);
}

// For a channel event from DSP 0 byte 1 is lowered by one while the base handles it, so 5 on the
// wire is handled as 4. It is raised again afterwards, because the monitor below and the owner of
// the block must see the message as it came. The test left > 1 makes sure that byte 1 belongs to
// the block.
int ZConfDevice::ProcessEvent(int dsp, uint8_t* message, int mode, int left) {
  Q9R_CMD_DEF* def = GetEvtDef(message[0]);
  const bool lowered = def && def->Scope == zcdChannel && dsp == 0 && left > 1;
  if (lowered) --message[1];
  const int length = ZMixerDevice::ProcessEvent(dsp, message, mode, left);
  if (lowered) ++message[1];
  if (mode == zdmDispatch && dsp == 0 && def && Monitor) {
    if (ZEventMonitorCallback cb = Monitor->GetEventMonitorCallback()) {
      // At most the bytes left in the event block.
      int n = static_cast<int>(def->Length);
      if (n > left) n = left;
      // One byte of the 513 is taken by the length, which leaves 512 for the message.
      if (n > static_cast<int>(sizeof mMonitorBuffer) - 1) n = static_cast<int>(sizeof mMonitorBuffer) - 1;
      mMonitorBuffer[0] = static_cast<uint8_t>(def->Length);
      memcpy(mMonitorBuffer + 1, message, n > 0 ? static_cast<size_t>(n) : 0);
      cb(mMonitorBuffer, mDeviceIndex);
    }
  }
  return length;
}

// ---------------------------------------------------------------- handlers

int ZConfDevice::CmdSetupH100(void*, Q9R_COMMAND*, Q9R_CMD_DEF*) { return zsFail; }

void ZConfDevice::ReadIntfName() {
  const uint8_t m[1] = {kMsgName};
  SendRawCommand(static_cast<unsigned char>(mSignalingDsp), m, 1);
  ZHostSystem::Delay(1);
}

// Info codes 0 to 7 and 0xFC are dropped. 0xFE is a clock or switch problem whose detail byte
// picks the text for the link log, for example 2 for clock B; other codes become a warning with
// both bytes in hex. The result is nullptr on every path.
Q9R_EVENT* ZConfDevice::EvtHardwareFail(void* device, unsigned char* message, Q9R_CMD_DEF* def) {
  ZConfDevice* d = static_cast<ZConfDevice*>(device);
  const int info = message[1], detail = message[2];
  if (info <= 7 || info == 0xFC || !Monitor) return nullptr;
  if (info == 0xFE) {
    const char* text = "";
    switch (detail) {
      case 1: text = "CTbus clock A error"; break;
      case 2: text = "CTbus clock B error"; break;
      case 3: text = "SCbus clock error"; break;
      case 4: text = "MVIP clock error"; break;
      case 5: text = "Master PLL synchronization error"; break;
      case 255: text = "Switch is not present or with problems"; break;
      default: break;
    }
    Monitor->AddToLinkLog(d->mDeviceIndex, text);
    return nullptr;
  }
  Monitor->Warning(d->mDeviceIndex, def ? static_cast<int>(def->DspIndex) : d->mSignalingDsp,
                   "Hardware error. Info: %02X|%02X", info, detail);
  return nullptr;
}

Q9R_EVENT* ZConfDevice::EvtReferenceFail(void* device, unsigned char* message, Q9R_CMD_DEF*) {
  ZConfDevice* d = static_cast<ZConfDevice*>(device);
  const int reference = message[1];
  char text[80] = "";
  switch (reference) {
    case 7: snprintf(text, sizeof text, "Clocks syncronized on CT_NETREF"); break;
    case 0: snprintf(text, sizeof text, "Clock reference loss"); break;
    case 8:
    case 9: snprintf(text, sizeof text, "Clocks synchronized on link %d", reference - 8); break;
    default: break;
  }
  const size_t used = strlen(text);
  // The raw code is appended to whatever text was chosen: reference 9 logs "Clocks synchronized on
  // link 1 [E409]", and a value without a text logs the bracketed part alone.
  snprintf(text + used, sizeof text - used, " [E4%02X]", reference);
  if (Monitor) Monitor->AddToLinkLog(d->mDeviceIndex, text);
  // Only the loss of the reference (0) on a board that is a CT-bus member goes further than the
  // log, and not while the monitor is stopping.
  if (reference != 0 || !d->IsCtBusMember() || !Monitor || Monitor->IsStopping()) return nullptr;
  // An internal event of the device, not a device-scope one.
  Q9R_EVENT* e = d->MakeEvent(kEvReferenceFail, 0, 0);
  e->ObjectKind = zeokInternal;
  d->PutEvent(-1, e);
  return nullptr;
}
