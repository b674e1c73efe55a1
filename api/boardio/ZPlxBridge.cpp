/*
 * Finds and opens PLX boards, then moves data between the host and the DSP interfaces behind them.
 * StartInitialization fills mBoards, boards are claimed from it, and FinishInitialization closes
 * the rest. CreateContext describes an interface's data window; after that, Transfer and Access16
 * check the size, have Continue write the board address when needed, move the bytes and advance
 * the context. A negative address means carry on where the last transfer ended, so the context
 * must stay in step with the board.
 */
#include "ZPlxBridge.h"

#include <stdio.h>
#include <string.h>

#include "ZBoardDevice.h"
#include "ZDynamicLibrary.h"
#include "ZException.h"
#include "ZHostSystem.h"
#include "ZPlxEeprom.h"

namespace {

// Shared by the whole process and null until SetVpdFunctions or SetVpdLibrary fills it, so each
// use goes through NeedVpd first.
ZVpdFunctions gVpd = {nullptr, nullptr, nullptr, nullptr};

// Holds a mutex for a scope, so it is released on early returns and when CheckSize throws. A null
// mutex means no locking.
class Guard {
 public:
  explicit Guard(void* mutex) : mMutex(mutex) {
    if (mMutex) ZHostSystem::EnterLocalMutex(mMutex);
  }
  ~Guard() {
    if (mMutex) ZHostSystem::LeaveLocalMutex(mMutex);
  }

 private:
  void* mMutex;
};

// A null device yields 0, which matches neither chip, so the chip branches in the callers are
// skipped.
uint32_t ChipOf(void* device) {
  return device ? static_cast<PLX_DEVICE_OBJECT*>(device)->ChipType : 0;
}

void NeedVpd(void* fn) {
  if (!fn) throw new ZException(51, "Error activating vpd communication interface");
}

}  // namespace

// The window starts out empty (start and end both 0), so CheckSize refuses any transfer until
// CreateContext sets it. DmaBase -1 selects plain window access.
ZPlxContext::ZPlxContext()
    : BoardAddress(0),
      WindowStart(0),
      WindowEnd(0),
      AddressRegister(0),
      WindowPosition(0),
      WindowNumber(0),
      Reserved(0),
      Device(nullptr),
      Notify{0},
      DmaBase(-1),
      DeviceIndex(-1) {}

ZPlxContext::~ZPlxContext() {}

void ZPlxContext::CancelEvents() {
  if (Device) ZPlxAPI::PlxPci_NotificationCancel(Device, &Notify);
}

ZPlxBridge::ZPlxBridge() : mAccessMutex(ZHostSystem::CreateLocalMutex()) {}

// Claimed boards lose only their list entry here; their device object stays open for whoever
// claimed it. After FinishInitialization the list is empty and the loop does nothing.
ZPlxBridge::~ZPlxBridge() {
  ZHostSystem::DeleteLocalMutex(mAccessMutex);
  // Boards left unclaimed when discovery stopped early are closed here.
  for (ZListNode* n = mBoards.Head(); n; n = n->Next) {
    ZBoardEntry* e = static_cast<ZBoardEntry*>(n->Data);
    if (!e->Claimed && e->DeviceObject) {
      PLX_DEVICE_OBJECT* object = static_cast<PLX_DEVICE_OBJECT*>(e->DeviceObject);
      ZPlxAPI::PlxPci_DeviceClose(object);
      delete object;
    }
    delete e;
  }
  mBoards.Clear();
}

void ZPlxBridge::SetVpdFunctions(const ZVpdFunctions& functions) { gVpd = functions; }

const ZVpdFunctions& ZPlxBridge::GetVpdFunctions() { return gVpd; }

// A null library empties the table, after which the identification calls throw code 51 instead of
// jumping through a null pointer.
void ZPlxBridge::SetVpdLibrary(ZVALib* library) {
  ZVpdFunctions f = {nullptr, nullptr, nullptr, nullptr};
  if (library) {
    f.GetInternalSize = reinterpret_cast<int (*)(int)>(library->zva2GetInternalSize);
    f.GetDiffExtraSize = reinterpret_cast<int (*)(int)>(library->zva2GetDiffExtraSize);
    f.GetSerial = reinterpret_cast<int (*)(int, const uint8_t*)>(library->zva2GetSerial);
    f.GetBoardType = reinterpret_cast<int (*)(int, const uint8_t*)>(library->zva2GetBoardType);
  }
  gVpd = f;
}

