// The driver seam under a running API on the example boards, zboard-emu
// its own process: idle boards cost about one request per exchange, their
// audio rings none, an event wait blocks in the emulator instead of polling
// it, and a cancel or an interrupt ends it at once; an emulator that stops
// answering fails its boards, and the stop ends.
#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include <signal.h>

#include "EmuBoards.h"
#include "PciApi.h"

namespace {

typedef std::chrono::steady_clock Clock;

class Seam : public tarvo_test::EmuBoards {
 protected:
  unsigned long Requests() { return std::stoul(Control("requests zpci9030_0").substr(3)); }
  // Waits (at most 15 s) until the board has n event waits in progress.
  bool Waits(int n) {
    for (auto until = Clock::now() + std::chrono::seconds(15); Clock::now() < until;) {
      if (Control("waits zpci9030_0") == "ok " + std::to_string(n)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // DSP B's audio ring counters: filled, drained, underruns.
  std::vector<unsigned long> Ring() {
    std::istringstream in(Control("media_counters zpci9030_0"));
    std::string ok;
    std::vector<unsigned long> n(3);
    in >> ok >> n[0] >> n[1] >> n[2];
    return n;
  }
  // The metering pulses of channel 0 of board 0 seen so far.
  static int Pulses() {
    int n = 0;
    for (const tarvo_test::Event& e : tarvo_test::Received().All())
      if (e.device == 0 && e.object == 0 && e.code == EV_BILLING_PULSE) ++n;
    return n;
  }
};

TEST_F(Seam, AnIdleBoardAndAWaitCostNoPolling) {
  ASSERT_EQ("", Start());
  ASSERT_TRUE(LinksUp());
  // Board 0 (zpci9030_0) through the PLX layer beside the API, waiting on
  // a source nothing raises.
  PLX_DEVICE_KEY key;
  memset(&key, 0xFF, sizeof(key));
  key.VendorId = 0x10B5;
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_DeviceFind(&key, 0));
  PLX_DEVICE_OBJECT board;
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_DeviceOpen(&key, &board));
  ASSERT_EQ(0x3001, board.DeviceId);
  PLX_INTERRUPT sources = {};
  sources.Extra = 1;
  PLX_NOTIFY_OBJECT notify;
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_NotificationRegisterFor(&board, &sources, &notify));
  std::atomic<int> result(-1);
  auto wait = [&] { result = ZPlxAPI::PlxPci_NotificationWait(&board, &notify, 60000); };
  std::thread waiter(wait);
  ASSERT_TRUE(Waits(1));

  // The requests while metering pulses come and go on the idle board:
  // about one per exchange of its two DSPs (the handshake) and one per
  // pulse (the read that picks it up);
  // polling the wait would add one per millisecond, a request per word
  // access several per exchange.
  const unsigned long before = Requests();
  const auto start = Clock::now();
  const int pulses = 25;
  for (int i = 0; i < pulses; ++i) {
    const int seen = Pulses();
    ASSERT_EQ("ok", Control("meter 0 1"));
    int n = 0;
    ASSERT_EQ(EV_BILLING_PULSE,
              tarvo_test::Received()
                  .WaitFor([&](const tarvo_test::Event& e) {
                    return e.device == 0 && e.object == 0 && e.code == EV_BILLING_PULSE && ++n > seen;
                  })
                  .code);
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const unsigned long served = Requests() - before;
  const double exchanges = 3 * ms / 8;
  EXPECT_LT(served, 1.5 * exchanges + pulses + 20) << served << " requests in " << ms << " ms";
  EXPECT_EQ(-1, result.load());

  // A cancel ends the wait at once, long before its time-out.
  auto cancelled = Clock::now();
  ASSERT_EQ(ApiSuccess, ZPlxAPI::PlxPci_NotificationCancel(&board, &notify));
  waiter.join();
  EXPECT_EQ(ApiFailed, result.load());
  EXPECT_LT((std::chrono::duration<double, std::milli>(Clock::now() - cancelled).count()), 2000);
  ASSERT_TRUE(Waits(0));

  // So does the interrupt it waits for.
  waiter = std::thread(wait);
  ASSERT_TRUE(Waits(1));
  ASSERT_EQ("ok", Control("irq zpci9030_0 2"));
  waiter.join();
  EXPECT_EQ(ApiSuccess, result.load());
}

// DSP B's audio ring runs on the emulator's clock and the host drains it in
// the shared memory: while 250 blocks (2 s) go round, the host reads and
// hands back every one of them without a request for the index word or
// the flags.
TEST_F(Seam, AnAudioRingCostsNoRequests) {
  ASSERT_EQ("", Start());
  ASSERT_TRUE(LinksUp());
  const std::vector<unsigned long> ring = Ring();
  const unsigned long before = Requests();
  const auto start = Clock::now();
  std::vector<unsigned long> now = ring;
  for (auto until = Clock::now() + std::chrono::seconds(60); now[1] < ring[1] + 250 && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = Ring();
  }
  const unsigned long served = Requests() - before;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ASSERT_GE(now[1], ring[1] + 250) << "the host stopped draining the ring";
  EXPECT_LE(now[0] - now[1], 16u) << "blocks filled and not handed back";
  EXPECT_EQ(ring[2], now[2]) << "underruns";
  // The handshakes of the two DSPs' exchanges, one each per 8 ms loop; an
  // index word and flags the emulator watched added two per block.
  const double exchanges = 2 * ms / 8;
  EXPECT_LT(served, 1.25 * exchanges + 20) << served << " requests in " << ms << " ms for " << now[1] - ring[1]
                                           << " blocks";
}

// zboard-emu frozen (SIGSTOP) under a running application, which then
// stops the API: the requests whose replies are overdue fail, the boards
// with them, and the application ends (q9rStop returns, or the failed
// interrupt-kind board ends the process) although the emulator never
// answers again.
TEST_F(Seam, AFrozenEmulatorFailsItsBoardsAndStopEnds) {
  ASSERT_TRUE(StartEmulator());
  tarvo_test::Child app({tarvo_test::BuildProgram("boardio_seam_child"), "2000"});
  ASSERT_TRUE(app.WaitForOutput("started", tarvo_test::kWaitMs)) << app.Output();
  ASSERT_EQ(0, kill(EmuPid(), SIGSTOP));
  app.Kill(SIGUSR1);
  const int status = app.Wait(tarvo_test::kWaitMs);
  kill(EmuPid(), SIGCONT);
  app.WaitForEnd(1000);
  EXPECT_TRUE((status == 0 && app.Output().find("stopped") != std::string::npos) || status == 1)
      << "status " << status << ": " << app.Output();
}

}  // namespace
