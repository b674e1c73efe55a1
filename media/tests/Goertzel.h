// Tone power in A-law test audio.
#pragma once

#include <math.h>
#include <spandsp.h>
#include <stdint.h>

#include <vector>

// Relative power of f in A-law samples at 8000 Hz (1 for a pure tone at f).
inline double Goertzel(const std::vector<uint8_t>& alaw, double f) {
  const double k = 2 * cos(2 * M_PI * f / 8000.0);
  double s1 = 0, s2 = 0, energy = 0;
  for (uint8_t a : alaw) {
    const double x = alaw_to_linear(a);
    energy += x * x;
    const double s = x + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  if (energy <= 0) return 0;
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (energy * alaw.size() / 2);
}
