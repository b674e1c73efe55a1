// The RTP receiver and its jitter ring, and received telephone events,
// against scripted datagrams from plain sockets of the test.
#include <ctype.h>
#include <poll.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GwTestLog.h"
#include "RtpReceiver.h"
#include "RtpTestNet.h"
#include "UdpStack.h"

namespace {

using rtp_test::Datagram;
using rtp_test::Peer;

const int kPort = 10000;
const uint32_t kA = 0xA0A0A0A0;
const uint32_t kB = 0xB0B0B0B0;

// One audio packet of the stream: its payload is size bytes of its
// sequence number's low byte.
Datagram Audio(int sequence, uint32_t ssrc = kA, int size = 160) {
  Datagram d;
  d.sequence = sequence;
  d.timestamp = (uint32_t)sequence * 160;
  d.ssrc = ssrc;
  d.payload = rtp_test::Fill(size, sequence & 0xFF);
  return d;
}

Datagram Event(int sequence, int code, bool end, int type = 100, int size = 4) {
  Datagram d;
  d.sequence = sequence;
  d.payloadType = type;
  d.payload = std::string{(char)code, (char)(end ? 0x8A : 0x0A), 0x01, 0x40}.substr(0, (size_t)size);
  return d;
}

class Recorder : public DTMFInterface {
 public:
  void sendDTMF(int event, int) override { events.push_back(event); }
  std::vector<int> events;
};

// A receiver on kPort whose remote host is 127.0.0.1, and senders on two
// ports of that host and on 127.0.0.2.
class Harness {
 public:
  explicit Harness(RtpPayloadType api = rtpPayloadPCMU, RtpPayloadType network = rtpPayloadPCMU)
      : rx(kPort, api, network, 0), host("127.0.0.1"), hostOtherPort("127.0.0.1"), stranger("127.0.0.2") {
    rx.setRemoteHost("127.0.0.1");
  }

  // Sends d, waits until it waits at the receiver, polls once.
  int Send(const Datagram& d, const Peer* from = nullptr) {
    (from ? from : &host)->SendTo(d.Bytes(), kPort);
    EXPECT_TRUE(rtp_test::WaitReadable(rx.getUdpStack()->getSocketFD()));
    return Poll();
  }
  // What one receive() played: the fill byte of its payload, -1 for
  // nothing, -2 for a payload of mixed bytes.
  int Poll() {
    std::unique_ptr<RtpPacket> p(rx.receive());
    if (!p) return -1;
    lastSSRC = p->getSSRC();
    std::string payload(p->getPayloadLoc(), (size_t)p->getPayloadUsage());
    sizes.push_back((int)payload.size());
    return payload.find_first_not_of(payload[0]) == std::string::npos ? (unsigned char)payload[0] : -2;
  }
  std::vector<int> Drain() {
    std::vector<int> out;
    for (int f; (f = Poll()) != -1;) out.push_back(f);
    return out;
  }

  RtpReceiver rx;
  Peer host, hostOtherPort, stranger;
  uint32_t lastSSRC = 0;
  std::vector<int> sizes;
};

class RtpReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override { gw_test::UseTestLogger(); }
};

std::string Counters(const RtpReceiverStats& s) {
  return "discarded " + std::to_string(s.mPacketDiscarded) + " source " + std::to_string(s.mInvalidSourceError) +
         " size " + std::to_string(s.mInvalidPacketSizeError) + " invalid " + std::to_string(s.mInvalidPacketError) +
         " probation " + std::to_string(s.mProbationError) + " late " + std::to_string(s.mPacketTooLateError) +
         " conflict " + std::to_string(s.mTransmitterConflictError) + " ignored " + std::to_string(s.mIgnorecCodec) +
         " sender " + std::to_string(s.mWrongSenderError) + " overflow " + std::to_string(s.mRingOverflowError);
}

