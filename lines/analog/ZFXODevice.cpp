/*
 * Runs the FXO boards, the plain one and the one with VoIP channels behind its lines. SetBridge
 * settles the sub-model and the channel counts, which InitializeChannels needs to build the
 * channel array; firmware and configuration follow, the latter applied to the channels already
 * built. Board messages then pass through ProcessEvent, which activates line channels on the first
 * pass and later copies signaling traffic to the monitor. The sub-model selects file names,
 * firmware and extra messages, so it has to be known before those steps. ReleaseObjects undoes the
 * array, after the base has stopped the interface threads.
 */
#include "ZFXODevice.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "Q9RGlobals.h"
#include "ZAudioManager.h"
#include "ZDeviceList.h"
#include "ZDynamicLibrary.h"
#include "ZE1Channel.h"
#include "ZE1DeviceKinds.h"
#include "ZException.h"
#include "ZFXOChannel.h"
#include "ZInterface.h"
#include "ZMixer.h"
#include "ZMixerChannel.h"
#include "ZMonitor.h"
#include "ZVoIPChannel.h"
#include "q9rcodes.h"

namespace {

const int kReleaseRef = 1;  // the channel-release event's reference code
const uint8_t kMsgRouting = 63;
const uint8_t kMsgSensibility = 90;

// Asks the identification library how many lines the board image describes. A missing library,
// function or image, or a negative answer, gives 0, and the board then has no lines.
int VpdChannels(int layout, const uint8_t* image) {
  ZVALib* lib = Q9R::IdentificationLib;
  if (!lib || !lib->zva2GetChannelCount || !image) return 0;
  // The library's pointer is stored untyped, so this cast must match the function's real
  // signature.
  const int n = reinterpret_cast<int (*)(int, const uint8_t*, int)>(lib->zva2GetChannelCount)(layout, image, 0);
  return n < 0 ? 0 : n;
}

// Works as VpdChannels does; the VoIP board takes the result as its number of VoIP channels.
int VpdResources(int layout, const uint8_t* image) {
  ZVALib* lib = Q9R::IdentificationLib;
  if (!lib || !lib->zva2GetResources || !image) return 0;
  const int n = reinterpret_cast<int (*)(int, const uint8_t*)>(lib->zva2GetResources)(layout, image);
  return n < 0 ? 0 : n;
}

// Handlers of the FXO command table; null for codes without one.
ZCmdHandler CommandHandler(int code) {
  // Codes that need FXO handling are picked out here; the others share the handlers of the E1
  // boards.
  switch (code) {
    case 118: case 119: return ZMixerChannel::CmdAutoGainControlPlayer;
    case 61: case 62: return ZFXOChannel::CmdHighImpedanceEvents;
    default: return ZE1HandlerSets::CommandHandlerOf(code);
  }
}

// BindHandlers treats both lists alike. A code missing from them gets no definition there, even if
// CommandHandler knows it.
const int kAudioCommands[] = {98, 120, 121, 116, 100, 101, 99, 127, 104, 105, 106, 107,
                              102, 122, 103, 210, 111, 110, 112, 113, 114};
const int kCommands[] = {1, 2, 13, 5, 6, 16, 17, 18, 19, 54, 12, 48, 49, 52, 53, 64, 65, 50, 51, 55, 56, 57, 58,
                         59, 60, 118, 119, 61, 62, 209, 4, 96, 97, 108, 109, 160, 123, 161, 162, 163,
                         80, 81, 82, 83, 84, 85};

struct EventBinding {
  int code;
  ZEvtHandler handler;
};
// The daughter card event, 186, gives the lines their interface type; until it arrives, channels
// outside sub-model 3 have none.
const EventBinding kEvents[] = {
    {202, ZFXOChannel::EvtRing},
    {205, ZFXOChannel::EvtPolarityReversal},
    {129, ZChannel::EvtSeizure},
    {160, ZChannel::EvtRelease},
    {196, ZChannel::EvtDtmfDetected},
    {201, ZChannel::EvtPulseDetected},
    {197, ZChannel::EvtDtmfSendFinish},
    {203, ZMixerChannel::EvtEndOfFlash},
    {217, ZFXOChannel::EvtPhysicalLineState},
    {186, ZFXODevice::EvtIdDaughterCard},
    {207, ZDevice::EvtProcOverload},
    {208, ZDevice::EvtBufferOverflow},
    {206, ZMixerDevice::EvtBufferUnderrun},
    {193, ZDevice::EvtInvalidCommand},
    {213, ZDevice::EvtStatusEcho},
};

}  // namespace

