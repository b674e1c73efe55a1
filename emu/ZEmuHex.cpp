/*
 * Builds the text of an Intel HEX image from a HexSpec. GenerateIntelHex fills the program with
 * repeatable pseudo-random bytes, lays the id text over its start and walks it in pieces that
 * HexRecord formats and sums.
 */
#include "ZEmuHex.h"

#include <stdio.h>

namespace zemu {

std::string HexRecord(int type, uint16_t address, const std::vector<uint8_t>& data) {
  char text[32];
  std::string line = ":";
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
  snprintf(text, sizeof text, "%02X%04X%02X", static_cast<unsigned>(data.size()), address, type);
  line += text;
  for (uint8_t b : data) {
    snprintf(text, sizeof text, "%02X", b);
    line += text;
    sum += b;
  }
  // Two's complement of the byte sum: the end record sums to 1 and gets FF. The outer mask turns
  // 100 into 00 when the low byte of the sum is zero.
  snprintf(text, sizeof text, "%02X", (0x100 - (sum & 0xFF)) & 0xFF);
  return line + text;
}

std::string GenerateIntelHex(const HexSpec& spec) {
  std::vector<uint8_t> program(spec.bytes > 0 ? spec.bytes : 0);
  // From zero the shifts below would yield zero for ever, so a zero seed counts as 1.
  uint32_t x = spec.seed ? spec.seed : 1;
  for (auto& b : program) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  for (size_t i = 0; i < spec.id.size() && i < program.size(); ++i) program[i] = static_cast<uint8_t>(spec.id[i]);
  std::string out;
  // No 16-bit upper half can equal this, so an address record precedes the first data.
  uint32_t upper = 0xFFFFFFFFu;
  for (size_t at = 0; at < program.size();) {
    const uint32_t address = spec.address + static_cast<uint32_t>(at);
    if ((address >> 16) != upper) {
      upper = address >> 16;
      out += HexRecord(4, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)}) + "\n";
    }
    // A record never crosses a 64 KB boundary.
    size_t n = program.size() - at;
    if (n > 16) n = 16;
    const uint32_t room = 0x10000 - (address & 0xFFFF);
    if (n > room) n = room;
    out += HexRecord(0, static_cast<uint16_t>(address), std::vector<uint8_t>(program.begin() + at, program.begin() + at + n)) + "\n";
    at += n;
  }
  const uint32_t s = spec.start;
  out += HexRecord(5, 0, {static_cast<uint8_t>(s >> 24), static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 8),
                          static_cast<uint8_t>(s)}) + "\n";
  out += HexRecord(1, 0, {}) + "\n";
  return out;
}

}  // namespace zemu
