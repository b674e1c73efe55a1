// The SIP message layer: sipp's messages decode, encode and decode again
// with every field the call states read; messages built from others;
// malformed datagrams refused.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GwTestLog.h"
#include "SipMsg.h"
#include "TestSupport.h"

using namespace Vocal;

namespace {

// The messages of a sipp -trace_msg file.
std::vector<std::string> Corpus(const char* file) {
  std::ifstream in(tarvo_test::SourcePath(std::string("ZVoIP/ZGw/tests/corpus/") + file));
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = text.find("bytes", at)) != std::string::npos) {
    const size_t start = text.find("\n\n", at) + 2;
    size_t end = text.find("\n-----------", start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    at = end;
  }
  return out;
}

std::unique_ptr<SipMsg> Decode(const std::string& text) { return std::unique_ptr<SipMsg>(SipMsg::decode(text)); }

// Every field a call state reads, as one text.
std::string Fields(const SipMsg& m) {
  std::ostringstream o;
  o << m.getType() << "|";
  if (m.isResponse()) {
    const StatusMsg& s = static_cast<const StatusMsg&>(m);
    o << s.getStatusCode() << " " << s.getReason().c_str() << "|";
  } else {
    const SipCommand& c = static_cast<const SipCommand&>(m);
    o << c.getMethod().c_str() << " " << c.getRequestURI().encode().c_str() << " user="
      << c.getRequestURI().getUserValue().c_str() << "|";
  }
  for (int i = 0; i < m.getNumVia(); ++i) {
    const SipVia* v = m.getVia(i);
    o << "via " << v->getHost().c_str() << ":" << v->getPort() << " b=" << v->getBranch().c_str()
      << " r=" << v->getReceived().c_str() << " rp=" << v->getRport().c_str() << "|";
  }
  o << "from " << m.getFrom().getUrl().getUserValue().c_str() << "@" << m.getFrom().getUrl().getHost().c_str()
    << " tag=" << m.getFrom().getTag().c_str() << "|to " << m.getTo().getUrl().getUserValue().c_str()
    << " tag=" << m.getTo().getTag().c_str() << " dn=" << m.getTo().getDisplayName().c_str() << "|";
  o << "cid " << m.getSipCallId().getLocalId().c_str() << " @ " << m.getSipCallId().getHost().c_str() << "|";
  o << "cseq " << m.getCSeq().number << " " << m.getCSeq().method.c_str() << "|";
  for (int i = 0; i < m.getNumContact(); ++i) o << "contact " << m.getContact(i)->encode().c_str() << "|";
  for (const auto& r : m.routes()) o << "route " << r.encode().c_str() << "|";
  for (const auto& r : m.recordRoutes()) o << "rr " << r.encode().c_str() << "|";
  o << "mf " << m.getMaxForwards() << "|ct " << m.getContentType().c_str() << "|body " << m.getBody().length()
    << (m.getSdp() ? " sdp" : "") << "|";
  for (const char* a : {"WWW-Authenticate", "Proxy-Authenticate", "Authorization", "Proxy-Authorization"})
    for (const auto& h : m.getAuth(a)) o << a << " " << h.encode().c_str() << "|";
  return o.str();
}

class SipLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_test::UseTestLogger(false);
    SipSystemInfo::set("127.0.0.1", 5060);
  }
};

const char kInvite[] =
    "INVITE sip:4000@127.0.0.1:5060;transport=udp SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.9:5070;received=127.0.0.2;rport=5071;branch=z9hG4bK-a1\r\n"
    "Via: SIP/2.0/UDP 10.0.0.8;maddr=10.0.0.7;branch=z9hG4bK-a0\r\n"
    "Record-Route: <sip:p1.example;lr>\r\n"
    "Record-Route: <sip:p2.example;lr>\r\n"
    "From: \"Alice A\" <sip:alice@10.0.0.9>;tag=ft1\r\n"
    "To: <sip:4000@127.0.0.1>\r\n"
    "Call-ID: abc123@10.0.0.9\r\n"
    "CSeq: 7 INVITE\r\n"
    "Contact: <sip:alice@10.0.0.9:5070>\r\n"
    "Max-Forwards: 69\r\n"
    "Proxy-Authorization: Digest username=\"alice\", realm=\"r\", nonce=\"n1\", uri=\"sip:4000@x\", "
    "response=\"0123\", algorithm=MD5\r\n"
    "Replaces: xyz@host;to-tag=tt;from-tag=ff\r\n"
    "Subject: folded\r\n line\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 97\r\n"
    "\r\n"
    "v=0\r\no=- 1 1 IN IP4 10.0.0.9\r\ns=-\r\nc=IN IP4 10.0.0.9\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n"
    "a=sendrecv\r\n";

