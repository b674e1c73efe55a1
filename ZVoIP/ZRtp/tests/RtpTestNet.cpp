/*
 * Scripts RTP traffic for tests: a Datagram is turned into raw bytes, a Peer sends them over UDP,
 * and Parse turns received bytes back into fields. LoCapture records the loopback interface on its
 * own thread, and the frame lists pass to the stopping thread through the join, without a lock.
 * Process and Shell run outside programs, with WaitForUdpPort covering the time until one has
 * bound its socket. Clock replaces the NTP time source with one static value that its objects
 * share.
 */
#include "RtpTestNet.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "TestSupport.h"

namespace rtp_test {

namespace {

// Appends in network order whatever the host's byte order: 0x1234 becomes 00 00 12 34.
void Put32(std::string& s, uint32_t v) {
  s += (char)(v >> 24);
  s += (char)(v >> 16);
  s += (char)(v >> 8);
  s += (char)v;
}

sockaddr_in Address(const char* address, int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

const char kEndMark[] = "end-of-capture";

}  // namespace

std::string Datagram::Bytes() const {
  // csrcCount lets the header claim a number of CSRCs that differs from the words written: 5 with
  // empty csrcs sets the count bits and adds nothing.
  int cc = csrcCount < 0 ? (int)csrcs.size() : csrcCount;
  std::string s;
  s += (char)((version << 6) | ((padding || paddingFlag) ? 0x20 : 0) | (extension ? 0x10 : 0) | (cc & 0x0F));
  s += (char)((marker ? 0x80 : 0) | (payloadType & 0x7F));
  s += (char)(sequence >> 8);
  s += (char)sequence;
  Put32(s, timestamp);
  Put32(s, ssrc);
  for (uint32_t c : csrcs) Put32(s, c);
  if (extension) {
    s += "\xBE\xDE";
    // The length counts 32-bit words after this four-byte preamble, so an extension without words
    // carries 0.
    s += (char)(extensionWords.size() >> 8);
    s += (char)extensionWords.size();
    for (uint32_t w : extensionWords) Put32(s, w);
  }
  s += payload;
  // The count byte is itself part of the padding: padding 4 gives 00 00 00 04, and padCount 9
  // turns that into 00 00 00 09.
  if (padding > 0) {
    s += std::string((size_t)padding - 1, '\0');
    s += (char)(padCount < 0 ? padding : padCount);
  }
  // Cutting comes last, so it can reach into the header; a limit beyond the end changes nothing.
  if (truncate >= 0 && (size_t)truncate < s.size()) s.resize((size_t)truncate);
  return s;
}

std::string Fill(int n, int value) { return std::string((size_t)n, (char)value); }

Peer::Peer(const char* address, int port) {
  mFd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Address(address, port);
  if (bind(mFd, (sockaddr*)&a, sizeof a) != 0)
    throw std::runtime_error(std::string("bind ") + address + ":" + std::to_string(port));
}

Peer::~Peer() { close(mFd); }

int Peer::Port() const {
  sockaddr_in a = {};
  socklen_t n = sizeof a;
  getsockname(mFd, (sockaddr*)&a, &n);
  return ntohs(a.sin_port);
}

void Peer::SendTo(const std::string& bytes, int port, const char* address) const {
  sockaddr_in a = Address(address, port);
  if (sendto(mFd, bytes.data(), bytes.size(), 0, (sockaddr*)&a, sizeof a) != (ssize_t)bytes.size())
    throw std::runtime_error("sendto");
}

std::string Peer::Receive(int ms, int* sourcePort) const {
  // An empty result can mean a timeout, an error or an empty datagram; after a timeout sourcePort
  // is left untouched.
  if (!WaitReadable(mFd, ms)) return "";
  char b[4096];
  sockaddr_in from = {};
  socklen_t n = sizeof from;
  ssize_t got = recvfrom(mFd, b, sizeof b, 0, (sockaddr*)&from, &n);
  if (sourcePort) *sourcePort = ntohs(from.sin_port);
  return got > 0 ? std::string(b, (size_t)got) : "";
}

bool WaitReadable(int fd, int ms) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

bool Empty(int fd) { return !WaitReadable(fd, 0); }

NtpTime Clock::now;

namespace {
NtpTime Now() { return Clock::now; }
}  // namespace

Clock::Clock(NtpTime start) {
  now = start;
  setNtpTimeSource(Now);
}

// Removes the source instead of restoring an earlier one, so Clocks must not overlap.
Clock::~Clock() { setNtpTimeSource(nullptr); }

void Clock::Advance(unsigned ms) { now = now + ms; }

LoCapture::LoCapture() {
  mFd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (mFd < 0) throw std::runtime_error("packet socket");
  sockaddr_ll a = {};
  a.sll_family = AF_PACKET;
  a.sll_protocol = htons(ETH_P_ALL);
  a.sll_ifindex = (int)if_nametoindex("lo");
  if (bind(mFd, (sockaddr*)&a, sizeof a) != 0) throw std::runtime_error("bind lo");
  int size = 4 << 20;
  // Asks for 4194304 bytes so bursts can wait in the kernel; the result is ignored and a refusal
  // keeps the default size.
  setsockopt(mFd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  mThread = std::thread([this] { Run(); });
}

LoCapture::~LoCapture() {
  // Destroying a joinable std::thread would terminate the program; the empty path ends the thread
  // without writing a file.
  if (mThread.joinable()) Stop("");
  close(mFd);
}

void LoCapture::Run() {
  for (;;) {
    pollfd p = {mFd, POLLIN, 0};
    // The 60 seconds start again with each frame.
    if (poll(&p, 1, 60000) != 1) return;  // the end mark never came
    char b[65536];
    sockaddr_ll from = {};
    socklen_t n = sizeof from;
    ssize_t got = recvfrom(mFd, b, sizeof b, 0, (sockaddr*)&from, &n);
    if (got <= 0) continue;
    if (from.sll_pkttype == PACKET_OUTGOING) continue;  // each loopback frame is seen twice
    std::string frame(b, (size_t)got);
    timeval now;
    gettimeofday(&now, nullptr);
    if (frame.find(kEndMark) != std::string::npos) return;
    mFrames.push_back(frame);
    mTimes.push_back({(uint32_t)now.tv_sec, (uint32_t)now.tv_usec});
  }
}

void LoCapture::Stop(const std::string& path) {
  Peer marker;
  // The mark queues behind frames already sent. Nothing has to listen on port 9, because the
  // packet socket sees the frame anyway.
  marker.SendTo(kEndMark, 9);
  mThread.join();
  if (path.empty()) return;
  std::string out;
  auto le32 = [&out](uint32_t v) { out.append((const char*)&v, 4); };
  le32(0xa1b2c3d4);
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  out += std::string("\x02\x00\x04\x00", 4);
  le32(0);
  le32(0);
  le32(65535);
  le32(1);  // Ethernet: the loopback interface's frames
  for (size_t i = 0; i < mFrames.size(); i++) {
    le32(mTimes[i].first);
    le32(mTimes[i].second);
    le32((uint32_t)mFrames[i].size());
    le32((uint32_t)mFrames[i].size());
    out += mFrames[i];
  }
  tarvo_test::WriteFile(path, out);
}

Process::Process(const std::string& command) {
  std::string home = "HOME=" + tarvo_test::RootPath("/tmp");
  mPid = fork();
  if (mPid < 0) throw std::runtime_error("fork");
  if (mPid == 0) {
    // putenv keeps the pointer, and home outlives it until execl replaces the process.
    putenv(const_cast<char*>(home.c_str()));
    execl("/bin/sh", "sh", "-c", command.c_str(), (char*)nullptr);
    _exit(127);
  }
}

Process::~Process() {
  // Running() also reaps a child that has ended, so the signal cannot hit a reused process id.
  if (Running()) {
    kill(mPid, SIGKILL);
    Wait(60000);
  }
}

bool Process::Running() {
  // A reaped child cannot be waited for again, so its first status is kept.
  if (mStatus >= 0) return false;
  int status;
  if (waitpid(mPid, &status, WNOHANG) != mPid) return true;
  // Follows the shell's convention: SIGKILL, signal 9, gives 137.
  mStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

int Process::Wait(int ms) {
  for (int waited = 0; Running(); waited += 10) {
    if (waited >= ms) return -1;
    poll(nullptr, 0, 10);
  }
  return mStatus;
}

bool WaitForUdpPort(int port, int ms) {
  char hex[16];
  // The tables show ports as four hex digits: 5060 is matched as ":13C4 ".
  snprintf(hex, sizeof hex, ":%04X ", port);
  for (int waited = 0; waited < ms; waited += 10) {
    std::string table = tarvo_test::ReadFile("/proc/net/udp") + tarvo_test::ReadFile("/proc/net/udp6");
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      if (local.size() > 5 && (local.substr(local.size() - 5) + " ") == hex) return true;
    }
    poll(nullptr, 0, 10);
  }
  return false;
}

Pacer::Pacer(int ms) : mMs(ms) { clock_gettime(CLOCK_MONOTONIC, &mAt); }

void Pacer::Next() {
  // Counts from the previous deadline, not from the present, so a late tick does not delay those
  // after it.
  mAt.tv_nsec += (long)mMs * 1000000;
  // With 20 ms, 990000000 becomes 1010000000, then 10000000 and one more second.
  while (mAt.tv_nsec >= 1000000000) {
    mAt.tv_nsec -= 1000000000;
    mAt.tv_sec++;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &mAt, nullptr) == EINTR) {
  }
}

std::string Shell(const std::string& command, int* status) {
  std::string home = "HOME=" + tarvo_test::RootPath("/tmp") + " ";
  FILE* p = popen((home + command).c_str(), "r");
  if (!p) throw std::runtime_error("popen");
  std::string out;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
  int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128;
  return out;
}

void WriteSippPcapScenarios(int mediaPort, const std::string& formats, const std::string& rtpmaps,
                            const std::string& digitPcap) {
  std::string uas = Shell("sipp -sd uas 2>/dev/null");
  std::string uac = Shell("sipp -sd uac_pcap 2>/dev/null");
  auto replace = [](std::string& text, const std::string& from, const std::string& to) {
    // A missing text throws, so a changed built-in scenario is noticed instead of being run
    // unedited.
    size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("sipp scenario without " + from);
    text.replace(at, from.size(), to);
  };
  replace(uas, "m=audio [media_port] RTP/AVP 0", "m=audio " + std::to_string(mediaPort) + " RTP/AVP " + formats);
  replace(uas, "a=rtpmap:0 PCMU/8000", rtpmaps);
  replace(uac, "pcap/g711a.pcap", "/usr/share/sip-tester/g711a.pcap");
  replace(uac, "pcap/dtmf_2833_1.pcap", "/usr/share/sip-tester/" + digitPcap);
  tarvo_test::WriteFile(TmpPath("uas.xml"), uas);
  tarvo_test::WriteFile(TmpPath("uac.xml"), uac);
}

std::string TmpPath(const std::string& name) { return tarvo_test::RootPath("/tmp/" + name); }

Header Parse(const std::string& d) {
  Header h = {};
  if (d.size() < 12) return h;
  const unsigned char* p = (const unsigned char*)d.data();
  h.marker = p[1] >> 7;
  h.payloadType = p[1] & 0x7F;
  h.sequence = (p[2] << 8) | p[3];
  h.timestamp = ((uint32_t)p[4] << 24) | ((uint32_t)p[5] << 16) | ((uint32_t)p[6] << 8) | p[7];
  h.ssrc = ((uint32_t)p[8] << 24) | ((uint32_t)p[9] << 16) | ((uint32_t)p[10] << 8) | p[11];
  // Two CSRCs put the payload at 12 + 8 = 20; an extension or padding stays in it.
  h.payload = d.substr(12 + 4 * (p[0] & 0x0F));
  return h;
}

}  // namespace rtp_test
