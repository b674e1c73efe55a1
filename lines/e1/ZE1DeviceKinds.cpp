/*
 * Maps the command and event codes of the E1 family to their handlers, creates the device class
 * for each registered kind, and sets up the multi-link, Hvx, Hvx with FXS and passive-record
 * boards. Two master tables hold the full code lists, and each class is described by what is taken
 * away from them; Attach and the code queries share that one test. A board class picks its set in
 * InitializeCallbacks and fixes its link and channel counts in SetBridge, before the base class
 * takes the bridge. RegisterE1DeviceKinds also binds the identification functions; until they are
 * bound, boards that read their link count get zero links.
 */
#include "ZE1DeviceKinds.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "ZAudioManager.h"
#include "ZCASChannel.h"
#include "ZChannel.h"
#include "ZE1Channel.h"
#include "ZE1IPDevices.h"
#include "ZFXSDevice.h"
#include "ZMixer.h"
#include "ZMixerChannel.h"
#include "ZR2Channel.h"
#include "ZVoIPChannel.h"
#include "ZHDLCManager.h"
#include "ZISDNChannel.h"
#include "ZISDNManager.h"
#include "ZDeviceKinds.h"
#include "ZDynamicLibrary.h"
#include "Q9RGlobals.h"
#include "ZException.h"
#include "ZHostSystem.h"
#include "ZMonitor.h"

