// The identification image in a PLX board's EEPROM.
#pragma once

#include <stdint.h>

#include "PciApi.h"

// Reads the first length bytes (whole 32-bit words) of the image, one word
// per driver request, each word's 16-bit halves exchanged: the image holds
// b2 b3 b0 b1 of a word whose least significant byte is b0. False when a
// read fails.
bool ZPlxReadEeprom(PLX_DEVICE_OBJECT* object, uint8_t* image, int length);
