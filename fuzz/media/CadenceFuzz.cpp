// A cadence text of any content: parsed, then matched against measured
// times. A refusal is an exception of its own code; nothing may crash or
// read past the 40 intervals.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "ZCadence.h"
#include "ZException.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    ZCadence c(text.c_str(), 'A');
    if (c.Count < 0 || c.Count > ZCadence::kMaxIntervals || c.Intervals[c.Count] != 0) abort();
    uint32_t measured[ZCadence::kMaxIntervals];
    for (int i = 0; i < ZCadence::kMaxIntervals; ++i) measured[i] = static_cast<uint32_t>(c.Intervals[i % (c.Count ? c.Count : 1)]);
    if (c.Match(measured, ZCadence::kMaxIntervals) > ZCadence::kMaxIntervals) abort();
  } catch (ZException* e) {
    if (e->GetCode() != ZCadence::kErrorCode) abort();
    delete e;
  }
  return 0;
}
