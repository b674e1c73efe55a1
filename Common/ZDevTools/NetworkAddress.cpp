// Host-and-port values and the gateway's address family (see
// NetworkAddress.h).
#include "NetworkAddress.h"

#include <ctype.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zLog.h"

namespace {

// Turns host text into a numeric address and that into a socket address, doing each step late and
// keeping its result. setHostName sorts the text into a numeric address or a name; initIpAddress
// resolves a name once getIpName or getSockAddr needs it, and getSockAddr builds the binary form
// from the numeric text. Flags tell which results are valid: setHostName clears them, setPort
// drops just the socket address. The const getters fill these caches without a lock, so threads
// sharing one object need their own. NetworkConfig supplies the family for resolving names,
// probing the host on first use.
pthread_mutex_t gLocalHostLock = PTHREAD_MUTEX_INITIALIZER;
char gLocalHostName[256];
// Guarded by gLocalHostLock, as the name is. It turns true after gethostname succeeds, so a
// failure is tried again on the next call.
bool gLocalHostKnown;

// getaddrinfo of host (stream sockets), then getnameinfo of the first
// result into out: 0, or the resolver's code with *stage 1 (lookup) or 2
// (name).
int Resolve(const char* host, int family, int lookupFlags, int nameFlags, char (&out)[NI_MAXHOST],
            int* stage) {
  addrinfo hints = {};
  hints.ai_flags = lookupFlags;
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  *stage = 1;
  int rc = getaddrinfo(host, nullptr, &hints, &result);
  // A failed lookup allocates no list, so there is nothing to free here.
  if (rc != 0) return rc;
  *stage = 2;
  rc = getnameinfo(result->ai_addr, result->ai_addrlen, out, sizeof out, nullptr, 0, nameFlags);
  // Freed before rc is looked at, so a failed name conversion releases the list too.
  freeaddrinfo(result);
  return rc;
}

// The text without its first and last bytes when it holds a "[".
Data Unbracketed(const Data& text) {
  // The second argument is an end position: "[::1]" has length 5, so 1 to 4 gives "::1".
  return text.find("[") != Data::npos ? text.substring(1, text.length() - 1) : text;
}

}  // namespace

NetworkAddress::NetworkAddress(int port)
    : mPort(port),
      mIpAddressSet(false),
      mLookupFailed(false),
      mSockAddrSet(false),
      mSockAddr(),
      mHostName(getLocalHostName()) {}

// The port is stored before the text is parsed, so one inside the text wins: "host:5060" with port
// 80 ends up with 5060.
NetworkAddress::NetworkAddress(const Data& text, int port)
    : mPort(port), mIpAddressSet(false), mLookupFailed(false), mSockAddrSet(false), mSockAddr() {
  setHostName(text);
}

NetworkAddress::NetworkAddress(const NetworkAddress& other)
    : mPort(-1), mIpAddressSet(false), mLookupFailed(false), mSockAddrSet(false), mSockAddr() {
  copyFrom(other);
}

NetworkAddress& NetworkAddress::operator=(const NetworkAddress& other) {
  // copyFrom clears mSockAddr before it reads the other's, so copying an object onto itself would
  // wipe its cached address.
  if (&other != this) copyFrom(other);
  return *this;
}

// Can block on a name lookup, because it makes the source resolve itself first. The source's flags
// are read after the calls that may set them; reading them earlier would copy stale values.
void NetworkAddress::copyFrom(const NetworkAddress& other) {
  mPort = other.mPort;
  mIpName = other.getIpName();
  mIpAddressSet = other.mIpAddressSet;
  mHostName = other.mHostName;
  // getSockAddr may write just the address's own length, or nothing when it fails, so the rest has
  // to be zero beforehand.
  memset(&mSockAddr, 0, sizeof mSockAddr);
  other.getSockAddr(&mSockAddr);
  mSockAddrSet = other.mSockAddrSet;
}

