/*
 * Drives USB boards through libusb 0.1, from discovery to recovery after a restart. Discovery
 * resets the matching boards, waits for them to return, then opens and lists them; boards left
 * unclaimed are closed when initialisation finishes. The board records live in mRecords until the
 * bridge is destroyed, since devices and contexts keep pointing to them. A record's handle is null
 * while its board is closed, so transfers test it under the context's mutex, and a successful
 * rescan puts a new handle into the same record.
 */
#include "ZATBridge.h"

#include <string.h>

#include "ZDevice.h"
#include "ZException.h"
#include "ZHostSystem.h"
#include "ZPlxBridge.h"

int ZATBridge::SettleMs = 1000;
int ZATBridge::PollMs = 500;
int ZATBridge::FinalMs = 2000;
// A failing search lasts at least RescanRounds times this wait: 10 x 5,000 ms, or 50 seconds.
int ZATBridge::RescanMs = 5000;
int ZATBridge::RescanRounds = 10;

namespace {

// Hands out the table only when the four functions used here are set, so callers can call them
// without null tests. Exceptions are thrown by pointer, and whoever catches one deletes it, as
// CreateContext does.
const ZVpdFunctions& Vpd() {
  const ZVpdFunctions& f = ZPlxBridge::GetVpdFunctions();
  if (!f.GetInternalSize || !f.GetDiffExtraSize || !f.GetSerial || !f.GetBoardType)
    throw new ZException(6, "Error reading ZATUSB vpd identifier");
  return f;
}

ZATContext* Context(ZBridgeContext* c) { return dynamic_cast<ZATContext*>(c); }

// Holds the mutex for a scope, so the early returns of the transfer methods release it too. A copy
// would release it twice, hence the deleted copy operations.
class Hold {
 public:
  explicit Hold(void* mutex) : mMutex(mutex) { ZHostSystem::EnterLocalMutex(mMutex); }
  ~Hold() { ZHostSystem::LeaveLocalMutex(mMutex); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  void* mMutex;
};

// The (idVendor << 16) | idProduct word the identification library expects
// after the bytes read from the board, little-endian.
void PutIdWord(uint8_t* at, const struct usb_device* device) {
  // The cast comes before the shift because vendor 0xC0E9 shifted as an int would overflow. Vendor
  // 0x216E with product 0x6000 gives 0x216E6000, stored as 00 60 6E 21.
  const uint32_t v = (uint32_t(device->descriptor.idVendor) << 16) | device->descriptor.idProduct;
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Opens a device, selects configuration 1 and claims interface 0; null
// when any step fails.
usb_dev_handle* OpenBulk(struct usb_device* device) {
  usb_dev_handle* h = usb_open(device);
  if (!h) return nullptr;
  if (usb_set_configuration(h, 1) < 0 || usb_claim_interface(h, 0) < 0) {
    usb_close(h);
    return nullptr;
  }
  return h;
}

}  // namespace

ZATContext::ZATContext(ZATBoard* board, int maxTransfer)
    : Board(board), MaxTransfer(maxTransfer), Mutex(ZHostSystem::CreateLocalMutex()) {}

ZATContext::~ZATContext() { ZHostSystem::DeleteLocalMutex(Mutex); }

ZATBridge::ZATBridge() : mBusCount(0) {}

ZATBridge::~ZATBridge() {
  for (ZListNode* n = mBoards.Head(); n; n = n->Next) delete static_cast<ZBoardEntry*>(n->Data);
  mBoards.Clear();
  for (ZATBoard* b : mRecords) {
    if (b->Handle) usb_close(b->Handle);
    delete b;
  }
}

bool ZATBridge::Matches(const struct usb_device* d) {
  const uint16_t vendor = d->descriptor.idVendor;
  return (vendor == 0x216E || vendor == 0xC0E9) && d->descriptor.idProduct == 0x6000 &&
         d->descriptor.bcdDevice == 0x0001;
}

uint16_t ZATBridge::GetSerialNumber(ZVPD_Device_Type layout, uint8_t* image) {
  return static_cast<uint16_t>(Vpd().GetSerial(layout, image));
}

uint8_t ZATBridge::GetDeviceType(ZVPD_Device_Type layout, uint8_t* image) {
  return static_cast<uint8_t>(Vpd().GetBoardType(layout, image));
}

void ZATBridge::StartInitialization() {
  // usb_find_busses returns the number of changes, which equals the number of busses only on the
  // first scan. When a bus list already exists, its nodes are counted instead.
  if (!usb_get_busses()) {
    usb_init();
    mBusCount = usb_find_busses();
  } else {
    for (struct usb_bus* b = usb_get_busses(); b; b = b->next) ++mBusCount;
  }
  if (mBusCount <= 0) {
    mFoundCount = 0;
    return;
  }
  // First pass: every board is reset, so that it comes back in a known
  // state with the program it ran.
  usb_find_devices();
  int count = 0;
  for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
    for (struct usb_device* d = bus->devices; d; d = d->next) {
      if (!Matches(d)) continue;
      usb_dev_handle* h = usb_open(d);
      if (!h) continue;
      usb_set_configuration(h, 0);
      // A reset invalidates the handle because the device enumerates again, so it is closed here
      // and the second pass opens a new one.
      usb_reset(h);
      usb_close(h);
      ++count;
    }
  if (count == 0) {
    mFoundCount = 0;
    return;
  }
  ZHostSystem::Delay(SettleMs);
  usb_find_busses();
  for (int i = 0; i < 20; ++i) {
    ZHostSystem::Delay(PollMs);
    // usb_find_devices returns the changes since the last call, removals included. With two boards
    // reset, a call reporting two changes ends the loop; otherwise polling stops after 20 rounds,
    // 10 seconds at 500 ms. Boards may still be returning then, which the FinalMs wait allows for.
    count -= usb_find_devices();
    if (count <= 0) break;
  }
  ZHostSystem::Delay(FinalMs);
  usb_find_busses();
  usb_find_devices();

  count = 0;
  for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
    for (struct usb_device* d = bus->devices; d; d = d->next) {
      if (!Matches(d)) continue;
      usb_dev_handle* h = usb_open(d);
      if (!h) {
        SetErrorStr("Could not initialize one of more zatusb devices");
        return;
      }
      if (usb_set_configuration(h, 1) < 0) {
        usb_close(h);
        SetErrorStr("Could not set zatusb device interface configuration");
        return;
      }
      if (usb_claim_interface(h, 0) < 0) {
        usb_close(h);
        SetErrorStr("Could not claim zatusb device interface");
        return;
      }
      ZATBoard* record = new ZATBoard;
      record->Handle = h;
      mRecords.push_back(record);
      // The entry points to the record but mRecords owns it, so deleting the entry leaves the
      // record usable.
      ZBoardEntry* e = new ZBoardEntry{record, static_cast<int>(bus->location), -1, 0, nullptr, nullptr, zvpdUsb};
      mBoards.Add(e);
      ++count;
    }
  mFoundCount = count;
}

uint8_t* ZATBridge::StartDeviceVPD(ZVPD_Device_Type* layout, void* board, int* size) {
  ZATBoard* record = static_cast<ZATBoard*>(board);
  if (!record || !record->Handle) throw new ZException(6, "Error, ZATUSB vpd null handle, device not initialized");
  const ZVpdFunctions& vpd = Vpd();
  *layout = zvpdUsb;
  const int total = vpd.GetInternalSize(zvpdUsb);
  const int extra = vpd.GetDiffExtraSize(zvpdUsb);
  if (extra <= 3 || total <= extra) throw new ZException(6, "Error reading ZATUSB vpd identifier");
  // Zero-filled, and owned by the caller once returned. With a total of 132 and an extra part of
  // 4, the board supplies bytes 0 to 127 and the id word takes 128 to 131.
  uint8_t* image = new uint8_t[total]();
  PutIdWord(image + total - extra, usb_device(record->Handle));
  const int n = usb_control_msg(record->Handle, USB_TYPE_VENDOR | USB_ENDPOINT_IN, kRequestIdentification, 0, 0,
                                reinterpret_cast<char*>(image), total - extra, kTransferTimeoutMs);
  // A short read counts as a failure like a negative result; the raw array has to be freed before
  // the throw.
  if (n != total - extra) {
    delete[] image;
    throw new ZException(6, "Error reading ZATUSB vpd");
  }
  *size = total;
  return image;
}

void ZATBridge::FinishInitialization() {
  for (ZListNode* n = mBoards.Head(); n; n = n->Next) {
    ZBoardEntry* e = static_cast<ZBoardEntry*>(n->Data);
    ZATBoard* record = static_cast<ZATBoard*>(e->DeviceObject);
    if (!e->Claimed && record && record->Handle) {
      usb_close(record->Handle);
      record->Handle = nullptr;
    }
    delete e;
  }
  mBoards.Clear();
}

ZBridgeContext* ZATBridge::CreateContext(ZBoardDevice* device, int) {
  int max = kMaxTransfer;
  try {
    max = device->GetDescriptorHex("ATDataCtxSize");
  } catch (ZBaseException* e) {
    delete e;
    max = kMaxTransfer;
  }
  if (max > kMaxTransfer) max = kMaxTransfer;
  ZATBoard* record = static_cast<ZATBoard*>(device->GetDeviceObject());
  // Reset and ReScanDevice reach the device through Owner to mark it unavailable. The static_cast
  // requires the device passed in to be a ZDevice.
  if (record) record->Owner = static_cast<ZDevice*>(device);
  return new ZATContext(record, max);
}

int ZATBridge::BulkWrite(ZBridgeContext* context, const void* data, int bytes) {
  ZATContext* c = Context(context);
  if (!c || bytes < 0 || bytes > c->MaxTransfer) return -1;
  Hold hold(c->Mutex);
  // Reset and StopDevice clear the handle while contexts still exist, so having a context does not
  // mean having an open board.
  if (!c->Board || !c->Board->Handle) return -1;
  return usb_bulk_write(c->Board->Handle, kEndpointOut, static_cast<const char*>(data), bytes, kTransferTimeoutMs);
}

int ZATBridge::BulkRead(ZBridgeContext* context, void* data, int bytes) {
  ZATContext* c = Context(context);
  if (!c || bytes < 0 || bytes > c->MaxTransfer) return -1;
  Hold hold(c->Mutex);
  if (!c->Board || !c->Board->Handle) return -1;
  return usb_bulk_read(c->Board->Handle, kEndpointIn, static_cast<char*>(data), bytes, kTransferTimeoutMs);
}

bool ZATBridge::WriteBuffer(ZBridgeContext* context, int, void* data, int bytes) {
  return BulkWrite(context, data, bytes) == bytes;
}

bool ZATBridge::ReadBuffer(ZBridgeContext* context, int, void* data, int bytes) {
  return BulkRead(context, data, bytes) >= 0;
}

int ZATBridge::PingDevice(ZBridgeContext* context, int ms) {
  ZATContext* c = Context(context);
  if (!c) return 1;
  Hold hold(c->Mutex);
  if (!c->Board || !c->Board->Handle) return 1;
  char answer = 0;
  // Exactly one received byte is required; a timeout gives a negative result and therefore 1.
  if (usb_control_msg(c->Board->Handle, USB_TYPE_VENDOR | USB_ENDPOINT_IN, kRequestPing, 0, 0, &answer, 1, ms) != 1)
    return 1;
  return answer == 'P' ? 0 : answer == 'B' ? 4 : 1;
}

bool ZATBridge::Reset(void* board, bool reset) {
  ZATBoard* record = static_cast<ZATBoard*>(board);
  if (!reset || !record) return true;
  if (record->Handle)
    usb_control_msg(record->Handle, USB_TYPE_VENDOR | USB_ENDPOINT_OUT, kRequestReset, 0, 0, nullptr, 0,
                    kResetTimeoutMs);
  if (record->Owner) record->Owner->SetUnavailable(true);
  if (record->Handle) usb_close(record->Handle);
  record->Handle = nullptr;
  return true;
}

void ZATBridge::StopDevice(void* board, bool reset) {
  ZATBoard* record = static_cast<ZATBoard*>(board);
  if (!record) return;
  if (reset) Reset(board, true);
  if (record->Handle) {
    usb_set_configuration(record->Handle, 0);
    usb_close(record->Handle);
    record->Handle = nullptr;
  }
}

bool ZATBridge::ReScanDevice(const uint8_t* image, ZATContext** context) {
  if (!context || !*context) return false;
  // Fetched before the context is deleted, since the record is reached through it.
  ZATBoard* record = (*context)->Board;
  delete *context;
  *context = nullptr;
  if (!record || !image) return false;
  ZDevice* owner = record->Owner;
  if (owner) owner->SetUnavailable(true);
  if (record->Handle) {
    usb_close(record->Handle);
    record->Handle = nullptr;
  }
  const ZVpdFunctions& vpd = Vpd();
  const int total = vpd.GetInternalSize(zvpdUsb);
  const int extra = vpd.GetDiffExtraSize(zvpdUsb);
  if (mBusCount <= 0 || total <= extra) return false;
  std::vector<uint8_t> read(total);
  for (int round = 0; round < RescanRounds; ++round) {
    ZHostSystem::Delay(RescanMs);
    usb_find_busses();
    usb_find_devices();
    for (struct usb_bus* bus = usb_get_busses(); bus; bus = bus->next)
      for (struct usb_device* d = bus->devices; d; d = d->next) {
        if (!Matches(d)) continue;
        usb_dev_handle* h = OpenBulk(d);
        if (!h) continue;
        if (extra > 3) {
          std::fill(read.begin(), read.end(), 0);
          PutIdWord(read.data() + total - extra, d);
          const int n = usb_control_msg(h, USB_TYPE_VENDOR | USB_ENDPOINT_IN, kRequestIdentification, 0, 0,
                                        reinterpret_cast<char*>(read.data()), total - extra, kTransferTimeoutMs);
          // Closes a board whose read fell short or whose bytes differ, and goes on with the next.
          // Only the bytes read from the board are compared; the id word behind them is not.
          if (n != total - extra || memcmp(read.data(), image, total - extra) != 0) {
            usb_close(h);
            continue;
          }
        }
        // The old record is reused, so pointers held to it elsewhere stay valid.
        record->Handle = h;
        *context = owner ? static_cast<ZATContext*>(CreateContext(owner, 0)) : new ZATContext(record, kMaxTransfer);
        if (owner) {
          InitializeDevice(owner);
          // Comes last so that the device is not offered before its context exists and
          // InitializeDevice has run.
          owner->SetUnavailable(false);
        }
        return true;
      }
  }
  // After the last round the owner stays unavailable, the record has no handle and *context is
  // null.
  return false;
}