TEST_F(SipLayer, CorpusRoundTripsWithEveryField) {
  std::vector<std::string> all = Corpus("sipp_uac.log");
  const std::vector<std::string> uas = Corpus("sipp_uas.log");
  all.insert(all.end(), uas.begin(), uas.end());
  all.push_back(kInvite);
  ASSERT_GE(all.size(), 13u);
  for (const std::string& text : all) {
    auto once = Decode(text);
    ASSERT_TRUE(once) << text;
    const Data encoded = once->encode();
    auto twice = Decode(encoded.c_str());
    ASSERT_TRUE(twice) << encoded.c_str();
    EXPECT_EQ(Fields(*once), Fields(*twice));
    EXPECT_EQ(twice->encode(), encoded) << "encoding is not stable";
    // The body is the Content-Length's, and our length is the body's.
    const std::string e = encoded.c_str();
    EXPECT_NE(e.find("Content-Length: " + std::to_string(once->getBody().length()) + "\r\n"), std::string::npos);
  }
}

// Odd headers either decode to a message whose encoding reads back the same
// or are refused: none may encode to a text we read differently.
TEST_F(SipLayer, OddHeadersRoundTripOrAreRefused) {
  const std::string base =
      "INVITE sip:4000@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.9:5070;branch=z9hG4bK-a1\r\n"
      "From: <sip:alice@10.0.0.9>;tag=ft1\r\nTo: <sip:4000@127.0.0.1>\r\nCall-ID: abc123@10.0.0.9\r\n"
      "CSeq: 7 INVITE\r\nContent-Length: 0\r\n\r\n";
  auto with = [&](const char* header, const std::string& line) {
    std::string t = base;
    const size_t at = t.find(header);
    if (at == std::string::npos) return t.insert(t.find("Content-Length:"), line + "\r\n");
    return t.replace(at, t.find("\r\n", at) - at, line);
  };
  const struct {
    std::string text;
    bool decodes;
  } cases[] = {
      // A port that is no number was dropped, and the bare URL's parameter
      // was no token: the re-encoded Contact was refused.
      {with("Contact:", "Contact: sip:s:ipp;127.0.0.1:25t"), false},
      {with("Contact:", "Contact: <sip:a@h:x1>"), false},
      {with("To:", "To: 1234 <sip:1234@127.0.0.1:<5871>>"), false},
      {with("To:", "To: <5871>"), false},
      {with("Contact:", "Contact: <sip:a@h>;x:y=1"), false},
      // Read bare, refused in brackets as we encode it.
      {with("Contact:", "Contact: sip:s"), false},
      {with("To:", "To: sip:a;tag=1"), false},
      // A start line whose method holds a line end became a header.
      {"A\nCal-lID: x" + base.substr(base.find(' ')), false},
      {std::string(base).replace(base.find("7 INVITE"), 8, "7 IN\x01VITE"), false},
      {"SIP/2.0 200 O\x01K\r\n" + base.substr(base.find("\r\n") + 2), false},
      // Bare URLs' parameters are the header's; quoted and escaped values.
      {with("Contact:", "Contact: sip:a@h:5060;transport=udp"), true},
      {with("To:", "To: 1234 <sip:1234@127.0.0.1:5871>;tag=a:b"), true},
      {with("To:", "To: <sip:b@h>;p=\"a b\""), true},
      {with("Contact:", "Contact: <sip:a%20b@h;x=\"y\">"), true},
  };
  for (const auto& c : cases) {
    auto once = Decode(c.text);
    ASSERT_EQ(bool(once), c.decodes) << c.text;
    if (!once) continue;
    const Data encoded = once->encode();
    auto twice = Decode(encoded.c_str());
    ASSERT_TRUE(twice) << encoded.c_str();
    EXPECT_EQ(Fields(*once), Fields(*twice)) << c.text;
    EXPECT_EQ(twice->encode(), encoded) << c.text;
  }
  // The crash the fuzzer kept, refused.
  std::ifstream seed(std::string(GW_FUZZ_SEEDS) + "/method-with-line-end");
  std::stringstream all;
  all << seed.rdbuf();
  ASSERT_FALSE(all.str().empty());
  EXPECT_FALSE(Decode(all.str()));
}

