/*
 * Builds a firmware image as text: a program block, the identification text, an optional data
 * block and the end marker. The first two blocks each start their check sum from their own
 * address. The data block instead carries on from the identification block's sum, so that block is
 * padded until its sum equals the data address.
 */
#include "ZEmuZfw.h"

#include <stdio.h>

#include "ZEmuCore.h"
#include "ZEmuFirmware.h"

namespace zemu {

namespace {

std::string Hex(uint32_t v, int digits) {
  char b[16];
  snprintf(b, sizeof(b), "%0*X", digits, v);
  return b;
}

std::string CheckLine(uint32_t sum) { return "#CS " + Hex(sum, 8) + "\n"; }

}  // namespace

std::string GenerateZfw(const ZfwSpec& spec, std::string* error) {
  if (spec.id.size() > static_cast<size_t>(kIdTextMax)) {
    *error = "identification text longer than 99 characters";
    return std::string();
  }
  // The 1 is the entry instruction, which takes a word of its own before the filler.
  if (spec.programWords < 0 || kProgramBase + 1 + spec.programWords > kIdTextAddress) {
    *error = "program block does not fit below the identification text";
    return std::string();
  }
  std::string out = "\x1b\x1b" "c zfw image\n";
  // Entry block: the entry instruction is written last and starts the DSP.
  uint32_t entry = EntryInstruction(spec.model);
  uint32_t sum = kProgramBase + entry;
  out += "@PA\n" + Hex(kProgramBase, 4) + "\n" + Hex(entry, 6) + "\n";
  // The shift-and-xor generator below would stay at zero forever, so seed 0 is replaced by 1.
  uint32_t x = spec.seed ? spec.seed : 1;
  for (int i = 0; i < spec.programWords; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Only the low 24 bits are written; x keeps all 32 for the next step.
    uint32_t v = x & 0xFFFFFF;
    sum += v;
    out += Hex(v, 6) + "\n";
  }
  out += CheckLine(sum);
  // Identification text, one character per instruction, NUL-terminated.
  sum = kIdTextAddress;
  out += "@PA\n" + Hex(kIdTextAddress, 4) + "\n";
  uint32_t at = kIdTextAddress;
  for (unsigned char c : spec.id) {
    sum += c;
    out += Hex(c, 6) + "\n";
    ++at;
  }
  out += Hex(0, 6) + "\n";
  ++at;
  if (spec.dataWords > 0) {
    // A data block's check continues the running sum while its read-back
    // subtracts its start: pad the block before so the sum equals it.
    if (spec.dataAddress < sum || !(spec.dataAddress & kDataSelect) || spec.dataAddress > 0x7FFF ||
        spec.dataAddress + spec.dataWords > 0x8000) {
      *error = "data block must start in data memory at or above 0x" + Hex(sum, 4);
      return std::string();
    }
    // With the sum at 0x4000 and data at 0x4100, one padding word 000100 follows the text's NUL.
    // Equal values need none.
    uint32_t pad = spec.dataAddress - sum;
    while (pad > 0) {
      if (at >= kIdTextAddress + 0x100) {
        *error = "data block address too far above the running sum";
        return std::string();
      }
      uint32_t v = pad > 0xFFFFFF ? 0xFFFFFF : pad;
      out += Hex(v, 6) + "\n";
      sum += v;
      pad -= v;
      ++at;
    }
  }
  out += CheckLine(sum);
  if (spec.dataWords > 0) {
    out += "@DA\n" + Hex(spec.dataAddress, 4) + "\n";
    for (int i = 0; i < spec.dataWords; ++i) {
      uint32_t v = (spec.seed * 31u + static_cast<uint32_t>(i) * 0x9E37u) & 0xFFFF;
      // The sum is not restarted, so it begins at dataAddress, as if the block had its own start
      // address counted in.
      sum += v;
      out += Hex(v, 4) + "\n";
    }
    out += CheckLine(sum);
  }
  out += "\x1b\x1bo\n";
  return out;
}

}  // namespace zemu
