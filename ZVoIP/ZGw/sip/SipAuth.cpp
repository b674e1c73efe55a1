/*
 * Computes the two credential forms a SIP request can carry and hides them in text meant for logs.
 * The digest hashes user, realm and password, then method and URI, and joins both hex results with
 * the nonce in a last hash. The Basic form is plain base64. Masking takes a message apart line by
 * line, rewrites the value of the authorization lines and joins the lines again. Nothing is kept
 * between calls.
 */
#include "SipAuth.h"

#include <ctype.h>
#include <nettle/base64.h>
#include <nettle/md5.h>
#include <string.h>

#include <string>

namespace Vocal {

Data SipDigest::md5Hex(const Data& text) {
  md5_ctx ctx;
  md5_init(&ctx);
  md5_update(&ctx, (size_t)text.length(), (const uint8_t*)text.c_str());
  uint8_t digest[MD5_DIGEST_SIZE];
  md5_digest(&ctx, sizeof digest, digest);
  static const char kHex[] = "0123456789abcdef";
  char out[2 * MD5_DIGEST_SIZE + 1];
  for (int i = 0; i < MD5_DIGEST_SIZE; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[2 * MD5_DIGEST_SIZE] = 0;
  return Data(out);
}

Data SipDigest::form_SIPdigest(const Data& nonce, const Data& user, const Data& password, const Data& method,
                               const Data& uri, const Data& realm, const Data& qop, const Data& cnonce,
                               const Data& algorithm, const Data& nc) {
  // The hashes are chained as 32-digit hex text, not as raw 16-byte digests, so md5Hex must give
  // lower-case digits for the results to match the peer's.
  Data ha1 = md5Hex(user + ":" + realm + ":" + password);
  if (isEqualNoCase("MD5-sess", algorithm)) ha1 = md5Hex(ha1 + ":" + nonce + ":" + cnonce);
  const Data ha2 = md5Hex(method + ":" + uri);
  if (qop.length()) return md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
  return md5Hex(ha1 + ":" + nonce + ":" + ha2);
}

Data SipBasic::formSIPBasic(const Data& user, const Data& password) {
  const Data plain = user + ":" + password;
  // The raw length is 4 characters for each started group of 3 bytes, padding included and without
  // a NUL. The plain text holds at least the colon, so out has 4 characters or more and out[0]
  // exists.
  std::string out(BASE64_ENCODE_RAW_LENGTH(plain.length()), '\0');
  base64_encode_raw((char*)&out[0], (size_t)plain.length(), (const uint8_t*)plain.c_str());
  return Data(out);
}

namespace {

bool StartsNoCase(const char* line, const char* name) {
  const size_t n = strlen(name);
  // The colon test keeps longer names with the same beginning from matching. After a match of n
  // bytes, line[n] is at worst the terminating NUL.
  return strncasecmp(line, name, n) == 0 && line[n] == ':';
}

// One header value with its secret masked.
std::string MaskValue(const std::string& value) {
  size_t at = value.find_first_not_of(" \t");
  if (at == std::string::npos) return value;
  const size_t schemeEnd = value.find_first_of(" \t", at);
  if (schemeEnd == std::string::npos) return value;
  const std::string scheme = value.substr(at, schemeEnd - at);
  // The whole rest is the secret here, so " Basic abc" becomes " Basic ****".
  if (strcasecmp(scheme.c_str(), "Basic") == 0) return value.substr(0, schemeEnd) + " ****";
  // Every response=... parameter, quoted or not.
  std::string out = value;
  for (size_t pos = schemeEnd; pos < out.size();) {
    size_t name = out.find_first_not_of(" \t,", pos);
    if (name == std::string::npos) break;
    size_t eq = out.find('=', name);
    if (eq == std::string::npos) break;
    size_t nameEnd = eq;
    while (nameEnd > name && isspace((unsigned char)out[nameEnd - 1])) --nameEnd;
    size_t v = out.find_first_not_of(" \t", eq + 1);
    if (v == std::string::npos) break;
    size_t end;
    if (out[v] == '"') {
      // A backslash takes the next byte with it, so an escaped quote does not end the value early
      // and leave its tail readable.
      end = v + 1;
      while (end < out.size() && out[end] != '"') end += out[end] == '\\' ? 2 : 1;
      if (end < out.size()) ++end;
    } else {
      end = out.find(',', v);
      if (end == std::string::npos) end = out.size();
    }
    // The length test is needed because strncasecmp over a short name such as "resp" would also
    // report a match.
    if (strncasecmp(out.c_str() + name, "response", nameEnd - name) == 0 && nameEnd - name == 8) {
      const std::string masked = out[v] == '"' ? "\"****\"" : "****";
      out.replace(v, end - v, masked);
      // The replacement changes the text's length, so the scan goes on behind the mask and not at
      // the old end.
      end = v + masked.size();
    }
    pos = end;
  }
  return out;
}

}  // namespace

Data maskCredentials(const Data& text) {
  // Cheap way out for messages without credentials; the search also finds the word inside
  // "Proxy-Authorization".
  if (!strcasestr(text.c_str(), "authorization")) return text;
  const std::string in = text.convertString();
  std::string out;
  out.reserve(in.size());
  for (size_t pos = 0; pos < in.size();) {
    size_t end = in.find('\n', pos);
    end = end == std::string::npos ? in.size() : end + 1;
    std::string line = in.substr(pos, end - pos);
    const char* c = line.c_str();
    const char* name = StartsNoCase(c, "Authorization") ? "Authorization"
                       : StartsNoCase(c, "Proxy-Authorization") ? "Proxy-Authorization"
                                                                : nullptr;
    if (name) {
      // The line end stays out of the masked part, since masking a Basic value drops everything
      // after the scheme, CR and LF included.
      size_t eol = line.find_first_of("\r\n");
      if (eol == std::string::npos) eol = line.size();
      const size_t start = strlen(name) + 1;
      line = line.substr(0, start) + MaskValue(line.substr(start, eol - start)) + line.substr(eol);
    }
    out += line;
    pos = end;
  }
  return Data(out);
}

}  // namespace Vocal