// ---------------------------------------------------------------- ZFXODevice

ZFXODevice::ZFXODevice()
    : mChannelArray(nullptr), mLineChannels(0), mSubModel(0), mFlashTime(150), mRingsForNotification(1),
      mDisconnectOnReversal(true), mMonitorBuffer{} {
  SetDeviceType(zdtFXO);
  mIntfCount = 1;
  // DSP 0 does both jobs, so audio and signaling commands go to the same place.
  mAudioDsp = 0;
  mSignalingDsp = 0;
}

// Frees only the pointer array; the channels themselves are deleted in ReleaseObjects.
ZFXODevice::~ZFXODevice() { delete[] mChannelArray; }

void ZFXODevice::InitializeObjects() { ZMixerDevice::InitializeObjects(); }

void ZFXODevice::BindHandlers() {
  for (int code : kCommands) InitCmdDef(code, CommandHandler(code));
  for (int code : kAudioCommands) InitCmdDef(code, CommandHandler(code));
  for (const EventBinding& b : kEvents) InitEvtDef(b.code, b.handler);
}

void ZFXODevice::InitializeCallbacks() { BindHandlers(); }

const char* ZFXODevice::GetDeviceFileName() {
  const int sub = mSubModel.load();
  return sub == 3 ? "zfxo573.dat" : sub == 2 ? "zfxo352.dat" : "zfxo93.dat";
}

void ZFXODevice::SetBridge(ZBridge* bridge) {
  // Only models 2 and 3 are kept; others become 0, which SetDaughterType may later raise to 1. The
  // value is written back after the base call, so it holds whatever the base stored.
  mSubModel.store(mDeviceModel == 2 || mDeviceModel == 3 ? mDeviceModel : 0);
  ZMixerDevice::SetBridge(bridge);
  mDeviceModel = mSubModel.load();
  mChannelCount = VpdChannels(mIdLayout, mIdImage);
  mLineChannels = mChannelCount;
  mBaseChannelCount = mChannelCount;
}

void ZFXODevice::InitializeChannels() {
  delete[] mChannelArray;
  // At least one slot is allocated and all start null. The array is filled completely before the
  // first Initialize call.
  mChannelArray = new ZChannel*[mChannelCount > 0 ? mChannelCount : 1]();
  for (int i = 0; i < mChannelCount; ++i) mChannelArray[i] = new ZFXOChannel();
  for (int i = 0; i < mChannelCount; ++i) mChannelArray[i]->Initialize(this, i);
}

ZChannel* ZFXODevice::GetChannel(int index) {
  // Null before the channels exist, after they are released, and for an index out of range.
  return mChannelArray && index >= 0 && index < mChannelCount ? mChannelArray[index] : nullptr;
}

ZFXOChannel* ZFXODevice::LineChannel(int index) {
  // The cast holds because both boards put ZFXOChannel objects in the positions below
  // mLineChannels.
  return index >= 0 && index < mLineChannels ? static_cast<ZFXOChannel*>(GetChannel(index)) : nullptr;
}

void ZFXODevice::ReleaseObjects() {
  // The interface threads stop before the channels their events reach go.
  ZMixerDevice::ReleaseObjects();
  if (mChannelArray) {
    for (int i = 0; i < mChannelCount; ++i) {
      ZChannel* c = mChannelArray[i];
      if (!c) continue;
      const int s = c->GetSignaling();
      // An FXO channel reports zsigInactive or zsigAnalog, so it is deleted whether or not it was
      // activated.
      if (s == zsigInactive || s == zsigAnalog || s == zsigSIP) delete c;
      mChannelArray[i] = nullptr;
    }
    delete[] mChannelArray;
    mChannelArray = nullptr;
  }
}

