// EEPROM images of the emulated boards: the identification image the host
// reassembles from the EEPROM words, built field by field, and its
// conversion to the 32-bit words the chip's EEPROM holds.
#pragma once

#include <stdint.h>

#include <vector>

#include "ZEmuConfig.h"

namespace zemu {

const int kEepromBytes = 256;
const int kRecordOffset = 136;
const int kRecordSize = 27;

// The 256-byte identification image of a board (as the host sees it).
std::vector<uint8_t> BuildIdImage(const BoardConfig& board);
// Seeded checksum of the record fields (all but the checksum itself).
uint32_t RecordChecksum(const uint8_t* record);
// EEPROM words from an image: the host stores word v as the bytes
// (v >> 16) & 0xFF, v >> 24, v & 0xFF, (v >> 8) & 0xFF; this undoes that.
std::vector<uint32_t> ImageToEepromWords(const std::vector<uint8_t>& image);
std::vector<uint8_t> EepromWordsToImage(const std::vector<uint32_t>& words);

}  // namespace zemu