void NetworkAddress::setHostName(const Data& text) {
  mIpAddressSet = mSockAddrSet = mLookupFailed = false;
  Data candidate = text;
  // Bracketed form. For "[::1]:5060" open is 0 and close is 4, the candidate is "::1", and the ':'
  // at 5 makes the text from 6 on the port.
  int close = text.find("]");
  if (close != Data::npos) {
    int open = text.find("[");
    if (open != Data::npos) {
      mHostName = text;
      candidate = text.substring(open + 1, close);  // taken as it is
    }
    if (text.getChar(close + 1) == ':') setPort(text.substring(close + 2, Data::npos).convertInt());
    if (open == Data::npos && !is_valid_ip_addr(candidate)) return;
  } else if (!is_valid_ip6_addr(text)) {
    int colon = text.find(":");
    mHostName = text.substring(0, colon);
    candidate = mHostName;
    if (colon != Data::npos) setPort(text.substring(colon + 1, Data::npos).convertInt());
    if (!is_valid_ip_addr(candidate)) return;  // a name, resolved on demand
  }
  // Reached with a numeric address. Emptying the host name makes getHostName do a reverse lookup
  // when somebody asks for it.
  mIpName = candidate;
  mIpAddressSet = true;
  mHostName.erase();
}

void NetworkAddress::setPort(int port) {
  // The port is part of the cached socket address, so a change invalidates it; the numeric text
  // stays valid.
  if (port != mPort) mSockAddrSet = false;
  mPort = port;
}

// True only when this call set the address; false covers both "already set" and "failed", so
// callers look at the flag or the text instead.
bool NetworkAddress::initIpAddress() const {
  if (mIpAddressSet || mLookupFailed) return false;
  Data name = Unbracketed(mHostName);
  if (is_valid_ip6_addr(name) || is_valid_ip4_addr(name)) {
    mIpName = name;
    mIpAddressSet = true;
    return true;
  }
  char host[NI_MAXHOST];
  int stage;
  int rc = Resolve(name.c_str(), NetworkConfig::instance()->getAddrFamily(), 0, NI_NUMERICHOST, host, &stage);
  if (rc != 0) {
    ZLOG(zllError, stage == 1 ? "Failed to resolve %s, reason:%s" : "Failed to getnameinfo %s, reason:%s",
         name.c_str(), gai_strerror(rc));
    // A failure sticks until setHostName clears it, so that repeated sends to a bad name do not
    // each wait for the resolver.
    mLookupFailed = true;
    return false;
  }
  mIpName = host;
  mIpAddressSet = true;
  return true;
}

const Data& NetworkAddress::getIpName() const {
  if (!mIpAddressSet) initIpAddress();
  return mIpName;
}

// When the reverse lookup fails, getHostByAddress returns the numeric text, which is then kept as
// the host name, so the lookup is not repeated.
const Data& NetworkAddress::getHostName() const {
  if (mHostName.length() == 0) mHostName = getHostByAddress(mIpName);
  return mHostName;
}

// Text that is not numeric comes back unchanged. AI_NUMERICHOST keeps stage 1 to parsing, and
// NI_NAMEREQD turns a missing name into an error instead of the numeric text.
Data NetworkAddress::getHostByAddress(const Data& text) {
  Data literal = Unbracketed(text);
  bool v6 = is_valid_ip6_addr(literal);
  if (!v6 && !is_valid_ip4_addr(literal)) return text;
  char host[NI_MAXHOST];
  int stage;
  int rc = Resolve(literal.c_str(), v6 ? AF_INET6 : AF_INET, AI_NUMERICHOST, NI_NAMEREQD, host, &stage);
  if (rc != 0 && stage == 1) {
    ZLOG(zllError, "%s", gai_strerror(rc));
    return literal;
  }
  if (rc != 0) {
    ZLOG(zllWarning, "Failed to resolve address (%s) to a name:%s", literal.c_str(), gai_strerror(rc));
    return literal;
  }
  return Data(host);
}

