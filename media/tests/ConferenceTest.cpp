// The conference board through the API on an emulated board running the
// conference model: configuration messages, firmware, commands, hardware
// and clock-reference reports; three R2 calls in one conference.
#include <algorithm>
#include <map>

#include "AudioPeers.h"
#include "EmuBoards.h"
#include "ZH100.h"

namespace {

using tarvo_test::EmuBoards;
using tarvo_test::Received;

// One conference board (model as given).
std::string ConferenceBoard(int model) {
  return "[board]\nnode = zpci9030 0\nbus = 2\nslot = 7\nchip = 9030\nserial = 4721\nyear = 26\ntype = 2\n"
         "subtype = " +
         std::to_string(model) +
         "\nboard_version = 3\nregister = 0x30 0x00000010\nregister = 0x50 0x00000000\n"
         "register = 0x54 0x00000000\ndsps = 1 1\n";
}

// The raw monitor's hand-offs: device, then the length byte and bytes.
std::mutex gMonitorMutex;
std::vector<std::pair<int, std::vector<uint8_t>>> gMonitored;
void EventMonitor(unsigned char* buffer, int device) {
  std::lock_guard<std::mutex> l(gMonitorMutex);
  gMonitored.push_back({device, std::vector<uint8_t>(buffer, buffer + 1 + buffer[0])});
}
bool WasMonitored(int device, const std::vector<uint8_t>& bytes) {
  for (int t = 0; t < tarvo_test::kWaitMs; t += 10) {
    {
      std::lock_guard<std::mutex> l(gMonitorMutex);
      for (const auto& m : gMonitored)
        if (m.first == device && m.second == bytes) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class Conference : public EmuBoards {
 protected:
  // Board 0's messages to DSP B (from the host) whose bytes start with hex.
  static int FromHost(size_t mark, char dsp, const std::string& hex) {
    return Count(Messages(mark), 0, dsp, true, hex);
  }
  static int Add(int mixer, int conference, int device = 0) {
    uint8_t number = static_cast<uint8_t>(conference);
    Q9R_COMMAND c = {mixer, CM_ADD_TO_CONF, &number};
    return q9rSendCommand(device, &c);
  }
};

TEST_F(Conference, StartsWithBlockingOffAndFpga) {
  BoardFile(4721, "RecursoHabilitado=0\n");
  ASSERT_EQ("", Start(ConferenceBoard(0)));
  ASSERT_TRUE(WaitMessages(0, 0, 'B', true, "47 EF 06 01"));
  EXPECT_EQ(1, FromHost(0, 'B', "48 08 04 0C 06 06"));
  for (int i = 0; i < 240; i += 37) {
    char hex[16];
    snprintf(hex, sizeof hex, "47 %02X 06 01", i);
    EXPECT_EQ(1, FromHost(0, 'B', hex)) << hex;
  }
  EXPECT_EQ(240, FromHost(0, 'B', "47"));
  EXPECT_EQ(0, FromHost(0, 'B', "53"));
  EXPECT_EQ(1, FromHost(0, 'A', "40 00 09 00 00 6E"));
  EXPECT_EQ(1, FromHost(0, 'A', "40 00 0A 00 00 6E"));
  EXPECT_EQ(15, FromHost(0, 'A', "50"));  // the CT-bus set-up
  // Model 0 loads the FPGA steps; DSP 1 runs the conference image.
  EXPECT_EQ("ok 3", Control("fpga zpci9030_0"));
  EXPECT_NE(std::string::npos, Control("dsp zpci9030_0 1").find("zcf573b"));
  EXPECT_NE(std::string::npos, Control("dsp zpci9030_0 0").find("z2e1475aE85-60-BR"));

  EXPECT_EQ(zsFail, Send(0, 0, CM_SETUP_H100));
  EXPECT_EQ(zsInvalidParams, Add(3, 120));
  EXPECT_EQ(zsSuccess, Add(3, 119));
  EXPECT_EQ(zsSuccess, Add(4, 119));
  EXPECT_TRUE(WaitMessages(0, 0, 'B', true, "49 77 06 04 01"));
  EXPECT_EQ("ok 3 4", Control("conf_members 0 119"));
  // A removal drops the member whatever the number.
  const size_t mark = TraceMark();
  EXPECT_EQ(zsSuccess, Send(0, 3, CM_REMOVE_FROM_CONF));
  EXPECT_TRUE(WaitMessages(mark, 0, 'B', true, "49 00 06 03 00"));
  EXPECT_EQ("ok 4", Control("conf_members 0 119"));
  // A conference beep ends with its report.
  EXPECT_EQ(zsSuccess, Send(0, 4, CM_SEND_BEEP_CONF));
  EXPECT_TRUE(WaitMessages(mark, 0, 'B', false, "CC 04"));
}

TEST_F(Conference, BlockingOnAndReports) {
  BoardFile(4721, "RecursoHabilitado=1\n");
  ASSERT_EQ("", Start(ConferenceBoard(1)));
  ASSERT_TRUE(WaitMessages(0, 0, 'B', true, "53 00 40 7D 00"));
  EXPECT_EQ(0, FromHost(0, 'B', "48"));
  EXPECT_EQ(0, FromHost(0, 'B', "47"));
  // 120 mixers on model 1.
  EXPECT_EQ(zsSuccess, Add(119, 5));
  EXPECT_EQ(zsInvalidParams, Send(0, 120, CM_REMOVE_FROM_CONF));

  struct Case {
    int detail;
    const char* text;
  } cases[] = {{1, "CTbus clock A error"},         {2, "CTbus clock B error"},
               {3, "SCbus clock error"},           {4, "MVIP clock error"},
               {5, "Master PLL synchronization error"}, {255, "Switch is not present or with problems"}};
  ASSERT_EQ(0, q9rRegisterMonitor(EventMonitor, nullptr, nullptr));
  for (const Case& c : cases) {
    EXPECT_EQ("ok", Control("conf_hw 0 254 " + std::to_string(c.detail)));
    EXPECT_TRUE(WaitLinkLog(c.text)) << c.text;
  }
  // The raw monitor has each report of the board, its length first.
  EXPECT_TRUE(WasMonitored(0, {3, 227, 254, 1}));
  EXPECT_TRUE(WasMonitored(0, {3, 227, 254, 255}));
  q9rRegisterMonitor(nullptr, nullptr, nullptr);
  // Detail 6: an empty entry, after the line of the report before it.
  const std::string before = LinkLog();
  const size_t lines = static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  EXPECT_EQ("ok", Control("conf_hw 0 254 6"));
  EXPECT_EQ("ok", Control("conf_ref 0 8"));
  ASSERT_TRUE(WaitLinkLog("Clocks synchronized on link 0 [E408]"));
  const std::string log = LinkLog();
  EXPECT_EQ(lines + 2, static_cast<size_t>(std::count(log.begin(), log.end(), '\n')));
  // No event for a hardware report or another reference; reference 0 on
  // a board of the CT-bus: EV_REFERENCE_FAIL, object kind 0.
  EXPECT_EQ("ok", Control("conf_ref 0 0"));
  tarvo_test::Event e = Received().WaitFor([](const tarvo_test::Event& x) { return x.code == EV_REFERENCE_FAIL; });
  EXPECT_EQ(0, e.kind);
  EXPECT_EQ(0, e.device);
  EXPECT_TRUE(WaitLinkLog("Clock reference loss [E400]"));
  int references = 0;
  for (const tarvo_test::Event& x : Received().All()) {
    EXPECT_NE(EV_HARDWARE_FAIL, x.code);
    references += x.code == EV_REFERENCE_FAIL;
  }
  EXPECT_EQ(1, references);
}



using audio_test::Bytes;
using audio_test::Shell;
using tarvo_test::Event;

std::mutex gMutex;
std::map<std::pair<int, int>, Bytes> gHeard;  // line input of (board, channel)
void OnRx(int d, int c, const char* data, int size) {
  std::lock_guard<std::mutex> l(gMutex);
  Bytes& b = gHeard[{d, c}];
  b.insert(b.end(), data, data + size);
}
void OnTx(int, int, const char*, int) {}

// f's share of the 8 ms blocks that are not silent: the emulator's boards
// tick apart, and a late one leaves gaps in what the others hear.
double Share(const Bytes& heard, double f) {
  Bytes sound;
  for (size_t at = 0; at + 64 <= heard.size(); at += 64) {
    double energy = 0;
    for (size_t i = at; i < at + 64; ++i) energy += static_cast<double>(alaw_to_linear(heard[i])) * alaw_to_linear(heard[i]);
    if (energy / 64 > 1000.0 * 1000.0) sound.insert(sound.end(), heard.begin() + static_cast<long>(at), heard.begin() + static_cast<long>(at) + 64);
  }
  return sound.size() < 800 ? 0 : Goertzel(sound, f);
}

// Three R2 calls from board 0 to board 1, whose channels meet three members
// of one conference on board 2 over the CT-bus.
class ConferenceCalls : public Conference {
 protected:
  void TearDown() override {
    q9rRegisterAudioListener(nullptr, nullptr);
    Conference::TearDown();
    std::lock_guard<std::mutex> l(gMutex);
    gHeard.clear();
  }
  static int Bus(int device, int object, int command, int slot) {
    ZCtBusParams p = {0, slot, 1};
    Q9R_COMMAND c = {object, command, &p};
    return q9rSendCommand(device, &c);
  }
  static size_t HeardSize(int channel) {
    std::lock_guard<std::mutex> l(gMutex);
    return gHeard[{0, channel}].size();
  }
  // The next second board 0's channel hears.
  static Bytes NextSecond(int channel) {
    const size_t from = HeardSize(channel);
    for (int i = 0; i < 3000 && HeardSize(channel) < from + 8000; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard<std::mutex> l(gMutex);
    const Bytes& b = gHeard[{0, channel}];
    EXPECT_GE(b.size(), from + 8000) << "channel " << channel << " hears nothing";
    if (b.size() < from + 8000) return Bytes();
    return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from) + 8000);
  }
  // Seconds heard on a channel until f's share is above 0.1 (present), or
  // below it for three seconds running (what the bus still held is out).
  static bool WaitShare(int channel, double f, bool present) {
    for (int s = 0, run = 0; s < 30; ++s) {
      run = (Share(NextSecond(channel), f) > 0.1) == present ? run + 1 : 0;
      if (run == (present ? 1 : 3)) return true;
    }
    return false;
  }
};

TEST_F(ConferenceCalls, MembersHearTheOthersOnly) {
  SystemFile("CTbusBoardList=4711,4712,4721\nCTbusClock=0\nCTbusMaster=4711\nCTbusSecMaster=@\n");
  ASSERT_EQ("", Start(tarvo_test::ReadFile(Example("conference.conf"))));
  ASSERT_TRUE(LinksUp());
  for (int ch = 0; ch < 3; ++ch) {
    ASSERT_EQ(0, Send(0, ch, CM_MAKE_CALL, "dest_addr=1234 orig_addr=5678 r2_categ_a=1"));
    ASSERT_EQ(EV_NEW_CALL, Received().WaitFor(1, ch, EV_NEW_CALL).code);
    ASSERT_EQ(0, Send(1, ch, CM_CONNECT));
    ASSERT_EQ(EV_CONNECT, Received().WaitFor(0, ch, EV_CONNECT).code);
    // Board 1's channel sends on slot ch and receives slot 10 + ch;
    // member ch of the conference board the other way round.
    ASSERT_EQ(zsSuccess, Bus(1, ch, CM_SEND_TO_CTBUS, ch));
    ASSERT_EQ(zsSuccess, Bus(1, ch, CM_RECV_FROM_CTBUS, 10 + ch));
    ASSERT_EQ(zsSuccess, Bus(2, ch, CM_RECV_FROM_CTBUS, ch));
    ASSERT_EQ(zsSuccess, Bus(2, ch, CM_SEND_TO_CTBUS, 10 + ch));
    ASSERT_EQ(zsSuccess, Add(ch, 1, 2)) << ch;
  }
  const std::string low = tarvo_test::RootPath("/500.wav"), high = tarvo_test::RootPath("/700.wav");
  Shell("sox -n -r 8000 -c 1 -e a-law " + low + " synth 60 sine 500 vol 0.3");
  Shell("sox -n -r 8000 -c 1 -e a-law " + high + " synth 60 sine 700 vol 0.3");
  q9rRegisterAudioListener(OnTx, OnRx);
  for (int ch : {0, 2}) {
    int32_t ms = 8;
    Q9R_COMMAND listen = {ch, CM_LISTEN, &ms};
    ASSERT_EQ(0, q9rSendCommand(0, &listen));
  }
  ASSERT_EQ(0, Send(0, 0, CM_PLAY_FROM_FILE, low.c_str()));
  ASSERT_EQ(0, Send(0, 1, CM_PLAY_FROM_FILE, high.c_str()));

  // Channel 2 hears both; channel 0 the other's 700 Hz, not its own 500 Hz.
  ASSERT_TRUE(WaitShare(2, 700, true));
  ASSERT_TRUE(WaitShare(2, 500, true));
  const Bytes both = NextSecond(2);
  EXPECT_GT(Share(both, 500), 0.1);
  EXPECT_GT(Share(both, 700), 0.1);
  ASSERT_TRUE(WaitShare(0, 700, true));
  const Bytes other = NextSecond(0);
  EXPECT_GT(Share(other, 700), 0.5);
  EXPECT_LT(Share(other, 500), 0.01);

  // Channel 1's member leaves: no one hears 700 Hz, channel 2 still 500 Hz.
  ASSERT_EQ(zsSuccess, Send(2, 1, CM_REMOVE_FROM_CONF));
  ASSERT_TRUE(WaitShare(2, 700, false));
  ASSERT_TRUE(WaitShare(0, 700, false));
  for (int ch : {0, 2}) EXPECT_LT(Share(NextSecond(ch), 700), 0.01) << ch;
  EXPECT_GT(Share(NextSecond(2), 500), 0.5);
  EXPECT_EQ("ok 0 2", Control("conf_members 2 1"));
}

}  // namespace
