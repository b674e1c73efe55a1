/*
 * Brings an E1-family board up, runs it and takes it down: it loads the firmware, gives each
 * timeslot a channel object, sends link, resource and echo settings to the DSPs and turns their
 * events into link, counter and clock state. The board file is read in SetBridge, because the
 * signalling found there decides which channel class InitializeChannels creates. SendConfig sets
 * up existing channel objects, so they have to be built before it runs. Commands leave through
 * SendRawCommand and events enter through ProcessEvent, which looks up a handler by the message
 * code. The link records in mLinks are shared: configuration fills them, handlers store counters
 * in them and the Get methods copy them out.
 */
#include "ZE1Device.h"

#include "ZCASChannel.h"
#include "ZFXSChannel.h"
#include "ZR2Channel.h"
#include "ZEL7Channel.h"
#include "ZE1LCChannel.h"
#include "ZLineSideChannel.h"
#include "ZOpenCCSChannel.h"
#include "ZOpenR2Channel.h"
#include "ZUserR2Channel.h"
#include "ZVoIPChannel.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "Q9RGlobals.h"
#include "ZBoardMonitors.h"
#include "ZChannel.h"
#include "ZE1Channel.h"
#include "ZDeviceList.h"
#include "ZException.h"
#include "ZHDLCManager.h"
#include "ZHostSystem.h"
#include "ZISDNChannel.h"
#include "ZISDNManager.h"
#include "ZInterface.h"
#include "ZLinkMonitor.h"
#include "ZMonitor.h"