uint16_t ZPlxBridge::GetSerialNumber(ZVPD_Device_Type layout, uint8_t* image) {
  NeedVpd(reinterpret_cast<void*>(gVpd.GetSerial));
  return static_cast<uint16_t>(gVpd.GetSerial(layout, image));
}

uint8_t ZPlxBridge::GetDeviceType(ZVPD_Device_Type layout, uint8_t* image) {
  NeedVpd(reinterpret_cast<void*>(gVpd.GetBoardType));
  return static_cast<uint8_t>(gVpd.GetBoardType(layout, image));
}

// Returns a heap image that the caller must release with delete[]. Only the internal size less the
// extra size is requested from the EEPROM, but *size reports the whole: with 256 and 32, 224 bytes
// are read and the last 32 stay zero.
uint8_t* ZPlxBridge::StartDeviceVPD(ZVPD_Device_Type* layout, void* device, int* size) {
  PLX_DEVICE_OBJECT* object = static_cast<PLX_DEVICE_OBJECT*>(device);
  uint32_t chip = ChipOf(device);
  if (chip == 0x9030)
    *layout = zvpdPci9030;
  else if (chip == 0x8311)
    *layout = zvpdPex8311;
  else
    throw new ZException(51, "Error activating vpd communication interface");
  NeedVpd(reinterpret_cast<void*>(gVpd.GetInternalSize));
  NeedVpd(reinterpret_cast<void*>(gVpd.GetDiffExtraSize));
  int total = gVpd.GetInternalSize(*layout);
  if (total <= 0) throw new ZException(51, "Error activating vpd communication interface");
  int n = total - gVpd.GetDiffExtraSize(*layout);
  uint8_t* image = new uint8_t[total]();
  if (!ZPlxReadEeprom(object, image, n)) {
    delete[] image;
    throw new ZException(51, "Error reading vpd");
  }
  *size = total;
  return image;
}

void ZPlxBridge::StartInitialization() {
  int count = 0;
  for (int n = 0; n <= kMaxFindIndex; ++n) {
    PLX_DEVICE_KEY key;
    // All-ones fields act as wildcards in the PLX search, so only the three IDs set below narrow
    // it.
    memset(&key, 0xFF, sizeof(key));
    key.VendorId = 0x10B5;
    key.SubVendorId = 0xC0E9;
    key.SubDeviceId = 0x6000;
    if (ZPlxAPI::PlxPci_DeviceFind(&key, static_cast<uint8_t>(n)) != ApiSuccess) break;
    if (key.DeviceId != 0x3001 && key.DeviceId != 0x86E1) continue;
    bool known = false;
    // A board is recognised by bus and slot, so calling this again while entries remain neither
    // opens it twice nor counts it again.
    for (ZListNode* node = mBoards.Head(); node; node = node->Next) {
      ZBoardEntry* e = static_cast<ZBoardEntry*>(node->Data);
      if (e->Bus == key.bus && e->Slot == key.slot) known = true;
    }
    if (known) continue;
    ZBoardEntry* entry = new ZBoardEntry();
    PLX_DEVICE_OBJECT* object = new PLX_DEVICE_OBJECT();
    // A failed open ends the search at once and leaves mFoundCount as it was. Boards opened
    // earlier stay in mBoards, to be closed by FinishInitialization or the destructor if
    // unclaimed.
    if (ZPlxAPI::PlxPci_DeviceOpen(&key, object) != ApiSuccess) {
      SetErrorStr("Could not initialize one or more plx devices.");
      delete object;
      delete entry;
      return;
    }
    uint32_t chip = 0;
    uint8_t revision = 0;
    ZPlxAPI::PlxPci_ChipTypeGet(object, &chip, &revision);
    entry->DeviceObject = object;
    entry->Bus = key.bus;
    entry->Slot = key.slot;
    entry->Claimed = 0;
    entry->Image = nullptr;
    entry->ImageCopy = nullptr;
    entry->Layout = zvpdPci9030;
    mBoards.Add(entry);
    ++count;
  }
  mFoundCount = count;
}

