// USB GSM boards emulated in process behind their socket, reached through
// the libusb stand-in (selected by the test's library path), and a type-14
// test device started on the USB bridge the way discovery starts one.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "CoreFixture.h"
#include "Q9RGlobals.h"
#include "ZATBridge.h"
#include "ZATInterface.h"
#include "ZDeviceKinds.h"
#include "ZDeviceList.h"
#include "ZEmuUsbServer.h"
#include "ZEmuUsbWire.h"
#include "ZPlxBridge.h"
#include "ZHostSystem.h"

namespace usb_test {

using namespace core_test;

// A [usb] section.
inline std::string UsbBoard(int serial, const std::string& program, const std::string& extra = "") {
  return "[usb]\nserial = " + std::to_string(serial) + "\nprogram = " + program + "\n" + extra;
}

// The emulated boards and their socket, with the emulator's log.
class UsbBoards {
 public:
  // The EXPECT checks don't stop the constructor: after a bad configuration or a failed server
  // start the test goes on and is only marked failed.
  explicit UsbBoards(const std::string& text) {
    zemu::Config config;
    std::string error;
    EXPECT_TRUE(zemu::ParseConfig(text, &config, &error)) << error;
    mCore.reset(new zemu::UsbCore(config.usb));
    // Installed before the server starts, so lines from the first connection are kept too. The
    // mutex is needed because Lines() may read the log while the emulator adds to it.
    mCore->SetLog([this](const std::string& line) {
      std::lock_guard<std::mutex> l(mLogMutex);
      mLog.push_back(line);
    });
    mServer.reset(new zemu::UsbServer(mCore.get()));
    EXPECT_TRUE(mServer->Start(&error)) << error;
  }
  // Members are destroyed in reverse order, the log and its mutex before the server and the core.
  // The server must stop first, or a late log line would reach a destroyed vector.
  ~UsbBoards() { mServer->Stop(); }
  std::string Command(const std::string& line) { return mCore->Command(line); }
  std::vector<std::string> Lines(const std::string& part) {
    std::lock_guard<std::mutex> l(mLogMutex);
    std::vector<std::string> out;
    for (const std::string& line : mLog)
      if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
  }
  // Counter of "counters BOARD" (frames, commands, audio, blocks).
  int Counter(int board, const std::string& name) {
    const std::string answer = Command("counters usb" + std::to_string(board));
    // The spaces around the name keep it from matching part of a longer word. In " frames 12", at
    // is the first space, and 6 + 2 characters further atoi reads 12. A name that isn't in the
    // answer gives -1.
    const size_t at = answer.find(" " + name + " ");
    return at == std::string::npos ? -1 : atoi(answer.c_str() + at + name.size() + 2);
  }

 private:
  std::unique_ptr<zemu::UsbCore> mCore;
  std::unique_ptr<zemu::UsbServer> mServer;
  std::mutex mLogMutex;
  std::vector<std::string> mLog;
};

// A control line sent over the socket (boards served by another process).
inline std::string SocketCommand(const std::string& line) {
  const std::string path = ZHostSystem::SystemPath(zemu::kUsbSocketPath);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // SOCK_SEQPACKET keeps message boundaries, so one send carries the whole request and one recv
  // the whole answer, with no loop to join pieces.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return "error no socket";
  }
  zemu::usbwire::Request r;
  r.op = zemu::usbwire::kCommand;
  r.data.assign(line.begin(), line.end());
  std::vector<uint8_t> msg = zemu::usbwire::EncodeRequest(r);
  std::vector<uint8_t> in(4096);
  std::string answer = "error no answer";
  if (send(fd, msg.data(), msg.size(), 0) == static_cast<ssize_t>(msg.size())) {
    ssize_t n = recv(fd, in.data(), in.size(), 0);
    // The text follows a 4-byte head. A reply of exactly 4 bytes gives an empty string; a shorter
    // one, or a failed recv, leaves "error no answer".
    if (n >= 4) answer.assign(in.begin() + 4, in.begin() + n);
  }
  close(fd);
  return answer;
}

// The test USB GSM device: one USB interface (descriptor "zgsmusb.dat"),
// four channels, firmware "zgsmusb.zfw".
class UsbDevice : public ZDevice {
 public:
  static const int kChannels = 4;

