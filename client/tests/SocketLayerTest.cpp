// The socket layer: bounded waits, the wake-up pipe, exact transfers and
// their failure texts, connection errors, and the thread base.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "ZBaseException.h"
#include "ZFarEnd.h"
#include "ZSocket.h"
#include "ZThread.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A loopback listener on a free port.
class Listener {
 public:
  Listener() {
    mFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    EXPECT_EQ(0, listen(mFd, 4));
    socklen_t n = sizeof a;
    getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &n);
    mPort = ntohs(a.sin_port);
  }
  ~Listener() { close(mFd); }
  int Port() const { return mPort; }
  int Accept() { return accept(mFd, nullptr, nullptr); }

 private:
  int mFd;
  int mPort;
};

// A connected client socket and the server's end of it.
struct Pair {
  Listener listener;
  ZClientSocket client;
  int server = -1;
  Pair() {
    client.Open("127.0.0.1", listener.Port());
    server = listener.Accept();
  }
  ~Pair() {
    if (server >= 0) close(server);
  }
};

std::string Text(ZBaseException* e) {
  std::string t = e->GetMessage() ? e->GetMessage() : "";
  delete e;
  return t;
}

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own
}

TEST(SocketLayer, WaitForDataPollsAndASignalEndsAWait) {
  Pair p;
  EXPECT_FALSE(p.client.WaitForData(0));
  p.client.Signal();
  EXPECT_TRUE(p.client.WaitForData(0));
  EXPECT_FALSE(p.client.WaitForData(0)) << "the pipe is emptied";

  // Another thread's signal ends a long wait at once.
  std::thread waker([&] { p.client.Signal(); });
  const auto start = Clock::now();
  EXPECT_TRUE(p.client.WaitForData(600000));
  EXPECT_LT(MsSince(start), 30000);
  waker.join();

  ASSERT_EQ(1, write(p.server, "x", 1));
  EXPECT_TRUE(p.client.WaitForData(30000));
}

TEST(SocketLayer, PeerCloseReadsZeroUntilClosedLocally) {
  Pair p;
  close(p.server);
  p.server = -1;
  char b[8];
  ASSERT_TRUE(p.client.WaitForData(30000));
  EXPECT_EQ(0, p.client.Read(b, sizeof b));
  EXPECT_EQ(0, p.client.Read(b, sizeof b));
  EXPECT_TRUE(p.client.IsConnected()) << "closed by the peer, still open here";
  p.client.CloseBase();
  EXPECT_FALSE(p.client.IsConnected());
  EXPECT_EQ(-1, p.client.Read(b, sizeof b));
  EXPECT_EQ(-1, p.client.Write(b, sizeof b));
  EXPECT_FALSE(p.client.WaitForData(0));
}

TEST(SocketLayer, ExactReadWaitsForLateParts) {
  Pair p;
  ASSERT_EQ(4, write(p.server, "abcd", 4));
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the scenario: 8 bytes 3 s late
    ASSERT_EQ(8, write(p.server, "efghijkl", 8));
  });
  char b[12];
  EXPECT_NO_THROW(ZSocketRead(&p.client, b, sizeof b, "where", 7));
  late.join();
  EXPECT_EQ("abcdefghijkl", std::string(b, sizeof b));
}

TEST(SocketLayer, ExactReadFailures) {
  Pair p;
  char b[12];
  // Nothing within the socket's time-out: at once, ret = 0.
  const auto first = Clock::now();
  try {
    ZSocketRead(&p.client, b, sizeof b, "ReadNothing", 1);
    ADD_FAILURE() << "no exception";
  } catch (ZBaseException* e) {
    EXPECT_EQ("SOCKET READ ERROR: size = 12, ret = 0 - ReadNothing - 1", Text(e));
  }
  EXPECT_LT(MsSince(first), 4000);

  // A part, then nothing: after 5000 ms, naming the size.
  ASSERT_EQ(4, write(p.server, "abcd", 4));
  const auto start = Clock::now();
  try {
    ZSocketRead(&p.client, b, sizeof b, "ReadPart", 2);
    ADD_FAILURE() << "no exception";
  } catch (ZBaseException* e) {
    EXPECT_EQ("SOCKET READ TIMEOUT: size = 12, ret = 4 - ReadPart - 2", Text(e));
  }
  EXPECT_GE(MsSince(start), 5000);
}

