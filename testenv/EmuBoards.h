// Emulated boards served by zboard-emu as its own process (by default
// emu/examples/two-e1.conf: two E1 boards, link 0 and link 1 of each cabled
// to the other's), the API started in this process on them, and every event
// the application receives. Programs using it call tarvo_emu_boards_test()
// in CMake (the programs and data it needs, the emulator's headers).
#pragma once

#include <ctype.h>
#include <dirent.h>
#include <stdlib.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "ZEmuUsbWire.h"
#include "ZLogger.h"
#include "q9rapi.h"
#include "q9rcodes.h"
#include "q9rdefs.h"

namespace tarvo_test {

// How long a test waits for an event, a trace or log line or a state it
// needs: generous for a loaded 2-core machine under ThreadSanitizer (the
// waits end as soon as what they wait for is there).
const int kWaitMs = 60000;

// An event as the application's callback saw it.
struct Event {
  int device, object, code, addInfo, kind;
  std::string params;  // text parameters, empty for binary ones
  std::vector<uint8_t> record;  // binary parameters
  int objectInfo = 0;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();  // when it was received
};

class Events {
 public:
  void Add(const Event& e) {
    std::lock_guard<std::mutex> l(mMutex);
    mEvents.push_back(e);
    mChanged.notify_all();
  }
  std::vector<Event> All() {
    std::lock_guard<std::mutex> l(mMutex);
    return mEvents;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mMutex);
    mEvents.clear();
  }
  // Waits (at most ms) for an event matching, among those from index
  // `from` on (see Mark); returns it, or code -1.
  Event WaitFor(const std::function<bool(const Event&)>& match, int ms = kWaitMs, size_t from = 0) {
    std::unique_lock<std::mutex> l(mMutex);
    size_t seen = from;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (; seen < mEvents.size(); ++seen)
        if (match(mEvents[seen])) return mEvents[seen];
      if (mChanged.wait_until(l, until) == std::cv_status::timeout && seen == mEvents.size())
        return Event{-1, -1, -1, 0, 0, "", {}};
    }
  }
  // Events so far: a mark for WaitFor's search.
  size_t Mark() {
    std::lock_guard<std::mutex> l(mMutex);
    return mEvents.size();
  }
  Event WaitFor(int device, int object, int code, int ms = kWaitMs) {
    return WaitFor([=](const Event& e) { return e.device == device && e.object == object && e.code == code; }, ms);
  }
  // Events of one device and object, codes only, in arrival order.
  std::vector<int> Codes(int device, int object) {
    std::vector<int> out;
    for (const Event& e : All())
      if (e.device == device && e.object == object) out.push_back(e.code);
    return out;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<Event> mEvents;
};

inline Events& Received() {
  static Events events;
  return events;
}

inline int RecordEvent(int object, Q9R_EVENT* e) {
  Event seen{e->DeviceId, object, e->Code, e->AddInfo, e->ObjectKind, "", {}};
  seen.objectInfo = e->ObjectInfo;
  if (e->Params && e->ParamSize > 0) {
    const char* p = static_cast<const char*>(e->Params);
    seen.record.assign(p, p + e->ParamSize);
    if (memchr(p, '=', e->ParamSize)) seen.params.assign(p, strnlen(p, e->ParamSize));
  }
  Received().Add(seen);
  return 0;
}

// CPU seconds a process has used so far, all its threads (pid 0: this
// process).
inline double CpuSeconds(pid_t pid = 0) {
  if (pid == 0) {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
  }
  // The first schedstat field of each thread: nanoseconds on the CPU.
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double sum = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    unsigned long long ns = 0;
    if (in >> ns) sum += ns / 1e9;
  }
  closedir(d);
  return sum;
}

class EmuBoards : public ::testing::Test {
 protected:
  static std::string DataDir() { return SystemPath("/etc/tarvo/") + "2.1.0/"; }
  static std::string ConfigDir() { return SystemPath("/etc/tarvo/config/"); }
  static std::string Example(const std::string& name) { return tarvo_test::SourcePath("emu/examples/" + name); }
  static std::string TracePath() { return RootPath("/trace.log"); }
  static std::string EmuLogPath() { return RootPath("/emu.log"); }

  void SetUp() override {
    InstallData();
    // The board files of the example unless a test writes its own first.
    BoardFile(4711, ReadFile(Example("4711.zsw")));
    BoardFile(4712, ReadFile(Example("4712.zsw")));
    Received().Clear();
    ZLogger::GetConfig(zlsQ9R);
  }
  void TearDown() override {
    q9rStop();
    StopEmulator();
  }
  // Ends zboard-emu (the boards gone), so that a later StartEmulator serves
  // the same or other boards.
  void StopEmulator() {
    if (mControl >= 0) close(mControl);
    mControl = -1;
    mEmu.reset();
  }

