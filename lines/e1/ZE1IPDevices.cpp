/*
 * Sets up four kinds of gateway board on top of the common E1 device code. Each constructor stamps
 * its board type, InitializeCallbacks attaches the matching handler set, and SetBridge settles how
 * many link and VoIP channels the board has. In each SetBridge the layout is set before the base
 * class's SetBridge runs, and the capacity words after it. The Hvx variant derives from the E1/IP
 * board and replaces what differs, while the IP-only board also sends its own configuration and
 * answers link status from its channels.
 */
#include "ZE1IPDevices.h"

#include <string.h>

#include <chrono>
#include <thread>

#include "ZChannel.h"
#include "ZE1DeviceKinds.h"
#include "ZException.h"
#include "ZMixerChannel.h"
#include "q9rcodes.h"

namespace {

// Either pointer may be null when the caller wants just one end; both ends are inclusive.
void Mapping(int from, int to, int* first, int* last) {
  if (first) *first = from;
  if (last) *last = to;
}

}  // namespace

// ---------------------------------------------------------------- ZE1GWDevice

ZE1GWDevice::ZE1GWDevice() {
  SetDeviceType(zdtE1GW);
  mVoIPCapable = true;
}

void ZE1GWDevice::ReleaseObjects() {
  ZE1Device::ReleaseObjects();
  // The board's SIP calls end with the release; give them their time.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
}

void ZE1GWDevice::InitializeCallbacks() { ZE1HandlerSets::Attach(this, ZE1HandlerSets::zhsE1GW); }

void ZE1GWDevice::SetBridge(ZBridge* bridge) {
  const int r = RecordResources();
  SetVoIPLayout(1, kLinkChannels, r);
  ZE1Device::SetBridge(bridge);
  // With 30 link channels and r = 30, both words come to 60. The cap on the stream below works on
  // the final counts, so it stays last.
  SetCapacityWords(kLinkChannels + r, kLinkChannels + r);
  // One descriptor serves both resource words: no stream beyond the
  // board's channels.
  if (mAudioChannelCount > mChannelCount) {
    mAudioChannelCount = mChannelCount;
    // The block size is derived from the channel count, so the two must change together.
    mAudioBlockSize = mAudioChannelCount * mAudioBufferSize;
  }
}

void ZE1GWDevice::GetStreamMapping(int* first, int* last) { Mapping(0, mChannelCount - 1, first, last); }

// The echo location picks one of two message pairs; the canceller message follows in both cases.
void ZE1GWDevice::SendEchoConfig() {
  const unsigned char dsp = static_cast<unsigned char>(mSignalingDsp);
  if (IsEchoInCtbus()) {
    const uint8_t first[7] = {0x45, 0x00, 0x22, 0x03, 0x1E, 0x02, 0x3C};
    const uint8_t second[7] = {0x45, 0x22, 0x1E, 0x03, 0x00, 0x02, 0x1E};
    SendRawCommand(dsp, first, 7);
    SendRawCommand(dsp, second, 7);
  } else {
    const uint8_t first[7] = {0x45, 0x00, 0x1E, 0x00, 0x00, 0x02, 0x00};
    const uint8_t second[7] = {0x45, 0xFF, 0x40, 0x03, 0x00, 0x02, 0x1E};
    SendRawCommand(dsp, first, 7);
    SendRawCommand(dsp, second, 7);
  }
  const uint8_t canceller[4] = {0x43, 0x00, 0x40, 0x01};
  SendRawCommand(dsp, canceller, 4);
  // The feature is switched on channel by channel. The loop stops at the smaller of the channel
  // count and the slot count, and empty slots are skipped.
  if (IsEchoInCtbus() && HasEchoCanceller())
    for (int i = 0; i < mChannelCount && i < mChannelSlots; ++i)
      if (mChannels[i]) mChannels[i]->AddEnabledFeatures(EchoCanceller);
}

// ---------------------------------------------------------------- ZE1IPDevice

ZE1IPDevice::ZE1IPDevice() {
  SetDeviceType(zdtE1IP);
  mVoIPCapable = true;
}

void ZE1IPDevice::InitializeCallbacks() { ZE1HandlerSets::Attach(this, ZE1HandlerSets::zhsE1IP); }

void ZE1IPDevice::SetBridge(ZBridge* bridge) {
  const int links = RecordLinks();
  const int r = RecordResources();
  // The link channels come first: with two links of 30 channels the offset passed here is 60.
  SetVoIPLayout(links, kLinkChannels * links, r);
  ZE1Device::SetBridge(bridge);
  SetCapacityWords(r, 60);
}

