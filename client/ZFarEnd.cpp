#include "ZFarEnd.h"

#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One exact look-up in the kernel's socket table: the socket of the four
// addresses given (a listener when the remote ones are zero). accept
// decides on each answer; the first it takes ends the walk.
template <typename Accept>
bool Lookup(const sockaddr_in& local, const sockaddr_in& remote, Accept accept) {
  const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query;
  memset(&query, 0, sizeof query);
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = AF_INET;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  query.request.id.idiag_sport = local.sin_port;
  query.request.id.idiag_dport = remote.sin_port;
  query.request.id.idiag_src[0] = local.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = remote.sin_addr.s_addr;
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  bool taken = false;
  if (send(nl, &query, sizeof query, 0) == static_cast<ssize_t>(sizeof query)) {
    alignas(nlmsghdr) char answer[8192];
    ssize_t n;
    do n = recv(nl, answer, sizeof answer, 0);
    while (n < 0 && errno == EINTR);
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(answer); !taken && n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      taken = accept(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
    }
  }
  close(nl);
  return taken;
}

// The descriptor's own and peer addresses; false unless both are IPv4.
bool Addresses(int descriptor, sockaddr_in* local, sockaddr_in* peer) {
  socklen_t length = sizeof *local;
  if (getsockname(descriptor, reinterpret_cast<sockaddr*>(local), &length) != 0 || local->sin_family != AF_INET)
    return false;
  length = sizeof *peer;
  return getpeername(descriptor, reinterpret_cast<sockaddr*>(peer), &length) == 0 && peer->sin_family == AF_INET;
}

}  // namespace

ZFarEnd ZFarEndUser(int descriptor, uid_t* uid) {
  sockaddr_in local, peer;
  if (!Addresses(descriptor, &local, &peer)) return ZFarEnd::kMissing;
  // The far socket: its local end is our peer address, its remote end
  // our local one. The look-up by address may answer with a socket in
  // another state (one closing, or a listener on the port): only an
  // established socket with the same four addresses counts, and only one
  // a process holds (a socket nobody holds reports no user of its own).
  ZFarEnd found = ZFarEnd::kMissing;
  Lookup(peer, local, [&](const inet_diag_msg& m) {
    if (m.idiag_family != AF_INET || m.idiag_state != TCP_ESTABLISHED || m.id.idiag_sport != peer.sin_port ||
        m.id.idiag_dport != local.sin_port || m.id.idiag_src[0] != peer.sin_addr.s_addr ||
        m.id.idiag_dst[0] != local.sin_addr.s_addr)
      return false;
    if (m.idiag_inode == 0) {
      found = ZFarEnd::kUnowned;
      return false;
    }
    *uid = m.idiag_uid;
    found = ZFarEnd::kOwned;
    return true;
  });
  return found;
}

bool ZListenerUser(int descriptor, uid_t* uid) {
  sockaddr_in local, peer;
  if (!Addresses(descriptor, &local, &peer)) return false;
  sockaddr_in none;
  memset(&none, 0, sizeof none);
  // The listener that takes connections to the peer's address and port
  // (bound to it, or to every address; IPv6 ones taking IPv4 too).
  return Lookup(peer, none, [&](const inet_diag_msg& m) {
    if (m.idiag_state != TCP_LISTEN || m.id.idiag_sport != peer.sin_port || m.idiag_inode == 0) return false;
    *uid = m.idiag_uid;
    return true;
  });
}
