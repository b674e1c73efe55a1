// Events and audio through zserver-daemon (its own process, zboard-emu its
// own), each against a bare peer doing the same work in the same run:
// - test-command events routed to 1, 4 and 16 raw event readers, with and
//   without one more reader stopped by SIGSTOP, against a loopback TCP
//   fan-out of 33-byte frames to as many sockets (events_per_s of a batch
//   of 400; vs_raw: the ratio of the rates); latency_us is one event's time
//   from the request to its arrival at the last reader;
// - the CM_ADD_STREAM_BUFFER round trip of 320 bytes through the audio
//   command channel, against a bare POSIX region and two semaphores with a
//   child process answering (vs_bare: the ratio of the round-trip times);
// - a listened block's delay from the daemon's audio listener to the
//   callback of the client library in this process (realtime path, board 0
//   channel 3 listened in 40 ms blocks of 320 bytes; the daemon runs with
//   ListenerStamp.cpp preloaded, which stamps each block on the listener's
//   entry), against a bare region and two semaphores between a child
//   writing a stamped block every 40 ms and a reader thread here, at the
//   scheduling classes of the API's audio loop and the client's receive
//   thread (p50_us, p99_us, max_us; vs_bare: the ratio of the p50s).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DaemonFixture.h"
#include "ListenerStamp.h"
#include "ShmPeer.h"
#include "ZHostSystem.h"
#include "q9rapi.h"
#include "q9rcodes.h"

namespace {

using zserver_test::Frame;
using zserver_test::RawPeer;
using Clock = std::chrono::steady_clock;

const int kBatch = 400;     // events of one iteration
const int kLatencyRuns = 20;  // single events timed in one iteration
const int kFrame = 33;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The client library beside the in-process API this program links: loaded
// locally, its calls through its own table.
struct ClientApi {
  decltype(&::q9rStart) start = nullptr;
  decltype(&::q9rSendCommand) send = nullptr;
  decltype(&::q9rRegisterAudioListener) listener = nullptr;
  bool Load() {
    void* h = dlopen(Q9R_CLIENT_LIB, RTLD_NOW | RTLD_LOCAL);
    if (!h) return false;
    start = reinterpret_cast<decltype(start)>(dlsym(h, "q9rStart"));
    send = reinterpret_cast<decltype(send)>(dlsym(h, "q9rSendCommand"));
    listener = reinterpret_cast<decltype(listener)>(dlsym(h, "q9rRegisterAudioListener"));
    return start && send && listener;
  }
};

// The daemon on the boards (the listener stamp preloaded into it), one
// command connection sending test commands; the client library on demand.
class Rig : public zserver_test::DaemonTest {
 public:
  Rig() { SetUp(); }
  ~Rig() override {
    mSender.Close();
    TearDown();
  }
  void TestBody() override {}
  bool Daemon() {
    if (!mStarted) mStarted = StartEmulator() && StartStampedDaemon() && (mSender = RawPeer::Connect(14123)).IsOpen();
    return mStarted;
  }
  ClientApi* Client() {
    if (!mClient) mClient = Daemon() && mApi.Load() && !mApi.start(2, 1, 0);
    return mClient ? &mApi : nullptr;
  }
  RawPeer& Sender() { return mSender; }
  int Command(const Frame& f) { return Ask(mSender, f); }

 private:
  bool StartStampedDaemon() {
    const char* old = getenv("LD_PRELOAD");
    const std::string saved = old ? old : "";
    setenv("LD_PRELOAD", (std::string(LISTENER_STAMP_LIB) + (old ? " " + saved : "")).c_str(), 1);
    const bool ok = StartDaemon({}, false);
    if (old)
      setenv("LD_PRELOAD", saved.c_str(), 1);
    else
      unsetenv("LD_PRELOAD");
    return ok;
  }

