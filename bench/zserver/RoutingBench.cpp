// Events and audio through zserver-daemon (its own process, zboard-emu its
// own), each against a bare peer doing the same work in the same run:
// - test-command events routed to 1, 4 and 16 raw event readers, with and
//   without one more reader stopped by SIGSTOP, against a loopback TCP
//   fan-out of 33-byte frames to as many sockets (events_per_s of a batch
//   of 400; vs_raw: the ratio of the rates); latency_us is one event's time
//   from the request to its arrival at the last reader;
// - the CM_ADD_STREAM_BUFFER round trip of 320 bytes through the audio
//   command channel, against a bare POSIX region and two semaphores with a
//   child process answering (vs_bare: the ratio of the round-trip times).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "DaemonFixture.h"
#include "ShmPeer.h"
#include "q9rcodes.h"

namespace {

using zserver_test::Frame;
using zserver_test::RawPeer;
using Clock = std::chrono::steady_clock;

const int kBatch = 400;     // events of one iteration
const int kLatencyRuns = 20;  // single events timed in one iteration
const int kFrame = 33;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The daemon on the boards, one command connection sending test commands.
class Rig : public zserver_test::DaemonTest {
 public:
  Rig() { SetUp(); }
  ~Rig() override {
    mSender.Close();
    TearDown();
  }
  void TestBody() override {}
  bool Daemon() {
    if (!mStarted) mStarted = StartDaemon() && (mSender = RawPeer::Connect(14123)).IsOpen();
    return mStarted;
  }
  RawPeer& Sender() { return mSender; }
  int Command(const Frame& f) { return Ask(mSender, f); }

