/*
 * Converts between in-memory values and the byte layouts both ends of the connection exchange.
 * Encoders write into a buffer the caller owns and sizes, and those for variable-length frames
 * return the length to send. Decoders read the same offsets back, so a changed offset must change
 * on both sides. Nothing here keeps state or does I/O.
 */
#include "ZWire.h"

#include <string.h>

#include "q9rcodes.h"

namespace ZWire {

bool IsTextCommand(int code) {
  switch (code) {
    case CM_SIP_REGISTER:
    case CM_DIAL_DTMF:
    case CM_DISCONNECT:
    case CM_MAKE_CALL:
    case CM_RINGBACK:
    case CM_SS_TRANSFER:
    case CM_PREPARE_SMS:
    case CM_SEND_SMS:
    case CM_SEND_TO_MODEM:
    case CM_CT_TRANSFER:
    case CM_START_WATCHDOG:
    case CM_MPTY_SPLIT:
    case CM_SIM_CARD_SELECT:
    case CM_START_FAX_TX:
    case CM_ADD_FAX_FILE:
    case CM_START_FAX_RX:
    case CM_PLAY_FROM_FILE:
    case CM_RECORD_TO_FILE:
    case CM_RECORD_TO_FILE_EX:
    case CM_SEND_RANGE_TO_CTBUS:
    case CM_SET_VOLUME:
    case CM_START_CADENCE:
    case 163:
    case 8000:
      return true;
    default:
      return false;
  }
}

// A pointer counts as 4 bytes whatever the platform, so {buffer, size, codec} is 4 + 4 + 4 = 12.
int RecordSize(int code, int definitionSize) {
  switch (code) {
    case CM_PLAY_FROM_STREAM:  // {buffer, size}
    case CM_ADD_STREAM_BUFFER:
      return kStreamRecordSize;
    case CM_PLAY_FROM_STREAM_EX:  // {buffer, size, codec}
      return 12;
    case CM_INTERNAL_PLAY:  // {u64 process, buffer, size}
      return 16;
    case CM_INTERNAL_PLAY_EX:  // {u64 process, buffer, size, codec}
      return 20;
    default:
      return definitionSize;
  }
}

int EncodeEventFrame(int object, const Q9R_EVENT& event, uint8_t* out) {
  // With 33 bytes of head, 1007 parameter bytes fill the 1040-byte frame exactly; 1008 is refused
  // before out is touched.
  if (event.ParamSize < 0 || event.ParamSize > kMaxEventParams) return 0;
  out[0] = kEventFrame;
  PutI32(out + 1, object);
  uint8_t* h = out + 5;
  PutI32(h, event.Code);
  PutI32(h + 4, event.AddInfo);
  PutI32(h + 8, event.DeviceId);
  PutI32(h + 12, event.ObjectInfo);
  // The pointer's slot stays in the layout as zero, keeping ParamSize at offset 20.
  PutU32(h + 16, 0);
  PutI32(h + 20, event.ParamSize);
  PutI32(h + 24, event.ObjectKind);
  if (event.ParamSize > 0) {
    // Null Params with a positive size still sends that many bytes, zeroed, so the frame matches
    // its announced length.
    if (event.Params)
      memcpy(out + kEventFrameHead, event.Params, event.ParamSize);
    else
      memset(out + kEventFrameHead, 0, event.ParamSize);
  }
  return kEventFrameHead + event.ParamSize;
}

void DecodeEventHeader(const uint8_t* h, Q9R_EVENT* event) {
  event->Code = GetI32(h);
  event->AddInfo = GetI32(h + 4);
  event->DeviceId = GetI32(h + 8);
  event->ObjectInfo = GetI32(h + 12);
  event->Params = nullptr;
  event->ParamSize = GetI32(h + 20);
  event->ObjectKind = GetI32(h + 24);
}

int EncodeRefusal(const char* group, uint8_t* out) {
  const size_t key = sizeof kRefusalKey - 1;
  // A null group counts as an empty name.
  const size_t name = group ? strnlen(group, kMaxGroupName) : 0;
  memcpy(out + 4, kRefusalKey, key);
  if (name) memcpy(out + 4 + key, group, name);
  out[4 + key + name] = 0;
  // The count includes the NUL but not its own 4 bytes: "abc" gives 10 + 3 + 1 = 14, and 18 is
  // returned.
  const int n = static_cast<int>(key + name + 1);
  PutI32(out, n);
  return 4 + n;
}

bool DecodeRefusal(const char* text, const char** group) {
  const size_t key = sizeof kRefusalKey - 1;
  if (!text || strncmp(text, kRefusalKey, key) != 0) return false;
  *group = text + key;
  // The name is not copied: group points into text and lives only as long as it.
  return true;
}

void EncodeLinkFrame(uint32_t token, uint8_t* out) {
  out[0] = kLinkFrame;
  PutU32(out + 1, token);
}

void EncodeCommandRecord(const CommandRecord& record, uint8_t* out) {
  PutI32(out, record.Object);
  PutI32(out + 4, record.Code);
  PutU32(out + 8, record.Params);
}

CommandRecord DecodeCommandRecord(const uint8_t* in) { return {GetI32(in), GetI32(in + 4), GetU32(in + 8)}; }

}  // namespace ZWire
