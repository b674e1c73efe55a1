// The ".zfw" loader on arbitrary files, against an in-process emulated
// board: it never crashes, an image it refuses never gets its entry
// instruction written, and an image it accepts runs.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "PciApi.h"
#include "ZBoardDevice.h"
#include "ZDriverPort.h"
#include "ZEmuConfig.h"
#include "ZEmuCore.h"
#include "ZException.h"
#include "ZHostSystem.h"
#include "ZInterface.h"
#include "ZPlxBridge.h"

namespace {

// Carries the driver port's requests straight into the emulator core in this process. Serving only
// node 0 of the one family is what lets Rig insist on exactly one board found.
class Direct : public ZDriverPort::Direct {
 public:
  explicit Direct(zemu::Core* core) : mCore(core) {}
  bool Serves(const std::string& path) override { return path == zemu::NodePath(zemu::kFamily9030, 0); }
  std::vector<uint8_t> Exchange(const std::string&, const std::vector<uint8_t>& request) override {
    return mCore->HandleMessage(0, request.data(), request.size());
  }

 private:
  zemu::Core* mCore;
};

class Device : public ZBoardDevice {
 public:
  Device(ZBridge* bridge, void* object) : mBridge(bridge), mObject(object), mMutex(ZHostSystem::CreateLocalMutex()) {}
  void* GetDeviceObject() override { return mObject; }
  ZBridge* GetBridge() override { return mBridge; }
  // Four keys have fixed values; every other key reads as 0.
  int GetDescriptorHex(const char* key) override {
    std::string k = key;
    if (k == "DspIdmaDataMemAddr") return 0x4000;
    if (k == "CmdBufAddr") return 0x800;
    if (k == "PlxAddrContext") return 0x10000;
    if (k == "PlxDataCtxSize") return 0x8000;
    return 0;
  }
  void* GetAccessMutex() override { return mMutex; }
  int GetDeviceIndex() override { return 0; }
  std::string GetDataDirectory() override { return "./"; }
  void Warning(int, const char*) override {}

 private:
  ZBridge* mBridge;
  void* mObject;
  void* mMutex;
};

// Notes a write right after addressing the program base: the entry write.
class WatchedBridge : public ZPlxBridge {
 public:
  // Arms the watch for address 0 only; any other address disarms it.
  bool SetAddr(ZBridgeContext* c, int address) override {
    atBase = address == 0;
    return ZPlxBridge::SetAddr(c, address);
  }
  bool WriteBuffer(ZBridgeContext* c, int address, void* data, int bytes) override {
    // The test must come before atBase is cleared. A negative address means the write relies on
    // the preceding SetAddr: SetAddr(0) then WriteBuffer(-1) counts, but with a WriteBuffer16 or
    // ReadBuffer between them it does not.
    if (address < 0 && atBase) entryWritten = true;
    atBase = false;
    return ZPlxBridge::WriteBuffer(c, address, data, bytes);
  }
  bool WriteBuffer16(ZBridgeContext* c, int address, uint16_t value) override {
    atBase = false;
    return ZPlxBridge::WriteBuffer16(c, address, value);
  }
  bool ReadBuffer(ZBridgeContext* c, int address, void* data, int bytes) override {
    atBase = false;
    return ZPlxBridge::ReadBuffer(c, address, data, bytes);
  }
  bool atBase = false;
  // Stays set once raised, so it has to be cleared before each load.
  bool entryWritten = false;
};

struct Rig {
  Rig() {
    zemu::Config config;
    std::string error;
    if (!zemu::ParseConfig("[board]\nnode = zpci9030 0\nchip = 9030\ndsps = 0\n", &config, &error)) abort();
    core = new zemu::Core(config);
    direct = new Direct(core);
    // Must precede StartInitialization, whose board search goes through the driver port and would
    // otherwise miss the emulated board.
    ZDriverPort::SetDirect(direct);
    bridge = new WatchedBridge();
    bridge->StartInitialization();
    if (bridge->GetFoundCount() != 1) abort();
    ZBoardEntry* e = static_cast<ZBoardEntry*>(bridge->Boards().Get(0)->Data);
    e->Claimed = 1;
    object = static_cast<PLX_DEVICE_OBJECT*>(e->DeviceObject);
    device = new Device(bridge, object);
    intf = new ZInterface();
    intf->SetDevice(0, device);
    intf->SetBridge(bridge, bridge->CreateContext(device, 0));
  }
  zemu::Core* core;
  Direct* direct;
  WatchedBridge* bridge;
  PLX_DEVICE_OBJECT* object;
  Device* device;
  ZInterface* intf;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and shared by all inputs, so board state carries over from one run to the next.
  static Rig rig;
  static const std::string path = "fuzz-input.zfw";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) abort();
  fwrite(data, 1, size, f);
  fclose(f);
  // Without this reset, a DSP left running by an earlier image could satisfy the running check at
  // the end.
  rig.bridge->Reset(rig.object, true);  // stops the DSP
  rig.bridge->entryWritten = false;
  bool refused = false;
  try {
    rig.intf->SendFile(path.c_str());
  } catch (ZException* e) {
    refused = true;
    // Only codes 6 and 2 count as a refusal; any other code is reported as a failure. The
    // exception is thrown by pointer, so it is deleted here.
    if (e->GetCode() != 6 && e->GetCode() != 2) abort();
    delete e;
  }
  // Equal values are wrong both ways: true and true is a refused image whose entry was written,
  // false and false an accepted one whose entry never was.
  if (refused == rig.bridge->entryWritten) abort();
  if (!refused && rig.core->Control("dsp zpci9030_0 0").compare(0, 10, "ok running") != 0) abort();
  return 0;
}
