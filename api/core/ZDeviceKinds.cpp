/*
 * Keeps one process-wide map from a bus and type pair to the function that creates such a device.
 * Families fill it through RegisterBuiltIn, discovery reads it through Find, and one mutex guards
 * each access.
 */
#include "ZDeviceKinds.h"

#include <map>
#include <mutex>
#include <utility>

namespace {

// A function-local static is built on first use, so registration also works from another file's
// static initializer.
std::mutex& KindsMutex() {
  static std::mutex m;
  return m;
}

std::map<std::pair<int, int>, ZDeviceFactory>& Kinds() {
  static std::map<std::pair<int, int>, ZDeviceFactory> kinds;
  return kinds;
}

}  // namespace

// The families' registration (each in its own directory).
void RegisterE1DeviceKinds();
void RegisterConfDeviceKinds();
void RegisterAnalogDeviceKinds();
void RegisterGsmDeviceKinds();

void ZDeviceKinds::Register(int busType, int type, ZDeviceFactory factory) {
  std::lock_guard<std::mutex> lock(KindsMutex());
  Kinds()[{busType, type}] = factory;
}

void ZDeviceKinds::Unregister(int busType, int type) {
  std::lock_guard<std::mutex> lock(KindsMutex());
  Kinds().erase({busType, type});
}

ZDeviceFactory ZDeviceKinds::Find(int busType, int type) {
  std::lock_guard<std::mutex> lock(KindsMutex());
  auto it = Kinds().find({busType, type});
  return it == Kinds().end() ? nullptr : it->second;
}

void ZDeviceKinds::RegisterBuiltIn() {
  RegisterE1DeviceKinds();
  RegisterConfDeviceKinds();
  RegisterAnalogDeviceKinds();
  RegisterGsmDeviceKinds();
}
