// Who is at the other end of a client connection, and what that user may
// do with the files it names.
#pragma once

#include <sys/types.h>

#include <string>

// The user owning the peer end of an accepted loopback TCP connection, as
// the kernel's socket table (NETLINK_SOCK_DIAG) gives it; false when no
// process holds an established socket of the connection's four addresses
// (a peer that already closed its end is refused).
bool ZPeerUser(int descriptor, uid_t* uid);

// Root, this process's effective user, or a member (primary or
// supplementary) of group; group -1 admits nobody else.
bool ZPeerAllowed(uid_t uid, gid_t group);

// The name of group; empty for -1 or a group without an entry.
std::string ZGroupName(gid_t group);

// Whether uid may read the file at path (create false) or create or
// overwrite it (create true), tested in a child process running as that
// user with its groups. On success *canonical is the path with every
// symbolic link and relative part resolved (for a file still to be
// created: its resolved folder and its name).
bool ZPathAllowed(uid_t uid, const char* path, bool create, std::string* canonical);
