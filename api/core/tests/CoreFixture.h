// Test doubles of the device core: an E1-like device with two interfaces
// and R2-like channels over an in-process emulated board, the hub, and
// helpers to drive exchanges by hand and read the API log.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "PciApi.h"
#include "TestSupport.h"
#include "DirectEmulator.h"
#include "ZChannel.h"
#include "ZDevice.h"
#include "ZDriverPort.h"
#include "ZEmuConfig.h"
#include "ZEmuCore.h"
#include "ZException.h"
#include "ZSystemTime.h"
#include "ZInterface.h"
#include "ZMonitor.h"
#include "ZPlxBridge.h"
#include "ZProtocolDefs.h"
#include "zva.h"

namespace core_test {

inline std::string DataDir() { return tarvo_test::SystemPath("/etc/tarvo/") + "2.1.0/"; }

// A failed assertion marks the test as failed but returns from this function only, not from its
// caller.
inline void InstallData() { ASSERT_TRUE(tarvo_test::InstallFirmware(tarvo_test::BuildDataDir())) << tarvo_test::BuildDataDir(); }

// The API log of the test root (in the folder of the day).
inline std::string ApiLog() {
  ZSystemTime t;
  tarvo_test::GetTime(&t);
  char day[16];
  snprintf(day, sizeof day, "%04d.%02d.%02d", t.Year, t.Month, t.Day);
  std::string path = tarvo_test::RootPath("/var/log/tarvo2.1/") + day + "/q9r.log";
  // A log that has not been written yet reads as empty text, so counting a phrase in it gives 0
  // instead of an error.
  return tarvo_test::FileExists(path) ? tarvo_test::ReadFile(path) : std::string();
}
// The call-control log of this process, a dated file: the day's folder
// inside the log directory.
inline std::string CallControlLog() {
  std::string dir;
  ZLogger::GetLogDirectory(dir);
  ZSystemTime t;
  tarvo_test::GetTime(&t);
  char day[16];
  snprintf(day, sizeof day, "%04d.%02d.%02d/", t.Year, t.Month, t.Day);
  const std::string path = dir + day + "call_control.log";
  return tarvo_test::FileExists(path) ? tarvo_test::ReadFile(path) : std::string();
}
// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa".
inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}


// The extra text follows the last key directly, so it continues the [board] section unless it
// opens one of its own.
inline std::string BoardText(const std::string& extra = "") {
  return "[board]\nnode = zpci9030 0\nchip = 9030\nbus = 2\nslot = 5\ntype = 0\nsubtype = 1\n"
         "serial = 4711\nchannels = 30 30\nregister = 0x30 0x10\ndsps = 1 1\npreloaded = 1\n" +
         extra;
}

// A channel with R2-like seize messages (13 bytes: code 1, channel + 1,
// the parameter bytes).
class TestChannel : public ZChannel {
 public:
  int signaling = zsigR2Digital;
  // Needs 11 readable bytes in params and room for 13 in message: 2 header bytes plus the 11
  // copied. The channel goes out counted from 1, so index 0 is sent as 1.
  uint8_t BuildSeize(const uint8_t* params, uint8_t* message) override {
    message[0] = 0x01;
    message[1] = static_cast<uint8_t>(mIndex + 1);
    memcpy(message + 2, params, 11);
    return 13;
  }
  ZLogger* GetLogger() override { return GenericCCLogger(); }
  int GetSignaling() override { return signaling; }
  int GetAutoEnableFeatures() override { return 0; }
  int GetAudioStatus() override { return zmtSilence; }
  int Connect() override { return zsSuccess; }
  // Places no call; it only checks that the first parameter is present, which lets tests reach
  // both outcomes.
  int MakeCall(ZMakeCallParams* p) override { return p->GetValue(0) ? zsSuccess : zsInvalidParams; }
  int Disconnect() override { return zsSuccess; }
  Q9R_EVENT* OnSeizure(uint8_t*) override { return nullptr; }
  Q9R_EVENT* OnToneDetected(uint8_t*) override { return nullptr; }
  Q9R_EVENT* OnPulseDetected(uint8_t*) override { return nullptr; }
  bool IsCallProgressDependent(int) override { return false; }
};

// Two interfaces (signalling DSP A, audio DSP B), the type-0 tables, and
// the lowering of DSP A's channel byte of channel messages.
class TestDevice : public ZDevice {
 public:
  static const int kChannels = 60;

