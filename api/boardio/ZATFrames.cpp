/*
 * Packs, checks and classifies bootloader frames and parses the lines of an Intel HEX firmware
 * file. A frame is a header with length, type and check word, followed by its payload; packing
 * computes the check word last, and classifying a reply verifies it. HEX lines are tested for size
 * and checksum before their address, type and data are taken.
 */
#include "ZATFrames.h"

#include <string.h>

namespace ZATFrames {

namespace {

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Value of count characters from at, within a text of length n.
uint32_t Field(const char* text, int n, int at, int count) {
  // Eight hex digits fill 32 bits; the ninth character is the terminator.
  char part[9] = {0};
  int k = 0;
  for (int i = at; i < at + count && i < n && k < 8; ++i) part[k++] = text[i];
  return static_cast<uint32_t>(HexToNum(part));
}

}  // namespace

// The check word itself, at offset 4, is left out of the sum, so the result is the same before and
// after it is stored.
uint32_t CheckWord(const uint8_t* frame) {
  uint32_t sum = Get32(frame);
  const int l = PayloadLength(frame);
  for (int i = 0; i < l; ++i) sum += frame[kHeaderSize + i];
  return sum;
}

int PackCRC(uint8_t* frame) {
  Put32(frame + 4, CheckWord(frame));
  return PayloadLength(frame) + kHeaderSize;
}

bool CheckCRC(const uint8_t* frame) { return Get32(frame + 4) == CheckWord(frame); }

// The payload must already stand behind the header, because PackCRC sums it together with the
// fields set here.
int BootloaderPackageData(int type, int length, uint8_t* frame) {
  frame[0] = static_cast<uint8_t>(length);
  frame[1] = static_cast<uint8_t>(length >> 8);
  frame[2] = static_cast<uint8_t>(type);
  frame[3] = static_cast<uint8_t>(type >> 8);
  return PackCRC(frame);
}

Reply ClassifyReply(const uint8_t* frame, int bytesRead, int maxPayload) {
  Reply r;
  if (bytesRead < kHeaderSize) return r;
  r.Length = PayloadLength(frame);
  r.Code = frame[2] & 0x0F;
  r.Flags = frame[2] & 0xF0;
  if ((r.Code != kResponseNoCommands && r.Code != kResponseSendCommands) || r.Length > maxPayload ||
      r.Length != bytesRead - kHeaderSize) {
    r.Kind = kReplyUnknown;
    return r;
  }
  // CheckCRC reads as many bytes as the header claims, so it runs only once that length agrees
  // with the bytes received.
  r.Kind = CheckCRC(frame) ? kReplyOk : kReplyBadCheck;
  return r;
}

const char* FlagWarning(uint8_t flags) {
  if (flags & kFlagCheckError) return "CRC error in last sent buffer";
  if (flags & kFlagSizeError) return "Frame size error in last sent buffer";
  if (flags & kFlagProtocolError) return "Protocol error in last sent buffer";
  return nullptr;
}

int HexToNum(const char* text) {
  if (!text) return 0;
  const size_t n = strlen(text);
  if (n == 0 || n % 2) return 0;
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 4) | static_cast<uint32_t>(Digit(text[i]));
  return static_cast<int>(v);
}

bool iHexCheckCrc(const char* line) {
  const int n = static_cast<int>(strlen(line));
  if (n < 3) return false;
  unsigned s = 0;
  for (int i = 1; i + 1 < n - 2; i += 2) s += Field(line, n, i, 2);
  s &= 0xFF;
  const unsigned c = Field(line, n, n - 2, 2);
  // For ":00000001FF" the pairs before the last two digits sum to 1, and 1 + 255 is 256.
  return s + c == 256 || s == 0 || c == s;
}

HexRecord ParseHexLine(const char* line, int n) {
  HexRecord r;
  char text[64];
  if (n <= 11) {
    r.Error = "ZATUSB: invalid firmware line (header)";
    return r;
  }
  if (line[0] != ':') {
    r.Error = "ZATUSB: invalid firmware line (:)";
    return r;
  }
  r.Count = static_cast<int>(Field(line, n, 1, 2));
  // The 12 covers the colon, 2 count, 4 address, 2 type and 2 checksum digits and the line feed;
  // 16 data bytes give 12 + 32 = 44.
  if (n != 12 + 2 * r.Count || n - 1 >= static_cast<int>(sizeof text)) {
    r.Error = "ZATUSB: invalid firmware line (size)";
    return r;
  }
  if (n % 2) {
    r.Error = "ZATUSB: invalid firmware line (size 2)";
    return r;
  }
  // The line without its line feed (a line of n characters ending in one).
  const int len = line[n - 1] == '\n' ? n - 1 : n;
  memcpy(text, line, len);
  text[len] = 0;
  if (!iHexCheckCrc(text)) {
    r.Error = "ZATUSB: invalid firmware line (crc)";
    return r;
  }
  r.Address = Field(text, len, 3, 4);
  r.Type = static_cast<int>(Field(text, len, 7, 2));
  // Type 4 carries the upper half of an address: the digits 0800 become 0x08000000.
  if (r.Type == 4) r.Value = Field(text, len, 9, 4) << 16;
  if (r.Type == 5) r.Value = Field(text, len, 9, 8);
  for (int i = 0; i < r.Count; ++i) r.Data[i] = static_cast<uint8_t>(Field(text, len, 9 + 2 * i, 2));
  return r;
}

}  // namespace ZATFrames
