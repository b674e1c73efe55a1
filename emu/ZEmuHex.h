// Intel HEX images of the USB boards' application firmware: data records
// of at most 16 bytes, extended linear address (type 4) and start linear
// address (type 5) records, the end-of-file record last, a line feed after
// every line.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace zemu {

struct HexSpec {
  uint32_t address = 0x08004000;  // load address of the first byte
  uint32_t start = 0x08004101;    // start linear address
  int bytes = 4096;               // program size
  uint32_t seed = 1;              // content of the program bytes
  std::string id;                 // text placed at the start of the program
};

std::string GenerateIntelHex(const HexSpec& spec);
// One record's line (without the line feed).
std::string HexRecord(int type, uint16_t address, const std::vector<uint8_t>& data);

}  // namespace zemu
