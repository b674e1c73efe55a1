/*
 * Implements a PLX style board API on top of ioctl requests to driver device nodes. Initialize
 * probes the nodes once, keeps the accepted ones open in the shared gTable and indexes them by bus
 * and slot; PlxPci_DeviceFind then fills a key from a table record, and PlxPci_DeviceOpen turns
 * that key into an object. The object refers to its board by index while the descriptor stays in
 * the table, so calls check the object first and then pack their arguments into 64-bit words for
 * Request. Several calls send no request and only return a fixed refusal.
 */
#include "PciApi.h"

#include <stdio.h>
#include <string.h>

#include "ZDriverPort.h"
#include "ZHostSystem.h"

namespace {

// Usable bus numbers are 0 to 254; a board that reports a higher one stays in the table but gets
// no busSlot entry.
const int kBuses = 255;
const int kSlots = 32;

// One accepted node. valid can stay 1 while fd is -1: that is the state after PlxPci_DeviceClose,
// and it lets PlxPci_DeviceOpen reopen the node from kind.
struct BoardRecord {
  int32_t valid;
  int32_t fd;
  int32_t bus;
  int32_t slot;
  int32_t kind;  // 0 PCI 9030 node, 1 PEX 8311 node
  int32_t node;
  int32_t vendorId;
  int32_t deviceId;
  int32_t subVendorId;
  int32_t subDeviceId;
};

// Records 0 to count - 1 hold the accepted boards without gaps. busSlot points into records, so a
// record must not move once Initialize has built the index.
struct BoardTable {
  BoardRecord records[ZPlxAPI::kMaxBoards];
  int count = 0;
  bool driverFound = false;
  bool initialised = false;
  BoardRecord* busSlot[kBuses][kSlots];
};

BoardTable gTable;

// kind indexes both this array and kNodeChip, so the two must keep the same order.
const char* const kNodeFormat[2] = {"/dev/tarvo/zpci9030_%i", "/dev/tarvo/zpex8311_%i"};
const uint32_t kNodeChip[2] = {0x9030, 0x8311};

std::string NodePath(int kind, int node) {
  char name[64];
  snprintf(name, sizeof(name), kNodeFormat[kind], node);
  return ZHostSystem::SystemPath(name);
}

// words is the number of 64-bit words in record; a request without data passes null and 0.
int Request(int fd, unsigned int code, uint64_t* record, int words) {
  return ZDriverPort::Ioctl(fd, code, record, words);
}

PLX_STATUS Status(int driverAnswer) { return driverAnswer == 0 ? ApiSuccess : ApiFailed; }

// The object check: not null, board index below the count, open index equal
// to the board index, node open.
bool Valid(const PLX_DEVICE_OBJECT* o) {
  // count is 0 until Initialize has run, so objects are refused before then. The index is compared
  // with count before it is used on records.
  return o && o->BoardIndex < gTable.count && o->OpenIndex == o->BoardIndex &&
         gTable.records[o->BoardIndex].fd != -1;
}

// Makes no check of its own; call it only after Valid or an equal test of BoardIndex.
BoardRecord& RecordOf(const PLX_DEVICE_OBJECT* o) { return gTable.records[o->BoardIndex]; }

// Two-word request on an object's node: {w0, w1}; word 1 back in *out.
PLX_STATUS Pair(PLX_DEVICE_OBJECT* o, unsigned int code, uint64_t w0, uint64_t w1, uint32_t* out = nullptr) {
  uint64_t rec[2] = {w0, w1};
  int r = Request(RecordOf(o).fd, code, rec, 2);
  // Set even when the request failed, and then it holds whatever is left in word 1.
  if (out) *out = static_cast<uint32_t>(rec[1]);
  return Status(r);
}

// An invalid object reads as 0xFFFFFFFF, but a failed request returns what is left in word 1,
// which starts as 0. A register may hold either value, so only status tells a failure apart.
uint32_t RegisterRead(PLX_DEVICE_OBJECT* o, unsigned int code, uint16_t offset, PLX_STATUS* status) {
  if (!Valid(o)) {
    if (status) *status = ApiInvalidDeviceInfo;
    return 0xFFFFFFFF;
  }
  uint32_t value = 0;
  PLX_STATUS s = Pair(o, code, offset, 0, &value);
  if (status) *status = s;
  return value;
}

// The open record at bus and slot, or null (also for a bus or slot outside
// the index).
BoardRecord* AtBusSlot(uint8_t bus, uint8_t slot) {
  // Has to come before the lookup, because bus 255 or slot 32 would index past busSlot.
  if (bus >= kBuses || slot >= kSlots) return nullptr;
  BoardRecord* r = gTable.busSlot[bus][slot];
  return (r && r->valid && r->fd != -1) ? r : nullptr;
}

PLX_STATUS Transfer(PLX_DEVICE_OBJECT* o, unsigned int code, uint8_t bar, uint32_t offset, void* buffer,
                    uint32_t bytes, PLX_ACCESS_TYPE type) {
  if (!buffer || bytes == 0) return ApiNullParam;
  if (!Valid(o)) return ApiInvalidDeviceInfo;
  // Word 0 passes the address of the caller's buffer, so the data itself does not travel in the
  // record. Reads and writes share this layout and differ only in the request code.
  uint64_t rec[6] = {reinterpret_cast<uintptr_t>(buffer), 0, bar, bytes, static_cast<uint64_t>(type), offset};
  return Status(Request(RecordOf(o).fd, code, rec, 6));
}

}  // namespace

