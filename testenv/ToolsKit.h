// The tools' test kit: the build's libraries under the root's /usr/lib,
// where the tools load them; the scripted API library (fakeq9r.cpp); the
// recording `dialog` (recdialog.cpp). The tmux driver is Tmux.h.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "KitText.h"
#include "TestSupport.h"

namespace tarvo_test {

// One command line of a tool run without a terminal: its arguments, exit
// status and the start of its output (standard error with it).
struct CommandLine {
  const char* arguments;
  int status;
  const char* output;
};

// Runs program with each command line; the mismatches, a line each ("" when
// all agree). The version text "v2.1" shows only for "-v".
inline std::string CheckCommandLines(const std::string& program, std::initializer_list<CommandLine> cases,
                                     int ms = 60000) {
  std::string wrong;
  for (const CommandLine& c : cases) {
    Child child({"/bin/sh", "-c", "exec '" + BuildProgram(program) + "' " + c.arguments + " 2>&1"});
    if (!child.WaitForEnd(ms)) {
      wrong += std::string(c.arguments) + ": did not end\n";
      continue;
    }
    const int status = child.Wait();
    const std::string out = child.Output();
    if (status != c.status) wrong += std::string(c.arguments) + ": status " + std::to_string(status) + "\n";
    if (out.rfind(c.output, 0) != 0) wrong += std::string(c.arguments) + ": output " + out + "\n";
    if ((out.find("v2.1") != std::string::npos) != (c.arguments == std::string("-v")))
      wrong += std::string(c.arguments) + ": version text in " + out + "\n";
  }
  return wrong;
}

// A library of the build ("lib" beside "bin").
inline std::string BuildLibrary(const std::string& name) { return BuildProgram("../lib/" + name); }
inline std::string ServerLibrary() { return BuildLibrary("libq9r-server.so"); }
inline std::string FakeLibrary() { return BuildLibrary("fakeq9r/libq9r-fake.so"); }
inline std::string UsbStub() { return BuildLibrary("usbstub/libusb-0.1.so.4"); }
inline std::string ZvaLibrary() { return BuildLibrary("zva.so"); }

// Polls the file at path until it holds text; false after ms.
inline bool WaitForFileText(const std::string& path, const std::string& text, int ms = 20000) {
  for (int waited = 0;; waited += 20) {
    if (FileExists(path) && ReadFile(path).find(text) != std::string::npos) return true;
    if (waited >= ms) return false;
    usleep(20000);
  }
}

// fixedPath (such as "/usr/lib/libzva.so") under the root as a link to
// target; an empty target removes it.
inline void PlaceLibrary(const std::string& fixedPath, const std::string& target) {
  const std::string path = RootPath(fixedPath);
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
  unlink(path.c_str());
  if (!target.empty() && symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("symlink " + path);
}

// The daemon's run-state set as another local user (uid 4321, run as
// root) creates it first, "running"; its key, or -1 when it could not.
inline key_t RunStateOfAnotherUser() {
  WriteFile(RootPath("/usr/sbin/zserver-daemon"), "");
  const key_t key = ftok(RootPath("/usr/sbin/zserver-daemon").c_str(), 66);
  if (key == -1) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (setuid(4321) != 0) _exit(1);
    const int id = semget(key, 1, IPC_CREAT | 0666);
    _exit(id >= 0 && semctl(id, 0, SETVAL, 1) == 0 ? 0 : 2);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return key;
}

// The installation the tools expect: the server library under its three
// names' places (the client's being the scripted library until the client
// library exists), libzva and libusb (the stand-in).
inline void InstallToolLibraries() {
  PlaceLibrary("/usr/lib/libq9r.so", ServerLibrary());
  PlaceLibrary("/usr/lib/libq9r-server.so", ServerLibrary());
  PlaceLibrary("/usr/lib/libq9r-client.so", FakeLibrary());
  PlaceLibrary("/usr/lib/libzva.so", ZvaLibrary());
  PlaceLibrary("/usr/lib/libusb.so", UsbStub());
}

// The script of the scripted API library (see fakeq9r.cpp for the lines).
class FakeApi {
 public:
  FakeApi& Line(const std::string& line) {
    mText += line + "\n";
    return *this;
  }
  FakeApi& Start(const std::string& text) { return Line("start " + text); }
  FakeApi& Relay(const std::string& library) { return Line("relay " + library); }
  FakeApi& Count(int n) { return Line("count " + std::to_string(n)); }
  FakeApi& Type(int device, int type) { return Line("type " + std::to_string(device) + " " + std::to_string(type)); }
  FakeApi& Config(int device, int object, int status, const std::vector<uint8_t>& bytes = {}) {
    return Line("config " + std::to_string(device) + " " + std::to_string(object) + " " + std::to_string(status) +
                " " + Hex(bytes));
  }
  FakeApi& Status(int device, int object, int status, const std::vector<uint8_t>& bytes = {}) {
    return Line("status " + std::to_string(device) + " " + std::to_string(object) + " " + std::to_string(status) +
                " " + Hex(bytes));
  }
  void Write() const { WriteFile(RootPath("/fake-q9r.conf"), mText); }

  // A record of size bytes: the 32-bit little-endian words, then zeros.
  static std::vector<uint8_t> Words(std::initializer_list<int32_t> words, size_t size) {
    std::vector<uint8_t> out;
    for (int32_t w : words)
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(w) >> (8 * i)));
    out.resize(size, 0);
    return out;
  }
  // The calls made so far, one line each ("q9rStart 2 1 0", ...).
  static std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::ifstream in(RootPath("/fake-q9r.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  static std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t b : bytes) {
      char h[3];
      snprintf(h, sizeof h, "%02X", b);
      out += h;
    }
    return out;
  }
  std::string mText;
};

