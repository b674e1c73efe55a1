/*
 * Turns numeric codes of the telephony library into text, either HUMAN wording or an exact form
 * built on the constant's name. Constant tables pair a number with both texts, and the plain
 * methods pass their table and two fallback patterns to Lookup. Line states and failure codes mean
 * different things per signaling, so those methods switch on the signaling first and then pick a
 * table, a bit list or an internal_ method. The internal_ methods defined here throw
 * internal_not_found, which the public ones catch and answer with a text quoting the number.
 * Separately, generate and show append an event's name, target and parameters to the caller's
 * string.
 */
#include "Verbose.h"

#include "VerboseTable.h"
#include "q9r.h"

using verbose_table::Bit;
using verbose_table::Find;
using verbose_table::Joined;
using verbose_table::Lookup;
using verbose_table::AddNames;
using verbose_table::Outside;
using verbose_table::Row;
using verbose_table::Text;

namespace {

// ---------------------------------------------------------------- boards

const char* const kProductLine[] = {
    "Z2E1", "ZFXO", "ZCONF", "ZPR", "ZE1GW", "ZFXVoIP", "Z2E1", "Z2E1", "ZGWIP",
    "ZFXS", "ZFXS", "ZGSM", "ZGSM", "Reserved1", "ZGSMUSB", "ZGSMUSB", "ZE1FXS", "DevTypeCount",
};

// Model names by device type (0 to 16) and model number (0 to 3); null
// where the pair has none.
const char* const kModel[17][4] = {
    {"475", "475E", "475EX", nullptr},
    {"93", "HI", "352HI", "573HI"},
    {"573", "391", "573EX", "391EX"},
    {"825v1", "825", "825S", "825EX"},
    {nullptr, "718", "718EX", nullptr},
    {"264", nullptr, nullptr, nullptr},
    {nullptr, "E1IP", "E1IPEX", nullptr},
    {"HVX", "HVX-2E1", "HVXEX", nullptr},
    {nullptr, "GWIP", "GWIPEX", nullptr},
    {nullptr, "825", "825EX", nullptr},
    {"HVX", "HVX-2E1", "HVXEX", nullptr},
    {"29", "29EX", nullptr, nullptr},
    {"HVX", "HVXEX", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
    {"17", nullptr, nullptr, nullptr},
    {"HVX", nullptr, nullptr, nullptr},
    {"HVX", "HVXEX", nullptr, nullptr},
};

// ---------------------------------------------------------------- results and line states

const Row kStatus[] = {
    {0, "zsSuccess", "Success"},
    {1, "zsFail", "Failure"},
    {2, "zsTimeOut", "Time Out"},
    {3, "zsBusy", "Busy"},
    {4, "zsLocked", "Locked"},
    {5, "zsInvalidParams", "Invalid Parameters"},
    {6, "zsEndOfFile", "End of File"},
    {7, "zsInvalidState", "Invalid State"},
    {8, "zsServerCommFail", "Communication Failure"},
    {9, "zsOverflow", "Overflow"},
    {10, "zsUnderrun", "Underrun"},
    {11, "zsNotFound", "Not Found"},
    {12, "zsNotAvaiable", "Not Available"},
};
// The numbers run from 0 to 19 without a gap. These texts also appear inside the fallbacks of
// channelStatus, linkStatus, channelFail and callFail. A signaling added here must also be placed
// in IsE1 or in the switches of those methods, or they will report its states and failures as
// unknown.
const Row kSignaling[] = {
    {0, "zsigInactive", "Inactive"},
    {1, "zsigR2Digital", "R2/MFC"},
    {2, "zsigContinuousEM", "E+M Continuous"},
    {3, "zsigPulsedEM", "E+M PUlsed"},
    {4, "zsigUserR2Digital", "R2/Other"},
    {5, "zsigAnalog", "FXO (analog)"},
    {6, "zsigOpenCAS", "Open CAS"},
    {7, "zsigOpenR2", "Open R2"},
    {8, "zsigSIP", "SIP"},
    {9, "zsigOpenCCS", "Open CCS"},
    {10, "zsigPRI_EndPoint", "ISDN Endpoint"},
    {11, "zsigAnalogTerminal", "FXS (analog)"},
    {12, "zsigPRI_Network", "ISDN Network"},
    {13, "zsigPRI_Passive", "ISDN Passive"},
    {14, "zsigLineSide", "Line Side"},
    {15, "zsigCAS_EL7", "CAS EL7"},
    {16, "zsigGSM", "GSM"},
    {17, "zsigE1LC", "E1 LC"},
    {18, "zsigISUP", "ISUP"},
    {19, "zsigFax", "Fax"},
};
// The value 3 has no row, so callStatus(3) in HUMAN gives "Unknown call status (3)". The number
// stored in the row counts, not the row's position.
const Row kCallStatus[] = {
    {0, "zcsFree", "Free"},
    {1, "zcsIncoming", "Incoming"},
    {2, "zcsOutgoing", "Outgoing"},
    {4, "zcsFail", "Failure"},
};
// Line states of FXO, FXS and GSM channels.
const Row kFxoState[] = {
    {0, "zfcsDisabled", "Disabled"},
    {1, "zfcsEnabled", "Enabled"},
};
// The same number means something else in each of the three state tables: 1 is "Enabled" for FXO,
// "Off Hook" here and "Call in progress" for GSM. A state can therefore only be read together with
// its signaling, which channelStatus uses to choose the table.
const Row kFxsState[] = {
    {0, "zfxsOnHook", "On Hook"},
    {1, "zfxsOffHook", "Off Hook"},
    {2, "zfxsRinging", "Ringing"},
    {3, "zfxsFail", "Failure"},
};
// Used by channelStatus for zsigGSM alone; the values 3 to 5 tell modem, SIM card and network
// errors apart, while 6 is a modem still starting.
const Row kGsmState[] = {
    {0, "zgsmIdle", "Idle"},
    {1, "zgsmCallInProgress", "Call in progress"},
    {2, "zgsmSMSInProgress", "SMS in progress"},
    {3, "zgsmModemError", "Modem error"},
    {4, "zgsmSIMCardError", "SIM card error"},
    {5, "zgsmNetworkError", "Network error"},
    {6, "zgsmNotReady", "Initializing"},
};
// E1 channel line-state bits beside the busy bit and the direction pair.
const Bit kE1ChannelBits[] = {
    {0x10, "OutgoingLock", "Outgoing Lock"},
    {0x20, "LocalFail", "Local Failure"},
    {0x40, "IncomingLock", "Incoming Lock"},
    {0x80, "RemoteLock", "Remote Lock"},
};

// E1 link status bits.
const Bit kE1LinkBits[] = {
    {0x01, "SignalLost", "Signal lost"},
    {0x02, "NetworkAlarm", "Network alarm"},
    {0x04, "FrameSyncLost", "Frame sync lost"},
    {0x08, "MultiframeSyncLost", "Multiframe sync lost"},
    {0x10, "RemoteAlarm", "Remote alarm"},
    {0x20, "HighErrorRate", "High error rate"},
    {0x40, "UnknownAlarm", "Slip alarm"},
    {0x80, "E1Error", "E1 error"},
};

// E1 channel failure codes.
const Row kChannelFailure[] = {
    {1, "zfcRemoteFail", "Remote failure"},
    {2, "zfcLocalFail", "Local failure"},
    {3, "zfcRemoteLock", "Remote lock"},
    {4, "zfcLineSignalFail", "Line signal failure"},
    {5, "zfcAcousticSignalFail", "Acoustic signal failure"},
};

// ---------------------------------------------------------------- the others

const Row kEchoCancellerConfig[] = {
    {0, "zeccNotPresent", "Not Present"},
    {1, "zeccOneSingleBank", "One, Single Bank"},
    {2, "zeccOneDoubleBank", "One, Double Bank"},
    {3, "zeccTwoSingleBank", "Two, Single Bank"},
    {4, "zeccTwoDoubleBank", "Two, Double Bank"},
    {5, "zeccFail", "Failure"},
};
const Row kEchoLocation[] = {
    {0, "zelNetwork", "Network"},
    {1, "zelCtBus", "CT-Bus"},
};
// Value 10 is a known cause whose text is "Unknown"; a number outside the table gets the longer
// fallback with the number in it, so the two cases can be told apart in a log.
const Row kFaxFileErrorCause[] = {
    {0, "zfaxfecTransmissionStopped", "TransmissionStopped"},
    {1, "zfaxfecTransmissionError", "TransmissionError"},
    {2, "zfaxfecListCleared", "ListCleared"},
    {3, "zfaxfecCouldNotOpen", "CouldNotOpen"},
    {4, "zfaxfecInvalidHeader", "InvalidHeader"},
    {5, "zfaxfecDataNotFound", "DataNotFound"},
    {6, "zfaxfecInvalidHeight", "InvalidHeight"},
    {7, "zfaxfecUnsupportedWidth", "UnsupportedWidth"},
    {8, "zfaxfecUnsupportedCompression", "UnsupportedCompression"},
    {9, "zfaxfecUnsupportedRowsPerStrip", "UnsupportedRowsPerStrip"},
    {10, "zfaxfecUnknown", "Unknown"},
};
// The rows follow the numeric values, which is why "Unknown" (6) stands in the middle and the end
// of a reception (7) is far from the end of a transmission (0).
const Row kFaxResult[] = {
    {0, "zfaxrEndOfTransmission", "EndOfTransmission"},
    {1, "zfaxrStoppedByCommand", "StoppedByCommand"},
    {2, "zfaxrProtocolTimeout", "ProtocolTimeout"},
    {3, "zfaxrProtocolError", "ProtocolError"},
    {4, "zfaxrRemoteDisconnection", "RemoteDisconnection"},
    {5, "zfaxrFileError", "FileError"},
    {6, "zfaxrUnknown", "Unknown"},
    {7, "zfaxrEndOfReception", "EndOfReception"},
    {8, "zfaxrCompatibilityError", "CompatibilityError"},
    {9, "zfaxrQualityError", "QualityError"},
};
// Value 3 is a regular result meaning the answer could not be classified, and reads "Unknown". A
// value without a row, such as 5, reads "Unknown call answer info (5)" instead.
const Row kCallStartInfo[] = {
    {0, "zcsiHumanAnswer", "Human Answer"},
    {1, "zcsiAnsweringMachine", "Answering Machine"},
    {2, "zcsiCellPhoneMessageBox", "Cell Phone Message Box"},
    {3, "zcsiUnknown", "Unknown"},
    {4, "zcsiCarrierMessage", "Carrier Message"},
};
// The indexes are sparse: 2, 3, 5 and 15 to 19 have no row and come out through the fallback, for
// example "Unknown H.100 config index (5)". Keep the explicit number in each row when adding one,
// since position and value part ways from the third row on.
const Row kH100ConfigIndex[] = {
    {0, "zhciDeviceMode", "Device Mode"},
    {1, "zhciMasterGenClock", "Master Generated Clock"},
    {4, "zhciCTNetRefEnable", "CTBus Network Reference Enable"},
    {6, "zhciSCbusEnable", "SCBus Enable"},
    {7, "zhciHMVipEnable", "HMVip Enable"},
    {8, "zhciMVip90Enable", "MVip90 Enable"},
    {9, "zhciCTbusDataEnable", "CTBus Data Enable"},
    {10, "zhciCTbusFreq03_00", "CTBus Frequency 03 00"},
    {11, "zhciCTbusFreq07_04", "CTBus Frequency 07 04"},
    {12, "zhciCTbusFreq11_08", "CTBus Frequency 11 08"},
    {13, "zhciCTbusFreq15_12", "CTBus Frequency 15 12"},
    {14, "zhciMax", "Max"},
    {20, "zhciMasterDevId", "Master Device Number"},
    {21, "zhciSecMasterDevId", "Secondary Master Device Number"},
    {22, "zhciCtNetrefDevId", "CTBus Network Reference Device Number"},
    {23, "", ""},
};
// Numbering starts at 1, so 0 is reported as an unknown internal failure and not as the absence of
// one.
const Row kInternalFail[] = {
    {1, "zifInterruptCtrl", "Interrupt control"},
    {2, "zifCommunicationFail", "Communication failure"},
    {3, "zifProtocolFail", "Protocol failure"},
    {4, "zifInternalBuffer", "Internal buffer"},
    {5, "zifMonitorBuffer", "Monitor buffer"},
    {6, "zifInitialization", "Initialization"},
    {7, "zifInterfaceFail", "Interface failure"},
    {8, "zifClientCommFail", "Client communication failure"},
};
// Neither 0 nor 5 has a row; seizeFail(5) in HUMAN gives "Unknown seize fail (5)".
const Row kSeizeFail[] = {
    {1, "zsfChannelLocked", "Channel Locked"},
    {2, "zsfIncomingChannel", "Incoming Channel"},
    {3, "zsfChannelBusy", "Channel Busy"},
    {4, "zsfDoubleSeizure", "Double Seizure"},
    {6, "zsfCongestion", "Congestion"},
    {7, "zsfNoDialTone", "No Dial Tone"},
};
const Row kMixerSource[] = {
    {0, "zmsChannel", "Channel"},
    {1, "zmsPlay", "Player"},
    {2, "zmsGenerator", "Generator"},
    {3, "zmsCTbus", "CT-bus"},
    {4, "zmsNoDelayChannel", "No delay channel"},
};
// A dial tone has two rows, 1 for its begin and 5 for its end. The exact name of row 5 speaks of
// 425 where the human text says "Dialtone end", so a search of logs must use the wording of the
// presentation they were written in.
const Row kMixerTone[] = {
    {0, "zmtSilence", "Silence"},
    {1, "zmtDial", "Dialtone begin"},
    {2, "zmtBusy", "Busy"},
    {3, "zmtFax", "Fax"},
    {4, "zmtVoice", "Voice"},
    {5, "zmtEndOf425", "Dialtone end"},
    {6, "zmtCollect", "Collect Call"},
    {7, "zmtEndOfDtmf", "DTMF end"},
};
// The numbers are widely spaced identifiers, from 0 to 8192, so the table cannot be indexed by
// value.
const Row kSystemObject[] = {
    {0, "zsoLink", "Link"},
    {32, "zsoLinkMon", "Link Monitor"},
    {128, "zsoFirmware", "Firmware"},
    {256, "zsoDevice", "Device"},
    {336, "zsoAPI", "Software Layer"},
    {512, "zsoH100", "H.100"},
    {4096, "zsoChannel", "Channel"},
    {8192, "zsoGsmChannel", "GsmChannel"},
};
// These are numbers of counters, not bits: several name the same conditions as kE1LinkBits, but 4
// is the multiframe counter here while 0x04 there is the lost frame sync.
const Row kLinkErrorCounter[] = {
    {0, "zlecChangesToLock", "Changes to lock"},
    {1, "zlecLostOfSignal", "Lost of signal"},
    {2, "zlecAlarmNotification", "Alarm notification"},
    {3, "zlecLostOfFrame", "Lost of frame"},
    {4, "zlecLostOfMultiframe", "Lost of multiframe"},
    {5, "zlecRemoteAlarm", "Remote alarm"},
    {6, "zlecUnknowAlarm", "Slip alarm"},
    {7, "zlecPRBS", "PRBS"},
    {8, "zlecWrongBits", "Wrong bits"},
    {9, "zlecJitterVariation", "Jitter variation"},
    {10, "zlecFramesWithoutSync", "Frames without sync"},
    {11, "zlecMultiframeSignal", "Multiframe Signal"},
    {12, "zlecFrameError", "Frame error"},
    {13, "zlecBipolarViolation", "Bipolar violation"},
    {14, "zlecCRC4", "CRC4 error"},
    {15, "", ""},
};
// Each row is a single bit of the mask channelFeatures receives. 0x40 has no row, the list passing
// from 0x20 to 0x80.
const Bit kChannelFeatures[] = {
    {0x1, "DtmfSuppression", "DTMF Suppression"},
    {0x2, "CallProgress", "Call Progress"},
    {0x4, "PulseDetection", "Pulse Detection"},
    {0x8, "AudioNotification", "Audio Notification"},
    {0x10, "EchoCanceller", "Echo Canceller"},
    {0x20, "AutoGainControl", "Input AGC"},
    {0x80, "HighImpEvents", "High Impedance Events"},
    {0x100, "CallAnswerInfo", "Call Answer Info"},
    {0x200, "OutputVolume", "Output Volume"},
    {0x400, "PlayerAGC", "Player AGC"},
};

// Decides whether a state or status number is read as E1 bits. FXO, FXS, GSM, SIP, ISUP, fax and
// inactive signalings answer false, as does a number outside the enumeration. The callers add FXS
// themselves where it shares the E1 tables.
bool IsE1(int32_t signaling) {
  switch (signaling) {
    case zsigR2Digital: case zsigContinuousEM: case zsigPulsedEM: case zsigUserR2Digital: case zsigOpenCAS:
    case zsigOpenR2: case zsigOpenCCS: case zsigPRI_EndPoint: case zsigPRI_Network: case zsigPRI_Passive:
    case zsigLineSide: case zsigCAS_EL7: case zsigE1LC:
      return true;
    default:
      return false;
  }
}

// All four signalings here also satisfy IsE1, so a caller that treats ISDN differently has to ask
// this first, as channelFail does.
bool IsIsdn(int32_t signaling) {
  return signaling == zsigOpenCCS || signaling == zsigPRI_EndPoint || signaling == zsigPRI_Network ||
         signaling == zsigPRI_Passive;
}

// One of two fixed texts by presentation.
std::string Fixed(const char* human, const char* exact, Verbose::Presentation presentation) {
  return presentation == Verbose::HUMAN ? human : exact;
}

// The E1 channel line state: busy, direction and lock bits.
std::string E1ChannelState(int32_t state, Verbose::Presentation presentation) {
  // Zero has to be answered before the bits are collected, because "Free" is the absence of all of
  // them and no bit could supply the name.
  if (state == 0) return Fixed("Free", "zecsFree", presentation);
  Strings::Merger names;
  if (state & 0x01) names.add("Busy");
  // The bits 0x02 and 0x04 are one two-bit field and not two flags: 0x02 is outgoing, 0x04
  // incoming, and both together mean locked. Testing them one by one would call a locked channel
  // both outgoing and incoming. With neither set, no direction is named.
  switch (state & 0x06) {
    case 0x04: names.add("Incoming"); break;
    case 0x06: names.add("Locked"); break;
    case 0x02: names.add("Outgoing"); break;
  }
  // The independent bits follow the direction. For example 0x13 is 0x01, 0x02 and 0x10, which
  // gives Busy, Outgoing and then the outgoing lock, the last one worded by the presentation.
  AddNames(names, kE1ChannelBits, state, presentation);
  return Joined(names, presentation, "zecs{%s}");
}

}  // namespace

// ---------------------------------------------------------------- rendering

void Verbose::generate(std::string& out, const std::string& name, Target target, const std::string& extra) {
  // The extra text is appended as it is (a raw parameter area may hold zero
  // bytes, which a conversion would cut).
  switch (target.kind) {
    // The parenthesis stays open here so that the extra text can follow. Device 1 without extra
    // text ends as "<NAME> (d=01)".
    case TARGET_DEVICE:
      out += (Format("<%s> (d=%02d") % name % static_cast<int>(target.device)).str();
      break;
    // Without a target there is nothing to put in parentheses but the extra text. When that is
    // empty the method returns early, leaving just "<NAME>" and skipping the closing parenthesis
    // at the end, which would have no partner.
    case TARGET_NONE:
      out += (Format("<%s>") % name).str();
      if (extra.empty()) return;
      out += " (";
      break;
    default: {
      // A target kind other than the four tested gets the letter "o". The widths are minimums, so
      // channel 5 of device 1 gives "d=01,c=005", while an object number of four digits is printed
      // in full.
      const char* letter = target.kind == TARGET_CHANNEL  ? "c"
                           : target.kind == TARGET_PLAYER ? "p"
                           : target.kind == TARGET_MIXER  ? "m"
                           : target.kind == TARGET_LINK   ? "l"
                                                          : "o";
      out += (Format("<%s> (d=%02d,%s=%03d") % name % static_cast<int>(target.device) % letter %
              static_cast<int>(target.object))
                 .str();
      break;
    }
  }
  // Closes the parenthesis opened in whichever case ran; a new case must leave one open or return
  // before this point.
  out += extra;
  out += ')';
}

// The text is appended to what the caller's string already holds, and the value returned is a copy
// of that whole string, not just of the part added by this call.
std::string Verbose::show(std::string& out, const std::string& name, Target target) {
  generate(out, name, target, std::string());
  return out;
}

std::string Verbose::show(std::string& out, const std::string& name, Target target, const std::string& extra) {
  // With a device or object target the extra text follows "d=..." and needs a comma before it.
  // With TARGET_NONE it is the first thing inside the parentheses, so it goes in bare: "<NAME>
  // (extra)" against "<NAME> (d=01,extra)".
  generate(out, name, target, target.kind == TARGET_NONE ? extra : "," + extra);
  return out;
}

// ---------------------------------------------------------------- boards

std::string Verbose::internal_deviceType(int32_t type) {
  // The limit comes from the table itself, so valid types are 0 to 17. That is one more than
  // kModel has rows: type 17 yields a product line but no model.
  if (type < 0 || type >= static_cast<int32_t>(sizeof kProductLine / sizeof kProductLine[0]))
    throw internal_not_found();
  return kProductLine[type];
}

std::string Verbose::internal_deviceModel(int32_t type, int32_t model) {
  // The range tests must come before the null test, which indexes the table with both numbers. A
  // null entry is a pair without a model, such as type 4 with model 0, and is treated like a
  // number out of range; building a std::string from it would be undefined behavior.
  if (type < 0 || type >= static_cast<int32_t>(sizeof kModel / sizeof kModel[0]) || model < 0 || model > 3 ||
      !kModel[type][model])
    throw internal_not_found();
  return kModel[type][model];
}

std::string Verbose::deviceType(int32_t type, Presentation presentation) {
  try {
    return internal_deviceType(type);
  } catch (const internal_not_found&) {
    return Outside("Unknown device type (%d)", "[type='%d']", type, presentation);
  }
}

std::string Verbose::deviceModel(int32_t type, int32_t model, Presentation presentation) {
  try {
    return internal_deviceModel(type, model);
  } catch (const internal_not_found&) {
    // The fallback quotes only the model, even when it was the type that was out of range.
    return Outside("Unknown device model (%d)", "[model='%d']", model, presentation);
  }
}

std::string Verbose::deviceName(int32_t type, int32_t model, Presentation presentation) {
  // Both parts are looked up in one try block, so a missing model also discards the product line
  // already found. Type 0 with model 1 gives "Z2E1-475E"; type 4 with model 0 gives "Unknown
  // device type/model (4/0)" in HUMAN, never a bare "ZE1GW-".
  try {
    std::string name = internal_deviceType(type);
    name += "-";
    name += internal_deviceModel(type, model);
    return name;
  } catch (const internal_not_found&) {
    return (Format(presentation == HUMAN ? "Unknown device type/model (%d/%d)" : "[type/model='%d/%d']") %
            static_cast<int>(type) % static_cast<int>(model))
        .str();
  }
}

// ---------------------------------------------------------------- results and line states

std::string Verbose::status(int32_t value, Presentation presentation) {
  return Lookup(kStatus, value, presentation, "Unknown library status (%d)", "[ZLibraryStatus='%d']");
}

std::string Verbose::signaling(int32_t value, Presentation presentation) {
  return Lookup(kSignaling, value, presentation, "Unknown signaling (%d)", "[ZSignaling='%d']");
}

std::string Verbose::callStatus(int32_t value, Presentation presentation) {
  return Lookup(kCallStatus, value, presentation, "Unknown call status (%d)", "[ZCallStatus='%d']");
}

std::string Verbose::channelStatus(int32_t signaling, int32_t state, Presentation presentation) {
  try {
    // Stays null when the signaling has no state table or when the table has no row for the state.
    // Both cases then leave through the same throw below and share one fallback text.
    const Row* row = nullptr;
    switch (signaling) {
      // These signalings have no channel state to decode, so the state number is ignored and a
      // fixed text names the kind of channel.
      case zsigInactive: return Fixed("Inactive channel", "[zsigInactive]", presentation);
      case zsigSIP: return Fixed("SIP channel", "[zsigSIP]", presentation);
      case zsigISUP: return Fixed("ISUP trunk", "[zsigISUP]", presentation);
      case zsigFax: return Fixed("FAX", "[zsigFax]", presentation);
      case zsigAnalog: row = Find(kFxoState, state); break;
      case zsigAnalogTerminal: row = Find(kFxsState, state); break;
      case zsigGSM: row = Find(kGsmState, state); break;
      default:
        if (IsE1(signaling)) return E1ChannelState(state, presentation);
        break;
    }
    if (!row) throw internal_not_found();
    return Text(*row, presentation);
  } catch (const internal_not_found&) {
    // The signaling is itself put into words, in HUMAN for both presentations. An unknown one
    // nests its own fallback: signaling 50 with state 1 gives "Unknown channel status for 'Unknown
    // signaling (50)' (1)".
    return (Format(presentation == HUMAN ? "Unknown channel status for '%s' (%d)" : "[%s, channelStatus='%d']") %
            Verbose::signaling(signaling, HUMAN) % static_cast<int>(state))
        .str();
  }
}

std::string Verbose::linkStatus(int32_t signaling, int32_t status, Presentation presentation) {
  // For these signalings the status number is not looked at, so a link of this kind never reads
  // "Up" or shows an alarm.
  switch (signaling) {
    case zsigInactive: return Fixed("Inactive trunk", "[zsigInactive]", presentation);
    case zsigAnalog: return Fixed("Analog trunk", "[zsigAnalog]", presentation);
    case zsigSIP: return Fixed("SIP trunk", "[zsigSIP]", presentation);
    case zsigGSM: return Fixed("GSM trunk", "[zsigGSM]", presentation);
    case zsigFax: return Fixed("FAX", "[zsigFax]", presentation);
    default: break;
  }
  // FXS links are let through because their status is read with the same bits as E1. What is left
  // for this fallback is zsigISUP and numbers outside the enumeration, for example "Unknown link
  // status for 'ISUP' (3)".
  if (!IsE1(signaling) && signaling != zsigAnalogTerminal)
    return (Format(presentation == HUMAN ? "Unknown link status for '%s' (%d)" : "[%s, linkStatus='%d']") %
            Verbose::signaling(signaling, HUMAN) % static_cast<int>(status))
        .str();
  // No bit set means the link is up. Otherwise the alarms are listed together: 0x05 is 0x01 plus
  // 0x04, hence "Signal lost" and "Frame sync lost".
  if (status == 0) return Fixed("Up", "zesOk", presentation);
  Strings::Merger names;
  AddNames(names, kE1LinkBits, status, presentation);
  return Joined(names, presentation, "zes{%s}");
}

std::string Verbose::channelFail(int32_t signaling, int32_t code, Presentation presentation) {
  try {
    // ISDN must be handled before the E1 test below, since its signalings are E1 as well and their
    // codes are ISDN causes, not kChannelFailure numbers. These two cause lookups are made in
    // HUMAN for either presentation.
    if (IsIsdn(signaling)) return internal_isdnCause(code, HUMAN);
    if (signaling == zsigGSM) return internal_gsmMobileCause(code, HUMAN);
    const bool e1 = (IsE1(signaling) && !IsIsdn(signaling)) || signaling == zsigAnalogTerminal;
    if (!e1) throw internal_not_found();
    return verbose_table::Internal(kChannelFailure, code, presentation);
  } catch (const internal_not_found&) {
    // Unlike channelStatus, the exact form names the signaling exactly too: code 3 on SIP gives
    // "[zsigSIP, channelFail='3']", and in HUMAN "Unknown channel fail code for 'SIP' (3)".
    if (presentation == HUMAN)
      return (Format("Unknown channel fail code for '%s' (%d)") % Verbose::signaling(signaling, HUMAN) %
              static_cast<int>(code))
          .str();
    return (Format("[%s, channelFail='%d']") % Verbose::signaling(signaling, presentation) % static_cast<int>(code))
        .str();
  }
}

std::string Verbose::callFail(int32_t signaling, R2CountryType country, int32_t code, Presentation presentation) {
  try {
    switch (signaling) {
      case zsigR2Digital: case zsigContinuousEM: case zsigPulsedEM: case zsigOpenR2: case zsigAnalogTerminal:
        return internal_signGroupB(code, country, HUMAN);
      case zsigUserR2Digital: case zsigOpenCAS:
        // The caller's country is disregarded for these two signalings; the group B table of
        // R2_COUNTRY_BR applies to them.
        return internal_signGroupB(code, R2_COUNTRY_BR, HUMAN);
      case zsigAnalog: {
        // On analog lines the code is a character held in the low byte, and the higher bits are
        // dropped. 0x41 gives "A"; 0x35 is the digit 5, not a letter, so it leaves the switch and
        // is reported as unknown with the full number, 53.
        const char letter = static_cast<char>(code & 0xFF);
        if ((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z'))
          return (Format("%c") % letter).str();
        break;
      }
      case zsigSIP: return internal_sipFailures(code, HUMAN);
      case zsigOpenCCS: case zsigPRI_EndPoint: case zsigPRI_Network: case zsigPRI_Passive:
        return internal_isdnCause(code, HUMAN);
      case zsigGSM: return internal_gsmCallCause(code, HUMAN);
      case zsigLineSide: case zsigCAS_EL7: case zsigE1LC: case zsigISUP: case zsigFax:
        // Returned as an ordinary text for any code, so these signalings never reach the fallback
        // and the code does not show in the result.
        return "NOT IMPLEMENTED";
      default: break;
    }
    // Reached by an analog code that is not a letter, by zsigInactive and by signalings outside
    // the enumeration; the throw only serves to join the fallback that the lookups above use.
    throw internal_not_found();
  } catch (const internal_not_found&) {
    if (presentation == HUMAN)
      return (Format("Unknown call fail code for '%s' (%d)") % Verbose::signaling(signaling, HUMAN) %
              static_cast<int>(code))
          .str();
    return (Format("[%s, callFail='%d']") % Verbose::signaling(signaling, presentation) % static_cast<int>(code))
        .str();
  }
}

// ---------------------------------------------------------------- the others

std::string Verbose::echoCancellerConfig(int32_t value, Presentation presentation) {
  // Goes through Find instead of Lookup because the answer for an unknown value is a fixed text
  // without the number. Find returns null when no row matches.
  if (const Row* row = Find(kEchoCancellerConfig, value)) return Text(*row, presentation);
  return Fixed("Unknown", "<unknown>", presentation);
}

std::string Verbose::echoLocation(int32_t value, Presentation presentation) {
  if (const Row* row = Find(kEchoLocation, value)) return Text(*row, presentation);
  return Fixed("Unknown", "<unknown>", presentation);
}

std::string Verbose::faxFileErrorCause(int32_t value, Presentation presentation) {
  return Lookup(kFaxFileErrorCause, value, presentation, "Unknown fax file error cause (%d)",
                "[ZFaxFileErrorCause='%d']");
}

std::string Verbose::faxResult(int32_t value, Presentation presentation) {
  return Lookup(kFaxResult, value, presentation, "Unknown fax result (%d)", "[ZFaxResult='%d']");
}

std::string Verbose::callStartInfo(int32_t value, Presentation presentation) {
  return Lookup(kCallStartInfo, value, presentation, "Unknown call answer info (%d)", "[ZCallStartInfo='%d']");
}

std::string Verbose::h100configIndex(int32_t value, Presentation presentation) {
  return Lookup(kH100ConfigIndex, value, presentation, "Unknown H.100 config index (%d)",
                "[ZH100ConfigIndex='%d']");
}

std::string Verbose::internalFail(int32_t value, Presentation presentation) {
  return Lookup(kInternalFail, value, presentation, "Unknown internal failure (%d)", "[ZInternalFail='%d']");
}

std::string Verbose::seizeFail(int32_t value, Presentation presentation) {
  return Lookup(kSeizeFail, value, presentation, "Unknown seize fail (%d)", "[ZSeizeFail='%d']");
}

std::string Verbose::mixerSource(int32_t value, Presentation presentation) {
  return Lookup(kMixerSource, value, presentation, "Unknonwn source (%d)", "[ZMixerSource='%d']");
}

std::string Verbose::mixerTone(int32_t value, Presentation presentation) {
  return Lookup(kMixerTone, value, presentation, "Unknonwn tone (%d)", "[ZMixerTone='%d']");
}

std::string Verbose::systemObject(int32_t value, Presentation presentation) {
  return Lookup(kSystemObject, value, presentation, "Unknown object (%d)", "[ZSystemObject='%d']");
}

std::string Verbose::linkErrorCounter(int32_t value, Presentation presentation) {
  return Lookup(kLinkErrorCounter, value, presentation, "Unknown link error counter (%d)",
                "[ZLinkErrorCounter='%d']");
}

std::string Verbose::channelFeatures(int32_t features, Presentation presentation) {
  // Zero is answered apart, so the "zcf{%s}" wrapper is used only when at least one bit is set. A
  // mask of 0x11 is 0x1 plus 0x10 and lists DTMF suppression and the echo canceller.
  if (features == 0) return Fixed("No features", "", presentation);
  Strings::Merger names;
  AddNames(names, kChannelFeatures, features, presentation);
  return Joined(names, presentation, "zcf{%s}");
}
