// The API started in this process on boards served by zboard-emu. E1
// boards run the E1 family's devices on R2 Digital board files; tests
// register test-only device classes for the types no family builds yet.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Q9RGlobals.h"
#include "TestSupport.h"
#include "ZChannel.h"
#include "ZDevice.h"
#include "ZDeviceKinds.h"
#include "ZH100.h"
#include "ZInterface.h"
#include "ZLogger.h"
#include "ZMonitor.h"
#include "q9rapi.h"

namespace api_test {

inline std::string DataDir() { return tarvo_test::SystemPath("/etc/tarvo/") + "2.1.0/"; }
inline std::string ConfigDir() { return tarvo_test::SystemPath("/etc/tarvo/config/"); }

// The built firmware directory as the versioned directory of the root.
inline void InstallData() {
  tarvo_test::MakeDirectory(tarvo_test::SystemPath("/etc/tarvo/").c_str());
  tarvo_test::MakeDirectory(DataDir().c_str());
  tarvo_test::MakeDirectory(ConfigDir().c_str());
  DIR* d = opendir(tarvo_test::BuildDataDir().c_str());
  ASSERT_NE(d, nullptr) << tarvo_test::BuildDataDir();
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name[0] == '.') continue;
    tarvo_test::WriteFile(DataDir() + name, tarvo_test::ReadFile(tarvo_test::BuildDataDir() + "/" + name));
  }
  closedir(d);
}

class Channel : public ZChannel {
 public:
  uint8_t BuildSeize(const uint8_t*, uint8_t* message) override {
    message[0] = 0x01;
    message[1] = static_cast<uint8_t>(mIndex + 1);
    return 2;
  }
  ZLogger* GetLogger() override { return GenericCCLogger(); }
  int GetSignaling() override { return zsigR2Digital; }
  int GetAutoEnableFeatures() override { return CallProgress; }
  int GetAudioStatus() override { return zmtSilence; }
  int Connect() override { return zsSuccess; }
  int MakeCall(ZMakeCallParams*) override { return zsSuccess; }
  int Disconnect() override { return zsSuccess; }
  Q9R_EVENT* OnSeizure(uint8_t*) override { return nullptr; }
  Q9R_EVENT* OnToneDetected(uint8_t*) override { return nullptr; }
  Q9R_EVENT* OnPulseDetected(uint8_t*) override { return nullptr; }
  bool IsCallProgressDependent(int) override { return false; }
};

// A two-DSP board with the E1 descriptor, 60 channels and an H.100 part;
// its firmware is uploaded when the DSPs do not run it.
class Device : public ZDevice {
 public:
  static const int kChannels = 60;

  explicit Device(int type) {
    SetDeviceType(type);
    mChannelCount = kChannels;
    mIntfCount = 2;
    mSignalingDsp = 0;
    mAudioDsp = 1;
    for (int i = 0; i < kChannels; ++i) mChannels[i].Initialize(this, i);
  }
  void InitializeObjects() override {
    ZDevice::InitializeObjects();
    for (int i = 0; i < mIntfCount; ++i)
      static_cast<ZInterface*>(mIntf[i])->SetIntfType(i == 0 ? 0 : -1, i == 0 ? -1 : 1);
  }
  void InitializeCallbacks() override { InitEvtDef(193, ZDevice::EvtInvalidCommand); }
  const char* GetDeviceFileName() override { return "z2e1475.dat"; }
  void ConfigCommon(ZConfigReader*) override {}
  void InitializeChannels() override {}
  ZChannel* GetChannel(int index) override { return index >= 0 && index < kChannels ? &mChannels[index] : nullptr; }
  void* GetH100() override { return &mH100; }
  void LedEvent() override {}
  void SendFirmware() override {
    ZInterface* a = static_cast<ZInterface*>(GetIntf(0));
    ZInterface* b = static_cast<ZInterface*>(GetIntf(1));
    b->SendFile((GetDataDirectory() + "z2e1475b.zfw").c_str());
    char name[64];
    snprintf(name, sizeof name, "%s", a->GetDspType() == 0 ? "z2e1475aE86-60.zfw" : "z2e1475aE85-60-BR.zfw");
    a->SendFile((GetDataDirectory() + CheckFirmwareCountry(name)).c_str());
  }
  void RealignBuffer(void* data, int bytes, ZAlignMode mode) override { mBridge->RealignBuffer(data, bytes, mode); }

 private:
  Channel mChannels[kChannels];
  ZH100 mH100;
};

template <int Type>
ZDevice* MakeDevice(const ZDeviceKindArgs&) {
  return new Device(Type);
}

