// The libusb 0.1 calls of the USB bridge, answered by the emulated USB
// boards over their socket (ZEmuUsbWire.h) under the installation root.
// Without the socket there is no bus. Every opened device has a
// connection of its own; the bus lists use one shared connection.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <usb.h>

#include <mutex>
#include <string>
#include <vector>

#include "ZEmuUsbWire.h"
#include "ZHostSystem.h"

namespace wire = zemu::usbwire;

// Turns each libusb call into one request message and the reply into libusb's result.
// usb_find_busses and then usb_find_devices refresh the lists over gListFd under gMutex; devices
// are added only to buses already known, so that order matters. usb_open makes a connection for
// one device, and its later requests go through DeviceCall, which holds the handle's mutex for the
// whole exchange so that two threads cannot take each other's replies. Device structures that
// leave a bus are kept until Cleanup, since callers hold plain pointers to them.
struct usb_dev_handle {
  int fd;
  struct usb_device* device;
  std::mutex mutex;
};

struct usb_bus* usb_busses = nullptr;

namespace {

const char* const kSocketPath = "/dev/tarvo/zusb-emu.sock";
// A reply that does not come within this time ends the connection.
const int kReplyLimitMs = 10000;

std::mutex gMutex;  // bus lists, the list connection
int gListFd = -1;
std::vector<struct usb_device*> gRemoved;  // devices dropped off a bus (kept: handles may point to them)
char gError[128] = "";

void SetError(const char* text) { snprintf(gError, sizeof gError, "%s", text); }

// Returns a connected descriptor or -1, with nothing left open on failure.
int Connect() {
  const std::string path = ZHostSystem::SystemPath(kSocketPath);
  sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The path must fit with its terminating zero; a cut path would name another socket.
  if (path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct ucred cred;
  socklen_t len = sizeof cred;
  timeval tv = {kReplyLimitMs / 1000, 0};
  // The connection comes first because SO_PEERCRED describes the connected peer. Only a server run
  // by root or by this process's effective user is accepted. The receive timeout, 10000 / 1000 =
  // 10 s, makes a later recv fail instead of blocking for good.
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred ||
      (cred.uid != 0 && cred.uid != geteuid()) ||
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One request and its reply; false when the connection failed.
bool Call(int fd, const wire::Request& r, int32_t* result, std::vector<uint8_t>* data) {
  // Lets ListCall pass on the result of a failed Connect unchecked.
  if (fd < 0) return false;
  std::vector<uint8_t> msg = wire::EncodeRequest(r);
  // MSG_NOSIGNAL turns a vanished emulator into an error here; a SIGPIPE could end the host
  // program.
  if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) return false;
  std::vector<uint8_t> in(4 + wire::kMaxData);
  ssize_t n;
  do {
    n = recv(fd, in.data(), in.size(), 0);
  } while (n < 0 && errno == EINTR);
  // Covers an error, the timeout, a closed connection (0) and a reply too short for its result.
  // The caller's result and data are then left untouched.
  if (n < 4) return false;
  *result = static_cast<int32_t>(wire::Get32(in.data()));
  if (data) data->assign(in.begin() + 4, in.begin() + n);
  return true;
}

// A request on the shared list connection (gMutex held).
// A connection that failed is made again once (the emulator may have
// been restarted).
bool ListCall(const wire::Request& r, int32_t* result, std::vector<uint8_t>* data) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (gListFd < 0) gListFd = Connect();
    if (Call(gListFd, r, result, data)) return true;
    // Closing also discards a reply that comes late, which would otherwise be read as the answer
    // to the next request.
    if (gListFd >= 0) close(gListFd);
    gListFd = -1;
  }
  return false;
}

// A request on a device's connection: libusb's result, -ENODEV when the
// connection is gone.
int DeviceCall(usb_dev_handle* h, const wire::Request& r, std::vector<uint8_t>* data) {
  if (!h) return -EINVAL;
  // One exchange at a time on a handle; other handles have their own mutex and are not held up.
  std::lock_guard<std::mutex> lock(h->mutex);
  int32_t result = 0;
  if (!Call(h->fd, r, &result, data)) {
    SetError("connection to the USB board lost");
    return -ENODEV;
  }
  // Negative results are errno values, so -ETIMEDOUT is reported with the text of ETIMEDOUT.
  if (result < 0) SetError(strerror(-result));
  return result;
}

// The filename is where a device keeps the emulator's id: NewDevice writes id 10 as "010", and
// base 10 reads it back as 10 where base 0 would take it as octal.
unsigned DeviceId(const struct usb_device* d) { return static_cast<unsigned>(strtoul(d->filename, nullptr, 10)); }

