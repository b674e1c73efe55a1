/*
 * Runs a loopback TCP listener with its own accept thread and keeps the list of accepted
 * connections. Prepare binds and listens, StartListenerThread starts the loop in InternalListen,
 * and Stop ends it through a wake pipe, because the loop's poll has no timeout. Accept checks the
 * peer's user, then InterceptCallback gives the connection a token, lists it and hands it to the
 * owner's callback. The connection list is shared between threads under Lock, which methods take
 * again while already holding it, so that lock has to stay recursive.
 */
#include "ZServerSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "ZBaseException.h"
#include "ZHostSystem.h"
#include "ZLogger.h"
#include "ZPeer.h"
#include "ZThread.h"
#include "ZWire.h"

namespace {

const int kBacklog = 10;
const int kStopWait = 5000;  // ms for an accept loop to end

// Lets Stop wait for the accept loop's end; InternalListen signals it as its last act.
struct EndSignal {
  std::mutex lock;
  std::condition_variable changed;
};

}  // namespace

// ---------------------------------------------------------------- TServerClientWinSocket

TServerClientWinSocket::TServerClientWinSocket(int descriptor, ZServerSocket* owner, uid_t peer, uint32_t token)
    : mOwner(owner), mPeer(peer), mToken(token), mLinked(0) {
  Attach(descriptor);
}

// Returns true once all size bytes are handed to the kernel. After false, part of the frame may
// already be out, so the stream can't be used for another frame. mTimeout bounds each wait for
// room, not the whole call.
bool TServerClientWinSocket::WriteFrame(const void* frame, int size) {
  const int fd = GetSocket();
  if (fd < 0) return false;
  // A non-blocking send may take only the first part of a frame (the
  // socket's memory, not the peer's window, ran short): the rest follows
  // with the same wait for room, or the reader would meet a cut frame.
  const uint8_t* at = static_cast<const uint8_t*>(frame);
  size_t left = static_cast<size_t>(size);
  while (left > 0) {
    pollfd p = {fd, POLLOUT, 0};
    int n;
    do n = poll(&p, 1, mTimeout);
    while (n < 0 && errno == EINTR);
    // n is 0 on a time-out.
    if (n <= 0 || (p.revents & (POLLERR | POLLHUP)) || !(p.revents & POLLOUT)) return false;
    ssize_t sent;
    do sent = send(fd, at, left, MSG_DONTWAIT | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent <= 0) return false;
    // If send takes 60 of 100 bytes, at moves on 60 and left becomes 40, so the next round sends
    // the tail.
    at += sent;
    left -= static_cast<size_t>(sent);
  }
  return true;
}

// Only unlinks; the object itself is not freed here.
void TServerClientWinSocket::RemoveFromList() {
  if (mOwner) mOwner->CleanSocket(this);
}

// ---------------------------------------------------------------- ZServerSocket

class ZListenerThread : public ZThread {
 public:
  explicit ZListenerThread(ZServerSocket* server) : mServer(server) {}
  void Execute() override {
    try {
      mServer->InternalListen();
    } catch (ZBaseException* e) {
      // Exceptions are thrown as pointers, so the catcher frees them.
      delete e;
    } catch (...) {
    }
  }

 private:
  ZServerSocket* mServer;
};

ZServerSocket::ZServerSocket(TServerSocket* owner, int port, ZLogger* logger)
    : mOwner(owner),
      mPort(port),
      mLogger(logger),
      mListening(false),
      mSocket(-1),
      mPeerGroup(static_cast<gid_t>(-1)),
      mWatchPeers(false),
      mEnded(new EndSignal),
      mThreadRunning(false) {
  // Non-blocking at both ends: Wake can't hang on a full pipe, and the drain loop ends when the
  // pipe is empty. If the pipe can't be made, both ends are -1, which Wake skips and poll ignores.
  if (pipe2(mWake, O_CLOEXEC | O_NONBLOCK) != 0) mWake[0] = mWake[1] = -1;
  mConnections.ActivateSection(true);
}

ZServerSocket::~ZServerSocket() {
  // The accept loop goes first, as it uses the list, the pipe and mEnded, all torn down below.
  Stop();
  Lock();
  while (ZListNode* n = mConnections.Head()) {
    TServerClientWinSocket* c = static_cast<TServerClientWinSocket*>(n->Data);
    mConnections.Remove(n);
    delete c;
  }
  Unlock();
  for (int fd : mWake)
    if (fd >= 0) close(fd);
  delete static_cast<EndSignal*>(mEnded);
}

