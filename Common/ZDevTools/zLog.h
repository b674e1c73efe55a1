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

// A line tagged with this source file (its path under the source tree) and
// line.
#define ZLOG(level, ...) _zLog(__FILE__, __LINE__, (level), __VA_ARGS__)
