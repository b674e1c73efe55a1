/*
 * Fills the image word by word; a failed read leaves the earlier words stored.
 */
#include "ZPlxEeprom.h"

bool ZPlxReadEeprom(PLX_DEVICE_OBJECT* object, uint8_t* image, int length) {
  // A length of 6 fetches only offset 0.
  for (int off = 0; off + 4 <= length; off += 4) {
    uint32_t v = 0;
    if (ZPlxAPI::PlxPci_EepromReadByOffset(object, static_cast<uint16_t>(off), &v) != ApiSuccess) return false;
    image[off] = (v >> 16) & 0xFF;
    image[off + 1] = v >> 24;
    image[off + 2] = v & 0xFF;
    image[off + 3] = (v >> 8) & 0xFF;
  }
  return true;
}
