// UDP socket of the media path (see UdpStack.h).
#include "UdpStack.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "ZLogger.h"
#include "zLog.h"

namespace {

// Runs one UDP socket whose mode decides which calls work. The constructor opens the socket, then
// binds it through doServer, stores a peer through doClient, or both. transmit needs connectPorts
// first, while transmitTo carries an address with the packet. The receive calls differ in how they
// report the sender and whether they wait. Sends and receives update shared counters without a
// lock, and the destructor logs the error counts that are not zero.
const int kExpeditedForwarding = 184;  // type-of-service byte of DSCP 46
const int kReceiveBuffer = 245760;

// Traffic counters run for the life of a stream: they wrap.
void Add(int& counter, int n) { counter = (int)((unsigned)counter + (unsigned)n); }

// Anything but IPv6, a zeroed address included, gets the IPv4 length; getnameinfo then refuses the
// zero family.
socklen_t AddressLength(const sockaddr_storage& a) {
  return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// Looked up once: the protocols database is a file read on every lookup.
bool KnowsIcmp() {
  static const bool known = [] {
    protoent entry, *found = nullptr;
    char buffer[1024];
    // found stays null when the database has no such entry, even though the call itself returns 0.
    return getprotobyname_r("icmp", &entry, buffer, sizeof buffer, &found) == 0 && found;
  }();
  return known;
}

// Numeric port of an address; 0 when it cannot be converted.
int PortOf(const sockaddr_storage& a) {
  char port[NI_MAXSERV];
  if (getnameinfo((const sockaddr*)&a, AddressLength(a), nullptr, 0, port, sizeof port,
                  NI_NUMERICSERV) != 0) {
    perror("getnameinfo");
    return 0;
  }
  return atoi(port);
}

// A trace file of its own in the log folder, never one that exists.
FILE* OpenTrace(const char* kind) {
  static std::atomic<int> serial{0};
  std::string dir;
  ZLogger::GetLogDirectory(dir);
  char name[64];
  // Process id and serial keep names apart between processes and between stacks of one process.
  snprintf(name, sizeof name, "udp-%d-%d.%s", (int)getpid(), ++serial, kind);
  // The name is appended directly, so the log directory has to end in a slash.
  std::string path = dir + name;
  // O_EXCL refuses an existing file or link instead of overwriting it, and 0600 keeps the recorded
  // media to its owner.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!f) {
    ZLOG(zllError, "Cannot open the trace file %s, reason:%s", path.c_str(), strerror(errno));
    // When fdopen fails the descriptor still belongs to this function; after success fclose closes
    // it.
    if (fd >= 0) close(fd);
  }
  return f;
}

}  // namespace

