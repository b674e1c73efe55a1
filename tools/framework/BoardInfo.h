// Board discovery of the tools: the installed boards, found once per
// process, through zserver-daemon while it runs (it owns the boards), else
// by reading the PCI boards' EEPROM through the board driver and the USB
// boards through libusb, each identification record decoded by libzva.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "q9r.h"

class Q9RLibrary;
class UsbLibrary;
class ZVALib;
struct _PLX_DEVICE_KEY;
struct _PLX_DEVICE_OBJECT;
struct usb_dev_handle;

class BoardInfo {
 public:
  int bus = 0;        // PCI bus, or the USB bus location
  int slot = 0;       // PCI slot, or the position in the USB bus's list
  int serial = 0;
  int type = 0;       // detected board type (ZDeviceType)
  int model = 0;
  int year = 0;
  int resources = 0;
  int links = 0;
  std::vector<int> channels;  // one count per link
  int version = 0;
  int format = 0;

  // Finds the boards once; true when at least one was found. A later call
  // gives the first one's result, except after a failure to load the API
  // library on the daemon route, which a later call tries again.
  static bool queryDevices();
  static unsigned getDeviceCount();
  // Null when index is not below the count.
  static BoardInfo* getDevice(unsigned index);
  // Frees the records and the direct route's libraries.
  static void finalize();
  // Whether zserver-daemon runs.
  static bool checkServer();

  // The daemon route's record of one device from its configuration and
  // type; readLink(j, record) reads link j's configuration, false when it
  // cannot (the link then has 0 channels).
  static BoardInfo* fromConfig(const Q9R_DEVICE_CONFIG& config, int type,
                               const std::function<bool(int, Q9R_LINK_CONFIG*)>& readLink);

  static std::vector<BoardInfo*> _devices;
  static std::vector<std::string> _errors;
  // Why the last query could not list the boards at all (the daemon route:
  // its library not loadable, or the daemon refused the start); empty when
  // the boards were looked for, whether or not any was found.
  static std::string _failure;
  static Q9RLibrary* _q9r;
  static ZVALib* _zva;
  static UsbLibrary* _usb;
  static bool _queried;

 private:
  static bool queryServer();
  static bool queryAllBoards();
  static bool addBoard(_PLX_DEVICE_OBJECT* device, const _PLX_DEVICE_KEY& key);
  static bool queryAllGadgets();
  static bool addGadget(usb_dev_handle* handle, int bus, int position, uint32_t identifier);
  // The record decoded from an identification image of that kind.
  static BoardInfo* fromImage(int kind, const uint8_t* image, int bus, int slot);

  static bool _found;  // the first query's result
};
