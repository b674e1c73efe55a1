/*
 * Operates boards whose internal links carry analog telephone lines, kLinkLines to a link, with
 * VoIP channels numbered after the lines on the zdtFXS type. SetBridge reads the link count from
 * the identification image and derives the channel counts on which the file name, signaling and
 * stream range depend, so it has to come before them. SendConfig sends the link settings, loads
 * the board file and hands ring and flash settings to the ZFXSChannel objects. Channel events pass
 * through ProcessEvent, which turns the DSP's gapped numbering into line indexes. The Hvx type
 * leaves some commands unattached and chooses its own firmware.
 */
#include "ZFXSDevice.h"

#include <stdio.h>

#include <string>

#include "Q9RConfigReader.h"
#include "Q9RGlobals.h"
#include "ZDynamicLibrary.h"
#include "ZMonitor.h"
#include "ZE1DeviceKinds.h"
#include "ZException.h"
#include "ZFXSChannel.h"
#include "ZInterface.h"
#include "ZMixerChannel.h"
#include "q9rcodes.h"

namespace {

const int kCommands[] = {13,  35,  14,  5,   6,   16,  17,  18,  19,  48,  49,  50,  51,  55,  56,  57,
                         58,  59,  60,  54,  209, 4,   22,  23,  96,  97,  115, 108, 109, 160, 123, 98,
                         120, 121, 100, 101, 116, 117, 99,  127, 104, 105, 106, 107, 102, 122, 103, 210,
                         111, 110, 112, 113, 114, 241, 242, 144, 145, 146, 147, 161, 162, 163, 80,  81,
                         82,  83,  84,  85};
const int kHvxUnattached[] = {98, 100, 101, 116, 117, 99, 127, 104, 105, 106, 107, 102, 103, 210, 144, 145, 115, 147};
const int kEvents[] = {135, 160, 196, 201, 197, 161, 162, 163, 164, 165,
                       167, 204, 227, 228, 207, 208, 206, 193, 212, 213};

// Gives 0 when the library function or the identification image is absent, or when the function
// returns a negative number.
int VpdLinks(ZDevice* d) {
  const ZE1VpdFunctions& vpd = ZE1Device::Vpd();
  const int n = vpd.GetLinkCount && d->GetIdImage() ? vpd.GetLinkCount(d->GetIdLayout(), d->GetIdImage()) : 0;
  return n < 0 ? 0 : n;
}

}  // namespace

ZFXSDevice::ZFXSDevice() : mInternalLinks(0), mLineChannels(0), mRingCadence{1000, 4000, 1000, 4000} {
  SetDeviceType(zdtFXS);
  mDeviceModel = 1;
  mVoIPCapable = true;
}

ZFXSDevice::~ZFXSDevice() {}

// The DSP numbers have a gap: lines from kLinkLines up are shifted by kLinkLines, and an index
// above 29 has no DSP number.
int ZFXSDevice::TranslateChannelNumberToDsp(int n) {
  if (n > 29) return -1;
  return n >= kLinkLines ? n + kLinkLines : n;
}

// The inverse of TranslateChannelNumberToDsp. Numbers in the gap below 30, or above 44, belong to
// no line and give -1, which ProcessEvent takes as a reason to drop the event.
int ZFXSDevice::TranslateChannelNumberFromDsp(int m) {
  if (m < kLinkLines) return m;
  if (m < 30 || m > 44) return -1;
  return m - kLinkLines;
}

void ZFXSDevice::InitializeCallbacks() {
  // Codes that Unattached reports get no handler, which is how a board type narrows the shared
  // command list.
  for (int code : kCommands)
    if (!Unattached(code)) InitCmdDef(code, ZE1HandlerSets::CommandHandlerOf(code));
  for (int code : kEvents) InitEvtDef(code, ZE1HandlerSets::EventHandlerOf(code));
}

std::string ZFXSDevice::GetConfigFileName() {
  const char* file = "zfxse12.dat";
  // A count other than 1 or 2, zero included, gives a warning and falls back to the two-link file.
  if (mInternalLinks == 1)
    file = "zfxse11.dat";
  else if (mInternalLinks != 2)
    DevWarning("%s", "InternalLinkCount > 2");
  return GetDataDirectory() + file;
}

