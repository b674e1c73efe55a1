// The client's reconnection, in real time: the daemon killed or stopped
// and started again, a daemon that stays away, and a reconnection the
// daemon refuses.
#include <signal.h>

#include "ClientSupport.h"
#include "DaemonFixture.h"
#include "ScriptedDaemon.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char kReconnecting[] = "Erro de comunica\347\343o. Iniciando processo de reconex\343o.";

int ChannelStatus() {
  Q9R_CHANNEL_STATUS status;
  return q9rGetDeviceStatus(0, zsoChannel, &status, sizeof status);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Reconnect : public zserver_test::DaemonTest, public ::testing::WithParamInterface<int> {
 protected:
  void TearDown() override {
    q9rStop();
    DaemonTest::TearDown();
  }
};

// The next call gives 8; for 15 s calls give 8 and reach no daemon; the
// first call after reconnects, the handler learns it, events flow again.
TEST_P(Reconnect, DaemonGoneAndBack) {
  ASSERT_TRUE(StartDaemon());
  ASSERT_EQ(nullptr, q9rStart(2, 1, 0));
  q9rRegisterEventHandler(tarvo_test::RecordEvent);
  const size_t log = client_test::ClientLog().size();
  // The period starts when the client sees the break (which a daemon
  // ending on SIGTERM shows before its exit), surely after the kill.
  const Clock::time_point killed = Clock::now();
  mDaemon->Kill(GetParam());
  ASSERT_TRUE(client_test::WaitClientLog(kReconnecting, log));
  WaitDaemon();
  EXPECT_EQ(zsServerCommFail, ChannelStatus());

  const size_t served = ServerLog().size();
  ASSERT_TRUE(StartDaemon());
  const size_t restarted = ServerLog().size() >= served ? served : 0;
  while (Clock::now() < killed + std::chrono::seconds(14)) {
    EXPECT_EQ(zsServerCommFail, ChannelStatus());
    std::this_thread::sleep_for(milliseconds(200));
  }
  EXPECT_EQ(std::string::npos, ServerLog().find("Cliente conectou", restarted)) << "a connection before 15 s";

  tarvo_test::Received().Clear();
  int status = zsServerCommFail;
  while (status != zsSuccess && Clock::now() < killed + std::chrono::seconds(60)) {
    status = ChannelStatus();
    if (status != zsSuccess) std::this_thread::sleep_for(milliseconds(200));
  }
  ASSERT_EQ(zsSuccess, status);
  EXPECT_GE(Seconds(Clock::now() - killed), 14.5);
  const tarvo_test::Event back = tarvo_test::Received().WaitFor(
      [](const tarvo_test::Event& e) { return e.code == EV_CLIENT_RECONNECT; });
  EXPECT_EQ(EV_CLIENT_RECONNECT, back.code);
  EXPECT_EQ(0, back.object);
  EXPECT_EQ(0, back.device);

  Q9R_COMMAND test = {0, Q9R_CMD_TEST_EVENT, nullptr};
  ASSERT_EQ(zsSuccess, q9rSendCommand(0, &test));
  EXPECT_EQ(Q9R_EVT_TEST,
            tarvo_test::Received().WaitFor([](const tarvo_test::Event& e) { return e.code == Q9R_EVT_TEST; }).code);
}

INSTANTIATE_TEST_SUITE_P(Signals, Reconnect, ::testing::Values(SIGKILL, SIGTERM));

class ScriptedReconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    mDaemon.reset(new client_test::ScriptedDaemon);
    ASSERT_EQ(nullptr, q9rStart(2, 1, 0));
    q9rRegisterEventHandler(client_test::Record);
  }
  void TearDown() override {
    q9rStop();
    mDaemon.reset();
  }
  // When a text appeared in the client's log: after the last read that
  // did not find it began (the first read: after the calls began), before
  // the one that did ended.
  struct Seen {
    Clock::time_point after, at;
  };
  // Calls until the client's log holds texts[0] count times since mark
  // (every call giving 8); when each text appeared.
  std::vector<std::vector<Seen>> CallUntilEach(const std::vector<std::string>& texts, size_t count, size_t mark) {
    std::vector<std::vector<Seen>> seen(texts.size());
    const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
    Clock::time_point lastRead = Clock::now();
    while (seen[0].size() < count && Clock::now() < until) {
      EXPECT_EQ(zsServerCommFail, client_test::SendCommand(0, 0, CM_SEIZE));
      const Clock::time_point read = Clock::now();
      const std::string added = client_test::ClientLog().substr(mark);
      const Clock::time_point now = Clock::now();
      for (size_t i = 0; i < texts.size(); ++i)
        while (client_test::Count(added, texts[i]) > seen[i].size()) seen[i].push_back({lastRead, now});
      lastRead = read;
      std::this_thread::sleep_for(milliseconds(100));
    }
    return seen;
  }
  std::vector<Seen> CallUntil(const std::string& text, size_t count, size_t mark) {
    return CallUntilEach({text}, count, mark)[0];
  }
  std::unique_ptr<client_test::ScriptedDaemon> mDaemon;
};

