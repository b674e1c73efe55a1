// Refer-To and Replaces values as a peer's REFER and INVITE carry them:
// the target split as the follow-up call takes it, an embedded Replaces
// re-encoded into the follow-up INVITE's header, which must read back as
// it was; the REFER's NOTIFY built from the SUBSCRIBE read from its text.
#include <stdint.h>

#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "SipTransfer.h"

using namespace Vocal;

namespace {

// True when the text holds no CR, LF or NUL, which would end a header line or a C text early; an
// empty text passes.
bool Clean(const Data& text) {
  for (int i = 0; i < text.length(); ++i)
    if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') return false;
  return true;
}

// The value goes in unescaped: a CR LF inside it ends the header and begins another line, and a
// NUL cuts the message there, since both callers pass c_str().
std::string Request(const char* method, const char* name, const std::string& value) {
  return std::string(method) + " sip:1000@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bKf\r\n"
         "From: <sip:2000@127.0.0.2>;tag=a\r\nTo: <sip:1000@127.0.0.1>;tag=b\r\nCall-ID: f@127.0.0.1\r\n"
         "CSeq: 3 " + method + "\r\nContact: <sip:2000@127.0.0.2>\r\n" + name + ": " + value +
         "\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    SipSystemInfo::set("127.0.0.1", 5060);
    return true;
  }();
  (void)ready;
  if (size < 1 || size > 1000) return 0;
  const std::string value((const char*)data + 1, size - 1);
  // Bit 0 of the first byte picks the path and the rest is the header value: 0x41 tests Replaces,
  // 0x42 Refer-To.
  if (data[0] & 1) {
    // An INVITE's Replaces.
    std::unique_ptr<SipMsg> invite(SipMsg::decode(Request("INVITE", "Replaces", value).c_str()));
    if (!invite) return 0;
    SipReplaces replaces;
    const int status = ReadReplaces(invite->getHeader("Replaces"), &replaces);
    Check(status == 0 || status == 400);
    // Reached with status 0, this wants a "=" in the header: the tags are name=value parameters,
    // so a bare call id must be refused.
    Check(status == 400 || invite->getHeader("Replaces").find("=") != Data::npos);
    return 0;
  }
  std::unique_ptr<SipMsg> refer(SipMsg::decode(Request("REFER", "Refer-To", value).c_str()));
  if (!refer) return 0;
  SipReferTarget target;
  const SipReferToResult result = SplitReferTo(GetReferTo(*refer), &target, 60);
  (void)GetReferredBy(*refer);
  if (result != kReferToOk) return 0;
  Check(target.user.length() <= 60 && target.host.length() <= 60);
  Check(Clean(target.user) && Clean(target.host));
  if (target.hasReplaces) {
    const Data header = target.replaces.encode();
    // A line break here would split the Replaces header of the follow-up INVITE set below.
    Check(Clean(header));
    InviteMsg follow(SipUrl(Data("sip:3000@127.0.0.4")), 5060, 0);
    follow.setHeader("Replaces", header);
    std::unique_ptr<SipMsg> again(SipMsg::decode(follow.encode()));
    Check(again);
    SipReplaces read;
    Check(ReadReplaces(again->getHeader("Replaces"), &read) == 0);
    // A call id holding a literal "%40" may read back differently; the tags get no such exception.
    Check(read.callId == target.replaces.callId || target.replaces.callId.find("%40") != Data::npos);
    Check(read.toTag == target.replaces.toTag && read.fromTag == target.replaces.fromTag);
  }
  // Read from the decoded REFER encoded again, not from the input text. Once the target was
  // accepted this must succeed, as the NOTIFY dereferences it.
  std::unique_ptr<SipCommand> subscribe = ReadSubscribe(refer->encode());
  Check(subscribe);
  NotifyMsg notify(*subscribe, "refer");
  notify.setSubscriptionState("active;expires=300");
  notify.setSipfrag("SIP/2.0 100 Trying\r\n\r\n");
  std::unique_ptr<SipMsg> sent(SipMsg::decode(notify.encode()));
  Check(sent && sent->getType() == SIP_NOTIFY);
  return 0;
}