UdpStack::UdpStack(const NetworkAddress* destination, int firstPort, int lastPort, UdpMode mode,
                   bool trace, bool reuseAddress)
    : mMode(mode), mTrace(trace) {
  // Family 0 in both addresses marks them as not set yet; getRxPort and getTxPort then return 0.
  memset(&mSocket, 0, sizeof mSocket);
  mSocket.fd = createSocket();
  if (mSocket.fd < 0) {
    std::string text = std::string("UdpStack::::UdpStack error during socket creation:") +
                       "Reason " + strerror(errno);
    ZLOG(zllError, "%s", text.c_str());
    throw UdpStackException(text);
  }
  // Has to happen before doServer binds, or it would have no effect on that bind.
  if (reuseAddress) {
    int on = 1;
    if (setsockopt(mSocket.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
      fprintf(stderr, "setsockopt error SO_REUSEADDR :%s", strerror(errno));
  }
  try {
    switch (mode) {
      case inactive:
        ZLOG(zllError, "desHost is saved for future use.");
        if (destination) doClient(destination);
        break;
      case sendonly:
        if (destination) doClient(destination);
        break;
      case recvonly:
        // With a destination, no port is bound here; setLocal can bind one later.
        if (destination) {
          ZLOG(zllError, "recvonly Udp stack, desHost is saved for future use.");
          doClient(destination);
        } else {
          doServer(firstPort, lastPort);
        }
        break;
      case sendrecv:
        // If no port in the range is free, doServer leaves the descriptor at -1 without throwing,
        // and the destination is stored all the same.
        doServer(firstPort, lastPort);
        if (destination) doClient(destination);
        break;
      default:
        ZLOG(zllError, "undefined mode for udp stack");
        break;
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the socket must be
    // closed here.
    if (mSocket.fd >= 0) close(mSocket.fd);
    throw;
  }
  if (mTrace) openTraces();
}

UdpStack::~UdpStack() {
  const struct {
    const char* name;
    int value;
  } errors[] = {
      {"udp rx: mRxError", mRxError},
      {"udp rx: mRxFromError", mRxFromError},
      {"udp tx: mTxConnRefusedError", mTxConnRefusedError},
      {"udp tx: mTxHostDownError", mTxHostDownError},
      {"udp tx: mTxHostUnreachError", mTxHostUnreachError},
      {"udp tx: mTxUnknownError", mTxUnknownError},
      {"udp tx: mTxCountError", mTxCountError},
      {"udp tx: mTxToConnRefusedError", mTxToConnRefusedError},
      {"udp tx: mTxToHostDownError", mTxToHostDownError},
      {"udp tx: mTxToHostUnreachError", mTxToHostUnreachError},
      {"udp tx: mTxToUnknownError", mTxToUnknownError},
  };
  for (const auto& e : errors)
    if (e.value) ZLOG(zllError, "%s= %d", e.name, e.value);
  if (mReceiveTrace) fclose(mReceiveTrace);
  if (mSendTrace) fclose(mSendTrace);
  if (mSocket.fd >= 0) close(mSocket.fd);
}

// A datagram socket of the configured family marked for expedited
// forwarding, with the media receive buffer; -1 when it cannot be opened.
int UdpStack::createSocket() {
  // The same family NetworkAddress resolves names with, so that its addresses fit this socket.
  int family = NetworkConfig::instance()->getAddrFamily();
  int fd = socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (fd < 0) return -1;
  int level = family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
  int option = family == AF_INET6 ? IPV6_TCLASS : IP_TOS;
  int tos = kExpeditedForwarding;
  socklen_t length = sizeof tos;
  // A byte the kernel took reads back as it was set (it has no ECN bits to
  // adjust): only a refused one is read back to report it.
  if (setsockopt(fd, level, option, &tos, sizeof tos) != 0) {
    ZLOG(zllInfo, "Imposs\355vel habilitar campo DSCP");
    // Cleared first, so that the check below sees what the kernel reports and not the value just
    // tried.
    tos = 0;
    if (getsockopt(fd, level, option, &tos, &length) != 0 || tos != kExpeditedForwarding)
      ZLOG(zllInfo, "Campo DSCP est\341 incorreto");
  }
  // The socket is still returned, but keeps the system's default receive buffer.
  if (!KnowsIcmp()) {
    fprintf(stderr, "Cannot get icmp protocol\n");
    return fd;
  }
  int size = kReceiveBuffer;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0)
    fprintf(stderr, "setsockopt error SO_RCVBUF :%s\n", strerror(errno));
  // getsockopt reads and overwrites the length, so it is set again before each call. Linux reports
  // twice the size it granted, so size may come back as 491520.
  length = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0)
    fprintf(stderr, "getsockopt error SO_RCVBUF :%s\n", strerror(errno));
  ZLOG(zllTrace, "SO_RCVBUF = %d, rcvbuflen  =%d", size, (int)length);
  length = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0)
    fprintf(stderr, "getsockopt error SO_SNDBUF :%s\n", strerror(errno));
  ZLOG(zllTrace, "SO_SNDBUF = %d, sndbuflen = %d", size, (int)length);
  return fd;
}

