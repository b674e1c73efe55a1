/*
 * Prepares the process for the gateway fuzz targets: UseNullLogger links the log file name to
 * /dev/null before the logger is built, and IsolateFile bind-mounts a scratch file over a given
 * path or aborts.
 */
#include "FuzzSupport.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "ZLogger.h"
#include "zLog.h"

void UseNullLogger() {
  std::string dir;
  ZLogger::GetLogDirectory(dir);
  std::string path = dir + "fuzz-null.log";
  unlink(path.c_str());
  symlink("/dev/null", path.c_str());  // without it the lines are written
  static ZLogger* logger = new ZLogger(zlsSIP, -1, "ZGW", "fuzz-null", 16 | 8);  // undated file
  SetGlobalLog(logger);
}

void IsolateFile(const char* file, const char* text) {
  const char* root = getenv("TARVO_ROOT");
  std::string path = std::string(root ? root : "") + "/tmp/fuzz-isolate-XXXXXX";
  int fd = root ? mkstemp(&path[0]) : -1;
  // Without TARVO_ROOT fd is -1, and the short circuit goes straight to the abort without writing
  // or mounting.
  if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text) ||
      mount(path.c_str(), file, nullptr, MS_BIND, nullptr) != 0) {
    fprintf(stderr, "the fuzz target runs under tarvo-isolate (cannot cover %s)\n", file);
    abort();
  }
  close(fd);
}
