// The media controller's port pool and media sessions against a plain
// socket of the test: TDM blocks to RTP in each codec, playout back to
// A-law, telephone events both ways, and the failure paths.
#include <spandsp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CodecStates.h"
#include "GwTestLog.h"
#include "MediaController.h"
#include "MediaSession.h"
#include "MediaTestSupport.h"
#include "RtpPacket.h"
#include "RtpReceiver.h"
#include "RtpSession.h"
#include "RtpTestNet.h"
#include "Sdp.h"
#include "UdpStack.h"

namespace {

using namespace Vocal::UA;
using zmedia_test::Configure;
using zmedia_test::Hex;
using zmedia_test::Offer;
using rtp_test::Datagram;
using rtp_test::Header;
using rtp_test::Parse;
using rtp_test::Peer;

const int kPeerPort = 20000;
const char kEvents[] = "a=rtpmap:101 telephone-event/8000\r\n";

// A-law bytes without a period.
std::string ALaw(int n, uint32_t seed = 99) {
  std::string s;
  for (int i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    s += (char)(seed >> 16);
  }
  return s;
}

class Owner : public MediaSessionOwner {
 public:
  void recvDTMF(int event) override { events.push_back(event); }
  std::vector<int> events;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { gw_test::UseTestLogger(); }
  void TearDown() override { FreeAll(); }
  void FreeAll() {
    for (MediaSession* s : sessions) MediaController::instance().freeSession(s);
    sessions.clear();
  }
  // A session answering the peer's offer from 127.0.0.1:20000, started in
  // send-and-receive mode; NULL when the controller refused.
  MediaSession* Answer(const std::string& formats, const std::string& rtpmaps = kEvents) {
    SdpSession remote, local;
    EXPECT_TRUE(remote.decode(Offer(formats, rtpmaps, "audio", "127.0.0.1", kPeerPort)));
    MediaSession* s = MediaController::instance().createSession(1, local, remote);
    if (!s) return nullptr;
    sessions.push_back(s);
    s->startSession(VSdpModeSendRecv);
    return s;
  }
  // What a call's audio path does with one TDM block: send, play, and once
  // more when a frame waits. The A-law played out is appended.
  void Block(MediaSession* s, const std::string& block, std::string* played = nullptr) {
    s->sendAudioToIp(block.data(), (int)block.size(), G711A);
    Play(s, played);
    if (s->myMorePending) {
      s->sendAudioToIp(nullptr, 0, G711A);
      Play(s, played);
    }
  }
  void Play(MediaSession* s, std::string* played) {
    RtpPacket* packet = nullptr;
    char* bytes = nullptr;
    int length = -1;
    s->getAudioFromIp(&packet, &bytes, &length, G711A);
    if (packet && played) played->append(bytes, (size_t)length);
    delete packet;
  }
  // Plays until n bytes came out (polling while the peer's packets wait).
  std::string PlayOut(MediaSession* s, size_t n) {
    std::string played;
    for (int i = 0; i < 200 && played.size() < n; i++) {
      Play(s, &played);
      if (played.size() < n) usleep(1000);
    }
    return played;
  }
  // Every datagram the peer got before a sentinel sent to it now.
  std::vector<std::string> Drain() {
    Peer other("127.0.0.1");
    other.SendTo("sentinel", kPeerPort);
    std::vector<std::string> out;
    for (std::string d; (d = peer.Receive()) != "sentinel" && !d.empty();) out.push_back(d);
    return out;
  }
  Peer peer{"127.0.0.1", kPeerPort};
  std::vector<MediaSession*> sessions;
};

// ---------------------------------------------------------------- the port pool

TEST_F(SessionTest, PortPool) {
  Configure({0});
  SdpSession sdp;
  std::vector<int> ports;
  for (int i = 0; i < 1000; i++) {
    sessions.push_back(MediaController::instance().createSession(i, sdp));
    ASSERT_TRUE(sessions.back());
    ports.push_back(sessions.back()->getResource()->getPort());
  }
  EXPECT_EQ(10000, ports.front());
  EXPECT_EQ(11998, ports.back());
  EXPECT_EQ(1000u, std::set<int>(ports.begin(), ports.end()).size());
  gw_test::LogMark mark;
  EXPECT_EQ(nullptr, MediaController::instance().createSession(1000, sdp));
  EXPECT_EQ(1, mark.Count("createSessionImpl() failed"));
  FreeAll();

  // Handed out in turn: a freed port goes to the end of the pool.
  Configure({0});
  sessions.push_back(MediaController::instance().createSession(1, sdp));
  sessions.push_back(MediaController::instance().createSession(2, sdp));
  EXPECT_EQ(10000, sessions[0]->getResource()->getPort());
  EXPECT_EQ(10002, sessions[1]->getResource()->getPort());
  MediaController::instance().freeSession(sessions[0]);
  sessions.erase(sessions.begin());
  sessions.push_back(MediaController::instance().createSession(3, sdp));
  EXPECT_EQ(10004, sessions.back()->getResource()->getPort());
  FreeAll();

  // A first port at or above the last: no port at all.
  for (int last : {10000, 9000}) {
    const int types[] = {0};
    MediaController::instance().initialise("127.0.0.1", 10000, last, types, 1);
    EXPECT_EQ(0, MediaController::instance().getFreePorts());
    EXPECT_EQ(nullptr, MediaController::instance().createSession(1, sdp));
  }
}

// ---------------------------------------------------------------- TDM to RTP

TEST_F(SessionTest, BlocksToPackets) {
  // PCMU: the u-law of the block's samples in one 160-byte packet.
  Configure({0});
  MediaSession* s = Answer("0 101");
  ASSERT_TRUE(s);
  const std::string block = ALaw(160);
  Block(s, block);
  Header h = Parse(peer.Receive());
  EXPECT_EQ(0, h.payloadType);
  EXPECT_EQ(1, h.marker);
  std::string ulaw;
  for (char c : block) ulaw += (char)linear_to_ulaw(CodecG711A::decodeSample((uint8_t)c));
  EXPECT_EQ(Hex(ulaw), Hex(h.payload));
  FreeAll();

  // PCMA: the bytes as they came.
  Configure({8});
  s = Answer("8");
  ASSERT_TRUE(s);
  Block(s, block);
  h = Parse(peer.Receive());
  EXPECT_EQ(8, h.payloadType);
  EXPECT_EQ(Hex(block), Hex(h.payload));
  FreeAll();

  // G.729: 160 samples a payload of 20 bytes; 80 give nothing until the
  // next 80.
  Configure({18});
  s = Answer("18");
  ASSERT_TRUE(s);
  Block(s, block);
  h = Parse(peer.Receive());
  EXPECT_EQ(18, h.payloadType);
  EXPECT_EQ(20u, h.payload.size());
  Block(s, block.substr(0, 80));
  EXPECT_TRUE(Drain().empty());
  Block(s, block.substr(80));
  h = Parse(peer.Receive());
  EXPECT_EQ(20u, h.payload.size());
}

// Blocks of 400 bytes (50 ms: five 10 ms frames, two and a half of GSM,
// five sixths of iLBC's): every whole frame is sent, the stores stay
// bounded and nothing is refused.
TEST_F(SessionTest, LongBlocksKeepTheStoresBounded) {
  const struct {
    int type, frameSamples, frameBytes, packetBytes;
    const char* rtpmap;
  } rows[] = {{18, 160, 20, 20, ""}, {3, 160, 33, 66, ""}, {98, 240, 50, 50, "a=rtpmap:98 iLBC/8000\r\n"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.type);
    FreeAll();
    Configure({r.type}, "127.0.0.1", 20, 50);
    MediaSession* s = Answer(std::to_string(r.type), r.rtpmap);
    ASSERT_TRUE(s);
    gw_test::LogMark mark;
    const int blocks = 16;  // 6400 samples
    for (int i = 0; i < blocks; i++) {
      Block(s, ALaw(400, (uint32_t)i));
      const CodecStates& st = s->getCodecStates();
      EXPECT_LT(r.type == 3 ? st.gsmPending : r.type == 18 ? st.g729Pending : st.ilbcPending, r.frameSamples);
    }
    EXPECT_EQ(0, mark.Count("refused"));
    int bytes = 0;
    for (const std::string& d : Drain()) {
      Header h = Parse(d);
      EXPECT_EQ((size_t)r.packetBytes, h.payload.size());
      bytes += (int)h.payload.size();
    }
    const int frames = 6400 / r.frameSamples;
    EXPECT_EQ(frames * r.frameBytes / r.packetBytes * r.packetBytes, bytes);
  }
}

// ---------------------------------------------------------------- RTP to TDM

TEST_F(SessionTest, PlayoutToALaw) {
  const std::string ulaw = ALaw(160, 5);
  std::string expected;
  for (char c : ulaw) expected += (char)CodecG711A::encodeSample(ulaw_to_linear((uint8_t)c));
  const struct {
    std::vector<int> types;
    std::string offer;
    std::string played;  // the first 160 bytes out
  } rows[] = {
      {{8, 0}, "8 0", expected},  // a PCMU packet in a PCMA session, PCMU in the table
      {{8}, "8", ulaw},           // without PCMU: the raw payload
      {{0}, "0", expected},       // a PCMU session
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.offer);
    FreeAll();
    Configure(r.types);
    MediaSession* s = Answer(r.offer);
    ASSERT_TRUE(s);
    const int port = s->getResource()->getPort();
    for (int k = 0; k < 4; k++) {
      Datagram d;
      d.sequence = 100 + k;
      d.timestamp = 160u * (uint32_t)k;
      d.payload = ulaw;
      peer.SendTo(d.Bytes(), port);
    }
    ASSERT_TRUE(rtp_test::WaitReadable(s->getAdaptor()->getRtpSession()->getRtpRecv()->getUdpStack()->getSocketFD()));
    EXPECT_EQ(Hex(r.played), Hex(PlayOut(s, 160).substr(0, 160)));
  }
}

