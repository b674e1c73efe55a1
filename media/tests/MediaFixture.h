// A media test device (16 channels, 16 mixers of 3 tracks) started on an
// emulated board whose audio DSP runs the media model, with helpers to
// reach the model, send commands and wait for callback events.
#pragma once

#include <math.h>
#include <spandsp.h>

#include <atomic>
#include <chrono>
#include <functional>

#include "Goertzel.h"
#include "StartupFixture.h"
#include "ZEmuMedia.h"
#include "ZMixer.h"
#include "ZMixerChannel.h"
#include "ZMixerDevice.h"
#include "TimerManager.h"
#include "q9rcodes.h"

namespace media_test {

using namespace startup_test;

class MediaChannel : public ZMixerChannel {
 public:
  bool echo = false;
  std::vector<char> digits;
  // A line kind that depends on call progress, as the CAS kinds do: call
  // phase 1 on seizure, dialling on EV_SEIZE_SUCCESS and call phase 2
  // after it; every call-progress event reaches the application.
  bool lineKind = false;
  std::string number;
  void OnNewCall(int status) override {
    ZMixerChannel::OnNewCall(status);
    if (lineKind && status == zcsOutgoing) SetCallPhase(zcpSeizing);
  }
  int MakeCall(ZMakeCallParams* p) override {
    if (!lineKind) return zsSuccess;
    number = p->GetValue(0) ? p->GetValue(0) : "";
    OnNewCall(zcsOutgoing);
    return zsSuccess;
  }
  void OnCallProgressEvent(Q9R_EVENT* e) override {
    if (!lineKind) return ZMixerChannel::OnCallProgressEvent(e);
    if (e->Code == EV_SEIZE_SUCCESS && !number.empty()) {
      DialDtmf(number.c_str());
      number.clear();
      SetCallPhase(zcpDialled);
    }
    if (e->Code == EV_CONNECT) SetCallPhase(zcpConnected);
    mDevice->PutEvent(mIndex, e);
  }
  void SetSeizeTimeout(int ms) { mSeizeTimeout = ms; }
  void SetCadenceEvents(bool on) { mCadenceEvents = on; }
  uint8_t BuildSeize(const uint8_t*, uint8_t*) override { return 0; }
  ZLogger* GetLogger() override { return GenericCCLogger(); }
  int GetSignaling() override { return zsigR2Digital; }
  int Connect() override { return zsSuccess; }
  int Disconnect() override { return zsSuccess; }
  Q9R_EVENT* OnSeizure(uint8_t*) override { return nullptr; }
  bool IsCallProgressDependent(int) override { return false; }
  bool HasEchoCanceller() override { return echo; }
  void OnDtmfDetected(char digit) override { digits.push_back(digit); }
  // The end of a sent digit, stamped before the host takes it.
  Q9R_EVENT* OnDtmfSent() override {
    dtmfSent.store(std::chrono::steady_clock::now());
    return ZMixerChannel::OnDtmfSent();
  }
  std::atomic<std::chrono::steady_clock::time_point> dtmfSent{};
};

class MediaDevice : public ZMixerDevice {
 public:
  static const int kChannels = 16;
  MediaDevice(ZBridge* bridge, ZBoardEntry* entry, int index, const std::string& descriptor, int type = zdtE1)
      : mFile(descriptor) {
    entry->Claimed = 1;
    mObject.reset(static_cast<PLX_DEVICE_OBJECT*>(entry->DeviceObject));
    mDeviceIndex = static_cast<uint8_t>(index);
    mBoardContext = entry->DeviceObject;
    mBus = entry->Bus;
    mSlot = entry->Slot;
    ZVPD_Device_Type layout;
    int size = 0;
    mIdImage = bridge->StartDeviceVPD(&layout, entry->DeviceObject, &size);
    mIdLayout = layout;
    SetDeviceType(type);
    mDeviceModel = 1;
    mChannelCount = kChannels;
    mIntfCount = 2;
    mSignalingDsp = 0;
    mAudioDsp = 1;
    for (int i = 0; i < kChannels; ++i) channels[i].Initialize(this, i);
  }
  void InitializeObjects() override {
    ZMixerDevice::InitializeObjects();
    for (int i = 0; i < mIntfCount; ++i)
      static_cast<ZInterface*>(mIntf[i])->SetIntfType(i == 0 ? 0 : -1, i == 0 ? -1 : 1);
  }
  void InitializeCallbacks() override {
    InitMixerCallbacks();
    InitCmdDef(209, ZChannel::CmdSendDtmf);
    InitCmdDef(CM_SEIZE, ZChannel::CmdSeize);
    InitCmdDef(CM_SYNC_SEIZE, ZChannel::CmdSyncSeize);
    InitCmdDef(CM_MAKE_CALL, ZChannel::CmdMakeCall);
  }
  const char* GetDeviceFileName() override { return mFile.c_str(); }
  void InitializeChannels() override {}
  ZChannel* GetChannel(int index) override { return index >= 0 && index < kChannels ? &channels[index] : nullptr; }
  void LedEvent() override {}
  void SendFirmware() override {
    static_cast<ZInterface*>(GetIntf(1))->SendFile((GetDataDirectory() + "z2e1475b.zfw").c_str());
    char name[64] = "z2e1475aE85-60-BR.zfw";
    static_cast<ZInterface*>(GetIntf(0))->SendFile((GetDataDirectory() + CheckFirmwareCountry(name)).c_str());
  }
  void RealignBuffer(void* data, int bytes, ZAlignMode mode) override { mBridge->RealignBuffer(data, bytes, mode); }
  void GetStreamMapping(int* first, int* last) override {
    *first = 0;
    *last = kChannels - 1;
  }
  int ProcessEvent(int dsp, uint8_t* message, int mode, int left) override {
    Q9R_CMD_DEF* def = GetEvtDef(message[0]);
    if (dsp == mSignalingDsp && def && def->Scope == zcdChannel && left > 1) --message[1];
    return ZMixerDevice::ProcessEvent(dsp, message, mode, left);
  }
  void SetUnavailable(bool on) { mUnavailable.store(on); }
  // Channels first..15 become VoIP channels.
  void SetVoIP(int first) {
    mVoIPCapable = true;
    mFirstVoIPChannel = first;
    mVoIPChannelCount = kChannels - first;
  }
  MediaChannel channels[kChannels];

