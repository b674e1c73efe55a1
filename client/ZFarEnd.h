// Who holds the other end of a TCP connection on this machine, and who
// listens on the port it reached, as the kernel's socket table
// (NETLINK_SOCK_DIAG) gives it. The daemon asks it of its clients'
// connections, the client of its connections to the daemon.
#pragma once

#include <sys/types.h>

enum class ZFarEnd {
  kOwned,    // an open socket of a process: *uid is its user
  kUnowned,  // no process holds it (not accepted yet, or closed)
  kMissing,  // no established socket with the connection's addresses
};

// The far end of the connected IPv4 socket descriptor: the ESTABLISHED
// socket whose local address and port are descriptor's peer's and whose
// peer is descriptor's own address and port.
ZFarEnd ZFarEndUser(int descriptor, uid_t* uid);

// The user of the socket listening on the port the connected IPv4 socket
// descriptor reached, whose accepted connections are that user's too;
// false when nothing listens there (or the table cannot be read).
bool ZListenerUser(int descriptor, uid_t* uid);
