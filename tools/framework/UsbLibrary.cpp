/*
 * Loads the library and fills the function pointers by symbol name, so a constructed object has
 * them all bound.
 */
#include "UsbLibrary.h"

#include <dlfcn.h>

#include <type_traits>

UsbLibrary::UsbLibrary(const std::string& path) {
  mHandle = LoadToolLibrary(path);
  const char* missing = nullptr;
  auto bind = [this, &missing](const char* name, auto& slot) {
    slot = reinterpret_cast<typename std::remove_reference<decltype(slot)>::type>(dlsym(mHandle, name));
    // Only the first missing name is kept, for the message.
    if (!slot && !missing) missing = name;
  };
  bind("usb_init", usb_init);
  bind("usb_find_busses", usb_find_busses);
  bind("usb_find_devices", usb_find_devices);
  bind("usb_get_busses", usb_get_busses);
  bind("usb_control_msg", usb_control_msg);
  bind("usb_open", usb_open);
  bind("usb_close", usb_close);
  // The destructor does not run when a constructor throws, so the handle is closed here.
  if (missing) {
    dlclose(mHandle);
    mHandle = nullptr;
    throw LoadFailed(std::string("Cannot load dynamic function: ") + missing);
  }
}

UsbLibrary::~UsbLibrary() {
  if (mHandle) dlclose(mHandle);
}
