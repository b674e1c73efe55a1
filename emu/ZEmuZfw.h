// Writer of valid ".zfw" firmware images for the emulated DSPs: the entry
// block at the program base (entry instruction carrying the firmware
// model), the identification text block, an optional data block and the
// end marker, each block with its check line.
#pragma once

#include <stdint.h>

#include <string>

namespace zemu {

struct ZfwSpec {
  int model = 1;
  std::string id;            // identification text (at most 99 characters)
  int programWords = 64;     // filler instructions after the entry instruction
  uint32_t dataAddress = 0;  // data block start (bit 14 set); 0: none
  int dataWords = 0;
  uint32_t seed = 1;         // filler values
};

// The image text; empty with *error set when the request cannot be met (a
// data block must start at or above the running check sum before it).
std::string GenerateZfw(const ZfwSpec& spec, std::string* error);

}  // namespace zemu
