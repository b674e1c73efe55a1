// The client's reconnection period on a tick the test holds: the client's
// static form, whose runtime base takes the test's tick hook (the shared
// library's copy keeps it hidden), against a scripted daemon.
#include <atomic>
#include <memory>

#include "ClientSupport.h"
#include "ScriptedDaemon.h"
#include "ZHostSystem.h"

namespace {

const char kReconnecting[] = "Erro de comunica\347\343o. Iniciando processo de reconex\343o.";
const char kAttempt[] = "Iniciando reconex\343o...";

// The tick runs with the real one until held; held, it stands still at an
// even value; released, it goes on from there one period and a millisecond
// later.
std::atomic<bool> gHeld{false}, gReleased{false};
std::atomic<unsigned> gHeldAt{0}, gReleasedAt{0};
const unsigned kPeriod = 15000;

unsigned Tick(unsigned real) {
  if (gReleased.load()) return gHeldAt.load() + kPeriod + 1 + (real - gReleasedAt.load());
  if (gHeld.load()) return gHeldAt.load();
  return real;
}

unsigned RealTick() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned>(static_cast<unsigned long long>(ts.tv_sec) * 1000ULL + ts.tv_nsec / 1000000);
}

int ChannelStatus() {
  Q9R_CHANNEL_STATUS status;
  return q9rGetDeviceStatus(0, zsoChannel, &status, sizeof status);
}

class HeldTick : public ::testing::Test {
 protected:
  void SetUp() override {
    gHeld.store(false);
    gReleased.store(false);
    ZHostSystem::SetTestTickHook(Tick);
    mDaemon.reset(new client_test::ScriptedDaemon);
    ASSERT_EQ(nullptr, q9rStart(2, 1, 0));
    q9rRegisterEventHandler(client_test::Record);
  }
  void TearDown() override {
    q9rStop();
    mDaemon.reset();
    ZHostSystem::SetTestTickHook(nullptr);
  }
  std::unique_ptr<client_test::ScriptedDaemon> mDaemon;
};

// The break seen at an even tick: the period's start, made odd (0 means
// none), is a millisecond ahead of the tick. A call in that same
// millisecond is within the period (an unsigned difference took it for 49
// days past it and reconnected at once); one period later the call
// reconnects.
TEST_F(HeldTick, CallInTheBreaksOwnMillisecondWaitsTheWholePeriod) {
  gHeldAt.store((RealTick() + 1) & ~1u);
  gHeld.store(true);
  const size_t log = client_test::ClientLog().size();
  mDaemon->Stop();
  ASSERT_TRUE(client_test::WaitClientLog(kReconnecting, log));
  // Back: a reconnection attempted now would succeed.
  mDaemon->Listen();
  const int connections = mDaemon->CommandConnections();
  EXPECT_EQ(zsServerCommFail, ChannelStatus());
  EXPECT_EQ(std::string::npos, client_test::ClientLog().find(kAttempt, log));
  EXPECT_EQ(connections, mDaemon->CommandConnections());

  const size_t mark = client_test::Handled().Mark();
  gReleasedAt.store(RealTick());
  gReleased.store(true);
  EXPECT_EQ(zsSuccess, ChannelStatus());
  EXPECT_NE(std::string::npos, client_test::ClientLog().find(kAttempt, log));
  EXPECT_EQ(EV_CLIENT_RECONNECT, client_test::Handled().WaitCode(EV_CLIENT_RECONNECT, mark).code);
}

}  // namespace
