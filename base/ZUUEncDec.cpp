/*
 * Packs bytes into printable characters of six bits each and unpacks them again. CodeToUU and
 * DecodeFromUU run the full groups through the two Step methods, then pad a shorter last group
 * with zero bits and keep just the characters or bytes that carry data. DecodedLength gives the
 * size beforehand, so DecodeFromUU can refuse before it writes. from_string stands apart and reads
 * an integer from text.
 */
#include "ZUUEncDec.h"

#include <string.h>

#include <sstream>

void ZUUEncDec::StepCodeToUU(const unsigned char* three, unsigned char* four) {
  // The bytes of "Cat" (0x43 0x61 0x74) split into 16, 54, 5 and 52; adding 32 to each gives
  // "0V%T".
  four[0] = (unsigned char)((three[0] >> 2) + 32);
  four[1] = (unsigned char)((((three[0] << 4) & 0x3F) | (three[1] >> 4)) + 32);
  four[2] = (unsigned char)((((three[1] << 2) & 0x3F) | (three[2] >> 6)) + 32);
  four[3] = (unsigned char)((three[2] & 0x3F) + 32);
}

void ZUUEncDec::StepDecodeFromUU(const unsigned char* four, unsigned char* three) {
  // Six bits per character; one outside the code (from the network) keeps
  // its low six bits.
  unsigned v[4];
  // Unsigned arithmetic lets characters below 32 wrap instead of going negative; a '`' (96) gives
  // 64, which the mask turns into 0, the same as a space.
  for (int i = 0; i < 4; ++i) v[i] = (four[i] - 32u) & 0x3F;
  three[0] = (unsigned char)((v[0] << 2) | (v[1] >> 4));
  three[1] = (unsigned char)((v[1] << 4) | (v[2] >> 2));
  three[2] = (unsigned char)((v[2] << 6) | v[3]);
}

void ZUUEncDec::CodeToUU(const unsigned char* data, int length, std::string* out) {
  out->clear();
  if (length <= 0) return;
  unsigned char four[4];
  int full = length / 3;
  for (int i = 0; i < full; ++i) {
    StepCodeToUU(data + 3 * i, four);
    out->append((const char*)four, 4);
  }
  int rest = length % 3;
  if (rest) {
    unsigned char three[3] = {0, 0, 0};
    memcpy(three, data + 3 * full, (size_t)rest);
    StepCodeToUU(three, four);
    // One byte left over needs two characters and two bytes need three.
    out->append((const char*)four, (size_t)rest + 1);
  }
}

int ZUUEncDec::DecodedLength(int textLength) {
  if (textLength <= 0) return 0;
  int rest = textLength % 4;
  // Six characters give 3 + 1 = 4 bytes. A single character left over holds six bits, too few for
  // a byte, and counts for nothing.
  return 3 * (textLength / 4) + (rest >= 2 ? rest - 1 : 0);
}

int ZUUEncDec::DecodeFromUU(const std::string* text, unsigned char* out, int capacity) {
  if (!text) return 0;
  int length = (int)text->size();
  int total = DecodedLength(length);
  if (total > capacity || (total > 0 && !out)) return -1;
  const unsigned char* s = (const unsigned char*)text->data();
  int written = 0;
  for (int i = 0; i + 4 <= length; i += 4) {
    StepDecodeFromUU(s + i, out + written);
    written += 3;
  }
  int rest = length % 4;
  if (rest >= 2) {
    // Spaces decode to zero bits, so the padding adds nothing to the bytes kept.
    unsigned char four[4] = {32, 32, 32, 32};
    memcpy(four, s + length - rest, (size_t)rest);
    unsigned char three[3];
    StepDecodeFromUU(four, three);
    memcpy(out + written, three, (size_t)rest - 1);
    written += rest - 1;
  }
  return written;
}

int from_string(const std::string& text, const int& defaultValue) {
  std::istringstream in(text);
  int value;
  if (in >> value) return value;
  return defaultValue;
}
