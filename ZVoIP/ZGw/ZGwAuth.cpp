// Answers to 401 and 407 challenges: the request again with credentials.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "RandomHex.h"
#include "SipAuth.h"
#include "ZGw.h"
#include "zLog.h"

using namespace Vocal;

namespace {

// "auth" among the comma-separated qop values.
bool OffersAuth(const Data& qop) {
  // Walks the list piece by piece and trims blanks around each. For "auth-int, auth" the first
  // piece spans 0 to 8 and differs as a whole, then at becomes 9 and the second piece, trimmed to
  // 10 through 13, matches. The comparison is case-sensitive.
  const std::string text = qop.convertString();
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    size_t a = text.find_first_not_of(" \t", at), b = text.find_last_not_of(" \t", end ? end - 1 : 0);
    // The test a < end rejects an empty or blank piece, where the forward search has run on into
    // the next value.
    if (a != std::string::npos && a < end && b != std::string::npos && b >= a && text.compare(a, b - a + 1, "auth") == 0)
      return true;
    at = end + 1;
  }
  return false;
}

// A challenge value that goes back between quotes unchanged.
bool Quotable(const Data& value) {
  // An empty value passes, so a challenge that lacks opaque, for instance, is not refused for it.
  for (int i = 0; i < value.length(); ++i) {
    const unsigned char c = (unsigned char)value[i];
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

// An algorithm name: a token.
bool Token(const Data& value) {
  for (int i = 0; i < value.length(); ++i) {
    const unsigned char c = (unsigned char)value[i];
    // The range test must come before strchr(), which would also find the terminating zero of its
    // string. An empty name passes, since a challenge need not give an algorithm.
    if (c <= 0x20 || c >= 0x7f || strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  }
  return true;
}

Data Hex8(unsigned long value) {
  char text[24];
  // Pads to eight digits but does not cut, so 1 gives 00000001 and callers mask the value to 32
  // bits first.
  snprintf(text, sizeof text, "%08lx", value);
  return Data(text);
}

}  // namespace

// Builds the answer from the first challenge header only, then turns the same request into a new
// one: credentials, next CSeq, fresh Via. Both refusals return before the request is changed.
// After that the result is that of sendCommand().
bool ZGwCallMgr::sendAuthCommand(ZGwCall* call, const StatusMsg& challenge, SipCommand& request, const Data& host,
                                 int port) {
  const bool proxy = challenge.getStatusCode() == 407;
  const char* answerName = proxy ? "Proxy-Authorization" : "Authorization";
  GWLOG_INFO(proxy ? "Challenged from Proxy (Proxy-Authenticate)" : "Challenged from Client (WWW-Authenticate)");
  const std::vector<SipAuthHeader> offered = challenge.getAuth(proxy ? "Proxy-Authenticate" : "WWW-Authenticate");
  const SipAuthHeader in = offered.empty() ? SipAuthHeader() : offered[0];
  const Data scheme = in.getScheme(), realm = in.get("realm"), nonce = in.get("nonce"), algorithm = in.get("algorithm"),
             opaque = in.get("opaque");
  // Values that would not read back as sent make no answer.
  if (!Quotable(realm) || !Quotable(nonce) || !Quotable(opaque) || !Token(algorithm) || !Token(scheme)) {
    GWLOG_WARN("Challenge with values that cannot be returned: not answered");
    return false;
  }

  // Credentials of the From user at the To host.
  Data user = "anonymous", password;
  bool named = false;  // the request goes to a host the configuration names
  // A decoded SIP URL, or one the gateway built (no text behind it).
  const SipUrl& from = request.getFrom().getUrl();
  if (from.isSip() || ((isEqualNoCase("sip", from.getScheme()) || isEqualNoCase("sips", from.getScheme())) &&
                       from.getHost().length())) {
    // Without an entry for this user and host the answer still goes out, as "anonymous" with an
    // empty password.
    if (ZVoIPRegister* entry = RegisterState::instance()->GetUserPass(from.getUserValue(), request.getTo().getUrl().getHost())) {
      user = from.getUserValue();
      password = gwText(entry->password);
      // An empty configured proxy must not count as a name, or it would equal an empty host.
      named = (entry->proxy[0] && isEqualNoCase(host, gwText(entry->proxy))) ||
              (myProxy.length() && isEqualNoCase(host, myProxy));
    }
  }

  SipAuthHeader out;
  out.setScheme(scheme);
  if (isEqualNoCase("Basic", scheme)) {
    // The password in the clear only to a host the configuration names.
    if (!named) {
      user = "anonymous";
      password.erase();
    }
    // The encoded credentials travel as part of the scheme text, so no parameters are set for
    // Basic.
    out.setScheme(Data("Basic ") + SipBasic::formSIPBasic(user, password));
  } else if (isEqualNoCase("Digest", scheme)) {
    // These stay empty when the challenge has no qop. The digest is then formed without them and
    // the header leaves them out.
    Data qop, nc, cnonce;
    if (in.get("qop").length()) {
      // The one value used (RFC 2617); auth-int is not offered by us.
      if (!OffersAuth(in.get("qop"))) {
        GWLOG_WARN("Challenge without qop auth [%s]: not answered", in.get("qop").c_str());
        return false;
      }
      qop = "auth";
      unsigned long last = 0;
      const std::vector<SipAuthHeader> previous = request.getAuth("Proxy-Authorization");
      if (!previous.empty()) last = strtoul(previous[0].get("nc").c_str(), nullptr, 16);
      // The mask holds the count to eight hex digits: 0000000a is followed by 0000000b, and
      // ffffffff by 00000000.
      nc = Hex8((last + 1) & 0xffffffffUL);
      unsigned char bytes[4] = {0, 0, 0, 0};
      CryptoRandom().getRandom(bytes, 4);
      // Clears the top bit, so bytes 9a 02 03 04 become 1a020304.
      cnonce = Hex8(((unsigned long)bytes[0] << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3]) & 0x7fffffffUL);
    }
    Data uri = request.getRequestURI().encode();
    const int eol = uri.find("\r\n");
    // The digest covers this text and the uri parameter repeats it. Both must use the same string,
    // cut before any line end, or the server computes another response.
    if (eol != Data::npos) uri = uri.substring(0, eol);
    const Data response = SipDigest::form_SIPdigest(nonce, user, password, request.getMethod(), uri, realm, qop,
                                                    cnonce, algorithm, nc);
    out.set("username", user, true);
    out.set("realm", realm, true);
    out.set("nonce", nonce, true);
    out.set("uri", uri, true);
    if (algorithm.length()) out.set("algorithm", algorithm, false);
    if (qop.length()) {
      out.set("qop", qop, false);
      out.set("cnonce", cnonce, true);
      out.set("nc", nc, false);
    }
    if (opaque.length()) out.set("opaque", opaque, true);
    out.set("response", response, true);
  } else {
    // An unknown scheme is only logged. Like CHAP and PGP it is still answered, with the realm
    // alone.
    if (!isEqualNoCase("CHAP", scheme) && !isEqualNoCase("PGP", scheme)) GWLOG_WARN("Invalid Authentication Response!!!");
    out.set("realm", realm, true);
  }
  request.setAuth(answerName, out);
  GWLOG_INFO("Completed challenge response [%s]", maskCredentials(Data(answerName) + ": " + out.encode()).c_str());

  SipCSeq cseq = request.getCSeq();
  // The repeated request is a new one to the peer and needs a higher number, 2 after 1. The call
  // is told, so that its record of local numbers keeps up.
  cseq.number++;
  request.setCSeq(cseq);
  if (call) call->noteLocalCSeq(cseq.number);
  // Only an INVITE keeps its content length.
  if (request.getType() != SIP_INVITE) request.setContentLength(0);
  // A new transaction: a new branch on our Via.
  if (request.getNumVia() > 0) request.vias().erase(request.vias().begin());
  request.addOwnVia();
  if (call) call->myAuthSent = true;
  return sendCommand(request, host, port);
}