// Probes once until Reset clears the flag, even if no node was found, so a board that appears
// later is not seen before a Reset.
void ZPlxAPI::Initialize() {
  if (gTable.initialised) return;
  gTable.count = 0;
  gTable.driverFound = false;
  int c = 0;
  for (int i = 0; i < kMaxBoards; ++i) {
    BoardRecord& r = gTable.records[i];
    memset(&r, 0, sizeof(r));
    // c never runs ahead of i, so clearing record i cannot wipe a board already accepted. The
    // closed mark is -1 because 0 is a valid descriptor.
    r.fd = -1;
    // The first kNodesPerFamily values of i cover one node family and the rest the other: i =
    // kNodesPerFamily + 2 gives pass 1, node 2. pass indexes two-entry arrays, so kMaxBoards must
    // not exceed twice kNodesPerFamily.
    int node = i % kNodesPerFamily;
    int pass = i / kNodesPerFamily;
    int fd = ZDriverPort::Open(NodePath(pass, node).c_str());
    if (fd < 0) continue;
    gTable.driverFound = true;
    BoardRecord& rec = gTable.records[c];
    rec.valid = 1;
    rec.fd = fd;
    uint64_t busSlot = 0, ids = 0, subIds = 0, chip = 0;
    // The chain stops at the first failed request; the words not reached keep their 0 and the node
    // is rejected below.
    bool ok = Request(fd, 0x7767, &busSlot, 1) == 0 && Request(fd, 0x7769, &ids, 1) == 0 &&
              Request(fd, 0x776A, &subIds, 1) == 0;
    // The bus is the upper half and the slot the lower: 0x0002000D gives bus 2, slot 13.
    rec.bus = static_cast<int32_t>((busSlot >> 16) & 0xFFFF);
    rec.slot = static_cast<int32_t>(busSlot & 0xFFFF);
    // The vendor is the low half, as in PCI configuration space: 0x903010B5 gives vendor 0x10B5
    // and device 0x9030.
    rec.vendorId = static_cast<int32_t>(ids & 0xFFFF);
    rec.deviceId = static_cast<int32_t>((ids >> 16) & 0xFFFF);
    rec.subVendorId = static_cast<int32_t>(subIds & 0xFFFF);
    rec.subDeviceId = static_cast<int32_t>((subIds >> 16) & 0xFFFF);
    rec.node = node;
    // A node counts only if its chip number belongs to the family its path was built for.
    ok = ok && Request(fd, 0x7768, &chip, 1) == 0 && static_cast<uint32_t>(chip) == kNodeChip[pass];
    if (ok) {
      rec.kind = pass;
      ++c;
    } else {
      // c stays put, so the next node that opens reuses this record and the accepted boards remain
      // contiguous.
      rec.valid = 0;
      rec.fd = -1;
      ZDriverPort::Close(fd);
    }
  }
  gTable.count = c;
  for (int bus = 0; bus < kBuses; ++bus)
    for (int slot = 0; slot < kSlots; ++slot) {
      gTable.busSlot[bus][slot] = nullptr;
      // If two boards report the same bus and slot, the one with the lower index gets the entry.
      for (int i = 0; i < c; ++i)
        if (gTable.records[i].valid && gTable.records[i].bus == bus && gTable.records[i].slot == slot) {
          gTable.busSlot[bus][slot] = &gTable.records[i];
          break;
        }
    }
  gTable.initialised = true;
}

