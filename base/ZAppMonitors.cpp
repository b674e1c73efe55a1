/*
 * Builds the trace text of commands and events and hands it to each monitor's own logger.
 * LogCommand and LogEvent check the log level first, FormatCommand and FormatEvent then build the
 * device and object prefix and the name, and VerboseCommand and VerboseEvent decode the parameters
 * by code. The code-to-name maps are static, filled once under a once_flag and only read
 * afterwards. The device type comes through a process-wide function pointer; it decides the size
 * of some command records and whether an event line ends with ObjInfo.
 */
#include "ZAppMonitors.h"

#include <inttypes.h>
#include <stdint.h>
#include <string.h>

#include <mutex>

#include "ZApiCodeNames.h"
#include "ZLogger.h"
#include "ZMonitorText.h"
#include "ZProtocolDefs.h"
#include "q9rcodes.h"

// ---------------------------------------------------------------- device types

namespace {

int NoDeviceType(int) { return -1; }
// Must never be null, because MonitorDeviceType calls through it without a test; the setter keeps
// this by putting NoDeviceType back.
ZDeviceTypeLookup gDeviceType = NoDeviceType;

}  // namespace

void SetMonitorDeviceTypeLookup(ZDeviceTypeLookup lookup) {
  gDeviceType = lookup ? lookup : NoDeviceType;
}

int MonitorDeviceType(int device) { return gDeviceType(device); }

// ---------------------------------------------------------------- names

const char CommandResultNames[20][30] = {
    "zsSuccess",      "zsFail",         "zsTimeOut",       "zsBusy",
    "zsLocked",       "zsInvalidParams", "zsEndOfFile",    "zsInvalidState",
    "zsServerCommFail", "zsOverflow",   "zsUnderrun",      "zsNotFound",
    "zsNotAvailable", "zsUNDEFINED",    "",                "",
    "",               "",               "",                "",
};

// Results 14 to 19 are inside the table but give an empty text; 3 gives "zsBusy", while 25 and -1
// come back as their digits.
std::string ResultName(int result) {
  if (result >= 0 && result < 20) return CommandResultNames[result];
  return StrPrintf("%d", result);
}