TEST_F(SipLayer, HeadersTheStatesRead) {
  auto m = Decode(kInvite);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->getType(), SIP_INVITE);
  EXPECT_EQ(m->getNumVia(), 2);
  EXPECT_EQ(m->getVia(0)->getReceived(), "127.0.0.2");
  EXPECT_EQ(m->getVia(0)->getRport(), "5071");
  EXPECT_EQ(m->getVia(0)->getBranch(), "z9hG4bK-a1");
  EXPECT_EQ(m->getVia(1)->getMaddr(), "10.0.0.7");
  EXPECT_EQ(m->getVia(1)->getPort(), 0);
  EXPECT_EQ(m->getSipCallId().getLocalId(), "abc123");
  EXPECT_EQ(m->getSipCallId().getHost(), "10.0.0.9");
  EXPECT_TRUE(SipCallId("abc122@10.0.0.9") < m->getSipCallId());
  EXPECT_EQ(m->getFrom().getDisplayName(), "\"Alice A\"");
  EXPECT_EQ(m->getFrom().getTag(), "ft1");
  EXPECT_EQ(m->getMaxForwards(), 69);
  SipReplaces r;
  ASSERT_TRUE(m->getReplaces(&r));
  EXPECT_EQ(r.callId, "xyz@host");
  EXPECT_EQ(r.toTag, "tt");
  EXPECT_EQ(r.fromTag, "ff");
  const auto auth = m->getAuth("Proxy-Authorization");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].getScheme(), "Digest");
  EXPECT_EQ(auth[0].get("nonce"), "n1");
  EXPECT_EQ(auth[0].params()[5].name, "algorithm");
  EXPECT_EQ(auth[0].encode(),
            "Digest username=\"alice\", realm=\"r\", nonce=\"n1\", uri=\"sip:4000@x\", response=\"0123\", "
            "algorithm=MD5");
  EXPECT_EQ(m->getHeader("Subject"), "folded  line");
  ASSERT_TRUE(m->getSdp());
  EXPECT_EQ(m->getSdp()->getSdpDescriptor().getMediaList().size(), 1u);
  // A text body of any type is kept as it came.
  auto info = Decode(
      "INFO sip:a@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\n"
      "Call-ID: c\r\nCSeq: 2 INFO\r\nContent-Type: application/x-data\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->getType(), SIP_INFO);
  EXPECT_EQ(info->getBody(), "hello");
  EXPECT_EQ(info->getContentType(), "application/x-data");
  EXPECT_FALSE(info->getSdp());
  EXPECT_EQ(info->getSipCallId().getHost(), "");
}