  // The board file of serial; a later call replaces it.
  static void BoardFile(int serial, const std::string& text) {
    WriteFile(ConfigDir() + std::to_string(serial) + ".zsw", text);
  }
  static void SystemFile(const std::string& text) { WriteFile(ConfigDir() + "zsystem.cfg", text); }

  // Starts zboard-emu on the example's boards (or config text) and the API
  // on them; the API's error text, "" on success.
  std::string Start(const std::string& config = "") {
    StartEmulator(config);
    const char* text = q9rStart(2, 1, 0);
    if (text) return text;
    q9rRegisterEventHandler(RecordEvent);
    return "";
  }
  // Starts zboard-emu alone (once), for an API in another process; false
  // when it did not get ready.
  bool StartEmulator(const std::string& config = "") {
    if (mEmu) return true;
    // TARVO_TEST_BOARDS names another example for the default boards.
    const char* boards = getenv("TARVO_TEST_BOARDS");
    std::string path = Example(boards && boards[0] ? boards : "two-e1.conf");
    if (!config.empty()) {
      path = RootPath("/boards.conf");
      WriteFile(path, config);
    }
    mEmu.reset(new Child({BuildProgram("zboard-emu"), "--config", path, "--log", EmuLogPath(), "--trace",
                          TracePath()}));
    const bool ready = mEmu->WaitForOutput("ready", kWaitMs);
    EXPECT_TRUE(ready);
    return ready;
  }
  // zboard-emu's process id, -1 before it starts.
  pid_t EmuPid() const { return mEmu ? mEmu->Pid() : -1; }
  // Waits until both links of both boards are up.
  bool LinksUp(int ms = kWaitMs) {
    for (int device = 0; device < 2; ++device)
      for (int link = 0; link < 2; ++link)
        if (Received().WaitFor(device, link, EV_PHYSICAL_LINK_UP, ms).code != EV_PHYSICAL_LINK_UP) return false;
    return true;
  }

  // One command through the API; its result.
  static int Send(int device, int object, int command, const char* params = nullptr) {
    std::string copy = params ? params : "";
    Q9R_COMMAND c = {object, command, params ? &copy[0] : nullptr};
    return q9rSendCommand(device, &c);
  }