// Does nothing when already prepared. mSocket is set only after listen succeeds, so a failure
// leaves the object unprepared and a later call can try again.
void ZServerSocket::Prepare() {
  if (mListening.load() || mSocket.load() >= 0) return;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  auto fail = [&](int code) {
    if (fd >= 0) close(fd);
    ZSocketError error;
    error.Set(fd, code);
    throw new ZBaseException("%s", error.GetText());
  };
  if (fd < 0) fail(errno);
  const int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    // Saved before printf, which may change errno.
    const int code = errno;
    printf("TCP_NODELAY Error=%d\n", code);
    fail(code);
  }
  // Without this, bind can fail after a restart while old connections on the port are still in
  // TIME_WAIT.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    const int code = errno;
    printf("SO_REUSEADDR Error=%d\n", code);
    fail(code);
  }
  // Loopback only: the clients run on this machine.
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(mPort));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail(errno);
  if (listen(fd, kBacklog) != 0) fail(errno);
  mSocket = fd;
}

void ZServerSocket::StartListenerThread() {
  if (mThreadRunning.load() || mSocket.load() < 0) return;
  // Both flags are set before the thread starts: the loop would otherwise see mListening false and
  // end at once, and an early Stop would not wait for it.
  mListening = true;
  mThreadRunning = true;
  (new ZListenerThread(this))->Start();
}

void ZServerSocket::Wake() {
  if (mWake[1] < 0) return;
  const char zero = 0;
  ssize_t n;
  do n = write(mWake[1], &zero, 1);
  while (n < 0 && errno == EINTR);
}

// Can be called again: with no thread running the wait returns at once, and the exchange leaves a
// descriptor for one caller only. The flag is cleared before the wake, so the woken loop sees it.
void ZServerSocket::Stop() {
  mListening = false;
  Wake();
  EndSignal* ended = static_cast<EndSignal*>(mEnded);
  {
    std::unique_lock<std::mutex> l(ended->lock);
    ended->changed.wait_for(l, std::chrono::milliseconds(kStopWait), [&] { return !mThreadRunning.load(); });
  }
  const int fd = mSocket.exchange(-1);
  if (fd >= 0) close(fd);
}

void ZServerSocket::InternalListen() {
  std::vector<pollfd> fds;
  std::vector<TServerClientWinSocket*> watched;
  while (mListening.load()) {
    fds.assign({{mSocket.load(), POLLIN, 0}, {mWake[0], POLLIN, 0}});
    watched.clear();
    // Pointers are gathered under the lock, but poll runs without it so that other threads can use
    // the list meanwhile.
    if (mWatchPeers) {
      Lock();
      for (ZListNode* n = mConnections.Head(); n; n = n->Next) {
        TServerClientWinSocket* c = static_cast<TServerClientWinSocket*>(n->Data);
        fds.push_back({c->GetSocket(), POLLIN | POLLRDHUP, 0});
        watched.push_back(c);
      }
      Unlock();
    }
    const int n = poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!mListening.load()) break;
    if (fds[1].revents) {
      char drain[64];
      while (read(mWake[0], drain, sizeof drain) > 0) {
      }
    }
    // A watched connection that turns readable has closed (its peer never
    // writes): free it. Anything it did send is dropped. Only connections
    // still listed are looked at: another thread may have dropped one.
    Lock();
    for (size_t i = 0; i < watched.size(); ++i) {
      // Slots 0 and 1 are the listener and the pipe, so watched[0] belongs to fds[2]. Listed
      // compares addresses only and never touches a connection already freed.
      if (!fds[i + 2].revents || !Listed(watched[i])) continue;
      char scrap[256];
      const ssize_t got = recv(watched[i]->GetSocket(), scrap, sizeof scrap, MSG_DONTWAIT);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) Drop(watched[i]);
    }
    Unlock();
    if (fds[0].revents) Accept();
  }
  mListening = false;
  EndSignal* ended = static_cast<EndSignal*>(mEnded);
  // Clearing the flag under the lock keeps Stop from missing the notification between its check
  // and its sleep.
  std::lock_guard<std::mutex> l(ended->lock);
  mThreadRunning = false;
  ended->changed.notify_all();
}

void ZServerSocket::Accept() {
  sockaddr_in from;
  socklen_t length = sizeof from;
  const int fd = accept4(mSocket.load(), reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
  if (fd < 0) {
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      mLogger->Warning("accept on port %d: %s", mPort, strerror(errno));
      // The pending connection keeps the listener readable, so without a pause the loop would spin
      // until resources return.
      ZHostSystem::Delay(100);
    } else if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
      // Any other error is taken as lasting and ends the loop.
      mListening = false;
    }
    return;
  }
  if (length < sizeof from || from.sin_family != AF_INET || from.sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
    close(fd);
    return;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  uid_t peer = 0;
  if (!ZPeerUser(fd, &peer)) {
    mLogger->Warning("Connection on port %d refused: its peer user is unknown", mPort);
    close(fd);
    return;
  }
  if (!ZPeerAllowed(peer, mPeerGroup)) {
    mLogger->Warning("Connection on port %d refused: peer user %u is not allowed", mPort, static_cast<unsigned>(peer));
    Refuse(fd);
    return;
  }
  InterceptCallback(fd, peer);
}