void ZPlxAPI::Reset() {
  for (int i = 0; i < kMaxBoards; ++i) {
    BoardRecord& r = gTable.records[i];
    // Before the first Initialize the static records are all zero and fd 0 would look like an open
    // node; the initialised test keeps descriptor 0 from being closed then.
    if (gTable.initialised && r.fd != -1) ZDriverPort::Close(r.fd);
    memset(&r, 0, sizeof(r));
    r.fd = -1;
  }
  // busSlot keeps its old pointers, but they lead to records with valid 0, which AtBusSlot turns
  // into null.
  gTable.count = 0;
  gTable.driverFound = false;
  gTable.initialised = false;
}

int ZPlxAPI::BoardCount() {
  Initialize();
  return gTable.count;
}

// An ID of 0 or 0xFFFF in the key matches any board. On success the key's IDs are replaced by the
// board's own, so a caller that steps n must restore its wildcards before each call.
PLX_STATUS ZPlxAPI::PlxPci_DeviceFind(PLX_DEVICE_KEY* key, uint8_t n) {
  Initialize();
  if (!key) return ApiNullParam;
  if (n >= gTable.count) return ApiFailed;
  if (!gTable.driverFound) return ApiNoActiveDriver;
  auto matches = [](uint16_t want, int32_t have) { return want == 0 || want == 0xFFFF || want == have; };
  int seen = 0;
  for (int i = 0; i < gTable.count && gTable.records[i].valid; ++i) {
    const BoardRecord& r = gTable.records[i];
    if (!matches(key->VendorId, r.vendorId) || !matches(key->DeviceId, r.deviceId) ||
        !matches(key->SubVendorId, r.subVendorId) || !matches(key->SubDeviceId, r.subDeviceId))
      continue;
    // n counts matches, not table positions: with n = 1 the first match is skipped (0 < 1) and the
    // second is taken (1 < 1 fails).
    if (seen++ < n) continue;
    key->BoardIndex = static_cast<uint8_t>(i);
    key->IsValidTag = kPlxTagValid;
    key->NodeNumber = static_cast<uint8_t>(r.node);
    key->VendorId = static_cast<uint16_t>(r.vendorId);
    key->DeviceId = static_cast<uint16_t>(r.deviceId);
    key->SubVendorId = static_cast<uint16_t>(r.subVendorId);
    key->SubDeviceId = static_cast<uint16_t>(r.subDeviceId);
    key->bus = static_cast<uint8_t>(r.bus);
    key->slot = static_cast<uint8_t>(r.slot);
    return ApiSuccess;
  }
  key->IsValidTag = kPlxTagInvalid;
  return ApiInvalidDevice;
}

// Expects a key that PlxPci_DeviceFind has tagged valid, since BoardIndex and NodeNumber come from
// there.
PLX_STATUS ZPlxAPI::PlxPci_DeviceOpen(PLX_DEVICE_KEY* key, PLX_DEVICE_OBJECT* object) {
  Initialize();
  if (!key || !object) return ApiNullParam;
  if (!gTable.driverFound) return ApiNoActiveDriver;
  if (key->IsValidTag != kPlxTagValid)
    return (key->NodeNumber != 0 && key->BoardIndex != 0) ? ApiInvalidDeviceInfo : ApiFailed;
  if (key->BoardIndex >= gTable.count) return ApiFailed;
  BoardRecord& r = gTable.records[key->BoardIndex];
  if (!r.valid || (r.kind != 0 && r.kind != 1)) return ApiFailed;
  // Initialize leaves the nodes open, so this branch runs only after PlxPci_DeviceClose. The
  // descriptor belongs to the table: two objects for one board share it, and closing either closes
  // it for both.
  if (r.fd == -1) {
    int fd = ZDriverPort::Open(NodePath(r.kind, key->NodeNumber).c_str());
    if (fd < 0) return ApiFailed;
    r.fd = fd;
  }
  // ChipType and Revision start at 0 here and are filled by PlxPci_ChipTypeGet.
  memset(object, 0, sizeof(*object));
  object->IsValidTag = kPlxTagValid;
  object->Pointer = nullptr;
  object->OpenIndex = key->BoardIndex;
  object->VendorId = key->VendorId;
  object->DeviceId = key->DeviceId;
  object->SubVendorId = key->SubVendorId;
  object->SubDeviceId = key->SubDeviceId;
  object->Copied = key->Copied;
  object->BoardIndex = key->BoardIndex;
  object->NodeNumber = key->NodeNumber;
  return ApiSuccess;
}

