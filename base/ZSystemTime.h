// Wall-clock time with milliseconds, as the host facade reads it.
#pragma once

#include <stdint.h>

struct ZSystemTime {
  uint16_t Year;    // four digits
  uint8_t Month;    // 1..12
  uint8_t Day;      // 1..31
  uint8_t Hour;     // 0..23
  uint8_t Minute;
  uint8_t Second;
  uint8_t Spare;
  uint16_t Milliseconds;  // 0..999
};
static_assert(sizeof(ZSystemTime) == 10, "ZSystemTime layout");
