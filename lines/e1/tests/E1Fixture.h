// An E1 device without a board: every raw message it queues is captured,
// the hub and the device list are real, and the board file and zsystem.cfg
// are written per test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Q9RConfigReader.h"
#include "Q9RGlobals.h"
#include "TimerManager.h"
#include "TestSupport.h"
#include "ZDeviceList.h"
#include "ZE1Device.h"
#include "ZException.h"
#include "ZSystemTime.h"
#include "ZLinkMonitor.h"
#include "ZMonitor.h"
#include "ZProtocolDefs.h"

namespace e1_test {

struct Sent {
  int dsp;
  std::vector<uint8_t> bytes;
};

// Puts no space at either end, and gives an empty string for an empty vector.
inline std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Room for the longest piece: a space, two digits and the terminating zero.
  char b[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    snprintf(b, sizeof b, "%s%02X", i ? " " : "", bytes[i]);
    out += b;
  }
  return out;
}

// "22 00 00 04" -> bytes; "*N" repeats the previous byte N - 1 more times.
inline std::string Bytes(const std::string& text) {
  // The values are collected first and formatted at the end, so the result is text, equal to what
  // Hex makes of a captured message. A "*N" needs a byte before it, since it copies the last one.
  std::vector<uint8_t> out;
  size_t p = 0;
  while (p < text.size()) {
    if (text[p] == ' ') {
      ++p;
      continue;
    }
    if (text[p] == '*') {
      size_t end;
      // stoi stops at the first character that is not a digit and sets end to the number of
      // characters read. In "00*18 5D" end is 2, so p moves 3 places, past the star and the
      // digits, and 17 copies join the 00 already there.
      int n = std::stoi(text.substr(p + 1), &end);
      for (int i = 1; i < n; ++i) out.push_back(out.back());
      p += 1 + end;
      continue;
    }
    // Every byte has to be written with two digits, as p moves on by two.
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(p, 2), nullptr, 16)));
    p += 2;
  }
  return Hex(out);
}

