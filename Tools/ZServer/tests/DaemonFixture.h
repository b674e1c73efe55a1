// zserver-daemon as its own process on the emulated boards of
// zboard-emu, with the system log bound under the test's root, its run
// state, its logs and raw clients of its protocol.
#pragma once

#include <dirent.h>
#include <glob.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EmuBoards.h"
#include "RawPeer.h"
#include "SysLog.h"
#include "TestSupport.h"

namespace zserver_test {

using Clock = std::chrono::steady_clock;

// What a shell command prints on its standard output.
inline std::string Output(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, p)) > 0) out.append(b, n);
  pclose(p);
  return out;
}

using tarvo_test::SysLog;

// A client of the daemon: command and event connections, linked by the
// event connection's token.
struct DaemonClient {
  RawPeer command;
  RawPeer events;
  uint32_t token = 0;
};

// Every event frame of one event connection, read on a thread.
class EventLog {
 public:
  explicit EventLog(RawPeer& events) : mEvents(events), mReader([this] { Read(); }) {}
  ~EventLog() {
    mStop = true;
    mReader.join();
  }
  // Waits for an event of (device, object, code); false when none came.
  bool Wait(int device, int object, int code, int ms = 60000) {
    std::unique_lock<std::mutex> l(mLock);
    return mChanged.wait_for(l, std::chrono::milliseconds(ms), [&] { return Count(device, object, code) > 0; });
  }
  // Waits until count events of code came from any device and object;
  // false when they did not.
  bool WaitCode(int code, size_t count = 1, int ms = 60000) {
    std::unique_lock<std::mutex> l(mLock);
    return mChanged.wait_for(l, std::chrono::milliseconds(ms), [&] { return Matching(code).size() >= count; });
  }
  // The events of code so far.
  std::vector<EventFrame> With(int code) {
    std::lock_guard<std::mutex> l(mLock);
    return Matching(code);
  }
  // The codes of one channel so far, in order.
  std::vector<int> Codes(int device, int object) {
    std::lock_guard<std::mutex> l(mLock);
    std::vector<int> out;
    for (const EventFrame& e : mSeen)
      if (e.device == device && e.object == object && e.kind == 1) out.push_back(e.code);
    return out;
  }

 private:
  std::vector<EventFrame> Matching(int code) {
    std::vector<EventFrame> out;
    for (const EventFrame& e : mSeen)
      if (e.code == code) out.push_back(e);
    return out;
  }
  int Count(int device, int object, int code) {
    int n = 0;
    for (const EventFrame& e : mSeen) n += e.device == device && e.object == object && e.code == code;
    return n;
  }
  void Read() {
    while (!mStop) {
      const EventFrame e = NextEvent(mEvents, 100);
      if (e.code == -1) continue;
      std::lock_guard<std::mutex> l(mLock);
      mSeen.push_back(e);
      mChanged.notify_all();
    }
  }
  RawPeer& mEvents;
  std::atomic<bool> mStop{false};
  std::mutex mLock;
  std::condition_variable mChanged;
  std::vector<EventFrame> mSeen;
  std::thread mReader;
};

class DaemonTest : public tarvo_test::EmuBoards {
 protected:
  static std::string DaemonPath() { return tarvo_test::RootPath("/usr/sbin/zserver-daemon"); }
  static std::string Marker(const std::string& name) { return tarvo_test::RootPath("/etc/zserver/" + name); }