TEST_F(SipLayer, Constructions) {
  auto m = Decode(kInvite);
  ASSERT_TRUE(m);
  const SipCommand& invite = static_cast<const SipCommand&>(*m);

  // One To tag for the 180, 200 and 487 of one INVITE; another INVITE gets another.
  StatusMsg ringing(invite, 180), ok(invite, 200, true), terminated(invite, 487);
  EXPECT_EQ(ringing.getTo().getTag().length(), 8);
  EXPECT_EQ(ok.getTo().getTag(), ringing.getTo().getTag());
  EXPECT_EQ(terminated.getTo().getTag(), ringing.getTo().getTag());
  EXPECT_EQ(StatusMsg(invite, 100).getTo().getTag(), "");
  auto other = Decode(std::string(kInvite).replace(std::string(kInvite).find("ft1"), 3, "ft2"));
  ASSERT_TRUE(other);
  EXPECT_NE(StatusMsg(static_cast<const SipCommand&>(*other), 180).getTo().getTag(), ringing.getTo().getTag());
  EXPECT_EQ(ok.getNumVia(), 2);
  EXPECT_EQ(ok.getCSeq().number, 7u);
  EXPECT_EQ(ok.getHeader("Supported"), "replaces, timer");
  EXPECT_EQ(ok.recordRoutes().size(), 2u);
  EXPECT_EQ(terminated.recordRoutes().size(), 0u);
  EXPECT_NE(std::string(ok.encode().c_str()).find("SIP/2.0 200 OK\r\n"), std::string::npos);

  // BYE from the peer's request: From and To swapped, CSeq + 1, only our Via,
  // Record-Route to Route in order, request URI the peer's Contact.
  ByeMsg bye(invite);
  EXPECT_EQ(bye.getType(), SIP_BYE);
  EXPECT_EQ(bye.getFrom().getUrl().getUserValue(), "4000");
  EXPECT_EQ(bye.getFrom().getTag(), ringing.getTo().getTag());
  EXPECT_EQ(bye.getTo().getTag(), "ft1");
  EXPECT_EQ(bye.getCSeq().number, 8u);
  EXPECT_EQ(bye.getCSeq().method, "BYE");
  ASSERT_EQ(bye.getNumVia(), 1);
  EXPECT_EQ(bye.getVia(0)->getHost(), "127.0.0.1");
  EXPECT_EQ(bye.getVia(0)->getBranch().substring(0, 7), "z9hG4bK");
  ASSERT_EQ(bye.routes().size(), 2u);
  EXPECT_EQ(bye.routes()[0].getUrl().getHost(), "p1.example");
  EXPECT_EQ(bye.getRequestURI().encode(), "sip:alice@10.0.0.9:5070");
  EXPECT_EQ(bye.getMaxForwards(), 70);
  // Rebuilt for a retransmission: the same branch.
  EXPECT_EQ(ByeMsg(invite).getVia(0)->getBranch(), bye.getVia(0)->getBranch());

  // BYE from a response to our request: From and To kept, Record-Route reversed.
  ByeMsg bye2(ok);
  EXPECT_EQ(bye2.getFrom().getTag(), "ft1");
  ASSERT_EQ(bye2.routes().size(), 2u);
  EXPECT_EQ(bye2.routes()[0].getUrl().getHost(), "p2.example");

  // CANCEL keeps the INVITE's top Via, branch and CSeq number.
  CancelMsg cancel(invite);
  ASSERT_EQ(cancel.getNumVia(), 1);
  EXPECT_EQ(cancel.getVia(0)->getBranch(), "z9hG4bK-a1");
  EXPECT_EQ(cancel.getCSeq().number, 7u);
  EXPECT_EQ(cancel.getCSeq().method, "CANCEL");
  EXPECT_EQ(cancel.getRequestURI().encode(), invite.getRequestURI().encode());

  // ACK of a 487: the response's top Via and branch, CSeq number with ACK.
  AckMsg ack(terminated);
  EXPECT_EQ(ack.getVia(0)->getBranch(), "z9hG4bK-a1");
  EXPECT_EQ(ack.getCSeq().number, 7u);
  EXPECT_EQ(ack.getCSeq().method, "ACK");
  EXPECT_EQ(ack.getTo().getTag(), terminated.getTo().getTag());

  // Route processing: a strict router on top becomes the request URI.
  ByeMsg strict(invite);
  strict.routes()[0] = SipNameAddr(SipUrl(Data("sip:strict.example")));
  EXPECT_EQ(strict.postProcessRouteAndGetNextHop().getHost(), "strict.example");
  EXPECT_EQ(strict.getRequestURI().getHost(), "strict.example");
  EXPECT_EQ(strict.routes().back().getUrl().getHost(), "10.0.0.9");
  ByeMsg loose(invite);
  EXPECT_EQ(loose.postProcessRouteAndGetNextHop().getHost(), "p1.example");
}

TEST_F(SipLayer, MalformedDatagramsRefused) {
  const std::string ok = kInvite;
  auto without = [&](const char* header, std::string t = kInvite) {
    const size_t at = t.find(header);
    return t.erase(at, t.find("\r\n", at) + 2 - at);
  };
  const std::vector<std::string> cases = {
      "",
      "garbage\r\n\r\n",
      "SIP/2.0 99 Odd\r\nVia: SIP/2.0/UDP h\r\nFrom: <sip:a@h>\r\nTo: <sip:b@h>\r\nCall-ID: c\r\nCSeq: 1 X\r\n\r\n",
      without("Call-ID:"),
      without("CSeq:"),
      without("From:"),
      without("Via:", without("Via:")),
      std::string(ok).replace(ok.find("Content-Length: 97"), 19, "Content-Length: 104"),
      std::string(ok).replace(ok.find("CSeq: 7"), 7, "CSeq: x"),
      std::string(ok, 0, 200),
  };
  for (const std::string& c : cases) EXPECT_FALSE(Decode(c)) << c;
  EXPECT_TRUE(Decode(without("Via:")));
}

}  // namespace
