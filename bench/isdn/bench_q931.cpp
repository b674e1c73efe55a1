// Call cycles per second, SETUP to RELEASE COMPLETE with 30 calls in
// flight: the stack placing calls to libpri (the stack on the user side,
// then on the network side), and libpri's CPE calling libpri's network on
// the same kind of socket pair in the same run. Each cycle: SETUP, CONNECT,
// DISCONNECT from the caller, RELEASE, RELEASE COMPLETE. The stack's trace
// is off, as libpri's debug is.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "IsdnHarness.h"
#include "PriPeer.h"
#include "TestSupport.h"

using namespace isdn_test;

namespace {

const int kInFlight = 30;
const int kBatch = 300;
double gPairRate;  // cycles per second of the libpri pair

void WaitFor(const std::atomic<int>& n, int target) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (n.load() < target && std::chrono::steady_clock::now() < end) std::this_thread::yield();
}

// ---- the stack placing calls to libpri ----
struct StackRun {
  std::unique_ptr<PriPeer> peer;
  std::mutex lock;
  std::map<uint32_t, int> channelOf;
  std::atomic<int> started{0}, done{0};

  explicit StackRun(bool network) {
    Harness& h = Harness::Get();
    h.Start(true);
    h.KeepInds = false;
    h.OnInd = [this](const Indication& i) {
      if (i.msgId == Q931_CONNECTED_IND) DiscReq(0, i.callId, 16);
      if (i.msgId != Q931_RELEASE_IND) return;
      int channel;
      {
        std::lock_guard<std::mutex> g(lock);
        channel = channelOf[i.callId];
        channelOf.erase(i.callId);
      }
      done++;
      Start(channel);
    };
    ISDNInterfaceConfig c = Harness::Config(1000, 10000);
    zIsdnSetConfig(0, &c);
    zIsdnLinkEnabledInd(0, network ? 1 : 0);
    zIsdnLinkActivateInd(0);
    peer.reset(new PriPeer(0, network));
    // libpri answers, and releases when the stack disconnects.
    peer->OnEvent([](struct pri* p, const pri_event* e) {
      if (e->e == PRI_EVENT_RING) pri_answer(p, e->ring.call, e->ring.channel, 0);
      if (e->e == PRI_EVENT_HANGUP_REQ) pri_hangup(p, e->hangup.call, 16);
    });
    // Calls start once libpri has taken the link-up RESTARTs.
    while (peer->EventsOf(PRI_EVENT_RESTART).size() < 30)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    peer->KeepEvents = false;
  }
  ~StackRun() {
    Harness& h = Harness::Get();
    peer->Stop();
    h.Stop();
    h.OnInd = nullptr;
    h.KeepInds = true;
  }
  void Start(int channel) {
    if (started.fetch_add(1) >= kBatch) return;
    uint32_t id = NewCall(0, channel);
    {
      std::lock_guard<std::mutex> g(lock);
      channelOf[id] = channel;
    }
    SetupReq(0, id);
  }
  void Batch() {
    started = 0;
    done = 0;
    for (int i = 0; i < kInFlight; i++) Start(i);
    WaitFor(done, kBatch);
  }
};

void BM_StackCallCycles(benchmark::State& state) {
  StackRun run(state.range(0) != 0);
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) run.Batch();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double rate = s > 0 ? (double)state.iterations() * kBatch / s : 0;
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["cycles_per_s"] = rate;
  if (gPairRate > 0) state.counters["vs_libpri_pair"] = rate / gPairRate;
}

// ---- libpri calling libpri ----
struct PairRun {
  std::unique_ptr<PriPair> pair;
  std::atomic<int> started{0}, done{0};

  PairRun() {
    pair.reset(new PriPair(-1));
    pair->OnEvent([this](int side, struct pri* p, const pri_event* e) {
      if (side == 0) {  // the network answers and releases
        if (e->e == PRI_EVENT_RING) pri_answer(p, e->ring.call, e->ring.channel, 0);
        if (e->e == PRI_EVENT_HANGUP_REQ) pri_hangup(p, e->hangup.call, 16);
        return;
      }
      if (e->e == PRI_EVENT_ANSWER) pri_hangup(p, e->answer.call, 16);
      if (e->e == PRI_EVENT_HANGUP) {  // the RELEASE: RELEASE COMPLETE ends the cycle
        int channel = e->hangup.channel & 0xFF;
        pri_hangup(p, e->hangup.call, 16);
        done++;
        Start(p, channel);
      }
    });
    pair->WaitEvent(0, PRI_EVENT_DCHAN_UP, 10000);
    pair->WaitEvent(1, PRI_EVENT_DCHAN_UP, 10000);
    pair->KeepEvents = false;
  }
  ~PairRun() { pair->Stop(); }
  void Start(struct pri* cpe, int channel) {
    if (started.fetch_add(1) >= kBatch) return;
    q931_call* c = pri_new_call(cpe);
    struct pri_sr* sr = pri_sr_new();
    pri_sr_set_channel(sr, channel, 1, 0);
    pri_sr_set_bearer(sr, PRI_TRANS_CAP_SPEECH, PRI_LAYER_1_ALAW);
    pri_sr_set_called(sr, const_cast<char*>("1234"), PRI_UNKNOWN, 1);
    pri_sr_set_caller(sr, const_cast<char*>("5678"), nullptr, PRI_UNKNOWN,
                      PRES_ALLOWED_USER_NUMBER_NOT_SCREENED);
    pri_setup(cpe, c, sr);
    pri_sr_free(sr);
  }
  void Batch() {
    started = 0;
    done = 0;
    pair->Run([this](struct pri*, struct pri* cpe) {
      for (int i = 0; i < kInFlight; i++) Start(cpe, Harness::SlotOf(i));
    });
    WaitFor(done, kBatch);
  }
};

void BM_LibpriPairCallCycles(benchmark::State& state) {
  PairRun run;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) run.Batch();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  gPairRate = s > 0 ? (double)state.iterations() * kBatch / s : 0;
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["cycles_per_s"] = gPairRate;
}

BENCHMARK(BM_LibpriPairCallCycles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StackCallCycles)->Arg(0)->Arg(1)->ArgName("network")->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The stack reads the logging configuration when it is loaded: write it,
  // then run again.
  if (!getenv("BENCH_Q931_LOG_OFF")) {
    tarvo_test::WriteFile(tarvo_test::RootPath("/etc/tarvo/config/zlog.cfg"), "[ISDN]\nValue=false\n");
    setenv("BENCH_Q931_LOG_OFF", "1", 1);
    execv("/proc/self/exe", argv);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
