// Frames of the USB board interface and the lines of its firmware files.
#include <gtest/gtest.h>
#include <string.h>

#include <sstream>
#include <string>

#include "ZATFrames.h"
#include "ZEmuHex.h"

using namespace ZATFrames;

namespace {

TEST(UsbFrameTest, CheckWord) {
  // The length 2 stands in the first two bytes, low byte first, then the frame code; bytes 4 to 7
  // are left for the check word and the payload starts at 8.
  uint8_t frame[16] = {2, 0, kCommandFrame, 0, 0, 0, 0, 0, 0x01, 0xFF};
  EXPECT_EQ(10, PackCRC(frame));
  EXPECT_EQ(0x40002u, Get32(frame));
  // The check word is the first word plus the payload bytes: 0x40002 + 0x01 + 0xFF = 0x40102.
  // Changing FF to FE below gives 0x40101, which no longer matches.
  EXPECT_EQ(0x40102u, Get32(frame + 4));
  EXPECT_TRUE(CheckCRC(frame));
  frame[9] = 0xFE;
  EXPECT_FALSE(CheckCRC(frame));
  // Bootloader frames: first word and check word.
  uint8_t boot[16] = {};
  // The address is stored low byte first, as 01 41 00 08, so the check word is 0x20004 + 0x4A =
  // 0x2004E.
  Put32(boot + kHeaderSize, 0x08004101);
  EXPECT_EQ(12, BootloaderPackageData(kBootStart, 4, boot));
  EXPECT_EQ(0x20004u, Get32(boot));
  EXPECT_EQ(0x20004u + 0x01 + 0x41 + 0x00 + 0x08, Get32(boot + 4));
}

// One warning is given even when several flags are set: 0x20 goes before 0x40, and 0x40 before
// 0x80, so 0xC0 reports the frame size error.
TEST(UsbFrameTest, ResponseFlags) {
  struct {
    uint8_t flags;
    const char* warning;
  } table[] = {
      {0x00, nullptr},
      {0x20, "CRC error in last sent buffer"},
      {0x40, "Frame size error in last sent buffer"},
      {0x80, "Protocol error in last sent buffer"},
      {0x60, "CRC error in last sent buffer"},
      {0xC0, "Frame size error in last sent buffer"},
      {0xE0, "CRC error in last sent buffer"},
  };
  for (const auto& t : table) {
    const char* w = FlagWarning(t.flags);
    if (t.warning)
      EXPECT_STREQ(t.warning, w) << int(t.flags);
    else
      EXPECT_EQ(nullptr, w);
  }
}

TEST(UsbFrameTest, EventReplies) {
  // Builds a reply that announces l payload bytes and classifies it as if n bytes had arrived, so
  // the two lengths can disagree. 504 is the largest payload accepted.
  auto reply = [](uint8_t r, int l, int n, bool good) {
    uint8_t frame[kMaxFrame];
    // The nonzero filling keeps bytes that were not set from passing as zeros.
    memset(frame, 0x99, sizeof frame);
    frame[0] = static_cast<uint8_t>(l);
    frame[1] = static_cast<uint8_t>(l >> 8);
    frame[2] = r;
    frame[3] = 0;
    for (int i = 0; i < l && kHeaderSize + i < kMaxFrame; ++i) frame[kHeaderSize + i] = static_cast<uint8_t>(i + 1);
    // An announced length that does not fit the buffer gets no check word, since summing it would
    // read past the frame.
    if (kHeaderSize + l <= kMaxFrame) PackCRC(frame);
    // Flipping one bit of the check word spoils the frame but leaves its length and code intact.
    if (!good) frame[4] ^= 1;
    return ClassifyReply(frame, n, 504);
  };
  // A complete reply has 8 + l bytes. The first byte after the length carries both code and flags:
  // 0x62 is code 2 with flags 0x60. A short reply reports code 0.
  struct {
    uint8_t r;
    int l, n;
    bool good;
    ReplyKind kind;
    int code;
  } table[] = {
      {0x01, 0, 8, true, kReplyOk, 1},        // no commands, empty
      {0x02, 3, 11, true, kReplyOk, 2},       // commands wanted, 3 event bytes
      {0x62, 0, 8, true, kReplyOk, 2},        // flags do not refuse the reply
      {0x02, 2, 9, true, kReplyUnknown, 2},   // 9 bytes announcing L = 2
      {0x03, 0, 8, true, kReplyUnknown, 3},   // invalid code
      {0x00, 0, 8, true, kReplyUnknown, 0},
      {0x02, 505, 513, true, kReplyUnknown, 2},  // above the maximum payload
      {0x02, 1, 9, false, kReplyBadCheck, 2},
      {0x02, 0, 7, true, kReplyShort, 0},
  };
  for (const auto& t : table) {
    Reply r = reply(t.r, t.l, t.n, t.good);
    EXPECT_EQ(t.kind, r.Kind) << int(t.r) << " " << t.l << " " << t.n;
    EXPECT_EQ(t.code, r.Code) << int(t.r);
  }
  EXPECT_EQ(0x60, reply(0x62, 0, 8, true).Flags);
}

// An odd number of digits gives 0, as for "123", and a character that is no hex digit counts as 0,
// so "1G" reads as 0x10.
TEST(UsbFrameTest, HexToNum) {
  EXPECT_EQ(0, HexToNum(""));
  EXPECT_EQ(0, HexToNum("123"));
  EXPECT_EQ(0xAB, HexToNum("ab"));
  EXPECT_EQ(0xAB, HexToNum("AB"));
  EXPECT_EQ(0x10, HexToNum("1G"));
  EXPECT_EQ(0x08004101, HexToNum("08004101"));
}

TEST(UsbFrameTest, HexLines) {
  // Count 10, address 4000, type 00, the bytes 00 to 0F and the checksum. The bytes before the
  // checksum add up to 0xC8, and 0x100 - 0xC8 = 0x38.
  const std::string data16 = ":10400000000102030405060708090A0B0C0D0E0F38";
  struct {
    std::string line;
    const char* error;
    int type;
  } table[] = {
      {data16 + "\n", nullptr, 0},                                    // 43 characters, n = 44
      {data16 + " \n", "ZATUSB: invalid firmware line (size)", 0},     // trailing blank
      {":00000001FF", "ZATUSB: invalid firmware line (header)", 0},   // last line without its line feed
      {":00000001FF\n", nullptr, 1},
      {"X00000001FF\n", "ZATUSB: invalid firmware line (:)", 0},
      {":10400000000102030405060708090A0B0C0D0E0F39\n", "ZATUSB: invalid firmware line (crc)", 0},
      // The plain byte sum in place of its two's complement.
      {":10400000000102030405060708090A0B0C0D0E0FC8\n", nullptr, 0},
      {":020000040800F2\n", nullptr, 4},
      {":0400000508004101AD\n", nullptr, 5},
      {":02000002000FED\n", nullptr, 2},  // read, checked, skipped by the upload
      {":010000000100\n", "ZATUSB: invalid firmware line (crc)", 0},  // byte sum 2, checksum 0
  };
  for (const auto& t : table) {
    HexRecord r = ParseHexLine(t.line.c_str(), static_cast<int>(t.line.size()));
    if (t.error) {
      EXPECT_STREQ(t.error, r.Error) << t.line;
    } else {
      EXPECT_EQ(nullptr, r.Error) << t.line << " " << r.Error;
      EXPECT_EQ(t.type, r.Type) << t.line;
    }
  }
  HexRecord d = ParseHexLine((data16 + "\n").c_str(), 44);
  EXPECT_EQ(16, d.Count);
  EXPECT_EQ(0x4000u, d.Address);
  EXPECT_EQ(0x0F, d.Data[15]);
  // A type 4 record gives the upper half of the address, already shifted: 0800 becomes 0x08000000.
  // Type 5 carries all 32 bits.
  EXPECT_EQ(0x08000000u, ParseHexLine(":020000040800F2\n", 16).Value);
  EXPECT_EQ(0x08004101u, ParseHexLine(":0400000508004101AD\n", 20).Value);
}

TEST(UsbFrameTest, GeneratedImagesReadBack) {
  zemu::HexSpec spec;
  // The image ends before 0x0801005C: 8 bytes lie below the boundary at 0x08010000 and 92 above
  // it, which is why two type 4 records are expected.
  spec.address = 0x0800FFF8;  // crosses a 64 KB boundary
  spec.bytes = 100;
  const std::string text = zemu::GenerateIntelHex(spec);
  std::istringstream in(text);
  std::string line;
  int types[6] = {};
  int bytes = 0;
  while (std::getline(in, line)) {
    // getline removes the line feed, but the parser counts it as part of the line.
    line += "\n";
    EXPECT_LE(line.size(), 49u);
    HexRecord r = ParseHexLine(line.c_str(), static_cast<int>(line.size()));
    ASSERT_EQ(nullptr, r.Error) << line;
    // This must stop the test on failure, because the type is the index into types on the next
    // line.
    ASSERT_LT(r.Type, 6);
    ++types[r.Type];
    if (r.Type == 0) {
      EXPECT_LE(r.Count, 16);
      bytes += r.Count;
    }
  }
  EXPECT_EQ(100, bytes);
  EXPECT_EQ(2, types[4]);
  EXPECT_EQ(1, types[5]);
  EXPECT_EQ(1, types[1]);
  EXPECT_EQ('\n', text.back());
}

}  // namespace