// A read-ahead socket hands out what one receive took in the pieces its
// reads ask for, and the peer's end or reset only after those bytes.
TEST(SocketLayer, ReadAheadHandsOutFramesInPiecesThenTheEnd) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    Pair p;
    p.client.SetReadAhead(16);
    // Two frames and a part of a third beyond the read-ahead's size.
    ASSERT_EQ(20, write(p.server, "%abcdefgh!ijklmnopqr", 20));
    if (reset) {
      const linger abort = {1, 0};
      ASSERT_EQ(0, setsockopt(p.server, SOL_SOCKET, SO_LINGER, &abort, sizeof abort));
    }
    close(p.server);
    p.server = -1;
    char b[12] = {};
    ASSERT_TRUE(p.client.WaitForData(30000));
    EXPECT_EQ(1, p.client.Read(b, 1));
    EXPECT_NO_THROW(ZSocketRead(&p.client, b + 1, 8, "First", 1));
    EXPECT_EQ("%abcdefgh", std::string(b, 9));
    EXPECT_NO_THROW(ZSocketRead(&p.client, b, 11, "Second", 2));
    EXPECT_EQ("!ijklmnopqr", std::string(b, 11));
    ASSERT_TRUE(p.client.WaitForData(30000));
    if (reset) {
      try {
        p.client.Read(b, sizeof b);
        ADD_FAILURE() << "no exception";
      } catch (ZBaseException* e) {
        EXPECT_NE(std::string::npos, Text(e).find("(104)")) << "ECONNRESET";
      }
      EXPECT_FALSE(p.client.IsOpen());
    } else {
      EXPECT_EQ(0, p.client.Read(b, sizeof b));
      EXPECT_TRUE(p.client.WaitForData(0)) << "the end stays readable";
      EXPECT_EQ(0, p.client.Read(b, sizeof b));
    }
  }
}

// Its wait ends with data, with its time-out, or when another thread
// shuts the connection; bytes left of one connection never reach the
// next one.
TEST(SocketLayer, ReadAheadWaitsAndANewConnectionStartsEmpty) {
  Pair p;
  p.client.SetReadAhead(64);
  EXPECT_FALSE(p.client.WaitForData(0));
  EXPECT_FALSE(p.client.WaitForData(20));
  char b[8] = {};
  EXPECT_EQ(0, p.client.Read(b, sizeof b)) << "nothing within the socket's time-out";
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(4, write(p.server, "abcd", 4));
  });
  EXPECT_TRUE(p.client.WaitForData(600000));
  late.join();
  EXPECT_EQ(2, p.client.Read(b, 2));
  EXPECT_EQ("ab", std::string(b, 2));

  // "cd" is still kept when the socket connects anew.
  p.client.Open("127.0.0.1", p.listener.Port());
  close(p.server);
  p.server = p.listener.Accept();
  ASSERT_EQ(2, write(p.server, "xy", 2));
  ASSERT_TRUE(p.client.WaitForData(30000));
  EXPECT_EQ(2, p.client.Read(b, sizeof b));
  EXPECT_EQ("xy", std::string(b, 2));

  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p.client.Shutdown();
  });
  const auto start = Clock::now();
  EXPECT_TRUE(p.client.WaitForData(600000));
  EXPECT_LT(MsSince(start), 30000);
  closer.join();
  EXPECT_EQ(0, p.client.Read(b, sizeof b));
}

TEST(SocketLayer, ExactWriteFailsWhenThePeerStopsReading) {
  Pair p;
  std::string chunk(65536, 'x');
  try {
    for (int i = 0; i < 10000; ++i) ZSocketWrite(&p.client, chunk.data(), static_cast<int>(chunk.size()), "Fill", 3);
    ADD_FAILURE() << "the buffers never filled";
  } catch (ZBaseException* e) {
    EXPECT_EQ("SOCKET WRITE ERROR: size = 65536, ret = 0 - Fill - 3", Text(e));
  }
}