namespace {

// Indexed by the AddInfo of EV_SEIZE_FAIL. VerboseEvent looks up 1 to 7 only, so row 0 merely
// keeps the index equal to the code, and a 5 prints its placeholder text.
const char strSeizeFail[8][50] = {
    "Unknown Value: 0x0", "zsfChannelLocked",   "zsfIncomingChannel", "zsfChannelBusy",
    "zsfDoubleSeizure",   "Unknown Value: 0x5", "zsfCongestion",      "zsfNoDialTone",
};
const char strChannelFail[6][50] = {
    "Unknown Value: 0x0", "zfcRemoteFail",     "zfcLocalFail",
    "zfcRemoteLock",      "zfcLineSignalFail", "zfcAcousticSignalFail",
};
const char strInternalFail[9][50] = {
    "Erro n\343o definido", "zifInterruptCtrl", "zifCommunicationFail",
    "zifProtocolFail",      "zifInternalBuffer", "zifMonitorBuffer",
    "zifInitialization",    "zifInterfaceFail",  "zifClientCommFail",
};
const char strCallAnswerInfo[5][30] = {
    "zcsiHumanAnswer", "zcsiAnsweringMachine", "zcsiCellPhoneMessageBox", "zcsiUnknown",
    "zcsiCarrierMessage",
};
const char strIsdnLinkThreshold[2][30] = {"ziltNormal", "ziltWarningThresholdReached"};

// One flag for each static name map, so that monitors built on several threads fill a map once and
// then read it without a lock.
std::once_flag gCmdOnce, gEvtOnce;

// Uses find() and not operator[], which would insert an empty entry for an unknown code and so
// change a map that other threads may be reading.
std::string Find(const std::map<unsigned int, std::string>& map, unsigned int code) {
  auto it = map.find(code);
  return it == map.end() ? std::string() : it->second;
}

// An ISDN sub-address as the monitors read it.
struct SubAddress {
  // The fields add up to 4 + 1 + 3 + 4 + 20 = 32 bytes. Records are copied straight from parameter
  // blocks into this struct, so order and padding are part of the format.
  int32_t Type;
  uint8_t Odd;
  uint8_t Spare[3];
  int32_t Length;
  uint8_t Data[20];
};
static_assert(sizeof(SubAddress) == 32, "sub-address layout");

// The opening is a printf format that must take an int, a char and an int, in that order. Length
// is printed as received, but the bytes shown are held to 0..20: a Length of 25 prints "Length:25"
// and 20 bytes, a negative one prints no bytes.
void AppendSubAddress(std::string& out, const char* opening, const SubAddress& s,
                      const char* closing) {
  out += StrPrintf(opening, (int)s.Type, s.Odd ? 'T' : 'F', (int)s.Length);
  int n = s.Length;
  if (n < 0) n = 0;
  if (n > (int)sizeof s.Data) n = (int)sizeof s.Data;
  for (int i = 0; i < n; ++i) out += StrPrintf("%02X ", s.Data[i]);
  out += closing;
}

// The pair is two 32-byte records, called first and calling second, so 64 bytes must be readable.
// They are copied out because the block need not be aligned. A record with Length 0 is left out,
// and two such records give an empty text.
void AppendSubAddressPair(std::string& out, const void* pair, bool event) {
  SubAddress called, calling;
  memcpy(&called, pair, sizeof called);
  memcpy(&calling, (const char*)pair + sizeof called, sizeof calling);
  if (called.Length != 0)
    AppendSubAddress(out,
                     event ? " - Called[Type:%d, Odd:%c, Length:%d, Data: "
                           : "Called[Type:%d, Odd:%c, Length:%d, Data: ",
                     called, "] ");
  if (calling.Length != 0)
    AppendSubAddress(out,
                     event ? " - Calling[Type:%d, Odd:%c, Length:%d, Data: "
                           : "Calling[Type:%d, Odd:%c, Length:%d, Data: ",
                     calling, "]");
}

// The index counts 4-byte integers, not bytes: index 2 reads bytes 8 to 11. The copy avoids an
// unaligned read.
int32_t IntAt(const void* p, int index) {
  int32_t v;
  memcpy(&v, (const char*)p + 4 * index, sizeof v);
  return v;
}

// Parameter sizes of the binary command records, for devices whose type is
// not known.
unsigned FallbackParamSize(int code) {
  // A 0 means that no size is known; VerboseCommand then reads the parameters as a NUL-terminated
  // string. A new binary command without a protocol definition therefore needs an entry here.
  switch (code) {
    case CM_SEIZE:
    case CM_SYNC_SEIZE:
    case CM_DIAL_MFC:
      return 21;
    case CM_USER_INFORMATION:
      return 40;
    case CM_SEND_SIP_DATA:
      return (unsigned)sizeof(Q9R_SIP_DATA);
    case CM_VOIP_SEIZE:
      return 183;
    case CM_USER_INFORMATION_EX:
      return 264;
    default:
      return 0;
  }
}

// A nonzero size from the protocol definitions of the device's type wins. Without a manager, a
// definition or a size, the fixed table answers.
unsigned CommandParamSize(int device, int code) {
  ZProtocolDefsManager* m = ProtocolDefsManager;
  if (m) {
    Q9R_CMD_DEF* d = m->GetDef(MonitorDeviceType(device), zctCommand, code);
    if (d && d->ParamSize) return d->ParamSize;
  }
  return FallbackParamSize(code);
}

// A binary record: its text up to the first NUL when it is text, else hex.
std::string RecordText(const unsigned char* p, size_t size) {
  // The search for the NUL stops at size, so an unterminated record is not read past its end. The
  // hex form covers the full size, including bytes after a NUL.
  const size_t n = strnlen((const char*)p, size);
  if (IsTextBytes(p, n)) return MaskSecrets(std::string((const char*)p, n));
  std::string out;
  for (size_t i = 0; i < size; ++i) out += StrPrintf(i ? " %02X" : "%02X", p[i]);
  return out;
}

// A text of at most width bytes at offset of an event's parameter block.
std::string EventField(const Q9R_EVENT* e, int offset, int width) {
  // A block may end before or inside the field. With ParamSize 70, offset 61 and width 61, only 9
  // bytes are looked at; with ParamSize 61 the field is empty.
  if (!e->Params || e->ParamSize <= offset) return std::string();
  int avail = e->ParamSize - offset;
  if (avail > width) avail = width;
  const char* p = e->Params + offset;
  return std::string(p, strnlen(p, (size_t)avail));
}

// ParamSize bounds the read, so the text needs no terminating NUL.
std::string EventText(const Q9R_EVENT* e) {
  if (!e->Params || e->ParamSize <= 0) return std::string();
  return std::string(e->Params, strnlen(e->Params, (size_t)e->ParamSize));
}

// One line: the header at level, then text as it stands.
void WriteLine(ZLogger* logger, int level, const std::string& text) {
  if (!logger || !logger->IsActive(level)) return;
  ZLogBuilder b(logger->GetWriter(), logger);
  b.LogHeader(level);
  // The text goes in as an argument, since a percent sign in traced data would otherwise be taken
  // as a format.
  b.Log("%s", text.c_str());
}

// The client library's traces go to its own file, under its own source.
ZLogger* NewIntfLogger() {
#ifdef TARVO_LOG_CLIENT
  return new ZLogger(zlsIntfQ9R_C, -1, "Q9R-I", "q9r-c", 3);
#else
  return new ZLogger(zlsIntfQ9R, -1, "Q9R-I", "q9r_intf", 0);
#endif
}

// Keeps the low byte only, so 0x35 gives "5". A zero gives an empty string instead of a NUL
// character inside the line, which would cut it short when written through c_str().
std::string AddInfoChar(int addInfo) {
  const char c = (char)addInfo;
  return c ? std::string(1, c) : std::string();
}

}  // namespace

