// The E1 firmware model driven at message level: two boards, link 0 of
// board 0 cabled to link 0 of board 1.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ZEmuConfig.h"
#include "ZEmuE1Firmware.h"

using namespace zemu;

namespace {

// Drives emulated boards with host messages, moves their clock by hand and compares the events
// they hand back. The fixture builds a cabled network; Configure and Start bring the links up,
// Call sets up a call, and the tests go on from there with Send, Advance and Ev. Ev takes the
// waiting events away, so a test must empty a board's queue before a step whose events it compares
// exactly. Byte 0 of a message is its code, and some comments give codes in decimal: 166 is 0xA6.
// The closing suites check country lookup and configuration parsing without the fixture.
typedef std::vector<Message> Events;

// Signalling codes of 0x20.
const int kR2 = 0, kUserR2 = 3, kCasFamily = 4;

// The calling number is packed two digits to a byte, high nibble first, from byte 2 on. Digit 0 is
// written as 10 because a zero nibble ends the number: "5678" gives 0x56 0x78 and then zeros, and
// "10" would give 0x1A. Digits past the twentieth are dropped, which keeps byte 12 free for the
// category.
Message Seize(int ch, const std::string& a, int category) {
  Message m(13, 0);
  m[0] = 0x01;
  m[1] = static_cast<uint8_t>(ch);
  for (size_t i = 0; i < a.size() && i < 20; ++i) {
    uint8_t d = a[i] == '0' ? 10 : static_cast<uint8_t>(a[i] - '0');
    m[2 + i / 2] = static_cast<uint8_t>(m[2 + i / 2] | (i % 2 ? d : d << 4));
  }
  m[12] = static_cast<uint8_t>(category);
  return m;
}

// Undoes the packing done by Seize: it reads high nibble before low, turns 10 back into '0' and
// stops at the first zero nibble. Without such a nibble it reads ten bytes, so the caller must
// pass a pointer with ten bytes behind it. In the 23-byte 0x81 record both numbers fit, at 2 to 11
// and 13 to 22.
std::string Digits(const uint8_t* nib) {
  std::string s;
  for (int i = 0; i < 20; ++i) {
    int d = i % 2 ? nib[i / 2] & 0xF : nib[i / 2] >> 4;
    if (d == 0) break;
    s += d == 10 ? '0' : static_cast<char>('0' + d);
  }
  return s;
}

// Owns the network and the helpers that speak the host's side of the protocol. A test that needs
// another layout adds boards, pulls the cable or configures the links itself instead of calling
// Start.
class EmuE1Firmware : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  // Also called in the middle of a test, by the scenario table, to give a row a network with no
  // calls, timers or queued events left over. References got from Net() or B() before it are dead
  // afterwards.
  void Reset() {
    mNet.reset(new E1Network());
    Net().AddBoard(2);
    Net().AddBoard(2);
    Net().Plug(LinkEnd(0, 0), LinkEnd(1, 0));
  }
  E1Network& Net() { return *mNet; }
  E1Firmware& B(int i) { return Net().Board(i); }
  void Send(int b, const Message& m) { B(b).Send(kDspA, m); }
  Events Ev(int b) { return B(b).Exchange(kDspA); }
  // The host's link configuration: 0x22, 0x2A, 0x2B, 0x20, 0x21, CRC4 20 ms later.
  void Configure(int b, int link, int sig = kR2, int digits = 20, int ident = 4, int crc4 = 0,
                 uint8_t channel = 3, bool clockRef = false) {
    Message t(50, 0);
    t[0] = 0x22;
    t[1] = static_cast<uint8_t>(link);
    // Times go out high byte first in units of 5 ms: 1400 units are 7000 ms and travel as 0x05
    // 0x78. The register time-out test relies on these two values.
    t[6] = 1400 >> 8, t[7] = 1400 & 0xFF;    // inter-digit 7 s
    t[10] = 4000 >> 8, t[11] = 4000 & 0xFF;  // register 20 s
    Send(b, t);
    Send(b, Message{0x2A, static_cast<uint8_t>(link), static_cast<uint8_t>(clockRef ? 0x30 : 0x10), 160, 160, 160});
    Send(b, Message{0x2B, static_cast<uint8_t>(link), 0, 0, 0, 0});
    // The digit count decides when the called board's register is complete and the 0x81 record is
    // sent. The ident value is the number of called digits after which the R2 register asks for
    // the caller's identity; a test below uses 2.
    Send(b, Message{0x20, static_cast<uint8_t>(link), static_cast<uint8_t>(sig), static_cast<uint8_t>(digits),
                    static_cast<uint8_t>(digits), static_cast<uint8_t>(ident), 0});
    // Filling the whole message with the channel value first sets bytes 2 to 31, one for each of
    // the link's 30 channels. The code and the link then overwrite the first two bytes.
    Message c(32, channel);
    c[0] = 0x21;
    c[1] = static_cast<uint8_t>(link);
    Send(b, c);
    Net().Advance(20);
    Send(b, Message{0x55, static_cast<uint8_t>(link), static_cast<uint8_t>(crc4)});
  }
  // Both boards configured and settled, their start-up reports taken.
  void Start(int sig = kR2, int digits = 20) {
    Configure(0, 0, sig);
    Configure(1, 0, sig, digits);
    Net().Advance(200);
    Ev(0);
    Ev(1);
  }
  // A call from board 0 channel 1 to board 1, up to the seizure record.
  void Call(const std::string& b = "1234") {
    Send(0, Seize(1, "5678", 1));
    Net().Advance(50);
    ASSERT_EQ(Ev(0), (Events{{0x82, 1}}));
    ASSERT_EQ(Ev(1), (Events{{0x86, 1}}));
    for (char d : b) Send(0, Message{0x02, 1, static_cast<uint8_t>(d == '0' ? 10 : d - '0')});
  }
  static int Count(const Events& e, uint8_t code) {
    int n = 0;
    for (const Message& m : e) n += m[0] == code;
    return n;
  }
  // Replaced as a whole by Reset. It outlives the test body, which matters for callbacks that
  // refer to a test's local variables.
  std::unique_ptr<E1Network> mNet;
};

