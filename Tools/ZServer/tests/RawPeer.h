// A client of the daemon's protocol written from its frame tables, with no
// code of the daemon: byte-built requests and exact reads with time-outs.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace zserver_test {

// Request bytes: one opcode, then little-endian fields.
class Frame {
 public:
  explicit Frame(int opcode) { mBytes.push_back(static_cast<uint8_t>(opcode)); }
  Frame& U8(int v) {
    mBytes.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Frame& I32(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) mBytes.push_back(static_cast<uint8_t>(u >> (8 * i)));
    return *this;
  }
  Frame& I64(int64_t v) {
    const uint64_t u = static_cast<uint64_t>(v);
    for (int i = 0; i < 8; ++i) mBytes.push_back(static_cast<uint8_t>(u >> (8 * i)));
    return *this;
  }
  Frame& Bytes(const std::string& s) {
    mBytes.insert(mBytes.end(), s.begin(), s.end());
    return *this;
  }
  // [i32 n][text with its NUL], n = length + 1.
  Frame& Text(const std::string& s) {
    I32(static_cast<int32_t>(s.size() + 1));
    Bytes(s);
    return U8(0);
  }
  // Request 33: device, object, code, the sender's pointer value.
  static Frame Command(int device, int object, int code) {
    Frame f(33);
    f.I32(device).I32(object).I32(code).I32(0x0BADF00D);
    return f;
  }
  const std::vector<uint8_t>& Data() const { return mBytes; }

 private:
  std::vector<uint8_t> mBytes;
};

inline int32_t LittleI32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// One connection's end.
class RawPeer {
 public:
  explicit RawPeer(int fd = -1) : mFd(fd) {}
  ~RawPeer() { Close(); }
  RawPeer(RawPeer&& o) noexcept : mFd(o.mFd) { o.mFd = -1; }
  RawPeer& operator=(RawPeer&& o) noexcept {
    if (this != &o) {
      Close();
      mFd = o.mFd;
      o.mFd = -1;
    }
    return *this;
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // A TCP connection to 127.0.0.1:port, from source address from when given.
  static RawPeer Connect(int port, const char* from = nullptr) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in local = {};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(fd);
        return RawPeer();
      }
    }
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return RawPeer();
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return RawPeer(fd);
  }

  bool IsOpen() const { return mFd >= 0; }
  int Fd() const { return mFd; }
  void Close() {
    if (mFd >= 0) close(mFd);
    mFd = -1;
  }

  // The whole request in one send.
  bool Open() const { return mFd >= 0; }
  bool Send(const Frame& f) { return Send(f.Data().data(), f.Data().size()); }
  bool Send(const void* data, size_t size) {
    return mFd >= 0 && send(mFd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
  }

  // Exactly n bytes within ms; false on a time-out or the end.
  bool Recv(void* out, size_t n, int ms = 30000) {
    uint8_t* at = static_cast<uint8_t*>(out);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (n > 0) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      pollfd p = {mFd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return false;
      const ssize_t got = recv(mFd, at, n, 0);
      if (got <= 0) return false;
      at += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  std::vector<uint8_t> Bytes(size_t n, int ms = 30000) {
    std::vector<uint8_t> b(n);
    if (!Recv(b.data(), n, ms)) b.clear();
    return b;
  }
  // One i32; fallback when it does not come.
  int32_t I32(int ms = 30000, int32_t fallback = INT32_MIN) {
    uint8_t b[4];
    return Recv(b, 4, ms) ? LittleI32(b) : fallback;
  }
  // [i32 n][n bytes]: the text without its NUL; "<none>" when it does not
  // come whole.
  std::string CountedText(int ms = 30000) {
    const int32_t n = I32(ms);
    if (n < 1 || n > 4096) return "<none>";
    std::vector<uint8_t> b = Bytes(static_cast<size_t>(n), ms);
    if (b.empty() || b.back() != 0) return "<none>";
    return std::string(b.begin(), b.end() - 1);
  }
  // Whether the peer ends the connection within ms (reading and dropping
  // anything before the end).
  bool Closed(int ms = 30000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
      pollfd p = {mFd, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return false;
      char scrap[4096];
      const ssize_t got = recv(mFd, scrap, sizeof scrap, 0);
      if (got == 0 || (got < 0 && errno == ECONNRESET)) return true;
      if (got < 0) return false;
    }
  }
  // Whether the peer ends the connection within ms before sending anything.
  bool EndsWithoutData(int ms = 30000) {
    pollfd p = {mFd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return false;
    char b;
    const ssize_t got = recv(mFd, &b, 1, 0);
    return got == 0 || (got < 0 && errno == ECONNRESET);
  }
  // Nothing readable for ms.
  bool Silent(int ms) {
    pollfd p = {mFd, POLLIN, 0};
    return poll(&p, 1, ms) == 0;
  }

 private:
  int mFd;
};

// An event frame's fields as they travel.
struct EventFrame {
  int object = 0, code = -1, addInfo = 0, device = 0, paramSize = 0, kind = 0;
};

// The next event frame of an event connection; code -1 when none came.
inline EventFrame NextEvent(RawPeer& events, int ms = 30000) {
  EventFrame e;
  std::vector<uint8_t> h = events.Bytes(33, ms);
  if (h.size() != 33 || h[0] != 0) return e;
  e.object = LittleI32(&h[1]);
  e.code = LittleI32(&h[5]);
  e.addInfo = LittleI32(&h[9]);
  e.device = LittleI32(&h[13]);
  e.paramSize = LittleI32(&h[25]);
  e.kind = LittleI32(&h[29]);
  if (e.paramSize > 0 && events.Bytes(static_cast<size_t>(e.paramSize), ms).size() != static_cast<size_t>(e.paramSize))
    e.code = -1;
  return e;
}

}  // namespace zserver_test