// ---------------------------------------------------------------- commands

std::map<unsigned int, std::string> ZAppCmdMonitor::Commands;

ZAppCmdMonitor::ZAppCmdMonitor() : mLogger(NewIntfLogger()) { InitCmd(); }

ZAppCmdMonitor::~ZAppCmdMonitor() { delete mLogger; }

void ZAppCmdMonitor::InitCmd() {
  std::call_once(gCmdOnce, [] {
    for (const auto& c : q9r_names::kCommands) Commands[c.code] = c.name;
  });
}

// Fills the map itself, so names can be asked for before a monitor exists.
std::string ZAppCmdMonitor::Name(unsigned int code) {
  InitCmd();
  return Find(Commands, code);
}

// Cmd alone decides how Params is read, so the block must be at least as large as the layout that
// its case copies or indexes.
std::string ZAppCmdMonitor::VerboseCommand(int device, const Q9R_COMMAND* command) {
  const void* p = command->Params;
  const unsigned char* b = (const unsigned char*)p;
  // This also covers CM_STOP_AUDIO, whose Params is a number: an identifier of 0 yields an empty
  // text.
  if (!p) return std::string();
  switch (command->Cmd) {
    case CM_CAS_CHANGE_LINE_STT:
    case CM_CAS_SEND_MFC:
    case CM_CAS_SET_MFC_DETECT_MODE:
    case CM_ADD_TO_CONF:
    case CM_SET_LINE_CONDITION:
    case CM_SEND_LINE_CONDITION:
    case CM_SET_CALLER_CATEGORY:
      return StrPrintf("%d", b[0]);
    case CM_SET_FORWARD_CHANNEL:
      return StrPrintf("D%d C%d", (int)IntAt(p, 0), (int)IntAt(p, 1));
    case CM_ISDN_SEND_SUBADDRESSES: {
      std::string out;
      AppendSubAddressPair(out, p, false);
      return out;
    }
    case CM_MIXER:
    case CM_MIXER_CTBUS:
      return StrPrintf("T%d S%d I%d", (int)IntAt(p, 0), (int)IntAt(p, 1), (int)IntAt(p, 2));
    // The stream cases print the address and size held in the record and do not read the audio
    // itself.
    case CM_PLAY_FROM_STREAM:
    case CM_ADD_STREAM_BUFFER: {
      Q9R_STREAM_BUFFER s;
      memcpy(&s, p, sizeof s);
      return StrPrintf("0x%p, %u", s.Buffer, s.Size);
    }
    case CM_PLAY_FROM_STREAM_EX: {
      Q9R_STREAM_BUFFER_EX s;
      memcpy(&s, p, sizeof s);
      return StrPrintf("0x%p, %u", s.Buffer, s.Size);
    }
    case CM_INTERNAL_PLAY: {
      Q9R_INTERNAL_PLAY s;
      memcpy(&s, p, sizeof s);
      return StrPrintf("Pid=%" PRIu64 ", 0x%p, %u", s.ProcessId, s.Buffer, s.Size);
    }
    case CM_INTERNAL_PLAY_EX: {
      Q9R_INTERNAL_PLAY_EX s;
      memcpy(&s, p, sizeof s);
      return StrPrintf("Pid=%" PRIu64 ", 0x%p, %u", s.ProcessId, s.Buffer, s.Size);
    }
    case CM_LISTEN:
    case CM_PREPARE_FOR_LISTEN:
      return StrPrintf("%d", (int)IntAt(p, 0));
    case CM_SEND_TO_CTBUS:
    case CM_RECV_FROM_CTBUS:
      return StrPrintf("S%d TS%d E%d", (int)IntAt(p, 0), (int)IntAt(p, 1), (int)IntAt(p, 2));
    case CM_SEND_DTMF:
      return AddInfoChar(b[0]);
    case CM_USER_INFORMATION:
    case CM_USER_INFORMATION_EX: {
      // Protocol and length, then only the octets the length counts: the
      // block may be shorter than the record.
      const unsigned size = CommandParamSize(device, command->Cmd);
      uint32_t length = 0;
      // The length sits in bytes 4 to 7, after the protocol, so at least 8 bytes must be readable.
      memcpy(&length, b + 4, 4);
      // For a 40-byte record, a length of 5 gives 8 + 5 = 13 bytes, and a length of 100 is held to
      // 8 + 32 = 40. The test for size < 8 comes first because size - 8 is unsigned and would wrap
      // to a huge number.
      const size_t n = 8 + (size < 8 ? 0 : length < size - 8 ? length : size - 8);
      std::string out;
      for (size_t i = 0; i < n; ++i) out += StrPrintf(i ? " %02X" : "%02X", b[i]);
      return out;
    }
    case CM_STOP_AUDIO:
      // The caller passes a process identifier in place of a pointer.
      return StrPrintf("pid=%d", (int)(intptr_t)p);
    default: {
      // A known size means a record that may be text or binary. Without one the parameter must be
      // a NUL-terminated string, as nothing else bounds the read.
      const unsigned size = CommandParamSize(device, command->Cmd);
      if (size) return RecordText(b, size);
      return MaskSecrets((const char*)p);
    }
  }
}

