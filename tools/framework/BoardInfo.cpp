/*
 * Builds a process-wide list of board records by one of two routes and collects the error texts
 * met on the way. queryDevices chooses the route: while the daemon runs, queryServer copies each
 * device's configuration through the client library; otherwise queryAllBoards and queryAllGadgets
 * read identification images from PCI and USB hardware, and fromImage decodes them. The routes
 * share the static library pointers, the device list and the error list, so the libraries must be
 * loaded before a scan starts. finalize deletes the records, so pointers from getDevice must not
 * be used after it.
 */
#include "BoardInfo.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <iostream>

#include "Format.h"
#include "PciApi.h"
#include "Q9RLibrary.h"
#include "Strings.h"
#include "UsbLibrary.h"
#include "ZBaseException.h"
#include "ZDynamicLibrary.h"
#include "ZHostSystem.h"
#include "ZPlxEeprom.h"
#include "zva.h"

std::vector<BoardInfo*> BoardInfo::_devices;
std::vector<std::string> BoardInfo::_errors;
std::string BoardInfo::_failure;
Q9RLibrary* BoardInfo::_q9r = nullptr;
ZVALib* BoardInfo::_zva = nullptr;
UsbLibrary* BoardInfo::_usb = nullptr;
bool BoardInfo::_queried = false;
bool BoardInfo::_found = false;

namespace {

const char* const kClientLibrary = "/usr/lib/libq9r-client.so";
const char* const kZvaLibrary = "/usr/lib/libzva.so";
const char* const kUsbLibrary = "/usr/lib/libusb.so";
// Debian installs libusb 0.1 in its multiarch directory, under its soname.
const char* const kUsbSoname = "libusb-0.1.so.4";
// Upper bound on the links of one record, so a bad count in a configuration or an image cannot
// make the loops run on.
const int kMaxLinks = 64;

// The format adds the closing period, so text should come without one.
void LoadError(const char* path, const std::string& text) {
  BoardInfo::_errors.push_back((Format("Unable load '%s': %s.") % path % text).str());
}

// The daemon route's load failure: also why nothing could be listed.
void ServerLoadError(const char* path, const std::string& text) {
  LoadError(path, text);
  BoardInfo::_failure = BoardInfo::_errors.back();
}

// The identification library's functions, typed.
struct Vpd {
  // Gives the library's pointers the signatures declared in zva.h. decltype does not evaluate its
  // operand, so naming these functions here needs no link against the library. The calls go
  // through lib, which must outlive this object.
  explicit Vpd(ZVALib* lib)
      : internalSize(reinterpret_cast<decltype(&zva2GetInternalSize)>(lib->zva2GetInternalSize)),
        extraSize(reinterpret_cast<decltype(&zva2GetDiffExtraSize)>(lib->zva2GetDiffExtraSize)),
        version(reinterpret_cast<decltype(&zva2GetVer)>(lib->zva2GetVer)),
        boardType(reinterpret_cast<decltype(&zva2GetBoardType)>(lib->zva2GetBoardType)),
        subType(reinterpret_cast<decltype(&zva2GetBoardSubType)>(lib->zva2GetBoardSubType)),
        boardVersion(reinterpret_cast<decltype(&zva2GetBoardVersion)>(lib->zva2GetBoardVersion)),
        year(reinterpret_cast<decltype(&zva2GetYear)>(lib->zva2GetYear)),
        serial(reinterpret_cast<decltype(&zva2GetSerial)>(lib->zva2GetSerial)),
        resources(reinterpret_cast<decltype(&zva2GetResources)>(lib->zva2GetResources)),
        channelCount(reinterpret_cast<decltype(&zva2GetChannelCount)>(lib->zva2GetChannelCount)),
        linkCount(reinterpret_cast<decltype(&zva2GetLinkCount)>(lib->zva2GetLinkCount)) {}
  decltype(&zva2GetInternalSize) internalSize;
  decltype(&zva2GetDiffExtraSize) extraSize;
  decltype(&zva2GetVer) version;
  decltype(&zva2GetBoardType) boardType;
  decltype(&zva2GetBoardSubType) subType;
  decltype(&zva2GetBoardVersion) boardVersion;
  decltype(&zva2GetYear) year;
  decltype(&zva2GetSerial) serial;
  decltype(&zva2GetResources) resources;
  decltype(&zva2GetChannelCount) channelCount;
  decltype(&zva2GetLinkCount) linkCount;
};

// The configuration's serial text (at most its 12 bytes) as a decimal
// number; 0 when it is not one.
int SerialOf(const Q9R_DEVICE_CONFIG& config) {
  // strnlen stops at the end of the field, because a serial that fills all of it has no
  // terminating zero.
  const std::string text(config.SerialNumber, strnlen(config.SerialNumber, sizeof config.SerialNumber));
  try {
    const long value = Strings::tolong(text, 10);
    return value >= INT32_MIN && value <= INT32_MAX ? static_cast<int>(value) : 0;
  } catch (const Strings::invalid_value&) {
    return 0;
  }
}

}  // namespace