namespace {

const int kEvPhysicalLinkUp = 53;
const int kEvPhysicalLinkDown = 54;
// CLH_SINALIZACAO_CAS: line signalling of a channel.
const uint8_t kMsgLineSignalling = 0x87;
// Its values from here on are MFC signals, below line states.
const uint8_t kFirstMfcValue = 16;

// One set of hooks for all boards of the process. They stay null until SetVpdFunctions is called,
// so each use tests both its pointer and mIdImage and otherwise does without the value.
ZE1VpdFunctions sVpd = {nullptr, nullptr, nullptr};

bool IsIsdn(int s) { return ZISDNManager::IsISDNSignaling(s); }

// Kinds whose channel class this version has.
bool ChannelBuilt(int s) {
  // Keep this list in step with CreateChannel and KnownSignaling. A kind that KnownSignaling
  // accepts but this list lacks makes InitializeChannels warn that the link's channels are
  // inactive, whatever CreateChannel returns.
  return s == zsigInactive || s == zsigR2Digital || s == zsigOpenCAS || s == zsigAnalogTerminal || IsIsdn(s) ||
         s == zsigCAS_EL7 || s == zsigLineSide || s == zsigE1LC || s == zsigOpenCCS || s == zsigOpenR2 ||
         s == zsigUserR2Digital || s == zsigSIP;
}

// The channel object of a timeslot by its signalling: an inactive one
// where the signalling has no channel kind.
ZChannel* CreateChannel(int s) {
  switch (s) {
    case zsigR2Digital:
      return new ZR2Channel();
    case zsigOpenCAS:
      return new ZCASChannel();
    case zsigAnalogTerminal:
      return new ZFXSChannel();
    case zsigCAS_EL7:
      return new ZEL7Channel();
    case zsigLineSide:
      return new ZLineSideChannel();
    case zsigE1LC:
      return new ZE1LCChannel();
    case zsigOpenCCS:
      return new ZOpenCCSChannel();
    case zsigOpenR2:
      return new ZOpenR2Channel();
    case zsigUserR2Digital:
      return new ZUserR2Channel();
    case zsigSIP:
      // With zgpNoVoIP set, the slot still gets an object, so channel numbering and the array stay
      // the same.
      if (Q9R::GetGlobalParam(zgpNoVoIP)) return new ZVoIPInactiveChannel();
      return new ZVoIPChannel();
    case zsigPRI_EndPoint:
    case zsigPRI_Network:
    case zsigPRI_Passive:
      // One class covers the three PRI roles, so it has to be told which one it plays.
      return new ZISDNChannel(s);
    default:
      return new ZE1InactiveChannel();
  }
}

// Separates values that are no signalling at all from those that are. InitializeChannels warns
// about the former and passes zsigInactive to CreateChannel in their place.
bool KnownSignaling(int s) {
  switch (s) {
    case zsigInactive:
    case zsigR2Digital:
    case zsigUserR2Digital:
    case zsigOpenCAS:
    case zsigOpenR2:
    case zsigSIP:
    case zsigOpenCCS:
    case zsigPRI_EndPoint:
    case zsigPRI_Network:
    case zsigPRI_Passive:
    case zsigAnalogTerminal:
    case zsigLineSide:
    case zsigCAS_EL7:
    case zsigE1LC:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Replaces the hooks for every board at once. InitializeChannels fills LinkChannels only if the
// hooks are already set when it runs.
void ZE1Device::SetVpdFunctions(const ZE1VpdFunctions& functions) { sVpd = functions; }
const ZE1VpdFunctions& ZE1Device::Vpd() { return sVpd; }

ZE1Device::ZE1Device()
    : mChannels(nullptr),
      mChannelSlots(0),
      mEnabledResources(0),
      mEchoLocation(zelNetwork),
      mCountersRequested(false),
      mLinkCount(0),
      mLinks{},
      mClockReference(zcrUnknown),
      mMonitorBuffer{} {
  // Each link record learns its number and its board here, so code that is handed only a ZLink can
  // find both.
  for (int i = 0; i < kMaxLinks; ++i) {
    mLinks[i].Number = i;
    mLinks[i].Owner = this;
  }
  mIntfCount = 2;
  // Resource settings go to DSP 1, while link, channel and echo commands go to DSP 0. ProcessEvent
  // also relies on mSignalingDsp to know which events count channels from 1.
  mAudioDsp = 1;
  mSignalingDsp = 0;
  mEchoConfig = zeccNotPresent;
}

// Takes ownership of e. With a bridge the error is passed on; without one only the first error is
// kept and later ones are deleted, so the earliest cause is what TakeConfigError returns.
void ZE1Device::SetConfigError(ZException* e) {
  if (mBridge)
    mBridge->SetPendingException(e);
  else if (mConfigError)
    delete e;
  else
    mConfigError = e;
}

// Hands ownership to the caller and clears the field, so a second call returns null and the
// destructor does not free the same error again.
ZException* ZE1Device::TakeConfigError() {
  ZException* e = mConfigError;
  mConfigError = nullptr;
  return e;
}

// Frees an error that was not taken, and the channels if ReleaseObjects has not run; that method
// nulls mChannels, which makes this loop a no-op afterwards.
ZE1Device::~ZE1Device() {
  delete mConfigError;
  if (mChannels) {
    for (int i = 0; i < mChannelSlots; ++i) delete mChannels[i];
    delete[] mChannels;
  }
}

// The text is formatted here, cut at 1023 characters, and then passed on as an argument of "%s",
// so a percent sign in a board name is not read as a format again. Without a monitor the warning
// is dropped.
void ZE1Device::DevWarning(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (Monitor) Monitor->Warning(mDeviceIndex, mSignalingDsp, "%s", text);
}

// ---------------------------------------------------------------- start-up

void ZE1Device::SetBridge(ZBridge* bridge) {
  ZE1DeviceBase::SetBridge(bridge);
  // Loading has to come before InitializeChannels, since GetChannelSignaling asks mConfig for the
  // signalling of each link.
  mConfig.Load(this, zectAll);
  mEchoLocation = mConfig.GetEchoLocation(nullptr);
}

void ZE1Device::InitializeObjects() {
  ZE1DeviceBase::InitializeObjects();
  if (ZBaseInterface* a = GetIntf(0)) a->SetIntfType(0, -1);
  if (ZBaseInterface* b = GetIntf(1)) b->SetIntfType(-1, 1);
}

// May run again: the old objects are freed first. All slots are filled in one loop and initialized
// in a later one, so no Initialize runs while another slot is still empty.
void ZE1Device::InitializeChannels() {
  if (mChannels) {
    for (int i = 0; i < mChannelSlots; ++i) delete mChannels[i];
    delete[] mChannels;
  }
  mChannelSlots = mChannelCount;
  // The trailing parentheses null the slots, and at least one is allocated, so mChannels is
  // non-null afterwards even for a board with no channels.
  mChannels = new ZChannel*[mChannelSlots > 0 ? mChannelSlots : 1]();
  // Only links 0 and 1 have board file sections.
  for (int n = 2; n < mLinkCount; ++n)
    DevWarning("Link %d has no configuration section: its channels are inactive.", n);
  // Holds the last signalling and link pair warned about, to avoid one warning per channel.
  // Signalling 5 on link 1 gives 5 * 64 + 1 = 321, and the following channels with key 321 stay
  // silent.
  int unbuiltWarned = -1;
  for (int i = 0; i < mChannelSlots; ++i) {
    const ZSignaling s = GetChannelSignaling(i);
    const int link = i / kLinkChannels;
    // Set once per channel, so the link's last channel decides. GetLinkStatus reads the flag to
    // choose where the line states come from. The bound matters because VoIP channels can lie
    // beyond the last link record.
    if (link < kMaxLinks) mLinks[link].LocalRingBack = s != zsigR2Digital;
    if (!KnownSignaling(s)) {
      DevWarning("Invalid signaling for E1 channel: %i", static_cast<int>(s));
    } else if (!ChannelBuilt(s) && unbuiltWarned != s * 64 + link) {
      unbuiltWarned = s * 64 + link;
      DevWarning("Link %d: signalling %i has no channel kind in this version; its channels are inactive.", link,
                 static_cast<int>(s));
    }
    // Every timeslot gets a channel object.
    mChannels[i] = CreateChannel(KnownSignaling(s) ? s : zsigInactive);
  }
  if (sVpd.GetChannelCount && mIdImage)
    for (int n = 0; n < mLinkCount && n < kMaxLinks; ++n)
      mLinks[n].LinkChannels = sVpd.GetChannelCount(mIdLayout, mIdImage, n) & 0xFF;
  for (int i = 0; i < mChannelSlots; ++i) {
    ++mEnabledChannels;
    mChannels[i]->Initialize(this, i);
  }
  if (Q9R::GetGlobalParam(zgpInitBoot) == 0) {
    const uint8_t m[1] = {0x44};
    SendRawCommand(static_cast<unsigned char>(mSignalingDsp), m, 1);
  }
}

// Throws for an index outside the board's channel count, but returns null for a valid index whose
// object is not built or already released, so callers must test the result. The exception is
// thrown as a pointer and whoever catches it must delete it.
ZChannel* ZE1Device::GetChannel(int index) {
  if (index < 0 || index >= mChannelCount) throw new ZException(mDeviceIndex, "Canal inv\341lido");
  return mChannels && index < mChannelSlots ? mChannels[index] : nullptr;
}

// The order matters: ReleaseSync on all channels, then hanging up SIP calls while the interfaces
// still run, then the base stop, and only then the deletes.
void ZE1Device::ReleaseObjects() {
  if (mChannels) {
    for (int i = 0; i < mChannelSlots; ++i)
      if (mChannels[i]) mChannels[i]->ReleaseSync();
    for (int i = 0; i < mChannelSlots; ++i) {
      ZChannel* c = mChannels[i];
      // Only SIP channels with a call in progress are hung up, and only while zgpExitBoot is 0.
      if (c && c->GetSignaling() == zsigSIP && c->GetCallStatus() != zcsFree &&
          Q9R::GetGlobalParam(zgpExitBoot) == 0)
        c->Disconnect();
    }
  }
  // The interface threads stop before the channels their events reach go.
  ZE1DeviceBase::ReleaseObjects();
  if (mChannels) {
    for (int i = 0; i < mChannelSlots; ++i) delete mChannels[i];
    delete[] mChannels;
    // Cleared so that the destructor does not delete the channels twice and GetChannel returns
    // null from here on.
    mChannels = nullptr;
    mChannelSlots = 0;
  }
}

void ZE1Device::LedEvent() {
  if (mBridge) mBridge->SetLedState(this, 0, zlsToggle);
}

void ZE1Device::StartOperation() {
  if (mBridge) {
    mBridge->SetLedState(this, 0, zlsToggle);
    for (int led = 1; led <= 4; ++led) mBridge->SetLedState(this, led, zlsOn);
  }
  // The base starts the communication of interfaces 0 and 1.
  ZE1DeviceBase::StartOperation();
}

// Resets the board, runs the FPGA steps where they apply, then loads interface 1 before interface
// 0.
void ZE1Device::SendFirmware() {
  mBridge->Reset(mBoardContext, true);
  const char* dspA = "z2e1475aE85-60-BR.zfw";
  // Type 0 with model 0 skips the FPGA steps and the DSP type query and keeps the default file.
  // All other boards choose the file by the type interface 0 reports, so that query has to follow
  // the FPGA steps.
  if (!(mDeviceType == 0 && mDeviceModel == 0)) {
    const int mem = GetDescriptorHex("DspIdmaDataMemAddr");
    for (const char* step : {"z2e1475af0.zfw", "z2e1475af1.zfw", "z2e1475af2.zfw"}) GetIntf(0)->FpgaStep(step, mem);
    dspA = GetIntf(0)->GetDspType() == 0 ? "z2e1475aE86-60.zfw" : "z2e1475aE85-60-BR.zfw";
  }
  const std::string dir = GetDataDirectory();
  GetIntf(1)->SendFile((dir + GetDspBFileName()).c_str());
  // The country goes into the file name only, never into the directory.
  char name[64];
  snprintf(name, sizeof name, "%s", dspA);
  GetIntf(0)->SendFile((dir + CheckFirmwareCountry(name)).c_str());
}

// Gives a link count that can be used to index mLinks: 0 without a hook or an image, 0 for a
// negative answer, and kMaxLinks for anything larger.
int ZE1Device::RecordLinks() const {
  const int links = sVpd.GetLinkCount && mIdImage ? sVpd.GetLinkCount(mIdLayout, mIdImage) : 0;
  return links < 0 ? 0 : links > kMaxLinks ? kMaxLinks : links;
}

int ZE1Device::RecordResources() const {
  return sVpd.GetResources && mIdImage ? sVpd.GetResources(mIdLayout, mIdImage) : 0;
}

// The VoIP channels follow the E1 timeslots. With first 60 and voip 30 the board has 90 channels,
// and GetChannelSignaling reports 60 to 89 as SIP. InitializeChannels sizes its array from this
// total, so the layout must be set before it.
void ZE1Device::SetVoIPLayout(int links, int first, int voip) {
  mLinkCount = links;
  mVoIPCapable = true;
  mFirstVoIPChannel = first;
  mVoIPChannelCount = voip;
  mChannelCount = first + voip;
}

void ZE1Device::SetCapacityWords(int base, int h100) {
  // Written under both names so that code in ZDevice and code here read the same number.
  mBaseChannelCount = ZDevice::mBaseChannelCount = base;
  mH100ChannelCount = h100;
}

// Follows the same order as SendFirmware, but the caller picks the DSP A file and correctedFpga
// picks which set of three FPGA steps is run.
void ZE1Device::SendHvxFirmware(const char* dspA, bool correctedFpga) {
  mBridge->Reset(mBoardContext, true);
  const int mem = GetDescriptorHex("DspIdmaDataMemAddr");
  if (correctedFpga) {
    for (const char* step : {"z2e1475af0.zfw", "z2e1475af1.zfw", "z2e1475af2.zfw"}) GetIntf(0)->FpgaStep(step, mem);
    DevWarning("%s", "FPGA correction of ZE1Hvx, Z2E1 based effected in version 1.6.0");
  } else {
    for (const char* step : {"z2e1475aSf0.zfw", "z2e1475aSf1.zfw", "z2e1475aSf2.zfw"}) GetIntf(0)->FpgaStep(step, mem);
  }
  const std::string dir = GetDataDirectory();
  GetIntf(1)->SendFile((dir + GetDspBFileName()).c_str());
  char name[64];
  snprintf(name, sizeof name, "%s", dspA);
  GetIntf(0)->SendFile((dir + CheckFirmwareCountry(name)).c_str());
}

void ZE1Device::SendConfig() {
  // Stays false while the messages go out and becomes true only if Send returns normally. After an
  // exception it remains false, although the link and echo settings below are still sent.
  mStarted.store(false);
  try {
    mConfig.Send(this, zectAll);
    mStarted.store(true);
    const int def = mDeviceType == zdtPR ? 6 : 1;
    int resources = mConfig.GetGeneralReader()->GetIntDef("RecursosHabilitados", def);
    // Value 3 is accepted on zdtE1GW only. Other values outside 1, 2, 3, 4 and 6 also fall back to
    // the default, so 5 becomes 6 on a zdtPR board and 1 elsewhere.
    if (resources == 3 && mDeviceType != zdtE1GW) {
      DevWarning("Configuration [RecursosHabilitados] not valid for board %s. Valuer=%d, using default %d", mName, 3,
                 def);
      resources = def;
    } else if (resources != 1 && resources != 2 && resources != 3 && resources != 4 && resources != 6) {
      DevWarning("Invalid configuration value [RecursosHabilitados] for board %s. Valor=%d, using default %d", mName,
                 resources, def);
      resources = def;
    }
    // IsFeatureCapable decides by this value, so it is stored after the checks and matches the
    // byte sent to the audio DSP.
    mEnabledResources = resources;
    const uint8_t m[2] = {0x4F, static_cast<uint8_t>(resources)};
    SendRawCommand(static_cast<unsigned char>(mAudioDsp), m, 2);
  } catch (ZException* e) {
    // The error is kept for later instead of being thrown on, so a bad board file does not stop
    // the steps below.
    SetConfigError(e);
  }
  ConfigureLinks();
  SendEchoConfig();
  ZE1DeviceBase::SendConfig();
}

// Reads each link's options from its section and passes them to the link record, the DSP, the ISDN
// manager and the channel objects. SIP links are passed over entirely.
void ZE1Device::ConfigureLinks() {
  for (int n = 0; n < mLinkCount && n < kMaxLinks; ++n) {
    ZLink& link = mLinks[n];
    const int s = link.Signaling;
    if (s == zsigSIP) continue;
    // Comes before the section test, so a link without a section has its counters cleared too.
    ClearErrorCounters(n);
    Q9RConfigReader* r = mConfig.GetLinkReader(n);
    if (!r) continue;  // links without a section are inactive
    link.ConfirmIncomingDisconnect = r->GetBoolDef("ConfirmacaoDesconexaoParaFrente", false);
    if (link.ConfirmIncomingDisconnect && !IsIsdn(s) && s != zsigR2Digital && s != zsigE1LC)
      DevWarning("Only ISDN, Digital R2 and E1 LC supports disconnect confirmation request in incoming calls.. "
                 "(Board: %s, Link: %d)",
                 mName, n);
    link.ConfirmOutgoingDisconnect = r->GetBoolDef("ConfirmacaoDesconexaoLigacoesSaintes", false);
    if (link.ConfirmOutgoingDisconnect && !IsIsdn(s))
      DevWarning("Only ISDN supports disconnect confirmation request in outgoing calls.. (Board: %s, Link: %d)", mName,
                 n);
    link.SyncMakeCall = r->GetBoolDef("MakeCallSincronoR2", true);
    // Only an explicit 0 turns this on; a missing entry counts as 1 and leaves it off.
    link.ReportReceivedDigits = r->GetIntDef("NumDigEntrada", 1) == 0;
    if (s == zsigOpenCAS || s == zsigOpenR2 || s == zsigLineSide || s == zsigCAS_EL7 || s == zsigAnalogTerminal) {
      for (int c = kLinkChannels * n; c < kLinkChannels * n + kLinkChannels; ++c) {
        // The DSP counts channels from 1 across the whole board, so index 0 goes out as 1.
        // ProcessEvent undoes the same shift on incoming events.
        const uint8_t m[3] = {0x18, static_cast<uint8_t>(c + 1), 0xD1};
        SendRawCommand(static_cast<unsigned char>(mSignalingDsp), m, 3);
      }
    } else if (IsIsdn(s)) {
      AddIsdnLink(n, r);
    } else if (s == zsigInactive) {
      continue;
    }
    const bool forced = r->GetBoolDef("ForcaDesconexao", false);
    if (forced && s != zsigR2Digital && s != zsigUserR2Digital)
      DevWarning("Only Digital R2 e DTMF R2 supports the option \"For\347a Desconex\343o\". (Board: %s, Link: %d)", mName,
                 n);
    for (int i = 0; i < kLinkChannels; ++i) {
      const int c = kLinkChannels * n + i;
      // Stops at whichever ends first, the board's channel count or the array, as a link may be
      // only partly present.
      if (c >= mChannelCount || !mChannels || c >= mChannelSlots) break;
      // SetChannelResources and the calls after it need a ZE1Channel. The first slot of another
      // class ends the loop for this link.
      ZE1Channel* channel = dynamic_cast<ZE1Channel*>(mChannels[c]);
      if (!channel) break;
      channel->SetChannelResources(r);
      channel->SetForcedDisconnect(forced);
      // The entry is looked up by position within the link, not by board channel, so the first
      // timeslot of link 1 is asked for as 0.
      channel->SetAutoEnableFeature(EchoCanceller, r->IsContained("AutoEchoCanceller", i));
    }
  }
}

// Describes the link to the ISDN manager. Both structures start zeroed, so a field that is not set
// here is 0.
void ZE1Device::AddIsdnLink(int n, Q9RConfigReader* r) {
  ZISDN_NAI nai = {};
  nai.Device = static_cast<uint8_t>(mDeviceIndex);
  nai.Link = static_cast<uint8_t>(n);
  // Timeslot 16 is the signalling timeslot of an E1 link.
  nai.SignalingChannel = 16;
  nai.DDRDigitCount = static_cast<uint8_t>(mLinks[n].IncomingDigits);
  nai.Signaling = mLinks[n].Signaling;
  nai.BearerCapability = r->GetHexDef("DefaultBearerCapability", 0x10);
  nai.HighLayerCompatibility = r->GetHexDef("DefaultHLC", 0x81);
  nai.TimeslotOffsetOption = r->GetIntDef("TimeslotOffsetOption", 0) != 0;
  ISDNInterfaceConfig c = {};
  // One row per timer: key, target field and default. The loop below reads them all by the same
  // rule, so a new timer needs only a row.
  const struct {
    const char* key;
    int32_t* field;
    int32_t def;
  } times[] = {{"Q931t304", &c.T304, 30000},     {"Q931t305", &c.T305, 30000},
               {"Q931t308", &c.T308, 4000},      {"Q931t310", &c.T310, 50000},
               {"Q931t313", &c.T313, 4000},      {"Q931t301", &c.T301, 180000},
               {"Q931t302", &c.T302, 15000},     {"Q931t303", &c.T303, 4000},
               {"SSCTt1", &c.SSCT_T1, 50000},    {"CTt1", &c.CT_T1, 10000},
               {"CTt3", &c.CT_T3, 50000},        {"Q931t309", &c.T309, 90000},
               {"LAPDt200", &c.T200, 1000},      {"LAPDt203", &c.T203, 10000},
               {"LAPDtRejectRecovery", &c.TRejectRecovery, 20000}};
  for (const auto& t : times) {
    // Zero and negative values are replaced by the default, so Q931t303 = 0 still gives 4000 and
    // no timer is left without a duration.
    const int v = r->GetIntDef(t.key, t.def);
    *t.field = v < 1 ? t.def : v;
  }
  c.AlwaysSendChannelId = r->GetBoolDef("AlwaysSendChannelId", true) ? 1 : 0;
  c.AllowTransmissionInTimeoutRecovery = r->GetBoolDef("AllowTransmissionInTimeoutRecovery", false) ? 1 : 0;
  ZISDNManager::GetInstance()->AddNai(nai, c);
}

// Sends one of two layouts, or nothing when the echo canceller is not on the CT-bus and the board
// has 60 channels or fewer.
void ZE1Device::SendEchoConfig() {
  const unsigned char dsp = static_cast<unsigned char>(mSignalingDsp);
  const uint8_t channels = static_cast<uint8_t>(mChannelCount & 0xFF);
  if (IsEchoInCtbus()) {
    const uint8_t m45[7] = {0x45, 0, channels, 3, 0, 2, 60};
    SendRawCommand(dsp, m45, 7);
    const uint8_t m43[4] = {0x43, 0, channels, 1};
    SendRawCommand(dsp, m43, 4);
    // The channels are told about the canceller only if the board has one; the two messages above
    // go out either way.
    if (HasEchoCanceller())
      for (int i = 0; i < mChannelSlots; ++i)
        if (mChannels[i]) mChannels[i]->AddEnabledFeatures(EchoCanceller);
  } else if (mChannelCount > 60) {
    // Only the channels beyond the first 60 are counted: with 90 channels the third byte is 30.
    const uint8_t m45[7] = {0x45, 0xFF, static_cast<uint8_t>((mChannelCount - 60) & 0xFF), 3, 60, 2, 120};
    SendRawCommand(dsp, m45, 7);
  }
}

// Answers zsigInactive for a link the board lacks, so callers need no range check of their own.
int ZE1Device::GetLinkSignaling(int link) {
  if (link < 0 || link >= mLinkCount || link >= kMaxLinks) return zsigInactive;
  return mLinks[link].Signaling;
}

ZSignaling ZE1Device::GetChannelSignaling(int channel) {
  // The VoIP range is tested first, because dividing a VoIP channel's index by kLinkChannels would
  // give a link number that has nothing to do with it.
  if (mVoIPCapable && channel >= mFirstVoIPChannel) return zsigSIP;
  return mConfig.GetSignaling(channel / kLinkChannels);
}

// Each resource setting rules out certain features: 1 and 3 exclude gain control, 4 and 6 pulse
// detection, 2 both. Before SendConfig has stored a value the field is 0 and nothing is excluded.
bool ZE1Device::IsFeatureCapable(int feature) {
  switch (mEnabledResources) {
    case 1:
    case 3:
      return feature != AutoGainControl;
    case 2:
      return feature != AutoGainControl && feature != PulseDetection;
    case 4:
    case 6:
      return feature != PulseDetection;
    default:
      return true;
  }
}

int ZE1Device::SendRawCommand(unsigned char dsp, const void* data, unsigned char size) {
  const uint8_t* m = static_cast<const uint8_t*>(data);
  // Code 0x50 marks the CT-bus messages. The listed board types refuse them with zsNotAvailable
  // before anything is sent.
  if (m && size >= 1 && m[0] == 0x50) {
    if (((mDeviceType == zdtE1Hvx || mDeviceType == zdtFXSHvx) && mDeviceModel != 1) || mDeviceType == zdtE1FXSHvx)
      return zsNotAvailable;
    // mH100 gets the two bytes after the code, and the message still goes on to the DSP below.
    // CheckClockReference later reads its status from the same object.
    if (size >= 3) mH100.SendCommand(m[1], m[2]);
  }
  return ZE1DeviceBase::SendRawCommand(dsp, data, size);
}

void ZE1Device::RealignBuffer(void* data, int bytes, ZAlignMode mode) {
  if (mBridge) mBridge->RealignBuffer(data, bytes, mode);
}

// Returns the length of the message at the start of the block, whether or not it was handled. The
// same bytes come by in the first pass and again in the dispatch pass, so any change made to them
// must be undone before returning.
int ZE1Device::ProcessEvent(int dsp, uint8_t* message, int mode, int left) {
  Q9R_CMD_DEF* def = GetEvtDef(message[0]);
  if (def && def->Scope == zcdFrame) {
    // The length byte itself is not there yet, so no length can be given.
    if (left < 2) return 0;
    if (mode == zdmFirstPass) {
      ZEvtHandler handler =
          reinterpret_cast<ZEvtHandler>(mEvtHandlers ? mEvtHandlers->Get(message[0]) : def->Handler);
      // A frame is its code, a length byte and that many bytes: a length byte of 5 means 7 in all.
      // The handler runs only if the whole frame is in the block, but the full length is returned
      // regardless.
      if (handler && message[1] + 2 <= left) {
        // The handler gets a copy with the DSP number filled in, so the shared definition is not
        // altered.
        Q9R_CMD_DEF local = *def;
        local.DspIndex = static_cast<uint32_t>(dsp);
        handler(this, message, &local);
      }
    }
    return message[1] + 2;
  }
  // Channel events of the signalling DSP count channels from 1, while handlers and the base class
  // expect them from 0. These conditions pick the messages whose byte 1 must be lowered for the
  // call.
  const bool lowered = def && def->Scope == zcdChannel && dsp == mSignalingDsp && left > 1 && def->Length >= 2;
  const bool signalling = lowered && message[0] == kMsgLineSignalling;
  if (signalling && left > 2 && message[2] < kFirstMfcValue) {
    // Line states become events in the first pass, so the pulse timing
    // does not wait for the dispatch pass; the dispatch pass skips them.
    // MFC signals (the R2 digits) keep their place after the seizure in
    // the dispatch pass. The event monitor sees neither.
    const int length = static_cast<int>(def->Length);
    const int channel = message[1] - 1;
    if (mode == zdmFirstPass && length <= left) {
      ZEvtHandler handler =
          reinterpret_cast<ZEvtHandler>(mEvtHandlers ? mEvtHandlers->Get(message[0]) : def->Handler);
      ZChannel* target = channel >= 0 && channel < mChannelCount ? GetChannel(channel) : nullptr;
      if (handler && target) {
        // Lowered for the handler and restored straight after. Otherwise the dispatch pass, which
        // reads the same byte, would see the wrong channel.
        --message[1];
        Q9R_EVENT* event = handler(target, message, def);
        ++message[1];
        // The event belongs to this method until PutEvent takes it. With no monitor, or one that
        // is stopping, it must be deleted here or it would leak.
        if (event && Monitor && !Monitor->IsStopping())
          PutEvent(channel, event);
        else if (event)
          DeleteEvent(event);
      }
    } else if (mode == zdmDispatch && Monitor) {
      // No event is made in this pass; it only reports why the first pass made none.
      if (length > left)
        Monitor->Warning(mDeviceIndex, dsp, "Event %02X cut short by the end of its block", message[0]);
      else if (channel < 0 || channel >= mChannelCount)
        Monitor->Warning("Reception of event %02X in an invalid channel %d. Dev=%d", message[0], channel & 0xFF,
                         mDeviceIndex);
    }
    return length;
  }
  if (lowered) --message[1];
  const int length = ZE1DeviceBase::ProcessEvent(dsp, message, mode, left);
  if (lowered) ++message[1];
  // Runs once per message, in the dispatch pass, after byte 1 is restored, so the callback sees
  // channels counted from 1 as the DSP sent them.
  if (mode == zdmDispatch && dsp == mSignalingDsp && def && !signalling && Monitor) {
    if (ZEventMonitorCallback cb = Monitor->GetEventMonitorCallback()) {
      int n = static_cast<int>(def->Length);
      if (n > left) n = left;
      if (n > static_cast<int>(sizeof mMonitorBuffer) - 1) n = static_cast<int>(sizeof mMonitorBuffer) - 1;
      // Byte 0 carries the defined length even when fewer bytes were copied because the block or
      // the buffer was shorter.
      mMonitorBuffer[0] = static_cast<uint8_t>(def->Length);
      memcpy(mMonitorBuffer + 1, message, n > 0 ? static_cast<size_t>(n) : 0);
      cb(mMonitorBuffer, mDeviceIndex);
    }
  }
  return length;
}

// ---------------------------------------------------------------- links

Q9R_EVENT* ZE1Device::LinkEvent(int code, int n, bool up) {
  const char* name = up ? "EvtLinkActivateInd" : "EvtLinkDeactivateInd";
  // A message naming a link the board does not have is logged and dropped before any state is
  // touched.
  if (n >= mLinkCount) {
    DevWarning("%s at link %d", name, n);
    return nullptr;
  }
  const int status = GetIntfStatusByte(n);
  Q9R_EVENT* event = MakeEvent(code, status, 0);
  event->ObjectKind = zeokDevice;
  int object = n;
  int link = n;
  // On a zdtPR board both the event and the HDLC manager use object 0, and the real number travels
  // in ObjectInfo: link 1 gives object 0 with info 1.
  if (mDeviceType == zdtPR) {
    event->ObjectInfo = n;
    object = 0;
    link = 0;
  }
  if (Monitor && !Monitor->IsStopping())
    PutEvent(object, event);
  else
    DeleteEvent(event);
  if (up)
    ZHDLCManager::LinkActivateInd(this, link);
  else
    ZHDLCManager::LinkDeactivateInd(this, link);
  char text[64];
  if (up)
    snprintf(text, sizeof text, "[E701%02X] - EV_PHYSICAL_LINK_UP: Link is up", link);
  else
    snprintf(text, sizeof text, "[E801%02X] - EV_PHYSICAL_LINK_DOWN: Link is down", link);
  if (Monitor) Monitor->AddToLinkLog(mDeviceIndex, link, text);
  // The event has already been queued or deleted above, so returning it would let the dispatcher
  // use it a second time.
  return nullptr;
}

Q9R_EVENT* ZE1Device::EvtLinkActivateInd(void* device, unsigned char* message, Q9R_CMD_DEF*) {
  return static_cast<ZE1Device*>(device)->LinkEvent(kEvPhysicalLinkUp, message[2], true);
}

Q9R_EVENT* ZE1Device::EvtLinkDeactivateInd(void* device, unsigned char* message, Q9R_CMD_DEF*) {
  return static_cast<ZE1Device*>(device)->LinkEvent(kEvPhysicalLinkDown, message[2], false);
}

// Fills the link status and one line state per timeslot. R2 digital links take the states from the
// interface's status bytes, and the others ask their channel objects.
bool ZE1Device::GetLinkStatus(int n, Q9R_LINK_STATUS* status) {
  if (n < 0 || n >= GetLinkCount()) {
    DevWarning("GetLinkStatus( %d ), LinkCount=%d", n, GetLinkCount());
    return false;
  }
  if (!status) return false;
  if (ZBaseInterface* a = GetIntf(0)) a->RequestUpdate();
  status->Status = GetIntfStatusByte(n);
  // The status block starts with two link bytes, followed by kLinkChannels bytes per link, so link
  // 0's channels begin at byte 2 and link 1's at 2 + kLinkChannels.
  const int base = 2 + kLinkChannels * n;
  if (n < kMaxLinks && !mLinks[n].LocalRingBack) {
    for (int i = 0; i < kLinkChannels; ++i) status->LineState[i] = GetIntfStatusByte(base + i);
    return true;
  }
  // Slots without a channel object keep a space. If a channel throws, the states read so far stay
  // and the rest remain spaces, yet the call still succeeds.
  memset(status->LineState, ' ', sizeof status->LineState);
  try {
    for (int i = 0; i < kLinkChannels && kLinkChannels * n + i < mChannelCount; ++i) {
      ZChannel* c = GetChannel(kLinkChannels * n + i);
      if (!c) continue;
      Q9R_CHANNEL_STATUS cs;
      memset(&cs, 0, sizeof cs);
      c->GetStatus(&cs);
      status->LineState[i] = static_cast<uint8_t>(cs.AddInfo & 0xFF);
    }
  } catch (ZBaseException* e) {
    delete e;
  }
  return true;
}

bool ZE1Device::GetLinkConfig(int n, Q9R_LINK_CONFIG* config) {
  // Bounded by the size of mLinks, not by the board's link count, so an absent link returns its
  // record as it stands.
  if (n < 0 || n >= kMaxLinks || !config) return false;
  const ZLink& l = mLinks[n];
  config->Signaling = l.Signaling;
  config->IncomingDigits = l.IncomingDigits;
  config->CallerIdPosition = l.CallerIdPosition;
  config->LinkChannels = l.LinkChannels;
  config->ClockReference = l.ClockReference;
  memcpy(config->LinkText, l.LinkText, sizeof config->LinkText);
  return true;
}

// Each counter is consistent by itself, but a report arriving during the copy can leave the set
// part old and part new.
bool ZE1Device::GetLinkErrorCounters(int n, Q9R_LINK_ERROR_COUNTERS* counters) {
  if (n < 0 || n >= kMaxLinks || !counters) return false;
  // Stored by the dispatch thread: each counter is read whole.
  for (int k = 0; k < kLinkCounterCount; ++k)
    counters->Counter[k] = __atomic_load_n(&mLinks[n].ErrorCounters[k], __ATOMIC_RELAXED);
  return true;
}

void ZE1Device::SendLinkConfig(int n) {
  if (n < 0 || n >= GetLinkCount()) {
    DevWarning("Link configuration send request: %d, LinkCount=%d", n, GetLinkCount());
    return;
  }
  // Only 0 and 1 match link values of ZE1ConfigType. A 2 would be cast to zectCommon and send
  // something else.
  if (n > 1) return;
  // A temporary object reads the board file again, so changes made to the file since start-up
  // reach the link while mConfig's readers stay as they were. It may go before the delayed CRC4
  // message, whose context is a plain value.
  ZE1Config config;
  config.Load(this, static_cast<ZE1ConfigType>(n));
  config.Send(this, static_cast<ZE1ConfigType>(n));
}

// Without wait, zsSuccess means only that the request was issued. With wait, the flag is polled up
// to 20 times, one delay apart, until EvtErrorCounters clears it.
int ZE1Device::AskForErrorCounters(int n, bool wait) {
  const uint8_t m[2] = {0x2F, static_cast<uint8_t>(n)};
  SendRawCommand(static_cast<unsigned char>(mSignalingDsp), m, 2);
  mCountersRequested.store(true);
  if (!wait) return zsSuccess;
  for (int i = 0; i < 20; ++i) {
    ZHostSystem::Delay(1);
    if (!mCountersRequested.load()) return zsSuccess;
  }
  DevWarning("%s", "Timeout requesting error counters!");
  return zsTimeOut;
}

int ZE1Device::ClearErrorCounters(int n) {
  const uint8_t m[2] = {0x2E, static_cast<uint8_t>(n)};
  const int result = SendRawCommand(static_cast<unsigned char>(mSignalingDsp), m, 2);
  // Asks for a fresh report so the stored counters follow the cleared ones; the value returned is
  // that of the clear command alone.
  AskForErrorCounters(n, false);
  return result;
}

Q9R_EVENT* ZE1Device::EvtErrorCounters(void* device, unsigned char* message, Q9R_CMD_DEF*) {
  ZE1Device* d = static_cast<ZE1Device*>(device);
  const int n = message[1];
  // The report of a link the board does not have changes nothing.
  if (n >= d->mLinkCount || n >= kMaxLinks) {
    d->DevWarning("EvtErrorCounters at link %d", n);
    return nullptr;
  }
  int counters[kLinkCounterCount];
  // Each counter is two bytes, high byte first, starting at byte 2: 0x01 0x2C gives 256 + 44 =
  // 300.
  for (int k = 0; k < kLinkCounterCount; ++k) counters[k] = 256 * message[2 + 2 * k] + message[3 + 2 * k];
  // Runs before the store, while the link record still holds the previous counters.
  ZLinkMonitor::AnalyzeWithActive(counters, d->mLinks[n]);
  for (int k = 0; k < kLinkCounterCount; ++k)
    __atomic_store_n(&d->mLinks[n].ErrorCounters[k], counters[k], __ATOMIC_RELAXED);
  // Cleared last, so a thread waiting in AskForErrorCounters finds the new counters in place when
  // it sees the flag drop.
  d->mCountersRequested.store(false);
  return nullptr;
}

// Works out the clock source from the H.100 status. Value[0] = 1 means Value[3] decides, so 1 with
// 8 is link 0's line clock; otherwise Value[8] tells bus clock A from B, and unlisted values
// become zcrUnknown.
void ZE1Device::CheckClockReference() {
  Q9R_H100_STATUS s;
  mH100.GetH100Status(&s);
  // Value[0] = S0 bits 6-7, Value[3] = S0 bits 0-3, Value[8] = S1 bits 0-2.
  int reference = zcrUnknown;
  if (s.Value[0] == 1) {
    switch (s.Value[3]) {
      case 0:
        reference = zcrFreeRun;
        break;
      case 1:
        reference = zcrHoldover;
        break;
      case 7:
        reference = zcrBusSyncNetRef;
        break;
      case 8:
        reference = zcrLineSyncLink0;
        break;
      case 9:
        reference = zcrLineSyncLink1;
        break;
      default:
        reference = zcrUnknown;
        break;
    }
  } else {
    reference = s.Value[8] == 0 ? zcrBusSyncClockA : s.Value[8] == 1 ? zcrBusSyncClockB : zcrUnknown;
  }
  // Hardware events can repeat without a change of source, so only a change is stored and logged.
  if (reference == mClockReference.load()) return;
  mClockReference.store(reference);
  if (Monitor) Monitor->GetClockMonitor()->LogClockRef(mDeviceIndex, static_cast<ZE1ClockReference>(reference));
}

Q9R_EVENT* ZE1Device::EvtHardwareFail(void* device, unsigned char* message, Q9R_CMD_DEF* def) {
  ZE1Device* d = static_cast<ZE1Device*>(device);
  const int unit = message[1], info = message[2];
  // Units 0 to 7 and 0xFE concern the clocks: they are logged, and the reference is read again
  // because the board may have switched source.
  if (unit <= 7 || unit == 0xFE) {
    if (Monitor) Monitor->GetClockMonitor()->LogEvent(d->mDeviceIndex, message);
    d->CheckClockReference();
  } else if (unit == 0xFC) {
    // Set before the monitor test, so the failure is recorded even when there is nobody to log it.
    d->mEchoConfig = zeccFail;
    if (!Monitor) return nullptr;
    Monitor->AddToEchoLog(d, "Echo canceller error [E3%02X%02X]", unit, info);
    const char* second = nullptr;
    // The high half of the info byte picks the advice: 0x23 is treated as 0x20, the second
    // canceller. Other values leave just the first log line.
    switch (info & 0xF0) {
      case 0x10:
        second = d->mDeviceType == zdtE1Hvx || d->mDeviceType == zdtFXSHvx
                     ? "Echo canceller fail."
                     : "Echo canceller 1 fail. Remove the board near PCI connector.";
        break;
      case 0x20:
        second = "Echo canceller 2 fail. Remove the board near H100 bus.";
        break;
      case 0x30:
        second = "All banks echo canceller fail.";
        break;
      case 0x80:
        second = "Change echo canceller's slot.";
        break;
      case 0x90:
        second = "Echo canceller 1 fail. Remove the board ner PCI connector and exchange with the second board";
        break;
      default:
        break;
    }
    if (second) Monitor->AddToEchoLog(d, "%s", second);
  } else if (Monitor) {
    Monitor->GetLogger()->Warning("Hardware error. Dev: %d Intf %d Info: %02X|%02X", d->mDeviceIndex,
                                  def ? static_cast<int>(def->DspIndex) : d->mSignalingDsp, unit, info);
  }
  return nullptr;
}

Q9R_EVENT* ZE1Device::EvtReferenceFail(void* device, unsigned char* message, Q9R_CMD_DEF*) {
  ZE1Device* d = static_cast<ZE1Device*>(device);
  if (Monitor) Monitor->GetClockMonitor()->LogEvent(d->mDeviceIndex, message);
  d->CheckClockReference();
  return nullptr;
}

// Resets the link, sends its configuration again and then restarts its signalling. A failed reset
// command returns at once, so nothing is sent to a link that was not reset.
int ZE1Device::CmdResetLink(void* device, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZE1Device* d = static_cast<ZE1Device*>(device);
  const int n = command->Object;
  if (n < 0 || n >= d->GetLinkCount()) return zsInvalidParams;
  const uint8_t m[2] = {0x24, static_cast<uint8_t>(n)};
  const int result = d->SendRawCommand(static_cast<unsigned char>(d->mSignalingDsp), m, 2);
  if (result != zsSuccess) return result;
  d->SendLinkConfig(n);
  const int s = n < kMaxLinks ? d->mLinks[n].Signaling : zsigInactive;
  if (IsIsdn(s)) {
    if (ZISDNManager* m = ZISDNManager::Existing()) {
      // The ISDN side is told that the link went down before activation is requested, so it starts
      // again from a released state.
      ZISDNManager::LinkDeactivateInd(d, n);
      m->LinkActivateRequest(m->GetNaiIndexFromDeviceNai(d->GetDeviceIndex(), n, true));
    }
  } else if (s == zsigLineSide || s == zsigCAS_EL7 || s == zsigE1LC) {
    // The channel count bounds the loop because GetChannel throws for an index past it.
    for (int c = kLinkChannels * n; c < kLinkChannels * n + kLinkChannels && c < d->mChannelCount; ++c)
      if (ZChannel* channel = d->GetChannel(c)) channel->ResetSignal();
  }
  return zsSuccess;
}

int ZE1Device::CmdClearLinkErrorCounter(void* device, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZE1Device* d = static_cast<ZE1Device*>(device);
  const int n = command->Object;
  if (n < 0 || n >= d->GetLinkCount()) return zsInvalidParams;
  return d->ClearErrorCounters(n);
}

int ZE1Device::CmdSetupH100(void*, Q9R_COMMAND*, Q9R_CMD_DEF*) { return zsFail; }