 private:
  std::string mFile;
  std::unique_ptr<PLX_DEVICE_OBJECT> mObject;
};

// The E1 descriptor as a 16-channel media board: device polling or
// interrupt kind, 8 ms blocks of 64 bytes, and the end of configuration.
inline void WriteMediaDescriptor(const std::string& name, int communicationType = 2, int granularity = 4) {
  std::string text = tarvo_test::ReadFile(DataDir() + "z2e1475.dat");
  auto set = [&](const std::string& key, const std::string& value) {
    size_t at = text.find(key + "=");
    ASSERT_NE(at, std::string::npos) << key;
    size_t end = text.find('\n', at);
    text.replace(at, end - at, key + "=" + value);
  };
  set("CommunicationType", std::to_string(communicationType));
  set("AudioBufferSize", "40");
  set("AudioChannelCount", "10");
  set("MixerCount", "10");
  set("MixerCapacity", "3");
  text += "AudioGranularity=" + std::to_string(granularity) + "\n>B2F\n";
  tarvo_test::WriteFile(DataDir() + name, text);
}

// An E1 board: its DSP B runs the media model inside the E1 model.
inline std::string MediaBoard(int node, bool preloaded, int serial) {
  return Board(node, "9030", preloaded, serial) + "media = 16 64\nfirmware = model\npreloaded_id = 0 z2e1475aE85-60-BR 2.1.0\n";
}

// G.711 A-law of a sum of sines (amplitude 8000 each).
inline std::vector<uint8_t> ToneAlaw(std::initializer_list<double> freqs, int samples, double amplitude = 8000) {
  std::vector<uint8_t> out;
  for (int i = 0; i < samples; ++i) {
    double v = 0;
    for (double f : freqs) v += amplitude * sin(2 * M_PI * f * i / 8000.0);
    out.push_back(linear_to_alaw(static_cast<int>(v)));
  }
  return out;
}

class MediaTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    TimerManager::instance()->start();
  }
  void TearDown() override {
    if (list) Shutdown();
    StartupTest::TearDown();
  }
  // A fresh hub, device list and emulator for the next case of a table.
  void Restart() {
    TearDown();
    emu.reset();
    bridge.reset();
    SetUp();
  }
  MediaDevice* StartMedia(int i, const std::string& descriptor, int type = zdtE1, int firstVoIP = -1) {
    ZBoardEntry* e = static_cast<ZBoardEntry*>(bridge->Boards().Get(i)->Data);
    MediaDevice* d = new MediaDevice(bridge.get(), e, list->Count(), descriptor, type);
    if (firstVoIP >= 0) d->SetVoIP(firstVoIP);
    list->Add(d);
    list->StartDevice(d, bridge.get());
    return d;
  }
  MediaDevice* Media(int i) { return static_cast<MediaDevice*>(list->Get(i)); }
  // Runs fn on board i's media model under the emulator's lock.
  void Model(int board, const std::function<void(zemu::MediaDsp&)>& fn) {
    emu->Core().WithMailbox(board, [&](zemu::MailboxEngine& m) { fn(*m.Media()); });
  }
  // Waits until pred (on the model) holds, at most ms.
  bool WaitModel(int board, const std::function<bool(zemu::MediaDsp&)>& pred, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 10) {
      bool ok = false;
      Model(board, [&](zemu::MediaDsp& m) { ok = pred(m); });
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Mailbox log lines of DSP B messages, as "33 0B ..." texts.
  std::vector<std::string> Messages(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : emu->Lines("DSP B message " + prefix)) out.push_back(l.substr(l.find("message ") + 8));
    return out;
  }
  // DSP B messages so far: a mark for WaitMessage.
  size_t MessageMark() { return emu->Lines("DSP B message ").size(); }
  // Waits for the DSP B message text among those from the mark `from` on.
  bool WaitMessage(const std::string& text, size_t from = 0, int ms = 3000) {
    for (int waited = 0; waited < ms; waited += 10) {
      const std::vector<std::string> lines = emu->Lines("DSP B message ");
      for (size_t i = from; i < lines.size(); ++i)
        if (lines[i].substr(lines[i].find("message ") + 8) == text) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  int Send(ZDevice* d, int object, int code, void* params = nullptr) {
    Q9R_COMMAND c = {object, code, params};
    return d->SendCommand(&c);
  }
  int SendText(ZDevice* d, int object, int code, const char* text) {
    return Send(d, object, code, const_cast<char*>(text));
  }
  // Waits for an event with code on a device; its AddInfo or -1.
  int WaitEvent(int code, int device = 0, int ms = 5000) {
    for (int waited = 0; waited < ms; waited += 10) {
      for (const Arrival& a : TakeArrivals())
        if (a.code == code && a.device == device) return a.addInfo;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
};

}  // namespace media_test
