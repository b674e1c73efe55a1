// Call cycles per second, SETUP to RELEASE COMPLETE with 30 calls in
// flight: the stack placing calls to libpri (the stack on the user side,
// then on the network side), and libpri's CPE calling libpri's network on
// the same kind of socket pair in the same run: both instances on one
// thread, and each on its own thread as the stack and its libpri peer are.
// Each cycle: SETUP, CONNECT, DISCONNECT from the caller, RELEASE, RELEASE
// COMPLETE.
// And FACILITY messages (a callTransferComplete invoke) received per second
// on an active call, frames to service: the stack (user side) fed by the
// scripted network peer, and a libpri QSIG user side fed the same Q.931
// messages in I frames on a socket pair, each batch closed by a STATUS
// ENQUIRY whose STATUS shows that every FACILITY before it was taken. The
// stack's trace is off, as libpri's debug is.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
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
double gPairRate;          // cycles per second of the libpri pair on one thread
double gThreadedPairRate;  // the same pair, each instance on its own thread

// Cycles ended in a batch; the waiting thread sleeps until the last (a
// spinning waiter would take a core from the threads doing the work).
class Count {
 public:
  void Reset() {
    std::lock_guard<std::mutex> g(mLock);
    mN = 0;
  }
  void Add(int target) {
    std::lock_guard<std::mutex> g(mLock);
    if (++mN >= target) mCond.notify_all();
  }
  void WaitFor(int target) {
    std::unique_lock<std::mutex> g(mLock);
    mCond.wait_for(g, std::chrono::seconds(60), [&] { return mN >= target; });
  }

 private:
  std::mutex mLock;
  std::condition_variable mCond;
  int mN = 0;
};

// ---- the stack placing calls to libpri ----
struct StackRun {
  std::unique_ptr<PriPeer> peer;
  std::mutex lock;
  std::map<uint32_t, int> channelOf;
  std::atomic<int> started{0};
  Count done;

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
      done.Add(kBatch);
      Start(channel);
    };
    ISDNInterfaceConfig c = Harness::Config(1000, 10000);
    zIsdnSetConfig(0, &c);
    zIsdnLinkEnabledInd(0, network ? 1 : 0);
    zIsdnLinkActivateInd(0);
    // libpri's frames reach the stack through its entry (the host's
    // zIsdnPhyDataInd) as libpri writes them, as a frame to the threaded
    // pair's other instance crosses one socket.
    peer.reset(new PriPeer(0, network, 0, nullptr, true));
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
    done.Reset();
    for (int i = 0; i < kInFlight; i++) Start(i);
    done.WaitFor(kBatch);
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
  if (gThreadedPairRate > 0) state.counters["vs_threaded_pair"] = rate / gThreadedPairRate;
}

// ---- libpri calling libpri ----
// The network answers and releases; the CPE hangs up on the answer, and
// its RELEASE COMPLETE for the network's RELEASE ends the cycle.
struct PairCalls {
  std::atomic<int> started{0};
  Count done;

  void OnNetwork(struct pri* p, const pri_event* e) {
    if (e->e == PRI_EVENT_RING) pri_answer(p, e->ring.call, e->ring.channel, 0);
    if (e->e == PRI_EVENT_HANGUP_REQ) pri_hangup(p, e->hangup.call, 16);
  }
  void OnCpe(struct pri* p, const pri_event* e) {
    if (e->e == PRI_EVENT_ANSWER) pri_hangup(p, e->answer.call, 16);
    if (e->e == PRI_EVENT_HANGUP) {
      int channel = e->hangup.channel & 0xFF;
      pri_hangup(p, e->hangup.call, 16);
      done.Add(kBatch);
      Start(p, channel);
    }
  }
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
  void StartBatch(struct pri* cpe) {
    started = 0;
    done.Reset();
    for (int i = 0; i < kInFlight; i++) Start(cpe, Harness::SlotOf(i));
  }
};

// Both instances on one thread.
struct PairRun {
  std::unique_ptr<PriPair> pair;
  PairCalls calls;

  PairRun() {
    pair.reset(new PriPair(-1));
    pair->OnEvent([this](int side, struct pri* p, const pri_event* e) {
      if (side == 0)
        calls.OnNetwork(p, e);
      else
        calls.OnCpe(p, e);
    });
    pair->WaitEvent(0, PRI_EVENT_DCHAN_UP, 10000);
    pair->WaitEvent(1, PRI_EVENT_DCHAN_UP, 10000);
    pair->KeepEvents = false;
  }
  ~PairRun() { pair->Stop(); }
  void Batch() {
    pair->Run([this](struct pri*, struct pri* cpe) { calls.StartBatch(cpe); });
    calls.done.WaitFor(kBatch);
  }
};

