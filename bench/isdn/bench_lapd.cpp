// I frames through one data link of the stack against libpri, and the delay
// that keeping one frame in the host's hands adds to a frame queued behind
// another.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "IsdnHarness.h"
#include "PriPeer.h"

using namespace isdn_test;

namespace {


struct Link {
  std::unique_ptr<PriPeer> peer;
  uint32_t call = 0;
  std::atomic<long> iFrames{0};
  std::atomic<long long> lastNs{0}, prevNs{0};

  Link() {
    Harness::Get().Start(true);
    ISDNInterfaceConfig c = Harness::Config(1000, 10000);
    zIsdnSetConfig(0, &c);
    zIsdnLinkEnabledInd(0, 0);
    // The physical link is up before libpri starts: its SABME finds the
    // link activated, and no second establishment resets it later.
    zIsdnLinkActivateInd(0);
    peer.reset(new PriPeer(0, false, 0, [this](const uint8_t* f, int len) {
      if (len >= 4 && (f[2] & 1) == 0) {
        prevNs.store(lastNs.load());
        lastNs.store(Now());
        iFrames++;
      }
    }));
    while (!zIsdnIsLinkUp(0)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    WaitFrames(30);  // the link-up RESTARTs
    // An idle call: each STATUS ENQUIRY of it is one I frame, which libpri
    // acknowledges.
    call = (uint32_t)zIsdnCreateCall(0);
  }
  void Queue() { PlainReq(0, call, Q931_STATUS_ENQ_REQ); }
  static long long Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void WaitFrames(long n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (iFrames.load() < n) {
      if (std::chrono::steady_clock::now() > end) {
        fprintf(stderr, "I frames lost: %ld of %ld\n", iFrames.load(), n);
        abort();
      }
      std::this_thread::yield();
    }
  }
};

Link& TheLink() {
  static Link* link = new Link;
  return *link;
}

void BM_IFramesThroughOneLink(benchmark::State& state) {
  Link& l = TheLink();
  const int batch = 200;
  for (auto _ : state) {
    long start = l.iFrames.load();
    int queued = 0;
    while (queued < batch) {
      // Keep the send queue below its high-water mark.
      if (queued - (l.iFrames.load() - start) < 40) {
        l.Queue();
        queued++;
      } else {
        std::this_thread::yield();
      }
    }
    l.WaitFrames(start + batch);
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_IFramesThroughOneLink)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SecondFrameWaitsForConfirmation(benchmark::State& state) {
  Link& l = TheLink();
  double queueToFirstUs = 0;
  for (auto _ : state) {
    long start = l.iFrames.load();
    long long t0 = Link::Now();
    l.Queue();
    l.Queue();
    l.WaitFrames(start + 2);
    long long first = l.prevNs.load(), second = l.lastNs.load();
    state.SetIterationTime((second - first) / 1e9);
    queueToFirstUs += (first - t0) / 1e3;
    // Let libpri acknowledge both before the next pair.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  state.counters["queue_to_first_us"] =
      benchmark::Counter(queueToFirstUs, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SecondFrameWaitsForConfirmation)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