TEST(SocketLayer, ConnectWhereNothingListens) {
  int port;
  {
    Listener gone;
    port = gone.Port();
  }
  ZClientSocket s;
  try {
    s.Open("127.0.0.1", port);
    ADD_FAILURE() << "connected";
  } catch (ZBaseException* e) {
    // "SOCKET=0x%08X - Client socket error %s (%d)  "
    const std::string text = Text(e);
    const std::string head = "SOCKET=0x", middle = " - Client socket error ", tail = " (111)  ";
    ASSERT_GT(text.size(), head.size() + 8 + middle.size() + tail.size()) << text;
    EXPECT_EQ(head, text.substr(0, head.size())) << text;
    EXPECT_EQ(std::string::npos, text.substr(head.size(), 8).find_first_not_of("0123456789ABCDEF")) << text;
    EXPECT_EQ(middle, text.substr(head.size() + 8, middle.size())) << text;
    EXPECT_EQ(tail, text.substr(text.size() - tail.size())) << text;
  }
  EXPECT_FALSE(s.IsOpen());
  EXPECT_FALSE(s.IsConnected());

  TClientSocket named;
  named.SetHost("127.0.0.1");
  named.SetPort(port);
  EXPECT_THROW(
      try { named.Open(); } catch (ZBaseException* e) {
        delete e;
        throw 1;
      },
      int);
  EXPECT_FALSE(named.GetSocket()->IsOpen());
}

TEST(SocketLayer, CloseBaseClosesEachDescriptorOnce) {
  Listener l;
  const int before = OpenDescriptors();
  ZClientSocket s;
  s.Open("127.0.0.1", l.Port());
  EXPECT_EQ(before + 3, OpenDescriptors()) << "socket and wake-up pipe";
  s.CloseBase();
  EXPECT_EQ(before, OpenDescriptors());
  // A descriptor opened afterwards (likely with a number the socket had)
  // survives a second CloseBase.
  const int other = open("/dev/null", O_RDONLY);
  s.CloseBase();
  EXPECT_NE(-1, fcntl(other, F_GETFD));
  close(other);
}

// A thread that tells when its body ran and when its object is deleted.
class Probe : public ZThread {
 public:
  Probe(bool selfDelete, std::atomic<int>* state) : mState(state) { SetFreeOnTerminate(selfDelete); }
  ~Probe() override { mState->store(2); }
  void Execute() override { mState->store(1); }

 private:
  std::atomic<int>* mState;
};

int Threads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

bool WaitFor(const std::atomic<int>& state, int value) {
  const auto start = Clock::now();
  while (state.load() < value) {
    if (MsSince(start) > 30000) return false;
    std::this_thread::yield();
  }
  return true;
}

// Waits until only the threads of the start remain.
bool ThreadsBackTo(int count) {
  const auto start = Clock::now();
  while (Threads() > count)
    if (MsSince(start) > 30000) return false;
  return true;
}

// The far end of a connection: nobody's until the listener takes it, the
// accepting process's user once taken, and gone once its holder closed it
// (a closing socket is no longer established).
TEST(SocketLayer, FarEndOfAConnection) {
  Listener listener;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(listener.Port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to));
  uid_t uid = 4321;
  ZFarEnd found = ZFarEndUser(fd, &uid);
  // The handshake's last step may still be on its way to the listener.
  for (const Clock::time_point start = Clock::now(); found == ZFarEnd::kMissing && MsSince(start) < 10000;)
    found = ZFarEndUser(fd, &uid);
  EXPECT_EQ(ZFarEnd::kUnowned, found) << "queued, not accepted";
  const int server = listener.Accept();
  ASSERT_GE(server, 0);
  EXPECT_EQ(ZFarEnd::kOwned, ZFarEndUser(fd, &uid));
  EXPECT_EQ(geteuid(), uid);
  uid = 4321;
  EXPECT_EQ(ZFarEnd::kOwned, ZFarEndUser(server, &uid));
  EXPECT_EQ(geteuid(), uid);
  close(fd);
  EXPECT_EQ(ZFarEnd::kMissing, ZFarEndUser(server, &uid));
  close(server);
}

TEST(SocketLayer, SelfDeletingThreadsFreeTheirObject) {
  // A first thread brings up whatever helper threads a runtime starts with
  // the first one (ThreadSanitizer's).
  std::thread([] {}).join();
  const int threads = Threads();
  std::atomic<int> freed{0};
  (new Probe(true, &freed))->Start();
  EXPECT_TRUE(WaitFor(freed, 2));
  ASSERT_TRUE(ThreadsBackTo(threads));

  std::atomic<int> kept{0};
  Probe* owned = new Probe(false, &kept);
  owned->Start();
  ASSERT_TRUE(WaitFor(kept, 1));
  // Once its thread has ended the object is still there for its owner.
  ASSERT_TRUE(ThreadsBackTo(threads));
  EXPECT_EQ(1, kept.load());
  delete owned;
  EXPECT_EQ(2, kept.load());
}

}  // namespace