// The first success fixes the cached result: later calls get it whatever hints they pass, until
// setHostName or a different port drops it.
bool NetworkAddress::getSockAddr(sockaddr_storage* storage, const addrinfo* hints) const {
  if (mSockAddrSet) {
    memcpy(storage, &mSockAddr, sizeof mSockAddr);
    return true;
  }
  char port[16];
  const char* service = nullptr;
  // -1 means no port, and the resolver then gets no service at all.
  if (mPort != -1) {
    snprintf(port, sizeof port, "%d", mPort);
    service = port;
  }
  if (!mIpAddressSet) initIpAddress();
  if (mIpName.length() == 0) {
    ZLOG(zllError, "Failed to get address info");
    return false;
  }
  addrinfo numeric = {};
  const char* host = mIpName.c_str();
  if (!hints) {
    numeric.ai_flags = AI_NUMERICHOST;
    numeric.ai_family = NetworkConfig::instance()->getAddrFamily();
    numeric.ai_socktype = SOCK_DGRAM;
    hints = &numeric;
  } else if (hints->ai_flags == AI_PASSIVE) {
    host = nullptr;  // the wildcard address
  }
  addrinfo* result = nullptr;
  int rc = getaddrinfo(host, service, hints, &result);
  if (rc != 0) {
    ZLOG(zllError, "%s", gai_strerror(rc));
    ZLOG(zllError, "IP Address: %s, port: %s\n", mIpName.c_str(), service ? service : "");
    return false;
  }
  // This path writes the address's own length into storage, while the cached path writes the full
  // structure; a caller that reads the tail must clear it first.
  size_t length = result->ai_addrlen < sizeof mSockAddr ? result->ai_addrlen : sizeof mSockAddr;
  memset(&mSockAddr, 0, sizeof mSockAddr);
  memcpy(&mSockAddr, result->ai_addr, length);
  memcpy(storage, result->ai_addr, length);
  freeaddrinfo(result);
  mSockAddrSet = true;
  return true;
}

// May do reverse and forward lookups for both operands, even when the ports differ, since the port
// is compared last.
bool NetworkAddress::operator==(const NetworkAddress& other) const {
  return getHostName() == other.getHostName() && getIpName() == other.getIpName() &&
         mPort == other.mPort;
}

void NetworkAddress::print(std::ostream& out) const {
  out << mHostName.c_str() << "(" << getIpName().c_str() << ")";
  if (mPort != 0) out << ":" << mPort;
}

bool NetworkAddress::is_valid_ip4_addr(const Data& text) {
  const char* s = text.c_str();
  // strtoul would skip a leading blank, so it is refused here, and again after each dot.
  if (text.length() == 0 || s[0] == '\t' || s[0] == ' ') {
    ZLOG(zllWarning, "Invalid v4 address");
    return false;
  }
  char* end;
  unsigned long v = strtoul(s, &end, 10);
  if (end == s || v < 1 || v > 255) return false;
  for (int field = 2; field <= 4; field++) {
    if (*end != '.' || end[1] == 0 || end[1] == '\t' || end[1] == ' ') {
      ZLOG(zllWarning, "Invalid v4 address");
      return false;
    }
    const char* p = end + 1;
    v = strtoul(p, &end, 10);
    if (end == p || v > 255 || (field == 4 && v < 1)) {
      ZLOG(zllWarning, "Invalid v4 address");
      return false;
    }
  }
  if (end != s + text.length()) {
    ZLOG(zllWarning, "Invalid v4 address");
    return false;
  }
  return true;
}

bool NetworkAddress::is_v6_string(const Data& text) {
  if (text.length() > 4) return false;
  for (int i = 0; i < text.length(); i++)
    if (!isxdigit((unsigned char)text.getChar(i))) return false;
  return true;
}

// Wants the text without brackets. Groups are hexadecimal with at most four digits, so a dotted
// IPv4 tail or a "%" zone is refused.
bool NetworkAddress::is_valid_ip6_addr(const Data& text) {
  if (text.find("[") != Data::npos) {
    ZLOG(zllWarning, "Invalid v6 address (found [)");
    return false;
  }
  const char* s = text.c_str();
  int colons = 0;
  for (int i = 0; i < text.length(); i++) colons += s[i] == ':';
  // A single colon is "name:port" or "a.b.c.d:port"; setHostName relies on this refusal to split
  // such text.
  if (colons == 1) return false;
  int pair = text.find("::");
  if (pair != Data::npos) {
    int n = text.length();
    if (s[n - 1] == ':' && s[n - 2] == ':') {
      ZLOG(zllWarning, "Invalid v6 address (invalid ::)");
      return false;
    }
    // Searching from pair + 1 also catches ":::", where the two pairs overlap.
    if (text.find("::", pair + 1) != Data::npos) {
      ZLOG(zllWarning, "Invalid v6 address");
      return false;
    }
  }
  char copy[255];
  text.getData(copy, sizeof copy);
  int groups = 0;
  char* save = nullptr;
  // Counting runs to nine so that an address with too many groups fails the test for eight.
  for (char* g = strtok_r(copy, ":", &save); g && groups < 9; g = strtok_r(nullptr, ":", &save)) {
    if (!is_v6_string(Data(g))) return false;
    groups++;
  }
  if (pair != Data::npos) {
    ZLOG(zllWarning, "Valid v6 address (contains ::)");
    return true;
  }
  if (groups == 8) {
    ZLOG(zllWarning, "Valid v6 address");
    return true;
  }
  ZLOG(zllWarning, "Invalid v6 address");
  return false;
}