 private:
  bool mStarted = false;
  RawPeer mSender;
};

Rig& TheRig() {
  static Rig* rig = new Rig;
  return *rig;
}

// Every reader reads frames of 33 bytes: one frame in turn on this thread,
// more each on its own thread.
bool ReadAll(std::vector<RawPeer>& readers, int frames) {
  if (frames == 1) {
    uint8_t b[kFrame];
    for (RawPeer& r : readers)
      if (!r.Recv(b, sizeof b, 60000)) return false;
    return true;
  }
  std::vector<std::thread> threads;
  std::vector<char> ok(readers.size(), 0);
  for (size_t i = 0; i < readers.size(); ++i)
    threads.emplace_back([&, i] {
      std::vector<uint8_t> b(static_cast<size_t>(frames) * kFrame);
      ok[i] = readers[i].Recv(b.data(), b.size(), 60000);
    });
  for (std::thread& t : threads) t.join();
  for (char o : ok)
    if (!o) return false;
  return true;
}

// A process with a connection to port that stops itself (SIGSTOP) and
// never reads again.
pid_t StoppedReader(int port, bool link) {
  const pid_t child = fork();
  if (child == 0) {
    RawPeer events = RawPeer::Connect(port);
    if (link) events.Bytes(5, 30000);
    raise(SIGSTOP);
    for (;;) pause();
  }
  return child;
}
void EndReader(pid_t child) {
  if (child <= 0) return;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

// Events per second and latency of the raw fan-out, by (readers, stopped).
std::map<std::pair<int, int>, double> gRawRate;

// A loopback fan-out: one sender writing each frame to every socket.
void BM_RawFanOut(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool stopped = state.range(1) != 0;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    state.SkipWithError("no listener");
    close(listener);
    return;
  }
  const int port = ntohs(a.sin_port);
  std::vector<RawPeer> readers, sent;
  pid_t child = 0;
  for (int i = 0; i < n + (stopped ? 1 : 0); ++i) {
    if (i < n)
      readers.push_back(RawPeer::Connect(port));
    else
      child = StoppedReader(port, false);
    sent.emplace_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    const int on = 1;
    setsockopt(sent.back().Fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  close(listener);
  const uint8_t frame[kFrame] = {};
  auto fanOut = [&](int frames) {
    for (int f = 0; f < frames; ++f)
      for (RawPeer& s : sent) send(s.Fd(), frame, kFrame, MSG_NOSIGNAL | MSG_DONTWAIT);
  };
  double seconds = 0, latency = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    std::thread sender([&] { fanOut(kBatch); });
    const bool ok = ReadAll(readers, kBatch);
    sender.join();
    seconds += Seconds(start);
    for (int i = 0; i < kLatencyRuns && ok; ++i) {
      start = Clock::now();
      fanOut(1);
      ReadAll(readers, 1);
      latency += Seconds(start);
    }
    if (!ok) state.SkipWithError("frames lost");
  }
  EndReader(child);
  const double events = static_cast<double>(state.iterations()) * kBatch;
  state.counters["latency_us"] = 1e6 * latency / (static_cast<double>(state.iterations()) * kLatencyRuns);
  if (seconds > 0) state.counters["events_per_s"] = gRawRate[{n, stopped}] = events / seconds;
}

// Test commands of one client; each event goes to every event connection.
void BM_DaemonEvents(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool stopped = state.range(1) != 0;
  Rig& rig = TheRig();
  if (!rig.Daemon()) {
    state.SkipWithError("no daemon on the emulated boards");
    return;
  }
  std::vector<RawPeer> readers;
  for (int i = 0; i < n; ++i) {
    readers.push_back(RawPeer::Connect(14124));
    if (readers.back().Bytes(5).size() != 5) {
      state.SkipWithError("no event connection");
      return;
    }
  }
  const pid_t child = stopped ? StoppedReader(14124, true) : 0;
  std::vector<uint8_t> batch;
  for (int i = 0; i < kBatch; ++i) {
    const Frame f = Frame::Command(0, i, Q9R_CMD_TEST_EVENT);
    batch.insert(batch.end(), f.Data().begin(), f.Data().end());
  }
  const Frame one = Frame::Command(0, 0, Q9R_CMD_TEST_EVENT);
  RawPeer& sender = rig.Sender();
  double seconds = 0, latency = 0;
  bool ok = true;
  for (auto _ : state) {
    auto start = Clock::now();
    std::thread replies([&] {
      ok = sender.Send(batch.data(), batch.size());
      for (int i = 0; i < kBatch && ok; ++i) ok = sender.I32() == zsSuccess;
    });
    ok = ReadAll(readers, kBatch) && ok;
    replies.join();
    seconds += Seconds(start);
    for (int i = 0; i < kLatencyRuns && ok; ++i) {
      start = Clock::now();
      ok = sender.Send(one) && ReadAll(readers, 1) && sender.I32() == zsSuccess;
      latency += Seconds(start);
    }
    if (!ok) state.SkipWithError("events lost");
  }
  EndReader(child);
  const double events = static_cast<double>(state.iterations()) * kBatch;
  state.counters["latency_us"] = 1e6 * latency / (static_cast<double>(state.iterations()) * kLatencyRuns);
  if (seconds > 0) state.counters["events_per_s"] = events / seconds;
  auto raw = gRawRate.find({n, stopped});
  if (seconds > 0 && raw != gRawRate.end() && raw->second > 0) state.counters["vs_raw"] = (events / seconds) / raw->second;
}

// Round-trip time of the bare ping-pong, in seconds.
double gBareRoundTrip = 0;

// A region and two semaphores of this benchmark, a child process copying
// the audio out and answering 0.
void BM_BareRegionPingPong(benchmark::State& state) {
  const char* names[] = {"tarvo_bench_region", "tarvo_bench_server", "tarvo_bench_client"};
  shm_unlink(names[0]);
  sem_unlink(names[1]);
  sem_unlink(names[2]);
  const int size = 8192;
  const int fd = shm_open(names[0], O_RDWR | O_CREAT | O_EXCL, 0600);
  sem_t* server = sem_open(names[1], O_CREAT | O_EXCL, 0600, 0);
  sem_t* client = sem_open(names[2], O_CREAT | O_EXCL, 0600, 0);
  if (fd < 0 || ftruncate(fd, size) != 0 || server == SEM_FAILED || client == SEM_FAILED) {
    state.SkipWithError("no region");
    return;
  }
  uint8_t* region = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  close(fd);
  const pid_t child = fork();
  if (child == 0) {
    std::vector<uint8_t> copy(size);
    for (;;) {
      if (sem_wait(server) != 0) continue;
      int32_t length;
      memcpy(&length, region + 16, 4);
      if (length < 0) _exit(0);
      memcpy(copy.data(), region + 20, static_cast<size_t>(length));
      const int32_t result = 0;
      memcpy(region, &result, 4);
      sem_post(client);
    }
  }
  const std::vector<uint8_t> audio(320, 0x55);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const int32_t length = 320;
    memcpy(region + 16, &length, 4);
    memcpy(region + 20, audio.data(), audio.size());
    sem_post(server);
    sem_wait(client);
    seconds += Seconds(start);
  }
  const int32_t end = -1;
  memcpy(region + 16, &end, 4);
  sem_post(server);
  waitpid(child, nullptr, 0);
  munmap(region, size);
  sem_close(server);
  sem_close(client);
  shm_unlink(names[0]);
  sem_unlink(names[1]);
  sem_unlink(names[2]);
  if (state.iterations() > 0) gBareRoundTrip = seconds / static_cast<double>(state.iterations());
}

// CM_ADD_STREAM_BUFFER of 320 bytes on board 0 channel 4 through the
// daemon's audio command channel, as a client writes it.
void BM_DaemonAddStreamBuffer(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.Daemon() || rig.Command(Frame::Command(0, 4, CM_START_STREAM_BUFFER)) != zsSuccess) {
    state.SkipWithError("no stream buffer through the daemon");
    return;
  }
  zserver_test::ShmPeer writer(true, 0);
  if (!writer.Open()) {
    state.SkipWithError("no command channel");
    return;
  }
  const std::vector<uint8_t> record = zserver_test::ShmPeer::StreamRecord(320), audio(320, 0x55);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const int32_t r = writer.Request(4, CM_ADD_STREAM_BUFFER, record, audio);
    seconds += Seconds(start);
    if (r != zsSuccess && r != zsOverflow) state.SkipWithError("CM_ADD_STREAM_BUFFER failed");
  }
  rig.Command(Frame::Command(0, 4, CM_STOP_STREAM_BUFFER));
  if (state.iterations() > 0 && gBareRoundTrip > 0)
    state.counters["vs_bare"] = (seconds / static_cast<double>(state.iterations())) / gBareRoundTrip;
}

// The bare peers first: the daemon's runs compare with them.
BENCHMARK(BM_RawFanOut)->ArgsProduct({{1, 4, 16}, {0, 1}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonEvents)->ArgsProduct({{1, 4, 16}, {0, 1}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRegionPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DaemonAddStreamBuffer)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
