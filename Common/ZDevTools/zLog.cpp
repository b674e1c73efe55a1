// Log functions of a plug-in library (see zLog.h).
#include "zLog.h"

#include <stdarg.h>

namespace {

// Chosen once during the library's configuration, before its threads run.
ZLogger* GlobalLog;

void NoLogger(const char* format) {
  ZLogger::InternalLog(zllWarning, "Mensagem n\343o pode ser logada. [GlobalLog==NULL Msg=%s]",
                       format);
}

}  // namespace

void SetGlobalLog(ZLogger* logger) { GlobalLog = logger; }

bool zLogActive(int level) { return !GlobalLog || GlobalLog->IsActive(level); }

void _zLog(const char* file, int line, int level, const char* format, ...) {
  if (!GlobalLog) {
    NoLogger(format);
    return;
  }
  ZLogBuilder b(GlobalLog->GetWriter(), GlobalLog);
  b.LogHeader(level);
  b.Log("%s:%d ", file, line);
  va_list ap;
  va_start(ap, format);
  b.vLog(format, ap);
  va_end(ap);
}

void zMonit(const char* format, ...) {
  if (!GlobalLog) {
    NoLogger(format);
    return;
  }
  va_list ap;
  va_start(ap, format);
  GlobalLog->vLog(zllTrace, format, ap);
  va_end(ap);
}
