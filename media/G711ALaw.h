// G.711 A-law: the engine's sample format. The two conversion tables are
// shared by the whole process and built once.
#pragma once

#include <stdint.h>

class G711ALaw {
 public:
  // A-law code of each 13-bit linear value (index: value + 4096).
  static uint8_t ToALaw[8192];
  // 16-bit linear value of each A-law code.
  static int16_t ToLinear[256];
  static bool Initialized;

  // Fills both tables (once; later calls return at once).
  static void Initialize();
  static uint8_t Linear2ALaw(short sample);
  static short ALaw2Linear(unsigned char code);
  // Table forms of the two conversions.
  static uint8_t Encode(int16_t sample) { return ToALaw[(sample >> 3) + 4096]; }
  static int16_t Decode(uint8_t code) { return ToLinear[code]; }
};

// G.711 code conversion between A-law and u-law (its Tables 3 and 4).
extern const uint8_t aLaw_uLaw[256];
extern const uint8_t uLaw_aLaw[256];