bool NetworkAddress::is_valid_ip_addr(const Data& text) {
  return is_valid_ip4_addr(text) || is_valid_ip6_addr(text);
}

Data NetworkAddress::getLocalHostName() {
  pthread_mutex_lock(&gLocalHostLock);
  if (!gLocalHostKnown) {
    if (gethostname(gLocalHostName, sizeof gLocalHostName) == 0) {
      gLocalHostName[sizeof gLocalHostName - 1] = 0;
      gLocalHostKnown = true;
    } else {
      gLocalHostName[0] = 0;
      ZLOG(zllError, "Could not get hostname()");
    }
  }
  // Copied under the lock, because another thread's retry may rewrite the buffer.
  Data name(gLocalHostName);
  pthread_mutex_unlock(&gLocalHostLock);
  return name;
}

int NetworkAddress::getHostByName(const char* name, addrinfo** result, int) {
  addrinfo hints = {};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = NetworkConfig::instance()->getAddrFamily();
  hints.ai_socktype = SOCK_DGRAM;
  int rc = getaddrinfo(name, nullptr, &hints, result);
  if (rc != 0) {
    ZLOG(zllError, "%s", gai_strerror(rc));
    return 1;
  }
  return 0;
}

void NetworkAddress::freeAddrInfo(addrinfo* list) {
  if (list) freeaddrinfo(list);
}

uint32_t NetworkAddress::getIp4Address() {
  ZLOG(zllError, "****** UNSUPPORTED NetworkAddress::getIp4Address() called");
  return 0;
}

uint32_t NetworkAddress::hashIpPort(uint32_t word, int port) {
  return (word << 16) | ((uint32_t)port & 0xFF);
}

uint32_t NetworkAddress::hashIpPort() const {
  uint32_t word;
  memcpy(&word, &mSockAddr, sizeof word);
  return hashIpPort(word, mPort);
}

// The static initialiser runs the probe once even when threads race here. Its result is ignored:
// after a failure the constructor's IPv4 default stands.
NetworkConfig* NetworkConfig::instance() {
  static NetworkConfig* config = [] {
    NetworkConfig* c = new NetworkConfig();
    c->init();
    return c;
  }();
  return config;
}

int NetworkConfig::init() {
  char host[256];
  if (gethostname(host, sizeof host) != 0) {
    ZLOG(zllError, "Failed to get the host name");
    return -1;
  }
  host[sizeof host - 1] = 0;
  addrinfo hints = {};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &result);
  if (rc != 0) {
    // EAI_SYSTEM means the real reason is in errno.
    ZLOG(zllError, "getaddrinfo(), Failed to get the address info, reason:%s",
         rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
    return -1;
  }
  bool v4 = false, v6 = false;
  for (addrinfo* r = result; r; r = r->ai_next) {
    ZLOG(zllTrace, "Family:%d", r->ai_family);
    ZLOG(zllTrace, "Address Len:%d", (int)r->ai_addrlen);
    ZLOG(zllTrace, "Protocol:%d", r->ai_protocol);
    ZLOG(zllTrace, "Host Name:%s", r->ai_canonname ? r->ai_canonname : "");
    v4 = v4 || r->ai_family == AF_INET;
    v6 = v6 || r->ai_family == AF_INET6;
  }
  freeaddrinfo(result);
  mDualStack = v4 && v6;
  // IPv4 wins on a dual-stack host. With neither family found, mFamily keeps its default.
  if (v4) {
    mFamily = AF_INET;
    ZLOG(zllInfo, "%s", v6 ? "*** Dual-stack supports IPv4 and IPv6 ***" : "*** IPv4 support only ***");
  } else if (v6) {
    mFamily = AF_INET6;
    ZLOG(zllInfo, "*** IPv6 support only ***");
  }
  return 0;
}