// Binds the first free port of the range on the wildcard address. -1 and -1 mean 1024 to 65534; a
// last port of -1 means the first port alone. It needs a fresh socket, since a bound one cannot be
// bound again.
void UdpStack::doServer(int firstPort, int lastPort) {
  if (firstPort == -1 && lastPort == -1) {
    firstPort = 1024;
    lastPort = 0xFFFE;
  } else if (lastPort == -1) {
    lastPort = firstPort;
  }
  if (lastPort > 65535) lastPort = 65535;
  mLocalName = "-receiver-:[" + std::to_string(firstPort) + "-" + std::to_string(lastPort) + "]";
  memset(&mSocket.local, 0, sizeof mSocket.local);
  int family = NetworkConfig::instance()->getAddrFamily();
  addrinfo hints = {};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  bool bindError = false;
  for (int port = firstPort; port <= lastPort; port++) {
    std::string service = std::to_string(port);
    addrinfo* result = nullptr;
    // A null host with AI_PASSIVE gives the wildcard address.
    int rc = getaddrinfo(nullptr, service.c_str(), &hints, &result);
    if (rc != 0) {
      fprintf(stderr, "getaddrinfo: %s\n", gai_strerror(rc));
      continue;
    }
    if (bind(mSocket.fd, result->ai_addr, result->ai_addrlen) == 0) {
      // getRxPort reads this copy. It is the address asked for, not one read back from the kernel.
      memcpy(&mSocket.local, result->ai_addr, result->ai_addrlen);
      freeaddrinfo(result);
      if (family == AF_INET6) {
        ZLOG(zllTrace, "(IPv6) Udp bound to fd = %d, port = %d", mSocket.fd, port);
        // Makes the kernel attach the packet's destination address, which recvfrom_flags extracts
        // for receiveFrom.
        int on = 1;
        if (setsockopt(mSocket.fd, IPPROTO_IPV6, IPV6_2292PKTINFO, &on, sizeof on) != 0)
          ZLOG(zllError, "Failed to ask for the packet information, reason:%s", strerror(errno));
      } else {
        ZLOG(zllTrace, "(IPv4) Udp bound to fd = %d, port = %d", mSocket.fd, port);
      }
      mLocalName = "-receiver-:" + std::to_string(firstPort);
      return;
    }
    // Saved at once, because freeaddrinfo may change errno.
    int error = errno;
    freeaddrinfo(result);
    // A busy port is normal while scanning. Other errors are remembered, but the scan goes on, and
    // a later port that binds still makes the call succeed.
    if (error == EADDRINUSE) {
      ZLOG(zllError, "Port %s is in use ...", service.c_str());
    } else {
      ZLOG(zllError, "UdpStack<%s>::UdpStack error during socket bind: %s", mLocalName.c_str(),
           strerror(error));
      bindError = true;
    }
  }
  // No port was bound. A real bind error throws and leaves the descriptor open for the owner to
  // close; a range that was merely busy closes it and leaves -1.
  if (bindError) throw UdpStackException("fecked");
  close(mSocket.fd);
  mSocket.fd = -1;
}

// Moves the stack to other ports by replacing the socket. Address reuse, a connection and group
// memberships belong to the old socket and do not carry over.
void UdpStack::setLocal(int firstPort, int lastPort) {
  if (mMode == inactive || mMode == sendonly) {
    ZLOG(zllError, "The UdpStack is sendonly or inactive.");
    return;
  }
  int fd = createSocket();
  // Saved before close and logging can change it; it has meaning only when fd is negative.
  int error = errno;
  if (mSocket.fd >= 0 && close(mSocket.fd) != 0) ZLOG(zllError, "close socketFd error!");
  mSocket.fd = fd;
  if (fd < 0) {
    memset(&mSocket.local, 0, sizeof mSocket.local);
    std::string text = std::string("UdpStack<>::UdpStack error during socket creation: ") + strerror(error);
    ZLOG(zllError, "%s", text.c_str());
    throw UdpStackException(text);
  }
  doServer(firstPort, lastPort);
}

// Stores the address and does not connect. When the host does not resolve, the previous
// destination stays.
bool UdpStack::doClient(const NetworkAddress* destination) {
  return destination->getSockAddr(&mSocket.destination);
}

