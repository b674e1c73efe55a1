/*
 * Parses, checks and writes the header values of SIP messages. URLs are read by osip and copied
 * into members, which are then tested against allowed character sets; Replaces and the
 * authentication headers are parsed here by hand. Parameters sit in ordered lists searched without
 * regard to case, and the typed getters and setters of the classes go through the same few list
 * helpers. Several encoders first add up the exact text length and then append into one buffer, so
 * each length sum must follow the same conditions as the appends below it.
 */
#include "SipHeaders.h"

#include <osipparser2/osip_uri.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "RandomHex.h"

namespace Vocal {

// Gives the first match when a name occurs twice. The pointer goes into the list's own storage, so
// adding or removing parameters can invalidate it.
const SipParam* findParam(const SipParamList& list, const char* name) {
  for (const SipParam& p : list)
    if (isEqualNoCase(name, p.name)) return &p;
  return nullptr;
}

// A parameter already present is changed in place and keeps its position and the spelling of its
// name; a new one goes to the end.
void setParam(SipParamList& list, const char* name, const Data& value, bool hasValue) {
  for (SipParam& p : list)
    if (isEqualNoCase(name, p.name)) {
      p.value = value;
      p.hasValue = hasValue;
      return;
    }
  SipParam p;
  p.name = name;
  p.value = value;
  p.hasValue = hasValue;
  list.push_back(p);
}

void removeParam(SipParamList& list, const char* name) {
  for (auto it = list.begin(); it != list.end(); ++it)
    if (isEqualNoCase(name, it->name)) {
      // Only the first match is removed; the loop must end here because erase invalidates the
      // iterator.
      list.erase(it);
      return;
    }
}

// ";name=value" of each parameter, "=value" only when it has one: the
// length, and the text put at the end of out.
static int paramsLength(const SipParamList& list) {
  // Counts what appendParams writes: a flag "lr" gives 3 for ";lr", and tag=ab gives 7 for
  // ";tag=ab". Change both together.
  int n = 0;
  for (const SipParam& p : list) n += 1 + p.name.length() + (p.hasValue ? 1 + p.value.length() : 0);
  return n;
}

static void appendParams(Data& out, const SipParamList& list) {
  for (const SipParam& p : list) {
    out += ';';
    out += p.name;
    if (p.hasValue) {
      out += '=';
      out += p.value;
    }
  }
}

Data encodeParams(const SipParamList& list) {
  Data out;
  appendParams(out, list);
  return out;
}

// True for an empty text, so callers that need content test the length themselves, as validHost
// does.
static bool allIn(const Data& text, const char* extra) {
  for (int i = 0; i < text.length(); ++i) {
    const unsigned char c = (unsigned char)text.getChar(i);
    if (!isalnum(c) && !strchr(extra, c)) return false;
  }
  return true;
}

// The limit on the digit count also keeps the number small enough for the later conversion to int.
static bool digitsOnly(const Data& text, int most) {
  if (!text.length() || text.length() > most) return false;
  for (int i = 0; i < text.length(); ++i)
    if (!isdigit((unsigned char)text.getChar(i))) return false;
  return true;
}

bool validHost(const Data& host) { return host.length() > 0 && allIn(host, "-.:_[]"); }

bool validParams(const SipParamList& list) {
  for (const SipParam& p : list) {
    if (!p.name.length() || !allIn(p.name, "-_.!~*'()%[]/:&+$")) return false;
    const Data& v = p.value;
    // A quoted value may hold other bytes, but no further quote between the outer two: "a"b" is
    // refused.
    const bool quoted = v.length() >= 2 && v.getChar(0) == '"' && v.getChar(v.length() - 1) == '"' &&
                        v.substring(1, v.length() - 1).find("\"") == Data::npos;
    if (!quoted && !allIn(v, "-_.!~*'()%[]/:&+$@=")) return false;
  }
  return true;
}

static const char kTokenChars[] = "-.!%*_+`'~";

// CR and LF are refused even inside quotes, because they would end the header line when the value
// is written out.
static bool quotedString(const Data& v) {
  return v.length() >= 2 && v.getChar(0) == '"' && v.getChar(v.length() - 1) == '"' &&
         v.substring(1, v.length() - 1).find("\"") == Data::npos && v.find("\r") == Data::npos &&
         v.find("\n") == Data::npos;
}

bool validHeaderParams(const SipParamList& list) {
  for (const SipParam& p : list) {
    if (!p.name.length() || !allIn(p.name, kTokenChars)) return false;
    // The value of a flag is not looked at. Colon and brackets are allowed beyond the token
    // characters so that IPv6 hosts pass.
    if (p.hasValue && !quotedString(p.value) && !allIn(p.value, "-.!%*_+`'~:[]")) return false;
  }
  return true;
}

// A quoted name is only checked for CR and LF; without quotes it must consist of token characters
// and spaces. An empty name passes.
bool validDisplayName(const Data& d) {
  if (d.length() >= 2 && d.getChar(0) == '"' && d.getChar(d.length() - 1) == '"')
    return d.find("\r") == Data::npos && d.find("\n") == Data::npos;
  return allIn(d, "-.!%*_+`'~ ");
}

// RFC 3261 escaping of the bytes outside allowed.
// A text with every byte but letters, digits and the allowed ones as %XX:
// its length, and the text put at the end of out.
static bool unescaped(unsigned char c, const char* allowed) { return isalnum(c) || strchr(allowed, c); }

// Must agree with appendEscaped: "a b" with the space not allowed counts 1 + 3 + 1 = 5, the length
// of "a%20b".
static int escapedLength(const Data& text, const char* allowed) {
  int n = 0;
  for (int i = 0; i < text.length(); ++i) n += unescaped((unsigned char)text.getChar(i), allowed) ? 1 : 3;
  return n;
}

static void appendEscaped(Data& out, const Data& text, const char* allowed) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < text.length(); ++i) {
    const unsigned char c = (unsigned char)text.getChar(i);
    if (unescaped(c, allowed)) {
      out += (char)c;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// The user set leaves out ":" and "@", and the parameter set ";", "=" and "?", since these
// separate the parts of a URL. Neither holds "%", so a literal one is written as %25.
static const char kUserChars[] = "-_.!~*'()&=+$,;?/";
static const char kParamChars[] = "-_.!~*'()[]/:&+$";

// A host, an IPv6 address between brackets.
static bool bracketed(const Data& host) { return host.find(":") != Data::npos && host.getChar(0) != '['; }

// The two extra bytes are the brackets appendHost puts around a host that has a colon and does not
// already start with "[".
static int hostLength(const Data& host) { return host.length() + (bracketed(host) ? 2 : 0); }

static void appendHost(Data& out, const Data& host) {
  const bool brackets = bracketed(host);
  if (brackets) out += '[';
  out += host;
  if (brackets) out += ']';
}

SipUrl::SipUrl(const Data& text) { decode(text); }

// Returns the new validity. A false result can still leave members filled, so callers must test it
// or isValid before using them.
bool SipUrl::decode(const Data& text) {
  // Every member as a default URL's (each text keeps its buffer).
  myValid = false;
  myScheme = "sip";
  myUser = "";
  myPassword = "";
  myHost = "";
  myPort = 0;
  myParams.clear();
  myHeaders = "";
  myOpaque = "";
  osip_uri_t* uri = nullptr;
  if (osip_uri_init(&uri) != 0) return false;
  const bool ok = osip_uri_parse(uri, text.c_str()) == 0 && uri->scheme;
  if (ok) {
    myScheme = uri->scheme;
    if (uri->string) {
      // For schemes other than sip and sips osip keeps the remainder as one string. The URL stays
      // invalid, but encode gives the original text back, provided it holds only these characters.
      if (allIn(text, "-_.!~*'()&=+$,;?/:@%[]#")) myOpaque = text;
    } else if (uri->host) {
      myUser = uri->username;
      myPassword = uri->password;
      myHost = uri->host;
      const Data port = uri->port;
      if (port.length() && !digitsOnly(port, 5)) {
        // This return skips the common free at the end, so the parsed URL is released here.
        osip_uri_free(uri);
        return false;
      }
      myPort = port.length() ? port.convertInt() : 0;
      int pos = 0;
      osip_uri_param_t* param;
      while (!osip_list_eol(&uri->url_params, pos)) {
        param = (osip_uri_param_t*)osip_list_get(&uri->url_params, pos++);
        SipParam p;
        p.name = param->gname;
        // Keeps ";lr" apart from ";lr=": both have an empty value, but only the second is written
        // with "=".
        p.hasValue = param->gvalue != nullptr;
        p.value = param->gvalue;
        myParams.push_back(p);
      }
      pos = 0;
      while (!osip_list_eol(&uri->url_headers, pos)) {
        param = (osip_uri_param_t*)osip_list_get(&uri->url_headers, pos++);
        // Joins the headers again as "a=1&b=2", the form encode puts after "?".
        myHeaders += myHeaders.length() ? "&" : "";
        myHeaders += param->gname;
        myHeaders += "=";
        myHeaders += param->gvalue;
      }
      myValid = validHost(myHost) && validParams(myParams) && allIn(myHeaders, "-_.!~*'()[]/?:+$%=&");
    }
  }
  osip_uri_free(uri);
  return myValid;
}

Data SipUrl::encode() const {
  if (myOpaque.length()) return myOpaque;
  // Built in one buffer of the text's length.
  const char* const kPasswordChars = "-_.!~*'()&=+$,";
  char port[16] = "";
  if (myPort > 0) snprintf(port, sizeof port, ":%d", myPort);
  // For sip:bob@host:5070 the sum is 3 + 1 + 4 + 5 = 13 here and 3 + 1 more for the user, 17 in
  // all.
  int length = myScheme.length() + 1 + hostLength(myHost) + (int)strlen(port);
  // A password is written only together with a user, so one without a user is dropped, in the
  // length as in the text.
  if (myUser.length()) {
    length += escapedLength(myUser, kUserChars) + 1;
    if (myPassword.length()) length += 1 + escapedLength(myPassword, kPasswordChars);
  }
  for (const SipParam& p : myParams)
    length += 1 + escapedLength(p.name, kParamChars) + (p.hasValue ? 1 + escapedLength(p.value, kParamChars) : 0);
  if (myHeaders.length()) length += 1 + myHeaders.length();
  Data out(length, true);
  out += myScheme;
  out += ':';
  if (myUser.length()) {
    appendEscaped(out, myUser, kUserChars);
    if (myPassword.length()) {
      out += ':';
      appendEscaped(out, myPassword, kPasswordChars);
    }
    out += '@';
  }
  appendHost(out, myHost);
  out += port;
  for (const SipParam& p : myParams) {
    out += ';';
    appendEscaped(out, p.name, kParamChars);
    if (p.hasValue) {
      out += '=';
      appendEscaped(out, p.value, kParamChars);
    }
  }
  // Appended without escaping, unlike user and parameters, so the held text must already be in URL
  // form.
  if (myHeaders.length()) {
    out += '?';
    out += myHeaders;
  }
  return out;
}

Data SipUrl::getMaddrParam() const {
  const SipParam* p = findParam(myParams, "maddr");
  return p ? p->value : Data();
}

// The display name is written as held, so its quotes must be part of it. The angle brackets are
// always written; they keep the URL's own parameters apart from those of the header, which follow
// ">".
Data SipNameAddr::encode() const {
  if (myWildcard) return "*";
  Data out;
  if (myDisplay.length()) {
    out += myDisplay;
    out += ' ';
  }
  out += '<';
  out += myUrl.encode();
  out += '>';
  appendParams(out, myParams);
  return out;
}

Data SipNameAddr::getTag() const {
  const SipParam* p = findParam(myParams, "tag");
  return p ? p->value : Data();
}

// The rport goes out as a flag without a value, which asks the receiver to fill in the port it saw
// the request come from.
SipVia::SipVia(const Data& host, int port, const Data& branch) : myHost(host), myPort(port) {
  setParam(myParams, "branch", branch);
  setParam(myParams, "rport", Data(), false);
}

Data SipVia::encode() const {
  char port[16] = "";
  if (myPort > 0) snprintf(port, sizeof port, ":%d", myPort);
  // The 4 is for "SIP/": "SIP/2.0/UDP host" gives 4 + 3 + 1 + 3 + 1 + 4 = 16.
  Data out(4 + myVersion.length() + 1 + myTransport.length() + 1 + hostLength(myHost) + (int)strlen(port) +
               paramsLength(myParams),
           true);
  out += "SIP/";
  out += myVersion;
  out += '/';
  out += myTransport;
  out += ' ';
  appendHost(out, myHost);
  out += port;
  appendParams(out, myParams);
  return out;
}

// An absent parameter and one without a value both come back empty; where that matters, as with
// rport, presence has to be asked separately.
static Data paramValue(const SipParamList& list, const char* name) {
  const SipParam* p = findParam(list, name);
  return p ? p->value : Data();
}

Data SipVia::getBranch() const { return paramValue(myParams, "branch"); }
Data SipVia::getReceived() const { return paramValue(myParams, "received"); }
Data SipVia::getRport() const { return paramValue(myParams, "rport"); }
Data SipVia::getMaddr() const { return paramValue(myParams, "maddr"); }

SipCallId SipCallId::generate(const Data& host) { return SipCallId(RandomHex::get(16), host); }

// Splits at the first "@", so "a@b@c" gives local "a" and host "b@c".
SipCallId::SipCallId(const Data& text) {
  const int at = text.find("@");
  if (at == Data::npos) {
    myLocal = text;
  } else {
    myLocal = text.substring(0, at);
    myHost = text.substring(at + 1, -1);
  }
}

Data SipCallId::encode() const {
  if (!myHost.length()) return myLocal;
  Data out(myLocal.length() + 1 + myHost.length(), true);
  out += myLocal;
  out += '@';
  out += myHost;
  return out;
}

namespace {

// The bytes of a Call-ID's encoded text one at a time: local, then "@" and
// host when there is a host; 0 past the end.
class EncodedBytes {
 public:
  // Holds pointers into the two texts, which must outlive this object and stay unchanged. Without
  // a host the last two parts keep length 0 and next passes over them.
  EncodedBytes(const Data& local, const Data& host) {
    myParts[0] = {local.c_str(), local.length()};
    if (host.length()) {
      myParts[1] = {"@", 1};
      myParts[2] = {host.c_str(), host.length()};
    }
  }
  unsigned char next() {
    // A loop, not a single step, because parts can be empty. Once all three are used up myPart
    // stays 3, so further calls keep returning 0.
    while (myPart < 3 && myAt >= myParts[myPart].length) {
      ++myPart;
      myAt = 0;
    }
    return myPart < 3 ? (unsigned char)myParts[myPart].bytes[myAt++] : 0;
  }

 private:
  struct Part {
    const char* bytes = "";
    int length = 0;
  } myParts[3];
  int myPart = 0;
  int myAt = 0;
};

}  // namespace

// strcmp of the two encoded texts: up to the first difference or NUL.
int SipCallId::compare(const SipCallId& o) const {
  EncodedBytes a(myLocal, myHost), b(o.myLocal, o.myHost);
  for (;;) {
    // Comparing bytes of the encoded form makes local "a" with host "b" equal to local "a@b"
    // without a host. Unsigned bytes give the order of strcmp above 127 too.
    const unsigned char x = a.next(), y = b.next();
    if (x != y) return x < y ? -1 : 1;
    if (!x) return 0;
  }
}

// name=value pairs after ";" of a header value.
static void splitParams(const Data& text, SipParamList* out) {
  Data rest = text;
  while (rest.length()) {
    bool none = false;
    Data item = rest.parse(";", &none);
    // With no ";" left the remainder is the last item, and emptying rest ends the loop.
    if (none) {
      item = rest;
      rest.erase();
    }
    item.removeSpaces();
    // Skips the empty items that a doubled or trailing ";" produces.
    if (!item.length()) continue;
    SipParam p;
    // Only the first "=" separates, so "a=b=c" gives the name "a" and the value "b=c".
    const int eq = item.find("=");
    if (eq == Data::npos) {
      p.name = item;
    } else {
      p.name = item.substring(0, eq);
      p.value = item.substring(eq + 1, -1);
      p.name.removeSpaces();
      p.value.removeSpaces();
      p.hasValue = true;
    }
    out->push_back(p);
  }
}

bool SipReplaces::decode(const Data& text) {
  *this = SipReplaces();
  const int semi = text.find(";");
  callId = semi == Data::npos ? text : text.substring(0, semi);
  callId.removeSpaces();
  if (!callId.length()) return false;
  SipParamList params;
  if (semi != Data::npos) splitParams(text.substring(semi + 1, -1), &params);
  // Missing tags do not make decode fail; they stay empty and the caller has to check them. Other
  // parameters are not kept, so encode does not repeat them.
  toTag = paramValue(params, "to-tag");
  fromTag = paramValue(params, "from-tag");
  return true;
}

Data SipReplaces::encode() const { return callId + ";to-tag=" + toTag + ";from-tag=" + fromTag; }

// Reads the scheme up to the first blank, then name=value items separated by commas or blanks.
// False means no scheme or an open quote; in the latter case the scheme and the items before it
// remain stored.
bool SipAuthHeader::decode(const Data& text) {
  myScheme.erase();
  myParams.clear();
  const char* s = text.c_str();
  const int n = text.length();
  int i = 0;
  while (i < n && (s[i] == ' ' || s[i] == '\t')) i++;
  const int schemeStart = i;
  while (i < n && s[i] != ' ' && s[i] != '\t') i++;
  myScheme = Data(s + schemeStart, i - schemeStart);
  if (!myScheme.length()) return false;
  while (i < n) {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == ',')) i++;
    if (i >= n) break;
    const int nameStart = i;
    while (i < n && s[i] != '=' && s[i] != ',' && s[i] != ' ') i++;
    SipAuthParam p;
    p.name = Data(s + nameStart, i - nameStart);
    while (i < n && s[i] == ' ') i++;
    if (i < n && s[i] == '=') {
      i++;
      while (i < n && s[i] == ' ') i++;
      if (i < n && s[i] == '"') {
        p.quoted = true;
        // The start lies behind the opening quote. Backslashes stay in the value as received, so
        // encode can put quotes around it and get the same text back.
        const int start = ++i;
        while (i < n && s[i] != '"') i += (s[i] == '\\' && i + 1 < n) ? 2 : 1;
        if (i >= n) return false;  // unterminated quote
        p.value = Data(s + start, i - start);
        i++;
      } else {
        // An unquoted value ends at a comma or space but may contain "=".
        const int start = i;
        while (i < n && s[i] != ',' && s[i] != ' ') i++;
        p.value = Data(s + start, i - start);
      }
    }
    // An item without a name, such as "=x", is read past and dropped.
    if (p.name.length()) myParams.push_back(p);
  }
  return true;
}

Data SipAuthHeader::encode() const {
  Data out = myScheme;
  for (size_t i = 0; i < myParams.size(); ++i) {
    // A space sets the scheme apart from the first parameter and ", " separates the others, as in:
    // Digest realm="a", qop=auth.
    out += i ? ", " : " ";
    out += myParams[i].name + "=";
    out += myParams[i].quoted ? Data("\"") + myParams[i].value + "\"" : myParams[i].value;
  }
  return out;
}

Data SipAuthHeader::get(const char* name) const {
  for (const SipAuthParam& p : myParams)
    if (isEqualNoCase(name, p.name)) return p.value;
  return Data();
}

// Replacing keeps the parameter's place and name spelling but takes over the new quoted flag, so
// callers must pass the quoting each parameter needs.
void SipAuthHeader::set(const char* name, const Data& value, bool quoted) {
  for (SipAuthParam& p : myParams)
    if (isEqualNoCase(name, p.name)) {
      p.value = value;
      p.quoted = quoted;
      return;
    }
  SipAuthParam p;
  p.name = name;
  p.value = value;
  p.quoted = quoted;
  myParams.push_back(p);
}

}  // namespace Vocal