void ZFXODevice::LedEvent() {
  if (mBridge) mBridge->SetLedState(this, 0, zlsToggle);
}

void ZFXODevice::StartOperation() {
  ZMixerDevice::StartOperation();
  if (mBridge) {
    mBridge->SetLedState(this, 0, zlsToggle);
    for (int led = 1; led <= 4; ++led) mBridge->SetLedState(this, led, zlsOn);
  }
  // Set last, once the base has started and the LEDs are lit.
  mStarted.store(true);
}

void ZFXODevice::SendFirmware() {
  // The reset comes first, then the FPGA steps of sub-models 2 and 3 in their listed order, and
  // the DSP image last.
  mBridge->Reset(mBoardContext, true);
  const int sub = mSubModel.load();
  const char* image = "zfxo.zfw";
  if (sub == 2 || sub == 3) {
    const int mem = GetDescriptorHex("DspIdmaDataMemAddr");
    static const char* const kSteps[2][3] = {{"dulmo350.zfw", "dulmo351.zfw", "dulmo352.zfw"},
                                             {"dulmo570.zfw", "dulmo571.zfw", "dulmo572.zfw"}};
    // The comparison serves as row index: sub-model 2 takes row 0, sub-model 3 row 1.
    for (const char* step : kSteps[sub == 3]) GetIntf(0)->FpgaStep(step, mem);
    image = sub == 3 ? "zfxo57.zfw" : "zfxo35.zfw";
  }
  GetIntf(0)->SendFile((GetDataDirectory() + image).c_str());
}

// Needs a reader whose file is already loaded. The echo argument is true for the VoIP board and
// allows the automatic echo canceller.
void ZFXODevice::ConfigureLines(Q9RConfigReader* reader, int lines, bool echo) {
  mDisconnectOnReversal.store(reader->GetBoolDef("ReportaDesconexaoNaInversaoPolaridade", true));
  const int validation = reader->GetIntDef("FlashValidationTime", 500);
  if (mSubModel.load() == 3 && !echo) {
    // The setting acts as a switch: 48, the default, sends 1 and other values send 0, once for
    // each of the selectors 0 and 1.
    const uint8_t s = reader->GetIntDef("FXOLineSensibility", 48) == 48 ? 1 : 0;
    for (uint8_t which : {0, 1}) {
      const uint8_t m[3] = {kMsgSensibility, which, s};
      SendRawCommand(static_cast<unsigned char>(mSignalingDsp), m, 3);
    }
  }
  for (int i = 0; i < lines; ++i) {
    ZFXOChannel* c = LineChannel(i);
    if (!c) continue;
    c->SetChannelResources(reader);
    if (reader->IsContained("AutoPlayerAGC", i)) c->SetAutoEnableFeature(PlayerAGC, true);
    if (echo && reader->IsContained("AutoEchoCanceller", i)) c->SetAutoEnableFeature(EchoCanceller, true);
    c->SetFlashValidation(validation);
  }
}

void ZFXODevice::SendConfig() {
  ZFXOConfig reader;
  if (mSubModel.load() == 3)
    for (int i = 0; i < mChannelCount; ++i) {
      // Two routing messages per channel; channel 2 gets 63,3,2,0,10,2 and 63,3,2,1,9,15.
      const uint8_t a[6] = {kMsgRouting, 3, static_cast<uint8_t>(i), 0, 10, static_cast<uint8_t>(i)};
      const uint8_t b[6] = {kMsgRouting, 3, static_cast<uint8_t>(i), 1, 9, 15};
      SendRawCommand(static_cast<unsigned char>(mAudioDsp), a, 6);
      SendRawCommand(static_cast<unsigned char>(mAudioDsp), b, 6);
    }
  try {
    // Send loads the file, so it has to come before ConfigCommon and ConfigureLines read from it.
    reader.Send(this, mChannelArray);
    ConfigCommon(&reader);
  } catch (ZException* e) {
    // The bridge receives the exception to report later; without a bridge it is deleted here.
    // Configuration goes on in both cases.
    if (mBridge)
      mBridge->SetPendingException(e);
    else
      delete e;
  }
  ConfigureLines(&reader, mChannelCount, false);
  ZMixerDevice::SendConfig();
}

