// Test doubles and helpers for the board access tests: a device that
// holds a hardware descriptor, the built firmware directory installed in
// the test root, and an emulated board reached through the PCI bridge.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PciApi.h"
#include "TestSupport.h"
#include "DirectEmulator.h"
#include "ZBoardDevice.h"
#include "ZConfigReader.h"
#include "ZDriverPort.h"
#include "ZEmuConfig.h"
#include "ZEmuCore.h"
#include "ZException.h"
#include "ZInterface.h"
#include "ZPlxBridge.h"
#include "zva.h"

namespace board_test {

// The versioned data directory under the test root.
inline std::string DataDir() { return tarvo_test::SystemPath("/etc/tarvo/") + "2.1.0/"; }

// Copies the built images and descriptors into the test root.
inline void InstallData() { ASSERT_TRUE(tarvo_test::InstallFirmware(tarvo_test::BuildDataDir())) << tarvo_test::BuildDataDir(); }

inline std::vector<std::string> DataFiles(const std::string& suffix) {
  std::vector<std::string> out;
  DIR* d = opendir(tarvo_test::BuildDataDir().c_str());
  while (d && true) {
    dirent* e = readdir(d);
    if (!e) break;
    std::string name = e->d_name;
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(name);
  }
  if (d) closedir(d);
  return out;
}

inline void UseZva() {
  ZVpdFunctions f = {zva2GetInternalSize, zva2GetDiffExtraSize, zva2GetSerial, zva2GetBoardType};
  ZPlxBridge::SetVpdFunctions(f);
}

// The device stand-in: descriptor, board object, access mutex, warnings.
class TestDevice : public ZBoardDevice {
 public:
  TestDevice(int index, ZBridge* bridge, void* object, const std::string& descriptor)
      : mIndex(index), mBridge(bridge), mObject(object), mMutex(tarvo_test::CreateLocalMutex()) {
    mDescriptor.LoadFile(descriptor.c_str(), false);
  }
  ~TestDevice() override { tarvo_test::DeleteLocalMutex(mMutex); }
  void* GetDeviceObject() override { return mObject; }
  ZBridge* GetBridge() override { return mBridge; }
  int GetDescriptorHex(const char* key) override {
    try {
      return mDescriptor.GetHexadecimal(key);
    } catch (ZBaseException* e) {
      std::string text = e->GetMessage() ? e->GetMessage() : "";
      delete e;
      throw new ZException(mIndex, 6, text.c_str());
    }
  }
  void* GetAccessMutex() override { return mMutex; }
  int GetDeviceIndex() override { return mIndex; }
  std::string GetDataDirectory() override { return DataDir(); }
  void Warning(int, const char* text) override { warnings.push_back(text); }

  std::vector<std::string> warnings;

 private:
  int mIndex;
  ZBridge* mBridge;
  void* mObject;
  void* mMutex;
  ZConfigReader mDescriptor;
};


inline std::string BoardText(const std::string& node, const std::string& chip, const std::string& extra = "") {
  return "[board]\nnode = " + node + "\nchip = " + chip + "\nbus = 2\nslot = 5\ntype = 0\nsubtype = 1\n" +
         "serial = 4711\nchannels = 30 30\nregister = 0x30 0x10\n" + extra;
}

// One board of the bridge with its device and two DSP interfaces.
class Board {
 public:
  explicit Board(ZPlxBridge* bridge, int entry = 0, const std::string& descriptor = "z2e1475.dat") {
    ZListNode* n = bridge->Boards().Get(entry);
    EXPECT_NE(n, nullptr);
    if (!n) return;
    ZBoardEntry* e = static_cast<ZBoardEntry*>(n->Data);
    e->Claimed = 1;
    object.reset(static_cast<PLX_DEVICE_OBJECT*>(e->DeviceObject));
    device.reset(new TestDevice(entry, bridge, object.get(), DataDir() + descriptor));
    bridge->InitializeDevice(device.get());
    bridge->Reset(object.get(), false);
    for (int i = 0; i < 2; ++i) {
      intf[i].SetDevice(i, device.get());
      intf[i].SetBridge(bridge, bridge->CreateContext(device.get(), i));
    }
  }
  std::unique_ptr<PLX_DEVICE_OBJECT> object;
  std::unique_ptr<TestDevice> device;
  ZInterface intf[2];
};

// The text and code of the ZException fn throws, or "" when none.
template <class Fn>
std::string Failure(Fn fn, int* code = nullptr, int* device = nullptr, int* interface = nullptr) {
  try {
    fn();
  } catch (ZException* e) {
    std::string text = e->GetMessage() ? e->GetMessage() : "";
    if (code) *code = e->GetCode();
    if (device) *device = e->GetDevice();
    if (interface) *interface = e->GetInterface();
    delete e;
    return text;
  }
  return "";
}

}  // namespace board_test
