// The RTP transmitter, sent telephone events, the RTP session's states and
// its RTCP reports, against plain sockets of the test.
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GwTestLog.h"
#include "GwTestNet.h"
#include "RtcpReceiver.h"
#include "RtcpTransmitter.h"
#include "RtpReceiver.h"
#include "RtpSession.h"
#include "RtpTestNet.h"
#include "RtpTransmitter.h"
#include "UdpStack.h"

namespace {

using rtp_test::Datagram;
using rtp_test::Header;
using rtp_test::Parse;
using rtp_test::Peer;

// By the session tests' convention RTCP sits one above RTP on both sides, at kLocal + 1 and
// kPeerRtp + 1. The ports are fixed, so a test must release a session before opening another on
// kLocal.
const int kLocal = 10000;
const int kPeerRtp = 20000;
const uint32_t kA = 0xA0A0A0A0;
const uint32_t kB = 0xB0B0B0B0;

// Bytes 0, 1, 2, ... of an audio stream.
std::string Counting(int n) {
  // The i / 256 term shifts the pattern by one per 256 bytes: byte 1 is 7, byte 256 is 1 and not 0
  // again. A block lost or swapped at a distance of 256 bytes therefore still shows in a
  // comparison.
  std::string s;
  for (int i = 0; i < n; i++) s += (char)(i * 7 + i / 256);
  return s;
}

Datagram Audio(int sequence, uint32_t ssrc = kA) {
  Datagram d;
  d.sequence = sequence;
  d.timestamp = (uint32_t)sequence * 160;
  d.ssrc = ssrc;
  d.payload = rtp_test::Fill(160, sequence);
  return d;
}

// The packets of an RTCP compound datagram: type, count and the bytes after
// the header word.
struct Part {
  // count is the low five bits of the first byte. The version and padding bits are dropped, so a
  // test that looks at parts does not check them.
  int type, count;
  std::string body;
};

std::vector<Part> Split(const std::string& d) {
  std::vector<Part> parts;
  // Needs a whole header word to go on. The step is at least 4 bytes even for a length word of 0,
  // so the loop ends on odd input too, and substr cuts a last packet that claims more than is
  // there.
  for (size_t at = 0; at + 4 <= d.size();) {
    const unsigned char* p = (const unsigned char*)d.data() + at;
    // RTCP counts 32-bit words less one: a length word of 1 means 8 bytes, 4 of header and 4 of
    // body.
    size_t length = 4 * (((p[2] << 8) | p[3]) + 1);
    parts.push_back({p[1], p[0] & 0x1F, d.substr(at + 4, length - 4)});
    at += length;
  }
  return parts;
}

// Reads in network byte order. The caller must know that four bytes exist at that offset, which is
// why the tests assert the number of parts or the body size first.
uint32_t Word(const std::string& s, size_t at) {
  const unsigned char* p = (const unsigned char*)s.data() + at;
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

std::string Words(std::vector<uint32_t> words) {
  std::string s;
  for (uint32_t w : words)
    for (int shift = 24; shift >= 0; shift -= 8) s += (char)(w >> shift);
  return s;
}

// A compound packet as it leaves the peer: each element one packet
// (header word from type and count, the length word from its size unless
// given).
std::string Compound(const std::vector<std::pair<std::vector<uint32_t>, std::string>>& packets) {
  std::string s;
  // Joins the elements as they are. The words must already carry the header with its length, and
  // the string must bring its own padding to a full word.
  for (const auto& p : packets) s += Words(p.first) + p.second;
  return s;
}

// The top bits hold version 2, and words is the length without the header word. HeaderWord(203, 1,
// 1) gives 0x81CB0001, a BYE for one source. Counts above 31 would spill into the padding bit.
uint32_t HeaderWord(int type, int count, int words) { return 0x80000000u | (uint32_t)count << 24 | (uint32_t)type << 16 | (uint32_t)words; }

class RtpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { gw_test::UseTestLogger(); }

  // Sends d to the session's RTP port from from and polls the session.
  static void Feed(RtpSession& s, const Peer& from, const Datagram& d) {
    from.SendTo(d.Bytes(), kLocal);
    ASSERT_TRUE(rtp_test::WaitReadable(s.getRtpRecv()->getUdpStack()->getSocketFD()));
    // The caller of receive() owns the packet. It is null while the jitter ring still holds the
    // audio back, and deleting null is harmless.
    delete s.receive();
  }
};

TEST_F(RtpSessionTest, Packetiser) {
  Peer peer;
  RtpTransmitter tx("127.0.0.1", peer.Port(), rtpPayloadPCMU, rtpPayloadPCMU, nullptr);
  std::string stream = Counting(800);
  // The return value is the payload sent, not the input taken. 100 bytes send nothing; 200
  // buffered send 160 and keep 40; 520 send 480 and keep 40; 160 send 160 and leave nothing.
  EXPECT_EQ(0, tx.transmitRaw(stream.data(), 100));
  EXPECT_EQ(160, tx.transmitRaw(stream.data() + 100, 100));
  EXPECT_EQ(480, tx.transmitRaw(stream.data() + 200, 480));
  EXPECT_EQ(160, tx.transmitRaw(stream.data() + 680, 120));
  std::vector<Header> got;
  for (int i = 0; i < 5; i++) got.push_back(Parse(peer.Receive()));
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(stream.substr(160 * (size_t)i, 160), got[(size_t)i].payload) << "packet " << i;
    EXPECT_EQ(0, got[(size_t)i].payloadType);
    EXPECT_EQ(0, got[(size_t)i].marker);
    EXPECT_EQ(tx.getSSRC(), got[(size_t)i].ssrc);
    if (i) {
      // The mask allows for a stream whose 16-bit sequence number wraps from 65535 to 0 within
      // these packets.
      EXPECT_EQ((got[(size_t)i - 1].sequence + 1) & 0xFFFF, got[(size_t)i].sequence);
      EXPECT_EQ(got[(size_t)i - 1].timestamp + 160, got[(size_t)i].timestamp);
    }
  }
  EXPECT_NE(0u, tx.getSSRC());
  EXPECT_EQ(5u, tx.getPacketsSent());
  EXPECT_EQ(800u, tx.getPayloadSent());
}