bool ZAppCmdMonitor::FormatCommand(int device, const Q9R_COMMAND* command, int result,
                                   std::string* line) {
  // On false the line is left untouched. CM_ADD_STREAM_BUFFER stops here, so its case in
  // VerboseCommand serves direct callers only.
  if (!command || command->Cmd == CM_ADD_STREAM_BUFFER || command->Cmd == Q9R_CMD_TEST_EVENT)
    return false;
  std::string out = StrPrintf("|D%d C%02d| -> ", device, (int)command->Object);
  const int code = command->Cmd;
  // Codes outside 1..255 are not looked up; like codes without a name they are printed in hex, for
  // example "COMMAND 0x1FF".
  const std::string name = code >= 1 && code <= 255 ? Name((unsigned)code) : std::string();
  out += name.empty() ? StrPrintf("COMMAND 0x%02X", (unsigned)code) : name;
  // The parentheses depend on Params, not on the decoded text, so a record that decodes to nothing
  // shows as "()".
  if (command->Params) out += "(" + VerboseCommand(device, command) + ")";
  // Success is 0 and adds nothing to the line; a result of 3 adds " = zsBusy".
  if (result != 0) out += " = " + ResultName(result);
  *line = out;
  return true;
}

// ---------------------------------------------------------------- events

std::map<unsigned int, std::string> ZAppEvtMonitor::Events;

