// The host RTP, RFC 2833 events and RTCP are accepted from: the session's
// remote host address, from any port; any sender while that address is
// unspecified (none given, 0.0.0.0 or ::). Receiving never changes where
// the session sends.
#pragma once

#include <sys/socket.h>

class NetworkAddress;
class UdpStack;

class RtpRemoteHost {
 public:
  // Resolves host now (the audio path never waits on the resolver); a host
  // that does not resolve accepts no sender.
  void set(const char* host);
  bool accepts(const sockaddr_storage& sender) const;

 private:
  bool mAny = true;
  bool mResolved = false;
  int mFamily = 0;
  unsigned char mAddress[16] = {};
};

// The stack a sender sends to remote through: shared (its destination set
// to remote), or, without one, a send-only stack of its own (ownStack
// set). Remote is resolved now, not on the audio path.
UdpStack* senderStack(NetworkAddress& remote, UdpStack* shared, int firstPort, int lastPort,
                      bool* ownStack);
