// The SIP message layer: sipp's messages decode, encode and decode again
// with every field the call states read; messages built from others;
// malformed datagrams refused.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "GwTestLog.h"
#include "SipAuth.h"
#include "SipMsg.h"
#include "SipTransfer.h"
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

TEST_F(SipLayer, DigestAndBasicCredentials) {
  // RFC 1321's suite.
  const std::pair<const char*, const char*> md5[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : md5) EXPECT_STREQ(SipDigest::md5Hex(c.first).c_str(), c.second) << c.first;

  // RFC 2617 section 3.5's example, its RFC 2069 form and MD5-sess.
  const char nonce[] = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
  const struct {
    const char *qop, *algorithm, *response;
  } digest[] = {
      {"auth", "", "6629fae49393a05397450978507c4ef1"},
      {"auth", "MD5", "6629fae49393a05397450978507c4ef1"},
      {"", "", "670fd8c2df070c60b045671b8b24ff02"},
      {"auth", "MD5-sess", "8e3825c57e897f5a0dec6c2d4e5059d0"},
  };
  for (const auto& c : digest)
    EXPECT_STREQ(SipDigest::form_SIPdigest(nonce, "Mufasa", "Circle Of Life", "GET", "/dir/index.html",
                                           "testrealm@host.com", c.qop, "0a4f113b", c.algorithm, "00000001")
                     .c_str(),
                 c.response)
        << c.qop << " " << c.algorithm;
  EXPECT_STREQ(SipBasic::formSIPBasic("Aladdin", "open sesame").c_str(), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_STREQ(SipBasic::formSIPBasic("anonymous", "").c_str(), "YW5vbnltb3VzOg==");

  // Credentials in logged text: the secret masked, the rest kept.
  const std::pair<const char*, const char*> masked[] = {
      {"REGISTER sip:a SIP/2.0\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\nTo: <sip:a>\r\n",
       "REGISTER sip:a SIP/2.0\r\nAuthorization: Basic ****\r\nTo: <sip:a>\r\n"},
      {"X\r\nproxy-authorization: Digest username=\"u\",response=\"6629fae49393a05397450978507c4ef1\",nc=00000001\r\n",
       "X\r\nproxy-authorization: Digest username=\"u\",response=\"****\",nc=00000001\r\n"},
      {"X\nAuthorization: Digest response = abc , realm=\"r\"\n", "X\nAuthorization: Digest response = ****, realm=\"r\"\n"},
      {"X\r\nSubject: response=\"1\"\r\n", "X\r\nSubject: response=\"1\"\r\n"},
  };
  for (const auto& c : masked) EXPECT_STREQ(maskCredentials(c.first).c_str(), c.second) << c.first;
}

TEST_F(SipLayer, InviteAndRegisterAsBuilt) {
  SipSystemInfo::set("192.0.2.1", 5060);
  SipUrl uri("sip:2000@127.0.0.2");
  InviteMsg invite(uri, 5060, 0);
  std::unique_ptr<SipMsg> back = Decode(invite.encode().convertString());
  ASSERT_TRUE(back);
  const SipCommand& c = static_cast<const SipCommand&>(*back);
  EXPECT_STREQ(c.getRequestURI().encode().c_str(), "sip:2000@127.0.0.2");
  ASSERT_EQ(c.getNumVia(), 1);
  EXPECT_STREQ(c.getVia(0)->getHost().c_str(), "192.0.2.1");
  EXPECT_EQ(c.getFrom().getUrl().getUserValue(), "-");
  EXPECT_STREQ(c.getTo().getDisplayName().c_str(), "2000");
  EXPECT_EQ(c.getTo().getTag(), "");
  EXPECT_EQ(c.getSipCallId().getLocalId().length(), 32);
  EXPECT_EQ(c.getSipCallId().getHost(), "192.0.2.1");
  EXPECT_STREQ(c.getCSeq().encode().c_str(), "1 INVITE");
  EXPECT_EQ(c.getHeader("Subject"), "TARVO");
  EXPECT_EQ(c.getHeader("Supported"), "replaces");
  EXPECT_EQ(c.getNumContact(), 1);
  ASSERT_TRUE(c.getSdp());
  ASSERT_EQ(c.getSdp()->getSdpDescriptor().getMediaList().size(), 1u);
  EXPECT_EQ(c.getSdp()->getSdpDescriptor().getMediaList()[0]->getPort(), 0);

  RegisterMsg reg;
  EXPECT_STREQ(reg.getCSeq().encode().c_str(), "1 REGISTER");
  EXPECT_EQ(reg.getNumVia(), 1);
  EXPECT_EQ(reg.getSipCallId().getLocalId().length(), 32);
  EXPECT_NE(reg.getSipCallId(), RegisterMsg().getSipCallId());
  SipSystemInfo::set("127.0.0.1", 5060);
}

}  // namespace