bool BoardInfo::checkServer() { return ZHostSystem::TestRunOnce(); }

unsigned BoardInfo::getDeviceCount() { return static_cast<unsigned>(_devices.size()); }

BoardInfo* BoardInfo::getDevice(unsigned index) { return index < _devices.size() ? _devices[index] : nullptr; }

// Resetting the pointers to null makes a repeated call harmless, as deleting null does nothing.
void BoardInfo::finalize() {
  for (BoardInfo* b : _devices) delete b;
  _devices.clear();
  delete _zva;
  _zva = nullptr;
  delete _usb;
  _usb = nullptr;
}

bool BoardInfo::queryDevices() {
  // Repeated calls end here, so the records are not added twice.
  if (_queried) return _found;
  _failure.clear();
  if (checkServer()) {
    // The daemon owns the boards: ask it through the client library (the
    // server library would drive them here and reset them at its stop).
    Q9RLibrary* library = nullptr;
    try {
      library = new Q9RLibrary(ZHostSystem::SystemPath(kClientLibrary));
    } catch (const Q9RLibrary::LoadFailed& e) {
      ServerLoadError(kClientLibrary, e.what());
      return false;
    }
    const std::pair<const char*, bool> needed[] = {
        {"q9rStart", library->q9rStart != nullptr},
        {"q9rStop", library->q9rStop != nullptr},
        {"q9rGetDeviceCount", library->q9rGetDeviceCount != nullptr},
        {"q9rGetDeviceConfig", library->q9rGetDeviceConfig != nullptr},
        {"q9rGetDeviceType", library->q9rGetDeviceType != nullptr},
    };
    // Each function that queryServer uses is checked before the first call. On a missing one the
    // library is deleted and _queried stays false, so a later call starts over.
    for (const auto& entry : needed) {
      if (!entry.second) {
        ServerLoadError(kClientLibrary, (Format("Cannot load dynamic function: %s") % entry.first).str());
        delete library;
        return false;
      }
    }
    // Stored before queryServer runs, since that reads _q9r. The query counts as done even when
    // the daemon refuses the start.
    _q9r = library;
    _queried = true;
    return _found = queryServer();
  }

  try {
    _zva = new ZVALib(ZHostSystem::SystemPath(kZvaLibrary).c_str());
  } catch (ZBaseException* e) {
    // ZBaseException is thrown as a pointer, so the handler must delete it after using its text.
    // The query goes on without the library.
    LoadError(kZvaLibrary, e->GetMessage() ? e->GetMessage() : "");
    delete e;
  }
  try {
    _usb = new UsbLibrary(ZHostSystem::SystemPath(kUsbLibrary));
  } catch (const UsbLibrary::LoadFailed& fixed) {
    try {
      // The second attempt leaves the lookup to the dynamic loader. If that fails too, the error
      // reported is the one for the fixed path.
      _usb = new UsbLibrary(kUsbSoname);
    } catch (const UsbLibrary::LoadFailed&) {
      LoadError(kUsbLibrary, fixed.what());
    }
  }
  bool found = false;
  // Both scans need _zva to decode what they read, so without it neither runs. A missing USB
  // library only drops the USB scan.
  if (_zva && queryAllBoards()) found = true;
  if (_zva && _usb && queryAllGadgets()) found = true;
  _queried = true;
  return _found = found;
}

BoardInfo* BoardInfo::fromConfig(const Q9R_DEVICE_CONFIG& config, int type,
                                 const std::function<bool(int, Q9R_LINK_CONFIG*)>& readLink) {
  static_assert(offsetof(Q9R_DEVICE_CONFIG, VoIPChannelCount) == 44, "capacity word at byte 44");
  BoardInfo* b = new BoardInfo();
  b->bus = config.PciBus;
  b->slot = config.PciSlot;
  b->serial = SerialOf(config);
  b->type = type;
  b->model = config.DeviceModel;
  b->resources = config.VoIPChannelCount;
  // A device that reports no links is recorded as a single link holding all its channels, so links
  // and the size of channels still agree.
  if (config.LinkCount <= 0) {
    b->links = 1;
    b->channels.push_back(config.ChannelCount);
  } else {
    b->links = std::min(config.LinkCount, kMaxLinks);
    for (int j = 0; j < b->links; ++j) {
      Q9R_LINK_CONFIG link;
      memset(&link, 0, sizeof link);
      // A link that cannot be read still gets an entry, so channels[j] stays the count of link j.
      b->channels.push_back(readLink(j, &link) ? link.LinkChannels : 0);
    }
  }
  return b;
}

