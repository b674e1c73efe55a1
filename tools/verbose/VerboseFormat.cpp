// One-line renderings of whole commands and events.
#include <string.h>

#include "Format.h"
#include "Verbose.h"
#include "q9r.h"
#include "q9rcodes.h"

namespace {

// Shown where a value can't be read or has no name here; kEmpty mostly marks a command's text or
// value that was not passed at all.
const char kUnknown[] = "<unknown>";
const char kEmpty[] = "<empty>";

// A field of a parameter block at offset, read in the machine's byte order
// whatever its alignment.
template <typename T>
T Field(const void* block, size_t offset) {
  // Neither null nor the size of the block is checked here: callers test the pointer first, and
  // the block must hold offset + sizeof(T) bytes. T has to be trivially copyable, since memcpy
  // fills it byte by byte.
  T value;
  memcpy(&value, static_cast<const char*>(block) + offset, sizeof value);
  return value;
}

// Taking an int widens an int8_t before it reaches the format, so it prints as a number and not as
// a character. The format should hold exactly one directive.
std::string Number(const char* format, int value) { return (Format(format) % value).str(); }

// "key='text'" for a command's parameter text; a null pointer gives
// ifNull as the text, or no extra at all when ifNull is null.
bool Quoted(const char* key, const void* params, const char* ifNull, std::string& extra) {
  // On false extra stays untouched, so callers can assign the result straight to hasExtra. The
  // text is read up to its zero byte, which the caller must supply because commands carry no size.
  if (!params && !ifNull) return false;
  extra = std::string(key) + "='" + (params ? static_cast<const char*>(params) : ifNull) + "'";
  return true;
}

// The parameter area of an event: the ParamSize bytes at Params, or behind
// the header for the records of codes 64 and 65. Every read stays inside.
struct Area {
  // May be null, and size is then 0; an area built by At from a size of zero or less keeps its
  // pointer but has size 0 as well.
  const char* data;
  size_t size;

  static Area At(const char* data, int32_t size) {
    // The sign is tested before the cast: a size of -1 would otherwise turn into a huge size_t and
    // defeat the bounds checks below.
    return data && size > 0 ? Area{data, static_cast<size_t>(size)} : Area{data, 0};
  }
  // The text at offset up to its first zero byte or the end of the area;
  // beyond the area, missing.
  std::string Text(size_t offset, const char* missing = kUnknown) const {
    // This test has to come first, as size - offset is unsigned and would wrap for an offset past
    // the end. With size 10 and offset 4, at most 6 bytes are scanned.
    if (!data || offset >= size) return missing;
    return std::string(data + offset, strnlen(data + offset, size - offset));
  }
  // The 32-bit field at offset as "%d"; beyond the area "<unknown>".
  std::string Int(size_t offset) const {
    // All four bytes must fit: offset 4 in an area of 7 bytes needs 8 and gives "<unknown>".
    if (!data || offset + 4 > size) return kUnknown;
    return Number("%d", Field<int32_t>(data, offset));
  }
};

// The parameter text of an event; a null Params gives ifNull.
std::string ParamText(const Q9R_EVENT* e, const char* ifNull) {
  // Only a null pointer gives ifNull. A Params that is set but has a ParamSize of zero or less
  // gives an empty text, through the "" passed to Text.
  if (!e->Params) return ifNull;
  return Area::At(e->Params, e->ParamSize).Text(0, "");
}

// A negative ParamSize counts as present here; Area::At then makes it an empty area, so users of
// this test must cope with size 0.
bool HasParams(const Q9R_EVENT* e) { return e->Params && e->ParamSize != 0; }

// EV_USER_INFORMATION: protocol, length and at most 32 data bytes, as many
// as the length says and the area holds.
std::string UserInformation(const Q9R_EVENT* e) {
  const Area area = Area::At(e->Params, e->ParamSize);
  std::string data = kUnknown;
  // The data starts behind two 32-bit fields, so at least 8 bytes are needed; this also keeps
  // area.size - 8 below from wrapping.
  if (area.data && area.size >= 8) {
    const int32_t length = Field<int32_t>(area.data, 4);
    // A length outside 0 to 32 is taken as 32, then cut to what the area holds. Length 40 in an
    // area of 20 bytes gives 32, then 12; length 5 stays 5.
    size_t n = length >= 0 && length <= 32 ? static_cast<size_t>(length) : 32;
    if (n > area.size - 8) n = area.size - 8;
    data = std::string(area.data + 8, strnlen(area.data + 8, n));
  }
  // The two numbers are checked on their own, so an area of 5 bytes still shows the protocol while
  // length and data are "<unknown>". The length is printed as received, even when fewer bytes are
  // shown.
  return (Format("proto='%s',length='%s',data='%s'") % area.Int(0) % area.Int(4) % data).str();
}

// The record of codes 64 and 65 behind the header; empty when the event
// carries no parameters.
Area Record(const Q9R_EVENT* e) {
  // Params only tells whether there is a record; the address in it is not followed. The event must
  // therefore lie in a buffer with ParamSize bytes directly behind it, and a copy of the header
  // alone won't do.
  if (!e->Params) return Area{nullptr, 0};
  return Area::At(reinterpret_cast<const char*>(e) + sizeof(Q9R_EVENT), e->ParamSize);
}

}  // namespace