// Messages pass through the real ZE1Device code and are then recorded under mMutex, because timers
// send from another thread while a test reads.
class TestE1Device : public ZE1Device {
 public:
  TestE1Device(int index, int type, int links, int serial, int model = 0) {
    mDeviceIndex = static_cast<uint8_t>(index);
    SetDeviceType(type);
    mDeviceModel = model;
    mLinkCount = links;
    mChannelCount = links * kLinkChannels;
    // The serial number as text, the same text that BoardFile puts in the file name.
    snprintf(mName, sizeof mName, "%d", serial);
    mFirmwareRunning = false;  // uploaded in this start
    mStarted.store(true);
    // A virtual call in a constructor runs this class's version, so an override in a derived class
    // is not used here.
    InitializeCallbacks();
  }
  // The E1 device's own handlers.
  void InitializeCallbacks() override {
    InitCmdDef(147, ZE1Device::CmdSetupH100);
    InitCmdDef(241, ZE1Device::CmdResetLink);
    InitCmdDef(242, ZE1Device::CmdClearLinkErrorCounter);
    InitEvtDef(212, ZE1Device::EvtErrorCounters);
    InitEvtDef(227, ZE1Device::EvtHardwareFail);
    InitEvtDef(228, ZE1Device::EvtReferenceFail);
    InitEvtDef(231, ZE1Device::EvtLinkActivateInd);
    InitEvtDef(232, ZE1Device::EvtLinkDeactivateInd);
  }
  const char* GetDeviceFileName() override { return "z2e1475.dat"; }
  void GetStreamMapping(int* first, int* last) override {
    *first = 0;
    *last = mChannelCount - 1;
  }
  const char* GetDspBFileName() override { return "z2e1475b.zfw"; }
  int SendRawCommand(unsigned char dsp, const void* data, unsigned char size) override {
    // The base class runs first and outside the lock. Its zsNotAvailable goes back to the caller
    // and nothing is recorded; every other result becomes zsSuccess, as there is no board to take
    // the message.
    const int result = ZE1Device::SendRawCommand(dsp, data, size);
    if (result != zsNotAvailable) {
      std::lock_guard<std::mutex> l(mMutex);
      const uint8_t* p = static_cast<const uint8_t*>(data);
      mSent.push_back({dsp, std::vector<uint8_t>(p, p + size)});
    }
    return result == zsNotAvailable ? result : zsSuccess;
  }
  // DSPs found running, start configuration not done.
  void SetWarmStart() {
    // Reverses the state set by the constructor, so it has to be called before the configuration
    // is sent.
    mFirmwareRunning = true;
    mStarted.store(false);
  }
  void SetStarted() { mStarted.store(true); }
  void SetStatusArea(const std::vector<uint8_t>& bytes) {
    mIntfStatus.reset(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), mIntfStatus.get());
    mIntfStatusSize = static_cast<int>(bytes.size());
  }
  void SetEcho(int config) { mEchoConfig = config; }
  int EchoConfig() const { return mEchoConfig; }
  void SetVoIP(int first, int count) {
    mVoIPCapable = true;
    mFirstVoIPChannel = first;
    mVoIPChannelCount = count;
    // Replaces the count derived from the links: first 60 and count 30 give 90 channels.
    mChannelCount = first + count;
  }
  void SetEchoLocation(int location) { mEchoLocation = location; }
  void SetResources(int r) { mEnabledResources = r; }
  // Messages sent so far, as hex; cleared.
  std::vector<std::string> Take() {
    // The DSP number is dropped here, while TakeSent keeps it. Both empty the record, so a message
    // is returned only once.
    std::lock_guard<std::mutex> l(mMutex);
    std::vector<std::string> out;
    for (const Sent& s : mSent) out.push_back(Hex(s.bytes));
    mSent.clear();
    return out;
  }
  std::vector<Sent> TakeSent() {
    std::lock_guard<std::mutex> l(mMutex);
    std::vector<Sent> out;
    out.swap(mSent);
    return out;
  }
  // Waits for a message starting with code (at most ms).
  bool WaitFor(uint8_t code, int ms = 3000) {
    // Polls every 5 ms and leaves the messages in place for a later Take. The inner block releases
    // the lock before the sleep; otherwise the sending thread would be held up.
    for (int waited = 0; waited < ms; waited += 5) {
      {
        std::lock_guard<std::mutex> l(mMutex);
        for (const Sent& s : mSent)
          if (!s.bytes.empty() && s.bytes[0] == code) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  using ZE1Device::ConfigureLinks;

 private:
  std::mutex mMutex;
  std::vector<Sent> mSent;
};

// Events delivered by a device, with the log of the day.
struct Delivered {
  int object, code, addInfo, objectInfo, kind;
};

class E1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvo_test::MakeDirectory(tarvo_test::SystemPath("/etc/tarvo/config").c_str());
    tarvo_test::WriteFile(tarvo_test::SystemPath("/etc/tarvo/config/zlog.cfg"), "[Q9R]\nValue=true\n");
    Q9R::ResetState();
    ProtocolDefsManager = new ZProtocolDefsManager();
    Monitor = new ZMonitor();
    // Static members outlive a test, so they are reset here. There is no device list yet: a test
    // has to call System before Add.
    ZE1Config::CTbusActive = false;
    ZE1Config::MasterDevId = -1;
  }
  // Timers armed before now (the CRC4 messages, 20 ms) fire before one
  // armed for later: waits for such a timer so none is left pending.
  static void DrainTimers() {
    // Static, so that a callback arriving after the wait has ended still writes to a live object.
    // The wait lasts about 10 s at most (2000 times 5 ms) and is skipped if the timer does not
    // start.
    static std::atomic<bool> fired;
    fired.store(false);
    if (TimerManager::instance()->startTimer(30, &fired, [](void* f) { static_cast<std::atomic<bool>*>(f)->store(true); }))
      for (int i = 0; i < 2000 && !fired.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void TearDown() override {
    // Comes first so that no timer is pending when the list goes. The global pointer is cleared
    // before the delete, so it does not point to a freed list.
    DrainTimers();
    if (Monitor) Monitor->SetStopping();
    Q9R::DeviceList = nullptr;
    delete list;
    list = nullptr;
    delete Monitor;
    Monitor = nullptr;
    delete ProtocolDefsManager;
    ProtocolDefsManager = nullptr;
    Q9R::ResetState();
  }
  // zsystem.cfg, then the device list with its system configuration.
  void System(const std::string& zsystem, int capacity = 4) {
    // May be called repeatedly in one test; each call replaces the list, and device indexes start
    // again at 0.
    tarvo_test::WriteFile(tarvo_test::SystemPath("/etc/tarvo/config/zsystem.cfg"), zsystem);
    DrainTimers();
    Q9R::DeviceList = nullptr;
    delete list;
    list = new ZDeviceList(capacity);
    list->SetSystemConfig(new ZSystemConfig(false));
    Q9R::DeviceList = list;
  }
  void BoardFile(int serial, const std::string& text) {
    tarvo_test::WriteFile(tarvo_test::SystemPath("/etc/tarvo/config/") + std::to_string(serial) + ".zsw", text);
  }
  TestE1Device* Add(int type, int links, int serial, int model = 0) {
    // The index is the count before the insertion, which makes it the device's place in the list.
    // A full list is reported as a failure, but the pointer is still returned.
    TestE1Device* d = new TestE1Device(list->Count(), type, links, serial, model);
    EXPECT_TRUE(list->Add(d)) << "device list full";
    return d;
  }
  // FlushSaveEvents is given a plain function with no context argument, so Collect stores into
  // this shared vector.
  static std::vector<Delivered>& Events() {
    static std::vector<Delivered> v;
    return v;
  }
  static int Collect(int object, Q9R_EVENT* e) {
    Events().push_back({object, e->Code, e->AddInfo, e->ObjectInfo, e->ObjectKind});
    return 0;
  }
  // Events queued on the device.
  std::vector<Delivered> Flush(ZDevice* d) {
    // Cleared first, so the copy returned holds only the events of this flush.
    Events().clear();
    d->FlushSaveEvents(Collect);
    return Events();
  }
  // A log file of the day ("q9r", "link", "config").
  static std::string Log(const std::string& name) {
    ZSystemTime t;
    tarvo_test::GetTime(&t);
    char day[16];
    snprintf(day, sizeof day, "%04d.%02d.%02d", t.Year, t.Month, t.Day);
    const std::string path = tarvo_test::RootPath("/var/log/tarvo2.1/") + day + "/" + name + ".log";
    // A log that does not exist reads as empty text, so a search in it finds nothing.
    return tarvo_test::FileExists(path) ? tarvo_test::ReadFile(path) : std::string();
  }

  ZDeviceList* list = nullptr;
};

}  // namespace e1_test