TEST_F(RtpSessionTest, TimestampStepAndMarker) {
  const struct {
    RtpPayloadType type;
    int samples, step, bytes;
  } rows[] = {{rtpPayloadPCMU, 160, 160, 160}, {rtpPayloadiLBC, 240, 240, 50}, {rtpPayloadG729, 160, 160, 20}};
  for (const auto& r : rows) {
    SCOPED_TRACE((int)r.type);
    Peer peer;
    RtpTransmitter tx("127.0.0.1", peer.Port(), r.type, r.type, nullptr);
    tx.setNetworkFormat(r.type, r.samples, r.step, r.bytes);
    tx.setMarkerOnce();
    std::string stream = Counting(4 * r.bytes);
    // Three packets leave in one call, so the marker must be cleared between packets and not
    // merely at the end of the call.
    EXPECT_EQ(3 * r.bytes, tx.transmitRaw(stream.data(), 3 * r.bytes));
    EXPECT_EQ(r.bytes, tx.transmitRaw(stream.data() + 3 * r.bytes, r.bytes));
    std::vector<Header> got;
    for (int i = 0; i < 4; i++) got.push_back(Parse(peer.Receive()));
    for (size_t i = 0; i < 4; i++) {
      EXPECT_EQ(i == 0, got[i].marker == 1) << "the marker once, on the first packet";
      EXPECT_EQ((int)r.type, got[i].payloadType);
      EXPECT_EQ((size_t)r.bytes, got[i].payload.size());
      if (i) {
        EXPECT_EQ((got[i - 1].sequence + 1) & 0xFFFF, got[i].sequence);
        EXPECT_EQ(got[i - 1].timestamp + (uint32_t)r.step, got[i].timestamp);
      }
    }
  }
}

// Blocks of 150 bytes pass the 8192-byte ring's end more than once.
TEST_F(RtpSessionTest, RingEndKeepsTheOrder) {
  Peer peer;
  RtpTransmitter tx("127.0.0.1", peer.Port(), rtpPayloadPCMU, rtpPayloadPCMU, nullptr);
  // 19500 bytes are a little over two rounds of the ring. 8192 is a multiple of neither 150 nor
  // 160, so writes as well as reads get split at the ring's end.
  std::string stream = Counting(150 * 130);
  int sent = 0;
  for (int i = 0; i < 130; i++) sent += tx.transmitRaw(stream.data() + 150 * i, 150);
  // 19500 bytes make 121 whole packets, 19360 bytes; the last 140 stay in the ring unsent.
  ASSERT_EQ(150 * 130 / 160 * 160, sent);
  std::string got;
  for (int i = 0; i < sent / 160; i++) got += Parse(peer.Receive()).payload;
  EXPECT_TRUE(got == stream.substr(0, (size_t)sent));
}

