// RTP packets: sizes, header fields, validity, received datagrams with
// CSRC lists, extensions and padding, sequence order, the clock and the
// u-law conversion.
#include <spandsp.h>
#include <string.h>

#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "GwTestLog.h"
#include "RtpPacket.h"
#include "RtpTestNet.h"

namespace {

using rtp_test::Datagram;

class RtpPacketTest : public ::testing::Test {
 protected:
  void SetUp() override { gw_test::UseTestLogger(); }
};

TEST_F(RtpPacketTest, SequenceOrder) {
  // Distance alone does not decide: 30 is 36 steps past 65530 and not greater, yet 19 is 38 steps
  // past 65517 and is. The rows fix how near to the wrap both numbers must lie for it to count as
  // one.
  const struct {
    int a, b;
    bool greater;
  } rows[] = {{0, 65535, true}, {65535, 0, false}, {5, 5, false}, {30, 65530, false},
              {6, 5, true},     {65530, 10, false}, {10, 65530, true}, {19, 65517, true}};
  for (const auto& r : rows) EXPECT_EQ(r.greater, RtpSeqGreater(r.a, r.b)) << r.a << " " << r.b;
}

TEST_F(RtpPacketTest, SizesAndFields) {
  RtpPacket p(160);
  // A 12-byte header plus 160 bytes of payload.
  EXPECT_EQ(172, p.getPacketAlloc());
  EXPECT_EQ(160, p.getPayloadSize());
  p.setPayloadUsage(160);
  EXPECT_EQ(172, p.getTotalUsage());
  p.setPayloadUsage(100);
  EXPECT_EQ(112, p.getTotalUsage());
  p.setPayloadUsage(161);
  p.setPayloadUsage(-1);
  EXPECT_EQ(100, p.getPayloadUsage()) << "usages outside the payload are refused";
  // 0x80 is RTP version 2 with no padding, no extension and an empty CSRC list.
  EXPECT_EQ(0x80, (unsigned char)p.getPacketData()[0]);

  p.setMarkerFlag(true);
  // The type has seven bits and shares its byte with the marker, so 0xFF is cut to 127 and the
  // marker set before must survive.
  p.setPayloadType((RtpPayloadType)0xFF);
  EXPECT_EQ(127, (int)p.getPayloadType());
  EXPECT_TRUE(p.getMarkerFlag()) << "the type keeps the marker";
  // Only the low 16 bits are kept.
  p.setSequence(0x12345);
  EXPECT_EQ(0x2345, p.getSequence());
  EXPECT_TRUE(p.isSequenceSet());
  p.setRtpTime(0xFFFFFFF0u);
  EXPECT_EQ(0xFFFFFFF0u, p.getRtpTime());
  EXPECT_TRUE(p.isTimestampSet());
  p.clearSetFlags();
  EXPECT_FALSE(p.isSequenceSet() || p.isTimestampSet());

  // Two CSRC entries of four bytes lengthen the header to 20, so with 20 bytes of payload the
  // packet takes 40.
  RtpPacket withList(20, 0, 2);
  EXPECT_EQ(40, withList.getPacketAlloc());
  withList.setCSRC(7, 1);
  // The index starts at 0, so 2 is the third entry of a list of two: the write is ignored and
  // reading it gives 0.
  withList.setCSRC(9, 2);  // beyond the count
  EXPECT_EQ(7u, withList.getCSRC(1));
  EXPECT_EQ(0u, withList.getCSRC(2));
  EXPECT_EQ(withList.getPacketData() + 20, withList.getPayloadLoc());

  RtpPacket padded(160, 4);
  EXPECT_FALSE(padded.getPaddingFlag()) << "nothing is sent with a padding flag";
  // 12 bytes of header, 160 of payload and 4 of padding: the room is reserved although the flag
  // stays clear.
  EXPECT_EQ(176, padded.getPacketAlloc());

  withList.setSSRC(0xABCD);
  withList.setPayloadType(rtpPayloadPCMU);
  // The copy takes over the header fields and the CSRC list but starts with no payload, in a size
  // of its own.
  RtpPacket copy(withList, 50);
  EXPECT_EQ(2, copy.getCSRCcount());
  EXPECT_EQ(7u, copy.getCSRC(1));
  EXPECT_EQ(0xABCDu, copy.getSSRC());
  EXPECT_EQ(0, copy.getPayloadUsage());
  EXPECT_EQ(50, copy.getPayloadSize());
}

TEST_F(RtpPacketTest, ValidityOfReceivedHeaders) {
  // The top two bits of the first byte are the version: 0xC0 is 3 and 0x40 is 1, both refused,
  // while 0xBF is version 2 with the other bits all set. In the last row the check itself turns
  // type 13 into 0.
  const struct {
    unsigned char first;
    int type;
    bool valid;
    int typeAfter;
  } rows[] = {{0xC0, 0, false, 0}, {0x40, 0, false, 0}, {0x80, 0, true, 0},
              {0xBF, 8, true, 8},  {0x80, 13, true, 0}};
  for (const auto& r : rows) {
    RtpPacket p(1012);
    p.getPacketData()[0] = (char)r.first;
    p.setPayloadType((RtpPayloadType)r.type);
    gw_test::LogMark mark;
    EXPECT_EQ(r.valid, p.isValid()) << (int)r.first;
    EXPECT_EQ(r.valid ? 0 : 1, mark.Count("Wrong RTP version"));
    EXPECT_EQ(r.typeAfter, (int)p.getPayloadType());
  }
}

// The header of a received datagram ends where its CSRC list and its
// extension say; the padding count of the last byte is not payload.
TEST_F(RtpPacketTest, ReceivedHeaderBounds) {
  Datagram list;
  list.csrcs = {1, 2, 3};
  list.payload = "audio";
  Datagram shortList;  // CC 15 in 20 bytes
  // Fifteen entries would need 12 + 60 = 72 bytes of header.
  shortList.csrcCount = 15;
  shortList.payload = "12345678";
  Datagram ext;
  ext.extension = true;
  ext.extensionWords = {0xAAAAAAAA, 0xBBBBBBBB};
  ext.payload = "audio";
  Datagram extCut = ext;
  // The cut falls after the first of the two extension words that the extension header announces.
  extCut.truncate = 12 + 4 + 4;
  Datagram extNoRoom;
  extNoRoom.extension = true;
  // Only two of the four bytes of the extension header are left.
  extNoRoom.truncate = 14;
  Datagram pad;
  pad.payload = "audio";
  pad.padding = 3;
  Datagram padZero = pad;
  padZero.padCount = 0;
  Datagram padTooMany = pad;
  // Five bytes of audio and three of padding follow the header, so a count of 9 would reach back
  // into the header.
  padTooMany.padCount = 9;
  Datagram padAll;
  // The count may equal everything after the header: the datagram is taken, with an empty payload.
  padAll.padding = 4;
  const struct {
    const char* name;
    Datagram d;
    bool taken;
    std::string payload;
  } rows[] = {
      {"csrc list", list, true, "audio"},
      {"csrc list beyond the datagram", shortList, false, ""},
      {"extension", ext, true, "audio"},
      {"extension beyond the datagram", extCut, false, ""},
      {"extension header beyond the datagram", extNoRoom, false, ""},
      {"padding", pad, true, "audio"},
      {"padding count 0", padZero, false, ""},
      {"padding count above the payload", padTooMany, false, ""},
      {"padding only", padAll, true, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string bytes = r.d.Bytes();
    RtpPacket p(1012);
    memcpy(p.getPacketData(), bytes.data(), bytes.size());
    ASSERT_EQ(r.taken, p.takeDatagram((int)bytes.size()));
    if (r.taken) {
      EXPECT_EQ(r.payload, std::string(p.getPayloadLoc(), (size_t)p.getPayloadUsage()));
    }
  }
}

TEST_F(RtpPacketTest, NtpTimeArithmetic) {
  NtpTime t(3, 1000);
  // The operand is in milliseconds. Taking 5 s from a little over 3 s stops at zero instead of
  // wrapping round to a huge time.
  NtpTime early = t - 5000u;
  EXPECT_EQ(0u, early.getSeconds());
  EXPECT_LE(early.getFractional(), 1000u);
  EXPECT_EQ(0u, (t - 5200u).getFractional()) << "the fraction saturates too";

  // The fraction counts microseconds times 4294, so this one is about 0.93 s, and another 500 ms
  // carries into the seconds.
  NtpTime a(10, 4000000000u);
  NtpTime b = a + 500u;  // carry out of the fraction
  EXPECT_EQ(11u, b.getSeconds());
  EXPECT_EQ(500, b - a);
  EXPECT_EQ(-500, a - b);
  EXPECT_EQ(0, a - a);
  EXPECT_EQ(1500, (a + 1500u) - a);
  EXPECT_EQ(a, (a + 2250u) - 2250u);
  EXPECT_TRUE(a < b && b > a && !(a > b));
  // The difference in milliseconds would be about 1000 times the largest 32-bit second count, far
  // beyond an int.
  EXPECT_EQ(INT32_MAX, NtpTime(0xFFFFFFFFu, 0) - NtpTime(0, 0)) << "held to the int range";

  NtpTime now = getNtpTime();
  EXPECT_LT(now.getFractional(), 1000000u * 4294u) << "microseconds x 4294";
  EXPECT_LT(now.getSeconds(), 4000000000u) << "Unix seconds, no 1900 offset";
  {
    // The replaced clock lasts as long as this object; the check after the block expects real time
    // again.
    rtp_test::Clock clock(NtpTime(77, 0));
    EXPECT_EQ(77u, getNtpTime().getSeconds());
  }
  EXPECT_GE(getNtpTime().getSeconds(), now.getSeconds());
}

TEST_F(RtpPacketTest, RandomIdentifiers) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 64; i++) {
    uint32_t s = generateSRC();
    EXPECT_NE(0u, s);
    seen.insert(s);
  }
  // A few repeats among 64 random values are tolerated; a generator stuck on a few values is not.
  EXPECT_GT(seen.size(), 60u);
}

