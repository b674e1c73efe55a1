// Media sessions between an emulated media board and real peers: a tone on
// channel 0's line reaches the peer's decoder, comes back through sipp's
// RTP echo onto the line output, and digits cross both ways.
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "GwTestLog.h"
#include "MediaController.h"
#include "MediaFixture.h"
#include "MediaSession.h"
#include "MediaTestSupport.h"
#include "RtpPacket.h"
#include "RtpTestNet.h"
#include "Sdp.h"
#include "ZAudioManager.h"

namespace {

using namespace Vocal::UA;
using media_test::MediaBoard;
using media_test::MediaDevice;
using media_test::ToneAlaw;
using media_test::WriteMediaDescriptor;
using rtp_test::Peer;
using rtp_test::Process;
using rtp_test::Shell;
using rtp_test::TmpPath;

const int kPeerPort = 30000;
const int kTdmBytes = 64;  // the emulated 8 ms block

// Channel 0's audio as call control and the stream buffer will move it:
// each block to the session, what comes back queued for the line.
class GatewayAudio : public ZAudioManager {
 public:
  using ZAudioManager::ZAudioManager;

  int UpdateData(uint8_t* block, int bufferSize) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (session) {
      session->sendAudioToIp((const char*)block, bufferSize, G711A);
      Play();
      if (session->myMorePending) {
        session->sendAudioToIp(nullptr, 0, G711A);
        Play();
      }
    }
    const size_t n = std::min(fifo.size(), (size_t)bufferSize);
    memset(block, 0xD5, (size_t)bufferSize * (size_t)GetChannelCount());
    memcpy(block, fifo.data(), n);
    fifo.erase(0, n);
    return 0;
  }
  void Play() {
    RtpPacket* packet = nullptr;
    char* bytes = nullptr;
    int length = 0;
    session->getAudioFromIp(&packet, &bytes, &length, G711A);
    if (packet) fifo.append(bytes, (size_t)length);
    delete packet;
  }
  void Set(MediaSession* s) {
    std::lock_guard<std::mutex> lock(mutex);
    session = s;
    fifo.clear();
  }

  std::mutex mutex;  // the channel's: the audio path and call control take it
  MediaSession* session = nullptr;
  std::string fifo;
};

class GatewayDevice : public MediaDevice {
 public:
  using MediaDevice::MediaDevice;
  void StartOperation() override {
    mAudioManager.reset(new GatewayAudio(this, mAudioChannelCount));
    MediaDevice::StartOperation();
  }
  GatewayAudio* Audio() { return static_cast<GatewayAudio*>(GetAudioManager()); }
};

class Owner : public MediaSessionOwner {
 public:
  void recvDTMF(int event) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
  }
  std::vector<int> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<int> events;
};

int Background(const std::string& command) {
  std::string out = Shell(command + " 2>&1");
  size_t at = out.find("PID=[");
  if (at == std::string::npos) {
    ADD_FAILURE() << out;
    return -1;
  }
  return atoi(out.c_str() + at + 5);
}

std::vector<int16_t> Linear(const std::vector<uint8_t>& alaw) {
  std::vector<int16_t> out;
  for (uint8_t a : alaw) out.push_back(CodecG711A::decodeSample(a));
  return out;
}

// From the first to the last sample above the noise.
std::vector<int16_t> Active(const std::vector<int16_t>& x) {
  size_t first = 0, last = x.size();
  while (first < x.size() && abs(x[first]) < 1000) first++;
  while (last > first && abs(x[last - 1]) < 1000) last--;
  return std::vector<int16_t>(x.begin() + (long)first, x.begin() + (long)last);
}