// Refer-To targets as the follow-up INVITE takes them; Replaces values in
// both forms; Referred-By; the NOTIFY of a REFER's subscription.
// The calls' maps order and match Call-IDs as their encoded texts compare
// (strcmp): local, "@" and host, ended by a NUL wherever one comes.
TEST(SipCallIdOrder, AsTheEncodedTextsCompare) {
  const struct {
    Data local, host;
  } ids[] = {
      {"", ""}, {"", "x"}, {"a", ""}, {"a", "a"}, {"a", "b"}, {"a@", ""}, {"a@b", ""}, {"a?", ""}, {"ab", ""},
      {"a\x7f", "h"}, {"a\xe9", "h"}, {"abc122", "10.0.0.9"}, {"abc123", "10.0.0.9"}, {"abc123", "10.0.0.10"},
      {Data("a\0z", 3), "h"}, {Data("a\0y", 3), "g"}, {"a", Data("b\0c", 3)}, {"a", Data("b\0d", 3)},
  };
  for (const auto& x : ids)
    for (const auto& y : ids) {
      const SipCallId a(x.local, x.host), b(y.local, y.host);
      const int want = strcmp(a.encode().c_str(), b.encode().c_str());
      EXPECT_EQ(a < b, want < 0) << a.encode().c_str() << " < " << b.encode().c_str();
      EXPECT_EQ(a == b, want == 0) << a.encode().c_str() << " == " << b.encode().c_str();
      EXPECT_EQ(a != b, want != 0) << a.encode().c_str() << " != " << b.encode().c_str();
    }
}