// Follows one call from seizure to release. With a digit count of 4 the fourth digit completes the
// register, so board 1 has four digit events of 0x10 plus the digit and then the record, five in
// all, with no further wait.
TEST_F(EmuE1Firmware, MainRoadCall) {
  Start(kR2, 4);
  Call("1234");
  Events e1 = Ev(1);
  ASSERT_EQ(e1.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e1[i], (Message{0x87, 1, static_cast<uint8_t>(0x11 + i)}));
  ASSERT_EQ(e1[4].size(), 23u);
  EXPECT_EQ(e1[4][0], 0x81);
  EXPECT_EQ(e1[4][1], 1);
  EXPECT_EQ(Digits(&e1[4][2]), "1234");
  EXPECT_EQ(e1[4][12], 1);
  EXPECT_EQ(Digits(&e1[4][13]), "5678");
  // Messages number channels from 1 but ChannelStatus counts from 0, so index 0 here is channel 1.
  EXPECT_EQ(B(0).ChannelStatus(0), 0x01);
  EXPECT_EQ(B(1).ChannelStatus(0), 0x05);

  Send(1, Message{0x04, 1, 1});
  EXPECT_EQ(Ev(0), (Events{{0x91, 1}}));
  EXPECT_EQ(Ev(1), (Events{{0x84, 1}}));
  Send(1, Message{0x05, 1});
  EXPECT_EQ(Ev(0), (Events{{0x83, 1}}));
  // The caller's clear reaches board 1 as 0xA9, yet the caller hears nothing: the channel is
  // released on both sides only when the called host confirms with 0x09. The empty check on board
  // 0 pins that order.
  Send(0, Message{0x03, 1});
  EXPECT_EQ(Ev(1), (Events{{0xA9, 1}}));
  EXPECT_TRUE(Ev(0).empty());
  Send(1, Message{0x09, 1});
  EXPECT_EQ(Ev(0), (Events{{0xA0, 1}}));
  EXPECT_EQ(Ev(1), (Events{{0xA0, 1}}));
  EXPECT_EQ(B(0).ChannelStatus(0), 0);
  EXPECT_EQ(B(1).ChannelStatus(0), 0);
  EXPECT_EQ(B(0).StatusArea()[2], 0);
}

TEST_F(EmuE1Firmware, GlareGives166OnBoth) {
  Start();
  Send(0, Seize(5, "1", 1));
  // The clock must not move between the two seizures. Both have to leave before either board has
  // heard the other, or the second would be refused as busy instead of colliding.
  Send(1, Seize(5, "2", 1));
  Net().Advance(50);
  EXPECT_EQ(Ev(0), (Events{{0xA6, 5}}));
  EXPECT_EQ(Ev(1), (Events{{0xA6, 5}}));
  // Both channels are free again.
  Send(0, Seize(5, "1", 1));
  Net().Advance(50);
  EXPECT_EQ(Ev(0), (Events{{0x82, 5}}));
}

// Refusals with a local cause come back at once, without moving the clock, while those that depend
// on the peer are given 50 ms. The exact comparison after the unlock with 0x13 also shows that the
// unlock reports nothing to its own host.
TEST_F(EmuE1Firmware, SeizureRefusals) {
  Start();
  // Outgoing lock on the local channel.
  Send(0, Message{0x12, 2});
  Send(0, Seize(2, "1", 1));
  EXPECT_EQ(Ev(0), (Events{{0xAA, 2}}));
  Send(0, Message{0x13, 2});
  // Incoming lock at the peer: 163, then 170 to a seizure, then 160.
  Send(1, Message{0x10, 3});
  EXPECT_EQ(Ev(0), (Events{{0xA3, 3}}));
  EXPECT_EQ(B(0).ChannelStatus(2), 0x20);
  Send(0, Seize(3, "1", 1));
  Net().Advance(50);
  EXPECT_EQ(Ev(0), (Events{{0xAA, 3}}));
  Send(1, Message{0x11, 3});
  EXPECT_EQ(Ev(0), (Events{{0xA0, 3}}));
  // Busy: the peer channel carries a call.
  Send(1, Seize(4, "1", 1));
  Net().Advance(50);
  Ev(1);
  Ev(0);
  Send(0, Seize(4, "1", 1));
  EXPECT_EQ(Ev(0), (Events{{0xAC, 4}}));
  // Link down: a link that is not cabled.
  Configure(0, 1);
  Net().Advance(100);
  Ev(0);
  // Channels run on across the links of a board, 30 to a link, so channel 31 is the first one of
  // link 1, the link without a cable.
  Send(0, Seize(31, "1", 1));
  EXPECT_EQ(Ev(0), (Events{{0xA7, 31}}));
}

TEST_F(EmuE1Firmware, IncomingOnlyChannelAndStartLocked) {
  Configure(0, 0, kR2, 20, 4, 0, 1);      // every channel incoming only
  Configure(1, 0, kR2, 20, 4, 0, 3 | 0x40);  // starts with incoming locked
  Net().Advance(200);
  Events e0 = Ev(0);
  EXPECT_EQ(Count(e0, 0xA3), 30);
  Ev(1);
  // The peer still has its incoming lock on this channel, which alone would give 0xAA. The board's
  // own incoming-only setting comes first and gives 0xAB.
  Send(0, Seize(1, "1", 1));
  EXPECT_EQ(Ev(0), (Events{{0xAB, 1}}));
  Send(1, Message{0x11, 1});  // clears the start lock
  EXPECT_EQ(Ev(0), (Events{{0xA0, 1}}));
}

TEST_F(EmuE1Firmware, SendingFailure) {
  Start();
  // The failure is set on board 0 but shows at the peer: board 1 gets 0xA1 and status 0x40, and
  // its own seizures of the channel are refused until 0x15 ends the condition.
  Send(0, Message{0x14, 7});
  EXPECT_EQ(Ev(1), (Events{{0xA1, 7}}));
  EXPECT_EQ(B(1).ChannelStatus(6), 0x40);
  Send(1, Seize(7, "1", 1));
  Net().Advance(50);
  EXPECT_EQ(Ev(1), (Events{{0xAA, 7}}));
  Send(0, Message{0x15, 7});
  EXPECT_EQ(Ev(1), (Events{{0xA0, 7}}));
}

// CRC4 is switched on 20 ms after the link is configured. That change must not show as a link that
// comes up, drops and comes up again, hence one 0xE7 and no 0xE8.
TEST_F(EmuE1Firmware, StartUpGivesOneLinkUp) {
  Configure(0, 0, kR2, 20, 4, 1);
  Configure(1, 0, kR2, 20, 4, 1);
  Net().Advance(200);
  for (int b = 0; b < 2; ++b) {
    Events e = Ev(b);
    EXPECT_EQ(Count(e, 0xE7), 1) << b;
    EXPECT_EQ(Count(e, 0xE8), 0) << b;
    EXPECT_EQ(e.back(), (Message{0xE7, 1, 0}));
    EXPECT_EQ(B(b).StatusArea()[0], 0);
  }
  // Reports wait until the host is operating.
  E1Network quiet;
  quiet.AddBoard(1);
  // Plugging an end into itself makes a loop, so this lone board has a signal on its link without
  // a second board.
  quiet.Plug(LinkEnd(0, 0), LinkEnd(0, 0));
  quiet.Advance(100);
  EXPECT_TRUE(quiet.Board(0).Exchange(kDspA).empty());
  quiet.Board(0).Send(kDspA, Message{0x44});
  Events e = quiet.Board(0).Exchange(kDspA);
  // Only the last event is compared, because reports held back until the host's first message may
  // stand before the answer to 0x44.
  EXPECT_EQ(e.back(), (Message{0xD5, 0x20, 0x40}));
}

