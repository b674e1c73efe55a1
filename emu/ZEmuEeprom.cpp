#include "ZEmuEeprom.h"

namespace zemu {

namespace {

// Record field offsets and sizes (checksum at 11..14).
const int kChecksumAt = 11;

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The PCI header words the chip loads from its EEPROM; the word at 12 (and
// at 68 on PEX 8311 boards) is the one the identification library needs
// non-zero before it writes a record back.
void PutHeader(const BoardConfig& b, uint8_t* image) {
  Put32(image + 0, (uint32_t(b.device) << 16) | b.vendor);
  Put32(image + 8, 0x06800000u);  // class: other bridge
  uint32_t sub = (uint32_t(b.subDevice) << 16) | b.subVendor;
  Put32(image + 12, sub);
  if (b.chip == 0x8311) Put32(image + 68, sub);
}

void PutLegacy(const BoardConfig& b, uint8_t* rec) {
  // Marker "TARVO" with the bytes of each 16-bit word exchanged.
  rec[59] = 'T';
  rec[58] = 'A';
  rec[61] = 'R';
  rec[60] = 'V';
  rec[63] = 'O';
  rec[118] = 0x3C;
  rec[119] = 0x01;
  static const int kDigitAt[5] = {94, 97, 96, 99, 98};  // most significant first
  unsigned serial = b.serial % 100000;
  for (int i = 4; i >= 0; --i) {
    rec[kDigitAt[i]] = static_cast<uint8_t>('0' + serial % 10);
    serial /= 10;
  }
}

}  // namespace

uint32_t RecordChecksum(const uint8_t* record) {
  uint32_t v = 0xC0E9;
  for (int i = 0; i < kRecordSize; ++i) {
    if (i >= kChecksumAt && i < kChecksumAt + 4) continue;
    uint32_t byte = record[i];
    v = (v + byte) ^ byte;
  }
  return v;
}

std::vector<uint8_t> BuildIdImage(const BoardConfig& b) {
  std::vector<uint8_t> image(kEepromBytes, 0);
  PutHeader(b, image.data());
  uint8_t* rec = image.data() + kRecordOffset;
  if (b.legacyRecord) {
    PutLegacy(b, rec);
    return image;
  }
  rec[0] = b.recordVersion;
  Put16(rec + 1, (uint32_t(b.type) << 8) | b.subType);
  Put16(rec + 3, b.serial);
  rec[5] = b.year;
  rec[6] = b.boardVersion;
  Put32(rec + 7, b.checkDsp);
  for (int i = 0; i < 8; ++i) rec[15 + i] = b.channels[i];
  Put32(rec + 23, b.resources);
  uint32_t sum = RecordChecksum(rec);
  if (b.badChecksum) ++sum;
  Put32(rec + kChecksumAt, sum);
  return image;
}

std::vector<uint32_t> ImageToEepromWords(const std::vector<uint8_t>& image) {
  std::vector<uint32_t> words(image.size() / 4);
  for (size_t i = 0; i < words.size(); ++i) {
    const uint8_t* p = image.data() + 4 * i;
    words[i] = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 24) | p[2] | (uint32_t(p[3]) << 8);
  }
  return words;
}

std::vector<uint8_t> EepromWordsToImage(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> image(words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i) {
    uint32_t v = words[i];
    image[4 * i + 0] = static_cast<uint8_t>(v >> 16);
    image[4 * i + 1] = static_cast<uint8_t>(v >> 24);
    image[4 * i + 2] = static_cast<uint8_t>(v);
    image[4 * i + 3] = static_cast<uint8_t>(v >> 8);
  }
  return image;
}

}  // namespace zemu