namespace {

// ---------------------------------------------------------------- handlers

// The E1 family's handler column: every command code the multi-link board
// attaches (93) and every event code (70).
const int kE1Commands[] = {
    // mixer part
    4, 48, 49, 50, 51, 52, 53, 55, 56, 57, 58, 59, 60, 64, 65, 80, 81, 82, 83, 84, 85, 96, 97, 98, 99, 100, 101,
    102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 116, 117, 120, 121, 122, 123, 127, 160, 161,
    162, 163, 209, 210,
    // E1 part
    1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 30, 31, 35, 43, 54, 115, 128,
    129, 130, 131, 144, 145, 146, 147, 241, 242, 245, 246};
const int kE1Events[] = {204, 206, 129, 130, 131, 132, 133, 134, 135, 145, 146, 147, 148, 149, 150, 151, 152,
                         153, 154, 155, 156, 157, 158, 159, 160, 161, 162, 163, 164, 165, 166, 167, 168, 169,
                         170, 171, 172, 173, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189,
                         190, 191, 193, 196, 197, 201, 207, 208, 212, 213, 227, 228, 229, 230, 231, 232, 233,
                         240, 241};
// A code added to or dropped from a master table stops the build here until the count is changed
// too. The two lengths also have to differ, since Filter keeps one buffer per table length.
static_assert(sizeof kE1Commands / sizeof kE1Commands[0] == 93, "E1 command handler column");
static_assert(sizeof kE1Events / sizeof kE1Events[0] == 70, "E1 event handler column");

// Codes the Hvx boards and the passive-record board leave without handler.
const int kHvxNoCommands[] = {23, 35, 98, 99, 100, 101, 102, 103, 104, 105, 106, 107, 115, 116, 117, 123, 127,
                              144, 145, 146, 147, 210};
// 57 of the 93 command codes, which leaves 36 on the passive-record board. Code 59 must stay out
// of this list, because ZE1PRDevice::SendConfig uses its definition.
const int kPRNoCommands[] = {1,   2,   4,   5,   6,   8,   9,   12,  13,  14,  15,  16,  17,  18,  19,
                             20,  21,  22,  23,  24,  30,  31,  35,  43,  54,  57,  58,  80,  81,  82,
                             83,  84,  85,  96,  97,  98,  100, 101, 102, 104, 106, 116, 117, 120, 121,
                             122, 123, 128, 129, 130, 131, 161, 162, 209, 210, 245, 246};
// These 32 codes are exactly the ones EventHandler gives to ZR2Channel, so 38 of the 70 events
// remain. A new ZR2Channel event needs an entry here as well if this board is to go without it.
const int kPRNoEvents[] = {132, 145, 146, 147, 148, 149, 150, 151, 152, 153, 154, 155, 156, 157, 158, 159,
                           173, 177, 178, 179, 180, 181, 182, 183, 184, 185, 186, 187, 188, 189, 190, 191};

// The VoIP boards attach the E1 family's commands but 163, less these.
const int kFaxCommands[] = {80, 81, 82, 83, 84, 85};
// Applied on top of kFaxCommands and code 163: 93 - 1 - 6 - 11 leaves 75 commands.
const int kIPSXNoCommands[] = {98, 99, 100, 101, 104, 105, 106, 107, 116, 117, 127};
// The fax commands are not taken away for this class, so 93 - 1 - 9 leaves 83 commands.
const int kGWIPNoCommands[] = {22, 24, 31, 52, 53, 54, 64, 65, 127};

// Taking the array by reference lets the compiler deduce its length, so a list can grow without a
// separate count. A plain pointer does not compile here.
template <size_t N>
bool Contains(const int (&list)[N], int code) {
  for (int c : list)
    if (c == code) return true;
  return false;
}

// The handler of a command code; null while its class is not built.
ZCmdHandler CommandHandler(int code) {
  // The audio manager is asked first, so a handler it returns wins over the switch below. Codes
  // that the switch lacks, such as 98, get a handler only from here.
  if (ZCmdHandler audio = ZAudioManager::HandlerOf(code)) return audio;
  // Cases are grouped by handler class, not by number. Several codes can share one handler, as 59
  // and 60 do; the code travels in the Q9R_COMMAND, so the handler can still tell them apart.
  switch (code) {
    case 1:
      return ZChannel::CmdSeize;
    case 2:
      return ZChannel::CmdSyncSeize;
    case 4:
      return ZChannel::CmdDialDtmf;
    case 20:
    case 21:
      return ZE1Channel::CmdSendFail;
    case 22:
      return ZE1Channel::CmdEndOfNumber;
    case 131:
      return ZE1Channel::CmdDialMfc;
    case 48:
    case 49:
      return ZMixerChannel::CmdDtmfSuppression;
    case 50:
    case 51:
      return ZMixerChannel::CmdAudioEvents;
    case 52:
    case 53:
      return ZMixerChannel::CmdCallProgress;
    case 54:
      return ZMixerChannel::CmdFlash;
    case 55:
    case 56:
      return ZMixerChannel::CmdPulseDetection;
    case 57:
    case 58:
      return ZMixerChannel::CmdEchoCanceller;
    case 59:
    case 60:
      return ZMixerChannel::CmdAutoGainControl;
    case 64:
    case 65:
      return ZMixerChannel::CmdCallAnswerInfo;
    case 80:
      return ZMixerChannel::CmdStartFaxTx;
    case 81:
      return ZMixerChannel::CmdCancelFaxTx;
    case 82:
      return ZMixerChannel::CmdAddFaxFile;
    case 83:
      return ZMixerChannel::CmdAddFaxPageBreak;
    case 84:
      return ZMixerChannel::CmdStartFaxRx;
    case 85:
      return ZMixerChannel::CmdCancelFaxRx;
    case 96:
    case 115:
      return ZMixer::CmdMixer;
    case 97:
      return ZMixer::CmdClearMixer;
    case 108:
    case 109:
      return ZMixer::CmdVolume;
    case 123:
      return ZMixer::CmdSendBeep;
    case 160:
      return ZMixer::CmdSetVolume;
    case 161:
    case 162:
      return ZMixerChannel::CmdCadence;
    case 163:
      return ZMixerChannel::CmdSetInputMode;
    case 5:
      return ZChannel::CmdDisconnect;
    case 6:
      return ZChannel::CmdConnect;
    case 7:
      return ZChannel::CmdPreConnect;
    case 10:
      return ZChannel::CmdSetForwardChannel;
    case 12:
      return ZChannel::CmdDoubleAnswer;
    case 13:
      return ZChannel::CmdMakeCall;
    case 14:
      return ZChannel::CmdRingBack;
    case 16:
    case 17:
    case 18:
    case 19:
      return ZChannel::CmdLock;
    case 8:
    case 9:
      return ZCASChannel::CmdSendSignalization;
    case 11:
      return ZCASChannel::CmdSetMfcDetection;
    case 23:
      return ZChannel::CmdSendSipData;
    case 35:
      return ZVoIPChannel::CmdVoIPSeize;
    case 128:
    case 129:
      return ZR2Channel::CmdSendLineCond;
    case 130:
      return ZR2Channel::CmdSetCallerCategory;
    case 144:
    case 145:
      return ZH100::CmdCtbus;
    case 146:
      return ZH100::CmdCtbusRange;
    case 147:
      return ZE1Device::CmdSetupH100;
    case 209:
      return ZChannel::CmdSendDtmf;
    case 241:
      return ZE1Device::CmdResetLink;
    case 15:
    case 43:
      return ZISDNChannel::CmdUserInformation;
    case 30:
      return ZISDNChannel::CmdSendSubaddresses;
    case 24:
      return ZISDNChannel::CmdSingleStepTransfer;
    case 31:
      return ZISDNChannel::CmdCallTransfer;
    case 245:
      return ZISDNManager::CmdDisableLink;
    case 246:
      return ZISDNManager::CmdEnableLink;
    case 242:
      return ZE1Device::CmdClearLinkErrorCounter;
    default:
      return nullptr;
  }
}

// Gives null for a code without a handler, as CommandHandler does. It does not look at the device
// class; that choice is made in Attached alone.
ZEvtHandler EventHandler(int code) {
  switch (code) {
    case 204:
      return ZMixer::EvtEndOfBeep;
    case 206:
      return ZMixerDevice::EvtBufferUnderrun;
    case 129:
      return ZChannel::EvtSeizure;
    case 130:
    case 166:
    case 170:
    case 171:
    case 172:
      return ZChannel::EvtSeizeResult;
    case 131:
      return ZChannel::EvtConnect;
    case 132:
      return ZR2Channel::EvtConnAuth;
    case 133:
    case 168:
      return ZChannel::EvtFirmwareMapped;
    case 135:
      return ZCASChannel::EvtSignalization;
    case 173:
      return ZR2Channel::EvtTermRemIndisponivel;
    case 134:
      return ZChannel::EvtSeizureStart;
    case 160:
      return ZChannel::EvtRelease;
    case 161:
    case 162:
    case 163:
    case 164:
    case 165:
    case 167:
      return ZChannel::EvtFail;
    case 169:
      return ZChannel::EvtDisconnect;
    case 193:
      return ZDevice::EvtInvalidCommand;
    case 196:
      return ZChannel::EvtDtmfDetected;
    case 197:
      return ZChannel::EvtDtmfSendFinish;
    case 201:
      return ZChannel::EvtPulseDetected;
    case 207:
      return ZDevice::EvtProcOverload;
    case 208:
      return ZDevice::EvtBufferOverflow;
    case 212:
      return ZE1Device::EvtErrorCounters;
    case 213:
      return ZDevice::EvtStatusEcho;
    case 227:
      return ZE1Device::EvtHardwareFail;
    case 228:
      return ZE1Device::EvtReferenceFail;
    case 229:
      return ZHDLCManager::EvtDataConf;
    case 230:
      return ZHDLCManager::EvtDataInd;
    case 233:
      return ZHDLCManager::EvtErrorInd;
    case 231:
      return ZE1Device::EvtLinkActivateInd;
    case 232:
      return ZE1Device::EvtLinkDeactivateInd;
    case 240:
      return ZDevice::EvtPutWord;
    case 241:
      return ZDevice::EvtPutChar;
    default:
      // Two runs of fifteen codes each, 145 to 159 and 177 to 191, are matched by range. An
      // explicit case above takes precedence, so a single code can be given its own handler
      // without splitting the range. Code 173 lies outside both runs and has its own case.
      if (code >= 145 && code <= 159) return ZR2Channel::EvtTermRemDisponivel;
      if (code >= 177 && code <= 191) return ZR2Channel::EvtTermRemIndisponivel;
      return nullptr;
  }
}

// Tells whether a class gets a code of the master tables. The first test relies on the order of
// the enum: zhsE1GW and the values above it are the VoIP sets, so a new set that is not one of
// them must be numbered below zhsE1GW or be handled before this test. A class with no rule of its
// own, such as zhsE1, gets every code.
bool Attached(int deviceClass, bool command, int code) {
  if (deviceClass >= ZE1HandlerSets::zhsE1GW) {
    // The VoIP sets keep all 70 events, except that zhsIPSX goes without 173 and so has 69.
    if (!command) return !(deviceClass == ZE1HandlerSets::zhsIPSX && code == 173);
    // Removed before the switch, so it holds for all four VoIP sets. zhsE1GW, which falls to the
    // default, therefore has 92 commands.
    if (code == 163) return false;
    switch (deviceClass) {
      case ZE1HandlerSets::zhsE1IP:
        return !Contains(kFaxCommands, code);
      case ZE1HandlerSets::zhsIPSX:
        return !Contains(kFaxCommands, code) && !Contains(kIPSXNoCommands, code);
      case ZE1HandlerSets::zhsGWIP:
        return !Contains(kGWIPNoCommands, code);
      default:
        return true;
    }
  }
  // The Hvx set loses 22 commands, which leaves 71, and keeps all events.
  if (deviceClass == ZE1HandlerSets::zhsHvx) return !command || !Contains(kHvxNoCommands, code);
  if (deviceClass == ZE1HandlerSets::zhsPR) return command ? !Contains(kPRNoCommands, code) : !Contains(kPRNoEvents, code);
  return true;
}

// Copies the codes a class gets, in table order, and stores their number through count, which must
// not be null. Codes whose handler is null are listed too, since only Attached is asked.
template <size_t N>
const int* Filter(const int (&all)[N], int deviceClass, bool command, int* count) {
  // One buffer per thread and per table length: 93 entries for commands, 70 for events. The
  // returned pointer therefore stays valid after the function ends, but the next call for the same
  // table on the same thread overwrites the contents, whatever class it asks for. A caller that
  // compares two classes has to copy the first list. No overflow is possible, as at most N codes
  // pass.
  static thread_local int out[N];
  int n = 0;
  for (int code : all)
    if (Attached(deviceClass, command, code)) out[n++] = code;
  *count = n;
  return out;
}

// ---------------------------------------------------------------- factories

ZDevice* MakeE1(const ZDeviceKindArgs&) { return new ZnE1Device(); }
ZDevice* MakePR(const ZDeviceKindArgs&) { return new ZE1PRDevice(); }
ZDevice* MakeE1FXSHvx(const ZDeviceKindArgs&) { return new ZE1FXSHvxDevice(); }
// One registered kind leads to two classes. The choice is made from the board's identification
// image and its configuration file, before any device object exists, which is why the check is
// static.
ZDevice* MakeHvx(const ZDeviceKindArgs& args) {
  if (ZE1HvxDevice::CheckFor2E1IPSX(args.image, args.layout)) return new ZE1IPSXDevice();
  return new ZE1HvxDevice();
}
ZDevice* MakeE1GW(const ZDeviceKindArgs&) { return new ZE1GWDevice(); }
ZDevice* MakeE1IP(const ZDeviceKindArgs&) { return new ZE1IPDevice(); }
ZDevice* MakeGWIP(const ZDeviceKindArgs&) { return new ZGWIPDevice(); }

}  // namespace

