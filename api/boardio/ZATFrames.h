// Frames of the USB board interface and the lines of its Intel HEX
// firmware files.
//
// Frame: u16 payload length L, u16 frame type (host to board) or response
// byte and flags (board to host), u32 check word, L payload bytes; all
// little-endian, at most 512 bytes.
#pragma once

#include <stdint.h>

namespace ZATFrames {

const int kHeaderSize = 8;
const int kMaxFrame = 512;

// Host frame types.
enum FrameType { kAudioRequest = 1, kAudioData = 2, kEventRequest = 3, kCommandFrame = 4 };
// Bootloader frame types.
enum BootType { kBootData = 1, kBootStart = 2, kBootVersion = 5 };

// Response byte of an event reply: code in bits 0-3, error flags about the
// last frame the board received.
const int kResponseNoCommands = 1;
const int kResponseSendCommands = 2;
const uint8_t kFlagCheckError = 0x20;
const uint8_t kFlagSizeError = 0x40;
const uint8_t kFlagProtocolError = 0x80;

inline uint32_t Get32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline int PayloadLength(const uint8_t* frame) { return frame[0] | (frame[1] << 8); }

// The check word of a frame whose L payload bytes follow its header.
uint32_t CheckWord(const uint8_t* frame);
// Fills the check word; the frame size L + 8.
int PackCRC(uint8_t* frame);
bool CheckCRC(const uint8_t* frame);
// Writes the first word (length, type) and the check word; L + 8.
int BootloaderPackageData(int type, int length, uint8_t* frame);

// An event reply as read.
enum ReplyKind { kReplyOk = 0, kReplyShort, kReplyUnknown, kReplyBadCheck };
struct Reply {
  ReplyKind Kind = kReplyShort;
  int Code = 0;       // response code (bits 0-3)
  uint8_t Flags = 0;  // error flags about the last frame sent
  int Length = 0;     // payload length L
};
// Checks a reply of bytesRead bytes against the largest payload.
Reply ClassifyReply(const uint8_t* frame, int bytesRead, int maxPayload);
// The warning of the flags (first that applies), or null.
const char* FlagWarning(uint8_t flags);

// The hexadecimal value of a text: 0 when empty or of odd length; a
// character that is not a hexadecimal digit counts as 0.
int HexToNum(const char* text);
// The checksum test of a line without its line feed.
bool iHexCheckCrc(const char* line);

// One Intel HEX line, checked.
struct HexRecord {
  const char* Error = nullptr;  // the refusal text, null when accepted
  int Type = 0;
  int Count = 0;
  uint32_t Address = 0;  // characters 3-6
  uint32_t Value = 0;    // type 4: the upper address; type 5: the start address
  uint8_t Data[255] = {};
};
// line: the text read with its line feed (when it had one), n characters.
HexRecord ParseHexLine(const char* line, int n);

}  // namespace ZATFrames