// A socket already connected keeps its old peer for transmit until connectPorts is called again.
void UdpStack::setDestination(const NetworkAddress* destination) {
  if (mMode != sendonly && mMode != sendrecv) {
    ZLOG(zllError, "The UdpStack is recvonly or inactive.");
    return;
  }
  if (destination) doClient(destination);
}

// The port is set before the host, so a port inside the host text wins. A null host leaves the
// default address, this machine's name without a port.
void UdpStack::setDestination(const char* host, int port) {
  NetworkAddress address;
  if (host) {
    address.setPort(port);
    address.setHostName(host);
  }
  setDestination(&address);
}

void UdpStack::countSendError(int error, int& refused, int& down, int& unreach, int& unknown) {
  switch (error) {
    // For UDP this usually reports an ICMP answer to an earlier packet, not a fault of the one
    // being sent.
    case ECONNREFUSED: refused++; break;
    case EHOSTDOWN: down++; break;
    case EHOSTUNREACH: unreach++; break;
    default: unknown++; break;
  }
}

// Returns 0 when sent, 1 for a refused port, 2 for a host that is down, 3 for other failures, an
// unresolved destination or a negative length, and 4 when the mode forbids sending.
int UdpStack::transmitTo(const char* buffer, int length, const NetworkAddress* destination) {
  if (mMode == inactive || mMode == recvonly) {
    ZLOG(zllError, "The stack is not capable to transmit. ");
    return 4;
  }
  // A destination resolved before lends its address (no copy a packet).
  const sockaddr_storage* to = destination ? destination->cachedSockAddr() : nullptr;
  sockaddr_storage resolved;
  if (!to) {
    memset(&resolved, 0, sizeof resolved);
    // The first packet to an address resolves it here, which may block; success fills its cache,
    // so the next packet takes the short way above.
    if (!destination || !destination->getSockAddr(&resolved)) {
      mTxToHostUnreachError++;
      return 3;
    }
    to = &resolved;
  }
  if (length < 0) {
    mTxToUnknownError++;
    return 3;
  }
  ssize_t sent = sendto(mSocket.fd, buffer, (size_t)length, 0, (const sockaddr*)to, AddressLength(*to));
  if (sent < 0) {
    // Kept in a variable because the return value below needs it after the counting.
    int error = errno;
    countSendError(error, mTxToConnRefusedError, mTxToHostDownError, mTxToHostUnreachError,
                   mTxToUnknownError);
    return error == ECONNREFUSED ? 1 : error == EHOSTDOWN ? 2 : 3;
  }
  if (sent == length) {
    Add(mBytesTransmitted, (int)sent);
    Add(mPacketsTransmitted, 1);
  }
  if (mTrace && sent > 0) traceSent(buffer, (int)sent);
  return 0;
}

// Sends to the peer set by connectPorts. Without a connection the kernel refuses the packet, which
// shows up in mTxUnknownError and not in a return value.
void UdpStack::transmit(const char* buffer, int length) {
  if (mMode == inactive || mMode == recvonly) {
    ZLOG(zllError, "The stack is not capable to transmit. ");
    return;
  }
  if (length < 0) {
    mTxUnknownError++;
    return;
  }
  ssize_t sent = send(mSocket.fd, buffer, (size_t)length, 0);
  if (sent < 0) {
    countSendError(errno, mTxConnRefusedError, mTxHostDownError, mTxHostUnreachError, mTxUnknownError);
    return;
  }
  if (sent != length) {
    mTxCountError++;
    return;
  }
  Add(mBytesTransmitted, (int)sent);
  Add(mPacketsTransmitted, 1);
  if (mTrace && sent > 0) traceSent(buffer, (int)sent);
}

int UdpStack::receive(char* buffer, int size) {
  if (mMode == inactive || mMode == sendonly) {
    ZLOG(zllError, "The stack is not in a state capable of receiving.");
    return -1;
  }
  ssize_t n = recv(mSocket.fd, buffer, size > 0 ? (size_t)size : 0, 0);
  // On a non-blocking socket an empty queue also ends here and counts as an error.
  if (n < 0) {
    mRxError++;
  } else if (n == 0) {
    // For UDP, 0 is an empty datagram and not a closed connection; it is left out of the packet
    // count.
    ZLOG(zllTrace, "did not receive any data");
  } else {
    Add(mBytesReceived, (int)n);
    Add(mPacketsReceived, 1);
  }
  return (int)n;
}