const int* ZE1HandlerSets::CommandCodes(int deviceClass, int* count) {
  return Filter(kE1Commands, deviceClass, true, count);
}

const int* ZE1HandlerSets::EventCodes(int deviceClass, int* count) {
  return Filter(kE1Events, deviceClass, false, count);
}

ZCmdHandler ZE1HandlerSets::CommandHandlerOf(int code) { return CommandHandler(code); }

ZEvtHandler ZE1HandlerSets::EventHandlerOf(int code) { return EventHandler(code); }

// Walks both master tables and defines each code the class gets. The handler may be null, and
// InitCmdDef or InitEvtDef is still called for it, so being attached does not mean that a handler
// exists.
void ZE1HandlerSets::Attach(ZDevice* device, int deviceClass) {
  for (int code : kE1Commands)
    if (Attached(deviceClass, true, code)) device->InitCmdDef(code, CommandHandler(code));
  for (int code : kE1Events)
    if (Attached(deviceClass, false, code)) device->InitEvtDef(code, EventHandler(code));
}

void RegisterE1DeviceKinds() {
  // The identification library bound by the start reads link and channel
  // counts from each board's identification image.
  if (ZVALib* lib = Q9R::IdentificationLib) {
    // The first three members have no default value, so each must be assigned before the structure
    // is passed on. The casts switch off type checking: the signatures written here have to match
    // the library's functions, or the calls through them are undefined.
    ZE1VpdFunctions f;
    f.GetSerial = reinterpret_cast<int (*)(int, const uint8_t*)>(lib->zva2GetSerial);
    f.GetChannelCount = reinterpret_cast<int (*)(int, const uint8_t*, int)>(lib->zva2GetChannelCount);
    f.GetLinkCount = reinterpret_cast<int (*)(int, const uint8_t*)>(lib->zva2GetLinkCount);
    f.GetResources = reinterpret_cast<int (*)(int, const uint8_t*)>(lib->zva2GetResources);
    ZE1Device::SetVpdFunctions(f);
  }
  // ZE1IPSXDevice has no line of its own here; it is reached through zdtE1Hvx and MakeHvx.
  ZDeviceKinds::Register(0, zdtE1, MakeE1);
  ZDeviceKinds::Register(0, zdtPR, MakePR);
  ZDeviceKinds::Register(0, zdtE1Hvx, MakeHvx);
  ZDeviceKinds::Register(0, zdtE1FXSHvx, MakeE1FXSHvx);
  ZDeviceKinds::Register(0, zdtE1GW, MakeE1GW);
  ZDeviceKinds::Register(0, zdtE1IP, MakeE1IP);
  ZDeviceKinds::Register(0, zdtGWIP, MakeGWIP);
}

