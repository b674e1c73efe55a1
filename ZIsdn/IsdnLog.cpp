// The stack's loggers ("ISDN", "LAPD", "Q931", all in the log file "isdn"),
// the library's logger for _zLog and zMonit, and the timer service binding.
#include "IsdnCore.h"
#include "TimerManager.h"
#include "ZLogger.h"
#include "zLog.h"

namespace {

ZLogger* gLoggers[3];
std::atomic<bool> gSilenced{false};

// Gives null for a channel outside 0..2, a logger not yet created, a silenced stack or an inactive
// level, so callers need a single null test.
ZLogger* Active(int channel, int level) {
  ZLogger* l = (channel >= 0 && channel < 3 && !gSilenced) ? gLoggers[channel] : nullptr;
  return l && l->IsActive(level) ? l : nullptr;
}

void vLine(int channel, int level, const char* prefix, int a, int b, const char* format,
           va_list args) {
  ZLogger* l = Active(channel, level);
  if (!l) return;
  ZLogBuilder builder(l->GetWriter(), l);
  builder.LogHeader(level);
  // Both numbers are passed whatever the prefix; "|N%d| " simply leaves the second one unread.
  if (prefix) builder.Log(prefix, a, b);
  else builder.Log("| ");
  builder.vLog(format, args);
}

}  // namespace

void IsdnLog_init() {
  // The first slot stands for all three: once it is filled, a repeated call changes nothing.
  if (gLoggers[0]) return;
  gLoggers[ilcIsdn] = new ZLogger(zlsISDN, -1, "ISDN", "isdn", 16);
  gLoggers[ilcLapd] = new ZLogger(zlsISDN, zliLapd, "LAPD", "isdn", 16);
  gLoggers[ilcQ931] = new ZLogger(zlsISDN, zliQ931, "Q931", "isdn", 16);
  SetGlobalLog(gLoggers[ilcIsdn]);
}

// Only the flag is set, so a thread already past the test in Active still holds a valid logger.
// The logger handed to SetGlobalLog does not pass through this flag.
void IsdnLog_detach() { gSilenced = true; }

bool IsdnLog_active(int channel, int level) { return Active(channel, level) != nullptr; }

void IsdnLog_log(int channel, int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vLine(channel, level, nullptr, 0, 0, format, ap);
  va_end(ap);
}

void IsdnLog_logNai(int channel, int level, int nai, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vLine(channel, level, "|N%d| ", nai, 0, format, ap);
  va_end(ap);
}

void IsdnLog_logNaiCall(int channel, int level, int nai, int call, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vLine(channel, level, "|N%d K%d| ", nai, call, format, ap);
  va_end(ap);
}

bool IsdnTimer_start() { return TimerManager::instance()->start() != 0; }
bool IsdnTimer_stop() { return TimerManager::instance()->stop() != 0; }
uint64_t IsdnTimer_startTimer(unsigned ms, void* context, IsdnTimerCallback callback) {
  // The context goes to the callback on expiry, or back to the caller through IsdnTimer_stopTimer.
  return TimerManager::instance()->startTimer(ms, context, callback);
}
void* IsdnTimer_stopTimer(uint64_t id) { return TimerManager::instance()->stopTimer(id); }
