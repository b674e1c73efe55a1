/*
 * Moves bytes over a TCP socket by trying each transfer without blocking first and polling only
 * when nothing can be moved. With read-ahead on, reads are served from a buffer that one receive
 * fills with as much as has arrived. WaitForData otherwise watches a pipe beside the socket, so
 * Signal can end the wait from another thread. Hard errors close the descriptor and throw a
 * ZBaseException by pointer, while time-outs come back as short or zero counts. The free functions
 * at the end turn such partial transfers into complete ones or an exception.
 */
#include "ZSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "ZBaseException.h"
#include "ZHostSystem.h"

namespace {

// A wait, receive or send interrupted by a signal is repeated, at most
// this many times in all.
const int kMaxInterrupts = 100;
// Milliseconds allowed for each further part of a message, not for the whole; ZSocketRead starts
// the wait anew after every part.
const int kReadPartWait = 5000;

}  // namespace

// ---------------------------------------------------------------- ZSocketError

ZSocketError::ZSocketError() : mSocket(0) { mText[0] = 0; }

// The GNU strerror_r may return its own text and leave reason unused, so the returned pointer is
// what gets printed. A descriptor of -1 shows as 0xFFFFFFFF.
void ZSocketError::Set(int descriptor, int code) {
  mSocket = static_cast<unsigned int>(descriptor);
  char reason[256];
  const char* text = strerror_r(code, reason, sizeof reason);
  snprintf(mText, sizeof mText, "SOCKET=0x%08X - Client socket error %s (%d)  ", mSocket, text, code);
}

// ---------------------------------------------------------------- ZBaseSocket

ZBaseSocket::ZBaseSocket()
    : mTimeout(10), mAsync(false), mSocket(-1), mAheadAt(0), mAheadEnd(0), mAheadEnded(false), mAheadError(0),
      mAheadWait(-1) {
  mPipe[0] = -1;
  mPipe[1] = -1;
}

ZBaseSocket::~ZBaseSocket() { CloseBase(); }

// An existing pipe is kept. If none can be made, both ends stay -1: Signal then does nothing and
// WaitForData polls the socket alone.
void ZBaseSocket::OpenBase() {
  std::lock_guard<std::mutex> l(mControl);
  if (mPipe[0].load() >= 0) return;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  mPipe[0] = fds[0];
  mPipe[1] = fds[1];
}

// The caller must hold mControl. Each member becomes -1 before its descriptor is closed, so a
// later load cannot pick up a number the kernel may already have given to another file.
void ZBaseSocket::CloseDescriptors() {
  for (std::atomic<int>* fd : {&mSocket, &mPipe[0], &mPipe[1]}) {
    const int old = fd->exchange(-1);
    if (old >= 0) close(old);
  }
}

void ZBaseSocket::CloseBase() {
  std::lock_guard<std::mutex> l(mControl);
  CloseDescriptors();
}

// Takes ownership of descriptor and closes the one held before. Bytes, end mark and error left
// from the old connection are dropped, or they would be read as the new peer's.
void ZBaseSocket::Attach(int descriptor) {
  {
    std::lock_guard<std::mutex> l(mControl);
    CloseDescriptors();
    mSocket = descriptor;
  }
  ResetAhead();
  // Called after the block has released mControl, since OpenBase takes the same non-recursive
  // mutex.
  OpenBase();
}

