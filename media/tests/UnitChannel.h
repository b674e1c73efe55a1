// A mixer device without a board and its channels, on a virtual clock:
// call progress and answer analysis driven tone by tone. The system
// configuration is read from the zcp.cfg and zcinfo.cfg a test writes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Q9RConfigReader.h"
#include "Q9RGlobals.h"
#include "TestSupport.h"
#include "ZDeviceList.h"
#include "ZMixer.h"
#include "ZMixerChannel.h"
#include "ZProtocolDefs.h"
#include "ZMixerDevice.h"
#include "ZMonitor.h"

namespace unit_test {

// The virtual clock (ms) GetTick returns while a test runs.
inline std::atomic<unsigned>& Clock() {
  static std::atomic<unsigned> t{1000};
  return t;
}
inline unsigned VirtualTick(unsigned) { return Clock().load(); }

struct Seen {
  int object, code, addInfo, objectInfo;
};

class UnitChannel : public ZMixerChannel {
 public:
  int signaling = zsigR2Digital;
  bool dependent = false;
  std::vector<Seen> progress;  // events call progress handed over
  int disconnects = 0;
  uint8_t BuildSeize(const uint8_t*, uint8_t*) override { return 0; }
  ZLogger* GetLogger() override { return GenericCCLogger(); }
  int GetSignaling() override { return signaling; }
  int Connect() override { return zsSuccess; }
  int MakeCall(ZMakeCallParams*) override { return zsSuccess; }
  int Disconnect() override {
    ++disconnects;
    return zsSuccess;
  }
  Q9R_EVENT* OnSeizure(uint8_t*) override { return nullptr; }
  bool IsCallProgressDependent(int) override { return dependent; }
  void OnDtmfDetected(char) override {}
  void OnCallProgressEvent(Q9R_EVENT* e) override {
    progress.push_back({mIndex, e->Code, e->AddInfo, e->ObjectInfo});
    ZDevice::DeleteEvent(e);
  }
  void SetSeizeTimeout(int ms) { mSeizeTimeout = ms; }
  void SetDropCollectCalls(bool on) { mDropCollectCalls = on; }
  void SetCadenceEvents(bool on) { mCadenceEvents = on; }
  // A DSP tone code as the device hands it over: at once to call
  // progress, then through the dispatch path.
  void Tone(int code) {
    GetCallProgress().Analyse(ZMixer::ConvertInputTone(code));
    uint8_t m[3] = {196, static_cast<uint8_t>(mIndex), static_cast<uint8_t>(code)};
    ZDevice::DeleteEvent(OnToneDetected(m));
  }
};

class UnitDevice : public ZMixerDevice {
 public:
  static const int kChannels = 60;
  UnitDevice() {
    SetDeviceType(zdtE1);
    mChannelCount = kChannels;
    mStarted.store(true);
    for (int i = 0; i < kChannels; ++i) channels[i].Initialize(this, i);
    InitCmdDef(5, ZChannel::CmdDisconnect);
  }
  void InitializeCallbacks() override {}
  const char* GetDeviceFileName() override { return "none.dat"; }
  void InitializeChannels() override {}
  ZChannel* GetChannel(int index) override { return index >= 0 && index < kChannels ? &channels[index] : nullptr; }
  void LedEvent() override {}
  void SendFirmware() override {}
  void RealignBuffer(void*, int, ZAlignMode) override {}
  void GetStreamMapping(int* first, int* last) override {
    *first = 0;
    *last = kChannels - 1;
  }
  int SendRawCommand(unsigned char, const void*, unsigned char) override { return zsSuccess; }
  // The events queued for the application since the last take.
  std::vector<Seen> Take() {
    taken.clear();
    FlushSaveEvents(Collect);
    return taken;
  }
  UnitChannel channels[kChannels];
  static std::vector<Seen> taken;

 private:
  static int Collect(int object, Q9R_EVENT* e) {
    taken.push_back({object, e->Code, e->AddInfo, e->ObjectInfo});
    return 0;
  }
};
inline std::vector<Seen> UnitDevice::taken;

class UnitTest : public ::testing::Test {
 protected:
  static std::string Config(const std::string& name) {
    return tarvo_test::SystemPath("/etc/tarvo/config/") + name;
  }
  void SetUp() override {
    tarvo_test::MakeDirectory(tarvo_test::SystemPath("/etc/tarvo/config").c_str());
    Clock().store(1000);
    tarvo_test::SetTestTickHook(VirtualTick);
    ProtocolDefsManager = new ZProtocolDefsManager();
    Monitor = new ZMonitor();
  }
  void TearDown() override {
    device.reset();
    Q9R::DeviceList.store(nullptr);
    list.reset();
    tarvo_test::SetTestTickHook(nullptr);
    delete Monitor;
    Monitor = nullptr;
    delete ProtocolDefsManager;
    ProtocolDefsManager = nullptr;
  }
  // Writes the files and reads the system configuration from them.
  void Configure(const std::string& zcp, const std::string& zcinfo = "") {
    Q9R::DeviceList.store(nullptr);
    device.reset();
    list.reset(new ZDeviceList(0));
    tarvo_test::WriteFile(Config("zcp.cfg"), zcp);
    tarvo_test::WriteFile(Config("zcinfo.cfg"), zcinfo);
    list->SetSystemConfig(new ZSystemConfig(false));
    Q9R::DeviceList.store(list.get());
    device.reset(new UnitDevice());
  }
  static void Advance(unsigned ms) { Clock() += ms; }
  // The clock device's ticks for ms: time checks and analyser ticks.
  void Run(unsigned ms) {
    for (unsigned t = 0; t < ms; t += 8) {
      Advance(8);
      device->TimerEvent();
    }
  }
  UnitChannel& Ch(int i = 0) { return device->channels[i]; }

  std::unique_ptr<ZDeviceList> list;
  std::unique_ptr<UnitDevice> device;
};

}  // namespace unit_test