// Input that neither the conversion buffer nor the output ring can hold
// is refused; nothing buffered is lost.
TEST_F(RtpSessionTest, TransmitRawRefusesWhatCannotFit) {
  Peer peer;
  RtpTransmitter linear("127.0.0.1", peer.Port(), rtpPayloadPCMU, rtpPayloadL16_stereo, nullptr);
  std::string stream = Counting(1000);
  gw_test::LogMark mark;
  // The conversion doubles the size, as the 160 bytes below that leave as 320 show. 507 bytes
  // would need 1014, just over the 1012 available.
  EXPECT_EQ(0, linear.transmitRaw(stream.data(), 507));
  EXPECT_EQ(1, mark.Count("Conversion of 507 bytes does not fit 1012 bytes"));
  EXPECT_EQ(320, linear.transmitRaw(stream.data(), 160));
  Header h = Parse(peer.Receive());
  ASSERT_EQ(320u, h.payload.size()) << "the refused block was not sent";
  EXPECT_EQ(11, h.payloadType);

  RtpTransmitter tx("127.0.0.1", peer.Port(), rtpPayloadPCMU, rtpPayloadPCMU, nullptr);
  // A packet size above the ring's 8192 bytes can never be reached, so input only piles up. Eight
  // blocks make 8000, and a ninth would need 9000.
  tx.setNetworkFormat(rtpPayloadPCMU, 9000, 9000, 9000);
  std::string big = Counting(9000);
  for (int i = 0; i < 8; i++) EXPECT_EQ(0, tx.transmitRaw(big.data() + 1000 * i, 1000));
  EXPECT_EQ(0, tx.transmitRaw(big.data() + 8000, 1000));
  EXPECT_EQ(1, mark.Count("transmitRaw: 1000 bytes do not fit the output ring (8000 buffered)"));
  tx.setNetworkFormat(rtpPayloadPCMU, 160, 160, 160);
  // An empty call adds no input but sends what is buffered. With the format back at 160 bytes, the
  // 8000 bytes leave as 50 packets, without the refused ninth block.
  EXPECT_EQ(8000, tx.transmitRaw(nullptr, 0));
  std::string got;
  for (int i = 0; i < 50; i++) got += Parse(peer.Receive()).payload;
  EXPECT_TRUE(got == big.substr(0, 8000));
}

// An event between audio packets: four packets with the next sequence
// numbers, all with the next audio timestamp, the marker on the first
// when one is pending.
TEST_F(RtpSessionTest, TransmitEvent) {
  Peer peer("127.0.0.1", kPeerRtp);
  RtpSession s("127.0.0.1", kPeerRtp, kLocal, 0, 0, rtpPayloadPCMU, rtpPayloadPCMU, 0);
  std::string audio = Counting(160);
  EXPECT_EQ(160, s.transmitRaw(audio.data(), 160));
  Header first = Parse(peer.Receive());
  s.setMarkerOnce();
  EXPECT_EQ(0, s.transmitEvent(11, rtpPayloadDTMF_RFC2833));
  // Each payload is the event code, then the end bit with volume 10, then a 16-bit duration:
  // 0x0140 is 320 and 0x0280 is 640. The second byte turns from 0x0A to 0x8A on the end packet,
  // which is sent twice.
  const char* payloads[] = {"\x0B\x0A\x01\x40", "\x0B\x0A\x02\x80", "\x0B\x8A\x02\x80", "\x0B\x8A\x02\x80"};
  for (int i = 0; i < 4; i++) {
    Header e = Parse(peer.Receive());
    EXPECT_EQ(std::string(payloads[i], 4), e.payload) << i;
    EXPECT_EQ(100, e.payloadType);
    EXPECT_EQ(i == 0, e.marker == 1);
    EXPECT_EQ((first.sequence + 1 + i) & 0xFFFF, e.sequence);
    EXPECT_EQ(first.timestamp + 160, e.timestamp);
  }
  EXPECT_EQ(160, s.transmitRaw(audio.data(), 160));
  Header next = Parse(peer.Receive());
  // The event used up four sequence numbers but no audio time: audio goes on five after the first
  // packet, yet only 160 further in timestamp. The marker went out with the event and must not
  // show up again.
  EXPECT_EQ((first.sequence + 5) & 0xFFFF, next.sequence);
  EXPECT_EQ(first.timestamp + 160, next.timestamp);
  EXPECT_EQ(0, next.marker);
  EXPECT_EQ(0, s.transmitEvent(15, (RtpPayloadType)101));
  Header d = Parse(peer.Receive());
  EXPECT_EQ(101, d.payloadType);
  EXPECT_EQ(15, (unsigned char)d.payload[0]);
  // Two audio blocks of 160 bytes; the payloads of both events stay out of the count that sender
  // reports carry.
  EXPECT_EQ(320u, s.getRtpTran()->getPayloadSent()) << "events are not audio";
}