TEST_F(EmuE1Firmware, PulledCableAndLinkLoss) {
  Start();
  Call("12");
  Ev(1);
  // Both ends notice at once, with no clock step. Each queue starts with the alarm and the
  // link-down event, followed by 0xA4 for the 30 channels, which makes at least 32. The alarm
  // value 0x01 also stands in the high byte of the link's status word.
  Net().Pull(LinkEnd(0, 0));
  for (int b = 0; b < 2; ++b) {
    Events e = Ev(b);
    ASSERT_GE(e.size(), 32u);
    EXPECT_EQ(e[0], (Message{0xE3, 0, 0x01}));
    EXPECT_EQ(e[1], (Message{0xE8, 1, 0}));
    EXPECT_EQ(Count(e, 0xA4), 30);
    EXPECT_EQ(B(b).StatusArea()[0] >> 8, 0x01);
    EXPECT_EQ(B(b).ChannelStatus(0), 0x10);
  }
  Net().Plug(LinkEnd(0, 0), LinkEnd(1, 0));
  // Unlike the loss, the recovery takes time, so the clock has to move before the link-up and the
  // 30 channel events can be expected.
  Net().Advance(100);
  for (int b = 0; b < 2; ++b) {
    Events e = Ev(b);
    ASSERT_GE(e.size(), 32u);
    EXPECT_EQ(e[0], (Message{0xE3, 0, 0}));
    EXPECT_EQ(e[1], (Message{0xE7, 1, 0}));
    EXPECT_EQ(Count(e, 0xA0), 30);
    EXPECT_EQ(B(b).ChannelStatus(0), 0);
  }
  // The call is gone: channel 1 can be seized again.
  Send(0, Seize(1, "1", 1));
  Net().Advance(50);
  EXPECT_EQ(Ev(0), (Events{{0x82, 1}}));
}

TEST_F(EmuE1Firmware, Crc4MismatchAndCounters) {
  Configure(0, 0, kR2, 20, 4, 1);
  Configure(1, 0, kR2, 20, 4, 0);
  Net().Advance(200);
  EXPECT_EQ(Count(Ev(0), 0xE7), 0);
  // The alarm is kept in the high byte, so this is alarm 0x08. A pulled cable gives 0x01 there and
  // a peer that was reset reports 0x02.
  EXPECT_EQ(B(0).StatusArea()[0], 0x0800);
  EXPECT_FALSE(B(1).LinkUp(0));
  uint16_t last = 0;
  for (int poll = 0; poll < 3; ++poll) {
    Send(0, Message{0x2F, 0});
    Events e = Ev(0);
    ASSERT_EQ(e.size(), 1u);
    ASSERT_EQ(e[0].size(), 34u);
    EXPECT_EQ(e[0][0], 0xD4);
    // The answer holds two header bytes and then 16-bit counters, high byte first, so counter 14
    // is at 2 + 14 * 2 = 30. It must grow from poll to poll although the clock stands still: the
    // poll itself moves it while the CRC4 settings differ.
    uint16_t c14 = static_cast<uint16_t>((e[0][30] << 8) | e[0][31]);
    EXPECT_GT(c14, last);
    last = c14;
  }
  // 258 is 0x0102, a value with two different bytes, so a swapped byte order would be caught.
  B(0).InjectCounter(0, 0, 258);
  Send(0, Message{0x2F, 0});
  Events e = Ev(0);
  EXPECT_EQ(e[0][2], 1);
  EXPECT_EQ(e[0][3], 2);
  Send(0, Message{0x2E, 0});
  Send(0, Message{0x2F, 0});
  e = Ev(0);
  EXPECT_EQ(e[0][2], 0);
  EXPECT_EQ(e[0][30], 0);
  EXPECT_EQ(e[0][31], 1);  // still mismatched: counts again
  // Matching CRC4 brings the link up.
  Send(1, Message{0x55, 0, 1});
  Net().Advance(100);
  EXPECT_EQ(Ev(0).back(), (Message{0xE7, 1, 0}));
}

TEST_F(EmuE1Firmware, StateSurvivesHostRestart) {
  Start(kR2, 2);
  Call("12");
  Ev(1);
  for (int b = 0; b < 2; ++b) {
    // The restart is the host's alone: nothing is queued for the new host, and the links and the
    // call in progress stay as they were. The later 0x04 proves it, since it still reaches the
    // caller as 0x91.
    B(b).HostRestart();
    EXPECT_TRUE(B(b).Exchange(kDspA).empty());
  }
  // The warm start repeats 0x20 and 0x21 only.
  for (int b = 0; b < 2; ++b) {
    Send(b, Message{0x20, 0, kR2, 2, 2, 4, 0});
    Message c(32, 3);
    c[0] = 0x21;
    c[1] = 0;
    Send(b, c);
  }
  // As long a wait as a cold start gets. Had the repeated configuration taken the link down and up
  // again, the events would be in the queues by now.
  Net().Advance(200);
  EXPECT_TRUE(Ev(0).empty());
  EXPECT_TRUE(Ev(1).empty());
  EXPECT_EQ(B(0).ChannelStatus(0), 0x01);
  EXPECT_EQ(B(1).ChannelStatus(0), 0x05);
  Send(1, Message{0x04, 1, 1});
  EXPECT_EQ(Ev(0), (Events{{0x91, 1}}));
}

TEST_F(EmuE1Firmware, LinkReset) {
  Start(kR2, 2);
  Call("12");
  Ev(1);
  // The board that resets its link learns of it at once, while the peer needs clock time to see
  // the signal go. The peer's alarm is 0x02, not the 0x01 of a pulled cable. The link then stays
  // down until 0x20 is sent again; 0x21 need not be repeated.
  Send(0, Message{0x24, 0});
  Events e0 = Ev(0);
  ASSERT_GE(e0.size(), 2u);
  EXPECT_EQ(e0[0], (Message{0xE8, 1, 0}));
  EXPECT_EQ(Count(e0, 0xA4), 30);
  Net().Advance(100);
  Events e1 = Ev(1);
  EXPECT_EQ(e1[0], (Message{0xE3, 0, 0x02}));
  EXPECT_EQ(e1[1], (Message{0xE8, 1, 0}));
  EXPECT_EQ(B(1).ChannelStatus(0), 0x10);
  EXPECT_FALSE(B(0).LinkUp(0));
  Send(0, Message{0x20, 0, kR2, 2, 2, 4, 0});
  Net().Advance(100);
  EXPECT_EQ(Count(Ev(0), 0xE7), 1);
  EXPECT_EQ(Count(Ev(1), 0xE7), 1);
  EXPECT_EQ(B(0).ChannelStatus(0), 0);
  EXPECT_EQ(B(1).ChannelStatus(0), 0);
}

