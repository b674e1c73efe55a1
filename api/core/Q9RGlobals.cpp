/*
 * Defines the process-wide state with its load values; ResetState restores the flags but leaves
 * DeviceList alone.
 */
#include "Q9RGlobals.h"

namespace Q9R {

std::atomic<bool> Finished{false};
std::atomic<int> GlobalParams[zgpCount] = {{0}, {0}, {1}, {0}, {0}, {0}, {0}, {0}};
std::atomic<ZDeviceList*> DeviceList{nullptr};

void ResetState() {
  Finished.store(false);
  for (int i = 0; i < zgpCount; ++i) GlobalParams[i].store(i == zgpExitBoot ? 1 : 0);
}

}  // namespace Q9R
