// Trace formatting: decoded frames, Q.931 messages and name tables.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zLog.h"
#include "IsdnMonit.h"
#include "Lapd.h"
#include "TestSupport.h"

namespace {

// sent is the direction seen from the tracing side and network tells which side that is. Both are
// needed to tell a command from a response, since the C/R bit (0x02 of the first octet) is read by
// who sent the frame: the network sets it in commands, the user in responses.
struct FrameCase {
  std::vector<uint8_t> frame;
  bool sent;
  bool network;
  const char* text;
};

// Sequence numbers sit above the lowest bit of their octet: 0x0A is N(S) 5, 0x06 is N(R) 3 with P
// clear, and 0xFF is N(R) 127 with P set. The last entry has a control octet without a name, which
// is printed in hex.
const FrameCase kFrames[] = {
    {{0x00, 0x01, 0x7F}, true, false, "SABME [C (P=1)] 00 01 7F"},
    {{0x00, 0x01, 0x73}, false, false, "UA [R (F=1)] 00 01 73"},
    {{0x02, 0x01, 0x7F}, true, true, "SABME [C (P=1)] 02 01 7F"},
    {{0x02, 0x01, 0x73}, false, true, "UA [R (F=1)] 02 01 73"},
    {{0x00, 0x01, 0x0A, 0x06, 0x08, 0x01}, true, false,
     "I [C (P=0), N(S)=  5, N(R)=  3] 00 01 0A 06 08 01"},
    {{0x02, 0x01, 0xFE, 0xFF}, false, false, "I [C (P=1), N(S)=127, N(R)=127] 02 01 FE FF"},
    {{0x02, 0x01, 0x01, 0xFF}, false, false, "RR [C (P=1), N(R)=127] 02 01 01 FF"},
    {{0x02, 0x01, 0x05, 0x14}, true, false, "RNR [R (F=0), N(R)= 10] 02 01 05 14"},
    {{0x00, 0x01, 0x09, 0x04}, true, true, "REJ [R (F=0), N(R)=  2] 00 01 09 04"},
    {{0x02, 0x01, 0x53}, false, false, "DISC [C (P=1)] 02 01 53"},
    {{0x00, 0x01, 0x1F}, false, false, "DM [R (F=1)] 00 01 1F"},
    {{0x00, 0x01, 0x87, 0x01, 0x02, 0x03}, false, false, "FRMR [R (F=0)] 00 01 87 01 02 03"},
    {{0x02, 0x01, 0x03, 0x08}, false, false, "UI [C (P=0)] 02 01 03 08"},
    {{0x02, 0x01, 0x2F}, false, false, "0x2F [C (P=0)] 02 01 2F"},
};

TEST(IsdnMonit, GoldenFrameTexts) {
  char out[1024];
  for (const FrameCase& c : kFrames) {
    formatLapdMsg(out, sizeof out, c.frame.data(), (int)c.frame.size(), c.sent, c.network);
    EXPECT_STREQ(c.text, out);
  }
}

// The called number claims 5 octets but only 81 31 are left in the message: the text must show the
// claimed length and just the octets present. The a1 element is a single octet without a length,
// shown as 0.
TEST(IsdnMonit, Q931MessageTextAndTruncatedElement) {
  const uint8_t setup[] = {0x08, 0x02, 0x00, 0x01, 0x05, 0xA1, 0x04, 0x03, 0x80, 0x90, 0xA3,
                           0x70, 0x05, 0x81, 0x31};
  char out[1024];
  formatQ931Msg(out, sizeof out, setup, sizeof setup);
  EXPECT_STREQ("SETUP\n\t\tsend complete: [a1] 0\n\t\tbearer cap: [04] 3:80 90 a3 "
               "\n\t\tcalled pn: [70] 5:81 31 ",
               out);
}

TEST(IsdnMonit, Q931TextIsBounded) {
  // 255 octets of empty elements expand far beyond the buffer.
  std::vector<uint8_t> msg = {0x08, 0x02, 0x00, 0x01, 0x7B};
  // Starting from 5 octets this adds 125 elements. Each takes 20 characters of text, so the full
  // text would need over 2500 characters for a buffer of 1024.
  while (msg.size() < 255) {
    msg.push_back(0x1C);
    msg.push_back(0x00);
  }
  char out[1024];
  // The fill leaves no stray zero in the buffer, so a length of 1023 proves that the formatter
  // itself wrote the terminator into the last byte.
  memset(out, 'x', sizeof out);
  formatQ931Msg(out, sizeof out, msg.data(), (int)msg.size());
  EXPECT_EQ(1023u, strlen(out));
  EXPECT_EQ(0, strncmp(out, "INFO\n\t\tfacility: [1c] 0:", 24));
  // The buffer still holds the longer text from above, so the terminator found at index 63 must
  // come from this call.
  std::vector<uint8_t> big(1024, 0x7E);
  formatQ931Msg(out, 64, big.data(), (int)big.size());
  EXPECT_EQ(63u, strlen(out));
}

// A number without a name comes back as two hex digits, for example 99 as 0x63.
// getAppInterfaceName is handed the caller's buffer for its text.
TEST(IsdnMonit, NameFallbacks) {
  EXPECT_STREQ("TIMEOUT", getLapdStateName(4));
  EXPECT_STREQ("0x05", getLapdStateName(5));
  EXPECT_STREQ("FRMR recevied", getLapdLogName(2));
  EXPECT_STREQ("0x0F", getLapdLogName(15));
  EXPECT_STREQ("REL COM", getQ931MsgName(90));
  EXPECT_STREQ("0x63", getQ931MsgName(99));
  EXPECT_STREQ("send complete", getQ931IeName(161));
  EXPECT_STREQ("Timer out-of-context", getQ931LogName(4));
  char buf[16];
  EXPECT_STREQ("SSCT_RES", getAppInterfaceName(137, buf, sizeof buf));
  EXPECT_STREQ("0x8B", getAppInterfaceName(139, buf, sizeof buf));  // CallTransferRes
}

TEST(IsdnMonit, CodecRoundTripAndLimits) {
  struct {
    uint32_t code;
    uint32_t ns, nr;
    uint8_t pf;
    bool command, network;
    std::vector<uint8_t> header;
  } cases[] = {
      {leI, 127, 64, 1, true, false, {4, 0x00, 0x01, 0xFE, 0x81}},
      {leRR, 0, 9, 1, false, false, {4, 0x02, 0x01, 0x01, 0x13}},
      {leREJ, 0, 0, 0, false, true, {4, 0x00, 0x01, 0x09, 0x00}},
      {leSABME, 0, 0, 1, true, true, {3, 0x02, 0x01, 0x7F}},
      {leUA, 0, 0, 0, false, false, {3, 0x02, 0x01, 0x63}},
      {leDISC, 0, 0, 1, true, false, {3, 0x00, 0x01, 0x53}},
  };
  for (auto& c : cases) {
    LapdMessage m;
    m.code = c.code;
    m.ns = c.ns;
    m.nr = c.nr;
    m.pf = c.pf;
    m.isCommand = c.command;
    uint8_t out[5] = {};
    LapdMsg_encodeHeader(m, c.network, out);
    // Compares the count octet together with exactly as many octets as it announces.
    EXPECT_EQ(c.header, std::vector<uint8_t>(out, out + 1 + out[0])) << c.code;
    // The peer decodes it with the opposite side.
    LapdMessage d;
    ASSERT_TRUE(LapdMsg_decode(&d, out + 1, out[0], !c.network));
    EXPECT_EQ(c.code, d.code);
    EXPECT_EQ(c.command, d.isCommand != 0);
    EXPECT_EQ(c.pf, d.pf);
    if (c.code == leI) {
      EXPECT_EQ(c.ns, d.ns);
      EXPECT_EQ(0u, d.infoLength);
    }
  }
  std::vector<uint8_t> f(265, 0);
  LapdMessage d;
  EXPECT_TRUE(LapdMsg_decode(&d, f.data(), 264, false));
  EXPECT_EQ(260u, d.infoLength);
  EXPECT_FALSE(LapdMsg_decode(&d, f.data(), 265, false));
  const uint8_t rr[] = {0x02, 0x01, 0x01};
  EXPECT_FALSE(LapdMsg_decode(&d, rr, 3, false)) << "S frame without its second octet";
  // An unnumbered frame has a single control octet, so the same 3 octets that are too short for an
  // RR are a whole UA.
  const uint8_t ua[] = {0x02, 0x01, 0x73};
  EXPECT_TRUE(LapdMsg_decode(&d, ua, 3, false));
  EXPECT_EQ((uint32_t)leUA, d.code);
}

TEST(IsdnLogFunctions, WithoutLoggerOnlyTheInternalLineWithItsFormat) {
  // With no global logger both calls fall back to a line in zlog.log that holds the raw format
  // string, so the text to find is "value %d" and not "value 42".
  SetGlobalLog(nullptr);
  _zLog("ZIsdn/x.cpp", 12, 0, "value %d", 42);
  zMonit("trace %s", "text");
  std::string monitor = tarvo_test::ReadFile(tarvo_test::RootPath("/var/log/tarvo2.1/zlog.log"));
  // The octal escape is the single Latin-1 byte for a with tilde; the search compares bytes, so a
  // UTF-8 spelling would not match.
  EXPECT_NE(std::string::npos,
            monitor.find("Mensagem n\343o pode ser logada. [GlobalLog==NULL Msg=value %d]"));
  EXPECT_NE(std::string::npos,
            monitor.find("Mensagem n\343o pode ser logada. [GlobalLog==NULL Msg=trace %s]"));
}

}  // namespace