TEST_F(EmuE1Firmware, IsdnActivationAndFirmwareRestart) {
  for (int b = 0; b < 2; ++b) {
    Send(b, Message{0x20, 0, 5, 0, 0, 0, 0});
    Message c(32, 3);
    c[0] = 0x21;
    c[1] = 0;
    Send(b, c);
  }
  Net().Advance(100);
  EXPECT_EQ(Ev(0).back(), (Message{0xE7, 1, 0}));
  Ev(1);
  // A new firmware life on board 0: its link needs 0x20 again; an ISDN
  // link reports no channel failures.
  B(0).FirmwareStart();
  Net().Advance(100);
  EXPECT_FALSE(B(0).LinkUp(0));
  // The exact comparison matters: a channel failure event after the link-down would break it.
  EXPECT_EQ(Ev(1), (Events{{0xE3, 0, 0x02}, {0xE8, 1, 0}}));
  Send(0, Message{0x20, 0, 5, 0, 0, 0, 0});
  Net().Advance(100);
  EXPECT_TRUE(B(0).LinkUp(0));
  EXPECT_EQ(Ev(1), (Events{{0xE3, 0, 0}, {0xE7, 1, 0}}));
}

// Board 2 taps the cable: its link 0 hears board 0's frames, link 1 board
// 1's; a tap link is up while the link it hears is configured.
TEST_F(EmuE1Firmware, TapHearsBothDirections) {
  Net().AddBoard(2);
  E1Settings s;
  std::string why;
  ASSERT_TRUE(ApplyE1Setting(&s, "tap", "2 0:0 1:0", &why)) << why;
  Net().Apply(s);
  auto hdlc = [this](int b, int link) {
    Send(b, Message{0x20, static_cast<uint8_t>(link), 5, 0, 0, 0, 0});
    Message c(32, 3);
    c[0] = 0x21;
    c[1] = static_cast<uint8_t>(link);
    Send(b, c);
  };
  hdlc(2, 0);
  hdlc(2, 1);
  Net().Advance(100);
  // The tap's own links are configured by now, but the links they hear are not, so there is no
  // frame to lock on to.
  EXPECT_FALSE(B(2).LinkUp(0));
  hdlc(0, 0);
  hdlc(1, 0);
  Net().Advance(100);
  EXPECT_TRUE(B(2).LinkUp(0));
  EXPECT_TRUE(B(2).LinkUp(1));
  Ev(0);
  Ev(1);
  Ev(2);
  // The length byte counts all that follows it: the link, one more byte and the frame. Three frame
  // bytes give 5, two give 4. A received frame has the same layout under 0xE6, with the receiver's
  // own link, which is how the tap tells the two directions apart.
  Send(0, Message{0x56, 5, 0, 3, 0x02, 0x01, 0x7F});
  Send(1, Message{0x56, 4, 0, 3, 0x00, 0x01});
  EXPECT_EQ(Ev(2), (Events{{0xE6, 5, 0, 3, 0x02, 0x01, 0x7F}, {0xE6, 4, 1, 3, 0x00, 0x01}}));
  EXPECT_EQ(Ev(1), (Events{{0xE6, 5, 0, 3, 0x02, 0x01, 0x7F}, {0xE5, 2, 0, 0}}));
  // A frame lost on the line is heard by no one.
  EXPECT_EQ(Net().Control("hdlc_drop 0:0 1"), "ok");
  Send(0, Message{0x56, 3, 0, 3, 0x01});
  EXPECT_EQ(Ev(2), Events{});
  // The heard link's reset takes the tap's link down.
  Send(1, Message{0x24, 0});
  Net().Advance(100);
  EXPECT_TRUE(B(2).LinkUp(0));
  EXPECT_FALSE(B(2).LinkUp(1));
}

// A tap of an extern link: its link 0 hears what board 0 sends there, its
// link 1 what the outside peer sends, in frame while the peer is connected.
TEST_F(EmuE1Firmware, TapHearsAnOutsidePeer) {
  // The fixture's cable has to go first, since this end is now to be served by the outside peer
  // instead of board 1.
  Net().Pull(LinkEnd(0, 0));
  Net().AddBoard(2);
  E1Settings s;
  std::string why;
  ASSERT_TRUE(ApplyE1Setting(&s, "tap", "2 0:0 extern", &why)) << why;
  Net().Apply(s);
  std::vector<Message> toPeer;
  // The callback refers to the local toPeer while the network lives on in the fixture. Setting the
  // handler to nullptr at the end of the test takes that reference away before toPeer goes.
  Net().SetExtern(LinkEnd(0, 0), [&](const uint8_t* f, int n) { toPeer.emplace_back(f, f + n); });
  for (const LinkEnd& e : {LinkEnd(0, 0), LinkEnd(2, 0), LinkEnd(2, 1)}) {
    Send(e.board, Message{0x20, static_cast<uint8_t>(e.link), 5, 0, 0, 0, 0});
    Message c(32, 3);
    c[0] = 0x21;
    c[1] = static_cast<uint8_t>(e.link);
    Send(e.board, c);
  }
  Net().Advance(100);
  EXPECT_TRUE(B(2).LinkUp(0));
  EXPECT_TRUE(B(2).LinkUp(1));
  Ev(0);
  Ev(2);
  Send(0, Message{0x56, 5, 0, 3, 0x02, 0x01, 0x7F});
  const uint8_t in[] = {0x00, 0x01, 0x53};
  // Frames cross this interface bare, without code, length or link. Board 0 receives this one on
  // its link 0 and the tap on its link 1, both with a length of 5 for three bytes.
  Net().ExternFrame(LinkEnd(0, 0), in, sizeof in);
  EXPECT_EQ(Ev(2), (Events{{0xE6, 5, 0, 3, 0x02, 0x01, 0x7F}, {0xE6, 5, 1, 3, 0x00, 0x01, 0x53}}));
  EXPECT_EQ(toPeer, (Events{{0x02, 0x01, 0x7F}}));
  EXPECT_EQ(Ev(0), (Events{{0xE5, 2, 0, 0}, {0xE6, 5, 0, 3, 0x00, 0x01, 0x53}}));
  // The peer gone: the tap's link 1 loses its signal, link 0 stays.
  Net().SetExtern(LinkEnd(0, 0), nullptr);
  EXPECT_TRUE(B(2).LinkUp(0));
  EXPECT_FALSE(B(2).LinkUp(1));
}