TEST_F(ScriptedReconnect, DaemonThatStaysAwayIsTriedEvery15Seconds) {
  const size_t log = client_test::ClientLog().size();
  const Clock::time_point stopped = Clock::now();  // before the break
  mDaemon->Stop();
  ASSERT_TRUE(client_test::WaitClientLog(kReconnecting, log));
  const Clock::time_point failed = Clock::now();  // after it
  // The period runs from the break, then from the failed attempt's end; an
  // attempt's own time (a start under a loaded host) is not part of it.
  // Lower bounds from times surely before the period's start, upper ones
  // from times surely after it.
  const auto seen = CallUntilEach({"Iniciando reconex\343o...", "Reconnection error: q9rStart() fail"}, 2, log);
  const std::vector<Seen>& starts = seen[0];
  const std::vector<Seen>& errors = seen[1];
  ASSERT_EQ(2u, starts.size());
  ASSERT_LE(1u, errors.size());
  EXPECT_GE(Seconds(starts[0].at - stopped), 14.5);
  EXPECT_LE(Seconds(starts[0].at - failed), 17.5);
  EXPECT_GE(Seconds(starts[1].at - errors[0].after), 14.5);
  EXPECT_LE(Seconds(starts[1].at - errors[0].at), 17.5);
}

// A start the daemon refuses during a reconnection keeps the client
// reconnecting: the next attempt comes 15 s later and succeeds.
TEST_F(ScriptedReconnect, RefusedReconnectionIsTriedAgainLater) {
  const size_t log = client_test::ClientLog().size();
  mDaemon->Stop();
  const std::string refusal = "Conflito de vers\343o";
  mDaemon->Edit([&](client_test::ScriptedDaemon::Script& s) {
    s.startLength = static_cast<int>(refusal.size()) + 1;
    s.refusal = refusal + std::string(1, '\0');
  });
  mDaemon->Listen();
  ASSERT_TRUE(client_test::WaitClientLog(kReconnecting, log));
  const std::vector<Seen> refused = CallUntil("q9rStart error " + refusal, 1, log);
  ASSERT_EQ(1u, refused.size());
  EXPECT_EQ(std::string::npos, client_test::ClientLog().find("API j\341 foi iniciada.", log));

  mDaemon->Edit([](client_test::ScriptedDaemon::Script& s) { s.startLength = 0; });
  const size_t mark = client_test::Handled().Mark();
  int status = zsServerCommFail;
  while (status != zsSuccess && Clock::now() < refused[0].at + std::chrono::seconds(40)) {
    status = ChannelStatus();
    if (status != zsSuccess) std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_EQ(zsSuccess, status);
  EXPECT_GE(Seconds(Clock::now() - refused[0].after), 14.5);
  EXPECT_EQ(EV_CLIENT_RECONNECT, client_test::Handled().WaitCode(EV_CLIENT_RECONNECT, mark).code);
}

}  // namespace
