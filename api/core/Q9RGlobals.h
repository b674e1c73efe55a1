// Library-wide state of the server library: the finished flag, the global
// parameters and the device list (the hub is ZMonitor's Monitor).
#pragma once

#include <atomic>

class ZDeviceList;

// Global parameter indexes.
enum ZGlobalParam {
  zgpDebugState = 0,
  zgpInitBoot = 1,     // upload firmware even when it runs
  zgpExitBoot = 2,     // reset boards when their devices stop
  zgpSeizureCompat = 3,
  zgpNoUnderrun = 4,
  zgpNoVoIP = 5,
  zgpTraceAsInfo = 6,
  zgpReserved = 7,
  zgpCount = 8
};

namespace Q9R {
// Set by the stop of the API; cleared only when the library is loaded.
extern std::atomic<bool> Finished;
// All 0 at load except zgpExitBoot = 1.
extern std::atomic<int> GlobalParams[zgpCount];
// The devices of the process; null before start and after stop.
extern std::atomic<ZDeviceList*> DeviceList;

inline int GetGlobalParam(int index) {
  return index >= 0 && index < zgpCount ? GlobalParams[index].load() : 0;
}
inline bool SetGlobalParam(int index, int value) {
  if (index < 0 || index >= zgpCount) return false;
  GlobalParams[index].store(value);
  return true;
}
// Back to the values at load (tests).
void ResetState();
}  // namespace Q9R