// Each row a script: 's' sends a datagram and polls once, 'p' polls, 'd'
// polls until nothing plays. Every poll result is recorded (-1: nothing).
TEST_F(RtpReceiverTest, JitterRing) {
  struct Step {
    char op;
    Datagram d;
    int from;  // 0 the remote host, 1 its other port, 2 127.0.0.2
  };
  auto s = [](Datagram d, int from = 0) { return Step{'s', d, from}; };
  const Step p{'p', {}, 0}, d{'d', {}, 0};
  Datagram marked = Audio(3);
  marked.marker = true;
  Datagram csrcBeyond = Audio(2);
  csrcBeyond.csrcCount = 15;
  csrcBeyond.payload = "12345678";  // 20 bytes
  Datagram extended = Audio(2);
  extended.extension = true;
  extended.extensionWords = {0xEEEEEEEE, 0xEEEEEEEE};
  Datagram padded = Audio(3);
  padded.padding = 7;
  Datagram version1 = Audio(2);
  version1.version = 1;
  Datagram strangers = Audio(2);
  strangers.payload = rtp_test::Fill(160, 0x77);
  Datagram dynamic = Audio(2);
  dynamic.payloadType = 97;
  const struct {
    const char* name;
    std::vector<Step> steps;
    std::vector<int> played;
    std::function<void(RtpReceiverStats&)> counters;
  } rows[] = {
      {"1, 2, 4: four play, 4 fills the gap", {s(Audio(1)), s(Audio(2)), s(Audio(4)), d}, {-1, -1, 1, 2, 4, 4}, {}},
      {"1 then 9: no fill", {s(Audio(1)), s(Audio(9)), d}, {-1, -1, 1, 9}, {}},
      {"late 3 before its slot plays", {s(Audio(1)), s(Audio(2)), s(Audio(4)), s(Audio(3)), d},
       {-1, -1, 1, 2, 3, 4}, {}},
      {"late 3 after its slot played", {s(Audio(1)), s(Audio(2)), s(Audio(4)), d, s(Audio(3)), d},
       {-1, -1, 1, 2, 4, 4, -1},
       [](RtpReceiverStats& c) { c.mPacketTooLateError = c.mPacketDiscarded = 1; }},
      {"65535 then 0", {s(Audio(65535)), s(Audio(0)), d}, {-1, -1, 255, 0}, {}},
      {"a marker empties the ring", {s(Audio(1)), s(Audio(2)), s(marked), d}, {-1, -1, 3}, {}},
      {"a 5-byte packet is a silence marker", {s(Audio(1)), s(Audio(2, kA, 5)), s(Audio(3)), d},
       {-1, -1, 1, 3}, {}},
      {"the third poll with 160 bytes buffered plays", {s(Audio(1)), p, p, p}, {-1, -1, 1, -1}, {}},
      {"a second source takes over with its fifth packet",
       {s(Audio(1)), p, p, s(Audio(100, kB)), s(Audio(101, kB)), s(Audio(102, kB)), s(Audio(103, kB)),
        s(Audio(104, kB)), d},
       {-1, -1, 1, -1, -1, -1, -1, 104},
       [](RtpReceiverStats& c) { c.mTransmitterConflictError = c.mPacketDiscarded = 4; }},
      {"the removed source stays out", {s(Audio(1)), p, p, s(Audio(100, kB)), s(Audio(101, kB)),
        s(Audio(102, kB)), s(Audio(103, kB)), s(Audio(104, kB)), s(Audio(2)), d},
       {-1, -1, 1, -1, -1, -1, -1, 104, -1},
       [](RtpReceiverStats& c) {
         c.mTransmitterConflictError = 4;
         c.mProbationError = 1;
         c.mPacketDiscarded = 5;
       }},
      {"CC 15 in 20 bytes", {s(Audio(1)), s(csrcBeyond), s(Audio(2)), d}, {-1, -1, 1, 2},
       [](RtpReceiverStats& c) { c.mInvalidPacketSizeError = 1; }},
      {"extension and padding are not audio", {s(Audio(1)), s(extended), s(padded), d}, {-1, -1, 1, 2, 3}, {}},
      {"version 1 and a foreign dynamic type", {s(Audio(1)), s(version1), s(dynamic), s(Audio(2)), d},
       {-1, -1, 1, 2},
       [](RtpReceiverStats& c) {
         c.mInvalidPacketError = 1;
         c.mIgnorecCodec = 1;
       }},
      {"127.0.0.2 is dropped, the host's other port plays",
       {s(Audio(1)), s(strangers, 2), s(Audio(3), 1), d}, {-1, -1, 1, 3, 3},
       [](RtpReceiverStats& c) { c.mWrongSenderError = 1; }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h;
    std::vector<int> played;
    for (const Step& step : r.steps) {
      if (step.op == 's') {
        const Peer* from[] = {&h.host, &h.hostOtherPort, &h.stranger};
        played.push_back(h.Send(step.d, from[step.from]));
      } else if (step.op == 'p') {
        played.push_back(h.Poll());
      } else {
        for (int f : h.Drain()) played.push_back(f);
      }
    }
    EXPECT_EQ(r.played, played);
    RtpReceiverStats expected;
    if (r.counters) r.counters(expected);
    EXPECT_EQ(Counters(expected), Counters(h.rx.getStats()));
    for (int size : h.sizes) EXPECT_EQ(160, size);
    if (std::string(r.name) == "65535 then 0") {
      EXPECT_EQ(65536u, h.rx.getSequenceWraps());
      EXPECT_EQ(0, h.rx.getPrevSequence());
    }
    if (std::string(r.name).find("second source") != std::string::npos) {
      EXPECT_EQ(kB, h.lastSSRC);
    }
  }
}

// The network runs far ahead of the playout: the oldest audio goes in
// whole playout packets, never more than 9999 bytes stay, the newest plays
// last. Oversize packets (960 bytes, six network packets) leave the
// network format as it was.
TEST_F(RtpReceiverTest, RingOverflowDropsTheOldest) {
  Harness h;
  const int kPackets = 20;
  std::vector<int> played;
  for (int i = 1; i <= kPackets; i++) played.push_back(h.Send(Audio(i, kA, 960)));
  std::vector<int> rest = h.Drain();
  played.insert(played.end(), rest.begin(), rest.end());
  EXPECT_GT(h.rx.getStats().mRingOverflowError, 0);
  EXPECT_EQ(160, h.rx.getNetworkFormat().samples);
  EXPECT_EQ(160, h.rx.getNetworkFormat().packetBytes);
  EXPECT_LE((int)rest.size() * 160, 9999);
  EXPECT_GE((int)rest.size() * 160, 9999 - 160 - 960);
  int last = 0;
  for (int f : played) {
    if (f == -1) continue;
    EXPECT_GE(f, last) << "in order, no mixed packets";
    last = f;
  }
  EXPECT_EQ(kPackets, last);
  ASSERT_GE(rest.size(), 6u);
  for (size_t i = rest.size() - 6; i < rest.size(); i++) EXPECT_EQ(kPackets, rest[i]);
}

TEST_F(RtpReceiverTest, TelephoneEvents) {
  std::vector<Datagram> five;
  for (int i = 0; i < 10; i++) five.push_back(Event(10 + i, 5, false));
  for (int i = 0; i < 3; i++) five.push_back(Event(20, 5, true));
  const struct {
    const char* name;
    int eventType;
    std::vector<Datagram> datagrams;
    std::vector<int> reports;
    int unknownLines;
    int fromPeer;  // 2: 127.0.0.2
  } rows[] = {
      {"ten in progress and three ends report once", 100, five, {5}, 0, 0},
      {"end packets alone report nothing", 100, {Event(1, 7, true), Event(1, 7, true)}, {}, 0, 0},
      {"two events", 100, {Event(1, 1, false), Event(2, 1, true), Event(3, 11, false), Event(4, 11, true)},
       {1, 11}, 0, 0},
      {"codes above 15 report -1", 100, {Event(1, 16, false), Event(2, 16, true)}, {-1}, 0, 0},
      {"type 101 negotiated: 101 is an event", 101, {Event(1, 4, false, 101), Event(2, 4, true, 101)}, {4}, 0, 0},
      {"type 101 negotiated: 100 is not", 101, {Event(1, 4, false, 100), Event(2, 4, true, 100)}, {}, 0, 0},
      {"121 is dropped", 100, {Event(1, 3, false, 121), Event(2, 3, true, 121)}, {}, 2, 0},
      {"121 negotiated", 121, {Event(1, 3, false, 121), Event(2, 3, true, 121)}, {3}, 0, 0},
      {"short event payloads are dropped", 100, {Event(1, 2, false, 100, 3), Event(2, 2, true, 100, 2)}, {}, 0, 0},
      {"events from 127.0.0.2 are dropped", 100, {Event(1, 9, false), Event(2, 9, true)}, {}, 0, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h;
    Recorder recorder;
    h.rx.setDTMFInterface(&recorder);
    h.rx.setEventPayloadType((RtpPayloadType)r.eventType);
    gw_test::LogMark mark;
    for (const Datagram& d : r.datagrams) EXPECT_EQ(-1, h.Send(d, r.fromPeer == 2 ? &h.stranger : nullptr));
    EXPECT_EQ(r.reports, recorder.events);
    EXPECT_EQ(r.unknownLines, mark.Count("Unknown rtp payload event"));
  }
}

// Without a DTMF interface event packets are not audio.
TEST_F(RtpReceiverTest, EventsWithoutInterfaceStayOutOfTheRing) {
  Harness h;
  EXPECT_EQ(-1, h.Send(Audio(1)));
  EXPECT_EQ(-1, h.Send(Event(2, 5, false)));
  EXPECT_EQ(1, h.Send(Audio(3)));
  EXPECT_EQ((std::vector<int>{3, 3}), h.Drain()) << "an event of another source: 2 is a gap";
  EXPECT_EQ(160, h.rx.getApiFormat().packetBytes);
  EXPECT_EQ(1, h.rx.getStats().mIgnorecCodec);
}

// A phone sends its telephone events in the audio's sequence numbering,
// one event packet after each audio packet while a digit lasts: the digits
// 0-9, * and # (three packets in progress, three ends each) amid 100
// audio packets, the receiver polled once per audio packet as the TDM
// clock does. Every audio packet plays once, in order, nothing overflows,
// each digit is reported once.
TEST_F(RtpReceiverTest, EventsInterleavedInTheAudioNumbering) {
  Harness h;
  Recorder recorder;
  h.rx.setDTMFInterface(&recorder);
  std::vector<Datagram> events;
  for (int digit = 0; digit < 12; digit++)
    for (int i = 0; i < 6; i++) events.push_back(Event(0, digit, i >= 3));
  std::vector<int> played, sent;
  int sequence = 1000;
  size_t next = 0;
  for (int k = 0; k < 100; k++) {
    Datagram audio = Audio(sequence++);
    audio.timestamp = 5000 + (uint32_t)k * 160;
    audio.payload = rtp_test::Fill(160, k);
    sent.push_back(k);
    played.push_back(h.Send(audio));
    if (k >= 10 && next < events.size()) {
      Datagram e = events[next++];
      e.sequence = sequence++;
      e.ssrc = kA;
      e.timestamp = audio.timestamp;
      h.host.SendTo(e.Bytes(), kPort);
    }
  }
  std::vector<int> rest = h.Drain();
  played.insert(played.end(), rest.begin(), rest.end());
  played.erase(std::remove(played.begin(), played.end(), -1), played.end());
  EXPECT_EQ(sent, played);
  EXPECT_EQ(Counters(RtpReceiverStats()), Counters(h.rx.getStats()));
  EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), recorder.events);
  EXPECT_EQ(100u, h.rx.getPacketsReceived());
}