struct usb_device* NewDevice(usb_bus* bus, const wire::Record& rec) {
  // calloc leaves the links and the configuration pointer null, and Cleanup releases the memory
  // with the matching free.
  struct usb_device* d = static_cast<struct usb_device*>(calloc(1, sizeof(struct usb_device)));
  snprintf(d->filename, sizeof d->filename, "%03u", rec.id);
  d->bus = bus;
  d->descriptor.bLength = USB_DT_DEVICE_SIZE;
  d->descriptor.bDescriptorType = USB_DT_DEVICE;
  d->descriptor.bcdUSB = 0x0200;
  d->descriptor.bDeviceClass = 0xFF;
  d->descriptor.bMaxPacketSize0 = 64;
  d->descriptor.idVendor = rec.vendor;
  d->descriptor.idProduct = rec.product;
  d->descriptor.bcdDevice = rec.bcd;
  d->descriptor.bNumConfigurations = 1;
  // Keeps the low 8 bits only, so id 300 becomes 44. Comparisons go through DeviceId for that
  // reason.
  d->devnum = static_cast<uint8_t>(rec.id);
  return d;
}

// Takes the device out without freeing it. A missing prev means it is the head, so the bus itself
// must be moved on. Both links are cleared at the end, so a loop has to fetch next beforehand.
void Unlink(usb_bus* bus, struct usb_device* d) {
  if (d->prev)
    d->prev->next = d->next;
  else
    bus->devices = d->next;
  if (d->next) d->next->prev = d->prev;
  d->next = d->prev = nullptr;
}

// Adds at the tail, so devices keep the order in which they were listed.
void Append(usb_bus* bus, struct usb_device* d) {
  d->next = nullptr;
  d->prev = nullptr;
  if (!bus->devices) {
    bus->devices = d;
    return;
  }
  struct usb_device* last = bus->devices;
  while (last->next) last = last->next;
  last->next = d;
  d->prev = last;
}

// The bus lists live until the library is unloaded.
struct Cleanup {
  // gCleanup is defined after gMutex and gRemoved and is therefore destroyed before them, while
  // both can still be used. A device is either on a bus or in gRemoved, not both, so each is freed
  // once.
  ~Cleanup() {
    std::lock_guard<std::mutex> lock(gMutex);
    while (usb_bus* bus = usb_busses) {
      usb_busses = bus->next;
      while (struct usb_device* d = bus->devices) {
        bus->devices = d->next;
        free(d);
      }
      free(bus);
    }
    for (struct usb_device* d : gRemoved) free(d);
    gRemoved.clear();
    if (gListFd >= 0) close(gListFd);
    gListFd = -1;
  }
} gCleanup;

}  // namespace

extern "C" {

// Nothing to prepare: connections are made when a list or an open first needs them.
void usb_init(void) {}

void usb_set_debug(int) {}

// Returns the shared buffer itself, so the next error overwrites the text.
char* usb_strerror(void) { return gError; }

int usb_find_busses(void) {
  std::lock_guard<std::mutex> lock(gMutex);
  wire::Request r;
  r.op = wire::kBuses;
  int32_t count = 0;
  std::vector<uint8_t> data;
  // Each bus takes 4 bytes of data. A failed or short answer reports no new bus and leaves the
  // list as it was.
  if (!ListCall(r, &count, &data) || count < 0 || data.size() < 4 * static_cast<size_t>(count)) return 0;
  int added = 0;
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t location = wire::Get32(&data[4 * i]);
    bool known = false;
    // Buses are only ever added; one the emulator no longer names stays in the list. Two new buses
    // give 2 on the first call and 0 on the next.
    for (usb_bus* b = usb_busses; b; b = b->next) known = known || b->location == location;
    if (known) continue;
    usb_bus* bus = static_cast<usb_bus*>(calloc(1, sizeof(usb_bus)));
    snprintf(bus->dirname, sizeof bus->dirname, "%03u", location);
    bus->location = location;
    bus->next = usb_busses;
    if (usb_busses) usb_busses->prev = bus;
    usb_busses = bus;
    ++added;
  }
  return added;
}

int usb_find_devices(void) {
  std::lock_guard<std::mutex> lock(gMutex);
  wire::Request r;
  r.op = wire::kList;
  int32_t count = 0;
  std::vector<uint8_t> data;
  // No answer: every device is gone.
  if (!ListCall(r, &count, &data) || count < 0 || data.size() < wire::kRecordSize * static_cast<size_t>(count))
    count = 0;
  std::vector<wire::Record> records;
  for (int32_t i = 0; i < count; ++i) records.push_back(wire::GetRecord(&data[wire::kRecordSize * i]));
  int changes = 0;
  for (usb_bus* bus = usb_busses; bus; bus = bus->next) {
    for (struct usb_device* d = bus->devices; d;) {
      // Unlink clears d->next, so it is saved first.
      struct usb_device* next = d->next;
      bool listed = false;
      for (const wire::Record& rec : records) listed = listed || (rec.bus == bus->location && rec.id == DeviceId(d));
      if (!listed) {
        Unlink(bus, d);
        // Not freed, as an open handle may still return this pointer through usb_device.
        gRemoved.push_back(d);
        ++changes;
      }
      d = next;
    }
    for (const wire::Record& rec : records) {
      // A record whose bus is not in the list is passed over until usb_find_busses has added that
      // bus.
      if (rec.bus != bus->location) continue;
      bool known = false;
      for (struct usb_device* d = bus->devices; d; d = d->next) known = known || DeviceId(d) == rec.id;
      if (known) continue;
      Append(bus, NewDevice(bus, rec));
      ++changes;
    }
  }
  // Removals and additions both count: a board that came back under a new id gives 2.
  return changes;
}