PLX_STATUS ZPlxAPI::PlxPci_DeviceClose(PLX_DEVICE_OBJECT* object) {
  if (!object || object->BoardIndex >= gTable.count || object->OpenIndex != object->BoardIndex) return ApiFailed;
  BoardRecord& r = RecordOf(object);
  if (r.fd == -1) return ApiFailed;
  int fd = r.fd;
  // Marked closed before Close is called, so a failing close cannot leave a descriptor that Valid
  // still accepts. valid stays 1, so the same key can open the board again.
  r.fd = -1;
  object->OpenIndex = -1;
  object->BoardIndex = 255;
  return ZDriverPort::Close(fd) == 0 ? ApiSuccess : ApiFailed;
}

// The request yields only the chip number; the revision is reported as 0. Both values are also
// stored in the object.
PLX_STATUS ZPlxAPI::PlxPci_ChipTypeGet(PLX_DEVICE_OBJECT* object, uint32_t* chip, uint8_t* revision) {
  if (!chip || !revision) return ApiNullParam;
  if (!Valid(object)) return ApiInvalidDeviceInfo;
  uint64_t word = 0;
  if (Request(RecordOf(object).fd, 0x7768, &word, 1) != 0) return ApiFailed;
  object->ChipType = *chip = static_cast<uint32_t>(word);
  object->Revision = *revision = 0;
  return ApiSuccess;
}

PLX_STATUS ZPlxAPI::PlxPci_DeviceReset(PLX_DEVICE_OBJECT* object) {
  if (!Valid(object)) return ApiInvalidDeviceInfo;
  return Status(Request(RecordOf(object).fd, 0x7764, nullptr, 0));
}

// The version arrives in one word with a byte for each part: 0x00010203 gives major 1, minor 2,
// revision 3.
PLX_STATUS ZPlxAPI::PlxPci_DriverVersion(PLX_DEVICE_OBJECT* object, uint8_t* major, uint8_t* minor,
                                         uint8_t* revision) {
  if (!major || !minor || !revision) return ApiNullParam;
  if (!Valid(object)) return ApiInvalidDeviceInfo;
  uint64_t word = 0;
  if (Request(RecordOf(object).fd, 0x7766, &word, 1) != 0) return ApiFailed;
  *major = static_cast<uint8_t>(word >> 16);
  *minor = static_cast<uint8_t>(word >> 8);
  *revision = static_cast<uint8_t>(word);
  return ApiSuccess;
}

PLX_STATUS ZPlxAPI::PlxPci_ApiVersion(uint8_t* major, uint8_t* minor, uint8_t* revision) {
  if (!major || !minor || !revision) return ApiNullParam;
  *major = 2;
  *minor = 0;
  *revision = 0;
  return ApiSuccess;
}

uint32_t ZPlxAPI::PlxPci_PlxRegisterRead(PLX_DEVICE_OBJECT* object, uint16_t offset, PLX_STATUS* status) {
  return RegisterRead(object, 0x7703, offset, status);
}

PLX_STATUS ZPlxAPI::PlxPci_PlxRegisterWrite(PLX_DEVICE_OBJECT* object, uint16_t offset, uint32_t value) {
  if (!Valid(object)) return ApiInvalidDeviceInfo;
  return Pair(object, 0x7704, offset, value);
}

uint32_t ZPlxAPI::PlxPci_PciRegisterReadFast(PLX_DEVICE_OBJECT* object, uint16_t offset, PLX_STATUS* status) {
  return RegisterRead(object, 0x7705, offset, status);
}

PLX_STATUS ZPlxAPI::PlxPci_PciRegisterWriteFast(PLX_DEVICE_OBJECT* object, uint16_t offset, uint32_t value) {
  if (!Valid(object)) return ApiNullParam;
  return Pair(object, 0x7706, offset, value);
}