// flags and sourceLength work both ways: receive flags and room for the address go in, message
// flags and the real address length come out.
int UdpStack::recvfrom_flags(int fd, char* buffer, int size, int* flags, sockaddr* source,
                             socklen_t* sourceLength, in6_pktinfo* info) {
  iovec io = {buffer, size > 0 ? (size_t)size : 0};
  // Aligned because the kernel's control headers are read in place. An in6_pktinfo takes 20 bytes
  // plus its header, so it fits.
  alignas(cmsghdr) char control[60];
  msghdr message = {};
  message.msg_name = source;
  message.msg_namelen = *sourceLength;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Zeros are the unspecified address, which receiveFrom takes to mean that no packet information
  // arrived.
  if (info) memset(info, 0, sizeof *info);
  ssize_t n = recvmsg(fd, &message, *flags);
  if (n < 0) return -1;
  *sourceLength = message.msg_namelen;
  *flags = message.msg_flags;
  // Control data cut short is not walked; the datagram itself is still returned.
  if ((message.msg_flags & MSG_CTRUNC) || message.msg_controllen < 12) return (int)n;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    // The length is checked too, so that the copy below stays inside the control message.
    if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_2292PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
      if (info) memcpy(info, CMSG_DATA(c), sizeof *info);
    } else {
      ZLOG(zllTrace, "unknown ancillary data, len = %d, level = %d, type = %d", (int)c->cmsg_len,
           c->cmsg_level, c->cmsg_type);
    }
  }
  return (int)n;
}