  // A line to the emulator's control socket; its answer.
  std::string Control(const std::string& line) {
    if (mControl < 0) {
      mControl = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      snprintf(addr.sun_path, sizeof addr.sun_path, "%s",
               RootPath("/dev/tarvo/zboard-emu.ctl").c_str());
      if (connect(mControl, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(mControl);
        mControl = -1;
        return "no control socket";
      }
    }
    if (send(mControl, line.data(), line.size(), MSG_NOSIGNAL) < 0) return "send failed";
    // The whole answer, however long: its length first.
    char first;
    const ssize_t size = recv(mControl, &first, 1, MSG_PEEK | MSG_TRUNC);
    if (size <= 0) {
      // An empty answer is taken too, or the next command would read it.
      if (size == 0) recv(mControl, &first, 1, MSG_DONTWAIT);
      return std::string();
    }
    std::vector<char> reply(static_cast<size_t>(size));
    const ssize_t n = recv(mControl, reply.data(), reply.size(), 0);
    return n > 0 ? std::string(reply.data(), n) : std::string();
  }

  // A control line of the emulated USB boards (on their own socket, see
  // emu/ZEmuUsb.h); its answer.
  static std::string UsbControl(const std::string& line) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", RootPath("/dev/tarvo/zusb-emu.sock").c_str());
    std::string answer = "error no USB socket";
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      zemu::usbwire::Request r;
      r.op = zemu::usbwire::kCommand;
      r.data.assign(line.begin(), line.end());
      const std::vector<uint8_t> msg = zemu::usbwire::EncodeRequest(r);
      std::vector<uint8_t> in(4096);
      if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size())) {
        const ssize_t n = recv(fd, in.data(), in.size(), 0);
        answer = n >= 4 ? std::string(in.begin() + 4, in.begin() + n) : "error no answer";
      }
    }
    if (fd >= 0) close(fd);
    return answer;
  }

  // The emulator's trace: one line per message ("<ms> B<board> DSP <A|B>
  // <direction> <hex bytes> <name>").
  static std::vector<std::string> Trace(const std::string& part = "") {
    std::vector<std::string> out;
    if (!FileExists(TracePath())) return out;
    std::string all = ReadFile(TracePath());
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      if (line.find(part) != std::string::npos) out.push_back(line);
      start = end + 1;
    }
    return out;
  }
  // One message of the trace.
  struct Message {
    int board;
    char dsp;         // 'A' or 'B'
    bool toBoard;     // '<': host to board
    std::string hex;  // "22 00 ..." (upper case, one space apart)
    unsigned long ms;
  };
  // The trace's messages from line `from` on (see TraceMark).
  static std::vector<Message> Messages(size_t from = 0) {
    std::vector<Message> out;
    std::vector<std::string> lines = Trace();
    for (size_t i = from; i < lines.size(); ++i) {
      std::istringstream in(lines[i]);
      std::string ms, board, dsp, letter, dir, token;
      if (!(in >> ms >> board >> dsp >> letter >> dir) || board.size() < 2 || dsp != "DSP") continue;
      Message m{atoi(board.c_str() + 1), letter[0], dir == "<", "", strtoul(ms.c_str(), nullptr, 10)};
      while (in >> token && token.size() == 2 && isxdigit(token[0]) && isxdigit(token[1]) && !islower(token[0]) &&
             !islower(token[1]))
        m.hex += (m.hex.empty() ? "" : " ") + token;
      out.push_back(m);
    }
    return out;
  }
  // Trace lines so far: a mark for Messages and WaitMessage.
  static size_t TraceMark() { return Trace().size(); }
  // Index in list of the first message from `at` on that board and DSP
  // sent (toBoard) or reported with bytes starting with hex; -1 if none.
  static int Find(const std::vector<Message>& list, int board, char dsp, bool toBoard, const std::string& hex,
                  int at = 0) {
    for (size_t i = at < 0 ? 0 : at; i < list.size(); ++i) {
      const Message& m = list[i];
      if (m.board == board && m.dsp == dsp && m.toBoard == toBoard &&
          (m.hex == hex || m.hex.compare(0, hex.size() + 1, hex + " ") == 0))
        return static_cast<int>(i);
    }
    return -1;
  }
  static int Count(const std::vector<Message>& list, int board, char dsp, bool toBoard, const std::string& hex) {
    int n = 0;
    for (int i = Find(list, board, dsp, toBoard, hex); i >= 0; i = Find(list, board, dsp, toBoard, hex, i + 1)) ++n;
    return n;
  }
  // Waits (at most ms) until count messages like Find's lie in the trace
  // after mark.
  static bool WaitMessages(size_t mark, int board, char dsp, bool toBoard, const std::string& hex, int count = 1,
                           int ms = kWaitMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      if (Count(Messages(mark), board, dsp, toBoard, hex) >= count) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The link log of this process ("|D%d L%d| " lines).
  static std::string LinkLog() {
    std::string dir;
    ZLogger::GetLogDirectory(dir);
    return FileExists(dir + "link.log") ? ReadFile(dir + "link.log") : std::string();
  }
  // Waits (at most ms) until the link log holds text.
  static bool WaitLinkLog(const std::string& text, int ms = kWaitMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (LinkLog().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  static std::string EmuLog() {
    return FileExists(EmuLogPath()) ? ReadFile(EmuLogPath()) : std::string();
  }
  // Waits (at most ms) until done() holds.
  static bool WaitUntil(const std::function<bool()>& done, int ms = kWaitMs) {
    for (int t = 0; t < ms; t += 10) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }
  // A log file of this process by its name ("call_control", in the day's
  // subdirectory of the dated writers); "" when none.
  static std::string LogFile(const std::string& name) {
    std::string dir;
    ZLogger::GetLogDirectory(dir);
    for (const std::string& path : {dir + name + ".log", dir + LogDayFolder() + name + ".log"})
      if (FileExists(path)) return ReadFile(path);
    return std::string();
  }
  // Every log file of that name ("gw.log") under the installation root's
  // log directories, joined.
  static std::string AllLogs(const std::string& name) {
    std::string all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(RootPath("/var/log"), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename() == name) all += ReadFile(it->path().string());
    return all;
  }
  static std::string ApiLog() {
    std::string dir;
    ZLogger::GetLogDirectory(dir);
    return FileExists(dir + "q9r.log") ? ReadFile(dir + "q9r.log") : std::string();
  }

 private:
  static void InstallData() { ASSERT_TRUE(InstallFirmware(tarvo_test::BuildDataDir())) << tarvo_test::BuildDataDir(); }

  std::unique_ptr<Child> mEmu;
  int mControl = -1;
};

// The fixture outside a test program (benchmarks): set up when made, torn
// down when destroyed.
class EmuBoardsRig : public EmuBoards {
 public:
  EmuBoardsRig() { SetUp(); }
  ~EmuBoardsRig() override { TearDown(); }
  void TestBody() override {}
};

}  // namespace tarvo_test
