// A device brought up through the device list's start sequence on one or
// more emulated boards, with its own hardware descriptor per test.
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

#include "CoreFixture.h"
#include "Q9RGlobals.h"
#include "ZDeviceList.h"
#include "ZInterfaceThreads.h"
#include "ZHostSystem.h"

namespace startup_test {

using namespace core_test;

// The emulated boards, every one reached by its node.
using Boards = DirectEmulator;

// Builds the emulator's description of one board. Any chip other than 8311 gets the zpci9030 node.
// The slot is derived from the node, so node 0 sits in slot 5 and node 1 in slot 6, and boards
// with different nodes stay distinct.
inline std::string Board(int node, const std::string& chip, bool preloaded, int serial) {
  std::string family = chip == "8311" ? "zpex8311" : "zpci9030";
  return "[board]\nnode = " + family + " " + std::to_string(node) + "\nchip = " + chip +
         "\nbus = 2\nslot = " + std::to_string(5 + node) + "\ntype = 0\nsubtype = 1\nserial = " +
         std::to_string(serial) + "\nchannels = 30 30\nregister = 0x30 0x10\ndsps = 1 1\npreloaded = " +
         (preloaded ? "1" : "0") + "\nfirmware = minimal\n";  // seizures answered without link configuration
}

// The two-DSP E1 descriptor with another CommunicationType and extra lines.
inline void WriteDescriptor(const std::string& name, int communicationType, const std::string& extra) {
  // The standard descriptor is read from the data directory, so InstallData must have run first.
  // The key has to be present in exactly this form, since replace throws when find has no match.
  std::string text = tarvo_test::ReadFile(DataDir() + "z2e1475.dat");
  const std::string key = "CommunicationType=0";
  text.replace(text.find(key), key.size(), "CommunicationType=" + std::to_string(communicationType));
  tarvo_test::WriteFile(DataDir() + name, text + extra);
}

// Channels of the test device with the R2-like seize messages; the
// firmware of the E1 board is uploaded when the DSPs do not run it.
class StartupDevice : public ZDevice {
 public:
  static const int kChannels = 60;

