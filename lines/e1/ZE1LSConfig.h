// "ze1ls.cfg": the options of the line-side, EL7 and E1 LC kinds, read
// once per process by the first channel of each kind that starts.
#pragma once

#include <stdint.h>

class ZConfigReader;

struct ZE1LSConfig {
  enum Kind { kLineSide = 0, kEL7 = 1, kE1LC = 2, kKinds = 3 };
  static const char* const kFileName;

  bool UseAddressSignaling = true;
  bool UseAnswerSupervision = true;
  bool UseFarEndDisconnect = true;
  uint32_t ShortSignalingTime = 0;
  uint32_t LongSignalingTime = 300;
  uint32_t AbandonTime = 5000;
  uint32_t FlashTime = 500;
  uint32_t ReleaseTime = 1500;

  // The values of one kind from a loaded reader (E1 LC: FlashTime only,
  // default 400 and clamped to 200..600 with the warnings).
  static ZE1LSConfig Parse(ZConfigReader& reader, Kind kind);
  // The kind's values, read from the configuration directory the first time.
  static const ZE1LSConfig& Get(Kind kind);
};
