// The UDP socket stack against plain sockets of the test, and tshark
// reading every datagram it sends off the loopback interface.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "GwTestLog.h"
#include "GwTestNet.h"
#include "TestSupport.h"
#include "UdpStack.h"
#include "ZHostSystem.h"
#include "ZLogger.h"

namespace {

// A plain UDP socket of the test, bound to address:port (0: any port).
class Plain {
 public:
  explicit Plain(int port = 0, const char* address = "0.0.0.0", int family = AF_INET) : mFamily(family) {
    mFd = socket(family, SOCK_DGRAM, 0);
    sockaddr_storage a = Address(address, port);
    // ADD_FAILURE, because the fatal assertions return from the function and cannot be used in a
    // constructor.
    if (bind(mFd, (sockaddr*)&a, Length()) != 0) ADD_FAILURE() << "bind " << address << ":" << port;
  }
  ~Plain() { close(mFd); }
  int Port() const {
    sockaddr_storage a;
    socklen_t n = sizeof a;
    getsockname(mFd, (sockaddr*)&a, &n);
    // On Linux the port lies at the same offset in the IPv4 and IPv6 structures, so one cast
    // serves both families.
    return ntohs(((sockaddr_in*)&a)->sin_port);
  }
  void SendTo(const std::string& bytes, const char* address, int port) const {
    sockaddr_storage a = Address(address, port);
    ASSERT_EQ((ssize_t)bytes.size(), sendto(mFd, bytes.data(), bytes.size(), 0, (sockaddr*)&a, Length()));
  }
  // The next datagram within ms, "" when none.
  std::string Receive(int ms = 10000) const {
    pollfd p = {mFd, POLLIN, 0};
    // Covers the timeout (0) as well as an error (-1).
    if (poll(&p, 1, ms) != 1) return "";
    char b[2048];
    ssize_t n = recv(mFd, b, sizeof b, 0);
    return n > 0 ? std::string(b, (size_t)n) : "";
  }

