// Accepted senders (see RtpRemoteHost.h).
#include "RtpRemoteHost.h"

#include <netinet/in.h>
#include <string.h>

#include "NetworkAddress.h"
#include "UdpStack.h"
#include "zLog.h"

namespace {

// The address of a socket address as IPv4 (v4-mapped IPv6 included) or
// IPv6 bytes; false for other families.
bool AddressOf(const sockaddr_storage& a, int* family, unsigned char bytes[16]) {
  if (a.ss_family == AF_INET) {
    *family = AF_INET;
    memcpy(bytes, &((const sockaddr_in*)&a)->sin_addr, 4);
    return true;
  }
  if (a.ss_family == AF_INET6) {
    const in6_addr& v6 = ((const sockaddr_in6*)&a)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
      *family = AF_INET;
      // The last four bytes of a mapped address are the IPv4 address. Reducing it lets a sender
      // seen through an IPv6 socket match a remote host given as IPv4.
      memcpy(bytes, v6.s6_addr + 12, 4);
    } else {
      *family = AF_INET6;
      memcpy(bytes, v6.s6_addr, 16);
    }
    return true;
  }
  return false;
}

bool IsUnspecified(int family, const unsigned char* bytes) {
  static const unsigned char zero[16] = {};
  return memcmp(bytes, zero, family == AF_INET ? 4 : 16) == 0;
}

}  // namespace

void RtpRemoteHost::set(const char* host) {
  // A null or empty host returns with this setting, which accepts any sender.
  mAny = true;
  mResolved = false;
  if (!host || !*host) return;
  sockaddr_storage a;
  memset(&a, 0, sizeof a);
  if (!NetworkAddress(Data(host), 0).getSockAddr(&a) || !AddressOf(a, &mFamily, mAddress)) {
    ZLOG(zllError, "Remote host %s does not resolve: no RTP is accepted", host);
    // Without this a failed lookup would leave the receiver open to any sender.
    mAny = false;
    return;
  }
  mAny = IsUnspecified(mFamily, mAddress);
  mResolved = true;
}

bool RtpRemoteHost::accepts(const sockaddr_storage& sender) const {
  if (mAny) return true;
  if (!mResolved) return false;
  int family;
  unsigned char bytes[16];
  // The families must match before the bytes are compared, since the family decides whether 4 or
  // 16 of them are filled in. The port takes no part.
  return AddressOf(sender, &family, bytes) && family == mFamily &&
         memcmp(bytes, mAddress, family == AF_INET ? 4 : 16) == 0;
}

UdpStack* senderStack(NetworkAddress& remote, UdpStack* shared, int firstPort, int lastPort,
                      bool* ownStack) {
  sockaddr_storage resolved;
  remote.getSockAddr(&resolved);
  *ownStack = !shared;
  // The caller has to delete this stack, which ownStack tells it; a shared one stays with its
  // owner.
  if (!shared) return new UdpStack(&remote, firstPort, lastPort, sendonly);
  shared->setDestination(&remote);
  return shared;
}