int ZFXODevice::SendCommand(Q9R_COMMAND* command) { return ZMixerDevice::SendCommand(command); }

void ZFXODevice::RealignBuffer(void* data, int bytes, ZAlignMode mode) {
  if (mBridge) mBridge->RealignBuffer(data, bytes, mode);
}

void ZFXODevice::GetStreamMapping(int* first, int* last) {
  if (first) *first = 0;
  // With no channels the last index is -1, an empty range.
  if (last) *last = mChannelCount - 1;
}

// Returns the length of the message, by which the caller can step to the next one.
int ZFXODevice::ProcessEvent(int dsp, uint8_t* message, int mode, int left) {
  Q9R_CMD_DEF* def = GetEvtDef(message[0]);
  int length;
  if (def && static_cast<int>(def->RefCode) == kReleaseRef) {
    // The channel byte is read only if it is within the bytes left; otherwise -1 leads to the
    // warning below.
    const int channel = left > 1 ? message[1] : -1;
    if (channel < 0 || channel >= mChannelCount) {
      if (Monitor)
        Monitor->Warning(mDeviceIndex, dsp, "Received CLH_LIBERACAO with an invalid channel %d dev=%d", channel,
                         mDeviceIndex);
      // The message is skipped by its defined length and does not reach a channel.
      return static_cast<int>(def->Length);
    }
    if (mode == zdmFirstPass) {
      // A release seen on the first pass shows that the line exists, so it activates the channel.
      // VoIP positions give null here and are left alone.
      if (ZFXOChannel* c = LineChannel(channel)) c->Activate();
      return ZMixerDevice::ProcessEvent(dsp, message, mode, left);
    }
    length = ZMixerDevice::ProcessEvent(dsp, message, mode, left);
  } else {
    length = ZMixerDevice::ProcessEvent(dsp, message, mode, left);
    if (mode == zdmFirstPass) return length;
  }
  if (def && mode == zdmDispatch && dsp == mSignalingDsp && Monitor) {
    if (ZEventMonitorCallback cb = Monitor->GetEventMonitorCallback()) {
      // The copy is limited by the event's length, the bytes left and the room after the leading
      // length byte.
      int n = static_cast<int>(def->Length);
      if (n > left) n = left;
      if (n > kMonitorRecord - 1) n = kMonitorRecord - 1;
      mMonitorBuffer[0] = static_cast<uint8_t>(def->Length);
      memcpy(mMonitorBuffer + 1, message, n > 0 ? static_cast<size_t>(n) : 0);
      cb(mMonitorBuffer, mDeviceIndex);
    }
  }
  return length;
}

Q9R_EVENT* ZFXODevice::EvtIdDaughterCard(void* device, unsigned char* message, Q9R_CMD_DEF*) {
  ZFXODevice* d = static_cast<ZFXODevice*>(device);
  const int low = message[2], high = message[1];
  for (int i = 0; i < 8; ++i)
    if (ZFXOChannel* c = d->LineChannel(i)) c->SetDaughterType(i < 4 ? low & 0x0F : low >> 4);
  // The VoIP board's count includes VoIP channels, so a total above 8 doesn't mean more lines
  // there.
  if (d->mChannelCount > 8 && d->mDeviceType != zdtFXOVoIP)
    for (int i = 8; i < 16; ++i)
      if (ZFXOChannel* c = d->LineChannel(i)) c->SetDaughterType(i < 12 ? high & 0x0F : high >> 4);
  return nullptr;
}

// ---------------------------------------------------------------- ZFXOConfig

void ZFXOConfig::Send(ZFXODevice* device, ZChannel**) {
  SetDevice(device);
  LoadFile(device->GetConfigFileName().c_str(), true);
  ZDeviceList* list = Q9R::DeviceList.load();
  ZSystemConfig* system = list ? list->GetSysCfg() : nullptr;
  // The ring count comes from the system configuration, or is 1 without one; the flash time comes
  // from the board's own file.
  device->SetRingsForNotification(system ? system->GetRingsForNotification() : 1);
  device->SetFlashTime(GetIntDef("TempoFlash", 150));
}

