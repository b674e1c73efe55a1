// G.711 streams per core: one thread drives 480 RTP sessions, each sending
// to its own port (so one stream's sending and receiving), every 20 ms a
// 160-byte block into transmitRaw, then the drain and playout of receive;
// the same run drives 480 plain UDP sockets sending the same 172-byte
// datagrams to themselves. Reports the CPU of each (user and system time
// over wall time, as a fraction of a core, also each apart) and their ratio.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <vector>

#include "RtpSession.h"
#include "ZLogger.h"
#include "zLog.h"

namespace {

const int kStreams = 480;
const int kFirstPort = 10000;
const int kTickMs = 20;
const int kSeconds = 10;

// User and system CPU seconds of the process.
struct Cpu {
  double user = 0, system = 0;
};

Cpu CpuNow() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return {(double)u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6,
          (double)u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6};
}

double WallSeconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + t.tv_nsec / 1e9;
}

// Runs tick every 20 ms for kSeconds: the fraction of a core it took, in
// user space and in the kernel.
Cpu Paced(const std::function<void()>& tick) {
  timespec at;
  clock_gettime(CLOCK_MONOTONIC, &at);
  Cpu cpu = CpuNow();
  double wall = WallSeconds();
  for (int i = 0; i < kSeconds * 1000 / kTickMs; i++) {
    tick();
    at.tv_nsec += kTickMs * 1000000L;
    if (at.tv_nsec >= 1000000000L) {
      at.tv_nsec -= 1000000000L;
      at.tv_sec++;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
  }
  Cpu end = CpuNow();
  double span = WallSeconds() - wall;
  return {(end.user - cpu.user) / span, (end.system - cpu.system) / span};
}

void RaiseDescriptorLimit() {
  rlimit r;
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

double gRtpCore = 0;

void BM_RtpSessions(benchmark::State& state) {
  RaiseDescriptorLimit();
  static ZLogger* logger = new ZLogger(zlsSIP, -1, "ZGW", "bench-rtp", 16);
  SetGlobalLog(logger);
  std::vector<std::unique_ptr<RtpSession>> sessions;
  for (int i = 0; i < kStreams; i++) {
    int port = kFirstPort + 2 * i;
    sessions.emplace_back(
        new RtpSession("127.0.0.1", port, port, port + 1, port + 1, rtpPayloadPCMU, rtpPayloadPCMU, 0));
  }
  char block[160] = {};
  int played = 0;
  Cpu cpu;
  for (auto _ : state) {
    cpu = Paced([&] {
      for (auto& s : sessions) {
        s->transmitRaw(block, sizeof block);
        RtpPacket* p = s->receive();
        played += p != nullptr;
        delete p;
      }
    });
  }
  gRtpCore = cpu.user + cpu.system;
  state.counters["core"] = gRtpCore;
  state.counters["user_core"] = cpu.user;
  state.counters["system_core"] = cpu.system;
  state.counters["played"] = played;
}

void BM_PlainSockets(benchmark::State& state) {
  RaiseDescriptorLimit();
  std::vector<int> sockets;
  std::vector<sockaddr_in> self;
  for (int i = 0; i < kStreams; i++) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)(kFirstPort + 2 * kStreams + i));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr*)&a, sizeof a);
    sockets.push_back(fd);
    self.push_back(a);
  }
  char datagram[172] = {(char)0x80};
  char in[2048];
  int received = 0;
  Cpu cpu;
  for (auto _ : state) {
    cpu = Paced([&] {
      for (size_t i = 0; i < sockets.size(); i++) {
        sendto(sockets[i], datagram, sizeof datagram, 0, (sockaddr*)&self[i], sizeof self[i]);
        for (;;) {
          pollfd p = {sockets[i], POLLIN, 0};
          if (poll(&p, 1, 0) != 1) break;
          received += recv(sockets[i], in, sizeof in, 0) > 0;
        }
      }
    });
  }
  for (int fd : sockets) close(fd);
  const double core = cpu.user + cpu.system;
  state.counters["core"] = core;
  state.counters["user_core"] = cpu.user;
  state.counters["system_core"] = cpu.system;
  state.counters["received"] = received;
  if (core > 0) state.counters["rtp_ratio"] = gRtpCore / core;
}

BENCHMARK(BM_RtpSessions)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PlainSockets)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