// ---------------------------------------------------------------- telephone events

TEST_F(SessionTest, SendDigits) {
  Configure({0});
  MediaSession* s = Answer("0 101");
  ASSERT_TRUE(s);
  Block(s, ALaw(160));
  peer.Receive();
  EXPECT_TRUE(s->sendDTMF('#'));
  const char* expected[] = {"0B 0A 01 40", "0B 0A 02 80", "0B 8A 02 80", "0B 8A 02 80"};
  for (const char* e : expected) {
    Header h = Parse(peer.Receive());
    EXPECT_EQ(101, h.payloadType);
    EXPECT_EQ(e, Hex(h.payload));
  }
  EXPECT_FALSE(s->sendDTMF('e'));
  EXPECT_TRUE(Drain().empty());
  EXPECT_TRUE(s->sendDTMF('D'));
  const std::vector<std::string> d = Drain();
  ASSERT_EQ(4u, d.size());
  EXPECT_EQ("0F 0A 01 40", Hex(Parse(d[0]).payload));
  FreeAll();

  // An offer without telephone-event: the digit is refused, nothing sent.
  Configure({0});
  s = Answer("0", "");
  ASSERT_TRUE(s);
  gw_test::LogMark mark;
  EXPECT_FALSE(s->sendDTMF('5'));
  EXPECT_EQ(1, mark.Count("No telephone-event type negotiated"));
  EXPECT_TRUE(Drain().empty());
}