// The median 1 kHz share of the 20 ms windows of x: a block the loaded
// machine drops or repeats breaks the phase of one window, not the figure.
double WindowShare(const std::vector<int16_t>& x) {
  std::vector<double> shares;
  for (size_t at = 0; at + 160 <= x.size(); at += 160)
    shares.push_back(zmedia_test::Share(std::vector<int16_t>(x.begin() + (long)at, x.begin() + (long)at + 160), 1000));
  if (shares.empty()) return 0;
  std::nth_element(shares.begin(), shares.begin() + (long)shares.size() / 2, shares.end());
  return shares[shares.size() / 2];
}

struct CodecRow {
  int type;
  const char* name;
  const char* rtpmap;  // the offer's, for a dynamic type
  // From a first measurement (level -0.7 to +0.4 dB; echo shares 0.990
  // to 1.000).
  double levelDb;    // the peer's decode against the tone, +/-
  double echoShare;  // the 1 kHz share of the echo on the line (WindowShare)
};

const CodecRow kCodecs[] = {
    {0, "PCMU", "", 0.6, 0.99},   {8, "PCMA", "", 0.6, 0.99},
    {3, "GSM", "", 1, 0.98},      {18, "G729", "", 1.5, 0.98},
    {5, "DVI4", "", 1, 0.97},     {98, "iLBC", "a=rtpmap:98 iLBC/8000\r\n", 1, 0.98},
};

void PrintTo(const CodecRow& row, std::ostream* out) { *out << row.name; }

std::string RowName(const ::testing::TestParamInfo<CodecRow>& info) { return info.param.name; }

class BoardTest : public media_test::MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    gw_test::UseTestLogger(false);
    Build(MediaBoard(0, true, 4711));
    WriteMediaDescriptor("zmedia.dat");
    ZBoardEntry* e = static_cast<ZBoardEntry*>(bridge->Boards().Get(0)->Data);
    device = new GatewayDevice(bridge.get(), e, list->Count(), "zmedia.dat");
    list->Add(device);
    list->StartDevice(device, bridge.get());
    ASSERT_TRUE(WaitModel(0, [](zemu::MediaDsp& m) { return m.Counters().drained > 0; }));
  }
  void TearDown() override {
    if (session) {
      device->Audio()->Set(nullptr);
      MediaController::instance().freeSession(session);
    }
    for (int pid : sipps)
      if (pid > 0) kill(pid, SIGKILL);
    MediaTest::TearDown();
  }
  // A session of codec type answering an offer from 127.0.0.1:port, on
  // channel 0's audio.
  void Connect(int type, int port, const std::string& extraFormats = "", const std::string& rtpmaps = "") {
    zmedia_test::Configure({type}, "127.0.0.1", 20, 8);
    SdpSession remote, local;
    ASSERT_TRUE(remote.decode(
        zmedia_test::Offer(std::to_string(type) + extraFormats, rtpmaps, "audio", "127.0.0.1", port)));
    session = MediaController::instance().createSession(1, local, remote);
    ASSERT_TRUE(session);
    session->startSession(VSdpModeSendRecv);
    device->Audio()->Set(session);
  }
  void InjectTone(int ms) {
    Model(0, [&](zemu::MediaDsp& m) { m.Inject(0, ToneAlaw({1000}, ms * 8)); });
  }
  GatewayDevice* device = nullptr;
  MediaSession* session = nullptr;
  std::vector<int> sipps;
};

// ---------------------------------------------------------------- the peer's decode

class CodecBoardTest : public BoardTest, public ::testing::WithParamInterface<CodecRow> {};

INSTANTIATE_TEST_SUITE_P(Codecs, CodecBoardTest, ::testing::ValuesIn(kCodecs), RowName);

