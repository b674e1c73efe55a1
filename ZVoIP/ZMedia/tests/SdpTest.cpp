// SDP descriptions, the standard offer and the answer to a peer's offer
// over the codec table, and tshark's reading of what we write.
#include <stdio.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GwTestLog.h"
#include "MediaController.h"
#include "MediaSession.h"
#include "MediaTestSupport.h"
#include "RtpTestNet.h"
#include "Sdp.h"
#include "SdpHandler.h"
#include "TestSupport.h"

namespace {

using namespace Vocal::UA;
using zmedia_test::Configure;
using zmedia_test::Lines;
using zmedia_test::Offer;
using rtp_test::Shell;
using rtp_test::TmpPath;

// Returned as a std::string so that the comparisons below print both texts when they differ. Going
// through c_str() ends the text at a first zero byte, which the SDP written here does not contain.
std::string Encoded(const SdpSession& s) { return s.encode().c_str(); }

// The tests share the one MediaController instance, so a session left over from one test would
// still hold its port in the next, and the expected texts name exact ports such as 10000. A test
// therefore pushes each session it gets into sessions. Tests that go through rows also free and
// clear that list before they configure the controller again.
class SdpTest : public ::testing::Test {
 protected:
  void SetUp() override { gw_test::UseTestLogger(); }
  // Runs after a failed ASSERT has left the test body too, so sessions already pushed are still
  // given back.
  void TearDown() override {
    for (MediaSession* s : sessions) MediaController::instance().freeSession(s);
  }
  // Plain pointers that end with freeSession, not delete. Code that frees them before the test
  // ends must clear the list as well, or TearDown would free the same sessions again.
  std::vector<MediaSession*> sessions;
};

// ---------------------------------------------------------------- descriptions

TEST_F(SdpTest, DecodeAndEncode) {
  // The session and the audio media carry different c= addresses, so a value stored at the wrong
  // level shows. The video line has a port count and a format that is no number, and no attributes
  // at all.
  const std::string text =
      "v=0\r\no=user1 53655765 2353687637 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
      "a=tool:peer\r\nm=audio 6000 RTP/AVP 0 8 101\r\nc=IN IP4 127.0.0.3\r\na=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:101 telephone-event/8000/1\r\na=fmtp:101 0-15\r\na=sendonly\r\na=ptime\r\n"
      "m=video 0/2 RTP/AVP 31 x\r\n";
  SdpSession s;
  ASSERT_TRUE(s.decode(text));
  EXPECT_TRUE(s.isValid());
  EXPECT_EQ("53655765", s.getSessionId());
  EXPECT_EQ("127.0.0.2", s.getAddress());
  ASSERT_TRUE(s.getConnection());
  EXPECT_EQ("127.0.0.2", s.getConnection()->getUnicast());
  ASSERT_EQ(2u, s.getMediaList().size());
  const SdpMedia& audio = *s.getMediaList()[0];
  EXPECT_EQ(MediaTypeAudio, audio.getMediaType());
  EXPECT_EQ(6000, audio.getPort());
  // Format 8 has no rtpmap line, yet it is in the list: the formats come from the m= line, so the
  // rtpmap list below has two entries for three formats.
  EXPECT_EQ((std::vector<int>{0, 8, 101}), audio.getFormatList());
  ASSERT_TRUE(audio.getConnection());
  EXPECT_EQ("127.0.0.3", audio.getConnection()->getUnicast());
  ASSERT_TRUE(audio.getMediaAttributes());
  const SdpAttributes& a = *audio.getMediaAttributes();
  ASSERT_EQ(2u, a.getRtpMapList().size());
  EXPECT_EQ(101, a.getRtpMapList()[1].getPayloadType());
  EXPECT_EQ("telephone-event", a.getRtpMapList()[1].getEncodingName());
  // The clock rate is the number between the slashes of 8000/1. The trailing /1 is not lost, as
  // the encoded text further down has it again.
  EXPECT_EQ(8000, a.getRtpMapList()[1].getClockRate());
  EXPECT_TRUE(a.getsendonly());
  EXPECT_FALSE(a.getrecvonly());
  // The two are fmtp and ptime, the latter without a value. The direction is held as a flag, so
  // a=sendonly does not count here.
  ASSERT_EQ(2u, a.getValueAttributes().size());
  EXPECT_EQ("fmtp", a.getValueAttributes()[0].getAttribute());
  EXPECT_EQ("101 0-15", a.getValueAttributes()[0].getValue());
  const SdpMedia& video = *s.getMediaList()[1];
  EXPECT_EQ(MediaTypeVideo, video.getMediaType());
  EXPECT_EQ(2, video.getNumPorts());
  // The number list drops the format x while the string list keeps both entries, which is what
  // lets the encoder write "31 x" back.
  EXPECT_EQ((std::vector<int>{31}), video.getFormatList());
  EXPECT_EQ(2u, video.getStringFormatList().size());
  // Without a= lines a media has a null attribute block rather than an empty one, so callers must
  // test the pointer before they use it.
  EXPECT_EQ(nullptr, video.getMediaAttributes());

  // Written back in RFC order, the same bytes every time.
  const std::string expected =
      "v=0\r\no=user1 53655765 2353687637 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
      "a=tool:peer\r\nm=audio 6000 RTP/AVP 0 8 101\r\nc=IN IP4 127.0.0.3\r\na=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:101 telephone-event/8000/1\r\na=fmtp:101 0-15\r\na=ptime\r\na=sendonly\r\n"
      "m=video 0/2 RTP/AVP 31 x\r\n";
  // The one change from the input is that a=sendonly now follows a=ptime, because the value
  // attributes are written before the direction flag.
  EXPECT_EQ(expected, Encoded(s));
  SdpSession again;
  ASSERT_TRUE(again.decode(s.encode()));
  EXPECT_EQ(expected, Encoded(again));
  // Media and attributes are reached through pointers, so the copy constructor and the assignment
  // are each checked by the whole text. The assignment goes over a session that is already filled,
  // and an entry added twice would show.
  SdpSession copy(s);
  EXPECT_EQ(expected, Encoded(copy));
  copy = again;
  EXPECT_EQ(expected, Encoded(copy));
}

// Bare LF and CR line ends read as CRLF (the last line may lack one).
TEST_F(SdpTest, LineEnds) {
  const std::string crlf = "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nt=0 0\r\nm=audio 6000 RTP/AVP 0 8\r\n";
  SdpSession reference;
  ASSERT_TRUE(reference.decode(crlf));
  // The second text uses bare CR and has no line end after the last format, and the third is the
  // reference cut by its final CRLF. Both end in the middle of what a line reader expects, and the
  // last format, 8, must still be read.
  for (const std::string& text : {std::string("v=0\no=- 1 1 IN IP4 1.2.3.4\ns=-\nt=0 0\nm=audio 6000 RTP/AVP 0 8\n"),
                                  std::string("v=0\ro=- 1 1 IN IP4 1.2.3.4\rs=-\rt=0 0\rm=audio 6000 RTP/AVP 0 8"),
                                  crlf.substr(0, crlf.size() - 2)}) {
    SdpSession s;
    ASSERT_TRUE(s.decode(text)) << text;
    EXPECT_EQ(Encoded(reference), Encoded(s));
  }
  // Mixes CRLF with a final bare LF. A format that is no number does not make the text malformed:
  // decoding succeeds and the number list is just empty.
  SdpSession s;
  EXPECT_TRUE(s.decode("v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nt=0 0\r\nm=audio 6000 x\n"));
  EXPECT_TRUE(s.getMediaList()[0]->getFormatList().empty());
}

// Hold: the session's c= address 0.0.0.0 whatever the direction, or the
// first media sendonly or inactive (its own attribute, else the
// session's); the direction flags of each level are read and written back.
TEST_F(SdpTest, HoldAndDirections) {
  const struct {
    const char* Connection;  // of the session
    const char* Attribute;   // of the session
    const char* Media;       // c= and a= lines of the media
    bool Hold;
    SdpDirection Direction;
    const char* Directions;  // session's, media's: s(endonly) r(ecvonly) b(oth) i(nactive) -
  } rows[] = {
      {"c=IN IP4 0.0.0.0\r\n", "", "a=sendonly\r\n", true, SdpSendOnly, "-s"},
      {"c=IN IP4 0.0.0.0\r\n", "", "", true, SdpSendRecv, "--"},
      {"c=IN IP4 0.0.0.0\r\n", "", "a=sendrecv\r\n", true, SdpSendRecv, "-b"},
      {"c=IN IP4 10.0.0.1\r\n", "", "c=IN IP4 0.0.0.0\r\na=recvonly\r\n", false, SdpRecvOnly, "-r"},
      {"", "", "c=IN IP4 0.0.0.0\r\na=inactive\r\n", true, SdpInactive, "-i"},
      {"c=IN IP4 10.0.0.1\r\n", "", "a=sendonly\r\n", true, SdpSendOnly, "-s"},
      {"c=IN IP4 10.0.0.1\r\n", "", "a=inactive\r\n", true, SdpInactive, "-i"},
      {"c=IN IP4 10.0.0.1\r\n", "", "a=recvonly\r\n", false, SdpRecvOnly, "-r"},
      {"c=IN IP4 10.0.0.1\r\n", "", "a=sendrecv\r\n", false, SdpSendRecv, "-b"},
      {"c=IN IP4 10.0.0.1\r\n", "", "a=ptime:20\r\n", false, SdpSendRecv, "--"},
      {"c=IN IP4 10.0.0.1\r\n", "a=sendonly\r\n", "", true, SdpSendOnly, "s-"},
      {"c=IN IP4 10.0.0.1\r\n", "a=inactive\r\n", "a=ptime:20\r\n", true, SdpInactive, "i-"},
      {"c=IN IP4 10.0.0.1\r\n", "a=sendonly\r\n", "a=sendrecv\r\n", false, SdpSendRecv, "sb"},
      {"c=IN IP4 10.0.0.1\r\n", "a=recvonly\r\n", "a=inactive\r\n", true, SdpInactive, "ri"},
  };
  for (const auto& r : rows) {
    // Keeps the order SDP asks for: the session's c= before t=, its attributes after t=, then the
    // m= line with its own c= and a= lines. Attributes placed after m= would belong to the media.
    const std::string text = std::string("v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\n") + r.Connection + "t=0 0\r\n" +
                             r.Attribute + "m=audio 6000 RTP/AVP 8\r\n" + r.Media;
    SdpSession s;
    ASSERT_TRUE(s.decode(text)) << text;
    EXPECT_EQ(s.isHold(), r.Hold) << text;
    EXPECT_EQ(s.getDirection(), r.Direction) << text;
    std::string directions;
    // A dash stands for two cases: no attribute block, or a block without a direction, as with
    // a=ptime:20 alone. That row reads "--" while getDirection() still answers SdpSendRecv, the
    // default when neither level gives one.
    for (const SdpAttributes* a : {s.getAttribute(), s.getMediaList()[0]->getMediaAttributes()})
      directions += !a ? '-' : a->getsendonly() ? 's' : a->getrecvonly() ? 'r' : a->getsendrecv() ? 'b' : a->getinactive() ? 'i' : '-';
    EXPECT_EQ(directions, r.Directions) << text;
    // Reading our own text again and encoding it must give the same bytes, so a direction written
    // at the wrong level, or lost, would show here.
    SdpSession again;
    ASSERT_TRUE(again.decode(s.encode()));
    EXPECT_EQ(Encoded(again), Encoded(s));
  }
}

TEST_F(SdpTest, MalformedTextsAreRefused) {
  // A complete session part, so that in the rows built on it the m= line is the one reason for the
  // refusal.
  const char* good = "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nc=IN IP4 1.2.3.4\r\nt=0 0\r\n";
  // The port cases are a word, a number above 65535, a negative number and a port count that is no
  // number.
  const std::string rows[] = {
      "",
      "hello",
      "o=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nt=0 0\r\n",  // no v=
      std::string(good) + "m=audio abc RTP/AVP 0\r\n",
      std::string(good) + "m=audio 70000 RTP/AVP 0\r\n",
      std::string(good) + "m=audio -1 RTP/AVP 0\r\n",
      std::string(good) + "m=audio 4000/x RTP/AVP 0\r\n",
  };
  for (const std::string& text : rows) {
    SCOPED_TRACE(text);
    // A refused text must leave no partial result: the session is invalid and has no media, even
    // where the lines before the bad m= were well formed.
    SdpSession s;
    EXPECT_FALSE(s.decode(text));
    EXPECT_FALSE(s.isValid());
    EXPECT_TRUE(s.getMediaList().empty());
  }
  // A malformed rtpmap is left out with a warning; the rest stands.
  SdpSession s;
  // Set before the decode so that its warnings are counted. Two are expected: "97 iLBC" has no
  // clock rate, and 300 is beyond the 7 bits of an RTP payload type. The map for 0 comes after
  // both and must survive them.
  gw_test::LogMark mark;
  ASSERT_TRUE(s.decode(std::string(good) + "m=audio 4000 RTP/AVP 0 97\r\na=rtpmap:97 iLBC\r\na=rtpmap:300 x/8000\r\n"
                                           "a=rtpmap:0 PCMU/8000\r\n"));
  ASSERT_EQ(1u, s.getMediaList()[0]->getMediaAttributes()->getRtpMapList().size());
  EXPECT_EQ(2, mark.Count("Malformed rtpmap attribute ignored"));
}

// ---------------------------------------------------------------- the offer

TEST_F(SdpTest, StandardOffer) {
  Configure({0, 8});
  SdpSession local;
  // The first argument becomes the session id of the o= line, here 7. Payload 100,
  // telephone-event, is offered although Configure names only 0 and 8. Each of the two audio
  // codecs brings its own a=ptime, hence the repeated line.
  MediaSession* session = MediaController::instance().createSession(7, local);
  ASSERT_TRUE(session);
  sessions.push_back(session);
  EXPECT_TRUE(local.isValid());
  EXPECT_EQ(
      "v=0\r\no=- 7 0 IN IP4 127.0.0.1\r\ns=Vocal-Media-Lib\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
      "m=audio 10000 RTP/AVP 0 8 100\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
      "a=rtpmap:100 telephone-event/8000\r\na=ptime:24\r\na=ptime:24\r\na=fmtp:100 0-15\r\n",
      Encoded(local));

  // The rows cover the order of the configured types, a type given twice but offered once, a type
  // that is left out (7), an IPv6 host that turns IN IP4 into IN IP6, and an empty list, which
  // leaves telephone-event alone.
  const struct {
    std::vector<int> types;
    Data host;
    std::string m, c, o;
  } rows[] = {
      {{18, 0}, "127.0.0.1", "m=audio 10000 RTP/AVP 18 0 100", "c=IN IP4 127.0.0.1", "o=- 1 0 IN IP4 127.0.0.1"},
      {{8, 8}, "127.0.0.1", "m=audio 10000 RTP/AVP 8 100", "c=IN IP4 127.0.0.1", "o=- 1 0 IN IP4 127.0.0.1"},
      {{3, 5, 7, 98}, "::1", "m=audio 10000 RTP/AVP 3 5 98 100", "c=IN IP6 ::1", "o=- 1 0 IN IP6 ::1"},
      {{}, "127.0.0.1", "m=audio 10000 RTP/AVP 100", "c=IN IP4 127.0.0.1", "o=- 1 0 IN IP4 127.0.0.1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.m);
    // Must come before Configure: each row expects port 10000, which the session of the row before
    // still holds.
    for (MediaSession* s : sessions) MediaController::instance().freeSession(s);
    sessions.clear();
    Configure(r.types, r.host.c_str());
    SdpSession offer;
    sessions.push_back(MediaController::instance().createSession(1, offer));
    ASSERT_TRUE(sessions.back());
    // The encoded lines stand in a fixed order: v=, o=, s=, c=, t=, m=. The indexes 1, 3 and 5
    // below rely on it.
    const std::vector<std::string> lines = Lines(Encoded(offer));
    EXPECT_EQ(r.o, lines[1]);
    EXPECT_EQ(r.c, lines[3]);
    EXPECT_EQ(r.m, lines[5]);
  }
}

TEST_F(SdpTest, CodecTable) {
  Configure({18, 0});
  // A reference, not a copy, so the checks after the second Configure see the new table through
  // it.
  const MediaCapability& table = MediaController::instance().getCapability();
  std::vector<std::pair<int, int>> order;
  for (CodecAdaptor* c : table.getSupportedAudioCodecs()) order.push_back({c->getType(), c->getPriority()});
  // Priorities count down from the number of configured types: with two types, 18 gets 2 and 0
  // gets 1, and telephone-event comes last with 0.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{18, 2}, {0, 1}, {100, 0}}), order);
  EXPECT_EQ(nullptr, table.getCodec(8));  // TDM audio is A-law, yet PCMA is not offered
  ASSERT_TRUE(MediaController::instance().getTdmCodec());
  EXPECT_EQ(8, MediaController::instance().getTdmCodec()->getType());

  gw_test::LogMark mark;
  Configure({8, 8});
  order.clear();
  for (CodecAdaptor* c : table.getSupportedAudioCodecs()) order.push_back({c->getType(), c->getPriority()});
  // The refused second 8 still uses up its place in the count, so the priorities are 2 and 0 with
  // no 1 between them.
  EXPECT_EQ((std::vector<std::pair<int, int>>{{8, 2}, {100, 0}}), order);
  EXPECT_EQ(1, mark.Count("MediaCapability::addCodec: Adaptor for codec (8) already added."));
  const std::map<Data, Data> ptime = {{"ptime", "24"}};
  EXPECT_EQ(ptime, table.getCodec(8)->getAttributes());
}

// ---------------------------------------------------------------- the answer

TEST_F(SdpTest, Answers) {
  // A static number such as 8 is matched without an rtpmap, while a dynamic one goes by its
  // encoding name: iLBC is found under the peer's 97 although ours is 98, and speex under 98 is no
  // match. The answer then uses the peer's numbers and order. Telephone-event alone is not enough
  // for an answer. With two audio media the codecs are merged into one m= line, where the second
  // adds 8 but not its 102.
  const struct {
    const char* name;
    std::vector<int> types;
    std::string offer;
    std::string answer;  // the answer's media lines, "" when refused
  } rows[] = {
      {"telephone-event under the offer's number",
       {8},
       Offer("0 8 101", "a=rtpmap:101 telephone-event/8000\r\n"),
       "m=audio 10000 RTP/AVP 8 101|a=rtpmap:8 PCMA/8000|a=rtpmap:101 telephone-event/8000|a=ptime:24|"
       "a=fmtp:100 0-15"},
      {"the offerer's order, not our priorities",
       {0, 8},
       Offer("8 0", ""),
       "m=audio 10000 RTP/AVP 8 0|a=rtpmap:8 PCMA/8000|a=rtpmap:0 PCMU/8000|a=ptime:24|a=ptime:24"},
      {"telephone-event first", {0}, Offer("101 0", "a=rtpmap:101 telephone-event/8000\r\n"),
       "m=audio 10000 RTP/AVP 101 0|a=rtpmap:101 telephone-event/8000|a=rtpmap:0 PCMU/8000|a=fmtp:100 0-15|"
       "a=ptime:24"},
      {"telephone-event only", {0, 8}, Offer("101", "a=rtpmap:101 telephone-event/8000\r\n"), ""},
      {"no common codec", {0}, Offer("8 3", ""), ""},
      {"no audio media", {0}, Offer("0", "", "video"), ""},
      {"an encoding name in any case",
       {0},
       Offer("0 96", "a=rtpmap:96 TELEPHONE-EVENT/8000\r\n"),
       "m=audio 10000 RTP/AVP 0 96|a=rtpmap:0 PCMU/8000|a=rtpmap:96 telephone-event/8000|a=ptime:24|"
       "a=fmtp:100 0-15"},
      {"iLBC under the offer's 97",
       {0, 98},
       Offer("97 0", "a=rtpmap:97 iLBC/8000\r\n"),
       "m=audio 10000 RTP/AVP 97 0|a=rtpmap:97 iLBC/8000|a=rtpmap:0 PCMU/8000|a=ptime:30|a=ptime:24"},
      {"a dynamic number naming another codec", {0, 98}, Offer("98", "a=rtpmap:98 speex/8000\r\n"), ""},
      {"two audio media: dynamic numbers of the first only",
       {0, 8},
       Offer("0 101", "a=rtpmap:101 telephone-event/8000\r\n") + "m=audio 6002 RTP/AVP 8 102\r\n"
                                                                   "a=rtpmap:102 telephone-event/8000\r\n",
       "m=audio 10000 RTP/AVP 0 101 8|a=rtpmap:0 PCMU/8000|a=rtpmap:101 telephone-event/8000|"
       "a=rtpmap:8 PCMA/8000|a=ptime:24|a=fmtp:100 0-15|a=ptime:24"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Gives back the port of the row before, on which both the expected 10000 and the count of
    // free ports depend.
    for (MediaSession* s : sessions) MediaController::instance().freeSession(s);
    sessions.clear();
    Configure(r.types);
    SdpSession remote, local;
    ASSERT_TRUE(remote.decode(r.offer));
    gw_test::LogMark mark;
    MediaSession* session = MediaController::instance().createSession(3, local, remote);
    if (r.answer.empty()) {
      EXPECT_EQ(nullptr, session);
      EXPECT_EQ(1, mark.Count("Can not support any of the codecs in the offer."));
      EXPECT_EQ(1, mark.Count("negotiateSdp() failed"));
      // The range 10000 to 12000 yields 1000 entries because ports are handed out in steps of two.
      // A full count shows that the failed call kept none.
      EXPECT_EQ(1000, MediaController::instance().getFreePorts()) << "the port is back";
      continue;
    }
    ASSERT_TRUE(session);
    sessions.push_back(session);
    std::string media;
    const std::vector<std::string> lines = Lines(Encoded(local));
    // Starts at the m= line, index 5, and joins the rest with "|" so that one string compares the
    // lines, their number and their order.
    for (size_t i = 5; i < lines.size(); i++) media += (media.empty() ? "" : "|") + lines[i];
    EXPECT_EQ(r.answer, media);
    // The id 3 is the one passed to createSession; the peer's own o= line carries 1 and is not
    // echoed.
    EXPECT_EQ("o=- 3 0 IN IP4 127.0.0.1", lines[1]);
    EXPECT_EQ("s=Vocal-Media-Lib", lines[2]);
    EXPECT_EQ("c=IN IP4 127.0.0.1", lines[3]);
  }
}

// The iLBC mode: a peer's read from its fmtp (30 when it gives none), ours
// sent as mode=30 under each iLBC number, so a peer asking for 20 is
// answered 30 (RFC 3952: both then use 30 ms frames).
TEST_F(SdpTest, IlbcModes) {
  // The mode must be a parameter of its own name in the fmtp of the number asked about: xmode=20
  // does not count, nor does an fmtp for 96, while mode=20 after another parameter does. A value
  // other than 20 or 30, such as 25, falls back to 30.
  const struct {
    const char* fmtp;
    int mode;
  } rows[] = {
      {"", 30},
      {"a=fmtp:97 mode=20\r\n", 20},
      {"a=fmtp:97 mode=30\r\n", 30},
      {"a=fmtp:97 bitrate=15200; mode=20\r\n", 20},
      {"a=fmtp:97 xmode=20\r\n", 30},
      {"a=fmtp:96 mode=20\r\na=fmtp:97 mode=20\r\n", 20},
      {"a=fmtp:96 mode=20\r\n", 30},
      {"a=fmtp:97 mode=25\r\n", 30},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.fmtp);
    for (MediaSession* s : sessions) MediaController::instance().freeSession(s);
    sessions.clear();
    Configure({98, 0});
    SdpSession remote, local;
    ASSERT_TRUE(remote.decode(Offer("97 0", std::string("a=rtpmap:97 iLBC/8000\r\n") + r.fmtp)));
    EXPECT_EQ(r.mode, SdpHandler::ilbcMode(*remote.getMediaList()[0], 97));
    gw_test::LogMark mark;
    MediaSession* session = MediaController::instance().createSession(3, local, remote);
    ASSERT_TRUE(session);
    sessions.push_back(session);
    // The session works with our codec entry, whose type stays 98, although the SDP on both sides
    // calls it 97.
    EXPECT_EQ(98, session->getAdaptor()->getCodec()->getType());
    // The warning is tied to a peer that asks for 20; for the modes read as 30 it must not appear.
    EXPECT_EQ(r.mode == 20 ? 1 : 0, mark.Count("iLBC under 97: the peer asks for mode 20, mode 30 used"));
    // As call control sends it: the value attributes replaced.
    SdpMedia& media = *local.getMediaList()[0];
    // The flush has to come first. An fmtp line is itself a value attribute, so flushing after
    // setFormatParameters would remove the mode again.
    media.getMediaAttributes()->flushValueAttributes();
    SdpHandler::setFormatParameters(media);
    const std::vector<std::string> lines = Lines(Encoded(local));
    EXPECT_EQ("a=fmtp:97 mode=30", lines.back());
    EXPECT_EQ(30, SdpHandler::ilbcMode(media, 97));
  }
  // Our offer: mode=30 under 98, nothing for the other codecs.
  for (MediaSession* s : sessions) MediaController::instance().freeSession(s);
  sessions.clear();
  // iLBC stands between two other codecs, so a mode line written for a neighbour would show in the
  // full list of attributes below.
  Configure({0, 98, 8});
  SdpSession offer;
  sessions.push_back(MediaController::instance().createSession(4, offer));
  SdpMedia& media = *offer.getMediaList()[0];
  media.getMediaAttributes()->flushValueAttributes();
  SdpHandler::setFormatParameters(media);
  std::string attributes;
  for (const std::string& line : Lines(Encoded(offer)))
    if (line.compare(0, 2, "a=") == 0) attributes += line + "|";
  // The flush has also removed the ptime lines and the fmtp of telephone-event, so the mode is the
  // one value attribute left. The rtpmap lines are kept apart from these and stay.
  EXPECT_EQ("a=rtpmap:0 PCMU/8000|a=rtpmap:98 iLBC/8000|a=rtpmap:8 PCMA/8000|a=rtpmap:100 telephone-event/8000|"
            "a=fmtp:98 mode=30|",
            attributes);
}

// ---------------------------------------------------------------- tshark

// Our offer and answer in a SIP message off the wire: no malformed or
// warning items, the fields as meant.
TEST_F(SdpTest, TsharkReadsOurOfferAndAnswer) {
  Configure({0, 8, 3});
  SdpSession offer, remote, answer;
  // The offer's session stays alive while the answer is made, so the answer gets the next port:
  // 10000 for the first, 10002 for the second.
  sessions.push_back(MediaController::instance().createSession(11, offer));
  ASSERT_TRUE(remote.decode(Offer("3 0 101", "a=rtpmap:101 telephone-event/8000\r\n")));
  sessions.push_back(MediaController::instance().createSession(12, answer, remote));
  ASSERT_TRUE(sessions.back());
  for (SdpSession* sdp : {&offer, &answer}) {
    // As call control sends it: value attributes cleared, a direction and
    // one ptime.
    SdpAttributes* attributes = sdp->getMediaList()[0]->getMediaAttributes();
    attributes->flushValueAttributes();
    attributes->setsendrecv();
    attributes->addValueAttribute(ValueAttribute("ptime", "20"));
    const std::string body = Encoded(*sdp);
    // Content-Length is taken from the body's size in bytes; a wrong figure would cut the SDP
    // short or make tshark report the message.
    const std::string sip = "INVITE sip:2000@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bK1\r\n"
                            "From: <sip:1000@127.0.0.2>;tag=1\r\nTo: <sip:2000@127.0.0.1>\r\nCall-ID: 1@127.0.0.2\r\n"
                            "CSeq: 1 INVITE\r\nContact: <sip:1000@127.0.0.2>\r\nMax-Forwards: 70\r\n"
                            "Content-Type: application/sdp\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string dump;
    // Builds the hex dump text2pcap reads: a six-digit hex offset, then up to 16 bytes, so the
    // second line starts with 000010. The last line may be shorter.
    for (size_t at = 0; at < sip.size(); at += 16) {
      char line[80];
      snprintf(line, sizeof line, "%06zx", at);
      dump += line;
      for (size_t i = at; i < at + 16 && i < sip.size(); i++) {
        snprintf(line, sizeof line, " %02x", (unsigned char)sip[i]);
        dump += line;
      }
      dump += "\n";
    }
    tarvo_test::WriteFile(TmpPath("sip.txt"), dump);
    int status = 0;
    // The dump holds the SIP text alone. With -u text2pcap puts UDP and IP headers in front, and
    // port 5060 on both sides makes tshark read the payload as SIP.
    Shell("text2pcap -q -u 5060,5060 " + TmpPath("sip.txt") + " " + TmpPath("sip.pcap") + " 2>&1", &status);
    ASSERT_EQ(0, status);
    const std::string read = "tshark -r " + TmpPath("sip.pcap") + " ";
    // A packet that matches the filter would print a line, so an empty result means no such item.
    // The field comparison that follows needs real output and so also shows that the capture was
    // read.
    EXPECT_EQ("", Shell(read + "-Y '_ws.malformed or _ws.expert.severity >= 6291456' 2>/dev/null")) << body;
    // Fields are set apart by semicolons and repeated values within a field by commas, so the
    // order of the codecs and attributes is compared as well.
    const std::string fields =
        Shell(read + "-T fields -E separator=';' -e sdp.owner.sessionid -e sdp.connection_info.address "
                     "-e sdp.media.media -e sdp.media.port -e sdp.media.format -e sdp.mime.type -e sdp.media_attr "
                     "2>/dev/null");
    if (sdp == &offer) {
      EXPECT_EQ("11;127.0.0.1;audio;10000;ITU-T G.711 PCMU,ITU-T G.711 PCMA,GSM 06.10,DynamicRTP-Type-100,0,8,3,100;"
                "PCMU,PCMA,GSM,telephone-event;rtpmap:0 PCMU/8000,rtpmap:8 PCMA/8000,rtpmap:3 GSM/8000,"
                "rtpmap:100 telephone-event/8000,ptime:20,sendrecv\n",
                fields);
    } else {
      // The answer follows the peer's order, 3 before 0, and takes its 101 for telephone-event.
      // Our 8 is missing because the peer did not offer it.
      EXPECT_EQ("12;127.0.0.1;audio;10002;GSM 06.10,ITU-T G.711 PCMU,DynamicRTP-Type-101,3,0,101;GSM,PCMU,"
                "telephone-event;rtpmap:3 GSM/8000,rtpmap:0 PCMU/8000,rtpmap:101 telephone-event/8000,ptime:20,"
                "sendrecv\n",
                fields);
    }
  }
}

}  // namespace