TEST_F(SessionTest, ReceivedDigitsReachTheOwner) {
  Configure({0});
  MediaSession* s = Answer("0 101");
  ASSERT_TRUE(s);
  Owner owner;
  s->setOwner(&owner);
  const int port = s->getResource()->getPort();
  auto digit = [&](int code, int first) {
    for (int k = 0; k < 13; k++) {
      Datagram d;
      d.payloadType = 101;
      d.sequence = first + k;
      d.timestamp = 8000;
      d.payload = std::string{(char)code, (char)(k < 10 ? 0x0A : 0x8A), 0, (char)(k * 8)};
      peer.SendTo(d.Bytes(), port);
    }
  };
  digit(5, 10);
  const int fd = s->getAdaptor()->getRtpSession()->getRtpRecv()->getUdpStack()->getSocketFD();
  ASSERT_TRUE(rtp_test::WaitReadable(fd));
  for (int i = 0; i < 100 && !rtp_test::Empty(fd); i++) Play(s, nullptr);
  EXPECT_EQ(std::vector<int>{5}, owner.events);

  // After tearDown no report reaches the call, and nothing is sent.
  s->tearDown();
  EXPECT_EQ(nullptr, s->getOwner());
  digit(7, 30);
  ASSERT_TRUE(rtp_test::WaitReadable(fd));
  for (int i = 0; i < 100 && !rtp_test::Empty(fd); i++) Play(s, nullptr);
  EXPECT_EQ(std::vector<int>{5}, owner.events);
  EXPECT_EQ(MediaRtpSession::SHUT_DOWN, s->getAdaptor()->sinkData(ALaw(160).data(), 160, G711U));
  EXPECT_FALSE(s->sendDTMF('1'));
  EXPECT_TRUE(Drain().empty());
}