TEST_P(CodecBoardTest, PeerDecodesTheTone) {
  const CodecRow& c = GetParam();
  {
    std::vector<int16_t> decoded;
    if (c.type == 0 || c.type == 8 || c.type == 98) {
      // ffmpeg's RTP input through an SDP file (iLBC needs its mode).
      tarvo_test::WriteFile(TmpPath("peer.sdp"), "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=peer\nc=IN IP4 127.0.0.1\nt=0 0\n"
                                                 "m=audio " + std::to_string(kPeerPort) + " RTP/AVP " +
                                                     std::to_string(c.type) + "\n" +
                                                     (c.type == 98 ? "a=rtpmap:98 iLBC/8000\na=fmtp:98 mode=30\n" : ""));
      Process ffmpeg("cd " + TmpPath("") + " && timeout 120 ffmpeg -nostdin -loglevel error -y "
                     "-protocol_whitelist file,udp,rtp -i peer.sdp -t 2 -f s16le -ar 8000 -ac 1 out.raw "
                     "> ffmpeg.log 2>&1");
      ASSERT_TRUE(rtp_test::WaitForUdpPort(kPeerPort));
      Connect(c.type, kPeerPort, "", c.rtpmap);
      InjectTone(3000);
      ASSERT_EQ(0, ffmpeg.Wait(60000)) << tarvo_test::ReadFile(TmpPath("ffmpeg.log"));
      decoded = zmedia_test::SamplesOf(tarvo_test::ReadFile(TmpPath("out.raw")));
      // ffmpeg's iLBC decoder starts with a burst of its own in its first
      // two frames.
      if (c.type == 98) decoded.erase(decoded.begin(), decoded.begin() + std::min<long>(480, (long)decoded.size()));
    } else {
      // The payloads off the wire (ffmpeg's RTP input takes none of these
      // three): ffmpeg's own GSM and G.729 decoders, ours for DVI4.
      Peer sink("127.0.0.1", kPeerPort);
      Connect(c.type, kPeerPort);
      InjectTone(3000);
      std::string payloads;
      CodecStates states;
      CodecAdaptor* codec = MediaController::instance().getCapability().getCodec(c.type);
      std::vector<int16_t> ours;
      while (ours.size() < 8000 * 2) {
        const std::string d = sink.Receive();
        ASSERT_FALSE(d.empty());
        const rtp_test::Header h = rtp_test::Parse(d);
        ASSERT_EQ(c.type, h.payloadType);
        payloads += h.payload;
        char out[4096];
        int length = sizeof out;
        ASSERT_EQ(0, codec->decode(h.payload.data(), (int)h.payload.size(), out, length, &states));
        const std::vector<int16_t> part = zmedia_test::SamplesOf(std::string(out, (size_t)length));
        ours.insert(ours.end(), part.begin(), part.end());
      }
      decoded = ours;
      if (c.type != 5) {
        tarvo_test::WriteFile(TmpPath("frames.bin"), payloads);
        int status = 0;
        Shell("cd " + TmpPath("") + " && ffmpeg -nostdin -loglevel error -y -f " + (c.type == 3 ? "gsm" : "g729") +
                  " -i frames.bin -f s16le -ar 8000 -ac 1 out.raw 2>&1",
              &status);
        ASSERT_EQ(0, status);
        decoded = zmedia_test::SamplesOf(tarvo_test::ReadFile(TmpPath("out.raw")));
        ASSERT_EQ(ours.size(), decoded.size());
        // GSM decodes to the same samples; G.729 close to ours.
        EXPECT_GE(zmedia_test::Snr(decoded, ours), c.type == 3 ? 1000 : 20);
      }
    }
    const std::vector<int16_t> tone = Active(decoded);
    ASSERT_GT(tone.size(), 4000u) << "half a second of the tone at least";
    EXPECT_GT(zmedia_test::Share(tone, 1000), 0.95);
    const double db = 20 * log10(zmedia_test::Rms(tone) / (8000 / sqrt(2.0)));
    EXPECT_LT(fabs(db), c.levelDb) << db << " dB";
  }
}

// ---------------------------------------------------------------- the echo