  bool mStarted = false;
  bool mClient = false;
  ClientApi mApi;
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

// A region of 8192 bytes and two semaphores (to the child, to this
// process) under names of this benchmark, made afresh and unlinked at the
// end.
class BareRegion {
 public:
  static const int kSize = 8192;
  explicit BareRegion(const std::string& name) : mNames{name + "_region", name + "_child", name + "_parent"} {
    Unlink();
    const int fd = shm_open(mNames[0].c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    toChild = sem_open(mNames[1].c_str(), O_CREAT | O_EXCL, 0600, 0);
    toParent = sem_open(mNames[2].c_str(), O_CREAT | O_EXCL, 0600, 0);
    if (fd >= 0 && ftruncate(fd, kSize) == 0) {
      void* m = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (m != MAP_FAILED) region = static_cast<uint8_t*>(m);
    }
    if (fd >= 0) close(fd);
  }
  ~BareRegion() {
    if (region) munmap(region, kSize);
    if (toChild != SEM_FAILED) sem_close(toChild);
    if (toParent != SEM_FAILED) sem_close(toParent);
    Unlink();
  }
  bool IsOpen() const { return region && toChild != SEM_FAILED && toParent != SEM_FAILED; }
  static void Wait(sem_t* s) {
    while (sem_wait(s) != 0) {
    }
  }

  uint8_t* region = nullptr;
  sem_t* toChild = SEM_FAILED;
  sem_t* toParent = SEM_FAILED;

 private:
  void Unlink() {
    shm_unlink(mNames[0].c_str());
    sem_unlink(mNames[1].c_str());
    sem_unlink(mNames[2].c_str());
  }
  std::string mNames[3];
};

// Round-trip time of the bare ping-pong, in seconds.
double gBareRoundTrip = 0;

// A child process copying the audio out of a bare region and answering 0.
void BM_BareRegionPingPong(benchmark::State& state) {
  BareRegion bare("tarvo_bench_command");
  if (!bare.IsOpen()) {
    state.SkipWithError("no region");
    return;
  }
  uint8_t* region = bare.region;
  const pid_t child = fork();
  if (child == 0) {
    std::vector<uint8_t> copy(BareRegion::kSize);
    for (;;) {
      BareRegion::Wait(bare.toChild);
      int32_t length;
      memcpy(&length, region + 16, 4);
      if (length < 0) _exit(0);
      memcpy(copy.data(), region + 20, static_cast<size_t>(length));
      const int32_t result = 0;
      memcpy(region, &result, 4);
      sem_post(bare.toParent);
    }
  }
  const std::vector<uint8_t> audio(320, 0x55);
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const int32_t length = 320;
    memcpy(region + 16, &length, 4);
    memcpy(region + 20, audio.data(), audio.size());
    sem_post(bare.toChild);
    BareRegion::Wait(bare.toParent);
    seconds += Seconds(start);
  }
  const int32_t end = -1;
  memcpy(region + 16, &end, 4);
  sem_post(bare.toChild);
  waitpid(child, nullptr, 0);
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

const int kBlockBytes = 320;  // a listened block of 40 ms
const int kBlocks = 25;       // blocks timed in one iteration (1 s)
const int kBlockTimeoutMs = 10000;

// Delays of listened blocks in microseconds, as their callbacks time them.
class Delays {
 public:
  void Add(const char* block, int size) {
    const int64_t now = listener_stamp::NowNs(), stamp = listener_stamp::Read(block, size);
    if (stamp < 0) return;
    std::lock_guard<std::mutex> l(mLock);
    mUs.push_back(static_cast<double>(now - stamp) / 1000);
    mChanged.notify_all();
  }
  // Waits for n more delays than at the last mark.
  bool Wait(size_t n) {
    std::unique_lock<std::mutex> l(mLock);
    const size_t until = mMark + n;
    const bool ok = mChanged.wait_for(l, std::chrono::milliseconds(kBlockTimeoutMs * static_cast<int>(n)),
                                      [&] { return mUs.size() >= until; });
    mMark = mUs.size();
    return ok;
  }
  // Forgets the delays so far.
  void Clear() {
    std::lock_guard<std::mutex> l(mLock);
    mUs.clear();
    mMark = 0;
  }
  std::vector<double> Sorted() {
    std::lock_guard<std::mutex> l(mLock);
    std::vector<double> out = mUs;
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::mutex mLock;
  std::condition_variable mChanged;
  std::vector<double> mUs;
  size_t mMark = 0;
};

double gBareListenerP50 = 0;

void ReportDelays(benchmark::State& state, Delays& delays, double* p50Out, double against) {
  const std::vector<double> us = delays.Sorted();
  if (us.empty()) return;
  const double p50 = us[us.size() / 2];
  state.counters["blocks"] = static_cast<double>(us.size());
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = us[us.size() * 99 / 100];
  state.counters["max_us"] = us.back();
  if (p50Out) *p50Out = p50;
  if (against > 0) state.counters["vs_bare"] = p50 / against;
}

// The calling thread in real-time FIFO scheduling at a priority class, as
// the API's and the client library's threads run where that is permitted.
void Fifo(int priorityClass) {
  sched_param p = {};
  p.sched_priority = 1;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0) ZHostSystem::ThreadSetPriority(priorityClass);
}

// A child writes a stamped block into a bare region every 40 ms once the
// slot is free (stamp, wait for the slot, copy, post) at the class of the
// API's audio loop; a reader thread here at the class of the client's
// receive thread copies it out, frees the slot and times it.
void BM_BareListenerBlock(benchmark::State& state) {
  BareRegion bare("tarvo_bench_listener");
  if (!bare.IsOpen()) {
    state.SkipWithError("no region");
    return;
  }
  uint8_t* region = bare.region;
  memset(region, 0, 8);
  const pid_t child = fork();
  if (child == 0) {
    Fifo(4);
    std::vector<char> block(kBlockBytes, 0x55);
    auto next = Clock::now();
    for (;;) {
      next += std::chrono::milliseconds(40);
      std::this_thread::sleep_until(next);
      const int64_t entered = listener_stamp::NowNs();
      BareRegion::Wait(bare.toChild);
      int32_t stop;
      memcpy(&stop, region, 4);
      if (stop) _exit(0);
      listener_stamp::Write(block.data(), entered);
      const int32_t length = kBlockBytes;
      memcpy(region + 4, &length, 4);
      memcpy(region + 8, block.data(), block.size());
      sem_post(bare.toParent);
    }
  }
  sem_post(bare.toChild);  // the slot starts free
  Delays delays;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    Fifo(3);
    std::vector<char> copy(kBlockBytes);
    while (!done) {
      timespec until;
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_sec += 1;
      if (sem_timedwait(bare.toParent, &until) != 0) continue;
      memcpy(copy.data(), region + 8, copy.size());
      sem_post(bare.toChild);
      delays.Add(copy.data(), kBlockBytes);
    }
  });
  for (auto _ : state)
    if (!delays.Wait(kBlocks)) state.SkipWithError("no block from the writer");
  done = true;
  reader.join();
  const int32_t stop = 1;
  memcpy(region, &stop, 4);
  sem_post(bare.toChild);
  waitpid(child, nullptr, 0);
  ReportDelays(state, delays, &gBareListenerP50, 0);
}

Delays gListened;

void OnListened(int, int, const char* data, int size) { gListened.Add(data, size); }

// Board 0 channel 3 listened through the daemon in 40 ms blocks; the
// client library in this process receives them.
void BM_DaemonListenerBlock(benchmark::State& state) {
  ClientApi* api = TheRig().Client();
  if (!api) {
    state.SkipWithError("no client library through the daemon");
    return;
  }
  api->listener(nullptr, OnListened);
  int32_t ms = 40;
  Q9R_COMMAND listen = {3, CM_LISTEN, &ms};
  // The first blocks come while the listening starts: not timed.
  if (api->send(0, &listen) != zsSuccess || !gListened.Wait(2)) {
    state.SkipWithError("no listened block through the daemon");
    return;
  }
  gListened.Clear();
  for (auto _ : state)
    if (!gListened.Wait(kBlocks)) state.SkipWithError("listened blocks lost");
  Q9R_COMMAND stop = {3, CM_STOP_LISTEN, nullptr};
  api->send(0, &stop);
  api->listener(nullptr, nullptr);
  ReportDelays(state, gListened, nullptr, gBareListenerP50);
}

// The bare peers first: the daemon's runs compare with them.
BENCHMARK(BM_RawFanOut)->ArgsProduct({{1, 4, 16}, {0, 1}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonEvents)->ArgsProduct({{1, 4, 16}, {0, 1}})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRegionPingPong)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DaemonAddStreamBuffer)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareListenerBlock)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DaemonListenerBlock)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