  void SetUp() override {
    EmuBoards::SetUp();
    mSysLog.reset(new SysLog);
    // Sanitizer reports of the daemon and the emulator go to files (the
    // daemon's standard error ends on /dev/null).
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      const char* old = getenv(name);
      std::string value = std::string(old ? old : "") + (old && *old ? ":" : "") + "log_path=" + SanitizerLog();
      setenv(name, value.c_str(), 1);
    }
  }
  void TearDown() override {
    if (mDaemon) {
      mDaemon->Kill(SIGTERM);
      mDaemon->Wait();
      mDaemon.reset();
    }
    EmuBoards::TearDown();
    glob_t found;
    if (glob((SanitizerLog() + ".*").c_str(), 0, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; ++i)
        ADD_FAILURE() << found.gl_pathv[i] << ":\n" << tarvo_test::ReadFile(found.gl_pathv[i]);
      globfree(&found);
    }
  }
  static std::string SanitizerLog() { return tarvo_test::RootPath("/sanitizer"); }

  // The build's daemon as the installed program (its path is the run
  // state's key).
  static void InstallBuildDaemon() {
    if (!tarvo_test::FileExists(DaemonPath())) {
      ASSERT_EQ(0, symlink(tarvo_test::BuildProgram("zserver-daemon").c_str(), DaemonPath().c_str()));
    }
  }
  // Writes a logging configuration with the API's command trace on.
  static void TraceCommands() {
    tarvo_test::WriteFile(ConfigDir() + "zlog.cfg", "[IntfQ9R]\nValue=true\n");
  }

  // Starts the daemon (the emulator first when boards is set); with
  // untilActive, true once it reports "O sistema está ativo.".
  bool StartDaemon(const std::vector<std::string>& args = {}, bool boards = true, bool untilActive = true) {
    if (boards && !StartEmulator()) return false;
    InstallBuildDaemon();
    std::vector<std::string> argv = {DaemonPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    const size_t mark = mSysLog->Mark();
    mDaemon.reset(new tarvo_test::Child(argv));
    return !untilActive || mSysLog->Wait("O sistema est\303\241 ativo.", mark, 120000) >= 0;
  }
  // The daemon's exit status.
  int WaitDaemon() {
    const int status = mDaemon ? mDaemon->Wait() : -1;
    mDaemon.reset();
    return status;
  }

  // The run state's value; -1 without a set.
  static int RunState() {
    const key_t key = ftok(DaemonPath().c_str(), 66);
    const int id = key == -1 ? -1 : semget(key, 1, 0);
    return id < 0 ? -1 : semctl(id, 0, GETVAL);
  }
  static bool WaitRunState(int value, int ms = 60000) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (RunState() != value) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // The daemon's log folder, as "lastlog" names it.
  static std::string LogDirectory() {
    const std::string lastlog = tarvo_test::RootPath("/etc/tarvo/lastlog");
    return tarvo_test::FileExists(lastlog) ? tarvo_test::ReadFile(lastlog) : std::string();
  }
  static std::string ServerLog() {
    const std::string path = LogDirectory() + "zserver.log";
    return tarvo_test::FileExists(path) ? tarvo_test::ReadFile(path) : std::string();
  }
  // Waits until the "zserver" log holds text past offset from.
  static bool WaitServerLog(const std::string& text, size_t from = 0, int ms = 60000) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const std::string log = ServerLog();
      if (log.size() > from && log.find(text, from) != std::string::npos) return true;
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The API's command trace in the daemon's dated folder.
  static std::string CommandTrace() {
    std::string out;
    glob_t found;
    if (glob((LogDirectory() + "*/q9r_intf.log").c_str(), 0, nullptr, &found) == 0) {
      for (size_t i = 0; i < found.gl_pathc; ++i) out += tarvo_test::ReadFile(found.gl_pathv[i]);
      globfree(&found);
    }
    return out;
  }

  // A client, its event connection's token read and, with link, sent.
  static DaemonClient Connect(bool link = true) {
    DaemonClient c;
    c.command = RawPeer::Connect(14123);
    c.events = RawPeer::Connect(14124);
    std::vector<uint8_t> frame = c.events.Bytes(5);
    EXPECT_EQ(5u, frame.size());
    if (frame.size() == 5) {
      EXPECT_EQ(4, frame[0]);
      c.token = static_cast<uint32_t>(LittleI32(&frame[1]));
    }
    if (link) {
      Frame f(4);
      f.I32(static_cast<int32_t>(c.token));
      EXPECT_TRUE(c.command.Send(f));
    }
    return c;
  }
  static int Ask(RawPeer& command, const Frame& f) {
    EXPECT_TRUE(command.Send(f));
    return command.I32();
  }

  std::unique_ptr<SysLog> mSysLog;
  std::unique_ptr<tarvo_test::Child> mDaemon;
};

}  // namespace zserver_test