TEST_F(EmuE1Firmware, UnknownCodeDiscardsTheRestOfTheBlock) {
  Start();
  // 0x44 is answered, 0x7E is unknown and reported in 0xC1, and the three bytes after it are
  // dropped, because without a length the start of the next message can't be found. The missing
  // second 0xD5 shows that the final 0x44 was not run.
  const uint8_t block[] = {0x44, 0x7E, 0x12, 0x01, 0x44};
  B(0).Block(kDspA, block, sizeof block);
  EXPECT_EQ(Ev(0), (Events{{0xD5, 0x20, 0x40}, {0xC1, 0x7E}}));
  // Truncated message at the end of a block.
  const uint8_t cut[] = {0x04, 0x01};
  B(0).Block(kDspA, cut, sizeof cut);
  EXPECT_EQ(Ev(0), (Events{{0xC1, 0x04}}));
  B(0).SetIdText(kDspB, "ab");
  B(0).Send(kDspB, Message{0x23});
  EXPECT_EQ(B(0).Exchange(kDspB), (Events{{0xC0, 'a', 'b', 0}}));
  // Lengths include the code byte: 0x24 with its link is 2. Zero means the code is unknown to that
  // DSP, and -1 that the message carries its own length. The same code can differ by DSP, as 0x17
  // does.
  EXPECT_EQ(E1CommandLength(kDspA, 0x43), 4);
  EXPECT_EQ(E1CommandLength(kDspA, 0x17), 0);
  EXPECT_EQ(E1CommandLength(kDspB, 0x17), 2);
  EXPECT_EQ(E1CommandLength(kDspB, 0x3F), 6);
  EXPECT_EQ(E1CommandLength(kDspB, 0x3B), 4);
  EXPECT_EQ(E1CommandLength(kDspB, 0x38), 5);
  // The common DSP parameters and the buffer request of a warm start.
  const uint8_t common[] = {0x33, 9, 9, 0, 9, 6, 6, 6, 6, 6, 7, 17, 0x34, 3, 0x20, 3, 0x20, 0x4C, 0x4F, 1};
  B(0).Block(kDspB, common, sizeof common);
  EXPECT_EQ(B(0).Exchange(kDspB), Events{});
  EXPECT_EQ(E1CommandLength(kDspB, 0x3D), 31);
  EXPECT_EQ(E1CommandLength(kDspB, 0x37), 6);
  EXPECT_EQ(E1CommandLength(kDspB, 0x52), 3);
  EXPECT_EQ(E1CommandLength(kDspB, 0x4B), 3);
  EXPECT_EQ(E1CommandLength(kDspA, 0x24), 2);
  EXPECT_EQ(E1CommandLength(kDspA, 0x56), -1);
  // The length 3 covers the bytes 0, 1 and 2, so the next message starts at index 5. The answer to
  // 0x44 shows that the frame was skipped by the right amount.
  const uint8_t hdlc[] = {0x56, 0x03, 0, 1, 2, 0x44};
  B(0).Block(kDspA, hdlc, sizeof hdlc);
  EXPECT_EQ(Ev(0), (Events{{0xD5, 0x20, 0x40}}));
}

TEST_F(EmuE1Firmware, ClockReference) {
  Configure(0, 0, kR2, 20, 4, 0, 3, true);
  Configure(1, 0);
  Net().Advance(200);
  // The low byte of this word is 0x40 plus the value reported in 0xE4: 8 while the reference is
  // present, 1 once it is lost. Board 1 has no reference configured and stays at 0x40.
  EXPECT_EQ(B(0).StatusArea()[62] & 0xFF, 0x48);
  EXPECT_EQ(Ev(0).back(), (Message{0xE4, 8}));
  Net().Pull(LinkEnd(1, 0));
  EXPECT_EQ(B(0).StatusArea()[62] & 0xFF, 0x41);
  EXPECT_EQ(Ev(0).back(), (Message{0xE4, 1}));
  EXPECT_EQ(B(1).StatusArea()[62] & 0xFF, 0x40);
}

// Called-side line conditions by country: line free gives 0x90 + n and
// 0x84, others 0xB0 + n; 0 and above 15 give 0xAD.
TEST_F(EmuE1Firmware, LineConditionsByCountry) {
  // One line condition n sent by the called host under one country, with the caller's expected
  // event. authorised tells whether the called host gets 0x84. The same n can differ by country: 6
  // is line free for country 0 (0x96) but not for country 1 (0xB6).
  struct Row {
    int country, n;
    std::vector<Message> caller;
    bool authorised;
  } rows[] = {
      {0, 1, {{0x91, 1}}, true},  {0, 5, {{0x95, 1}}, true},  {0, 6, {{0x96, 1}}, true},
      {0, 2, {{0xB2, 1}}, false}, {0, 15, {{0xBF, 1}}, false}, {1, 6, {{0xB6, 1}}, false},
      {1, 5, {{0x95, 1}}, true},  {2, 1, {{0xB1, 1}}, false}, {3, 7, {{0x97, 1}}, true},
      {4, 6, {{0x96, 1}}, true},  {5, 7, {{0x97, 1}}, true},  {5, 5, {{0xB5, 1}}, false},
      {0, 0, {{0xAD, 1}}, false}, {0, 16, {{0xAD, 1}}, false},
  };
  Start(kR2, 1);
  for (const Row& r : rows) {
    // The country is set on the calling board, because that is where the received condition is
    // turned into an event.
    B(0).SetCountry(r.country);
    Call("9");
    Ev(1);
    Send(1, Message{0x04, 1, static_cast<uint8_t>(r.n)});
    EXPECT_EQ(Ev(0), r.caller) << r.country << " " << r.n;
    EXPECT_EQ(Ev(1), (r.authorised ? Events{{0x84, 1}} : Events{})) << r.country << " " << r.n;
    // Clears the call whatever the row's outcome was, so that the next row can seize channel 1
    // again. The events of this clean-up are thrown away.
    Send(0, Message{0x03, 1});
    Send(1, Message{0x09, 1});
    Ev(0);
    Ev(1);
  }
}