void ZFXSDevice::SetBridge(ZBridge* bridge) {
  mInternalLinks = VpdLinks(this);
  mLinkCount = mInternalLinks > kMaxLinks ? kMaxLinks : mInternalLinks;
  mLineChannels = mInternalLinks * kLinkLines;
  mChannelCount = mLineChannels;
  if (mDeviceType == zdtFXS) {
    ZVALib* lib = Q9R::IdentificationLib;
    // The library pointer is cast before the call, so the real function must take an int and a
    // const uint8_t pointer and return an int.
    mVoIPChannelCount = lib && lib->zva2GetResources && mIdImage
                            ? reinterpret_cast<int (*)(int, const uint8_t*)>(lib->zva2GetResources)(mIdLayout, mIdImage)
                            : 0;
    if (mVoIPChannelCount < 0) mVoIPChannelCount = 0;
    mChannelCount = mLineChannels + mVoIPChannelCount;
    // VoIP channels follow the lines directly: with 30 lines and 8 VoIP channels, the first VoIP
    // index is 30 and the channel count 38.
    mFirstVoIPChannel = mLineChannels;
    mH100ChannelCount = 64;
  }
  snprintf(mName, sizeof mName, "%u",
           static_cast<unsigned>(bridge->GetSerialNumber(static_cast<ZVPD_Device_Type>(mIdLayout), mIdImage)));
  mBaseChannelCount = mChannelCount;
  ZE1Device::SetBridge(bridge);
  mAudioChannelCount = mChannelCount;
  // Computed from the final count, VoIP channels included, so it has to follow the block above.
  mAudioBlockSize = mChannelCount * mAudioBufferSize;
}

ZSignaling ZFXSDevice::GetChannelSignaling(int channel) {
  return channel < mLineChannels ? zsigAnalogTerminal : zsigSIP;
}

void ZFXSDevice::InitializeChannels() {
  // Lines are worked through CAS bits, so another signaling in the descriptor is refused before
  // the base class sets up the channels. The exception is thrown as a pointer, and whoever catches
  // it must delete it.
  for (int link = 0; link < mInternalLinks && link < 2; ++link) {
    if (mConfig.GetSignaling(link) != zsigOpenCAS)
      throw new ZException(mDeviceIndex, 6, "ZFXS descriptor file is invalid");
  }
  ZE1Device::InitializeChannels();
}

void ZFXSDevice::GetStreamMapping(int* first, int* last) {
  if (first) *first = 0;
  if (last) *last = mChannelCount - 1;
}

// Applies one set of ring and flash values to the FXS lines of the device; the cast passes over
// other channels, such as VoIP. The cadence is also written back to the caller, and the result is
// the threshold really used.
int ZFXSDevice::ConfigureLines(ZE1Device* device, Q9RConfigReader* reader, uint32_t cadence[4], const char* warning) {
  cadence[0] = static_cast<uint32_t>(reader->GetIntDef("RingOn1", 1000));
  cadence[1] = static_cast<uint32_t>(reader->GetIntDef("RingOff1", 4000));
  cadence[2] = static_cast<uint32_t>(reader->GetIntDef("RingOn2", 1000));
  cadence[3] = static_cast<uint32_t>(reader->GetIntDef("RingOff2", 4000));
  const int validation = reader->GetIntDef("FlashValidationTime", 500);
  int threshold = reader->GetIntDef("FlashThresholdTime", 0);
  // The threshold must stay below the validation time: 600 against 500 is replaced by 0, while 400
  // is kept.
  if (threshold >= validation) {
    if (Monitor)
      Monitor->Warning(device->GetDeviceIndex(), device->GetSignalingDspIndex(), "%s", warning);
    threshold = 0;
  }
  for (int i = 0; i < device->GetChannelCount(); ++i) {
    ZFXSChannel* c = dynamic_cast<ZFXSChannel*>(device->GetChannel(i));
    if (!c) continue;
    c->SetChannelResources(reader);
    if (reader->IsContained("AutoEchoCanceller", i)) c->SetAutoEnableFeature(EchoCanceller, true);
    c->SetRingDefault(cadence);
    c->SetFlashDefault(validation, threshold);
  }
  return threshold;
}