TEST_P(CodecBoardTest, EchoReturnsOnTheLine) {
  const CodecRow& c = GetParam();
  sipps.push_back(Background("sipp -sn uas -i 127.0.0.1 -p 5070 -mi 127.0.0.1 -rtp_echo -mp " +
                             std::to_string(kPeerPort) + " -nostdin -bg"));
  ASSERT_TRUE(rtp_test::WaitForUdpPort(kPeerPort));
  {
    Connect(c.type, kPeerPort, "", c.rtpmap);
    Model(0, [](zemu::MediaDsp& m) { m.TakeCapture(0); });
    InjectTone(2000);
    // The line output until 1.5 s of the tone came back (at most 20 s).
    std::vector<uint8_t> line;
    std::vector<int16_t> tone;
    for (int waited = 0; waited < 20000 && tone.size() < 12000; waited += 100) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Model(0, [&](zemu::MediaDsp& m) {
        std::vector<uint8_t> more = m.TakeCapture(0);
        line.insert(line.end(), more.begin(), more.end());
      });
      tone = Active(Linear(line));
    }
    ASSERT_GE(tone.size(), 12000u);
    const double share = WindowShare(tone);
    EXPECT_GT(share, c.echoShare) << share;
  }
}

// ---------------------------------------------------------------- digits

// "5" sent is event 5 in tshark; sipp playing "3" gives one report of 3.
TEST_F(BoardTest, DigitsBothWays) {
  {
    Peer sink("127.0.0.1", kPeerPort);
    rtp_test::LoCapture capture;
    Connect(0, kPeerPort, " 101", "a=rtpmap:101 telephone-event/8000\r\n");
    {
      std::lock_guard<std::mutex> lock(device->Audio()->mutex);
      EXPECT_TRUE(session->sendDTMF('5'));
    }
    int events = 0;
    for (int i = 0; i < 1000 && events < 4; i++) events += rtp_test::Parse(sink.Receive()).payloadType == 101;
    ASSERT_EQ(4, events);
    capture.Stop(TmpPath("dtmf.pcap"));
    const std::string ids =
        Shell("tshark -r " + TmpPath("dtmf.pcap") + " -d udp.port==" + std::to_string(kPeerPort) +
              ",rtp -o rtpevent.event_payload_type_value:101 -Y rtpevent -T fields -e rtpevent.event_id "
              "-e rtpevent.end_of_event 2>/dev/null");
    EXPECT_EQ("5\t0\n5\t0\n5\t1\n5\t1\n", ids);
  }
  device->Audio()->Set(nullptr);
  MediaController::instance().freeSession(session);
  session = nullptr;

  // sipp's call plays the package's capture of "3" (type 101) to our port.
  Connect(0, kPeerPort + 10, " 101", "a=rtpmap:101 telephone-event/8000\r\n");
  Owner owner;
  session->setOwner(&owner);
  const int port = session->getResource()->getPort();
  rtp_test::WriteSippPcapScenarios(port, "0 101", "a=rtpmap:0 PCMU/8000\n      a=rtpmap:101 telephone-event/8000",
                                   "dtmf_2833_3.pcap");
  sipps.push_back(Background("sipp -sf " + TmpPath("uas.xml") + " -i 127.0.0.1 -p 5070 -mi 127.0.0.1 -mp " +
                             std::to_string(kPeerPort) + " -m 1 -nostdin -bg"));
  ASSERT_TRUE(rtp_test::WaitForUdpPort(5070));
  Process caller("timeout 120 sipp -sf " + TmpPath("uac.xml") + " 127.0.0.1:5070 -i 127.0.0.1 -p 5071 "
                 "-mi 127.0.0.1 -mp " + std::to_string(kPeerPort + 20) + " -m 1 -nostdin > " + TmpPath("uac.log") +
                 " 2>&1");
  EXPECT_EQ(0, caller.Wait(120000)) << tarvo_test::ReadFile(TmpPath("uac.log"));
  // The call's end follows the digit: the report is in by now, or soon.
  for (int waited = 0; waited < 5000 && owner.Events().empty(); waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(std::vector<int>{3}, owner.Events());
}

}  // namespace
