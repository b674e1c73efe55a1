// RTP sessions against independent peers: ffmpeg decodes our stream and
// sends us its own, sipp echoes ours and plays recorded streams and
// digits to us, tshark reads what we sent off the loopback interface.
#include <signal.h>
#include <spandsp.h>
#include <string.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GwTestLog.h"
#include "RtpReceiver.h"
#include "RtpSession.h"
#include "RtpTestNet.h"
#include "RtpTransmitter.h"
#include "TestSupport.h"

namespace {

using rtp_test::Pacer;
using rtp_test::Peer;
using rtp_test::Process;
using rtp_test::Shell;
using rtp_test::TmpPath;

// RTP uses these ports and RTCP, where a test has it, the port above each.
const int kLocal = 10000;
const int kPeer = 30000;

// u-law bytes without a period, so that any offset would show.
std::string Stream(int n) {
  // The fixed seed gives the same bytes on each run, and a shorter stream is the beginning of a
  // longer one. Bits 16 to 23 are taken because the low bits of such a generator repeat after a
  // few steps.
  std::string s;
  uint32_t x = 12345;
  for (int i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s += (char)(x >> 16);
  }
  return s;
}

std::string Payload(const RtpPacket* p) { return std::string(p->getPayloadLoc(), (size_t)p->getPayloadUsage()); }

// Appends what one receive() played.
void Play(RtpSession& s, std::string* played) {
  // The packet belongs to the caller, hence the unique_ptr. A null result adds nothing.
  std::unique_ptr<RtpPacket> p(s.receive());
  if (p) *played += Payload(p.get());
}

// Polls every 20 ms while more is expected (at most ms).
void PlayUntil(RtpSession& s, std::string* played, size_t bytes, int ms) {
  // One poll per 20 ms matches a packet of 160 bytes at 8000 bytes a second. A limit of 1000 ms
  // allows 50 polls, so a stream that falls short ends in a failed comparison and not in a hang.
  Pacer tick(20);
  for (int t = 0; t < ms && played->size() < bytes; t += 20) {
    Play(s, played);
    tick.Next();
  }
}

// A sipp started with -bg: its process id.
int Background(const std::string& command) {
  std::string out = Shell(command + " 2>&1");
  // The offset of 5 used below skips "PID=[", and atoi stops at the closing bracket.
  size_t at = out.find("PID=[");
  if (at == std::string::npos) {
    ADD_FAILURE() << out;
    return -1;
  }
  return atoi(out.c_str() + at + 5);
}

class Recorder : public DTMFInterface {
 public:
  // Only the event number is kept; the second argument does not matter to these tests.
  void sendDTMF(int event, int) override { events.push_back(event); }
  std::vector<int> events;
};

class RtpPeerTest : public ::testing::Test {
 protected:
  void SetUp() override { gw_test::UseTestLogger(); }
  void TearDown() override {
    // The check for a positive number matters: Background() returns -1 on failure, and kill() with
    // -1 would signal every process this user may signal.
    for (int pid : sipps)
      if (pid > 0) kill(pid, SIGKILL);
  }
  std::vector<int> sipps;
};

// ffmpeg takes our 3 s PCMU stream through an SDP file: its decode is the
// u-law expansion of what we sent, from the first packet.
TEST_F(RtpPeerTest, FfmpegDecodesOurStream) {
  tarvo_test::WriteFile(TmpPath("peer.sdp"),
                        "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=peer\nc=IN IP4 127.0.0.1\nt=0 0\n"
                        "m=audio " + std::to_string(kPeer) + " RTP/AVP 0\na=rtpmap:0 PCMU/8000\n");
  // The output ends after 3 s of audio and ffmpeg then exits by itself; timeout bounds the wait if
  // too little arrives.
  Process ffmpeg("cd " + TmpPath("") + " && timeout 120 ffmpeg -nostdin -loglevel error -y "
                 "-protocol_whitelist file,udp,rtp -i peer.sdp -t 3 -f s16le -ar 8000 -ac 1 out.raw "
                 "> ffmpeg.log 2>&1");
  // Nothing may be sent before ffmpeg listens, since the comparison below starts at the very first
  // packet.
  ASSERT_TRUE(rtp_test::WaitForUdpPort(kPeer));
  RtpSession s("127.0.0.1", kPeer, kLocal, kPeer + 1, kLocal + 1, rtpPayloadPCMU, rtpPayloadPCMU, 0);
  s.setMarkerOnce();
  // Five seconds are prepared for a decode of three, so ffmpeg does not run dry at the end; the
  // loop stops as soon as it exits.
  std::string stream = Stream(8000 * 5);
  Pacer tick(20);
  for (int k = 0; k < 250 && ffmpeg.Running(); k++) {
    // The default format makes 160-byte packets, so each block goes out whole in the same call.
    ASSERT_EQ(160, s.transmitRaw(stream.data() + 160 * k, 160));
    s.processRTCP();
    tick.Next();
  }
  ASSERT_EQ(0, ffmpeg.Wait(60000)) << tarvo_test::ReadFile(TmpPath("ffmpeg.log"));
  std::string raw = tarvo_test::ReadFile(TmpPath("out.raw"));
  // 3 s of 8000 samples, two bytes each.
  ASSERT_EQ(48000u, raw.size());
  // Differences are counted and checked once, so a failure prints one number and not up to 24000
  // lines.
  int wrong = 0;
  for (int i = 0; i < 24000; i++) {
    int16_t sample;
    memcpy(&sample, raw.data() + 2 * i, 2);
    wrong += sample != ulaw_to_linear((uint8_t)stream[(size_t)i]);
  }
  EXPECT_EQ(0, wrong);
}

// ffmpeg's 1 kHz sine (160-byte payloads, from a port of its own) plays out
// as its u-law encoding of the same sine.
TEST_F(RtpPeerTest, PlayoutOfFfmpegStream) {
  // The same source and encoder produce both the reference file and the RTP stream, so the played
  // bytes can be compared exactly. 160 samples per frame give one 160-byte payload per packet.
  const std::string sine = "-f lavfi -i sine=f=1000:r=8000:d=3:samples_per_frame=160 -c:a pcm_mulaw";
  Shell("cd " + TmpPath("") + " && ffmpeg -nostdin -loglevel error -y " + sine + " -f mulaw ref.ul");
  std::string ref = tarvo_test::ReadFile(TmpPath("ref.ul"));
  ASSERT_EQ(24000u, ref.size());
  // Both remote ports are 0, which leaves the transmitters out and makes the session receive-only.
  RtpSession s("127.0.0.1", 0, kLocal, 0, kLocal + 1, rtpPayloadPCMU, rtpPayloadPCMU, 0);
  // -re sends at the speed of real time; otherwise the 3 s would arrive in one burst.
  Process ffmpeg("timeout 120 ffmpeg -nostdin -loglevel error -re " + sine + " -f rtp rtp://127.0.0.1:" +
                 std::to_string(kLocal) + " > " + TmpPath("ffmpeg.log") + " 2>&1");
  std::string played;
  Pacer tick(20);
  while (ffmpeg.Running()) {
    Play(s, &played);
    tick.Next();
  }
  PlayUntil(s, &played, ref.size(), 1000);
  // At least 100 of the 150 packets have to play. The end of the stream may be missing, so the
  // comparison covers only the part that was played.
  EXPECT_GE(played.size(), 100u * 160) << tarvo_test::ReadFile(TmpPath("ffmpeg.log"));
  EXPECT_TRUE(played == ref.substr(0, played.size())) << "in order, nothing lost or repeated";
  EXPECT_EQ(0, s.getRtpRecv()->getStats().mWrongSenderError);
}

// 10 s through sipp's RTP echo come back whole.
TEST_F(RtpPeerTest, SippEchoReturnsEverything) {
  sipps.push_back(Background("sipp -sn uas -i 127.0.0.1 -p 5070 -mi 127.0.0.1 -rtp_echo -mp " +
                             std::to_string(kPeer) + " -nostdin -bg"));
  ASSERT_TRUE(rtp_test::WaitForUdpPort(kPeer));
  RtpSession s("127.0.0.1", kPeer, kLocal, 0, 0, rtpPayloadPCMU, rtpPayloadPCMU, 0);
  s.setMarkerOnce();
  // 80000 bytes, sent below as 500 packets over 10 s.
  std::string stream = Stream(8000 * 10);
  std::string played;
  Pacer tick(20);
  for (int k = 0; k < 500; k++) {
    // Sending and playing share one tick, as they would in an audio path, so the echo is taken out
    // while the stream still runs.
    ASSERT_EQ(160, s.transmitRaw(stream.data() + 160 * k, 160));
    Play(s, &played);
    tick.Next();
  }
  // Up to 5 s more for what is still under way or waiting in the receiver.
  PlayUntil(s, &played, stream.size(), 5000);
  // The length is checked apart from the content, so a failure tells missing bytes from wrong
  // ones.
  EXPECT_EQ(stream.size(), played.size());
  EXPECT_TRUE(played == stream);
}

// A sipp call plays the package's PCMA capture (240-byte payloads) and its
// RFC 2833 capture of "1" (type 101, three end packets) to our port.
TEST_F(RtpPeerTest, SippPlaysRecordedStreamAndDigit) {
  rtp_test::WriteSippPcapScenarios(kLocal, "8 101", "a=rtpmap:8 PCMA/8000\n      a=rtpmap:101 telephone-event/8000",
                                   "dtmf_2833_1.pcap");
  std::string expected;
  // tshark prints one line of hex digits per packet. The -d option makes it read port 5000 as RTP,
  // as a capture of the media alone does not say so.
  std::istringstream lines(Shell("tshark -r /usr/share/sip-tester/g711a.pcap -d udp.port==5000,rtp -T fields "
                                 "-e rtp.payload 2>/dev/null"));
  for (std::string line; std::getline(lines, line);)
    for (size_t i = 0; i + 1 < line.size(); i += 2) expected += (char)std::stoi(line.substr(i, 2), nullptr, 16);
  // Also guards the test itself: if tshark or the capture were absent, the expected text would be
  // empty and an empty playout would match it.
  ASSERT_EQ(236u * 240, expected.size());

  RtpSession s("127.0.0.1", 0, kLocal, 0, 0, rtpPayloadPCMA, rtpPayloadPCMA, 0);
  Recorder recorder;
  s.setDTMFInterface(&recorder);
  // 101 is a dynamic payload type without a fixed meaning, so the receiver has to be told that it
  // carries events.
  s.getRtpRecv()->setEventPayloadType((RtpPayloadType)101);
  sipps.push_back(Background("sipp -sf " + TmpPath("uas.xml") + " -i 127.0.0.1 -p 5070 -mi 127.0.0.1 -mp " +
                             std::to_string(kPeer) + " -m 1 -nostdin -bg"));
  // The answering side must listen on its SIP port before the caller is started.
  ASSERT_TRUE(rtp_test::WaitForUdpPort(5070));
  // The caller gets a media port of its own, ten above the other side's, since both run on the
  // same address.
  Process caller("timeout 120 sipp -sf " + TmpPath("uac.xml") + " 127.0.0.1:5070 -i 127.0.0.1 -p 5071 "
                 "-mi 127.0.0.1 -mp " + std::to_string(kPeer + 10) + " -m 1 -nostdin > " + TmpPath("uac.log") +
                 " 2>&1");
  std::string played;
  Pacer tick(20);
  while (caller.Running()) {
    Play(s, &played);
    tick.Next();
  }
  PlayUntil(s, &played, expected.size(), 1000);
  EXPECT_EQ(expected.size(), played.size()) << tarvo_test::ReadFile(TmpPath("uac.log"));
  EXPECT_TRUE(played == expected) << "in order";
  // The three end packets must be reported as one digit.
  EXPECT_EQ(std::vector<int>{1}, recorder.events);
}

// tshark's reading of a stream with a marker, a "#" and reports.
TEST_F(RtpPeerTest, TsharkReadsOurStream) {
  Peer sink("127.0.0.1", kPeer), sinkRtcp("127.0.0.1", kPeer + 1);
  rtp_test::LoCapture capture;
  std::string pcap = TmpPath("ours.pcap");
  // Declared outside the block because the session is gone by the time the capture is read.
  uint32_t ssrc;
  {
    RtpSession s("127.0.0.1", kPeer, kLocal, kPeer + 1, kLocal + 1, rtpPayloadPCMU, rtpPayloadPCMU, 0);
    ssrc = s.getRtpTran()->getSSRC();
    s.setMarkerOnce();
    std::string stream = Stream(160 * 100);
    Pacer tick(20);
    for (int k = 0; k < 100; k++) {
      s.transmitRaw(stream.data() + 160 * k, 160);
      // The event follows audio packet 50, so its four packets must fit into the sequence without
      // a gap.
      if (k == 50) {
        EXPECT_EQ(0, s.transmitEvent(11, rtpPayloadDTMF_RFC2833));
      }
      if (k == 25 || k == 75) {
        EXPECT_GT(s.transmitRTCP(), 0);
      }
      tick.Next();
    }
    EXPECT_GT(s.transmitRTCPBYE(), 0);
  }
  // 100 audio and 4 event packets, then two reports and the BYE. Waiting for each of them here
  // ensures that all were delivered before the capture is stopped.
  for (int i = 0; i < 104; i++) ASSERT_FALSE(sink.Receive().empty()) << i;
  for (int i = 0; i < 3; i++) ASSERT_FALSE(sinkRtcp.Receive().empty()) << i;
  capture.Stop(pcap);
  // Neither the ports nor the event type explain themselves without signalling, so tshark is told
  // which port is RTP, which is RTCP, and that type 100 means events.
  const std::string read = "tshark -r " + pcap + " -d udp.port==" + std::to_string(kPeer) + ",rtp -d udp.port==" +
                           std::to_string(kPeer + 1) + ",rtcp -o rtpevent.event_payload_type_value:100 ";

  std::string streams = Shell(read + "-q -z rtp,streams 2>/dev/null");
  std::vector<std::string> rows;
  std::istringstream in(streams);
  for (std::string line; std::getline(in, line);)
    if (line.find(" 0x") != std::string::npos) rows.push_back(line);
  // One row per stream: a second would mean that the SSRC or an address changed on the way, for
  // instance for the event packets.
  ASSERT_EQ(1u, rows.size()) << streams;
  char hex[16];
  snprintf(hex, sizeof hex, "0x%08X", ssrc);
  EXPECT_NE(std::string::npos, rows[0].find(hex)) << rows[0];
  EXPECT_NE(std::string::npos, rows[0].find(" 104 ")) << rows[0];
  EXPECT_NE(std::string::npos, rows[0].find(" 0 (0.0%)")) << rows[0];
  EXPECT_EQ(std::string::npos, rows[0].find(" X")) << "no problems: " << rows[0];

  std::istringstream packets(Shell(read + "-Y rtp -T fields -e rtp.seq -e rtp.marker 2>/dev/null"));
  int count = 0, markers = 0, previous = -1;
  for (std::string line; std::getline(packets, line); count++) {
    int sequence = 0, marker = 0;
    sscanf(line.c_str(), "%d %d", &sequence, &marker);
    if (previous >= 0) {
      // The first sequence number is random, so the stream may pass 65535; the mask makes 0 its
      // successor.
      EXPECT_EQ((previous + 1) & 0xFFFF, sequence);
    }
    previous = sequence;
    markers += marker;
    if (marker) {
      EXPECT_EQ(0, count) << "on the first packet";
    }
  }
  EXPECT_EQ(104, count);
  // setMarkerOnce() was called once, and neither later audio nor the event may carry the marker
  // again.
  EXPECT_EQ(1, markers);

  // Event, end bit, volume and duration of the four packets: the flags 0x0A read as volume 10
  // without the end bit, 0x8A as the same volume with it.
  EXPECT_EQ("11\t0\t10\t320\n11\t0\t10\t640\n11\t1\t10\t640\n11\t1\t10\t640\n",
            Shell(read + "-Y rtpevent -T fields -e rtpevent.event_id -e rtpevent.end_of_event "
                         "-e rtpevent.volume -e rtpevent.duration 2>/dev/null"));
  // 200 is a sender report, 202 a source description and 203 a BYE: two plain reports, then the
  // closing packet with all three.
  EXPECT_EQ("200,202\n200,202\n200,202,203\n", Shell(read + "-Y rtcp -T fields -e rtcp.pt 2>/dev/null"));
  EXPECT_EQ("", Shell(read + "-Y \"_ws.malformed || _ws.expert.severity >= warning\" 2>/dev/null"));
}

}  // namespace