// Addresses the board by bus and slot instead of an object; the unnamed third number is ignored.
// It does not run Initialize itself, so a call that does, such as BoardCount, has to come first.
uint32_t ZPlxAPI::PlxPci_PciRegisterRead(uint8_t bus, uint8_t slot, uint8_t, uint16_t offset, PLX_STATUS* status) {
  if (!gTable.initialised) return ApiFailed;
  BoardRecord* r = AtBusSlot(bus, slot);
  if (!r) {
    if (status) *status = ApiInvalidDeviceInfo;
    return 0xFFFFFFFF;
  }
  uint64_t rec[2] = {offset, 0};
  PLX_STATUS s = Status(Request(r->fd, 0x7705, rec, 2));
  if (status) *status = s;
  return static_cast<uint32_t>(rec[1]);
}

PLX_STATUS ZPlxAPI::PlxPci_PciRegisterWrite(uint8_t bus, uint8_t slot, uint8_t, uint16_t offset, uint32_t value) {
  if (!gTable.initialised) return ApiFailed;
  BoardRecord* r = AtBusSlot(bus, slot);
  if (!r) return ApiInvalidDeviceInfo;
  uint64_t rec[2] = {offset, value};
  return Status(Request(r->fd, 0x7706, rec, 2));
}

PLX_STATUS ZPlxAPI::PlxPci_PciBarSpaceRead(PLX_DEVICE_OBJECT* object, uint8_t bar, uint32_t offset, void* buffer,
                                           uint32_t bytes, PLX_ACCESS_TYPE type, int8_t) {
  return Transfer(object, 0x7701, bar, offset, buffer, bytes, type);
}

PLX_STATUS ZPlxAPI::PlxPci_PciBarSpaceWrite(PLX_DEVICE_OBJECT* object, uint8_t bar, uint32_t offset, void* buffer,
                                            uint32_t bytes, PLX_ACCESS_TYPE type, int8_t) {
  return Transfer(object, 0x7702, bar, offset, buffer, bytes, type);
}

// The address of value goes into word 0 and the offset into word 5, as in Transfer. Offsets must
// be multiples of 4: 8 passes, 6 gives ApiInvalidOffset.
PLX_STATUS ZPlxAPI::PlxPci_EepromReadByOffset(PLX_DEVICE_OBJECT* object, uint16_t offset, uint32_t* value) {
  if (!Valid(object)) return ApiInvalidDeviceInfo;
  if (!value) return ApiNullParam;
  if (offset % 4) return ApiInvalidOffset;
  uint64_t rec[6] = {reinterpret_cast<uintptr_t>(value), 0, 0, 0, 0, offset};
  return Status(Request(RecordOf(object).fd, 0x7734, rec, 6));
}

// status tells only whether the object was valid. The driver's answer is the returned bool, where
// a failed request also reads as false.
bool ZPlxAPI::PlxPci_EepromPresent(PLX_DEVICE_OBJECT* object, PLX_STATUS* status) {
  if (!Valid(object)) {
    if (status) *status = ApiInvalidDeviceInfo;
    return false;
  }
  if (status) *status = ApiSuccess;
  return Request(RecordOf(object).fd, 0x7732, nullptr, 0) == 0;
}

bool ZPlxAPI::PlxPci_EepromProbe(PLX_DEVICE_OBJECT* object, PLX_STATUS* status) {
  return PlxPci_EepromPresent(object, status);
}

// Word 0 selects the action of request 0x7707: 0 here, 1 in PlxPci_InterruptDisable, 2 in
// PlxPci_NotificationStatus. sources must not be null, but its fields are not read.
PLX_STATUS ZPlxAPI::PlxPci_InterruptEnable(PLX_DEVICE_OBJECT* object, PLX_INTERRUPT* sources) {
  if (!sources) return ApiNullParam;
  if (!Valid(object)) return ApiInvalidDeviceInfo;
  return Pair(object, 0x7707, 0, 0);
}

PLX_STATUS ZPlxAPI::PlxPci_InterruptDisable(PLX_DEVICE_OBJECT* object, PLX_INTERRUPT* sources) {
  if (!sources) return ApiNullParam;
  if (!Valid(object)) return ApiInvalidDeviceInfo;
  return Pair(object, 0x7707, 1, 0);
}