// ---------------------------------------------------------------- ZnE1Device

ZnE1Device::ZnE1Device() : mAdditionalVoIP(false) { SetDeviceType(zdtE1); }

ZnE1Device::~ZnE1Device() {}

void ZnE1Device::InitializeCallbacks() { ZE1HandlerSets::Attach(this, ZE1HandlerSets::zhsE1); }

// This name and the one from GetDspBFileName follow the same flag and must change together. The
// flag is settled in TakeBoard, so before SetBridge both give the names without additional VoIP.
const char* ZnE1Device::GetDeviceFileName() { return mAdditionalVoIP ? "z2e1475v.dat" : "z2e1475.dat"; }

const char* ZnE1Device::GetDspBFileName() { return mAdditionalVoIP ? "z2e147v4.zfw" : "z2e1475b.zfw"; }

// Either pointer may be null. The last index is inclusive, so a board with no channels gives 0 and
// -1, an empty range. Additional VoIP channels are part of mChannelCount and so of the range.
void ZnE1Device::GetStreamMapping(int* first, int* last) {
  if (first) *first = 0;
  if (last) *last = mChannelCount - 1;
}

// Needs a non-null bridge, which is asked for the serial number. It must run before the base class
// takes the bridge, as SetBridge does, so that the counts are already in place.
void ZnE1Device::TakeBoard(ZBridge* bridge) {
  const ZE1VpdFunctions& vpd = Vpd();
  mLinkCount = vpd.GetLinkCount && mIdImage ? vpd.GetLinkCount(mIdLayout, mIdImage) : 0;
  // mLinks has kMaxLinks entries, so a larger count from the identification record would index
  // past it. A negative result is treated as no links.
  if (mLinkCount > kMaxLinks) mLinkCount = kMaxLinks;
  if (mLinkCount < 0) mLinkCount = 0;
  mChannelCount = kLinkChannels * mLinkCount;
  snprintf(mName, sizeof mName, "%u",
           static_cast<unsigned>(bridge->GetSerialNumber(static_cast<ZVPD_Device_Type>(mIdLayout), mIdImage)));
  mAdditionalVoIP = false;
  if (mLinkCount > 1) {
    mVoIPConfig.Load(this, zectAll);
    mAdditionalVoIP = mVoIPConfig.GetZ2E1AdditionalVoIP(this);
    // Only a board with exactly two links gains the four channels. They follow the link channels:
    // the first VoIP index is the old channel count, 2 * kLinkChannels, and the last is that plus
    // 3. mFirstVoIPChannel must be stored before the count is raised.
    if (mAdditionalVoIP && mLinkCount == 2) {
      mFirstVoIPChannel = mChannelCount;
      mChannelCount += 4;
      mVoIPCapable = true;
      mVoIPChannelCount = 4;
    }
  }
  mBaseChannelCount = mChannelCount;
  mH100ChannelCount = mChannelCount + mVoIPChannelCount;
}

