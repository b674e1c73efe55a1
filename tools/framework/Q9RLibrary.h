// Run-time binding of one q9r API library: loaded by path with immediate
// binding and global visibility, its fourteen entry points looked up by
// name. The first library loaded in the process registers itself as the
// one the tools' forwarding functions call (checkAndLoad replaces it).
#pragma once

#include <string>

#include "LibraryLoad.h"
#include "q9rapi.h"

class Q9RLibrary {
 public:
  // Thrown by value when the library cannot be loaded; the loader's text.
  typedef LibraryLoadFailed LoadFailed;

  explicit Q9RLibrary(const std::string& path);
  virtual ~Q9RLibrary();
  Q9RLibrary(const Q9RLibrary&) = delete;
  Q9RLibrary& operator=(const Q9RLibrary&) = delete;

  // Loads the client library ("/usr/lib/libq9r-client.so") while
  // zserver-daemon runs, else the server library, and registers it. False
  // with the reason on standard error when the daemon's run state cannot be
  // trusted or the library cannot be loaded. The library stays loaded.
  static bool checkAndLoad();

  // The registered library; null when none is.
  static Q9RLibrary* _singleton;

  // Loaded by checkAndLoad as the server library (no daemon runs).
  bool server = false;

  decltype(&::q9rStart) q9rStart = nullptr;
  decltype(&::q9rStop) q9rStop = nullptr;
  decltype(&::q9rRegisterEventHandler) q9rRegisterEventHandler = nullptr;
  decltype(&::q9rRegisterAudioListener) q9rRegisterAudioListener = nullptr;
  decltype(&::q9rRegisterMonitor) q9rRegisterMonitor = nullptr;
  decltype(&::q9rSendCommand) q9rSendCommand = nullptr;
  decltype(&::q9rSendRawCommand) q9rSendRawCommand = nullptr;
  decltype(&::q9rSetGlobalParam) q9rSetGlobalParam = nullptr;
  decltype(&::q9rGetDeviceConfig) q9rGetDeviceConfig = nullptr;
  decltype(&::q9rGetDeviceStatus) q9rGetDeviceStatus = nullptr;
  decltype(&::q9rGetDeviceCount) q9rGetDeviceCount = nullptr;
  decltype(&::q9rGetDeviceType) q9rGetDeviceType = nullptr;
  decltype(&::q9rGetEventParam) q9rGetEventParam = nullptr;
  decltype(&::q9rGetChannelStats) q9rGetChannelStats = nullptr;

 private:
  void* mHandle = nullptr;
};
