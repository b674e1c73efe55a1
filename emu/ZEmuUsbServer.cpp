#include "ZEmuUsbServer.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "ZEmuConfig.h"
#include "ZEmuServer.h"
#include "ZEmuUsbWire.h"

namespace zemu {

UsbServer::UsbServer(UsbCore* core, const std::string& path)
    : mCore(core),
      mPath(path.empty() ? RootedPath(kUsbSocketPath) : path),
      mBuffer(usbwire::kHeaderSize + usbwire::kMaxData + 1) {
  mWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

UsbServer::~UsbServer() {
  Stop();
  if (mWake >= 0) close(mWake);
}

bool UsbServer::Bind(std::string* error) {
  sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (mPath.size() >= sizeof(addr.sun_path)) {
    *error = "socket path too long: " + mPath;
    return false;
  }
  memcpy(addr.sun_path, mPath.c_str(), mPath.size() + 1);
  for (size_t at = mPath.find('/', 1); at != std::string::npos; at = mPath.find('/', at + 1))
    mkdir(mPath.substr(0, at).c_str(), 0755);
  struct stat st;
  if (lstat(mPath.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = mPath + " exists and is not a socket";
      return false;
    }
    unlink(mPath.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
    *error = mPath + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  chmod(mPath.c_str(), 0660);
  mListen = fd;
  return true;
}

void UsbServer::Run() {
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    fds.push_back({mWake, POLLIN, 0});
    fds.push_back({mListen, POLLIN, 0});
    for (const Connection& c : mConnections) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    std::vector<Connection> keep;
    for (size_t i = 0; i < mConnections.size(); ++i) {
      Connection& c = mConnections[i];
      const short ev = fds[2 + i].revents;
      bool alive = true;
      if (ev & POLLIN) {
        ssize_t n = recv(c.fd, mBuffer.data(), mBuffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n == 0) {
          alive = false;
        } else if (n > 0) {
          std::vector<uint8_t> reply =
              static_cast<size_t>(n) > mBuffer.size()
                  ? usbwire::EncodeReply(-EMSGSIZE, nullptr, 0)
                  : mCore->Handle(&c.link, mBuffer.data(), static_cast<size_t>(n));
          alive = send(c.fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(reply.size());
        } else {
          alive = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
      } else if (ev & (POLLHUP | POLLERR | POLLNVAL)) {
        alive = false;
      }
      if (alive)
        keep.push_back(c);
      else
        close(c.fd);
    }
    mConnections.swap(keep);
    if (fds[1].revents & POLLIN) {
      int fd = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (Server::PeerAllowed(fd))
          mConnections.push_back({fd, UsbCore::Link()});
        else
          close(fd);
      }
    }
  }
}

bool UsbServer::Start(std::string* error) {
  if (!Bind(error)) return false;
  mThread = std::thread([this] { Run(); });
  return true;
}

void UsbServer::RequestStop() {
  if (mWake >= 0) {
    uint64_t one = 1;
    ssize_t done = write(mWake, &one, sizeof(one));
    (void)done;
  }
}

void UsbServer::Stop() {
  RequestStop();
  if (mThread.joinable()) mThread.join();
  Close();
}

void UsbServer::Close() {
  for (const Connection& c : mConnections) close(c.fd);
  mConnections.clear();
  if (mListen >= 0) {
    close(mListen);
    unlink(mPath.c_str());
    mListen = -1;
  }
}

}  // namespace zemu
