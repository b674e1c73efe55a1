// Datagrams through the SIP decoder: a decoded message's accessors, its
// encoding decoding again to the same encoding, and the messages the call
// manager builds from it.
#include <stdint.h>

#include <memory>
#include <string>

#include "FuzzSupport.h"
#include "SipMsg.h"

using namespace Vocal;

// A text that decodes must survive a round trip: the second decoding keeps the type, the Call-ID
// and the number of Vias, and encodes to the very bytes of the first encoding. Refused texts end
// the run early. The decoded message then feeds the constructors of the ACK, BYE, status and
// CANCEL messages, chosen by whether it is a response.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    UseNullLogger();
    SipSystemInfo::set("127.0.0.1", 5060);
    return true;
  }();
  (void)ready;
  if (size > 1500) return 0;
  const std::string text((const char*)data, size);
  std::unique_ptr<SipMsg> m(SipMsg::decode(Data(text.c_str(), (int)size)));
  if (!m) return 0;
  for (int i = 0; i < m->getNumVia(); ++i) {
    const SipVia* v = m->getVia(i);
    (void)v->getReceived();
    (void)v->getRport();
    (void)v->getMaddr();
    (void)v->getBranch();
  }
  (void)m->getSipCallId().getLocalId();
  SipReplaces replaces;
  (void)m->getReplaces(&replaces);
  for (const char* a : {"WWW-Authenticate", "Proxy-Authenticate", "Authorization", "Proxy-Authorization"})
    for (const SipAuthHeader& h : m->getAuth(a)) (void)h.encode();

  const Data once = m->encode();
  std::unique_ptr<SipMsg> again(SipMsg::decode(once));
  if (!again) fprintf(stderr, "re-encoded text refused:\n%s\n", once.c_str());
  Check(again);
  Check(again->getType() == m->getType());
  Check(again->getSipCallId() == m->getSipCallId());
  Check(again->getNumVia() == m->getNumVia());
  // Bodies are compared only when no SDP was parsed; with SDP, the comparison of the two encodings
  // below has to do.
  if (!m->getSdp()) Check(again->getBody() == m->getBody());
  Check(again->encode() == once);

  if (m->isResponse()) {
    const StatusMsg& s = static_cast<const StatusMsg&>(*m);
    (void)AckMsg(s).encode();
    (void)ByeMsg(s).encode();
  } else {
    // The cast relies on each message that is not a response being a SipCommand.
    SipCommand& c = static_cast<SipCommand&>(*m);
    (void)StatusMsg(c, 487).encode();
    (void)ByeMsg(c).encode();
    (void)CancelMsg(c).encode();
    (void)c.postProcessRouteAndGetNextHop();
  }
  return 0;
}
