// The audio engine without a board: a media device whose audio manager the
// test drives block by block, its events, the hub's logs, and sox and
// ffmpeg as the independent peers for audio files.
#pragma once

#include <gtest/gtest.h>
#include <math.h>
#include <spandsp.h>
#include <stdio.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AudioPeers.h"
#include "Q9RGlobals.h"
#include "TestSupport.h"
#include "ZAudioManager.h"
#include "ZAudioStreamer.h"
#include "ZCodec.h"
#include "ZLogger.h"
#include "ZMixer.h"
#include "ZMixerDevice.h"
#include "ZMonitor.h"
#include "ZProtocolDefs.h"

namespace audio_test {

// A mixer whose software mixing of a VoIP channel's playback the test sets.
class TestMixer : public ZMixer {
 public:
  void SetVoIPPlay(bool on) { mVoIPPlay.store(on); }
};

// A media device of `channels` streams of `len` bytes, channels first..
// being VoIP channels; no board behind it.
class AudioDevice : public ZMixerDevice {
 public:
  AudioDevice(int channels, int len, int firstVoIP = -1) {
    SetDeviceType(zdtE1);
    mChannelCount = channels;
    mAudioChannelCount = channels;
    mAudioBufferSize = len;
    mAudioBlockSize = channels * len;
    if (firstVoIP >= 0) {
      mVoIPCapable = true;
      mFirstVoIPChannel = firstVoIP;
      mVoIPChannelCount = channels - firstVoIP;
    }
    mMixerCount = channels;
    mMixerCapacity = 3;
    mMixers = new ZMixer*[channels];
    for (int i = 0; i < channels; ++i) {
      mMixers[i] = new TestMixer();
      mMixers[i]->Initialize(this, i);
    }
    InitMixerCallbacks();
    mAudioManager.reset(new ZAudioManager(this, channels));
    mStarted.store(true);
  }
  ~AudioDevice() override { mAudioManager.reset(); }
  void InitializeCallbacks() override {}
  const char* GetDeviceFileName() override { return "none.dat"; }
  void ConfigCommon(ZConfigReader*) override {}
  void InitializeChannels() override {}
  ZChannel* GetChannel(int) override { return nullptr; }
  void LedEvent() override {}
  void SendFirmware() override {}
  void RealignBuffer(void*, int, ZAlignMode) override {}
  void GetStreamMapping(int* first, int* last) override {
    *first = 0;
    *last = mChannelCount - 1;
  }
  TestMixer* Mixer(int i) { return static_cast<TestMixer*>(mMixers[i]); }
  ZAudioManager* Audio() { return mAudioManager.get(); }
  int Command(int object, int code, void* params = nullptr) {
    Q9R_COMMAND c = {object, code, params};
    return SendCommand(&c);
  }
  int Text(int object, int code, const std::string& text) {
    std::string copy = text;
    return Command(object, code, &copy[0]);
  }
};

struct SeenEvent {
  int object, code, addInfo, kind;
};

// Events queued by a device, taken in order.
inline std::vector<SeenEvent>& Taken() {
  static std::vector<SeenEvent> events;
  return events;
}
inline int TakeOne(int object, Q9R_EVENT* e) {
  Taken().push_back({object, e->Code, e->AddInfo, e->ObjectKind});
  return 0;
}
inline std::vector<SeenEvent> Events(ZDevice& d) {
  Taken().clear();
  d.FlushSaveEvents(TakeOne);
  return Taken();
}

class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ProtocolDefsManager) ProtocolDefsManager = new ZProtocolDefsManager();
    if (!Monitor) Monitor = new ZMonitor();
  }
  void TearDown() override {
    device.reset();
    delete Monitor;
    Monitor = nullptr;
    delete ProtocolDefsManager;
    ProtocolDefsManager = nullptr;
  }
  AudioDevice* Make(int channels = 4, int len = 64, int firstVoIP = -1) {
    device.reset(new AudioDevice(channels, len, firstVoIP));
    block.assign(static_cast<size_t>(channels) * len, 0xD5);
    return device.get();
  }
  // One block through the manager: rx in every slot in, the sent block out.
  Bytes Block(const std::function<uint8_t(int slot, int i)>& rx = nullptr) {
    const int len = device->GetAudioBufferSize(), n = device->GetAudioChannelCount();
    for (int s = 0; s < n; ++s)
      for (int i = 0; i < len; ++i) block[static_cast<size_t>(s) * len + i] = rx ? rx(s, i) : 0xD5;
    device->Audio()->UpdateData(block.data(), len);
    return block;
  }
  static Bytes Slot(const Bytes& b, int slot, int len = 64) {
    return Bytes(b.begin() + slot * len, b.begin() + (slot + 1) * len);
  }
  static std::string ApiLog() {
    std::string dir;
    ZLogger::GetLogDirectory(dir);
    return tarvo_test::FileExists(dir + "q9r.log") ? tarvo_test::ReadFile(dir + "q9r.log") : std::string();
  }
  // The audio log, which opens in the day's folder of the log directory.
  static std::string AudioLog() {
    std::string dir;
    ZLogger::GetLogDirectory(dir);
    return Shell("find " + dir + " -name audio.log -exec cat {} +");
  }
  std::unique_ptr<AudioDevice> device;
  Bytes block;
};

}  // namespace audio_test