  StartupDevice(ZBridge* bridge, ZBoardEntry* entry, int index, const std::string& descriptor)
      : mFile(descriptor) {
    entry->Claimed = 1;
    // From here the device owns the board object and frees it through mObject; mBoardContext below
    // is only a second pointer to it.
    mObject.reset(static_cast<PLX_DEVICE_OBJECT*>(entry->DeviceObject));  // the claimant owns it
    mDeviceIndex = static_cast<uint8_t>(index);
    mBoardContext = entry->DeviceObject;
    mBus = entry->Bus;
    mSlot = entry->Slot;
    ZVPD_Device_Type layout;
    int size = 0;
    // The call fills in layout and returns the image, so mIdLayout can be set only after it.
    mIdImage = bridge->StartDeviceVPD(&layout, entry->DeviceObject, &size);
    mIdLayout = layout;
    SetDeviceType(zdtE1);
    mChannelCount = kChannels;
    mIntfCount = 2;
    mSignalingDsp = 0;
    mAudioDsp = 1;
    for (int i = 0; i < kChannels; ++i) channels[i].Initialize(this, i);
  }
  void InitializeObjects() override {
    // The base class goes first because the loop works on the interfaces in mIntf. Interface 0
    // then gets the types 0 and -1, interface 1 gets -1 and 1.
    ZDevice::InitializeObjects();
    for (int i = 0; i < mIntfCount; ++i)
      static_cast<ZInterface*>(mIntf[i])->SetIntfType(i == 0 ? 0 : -1, i == 0 ? -1 : 1);
  }
  void InitializeCallbacks() override {
    InitCmdDef(1, ZChannel::CmdSeize);
    // Every seize answer, the success 130 (0x82) as well as the refusals, goes to the same
    // handler, which has to tell them apart by the code.
    for (int code : {130, 166, 167, 170, 171, 172}) InitEvtDef(code, ZChannel::EvtSeizeResult);
    InitEvtDef(193, ZDevice::EvtInvalidCommand);
  }
  const char* GetDeviceFileName() override { return mFile.c_str(); }
  void ConfigCommon(ZConfigReader*) override {}
  void InitializeChannels() override { ++initializeChannels; }
  // Indexes outside 0 to 59 give null, so a caller has to check the result before using it.
  ZChannel* GetChannel(int index) override { return index >= 0 && index < kChannels ? &channels[index] : nullptr; }
  void LedEvent() override { ++leds; }
  void TimerEvent() override { ++timers; }
  void SendFirmware() override {
    ++uploads;
    ZInterface* a = static_cast<ZInterface*>(GetIntf(0));
    ZInterface* b = static_cast<ZInterface*>(GetIntf(1));
    // Interface 1 is loaded before interface 0. The file for interface 0 depends on its DSP type,
    // and the name returned by CheckFirmwareCountry is the one sent.
    b->SendFile((GetDataDirectory() + "z2e1475b.zfw").c_str());
    char name[64];
    snprintf(name, sizeof name, "%s", a->GetDspType() == 0 ? "z2e1475aE86-60.zfw" : "z2e1475aE85-60-BR.zfw");
    a->SendFile((GetDataDirectory() + CheckFirmwareCountry(name)).c_str());
  }
  void RealignBuffer(void* data, int bytes, ZAlignMode mode) override { mBridge->RealignBuffer(data, bytes, mode); }
  int ProcessEvent(int dsp, uint8_t* message, int mode, int left) override {
    Q9R_CMD_DEF* def = GetEvtDef(message[0]);
    // The signaling DSP counts channels from 1 and the device from 0, so 0x82 0x02 becomes channel
    // 1. The byte is changed in the caller's buffer. Unknown codes, messages of other scope and
    // messages without a channel byte go on unchanged.
    if (dsp == mSignalingDsp && def && def->Scope == zcdChannel && left > 1) --message[1];
    return ZDevice::ProcessEvent(dsp, message, mode, left);
  }
  // With configHoldMs set, the configuration clears started while it is
  // sent, as the E1 devices' does, and lasts that long.
  void SendConfig() override {
    if (configHoldMs <= 0) return ZDevice::SendConfig();
    // The flag is cleared before the configuration is sent and set again only after the delay, so
    // other threads see an unstarted device for at least configHoldMs.
    mStarted.store(false);
    ZDevice::SendConfig();
    ZHostSystem::Delay(configHoldMs);
    mStarted.store(true);
  }
  ZInterface* Intf(int i) { return static_cast<ZInterface*>(GetIntf(i)); }
  void Halt() { mOperating.store(false); }

  TestChannel channels[kChannels];
  // The counters are atomic so that a test can read them while another thread is still counting.
  std::atomic<int> leds{0}, timers{0}, uploads{0}, initializeChannels{0};
  int configHoldMs = 0;