TEST_F(RtpSessionTest, States) {
  Peer peer("127.0.0.1", kPeerRtp);
  Peer other("127.0.0.1");
  std::string audio = Counting(160);
  {
    gw_test::LogMark mark;
    // A peer port of 0 means no transmitter is made. Setting the state to sendrecv below does not
    // create one, so the transmit calls still fail, now for want of a transmitter and not because
    // of the state.
    RtpSession receiveOnly("127.0.0.1", 0, kLocal, 0, 0, rtpPayloadPCMU, rtpPayloadPCMU, 0);
    EXPECT_EQ(rtp_session_recvonly, receiveOnly.getSessionState());
    EXPECT_EQ(-1, receiveOnly.transmitRaw(audio.data(), 160));
    EXPECT_EQ(1, mark.Count("RTP stack can't transmit. Wrong state"));
    receiveOnly.setSessionState(rtp_session_sendrecv);
    EXPECT_EQ(-1, receiveOnly.transmitRaw(audio.data(), 160)) << "no transmitter";
    EXPECT_EQ(-1, receiveOnly.transmitEvent(1, rtpPayloadDTMF_RFC2833));
    EXPECT_EQ(nullptr, receiveOnly.createPacket());
  }
  RtpSession s("127.0.0.1", kPeerRtp, kLocal, 0, 0, rtpPayloadPCMU, rtpPayloadPCMU, 0);
  EXPECT_EQ(rtp_session_sendrecv, s.getSessionState());
  int source = 0;
  EXPECT_EQ(160, s.transmitRaw(audio.data(), 160));
  // 12 bytes of RTP header and 160 of payload.
  EXPECT_EQ(172u, peer.Receive(10000, &source).size());
  EXPECT_EQ(kLocal, source) << "sent from the local RTP port";

  int fd = s.getRtpRecv()->getUdpStack()->getSocketFD();
  other.SendTo(Audio(1).Bytes(), kLocal);
  ASSERT_TRUE(rtp_test::WaitReadable(fd));
  gw_test::LogMark mark;
  // A state change empties the receive socket even when the value is refused: the state stays
  // sendrecv, but the waiting datagram is gone.
  s.setSessionState((RtpSessionState)7);
  EXPECT_EQ(1, mark.Count("Unknown state: 7"));
  EXPECT_EQ(rtp_session_sendrecv, s.getSessionState());
  EXPECT_TRUE(rtp_test::Empty(fd)) << "emptied all the same";

  s.setSessionState(rtp_session_sendonly);
  // Must be sent after the state change, which would have drained it. This way it is receive()
  // itself that empties the socket while it returns null.
  other.SendTo(Audio(2).Bytes(), kLocal);
  ASSERT_TRUE(rtp_test::WaitReadable(fd));
  EXPECT_EQ(nullptr, s.receive());
  EXPECT_EQ(1, mark.Count("RTP stack can't receive. Wrong state"));
  EXPECT_TRUE(rtp_test::Empty(fd)) << "drained while refusing";
  EXPECT_EQ(160, s.transmitRaw(audio.data(), 160));
  EXPECT_EQ(172u, peer.Receive().size());

  s.setSessionState(rtp_session_inactive);
  // The results differ by cause: 1 when the state forbids an event, -1 when there is no
  // transmitter, 0 when the event was sent.
  EXPECT_EQ(1, s.transmitEvent(1, rtpPayloadDTMF_RFC2833));
  EXPECT_EQ(1, mark.Count("RTP stack can't transmit event. Wrong state"));
  EXPECT_EQ(-1, s.transmitRTCP());
  EXPECT_EQ(1, mark.Count("RTCP stack can't transmit. Wrong state"));

  // With no port on either side there is neither a receiver nor a transmitter, so the state is
  // undefined and setDTMFInterface only logs.
  RtpSession none("127.0.0.1", 0, 0, 0, 0, rtpPayloadPCMU, rtpPayloadPCMU, 0);
  EXPECT_EQ(rtp_session_undefined, none.getSessionState());
  EXPECT_EQ(1, mark.Count("Session undefined"));
  none.setDTMFInterface(nullptr);
  EXPECT_EQ(1, mark.Count("RTP receiver not set, can't set DTMF Interface"));
}

