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

ZFarEnd ZFarEndUser(int descriptor, uid_t* uid) {
  sockaddr_in local, peer;
  socklen_t length = sizeof local;
  if (getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
    return ZFarEnd::kMissing;
  length = sizeof peer;
  if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET)
    return ZFarEnd::kMissing;

  const int nl = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return ZFarEnd::kMissing;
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
  query.request.idiag_states = 1u << TCP_ESTABLISHED;
  // The far socket: its local end is our peer address, its remote end
  // our local one.
  query.request.id.idiag_sport = peer.sin_port;
  query.request.id.idiag_dport = local.sin_port;
  query.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  query.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // The lookup by address may answer with a socket in another state (one
  // closing, or a listener on the port): only an established socket with
  // the same four addresses counts, and only one a process holds (a socket
  // nobody holds reports no user of its own).
  ZFarEnd found = ZFarEnd::kMissing;
  if (send(nl, &query, sizeof query, 0) == static_cast<ssize_t>(sizeof query)) {
    alignas(nlmsghdr) char answer[8192];
    ssize_t n;
    do n = recv(nl, answer, sizeof answer, 0);
    while (n < 0 && errno == EINTR);
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(answer); n > 0 && NLMSG_OK(h, static_cast<unsigned>(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) break;
      const inet_diag_msg* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_family != AF_INET || m->idiag_state != TCP_ESTABLISHED || m->id.idiag_sport != peer.sin_port ||
          m->id.idiag_dport != local.sin_port || m->id.idiag_src[0] != peer.sin_addr.s_addr ||
          m->id.idiag_dst[0] != local.sin_addr.s_addr)
        continue;
      if (m->idiag_inode == 0) {
        found = ZFarEnd::kUnowned;
        continue;
      }
      *uid = m->idiag_uid;
      found = ZFarEnd::kOwned;
      break;
    }
  }
  close(nl);
  return found;
}
