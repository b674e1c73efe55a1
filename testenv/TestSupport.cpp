/*
 * Gives test programs a private file tree, the paths of the build, child processes with captured
 * output, and lists of a library's symbols. Paths are put together from environment variables, and
 * everything under the private tree goes through Root(). A Child forks in its constructor with its
 * standard output on a pipe; the waiting calls gather that output in mSeen through ReadSome(), and
 * mPid and mOut tell the destructor what is still to be killed, reaped or closed. Time limits are
 * counted on ZHostSystem's tick.
 */
#include "TestSupport.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ZHostSystem.h"

namespace tarvo_test {

const std::string& Root() {
  // The environment is read on the first call that succeeds, so a later change of TARVO_ROOT has
  // no effect. A throw leaves the static unset, and the next call tries again.
  static const std::string root = [] {
    const char* r = getenv("TARVO_ROOT");
    if (!r || !*r) throw std::runtime_error("tests run under tarvo-isolate (TARVO_ROOT unset)");
    return std::string(r);
  }();
  return root;
}

std::string RootPath(const std::string& path) { return Root() + path; }

std::string BuildProgram(const std::string& name) {
  const char* bin = getenv("TARVO_BIN");
  return std::string(bin ? bin : ".") + "/" + name;
}

std::string SourcePath(const std::string& relative) {
  const char* src = getenv("TARVO_SOURCE");
  return std::string(src ? src : ".") + "/" + relative;
}

std::string BuildDataDir() { return BuildProgram("../data/2.1.0"); }

std::string PluginDir() { return BuildProgram("../lib"); }

std::string SystemPath(const char* fixedPath) { return ZHostSystem::SystemPath(fixedPath); }
int MakeDirectory(const char* path) { return ZHostSystem::MakeDirectory(path); }
void* CreateLocalMutex() { return ZHostSystem::CreateLocalMutex(); }
void DeleteLocalMutex(void* mutex) { ZHostSystem::DeleteLocalMutex(mutex); }
unsigned int GetTick() { return ZHostSystem::GetTick(); }
void GetTime(ZSystemTime* out) { ZHostSystem::GetTime(out); }
void Delay(unsigned int ms) { ZHostSystem::Delay(ms); }
void SetTestTickHook(unsigned int (*hook)(unsigned int realTick)) { ZHostSystem::SetTestTickHook(hook); }
void SetTestTimeHook(void (*hook)(ZSystemTime* out)) { ZHostSystem::SetTestTimeHook(hook); }

std::string LogDayFolder() {
  ZSystemTime t;
  ZHostSystem::GetTime(&t);
  char day[16];
  snprintf(day, sizeof day, "%04d.%02d.%02d/", t.Year, t.Month, t.Day);
  return day;
}

static void MakeParents(const std::string& path) {
  // Starts at 1 so that the leading slash does not give an empty name: "/a/b/c" makes "/a" and
  // "/a/b" but not "c". Results are ignored because a directory that already exists also makes
  // mkdir fail.
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

void WriteFile(const std::string& path, const std::string& content) {
  MakeParents(path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

namespace {

unsigned long long VoluntarySwitches(const std::string& statusPath) {
  std::ifstream in(statusPath);  // a thread may end meanwhile: nothing to read
  const std::string key = "voluntary_ctxt_switches:";
  // The key must stand at the start of the line, otherwise "nonvoluntary_ctxt_switches:" would
  // match as well.
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, key.size(), key) == 0) return strtoull(line.c_str() + key.size(), nullptr, 10);
  return 0;
}

}  // namespace

unsigned long long WakeUps(pid_t pid, pid_t tid) {
  const std::string tasks = (pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid)) + "/task/";
  if (tid != 0) return VoluntarySwitches(tasks + std::to_string(tid) + "/status");
  unsigned long long sum = 0;
  DIR* d = opendir(tasks.c_str());
  // Sums the threads alive now; one that has ended takes its count with it. When the directory
  // cannot be opened the loop does not run and the sum is 0.
  while (dirent* e = d ? readdir(d) : nullptr)
    if (e->d_name[0] != '.') sum += VoluntarySwitches(tasks + e->d_name + "/status");
  if (d) closedir(d);
  return sum;
}

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

bool CopyFiles(const std::string& from, const std::string& to) {
  DIR* d = opendir(from.c_str());
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name[0] == '.') continue;
    WriteFile(to + "/" + name, ReadFile(from + "/" + name));
  }
  closedir(d);
  return true;
}

