// Stand-in watchdog library for tests: four watch positions; position 3
// refuses to start (33), a configuration whose third argument is not 255
// is refused (40); zwdStatus tells whether a position runs.
#include "TarvoExport.h"

namespace {
const int kPositions = 4;
bool running[kPositions];
int timeouts[kPositions];
bool Valid(int p) { return p >= 0 && p < kPositions; }
}  // namespace

extern "C" {
TARVO_EXPORT int zwdDevCount() { return kPositions; }
TARVO_EXPORT int zwdDevLinks() { return 0; }
TARVO_EXPORT int zwdDevSerial() { return 0; }
TARVO_EXPORT int zwdConfigure(int position, int timeout, int mode) {
  if (!Valid(position)) return 2;
  if (mode != 255) return 40;
  timeouts[position] = timeout;
  return 0;
}
// 1 running, 0 idle, then the configured time-out * 10.
TARVO_EXPORT int zwdStatus(int position) {
  return Valid(position) ? (running[position] ? 1 : 0) + timeouts[position] * 10 : -1;
}
TARVO_EXPORT int zwdStartWatch(int position) {
  if (!Valid(position)) return 2;
  if (position == 3) return 33;
  running[position] = true;
  return 0;
}
TARVO_EXPORT int zwdStopWatch(int position) {
  if (!Valid(position) || !running[position]) return 2;
  running[position] = false;
  return 0;
}
TARVO_EXPORT int zwdPingWatch(int position) { return Valid(position) && running[position] ? 0 : 2; }
TARVO_EXPORT int zwdDebugLog() { return 0; }
}
