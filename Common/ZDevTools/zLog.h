// Log functions of a plug-in library: one process-wide logger chosen once,
// lines tagged with the caller's source file and line, and untagged trace
// lines. Each library compiles zLog.cpp into itself and so has its own
// logger.
#pragma once

#include "TarvoExport.h"
#include "ZLogger.h"

void SetGlobalLog(ZLogger* logger);
void _zLog(const char* file, int line, int level, const char* format, ...) TARVO_PRINTF(4, 5);
void zMonit(const char* format, ...) TARVO_PRINTF(1, 2);
// Whether a line of this level is written (arguments costly to build are
// built only then).
bool zLogActive(int level);

// __FILE__ as the path under the source tree: the build maps the tree's
// absolute path away; a path relative to a build directory inside the tree
// loses its "../" steps here.
inline const char* zLogSourcePath(const char* file) {
  while (file[0] == '.' && file[1] == '.' && file[2] == '/') file += 3;
  return file;
}

// A line tagged with this source file and line.
#define ZLOG(level, ...) _zLog(zLogSourcePath(__FILE__), __LINE__, (level), __VA_ARGS__)
