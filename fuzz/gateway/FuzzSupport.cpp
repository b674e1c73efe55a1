#include "FuzzSupport.h"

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