// Sends nothing to the driver; it stores the event number that the wait and cancel calls send
// later. One notify object stands for one event, so the first source set in this order wins: Extra
// together with LocalToPci1 gives 2.
PLX_STATUS ZPlxAPI::PlxPci_NotificationRegisterFor(PLX_DEVICE_OBJECT* object, PLX_INTERRUPT* sources,
                                                   PLX_NOTIFY_OBJECT* notify) {
  if (!sources || !notify) return ApiNullParam;
  if (!Valid(object)) return ApiInvalidDeviceInfo;
  if (sources->Extra)
    notify->EventCode = 2;
  else if (sources->LocalToPci1)
    notify->EventCode = 0;
  else if (sources->LocalToPci2)
    notify->EventCode = 1;
  else if (sources->DmaChannel0)
    notify->EventCode = 3;
  else if (sources->DmaChannel1)
    notify->EventCode = 4;
  else
    return ApiFailed;
  return ApiSuccess;
}

PLX_STATUS ZPlxAPI::PlxPci_NotificationWait(PLX_DEVICE_OBJECT* object, PLX_NOTIFY_OBJECT* notify,
                                            uint64_t timeoutMs) {
  if (!Valid(object)) return ApiInvalidDeviceInfo;
  if (!notify) return ApiNullParam;
  // The timeout is limited to 32 bits: 5000 is passed on as it is, while 0x100000000 is sent as 0.
  uint64_t rec[2] = {notify->EventCode, timeoutMs > 0xFFFFFFFFull ? 0 : timeoutMs};
  int r = Request(RecordOf(object).fd, 0x7708, rec, 2);
  // Status is not used here because it would turn the timeout answer 1 into ApiFailed.
  return r == 0 ? ApiSuccess : r == 1 ? ApiWaitTimeout : ApiFailed;
}

PLX_STATUS ZPlxAPI::PlxPci_NotificationCancel(PLX_DEVICE_OBJECT* object, PLX_NOTIFY_OBJECT* notify) {
  if (!Valid(object)) return ApiInvalidDeviceInfo;
  if (!notify) return ApiNullParam;
  uint64_t rec[1] = {notify->EventCode};
  return Status(Request(RecordOf(object).fd, 0x770E, rec, 1));
}

PLX_STATUS ZPlxAPI::PlxPci_NotificationStatus(PLX_DEVICE_OBJECT* object, PLX_NOTIFY_OBJECT*, PLX_INTERRUPT* out) {
  if (!out) return ApiNullParam;
  if (!Valid(object)) return ApiInvalidDeviceInfo;
  // The answer comes back in word 0, which carries the action on the way in. Pair hands out only
  // word 1, so the record is built here.
  uint64_t rec[2] = {2, 0};
  if (Request(RecordOf(object).fd, 0x7707, rec, 2) != 0) return ApiFailed;
  uint64_t bits = rec[0];
  memset(out, 0, sizeof(*out));
  int kind = RecordOf(object).kind;
  // Each kind reports in its own bits: 0x41 on kind 0 sets LocalToPci1 and PciMain, 0x200000 on
  // kind 1 sets DmaChannel0. Fields the kind does not report stay 0 from the memset.
  if (kind == 0) {
    out->LocalToPci1 = (bits >> 0) & 1;
    out->LocalToPci2 = (bits >> 3) & 1;
    out->PciMain = (bits >> 6) & 1;
    out->Extra = (bits >> 7) & 1;
  } else if (kind == 1) {
    out->DmaChannel0 = (bits >> 21) & 1;
    out->DmaChannel1 = (bits >> 22) & 1;
  } else {
    return ApiFailed;
  }
  return ApiSuccess;
}

// Packs the DMA properties into one mode word, with bit 17 set in every case. Width 2, WaitStates
// 1 and Bit8 give 2 + 4 + 0x100 + 0x20000 = 0x20106.
uint32_t ZPlxAPI::DmaModeWord(const PLX_DMA_PROP* p) {
  uint32_t mode = (p->Width & 3u) | ((p->WaitStates & 0xFu) << 2);
  const uint8_t flags[13] = {p->Bit5,  p->Bit6,  p->Bit7,  p->Bit8,  p->Bit11, p->Bit12, p->Bit13,
                             p->Bit14, p->Bit15, p->Bit16, p->Bit19, p->Bit20, p->Bit21};
  // Runs parallel to flags, so an entry added or moved in one array needs the same change in the
  // other, and in both sizes and the loop limit.
  const int bits[13] = {5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 19, 20, 21};
  for (int i = 0; i < 13; ++i)
    if (flags[i]) mode |= 1u << bits[i];
  return mode | (1u << 17);
}