  TestDevice(ZBridge* bridge, const std::string& descriptor, int type = zdtE1) {
    mBridge = bridge;
    mDeviceIndex = 0;
    snprintf(mName, sizeof mName, "%s", "4711");
    SetDeviceType(type);
    mDescriptor->LoadFile(descriptor.c_str(), false);
    mChannelCount = kChannels;
    mSignalingDsp = 0;
    mAudioDsp = 1;
    mIntfStatusSize = mDescriptor->GetHexDef("MaxIntfStatusSize", 0);
    // A descriptor without the size key gives 0; one byte is still allocated, and the buffer
    // starts zeroed.
    mIntfStatus.reset(new uint8_t[mIntfStatusSize > 0 ? mIntfStatusSize : 1]());
    mAccessMutex = tarvo_test::CreateLocalMutex();
    for (int i = 0; i < kChannels; ++i) channels[i].Initialize(this, i);
    // Inside a constructor this virtual call resolves to this class's own version, which is the
    // one that registers the handlers below.
    InitializeCallbacks();
  }
  ~TestDevice() override {
    // Runs while the channels, the board object and the access mutex still exist, because members
    // are destroyed only after the destructor's body.
    ReleaseObjects();
    tarvo_test::DeleteLocalMutex(mAccessMutex);
  }
  // Claims the bridge's first board and sets up both interfaces.
  void Attach() {
    // Requires that the bridge has already found a board, which Build asserts before it calls
    // Attach.
    ZBoardEntry* e = static_cast<ZBoardEntry*>(mBridge->Boards().Get(0)->Data);
    e->Claimed = 1;
    mObject.reset(static_cast<PLX_DEVICE_OBJECT*>(e->DeviceObject));  // the claimant owns it
    // This is a plain pointer to the object that mObject owns, so it is valid only as long as
    // mObject holds it.
    mBoardContext = e->DeviceObject;
    mBridge->InitializeDevice(this);
    mBridge->Reset(mBoardContext, false);
    ZBaseInterface** intf = new ZBaseInterface*[2];
    for (int i = 0; i < 2; ++i) {
      ZInterface* z = new ZInterface();
      z->SetDevice(i, this);
      z->SetIntfType(i == 0 ? 0 : -1, i == 0 ? -1 : 1);
      intf[i] = z;
    }
    // The interfaces have to be handed over before the next loop, because Intf looks them up
    // through the device.
    SetInterfaces(intf, 2);
    for (int i = 0; i < 2; ++i) Intf(i)->SetBridge(mBridge, mBridge->CreateContext(this, i));
    // The firmware test leaves a ready, empty event block.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(Intf(i)->CheckDSPState());
  }
  void Start() {
    mStarted.store(true);
    StartOperation();
  }
  ZInterface* Intf(int i) { return static_cast<ZInterface*>(GetIntf(i)); }

  void InitializeCallbacks() override {
    InitCmdDef(1, ZChannel::CmdSeize);
    InitCmdDef(2, ZChannel::CmdSyncSeize);
    InitCmdDef(4, ZChannel::CmdDialDtmf);
    InitCmdDef(5, ZChannel::CmdDisconnect);
    InitCmdDef(10, ZChannel::CmdSetForwardChannel);
    InitCmdDef(13, ZChannel::CmdMakeCall);
    InitCmdDef(209, ZChannel::CmdSendDtmf);
    for (int code : {130, 166, 167, 170, 171, 172}) InitEvtDef(code, ZChannel::EvtSeizeResult);
    InitEvtDef(134, ZChannel::EvtSeizureStart);
    InitEvtDef(131, ZChannel::EvtConnect);
    InitEvtDef(169, ZChannel::EvtDisconnect);
    InitEvtDef(160, ZChannel::EvtRelease);
    InitEvtDef(197, ZChannel::EvtDtmfSendFinish);
    InitEvtDef(168, ZChannel::EvtFirmwareMapped);
    InitEvtDef(193, ZDevice::EvtInvalidCommand);
    InitEvtDef(213, ZDevice::EvtStatusEcho);
  }
  const char* GetDeviceFileName() override { return "z2e1475.dat"; }
  void ConfigCommon(ZConfigReader*) override {}
  void InitializeChannels() override {}
  // An index outside 0 to 59 gives null, so callers have to check the result.
  ZChannel* GetChannel(int index) override { return index >= 0 && index < kChannels ? &channels[index] : nullptr; }
  void LedEvent() override {}
  void SendFirmware() override {}
  void RealignBuffer(void* data, int bytes, ZAlignMode mode) override { mBridge->RealignBuffer(data, bytes, mode); }
  int GetLinkCount() override { return 2; }
  int ProcessEvent(int dsp, uint8_t* message, int mode, int left) override {
    Q9R_CMD_DEF* def = GetEvtDef(message[0]);
    // The board counts channels from 1 and the core from 0, the reverse of what BuildSeize does: a
    // channel byte of 1 becomes 0. The byte is changed in place, so a message must pass through
    // here just once. The check on left keeps a message cut off after its code from being written
    // past its end.
    if (dsp == mSignalingDsp && def && def->Scope == zcdChannel && left > 1) --message[1];
    return ZDevice::ProcessEvent(dsp, message, mode, left);
  }
  void SetUnavailable(bool on) { mUnavailable.store(on); }