void ZServerSocket::SetPeerGroup(gid_t group) {
  mPeerGroup = group;
  mPeerGroupName = ZGroupName(group);
}

// The refusal goes out whole on a new connection (its send buffer is
// empty) or not at all; the connection ends after it. What the peer sent
// meanwhile is read first (a little of it: a peer cannot hold the accept
// loop), so that the end is an orderly one.
void ZServerSocket::Refuse(int fd) {
  uint8_t frame[ZWire::kMaxRefusalFrame];
  const int n = ZWire::EncodeRefusal(mPeerGroupName.c_str(), frame);
  ssize_t sent;
  do sent = send(fd, frame, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  shutdown(fd, SHUT_WR);
  char scrap[512];
  // Reads at most 8 times 512, or 4096 bytes. Closing with unread input can reset the connection
  // and cost the peer the refusal.
  for (int i = 0; i < 8 && recv(fd, scrap, sizeof scrap, MSG_DONTWAIT) > 0; ++i) {
  }
  close(fd);
}

// Never 0, which stands for no connection. The caller holds the lock until the token is listed, so
// two connections can't get the same one.
uint32_t ZServerSocket::NewToken() {
  uint32_t token = 0;
  while (token == 0 || Find(token)) {
    if (getrandom(&token, sizeof token, 0) != static_cast<ssize_t>(sizeof token)) token = ZHostSystem::GetTick() * 2654435761u;
  }
  return token;
}

TServerClientWinSocket* ZServerSocket::InterceptCallback(int descriptor, uid_t peer) {
  Lock();
  const uint32_t token = NewToken();
  TServerClientWinSocket* c = new TServerClientWinSocket(descriptor, this, peer, token);
  mConnections.Add(c);
  if (mOwner && mOwner->mCallback) mOwner->mCallback(mOwner->mContext, mOwner, c);
  // The callback may have dropped the connection, so it is looked up again by token; the result is
  // then null instead of a dangling pointer.
  c = Find(token);
  Unlock();
  Wake();  // the accept loop watches the new connection
  return c;
}

// Null when no connection has the token. The lock is released on return, so a caller that goes on
// to use the connection should hold it around the call.
TServerClientWinSocket* ZServerSocket::Find(uint32_t token) {
  TServerClientWinSocket* found = nullptr;
  Lock();
  for (ZListNode* n = mConnections.Head(); n && !found; n = n->Next) {
    TServerClientWinSocket* c = static_cast<TServerClientWinSocket*>(n->Data);
    if (c->GetToken() == token) found = c;
  }
  Unlock();
  return found;
}

bool ZServerSocket::Listed(TServerClientWinSocket* connection) {
  bool found = false;
  Lock();
  for (ZListNode* n = mConnections.Head(); n && !found; n = n->Next) found = n->Data == connection;
  Unlock();
  return found;
}

// Returns true only for the call that unlinked the connection, which tells the caller whether it
// may free it.
bool ZServerSocket::CleanSocket(TServerClientWinSocket* connection) {
  bool removed = false;
  Lock();
  for (ZListNode* n = mConnections.Head(); n; n = n->Next) {
    if (n->Data == connection) {
      mConnections.Remove(n);
      removed = true;
      break;
    }
  }
  Unlock();
  return removed;
}

// Frees only what it unlinked itself, so a second Drop of the same pointer does nothing.
void ZServerSocket::Drop(TServerClientWinSocket* connection) {
  Lock();
  if (CleanSocket(connection)) {
    connection->Shutdown();
    delete connection;
  }
  Unlock();
}

// The connections stay listed and allocated; freeing them is left to Drop or the destructor.
void ZServerSocket::ShutdownAll() {
  Lock();
  for (ZListNode* n = mConnections.Head(); n; n = n->Next) static_cast<TServerClientWinSocket*>(n->Data)->Shutdown();
  Unlock();
}

// ---------------------------------------------------------------- TServerSocket

TServerSocket::TServerSocket(int port, ZLogger* logger)
    : mServer(this, port, logger), mCallback(nullptr), mContext(nullptr) {}

TServerSocket::~TServerSocket() {}

// When Prepare throws, no thread is started.
void TServerSocket::Activate() {
  mServer.Prepare();
  mServer.StartListenerThread();
}
