// Header values of SIP messages: URLs, name-addresses (From, To, Contact,
// Route, Record-Route), Via, Call-ID, CSeq, Replaces and the four
// authentication headers. Each encodes itself; parameters keep their order.
#pragma once

#include <utility>
#include <vector>

#include "Data.h"

namespace Vocal {

// Ordered name=value parameters; an empty value without "=" is a flag.
struct SipParam {
  Data name;
  Data value;
  bool hasValue = false;
};
typedef std::vector<SipParam> SipParamList;

// The value of name (case-blind), NULL when absent.
const SipParam* findParam(const SipParamList& list, const char* name);
void setParam(SipParamList& list, const char* name, const Data& value, bool hasValue = true);
void removeParam(SipParamList& list, const char* name);
// What the decoder accepts of hosts, header parameters and display names.
bool validHost(const Data& host);
// URL parameters (escaped bytes among them).
bool validParams(const SipParamList& list);
// Header parameters: a token name, a token, host or quoted-string value.
bool validHeaderParams(const SipParamList& list);
bool validDisplayName(const Data& display);
// ";name=value" for each parameter.
Data encodeParams(const SipParamList& list);

class SipUrl {
 public:
  SipUrl() {}
  // "sip:user@host:port;params?headers"; an unreadable text gives a URL
  // that is not valid.
  explicit SipUrl(const Data& text);
  bool decode(const Data& text);
  Data encode() const;

  // A sip or sips URL with a host.
  bool isValid() const { return myValid; }
  bool isSip() const { return myValid && (isEqualNoCase("sip", myScheme) || isEqualNoCase("sips", myScheme)); }
  const Data& getScheme() const { return myScheme; }
  void setScheme(const Data& s) { myScheme = s; }
  const Data& getUserValue() const { return myUser; }
  void setUserValue(const Data& u) { myUser = u; }
  const Data& getHost() const { return myHost; }
  void setHost(const Data& h) { myHost = h; }
  // 0 when the URL gives none.
  int getPort() const { return myPort; }
  void setPort(int p) { myPort = p; }
  Data getMaddrParam() const;
  bool isLooseRouter() const { return findParam(myParams, "lr") != nullptr; }
  SipParamList& params() { return myParams; }
  const SipParamList& params() const { return myParams; }

 private:
  friend class SipMsgDecoder;
  // decode sets every member again.
  bool myValid = false;
  Data myScheme = "sip";
  Data myUser;
  Data myPassword;
  Data myHost;
  int myPort = 0;
  SipParamList myParams;
  Data myHeaders;  // after "?", as received
  Data myOpaque;   // the whole text of a URL of another scheme
};

// display-name <url>;params
class SipNameAddr {
 public:
  SipNameAddr() {}
  explicit SipNameAddr(const SipUrl& url) : myUrl(url) {}
  Data encode() const;
  const Data& getDisplayName() const { return myDisplay; }
  void setDisplayName(const Data& d) { myDisplay = d; }
  const SipUrl& getUrl() const { return myUrl; }
  void setUrl(const SipUrl& u) { myUrl = u; }
  Data getTag() const;
  void setTag(const Data& tag) { setParam(myParams, "tag", tag); }
  SipParamList& params() { return myParams; }
  const SipParamList& params() const { return myParams; }
  bool isWildcard() const { return myWildcard; }

 private:
  friend class SipMsgDecoder;
  Data myDisplay;
  SipUrl myUrl;
  SipParamList myParams;
  bool myWildcard = false;  // Contact: *
};

class SipVia {
 public:
  SipVia() {}
  // Our own hop: SIP/2.0/UDP host:port;branch=...;rport
  SipVia(const Data& host, int port, const Data& branch);
  Data encode() const;
  const Data& getHost() const { return myHost; }
  int getPort() const { return myPort; }
  Data getBranch() const;
  void setBranch(const Data& b) { setParam(myParams, "branch", b); }
  Data getReceived() const;
  void setReceived(const Data& host) { setParam(myParams, "received", host); }
  // The rport value; "" when absent or without a value.
  Data getRport() const;
  bool hasRport() const { return findParam(myParams, "rport") != nullptr; }
  void setRport(int port) { setParam(myParams, "rport", Data(port)); }
  Data getMaddr() const;
  const Data& getTransport() const { return myTransport; }

 private:
  friend class SipMsgDecoder;
  Data myVersion = "2.0";
  Data myTransport = "UDP";
  Data myHost;
  int myPort = 0;
  SipParamList myParams;
};

// identifier[@host]; ordered by the encoded text.
class SipCallId {
 public:
  SipCallId() {}
  SipCallId(const Data& local, const Data& host) : myLocal(local), myHost(host) {}
  // A new identifier (32 random hex digits) at host.
  static SipCallId generate(const Data& host);
  // "local@host" or "local".
  explicit SipCallId(const Data& text);
  Data encode() const;
  const Data& getLocalId() const { return myLocal; }
  void setLocalId(const Data& l) { myLocal = l; }
  const Data& getHost() const { return myHost; }
  // As the encoded texts compare (strcmp), without building them.
  bool operator<(const SipCallId& o) const { return compare(o) < 0; }
  bool operator==(const SipCallId& o) const { return compare(o) == 0; }
  bool operator!=(const SipCallId& o) const { return !(*this == o); }

 private:
  int compare(const SipCallId& o) const;
  Data myLocal;
  Data myHost;
};

struct SipCSeq {
  unsigned int number = 0;
  Data method;
  Data encode() const { return Data((unsigned long)number) + " " + method; }
};

// Replaces: call-id;to-tag=..;from-tag=..
struct SipReplaces {
  Data callId;
  Data toTag;
  Data fromTag;
  bool decode(const Data& text);
  Data encode() const;
};

// WWW-Authenticate, Proxy-Authenticate, Authorization,
// Proxy-Authorization: scheme and comma-separated parameters in order;
// quoted values are held without their quotes and requoted when encoded
// (quoted records that).
struct SipAuthParam {
  Data name;
  Data value;
  bool quoted = false;
};
class SipAuthHeader {
 public:
  bool decode(const Data& text);
  Data encode() const;
  const Data& getScheme() const { return myScheme; }
  void setScheme(const Data& s) { myScheme = s; }
  // "" when absent.
  Data get(const char* name) const;
  void set(const char* name, const Data& value, bool quoted);
  const std::vector<SipAuthParam>& params() const { return myParams; }

 private:
  Data myScheme;
  std::vector<SipAuthParam> myParams;
};

}  // namespace Vocal
