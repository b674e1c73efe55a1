// Challenges of 401 and 407 responses: the header decoded from a datagram,
// the parameters the answer reads, and the answer built into a request
// (the call manager not started, so nothing is sent); the answer decodes
// again and its logged form keeps no secret.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "SipAuth.h"
#include "ZGw.h"

using namespace Vocal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    UseNullLogger();
    SipSystemInfo::set("127.0.0.1", 5060);
    return true;
  }();
  (void)ready;
  if (size < 1 || size > 1000) return 0;
  const bool proxy = data[0] & 1;
  const std::string value((const char*)data + 1, size - 1);
  const std::string text = std::string(proxy ? "SIP/2.0 407 Proxy Authentication Required\r\n" : "SIP/2.0 401 Unauthorized\r\n") +
                           "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKf\r\nFrom: <sip:1000@127.0.0.1>;tag=a\r\n"
                           "To: <sip:2000@127.0.0.2>;tag=b\r\nCall-ID: f@127.0.0.1\r\nCSeq: 1 INVITE\r\n" +
                           (proxy ? "Proxy-Authenticate: " : "WWW-Authenticate: ") + value + "\r\nContent-Length: 0\r\n\r\n";
  std::unique_ptr<SipMsg> m(SipMsg::decode(Data(text.c_str(), (int)text.size())));
  if (!m || !m->isResponse()) return 0;
  StatusMsg& challenge = static_cast<StatusMsg&>(*m);
  for (const SipAuthHeader& h : challenge.getAuth(proxy ? "Proxy-Authenticate" : "WWW-Authenticate"))
    for (const char* name : {"realm", "nonce", "domain", "username", "qop", "algorithm", "id", "opaque"})
      (void)h.get(name);
  InviteMsg request(SipUrl(Data("sip:2000@127.0.0.2")), 5060, 0);
  const unsigned cseq = request.getCSeq().number;
  const bool sent = ZGwCallMgr::instance()->sendAuthCommand(nullptr, challenge, request, "127.0.0.2", 5060);
  Check(!sent);
  const std::vector<SipAuthHeader> answer = request.getAuth(proxy ? "Proxy-Authorization" : "Authorization");
  if (answer.empty()) return 0;  // not answered (a qop without auth)
  Check(request.getCSeq().number == cseq + 1);
  std::unique_ptr<SipMsg> again(SipMsg::decode(request.encode()));
  Check(again);
  const std::string logged = maskCredentials(request.encode()).convertString();
  const Data response = answer[0].get("response");
  Check(response.length() == 0 || logged.find(response.c_str()) == std::string::npos);
  return 0;
}