struct usb_bus* usb_get_busses(void) { return usb_busses; }

struct usb_device* usb_device(usb_dev_handle* dev) { return dev ? dev->device : nullptr; }

usb_dev_handle* usb_open(struct usb_device* dev) {
  if (!dev) return nullptr;
  int fd = Connect();
  if (fd < 0) {
    SetError("no USB board emulator");
    return nullptr;
  }
  wire::Request r;
  r.op = wire::kOpen;
  // Ties this connection to one device. An id that has gone since the last listing gets a nonzero
  // result, and the descriptor is closed again.
  r.args[0] = DeviceId(dev);
  int32_t result = -1;
  if (!Call(fd, r, &result, nullptr) || result != 0) {
    SetError("device not found");
    close(fd);
    return nullptr;
  }
  usb_dev_handle* h = new usb_dev_handle;
  h->fd = fd;
  h->device = dev;
  return h;
}

// Closing the socket is all the emulator sees; no request is sent. The mutex dies with the handle,
// so no other call on it may still be running.
int usb_close(usb_dev_handle* dev) {
  if (!dev) return -EINVAL;
  close(dev->fd);
  delete dev;
  return 0;
}

int usb_set_configuration(usb_dev_handle* dev, int configuration) {
  wire::Request r;
  r.op = wire::kSetConfiguration;
  r.args[0] = static_cast<uint32_t>(configuration);
  return DeviceCall(dev, r, nullptr);
}

int usb_claim_interface(usb_dev_handle* dev, int interface) {
  wire::Request r;
  r.op = wire::kClaim;
  r.args[0] = static_cast<uint32_t>(interface);
  return DeviceCall(dev, r, nullptr);
}

// Sends nothing and reports success whatever the handle.
int usb_release_interface(usb_dev_handle*, int) { return 0; }

// After a successful reset the board returns under a new id and this connection answers -ENODEV,
// so the caller has to close the handle, search again and reopen.
int usb_reset(usb_dev_handle* dev) {
  wire::Request r;
  r.op = wire::kReset;
  return DeviceCall(dev, r, nullptr);
}

int usb_control_msg(usb_dev_handle* dev, int requesttype, int request, int value, int index, char* bytes, int size,
                    int timeout) {
  if (size < 0 || static_cast<size_t>(size) > wire::kMaxData || (size > 0 && !bytes)) return -EINVAL;
  wire::Request r;
  r.op = wire::kControl;
  r.timeout = timeout;
  r.args[0] = static_cast<uint32_t>(requesttype);
  r.args[1] = static_cast<uint32_t>(request);
  r.args[2] = static_cast<uint32_t>(value);
  r.args[3] = static_cast<uint32_t>(index);
  r.args[4] = static_cast<uint32_t>(size);
  // USB_ENDPOINT_IN is the direction bit 0x80 of the request type too: 0xC0 reads, 0x40 writes.
  // Only a write carries the caller's bytes.
  const bool in = (requesttype & USB_ENDPOINT_IN) != 0;
  if (!in && size > 0) r.data.assign(bytes, bytes + size);
  std::vector<uint8_t> data;
  int result = DeviceCall(dev, r, &data);
  if (in && result > 0) {
    // The result must fit the caller's buffer and be backed by data received before anything is
    // copied: 64 bytes for a size of 32 give -EIO.
    if (result > size || data.size() < static_cast<size_t>(result)) return -EIO;
    memcpy(bytes, data.data(), result);
  }
  return result;
}

int usb_bulk_write(usb_dev_handle* dev, int ep, const char* bytes, int size, int timeout) {
  if (size < 0 || static_cast<size_t>(size) > wire::kMaxData || (size > 0 && !bytes)) return -EINVAL;
  wire::Request r;
  r.op = wire::kBulkWrite;
  r.timeout = timeout;
  r.args[0] = static_cast<uint32_t>(ep);
  r.data.assign(bytes, bytes + size);
  return DeviceCall(dev, r, nullptr);
}

int usb_bulk_read(usb_dev_handle* dev, int ep, char* bytes, int size, int timeout) {
  if (size < 0 || static_cast<size_t>(size) > wire::kMaxData || (size > 0 && !bytes)) return -EINVAL;
  wire::Request r;
  r.op = wire::kBulkRead;
  // The emulator gets the timeout with the request, while this side stops waiting after
  // kReplyLimitMs whatever was passed.
  r.timeout = timeout;
  r.args[0] = static_cast<uint32_t>(ep);
  r.args[4] = static_cast<uint32_t>(size);
  std::vector<uint8_t> data;
  int result = DeviceCall(dev, r, &data);
  if (result > 0) {
    // The same double check as in usb_control_msg guards the copy into the caller's buffer.
    if (result > size || data.size() < static_cast<size_t>(result)) return -EIO;
    memcpy(bytes, data.data(), result);
  }
  return result;
}

}  // extern "C"
