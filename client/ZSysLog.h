// The system-log writer of the transport: RFC 3164 lines sent to the
// datagram socket at the fixed path "/dev/log" (below the installation
// root when one is set). One writer per process; never used from a signal
// handler.
#pragma once

#include <syslog.h>

#include "TarvoExport.h"

class ZSysLog {
 public:
  // Identity, with the process id in the tag or not, and the facility
  // (LOG_LOCAL5, ...).
  static void Open(const char* ident, bool withPid, int facility);
  static void Close();
  // Every later line's message also goes to echo (null: no more): a
  // program run from a terminal says there what it logs.
  static void SetEcho(void (*echo)(const char* message));
  // One line at priority (LOG_NOTICE, ...); dropped when no system log
  // listens. The text is the system's ISO 8859-1 (or already UTF-8) and
  // reaches the log as UTF-8.
  static void Write(int priority, const char* format, ...) TARVO_PRINTF(2, 3);
};