// ---------------------------------------------------------------- the call's codec

TEST_F(SessionTest, TheCallsCodec) {
  const struct {
    std::vector<int> types;
    std::string formats, rtpmaps;
    int payloadType, codec;
  } rows[] = {
      {{0}, "101 0", kEvents, 0, 0},                              // telephone-event first
      {{0, 98}, "97 0", "a=rtpmap:97 iLBC/8000\r\n", 97, 98},      // iLBC under the offer's number
      {{8, 18}, "18 8", "", 18, 18},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.formats);
    FreeAll();
    Configure(r.types);
    MediaSession* s = Answer(r.formats, r.rtpmaps);
    ASSERT_TRUE(s);
    EXPECT_EQ(r.payloadType, s->getAdaptor()->getPayloadType());
    EXPECT_EQ(r.codec, s->getAdaptor()->getCodec()->getType());
  }
  // The iLBC session sends and plays out under 97.
  const std::string block = ALaw(240);
  FreeAll();
  Configure({0, 98});
  MediaSession* s = Answer("97", "a=rtpmap:97 iLBC/8000\r\n");
  ASSERT_TRUE(s);
  Block(s, block);
  Header h = Parse(peer.Receive());
  EXPECT_EQ(97, h.payloadType);
  EXPECT_EQ(50u, h.payload.size());
  for (int k = 0; k < 6; k++) {
    Datagram d;
    d.payloadType = 97;
    d.sequence = 1 + k;
    d.timestamp = 240u * (uint32_t)k;
    d.payload = h.payload;
    peer.SendTo(d.Bytes(), s->getResource()->getPort());
  }
  EXPECT_EQ(240u, PlayOut(s, 240).size());
  EXPECT_EQ(0, s->getAdaptor()->getRtpSession()->getRtpRecv()->getStats().mIgnorecCodec);
}

// ---------------------------------------------------------------- failures

TEST_F(SessionTest, SessionsThatCannotBeBuilt) {
  Configure({0});
  SdpSession remote, local;
  gw_test::LogMark mark;
  // No connection address anywhere.
  ASSERT_TRUE(remote.decode("v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 20000 RTP/AVP 0\r\n"));
  EXPECT_EQ(nullptr, MediaController::instance().createSession(1, local, remote));
  EXPECT_EQ(1, mark.Count("Media is not setup correctly"));
  EXPECT_EQ(1, mark.Count("negotiateSdp() failed"));
  EXPECT_EQ(1000, MediaController::instance().getFreePorts());

  // The local RTP port taken: the adaptor is not ready.
  Configure({0});
  {
    Peer squatter("0.0.0.0", 10000);
    EXPECT_EQ(nullptr, Answer("0"));
    EXPECT_EQ(1000, MediaController::instance().getFreePorts());
  }

  // The UDP stack throws (no descriptor left): caught, logged, port back.
  // UBSan's first check of a dynamic type opens a pipe: let it see the
  // exception's type while descriptors are left.
  try {
    throw UdpStackException("warm-up");
  } catch (const UdpStackException& e) {
    EXPECT_STREQ("warm-up", e.what());
  }
  Configure({0});
  rlimit old;
  getrlimit(RLIMIT_NOFILE, &old);
  const int lowest = dup(0);  // every descriptor below it is open
  close(lowest);
  gw_test::LogMark thrown;
  rlimit low = old;
  low.rlim_cur = (rlim_t)lowest;
  setrlimit(RLIMIT_NOFILE, &low);
  MediaSession* s = Answer("0");
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(nullptr, s);
  EXPECT_EQ(1, thrown.Count("RTP session not built:"));
  EXPECT_EQ(1, thrown.Count("negotiateSdp() failed"));
  EXPECT_EQ(1000, MediaController::instance().getFreePorts());

  // A second negotiation of a session is refused.
  s = Answer("0");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->negotiateSdp(local, remote));
}

}  // namespace
