// Request 37 (a channel's status, 16 bytes) from 1, 4 and 16 raw clients
// at once through zserver-daemon, against as many threads calling
// q9rGetDeviceStatus in one process, on the same emulated boards in the
// same run. The daemon's runs report their throughput as a ratio of the
// in-process one (vs_in_process).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "DaemonFixture.h"

namespace {

using zserver_test::Frame;
using zserver_test::RawPeer;

const int kPerThread = 200;  // requests of each thread in one iteration

// The boards, the API in this process first, then the daemon.
class Rig : public zserver_test::DaemonTest {
 public:
  Rig() { SetUp(); }
  ~Rig() override {
    mClients.clear();
    TearDown();
  }
  void TestBody() override {}

  bool InProcess() {
    if (mInProcess) return true;
    if (mDaemonStarted || !StartEmulator() || q9rStart(2, 1, 0)) return false;
    return mInProcess = true;
  }
  bool Daemon() {
    if (mDaemonStarted) return true;
    if (mInProcess) q9rStop();
    mInProcess = false;
    if (!StartDaemon()) return false;
    for (int i = 0; i < 16; ++i) {
      mClients.emplace_back(new RawPeer(RawPeer::Connect(14123)));
      if (!mClients.back()->IsOpen()) return false;
    }
    return mDaemonStarted = true;
  }
  RawPeer& Client(int i) { return *mClients[i]; }

 private:
  bool mInProcess = false;
  bool mDaemonStarted = false;
  std::vector<std::unique_ptr<RawPeer>> mClients;
};

Rig& TheRig() {
  static Rig* rig = new Rig;
  return *rig;
}

// Requests per second of the in-process runs, by thread count.
std::map<int, double> gInProcessRate;

// Runs work(thread) on n threads at once; false when one failed.
template <typename Work>
bool OnThreads(int n, Work work) {
  std::vector<std::thread> threads;
  std::vector<char> ok(n, 1);
  for (int t = 0; t < n; ++t) threads.emplace_back([&, t] { ok[t] = work(t); });
  for (std::thread& t : threads) t.join();
  for (char o : ok)
    if (!o) return false;
  return true;
}

void BM_InProcess(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!TheRig().InProcess()) {
    state.SkipWithError("no API on the emulated boards");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = OnThreads(n, [](int t) {
      Q9R_CHANNEL_STATUS s;
      for (int i = 0; i < kPerThread; ++i)
        if (q9rGetDeviceStatus(0, zsoChannel + t, &s, sizeof s) != 0) return false;
      return true;
    });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) state.SkipWithError("q9rGetDeviceStatus failed");
  }
  const double items = static_cast<double>(state.iterations()) * n * kPerThread;
  state.SetItemsProcessed(static_cast<int64_t>(items));
  if (seconds > 0) gInProcessRate[n] = items / seconds;
}

void BM_Daemon(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Rig& rig = TheRig();
  if (!rig.Daemon()) {
    state.SkipWithError("no daemon on the emulated boards");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = OnThreads(n, [&rig](int t) {
      RawPeer& c = rig.Client(t);
      const Frame request = Frame(37).I32(0).I32(zsoChannel + t);
      uint8_t reply[20];
      for (int i = 0; i < kPerThread; ++i)
        if (!c.Send(request) || !c.Recv(reply, sizeof reply) || zserver_test::LittleI32(reply) != 0) return false;
      return true;
    });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) state.SkipWithError("request 37 failed");
  }
  const double items = static_cast<double>(state.iterations()) * n * kPerThread;
  state.SetItemsProcessed(static_cast<int64_t>(items));
  auto in = gInProcessRate.find(n);
  if (seconds > 0 && in != gInProcessRate.end() && in->second > 0)
    state.counters["vs_in_process"] = (items / seconds) / in->second;
}

// In-process first: the daemon then takes the boards over.
BENCHMARK(BM_InProcess)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Daemon)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