// ---------------------------------------------------------------- ZFXOVoIPDevice

ZFXOVoIPDevice::ZFXOVoIPDevice() {
  // Replaces the type set by the base constructor, which has already run.
  SetDeviceType(zdtFXOVoIP);
  mVoIPCapable = true;
}

ZFXOVoIPDevice::~ZFXOVoIPDevice() {}

void ZFXOVoIPDevice::InitializeCallbacks() {
  InitCmdDef(CM_RINGBACK, ZChannel::CmdRingBack);
  InitCmdDef(CM_VOIP_SEIZE, ZVoIPChannel::CmdVoIPSeize);
  InitCmdDef(CM_SEND_SIP_DATA, ZChannel::CmdSendSipData);
  // Adds the tables shared with the plain board; without this call the lines would have no
  // handlers.
  BindHandlers();
}

// Configurations 0 and 5 count as having no echo canceller.
bool ZFXOVoIPDevice::HasEchoCanceller() { return mEchoConfig != 0 && mEchoConfig != 5; }

void ZFXOVoIPDevice::SetBridge(ZBridge* bridge) {
  mSubModel.store(0);
  // Lines come first and VoIP channels after them: 8 lines and 4 resources give 12 channels, with
  // VoIP starting at index 8.
  mLineChannels = VpdChannels(mIdLayout, mIdImage);
  mVoIPChannelCount = VpdResources(mIdLayout, mIdImage);
  ZMixerDevice::SetBridge(bridge);
  mDeviceModel = 0;
  // Set after the base call, so that these totals are the ones that remain.
  mChannelCount = mLineChannels + mVoIPChannelCount;
  mFirstVoIPChannel = mLineChannels;
  mBaseChannelCount = mChannelCount;
}

void ZFXOVoIPDevice::InitializeChannels() {
  delete[] mChannelArray;
  mChannelArray = new ZChannel*[mChannelCount > 0 ? mChannelCount : 1]();
  // The VoIP positions: VoIP channels, which count as enabled, or inactive
  // ones (not counted) with the VoIP stack off.
  for (int i = 0; i < mChannelCount; ++i) {
    if (i < mLineChannels) {
      mChannelArray[i] = new ZFXOChannel();
    } else if (Q9R::GetGlobalParam(zgpNoVoIP)) {
      mChannelArray[i] = new ZVoIPInactiveChannel();
    } else {
      mChannelArray[i] = new ZVoIPChannel();
      // Counted here because the activation in ProcessEvent covers line channels only.
      CountEnabledChannel();
    }
  }
  for (int i = 0; i < mChannelCount; ++i) mChannelArray[i]->Initialize(this, i);
}

void ZFXOVoIPDevice::ReleaseObjects() {
  // Calls of the VoIP channels end before the channels go.
  if (mChannelArray && Q9R::GetGlobalParam(zgpExitBoot) == 0)
    for (int i = mLineChannels; i < mChannelCount; ++i) {
      ZChannel* c = mChannelArray[i];
      // Only SIP channels with a call in progress are disconnected, and none when the exit-boot
      // parameter is set.
      if (c && c->GetSignaling() == zsigSIP && c->GetCallStatus() != zcsFree) c->Disconnect();
    }
  ZFXODevice::ReleaseObjects();
}

void ZFXOVoIPDevice::SendFirmware() {
  mBridge->Reset(mBoardContext, true);
  // One image is enough: the sub-model is always 0 here, so there are no FPGA steps.
  GetIntf(0)->SendFile((GetDataDirectory() + "zfxov.zfw").c_str());
}

void ZFXOVoIPDevice::SendConfig() {
  ZFXOConfig reader;
  try {
    reader.Send(this, mChannelArray);
    ConfigCommon(&reader);
  } catch (ZException* e) {
    if (mBridge)
      mBridge->SetPendingException(e);
    else
      delete e;
  }
  // Only the line positions are configured, as the VoIP ones are not FXO channels.
  ConfigureLines(&reader, mLineChannels, true);
  ZMixerDevice::SendConfig();
}