 private:
  std::string mFile;
  std::unique_ptr<PLX_DEVICE_OBJECT> mObject;
};

// Callback events with their arrival time.
struct Arrival {
  int object, code, addInfo, device;
  std::chrono::steady_clock::time_point at;
};
// The mutex and the list below are local statics of inline functions, so every source file that
// includes this header shares the same pair.
inline std::mutex& ArrivalMutex() {
  static std::mutex m;
  return m;
}
inline std::vector<Arrival>& Arrivals() {
  static std::vector<Arrival> v;
  return v;
}
inline int Record(int object, Q9R_EVENT* e) {
  if (e->Code == 50)  // EV_INTERNAL_FAIL: shown for the death tests
    fprintf(stderr, "EV_INTERNAL_FAIL %d: %.*s\n", e->AddInfo, e->ParamSize, e->Params ? e->Params : "");
  // Record may run on a device's thread while a test reads the list, hence the lock. The fields
  // are copied, so no pointer to the event is kept.
  std::lock_guard<std::mutex> l(ArrivalMutex());
  Arrivals().push_back({object, e->Code, e->AddInfo, e->DeviceId, std::chrono::steady_clock::now()});
  return 0;
}
inline std::vector<Arrival> TakeArrivals() {
  std::lock_guard<std::mutex> l(ArrivalMutex());
  std::vector<Arrival> out;
  // The swap empties the shared list under the same lock, so an event is handed out once and a
  // later one goes to the next call.
  out.swap(Arrivals());
  return out;
}
// Waits (at most limitMs) until count events arrived.
inline std::vector<Arrival> WaitArrivals(size_t count, int limitMs = 10000) {
  for (int waited = 0; waited < limitMs; waited += 5) {
    {
      // The lock has its own block because the mutex is not recursive: it must be free again
      // before the sleep, so that Record can add events, and before TakeArrivals locks it.
      std::lock_guard<std::mutex> l(ArrivalMutex());
      if (Arrivals().size() >= count) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The result may hold fewer events than asked for after the time limit, or more if others came
  // in meanwhile, so callers have to check its size.
  return TakeArrivals();
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallData();
    ZHostSystem::MakeDirectory(ZHostSystem::SystemPath("/etc/tarvo/config").c_str());
    tarvo_test::WriteFile(ZHostSystem::SystemPath("/etc/tarvo/config/zlog.cfg"), "[Q9R]\nValue=true\n");
    ZVpdFunctions f = {zva2GetInternalSize, zva2GetDiffExtraSize, zva2GetSerial, zva2GetBoardType};
    ZPlxBridge::SetVpdFunctions(f);
    // The global state is reset before the new managers are stored in it, and a last TakeArrivals
    // drops events that an earlier test left behind.
    Q9R::ResetState();
    ProtocolDefsManager = new ZProtocolDefsManager();
    Monitor = new ZMonitor();
    Monitor->SetEventCallback(Record);
    TakeArrivals();
  }
  // Boards, bridge and an empty device list.
  void Build(const std::string& boards) {
    // The emulator has to exist before the bridge looks for boards, because the list is sized by
    // the number it finds.
    emu.reset(new Boards(boards));
    bridge.reset(new ZPlxBridge());
    bridge->StartInitialization();
    list = new ZDeviceList(bridge->GetFoundCount());
    Q9R::DeviceList.store(list);
  }
  // Creates, adds and starts the device of board i.
  StartupDevice* Start(int i, const std::string& descriptor, int configHoldMs = 0) {
    ZBoardEntry* e = static_cast<ZBoardEntry*>(bridge->Boards().Get(i)->Data);
    // The index is the list's count before the device is added, so the first device gets 0 and the
    // second 1, matching its position for Dev. The hold time is set before StartDevice because the
    // configuration may be sent during the start.
    StartupDevice* d = new StartupDevice(bridge.get(), e, list->Count(), descriptor);
    d->configHoldMs = configHoldMs;
    list->Add(d);
    list->StartDevice(d, bridge.get());
    return d;
  }
  StartupDevice* Dev(int i) { return static_cast<StartupDevice*>(list->Get(i)); }
  void Shutdown() {
    // Finished and the hub's stopping state are set before the list goes away, and the global
    // pointer is cleared before the delete, so nobody can fetch a list that is being destroyed.
    Q9R::Finished.store(true);
    if (Monitor) Monitor->SetStopping();
    Q9R::DeviceList.store(nullptr);
    delete list;
    list = nullptr;
  }
  void TearDown() override {
    if (list) Shutdown();
    if (keepHub) return;  // a hung thread still uses the hub
    // The order is the reverse of the set-up: the bridge goes before the emulator it works on, and
    // the hub after both.
    bridge.reset();
    emu.reset();
    delete Monitor;
    Monitor = nullptr;
    delete ProtocolDefsManager;
    ProtocolDefsManager = nullptr;
    Q9R::ResetState();
  }
  int Seize(ZDevice* d, int channel) {
    Q9R_COMMAND c = {channel, 1, nullptr};
    return d->SendCommand(&c);
  }

  std::unique_ptr<Boards> emu;
  std::unique_ptr<ZPlxBridge> bridge;
  ZDeviceList* list = nullptr;
  bool keepHub = false;
};

}  // namespace startup_test
