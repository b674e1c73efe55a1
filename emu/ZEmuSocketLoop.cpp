#include "ZEmuSocketLoop.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace zemu {

namespace {

void MakeParents(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0755);
}

}  // namespace

SocketLoop::SocketLoop(size_t maxMessage) : mBuffer(maxMessage + 1) {
  mWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  mKick = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SocketLoop::~SocketLoop() {
  Stop();
  if (mWake >= 0) close(mWake);
  if (mKick >= 0) close(mKick);
}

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
  if (path.size() >= sizeof(addr.sun_path)) {
    *error = "socket path too long: " + path;
    return false;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  MakeParents(path);
  struct stat st;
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
  mListeners.push_back({fd, tag, path});
  return true;
}

void SocketLoop::Accept(const Listener& l) {
  int fd = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  if (!PeerAllowed(fd) || !Admit(l.tag)) {
    close(fd);
    return;
  }
  mConnections.push_back({fd, l.tag, mNextId++, NewState(l.tag)});
  Opened(mConnections.back().id, l.tag);
}

// A peer that does not read its replies loses the connection.
bool SocketLoop::Send(int fd, const std::vector<uint8_t>& reply, int passFd) {
  iovec iov = {const_cast<uint8_t*>(reply.data()), reply.size()};
  msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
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
  return sendmsg(fd, &m, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size());
}

bool SocketLoop::SendReply(int id, const std::vector<uint8_t>& reply) {
  for (const Connection& c : mConnections)
    if (c.id == id) return Send(c.fd, reply, -1);
  return false;
}

// Answers one message; false when the peer is gone.
bool SocketLoop::ServeOne(Connection& c) {
  ssize_t n = recv(c.fd, mBuffer.data(), mBuffer.size(), MSG_DONTWAIT | MSG_TRUNC);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  const bool oversize = static_cast<size_t>(n) >= mBuffer.size();
  const size_t size = oversize ? mBuffer.size() : static_cast<size_t>(n);
  Answer a = Serve(c.id, c.tag, c.state.get(), mBuffer.data(), size, oversize);
  if (a.deferred) return true;
  const bool sent = Send(c.fd, a.reply, a.fd);
  if (a.fd >= 0) close(a.fd);
  return sent;
}

void SocketLoop::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({mWake, POLLIN, 0});
    fds.push_back({mKick, POLLIN, 0});
    for (const Listener& l : mListeners) fds.push_back({l.fd, POLLIN, 0});
    for (const Connection& c : mConnections) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), TimeoutMs()) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents) {
      uint64_t count;
      ssize_t done = read(mKick, &count, sizeof(count));
      (void)done;
    }
    size_t at = 2;
    const size_t listeners = mListeners.size();
    const size_t polled = mConnections.size();  // connections accepted below are polled next time
    for (size_t i = 0; i < listeners; ++i)
      if (fds[at++].revents & POLLIN) Accept(mListeners[i]);
    std::vector<Connection> keep;
    for (size_t i = 0; i < mConnections.size(); ++i) {
      Connection& c = mConnections[i];
      bool alive = true;
      if (i < polled) {
        short ev = fds[at + i].revents;
        if (ev & POLLIN)
          alive = ServeOne(c);
        else if (ev & (POLLHUP | POLLERR | POLLNVAL))
          alive = false;
      }
      if (alive) {
        keep.push_back(std::move(c));
      } else {
        close(c.fd);
        Closed(c.id);
      }
    }
    mConnections.swap(keep);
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

void SocketLoop::Stop() {
  RequestStop();
  if (mThread.joinable()) mThread.join();
  Close();
}

void SocketLoop::Close() {
  for (const Connection& c : mConnections) {
    close(c.fd);
    Closed(c.id);
  }
  mConnections.clear();
  for (const Listener& l : mListeners) {
    close(l.fd);
    unlink(l.path.c_str());
  }
  mListeners.clear();
}

}  // namespace zemu