void ZnE1Device::SetBridge(ZBridge* bridge) {
  TakeBoard(bridge);
  ZE1Device::SetBridge(bridge);
}

// ---------------------------------------------------------------- ZE1HvxDevice

ZE1HvxDevice::ZE1HvxDevice() { SetDeviceType(zdtE1Hvx); }

// ZE1FXSHvxDevice does not override this, so it runs with the Hvx set as well.
void ZE1HvxDevice::InitializeCallbacks() { ZE1HandlerSets::Attach(this, ZE1HandlerSets::zhsHvx); }

const char* ZE1HvxDevice::GetDeviceFileName() { return "z2e1hvx.dat"; }

// The two values are set after the base call because TakeBoard, which runs inside it, writes
// mBaseChannelCount and would undo the zero.
void ZE1HvxDevice::SetBridge(ZBridge* bridge) {
  ZnE1Device::SetBridge(bridge);
  mMixerCapacity = 3;
  mBaseChannelCount = 0;
}

const char* ZE1HvxDevice::GetDspAFileName() {
  return mDeviceModel == 1 ? "z2e1475aE85-60-BR.zfw" : "z2e1475aS85-60-BR.zfw";
}

// GetDspAFileName is virtual, so a derived class changes the image without overriding this method.
// The corrected FPGA steps need both the plain Hvx type and model 1; ZE1FXSHvxDevice sets another
// type in its constructor and so gets the standard steps for any model.
void ZE1HvxDevice::SendFirmware() { SendHvxFirmware(GetDspAFileName(), mDeviceType == zdtE1Hvx && mDeviceModel == 1); }

