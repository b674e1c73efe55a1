#include "SipTransfer.h"

#include <ctype.h>
#include <string.h>

namespace Vocal {

namespace {

// Splits text at the first character of set: before gets the text before
// it, text keeps what follows the run of set characters. False (text
// unchanged) when no character of set is there.
bool SplitAt(Data& text, const char* set, Data* before) {
  const int at = text.find_first_of(set);
  if (at == Data::npos) return false;
  *before = text.substring(0, at);
  const int next = text.find_first_not_of(set, at);
  text = next == Data::npos ? Data() : text.substring(next, -1);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %HH escapes of a URL header value decoded; false for a broken escape.
bool Unescape(const Data& text, Data* out) {
  out->erase();
  for (int i = 0; i < text.length(); ++i) {
    char c = text[i];
    if (c == '%') {
      const int high = i + 2 < text.length() ? HexValue(text[i + 1]) : -1;
      const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
      if (low < 0) return false;
      c = (char)(high * 16 + low);
      i += 2;
    }
    *out += c;
  }
  return true;
}

bool IsToken(const Data& text) {
  if (!text.length()) return false;
  for (int i = 0; i < text.length(); ++i) {
    const char c = text[i];
    if (!isalnum((unsigned char)c) && !strchr("-.!%*_+`'~", c)) return false;
  }
  return true;
}

// Printable, no space, no separator of the header's own syntax.
bool IsWord(const Data& text, const char* excluded) {
  if (!text.length()) return false;
  for (int i = 0; i < text.length(); ++i) {
    const unsigned char c = (unsigned char)text[i];
    if (c <= 0x20 || c >= 0x7f || strchr(excluded, c)) return false;
  }
  return true;
}

// The URL of a name-addr or addr-spec header value, as text.
Data UrlText(const Data& value) {
  Data v = value;
  v.removeSpaces();
  const int open = v.find("<");
  if (open == Data::npos) return v;
  const int close = v.find(">", open + 1);
  return v.substring(open + 1, close == Data::npos ? -1 : close);
}

Data FirstHeader(const SipMsg& msg, const char* name, const char* compact) {
  return msg.hasHeader(name) ? msg.getHeader(name) : msg.getHeader(compact);
}

}  // namespace

std::unique_ptr<SipCommand> ReadSubscribe(const Data& requestText) {
  const int space = requestText.find(" ");
  if (space == Data::npos) return nullptr;
  std::unique_ptr<SipMsg> msg(SipMsg::decode(Data("SUBSCRIBE") + requestText.substring(space, -1)));
  if (!msg || msg->isResponse()) return nullptr;
  return std::unique_ptr<SipCommand>(static_cast<SipCommand*>(msg.release()));
}

SipReferToResult SplitReferTo(const Data& value, SipReferTarget* out, int maxText) {
  *out = SipReferTarget();
  Data address = UrlText(value), before;
  if (SplitAt(address, "?", &before)) {
    Data headers = address, name;
    if (SplitAt(headers, "=", &name)) {
      const int amp = headers.find("&");
      Data text;
      if (amp != Data::npos) headers = headers.substring(0, amp);
      // Its parts go into the follow-up INVITE's header: they must read back.
      if (!Unescape(headers, &text) || !out->replaces.decode(text) || !IsWord(out->replaces.callId, ";\"<>") ||
          !IsToken(out->replaces.toTag) || !IsToken(out->replaces.fromTag))
        return kReferToBadReplaces;
      out->hasReplaces = true;
      address = before;
    } else {
      out->emptyReplaces = true;
      address = headers;
    }
  }
  Data user;
  if (!SplitAt(address, "@", &user)) return kReferToNoUser;
  Data scheme;
  SplitAt(user, ":", &scheme);
  out->user = user;
  out->host = address;
  // A target cut to fit the seize record would be another one.
  if (user.length() > maxText || address.length() > maxText) return kReferToTooLong;
  if (user.length() && !IsWord(user, "\"<>\\")) return kReferToNoUser;
  return kReferToOk;
}

Data GetReferTo(const SipMsg& msg) { return FirstHeader(msg, "Refer-To", "r"); }

Data GetReferredBy(const SipMsg& msg) {
  const Data value = FirstHeader(msg, "Referred-By", "b");
  if (!value.length()) return Data();
  Data text = UrlText(value);
  if (value.find("<") == Data::npos) {
    const int semi = text.find(";");
    if (semi != Data::npos) text = text.substring(0, semi);
  }
  const SipUrl url(text);
  return url.isValid() ? url.encode() : Data();
}

int ReadReplaces(const Data& value, SipReplaces* out) {
  if (value.find("=") == Data::npos) return 400;
  out->decode(value);
  const int escaped = out->callId.find("%40");
  if (escaped != Data::npos)
    out->callId = out->callId.substring(0, escaped) + "@" + out->callId.substring(escaped + 3, -1);
  return 0;
}

}  // namespace Vocal