// Each instance on its own pump thread, the frames crossing a socket pair
// between them: the shape of the stack's runs, where the stack's worker
// thread and libpri's pump thread hand every frame over.
struct ThreadedPairRun {
  std::unique_ptr<PriPeer> network, cpe;
  PairCalls calls;

  ThreadedPairRun() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) abort();
    network.reset(new PriPeer(PriPeer::Connected{fds[0]}, true));
    cpe.reset(new PriPeer(PriPeer::Connected{fds[1]}, false));
    network->OnEvent([this](struct pri* p, const pri_event* e) { calls.OnNetwork(p, e); });
    cpe->OnEvent([this](struct pri* p, const pri_event* e) { calls.OnCpe(p, e); });
    network->WaitEvent(PRI_EVENT_DCHAN_UP, 10000);
    cpe->WaitEvent(PRI_EVENT_DCHAN_UP, 10000);
    network->KeepEvents = false;
    cpe->KeepEvents = false;
  }
  ~ThreadedPairRun() {
    cpe->Stop();
    network->Stop();
  }
  void Batch() {
    cpe->Run([this](struct pri* p) { calls.StartBatch(p); });
    calls.done.WaitFor(kBatch);
  }
};

template <class Run>
double Cycles(benchmark::State& state) {
  Run run;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) run.Batch();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.SetItemsProcessed(state.iterations() * kBatch);
  double rate = s > 0 ? (double)state.iterations() * kBatch / s : 0;
  state.counters["cycles_per_s"] = rate;
  return rate;
}

void BM_LibpriPairCallCycles(benchmark::State& state) { gPairRate = Cycles<PairRun>(state); }
void BM_LibpriThreadedPairCallCycles(benchmark::State& state) {
  gThreadedPairRate = Cycles<ThreadedPairRun>(state);
}

BENCHMARK(BM_LibpriPairCallCycles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LibpriThreadedPairCallCycles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StackCallCycles)->Arg(0)->Arg(1)->ArgName("network")->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- FACILITY messages on an active call ----
const int kFacilityBatch = 1000;
const int kCrv = 0x11;  // the network's call: flag 0 in its messages
double gPriFacilityRate;

// ctComplete (endDesignation 0, redirection number 200 allowed, network
// provided, answered) in profile 0x91 with the network facility extension.
Bytes FacilityMsg() {
  const Bytes ie = {0x91, 0xAA, 0x06, 0x80, 0x01, 0x00, 0x82, 0x01, 0x00, 0xA1, 0x18, 0x02, 0x01, 0x01, 0x02,
                    0x01, 0x0C, 0x30, 0x10, 0x0A, 0x01, 0x00, 0xA0, 0x08, 0x80, 0x03, '2',  '0',  '0',  0x0A,
                    0x01, 0x03, 0x0A, 0x01, 0x00};
  return Q931(kCrv, 0, 98, {Ie(0x1C, ie)});
}
Bytes SetupMsg() {
  return Q931(kCrv, 0, 5,
              {Ie(0xA1), Ie(0x04, {0x80, 0x90, 0xA3}), Ie(0x18, {0xA9, 0x83, 0x82}), Ie(0x70, {0x80, '1', '2', '3', '4'})});
}

void BM_StackFacilities(benchmark::State& state) {
  Harness& h = Harness::Get();
  h.Start(true);
  std::unique_ptr<Q931Peer> peer(new Q931Peer(0, false));
  ISDNInterfaceConfig c = Harness::Config(1000, 10000);
  zIsdnSetConfig(0, &c);
  zIsdnLinkEnabledInd(0, 0);
  zIsdnLinkActivateInd(0);
  peer->WaitRestarts();
  const size_t mark = h.Mark();
  peer->Send(SetupMsg());
  Indication setup;
  Msg m;
  if (!h.WaitInd(Q931_SETUP_IND, &setup, 10000, mark)) state.SkipWithError("no SETUP indication");
  PlainReq(0, setup.callId, Q931_SETUP_RESP);
  if (!peer->NextOfType(7, &m, 10000)) state.SkipWithError("no CONNECT");
  peer->Send(Q931(kCrv, 0, 15));
  h.KeepInds = false;
  const Bytes facility = FacilityMsg(), enquiry = Q931(kCrv, 0, 117);
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kFacilityBatch; i++) peer->Send(facility);
    peer->Send(enquiry);
    if (!peer->NextOfType(125, &m, 60000)) {
      state.SkipWithError("no STATUS");
      break;
    }
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double rate = s > 0 ? (double)state.iterations() * kFacilityBatch / s : 0;
  state.SetItemsProcessed(state.iterations() * kFacilityBatch);
  state.counters["facilities_per_s"] = rate;
  if (gPriFacilityRate > 0) state.counters["vs_libpri"] = rate / gPriFacilityRate;
  peer.reset();
  h.Stop();
  h.KeepInds = true;
}

