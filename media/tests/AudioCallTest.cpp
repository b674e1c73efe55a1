// Audio across the cable of two emulated E1 boards served by zboard-emu:
// files played on an answered R2 call at one end, recorded and listened to
// at the other, with sox and ffmpeg making and reading the files.
#include "EmuBoards.h"

#include <algorithm>
#include <map>

#include <math.h>
#include <spandsp.h>

#include "AudioPeers.h"

namespace audio_call {
using namespace tarvo_test;
namespace {

using namespace audio_test;

// The engine's A-law of a file: the peers', u-law through spandsp's G.711
// code tables.
Bytes Reference(const std::string& file) {
  if (Shell("soxi -e " + file).find("u-law") == std::string::npos) return SoxReference(file);
  Bytes out;
  for (char c : Shell("sox " + file + " -t ul -")) out.push_back(ulaw_to_alaw(static_cast<uint8_t>(c)));
  return out;
}

// Where `part` starts in `all`, or -1.
long Locate(const Bytes& all, const Bytes& part) {
  if (part.empty() || all.size() < part.size()) return -1;
  auto at = std::search(all.begin(), all.end(), part.begin(), part.end());
  return at == all.end() ? -1 : static_cast<long>(at - all.begin());
}
// The offset at which ref lies in rec, found by a distinctive middle piece.
long Align(const Bytes& rec, const Bytes& ref) {
  const size_t mid = ref.size() / 2;
  const long at = Locate(rec, Bytes(ref.begin() + static_cast<long>(mid), ref.begin() + static_cast<long>(mid) + 256));
  return at < 0 ? -1 : at - static_cast<long>(mid);
}
// The first sample of some strength.
long Onset(const Bytes& b) {
  for (size_t i = 0; i < b.size(); ++i)
    if (abs(alaw_to_linear(b[i])) > 2000) return static_cast<long>(i);
  return -1;
}
// Signal to noise ratio (dB) of b from `lag` on against a.
double Snr(const Bytes& a, const Bytes& b, long lag) {
  if (lag < 0) return -100;
  double signal = 0, noise = 0;
  for (size_t i = 0; i < a.size() && i + static_cast<size_t>(lag) < b.size(); ++i) {
    const double x = alaw_to_linear(a[i]), y = alaw_to_linear(b[i + static_cast<size_t>(lag)]);
    signal += x * x;
    noise += (x - y) * (x - y);
  }
  return noise > 0 ? 10 * log10(signal / noise) : 200;
}
// The signal to noise ratio of a lossy copy b of a, aligned near its onset.
double BestSnr(const Bytes& a, const Bytes& b) {
  const long base = Onset(b) - Onset(a);
  double best = -100;
  for (long lag = base - 32; lag <= base + 32; ++lag) best = std::max(best, Snr(a, b, lag));
  return best;
}

// What a listener heard on one channel: the bytes, and each block's size
// and the thread it came on.
struct Heard {
  Bytes bytes;
  struct Block {
    size_t size;
    std::thread::id thread;
  };
  std::vector<Block> blocks;
};
typedef std::map<std::pair<int, int>, Heard> Streams;
std::mutex gMutex;
Streams gTx, gRx;
void Add(Streams& to, int d, int c, const char* data, int size) {
  std::lock_guard<std::mutex> l(gMutex);
  Heard& h = to[{d, c}];
  h.bytes.insert(h.bytes.end(), data, data + size);
  h.blocks.push_back({static_cast<size_t>(size), std::this_thread::get_id()});
}
void OnTx(int d, int c, const char* data, int size) { Add(gTx, d, c, data, size); }
void OnRx(int d, int c, const char* data, int size) { Add(gRx, d, c, data, size); }
Heard Take(Streams& from, int device, int channel) {
  std::lock_guard<std::mutex> l(gMutex);
  Heard out;
  std::swap(out, from[{device, channel}]);
  return out;
}
// The bytes heard from `at` on (the listener waits only for this copy).
Bytes Since(Streams& from, int device, int channel, size_t at) {
  std::lock_guard<std::mutex> l(gMutex);
  const Bytes& b = from[{device, channel}].bytes;
  return at < b.size() ? Bytes(b.begin() + static_cast<long>(at), b.end()) : Bytes();
}

class AudioCall : public EmuBoards {
 protected:
  void SetUp() override {
    EmuBoards::SetUp();
    ASSERT_EQ("", Start());
    ASSERT_TRUE(LinksUp());
  }
  void TearDown() override {
    q9rRegisterAudioListener(nullptr, nullptr);
    EmuBoards::TearDown();
    std::lock_guard<std::mutex> l(gMutex);
    gTx.clear();
    gRx.clear();
  }
  static Event Wait(int device, int channel, int code, int ms = 15000) {
    return Received().WaitFor(
        [=](const Event& e) { return e.device == device && e.object == channel && e.code == code; }, ms);
  }
  // An answered R2 call from board 0 to board 1 on a timeslot.
  void Answer(int channel) {
    ASSERT_EQ(0, Send(0, channel, CM_MAKE_CALL, "dest_addr=1234 orig_addr=5678 r2_categ_a=1"));
    ASSERT_EQ(EV_NEW_CALL, Wait(1, channel, EV_NEW_CALL).code);
    ASSERT_EQ(0, Send(1, channel, CM_CONNECT));
    ASSERT_EQ(EV_CONNECT, Wait(1, channel, EV_CONNECT).code);
    ASSERT_EQ(EV_CONNECT, Wait(0, channel, EV_CONNECT).code);
  }
  // Both boards' media counters, for failure messages.
  std::string Counters() {
    return "board 0: " + Control("media_counters zpci9030_0") + ", board 1: " + Control("media_counters zpex8311_0");
  }
  // Blocks board 1's audio DSP has handed to its host so far.
  unsigned long Drained() {
    std::istringstream in(Control("media_counters zpex8311_0"));
    std::string ok;
    unsigned long filled = 0, drained = 0;
    in >> ok >> filled >> drained;
    return drained;
  }
  // Waits until board 1's host has taken `blocks` more blocks.
  void Blocks(unsigned long blocks) {
    const unsigned long until = Drained() + blocks;
    for (int i = 0; i < 3000 && Drained() < until; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(Drained(), until);
  }
  // Waits until board 1's channel has been heard (CM_LISTEN) to play `tail`
  // and `after` more bytes: the audio crossed, whatever the boards' lags.
  void WaitHeard(int channel, const Bytes& tail, size_t after = 1024) {
    Bytes all;
    for (int i = 0; i < 3000; ++i) {
      const Bytes more = Since(gRx, 1, channel, all.size());
      all.insert(all.end(), more.begin(), more.end());
      const long at = Locate(all, tail);
      if (at >= 0 && all.size() >= static_cast<size_t>(at) + tail.size() + after) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "not heard on channel " << channel << "; " << Counters();
  }
  static Bytes Tail(const Bytes& b) { return Bytes(b.end() - 256, b.end()); }
  void Listen(int channel, int32_t ms) {
    q9rRegisterAudioListener(OnTx, OnRx);
    Q9R_COMMAND c = {channel, CM_LISTEN, &ms};
    ASSERT_EQ(0, q9rSendCommand(1, &c));
  }
  // Plays a file on board 0; its EV_END_OF_STREAM.
  Event Play(int channel, const std::string& file) {
    const size_t mark = Received().Mark();
    EXPECT_EQ(0, Send(0, channel, CM_PLAY_FROM_FILE, file.c_str()));
    return Received().WaitFor(
        [&](const Event& e) { return e.device == 0 && e.object == channel && e.code == EV_END_OF_STREAM; }, 30000,
        mark);
  }
  // Plays a file on board 0 and records it on board 1 (same timeslot)
  // until its end has crossed; the recording's samples.
  Bytes PlayAndRecord(int channel, const std::string& file, const Bytes& ref) {
    const std::string rec = RootPath("/rec" + std::to_string(channel) + ".wav");
    EXPECT_EQ(0, Send(1, channel, CM_RECORD_TO_FILE_EX, ("file_name=" + rec + " codec=0").c_str()));
    const Event end = Play(channel, file);
    EXPECT_EQ(EV_END_OF_STREAM, end.code);
    EXPECT_EQ(0, end.addInfo);
    EXPECT_EQ(2, end.kind);
    // Its end has crossed, and more than the recording's trimmed tail.
    WaitHeard(channel, Tail(ref));
    EXPECT_EQ(0, Send(1, channel, CM_STOP_RECORD));
    return ToBytes(ReadFile(rec));
  }
};

TEST_F(AudioCall, FilesCrossTheCableSampleForSample) {
  const std::string dir = RootPath("/");
  Shell("espeak-ng -w " + dir + "speech22.wav 'one two three, audio across the cable'");
  Shell("sox " + dir + "speech22.wav -r 8000 -e a-law " + dir + "speech.wav");
  struct Case {
    const char* name;
    std::string make;  // sox arguments
    bool tone;
    Bytes ref;
  } cases[] = {
      {"alaw", "-n -r 8000 -c 1 -e a-law %s synth 1 sine 300-3400", false, {}},
      {"ulaw", "-n -r 8000 -c 1 -e u-law %s synth 1 sine 300-3400", false, {}},
      {"dvi", "-n -r 8000 -c 1 -e ima-adpcm %s synth 1 sine 300-3400", false, {}},
      {"gsm", "-n -r 8000 -c 1 -e gsm-full-rate %s synth 1 sine 300-3400", false, {}},
      {"pcm8", "-n -r 8000 -c 1 -e unsigned -b 8 %s synth 1 sine 300-3400", false, {}},
      {"pcm11", "-n -r 11025 -c 1 -e unsigned -b 8 %s synth 1 sine 1000", true, {}},
      {"speech", "", false, {}},
  };
  // The files and their references before the call.
  for (Case& c : cases) {
    const std::string file = dir + c.name + ".wav";
    if (!c.make.empty()) {
      std::string args = c.make;
      args.replace(args.find("%s"), 2, file);
      Shell("sox " + args);
    }
    c.ref = c.tone ? Decode(file) : Reference(file);
  }
  Answer(0);
  Listen(0, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir + c.name + ".wav";
    const Bytes& ref = c.ref;
    const Bytes rec = PlayAndRecord(0, file, ref);
    ASSERT_GT(rec.size(), 58u);
    const Bytes data(rec.begin() + 58, rec.end());
    if (c.tone) {
      // 8/11 of the 11025 input samples, a tone moved to 1000 x 11000 / 11025 Hz.
      const auto sound = [](uint8_t a) { return a != 0xD5 && a != 0x55; };
      const size_t first = static_cast<size_t>(std::find_if(data.begin(), data.end(), sound) - data.begin());
      const size_t last = data.size() - 1 - static_cast<size_t>(std::find_if(data.rbegin(), data.rend(), sound) - data.rbegin());
      ASSERT_LT(first, data.size());
      EXPECT_NEAR(11025.0 * 8 / 11, static_cast<double>(last + 1 - first), 8);
      EXPECT_GT(Goertzel(Bytes(data.begin() + static_cast<long>(first) + 2000, data.begin() + static_cast<long>(first) + 2800),
                         1000 * 11000.0 / 11025),
                0.9);
      continue;
    }
    const long at = Align(data, ref);
    ASSERT_GE(at, 0) << Counters();
    ASSERT_LE(static_cast<size_t>(at) + ref.size(), data.size()) << Counters();
    EXPECT_TRUE(std::equal(ref.begin(), ref.end(), data.begin() + at)) << Counters();
    // Nothing but silence around it.
    EXPECT_EQ(Bytes(data.begin() + at + static_cast<long>(ref.size()), data.end()),
              Bytes(data.size() - static_cast<size_t>(at) - ref.size(), 0xD5));
  }
}

TEST_F(AudioCall, RecordingsInGsmAndDvi) {
  Answer(0);
  Answer(1);
  Listen(0, 8);
  Listen(1, 8);
  const std::string file = RootPath("/sweep.wav");
  Shell("sox -n -r 8000 -c 1 -e a-law " + file + " synth 2 sine 300-3400 vol 0.5");
  const Bytes ref = Reference(file);
  const std::string gsm = RootPath("/gsm.wav"), dvi = RootPath("/dvi.wav");
  ASSERT_EQ(0, Send(1, 0, CM_RECORD_TO_FILE_EX, ("file_name=" + gsm + " codec=3").c_str()));
  ASSERT_EQ(0, Send(1, 1, CM_RECORD_TO_FILE_EX, ("file_name=" + dvi + " codec=4").c_str()));
  ASSERT_EQ(0, Send(0, 1, CM_PLAY_FROM_FILE, file.c_str()));
  ASSERT_EQ(EV_END_OF_STREAM, Play(0, file).code);
  ASSERT_EQ(EV_END_OF_STREAM, Wait(0, 1, EV_END_OF_STREAM).code);
  WaitHeard(0, Tail(ref));
  WaitHeard(1, Tail(ref));
  ASSERT_EQ(0, Send(1, 0, CM_STOP_RECORD));
  ASSERT_EQ(0, Send(1, 1, CM_STOP_RECORD));
  EXPECT_NE(std::string::npos, Shell("soxi -e " + gsm).find("GSM"));
  EXPECT_NE(std::string::npos, Shell("soxi -e " + dvi).find("IMA ADPCM"));
  EXPECT_GT(BestSnr(ref, Reference(gsm)), 5);
  EXPECT_GT(BestSnr(ref, Reference(dvi)), 15);
}

TEST_F(AudioCall, ListenersHearBothDirections) {
  Answer(0);
  q9rRegisterAudioListener(OnTx, OnRx);
  const std::string file = RootPath("/sweep.wav");
  Shell("sox -n -r 8000 -c 1 -e a-law " + file + " synth 3 sine 300-3400");
  const Bytes ref = Reference(file);
  Listen(0, 16);
  ASSERT_EQ(EV_END_OF_STREAM, Play(0, file).code);
  WaitHeard(0, Tail(ref));
  // Everything the receive listener got holds the played file.
  const Heard rx = Take(gRx, 1, 0);
  for (const Heard::Block& b : rx.blocks) ASSERT_EQ(128u, b.size);
  const Bytes& heard = rx.bytes;
  const long at = Align(heard, ref);
  ASSERT_GE(at, 0) << Counters();
  ASSERT_LE(static_cast<size_t>(at) + ref.size(), heard.size());
  EXPECT_TRUE(std::equal(ref.begin(), ref.end(), heard.begin() + at));
  // One 128-byte block per two 8 ms blocks: 62.5 a second.
  const unsigned long before = Drained();
  Blocks(100);
  const size_t blocks = Take(gRx, 1, 0).blocks.size();
  EXPECT_NEAR(static_cast<double>(Drained() - before) / 2, static_cast<double>(blocks), 2);
  // The transmit listener saw the file as board 0 played it.
  const Bytes tx = Take(gTx, 0, 0).bytes;
  ASSERT_GE(tx.size(), ref.size());
  EXPECT_TRUE(std::equal(ref.begin(), ref.end(), tx.begin()));
  EXPECT_EQ(0u, Take(gTx, 1, 0).bytes.size());  // board 1 plays nothing
}

TEST_F(AudioCall, TheGuardComesFirstThenLiveBlocks) {
  Answer(0);
  Answer(1);
  const std::string file = RootPath("/sweep.wav");
  Shell("sox -n -r 8000 -c 1 -e a-law " + file + " synth 3 sine 300-3400");
  const Bytes ref = Reference(file);
  // A guard of 1000 ms on channel 0 wraps while the file plays there; a
  // second call plays it alongside and tells when 1.2 s have crossed.
  int32_t guard = 1000, ms = 200;
  Q9R_COMMAND prepare = {0, CM_PREPARE_FOR_LISTEN, &guard}, listen = {0, CM_LISTEN, &ms};
  ASSERT_EQ(0, q9rSendCommand(1, &prepare));
  Listen(1, 8);
  const size_t mark = Received().Mark();
  ASSERT_EQ(0, Send(0, 0, CM_PLAY_FROM_FILE, file.c_str()));
  ASSERT_EQ(0, Send(0, 1, CM_PLAY_FROM_FILE, file.c_str()));
  WaitHeard(1, Bytes(ref.begin() + 9600 - 256, ref.begin() + 9600), 0);
  // Its five blocks come on the command's thread, then live ones.
  ASSERT_EQ(0, q9rSendCommand(1, &listen));
  ASSERT_EQ(EV_END_OF_STREAM, Received()
                                  .WaitFor([](const Event& e) { return e.device == 0 && e.object == 0 && e.code == EV_END_OF_STREAM; },
                                           30000, mark)
                                  .code);
  WaitHeard(0, Tail(ref), 1600);
  const Heard all = Take(gRx, 1, 0);
  ASSERT_GE(all.blocks.size(), 7u);
  for (size_t i = 0; i < all.blocks.size(); ++i) {
    EXPECT_EQ(1600u, all.blocks[i].size);
    EXPECT_EQ(i < 5, all.blocks[i].thread == std::this_thread::get_id()) << i;
  }
  // Guard and live blocks join without a gap: the file from where the
  // guard began.
  const Bytes& heard = all.bytes;
  const long at = Locate(ref, Bytes(heard.begin(), heard.begin() + 256));
  ASSERT_GE(at, 0) << Counters();
  ASSERT_GE(heard.size(), ref.size() - static_cast<size_t>(at));
  EXPECT_TRUE(std::equal(ref.begin() + at, ref.end(), heard.begin()));
}

}  // namespace
}  // namespace audio_call