// Answers false when there is no image, when the serial function is not bound, or when the file
// cannot be opened, so MakeHvx then creates the ordinary Hvx device.
bool ZE1HvxDevice::CheckFor2E1IPSX(const uint8_t* image, int layout) {
  const ZE1VpdFunctions& vpd = Vpd();
  if (!image || !vpd.GetSerial) return false;
  // Only the low 16 bits name the file: serial 70000 gives 70000 - 65536 = 4464 and so 4464.zsw.
  const unsigned serial = static_cast<unsigned>(vpd.GetSerial(layout, image)) & 0xFFFF;
  const std::string path = ZHostSystem::SystemPath("/etc/tarvo/config/") + std::to_string(serial) + ".zsw";
  ZE1SectionReader reader;
  if (ZE1Config::ReadSection(path.c_str(), "Geral", &reader, -1, "Invalid section in the pre configuration file.[%s]",
                             "Error reading pre configuration file.[%s]") == ZE1Config::zsrNotOpened)
    return false;
  // Also reached when the file opened but the section or the value was not found; the default then
  // gives false.
  return reader.GetBoolDef("Enable2E1IPSX", false);
}

// ---------------------------------------------------------------- ZE1FXSHvxDevice

ZE1FXSHvxDevice::ZE1FXSHvxDevice() : mRingCadence{1000, 4000, 1000, 4000} { SetDeviceType(zdtE1FXSHvx); }