TEST_F(RtpPacketTest, UlawAndLinear) {
  char ulaw[160], linear[320], back[160];
  // 37 is odd, so the 160 bytes are all different.
  for (int i = 0; i < 160; i++) ulaw[i] = (char)(i * 37);
  // Each u-law byte becomes one 16-bit sample, so the length doubles to 320.
  EXPECT_EQ(320, convertCodec(rtpPayloadPCMU, rtpPayloadL16_stereo, ulaw, linear, 160, sizeof linear));
  int16_t s;
  memcpy(&s, linear + 2 * 5, 2);
  EXPECT_EQ(ulaw_to_linear((uint8_t)ulaw[5]), s);
  EXPECT_EQ(160, convertCodec(rtpPayloadL16_8k_mono, rtpPayloadPCMU, linear, back, 320, sizeof back));
  // Compared with a fresh encoding and not with the original bytes, because u-law has two codes
  // for zero and a round trip need not restore each byte.
  for (int i = 0; i < 160; i++)
    EXPECT_EQ(linear_to_ulaw(ulaw_to_linear((uint8_t)ulaw[i])), (uint8_t)back[i]);

  gw_test::LogMark mark;
  // One byte less than the 320 needed: the conversion is refused, not cut short.
  EXPECT_EQ(-1, convertCodec(rtpPayloadPCMU, rtpPayloadL16_stereo, ulaw, linear, 160, 319));
  EXPECT_EQ(-1, convertCodec(rtpPayloadPCMU, rtpPayloadPCMA, ulaw, linear, 160, 320));
  EXPECT_EQ(-1, convertCodec(rtpPayloadPCMA, rtpPayloadPCMU, ulaw, linear, 160, 320));
  // The two directions log differently worded lines, so each is matched by its own text.
  EXPECT_EQ(1, mark.Count("Unsupported converstion 0 -> 8"));
  EXPECT_EQ(1, mark.Count("Unsupported conversion 8 -> 0"));

  RtpPacket p(1012);
  p.setPayloadType(rtpPayloadPCMU);
  p.setSequence(9);
  memcpy(p.getPayloadLoc(), ulaw, 160);
  p.setPayloadUsage(160);
  std::unique_ptr<RtpPacket> c(convertRtpPacketCodec(rtpPayloadL16_stereo, &p));
  ASSERT_TRUE(c);
  EXPECT_EQ(320, c->getPayloadUsage());
  EXPECT_EQ(rtpPayloadL16_stereo, c->getPayloadType());
  EXPECT_EQ(9, c->getSequence());
  // The copy shows sequence 9 but does not count it as set, so RtpTransmitter::transmit() gives a
  // converted packet the next number of its own stream.
  EXPECT_FALSE(c->isSequenceSet());
  rtp_htonl(c.get());
  EXPECT_EQ((char)(ulaw_to_linear((uint8_t)ulaw[0]) >> 8), c->getPayloadLoc()[0]) << "network byte order";
  p.setPayloadUsage(507);
  EXPECT_EQ(nullptr, convertRtpPacketCodec(rtpPayloadL16_stereo, &p)) << "1014 bytes do not fit";
  p.setPayloadType(rtpPayloadPCMA);
  EXPECT_EQ(nullptr, convertRtpPacketCodec(rtpPayloadPCMU, &p));
}

}  // namespace