void ZPlxBridge::InitializeDevice(ZBoardDevice* device) {
  PLX_DEVICE_OBJECT* object = static_cast<PLX_DEVICE_OBJECT*>(device->GetDeviceObject());
  // Transfer uses DMA only on the 8311, with channel 0 or 1 depending on the interface, so both
  // are opened here.
  if (ChipOf(object) == 0x8311) {
    PLX_DMA_PROP prop;
    memset(&prop, 0, sizeof(prop));
    prop.Width = 1;
    prop.WaitStates = 6;
    ZPlxAPI::PlxPci_DmaChannelOpen(object, 0, &prop);
    ZPlxAPI::PlxPci_DmaChannelOpen(object, 1, &prop);
  }
  // Enables the interrupt sources of both interfaces together; CreateContext later registers each
  // context for just its own.
  PLX_INTERRUPT sources;
  memset(&sources, 0, sizeof(sources));
  sources.LocalToPci1 = 1;
  sources.LocalToPci2 = 1;
  ZPlxAPI::PlxPci_InterruptEnable(object, &sources);
}

// Call this once claiming is over: every entry is deleted and the device objects of unclaimed
// boards are closed. Claimed objects remain open and are later ended through StopDevice and
// FreeDeviceObject.
void ZPlxBridge::FinishInitialization() {
  for (ZListNode* n = mBoards.Head(); n; n = n->Next) {
    ZBoardEntry* e = static_cast<ZBoardEntry*>(n->Data);
    if (!e->Claimed) {
      PLX_DEVICE_OBJECT* object = static_cast<PLX_DEVICE_OBJECT*>(e->DeviceObject);
      ZPlxAPI::PlxPci_DeviceClose(object);
      delete object;
    }
    delete e;
  }
  mBoards.Clear();
}

// Returns null for an interface other than 0 or 1; otherwise the caller gets a new context. On an
// unknown chip its window stays empty. The device object is borrowed, not owned, by the context.
ZBridgeContext* ZPlxBridge::CreateContext(ZBoardDevice* device, int interface) {
  if (interface != 0 && interface != 1) return nullptr;
  PLX_DEVICE_OBJECT* object = static_cast<PLX_DEVICE_OBJECT*>(device->GetDeviceObject());
  uint32_t chip = ChipOf(object);
  ZPlxContext* c = new ZPlxContext();
  c->Device = object;
  c->DeviceIndex = device->GetDeviceIndex();
  if (chip == 0x9030) {
    int addr = 0, start = 0, size = 0;
    // A descriptor lookup may throw, and the context has no other owner yet, so it is freed before
    // the exception goes on.
    try {
      addr = device->GetDescriptorHex("PlxAddrContext");
      start = device->GetDescriptorHex("PlxDataContext");
      size = device->GetDescriptorHex("PlxDataCtxSize");
    } catch (ZBaseException*) {
      delete c;
      throw;
    }
    // The window must hold at least one word and lie clear of the
    // address register.
    if (addr < 0 || start < 0 || size < 2 || size > 0x1000000 - start ||
        (addr + 2 > start && addr < start + size)) {
      // The size test subtracts start from 0x1000000 rather than adding start and size, which
      // could overflow an int. The register takes two bytes: with data at 0x100, an address
      // register at 0xFE just fits below it, while 0xFF overlaps and ends up here.
      delete c;
      char text[160];
      snprintf(text, sizeof(text),
               "Invalid PCI window in the hardware descriptor: address 0x%X, data 0x%X, size 0x%X.", addr,
               start, size);
      throw new ZException(device->GetDeviceIndex(), 6, text);
    }
    c->AddressRegister = addr;
    c->WindowStart = start;
    c->WindowEnd = start + size;
    c->WindowPosition = start;
    c->WindowNumber = interface == 0 ? 2 : 3;
  } else if (chip == 0x8311) {
    // The 8311 window is fixed and needs no descriptor. WindowNumber has two uses on this chip:
    // SetAddr passes it as the BAR, Transfer picks the DMA channel by it.
    c->AddressRegister = 0x10000;
    c->WindowStart = 0;
    c->WindowEnd = 0x7FFF;
    c->WindowPosition = 0;
    c->WindowNumber = interface;
    PLX_STATUS status = ApiFailed;
    // For interface 0 only the success of the read matters, as the base is 0. For interface 1 the
    // base is the two's complement of the register: 0xFFFF0000 gives 0x10000. A failed read leaves
    // DMA off.
    uint32_t v = ZPlxAPI::PlxPci_PlxRegisterRead(object, interface == 0 ? 4 : 0, &status);
    if (status == ApiSuccess)
      c->DmaBase = interface == 0 ? 0 : static_cast<int>(0u - v);
    else
      c->DmaBase = -1;
  }
  // Registers for one source only, so a wait on this context is not woken by the other interface.
  PLX_INTERRUPT sources;
  memset(&sources, 0, sizeof(sources));
  if (interface == 0)
    sources.LocalToPci1 = 1;
  else
    sources.LocalToPci2 = 1;
  ZPlxAPI::PlxPci_NotificationRegisterFor(object, &sources, &c->Notify);
  return c;
}

