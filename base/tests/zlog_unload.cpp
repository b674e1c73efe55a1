// A loadable library with its own copy of the logging code, for the test
// of unloading while the reload thread runs.
#include "TarvoExport.h"
#include "ZLogger.h"

extern "C" TARVO_EXPORT void zlog_unload_start() {
  static ZLogger log(zlsQ9R, -1, "", "unload", 0);
  log.Info("library loaded");
}
