// What the RTP tests share: scripted datagrams from a chosen loopback
// address and port, waiting for a socket, a clock the tests step, a capture
// of the loopback interface written as a pcap file, and shell commands.
#pragma once

#include <stdint.h>
#include <time.h>

#include <string>
#include <thread>
#include <vector>

#include "RtpPacket.h"

namespace rtp_test {

// Every header field of one RTP datagram and its payload.
struct Datagram {
  int version = 2;
  bool marker = false;
  int payloadType = 0;
  int sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0x1234;
  std::vector<uint32_t> csrcs;
  int csrcCount = -1;               // -1: the size of csrcs
  bool extension = false;
  std::vector<uint32_t> extensionWords;
  std::string payload;
  int padding = 0;                  // pad bytes, the last one holding the count
  int padCount = -1;                // -1: padding
  bool paddingFlag = false;         // also without padding bytes
  int truncate = -1;                // keep only the first bytes

  std::string Bytes() const;
};

// A payload of n bytes of value.
std::string Fill(int n, int value);

// A plain UDP socket bound to address:port (port 0: any).
class Peer {
 public:
  explicit Peer(const char* address = "127.0.0.1", int port = 0);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  int Port() const;
  int Fd() const { return mFd; }
  void SendTo(const std::string& bytes, int port, const char* address = "127.0.0.1") const;
  // The next datagram within ms, "" when none.
  std::string Receive(int ms = 10000, int* sourcePort = nullptr) const;

 private:
  int mFd;
};

// True once a datagram (or an error) waits on fd; false after ms.
bool WaitReadable(int fd, int ms = 10000);
// True when nothing waits on fd now.
bool Empty(int fd);

// getNtpTime gives Clock::now while a Clock lives.
class Clock {
 public:
  explicit Clock(NtpTime start = NtpTime(1000000, 0));
  ~Clock();
  static void Advance(unsigned ms);
  static NtpTime now;
};

// Every frame of the loopback interface from construction on (root in the
// test's network namespace), written as a pcap file by Stop().
class LoCapture {
 public:
  LoCapture();
  ~LoCapture();
  // Sends a datagram that marks the end, waits for it, writes path.
  void Stop(const std::string& path);

 private:
  void Run();
  int mFd;
  std::vector<std::string> mFrames;
  std::vector<std::pair<uint32_t, uint32_t>> mTimes;  // seconds, microseconds
  std::thread mThread;
};

// A shell command line running beside the test; killed and reaped by the
// destructor unless it ended.
class Process {
 public:
  explicit Process(const std::string& command);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool Running();
  // Its exit status, or -1 when it still runs after ms.
  int Wait(int ms);

 private:
  int mPid;
  int mStatus = -1;
};

// True once something is bound to UDP port (of this namespace); false
// after ms.
bool WaitForUdpPort(int port, int ms = 60000);

// Ticks of a fixed period from construction on (packet pacing).
class Pacer {
 public:
  explicit Pacer(int ms);
  void Next();

 private:
  int mMs;
  timespec mAt;
};

// Runs a shell command line; its standard output (and error when merged).
std::string Shell(const std::string& command, int* status = nullptr);
// A file of the test root.
std::string TmpPath(const std::string& name);

// sipp's "uas" and "uac_pcap" scenarios as uas.xml and uac.xml of the test
// root: the answer offers mediaPort with the formats and rtpmap lines given
// (lines joined by "\n      "), the caller plays the package's g711a.pcap,
// then digitPcap (a file of the package).
void WriteSippPcapScenarios(int mediaPort, const std::string& formats, const std::string& rtpmaps,
                            const std::string& digitPcap);

// RTP header fields of a datagram (no checks).
struct Header {
  int marker, payloadType, sequence;
  uint32_t timestamp, ssrc;
  std::string payload;
};
Header Parse(const std::string& datagram);

}  // namespace rtp_test
