// One owner of the boards at a time: an application in process and a
// second daemon are refused while zserver-daemon drives the boards (and
// the daemon while an application does), with the holder named, nothing
// sent to the boards, and the owner's calls going on; a holder killed
// leaves no hold behind.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include "DaemonFixture.h"

namespace {

using namespace zserver_test;

// q9rowner (OwnerApp.cpp) on one library, its standard input and output
// held by the test.
class Owner {
 public:
  explicit Owner(const std::string& libraries) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string program = tarvo_test::BuildProgram("q9rowner");
    mPid = fork();
    if (mPid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      setenv("LD_LIBRARY_PATH", libraries.c_str(), 1);
      execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    mIn = in[1];
    mOut = out[0];
  }
  ~Owner() {
    if (mPid > 0) {
      kill(mPid, SIGKILL);
      Wait();
    }
    Close();
    if (mOut >= 0) close(mOut);
  }
  pid_t Pid() const { return mPid; }
  // The next line that starts with prefix, "" when none came within ms.
  std::string Line(const std::string& prefix, int ms = 120000) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (size_t end; (end = mBuffer.find('\n')) != std::string::npos;) {
        const std::string line = mBuffer.substr(0, end);
        mBuffer.erase(0, end + 1);
        mSeen += line + "\n";
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
      }
      const int left =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      pollfd p = {mOut, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return "";
      char b[512];
      const ssize_t n = read(mOut, b, sizeof b);
      if (n <= 0) return "";
      mBuffer.append(b, static_cast<size_t>(n));
    }
  }
  // Everything read so far.
  const std::string& Seen() const { return mSeen; }
  std::string Call() {
    if (write(mIn, "call\n", 5) != 5) return "not sent";
    return Line("call: ");
  }
  // The end of its input: it stops.
  void Close() {
    if (mIn >= 0) close(mIn);
    mIn = -1;
  }
  int Wait() {
    int status = 0;
    if (mPid <= 0 || waitpid(mPid, &status, 0) != mPid) return -1;
    mPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t mPid = -1;
  int mIn = -1, mOut = -1;
  std::string mBuffer, mSeen;
};

std::string ServerLibraries() { return tarvo_test::PluginDir(); }
std::string ClientLibraries() { return tarvo_test::PluginDir() + "/client:" + tarvo_test::PluginDir(); }

class BoardOwner : public DaemonTest {
 protected:
  // Resets each board has had.
  std::string Resets() { return Control("resets zpci9030_0") + " / " + Control("resets zpex8311_0"); }
  // Every log of the daemon's folder: its own and its API's.
  static std::string DaemonLogs() {
    std::string out;
    for (const char* name : {"zserver.log", "q9r.log", "error.log"}) {
      const std::string path = LogDirectory() + name;
      if (tarvo_test::FileExists(path)) out += tarvo_test::ReadFile(path);
    }
    return out;
  }
  static void NoBoardFailure(const std::string& logs) {
    for (const char* failure : {"DSP fail", "FATAL ERROR", "ERRO FATAL"})
      EXPECT_EQ(std::string::npos, logs.find(failure)) << failure << " in\n" << logs;
  }
  std::string HeldByDaemon() {
    return "start: The Tarvo boards are in use by zserver-daemon (process " + std::to_string(mDaemon->Pid()) +
           "): applications reach them through it with the client library in " +
           tarvo_test::RootPath("/usr/lib/tarvo/client") + " (first in the library path).";
  }
};

// The daemon drives the boards: an application that starts the API in
// process is told by whom and how to reach them; the daemon's client
// calls on through it.
TEST_F(BoardOwner, AnApplicationInProcessIsRefusedWhileTheDaemonRuns) {
  ASSERT_TRUE(StartDaemon());
  Owner client(ClientLibraries());
  ASSERT_EQ("start: ok", client.Line("start: ")) << client.Seen();
  const std::string resets = Resets();

  Owner app(ServerLibraries());
  EXPECT_EQ(HeldByDaemon(), app.Line("start: ")) << app.Seen();
  app.Close();
  EXPECT_EQ("stopped", app.Line("stopped"));
  EXPECT_EQ(1, app.Wait());

  EXPECT_EQ("call: ok", client.Call()) << client.Seen();
  EXPECT_EQ(resets, Resets()) << "the refused application reset a board";
  NoBoardFailure(DaemonLogs());
  client.Close();
  EXPECT_EQ(0, client.Wait()) << client.Seen();
}

// A second daemon leaves at once with its reason, before it binds a port
// or asks for the boards; the first one serves on.
TEST_F(BoardOwner, ASecondDaemonLeavesAtOnce) {
  ASSERT_TRUE(StartDaemon());
  Owner client(ClientLibraries());
  ASSERT_EQ("start: ok", client.Line("start: ")) << client.Seen();
  const std::string resets = Resets();

  const size_t mark = mSysLog->Mark();
  tarvo_test::Child second({DaemonPath()});
  EXPECT_EQ(1, second.Wait(120000));
  const std::vector<std::string> said = {
      "TARVO - Servidor de Processos inicializando...",
      "O zserver-daemon j\303\241 est\303\241 em execu\303\247\303\243o (processo " + std::to_string(mDaemon->Pid()) + ")."};
  EXPECT_EQ(said, mSysLog->Messages(mark));

  EXPECT_EQ("call: ok", client.Call()) << client.Seen();
  EXPECT_EQ(resets, Resets()) << "the second daemon reset a board";
  EXPECT_EQ(-1, mDaemon->Wait(0)) << "the first daemon ended";
  NoBoardFailure(DaemonLogs());
  client.Close();
  EXPECT_EQ(0, client.Wait()) << client.Seen();
}

// An application drives the boards: the daemon refuses to start, naming
// it, without binding its API to the boards; the application's call
// completes.
TEST_F(BoardOwner, TheDaemonIsRefusedWhileAnApplicationDrivesTheBoards) {
  ASSERT_TRUE(StartEmulator());
  Owner app(ServerLibraries());
  ASSERT_EQ("start: ok", app.Line("start: ")) << app.Seen();
  const std::string resets = Resets();

  const size_t mark = mSysLog->Mark();
  ASSERT_TRUE(StartDaemon({}, false, false));
  EXPECT_EQ(1, mDaemon->Wait(120000));
  const std::vector<std::string> said = {
      "TARVO - Servidor de Processos inicializando...",
      "Erro ao iniciar: As placas Tarvo est\303\243o em uso pelo processo " + std::to_string(app.Pid()) + " (q9rowner).",
      "Processo encerrado."};
  EXPECT_EQ(said, mSysLog->Messages(mark));
  EXPECT_EQ(0, RunState());

  EXPECT_EQ("call: ok", app.Call()) << app.Seen();
  EXPECT_EQ(resets, Resets()) << "the refused daemon reset a board";
  app.Close();
  EXPECT_EQ("stopped", app.Line("stopped"));
  EXPECT_EQ(0, app.Wait()) << app.Seen();
}

// A holder killed with SIGKILL leaves no hold: the next start is the
// owner, with the daemon and with an application as the one killed.
TEST_F(BoardOwner, AKilledHolderLeavesNoHold) {
  ASSERT_TRUE(StartDaemon());
  mDaemon->Kill(SIGKILL);
  EXPECT_EQ(128 + SIGKILL, WaitDaemon());
  {
    Owner app(ServerLibraries());
    ASSERT_EQ("start: ok", app.Line("start: ")) << app.Seen();
    kill(app.Pid(), SIGKILL);
    EXPECT_EQ(128 + SIGKILL, app.Wait());
  }
  Owner next(ServerLibraries());
  EXPECT_EQ("start: ok", next.Line("start: ")) << next.Seen();
  EXPECT_EQ("call: ok", next.Call()) << next.Seen();
  next.Close();
  EXPECT_EQ(0, next.Wait()) << next.Seen();
}

}  // namespace