// A first channel of 60 and a count of 60 give the range 60 to 119, which leaves out the link
// channels.
void ZE1IPDevice::GetStreamMapping(int* first, int* last) {
  Mapping(mFirstVoIPChannel, mFirstVoIPChannel + mVoIPChannelCount - 1, first, last);
}

// ---------------------------------------------------------------- ZE1IPSXDevice

ZE1IPSXDevice::ZE1IPSXDevice() { SetDeviceType(zdtE1Hvx); }

void ZE1IPSXDevice::InitializeCallbacks() { ZE1HandlerSets::Attach(this, ZE1HandlerSets::zhsIPSX); }

void ZE1IPSXDevice::SetBridge(ZBridge* bridge) {
  const int links = RecordLinks();
  SetVoIPLayout(links, kLinkChannels * links, 60);
  // Calls ZE1Device directly, because ZE1IPDevice::SetBridge would set the layout again from the
  // recorded resources instead of the fixed 60.
  ZE1Device::SetBridge(bridge);
  SetCapacityWords(60, 0);
}

void ZE1IPSXDevice::SendFirmware() {
  // Models 0 and 2 take the second file, every other model the first. The flag is true for model 1
  // alone, and then only while the type is zdtE1Hvx.
  SendHvxFirmware(mDeviceModel != 0 && mDeviceModel != 2 ? "z2e1475aE85-60-BR.zfw" : "z2e1475aS85-60-BR.zfw",
                  mDeviceType == zdtE1Hvx && mDeviceModel == 1);
}

// ---------------------------------------------------------------- ZGWIPDevice

ZGWIPDevice::ZGWIPDevice() {
  SetDeviceType(zdtGWIP);
  mVoIPCapable = true;
}

void ZGWIPDevice::InitializeCallbacks() { ZE1HandlerSets::Attach(this, ZE1HandlerSets::zhsGWIP); }

void ZGWIPDevice::SetBridge(ZBridge* bridge) {
  const int r = RecordResources();
  SetVoIPLayout(0, 0, r);
  // The mixer device's bridge only: the board has no E1 configuration.
  ZE1DeviceBase::SetBridge(bridge);
  SetCapacityWords(r, 60);
}

void ZGWIPDevice::SendConfig() {
  mStarted.store(false);
  try {
    mConfig.Load(this, zectCTbus);
    mConfig.Send(this, zectCTbus);
    mStarted.store(true);
  } catch (ZException* e) {
    // The error is recorded, not rethrown: mStarted stays false and the remaining steps still run.
    SetConfigError(e);
  }
  mEchoLocation = zelCtBus;
  ZE1Device::SendEchoConfig();
  ZE1DeviceBase::SendConfig();
  const unsigned char mixer = static_cast<unsigned char>(GetMixerDsp());
  const unsigned char echo = static_cast<unsigned char>(mSignalingDsp);
  const uint8_t detection[4] = {0x31, 0x00, 0x3C, 0x01};
  SendRawCommand(mixer, detection, 4);
  for (int i = 0; i < 60; ++i) {
    // Runs from 385 to 444 and is split high byte first, so the first value goes out as 0x01, 0x81
    // and the last as 0x01, 0xBC.
    const int s = 385 + i;
    const uint8_t hi = static_cast<uint8_t>(s >> 8), lo = static_cast<uint8_t>(s);
    const uint8_t slot[5] = {0x42, hi, lo, hi, lo};
    SendRawCommand(echo, slot, 5);
    const uint8_t track[6] = {0x3F, 0x00, static_cast<uint8_t>(i), 0x00, 0x07, static_cast<uint8_t>(i)};
    SendRawCommand(mixer, track, 6);
  }
}

void ZGWIPDevice::GetStreamMapping(int* first, int* last) { Mapping(0, mChannelCount - 1, first, last); }

bool ZGWIPDevice::GetLinkStatus(int link, Q9R_LINK_STATUS* status) {
  if (!status) return false;
  status->Status = 0;
  for (int k = 0; k < kLinkChannels; ++k) {
    // GetChannel raises the invalid-channel error for a missing one.
    ZChannel* c = GetChannel(link * kLinkChannels + k);
    Q9R_CHANNEL_STATUS cs;
    // Cleared for each channel, so a field that GetStatus leaves alone reads as 0.
    memset(&cs, 0, sizeof cs);
    if (c) c->GetStatus(&cs);
    status->LineState[k] = static_cast<uint8_t>(cs.AddInfo & 0xFF);
  }
  return true;
}