// Scenario table: command sequence from the start of a call (board 0
// channel 1 calling board 1 with digit count 2, record received) to the
// expected events on each board.
TEST_F(EmuE1Firmware, CallScenarios) {
  struct Step {
    int board;  // -1: advance the clock by ms
    Message m;
    int ms;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    // All events of a row, gathered over its steps and compared once at the end. This checks the
    // order on one board, not the order between the two boards or which step caused an event.
    Events e0, e1;
  } rows[] = {
      {"clear-back, then the caller clears and the called host confirms",
       {{1, {0x04, 1, 1}, 0}, {1, {0x05, 1}, 0}, {1, {0x03, 1}, 0}, {0, {0x03, 1}, 0}, {1, {0x09, 1}, 0}},
       {{0x91, 1}, {0x83, 1}, {0xA9, 1}, {0xA0, 1}},
       {{0x84, 1}, {0xA9, 1}, {0xA0, 1}}},
      {"pre-answer sends the caller nothing",
       {{1, {0x04, 1, 1}, 0}, {1, {0x06, 1}, 0}},
       {{0x91, 1}},
       {{0x84, 1}}},
      {"forced release by the caller",
       {{0, {0x07, 1}, 0}},
       {{0xA0, 1}},
       {{0xA9, 1}, {0xA0, 1}}},
      {"forced release by the called side",
       {{1, {0x07, 1}, 0}},
       {{0xA9, 1}, {0xA0, 1}},
       {{0xA0, 1}}},
      {"clear on an idle channel is ignored",
       {{0, {0x03, 9}, 0}, {1, {0x09, 9}, 0}},
       {},
       {}},
      {"no answer time-out",
       {{0, {0x22, 0}, 0}, {1, {0x04, 1, 1}, 0}, {-1, {}, 600}},
       {{0x91, 1}, {0xA8, 1}},
       {{0x84, 1}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Reset();
    Start(kR2, 2);
    Call("12");
    ASSERT_EQ(Ev(1).size(), 3u);
    for (const Step& s : r.steps) {
      // This test must come before the look at s.m[0], because a clock step has an empty message.
      // A step with 0x22 is only a marker in the table; the full 50-byte timer message is built
      // here.
      if (s.board < 0) {
        Net().Advance(static_cast<uint32_t>(s.ms));
      } else if (s.m[0] == 0x22) {
        Message t(50, 0);
        t[0] = 0x22;
        // In units of 5 ms, 100 is 500 ms, so the row's 600 ms step runs past it and the caller
        // gets 0xA8.
        t[34] = 0, t[35] = 100;  // no answer after 500 ms
        Send(s.board, t);
      } else {
        Send(s.board, s.m);
      }
    }
    EXPECT_EQ(Ev(0), r.e0);
    EXPECT_EQ(Ev(1), r.e1);
  }
}

TEST_F(EmuE1Firmware, RegisterEndsAndTimesOut) {
  Start(kR2, 20);
  // End of number from the called host.
  Call("34");
  // With a digit count of 20, two digits leave the register open. 0x0A closes it early and the
  // record comes out with what has arrived.
  Send(1, Message{0x0A, 1});
  Events e = Ev(1);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(Digits(&e[2][2]), "34");
  Send(0, Message{0x02, 1, 5});  // after the end: ignored
  EXPECT_TRUE(Ev(1).empty());
  // Inter-digit time-out (7 s).
  Send(0, Seize(2, "1", 2));
  Net().Advance(50);
  Ev(0);
  Ev(1);
  Send(0, Message{0x02, 2, 10});
  // Stops 100 ms short of the 7 s limit, where only the digit event may be there. The next 200 ms
  // pass the limit and bring the record.
  Net().Advance(6900);
  EXPECT_EQ(Ev(1).size(), 1u);
  Net().Advance(200);
  e = Ev(1);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0][0], 0x81);
  EXPECT_EQ(Digits(&e[0][2]), "0");
  EXPECT_EQ(e[0][12], 2);
  // Register time-out (20 s) without a digit: 165 on both sides.
  Send(0, Seize(3, "1", 1));
  Net().Advance(50);
  Ev(0);
  Ev(1);
  // The 7 s inter-digit limit passes on the way and gives nothing, since no digit has come. At 20
  // s the register fails, and both sides get 0xA5 before the 0xA0 that frees the channel.
  Net().Advance(20000);
  EXPECT_EQ(Ev(0), (Events{{0xA5, 3}, {0xA0, 3}}));
  EXPECT_EQ(Ev(1), (Events{{0xA5, 3}, {0xA0, 3}}));
}

TEST_F(EmuE1Firmware, UserR2HasNoRegister) {
  Start(kUserR2);
  Send(0, Seize(1, "", 1));
  Net().Advance(50);
  EXPECT_EQ(Ev(0), (Events{{0x82, 1}}));
  EXPECT_EQ(Ev(1), (Events{{0x86, 1}}));
  // The called host answers straight after the seizure. This signalling has no digits, no record
  // and no 0x04 step in between.
  Send(1, Message{0x05, 1});
  EXPECT_EQ(Ev(0), (Events{{0x83, 1}}));
  // Clear-back, the caller's clear-forward, the called host's confirmation.
  Send(1, Message{0x03, 1});
  Send(0, Message{0x03, 1});
  EXPECT_EQ(Ev(0), (Events{{0xA9, 1}}));
  EXPECT_EQ(Ev(1), (Events{{0xA9, 1}}));
  Send(1, Message{0x09, 1});
  EXPECT_EQ(Ev(0), (Events{{0xA0, 1}}));
  EXPECT_EQ(Ev(1), (Events{{0xA0, 1}}));
}

TEST_F(EmuE1Firmware, CasRelay) {
  // Has to come before the links are configured, because the peer reports the pattern it finds at
  // link-up, here 0xB on all 30 channels.
  Net().Board(1).SetIdlePattern(0, 0xB);
  Configure(0, 0, kCasFamily);
  Configure(1, 0, kCasFamily);
  Net().Advance(200);
  Events e0 = Ev(0);
  EXPECT_EQ(Count(e0, 0x87), 30);  // the peer's initial pattern on link-up
  EXPECT_EQ(e0.back(), (Message{0x87, 30, 0xB}));
  Ev(1);
  // Patterns once per change, in order, at their time.
  Send(0, Message{0x18, 4, 0x1});
  Send(0, Message{0x18, 4, 0x1});
  Net().Advance(30);
  Send(0, Message{0x18, 4, 0xD});
  EXPECT_EQ(Ev(1), (Events{{0x87, 4, 0x1}, {0x87, 4, 0xD}}));
  // Makes no change on the line: the asking host gets the pattern its side currently receives,
  // 0xD, reported once more.
  Send(1, Message{0x18, 4, 0xD1});
  EXPECT_EQ(Ev(1), (Events{{0x87, 4, 0xD}}));
  // MFC: nothing while detection is off; then the tone and its end.
  Send(0, Message{0x18, 4, 0xF3});
  Net().Advance(100);
  EXPECT_TRUE(Ev(1).empty());
  // Switches tone detection on for this channel. From here a tone n is reported as 0x10 + n and
  // its end as 0x10, so 0xF3 is heard as 0x13 and later 0x10.
  Send(1, Message{0x18, 4, 0xE9});
  Send(0, Message{0x18, 4, 0xF3});
  EXPECT_EQ(Ev(1), (Events{{0x87, 4, 0x13}}));
  Net().Advance(100);
  EXPECT_EQ(Ev(1), (Events{{0x87, 4, 0x10}}));
}

