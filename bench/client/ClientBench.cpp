// q9rGetDeviceStatus of a channel (16 bytes) over 10,000 calls through the
// client library and zserver-daemon, against a raw loopback TCP ping-pong
// of the same sizes (9-byte request, 20-byte reply, TCP_NODELAY, the echo
// its own process) and against the call in process, in the same run; and a
// q9rGetDeviceConfig answered from the client's mirror against the call in
// process. Each reports p50 and p99 in microseconds; the client's runs also
// report their p50 as a ratio of the ping-pong's or in-process one.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "DaemonFixture.h"

namespace {

const int kCalls = 10000;

// The client library beside the in-process API of this program: loaded
// locally, its calls through its own table.
struct ClientApi {
  decltype(&::q9rStart) start = nullptr;
  decltype(&::q9rStop) stop = nullptr;
  decltype(&::q9rGetDeviceStatus) status = nullptr;
  decltype(&::q9rGetDeviceConfig) config = nullptr;
  bool Load() {
    void* h = dlopen(Q9R_CLIENT_LIB, RTLD_NOW | RTLD_LOCAL);
    if (!h) return false;
    start = reinterpret_cast<decltype(start)>(dlsym(h, "q9rStart"));
    stop = reinterpret_cast<decltype(stop)>(dlsym(h, "q9rStop"));
    status = reinterpret_cast<decltype(status)>(dlsym(h, "q9rGetDeviceStatus"));
    config = reinterpret_cast<decltype(config)>(dlsym(h, "q9rGetDeviceConfig"));
    return start && stop && status && config;
  }
};

// The boards with the API in this process first, then the daemon and the
// client library.
class Rig : public zserver_test::DaemonTest {
 public:
  Rig() { SetUp(); }
  void TestBody() override {}

  bool InProcess() {
    if (mInProcess) return true;
    if (mClient || !StartEmulator() || q9rStart(2, 1, 0)) return false;
    return mInProcess = true;
  }
  ClientApi* Client() {
    if (mClient) return &mApi;
    if (mInProcess) q9rStop();
    mInProcess = false;
    if (!mApi.Load() || !StartDaemon() || mApi.start(2, 1, 0)) return nullptr;
    mClient = true;
    return &mApi;
  }
  void Finish() {
    if (mClient) mApi.stop();
    if (mInProcess) q9rStop();
    TearDown();
  }

 private:
  bool mInProcess = false;
  bool mClient = false;
  ClientApi mApi;
};

Rig* gRig = nullptr;
Rig& TheRig() {
  if (!gRig) gRig = new Rig;
  return *gRig;
}

int gEchoPort = 0;
std::map<std::string, double> gP50;  // by run name

// Times kCalls calls of call (false stops); p50 and p99 as counters.
template <typename Call>
void Measure(benchmark::State& state, const char* name, Call call, const char* against = nullptr) {
  std::vector<double> us(kCalls);
  for (auto _ : state) {
    for (int i = 0; i < kCalls; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!call()) {
        state.SkipWithError("call failed");
        return;
      }
      us[i] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    }
  }
  std::sort(us.begin(), us.end());
  const double p50 = us[kCalls / 2], p99 = us[kCalls * 99 / 100];
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  gP50[name] = p50;
  auto base = against ? gP50.find(against) : gP50.end();
  if (base != gP50.end() && base->second > 0) state.counters[std::string("vs_") + against] = p50 / base->second;
}

void BM_StatusInProcess(benchmark::State& state) {
  if (!TheRig().InProcess()) return state.SkipWithError("no API on the emulated boards");
  Q9R_CHANNEL_STATUS s;
  Measure(state, "in_process", [&] { return q9rGetDeviceStatus(0, zsoChannel, &s, sizeof s) == 0; });
}

void BM_ConfigInProcess(benchmark::State& state) {
  if (!TheRig().InProcess()) return state.SkipWithError("no API on the emulated boards");
  std::vector<char> record(q9rGetStructSize(0, zsoChannel));
  Measure(state, "config_in_process", [&] {
    return q9rGetDeviceConfig(0, zsoChannel, record.data(), static_cast<int>(record.size())) == 0;
  });
}

void BM_PingPong(benchmark::State& state) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(gEchoPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (gEchoPort == 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return state.SkipWithError("no echo process");
  }
  uint8_t request[9] = {37}, reply[20];
  Measure(state, "ping_pong", [&] {
    if (send(fd, request, sizeof request, 0) != sizeof request) return false;
    return recv(fd, reply, sizeof reply, MSG_WAITALL) == sizeof reply;
  });
  close(fd);
}

void BM_StatusThroughDaemon(benchmark::State& state) {
  ClientApi* api = TheRig().Client();
  if (!api) return state.SkipWithError("no daemon on the emulated boards");
  Q9R_CHANNEL_STATUS s;
  Measure(state, "through_daemon", [&] { return api->status(0, zsoChannel, &s, sizeof s) == 0; }, "ping_pong");
  auto in = gP50.find("in_process");
  if (in != gP50.end() && in->second > 0) state.counters["vs_in_process"] = gP50["through_daemon"] / in->second;
}

void BM_ConfigMirrored(benchmark::State& state) {
  ClientApi* api = TheRig().Client();
  if (!api) return state.SkipWithError("no daemon on the emulated boards");
  std::vector<char> record(q9rGetStructSize(0, zsoChannel));
  Measure(state, "config_mirrored", [&] {
    return api->config(0, zsoChannel, record.data(), static_cast<int>(record.size())) == 0;
  }, "config_in_process");
}

// Reads 9-byte requests and answers each with 20 bytes until the peer goes.
void Echo(int listener) {
  for (;;) {
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    const int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    uint8_t request[9], reply[20] = {0};
    while (recv(c, request, sizeof request, MSG_WAITALL) == sizeof request)
      if (send(c, reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) break;
    close(c);
  }
}

// The echo process, forked before any thread exists; its port, or 0.
int StartEcho(pid_t* pid) {
  const int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 4) != 0 ||
      getsockname(l, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    close(l);
    return 0;
  }
  *pid = fork();
  if (*pid == 0) {
    Echo(l);
    _exit(0);
  }
  close(l);
  return *pid > 0 ? ntohs(a.sin_port) : 0;
}

// In-process runs first, then the echo, then the daemon takes the boards.
BENCHMARK(BM_StatusInProcess)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigInProcess)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PingPong)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusThroughDaemon)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConfigMirrored)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  pid_t echo = -1;
  gEchoPort = StartEcho(&echo);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gRig) gRig->Finish();
  if (echo > 0) {
    kill(echo, SIGTERM);
    waitpid(echo, nullptr, 0);
  }
  return 0;
}