 private:
  sockaddr_storage Address(const char* address, int port) const {
    sockaddr_storage a = {};
    if (mFamily == AF_INET6) {
      sockaddr_in6* in = (sockaddr_in6*)&a;
      in->sin6_family = AF_INET6;
      in->sin6_port = htons((uint16_t)port);
      inet_pton(AF_INET6, address, &in->sin6_addr);
    } else {
      sockaddr_in* in = (sockaddr_in*)&a;
      in->sin_family = AF_INET;
      in->sin_port = htons((uint16_t)port);
      inet_pton(AF_INET, address, &in->sin_addr);
    }
    return a;
  }
  // The size belonging to the family, not that of sockaddr_storage.
  socklen_t Length() const { return mFamily == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

  int mFd;
  int mFamily;
};

class UdpStackTest : public ::testing::Test {
 protected:
  void SetUp() override { gw_test::UseTestLogger(); }
};

// A range is searched upwards with one log line per busy port: 10000..10001 skips the held 10000
// and takes 10001. A last port of -1 means that only the first is tried, and -1 for both starts at
// 1024. When nothing is free, the port is 0 and the descriptor -1.
TEST_F(UdpStackTest, PortSearch) {
  Plain held10000(10000), held10002(10002), held10003(10003);
  const struct {
    int first, last, port, inUseLines;
  } rows[] = {
      {10000, 10001, 10001, 1},
      {10002, 10003, 0, 2},
      {10003, -1, 0, 1},
      {10004, -1, 10004, 0},
      {-1, -1, 1024, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.first) + ".." + std::to_string(r.last));
    gw_test::LogMark mark;
    UdpStack stack(nullptr, r.first, r.last);
    EXPECT_EQ(r.port, stack.getRxPort());
    EXPECT_EQ(r.port == 0, stack.getSocketFD() == -1);
    EXPECT_EQ(r.inUseLines, mark.Count("is in use ...")) << mark.Since();
  }
  gw_test::LogMark mark;
  UdpStack stack(nullptr, 10002, 10003);
  EXPECT_EQ(1, mark.Count("Port 10002 is in use ..."));
  EXPECT_EQ(1, mark.Count("Port 10003 is in use ..."));
  // The stack that took 1024 in the table is gone by now, so this socket can hold the port.
  Plain held1024(1024);
  EXPECT_EQ(1025, UdpStack(nullptr, -1, -1).getRxPort()) << "the search runs upwards from 1024";
}

TEST_F(UdpStackTest, ExchangeAndCounters) {
  UdpStack a(nullptr, 20000, 20010);
  Plain peer(0, "127.0.0.2");
  NetworkAddress to(Data("127.0.0.2"), peer.Port());
  EXPECT_EQ(0, a.transmitTo("hello", 5, &to));
  EXPECT_EQ("hello", peer.Receive());
  peer.SendTo("abc", "127.0.0.1", a.getRxPort());
  char buffer[64];
  // Starts with a wrong address and port; receiveFrom must overwrite both with the peer's.
  NetworkAddress sender(Data("127.0.0.1"), 1);
  EXPECT_EQ(3, a.receiveFrom(buffer, sizeof buffer, &sender));
  EXPECT_EQ(peer.Port(), sender.getPort());
  EXPECT_EQ("127.0.0.2", std::string(sender.getIpName().c_str()));
  EXPECT_EQ(5, a.getBytesTransmitted());
  EXPECT_EQ(1, a.getPacketsTransmitted());
  EXPECT_EQ(3, a.getBytesReceived());
  EXPECT_EQ(1, a.getPacketsReceived());

  // A send-only stack takes its transmit port from the destination and refuses to receive. After
  // connectPorts, transmit needs no address.
  UdpStack connected(&to, -1, -1, sendonly);
  EXPECT_EQ(peer.Port(), connected.getTxPort());
  EXPECT_EQ(-1, connected.receive(buffer, sizeof buffer));
  connected.connectPorts();
  connected.transmit("xyz", 3);
  EXPECT_EQ("xyz", peer.Receive());
  // The returned object belongs to the caller, hence the unique_ptr.
  std::unique_ptr<NetworkAddress> destination(connected.getDestinationHost());
  EXPECT_EQ(peer.Port(), destination->getPort());
  EXPECT_EQ("127.0.0.2", std::string(destination->getIpName().c_str()));
}

TEST_F(UdpStackTest, ReceiveFromKeepsAMatchingSenderAndUpdatesAnother) {
  UdpStack stack(nullptr, 20000, 20010);
  Plain first(0, "127.0.0.1"), second(0, "127.0.0.3");
  NetworkAddress sender(Data("127.0.0.1"), first.Port());
  sockaddr_storage cached;
  ASSERT_TRUE(sender.getSockAddr(&cached));
  char buffer[64];
  gw_test::LogMark mark;
  first.SendTo("1", "127.0.0.1", stack.getRxPort());
  EXPECT_EQ(1, stack.receiveFrom(buffer, sizeof buffer, &sender));
  EXPECT_EQ(0, mark.Count("***Received from:")) << "the same source changes nothing";
  EXPECT_EQ(first.Port(), sender.getPort());
  second.SendTo("22", "127.0.0.1", stack.getRxPort());
  EXPECT_EQ(2, stack.receiveFrom(buffer, sizeof buffer, &sender));
  EXPECT_EQ(1, mark.Count("***Received from:127.0.0.3:" + std::to_string(second.Port())));
  EXPECT_EQ(second.Port(), sender.getPort());
  EXPECT_EQ("127.0.0.3", std::string(sender.getIpName().c_str()));
  sockaddr_storage now;
  ASSERT_TRUE(sender.getSockAddr(&now));
  // 0x7F000003 is 127.0.0.3.
  EXPECT_EQ(htonl(0x7F000003), ((sockaddr_in*)&now)->sin_addr.s_addr);
}

TEST_F(UdpStackTest, ModesAndUnreachableDestinations) {
  Plain peer(0, "127.0.0.1");
  NetworkAddress to(Data("127.0.0.1"), peer.Port());
  {
    gw_test::LogMark mark;
    UdpStack receiveOnly(nullptr, 20000, 20010, recvonly);
    // 4 is the result for a stack that may not transmit; below, 3 stands for a destination that
    // does not resolve and 0 for success.
    EXPECT_EQ(4, receiveOnly.transmitTo("no", 2, &to));
    EXPECT_EQ(1, mark.Count("The stack is not capable to transmit. "));
  }
  {
    UdpStack sender(&to, -1, -1, sendonly);
    NetworkAddress nowhere(Data("nowhere.invalid"), 5000);
    EXPECT_EQ(3, sender.transmitTo("x", 1, &nowhere));
    // Loopback keeps the order of sending, so if the marker arrives first, the refused "no" was
    // not sent to this peer.
    EXPECT_EQ(0, sender.transmitTo("marker", 6, &to));
    EXPECT_EQ("marker", peer.Receive()) << "the first datagram to reach the peer";
    char buffer[8];
    EXPECT_EQ(-1, sender.receiveFrom(buffer, sizeof buffer, nullptr));
  }
  // The counters are logged by the destructor, so the inner scope must end before the lines are
  // counted.
  gw_test::LogMark clean;
  {
    UdpStack quiet(nullptr, 20000, 20010);
  }
  EXPECT_EQ(0, clean.Count("udp ")) << "a stack without errors logs nothing at its end";
}

TEST_F(UdpStackTest, TheDestructorLogsTheErrorCounters) {
  gw_test::LogMark mark;
  {
    UdpStack sender(nullptr, -1, -1, sendonly);
    NetworkAddress nowhere(Data("nowhere.invalid"), 5000);
    EXPECT_EQ(3, sender.transmitTo("x", 1, &nowhere));
    // The failure is counted but not logged as a counter while the stack lives.
    EXPECT_EQ(0, mark.Count("mTxToHostUnreachError"));
  }
  EXPECT_EQ(1, mark.Count("udp tx: mTxToHostUnreachError= 1")) << mark.Since();
  EXPECT_EQ(1, mark.Count("udp ")) << "only the counters that are not zero";
}

// Descriptors at or above FD_SETSIZE: select sets refuse them, the timed
// receive waits with poll.
TEST_F(UdpStackTest, HighDescriptorsAndTimedReceive) {
  rlimit limit;
  getrlimit(RLIMIT_NOFILE, &limit);
  // 1200 leaves room above FD_SETSIZE, which is 1024 with glibc; the soft limit cannot go beyond
  // the hard one.
  if (limit.rlim_cur < 1200) {
    limit.rlim_cur = limit.rlim_max < 1200 ? limit.rlim_max : 1200;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  int null = open("/dev/null", O_RDONLY);
  std::vector<int> fillers;
  // dup returns the lowest free descriptor, so this fills every gap below FD_SETSIZE. The first
  // one at or above it is closed again, and its number is what the stack's socket then gets.
  for (int fd = dup(null); fd >= 0; fd = dup(null)) {
    if (fd >= FD_SETSIZE) {
      close(fd);
      break;
    }
    fillers.push_back(fd);
  }
  UdpStack stack(nullptr, 20000, 20010);
  // Low numbers are needed no longer once the stack has its socket.
  for (int fd : fillers) close(fd);
  close(null);
  ASSERT_GE(stack.getSocketFD(), FD_SETSIZE);

  fd_set set;
  FD_ZERO(&set);
  gw_test::LogMark mark;
  // FD_SET with such a descriptor would write outside the set, so both calls must refuse and log
  // one line each.
  stack.addToFdSet(&set);
  EXPECT_FALSE(stack.checkIfSet(&set));
  EXPECT_EQ(2, mark.Count("cannot be held in a select set")) << mark.Since();

  char buffer[16];
  // Nothing has been sent yet, so the wait runs out and returns 0 rather than an error.
  EXPECT_EQ(0, stack.receiveTimeout(buffer, sizeof buffer, nullptr, 0, 20000));
  Plain peer(0, "127.0.0.1");
  peer.SendTo("late", "127.0.0.1", stack.getRxPort());
  EXPECT_EQ(4, stack.receiveTimeout(buffer, sizeof buffer, nullptr, 30, 0));
  EXPECT_EQ(0, fcntl(stack.getSocketFD(), F_GETFL) & O_NONBLOCK) << "blocking again";
}

TEST_F(UdpStackTest, TraceFilesAreTheStacksOwn) {
  std::string dir;
  ZLogger::GetLogDirectory(dir);
  std::string victim = tarvo_test::RootPath("/tmp/victim");
  tarvo_test::WriteFile(victim, "keep");
  // The receive trace's name is taken: the stack must not write through it.
  std::string taken = dir + "udp-" + std::to_string(getpid()) + "-1.rcv";
  // Plants a link to the victim under the first name the stack will choose. If opening followed
  // it, "keep" would be overwritten.
  ASSERT_EQ(0, symlink(victim.c_str(), taken.c_str()));
  gw_test::LogMark mark;
  Plain peer(0, "127.0.0.1");
  {
    // The last argument turns the trace files on. The failed receive trace must not stop the stack
    // from sending.
    UdpStack stack(nullptr, 20000, 20010, sendrecv, true);
    NetworkAddress to(Data("127.0.0.1"), peer.Port());
    EXPECT_EQ(0, stack.transmitTo("ping", 4, &to));
  }
  // Read after the inner scope, when the stack has been destroyed and its files are complete.
  EXPECT_EQ("keep", tarvo_test::ReadFile(victim));
  EXPECT_EQ(1, mark.Count("Cannot open the trace file " + taken));
  // The number in the name moves on for each file, even past one that could not be opened: 1 for
  // receive, 2 for send.
  std::string sent = dir + "udp-" + std::to_string(getpid()) + "-2.snd";
  struct stat st;
  ASSERT_EQ(0, stat(sent.c_str(), &st));
  // Readable and writable by the owner alone, as the file holds the payload.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ("UdpSnd\n1 4 \nping\n****\n", tarvo_test::ReadFile(sent));
}

TEST(UdpStackIPv6, AnIPv6OnlyHostSendsAndReceivesOnIPv6) {
  // Mounted before NetworkConfig is first used, since its first probe reads the host's addresses.
  // The machine's own name has nothing but ::1 here.
  gw_test::MountHosts("127.0.0.1 localhost\n::1 " + gw_test::HostName() + "\n");
  gw_test::UseTestLogger();
  ASSERT_EQ(AF_INET6, NetworkConfig::instance()->getAddrFamily());
  UdpStack stack(nullptr, 20000, 20010);
  ASSERT_NE(0, stack.getRxPort());
  int tclass = 0;
  socklen_t length = sizeof tclass;
  ASSERT_EQ(0, getsockopt(stack.getSocketFD(), IPPROTO_IPV6, IPV6_TCLASS, &tclass, &length));
  // The traffic class keeps DSCP in its upper six bits: 46 << 2 = 184.
  EXPECT_EQ(184, tclass);
  Plain peer(0, "::1", AF_INET6);
  peer.SendTo("v6", "::1", stack.getRxPort());
  // The right address with a wrong port, so receiveFrom has to update it and log the source.
  NetworkAddress sender(Data("[::1]"), 1);
  char buffer[16];
  gw_test::LogMark mark;
  EXPECT_EQ(2, stack.receiveFrom(buffer, sizeof buffer, &sender));
  EXPECT_EQ(1, mark.Count("***Received from:[::1]:" + std::to_string(peer.Port()))) << mark.Since();
  EXPECT_EQ(peer.Port(), sender.getPort());
  EXPECT_EQ("::1", std::string(sender.getIpName().c_str()));
  EXPECT_EQ(0, stack.transmitTo("back", 4, &sender)) << "sent with the IPv6 address length";
  EXPECT_EQ("back", peer.Receive());
}

// tshark on the loopback interface, one line per UDP datagram: DSCP, source
// and destination port.
class Capture {
 public:
  Capture() {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    mPid = fork();
    if (mPid == 0) {
      dup2(out[1], 1);
      // stderr goes into the same pipe because tshark announces "Capturing on" there, and WaitFor
      // looks for it.
      dup2(out[1], 2);
      close(out[0]);
      close(out[1]);
      std::string home = "HOME=" + tarvo_test::RootPath("/tmp");
      // putenv keeps the pointer itself; home stays alive until execlp replaces the process.
      putenv(const_cast<char*>(home.c_str()));
      execlp("tshark", "tshark", "-i", "lo", "-l", "-n", "-f", "udp", "-T", "fields", "-e",
             "ip.dsfield.dscp", "-e", "udp.srcport", "-e", "udp.dstport", (char*)nullptr);
      // Reached only if tshark cannot be started. The pipe then closes and WaitFor returns false
      // at once instead of using up its time.
      _exit(127);
    }
    // While the parent held a write end, read would never report the end of the output.
    close(out[1]);
    mOut = out[0];
  }
  ~Capture() {
    kill(mPid, SIGKILL);
    // Collects the killed child, so that no zombie is left.
    waitpid(mPid, nullptr, 0);
    close(mOut);
  }
  // Reads until a line contains text; false after ms or at the end.
  bool WaitFor(const std::string& text, int ms) {
    // Unsigned subtraction gives the right elapsed time even when the tick counter wraps.
    unsigned start = ZHostSystem::GetTick();
    for (;;) {
      // A match counts only once its newline has arrived, so callers see whole lines. mSeen then
      // moves past that line; on failure it stays put, and the text read so far is searched again
      // by the next call.
      size_t at = mText.find(text, mSeen);
      if (at != std::string::npos) {
        size_t end = mText.find('\n', at);
        if (end != std::string::npos) {
          mSeen = end + 1;
          return true;
        }
      }
      int left = ms - (int)(ZHostSystem::GetTick() - start);
      pollfd p = {mOut, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) != 1) return false;
      char b[1024];
      ssize_t n = read(mOut, b, sizeof b);
      if (n <= 0) return false;
      mText.append(b, (size_t)n);
    }
  }
  // Lines after the last WaitFor mark up to the line holding text.
  std::vector<std::string> LinesUntil(const std::string& text, int ms) {
    size_t from = mSeen;
    if (!WaitFor(text, ms)) return {};
    std::vector<std::string> lines;
    std::istringstream in(mText.substr(from, mSeen - from));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    // Drops the line holding text itself. The list cannot be empty, as WaitFor has just passed a
    // complete line.
    lines.pop_back();
    return lines;
  }
  std::string Text() const { return mText; }

 private:
  pid_t mPid;
  int mOut;
  std::string mText;
  size_t mSeen = 0;
};

TEST_F(UdpStackTest, EveryDatagramIsMarkedExpeditedForwarding) {
  Capture capture;
  // Startup may be slow, hence two minutes.
  ASSERT_TRUE(capture.WaitFor("Capturing on", 120000)) << capture.Text();
  Plain marker(0, "127.0.0.1");
  bool synced = false;
  // The announcement does not prove that packets are being captured yet, so datagrams go to port 9
  // until one is seen: up to 600 tries of 200 ms. The tab and newline around the 9 match the whole
  // last field, not a port such as 20009.
  for (int i = 0; i < 600 && !synced; i++) {
    marker.SendTo("sync", "127.0.0.1", 9);
    synced = capture.WaitFor("\t9\n", 200);
  }
  ASSERT_TRUE(synced) << capture.Text();

  Plain peer(0, "127.0.0.1");
  NetworkAddress to(Data("127.0.0.1"), peer.Port());
  UdpStack both(nullptr, 20000, 20010);
  UdpStack sendOnly(&to, -1, -1, sendonly);
  UdpStack rebound(nullptr, 20000, 20010);
  // Moves the stack to a new port, after which its datagrams must still carry the mark.
  rebound.setLocal(20020, 20030);
  // The two ports known beforehand. The send-only stack's port joins when its first line is read,
  // making three in the end.
  std::set<std::string> ports = {std::to_string(both.getRxPort()), std::to_string(rebound.getRxPort())};
  for (int i = 0; i < 3; i++) {
    for (UdpStack* s : {&both, &sendOnly, &rebound}) ASSERT_EQ(0, s->transmitTo("rtp", 3, &to));
  }
  // Three rounds of three stacks. All nine have arrived before the end marker is sent, so their
  // lines come before its line.
  for (int i = 0; i < 9; i++) ASSERT_EQ("rtp", peer.Receive());
  marker.SendTo("end", "127.0.0.1", 19);
  std::vector<std::string> lines = capture.LinesUntil("\t19\n", 60000);
  ASSERT_FALSE(lines.empty()) << capture.Text();
  int ours = 0;
  for (const std::string& line : lines) {
    std::istringstream fields(line);
    std::string dscp, source, destination;
    fields >> dscp >> source >> destination;
    // Skips leftover sync datagrams and other loopback traffic.
    if (destination != std::to_string(peer.Port())) continue;
    ours++;
    // 46 is the code point for expedited forwarding.
    EXPECT_EQ("46", dscp) << line;
    if (!ports.count(source)) ports.insert(source);  // the send-only stack's own port
  }
  EXPECT_EQ(9, ours) << capture.Text();
  // Exactly three source ports: each stack was captured, and no other one sent to the peer.
  EXPECT_EQ(3u, ports.size());
}

}  // namespace