bool BoardInfo::queryServer() {
  // A null or empty text means the start succeeded; anything else is the reason for the refusal.
  const char* text = _q9r->q9rStart(2, 1, 0);
  if (text && *text) {
    // The client's texts end with their own period.
    std::string reason = text;
    if (reason.back() == '.') reason.pop_back();
    _errors.push_back((Format("Unable to start Q9R client: %s.") % reason).str());
    _failure = _errors.back();
    _q9r->q9rStop();
    return false;
  }
  const int count = _q9r->q9rGetDeviceCount();
  for (int i = 0; i < count; ++i) {
    Q9R_DEVICE_CONFIG config;
    memset(&config, 0, sizeof config);
    if (_q9r->q9rGetDeviceConfig(i, zsoDevice, &config, sizeof config) != zsSuccess) {
      _errors.push_back((Format("Unable to get configuration for device '%d', ignoring...") % i).str());
      // Only this device is skipped. The record list can therefore be shorter than count, and a
      // record's index can differ from the daemon's device number.
      continue;
    }
    auto readLink = [i](int j, Q9R_LINK_CONFIG* link) {
      // Link j has its own object code, counted up from zsoLink.
      if (_q9r->q9rGetDeviceConfig(i, zsoLink + j, link, sizeof *link) == zsSuccess) return true;
      _errors.push_back(
          (Format("Unable to get configuration for link '%d' at device '%d', ignoring...") % j % i).str());
      return false;
    };
    // The type passed here is a placeholder; the real one is asked for after the configurations
    // have been read. Year, version and format keep their default 0 on this route.
    BoardInfo* b = fromConfig(config, 0, readLink);
    b->type = _q9r->q9rGetDeviceType(i);
    _devices.push_back(b);
  }
  // The records hold copies, so they stay usable after the client is stopped.
  _q9r->q9rStop();
  return !_devices.empty();
}

// image must hold the full internal size for its kind, as the decoder gets no length. The caller
// owns the returned record.
BoardInfo* BoardInfo::fromImage(int kind, const uint8_t* image, int bus, int slot) {
  const Vpd vpd(_zva);
  BoardInfo* b = new BoardInfo();
  b->bus = bus;
  b->slot = slot;
  // Keeps the count within 0 to 64: -1 becomes 0 and 200 becomes 64.
  b->links = std::max(0, std::min(vpd.linkCount(kind, image), kMaxLinks));
  for (int j = 0; j < b->links; ++j) b->channels.push_back(vpd.channelCount(kind, image, j) & 0xFF);
  // Only the low 16 bits are kept, so 0x12345 would be stored as 0x2345. The byte-sized fields
  // below are cut to 8 bits in the same way.
  b->serial = vpd.serial(kind, image) & 0xFFFF;
  b->type = vpd.boardType(kind, image) & 0xFF;
  b->model = vpd.subType(kind, image) & 0xFF;
  b->year = vpd.year(kind, image) & 0xFF;
  b->resources = vpd.resources(kind, image);
  b->version = vpd.boardVersion(kind, image) & 0xFF;
  b->format = vpd.version(kind, image) & 0xFF;
  return b;
}

bool BoardInfo::queryAllBoards() {
  int added = 0;
  for (int index = 0; index <= 250; ++index) {
    PLX_DEVICE_KEY key;
    // Key fields left at all ones match any value. The key is rebuilt on each pass because the
    // find call overwrites it with the device it found.
    memset(&key, 0xFF, sizeof key);
    key.VendorId = 0x10B5;
    key.SubVendorId = 0xC0E9;
    key.SubDeviceId = 0x6000;
    // index selects the n-th match, so the first failure means there are no more devices and ends
    // the scan.
    if (ZPlxAPI::PlxPci_DeviceFind(&key, static_cast<uint8_t>(index)) != ApiSuccess) break;
    if (key.DeviceId != 0x3001 && key.DeviceId != 0x86E1) continue;
    // A device already listed at this bus and slot is not added again.
    const bool known = std::any_of(_devices.begin(), _devices.end(),
                                   [&key](const BoardInfo* b) { return b->bus == key.bus && b->slot == key.slot; });
    if (known) continue;
    try {
      PLX_DEVICE_OBJECT device;
      memset(&device, 0, sizeof device);
      if (ZPlxAPI::PlxPci_DeviceOpen(&key, &device) != ApiSuccess) continue;
      // Zero matches neither accepted chip, so a device whose chip type is not filled in is not
      // read.
      uint32_t chip = 0;
      uint8_t revision = 0;
      ZPlxAPI::PlxPci_ChipTypeGet(&device, &chip, &revision);
      if ((chip == 0x9030 || chip == 0x8311) && addBoard(&device, key)) ++added;
      ZPlxAPI::PlxPci_DeviceClose(&device);
    } catch (ZBaseException* e) {
      // A failure on one board is printed and the scan moves on to the next index.
      std::cerr << (e->GetMessage() ? e->GetMessage() : "") << std::endl;
      delete e;
    }
  }
  return added > 0;
}

