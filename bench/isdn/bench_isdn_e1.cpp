// ISDN calls from libpri's user side to an emulated E1 board's network
// side (zboard-emu its own process, libpri on the board's outside link),
// against libpri's user side calling libpri's network side on a socket
// pair: call cycles per second with 30 calls in flight, and the time from
// SETUP to CALL PROCEEDING as the calling libpri sees it.
#include <benchmark/benchmark.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "EmuBoards.h"
#include "PriPeer.h"

namespace {

using isdn_test::PriEvent;
using tarvo_test::ReadFile;
using tarvo_test::RootPath;
const int kCalls = 30;
const int kWaitMs = 30000;

// A call from libpri (side `pri` runs it) on timeslot ts; its handle.
q931_call* PlaceCall(struct pri* p, int ts) {
  q931_call* c = pri_new_call(p);
  struct pri_sr* sr = pri_sr_new();
  pri_sr_set_channel(sr, ts, 1, 0);
  pri_sr_set_bearer(sr, PRI_TRANS_CAP_SPEECH, PRI_LAYER_1_ALAW);
  pri_sr_set_called(sr, const_cast<char*>("1234"), PRI_UNKNOWN, 1);
  pri_sr_set_caller(sr, const_cast<char*>("5678"), nullptr, PRI_UNKNOWN, PRES_ALLOWED_USER_NUMBER_NOT_SCREENED);
  pri_setup(p, c, sr);
  pri_sr_free(sr);
  return c;
}

int Timeslot(int i) { return i < 15 ? i + 1 : i + 2; }

// Board 1 (the network side, "RDSI Rede") with libpri's user side on its
// link 0; the application answers every call.
class Rig : public tarvo_test::EmuBoards {
 public:
  Rig() { SetUp(); }
  ~Rig() override {
    q9rStop();
    mPri.reset();
    TearDown();
  }
  void TestBody() override {}
  bool Begin() {
    std::string config = ReadFile(Example("two-e1-isdn.conf"));
    config.erase(config.find("cable = 0:0 1:0\n"), 16);
    for (size_t at = config.find("dsps = 1 1\n"); at != std::string::npos; at = config.find("dsps = 1 1\n", at))
      config.insert(at += 11, "media = none\n");
    config += "extern = 1:0 /dev/tarvo/pri-user.sock\n";
    for (int serial : {4721, 4722}) BoardFile(serial, ReadFile(Example(std::to_string(serial) + ".zsw")));
    if (!StartEmulator(config)) return false;
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", RootPath("/dev/tarvo/pri-user.sock").c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    mPri.reset(new isdn_test::PriPeer(isdn_test::PriPeer::Connected{fd}, false));
    mPri->KeepEvents = false;
    if (!Start(config).empty()) return false;
    q9rRegisterEventHandler(Answer);
    // The link up and the channels free.
    for (int ch = 0; ch < kCalls; ++ch)
      if (tarvo_test::Received().WaitFor(1, ch, EV_CHANNEL_FREE, kWaitMs).code != EV_CHANNEL_FREE) return false;
    // libpri's first SABME may have gone out before the link was up; its
    // repetition resets the data link, and libpri drops a SETUP placed
    // before it. Settled: the last link-up RESTART acknowledged, or that reset.
    const std::string restarted = "|N1 K-1| <- Q931 MSG [crv=0] REST ACK\n\t\tchannel id: [18] 3:a9 83 9f";
    const std::string reset = "|N1| <- LAPD MSG SABME";
    if (!WaitUntil(
            [&] {
              const std::string log = AllLogs("isdn.log");
              return log.find(restarted) != std::string::npos || log.find(reset) != std::string::npos;
            },
            kWaitMs))
      return false;
    const size_t mark = mPri->Mark();
    mPri->KeepEvents = true;
    mPri->Run([](struct pri* p) { PlaceCall(p, 1); });
    PriEvent e;
    if (!mPri->WaitEvent(PRI_EVENT_ANSWER, kWaitMs, &e, mark)) return false;
    const size_t events = tarvo_test::Received().Mark();
    mPri->Run([&](struct pri* p) { pri_hangup(p, e.call, 16); });
    return tarvo_test::Received()
               .WaitFor([](const tarvo_test::Event& ev) { return ev.device == 1 && ev.code == EV_CHANNEL_FREE; },
                        kWaitMs, events)
               .code == EV_CHANNEL_FREE;
  }
  isdn_test::PriPeer& Pri() { return *mPri; }

