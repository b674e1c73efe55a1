#include "Q9RLibrary.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/sem.h>

#include <iostream>
#include <vector>

#include "ZHostSystem.h"

Q9RLibrary* Q9RLibrary::_singleton = nullptr;

namespace {

template <typename F>
void Bind(void* handle, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
}

}  // namespace

Q9RLibrary::Q9RLibrary(const std::string& path) {
  mHandle = LoadToolLibrary(path);
  if (!_singleton) _singleton = this;
  Bind(mHandle, "q9rStart", q9rStart);
  Bind(mHandle, "q9rStop", q9rStop);
  Bind(mHandle, "q9rRegisterEventHandler", q9rRegisterEventHandler);
  Bind(mHandle, "q9rRegisterAudioListener", q9rRegisterAudioListener);
  Bind(mHandle, "q9rRegisterMonitor", q9rRegisterMonitor);
  Bind(mHandle, "q9rSendCommand", q9rSendCommand);
  Bind(mHandle, "q9rSendRawCommand", q9rSendRawCommand);
  Bind(mHandle, "q9rSetGlobalParam", q9rSetGlobalParam);
  Bind(mHandle, "q9rGetDeviceConfig", q9rGetDeviceConfig);
  Bind(mHandle, "q9rGetDeviceStatus", q9rGetDeviceStatus);
  Bind(mHandle, "q9rGetDeviceCount", q9rGetDeviceCount);
  Bind(mHandle, "q9rGetDeviceType", q9rGetDeviceType);
  Bind(mHandle, "q9rGetEventParam", q9rGetEventParam);
  Bind(mHandle, "q9rGetChannelStats", q9rGetChannelStats);
}

Q9RLibrary::~Q9RLibrary() {
  if (mHandle) dlclose(mHandle);
  if (_singleton == this) _singleton = nullptr;
}

bool Q9RLibrary::checkAndLoad() {
  // Only an existing set owned by root or this user is believed: no set
  // means no daemon; another user's set could steer the choice.
  std::string reason;
  const int id = ZHostSystem::OpenSemaphoreSet("/usr/sbin/zserver-daemon", 66, 1, false, 0, &reason);
  if (id < 0 && errno != ENOENT) {
    std::cerr << "error: unable to open ZServer semaphone: " << reason << std::endl;
    return false;
  }
  // A failed read counts as running, as a value above 0 does.
  const bool daemon = id >= 0 && semctl(id, 0, GETVAL) != 0;
  const char* path = daemon ? "/usr/lib/libq9r-client.so" : "/usr/lib/libq9r-server.so";
  // Every library loaded here stays loaded, and listed, until the process
  // ends, also when a later call registers another.
  static std::vector<Q9RLibrary*>* loaded = new std::vector<Q9RLibrary*>;
  try {
    loaded->push_back(new Q9RLibrary(ZHostSystem::SystemPath(path)));
    _singleton = loaded->back();
    _singleton->server = !daemon;
  } catch (const LoadFailed& e) {
    std::cerr << "error: unable to load Q9R library: " << e.what() << std::endl;
    return false;
  }
  return true;
}