  UsbDevice() {
    SetDeviceType(zdtGSMUSB);
    mChannelCount = kChannels;
    mIntfCount = 1;
    mSignalingDsp = 0;
    mAudioDsp = 0;
    for (int i = 0; i < kChannels; ++i) channels[i].Initialize(this, i);
  }
  // What discovery does for a board entry.
  void Attach(ZBridge* bridge, ZBoardEntry* entry, int index) {
    // Marks the entry as taken; discovery leaves it at 0.
    entry->Claimed = 1;
    mDeviceIndex = static_cast<uint8_t>(index);
    mBoardContext = entry->DeviceObject;
    mBus = entry->Bus;
    mSlot = entry->Slot;
    ZVPD_Device_Type layout;
    int size = 0;
    mIdImage = bridge->StartDeviceVPD(&layout, entry->DeviceObject, &size);
    mIdLayout = layout;
  }
  // 193 is 0xC1, the first byte of the "C17F" events the tests inject.
  void InitializeCallbacks() override { InitEvtDef(193, ZDevice::EvtInvalidCommand); }
  const char* GetDeviceFileName() override { return "zgsmusb.dat"; }
  void ConfigCommon(ZConfigReader*) override {}
  void InitializeChannels() override {}
  ZChannel* GetChannel(int index) override { return index >= 0 && index < kChannels ? &channels[index] : nullptr; }
  void LedEvent() override {}
  void TimerEvent() override { ++timers; }
  void UpdateAudioBuffer() override { ++audio; }
  bool SelfClocked() override { return true; }
  void SendFirmware() override {
    // Counted before the file is sent, so an upload that throws counts as well.
    ++uploads;
    Intf()->SendFile((GetDataDirectory() + firmware).c_str());
  }
  void StartOperation() override {
    if (IsUnavailable()) {
      KillDeviceNotify();
      return;
    }
    // Both flags are set before communication starts, so whatever it sets going already finds the
    // device started and operating.
    mStarted.store(true);
    mOperating.store(true);
    GetIntf(0)->StartCommunication();
  }
  void KillDeviceNotify() override {
    // The count goes up before any event is queued: a test that sees kills == 1 must still wait
    // for the events. The device event, code 51, is queued after those of the channels.
    ++kills;
    for (int i = 0; i < kChannels; ++i)
      if (Q9R_EVENT* e = channels[i].OnFail(nullptr)) PutEvent(i, e);
    Q9R_EVENT* e = MakeEvent(51, 0, 0);
    e->ObjectKind = zeokDevice;
    PutEvent(-1, e);
  }
  void RealignBuffer(void*, int, ZAlignMode) override {}
  int ProcessEvent(int dsp, uint8_t* message, int mode, int left) override {
    if (mode == zdmDispatch) {
      // The lock covers only the recording. It is released before the throw and before the base
      // class handles the message, so Dispatched() can't be held up by either.
      std::lock_guard<std::mutex> l(mMutex);
      dispatched.push_back(message[0]);
    }
    // Thrown by pointer, as the catch clauses in the tests expect; the catcher deletes it.
    if (throwOnEvent && mode == zdmDispatch) throw new ZException(mDeviceIndex, 0, 1, "test event failure");
    return ZDevice::ProcessEvent(dsp, message, mode, left);
  }
  std::vector<int> Dispatched() {
    std::lock_guard<std::mutex> l(mMutex);
    return dispatched;
  }
  ZATInterface* Intf() { return static_cast<ZATInterface*>(GetIntf(0)); }

  TestChannel channels[kChannels];
  // Atomic because the tests poll these counters while the device is running.
  std::atomic<int> timers{0}, audio{0}, uploads{0}, kills{0};
  std::atomic<bool> throwOnEvent{false};
  // A plain string read by SendFirmware, so it must be set before the device is started, as
  // UsbTest::Start does.
  std::string firmware = "zgsmusb.zfw";

 private:
  std::mutex mMutex;
  std::vector<int> dispatched;
};

inline ZDevice* MakeUsbDevice(const ZDeviceKindArgs&) { return new UsbDevice(); }

