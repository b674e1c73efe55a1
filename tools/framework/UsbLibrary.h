// Run-time binding of libusb (0.1 interface), loaded by path.
#pragma once

#include <usb.h>

#include <string>

#include "LibraryLoad.h"

class UsbLibrary {
 public:
  // Thrown by value when the library cannot be loaded or lacks one of the
  // functions; the loader's text.
  typedef LibraryLoadFailed LoadFailed;

  explicit UsbLibrary(const std::string& path);
  virtual ~UsbLibrary();
  UsbLibrary(const UsbLibrary&) = delete;
  UsbLibrary& operator=(const UsbLibrary&) = delete;

  decltype(&::usb_init) usb_init = nullptr;
  decltype(&::usb_find_busses) usb_find_busses = nullptr;
  decltype(&::usb_find_devices) usb_find_devices = nullptr;
  decltype(&::usb_get_busses) usb_get_busses = nullptr;
  decltype(&::usb_control_msg) usb_control_msg = nullptr;
  decltype(&::usb_open) usb_open = nullptr;
  decltype(&::usb_close) usb_close = nullptr;

 private:
  void* mHandle = nullptr;
};