bool InstallFirmware(const std::string& dataDir) {
  ZHostSystem::MakeDirectory(ZHostSystem::SystemPath("/etc/tarvo/config/").c_str());
  return CopyFiles(dataDir, ZHostSystem::SystemPath("/etc/tarvo/") + "2.1.0");
}

Child::Child(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  mPid = fork();
  if (mPid < 0) throw std::runtime_error("fork");
  // In the child, descriptor 1 becomes the pipe. execv does no PATH search, so argv[0] must be a
  // path. When it fails, _exit gives the shell's "not found" status without flushing stdio buffers
  // copied from the parent.
  if (mPid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent must drop its write end, or read would never report the end of output.
  close(fds[1]);
  mOut = fds[0];
}

Child::~Child() {
  if (mPid > 0) {
    Kill();
    Wait();
  }
  if (mOut >= 0) close(mOut);
}

// start is taken once by the caller, so a series of reads shares one limit: with ms 10000 and 3000
// gone, poll waits at most 7000. The unsigned subtraction stays right when the tick wraps around.
int Child::ReadSome(unsigned int start, int ms) {
  int left = ms - (int)(ZHostSystem::GetTick() - start);
  if (left <= 0) return -1;
  pollfd p{mOut, POLLIN, 0};
  if (poll(&p, 1, left) <= 0) return -1;
  char buf[512];
  ssize_t n = read(mOut, buf, sizeof buf);
  if (n <= 0) return n == 0 ? 0 : -1;
  mSeen.append(buf, (size_t)n);
  return (int)n;
}

bool Child::WaitForOutput(const std::string& text, int ms) {
  unsigned int start = ZHostSystem::GetTick();
  // Searches all output so far, so text that came earlier succeeds without a read, and text split
  // over two reads is still found.
  while (mSeen.find(text) == std::string::npos)
    if (ReadSome(start, ms) <= 0) return false;
  return true;
}

// The end comes when no process holds the pipe's write end any more. The child is not reaped by
// this; Wait() is still needed for its status.
bool Child::WaitForEnd(int ms) {
  unsigned int start = ZHostSystem::GetTick();
  for (;;) {
    int n = ReadSome(start, ms);
    if (n <= 0) return n == 0;
  }
}

void Child::Kill(int sig) {
  // Once reaped, mPid is -1, and kill(-1) would signal every process this user may signal.
  if (mPid > 0) kill(mPid, sig);
}

int Child::Wait() {
  if (mPid <= 0) return -1;
  int status = 0;
  while (waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
  }
  // Forgets the pid, which the system may now give to another process. A child ended by SIGKILL
  // returns 128 + 9 = 137.
  mPid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Child::Wait(int ms) {
  if (mPid <= 0) return -1;
  const unsigned int start = ZHostSystem::GetTick();
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs. The check comes before the clock, so even ms 0 looks
    // once; after a time-out mPid is kept and the wait can be repeated.
    const pid_t r = waitpid(mPid, &status, WNOHANG);
    if (r == mPid) {
      mPid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0 && errno != EINTR) return -1;
    if ((int)(ZHostSystem::GetTick() - start) >= ms) return -1;
    ZHostSystem::Delay(20);
  }
}

std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
  std::set<std::string> out;
  FILE* p = popen(("nm -D --defined-only " + library).c_str(), "r");
  if (!p) return out;
  char line[1024];
  static const std::set<std::string> markers = {"__bss_start", "_edata", "_end"};
  while (fgets(line, sizeof line, p)) {
    char address[64], kind[8], name[900];
    // A defined symbol has three fields: address, kind and name. Lines with fewer are passed over.
    if (sscanf(line, "%63s %7s %899s", address, kind, name) == 3 && !markers.count(name)) out.insert(name);
  }
  pclose(p);
  return out;
}

std::set<std::string> RelocatedSymbols(const std::string& library) {
  std::set<std::string> out;
  FILE* p = popen(("readelf -rW " + library).c_str(), "r");
  if (!p) return out;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    char offset[64], info[64], type[64], value[64], name[900];
    // Relocations without a symbol have only four fields and drop out; the type prefix rejects the
    // heading lines. Only x86-64 libraries therefore give names.
    if (sscanf(line, "%63s %63s %63s %63s %899s", offset, info, type, value, name) == 5 &&
        !strncmp(type, "R_X86_64_", 9))
      out.insert(name);
  }
  pclose(p);
  return out;
}

RunStateHolder::RunStateHolder() : mChild({BuildProgram("zserver-runstate")}) {
  // When this throws, mChild is already constructed, so its destructor still kills and reaps the
  // process.
  if (!mChild.WaitForOutput("ready")) throw std::runtime_error("zserver-runstate did not start");
}

}  // namespace tarvo_test