bool BoardInfo::addBoard(_PLX_DEVICE_OBJECT* device, const _PLX_DEVICE_KEY& key) {
  const int kind = device->ChipType == 0x9030 ? zvpdPci9030 : zvpdPex8311;
  const Vpd vpd(_zva);
  const int size = vpd.internalSize(kind);
  // The image has a tail that the EEPROM does not supply. With a size of 256 and an extra of 4,
  // 252 bytes are read and the last 4 stay zero from the vector's initialization.
  const int length = size - vpd.extraSize(kind);
  if (size <= 0 || length < 0 || length > size) return false;
  std::vector<uint8_t> image(static_cast<size_t>(size));
  if (!ZPlxReadEeprom(device, image.data(), length)) return false;
  _devices.push_back(fromImage(kind, image.data(), key.bus, key.slot));
  return true;
}

bool BoardInfo::queryAllGadgets() {
  // libusb 0.1 needs this order: initialize, find the busses, find their devices, and only then
  // walk the lists.
  _usb->usb_init();
  if (_usb->usb_find_busses() == 0) return false;
  _usb->usb_find_devices();
  int added = 0;
  for (usb_bus* bus = _usb->usb_get_busses(); bus; bus = bus->next) {
    int position = 0;
    // position advances in the loop header, so skipped devices count too: a board third in the
    // list gets slot 2.
    for (struct usb_device* dev = bus->devices; dev; dev = dev->next, ++position) {
      const usb_device_descriptor& d = dev->descriptor;
      if ((d.idVendor != 0x216E && d.idVendor != 0xC0E9) || d.idProduct != 0x6000 || d.bcdDevice != 0x0001) continue;
      usb_dev_handle* handle = _usb->usb_open(dev);
      if (!handle) continue;
      const uint32_t identifier = static_cast<uint32_t>(d.idVendor) << 16 | d.idProduct;
      if (addGadget(handle, static_cast<int>(bus->location), position, identifier)) ++added;
      _usb->usb_close(handle);
    }
  }
  return added > 0;
}

bool BoardInfo::addGadget(usb_dev_handle* handle, int bus, int position, uint32_t identifier) {
  const Vpd vpd(_zva);
  const int size = vpd.internalSize(zvpdUsb);
  const int extra = vpd.extraSize(zvpdUsb);
  // The tail must have room for the four identifier bytes written below, and size must cover it so
  // that length is not negative.
  if (extra <= 3 || size < extra) return false;
  const int length = size - extra;
  std::vector<uint8_t> image(static_cast<size_t>(size));
  // The identifier goes into the tail lowest byte first: 0x216E6000 is stored as 00 60 6E 21. This
  // has to happen before the image is decoded.
  for (int i = 0; i < 4; ++i) image[length + i] = static_cast<uint8_t>(identifier >> (8 * i));
  // Request type 0xC0 is a vendor request to the device with data coming back; the last argument
  // is a timeout of 500 milliseconds. The result is the byte count or a negative error, so the
  // comparison below refuses short reads as well.
  const int got = _usb->usb_control_msg(handle, 0xC0, 50, 0, 0, reinterpret_cast<char*>(image.data()), length, 500);
  if (got != length) return false;
  // The top bit is dropped, so 0x81 counts as type 1. Zero is refused before a record is
  // allocated, and the masked value later replaces the 8-bit one set by fromImage.
  const int type = vpd.boardType(zvpdUsb, image.data()) & 0x7F;
  if (type == 0) return false;
  BoardInfo* b = fromImage(zvpdUsb, image.data(), bus, position);
  b->type = type;
  _devices.push_back(b);
  return true;
}