// Calls ZE1Device::SetBridge directly and skips both classes in between. TakeBoard therefore does
// not run, mAdditionalVoIP stays false, and mBaseChannelCount keeps 45 instead of the zero of the
// Hvx board. The channel count is fixed and does not depend on the link count.
void ZE1FXSHvxDevice::SetBridge(ZBridge* bridge) {
  mChannelCount = kChannels;
  const ZE1VpdFunctions& vpd = Vpd();
  mLinkCount = vpd.GetLinkCount && mIdImage ? vpd.GetLinkCount(mIdLayout, mIdImage) : 0;
  if (mLinkCount > kMaxLinks) mLinkCount = kMaxLinks;
  if (mLinkCount < 0) mLinkCount = 0;
  snprintf(mName, sizeof mName, "%u",
           static_cast<unsigned>(bridge->GetSerialNumber(static_cast<ZVPD_Device_Type>(mIdLayout), mIdImage)));
  mBaseChannelCount = kChannels;
  ZE1Device::SetBridge(bridge);
  mAudioChannelCount = mChannelCount;
  // Computed after the base call, from the channel count and buffer size as they stand then.
  mAudioBlockSize = mChannelCount * mAudioBufferSize;
}

// Configures the FXS lines first, then the echo location, the links and the echo canceller.
// mStarted is false while the lines are being read and becomes true only if that succeeds.
void ZE1FXSHvxDevice::SendConfig() {
  mStarted.store(false);
  try {
    Q9RConfigReader reader;
    reader.SetDevice(this);
    reader.LoadFile(GetConfigFileName().c_str(), false);
    ConfigCommon(&reader);
    mFlashThreshold = ZFXSDevice::ConfigureLines(
        this, &reader, mRingCadence, "Config FlashThresholdTime >= FlashValidationTime, using default value (0)");
    mStarted.store(true);
  } catch (ZException* e) {
    // Passes the exception on instead of throwing it, so the links and the echo canceller are
    // still configured after a line error. mStarted stays false in that case.
    SetConfigError(e);
  }
  mEchoLocation = mConfig.GetEchoLocation(this);
  ZE1Device::SendConfig();
  SendEchoConfig();
}

// Drops channel events whose channel byte is above the channel count: with 45 channels, byte 46 is
// not passed to the base class. The event's defined length is returned, as for a handled message.
// The test on left comes before message[1] is read, so a message cut after its code byte goes to
// the base class.
int ZE1FXSHvxDevice::ProcessEvent(int dsp, uint8_t* message, int mode, int left) {
  Q9R_CMD_DEF* def = GetEvtDef(message[0]);
  if (def && def->Scope == zcdChannel && dsp == mSignalingDsp && left > 1 && message[1] > mChannelCount)
    return static_cast<int>(def->Length);
  return ZE1Device::ProcessEvent(dsp, message, mode, left);
}

// ---------------------------------------------------------------- ZE1PRDevice

ZE1PRDevice::ZE1PRDevice() {
  SetDeviceType(zdtPR);
  // The board is only read: its audio blocks are never written back.
  mNoWriteBack = true;
}

void ZE1PRDevice::InitializeCallbacks() { ZE1HandlerSets::Attach(this, ZE1HandlerSets::zhsPR); }

// Both counts are fixed, without reading the identification record. SendConfig relies on two full
// links when it pairs the channels.
void ZE1PRDevice::SetBridge(ZBridge* bridge) {
  mLinkCount = 2;
  mChannelCount = 2 * kLinkChannels;
  ZE1Device::SetBridge(bridge);
}