// R2 against a CAS-family link whose host (board 1) answers on the line and
// with MFC through its relay: the R2 model's compelled register as caller
// and as called end, and the mfc control command.
TEST_F(EmuE1Firmware, R2AgainstACasFamilyLink) {
  Configure(0, 0, kR2, 4, 2);
  Configure(1, 0, kCasFamily);
  Net().Advance(200);
  Ev(0);
  Ev(1);
  // Tone detection is switched on per channel: 0xE8 on channel 1, where board 1 is the called end,
  // and 0xE9 on channel 2, where it calls.
  Send(1, Message{0x18, 1, 0xE8});
  Send(1, Message{0x18, 2, 0xE9});
  auto far = [&](int ch, int sub) { Send(1, Message{0x18, static_cast<uint8_t>(ch), static_cast<uint8_t>(sub)}); };

  // Board 0 calls: each forward signal waits for the far host's backward one.
  Send(0, Seize(1, "56", 3));
  EXPECT_EQ(Ev(1), (Events{{0x87, 1, 0x1}}));
  EXPECT_TRUE(Ev(0).empty());
  far(1, 0xD);
  EXPECT_EQ(Ev(0), (Events{{0x82, 1}}));
  Send(0, Message{0x02, 1, 1});
  Send(0, Message{0x02, 1, 10});
  EXPECT_EQ(Ev(1), (Events{{0x87, 1, 0x11}}));
  const struct {
    int backward, forward;
  } steps[] = {{1, 10}, {5, 3}, {5, 5}, {5, 6}, {5, 15}, {3, 3}};
  // Forward signals for digits 1 and 0, caller "56" and category 3. The 1 is already out; backward
  // 1 asks for the next digit, sent as 10. The first 5 gets the category, further ones the
  // caller's 5 and 6, then 15 for the end of the identity. Backward 3 moves on to the called
  // line's condition, and the category is sent again.
  for (const auto& st : steps) {
    far(1, 0xF0 + st.backward);
    EXPECT_EQ(Ev(1), (Events{{0x87, 1, static_cast<uint8_t>(0x10 + st.forward)}})) << st.backward;
  }
  EXPECT_TRUE(Ev(0).empty());  // the backward signals stay in the model
  far(1, 0xF1);                // B-1: free
  EXPECT_EQ(Ev(0), (Events{{0x91, 1}}));
  far(1, 0x5);
  EXPECT_EQ(Ev(0), (Events{{0x83, 1}}));
  Send(0, Message{0x03, 1});
  EXPECT_EQ(Ev(1), (Events{{0x87, 1, 0x9}}));
  far(1, 0x9);
  EXPECT_EQ(Ev(0), (Events{{0xA0, 1}}));

  // Board 1 calls board 0 (4 digits, identification after the second).
  Net().Advance(100);
  Ev(1);
  far(2, 0x1);
  EXPECT_EQ(Ev(0), (Events{{0x86, 2}}));
  EXPECT_EQ(Ev(1), (Events{{0x87, 2, 0xD}}));
  EXPECT_EQ(Net().Control("mfc 0 2 1"), "ok");  // the far end's first digit
  EXPECT_EQ(Ev(0), (Events{{0x87, 2, 0x11}}));
  EXPECT_EQ(Ev(1), (Events{{0x87, 2, 0x11}}));
  const struct {
    int forward, backward;
  } called[] = {{2, 5}, {1, 5}, {7, 5}, {15, 1}, {3, 1}, {4, 3}};
  // The mirror image, with board 0 as called end. After the second digit it asks for identity with
  // 5, as configured, and gets category 1 and caller digit 7; 15 ends that, so it asks for digits
  // again with 1. The fourth digit completes the number and is answered with 3.
  for (const auto& st : called) {
    far(2, 0xF0 + st.forward);
    EXPECT_EQ(Ev(1), (Events{{0x87, 2, static_cast<uint8_t>(0x10 + st.backward)}})) << st.forward;
    Ev(0);
  }
  far(2, 0xF2);  // the group II category
  Events record = Ev(0);
  ASSERT_EQ(record.size(), 1u);
  ASSERT_EQ(record[0].size(), 23u);
  EXPECT_EQ(record[0][0], 0x81);
  EXPECT_EQ(Digits(record[0].data() + 2), "1234");
  // The category in the record is the 2 sent last, not the 1 given during identification.
  EXPECT_EQ(record[0][12], 2);
  EXPECT_EQ(Digits(record[0].data() + 13), "7");
  Send(0, Message{0x04, 2, 1});
  EXPECT_EQ(Ev(1), (Events{{0x87, 2, 0x11}}));
  EXPECT_EQ(Ev(0), (Events{{0x84, 2}}));
  Send(0, Message{0x05, 2});
  EXPECT_EQ(Ev(1), (Events{{0x87, 2, 0x5}}));
  far(2, 0x9);  // clear-forward, confirmed by the host
  EXPECT_EQ(Ev(0), (Events{{0xA9, 2}}));
  Send(0, Message{0x09, 2});
  EXPECT_EQ(Ev(1), (Events{{0x87, 2, 0x9}}));
  EXPECT_EQ(Ev(0), (Events{{0xA0, 2}}));

  // On the CAS-family link the far end's signal is heard, then its end.
  Net().Advance(100);
  Ev(1);
  EXPECT_EQ(Net().Control("mfc 1 2 6"), "ok");
  EXPECT_EQ(Ev(1), (Events{{0x87, 2, 0x16}}));
  Net().Advance(100);
  EXPECT_EQ(Ev(1), (Events{{0x87, 2, 0x10}}));
  EXPECT_EQ(Net().Control("mfc 1 2 16").compare(0, 6, "error "), 0);
}