// The switch settles the kind of target and the extra text, then show joins them with the
// command's name. Since params comes without a size, each case relies on the code alone for its
// layout, and the caller must pass a matching block. The presentation is ignored: lookups that
// take one get HUMAN.
std::string Verbose::command(int32_t code, int32_t device, int32_t object, const void* params,
                             R2CountryType country, Presentation) {
  // Only the low 16 bits of both numbers are kept, so -1 becomes 65535. Cases that change just the
  // kind leave these numbers in place.
  Target target{TARGET_CHANNEL, device & 0xFFFF, object & 0xFFFF};
  std::string extra;
  bool hasExtra = false;
  // Read unsigned, so a real byte gives 0 to 255 and a null params gives whatever the case picked
  // as ifNull.
  const auto byte = [params](int ifNull) { return params ? Field<uint8_t>(params, 0) : ifNull; };
  const auto integer = [params](int ifNull) { return params ? Field<int32_t>(params, 0) : ifNull; };
  switch (code) {
    case CM_SEIZE: case CM_SYNC_SEIZE: case CM_DIAL_DTMF: case CM_DISCONNECT: case CM_CONNECT: case CM_PRE_CONNECT:
    case CM_DROP_COLLECT_CALL: case CM_RINGBACK: case CM_LOCK_INCOMING: case CM_UNLOCK_INCOMING:
    case CM_LOCK_OUTGOING: case CM_UNLOCK_OUTGOING: case CM_START_SEND_FAIL: case CM_STOP_SEND_FAIL:
    case CM_END_OF_NUMBER: case CM_SS_TRANSFER: case CM_GET_SMS: case CM_PREPARE_SMS: case CM_SEND_SMS:
    case CM_SEND_TO_MODEM: case CM_CHECK_NEW_SMS: case CM_ENABLE_DTMF_SUPPRESSION: case CM_DISABLE_DTMF_SUPPRESSION:
    case CM_ENABLE_AUDIO_EVENTS: case CM_DISABLE_AUDIO_EVENTS: case CM_ENABLE_CALL_PROGRESS:
    case CM_DISABLE_CALL_PROGRESS: case CM_FLASH: case CM_ENABLE_PULSE_DETECTION: case CM_DISABLE_PULSE_DETECTION:
    case CM_ENABLE_ECHO_CANCELLER: case CM_DISABLE_ECHO_CANCELLER: case CM_ENABLE_AGC: case CM_DISABLE_AGC:
    case CM_ENABLE_HIGH_IMP_EVENTS: case CM_DISABLE_HIGH_IMP_EVENTS: case CM_ENABLE_CALL_ANSWER_INFO:
    case CM_DISABLE_CALL_ANSWER_INFO: case CM_SIM_CARD_SELECT: case CM_CLEAR_MIXER: case CM_STOP_RECORD:
    case CM_PAUSE_RECORD: case CM_RESUME_RECORD: case CM_INCREASE_VOLUME: case CM_DECREASE_VOLUME:
    case CM_STOP_LISTEN: case CM_PLAY_SOUND_CARD: case CM_STOP_SOUND_CARD: case CM_DIAL_MFC: case CM_SET_VOLUME:
    case CM_START_CADENCE: case CM_STOP_CADENCE: case CM_RESET_LINK:
      // Without an ifNull, a null params makes Quoted return false and the command is shown with
      // no extra; an empty text still gives param=''.
      hasExtra = Quoted("param", params, nullptr, extra);
      break;
    case CM_SIP_REGISTER:
      target.kind = TARGET_DEVICE;
      hasExtra = Quoted("param", params, nullptr, extra);
      break;
    case CM_CAS_CHANGE_LINE_STT: {
      const int bits = byte(0);
      extra = "status='";
      // The lowest bit is written first: 1 gives "1000" and 2 gives "0100". A null params counts
      // as 0 and gives "0000". EV_CAS_LINE_STT_CHANGED lists its bits the other way round.
      for (int bit = 0; bit < 4; ++bit) extra += (bits >> bit) & 1 ? '1' : '0';
      extra += "'";
      hasExtra = true;
      break;
    }
    case CM_CAS_SEND_MFC:
      // Read signed, so a byte of 0xFF prints as -1, the same as a null params.
      extra = Number("mfc='%d'", params ? Field<int8_t>(params, 0) : -1);
      hasExtra = true;
      break;
    case CM_SET_FORWARD_CHANNEL:
      extra = Number("forward='%03d'", integer(-1));
      hasExtra = true;
      break;
    case CM_CAS_SET_MFC_DETECT_MODE:
      extra = Number("mode='%d'", integer(-1));
      hasExtra = true;
      break;
    case CM_MAKE_CALL:
      // A null params shows options='<empty>', while a pointer to an empty text shows options='',
      // so the two can be told apart.
      hasExtra = Quoted("options", params, kEmpty, extra);
      break;
    case CM_USER_INFORMATION:
      if (params) {
        // The data bytes as text: as many as the length says, up to the
        // first zero byte; a negative length shows none.
        const int32_t length = Field<int32_t>(params, 4);
        // There is no size to cap the length with, unlike in UserInformation, so the block must
        // hold 8 + length bytes or a zero byte before that.
        const char* data = static_cast<const char*>(params) + 8;
        const std::string text(data, length > 0 ? strnlen(data, static_cast<size_t>(length)) : 0);
        extra = (Format("proto='%d',length='%d',data='%s'") % Field<int32_t>(params, 0) % length % text).str();
        hasExtra = true;
      }
      break;
    case CM_START_WATCHDOG: case CM_STOP_WATCHDOG: case CM_NOTIFY_WATCHDOG:
      // For these codes the device number is taken from object; the device argument is not used.
      target = Target{TARGET_DEVICE, object & 0xFFFF, 0};
      break;
    case CM_WATCHDOG_COUNT:
      target.kind = TARGET_NONE;
      break;
    case CM_START_FAX_TX: case CM_ADD_FAX_FILE: case CM_START_FAX_RX:
      hasExtra = Quoted("params", params, kEmpty, extra);
      break;
    case CM_MIXER: case CM_MIXER_CTBUS:
      target.kind = TARGET_MIXER;
      hasExtra = true;
      if (!params) {
        // With no block to read, the extra is the bare "<unknown>" without any key.
        extra = kUnknown;
      } else {
        const ZMixerParams mixer = Field<ZMixerParams>(params, 0);
        std::string index = kUnknown;
        // What Index means depends on Source: a plain number for the first four, so 5 gives "05",
        // and a tone for the generator. With another source it stays "<unknown>".
        switch (mixer.Source) {
          case zmsChannel: case zmsPlay: case zmsCTbus: case zmsNoDelayChannel:
            index = Number("%02d", mixer.Index);
            break;
          case zmsGenerator:
            index = mixerTone(mixer.Index, HUMAN);
            break;
        }
        extra = (Format("track='%d',src='%s',index='%s'") % mixer.Track % mixerSource(mixer.Source, HUMAN) % index)
                    .str();
      }
      break;
    case CM_PLAY_FROM_FILE: case CM_RECORD_TO_FILE:
      target.kind = TARGET_PLAYER;
      hasExtra = Quoted("file", params, kEmpty, extra);
      break;
    case CM_PLAY_FROM_STREAM: case CM_ADD_STREAM_BUFFER:
      target.kind = TARGET_PLAYER;
      hasExtra = true;
      if (!params) {
        extra = kUnknown;
      } else {
        const Q9R_STREAM_BUFFER buffer = Field<Q9R_STREAM_BUFFER>(params, 0);
        // The cast to const void* makes the address itself be printed; the bytes in the buffer are
        // not read.
        extra = (Format("buffer='%p',size='%d'") % static_cast<const void*>(buffer.Buffer) %
                 static_cast<int>(buffer.Size))
                    .str();
      }
      break;
    case CM_PLAY_FROM_STREAM_EX:
      target.kind = TARGET_PLAYER;
      hasExtra = true;
      if (!params) {
        extra = kUnknown;
      } else {
        const Q9R_STREAM_BUFFER_EX buffer = Field<Q9R_STREAM_BUFFER_EX>(params, 0);
        const char* codec = buffer.Codec == 0   ? "A-Law"
                            : buffer.Codec == 1 ? "PCM-08khz"
                            : buffer.Codec == 2 ? "PCM-11khz"
                                                : kUnknown;
        extra = (Format("buffer='%p',size='%d',codec='%s'") % static_cast<const void*>(buffer.Buffer) %
                 static_cast<int>(buffer.Size) % codec)
                    .str();
      }
      break;
    case CM_INTERNAL_PLAY: case CM_STOP_PLAY: case CM_PAUSE_PLAY: case CM_RESUME_PLAY: case CM_INTERNAL_PLAY_EX:
    case CM_ENABLE_PLAYER_AGC: case CM_DISABLE_PLAYER_AGC: case CM_START_STREAM_BUFFER: case CM_STOP_STREAM_BUFFER:
    case CM_SEND_BEEP: case CM_SEND_BEEP_CONF:
      target.kind = TARGET_PLAYER;
      // params is not looked at for these codes, so a block passed along leaves no trace in the
      // text.
      break;
    case CM_LISTEN: case CM_PREPARE_FOR_LISTEN:
      target.kind = TARGET_PLAYER;
      extra = Number("msecs='%d'", integer(-1));
      hasExtra = true;
      break;
    case CM_ADD_TO_CONF:
      target.kind = TARGET_MIXER;
      extra = "conference='";
      // The byte goes out as a character, not as a number: 65 gives conference='A'.
      extra += static_cast<char>(byte(0xFF));
      extra += "'";
      hasExtra = true;
      break;
    case CM_REMOVE_FROM_CONF:
      target.kind = TARGET_MIXER;
      break;
    case CM_RECORD_TO_FILE_EX:
      target.kind = TARGET_PLAYER;
      hasExtra = Quoted("params", params, kEmpty, extra);
      break;
    case CM_SET_LINE_CONDITION: case CM_SEND_LINE_CONDITION:
      hasExtra = true;
      extra = params ? "condition='" + signGroupB(Field<int32_t>(params, 0), country, HUMAN) + "'" : kUnknown;
      break;
    case CM_SET_CALLER_CATEGORY:
      hasExtra = true;
      extra = params ? "category='" + signGroupII(Field<int32_t>(params, 0), country, HUMAN) + "'" : kUnknown;
      break;
    case CM_SEND_TO_CTBUS: case CM_RECV_FROM_CTBUS:
      hasExtra = true;
      // Three 32-bit fields in a row, so the block must hold 12 bytes.
      extra = params ? (Format("stream='%02d',timeslot='%02d',enable='%d'") % Field<int32_t>(params, 0) %
                        Field<int32_t>(params, 4) % Field<int32_t>(params, 8))
                           .str()
                     : kUnknown;
      break;
    case CM_SETUP_H100:
      target.kind = TARGET_DEVICE;
      // Here object selects the option and goes to the lookup whole, whereas target holds only its
      // low 16 bits.
      extra = "option='" + h100configIndex(object, HUMAN) + "'value='" +
              (params ? Number("%02d", Field<int8_t>(params, 0)) : kEmpty) + "'";
      hasExtra = true;
      break;
    case CM_STOP_AUDIO: {
      // A null params gives 0, which matches none of the three values and shows as "<unknown>".
      const int which = byte(0);
      extra = std::string("stop='") + (which == 1 ? "tx" : which == 2 ? "rx" : which == 3 ? "tx+rx" : kUnknown) + "'";
      hasExtra = true;
      break;
    }
    case CM_HARD_RESET: case CM_CLEAR_LINK_ERROR_COUNTER:
      target.kind = TARGET_LINK;
      break;
    default:
      // Fax stop and page break, CM_REMOVE_FROM_CONF's siblings without
      // parameters, CM_SEND_DTMF and every code without a row.
      break;
  }
  std::string out;
  return hasExtra ? show(out, commandName(code), target, extra) : show(out, commandName(code), target);
}

