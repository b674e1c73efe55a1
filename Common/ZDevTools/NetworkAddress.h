// Host-and-port values: a host name or a numeric IPv4 or IPv6 address, with
// or without a port. Names resolve on demand; the numeric text and the
// socket address are cached. NetworkConfig decides once whether the
// gateway uses IPv4 or IPv6 sockets.
#pragma once

#include <netdb.h>
#include <stdint.h>
#include <sys/socket.h>

#include <ostream>

#include "Data.h"

class NetworkAddress {
 public:
  static constexpr int getHostLookupOK = 0;
  static constexpr int getHostLookupFailed = 1;

  // This machine's name, nothing resolved.
  explicit NetworkAddress(int port = -1);
  // setHostName(text); a port inside the text replaces the given one.
  NetworkAddress(const Data& text, int port = -1);
  // Copies take the other's ip name and socket address, resolving them in
  // the other first when needed.
  NetworkAddress(const NetworkAddress& other);
  NetworkAddress& operator=(const NetworkAddress& other);

  // "name", "name:port", "a.b.c.d[:port]", "v6", "[v6]" or "[v6]:port". A
  // numeric address is taken at once (the host name emptied); a name waits
  // for its first resolution.
  void setHostName(const Data& text);
  void setPort(int port);
  int getPort() const { return mPort; }
  // The numeric address, resolving the name first (empty when it fails).
  const Data& getIpName() const;
  // The host name, found by a reverse lookup when empty.
  const Data& getHostName() const;
  // Fills storage with the address and port; false when the host does not
  // resolve (storage untouched). Without hints a numeric lookup of the ip
  // name; hints whose flags are AI_PASSIVE alone give the wildcard address.
  bool getSockAddr(sockaddr_storage* storage, const addrinfo* hints = nullptr) const;
  // The socket address getSockAddr keeps from its first resolution (what
  // it copies out from then on), or NULL while it has none; never looks up.
  const sockaddr_storage* cachedSockAddr() const { return mSockAddrSet ? &mSockAddr : nullptr; }

  bool operator==(const NetworkAddress& other) const;
  bool operator!=(const NetworkAddress& other) const { return !(*this == other); }
  // host name "(" ip name ")" and ":" port unless the port is 0.
  void print(std::ostream& out) const;

  static bool is_valid_ip4_addr(const Data& text);
  static bool is_valid_ip6_addr(const Data& text);
  static bool is_valid_ip_addr(const Data& text);
  // At most four hexadecimal digits.
  static bool is_v6_string(const Data& text);

  static Data getLocalHostName();
  // Forward lookup (canonical name, configured family, datagram sockets):
  // 0 with *result for the caller (freeAddrInfo), 1 on failure.
  static int getHostByName(const char* name, addrinfo** result, int unused = 0);
  static void freeAddrInfo(addrinfo* list);
  static uint32_t getIp4Address();
  static uint32_t hashIpPort(uint32_t word, int port);
  uint32_t hashIpPort() const;

 private:
  bool initIpAddress() const;
  static Data getHostByAddress(const Data& text);
  void copyFrom(const NetworkAddress& other);

  // What a send reads first: the flags and the start of the socket
  // address share a cache line.
  int mPort;
  mutable bool mIpAddressSet;
  mutable bool mLookupFailed;
  mutable bool mSockAddrSet;
  mutable sockaddr_storage mSockAddr;
  mutable Data mHostName;
  mutable Data mIpName;
};

// The address family of every socket and lookup of the gateway: IPv4, or
// IPv6 on a host whose name has IPv6 addresses only.
class NetworkConfig {
 public:
  static NetworkConfig* instance();
  // Probes the host's name: 0, or -1 when it cannot be read or resolved.
  int init();
  int getAddrFamily() const { return mFamily; }
  bool isDualStack() const { return mDualStack; }

 private:
  NetworkConfig() : mFamily(AF_INET), mDualStack(false) {}
  int mFamily;
  bool mDualStack;
};