void ZFXSDevice::SendConfig() {
  mStarted.store(false);
  try {
    Q9RConfigReader reader;
    reader.SetDevice(this);
    const uint8_t start[2] = {79, 6};
    SendRawCommand(static_cast<unsigned char>(mAudioDsp), start, 2);
    mConfig.Send(this, zectLink0);
    if (mInternalLinks >= 2) mConfig.Send(this, zectLink1);
    mConfig.Send(this, zectCTbus);
    // The qualified call takes the base class's file name, not the link descriptor named by the
    // override above.
    reader.LoadFile(ZDevice::GetConfigFileName().c_str(), false);
    ConfigCommon(&reader);
    ConfigureLines(this, &reader, mRingCadence,
                   "Configuration FlashThresholdTime >= FlashValidationTime, using default value (0)");
    // Reached only if no step above threw. After a ZException the device stays not started and the
    // error is recorded, yet the echo and mixer settings below are still sent.
    mStarted.store(true);
  } catch (ZException* e) {
    SetConfigError(e);
  }
  mEchoLocation = mConfig.GetEchoLocation(this);
  SendEchoConfig();
  ZMixerDevice::SendConfig();
}

void ZFXSDevice::SendEchoConfig() {
  const unsigned char dsp = static_cast<unsigned char>(mSignalingDsp);
  if (IsEchoInCtbus()) {
    static const uint8_t kCtbus[4][7] = {{69, 0, 34, 3, 30, 2, 60},
                                         {69, 34, 30, 3, 0, 2, 30},
                                         {69, 255, 15, 0, 0, 2, 0},
                                         {69, 255, 15, 0, 30, 2, 15}};
    for (const uint8_t* m : kCtbus) SendRawCommand(dsp, m, 7);
    const uint8_t last[4] = {67, 0, 64, 1};
    SendRawCommand(dsp, last, 4);
    // In this branch echo cancelling is turned on for the mixer channels whatever the
    // AutoEchoCanceller key says; the local branch leaves that choice to ConfigureLines.
    if (HasEchoCanceller())
      for (int i = 0; i < mChannelCount; ++i)
        if (ZMixerChannel* c = dynamic_cast<ZMixerChannel*>(mChannels ? mChannels[i] : nullptr))
          c->SetAutoEnableFeature(EchoCanceller, true);
    return;
  }
  static const uint8_t kLocal[3][7] = {
      {69, 0, 15, 0, 0, 2, 0}, {69, 15, 15, 0, 30, 2, 15}, {69, 255, 64, 3, 0, 2, 30}};
  for (const uint8_t* m : kLocal) SendRawCommand(dsp, m, 7);
  const uint8_t last[4] = {67, 0, 64, 8};
  SendRawCommand(dsp, last, 4);
}

int ZFXSDevice::ProcessEvent(int dsp, uint8_t* message, int mode, int left) {
  // Only channel events from the signaling DSP that are long enough to hold a channel byte need
  // translating; the rest go to the base class unchanged.
  Q9R_CMD_DEF* def = GetEvtDef(message[0]);
  if (!def || def->Scope != zcdChannel || dsp != mSignalingDsp || left < 2)
    return ZE1Device::ProcessEvent(dsp, message, mode, left);
  const uint8_t original = message[1];
  const int line = TranslateChannelNumberFromDsp(original - 1);
  // The byte counts from 1, so 31 means DSP number 30, the first after the gap. An event for no
  // line is skipped by returning its length, so the caller can move on to the next one.
  if (original == 0 || line < 0) return static_cast<int>(def->Length);
  message[1] = static_cast<uint8_t>(line + 1);
  const int length = ZE1Device::ProcessEvent(dsp, message, mode, left);
  // The buffer belongs to the caller, so the received byte is put back once the handlers have run.
  message[1] = original;
  return length;
}

// ---------------------------------------------------------------- ZFXSHvxDevice

ZFXSHvxDevice::ZFXSHvxDevice() {
  SetDeviceType(zdtFXSHvx);
  mDeviceModel = 0;
  mVoIPCapable = false;
}

ZFXSHvxDevice::~ZFXSHvxDevice() {}

bool ZFXSHvxDevice::Unattached(int code) {
  for (int c : kHvxUnattached)
    if (c == code) return true;
  return false;
}

void ZFXSHvxDevice::SendFirmware() {
  // Models 0 and 2 share one firmware image and other models take the second; the flag is true for
  // model 1 alone.
  SendHvxFirmware(mDeviceModel == 0 || mDeviceModel == 2 ? "z2e1475aS85-60-BR.zfw" : "z2e1475aE85-60-BR.zfw",
                  mDeviceModel == 1);
}