std::string Verbose::command(int32_t device, const Q9R_COMMAND* command, R2CountryType country,
                             Presentation presentation) {
  if (!command) return kUnknown;
  // The qualified name is needed: the parameter called command hides the member functions of that
  // name. The device comes from the caller, the other values from the block.
  return Verbose::command(command->Cmd, device, command->Object, command->Params, country, presentation);
}

// Works like command, but the device number comes from the event and parameter reads are bounded
// by ParamSize. AddInfo carries the main value for most codes, and signaling and country choose
// how some causes are looked up.
std::string Verbose::event(int32_t signaling, int32_t object, const Q9R_EVENT* e, R2CountryType country,
                           Presentation) {
  if (!e) return kUnknown;
  Target target{TARGET_CHANNEL, e->DeviceId & 0xFFFF, object & 0xFFFF};
  std::string extra;
  // Starts out true, the reverse of command: a case that has nothing to add must clear it.
  bool hasExtra = true;
  const int32_t info = e->AddInfo;
  switch (e->Code) {
    case EV_DISCONNECT:
      // AddInfo is shown as a cause only for these four signalings. The params text may follow or
      // stand alone, with a comma only when a cause comes before it; with neither, the event has
      // no extra.
      if (signaling == zsigOpenCCS || signaling == zsigPRI_EndPoint || signaling == zsigPRI_Network ||
          signaling == zsigPRI_Passive)
        extra = "cause='" + isdnCause(info, HUMAN) + "'";
      if (HasParams(e)) extra += (extra.empty() ? "" : ",") + std::string("params='") + ParamText(e, "") + "'";
      hasExtra = !extra.empty();
      break;
    case EV_CALL_FAIL:
      extra = "cause='" + callFail(signaling, country, info, HUMAN) + "'";
      if (HasParams(e)) extra += ",params='" + ParamText(e, "") + "'";
      break;
    case EV_SEIZE_FAIL:
      extra = "reason='" + seizeFail(info, HUMAN) + "'";
      break;
    case EV_CAS_LINE_STT_CHANGED:
      // The highest of the four bits comes first: 10, binary 1010, gives [a=1,b=0,c=1,d=0].
      extra = (Format("[a=%d,b=%d,c=%d,d=%d]") % ((info >> 3) & 1) % ((info >> 2) & 1) % ((info >> 1) & 1) %
               (info & 1))
                  .str();
      break;
    case EV_CAS_MFC_RECV:
      extra = Number("digit='%d'", info);
      break;
    case EV_USER_INFORMATION:
      extra = UserInformation(e);
      break;
    case EV_DIALED_DIGIT: case EV_DTMF_DETECTED: case EV_PULSE_DETECTED: case EV_SIP_DTMF_DETECTED:
      // Only the low byte counts and it is taken as a character code, so 53 gives digit='5'.
      extra = (Format("digit='%c'") % static_cast<char>(info & 0xFF)).str();
      break;
    case EV_SIP_REGISTER_INFO:
      target.kind = TARGET_DEVICE;
      extra = "params='" + ParamText(e, kUnknown) + "',status='" + sipFailures(info, HUMAN) + "'";
      break;
    case EV_ISDN_PROGRESS_INDICATOR:
      // Zero means there is nothing to report, and the event is shown without an extra.
      hasExtra = info != 0;
      if (hasExtra) extra = "indication='" + q931ProgressIndication(info, HUMAN) + "'";
      break;
    case EV_AUDIO_STATUS:
      extra = "tone='" + mixerTone(info, HUMAN) + "'";
      break;
    case EV_CADENCE_RECOGNIZED:
      extra = (Format("cadence='%c'") % static_cast<char>(info & 0xFF)).str();
      break;
    case EV_END_OF_STREAM:
      target.kind = TARGET_PLAYER;
      hasExtra = false;
      break;
    case EV_CALL_ANSWER_INFO:
      extra = "info='" + callStartInfo(info, HUMAN) + "'";
      break;
    case EV_CHANNEL_FAIL:
      extra = "reason='" + channelFail(signaling, info, HUMAN) + "'";
      break;
    case EV_INTERNAL_FAIL:
      extra = "reason='" + internalFail(info, HUMAN) + "'";
      break;
    case EV_HARDWARE_FAIL:
      // The failed component decides the kind of target. One that is not listed is shown as a link
      // failure without naming a component.
      switch (info) {
        case zsoLink: target.kind = TARGET_LINK; break;
        case zsoLinkMon: case zsoFirmware: case zsoDevice: case zsoH100: target.kind = TARGET_DEVICE; break;
        case zsoAPI: target.kind = TARGET_NONE; break;
        case zsoChannel: target.kind = TARGET_CHANNEL; break;
        default: target.kind = TARGET_LINK; hasExtra = false; break;
      }
      if (hasExtra) extra = "component='" + systemObject(info, HUMAN) + "'";
      break;
    case EV_LINK_STATUS: case EV_PHYSICAL_LINK_UP: case EV_PHYSICAL_LINK_DOWN:
      target.kind = TARGET_LINK;
      hasExtra = false;
      break;
    case EV_VOIP_SEIZURE: {
      const Area record = Record(e);
      // The second text starts at byte 61, and the first ends at its own zero byte, not at 61. A
      // record of 50 bytes still gives numberB, while numberA is "<unknown>".
      extra = "numberA='" + record.Text(61) + "',numberB='" + record.Text(0) + "'";
      break;
    }
    case EV_SEIZURE: {
      const Area record = Record(e);
      // Same layout idea as EV_VOIP_SEIZURE, with the second text at byte 21.
      extra = "orig_addr='" + record.Text(21) + "',dest_addr='" + record.Text(0) + "'";
      break;
    }
    case EV_RECV_FROM_MODEM: case EV_SMS_INFO: case EV_SMS_DATA:
      // A null Params reads "<empty>" here, where the fax and SIP cases say "<unknown>".
      extra = "data='" + ParamText(e, kEmpty) + "'";
      break;
    case EV_NEW_SMS:
      hasExtra = info != 0;
      if (hasExtra) extra = Number("messages='%d'", info);
      break;
    case EV_SMS_SEND_RESULT:
      extra = "result='" + gsmSmsCause(info, HUMAN) + "'";
      break;
    case EV_FAX_CHANNEL_FREE:
      extra = "status='" + faxResult(info, HUMAN) + "'";
      break;
    case EV_FAX_FILE_SENT:
      extra = "filename='" + ParamText(e, kUnknown) + "'";
      break;
    case EV_FAX_FILE_FAIL:
      extra = "cause='" + faxFileErrorCause(info, HUMAN) + "',filename='" + ParamText(e, kUnknown) + "'";
      break;
    case EV_FAX_PAGE_CONFIRMATION: case EV_FAX_TX_TIMEOUT:
      hasExtra = false;
      break;
    case EV_FAX_REMOTE_INFO:
      // An empty text is still an extra: the separator stays.
      if (HasParams(e)) extra = ParamText(e, "");
      break;
    case EV_WATCHDOG_COUNT:
      target.kind = TARGET_NONE;
      // The low byte is read as signed: 200 shows as -56 and 255 as -1.
      extra = Number("count='%d'", static_cast<int8_t>(info & 0xFF));
      break;
    case EV_CLIENT_RECONNECT:
      target.kind = TARGET_NONE;
      hasExtra = false;
      break;
    default:
      // The raw parameter area but its last byte, zero bytes included.
      hasExtra = HasParams(e);
      if (hasExtra) {
        const Area area = Area::At(e->Params, e->ParamSize);
        // A ParamSize of 5 shows 4 bytes and 1 shows none. The test for zero matters because a
        // negative ParamSize passes HasParams and yields size 0, from which size - 1 would wrap.
        extra = "params='" + std::string(area.data, area.size > 0 ? area.size - 1 : 0) + "'";
      }
      break;
  }
  std::string out;
  const std::string name = eventName(e->Code);
  // hasExtra decides, not whether extra is empty, which is what lets EV_FAX_REMOTE_INFO pass on an
  // empty text.
  return hasExtra ? show(out, name, target, extra) : show(out, name, target);
}