// Waits until cond holds (at most limitMs).
inline bool WaitFor(const std::function<bool()>& cond, int limitMs = 20000) {
  // Time is counted in sleeps, not by a clock: the default limit allows 2000 rounds of 10 ms, and
  // the time cond itself takes comes on top.
  for (int waited = 0; waited < limitMs; waited += 10) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

class UsbTest : public ::testing::Test {
 protected:
  // fast: shortened discovery and search waits.
  void SetUp() override {
    InstallData();
    ZHostSystem::MakeDirectory(ZHostSystem::SystemPath("/etc/tarvo/config").c_str());
    tarvo_test::WriteFile(ZHostSystem::SystemPath("/etc/tarvo/config/zlog.cfg"), "[Q9R]\nValue=true\n");
    ZVpdFunctions f = {zva2GetInternalSize, zva2GetDiffExtraSize, zva2GetSerial, zva2GetBoardType};
    ZPlxBridge::SetVpdFunctions(f);
    Q9R::ResetState();
    ProtocolDefsManager = new ZProtocolDefsManager();
    Monitor = new ZMonitor();
    Monitor->SetEventCallback(Collect);
    // Throws away events left from an earlier test, so they aren't taken for this one's.
    TakeEvents();
    ZDeviceKinds::Register(1, zdtGSMUSB, MakeUsbDevice);
    if (fast) {
      // These waits are static, so they outlive a test. Writing them in each fast SetUp also
      // undoes a value a test chose, such as the SettleMs of an hour.
      ZATBridge::SettleMs = 50;
      ZATBridge::PollMs = 50;
      ZATBridge::FinalMs = 400;
      ZATBridge::RescanMs = 400;
      ZATBridge::RescanRounds = 3;
    }
  }
  void TearDown() override {
    // The list goes first, while the bridge, the boards and the monitor its devices work with
    // still exist.
    if (list) Shutdown();
    bridge.reset();
    boards.reset();
    delete Monitor;
    Monitor = nullptr;
    delete ProtocolDefsManager;
    ProtocolDefsManager = nullptr;
    ZDeviceKinds::Unregister(1, zdtGSMUSB);
    Q9R::ResetState();
  }
  void Build(const std::string& text) {
    if (list) Shutdown();
    bridge.reset();
    boards.reset();  // its socket goes before the next one is made
    boards.reset(new UsbBoards(text));
    Scan();
  }
  void Scan() {
    // Usable without Build when another process serves the boards, or when there are none. It
    // overwrites list without deleting it, so call it only while list is null.
    bridge.reset(new ZATBridge());
    bridge->StartInitialization();
    list = new ZDeviceList(bridge->GetFoundCount());
    Q9R::DeviceList = list;
  }
  ZBoardEntry* Entry(int i) { return static_cast<ZBoardEntry*>(bridge->Boards().Get(i)->Data); }
  // Creates the device of board entry i through the registry, adds it and
  // starts it with the device list's sequence.
  UsbDevice* Start(int i, const std::string& firmware = "zgsmusb.zfw") {
    UsbDevice* d = Create(i);
    d->firmware = firmware;
    // Added before the start, so a device whose start throws is already in the list and is not
    // left to the caller.
    list->Add(d);
    list->StartDevice(d, bridge.get());
    return d;
  }
  UsbDevice* Create(int i) {
    ZDeviceFactory factory = ZDeviceKinds::Find(1, zdtGSMUSB);
    ZDeviceKindArgs args = {1, zdtGSMUSB, 0, 0, nullptr, 0, zvpdUsb};
    UsbDevice* d = static_cast<UsbDevice*>(factory(args));
    // The index is the count before the device is added, which is the place it gets if the caller
    // adds it next. Create itself neither adds nor starts it.
    d->Attach(bridge.get(), Entry(i), list->Count());
    return d;
  }
  void Shutdown() {
    // The stop is announced through Finished and the monitor, and the global pointer is cleared,
    // before the list is deleted; nothing can then pick up the dying list through Q9R::DeviceList.
    Q9R::Finished.store(true);
    if (Monitor) Monitor->SetStopping();
    Q9R::DeviceList = nullptr;
    delete list;
    list = nullptr;
  }

  // Read once in SetUp, so a derived fixture must change it before calling UsbTest::SetUp.
  bool fast = true;
  std::unique_ptr<UsbBoards> boards;
  std::unique_ptr<ZATBridge> bridge;
  // Owned by the fixture and deleted in Shutdown; null means there is nothing to shut down.
  ZDeviceList* list = nullptr;
};

}  // namespace usb_test
