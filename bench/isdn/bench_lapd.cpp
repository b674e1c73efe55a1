// I frames through one data link of the stack against libpri, and the delay
// that keeping one frame in the host's hands adds to a frame queued behind
// another.
extern "C" {
#include <libpri.h>
}
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "IsdnHarness.h"
#include "PriPeer.h"

using namespace isdn_test;

namespace {

// A message libpri takes and acknowledges without answering it.
const uint8_t kMessage[] = {0x41, 0x00, 0x00};
// How long a wait for the link or for frames may take before the run fails.
const int kWaitMs = 60000;

std::atomic<bool> gFailed{false};

void Fail(benchmark::State& state, const std::string& why) {
  fprintf(stderr, "bench_lapd: %s\n", why.c_str());
  gFailed = true;
  state.SkipWithError(why.c_str());
}

struct Link {
  std::unique_ptr<PriPeer> peer;
  // I frames the stack sent for the first time (retransmissions of a
  // frame are not counted again).
  std::atomic<long> iFrames{0};
  std::atomic<long long> lastNs{0}, prevNs{0};
  int nextNs = 0;  // the worker thread's
  std::string error;

  Link() {
    Harness& h = Harness::Get();
    h.Start(true);
    ISDNInterfaceConfig c = Harness::Config(1000, 10000);
    zIsdnSetConfig(0, &c);
    zIsdnLinkEnabledInd(0, 0);
    zIsdnLinkActivateInd(0);
    // The stack's SABME goes out before libpri runs, so libpri's SABME finds
    // the stack establishing and both sides come up once. Crossing SABMEs
    // otherwise bring the link up twice, and the second establishment
    // discards the I frames queued after the first.
    Frame sabme;
    if (!h.NextFrame(&sabme, kWaitMs) || sabme.code != 0x6F) {
      error = "the stack sent no SABME";
      return;
    }
    peer.reset(new PriPeer(0, false));
    peer->OnStackFrame = [this](const uint8_t* f, int len) {
      if (len < 4 || (f[2] & 1) != 0 || (f[2] >> 1) != nextNs) return;
      nextNs = (nextNs + 1) % 128;
      prevNs.store(lastNs.load());
      lastNs.store(Now());
      iFrames++;
    };
    peer->Attach();
    if (!peer->WaitEvent(PRI_EVENT_DCHAN_UP, kWaitMs)) {
      error = "libpri did not bring the data link up";
      return;
    }
    for (long long end = NowMs() + kWaitMs; !zIsdnIsLinkUp(0);) {
      if (NowMs() > end) {
        error = "the stack did not bring the data link up";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  static long long Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // Waits (at most kWaitMs) until n I frames went out; fails the run
  // otherwise.
  bool WaitFrames(long n, benchmark::State& state) {
    for (long long end = NowMs() + kWaitMs; iFrames.load() < n;) {
      if (NowMs() > end) {
        FailFrames(n, state);
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  }
  void FailFrames(long n, benchmark::State& state) {
    int established = 0;
    for (int id : DrainRecords())
      if (id == 160) established++;
    Fail(state, "waited " + std::to_string(kWaitMs) + " ms for I frame " + std::to_string(n) +
                    ", the stack has sent " + std::to_string(iFrames.load()) + "; the data link was " +
                    (established ? "established again (its queue discarded)" : "not established again"));
  }
  // Records pile up in the stand-in; drop them.
  void Drain() { DrainRecords(); }
};

Link& TheLink() {
  static Link* link = new Link;
  return *link;
}

bool Ready(benchmark::State& state) {
  Link& l = TheLink();
  if (l.error.empty()) return true;
  Fail(state, l.error);
  return false;
}

void BM_IFramesThroughOneLink(benchmark::State& state) {
  if (!Ready(state)) return;
  Link& l = TheLink();
  const int batch = 200;
  for (auto _ : state) {
    long start = l.iFrames.load();
    int queued = 0;
    while (queued < batch) {
      // Keep the send queue below its high-water mark: at most 40 frames
      // not sent yet.
      if (queued - (l.iFrames.load() - start) < 40) {
        zIsdnTestDataReq(0, kMessage, sizeof kMessage);
        queued++;
      } else if (!l.WaitFrames(start + queued - 39, state)) {
        break;
      }
    }
    if (queued < batch || !l.WaitFrames(start + batch, state)) break;
  }
  l.Drain();
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_IFramesThroughOneLink)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SecondFrameWaitsForConfirmation(benchmark::State& state) {
  if (!Ready(state)) return;
  Link& l = TheLink();
  double queueToFirstUs = 0;
  for (auto _ : state) {
    long start = l.iFrames.load();
    long long t0 = Link::Now();
    zIsdnTestDataReq(0, kMessage, sizeof kMessage);
    zIsdnTestDataReq(0, kMessage, sizeof kMessage);
    if (!l.WaitFrames(start + 2, state)) break;
    long long first = l.prevNs.load(), second = l.lastNs.load();
    state.SetIterationTime((second - first) / 1e9);
    queueToFirstUs += (first - t0) / 1e3;
    // Let libpri acknowledge both before the next pair.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  state.counters["queue_to_first_us"] =
      benchmark::Counter(queueToFirstUs, benchmark::Counter::kAvgIterations);
  l.Drain();
}
BENCHMARK(BM_SecondFrameWaitsForConfirmation)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return gFailed ? 1 : 0;
}
