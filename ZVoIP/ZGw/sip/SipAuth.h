// Credentials of SIP requests: the RFC 2617 digest (MD5 per RFC 1321) and
// the Basic cookie, and the masking of credentials in logged messages.
#pragma once

#include "Data.h"

namespace Vocal {

class SipDigest {
 public:
  // 32 lower-case hex digits of the MD5 of text.
  static Data md5Hex(const Data& text);
  // The request-digest of RFC 2617 section 3.2.2.1: algorithm "MD5" (or
  // empty) and "MD5-sess"; with qop (auth) KD over nonce, nc, cnonce and
  // qop, without it the RFC 2069 form.
  static Data form_SIPdigest(const Data& nonce, const Data& user, const Data& password, const Data& method,
                             const Data& uri, const Data& realm, const Data& qop, const Data& cnonce,
                             const Data& algorithm, const Data& nc);
};

class SipBasic {
 public:
  // base64 of user ":" password.
  static Data formSIPBasic(const Data& user, const Data& password);
};

// The message text with the secret of each Authorization and
// Proxy-Authorization line (a Basic cookie, a digest "response") written
// as "****"; the rest unchanged.
Data maskCredentials(const Data& text);

}  // namespace Vocal