TEST_F(EmuE1Firmware, ControlCommands) {
  Start();
  EXPECT_EQ(Net().Control("pull 0:0"), "ok");
  EXPECT_EQ(Ev(0)[1], (Message{0xE8, 1, 0}));
  Ev(1);
  EXPECT_EQ(Net().Control("plug 0:0 1:0"), "ok");
  Net().Advance(100);
  EXPECT_TRUE(B(0).LinkUp(0));
  Ev(0);
  Ev(1);
  // A pattern pulsed for 40 ms, then the one before it again.
  EXPECT_EQ(Net().Control("pattern 1 5 0xD 40"), "ok");
  EXPECT_EQ(Ev(1), (Events{{0x87, 5, 0xD}}));
  Net().Advance(39);
  EXPECT_TRUE(Ev(1).empty());
  // The pulse ends on exactly the fortieth millisecond, and the pattern restored is the idle one
  // the channel had before, 0x9.
  Net().Advance(1);
  EXPECT_EQ(Ev(1), (Events{{0x87, 5, 0x9}}));
  EXPECT_EQ(Net().Control("meter 0 1"), "ok");
  EXPECT_EQ(Net().Control("hw 0 0xFC 0x25"), "ok");
  EXPECT_EQ(Net().Control("pll 0 9"), "ok");
  EXPECT_EQ(Ev(0), (Events{{0x85, 1}, {0xE3, 0xFC, 0x25}, {0xE4, 9}}));
  EXPECT_EQ(B(0).StatusArea()[62] & 0xFF, 0x49);
  EXPECT_EQ(Net().Control("hw 0 1 0x10"), "ok");
  // A hardware code equal to a link number goes into the high byte of that link's status word:
  // 0x10 on link 1 reads as 0x1000.
  EXPECT_EQ(B(0).StatusArea()[1], 0x1000);
  EXPECT_EQ(Ev(0), (Events{{0xE3, 1, 0x10}}));
  EXPECT_EQ(Net().Control("counter 0 0 3 7"), "ok");
  Send(0, Message{0x2F, 0});
  // Counter 3 starts at byte 2 + 3 * 2 = 8, high byte first, so a value of 7 is found in byte 9.
  EXPECT_EQ(Ev(0)[0][9], 7);
  EXPECT_EQ(Net().Control("dump 1").find("ok\nlink 0: up status 00 signalling 0"), 0u) << Net().Control("dump 1");
  std::string t = Net().Control("trace 2");
  EXPECT_NE(t.find("B0 DSP A > D4 00"), std::string::npos) << t;
  EXPECT_NE(t.find("CHL_LE_CONT_ERRO"), std::string::npos) << t;
  // Enough messages to fill the trace, which must then hold at its fixed size and not grow with
  // the traffic.
  for (int i = 0; i < 30000; ++i) Send(0, Message{0x2E, 0});
  EXPECT_EQ(Net().Trace().size(), E1Network::kTraceLines);
  // Mostly values just outside a range: channel 61 on a board with 60, pattern and PLL value 16
  // where 15 is the largest, a board or end that does not exist, and missing arguments.
  for (const char* bad : {"", "plug 0:0", "pull 5:0", "pattern 0 61 1", "pattern 0 1 16", "meter 2 1", "pll 0 16",
                          "counter 0 0 15 1", "dump", "nonsense 0"})
    EXPECT_EQ(Net().Control(bad).compare(0, 6, "error "), 0) << bad;
}

// The country comes from the suffix after the last part of the image name, with or without ".zfw".
// No suffix, or one that is not recognised, gives -1.
TEST(EmuE1Country, FromImageId) {
  EXPECT_EQ(E1Firmware::CountryOfImage("z2e1475aE85-60-MX.zfw"), 1);
  EXPECT_EQ(E1Firmware::CountryOfImage("z2e1475aE85-60-VE"), 5);
  EXPECT_EQ(E1Firmware::CountryOfImage("z2e1475aE86-60.zfw"), -1);
  EXPECT_EQ(E1Firmware::CountryOfImage("x-BRA"), -1);
}

TEST(EmuE1Settings, ConfigSection) {
  Config c;
  std::string err;
  ASSERT_TRUE(ParseConfig("[board]\nserial = 1\nchannels = 30 30\n[e1]\ncable = 0:0 1:0\nloop = 0:1\ncountry = 1 AR\n"
                          "idle_pattern = 0:0 0xB\n[board]\nnode = zpci9030 1\nserial = 2\nchannels = 30 30\n",
                          &c, &err))
      << err;
  EXPECT_EQ(c.boards.size(), 2u);
  ASSERT_EQ(c.e1.cables.size(), 2u);
  // A loop is stored as a cable whose two ends are the same link, so it counts among the cables
  // and Peer returns the link itself.
  EXPECT_EQ(c.e1.cables[1].a, c.e1.cables[1].b);
  EXPECT_EQ(c.e1.country[1], "AR");
  E1Network net;
  net.AddBoard(2);
  net.AddBoard(2);
  net.Apply(c.e1);
  EXPECT_EQ(net.Peer(LinkEnd(1, 0)), LinkEnd(0, 0));
  EXPECT_EQ(net.Peer(LinkEnd(0, 1)), LinkEnd(0, 1));
  EXPECT_EQ(net.Board(1).Country(), 2);
  for (const char* bad : {"cable = 0:0 0:0", "cable = 0:9 1:0", "country = 0 XX", "idle_pattern = 0:0 16",
                          "plug = 0:0", "extern = 0:0", "extern = 0:0 peer.sock",
                          "extern = 0:0 /a.sock\nextern = 0:0 /b.sock", "extern = 0:0 /a.sock\nextern = 1:0 /a.sock",
                          "tap = 2 0:0", "tap = 2 0:0 0:0", "tap = 0 0:0 1:0", "tap = 2 0:0 1:0\ntap = 3 0:0 1:1",
                          "tap = 2 0:0 1:0\ntap = 2 0:1 1:1", "tap = x 0:0 1:0"}) {
    EXPECT_FALSE(ParseConfig(std::string("[e1]\n") + bad + "\n", &c, &err)) << bad;
    EXPECT_EQ(err.compare(0, 5, "line "), 0) << err;
  }
  // A tap on a board or link that is not configured.
  const std::string two = "[board]\nserial = 1\nchannels = 30 30\n[board]\nnode = zpci9030 1\nserial = 2\nchannels = 30\n";
  // The first names a third board where only two are configured. The second fails on the tap's own
  // side: board 1 has a single link here, and a tap needs links 0 and 1.
  for (const char* bad : {"tap = 2 0:0 1:0", "tap = 1 0:0 0:1"}) {
    EXPECT_FALSE(ParseConfig(two + "[e1]\n" + bad + "\n", &c, &err)) << bad;
    EXPECT_NE(err.find("names no link of a configured board"), std::string::npos) << err;
  }
  // An end written extern: the outside peer of the other end, an extern
  // link; each link and each peer heard by one tap.
  const std::string three = two + "[board]\nnode = zpci9030 2\nserial = 3\nchannels = 30 30\n";
  Config t;
  ASSERT_TRUE(ParseConfig(three + "[e1]\nextern = 0:0 /p.sock\ntap = 2 extern 0:0\n", &t, &err)) << err;
  ASSERT_EQ(t.e1.taps.size(), 1u);
  // peer is the position of the end written extern, 0 for the first. Both a and b hold the link
  // that was named, so the position alone tells which of the tap's links hears the outside peer.
  EXPECT_EQ(t.e1.taps[0].peer, 0);
  EXPECT_EQ(t.e1.taps[0].a, LinkEnd(0, 0));
  EXPECT_EQ(t.e1.taps[0].b, LinkEnd(0, 0));
  EXPECT_FALSE(ParseConfig(three + "[e1]\ntap = 2 0:0 extern\n", &t, &err));
  EXPECT_NE(err.find("tap's extern end: 0:0 is no extern link"), std::string::npos) << err;
  for (const char* bad : {"tap = 2 extern extern", "tap = 2 0:0 extern\ntap = 1 extern 0:0",
                          "tap = 2 0:0 extern\ntap = 1 0:0 0:1", "tap = 0 0:0 extern"}) {
    EXPECT_FALSE(ParseConfig(three + "[e1]\nextern = 0:0 /p.sock\n" + bad + "\n", &t, &err)) << bad;
    EXPECT_NE(err.find("or one end and extern"), std::string::npos) << err;
  }
}

}  // namespace