// PLX status codes start at 512, which is ApiSuccess, so a status of 515 is shown as 3. The format
// must take exactly one int. Success clears the previous error text.
void ZPlxBridge::FormatError(const char* format, PLX_STATUS status) {
  if (status == ApiSuccess) {
    ClearErrorStr();
    return;
  }
  char text[kErrorTextSize];
  snprintf(text, sizeof(text), format, static_cast<int>(status) - 512);
  SetErrorStr(text);
}

// A negative address writes the current BoardAddress again, which lets Continue rewind the window
// without moving on the board. The context changes only if the write succeeds.
bool ZPlxBridge::SetAddr(ZBridgeContext* context, int address) {
  ZPlxContext* c = static_cast<ZPlxContext*>(context);
  if (address < 0) address = c->BoardAddress;
  // The address goes out high byte first: 0x1234 is written as 0x12, 0x34.
  uint8_t bytes[2] = {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
  PLX_STATUS s = ZPlxAPI::PlxPci_PciBarSpaceWrite(c->Device, static_cast<uint8_t>(c->WindowNumber),
                                                  static_cast<uint32_t>(c->AddressRegister), bytes, 2,
                                                  BitSize16, 0);
  if (s != ApiSuccess) {
    FormatError("Error [ %d ] while writing address.", s);
    return false;
  }
  c->WindowPosition = c->WindowStart;
  c->BoardAddress = address;
  return true;
}

// A transfer is never split, and rewinding gains at most the full window, so anything larger can't
// work and throws instead of returning false. A transfer of exactly the window size passes.
void ZPlxBridge::CheckSize(ZPlxContext* c, int address, int bytes) {
  if (bytes <= c->WindowEnd - c->WindowStart) return;
  char text[160];
  snprintf(text, sizeof(text), "Transfer of %d bytes at address 0x%X does not fit the data window.", bytes,
           address < 0 ? c->BoardAddress : address);
  throw new ZException(c->DeviceIndex, 6, text);
}

// An explicit address is always written. Without one, the transfer follows on unless it would
// cross the window end: on an 8311, 32 bytes at position 0x7FF0 would reach 0x8010, beyond 0x7FFF,
// so the address is rewritten and the position returns to 0.
bool ZPlxBridge::Continue(ZPlxContext* c, int address, int bytes) {
  if (address >= 0) return SetAddr(c, address);
  if (c->WindowPosition + bytes > c->WindowEnd) return SetAddr(c, -1);
  return true;
}

// Keeps BoardAddress matching the board, since Continue may have to write it again. With bit
// 0x4000 set the address counts 16-bit units: 8 bytes at 0x4010 leave 0x4014.
void ZPlxBridge::Advance(ZPlxContext* c, int bytes) {
  c->WindowPosition += bytes;
  if (c->BoardAddress & 0x4000)
    c->BoardAddress += bytes / 2;
  else
    c->BoardAddress += 1;
}

bool ZPlxBridge::Transfer(ZPlxContext* c, int address, void* data, int bytes, bool write) {
  // On the 9030 the mutex keeps the address write and the data access that depends on it together.
  // The 8311 runs this path unlocked.
  Guard lock(ChipOf(c->Device) == 0x9030 ? mAccessMutex : nullptr);
  if (bytes > 0) CheckSize(c, address, bytes);
  if (!Continue(c, address, bytes > 0 ? bytes : 0)) return false;
  // Tested after Continue, so a call with no buffer still sets the address, although it returns
  // false.
  if (bytes <= 0 || !data) {
    SetErrorStr(write ? "Null write buffer." : "Null read buffer.");
    return false;
  }
  PLX_STATUS s;
  if (ChipOf(c->Device) == 0x8311 && c->DmaBase != -1) {
    PLX_DMA_PARAMS p;
    memset(&p, 0, sizeof(p));
    p.UserVa = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
    // DMA starts at the window base, not at WindowPosition. The position is still advanced
    // afterwards, so Continue rewinds at the same points as for window access.
    p.LocalAddr = static_cast<uint32_t>(c->WindowStart + c->DmaBase);
    p.ByteCount = static_cast<uint32_t>(bytes);
    p.LocalToPci = write ? 0 : 1;
    s = ZPlxAPI::PlxPci_DmaTransferUserBuffer(c->Device, c->WindowNumber == 0 ? 0 : 1, &p, 1000);
  } else if (write) {
    s = ZPlxAPI::PlxPci_PciBarSpaceWrite(c->Device, static_cast<uint8_t>(c->WindowNumber),
                                         static_cast<uint32_t>(c->WindowPosition), data,
                                         static_cast<uint32_t>(bytes), BitSize32, 0);
  } else {
    s = ZPlxAPI::PlxPci_PciBarSpaceRead(c->Device, static_cast<uint8_t>(c->WindowNumber),
                                        static_cast<uint32_t>(c->WindowPosition), data,
                                        static_cast<uint32_t>(bytes), BitSize32, 0);
  }
  // A failure leaves the position and board address in the context untouched.
  if (s == ApiSuccess)
    Advance(c, bytes);
  else
    FormatError(write ? "Error [ %d ] while writing buffer." : "Error [ %d ] while reading buffer.", s);
  return s == ApiSuccess;
}

bool ZPlxBridge::WriteBuffer(ZBridgeContext* context, int address, void* data, int bytes) {
  return Transfer(static_cast<ZPlxContext*>(context), address, data, bytes, true);
}

bool ZPlxBridge::ReadBuffer(ZBridgeContext* context, int address, void* data, int bytes) {
  return Transfer(static_cast<ZPlxContext*>(context), address, data, bytes, false);
}

// Moves one 16-bit value, high byte first, and takes the mutex on both chips, unlike Transfer. It
// uses the window even where DMA is available.
bool ZPlxBridge::Access16(ZPlxContext* c, int address, uint16_t* value, bool write) {
  Guard lock(mAccessMutex);
  CheckSize(c, address, 2);
  if (!Continue(c, address, 2)) return false;
  uint8_t bytes[2] = {0, 0};
  if (write) {
    bytes[0] = static_cast<uint8_t>(*value >> 8);
    bytes[1] = static_cast<uint8_t>(*value);
  }
  PLX_STATUS s =
      write ? ZPlxAPI::PlxPci_PciBarSpaceWrite(c->Device, static_cast<uint8_t>(c->WindowNumber),
                                               static_cast<uint32_t>(c->WindowPosition), bytes, 2, BitSize16, 0)
            : ZPlxAPI::PlxPci_PciBarSpaceRead(c->Device, static_cast<uint8_t>(c->WindowNumber),
                                              static_cast<uint32_t>(c->WindowPosition), bytes, 2, BitSize16, 0);
  // The bytes were preset to 0, so a failed read that delivers nothing sets *value to 0. Callers
  // must look at the result, not the value.
  if (!write) *value = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
  if (s == ApiSuccess) {
    c->WindowPosition += 2;
    c->BoardAddress += 1;
  } else {
    FormatError(write ? "Error [ %d ] while writing data." : "Error %d while reading data.", s);
  }
  return s == ApiSuccess;
}

bool ZPlxBridge::WriteBuffer16(ZBridgeContext* context, int address, uint16_t value) {
  return Access16(static_cast<ZPlxContext*>(context), address, &value, true);
}

bool ZPlxBridge::ReadBuffer16(ZBridgeContext* context, int address, uint16_t* value) {
  return Access16(static_cast<ZPlxContext*>(context), address, value, false);
}

// With reset false this only repeats the chip setup. Failed register reads are passed over and
// still give true; only a failed write on the 9030 returns false.
bool ZPlxBridge::Reset(void* device, bool reset) {
  PLX_DEVICE_OBJECT* object = static_cast<PLX_DEVICE_OBJECT*>(device);
  if (reset) ZPlxAPI::PlxPci_DeviceReset(object);
  uint32_t chip = ChipOf(object);
  PLX_STATUS s = ApiFailed;
  if (chip == 0x9030) {
    uint32_t v = ZPlxAPI::PlxPci_PlxRegisterRead(object, 0x30, &s);
    if (s == ApiSuccess) {
      // Bits 3 and 4 select the length: 0 gives 0, then 1, 2 and 3 give 8, 16 and 32. For example,
      // v = 0x10 holds 2, and 4 << 2 is 16.
      mFirstReadLength = (v & 0x18) == 0 ? 0 : 4 << ((v >> 3) & 3);
      if (ZPlxAPI::PlxPci_PlxRegisterWrite(object, 0x34, v + 0x2000000) != ApiSuccess) {
        SetErrorStr("Could not setup the PCI interface properly.");
        return false;
      }
    }
    uint32_t w = ZPlxAPI::PlxPci_PlxRegisterRead(object, 0x50, &s);
    // ORing the bits in preserves the register's other settings.
    if (s == ApiSuccess && ZPlxAPI::PlxPci_PlxRegisterWrite(object, 0x50, w | 0x80028000) != ApiSuccess) {
      SetErrorStr("Could not setup PCI interface timming properly.");
      return false;
    }
  } else if (chip == 0x8311) {
    uint32_t v = ZPlxAPI::PlxPci_PlxRegisterRead(object, 0x18, &s);
    if (s == ApiSuccess) {
      // The shift and mask turn bits 11 to 14 into a multiple of 4: v = 0x2000 gives 16. A zero
      // field counts as 64.
      mFirstReadLength = (v >> 9) & 0x3C;
      if (mFirstReadLength == 0) mFirstReadLength = 64;
    }
  }
  return true;
}

// Order matters: channels are closed first, the optional reset needs the device still open, and
// closing comes last. The object's memory remains until FreeDeviceObject, which must therefore
// come after this.
void ZPlxBridge::StopDevice(void* device, bool reset) {
  PLX_DEVICE_OBJECT* object = static_cast<PLX_DEVICE_OBJECT*>(device);
  if (ChipOf(object) == 0x8311) {
    for (uint8_t ch = 0; ch < 2; ++ch) {
      // A channel that refuses to close is aborted, given time to settle and closed once more; the
      // second result is not checked.
      if (ZPlxAPI::PlxPci_DmaChannelClose(object, ch) != ApiSuccess) {
        ZPlxAPI::PlxPci_DmaControl(object, ch, DmaAbort);
        ZHostSystem::Delay(100);
        ZPlxAPI::PlxPci_DmaChannelClose(object, ch);
      }
    }
  }
  if (reset) Reset(object, true);
  ZPlxAPI::PlxPci_DeviceClose(object);
}

void ZPlxBridge::FreeDeviceObject(void* device) { delete static_cast<PLX_DEVICE_OBJECT*>(device); }

int ZPlxBridge::WaitPlxEvent(PLX_DEVICE_OBJECT* device, PLX_NOTIFY_OBJECT* notify, int ms) {
  PLX_STATUS s = ZPlxAPI::PlxPci_NotificationWait(device, notify, ms < 0 ? 65535u : static_cast<uint64_t>(ms));
  if (s == ApiSuccess) return 0;
  return s == ApiWaitTimeout ? 2 : 1;
}

// On the 8311 no interrupt is awaited: ms is ignored, and the result after the pause is 1, the
// same code as a failed wait. Callers can't tell the two apart.
int ZPlxBridge::WaitIntr(ZBridgeContext* context, int ms) {
  ZPlxContext* c = static_cast<ZPlxContext*>(context);
  if (ChipOf(c->Device) == 0x8311) {
    ZHostSystem::Delay(750);
    return 1;
  }
  return WaitPlxEvent(c->Device, &c->Notify, ms);
}

// False for the 8311 because WaitIntr never reports an event there.
bool ZPlxBridge::BootOnInterrupt(ZBridgeContext* context) {
  return ChipOf(static_cast<ZPlxContext*>(context)->Device) == 0x9030;
}

// The largest byte count CheckSize accepts, 32,767 on an 8311; a null context gives 0.
int ZPlxBridge::TransferLimit(ZBridgeContext* context) {
  const ZPlxContext* c = static_cast<ZPlxContext*>(context);
  return c ? c->WindowEnd - c->WindowStart : 0;
}

// Works in place. Bytes 1 2 3 4 become 2 1 4 3 with zamSwap16 and 1 2 4 3 with zamSwap34; other
// modes change nothing. Bytes past the last full pair or group of four stay as they are.
void ZPlxBridge::RealignBuffer(void* data, int bytes, ZAlignMode mode) {
  uint8_t* p = static_cast<uint8_t*>(data);
  if (!p || bytes <= 0) return;
  if (mode == zamSwap16) {
    for (int i = 0; i + 1 < bytes; i += 2) {
      uint8_t t = p[i];
      p[i] = p[i + 1];
      p[i + 1] = t;
    }
  } else if (mode == zamSwap34) {
    for (int i = 0; i + 3 < bytes; i += 4) {
      uint8_t t = p[i + 2];
      p[i + 2] = p[i + 3];
      p[i + 3] = t;
    }
  }
}

void ZPlxBridge::SetLedState(ZBoardDevice* device, int led, ZLedState state) {
  PLX_DEVICE_OBJECT* object = static_cast<PLX_DEVICE_OBJECT*>(device->GetDeviceObject());
  uint32_t chip = ChipOf(object);
  uint16_t reg = 0;
  uint32_t mask = 0;
  bool setOnState1 = false, pci = false;
  if (chip == 0x9030) {
    // Indexed by led. On the 9030, LED 0 sits in a PCI configuration register and the others in a
    // chip register. LEDs 1 and 2 light when their bit is set, the rest when it is clear: turning
    // on LED 1 sets 0x800, turning on LED 3 clears 0x100000.
    static const uint32_t kMask[5] = {0x80000, 0x800, 0x4000, 0x100000, 0x800000};
    if (led < 0 || led > 4) return;
    mask = kMask[led];
    pci = led == 0;
    reg = pci ? 0x48 : 0x54;
    setOnState1 = led == 1 || led == 2;
  } else if (chip == 0x8311) {
    if (led != 0) return;
    reg = 0x6C;
    mask = 0x10000;
  } else {
    return;
  }
  // The register is read first so that only the LED's bit changes on writing back. If the read
  // fails nothing is written, as the other bits would be unknown.
  PLX_STATUS s = ApiFailed;
  uint32_t v = pci ? ZPlxAPI::PlxPci_PciRegisterReadFast(object, reg, &s)
                   : ZPlxAPI::PlxPci_PlxRegisterRead(object, reg, &s);
  if (s != ApiSuccess) return;
  if (state == zlsOn)
    v = setOnState1 ? (v | mask) : (v & ~mask);
  else if (state == zlsOff)
    v = setOnState1 ? (v & ~mask) : (v | mask);
  else if (state == zlsToggle)
    v ^= mask;
  if (pci)
    ZPlxAPI::PlxPci_PciRegisterWriteFast(object, reg, v);
  else
    ZPlxAPI::PlxPci_PlxRegisterWrite(object, reg, v);
}
