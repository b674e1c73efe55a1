// The host RTP, RFC 2833 events and RTCP are accepted from: the session's
// remote host address, from any port; any sender while that address is
// unspecified (none given, 0.0.0.0 or ::). Receiving never changes where
// the session sends.
#pragma once

#include <sys/socket.h>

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
