/*
 * Builds a text of the boards present, from driver nodes and the USB device lists, so that a
 * caller can compare two results and notice a change.
 */
#include "ZBoardProbe.h"

#include <stdio.h>
#include <sys/stat.h>
#include <usb.h>

#include "ZHostSystem.h"

namespace ZBoardProbe {

std::string Signature() {
  std::string out;
  for (const char* format : {"zpci9030_%i", "zpex8311_%i"}) {
    for (int i = 0; i < 20; ++i) {
      char name[32];
      snprintf(name, sizeof name, format, i);
      struct stat st;
      // lstat looks at the name itself, so a symbolic link counts as present even when its target
      // is gone.
      if (lstat(ZHostSystem::SystemPath((std::string("/dev/tarvo/") + name).c_str()).c_str(), &st) == 0)
        out += std::string(name) + " ";
    }
  }
  // The bus lists only: the descriptors libusb keeps of each device.
  static bool initialised = false;
  if (!initialised) {
    usb_init();
    initialised = true;
  }
  // Buses have to be found before devices, because the device scan walks the bus list.
  usb_find_busses();
  usb_find_devices();
  for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
    for (struct usb_device* d = bus->devices; d; d = d->next) {
      const uint16_t vendor = d->descriptor.idVendor;
      if ((vendor == 0x216E || vendor == 0xC0E9) && d->descriptor.idProduct == 0x6000 &&
          d->descriptor.bcdDevice == 0x0001)
        out += std::string("usb:") + bus->dirname + "/" + d->filename + " ";
    }
  return out;
}

}  // namespace ZBoardProbe