TEST_F(RtpSessionTest, PortRange) {
  Peer held("0.0.0.0", kLocal);
  // The extra argument 10 lets the session look for other ports. RTP finds 10000 held and takes
  // 10001, so RTCP, asked for on 10001, ends up on 10002.
  RtpSession s("127.0.0.1", kPeerRtp, kLocal, kPeerRtp + 1, kLocal + 1, 10, rtpPayloadPCMU, rtpPayloadPCMU, 0);
  EXPECT_EQ(kLocal + 1, s.getRtpRecv()->getUdpStack()->getRxPort());
  EXPECT_EQ(kLocal + 2, s.getRtcpRecv()->getUdpStack()->getRxPort());
  EXPECT_TRUE(s.getRtpRecv()->isReady());
  // Without a range the session keeps to the port it was given. held must still be alive here, or
  // this receiver would become ready.
  RtpSession exact("127.0.0.1", kPeerRtp, kLocal, 0, 0, rtpPayloadPCMU, rtpPayloadPCMU, 0);
  EXPECT_FALSE(exact.getRtpRecv()->isReady()) << "the port is taken";
}

// A due report: one datagram, a sender report with a block for the
// accepted source (1, 2, 4: one lost), then the CNAME; a goodbye adds a
// BYE with the reason.
TEST_F(RtpSessionTest, SenderReport) {
  rtp_test::Clock clock;
  Peer peerRtp("127.0.0.1", kPeerRtp), peerRtcp("127.0.0.1", kPeerRtp + 1);
  RtpSession s("127.0.0.1", kPeerRtp, kLocal, kPeerRtp + 1, kLocal + 1, rtpPayloadPCMU, rtpPayloadPCMU, 0);
  for (int sequence : {1, 2, 4}) Feed(s, peerRtp, Audio(sequence));
  std::string audio = Counting(320);
  s.transmitRaw(audio.data(), 320);
  UdpStack* rtcp = s.getRtcpRecv()->getUdpStack();
  EXPECT_EQ(-1, s.processRTCP());
  EXPECT_EQ(0, rtcp->getPacketsTransmitted()) << "not due at once";
  // One millisecond past the longest interval of 7500, so a report is due whatever interval was
  // drawn. The second poll then shows that sending has set a new due time.
  rtp_test::Clock::Advance(7501);
  s.processRTCP();
  s.processRTCP();
  EXPECT_EQ(1, rtcp->getPacketsTransmitted()) << "one report";
  std::vector<Part> parts = Split(peerRtcp.Receive());
  ASSERT_EQ(2u, parts.size());
  const Part& sr = parts[0];
  EXPECT_EQ(200, sr.type);
  ASSERT_EQ(1, sr.count);
  // The SSRC, 20 bytes of sender information and one report block of 24. The offsets below count
  // from the SSRC, as the header word is not part of the body.
  ASSERT_EQ(4u + 20 + 24, sr.body.size());
  uint32_t ssrc = s.getRtpTran()->getSSRC();
  EXPECT_EQ(ssrc, Word(sr.body, 0));
  EXPECT_EQ(rtp_test::Clock::now.getSeconds(), Word(sr.body, 4));
  // The report's RTP timestamp follows the clock and not the last audio packet: 7501 ms at 8
  // samples each.
  EXPECT_EQ(s.getRtpTran()->getTimestampBase() + 7501 * 8, Word(sr.body, 12));
  EXPECT_EQ(2u, Word(sr.body, 16));
  EXPECT_EQ(320u, Word(sr.body, 20));
  EXPECT_EQ(kA, Word(sr.body, 24));
  // The top byte is the share lost in 256ths, the lower three the total: of the four expected, 1
  // to 4, one is missing, so 256 / 4 = 64.
  EXPECT_EQ((64u << 24) | 1u, Word(sr.body, 28)) << "a quarter lost, one in all";
  EXPECT_EQ(4u, Word(sr.body, 32));
  EXPECT_EQ(0u, Word(sr.body, 40)) << "no SR from the peer";
  const Part& sdes = parts[1];
  EXPECT_EQ(202, sdes.type);
  EXPECT_EQ(1, sdes.count);
  EXPECT_EQ(ssrc, Word(sdes.body, 0));
  std::string cname = "unknown_user." + std::to_string(getpid()) + "@" + gw_test::HostName();
  EXPECT_EQ(1, sdes.body[4]);
  EXPECT_EQ(cname.size(), (size_t)(unsigned char)sdes.body[5]);
  EXPECT_EQ(cname, sdes.body.substr(6, cname.size()));
  EXPECT_EQ(std::string(sdes.body.size() - 6 - cname.size(), '\0'), sdes.body.substr(6 + cname.size()))
      << "no other item";
  // Header, SSRC, item head, text and one null, rounded up to a word, less the header word. A name
  // of 20 bytes gives 31, rounded to 32, and a body of 28.
  EXPECT_EQ((8 + 2 + cname.size() + 1 + 3) / 4 * 4 - 4, sdes.body.size()) << "the end item, zeros to the next word";

  EXPECT_GT(s.transmitRTCPBYE(), 0);
  parts = Split(peerRtcp.Receive());
  ASSERT_EQ(3u, parts.size());
  EXPECT_EQ(203, parts[2].type);
  EXPECT_EQ(ssrc, Word(parts[2].body, 0));
  // A length byte of 14, the 14 characters and one zero to fill the word. The explicit 16 keeps
  // that zero in the string.
  EXPECT_EQ(std::string("\x0EProgram Ended.\0", 16), parts[2].body.substr(4));
}