  TestChannel channels[kChannels];

 private:
  std::unique_ptr<PLX_DEVICE_OBJECT> mObject;
};

// Events the application callback received.
struct Received {
  int object, code, addInfo, kind, device;
};
// As a local static of an inline function there is one mutex per program, even when several test
// files include this header. The same holds for the event list below.
inline std::mutex& ReceivedMutex() {
  static std::mutex m;
  return m;
}
inline std::vector<Received>& ReceivedEvents() {
  static std::vector<Received> v;
  return v;
}
inline int Collect(int object, Q9R_EVENT* e) {
  std::lock_guard<std::mutex> l(ReceivedMutex());
  // Copies the plain fields, so nothing refers to the event after the callback returns.
  ReceivedEvents().push_back({object, e->Code, e->AddInfo, e->ObjectKind, e->DeviceId});
  return 0;
}
inline std::vector<Received> TakeEvents() {
  std::lock_guard<std::mutex> l(ReceivedMutex());
  std::vector<Received> out;
  // The swap takes the events and empties the shared list under one lock, so an event arriving
  // meanwhile lands in the next batch instead of being lost.
  out.swap(ReceivedEvents());
  return out;
}

// Hub, tables, emulated board, bridge and device.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(BoardText(), "z2e1475.dat"); }
  // Each step uses the one before it: the emulated board must exist before the bridge searches for
  // boards, and the device keeps a plain pointer to the bridge. With attach false the device is
  // built but neither attached nor started, which leaves those steps to the test.
  void Build(const std::string& board, const std::string& descriptor, bool attach = true) {
    InstallData();
    tarvo_test::MakeDirectory(tarvo_test::SystemPath("/etc/tarvo/config").c_str());
    tarvo_test::WriteFile(tarvo_test::SystemPath("/etc/tarvo/config/zlog.cfg"), "[Q9R]\nValue=true\n");
    ZVpdFunctions f = {zva2GetInternalSize, zva2GetDiffExtraSize, zva2GetSerial, zva2GetBoardType};
    ZPlxBridge::SetVpdFunctions(f);
    if (!ProtocolDefsManager) ProtocolDefsManager = new ZProtocolDefsManager();
    if (!Monitor) Monitor = new ZMonitor();
    Monitor->SetEventCallback(Collect);
    emu.reset(new DirectEmulator(board));
    bridge.reset(new ZPlxBridge());
    bridge->StartInitialization();
    ASSERT_EQ(1, bridge->GetFoundCount());
    device.reset(new TestDevice(bridge.get(), DataDir() + descriptor));
    if (attach) {
      device->Attach();
      device->Start();
    }
  }
  void TearDown() override {
    // Taken down in the reverse order of Build, since the device still holds the bridge and the
    // bridge works on the emulated board. The hub and the tables go last.
    device.reset();
    bridge.reset();
    emu.reset();
    delete Monitor;
    Monitor = nullptr;
    delete ProtocolDefsManager;
    ProtocolDefsManager = nullptr;
    // The event list is static and outlives the fixture, so leftovers are dropped here to keep
    // them out of the next test.
    TakeEvents();
  }
  int Exchange(int dsp) {
    ZInterface* i = device->Intf(dsp);
    // Update runs under the interface's access lock, which the test takes itself because it drives
    // the exchange by hand.
    i->LockAccess();
    int r = i->Update();
    i->UnlockAccess();
    return r;
  }
  // Exchanges on both DSPs, then the dispatch passes.
  void Pump(int times = 1) {
    for (int t = 0; t < times; ++t) {
      Exchange(0);
      Exchange(1);
    }
    // Dispatch runs once after all the exchanges, so with times = 3 the events of three rounds are
    // delivered together, those of interface 0 before those of interface 1.
    device->Intf(0)->DispatchEvents();
    device->Intf(1)->DispatchEvents();
  }
  int Send(int object, int code, void* params = nullptr) {
    // The command lives on the stack and params is passed on as a plain pointer, so both are valid
    // only during this call.
    Q9R_COMMAND c = {object, code, params};
    return device->SendCommand(&c);
  }
  int Raw(int dsp, std::vector<uint8_t> bytes) {
    // The length travels as one byte, so a raw message can have at most 255 bytes.
    return device->SendRawCommand(static_cast<unsigned char>(dsp), bytes.data(), static_cast<unsigned char>(bytes.size()));
  }

  // Members are destroyed in reverse order of declaration, so device, bridge and emulator would go
  // in the same order as in TearDown.
  std::unique_ptr<DirectEmulator> emu;
  std::unique_ptr<ZPlxBridge> bridge;
  std::unique_ptr<TestDevice> device;
};

}  // namespace core_test
