/*
 * Runs an epoll loop over listening sockets and their connections and hands each received message
 * to the Serve hook of a subclass. Run collects a round's events first, then accepts, then serves,
 * then calls AfterServe, so the lists are not changed while events are being read. Connections are
 * known by ids that only grow, which keeps mConnections sorted. Two eventfds let other threads
 * reach the loop: Wake makes it run a round, RequestStop makes it leave. Stop joins the thread
 * before Close tears the lists down.
 */
#include "ZEmuSocketLoop.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace zemu {

namespace {

// What an epoll event names: the stop and wake eventfds, a listener (by
// index) or a connection (by id).
enum Kind : uint64_t { kStopEvent = 0, kKickEvent = 1, kListenerEvent = 2, kConnectionEvent = 3 };
// The kind sits in the upper 32 bits and the index or id in the lower: listener 3 becomes
// 0x200000003.
uint64_t Key(Kind kind, uint64_t value) { return uint64_t(kind) << 32 | value; }

// Creates the directories above the last component: for /a/b/c it makes /a and /a/b. Errors are
// ignored, as an existing directory is one of them and a missing one shows up in bind.
void MakeParents(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0755);
}

}  // namespace

// The extra byte tells a message of exactly maxMessage bytes from a longer one, see ServeOne.
SocketLoop::SocketLoop(size_t maxMessage) : mBuffer(maxMessage + 1) {
  mWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  mKick = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  mEpoll = epoll_create1(EPOLL_CLOEXEC);
  Register(mWake, Key(kStopEvent, 0));
  Register(mKick, Key(kKickEvent, 0));
}

// Level-triggered: a descriptor with input left unread is reported again in the next round, which
// is why one message per round is enough.
bool SocketLoop::Register(int fd, uint64_t key) {
  epoll_event e = {};
  e.events = EPOLLIN;
  e.data.u64 = key;
  return fd >= 0 && mEpoll >= 0 && epoll_ctl(mEpoll, EPOLL_CTL_ADD, fd, &e) == 0;
}

SocketLoop::~SocketLoop() {
  Stop();
  if (mWake >= 0) close(mWake);
  if (mKick >= 0) close(mKick);
  if (mEpoll >= 0) close(mEpoll);
}

// Uses the credentials the kernel recorded for the peer, not anything the peer sends. Failure to
// read them counts as refusal.
bool SocketLoop::PeerAllowed(int fd) {
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
  return cred.uid == 0 || cred.uid == geteuid();
}

bool SocketLoop::Listen(const std::string& path, int tag, std::string* error) {
  sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, because the terminating zero needs a byte.
  if (path.size() >= sizeof(addr.sun_path)) {
    *error = "socket path too long: " + path;
    return false;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  MakeParents(path);
  struct stat st;
  // lstat does not follow links, so a symbolic link at the path is refused and left in place.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return false;
    }
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
    *error = path + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  chmod(path.c_str(), 0660);
  // The key holds the index the listener is about to get, so the push_back below must follow with
  // no other in between.
  if (!Register(fd, Key(kListenerEvent, mListeners.size()))) {
    *error = path + ": " + strerror(errno);
    close(fd);
    unlink(path.c_str());
    return false;
  }
  mListeners.push_back({fd, tag, path});
  return true;
}

// The sockets are non-blocking, so a peer that has gone before it is accepted gives an error here
// instead of stalling the loop.
void SocketLoop::Accept(const Listener& l) {
  int fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  if (!PeerAllowed(fd) || !Admit(l.tag)) {
    close(fd);
    return;
  }
  const int id = mNextId++;
  if (!Register(fd, Key(kConnectionEvent, static_cast<uint64_t>(id)))) {
    close(fd);
    return;
  }
  // Stored before Opened runs, so the hook can already reach the connection through SendReply.
  mConnections.push_back({fd, l.tag, id, NewState(l.tag)});
  Opened(mConnections.back().id, l.tag);
}

// A peer that does not read its replies loses the connection.
bool SocketLoop::Send(int fd, const std::vector<uint8_t>& reply, int passFd) {
  iovec iov = {const_cast<uint8_t*>(reply.data()), reply.size()};
  msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  // The union gives the byte buffer the alignment a cmsghdr needs.
  union {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int))];
  } control;
  if (passFd >= 0) {
    m.msg_control = control.bytes;
    m.msg_controllen = sizeof(control.bytes);
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  }
  // MSG_DONTWAIT makes a full queue fail instead of blocking the loop, and MSG_NOSIGNAL turns a
  // closed peer into an error instead of SIGPIPE.
  return sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
}

bool SocketLoop::SendReply(int id, const std::vector<uint8_t>& reply) {
  for (const Connection& c : mConnections)
    if (c.id == id) return Send(c.fd, reply, -1);
  return false;
}