TEST(SipTransfer, ReferToReplacesReferredByAndTheNotify) {
  const struct {
    const char* Value;
    SipReferToResult Result;
    const char* User;
    const char* Host;
    const char* Replaces;  // nullptr: none
    bool Empty;            // "?" without "="
  } rows[] = {
      {"<sip:3000@127.0.0.4>", kReferToOk, "3000", "127.0.0.4", nullptr, false},
      {"\"Bob\" <sip:3000@127.0.0.4:5062;transport=udp>;x=1", kReferToOk, "3000", "127.0.0.4:5062;transport=udp",
       nullptr, false},
      {"3000@127.0.0.4", kReferToOk, "3000", "127.0.0.4", nullptr, false},
      {"<sip:3000@127.0.0.4?Replaces=a%40b%3Bto-tag%3D1%3Bfrom-tag%3D2&Foo=x>", kReferToOk, "3000", "127.0.0.4",
       "a@b;to-tag=1;from-tag=2", false},
      {"<sip:3000@127.0.0.4?Replaces=a%40b%3Bfrom-tag%3D2%3Bto-tag%3D1>", kReferToOk, "3000", "127.0.0.4",
       "a@b;to-tag=1;from-tag=2", false},
      {"<sip:3000@127.0.0.4?Replaces>", kReferToNoUser, "", "", nullptr, true},
      {"<sip:127.0.0.4?x@y>", kReferToOk, "x", "y", nullptr, true},
      {"<sip:3000>", kReferToNoUser, "", "", nullptr, false},
      {"", kReferToNoUser, "", "", nullptr, false},
      {"<sip:3000@127.0.0.4?Replaces=a%40b%3Bto-tag%3D1>", kReferToBadReplaces, "", "", nullptr, false},
      {"<sip:3000@127.0.0.4?Replaces=a%0d%0aVia:x%3Bto-tag%3D1%3Bfrom-tag%3D2>", kReferToBadReplaces, "", "",
       nullptr, false},
      {"<sip:3000@127.0.0.4?Replaces=a%3Bto-tag%3D1%20x%3Bfrom-tag%3D2>", kReferToBadReplaces, "", "", nullptr,
       false},
      {"<sip:3000@127.0.0.4?Replaces=a%G0>", kReferToBadReplaces, "", "", nullptr, false},
      {"<sip:30 00@127.0.0.4>", kReferToNoUser, "30 00", "127.0.0.4", nullptr, false},
  };
  for (const auto& r : rows) {
    SipReferTarget t;
    EXPECT_EQ(SplitReferTo(r.Value, &t, 60), r.Result) << r.Value;
    if (r.Result != kReferToOk) continue;
    EXPECT_STREQ(t.user.c_str(), r.User) << r.Value;
    EXPECT_STREQ(t.host.c_str(), r.Host) << r.Value;
    EXPECT_EQ(t.hasReplaces, r.Replaces != nullptr) << r.Value;
    if (r.Replaces) {
      EXPECT_STREQ(t.replaces.encode().c_str(), r.Replaces) << r.Value;
    }
    EXPECT_EQ(t.emptyReplaces, r.Empty) << r.Value;
  }
  // 60 characters fit the seize record, 61 do not.
  SipReferTarget t;
  EXPECT_EQ(SplitReferTo(Data(("sip:" + std::string(60, 'u') + "@h").c_str()), &t, 60), kReferToOk);
  EXPECT_EQ(SplitReferTo(Data(("sip:" + std::string(61, 'u') + "@h").c_str()), &t, 60), kReferToTooLong);
  EXPECT_EQ(SplitReferTo(Data(("sip:u@" + std::string(61, 'h')).c_str()), &t, 60), kReferToTooLong);

  SipReplaces replaces;
  EXPECT_EQ(ReadReplaces("abc@host", &replaces), 400);
  ASSERT_EQ(ReadReplaces("abc%40host;from-tag=2;to-tag=1", &replaces), 0);
  EXPECT_STREQ(replaces.callId.c_str(), "abc@host");
  EXPECT_STREQ(replaces.toTag.c_str(), "1");
  EXPECT_STREQ(replaces.fromTag.c_str(), "2");

  const std::string refer =
      "REFER sip:1000@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bKr\r\n"
      "From: <sip:2000@127.0.0.2>;tag=peer\r\nTo: <sip:1000@127.0.0.1>;tag=ours\r\nCall-ID: c1@127.0.0.1\r\n"
      "CSeq: 7 REFER\r\nContact: <sip:2000@127.0.0.2:5062>\r\nRefer-To: <sip:3000@127.0.0.4>\r\n"
      "Referred-By: \"A\" <sip:2000@127.0.0.2;user=phone>;cid=1\r\nContent-Length: 0\r\n\r\n";
  std::unique_ptr<SipMsg> msg(SipMsg::decode(refer.c_str()));
  ASSERT_TRUE(msg);
  EXPECT_STREQ(GetReferredBy(*msg).c_str(), "sip:2000@127.0.0.2;user=phone");
  EXPECT_STREQ(GetReferTo(*msg).c_str(), "<sip:3000@127.0.0.4>");
  std::unique_ptr<SipCommand> subscribe = ReadSubscribe(msg->encode());
  ASSERT_TRUE(subscribe);
  EXPECT_EQ(subscribe->getType(), SIP_SUBSCRIBE);
  NotifyMsg notify(*subscribe, "refer");
  notify.setSubscriptionState("active;expires=300");
  notify.setSipfrag("SIP/2.0 100 Trying\r\n\r\n");
  std::unique_ptr<SipMsg> again(SipMsg::decode(notify.encode()));
  ASSERT_TRUE(again);
  const SipCommand& n = static_cast<const SipCommand&>(*again);
  EXPECT_EQ(n.getType(), SIP_NOTIFY);
  EXPECT_STREQ(n.getRequestURI().encode().c_str(), "sip:2000@127.0.0.2:5062");
  EXPECT_STREQ(n.getFrom().getTag().c_str(), "ours");
  EXPECT_STREQ(n.getTo().getTag().c_str(), "peer");
  EXPECT_STREQ(n.getSipCallId().encode().c_str(), "c1@127.0.0.1");
  EXPECT_EQ(n.getCSeq().number, 8u);
  EXPECT_STREQ(n.getCSeq().method.c_str(), "NOTIFY");
  EXPECT_STREQ(n.getHeader("Event").c_str(), "refer");
  EXPECT_STREQ(n.getHeader("Subscription-State").c_str(), "active;expires=300");
  EXPECT_STREQ(n.getContentType().c_str(), "message/sipfrag");
  EXPECT_STREQ(n.getBody().c_str(), "SIP/2.0 100 Trying\r\n\r\n");
  EXPECT_EQ(n.getNumContact(), 1);
  EXPECT_FALSE(ReadSubscribe("garbage"));
}