// Receives one datagram and updates sender to its source. The sender object is meant to be reused
// between calls, because an unchanged source then skips the text conversion.
int UdpStack::receiveFrom(char* buffer, int size, NetworkAddress* sender) {
  if (mMode == inactive || mMode == sendonly) {
    ZLOG(zllError, "The stack is not capable to receive. ");
    return -1;
  }
  bool v6 = NetworkConfig::instance()->getAddrFamily() == AF_INET6;
  sockaddr_storage source;
  memset(&source, 0, sizeof source);
  socklen_t sourceLength = sizeof source;
  in6_pktinfo info;
  int n;
  // Plain recvfrom gives no control data, and the IPv6 path needs the packet's destination
  // address.
  if (v6) {
    int flags = 0;
    n = recvfrom_flags(mSocket.fd, buffer, size, &flags, (sockaddr*)&source, &sourceLength, &info);
  } else {
    n = (int)recvfrom(mSocket.fd, buffer, size > 0 ? (size_t)size : 0, 0, (sockaddr*)&source,
                      &sourceLength);
  }
  if (n < 0) {
    mRxFromError++;
    return n;
  }
  if (n == 0) return 0;
  if (sender) {
    sockaddr_storage current;
    memset(&current, 0, sizeof current);
    // Both structures were zeroed, so bytes the address does not use compare equal. An unresolved
    // sender may cause a lookup here.
    bool same = sender->getSockAddr(&current) && memcmp(&source, &current, sourceLength) == 0;
    if (!same) {
      char host[NI_MAXHOST], port[NI_MAXSERV];
      if (getnameinfo((sockaddr*)&source, sourceLength, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        ZLOG(zllError, "Failed to get the host name");
      } else {
        std::string ip = host;
        // For a loopback source, the address the packet was sent to is reported as the sender's,
        // provided the kernel supplied it.
        if (v6 && source.ss_family == AF_INET6 &&
            IN6_IS_ADDR_LOOPBACK(&((sockaddr_in6*)&source)->sin6_addr) &&
            !IN6_IS_ADDR_UNSPECIFIED(&info.ipi6_addr)) {
          char destination[INET6_ADDRSTRLEN];
          if (inet_ntop(AF_INET6, &info.ipi6_addr, destination, sizeof destination)) ip = destination;
        }
        // Within brackets setHostName takes the address as it is. Bare "fe80::1%eth0" would fail
        // its IPv6 check and be cut at the first colon.
        std::string text = v6 ? "[" + ip + "]" : ip;
        ZLOG(zllTrace, "***Received from:%s:%s", text.c_str(), port);
        sender->setPort(atoi(port));
        // setHostName drops the numeric text and the lookup state, so it is skipped when just the
        // port changed; setPort has already dropped the old socket address.
        if (sender->getIpName() != ip.c_str()) sender->setHostName(Data(text));
      }
    }
  }
  Add(mBytesReceived, n);
  Add(mPacketsReceived, 1);
  if (mTrace) traceReceived(buffer, n);
  return n;
}

// Returns the datagram's full length, which may exceed size: 1500 bytes into a buffer of 1000
// return 1500, while 1000 are stored, counted and traced.
int UdpStack::receiveDatagram(char* buffer, int size, sockaddr_storage* source) {
  socklen_t sourceLength = sizeof *source;
  if (size < 0) size = 0;
  ssize_t n = recvfrom(mSocket.fd, buffer, (size_t)size, MSG_TRUNC, (sockaddr*)source, &sourceLength);
  if (n < 0) {
    mRxFromError++;
    return -1;
  }
  int kept = n > size ? size : (int)n;
  Add(mBytesReceived, kept);
  Add(mPacketsReceived, 1);
  if (mTrace && kept > 0) traceReceived(buffer, kept);
  return (int)n;
}

// Takes what is queued, up to 16 datagrams a call, without waiting: 0 when nothing is there, -1 on
// error. A caller offering more buffers has to call again for the rest.
int UdpStack::receiveDatagrams(char* const* buffers, const int* sizes, int* lengths, sockaddr_storage* sources,
                               int count) {
  const int kMax = 16;
  if (count > kMax) count = kMax;
  if (count <= 0) return 0;
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  memset(msgs, 0, sizeof(mmsghdr) * (size_t)count);
  for (int i = 0; i < count; i++) {
    iov[i].iov_base = buffers[i];
    iov[i].iov_len = (size_t)(sizes[i] < 0 ? 0 : sizes[i]);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    // The kernel writes the sender straight into the caller's array, and namelen tells it how much
    // room there is.
    msgs[i].msg_hdr.msg_name = &sources[i];
    msgs[i].msg_hdr.msg_namelen = sizeof sources[i];
  }
  int n;
  do {
    n = recvmmsg(mSocket.fd, msgs, (unsigned)count, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    mRxFromError++;
    return -1;
  }
  for (int i = 0; i < n; i++) {
    // MSG_TRUNC makes this the real length, so a value above sizes[i] tells the caller that the
    // datagram was cut.
    lengths[i] = (int)msgs[i].msg_len;
    int kept = lengths[i] > sizes[i] ? sizes[i] : lengths[i];
    Add(mBytesReceived, kept);
    Add(mPacketsReceived, 1);
    if (mTrace && kept > 0) traceReceived(buffers[i], kept);
  }
  return n;
}

// Returns 0 both on timeout and for an empty datagram. The socket's blocking mode is changed for
// the duration, so no other thread should be receiving on it meanwhile.
int UdpStack::receiveTimeout(char* buffer, int size, NetworkAddress* sender, int seconds,
                             int microseconds) {
  bool wasBlocking = mBlocking;
  // poll can report a datagram that the kernel then drops for a bad checksum; a blocking receive
  // would hang past the timeout.
  if (wasBlocking && setModeBlocking(false) != 0) return -1;
  // Rounded up so that a short wait does not become none: 1500 microseconds give (1500 + 999) /
  // 1000 = 2 ms.
  long long ms = (long long)seconds * 1000 + ((long long)microseconds + 999) / 1000;
  // A negative timeout would make poll wait without end.
  if (ms < 0) ms = 0;
  if (ms > INT_MAX) ms = INT_MAX;
  pollfd p = {mSocket.fd, POLLIN, 0};
  int ready = poll(&p, 1, (int)ms);
  int result = ready < 0 ? -1 : ready == 0 ? 0 : receiveFrom(buffer, size, sender);
  // If the mode cannot be restored the result is -1, even when a datagram was already read into
  // buffer.
  if (wasBlocking && setModeBlocking(true) != 0) return -1;
  return result;
}

int UdpStack::setModeBlocking(bool blocking) {
  if (blocking == mBlocking) return 0;
  mBlocking = blocking;
  // The flags are read first so that O_NONBLOCK changes and the others stay.
  int flags = fcntl(mSocket.fd, F_GETFL);
  if (flags < 0) {
    ZLOG(zllError, "Failed to get block flag, reason:%s", strerror(errno));
    return -1;
  }
  if (blocking) {
    if (fcntl(mSocket.fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
      ZLOG(zllError, "Failed to make socket blocking, reason:%s", strerror(errno));
      return -1;
    }
  } else if (fcntl(mSocket.fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    ZLOG(zllError, "Failed to make socket non-block, reason:%s", strerror(errno));
    return -1;
  }
  return 0;
}

void UdpStack::addToFdSet(fd_set* set) const {
  // FD_SET beyond FD_SETSIZE would write outside the set. Such a descriptor is left out, and
  // checkIfSet reports it as not ready.
  if (mSocket.fd < 0 || mSocket.fd >= FD_SETSIZE) {
    ZLOG(zllError, "Descriptor %d cannot be held in a select set (FD_SETSIZE %d)", mSocket.fd,
         FD_SETSIZE);
    return;
  }
  FD_SET(mSocket.fd, set);
}

bool UdpStack::checkIfSet(fd_set* set) const {
  if (mSocket.fd < 0 || mSocket.fd >= FD_SETSIZE) {
    ZLOG(zllError, "Descriptor %d cannot be held in a select set (FD_SETSIZE %d)", mSocket.fd,
         FD_SETSIZE);
    return false;
  }
  return FD_ISSET(mSocket.fd, set);
}

int UdpStack::getRxPort() const { return PortOf(mSocket.local); }

int UdpStack::getTxPort() const { return PortOf(mSocket.destination); }

// The caller owns the returned object. The text is numeric, so no name lookup happens; an address
// that cannot be converted gives an empty host and port -1.
NetworkAddress* UdpStack::getDestinationHost() const {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo((const sockaddr*)&mSocket.destination, AddressLength(mSocket.destination), host,
                  sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return new NetworkAddress(Data(""), -1);
  return new NetworkAddress(Data(host), atoi(port));
}

// Needs a stored destination. Once connected, transmit can send, and the kernel delivers only
// datagrams that come from that peer.
void UdpStack::connectPorts() {
  if (mMode == inactive || mMode == recvonly) {
    ZLOG(zllError, "The UdpStack is recvonly or inactive.");
    return;
  }
  if (connect(mSocket.fd, (const sockaddr*)&mSocket.destination, sizeof mSocket.destination) != 0) {
    std::string text = connectError();
    ZLOG(zllError, "%s", text.c_str());
    throw UdpStackException(text);
  }
}

// Reads errno, so it has to be called right after the failed connect.
std::string UdpStack::connectError() const {
  return "UdpStack<" + mLocalName + " " + mRemoteName + ">::UdpStack error during socket connect: " +
         strerror(errno);
}

void UdpStack::disconnectPorts() {
  if (mMode == inactive || mMode == recvonly) return;
  sockaddr_storage zero;
  memset(&zero, 0, sizeof zero);
  zero.ss_family = (sa_family_t)NetworkConfig::instance()->getAddrFamily();
  sockaddr_storage unspecified;
  memset(&unspecified, 0, sizeof unspecified);
  unspecified.ss_family = AF_UNSPEC;
  // AF_UNSPEC is what dissolves the connection, so it comes last. Failures are logged without
  // throwing.
  for (const sockaddr_storage* a : {&zero, &unspecified}) {
    if (connect(mSocket.fd, (const sockaddr*)a, sizeof *a) != 0) ZLOG(zllError, "%s", connectError().c_str());
  }
}

void UdpStack::joinMulticastGroup(const NetworkAddress& group, const NetworkAddress* interface,
                                  int index) {
  // getIpName returns a reference to the object's own text, so the pointer stays good while the
  // interface address is unchanged.
  const char* interfaceName = interface ? interface->getIpName().c_str() : "";
  if (NetworkConfig::instance()->getAddrFamily() == AF_INET6) {
    const char* v6Group = "ff13::1";
    ipv6_mreq request = {};
    if (inet_pton(AF_INET6, v6Group, &request.ipv6mr_multiaddr) != 1) {
      ZLOG(zllError, "Failed to get the address for multicast group %s", v6Group);
      return;
    }
    // Index 0 lets the kernel choose the interface, and negative values are mapped to it.
    request.ipv6mr_interface = (unsigned)(index < 0 ? 0 : index);
    ZLOG(zllInfo, "Interface (%s) index (%d) joining multicast group (%s)", interfaceName, index, v6Group);
    if (setsockopt(mSocket.fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, &request, sizeof request) != 0)
      ZLOG(zllError, "Failed to join multicast group on interface %s, reason:%s", interfaceName,
           strerror(errno));
    else
      ZLOG(zllInfo, "Joined multi-cast group");
    return;
  }
  ip_mreqn request = {};
  sockaddr_storage a;
  memset(&a, 0, sizeof a);
  if (group.getSockAddr(&a)) request.imr_multiaddr = ((sockaddr_in*)&a)->sin_addr;
  memset(&a, 0, sizeof a);
  // Without an interface the address stays zero. On Linux a nonzero index takes precedence over
  // the address.
  if (interface && interface->getSockAddr(&a)) request.imr_address = ((sockaddr_in*)&a)->sin_addr;
  request.imr_ifindex = index;
  ZLOG(zllInfo, "Interface (%s) index (%d) joining multicast group (%s)", interfaceName, index,
       group.getIpName().c_str());
  if (setsockopt(mSocket.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0)
    ZLOG(zllError, "Failed to join multicast group on interface %s, reason:%s", interfaceName,
         strerror(errno));
  else
    ZLOG(zllInfo, "Joined multi-cast group");
}

void UdpStack::leaveMulticastGroup(const NetworkAddress&, const NetworkAddress*, int index) {
  ip_mreqn request = {};
  request.imr_multiaddr.s_addr = NetworkAddress::getIp4Address();
  request.imr_address.s_addr = NetworkAddress::getIp4Address();
  request.imr_ifindex = index;
  setsockopt(mSocket.fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
}

void UdpStack::openTraces() {
  mReceiveTrace = OpenTrace("rcv");
  if (mReceiveTrace) fprintf(mReceiveTrace, "UdpRcv\nlocalPort: %d\n", getTxPort());
  mSendTrace = OpenTrace("snd");
  if (mSendTrace) fputs("UdpSnd\n", mSendTrace);
  mReceiveTraceCount = mSendTraceCount = 0;
}

void UdpStack::traceSent(const char* buffer, int length) {
  // Null when the file could not be opened: that direction then goes untraced while traffic
  // continues.
  if (!mSendTrace) return;
  // Records are numbered from 1. The payload is raw bytes that may contain the separator text, so
  // a reader should go by the length written here.
  fprintf(mSendTrace, "%d %d %s\n", ++mSendTraceCount, length, mRemoteName.c_str());
  fwrite(buffer, 1, (size_t)length, mSendTrace);
  fputs("\n****\n", mSendTrace);
}

void UdpStack::traceReceived(const char* buffer, int length) {
  if (!mReceiveTrace) return;
  fprintf(mReceiveTrace, "%d %d\n", ++mReceiveTraceCount, length);
  fwrite(buffer, 1, (size_t)length, mReceiveTrace);
  fputs("\n****\n", mReceiveTrace);
}