TEST_F(RtpSessionTest, ReceiverReportWithoutTransmitter) {
  Peer peerRtcp("127.0.0.1", kPeerRtp + 1);
  RtpSession s("127.0.0.1", 0, kLocal, kPeerRtp + 1, kLocal + 1, rtpPayloadPCMU, rtpPayloadPCMU, 0);
  EXPECT_EQ(rtp_session_recvonly, s.getSessionState());
  s.setSessionState(rtp_session_sendrecv);
  // Only the header word and the SSRC word. No source was heard, so there is no block, and without
  // a transmitter the SSRC is 0.
  EXPECT_EQ(8, s.transmitRTCP());
  std::vector<Part> parts = Split(peerRtcp.Receive());
  ASSERT_EQ(1u, parts.size());
  EXPECT_EQ(201, parts[0].type);
  EXPECT_EQ(0, parts[0].count);
  EXPECT_EQ(0u, Word(parts[0].body, 0));
}

// A BYE for the played source ends it (the next packet of any source
// starts a new one); a BYE from another host does nothing.
TEST_F(RtpSessionTest, ByeEndsTheSource) {
  // peerRtcp has a port of its own choice, not kPeerRtp + 1: its BYE is accepted, so the sender is
  // judged by host and not by port.
  Peer peerRtp("127.0.0.1", kPeerRtp), peerRtcp("127.0.0.1"), stranger("127.0.0.2");
  RtpSession s("127.0.0.1", kPeerRtp, kLocal, kPeerRtp + 1, kLocal + 1, rtpPayloadPCMU, rtpPayloadPCMU, 0);
  Feed(s, peerRtp, Audio(1));
  RtpReceiver* rx = s.getRtpRecv();
  ASSERT_EQ(kA, rx->getSSRC());
  EXPECT_EQ(1, s.getRtcpRecv()->getTranInfoCount());
  // The empty receiver report comes first because a compound packet must be led by a report; a
  // bare BYE would be refused for its form.
  std::string bye = Compound({{{HeaderWord(201, 0, 1), kA}, ""}, {{HeaderWord(203, 1, 1), kA}, ""}});
  int fd = s.getRtcpRecv()->getUdpStack()->getSocketFD();
  stranger.SendTo(bye, kLocal + 1);
  ASSERT_TRUE(rtp_test::WaitReadable(fd));
  EXPECT_EQ(-1, s.receiveRTCP());
  EXPECT_EQ(kA, rx->getSSRC()) << "not from the remote host";
  EXPECT_EQ(1, s.getRtcpRecv()->getWrongSenderError());
  peerRtcp.SendTo(bye, kLocal + 1);
  ASSERT_TRUE(rtp_test::WaitReadable(fd));
  EXPECT_EQ(1, s.receiveRTCP());
  EXPECT_FALSE(rx->hasSource());
  EXPECT_EQ(0, s.getRtcpRecv()->getTranInfoCount());
  Feed(s, peerRtp, Audio(50, kB));
  EXPECT_EQ(kB, rx->getSSRC());
  // Once the BYE has removed kA, kB starts as a new source at once and is not counted as a
  // conflict.
  EXPECT_EQ(0, rx->getStats().mTransmitterConflictError);
}