ZAppEvtMonitor::ZAppEvtMonitor() : mLogger(NewIntfLogger()) { InitEvt(); }

ZAppEvtMonitor::~ZAppEvtMonitor() { delete mLogger; }

void ZAppEvtMonitor::InitEvt() {
  std::call_once(gEvtOnce, [] {
    for (const auto& c : q9r_names::kEvents) Events[c.code] = c.name;
  });
}

std::string ZAppEvtMonitor::Name(unsigned int code) {
  InitEvt();
  return Find(Events, code);
}

// The result brings its own parentheses or dash, because FormatEvent appends it directly after the
// name. The event must not be null.
std::string ZAppEvtMonitor::VerboseEvent(int object, const Q9R_EVENT* e) {
  const int a = e->AddInfo;
  switch (e->Code) {
    case EV_DISCONNECT:
    case EV_CALL_SUCCESS:
    case EV_CALL_FAIL:
    case EV_SEIZURE_START:
    case EV_CAS_MFC_RECV:
    case EV_SMS_SEND_RESULT:
      return StrPrintf("(%d)", a);
    case EV_SEIZE_FAIL:
      // The range test guards the table: 3 gives "(zsfChannelBusy - 3)", while 0 or 8 gives the
      // bare number. The other lookups below follow the same pattern with their own bounds.
      if (a >= 1 && a <= 7) return StrPrintf("(%s - %d)", strSeizeFail[a], a);
      return StrPrintf("(%d)", a);
    case EV_CAS_LINE_STT_CHANGED:
    case EV_ISDN_PROGRESS_INDICATOR:
    case EV_AUDIO_STATUS:
      return StrPrintf("(0x%X)", (unsigned)a);
    case EV_NEW_CALL: {
      std::string out = StrPrintf("(%d", a);
      if (e->ParamSize > 0 && e->Params) out += ", [" + EventText(e) + "]";
      return out + ")";
    }
    case EV_DIALED_DIGIT:
    case EV_DTMF_DETECTED:
    case EV_CADENCE_RECOGNIZED:
    case EV_PULSE_DETECTED:
    case EV_SIP_DTMF_DETECTED:
      return "(" + AddInfoChar(a) + ")";
    case EV_ISDN_SUBADDRESSES: {
      std::string out;
      // Both records, 64 bytes, must be present before the pair is copied; a shorter block adds
      // nothing to the line.
      if (e->Params && e->ParamSize >= (int)(2 * sizeof(SubAddress)))
        AppendSubAddressPair(out, e->Params, true);
      return out;
    }
    case EV_CALL_ANSWER_INFO:
      if (a >= 0 && a <= 4) return StrPrintf("(%s - %d)", strCallAnswerInfo[a], a);
      return StrPrintf("(%d)", a);
    case EV_ISDN_QUEUE_STATUS:
      if (a >= 0 && a <= 1) return StrPrintf("(%s - %d)", strIsdnLinkThreshold[a], a);
      return StrPrintf("(%d)", a);
    case EV_CHANNEL_FAIL:
      if (a >= 1 && a <= 5) return StrPrintf("(%s - 0x%02X)", strChannelFail[a], (unsigned)a);
      return StrPrintf("(0x%02X)", (unsigned)a);
    case EV_REFERENCE_FAIL:
      return StrPrintf(" - lost network reference of the master CTBus board. Device: %d", object);
    case EV_INTERNAL_FAIL:
      if (a >= 1 && a <= 8) return StrPrintf("(%s - %d)", strInternalFail[a], a);
      return StrPrintf("(%d)", a);
    case EV_HARDWARE_FAIL: {
      const char* f;
      // Each format is used with the same two arguments, the code as unsigned and then the object,
      // so a new text must keep "%X" before "%d".
      switch (a) {
        case zsoLink: f = " - Link failure. addinfo: 0x%X obj: %d"; break;
        case zsoLinkMon: f = " - Link monitor failure. addinfo: 0x%X obj: %d"; break;
        case zsoFirmware: f = " - Firmware failure. addinfo: 0x%X obj: %d"; break;
        case zsoDevice: f = " - Board failure. addinfo: 0x%X obj: %d"; break;
        case zsoAPI: f = " - Q9R failure. addinfo: 0x%X obj: %d"; break;
        case zsoH100: f = " - H100 failure. addinfo: 0x%X obj: %d"; break;
        case zsoChannel: f = " - Channel failure. addinfo: 0x%X obj: %d"; break;
        default: f = " - AddInfo: (0x%X) - obj: %d"; break;
      }
      return StrPrintf(f, (unsigned)a, object);
    }
    case EV_VOIP_SEIZURE:
      // The block holds three 61-byte fields at offsets 0, 61 and 122, and the one at 61 is
      // printed first. The temporary strings live until StrPrintf returns, which keeps the c_str()
      // pointers valid.
      return StrPrintf("(%d,from=[%s],to=[%s],from_ip=[%s])", a, EventField(e, 61, 61).c_str(),
                       EventField(e, 0, 61).c_str(), EventField(e, 122, 61).c_str());
    case EV_SEIZURE:
      // Two 21-byte fields, again printed with the second one first.
      return StrPrintf("(%d,%s,%s)", a, EventField(e, 21, 21).c_str(),
                       EventField(e, 0, 21).c_str());
    case EV_SMS_INFO:
    case EV_SMS_DATA:
      return "(" + EventText(e) + ")";
    default:
      return std::string();
  }
}

