/*
 * Converts digit strings between ASCII and the DTMF and E1 codes, and splits or joins nibbles. The
 * DTMF conversions return a value outside their table unchanged.
 */
#include "ZInterface.h"

namespace {
const char kKeypad[4][4] = {{'1', '2', '3', 'A'}, {'4', '5', '6', 'B'}, {'7', '8', '9', 'C'}, {'*', '0', '#', 'D'}};
}

unsigned char ZInterface::AsciiToDtmf(unsigned char c) {
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 4; ++col)
      if (kKeypad[row][col] == c) return static_cast<unsigned char>(0x04 + 0x10 * row + col);
  return c;
}

// Taking off 0x04 leaves the row in the upper nibble and the column in the lower: 0x15 becomes
// 0x11, row 1, column 1, '5'.
unsigned char ZInterface::DtmfToAscii(unsigned char code) {
  int row = (code - 0x04) >> 4, col = (code - 0x04) & 0x0F;
  if (code >= 0x04 && row < 4 && col < 4) return static_cast<unsigned char>(kKeypad[row][col]);
  return code;
}

void ZInterface::BreakNibbles(unsigned char* dst, const unsigned char* src, int n) {
  for (int i = 0; i < n; ++i) {
    dst[2 * i] = src[i] >> 4;
    dst[2 * i + 1] = src[i] & 0x0F;
  }
}

// n counts nibbles, not bytes. An odd n leaves the lower half of the last byte 0.
void ZInterface::BuildNibbles(unsigned char* dst, const unsigned char* src, int n) {
  for (int i = 0; i < n; ++i) {
    unsigned char v = src[i] & 0x0F;
    if (i % 2 == 0)
      dst[i / 2] = static_cast<unsigned char>(v << 4);
    else
      dst[i / 2] |= v;
  }
}

// Zero ends the string, so the digit 0 is coded as 10. The terminator can land on buf[n], so buf
// needs n + 1 bytes.
void ZInterface::E1DigitToAscii(unsigned char* buf, int n) {
  int i = 0;
  for (; i < n && buf[i] != 0; ++i) buf[i] = buf[i] == 10 ? '0' : static_cast<unsigned char>('0' + buf[i]);
  buf[i] = 0;
}

void ZInterface::AsciiToE1Digit(unsigned char* buf, int n) {
  for (int i = 0; i < n && buf[i] != 0; ++i)
    buf[i] = buf[i] == '0' ? 10 : static_cast<unsigned char>(buf[i] - '0');
}