void ZE1PRDevice::GetStreamMapping(int* first, int* last) {
  if (first) *first = 0;
  if (last) *last = mChannelCount - 1;
}

// Models 2 and 3 have their own upload; other models use the base class. The order matters: reset
// the board, run the three FPGA steps in sequence through interface 0, then send the images,
// interface 1 before interface 0.
void ZE1PRDevice::SendFirmware() {
  if (mDeviceModel != 2 && mDeviceModel != 3) {
    ZE1Device::SendFirmware();
    return;
  }
  mBridge->Reset(mBoardContext, true);
  const int mem = GetDescriptorHex("DspIdmaDataMemAddr");
  for (const char* step : {"z2e1475aSf0.zfw", "z2e1475aSf1.zfw", "z2e1475aSf2.zfw"}) GetIntf(0)->FpgaStep(step, mem);
  char name[64];
  snprintf(name, sizeof name, "%s", GetIntf(0)->GetDspType() == 0 ? "z2e1475aS86-60.zfw" : "z2e1475aS85-60-BR.zfw");
  const std::string dir = GetDataDirectory();
  GetIntf(1)->SendFile((dir + "z2e1pr.zfw").c_str());
  GetIntf(0)->SendFile((dir + CheckFirmwareCountry(name)).c_str());
}

void ZE1PRDevice::SendConfig() {
  ZE1Device::SendConfig();
  const unsigned char audio = static_cast<unsigned char>(mAudioDsp);
  for (int c = 0; c < mChannelCount; ++c) {
    // Pairs each channel with the same position on the other link: channel 2 with 2 +
    // kLinkChannels, and that one back with 2. Since the loop covers both links, each of the two
    // becomes the other's forward channel.
    const int p = c < kLinkChannels ? c + kLinkChannels : c - kLinkChannels;
    ZChannel* channel = mChannels && c < mChannelSlots ? mChannels[c] : nullptr;
    ZChannel* partner = mChannels && p < mChannelSlots ? mChannels[p] : nullptr;
    if (channel && partner) channel->SetForwardChannel(partner);
    // The two messages differ in the fourth byte, 0 or 1, and in the last, which is the channel
    // itself or its partner. They are sent even when the channel objects are absent.
    const uint8_t own[6] = {0x3F, 3, static_cast<uint8_t>(c), 0, 5, static_cast<uint8_t>(c)};
    const uint8_t other[6] = {0x3F, 3, static_cast<uint8_t>(c), 1, 5, static_cast<uint8_t>(p)};
    SendRawCommand(audio, own, 6);
    SendRawCommand(audio, other, 6);
  }
  Q9RConfigReader* link0 = mConfig.GetLinkReader(0);
  // Link 0's section decides for both links. Without an AutoAGC value every channel is switched;
  // with one, only the listed positions are, each on both links.
  const bool all = !link0->ValueExists("AutoAGC");
  for (int i = 0; i < kLinkChannels; ++i) {
    if (!all && !link0->IsContained("AutoAGC", i)) continue;
    for (int c : {i, i + kLinkChannels}) {
      ZChannel* channel = mChannels && c < mChannelSlots ? mChannels[c] : nullptr;
      if (!channel) continue;
      Q9R_COMMAND command = {c, 59, nullptr};
      // Calls the handler directly with a command built here. The same handler serves code 60, so
      // the 59 in the command matters.
      ZMixerChannel::CmdAutoGainControl(channel, &command, GetCmdDef(59));
    }
  }
}

// Turns a device-wide channel number into link and position. The division must come before the
// remainder overwrites object: kLinkChannels + 3 gives ObjectInfo 1 and object 3. ObjectInfo is
// set for channel events only, while the remainder is applied to every event.
bool ZE1PRDevice::PrepareEvent(int& object, Q9R_EVENT* event) {
  if (event->ObjectKind == zeokChannel) event->ObjectInfo = object / kLinkChannels;
  object = object % kLinkChannels;
  return true;
}