// Compound packets that are not well formed, or whose packets claim more
// than they hold, change nothing.
TEST_F(RtpSessionTest, MalformedRtcp) {
  std::string rr = Words({HeaderWord(201, 0, 1), 7});
  std::string bye = Words({HeaderWord(203, 1, 1), kA});
  // The item is type 1 (CNAME), length 4, text "Name"; the two zero bytes end the list and fill
  // the word.
  std::string sdesCname = Words({HeaderWord(202, 1, 3), kA, 0x01044E61u, 0x6D650000u});
  std::string longName(255, 'n');
  // The longest text a length byte can state: 4 + 2 + 255 + 3 = 264 bytes, which are the 66 words
  // in the header.
  std::string sdes255 = Words({HeaderWord(202, 1, 66), kA}) + std::string("\x01\xFF", 2) + longName + std::string(3, '\0');
  const struct {
    const char* name;
    std::string datagram;
    // readRTCP gives -1 for a refused compound, 1 when it met a BYE and 0 otherwise. A 1 does not
    // mean that a source ended: the BYE with too high a count gives 1 and keeps it.
    int result;
    bool sourceKept;
    // Starts at 1, the record made by the audio from kA. The valid BYE takes it to 0, and the
    // valid sender report adds one for source 9.
    int records;
  } rows[] = {
      {"led by SDES", sdesCname + rr + bye, -1, true, 1},
      {"length words short of the size", rr + bye + std::string(4, '\0'), -1, true, 1},
      {"length word beyond the size", Words({HeaderWord(201, 0, 1), 7}) + Words({HeaderWord(203, 1, 2), kA}), -1,
       true, 1},
      {"padding flag on the first", Words({HeaderWord(201, 0, 1) | 0x20000000u, 7}) + bye, -1, true, 1},
      {"version 1 inside", rr + Words({0x40000000u | (1u << 24) | (203u << 16) | 1u, kA}), -1, true, 1},
      {"a well formed BYE", rr + bye, 1, false, 0},
      {"BYE counting more sources than it holds", rr + Words({HeaderWord(203, 3, 1), kA}), 1, true, 1},
      {"SR counting blocks it lacks", Words({HeaderWord(200, 5, 6), 9, 1, 2, 3, 4, 5}), 0, true, 1},
      {"SR without blocks", Words({HeaderWord(200, 0, 6), 9, 1, 2, 3, 4, 5}), 0, true, 2},
      {"SDES item beyond its packet", rr + Words({HeaderWord(202, 1, 2), kA, 0x01204142u}), 0, true, 1},
      {"SDES of 255 bytes", rr + sdes255, 0, true, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Peer peerRtp("127.0.0.1", kPeerRtp);
    RtpSession s("127.0.0.1", kPeerRtp, kLocal, kPeerRtp + 1, kLocal + 1, rtpPayloadPCMU, rtpPayloadPCMU, 0);
    Feed(s, peerRtp, Audio(1));
    // The bytes go in without a socket, so only the parsing is tested. memcpy checks no size: a
    // new row must fit the packet's buffer; the longest now has 276 bytes.
    RtcpPacket packet;
    memcpy(packet.getPacketData(), r.datagram.data(), r.datagram.size());
    packet.setTotalUsage((int)r.datagram.size());
    EXPECT_EQ(r.result, s.getRtcpRecv()->readRTCP(&packet));
    EXPECT_EQ(r.sourceKept, s.getRtpRecv()->hasSource());
    EXPECT_EQ(r.records, s.getRtcpRecv()->getTranInfoCount());
    // Null after the row whose BYE removed the record, hence the checks below.
    RtpTranInfoStruct* info = s.getRtcpRecv()->findTranInfo(kA);
    if (info && r.datagram == rr + sdes255) {
      EXPECT_EQ(longName, info->SDESdata[0]);
    }
    if (info && r.datagram == rr + Words({HeaderWord(202, 1, 2), kA, 0x01204142u})) {
      // The item claims 32 bytes and two are there. It is dropped whole; not even the "AB" is
      // kept.
      EXPECT_EQ(std::string(), info->SDESdata[0]);
    }
  }
}

// Polled every 5 ms, reports go 2500 to 7500 ms apart; after a long pause
// the due ones follow on the next polls until the report time caught up.
TEST_F(RtpSessionTest, ReportInterval) {
  rtp_test::Clock clock;
  Peer peerRtcp("127.0.0.1", kPeerRtp + 1);
  RtpSession s("127.0.0.1", kPeerRtp, kLocal, kPeerRtp + 1, kLocal + 1, rtpPayloadPCMU, rtpPayloadPCMU, 0);
  UdpStack* rtcp = s.getRtcpRecv()->getUdpStack();
  std::vector<int> times;
  for (int t = 0; t <= 120000; t += 5) {
    s.processRTCP();
    // Notes one time per poll, which relies on a poll sending at most one report.
    if (rtcp->getPacketsTransmitted() > (int)times.size()) times.push_back(t);
    rtp_test::Clock::Advance(5);
  }
  // 120 seconds hold 16 intervals of 7500 ms or 48 of 2500 ms. The limits on single gaps allow 5
  // ms more each way, one poll step.
  ASSERT_GE(times.size(), 16u);
  ASSERT_LE(times.size(), 48u);
  EXPECT_LE(times[0], 7505);
  for (size_t i = 1; i < times.size(); i++) {
    EXPECT_GE(times[i] - times[i - 1], 2495) << i;
    EXPECT_LE(times[i] - times[i - 1], 7505) << i;
  }
  // A pause of 40000 ms covers at least five intervals of 7500 and at most 16 of 2500, plus one
  // that may already have been nearly due. Twenty polls are enough to send them one by one.
  rtp_test::Clock::Advance(40000);
  int before = rtcp->getPacketsTransmitted();
  for (int i = 0; i < 20; i++) s.processRTCP();
  int caughtUp = rtcp->getPacketsTransmitted() - before;
  EXPECT_GE(caughtUp, 5);
  EXPECT_LE(caughtUp, 17);
  for (int i = 0; i < before + caughtUp; i++) EXPECT_FALSE(peerRtcp.Receive().empty()) << i;
}

}  // namespace

namespace {

// The item list ends with one null and the zeros up to the next word,
// whatever length the texts leave.
TEST_F(RtpSessionTest, SdesChunkEndsAtTheNextWord) {
  RtpSession s("127.0.0.1", kPeerRtp, kLocal, kPeerRtp + 1, kLocal + 1, rtpPayloadPCMU, rtpPayloadPCMU, 0);
  RtcpTransmitter* tx = s.getRtcpTran();
  size_t cname = strlen(tx->getSdesCname());
  // Four lengths in a row meet each remainder modulo 4, whatever the length of the CNAME, which
  // depends on host and process.
  for (size_t name = 1; name <= 4; name++) {
    tx->setSdesName(std::string(name, 'x').c_str());
    RtcpPacket packet;
    int bytes = tx->addSDES(&packet);
    // With a CNAME of 20, a name of 3 makes exactly 36 bytes with its null, and a name of 4 makes
    // 37, so 40. Text that ends on a word boundary thus costs a whole further word of zeros.
    EXPECT_EQ((int)((8 + 2 + cname + 2 + name + 1 + 3) / 4 * 4), bytes) << name;
    EXPECT_EQ(bytes / 4 - 1, packet.getLength());
  }
}

}  // namespace