// One emulated board on node zpci9030 0 (serial 4711, bus 2, slot 5).
inline std::string BoardText(int type, const std::string& extra = "", int subtype = 1) {
  return "[board]\nnode = zpci9030 0\nchip = 9030\nbus = 2\nslot = 5\ntype = " + std::to_string(type) +
         "\nsubtype = " + std::to_string(subtype) +
         "\nserial = 4711\nchannels = 30 30\nregister = 0x30 0x10\ndsps = 1 1\n" + extra;
}

// Board file of an E1 board: R2 Digital on both links, general options
// first.
inline std::string R2BoardFile(const std::string& general = "") {
  return "[Geral]\n" + general +
         "[Link0]\nSinalizacao=R2 Digital\nHabilitaLinkComoRefer=true\nPrefixoCentralPublica=@\n"
         "[Link1]\nSinalizacao=R2 Digital\nHabilitaLinkComoRefer=false\nPrefixoCentralPublica=@\n";
}

// Writes the R2 board file of every E1 board (types 0, 7 and 16) in a
// board configuration that has none yet.
inline void WriteE1BoardFiles(const std::string& boards) {
  std::vector<std::pair<int, int>> found;  // type, serial
  std::istringstream in(boards);
  std::string line;
  while (std::getline(in, line)) {
    int value = 0;
    if (line == "[board]")
      found.push_back({-1, -1});
    else if (!found.empty() && sscanf(line.c_str(), "type = %i", &value) == 1)
      found.back().first = value;
    else if (!found.empty() && sscanf(line.c_str(), "serial = %i", &value) == 1)
      found.back().second = value;
  }
  for (const auto& b : found) {
    if (b.first != zdtE1 && b.first != zdtE1Hvx && b.first != zdtE1FXSHvx) continue;
    const std::string path = ConfigDir() + std::to_string(b.second) + ".zsw";
    if (!tarvo_test::FileExists(path)) tarvo_test::WriteFile(path, R2BoardFile());
  }
}

// Events seen by the application's callback.
struct Seen {
  int object, code, addInfo, device, objectInfo, kind, paramSize;
};
inline std::mutex& SeenMutex() {
  static std::mutex m;
  return m;
}
inline std::vector<Seen>& SeenEvents() {
  static std::vector<Seen> v;
  return v;
}
inline int Record(int object, Q9R_EVENT* e) {
  std::lock_guard<std::mutex> l(SeenMutex());
  SeenEvents().push_back({object, e->Code, e->AddInfo, e->DeviceId, e->ObjectInfo, e->ObjectKind, e->ParamSize});
  return 0;
}
// Waits (at most limitMs) until count events arrived.
inline std::vector<Seen> WaitEvents(size_t count, int limitMs = 10000) {
  for (int waited = 0; waited < limitMs; waited += 5) {
    {
      std::lock_guard<std::mutex> l(SeenMutex());
      if (SeenEvents().size() >= count) return SeenEvents();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard<std::mutex> l(SeenMutex());
  return SeenEvents();
}

inline int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The day's log folder of the root and the API log in it.
inline std::string DayFolder() { return ZMonitor::DayLogDirectory(); }
inline std::string ApiLog() {
  std::string dir;
  ZLogger::GetLogDirectory(dir);
  return tarvo_test::FileExists(dir + "q9r.log") ? tarvo_test::ReadFile(dir + "q9r.log") : std::string();
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallData();
    // As installed: the library is the reload's key, so the reload thread
    // stays for the whole run. The log manager exists before the start.
    tarvo_test::WriteFile(tarvo_test::RootPath("/usr/lib/libq9r.so"), "");
    ZLogger::GetConfig(zlsQ9R);
  }
  void TearDown() override {
    q9rStop();
    emu.reset();
  }
  // Serves the boards of text; the emulator's log goes to EmuLog().
  void Boards(const std::string& text) {
    WriteE1BoardFiles(text);
    const std::string config = tarvo_test::RootPath("/boards.conf");
    tarvo_test::WriteFile(config, text);
    emu.reset(new tarvo_test::Child({tarvo_test::BuildProgram("zboard-emu"), "--config", config, "--log", EmuLogPath()}));
    ASSERT_TRUE(emu->WaitForOutput("ready"));
  }
  static std::string EmuLogPath() { return tarvo_test::RootPath("/emu.log"); }
  static std::string EmuLog() {
    return tarvo_test::FileExists(EmuLogPath()) ? tarvo_test::ReadFile(EmuLogPath()) : std::string();
  }
  // Waits until the emulator's log holds text.
  static bool EmuLogHas(const std::string& text, int limitMs = 10000) {
    for (int waited = 0; waited < limitMs; waited += 10) {
      if (EmuLog().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static std::string Start() {
    const char* text = q9rStart(2, 1, 0);
    return text ? text : "";
  }

  std::unique_ptr<tarvo_test::Child> emu;
};

}  // namespace api_test