// The DMA calls refuse kind 0 boards. Valid has to pass before the kind is looked up, because
// RecordOf indexes the table unchecked.
PLX_STATUS ZPlxAPI::PlxPci_DmaChannelOpen(PLX_DEVICE_OBJECT* object, uint8_t channel, PLX_DMA_PROP* prop) {
  if (!Valid(object)) return ApiInvalidDeviceInfo;
  if (RecordOf(object).kind == 0) return ApiUnsupportedFunction;
  if (!prop) return ApiNullParam;
  return Pair(object, 0x7709, channel, DmaModeWord(prop));
}

PLX_STATUS ZPlxAPI::PlxPci_DmaChannelClose(PLX_DEVICE_OBJECT* object, uint8_t channel) {
  if (!Valid(object)) return ApiInvalidDeviceInfo;
  if (RecordOf(object).kind == 0) return ApiUnsupportedFunction;
  return Pair(object, 0x770A, channel, 0);
}

PLX_STATUS ZPlxAPI::PlxPci_DmaControl(PLX_DEVICE_OBJECT* object, uint8_t channel, PLX_DMA_COMMAND command) {
  if (!Valid(object)) return ApiInvalidDeviceInfo;
  if (RecordOf(object).kind == 0) return ApiUnsupportedFunction;
  // Other command values are turned away before a request is made.
  if (command != DmaPause && command != DmaResume && command != DmaAbort) return ApiFailed;
  uint64_t rec[2] = {channel, static_cast<uint64_t>(command)};
  return Request(RecordOf(object).fd, 0x770D, rec, 2) == 0 ? ApiDmaDone : ApiSuccess;
}

PLX_STATUS ZPlxAPI::PlxPci_DmaTransferUserBuffer(PLX_DEVICE_OBJECT* object, uint8_t channel,
                                                 PLX_DMA_PARAMS* params, uint64_t timeoutMs) {
  if (!params || params->ByteCount == 0 || params->UserVa == 0) return ApiNullParam;
  if (!Valid(object)) return ApiInvalidDeviceInfo;
  if (RecordOf(object).kind == 0) return ApiUnsupportedFunction;
  // Word 4 is the direction, 0 for local to PCI and 1 for the opposite. Unlike in
  // PlxPci_NotificationWait, the timeout is passed with its full 64 bits.
  uint64_t rec[6] = {params->UserVa, timeoutMs, channel, params->ByteCount,
                     params->LocalToPci ? 0u : 1u, params->LocalAddr};
  return Status(Request(RecordOf(object).fd, 0x770B, rec, 6));
}

// Answers from the board kind alone, without a driver request.
PLX_STATUS ZPlxAPI::PlxPci_DmaStatus(PLX_DEVICE_OBJECT* object, uint8_t) {
  if (!Valid(object)) return ApiInvalidDeviceInfo;
  return RecordOf(object).kind == 1 ? ApiFailed : ApiUnsupportedFunction;
}

// Like the BAR and I/O port calls below, this sends no request, yet its result still tells an
// invalid object from a refused call.
PLX_STATUS ZPlxAPI::PlxPci_EepromWriteByOffset(PLX_DEVICE_OBJECT* object, uint16_t, uint32_t) {
  return Valid(object) ? ApiFailed : ApiInvalidDeviceInfo;
}

PLX_STATUS ZPlxAPI::PlxPci_PciBarProperties(PLX_DEVICE_OBJECT* object, uint8_t, void*) {
  return Valid(object) ? ApiFailed : ApiInvalidDeviceInfo;
}

PLX_STATUS ZPlxAPI::PlxPci_PciBarMap(PLX_DEVICE_OBJECT* object, uint8_t, void**) {
  return Valid(object) ? ApiFailed : ApiInvalidDeviceInfo;
}

PLX_STATUS ZPlxAPI::PlxPci_PciBarUnmap(PLX_DEVICE_OBJECT* object, void**) {
  return Valid(object) ? ApiFailed : ApiInvalidDeviceInfo;
}

