// A listened block stamped with the CLOCK_MONOTONIC time at which the
// daemon's audio listener was entered (ListenerStamp.cpp, preloaded into
// zserver-daemon): the first bytes of the block carry it.
#pragma once

#include <stdint.h>
#include <string.h>
#include <time.h>

namespace listener_stamp {

const uint64_t kMagic = 0x4c6e72537461706dULL;

struct Stamp {
  uint64_t magic;
  int64_t ns;
};

inline int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

inline void Write(char* block, int64_t ns) {
  const Stamp s = {kMagic, ns};
  memcpy(block, &s, sizeof s);
}

// The stamp's time, or -1 when the block carries none.
inline int64_t Read(const char* block, int size) {
  Stamp s;
  if (!block || size < static_cast<int>(sizeof s)) return -1;
  memcpy(&s, block, sizeof s);
  return s.magic == kMagic ? s.ns : -1;
}

}  // namespace listener_stamp
