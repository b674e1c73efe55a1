// Firmware upload of the shipped images into an emulated board through
// the PCI bridge: time per image and driver requests per uploaded word,
// in process and over the emulator's socket.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "PciApi.h"
#include "TestSupport.h"
#include "ZBoardDevice.h"
#include "ZDriverPort.h"
#include "ZEmuConfig.h"
#include "ZEmuCore.h"
#include "ZEmuServer.h"
#include "ZException.h"
#include "ZHostSystem.h"
#include "ZInterface.h"
#include "ZPlxBridge.h"

namespace {

// Each run builds a one-board emulator core and lets the bridge find that board, either through an
// in-process port that hands request bytes straight to the core or through a server started on the
// same core. A minimal device then ties the bridge to an interface, whose SendFile is the only
// work inside the timed loop. The core's own request counter, read before and after the loop,
// gives the cost per word on both routes. The port and API state are process-wide, so every run
// resets them around its use.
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

// Owns just its mutex; the bridge and device object are borrowed and must outlive it.
class Device : public ZBoardDevice {
 public:
  Device(ZBridge* bridge, void* object) : mBridge(bridge), mObject(object), mMutex(ZHostSystem::CreateLocalMutex()) {}
  ~Device() override { ZHostSystem::DeleteLocalMutex(mMutex); }
  void* GetDeviceObject() override { return mObject; }
  ZBridge* GetBridge() override { return mBridge; }
  // Keys not listed here read as 0.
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
  std::string GetDataDirectory() override { return tarvo_test::BuildDataDir() + "/"; }
  void Warning(int, const char*) override {}

 private:
  ZBridge* mBridge;
  void* mObject;
  void* mMutex;
};

// Counts the lines that carry data, skipping empty ones and those starting with '@', '#' or the
// escape byte 0x1B: "@0000", "12AB", "" and "#x" give 1.
int ValueLines(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '@' && line[0] != '#' && line[0] != 0x1B) ++n;
  return n;
}

void Upload(benchmark::State& state, const char* image, bool socket) {
  zemu::Config config;
  std::string error;
  zemu::ParseConfig("[board]\nnode = zpci9030 0\nchip = 9030\n", &config, &error);
  zemu::Core core(config);
  Direct direct(&core);
  std::unique_ptr<zemu::Server> server;
  ZPlxAPI::Reset();
  if (socket) {
    server.reset(new zemu::Server(&core));
    if (!server->Start(&error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  } else {
    ZDriverPort::SetDirect(&direct);
  }
  {
    ZPlxBridge bridge;
    bridge.StartInitialization();
    ZBoardEntry* e = static_cast<ZBoardEntry*>(bridge.Boards().Get(0)->Data);
    e->Claimed = 1;
    // Takes over the device object, and is declared before the device so that it is destroyed
    // after it.
    std::unique_ptr<PLX_DEVICE_OBJECT> object(static_cast<PLX_DEVICE_OBJECT*>(e->DeviceObject));
    Device device(&bridge, object.get());
    ZInterface intf;
    intf.SetDevice(0, &device);
    intf.SetBridge(&bridge, bridge.CreateContext(&device, 0));
    std::string path = tarvo_test::BuildDataDir() + "/" + image;
    int words = ValueLines(path);
    // The counter starts with the requests made during set-up, so this reading is subtracted
    // later; substr(3) drops the "ok " before the number.
    unsigned long first = std::stoul(core.Control("requests zpci9030_0").substr(3));
    for (auto _ : state) {
      try {
        intf.SendFile(path.c_str());
      } catch (ZException* e) {
        state.SkipWithError(e->GetMessage());
        // The exception arrives by pointer, so the handler must free it, after its message has
        // been used.
        delete e;
        break;
      }
    }
    unsigned long requests = std::stoul(core.Control("requests zpci9030_0").substr(3)) - first;
    state.counters["words"] = words;
    // 20000 requests for 1000 words over 10 iterations give 2.0.
    state.counters["requests_per_word"] =
        static_cast<double>(requests) / (static_cast<double>(words) * static_cast<double>(state.iterations()));
    // Must come before the unique_ptr frees the object at the end of this block.
    ZPlxAPI::PlxPci_DeviceClose(object.get());
  }
  ZPlxAPI::Reset();
  // The port was given the address of a local, which must not stay registered after the return.
  ZDriverPort::SetDirect(nullptr);
  if (server) server->Stop();
}

void BM_UploadDirect(benchmark::State& state, const char* image) { Upload(state, image, false); }
void BM_UploadSocket(benchmark::State& state, const char* image) { Upload(state, image, true); }

BENCHMARK_CAPTURE(BM_UploadDirect, dspA, "z2e1475aE85-60-BR.zfw")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UploadDirect, dspB, "z2e1475b.zfw")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UploadDirect, fpga, "z2e1475af0.zfw")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UploadSocket, dspA, "z2e1475aE85-60-BR.zfw")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_UploadSocket, dspB, "z2e1475b.zfw")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
