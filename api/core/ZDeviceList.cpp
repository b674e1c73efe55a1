/*
 * Turns the boards found by the bridges into running devices and owns them until the list is
 * destroyed. AddDevices drives the work: for each unclaimed board it reads the identification
 * image, lets CreateDeviceType settle the type, builds the object through a ZDeviceKinds factory,
 * adds it to the list and starts it. The CT-bus check, the VoIP handler, the link monitor and the
 * ring thread follow once the last board is running. The destructor takes the ring thread and
 * monitor down first, then the devices, then the bridges' board objects.
 */
#include "ZDeviceList.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "Q9RConfigReader.h"
#include "Q9RGlobals.h"
#include "ZBaseException.h"
#include "ZBridge.h"
#include "ZChannel.h"
#include "ZDevice.h"
#include "ZDeviceKinds.h"
#include "ZDynamicLibrary.h"
#include "ZException.h"
#include "ZH100.h"
#include "ZHostSystem.h"
#include "ZList.h"
#include "ZMonitor.h"
#include "ZVoIPHandler.h"

namespace {

typedef int (*ImageFn)(int layout, const uint8_t* image);
typedef void (*MaskFn)(int layout, uint8_t* image, const uint8_t* resources, const uint8_t* channels);

// Raises code 6 while the library is absent, so callers use the result without a null check.
ZVALib* Identification() {
  ZVALib* lib = Q9R::IdentificationLib;
  if (!lib) throw new ZException(6, "Identification library not loaded");
  return lib;
}

// Fits only entry points that take a layout and an image and return an int; zva2MaskResources has
// its own cast.
int Call(void* fn, int layout, const uint8_t* image) {
  return reinterpret_cast<ImageFn>(fn)(layout, image);
}

// The format must take exactly one integer; text beyond 199 characters is cut.
[[noreturn]] void Refuse(const char* format, int value) {
  char text[200];
  snprintf(text, sizeof text, format, value);
  throw new ZException(6, text);
}

// Decides only whether CheckConfigCTbus warns; a master of another type is still accepted.
bool CanGiveClock(int type) {
  switch (type) {
    case 0: case 3: case 4: case 6: case 7: case 16:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The E1 family's link monitor (lines/e1): created with the system
// configuration, raises ZException* for a bad period.
ZLinkMonitor* CreateLinkMonitor(ZSystemConfig* config);
void DeleteLinkMonitor(ZLinkMonitor* monitor);
// The FXS ring thread (analog lines).
void StartFXSRingThread(ZDeviceList* list);
void StopFXSRingThread();

void ZDevTypesConfig::ThrowException(const char* text) { throw new ZException(6, text); }

void ZDevTypesConfig::FreeException(ZBaseException* e) { delete e; }

// A capacity of zero or less still allocates one slot, but mCapacity stays 0, so Add refuses
// devices until AddDevices has sized the array.
ZDeviceList::ZDeviceList(int capacity)
    : mDevices(new std::atomic<ZDevice*>[capacity > 0 ? capacity : 1]),
      mCapacity(capacity > 0 ? capacity : 0),
      mCount(0),
      mTimerSource(nullptr) {
  // Before C++20 a default-constructed atomic has no defined value, so each slot is set to null
  // explicitly.
  for (int i = 0; i < (capacity > 0 ? capacity : 1); ++i) mDevices[i].store(nullptr);
  // CM_SET_FORWARD_CHANNEL may name a channel of another device.
  ZChannel::FindDevice = [](int index) -> ZDevice* {
    // Reads the global on each call instead of capturing this, so a lookup gives null while no
    // list is published.
    ZDeviceList* list = Q9R::DeviceList.load();
    return list ? list->Get(index) : nullptr;
  };
}

// Starts with capacity 0, because the number of boards is counted only in AddDevices.
ZDeviceList::ZDeviceList(ZList* bridges, bool voip) : ZDeviceList(0) {
  mBridges = bridges;
  const std::string dir = ZHostSystem::SystemPath("/etc/tarvo/config/");
  try {
    mDevTypes.LoadFile((dir + "devtypes.cfg").c_str(), false);
  } catch (ZBaseException* e) {
    // A load error is dropped: type simulation is optional, and boards without an entry keep their
    // own type.
    delete e;
  }
  mSystemConfig.reset(new ZSystemConfig(voip));
}

// The order matters. The ring thread was given this list, so it ends before the devices go. All
// devices are stopped before the first one is deleted, and the board objects are freed after the
// devices that were attached to them.
ZDeviceList::~ZDeviceList() {
  StopFXSRingThread();
  DeleteLinkMonitor(mLinkMonitor);
  mLinkMonitor = nullptr;
  const int n = mCount.load();
  for (int i = 0; i < n; ++i) {
    ZDevice* d = mDevices[i].load();
    if (!d) continue;
    try {
      d->Stop();
    } catch (ZBaseException* e) {
      // One device failing to stop must not keep the others from being stopped and deleted.
      delete e;
    }
  }
  for (int i = 0; i < n; ++i) {
    delete mDevices[i].load();
    mDevices[i].store(nullptr);
  }
  mCount.store(0);
  for (const BoardObject& b : mBoardObjects) b.Bridge->FreeDeviceObject(b.Object);
  mBoardObjects.clear();
}

ZDevice* ZDeviceList::Get(int index) const {
  if (index < 0 || index >= mCount.load()) return nullptr;
  return mDevices[index].load();
}

// The slot is written before the count, so a reader in Get that sees the new count also finds the
// pointer. Reading and raising the count are separate steps, so only one thread may add at a time.
// On false the caller still owns the device.
bool ZDeviceList::Add(ZDevice* device) {
  const int n = mCount.load();
  if (!device || n >= mCapacity) return false;
  mDevices[n].store(device);
  mCount.store(n + 1);
  return true;
}

// SetBridge comes first because it creates the interfaces and bridge contexts that the later steps
// walk. SendConfig comes after StartOperation, so its commands are queued on interfaces that
// already communicate.
void ZDeviceList::StartDevice(ZDevice* device, ZBridge* bridge) {
  device->SetBridge(bridge);
  device->CheckDspInitialization();
  device->InitializeChannels();
  device->StartOperation();
  device->SendConfig();
  device->SetConfigSent();
}

void ZDeviceList::AppointTimerSource(ZDevice* device) {
  ZDevice* none = nullptr;
  // The exchange succeeds only while the source is null; the first caller wins and later calls
  // change nothing.
  mTimerSource.compare_exchange_strong(none, device);
}

// Takes ownership and deletes the previous configuration, so pointers obtained earlier from
// GetSysCfg become invalid.
void ZDeviceList::SetSystemConfig(ZSystemConfig* config) { mSystemConfig.reset(config); }

ZDevice* ZDeviceList::FindByName(const char* name) const {
  for (int i = 0; i < Count(); ++i) {
    ZDevice* d = Get(i);
    if (d && name && ZHostSystem::StriCmp(d->GetName(), name) == 0) return d;
  }
  return nullptr;
}

// Reads the board's own type, then looks up its serial number in devtypes.cfg. Only a zdtE1 board
// with at least two links can be simulated; others get a warning and keep their type. For example,
// the entry 1234=4 on such a board with serial 1234 masks the image with resources 34 and returns
// type 4.
void ZDeviceList::CreateDeviceType(uint8_t* image, int* type, int* subType, int layout) {
  ZVALib* lib = Identification();
  // Only the low seven bits count as the type: 0x84 becomes 4.
  const int own = Call(lib->zva2GetBoardType, layout, image) & 0x7F;
  *type = own;
  *subType = Call(lib->zva2GetBoardSubType, layout, image) & 0xFF;
  const int serial = Call(lib->zva2GetSerial, layout, image) & 0xFFFF;
  char name[16];
  snprintf(name, sizeof name, "%d", serial);
  if (!Call(lib->zva2GetCheck, layout, image) && Monitor)
    Monitor->Warning("Device [dev:%d type:%d] - has VPD problems.", serial, layout);

  // Minus one means no simulation. A failed lookup and a negative entry both end here with the
  // board's own type.
  int wanted = -1;
  try {
    wanted = mDevTypes.GetInteger(name);
  } catch (ZBaseException* e) {
    delete e;
    wanted = -1;
  }
  if (wanted < 0) return;
  const int links = Call(lib->zva2GetLinkCount, layout, image);
  if (own != zdtE1 || links < 2) {
    if (Monitor)
      Monitor->Warning(
          "Unable to simulate device type [dev:%d links:%d type:%d] - this device does not accept simulation.",
          serial, links, own);
    return;
  }
  // The first two entries keep 30 unless type 2 clears them all; types 0, 2, 3 and 7 leave
  // resources at 0.
  uint8_t channels[8] = {30, 30, 0, 0, 0, 0, 0, 0};
  uint32_t resources = 0;
  switch (wanted) {
    case 0: case 7:
      break;
    case 2:
      memset(channels, 0, sizeof channels);
      // Sub-type 2 is kept and any other becomes 0.
      if (*subType != 2) *subType = 0;
      break;
    case 3:
      if (*subType == 2) *subType = 3;
      break;
    case 4: case 9: case 10:
      resources = 34;
      break;
    case 6: case 8:
      resources = 60;
      break;
    case 11: case 12:
      resources = 4;
      break;
    case 14:
      resources = 2;
      break;
    case 15:
      resources = 1;
      break;
    default:
      // Nothing here or in AddDevices catches this, so an unsupported number in devtypes.cfg ends
      // discovery at this board.
      throw new ZBaseException(
          "Unable to simulate device type [dev:%d links:%d type:%d] para [%d] - incompatiple device types.", serial,
          links, 0, wanted);
  }
  // Lowest byte first, by shifts, so the result does not depend on the host's byte order: 34
  // becomes 34, 0, 0, 0.
  uint8_t res[4] = {static_cast<uint8_t>(resources), static_cast<uint8_t>(resources >> 8),
                    static_cast<uint8_t>(resources >> 16), static_cast<uint8_t>(resources >> 24)};
  // Changes the image in place, and must run before CreateDevice, which reads the resources from
  // that same image.
  reinterpret_cast<MaskFn>(lib->zva2MaskResources)(layout, image, res, channels);
  *type = wanted;
}

// Checks the type against the bus before asking for a factory. Every refusal is thrown with code
// 6, so the caller never receives null.
ZDevice* ZDeviceList::CreateDevice(ZBridge* bridge, const uint8_t* image, int imageSize, int layout, int type,
                                   int subType) {
  ZVALib* lib = Identification();
  const int serial = Call(lib->zva2GetSerial, layout, image) & 0xFFFF;
  const int bus = bridge->GetType();
  ZDeviceFactory factory = nullptr;
  if (bus == 0) {
    if (type == 13) Refuse("Error, board[%i] type not supported by this API version!", serial);
    // Types 14 and 15 are accepted only on bus 1; 16 is the highest type that passes here.
    if (type == 14 || type == 15 || type > 16) Refuse("Hardware error, unknow pci/pcie device: %i", serial);
    // Type 4 needs 34 or 30, types 6 and 8 need 60. CreateDeviceType hands the mask the same 34
    // and 60 when it simulates these types.
    const int resources = Call(lib->zva2GetResources, layout, image);
    if ((type == 4 && resources != 34 && resources != 30) || ((type == 6 || type == 8) && resources != 60))
      Refuse("VoIP board[%i] hardware error", serial);
    factory = ZDeviceKinds::Find(0, type);
    if (!factory) Refuse("Hardware error, unknow pci/pcie device: %i", serial);
  } else if (bus == 1) {
    // Any other type leaves the factory null and is refused below, just like a type that no family
    // registered.
    if (type == 14 || type == 15) factory = ZDeviceKinds::Find(1, type);
    if (!factory) Refuse("Hardware error, unknow usb device: %i", serial);
  } else {
    Refuse("Invalid bridge interface type[ %i ]!", bus);
  }
  ZDeviceKindArgs args = {bus, type, subType, serial, image, imageSize, layout};
  ZDevice* device = factory(args);
  if (!device) Refuse("Hardware error, unknow pci/pcie device: %i", serial);
  return device;
}

// An exception leaves at once: later boards stay unclaimed, and the monitor and ring thread are
// not started.
int ZDeviceList::AddDevices() {
  if (!mBridges) return Count();
  int boards = 0;
  for (ZListNode* n = mBridges->Head(); n; n = n->Next) boards += static_cast<ZBridge*>(n->Data)->GetFoundCount();
  // Sized once, before any device is stored. A list built with its own capacity keeps it, and a
  // board beyond that raises "Too many devices".
  if (mCapacity == 0 && boards > 0) {
    mDevices.reset(new std::atomic<ZDevice*>[boards]);
    for (int i = 0; i < boards; ++i) mDevices[i].store(nullptr);
    mCapacity = boards;
  }
  bool anyVoIP = false;
  for (ZListNode* n = mBridges->Head(); n; n = n->Next) {
    ZBridge* bridge = static_cast<ZBridge*>(n->Data);
    for (ZListNode* b = bridge->Boards().Head(); b; b = b->Next) {
      ZBoardEntry* entry = static_cast<ZBoardEntry*>(b->Data);
      if (entry->Claimed) continue;
      ZVPD_Device_Type layout = zvpdPci9030;
      int size = 0;
      std::unique_ptr<uint8_t[]> image(bridge->StartDeviceVPD(&layout, entry->DeviceObject, &size));
      if (!image || size <= 0) throw new ZException(51, "Error reading vpd");
      // CreateDeviceType may alter the image, so the copy is made first and keeps the bytes as
      // read.
      std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
      memcpy(copy.get(), image.get(), static_cast<size_t>(size));
      entry->Image = image.get();
      entry->ImageCopy = copy.get();
      entry->Layout = layout;
      int type = 0, subType = 0;
      CreateDeviceType(image.get(), &type, &subType, layout);
      ZDevice* device = CreateDevice(bridge, image.get(), size, layout, type, subType);
      // Add fills the slot at the current count, so the index must be taken before the call.
      const int index = Count();
      if (!Add(device)) {
        // Add did not take the device, so it is deleted here.
        delete device;
        throw new ZException(6, "Too many devices");
      }
      if (bridge->GetType() == 0 && mFirstPciDevice < 0) mFirstPciDevice = index;
      // Releasing hands both buffers over without moving them, so the pointers stored in the entry
      // and given to the factory stay the same.
      ZBoardIdentity id = {image.release(), copy.release(), layout, index,  entry->DeviceObject,
                           type,          subType,       entry->Bus, entry->Slot};
      device->AttachBoard(id);
      // The device list frees the board object once the device is gone.
      entry->Claimed = 1;
      // Recorded before StartDevice, so the destructor frees the board object even when the start
      // throws.
      mBoardObjects.push_back({bridge, entry->DeviceObject});
      StartDevice(device, bridge);
      int count = 0, first = 0;
      if (device->GetVoIPCfg(&count, &first) == 0 && count > 0) anyVoIP = true;
    }
  }
  // Needs the complete list, because the configuration may name any board as master.
  CheckConfigCTbus();
  if (anyVoIP) {
    // The VoIP handler exists only with the gateway plug-in.
    if (!Q9R::GatewayLib || !VoIPHandler) throw new ZException(6, "SIP stack not found");
    // One element per device at the device's own index; those without VoIP channels stay zero. The
    // minimum of one element gives data() something to point to even for an empty list.
    std::vector<DeviceChannels> layout(Count() > 0 ? Count() : 1, DeviceChannels{0, 0, 0});
    for (int i = 0; i < Count(); ++i) {
      int count = 0, first = 0;
      if (Get(i) && Get(i)->GetVoIPCfg(&count, &first) == 0 && count > 0) layout[i] = {1, count, first};
    }
    ZVoIPSettings settings;
    ReadVoIPSettings(&settings);
    // The parameter skips only the start; the handler object itself stays.
    if (Q9R::GetGlobalParam(zgpNoVoIP) == 0) {
      VoIPHandler->Start(settings.Interface, settings.Proxy, layout.data(), Count(), settings.ListenPort,
                         settings.MinRtp, settings.MaxRtp, settings.PacketSize, settings.PacketSize8,
                         settings.PayloadTypes, settings.PayloadCount);
      if (!VoIPHandler->IsStarted()) {
        // The global is cleared before the throw, so no other code finds a handler that failed to
        // start.
        delete VoIPHandler;
        VoIPHandler = nullptr;
        throw new ZException(6, "Error starting SIP stack");
      }
    }
  } else if (VoIPHandler) {
    delete VoIPHandler;
    VoIPHandler = nullptr;
  }
  mStartTick = ZHostSystem::GetTick();
  // A bad period throws here, before the ring thread starts.
  mLinkMonitor = CreateLinkMonitor(mSystemConfig.get());
  StartFXSRingThread(this);
  return Count();
}

// Unknown and empty names are skipped but still use up one of the six entries, and duplicates are
// kept. For example, "G729, foo,GSM" stores 18 and 3 and returns 2. The caller provides room for
// six values; a null list gives 0.
int ZDeviceList::ParseCodecs(const char* list, int* types) {
  static const struct {
    const char* Name;
    int Type;
  } kCodecs[] = {{"GSM", 3}, {"G711U", 0}, {"G711A", 8}, {"DVI4", 5}, {"G729", 18}, {"iLBC", 98}};
  int count = 0;
  std::string text = list ? list : "";
  size_t pos = 0;
  // After a trailing comma pos equals the size; substr then yields an empty name, which matches
  // nothing.
  for (int entry = 0; entry < 6 && pos <= text.size(); ++entry) {
    size_t comma = text.find(',', pos);
    std::string name = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    const size_t a = name.find_first_not_of(" \t"), b = name.find_last_not_of(" \t");
    name = a == std::string::npos ? std::string() : name.substr(a, b - a + 1);
    for (const auto& c : kCodecs)
      if (!name.empty() && ZHostSystem::StriCmp(name.c_str(), c.Name) == 0) types[count++] = c.Type;
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return count;
}

void ZDeviceList::ReadVoIPSettings(ZVoIPSettings* s) {
  ZSystemConfig* c = mSystemConfig.get();
  // "@" marks an unset value. It turns Interface into null, while Proxy passes it on unchanged.
  const char* address = c->GetStringDef("InterfaceIPSIP", "@");
  s->Interface = address[0] == '@' ? nullptr : address;
  s->Proxy = c->GetStringDef("Proxy", "@");
  s->ListenPort = c->GetIntDef("ListenPort", 5060);
  s->MaxRtp = c->GetIntDef("MaxRTP", 12000);
  s->MinRtp = c->GetIntDef("MinRTP", 10000);
  s->PacketSize = c->GetIntDef("TamPacoteRede", 24);
  // A packet size of 30 gives 24 here, and the default 24 stays 24.
  s->PacketSize8 = s->PacketSize - s->PacketSize % 8;
  s->PayloadCount = ParseCodecs(c->GetStringDef("Codecs", ""), s->PayloadTypes);
}

// Compares the configured CT-bus boards and masters with the devices present. Problems are
// reported as warnings, except when both masters are present but off the bus, which throws.
void ZDeviceList::CheckConfigCTbus() {
  ZSystemConfig* c = mSystemConfig.get();
  if (!c) return;
  const char* boards = c->GetStringDef("CTbusBoardList", "@");
  if (boards[0] == '@') {
    CheckForAlternativeCTBusMaster();
    return;
  }
  // The E1 configuration switches the CT-bus on.
  if (!ZH100::E1CTbusActive) return;
  for (ZListNode* n = c->CtBusBoards().Head(); n; n = n->Next) {
    const char* name = ZConfigReader::Item(n)->Key;
    if (!FindByName(name) && Monitor)
      Monitor->Warning(-1, -1, "Board %s in listed as connected in CTBus, but it is not present in the system", name);
  }
  // Set only for a master that was found but is not on the bus. A missing master leaves it false,
  // so an unconnected secondary then only warns.
  bool masterUnconnected = false;
  const char* master = c->GetCtBusMaster();
  if (master[0] != '@') {
    ZDevice* d = FindByName(master);
    if (!d) {
      if (Monitor) Monitor->Warning(-1, -1, "%s", "CTBus Master board not found");
    } else {
      if (!d->GetH100() || !d->IsCtBusMember()) {
        if (Monitor) Monitor->Warning(d->GetDeviceIndex(), d->GetSignalingDspIndex(), "%s", "Unconnected master board");
        masterUnconnected = true;
      }
      if (!CanGiveClock(d->GetDeviceType()) && Monitor)
        Monitor->Warning(-1, -1,
                         "Master board has no link capable of providing a valid clock signal. Board %d Serial %s",
                         d->GetDeviceIndex(), d->GetName());
    }
  }
  const char* second = c->GetCtBusSecMaster();
  if (second[0] != '@') {
    ZDevice* d = FindByName(second);
    if (!d) {
      if (Monitor) Monitor->Warning(-1, -1, "%s", "CTBus secondary master board not found");
    } else if (!d->GetH100() || !d->IsCtBusMember()) {
      if (masterUnconnected)
        throw new ZException(d->GetDeviceIndex(), d->GetSignalingDspIndex(), "Master board is not connected to the bus");
      if (Monitor) Monitor->Warning(-1, -1, "%s", "Secondary master board is not connected to the bus");
    }
  }
}

// Takes the first match in list order; with no zdtGWIP or zdtFXS device it does nothing.
void ZDeviceList::CheckForAlternativeCTBusMaster() {
  for (int i = 0; i < Count(); ++i) {
    ZDevice* d = Get(i);
    if (d && (d->GetDeviceType() == zdtGWIP || d->GetDeviceType() == zdtFXS)) {
      d->BecomeCtBusMaster();
      return;
    }
  }
}
