// The frames of the client-daemon protocol, serialised field by field:
// 32-bit integers little-endian, no padding, texts as bytes.
#pragma once

#include <stdint.h>

#include "q9r.h"

namespace ZWire {

enum Port { kMonitorPort = 14122, kCommandPort = 14123, kEventPort = 14124 };

enum Opcode : uint8_t {
  opLinkSockets = 4,
  opLibStart = 16,
  opStop = 17,
  opLibStartCheckVer = 18,
  opSendRawCommand = 32,
  opSendCommand = 33,
  opRegisterMonitor = 34,
  opGetDeviceCount = 35,
  opGetDeviceConfig = 36,
  opGetDeviceStatus = 37,
  opGetDeviceType = 40,
  opSetGlobalParam = 41,
  opRegisterAudioHandler = 48,
  opGetChannelStats = 49,
};

// First byte of the frames on the event connection.
enum FrameKind : uint8_t { kEventFrame = 0, kLinkFrame = 4 };

// Any request frame, any event frame.
const int kMaxFrame = 1040;
// Q9R_EVENT header as it travels: seven 32-bit fields, Params as 0.
const int kEventHeaderSize = 28;
// Kind byte, object, header.
const int kEventFrameHead = 1 + 4 + kEventHeaderSize;
const int kMaxEventParams = kMaxFrame - kEventFrameHead;
const int kLinkFrameSize = 5;
// Q9R_COMMAND: object, code, the low 32 bits of the parameter pointer.
const int kCommandRecordSize = 12;
// CM_ADD_STREAM_BUFFER's record: u32 buffer, i32 size.
const int kStreamRecordSize = 8;
// Data bytes of a monitor frame [kind][device][i32 n][n bytes].
const int kMaxMonitorData = 506;
// The longest record of requests 36 and 37.
const int kMaxRecord = 296;

// Version of the protocol's server side.
const int kMajor = 2, kMinor = 1, kBuild = 0;

inline void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline void PutI32(uint8_t* p, int32_t v) { PutU32(p, static_cast<uint32_t>(v)); }
inline uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline int32_t GetI32(const uint8_t* p) { return static_cast<int32_t>(GetU32(p)); }
inline int64_t GetI64(const uint8_t* p) {
  return static_cast<int64_t>(static_cast<uint64_t>(GetU32(p)) | static_cast<uint64_t>(GetU32(p + 4)) << 32);
}
inline void PutI64(uint8_t* p, int64_t v) {
  PutU32(p, static_cast<uint32_t>(static_cast<uint64_t>(v)));
  PutU32(p + 4, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
}

// Commands whose parameter is a text sent as [i32 n][n bytes with NUL].
bool IsTextCommand(int code);

// Bytes of a command's fixed record on the wire: the definition's size,
// except for the records that hold a pointer, which travel in their 32-bit
// layout (the definition tables give the native sizes).
int RecordSize(int code, int definitionSize);

// [0][i32 object][header][ParamSize bytes]: the frame's length, or 0 when
// the parameters do not fit one frame (or ParamSize is negative).
int EncodeEventFrame(int object, const Q9R_EVENT& event, uint8_t* out);
// A header's 28 bytes into event (Params left null).
void DecodeEventHeader(const uint8_t* header, Q9R_EVENT* event);

void EncodeLinkFrame(uint32_t token, uint8_t* out);

// What the daemon writes on a connection of a user it does not admit,
// before it closes it: a refused start's reply, [i32 n][n bytes with NUL],
// whose text is "shm-group=" and the name of the group whose members it
// admits besides root and its own user (empty when none).
const char kRefusalKey[] = "shm-group=";
const int kMaxGroupName = 255;
const int kMaxRefusalFrame = 4 + static_cast<int>(sizeof kRefusalKey) - 1 + kMaxGroupName + 1;
// The frame's length; a longer name is cut.
int EncodeRefusal(const char* group, uint8_t* out);
// The group a refusal text names; false when text is not a refusal.
bool DecodeRefusal(const char* text, const char** group);

struct CommandRecord {
  int32_t Object;
  int32_t Code;
  uint32_t Params;  // the sender's pointer value, meaningless to the receiver
};
void EncodeCommandRecord(const CommandRecord& record, uint8_t* out);
CommandRecord DecodeCommandRecord(const uint8_t* in);

}  // namespace ZWire
