// Log functions of the library: one process-wide logger chosen once, lines
// tagged with the caller's source file and line, and untagged trace lines.
#pragma once

#include "TarvoExport.h"
#include "ZLogger.h"

void SetGlobalLog(ZLogger* logger);
void _zLog(const char* file, int line, int level, const char* format, ...) TARVO_PRINTF(4, 5);
void zMonit(const char* format, ...) TARVO_PRINTF(1, 2);