ZEvtLineKind ZAppEvtMonitor::FormatEvent(int object, const Q9R_EVENT* e, std::string* line) {
  if (!e || e->Code == Q9R_EVT_TEST) return zelSkip;
  // Tested before the device is used for the prefix or the type lookup. Such an event gets an
  // error line with its raw code and no name.
  if (e->DeviceId < 0) {
    *line = StrPrintf("Event 0x%02X AddInfo %02d: DEVICE < 0", (unsigned)e->Code, e->AddInfo);
    return zelError;
  }
  std::string out = StrPrintf("|D%d C%02d| <- ", e->DeviceId, object);
  const int code = e->Code;
  const std::string name = code >= 1 && code <= 255 ? Name((unsigned)code) : std::string();
  out += name.empty() ? StrPrintf("EVENT 0x%02X", (unsigned)code) : name;
  out += VerboseEvent(object, e);
  // Depends on the installed lookup, so the line can change once SetMonitorDeviceTypeLookup has
  // been called.
  if (MonitorDeviceType(e->DeviceId) == zdtPR) out += StrPrintf(" - ObjInfo=%d", e->ObjectInfo);
  *line = out;
  return zelTrace;
}

void ZAppCmdMonitor::LogCommand(int device, Q9R_COMMAND* command, int result) {
  // Checked before formatting, so that an inactive trace costs no decoding of parameters.
  if (!mLogger->IsActive(zllTrace)) return;
  std::string line;
  if (FormatCommand(device, command, result, &line)) WriteLine(mLogger, zllTrace, line);
}

void ZAppEvtMonitor::LogEvent(int object, Q9R_EVENT* event) {
  if (!event) return;
  // An event with a negative device passes even when tracing is off, because it ends as an error
  // line and not as a trace line.
  if (event->DeviceId >= 0 && !mLogger->IsActive(zllTrace)) return;
  // Audio status events need their own log option as well; without it they are dropped here,
  // whatever their device.
  if (event->Code == EV_AUDIO_STATUS && !ZLogger::IsOptionActive(mLogger->GetSource(), zlaiAudioEvent))
    return;
  std::string line;
  switch (FormatEvent(object, event, &line)) {
    case zelError:
      mLogger->Log(zllError, "%s", line.c_str());
      break;
    case zelTrace:
      WriteLine(mLogger, zllTrace, line);
      break;
    case zelSkip:
      break;
  }
}
