// Helpers shared by the test programs. Every test runs under tarvo-isolate,
// so TARVO_ROOT names a private installation root.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "ZSystemTime.h"

namespace tarvo_test {

// The private root of this test.
const std::string& Root();
// Root() + path (path starts with '/').
std::string RootPath(const std::string& path);
// A program of the build ("bin" directory).
std::string BuildProgram(const std::string& name);
// A file of the source tree.
std::string SourcePath(const std::string& relative);
// The build's data directory (firmware images and descriptors) and its
// plug-in directory. Every path of the build comes from the environment
// the tests run in, so the objects do not depend on where the tree is.
std::string BuildDataDir();
std::string PluginDir();
// ZHostSystem's calls of the same names, for headers that keep the facade
// out (a change to it then recompiles only the sources that use it).
std::string SystemPath(const char* fixedPath);
int MakeDirectory(const char* path);
void* CreateLocalMutex();
void DeleteLocalMutex(void* mutex);
unsigned int GetTick();
void GetTime(ZSystemTime* out);
void Delay(unsigned int ms);
void SetTestTickHook(unsigned int (*hook)(unsigned int realTick));
void SetTestTimeHook(void (*hook)(ZSystemTime* out));
// Today's folder of the dated log writers ("2024.05.31/"), by the facade's
// clock (test time hooks included).
std::string LogDayFolder();

// Writes (creating directories) or reads a whole file.
void WriteFile(const std::string& path, const std::string& content);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// Copies the files of directory from into to (created as needed); false
// when from cannot be read.
bool CopyFiles(const std::string& from, const std::string& to);
// The built firmware images and descriptors (dataDir, the build's data
// directory) as the versioned data directory of the root.
bool InstallFirmware(const std::string& dataDir);

// Times threads have blocked so far (their voluntary context switches,
// each followed by a wake-up): thread tid of process pid (0: this
// process), or with tid 0 all its threads together.
unsigned long long WakeUps(pid_t pid = 0, pid_t tid = 0);
// The calling thread's id (for WakeUps).
pid_t ThreadId();

// The names a shared library exports ("nm -D --defined-only"), without the
// linker's section-end markers.
std::set<std::string> DefinedDynamicSymbols(const std::string& library);
// The symbol names of a shared library's relocations ("readelf -rW").
std::set<std::string> RelocatedSymbols(const std::string& library);

// A child process started with arguments; killed (SIGKILL) and reaped by
// the destructor unless waited for.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return mPid; }
  // Reads the child's standard output until text appears (false at end of
  // output or after ms milliseconds).
  bool WaitForOutput(const std::string& text, int ms = 10000);
  // Reads the child's standard output to its end (false after ms).
  bool WaitForEnd(int ms = 10000);
  // The standard output read so far.
  const std::string& Output() const { return mSeen; }
  void Kill(int sig = 9);
  // Waits for the child's end; its exit status, or 128 + signal.
  int Wait();
  // The same, at most ms milliseconds; -1 when the child still runs then.
  int Wait(int ms);

 private:
  // One read of the output within ms of start: the bytes read, 0 at its
  // end, -1 on time-out or failure.
  int ReadSome(unsigned int start, int ms);

  pid_t mPid = -1;
  int mOut = -1;
  std::string mSeen;
};

// Holds the server daemon's run state while alive (zserver-runstate).
class RunStateHolder {
 public:
  RunStateHolder();
  void Stop() { mChild.Kill(); mChild.Wait(); }

 private:
  Child mChild;
};

}  // namespace tarvo_test