 private:
  static int Answer(int object, Q9R_EVENT* e) {
    if (e->DeviceId == 1 && e->Code == EV_NEW_CALL) {
      Q9R_COMMAND c = {object, CM_CONNECT, nullptr};
      q9rSendCommand(1, &c);
    }
    return tarvo_test::RecordEvent(object, e);
  }
  std::unique_ptr<isdn_test::PriPeer> mPri;
};

Rig* gRig = nullptr;

// Drives kCalls calls at once on a libpri user side: SETUP, answered,
// hung up; counts cycles and records SETUP-to-CALL-PROCEEDING times.
class Driver {
 public:
  // setup(i) places call i (on the pump thread); hangup(call) clears it.
  void Event(const pri_event* e, const std::function<q931_call*(int)>& setup,
             const std::function<void(q931_call*)>& hangup) {
    std::lock_guard<std::mutex> l(mLock);
    switch (e->e) {
      case PRI_EVENT_PROCEEDING: {
        auto s = mSent.find(e->proceeding.call);
        if (s != mSent.end()) {
          mLatency.push_back(std::chrono::duration<double>(Clock::now() - s->second.at).count());
          s->second.at = Clock::time_point();
        }
        break;
      }
      case PRI_EVENT_ANSWER:
        hangup(e->answer.call);
        break;
      case PRI_EVENT_HANGUP:
      case PRI_EVENT_HANGUP_ACK: {
        auto s = mSent.find(e->hangup.call);
        if (s == mSent.end()) break;
        const int slot = s->second.slot;
        mSent.erase(s);
        ++mCycles;
        if (mRunning) Place(slot, setup);
        break;
      }
    }
  }
  void Begin(const std::function<q931_call*(int)>& setup) {
    std::lock_guard<std::mutex> l(mLock);
    mRunning = true;
    for (int i = 0; i < kCalls; ++i) Place(i, setup);
  }
  void End() {
    std::lock_guard<std::mutex> l(mLock);
    mRunning = false;
  }
  bool Drained(int ms) {
    for (auto until = Clock::now() + std::chrono::milliseconds(ms); Clock::now() < until;) {
      {
        std::lock_guard<std::mutex> l(mLock);
        if (mSent.empty()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  long Cycles() {
    std::lock_guard<std::mutex> l(mLock);
    return mCycles;
  }
  std::vector<double> Latencies() {
    std::lock_guard<std::mutex> l(mLock);
    return mLatency;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Sent {
    int slot;
    Clock::time_point at;
  };
  void Place(int slot, const std::function<q931_call*(int)>& setup) {
    mSent[setup(slot)] = Sent{slot, Clock::now()};
  }
  std::mutex mLock;
  bool mRunning = false;
  long mCycles = 0;
  std::map<q931_call*, Sent> mSent;
  std::vector<double> mLatency;
};

// Starts the calls (begin), keeps them going for state.range(0) ms, lets
// them drain and reports the figures.
void Measure(benchmark::State& state, Driver& d, const std::function<void()>& begin) {
  const auto start = std::chrono::steady_clock::now();
  begin();
  std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
  d.End();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const bool drained = d.Drained(kWaitMs);
  std::vector<double> l = d.Latencies();
  std::sort(l.begin(), l.end());
  state.counters["cycles_per_s"] = d.Cycles() / seconds;
  if (!l.empty()) {
    state.counters["proceeding_p50_ms"] = l[l.size() / 2] * 1000;
    state.counters["proceeding_p99_ms"] = l[l.size() * 99 / 100] * 1000;
  }
  if (!drained || d.Cycles() == 0) state.SkipWithError("calls did not complete");
}

// Each iteration keeps 30 calls in flight for state.range(0) ms.
void BM_LibpriToEmulatedBoard(benchmark::State& state) {
  isdn_test::PriPeer& pri = gRig->Pri();
  pri.KeepEvents = false;
  for (auto _ : state) {
    Driver d;
    struct pri* self = nullptr;
    auto setup = [&](int i) { return PlaceCall(self, Timeslot(i)); };
    auto hangup = [&](q931_call* c) { pri_hangup(self, c, 16); };
    pri.OnEvent([&](struct pri* p, const pri_event* e) {
      self = p;
      d.Event(e, setup, hangup);
    });
    Measure(state, d, [&] {
      pri.Run([&](struct pri* p) {
        self = p;
        d.Begin(setup);
      });
    });
    pri.OnEvent(nullptr);
  }
}
BENCHMARK(BM_LibpriToEmulatedBoard)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same load between two libpri instances on a socket pair.
void BM_LibpriToLibpri(benchmark::State& state) {
  isdn_test::PriPair pair(-1);
  pair.KeepEvents = false;
  for (auto _ : state) {
    Driver d;
    struct pri* user = nullptr;
    auto setup = [&](int i) { return PlaceCall(user, Timeslot(i)); };
    auto hangup = [&](q931_call* c) { pri_hangup(user, c, 16); };
    pair.OnEvent([&](int side, struct pri* p, const pri_event* e) {
      if (side == 1) {
        user = p;
        d.Event(e, setup, hangup);
        return;
      }
      if (e->e == PRI_EVENT_RING) {
        pri_proceeding(p, e->ring.call, e->ring.channel, 0);
        pri_answer(p, e->ring.call, e->ring.channel, 0);
      } else if (e->e == PRI_EVENT_HANGUP_REQ || e->e == PRI_EVENT_HANGUP) {
        pri_hangup(p, e->hangup.call, 16);
      }
    });
    Measure(state, d, [&] {
      pair.Run([&](struct pri*, struct pri* cpe) {
        user = cpe;
        d.Begin(setup);
      });
    });
    pair.OnEvent(nullptr);
  }
}
BENCHMARK(BM_LibpriToLibpri)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Rig rig;
  if (!rig.Begin()) {
    fprintf(stderr, "the emulated board and libpri did not come up\n");
    return 1;
  }
  gRig = &rig;
  benchmark::RunSpecifiedBenchmarks();
  gRig = nullptr;
  benchmark::Shutdown();
  return 0;
}