// The recording `dialog` first on PATH while alive; its calls and scripted
// answers in RootPath("/recdialog").
class RecordingDialog {
 public:
  RecordingDialog() : mDir(RootPath("/recdialog")) {
    WriteFile(mDir + "/.keep", "");
    const char* path = getenv("PATH");
    mOldPath = path ? path : "";
    setenv("PATH", (BuildProgram("recdialog") + ":" + mOldPath).c_str(), 1);
    setenv("TARVO_DIALOG_DIR", mDir.c_str(), 1);
  }
  ~RecordingDialog() {
    setenv("PATH", mOldPath.c_str(), 1);
    unsetenv("TARVO_DIALOG_DIR");
  }
  RecordingDialog(const RecordingDialog&) = delete;
  RecordingDialog& operator=(const RecordingDialog&) = delete;

  // The answer of the next call not yet scripted: exit status and reply.
  void Answer(int status, const std::string& reply = "") {
    Append(std::to_string(status) + (reply.empty() ? "" : " " + Escape(reply)));
  }
  void AnswerSignal(int sig) { Append("signal " + std::to_string(sig)); }
  // Forgets the calls and the answers.
  void Clear() {
    for (int k = 0; FileExists(mDir + "/slot." + std::to_string(k)); ++k) {
      unlink((mDir + "/slot." + std::to_string(k)).c_str());
      unlink(CallPath(k).c_str());
      unlink((mDir + "/input." + std::to_string(k)).c_str());
    }
    unlink((mDir + "/answers").c_str());
    unlink((mDir + "/next").c_str());
  }
  int Calls() const {
    int k = 0;
    while (FileExists(CallPath(k))) ++k;
    return k;
  }
  // Waits until count calls are recorded (a box not waited for).
  bool WaitCalls(int count, int ms = 20000) const {
    for (int waited = 0; Calls() < count; waited += 10) {
      if (waited >= ms) return false;
      usleep(10000);
    }
    return true;
  }
  // The argument vector of call k ("dialog" first).
  std::vector<std::string> Call(int k) const {
    std::vector<std::string> out;
    std::ifstream in(CallPath(k));
    for (std::string line; std::getline(in, line);) out.push_back(Unescape(line));
    return out;
  }
  // What a gauge's call k read on its standard input.
  std::string Input(int k) const {
    const std::string path = mDir + "/input." + std::to_string(k);
    return FileExists(path) ? ReadFile(path) : std::string();
  }

 private:
  std::string CallPath(int k) const { return mDir + "/call." + std::to_string(k); }
  void Append(const std::string& line) {
    std::ofstream out(mDir + "/answers", std::ios::app);
    out << line << "\n";
  }
  std::string mDir;
  std::string mOldPath;
};

}  // namespace tarvo_test