// Answers one message; false when the peer is gone.
bool SocketLoop::ServeOne(Connection& c) {
  // MSG_TRUNC returns the real length even when the message did not fit. With a limit of 65612 the
  // buffer has 65613 bytes, so any result of 65613 or more is oversize.
  ssize_t n = recv(c.fd, mBuffer.data(), mBuffer.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (n == 0) return false;
  // These errors only mean there is nothing to read now, so the connection stays.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  const bool oversize = static_cast<size_t>(n) >= mBuffer.size();
  const size_t size = oversize ? mBuffer.size() : static_cast<size_t>(n);
  Answer a = Serve(c.id, c.tag, c.state.get(), mBuffer.data(), size, oversize);
  if (a.deferred) return true;
  const bool sent = Send(c.fd, a.reply, a.fd);
  // The descriptor in an answer belongs to this function, which closes it whether or not the send
  // worked.
  if (a.fd >= 0) close(a.fd);
  return sent;
}

// Each round serves the ready listeners and then one message of each ready
// connection, in the order they were accepted; connections accepted in a
// round are heard from the next one.
void SocketLoop::Run() {
  std::vector<epoll_event> events(64);
  std::vector<size_t> listeners;
  std::vector<std::pair<int, uint32_t>> ready;  // connection id, its events
  for (;;) {
    // The time-out is asked for anew each round, since serving may have added or ended waits.
    const int n = epoll_wait(mEpoll, events.data(), static_cast<int>(events.size()), TimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool stop = false;
    listeners.clear();
    ready.clear();
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[static_cast<size_t>(i)].data.u64;
      const uint32_t flags = events[static_cast<size_t>(i)].events;
      const uint32_t value = static_cast<uint32_t>(key);
      switch (key >> 32) {
        case kStopEvent:
          // The stop eventfd is never read, so a stop requested before Run starts still ends it in
          // the first round.
          stop = true;
          break;
        case kKickEvent: {
          uint64_t count;
          // Reading resets the counter; otherwise epoll would report it again at once and the loop
          // would spin. The wake does its work through AfterServe below.
          ssize_t done = read(mKick, &count, sizeof(count));
          (void)done;
          break;
        }
        case kListenerEvent:
          if (flags & EPOLLIN) listeners.push_back(value);
          break;
        default:
          ready.emplace_back(static_cast<int>(value), flags);
      }
    }
    if (stop) break;
    // A full list: the rest are ready still and come next round, or in this
    // one with a longer list.
    if (static_cast<size_t>(n) == events.size()) events.resize(events.size() * 2);
    std::sort(listeners.begin(), listeners.end());
    for (size_t i : listeners)
      if (i < mListeners.size()) Accept(mListeners[i]);
    // Ids grow in the order of acceptance, as the connections lie.
    std::sort(ready.begin(), ready.end());
    // Both lists are sorted by id, so one forward walk matches them. With connections 3, 5, 8 and
    // ready ids 5, 8, at stops at slot 1 and then at slot 2.
    size_t at = 0;
    for (const auto& r : ready) {
      while (at < mConnections.size() && mConnections[at].id < r.first) ++at;
      if (at == mConnections.size() || mConnections[at].id != r.first) continue;
      Connection& c = mConnections[at];
      bool alive = true;
      // Input goes before hang-up, so messages a peer sent before closing are still served, one a
      // round, until recv reports the end.
      if (r.second & EPOLLIN)
        alive = ServeOne(c);
      else if (r.second & (EPOLLHUP | EPOLLERR))
        alive = false;
      if (alive) continue;
      close(c.fd);
      const int id = c.id;
      // Removed before Closed is told, so the hook can't send to it. The next connection moves
      // into slot at, where the walk goes on.
      mConnections.erase(mConnections.begin() + static_cast<long>(at));
      Closed(id);
    }
    AfterServe();
  }
}

void SocketLoop::StartThread() {
  mThread = std::thread([this] { Run(); });
}

void SocketLoop::Wake() {
  if (mKick >= 0) {
    uint64_t one = 1;
    ssize_t done = write(mKick, &one, sizeof(one));
    (void)done;
  }
}

void SocketLoop::RequestStop() {
  if (mWake >= 0) {
    uint64_t one = 1;
    ssize_t done = write(mWake, &one, sizeof(one));
    (void)done;
  }
}

// Joining comes before Close because the loop thread uses the lists Close empties. A second call
// finds no thread to join and empty lists.
void SocketLoop::Stop() {
  RequestStop();
  if (mThread.joinable()) mThread.join();
  Close();
}

void SocketLoop::Close() {
  for (const Connection& c : mConnections) {
    close(c.fd);
    // Subclasses hear of these connections as well, so whatever they hold for them is released on
    // shutdown too.
    Closed(c.id);
  }
  mConnections.clear();
  for (const Listener& l : mListeners) {
    close(l.fd);
    // Removes the socket's path as well, since closing the descriptor leaves it in the file
    // system.
    unlink(l.path.c_str());
  }
  mListeners.clear();
}

}  // namespace zemu