// The descriptor stays open and owned. Shutting it down wakes a thread waiting on it, and the lock
// keeps it from being closed and its number reused between the load and the call.
void ZBaseSocket::Shutdown() {
  std::lock_guard<std::mutex> l(mControl);
  const int fd = mSocket.load();
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void ZBaseSocket::Signal() {
  std::lock_guard<std::mutex> l(mControl);
  const int w = mPipe[1].load();
  if (w < 0) return;
  const char zero = 0;
  ssize_t n;
  // The pipe does not block. When it is full the byte is dropped without harm, because the bytes
  // already in it wake the poller.
  do n = write(w, &zero, 1);
  while (n < 0 && errno == EINTR);
}

// Does not return. The text is made first, then the descriptor is closed only if mSocket still
// holds it; if another thread has closed or replaced it, closing the number here could hit a
// foreign file. The catcher receives a pointer.
void ZBaseSocket::Fail(int descriptor, int code) {
  mError.Set(descriptor, code);
  {
    std::lock_guard<std::mutex> l(mControl);
    int expected = descriptor;
    if (mSocket.compare_exchange_strong(expected, -1)) close(descriptor);
  }
  throw new ZBaseException("%s", mError.GetText());
}

// Gives 1 when poll reports anything, an error or hang-up included, which the transfer that
// follows then brings out. A time-out and a failed poll both give 0. Each repeat after a signal
// starts mTimeout afresh.
int ZBaseSocket::WaitReady(int descriptor, short events) {
  pollfd p = {descriptor, events, 0};
  for (int tries = 0; tries < kMaxInterrupts; ++tries) {
    const int n = poll(&p, 1, mTimeout);
    if (n >= 0) return n > 0 ? 1 : 0;
    if (errno != EINTR) return 0;
  }
  return 0;
}

// Gives the byte count, 0 at the peer's end, or -1 when nothing has arrived yet.
int ZBaseSocket::ReceiveNow(int descriptor, void* buffer, int size) {
  for (int tries = 0; tries < kMaxInterrupts; ++tries) {
    const ssize_t n = recv(descriptor, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    if (errno != EINTR) Fail(descriptor, errno);
  }
  Fail(descriptor, EINTR);
}

// What is there already is taken without a wait first.
int ZBaseSocket::Read(void* buffer, int size) {
  const int fd = mSocket.load();
  if (fd < 0) return -1;
  if (!mAhead.empty()) {
    // Held data goes first, then one receive without waiting, then one after a wait. A fill that
    // met an error or the end also counts as success here, and TakeAhead reports it.
    if (!AheadReady() && !FillNow(fd) && (!WaitReady(fd, POLLIN) || !FillNow(fd))) return 0;
    return TakeAhead(fd, buffer, size);
  }
  const int n = ReceiveNow(fd, buffer, size);
  if (n >= 0) return n;
  if (!WaitReady(fd, POLLIN)) return 0;
  const int late = ReceiveNow(fd, buffer, size);
  return late > 0 ? late : 0;
}

// Gives -1 when the socket has no room, and also after too many interruptions, so Write goes on to
// wait. MSG_NOSIGNAL turns a broken connection into an error code instead of SIGPIPE.
int ZBaseSocket::SendNow(int descriptor, const void* data, int size) {
  for (int tries = 0; tries < kMaxInterrupts; ++tries) {
    const ssize_t n = send(descriptor, data, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    if (errno != EINTR) Fail(descriptor, errno);
  }
  return -1;
}

// A socket with room takes the data at once; otherwise, or for what did
// not fit, the wait for room and the send as the mode gives them.
int ZBaseSocket::Write(const void* data, int size) {
  const int fd = mSocket.load();
  if (fd < 0) return -1;
  const int first = SendNow(fd, data, size);
  // In async mode a partial send is returned at once. Otherwise the rest is tried once more: of
  // 1000 bytes with 400 taken, 600 go out after the wait, and the result is 1000 if they fit or
  // 400 if no room came in time.
  if (first >= size || (first > 0 && mAsync)) return first;
  const int done = first > 0 ? first : 0;
  if (!WaitReady(fd, POLLOUT)) return done;
  const char* rest = static_cast<const char*>(data) + done;
  const int flags = MSG_NOSIGNAL | (mAsync ? MSG_DONTWAIT : 0);
  for (int tries = 0; tries < (mAsync ? 1 : kMaxInterrupts); ++tries) {
    const ssize_t n = send(fd, rest, static_cast<size_t>(size - done), flags);
    if (n >= 0) return done + static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return done;
    if (errno != EINTR) Fail(fd, errno);
  }
  return done;
}

// True means that something happened, not that bytes are there: a hang-up or a Signal counts too.
bool ZBaseSocket::WaitForData(int ms) {
  const int fd = mSocket.load();
  if (fd < 0) return false;
  // With read-ahead on, only the socket is waited for; the pipe is not polled on this path.
  if (!mAhead.empty()) return AheadReady() || FillWithin(fd, ms);
  pollfd p[2] = {{fd, POLLIN, 0}, {mPipe[0].load(), POLLIN, 0}};
  const unsigned int start = ZHostSystem::GetTick();
  for (int tries = 0;; ++tries) {
    // The time left is worked out again on every round, so signals do not stretch the wait beyond
    // ms.
    const int left = ms - static_cast<int>(ZHostSystem::GetTick() - start);
    const int n = poll(p, p[1].fd >= 0 ? 2 : 1, left > 0 ? left : 0);
    if (n >= 0) break;
    if (errno != EINTR || tries + 1 >= kMaxInterrupts) Fail(fd, errno);
  }
  // Emptying the pipe keeps old wake-ups from ending the next wait at once. Several Signal calls
  // made before this point merge into one wake-up, up to 128 bytes a time.
  if (p[1].revents) {
    char drain[128];
    ssize_t n;
    do n = read(p[1].fd, drain, sizeof drain);
    while (n < 0 && errno == EINTR);
  }
  return p[0].revents != 0 || p[1].revents != 0;
}

// ---------------------------------------------------------------- read-ahead

void ZBaseSocket::SetReadAhead(int size) {
  mAhead.assign(size > 0 ? static_cast<size_t>(size) : 0, 0);
  ResetAhead();
}

void ZBaseSocket::ResetAhead() {
  mAheadAt = mAheadEnd = 0;
  mAheadEnded = false;
  mAheadError = 0;
  mAheadWait = -1;
}

// Writes from the start of the buffer, so it may run only once the held bytes are used up. Gives 1
// when there is something to report (bytes, the end or an error), 0 when nothing came in time and
// -1 when interrupted. Errors are stored rather than thrown here.
int ZBaseSocket::Fill(int descriptor, int flags) {
  const ssize_t n = recv(descriptor, mAhead.data(), mAhead.size(), flags);
  if (n > 0) {
    mAheadAt = 0;
    mAheadEnd = static_cast<int>(n);
    return 1;
  }
  if (n == 0) {
    mAheadEnded = true;
    return 1;
  }
  if (errno == EINTR) return -1;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  mAheadError = errno;
  return 1;
}

bool ZBaseSocket::FillNow(int descriptor) {
  for (int tries = 0; tries < kMaxInterrupts; ++tries) {
    const int r = Fill(descriptor, MSG_DONTWAIT);
    if (r >= 0) return r > 0;
  }
  return false;
}

// The receive's own time-out, set only when it changes; a wait that a
// signal interrupted goes on for what is left of ms.
bool ZBaseSocket::FillWithin(int descriptor, int ms) {
  // A zero SO_RCVTIMEO means waiting without limit, so a wait of 0 or less must not reach
  // setsockopt; the test of left below guards the same case.
  if (ms <= 0) return FillNow(descriptor);
  const unsigned int start = ZHostSystem::GetTick();
  for (int tries = 0; tries < kMaxInterrupts; ++tries) {
    const int left = tries == 0 ? ms : ms - static_cast<int>(ZHostSystem::GetTick() - start);
    if (left <= 0) return false;
    if (left != mAheadWait) {
      // 1500 ms become 1 s and 500000 microseconds.
      timeval wait = {left / 1000, (left % 1000) * 1000};
      if (setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
        // -1 never equals a positive wait, so the next call sets the option again.
        mAheadWait = -1;
        return WaitReady(descriptor, POLLIN) && FillNow(descriptor);
      }
      mAheadWait = left;
    }
    const int r = Fill(descriptor, 0);
    if (r >= 0) return r > 0;
  }
  return false;
}

// Bytes come before a stored error, and the error before the end. With 1000 bytes held, a request
// for 300 gives 300 and moves mAheadAt to 300; a request for 800 then gives the remaining 700.
int ZBaseSocket::TakeAhead(int descriptor, void* buffer, int size) {
  const int n = mAheadEnd - mAheadAt < size ? mAheadEnd - mAheadAt : size;
  if (n > 0) {
    memcpy(buffer, mAhead.data() + mAheadAt, static_cast<size_t>(n));
    mAheadAt += n;
    return n;
  }
  if (mAheadError != 0) {
    const int code = mAheadError;
    // Cleared before Fail, which throws, so the error is reported once.
    mAheadError = 0;
    Fail(descriptor, code);
  }
  return 0;  // the peer's end
}

bool ZBaseSocket::IsConnected() {
  const int fd = mSocket.load();
  if (fd < 0) return false;
  tcp_info info;
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
    return errno == EOPNOTSUPP;  // a local stream pair: open while held
  // Every state but closed counts as connected, so a peer that has ended its side can still give
  // true here.
  return info.tcpi_state != TCP_CLOSE;
}

// Changes only how Write treats a full socket; the descriptor itself is not made non-blocking.
// Without an open socket the call has no effect.
void ZBaseSocket::SetAsync() {
  if (mSocket.load() >= 0) mAsync = true;
}

// ---------------------------------------------------------------- ZClientSocket

ZClientSocket::ZClientSocket() : mHost(nullptr), mPort(0) {}

ZClientSocket::~ZClientSocket() { free(mHost); }

void ZClientSocket::Open(const char* host, int port) {
  free(mHost);
  // The copy lets Open without arguments connect again to the same place.
  mHost = host ? strdup(host) : nullptr;
  mPort = port;
  Open();
}

void ZClientSocket::Open() {
  CloseBase();
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  // Until Attach the descriptor is held only by this function, so a failure has to close it here.
  // The code is passed as an argument because close may change errno.
  auto failOpen = [&](int code) {
    if (fd >= 0) close(fd);
    mError.Set(fd, code);
    throw new ZBaseException("%s", mError.GetText());
  };
  if (fd < 0) failOpen(errno);

  // A dotted address is taken as it stands, any other text is resolved by
  // name; the first IPv4 address of the answer is used.
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  in_addr numeric;
  // The numeric flag keeps a dotted address from causing a name query.
  if (mHost && inet_aton(mHost, &numeric)) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  // A missing host and any failed look-up are reported alike, as host unreachable.
  if (!mHost || getaddrinfo(mHost, nullptr, &hints, &found) != 0 || !found) failOpen(EHOSTUNREACH);
  // The address is copied out before the list is freed. Reading it as IPv4 holds because the hints
  // ask for AF_INET.
  sockaddr_in address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  freeaddrinfo(found);
  address.sin_port = htons(static_cast<uint16_t>(mPort));

  int rc;
  do rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) failOpen(errno);
  const int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    const int code = errno;
    printf("TCP_NODELAY Error=%d\n", code);
    failOpen(code);
  }
  Attach(fd);
}

// ---------------------------------------------------------------- TClientSocket

TClientSocket::TClientSocket() : mPort(0), mSocket(new TCustomWinSocket) { mHost[0] = 0; }

TClientSocket::~TClientSocket() { delete mSocket; }

void TClientSocket::SetHost(const char* host) {
  snprintf(mHost, sizeof mHost - 3, "%s", host ? host : "");
}

void TClientSocket::Open() { mSocket->Open(mHost, mPort); }

void TClientSocket::Close() { mSocket->CloseBase(); }

// ---------------------------------------------------------------- exact transfers

int ZSocketRead(ZBaseSocket* socket, void* buffer, int size, const char* where, int line) {
  char* at = static_cast<char*>(buffer);
  int rest = size;
  for (;;) {
    const int n = socket->Read(at, rest);
    if (n >= rest) return n;
    // No progress is an error, whether from a missing socket, a time-out or the peer's end.
    if (n <= 0)
      throw new ZBaseException("SOCKET READ ERROR: size = %d, ret = %d - %s - %d", size, n, where, line);
    if (!socket->WaitForData(kReadPartWait))
      throw new ZBaseException("SOCKET READ TIMEOUT: size = %d, ret = %d - %s - %d", size, n, where, line);
    at += n;
    rest -= n;
  }
}

// Needs no wait of its own, since Write already waits for room. A round that sends nothing throws,
// even if earlier rounds got part of the data out.
int ZSocketWrite(ZBaseSocket* socket, const void* data, int size, const char* where, int line) {
  const char* at = static_cast<const char*>(data);
  int rest = size;
  for (;;) {
    const int n = socket->Write(at, rest);
    if (n >= rest) return n;
    if (n <= 0)
      throw new ZBaseException("SOCKET WRITE ERROR: size = %d, ret = %d - %s - %d", size, n, where, line);
    at += n;
    rest -= n;
  }
}
