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

#include "G711ALaw.h"
#include "Q9RGlobals.h"
#include "TestSupport.h"
#include "ZAudioManager.h"
#include "ZAudioStreamer.h"
#include "ZCodec.h"
#include "ZHostSystem.h"
#include "ZLogger.h"
#include "ZMixer.h"
#include "ZMixerDevice.h"
#include "ZMonitor.h"
#include "ZProtocolDefs.h"

namespace audio_test {

typedef std::vector<uint8_t> Bytes;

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

std::string Shell(const std::string& command, int* status = nullptr);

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

// ---------------------------------------------------------------- peers

// Standard output of a shell command; its exit status in *status.
inline std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}
inline Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string Path(const std::string& name) { return tarvo_test::RootPath("/" + name); }
// sox's A-law of a file (-D: no dither, the same samples every run).
inline Bytes SoxAlaw(const std::string& file) { return ToBytes(Shell("sox -D " + file + " -t al - 2>/dev/null")); }
// ffmpeg's decoder's samples of a file in the engine's A-law.
inline Bytes FfmpegReference(const std::string& file) {
  const std::string raw = Shell("ffmpeg -v error -i " + file + " -f s16le -");
  G711ALaw::Initialize();
  Bytes out;
  for (size_t i = 0; i + 1 < raw.size(); i += 2)
    out.push_back(G711ALaw::Encode(static_cast<int16_t>(static_cast<uint8_t>(raw[i]) | static_cast<uint8_t>(raw[i + 1]) << 8)));
  return out;
}
// sox's samples of a file in the engine's A-law: sox's own A-law for every
// format but IMA ADPCM, whose 16-bit samples sox rounds to 13 bits where
// the engine's table truncates; those go through the table.
inline Bytes SoxReference(const std::string& file) {
  if (Shell("soxi -e " + file).find("IMA") == std::string::npos) return SoxAlaw(file);
  const std::string raw = Shell("sox -D " + file + " -t s16 -e signed -L - 2>/dev/null");
  G711ALaw::Initialize();
  Bytes out;
  for (size_t i = 0; i + 1 < raw.size(); i += 2)
    out.push_back(G711ALaw::Encode(static_cast<int16_t>(static_cast<uint8_t>(raw[i]) | static_cast<uint8_t>(raw[i + 1]) << 8)));
  return out;
}

// Every sample a file plays through a play list of the engine.
inline Bytes Decode(const std::string& file, int len = 64) {
  ZAudioStreamer owner;
  ZAudioBuffer list(&owner, len);
  ZAudioBuffer::Entry e;
  Bytes out;
  if (ZAudioBuffer::OpenFile(file.c_str(), &e) != 0 || list.Activate(e) != 0) return out;
  uint8_t chunk[1024];
  for (int n; (n = list.Read(chunk, len)) > 0;) out.insert(out.end(), chunk, chunk + n);
  return out;
}

// Relative power of f in A-law samples at `rate` (1 for a pure tone).
inline double Goertzel(const Bytes& alaw, double f, double rate = 8000) {
  const double k = 2 * cos(2 * M_PI * f / rate);
  double s1 = 0, s2 = 0, energy = 0;
  for (uint8_t a : alaw) {
    const double x = alaw_to_linear(a);
    energy += x * x;
    const double s = x + k * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  if (energy <= 0) return 0;
  return (s1 * s1 + s2 * s2 - k * s1 * s2) / (energy * alaw.size() / 2);
}

// Signal to noise ratio (dB) of b against the reference a, as linear audio.
inline double Snr(const std::vector<int>& a, const std::vector<int>& b) {
  double signal = 0, noise = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    signal += static_cast<double>(a[i]) * a[i];
    noise += static_cast<double>(a[i] - b[i]) * (a[i] - b[i]);
  }
  return noise > 0 ? 10 * log10(signal / noise) : 200;
}
inline std::vector<int> Linear(const Bytes& alaw) {
  std::vector<int> v;
  for (uint8_t a : alaw) v.push_back(alaw_to_linear(a));
  return v;
}

}  // namespace audio_test
