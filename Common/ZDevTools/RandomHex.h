// Random hexadecimal texts of SIP identifiers: Call-IDs and branches take
// 16 random bytes (32 digits), From and To tags 4 (8 digits).
#pragma once

#include "Data.h"

// Random bytes. getRandom and getCryptoRandom come from the kernel's
// random source; getPseudoRandom from random(), seeded with the time of
// day (no identifier uses it).
class CryptoRandom {
 public:
  // Bytes filled; fewer than count only when the kernel's source fails.
  int getRandom(unsigned char* buffer, int count);
  int getCryptoRandom(unsigned char* buffer, int count);
  int getPseudoRandom(unsigned char* buffer, int count);
};

class RandomHex {
 public:
  static void initialize() {}
  // 2 n lower-case hexadecimal digits of n random bytes.
  static Data get(int n);
};