// Audio (a) and events (e) of one numbering, each audio packet followed by
// a poll: a real loss amid events is filled as any loss, a late packet
// finds its slot counted in audio packets, an event of another source is
// no event of this one; without a DTMF interface the same.
TEST_F(RtpReceiverTest, LossesAmidEvents) {
  const struct {
    const char* name;
    std::string script;  // a or e (of source A), E (of source B): numbers 1, 2, ...; - lost; digits: late audio
    std::vector<int> played;
    bool dtmf;
  } rows[] = {
      {"events between audio packets", "aeeeea", {1, 6}, true},
      {"the audio between two events lost", "ae-ea", {1, 5, 5}, true},
      {"two lost after an event", "ae--a", {1, 5, 5, 5}, true},
      {"late 3 amid events", "ae-ea3a", {1, 3, 5, 6}, true},
      {"another source's event", "aEa", {1, 3, 3}, true},
      {"no interface: events between audio packets", "aeeeea", {1, 6}, false},
      {"no interface: late 3 amid events", "ae-ea3a", {1, 3, 5, 6}, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h;
    Recorder recorder;
    if (r.dtmf) h.rx.setDTMFInterface(&recorder);
    std::vector<int> played;
    int sequence = 0;
    for (char c : r.script) {
      if (isdigit((unsigned char)c)) {
        played.push_back(h.Send(Audio(c - '0')));
        continue;
      }
      ++sequence;
      if (c == 'a') {
        played.push_back(h.Send(Audio(sequence)));
      } else if (c != '-') {
        Datagram e = Event(sequence, 5, false);
        e.ssrc = c == 'e' ? kA : kB;
        h.host.SendTo(e.Bytes(), kPort);
      }
    }
    std::vector<int> rest = h.Drain();
    played.insert(played.end(), rest.begin(), rest.end());
    played.erase(std::remove(played.begin(), played.end(), -1), played.end());
    EXPECT_EQ(r.played, played);
    EXPECT_EQ(0, h.rx.getStats().mPacketTooLateError);
  }
}

// Packets of another size adapt both formats (up to twice the playout
// size); a static type other than the API's takes the API format along.
TEST_F(RtpReceiverTest, FormatsFollowThePeer) {
  Harness h(rtpPayloadPCMA, rtpPayloadPCMA);
  for (int i = 1; i <= 3; i++) {
    Datagram d = Audio(i, kA, 240);
    d.payloadType = 8;
    d.timestamp = (uint32_t)i * 240;
    h.Send(d);
  }
  EXPECT_EQ(240, h.rx.getApiFormat().packetBytes);
  EXPECT_EQ(240, h.rx.getNetworkFormat().packetBytes);
  EXPECT_EQ(240, h.rx.getNetworkFormat().samples);
  Datagram ulaw = Audio(4, kA, 240);
  ulaw.timestamp = 4 * 240;
  h.Send(ulaw);
  EXPECT_EQ(rtpPayloadPCMU, h.rx.getApiFormat().payloadType);
  for (int s : h.sizes) EXPECT_EQ(240, s);
}

// A stack whose port is taken leaves the receiver unusable, not broken.
TEST_F(RtpReceiverTest, PortInUse) {
  Peer holder("0.0.0.0", kPort);
  RtpReceiver rx(kPort, rtpPayloadPCMU, rtpPayloadPCMU, 0);
  EXPECT_FALSE(rx.isReady());
  EXPECT_EQ(nullptr, rx.receive());
  rx.emptyNetwork();
}

// Direct mode (jitter delay -1) returns every accepted packet itself.
TEST_F(RtpReceiverTest, DirectMode) {
  RtpReceiver rx(kPort, rtpPayloadPCMU, rtpPayloadPCMU, -1);
  Peer host("127.0.0.1");
  for (int sequence : {7, 9, 8}) {
    host.SendTo(Audio(sequence).Bytes(), kPort);
    ASSERT_TRUE(rtp_test::WaitReadable(rx.getUdpStack()->getSocketFD()));
    std::unique_ptr<RtpPacket> p(rx.receive());
    ASSERT_TRUE(p);
    EXPECT_EQ(sequence, p->getSequence());
  }
  EXPECT_EQ(3u, rx.getPacketsReceived());
}

TEST_F(RtpReceiverTest, CountersAtDestruction) {
  gw_test::LogMark mark;
  {
    Harness h;
    h.Send(Audio(1), &h.stranger);
    h.Send(Audio(1));
    h.Send(Audio(2, kB));
  }
  EXPECT_EQ(1, mark.Count("pkts rx: 0"));
  EXPECT_EQ(1, mark.Count("audio rx: mWrongSenderError= 1"));
  EXPECT_EQ(1, mark.Count("audio rx: mTransmitterConflictError= 1"));
  EXPECT_EQ(1, mark.Count("audio rx: mPacketDiscarded= 1"));
  EXPECT_EQ(0, mark.Count("mInvalidPacketError"));
}

}  // namespace
