// Audio on ISDN and open CCS calls between two cabled emulated E1 boards
// served by zboard-emu: a file played at one end is recorded at the other
// and by a passive recorder tapping the ISDN cable, a transfer's join
// connects its legs, and answer analysis hears the far end.
#include "EmuBoards.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "AudioPeers.h"

namespace e1_audio {
using namespace tarvo_test;
using namespace audio_test;
namespace {

// Where `part` starts in `all`, or -1.
long Locate(const Bytes& all, const Bytes& part) {
  if (part.empty() || all.size() < part.size()) return -1;
  auto at = std::search(all.begin(), all.end(), part.begin(), part.end());
  return at == all.end() ? -1 : static_cast<long>(at - all.begin());
}

// Whether rec holds ref sample for sample (found by a piece of its middle).
::testing::AssertionResult Holds(const Bytes& rec, const Bytes& ref) {
  const long mid = static_cast<long>(ref.size() / 2);
  const long at = Locate(rec, Bytes(ref.begin() + mid, ref.begin() + mid + 256)) - mid;
  if (at < 0) return ::testing::AssertionFailure() << "not found in " << rec.size() << " samples";
  if (static_cast<size_t>(at) + ref.size() > rec.size()) return ::testing::AssertionFailure() << "cut short";
  if (!std::equal(ref.begin(), ref.end(), rec.begin() + at)) return ::testing::AssertionFailure() << "changed";
  return ::testing::AssertionSuccess();
}

// The best signal to noise ratio (dB) of ref in rec near the first strong
// sample of rec from `from` on; *end: where ref ends in rec.
double SnrAfter(const Bytes& rec, const Bytes& ref, size_t from, size_t* end = nullptr) {
  auto strong = [](uint8_t a) { return abs(alaw_to_linear(a)) > 2000; };
  const long onset = static_cast<long>(std::find_if(rec.begin() + static_cast<long>(std::min(from, rec.size())),
                                                    rec.end(), strong) - rec.begin()) -
                     static_cast<long>(std::find_if(ref.begin(), ref.end(), strong) - ref.begin());
  const std::vector<int> a = Linear(ref);
  double best = -100;
  for (long lag = std::max(0L, onset - 32); lag <= onset + 32 && static_cast<size_t>(lag) + ref.size() <= rec.size();
       ++lag) {
    const double snr = Snr(a, Linear(Bytes(rec.begin() + lag, rec.begin() + lag + static_cast<long>(ref.size()))));
    if (snr > best) {
      best = snr;
      if (end) *end = static_cast<size_t>(lag) + ref.size();
    }
  }
  return best;
}

// What each listened channel's host heard.
std::mutex gMutex;
std::map<std::pair<int, int>, Bytes> gHeard;
void OnRx(int d, int c, const char* data, int size) {
  std::lock_guard<std::mutex> l(gMutex);
  Bytes& b = gHeard[{d, c}];
  b.insert(b.end(), data, data + size);
}
void OnTx(int, int, const char*, int) {}
Bytes Heard(int device, int channel) {
  std::lock_guard<std::mutex> l(gMutex);
  return gHeard[{device, channel}];
}

class E1Audio : public EmuBoards {
 protected:
  // Samples a receiver hears after a file's end before all of it has
  // crossed: the cable's delay (448 ms) and both boards' rings, with room.
  static const size_t kMargin = 16000;
  void SetUp() override {
    // The call-control log ("isdn"), which shows the links' restarts.
    WriteFile(ConfigDir() + "zlog.cfg", "[Q9R]\nValue=true\nCallControl=true\n");
    EmuBoards::SetUp();
  }
  void TearDown() override {
    q9rRegisterAudioListener(nullptr, nullptr);
    EmuBoards::TearDown();
    std::lock_guard<std::mutex> l(gMutex);
    gHeard.clear();
  }
  // The first event of that code for a channel (any channel with -1) from
  // the mark on.
  static Event WaitFrom(size_t mark, int device, int channel, int code) {
    return Received().WaitFor(
        [=](const Event& e) {
          return e.device == device && (channel < 0 || e.object == channel) && e.code == code &&
                 (e.kind == zeokChannel || code == EV_END_OF_STREAM);
        },
        kWaitMs, mark);
  }
  // The ISDN boards (two-e1-isdn.conf) with their audio; with `recorder`
  // a passive-record board 2 taps the cable, its link 0 hearing board 0.
  // Every channel free and both links' restarts acknowledged.
  bool IsdnUp(bool recorder) {
    BoardFile(4721, ReadFile(Example("4721.zsw")));
    BoardFile(4722, ReadFile(Example("4722.zsw")));
    std::string config = ReadFile(Example("two-e1-isdn.conf"));
    if (recorder) {
      BoardFile(4723, "[Geral]\n[Link0]\nSinalizacao=RDSI Passivo\nHabilitaLinkComoRefer=true\n"
                      "PrefixoCentralPublica=@\nCRC4=false\n");
      config += "tap = 2 0:0 1:0\n[board]\nnode = zpex8311 1\nbus = 4\nslot = 0\ndevice = 0x86E1\nchip = 8311\n"
                "serial = 4723\nyear = 26\ntype = 3\nsubtype = 1\nboard_version = 3\nchannels = 30 30\n"
                "register = 0x18 0x00004000\nregister = 0x00 0xFFFE0000\nregister = 0x04 0x00000000\n"
                "register = 0x6C 0x00000000\ndsps = 1 1\n";
    }
    const size_t events = Received().Mark();
    const std::string error = Start(config);
    EXPECT_EQ("", error);
    if (!error.empty()) return false;
    for (int device = 0; device < 2; ++device)
      for (int channel = 0; channel < 30; ++channel)
        if (WaitFrom(events, device, channel, EV_CHANNEL_FREE).code != EV_CHANNEL_FREE) {
          ADD_FAILURE() << "board " << device << " channel " << channel << " not free";
          return false;
        }
    // A call placed before the far end's restart is acknowledged may be
    // cleared by it (the last channel is 31).
    for (int nai = 0; nai < 2; ++nai)
      if (!WaitLog("isdn.log", "|N" + std::to_string(nai) +
                                   " K-1| <- Q931 MSG [crv=0] REST ACK\n\t\tchannel id: [18] 3:a1 83 9f")) {
        ADD_FAILURE() << "link " << nai << " not restarted";
        return false;
      }
    return true;
  }
  // A log of this process (in its log folder or the day's folder in it)
  // holds text.
  static bool WaitLog(const std::string& name, const std::string& text) {
    std::string dir;
    ZLogger::GetLogDirectory(dir);
    for (int i = 0; i < kWaitMs / 20; ++i) {
      if (Shell("find " + dir + " -name " + name + " -exec cat {} +").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // An ISDN call from board 0's channel, answered by board 1: board 1's
  // channel (on a passive recorder, *recorded its channel).
  int IsdnCall(int channel, int* recorded = nullptr) {
    const size_t events = Received().Mark();
    EXPECT_EQ(0, Send(0, channel, CM_MAKE_CALL, "dest_addr=1234 orig_addr=5678"));
    const Event call = WaitFrom(events, 1, -1, EV_NEW_CALL);
    EXPECT_EQ(EV_NEW_CALL, call.code);
    EXPECT_EQ(0, Send(1, call.object, CM_CONNECT));
    EXPECT_EQ(EV_CONNECT, WaitFrom(events, 0, channel, EV_CONNECT).code);
    if (recorded) *recorded = WaitFrom(events, 2, -1, EV_CONNECT).object;
    return call.object;
  }
  // A file that sox makes (the arguments after its name); its samples.
  static Bytes Make(const std::string& name, const std::string& effect) {
    Shell("sox -n -r 8000 -c 1 -e a-law " + Path(name) + " " + effect);
    return SoxReference(Path(name));
  }
  // The host of the device's channel hears (CM_LISTEN) what it receives.
  static void Listen(int device, int channel) {
    q9rRegisterAudioListener(OnTx, OnRx);
    int32_t ms = 8;
    Q9R_COMMAND c = {channel, CM_LISTEN, &ms};
    EXPECT_EQ(0, q9rSendCommand(device, &c)) << device << ":" << channel;
  }
  // Waits until a listened channel has heard `count` more samples than
  // `from`, and (with a reference) the end of ref with 1024 after it.
  static bool WaitHeard(int device, int channel, size_t from, size_t count, const Bytes& ref = Bytes()) {
    const Bytes tail = ref.size() >= 256 ? Bytes(ref.end() - 256, ref.end()) : Bytes();
    for (int i = 0; i < 6000; ++i) {
      const Bytes heard = Heard(device, channel);
      const long at = tail.empty() ? 0 : Locate(heard, tail);
      if (heard.size() >= from + count && at >= 0 && heard.size() >= static_cast<size_t>(at) + 256 + 1024)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The file played on one channel and recorded on another, which is
  // listened to, until its end has crossed; the recording's samples.
  Bytes PlayAcross(int fromDevice, int from, int toDevice, int to, const std::string& name, const Bytes& ref,
                   bool exact = true) {
    const std::string rec = Path("rec-" + name);
    EXPECT_EQ(0, Send(toDevice, to, CM_RECORD_TO_FILE_EX, ("file_name=" + rec + " codec=0").c_str()));
    const size_t mark = Received().Mark();
    EXPECT_EQ(0, Send(fromDevice, from, CM_PLAY_FROM_FILE, Path(name).c_str()));
    EXPECT_EQ(EV_END_OF_STREAM, WaitFrom(mark, fromDevice, from, EV_END_OF_STREAM).code);
    // Its end crossed: found, or (mixed with other audio) a margin later.
    EXPECT_TRUE(exact ? WaitHeard(toDevice, to, 0, 0, ref) : WaitHeard(toDevice, to, Heard(toDevice, to).size(), kMargin))
        << Counters();
    EXPECT_EQ(0, Send(toDevice, to, CM_STOP_RECORD));
    const Bytes file = ToBytes(ReadFile(rec));
    return file.size() > 58 ? Bytes(file.begin() + 58, file.end()) : Bytes();
  }
  std::string Counters() {
    std::string s;
    for (const char* node : {"zpci9030_0", "zpex8311_0", "zpex8311_1"})
      s += std::string(node) + ": " + Control(std::string("media_counters ") + node) + "; ";
    return s;
  }
};

// Board 0's channel 2 (timeslot 3) calls board 1, which takes the call on
// its channel 0: files cross both ways sample for sample over the switched
// B channel, and the recorder's channel, hearing both links of the tap,
// records both directions.
TEST_F(E1Audio, IsdnFilesCrossBothWaysAndTheRecorderHearsBoth) {
  ASSERT_TRUE(IsdnUp(true));
  const Bytes up = Make("up.wav", "synth 1 sine 300-3400"), down = Make("down.wav", "synth 1 sine 3400-300");
  int recorder = -1;
  const size_t mark = TraceMark();
  const int far = IsdnCall(2, &recorder);
  ASSERT_GE(recorder, 0);
  // Board 1 switches B-channel index 2 to its channel.
  EXPECT_NE(2, far);
  char hex[3];
  snprintf(hex, sizeof hex, "%02X", far);
  EXPECT_TRUE(WaitMessages(mark, 1, 'A', true, "45 " + std::string(hex) + " 01 00 02 02 " + hex));
  Listen(0, 2);
  Listen(1, far);
  Listen(2, recorder);
  const std::string both = Path("both.wav");
  ASSERT_EQ(0, Send(2, recorder, CM_RECORD_TO_FILE_EX, ("file_name=" + both + " codec=0").c_str()));
  EXPECT_TRUE(Holds(PlayAcross(0, 2, 1, far, "up.wav", up), up));
  EXPECT_TRUE(Holds(PlayAcross(1, far, 0, 2, "down.wav", down), down));
  // The tap's delay is the cable's; the recorder's blocks tick on their own.
  EXPECT_TRUE(WaitHeard(2, recorder, Heard(2, recorder).size(), kMargin)) << Counters();
  ASSERT_EQ(0, Send(2, recorder, CM_STOP_RECORD));
  const Bytes file = ToBytes(ReadFile(both));
  ASSERT_GT(file.size(), 58u);
  const Bytes rec(file.begin() + 58, file.end());
  size_t end = 0;
  EXPECT_GT(SnrAfter(rec, up, 0, &end), 25) << Counters();
  EXPECT_GT(SnrAfter(rec, down, end + 100), 25) << Counters();
}

// A greeting from the far end gives the caller's answer analysis its
// verdict (answering machine); then board 0 joins its two calls and the
// far ends hear each other.
TEST_F(E1Audio, IsdnAnswerAnalysisAndTransferJoin) {
  ASSERT_TRUE(IsdnUp(false));
  const std::string raw = Path("greeting22.wav"), greeting = Path("greeting.wav");
  Shell("espeak-ng -w " + raw + " 'thank you for calling please leave your message after the tone now'");
  Shell("sox " + raw + " -r 8000 -e a-law " + greeting +
        " silence 1 0.02 1% reverse silence 1 0.02 1% reverse trim 0 3");
  ASSERT_EQ(0, Send(0, 0, CM_ENABLE_CALL_ANSWER_INFO));
  const int far0 = IsdnCall(0);
  size_t mark = Received().Mark();
  ASSERT_EQ(0, Send(1, far0, CM_PLAY_FROM_FILE, greeting.c_str()));
  const Event verdict = WaitFrom(mark, 0, 0, EV_CALL_ANSWER_INFO);
  EXPECT_EQ(EV_CALL_ANSWER_INFO, verdict.code) << Counters();
  EXPECT_EQ(1, verdict.addInfo);
  EXPECT_EQ(EV_END_OF_STREAM, WaitFrom(mark, 1, far0, EV_END_OF_STREAM).code);

  const int far1 = IsdnCall(1);
  mark = Received().Mark();
  ASSERT_EQ(0, Send(0, 0, CM_CT_TRANSFER, "secondary_call=1 join=1 rerouteing=0"));
  ASSERT_EQ(EV_CT_TRANSFER_SUCCESS, WaitFrom(mark, 0, 0, EV_CT_TRANSFER_SUCCESS).code);
  // Board 0's channel 0 sends its own (silent) transmit audio with what
  // channel 1 hears: close to the file, not its very samples.
  const Bytes up = Make("up.wav", "synth 1 sine 300-3400");
  Listen(1, far0);
  EXPECT_GT(SnrAfter(PlayAcross(1, far1, 1, far0, "up.wav", up, false), up, 0), 25) << Counters();
}

// Open CCS on link 0 of both boards: the voice paths are open from the
// start, files cross both ways sample for sample.
TEST_F(E1Audio, OpenCcsFilesCrossBothWays) {
  for (int serial : {4711, 4712}) {
    std::string text = ReadFile(Example(std::to_string(serial) + ".zsw"));
    const std::string r2 = "Sinalizacao=R2 Digital\n";
    text.replace(text.find(r2), r2.size(), "Sinalizacao=CCS Aberto\n");
    BoardFile(serial, text);
  }
  ASSERT_EQ("", Start());
  ASSERT_TRUE(LinksUp());
  const Bytes up = Make("up.wav", "synth 1 sine 300-3400"), down = Make("down.wav", "synth 1 sine 3400-300");
  Listen(1, 3);
  Listen(0, 7);
  EXPECT_TRUE(Holds(PlayAcross(0, 3, 1, 3, "up.wav", up), up)) << Counters();
  EXPECT_TRUE(Holds(PlayAcross(1, 7, 0, 7, "down.wav", down), down)) << Counters();
}

}  // namespace
}  // namespace e1_audio
