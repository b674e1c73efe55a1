// State shared by the logging sources of one library copy.
#pragma once

#include <atomic>
#include <string>

#include "ZConfigReader.h"
#include "ZHostSystem.h"
#include "ZLogger.h"

// zlog.cfg reader: warnings go to the monitor log as "CFG_ERR: [%s] %s".
class ZLogConfigReader : public ZConfigReader {
 public:
  void LoadSection(const char* path, const char* section) override;

 protected:
  void ThrowWarning(const char* text) override;

 private:
  std::string mSection;
};

namespace zlog_internal {

struct GlobalLogManagerRec {
  std::atomic<bool> Started{false};
  std::atomic<bool> StopRequested{false};
  std::atomic<bool> Ended{false};
  std::atomic<void*> StartEvent{nullptr};
  // The reload thread's joinable handle and the process that started it.
  std::atomic<void*> Thread{nullptr};
  std::atomic<int> ThreadPid{0};
  std::atomic<ZLogManager*> Manager{nullptr};  // set while it is being built too
  std::atomic<bool> Ready{false};              // the manager is complete
  std::atomic<ZLogger*> SelfLogger{nullptr};
  std::atomic<ZLogWriter*> ErrorWriter{nullptr};
  std::atomic<ZLogFilter*> Filter{nullptr};
};

extern GlobalLogManagerRec GlobalLogManager;
// Neither monitor-log path could be opened: internal lines are dropped.
extern std::atomic<bool> InternalLogError;

// A report of ZLogWriter::Open: written once the thread holds no writer
// lock (right away when it holds none), so opening never takes the monitor
// log's lock under another writer's lock.
void ReportOpen(int level, const std::string& text);
// Builders alive on this thread; the last one to end writes the reports.
void EnterBuilder();
void LeaveBuilder();

// The header letter of a level.
char LevelLetter(int level);

}  // namespace zlog_internal
