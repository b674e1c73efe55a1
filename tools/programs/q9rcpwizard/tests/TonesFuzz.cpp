// Tone-event sequences of arbitrary bytes through a live measurement: each
// record appended with its tick, then validated, as the engine does.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "ZCadency.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int type = data[0] % 6;
  ZCadency cadence(false);
  int tick = 0;
  for (size_t i = 1; i + 2 < size; i += 3) {
    const int tone = data[i] % 8;
    tick += (data[i + 1] << 8 | data[i + 2]) % 6000;
    cadence.AddTickValue(static_cast<ZMixerTone>(tone), tick);
    int progress = -1;
    const bool final = i + 5 >= size;
    const int r = cadence.TryValidate(type, 0, progress, final);
    if (r < 0 || r > 2) abort();
    if (r == 0) {
      const int n = cadence.ValueCount();
      if (n % 2 || n > 6 || progress != 100 || cadence.accepting) abort();
      break;
    }
    if (progress < -1 || progress > 100) abort();
    if (r == 2) break;
  }
  ZCadency::Finalize();
  return 0;
}