PLX_STATUS ZPlxAPI::PlxPci_IoPortRead(PLX_DEVICE_OBJECT* object, uint64_t, void* buffer, uint32_t, PLX_ACCESS_TYPE) {
  if (!buffer) return ApiNullParam;
  return Valid(object) ? ApiFailed : ApiInvalidDeviceInfo;
}

PLX_STATUS ZPlxAPI::PlxPci_IoPortWrite(PLX_DEVICE_OBJECT* object, uint64_t, void* buffer, uint32_t,
                                       PLX_ACCESS_TYPE) {
  if (!buffer) return ApiNullParam;
  return Valid(object) ? ApiFailed : ApiInvalidDeviceInfo;
}

// status is left unwritten here and in PlxPci_PlxMappedRegisterRead, so a caller must not read it
// afterwards.
uint32_t ZPlxAPI::PlxPci_PciRegisterRead_Unsupported(uint8_t, uint8_t, uint8_t, uint16_t, PLX_STATUS*) {
  return 0xFFFFFFFF;
}

uint32_t ZPlxAPI::PlxPci_PlxMappedRegisterRead(PLX_DEVICE_OBJECT*, uint32_t, PLX_STATUS*) { return 0xFFFFFFFF; }

// The variadic signature accepts any argument list and ignores it, so neither objects nor pointers
// are checked. Each name must be declared with the same signature in the class, or its definition
// does not compile.
#define TARVO_PLX_NOT_OFFERED(name) \
  PLX_STATUS ZPlxAPI::name(...) { return ApiUnsupportedFunction; }
TARVO_PLX_NOT_OFFERED(PlxPci_DriverProperties)
TARVO_PLX_NOT_OFFERED(PlxPci_ChipTypeSet)
TARVO_PLX_NOT_OFFERED(PlxPci_GetPortProperties)
TARVO_PLX_NOT_OFFERED(PlxPci_PciRegisterWrite_Unsupported)
TARVO_PLX_NOT_OFFERED(PlxPci_PlxMappedRegisterWrite)
TARVO_PLX_NOT_OFFERED(PlxPci_PhysicalMemoryAllocate)
TARVO_PLX_NOT_OFFERED(PlxPci_PhysicalMemoryFree)
TARVO_PLX_NOT_OFFERED(PlxPci_PhysicalMemoryMap)
TARVO_PLX_NOT_OFFERED(PlxPci_PhysicalMemoryUnmap)
TARVO_PLX_NOT_OFFERED(PlxPci_CommonBufferProperties)
TARVO_PLX_NOT_OFFERED(PlxPci_CommonBufferMap)
TARVO_PLX_NOT_OFFERED(PlxPci_CommonBufferUnmap)
TARVO_PLX_NOT_OFFERED(PlxPci_EepromSetAddressWidth)
TARVO_PLX_NOT_OFFERED(PlxPci_EepromCrcUpdate)
TARVO_PLX_NOT_OFFERED(PlxPci_EepromCrcGet)
TARVO_PLX_NOT_OFFERED(PlxPci_EepromReadByOffset_16)
TARVO_PLX_NOT_OFFERED(PlxPci_EepromWriteByOffset_16)
TARVO_PLX_NOT_OFFERED(PlxPci_VpdRead)
TARVO_PLX_NOT_OFFERED(PlxPci_VpdWrite)
TARVO_PLX_NOT_OFFERED(PlxPci_DmaTransferBlock)
TARVO_PLX_NOT_OFFERED(PlxPci_PerformanceInitializeProperties)
TARVO_PLX_NOT_OFFERED(PlxPci_PerformanceMonitorControl)
TARVO_PLX_NOT_OFFERED(PlxPci_PerformanceGetCounters)
TARVO_PLX_NOT_OFFERED(PlxPci_PerformanceCalcStatistics)
TARVO_PLX_NOT_OFFERED(PlxPci_PerformanceOpen)
TARVO_PLX_NOT_OFFERED(PlxPci_PerformanceClose)
TARVO_PLX_NOT_OFFERED(PlxPci_PerformanceStartAndGetCounterValues)
TARVO_PLX_NOT_OFFERED(PlxPci_PerformanceGetStatistics)
#undef TARVO_PLX_NOT_OFFERED