// libpri's QSIG user side (on its pump thread, answering the call) on one
// end of a socket pair; this thread is the network on the other end.
class PriFed {
 public:
  PriFed() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) abort();
    mFd = fds[0];
    mPeer.reset(new PriPeer(PriPeer::Connected{fds[1]}, false, PRI_SWITCH_QSIG));
    mPeer->KeepEvents = false;
    mPeer->OnEvent([this](struct pri* p, const pri_event* e) {
      if (e->e == PRI_EVENT_RING) pri_answer(p, e->ring.call, e->ring.channel, 0);
      if (e->e == PRI_EVENT_FACILITY) Decoded++;
    });
  }
  ~PriFed() {
    mPeer.reset();
    close(mFd);
  }
  // The data link up, the call set up and answered; false on time-out.
  bool Connect() {
    if (!Until([this] { return mUp; })) return false;
    SendI(SetupMsg());
    if (!Until([this] { return mLastType == 7; })) return false;
    SendI(Q931(kCrv, 0, 15));
    return true;
  }
  // PRI_EVENT_FACILITY events: the ctComplete decoded.
  std::atomic<int> Decoded{0};
  // The batch, then STATUS ENQUIRY until libpri's STATUS.
  bool Batch(const Bytes& facility, int n) {
    for (int i = 0; i < n; i++) {
      SendI(facility);
      Answer(0);
    }
    mLastType = -1;
    SendI(Q931(kCrv, 0, 117));
    return Until([this] { return mLastType == 125; });
  }

 private:
  void SendI(const Bytes& q931) {
    const Bytes f = PeerI(mVs, mVr, 0, q931, false);
    mVs = (mVs + 1) & 127;
    send(mFd, f.data(), f.size(), 0);
  }
  // libpri's frames: UA for its SABME, RR for its I frames.
  void Answer(int ms) {
    pollfd in = {mFd, POLLIN, 0};
    if (poll(&in, 1, ms) <= 0) return;
    uint8_t f[512];
    ssize_t n;
    while ((n = recv(mFd, f, sizeof f, MSG_DONTWAIT)) >= 3) {
      if ((f[2] & 0xEF) == 0x6F) {
        const Bytes ua = PeerU(0x63, false, 1);
        send(mFd, ua.data(), ua.size(), 0);
        mUp = true;
      }
      if (n >= 5 && !(f[2] & 1)) {
        mVr = ((f[2] >> 1) + 1) & 127;
        if (n > 8) mLastType = f[8];
        const Bytes rr = PeerS(0x01, false, mVr, 0);
        send(mFd, rr.data(), rr.size(), 0);
      }
    }
  }
  bool Until(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      Answer(5);
    }
    return true;
  }
  int mFd = -1;
  std::unique_ptr<PriPeer> mPeer;
  int mVs = 0, mVr = 0;
  bool mUp = false;
  int mLastType = -1;
};

void BM_LibpriFacilities(benchmark::State& state) {
  PriFed pri;
  if (!pri.Connect()) state.SkipWithError("libpri did not take the call");
  const Bytes facility = FacilityMsg();
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (!pri.Batch(facility, kFacilityBatch)) {
      state.SkipWithError("no STATUS from libpri");
      break;
    }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (pri.Decoded.load() < (int)state.iterations() * kFacilityBatch) state.SkipWithError("libpri decoded fewer");
  gPriFacilityRate = s > 0 ? (double)state.iterations() * kFacilityBatch / s : 0;
  state.SetItemsProcessed(state.iterations() * kFacilityBatch);
  state.counters["facilities_per_s"] = gPriFacilityRate;
}

BENCHMARK(BM_LibpriFacilities)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StackFacilities)->Unit(benchmark::kMillisecond)->UseRealTime();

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
