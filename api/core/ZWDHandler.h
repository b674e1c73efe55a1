// The watchdog commands over the optional watchdog library.
#pragma once

#include <memory>

#include "q9r.h"

class ZWDLib;
class ZDevice;

class ZWDHandler {
 public:
  // lib may be null (no watchdog library): every command then answers 12.
  // device0 receives the EV_WATCHDOG_COUNT event (may be given later).
  explicit ZWDHandler(ZWDLib* lib);
  ~ZWDHandler();
  ZWDHandler(const ZWDHandler&) = delete;
  ZWDHandler& operator=(const ZWDHandler&) = delete;

  int APICommand(int position, Q9R_COMMAND* command, ZDevice* device0);
  int StartWatch(int position, int timeout);
  int StopWatch(int position);
  int PingWatch(int position);
  int GetPositionCount() const { return mCount; }

 private:
  typedef int (*NoArg)();
  typedef int (*OneArg)(int);
  typedef int (*Configure)(int, int, int);

  void* mMutex;
  std::unique_ptr<bool[]> mRunning;
  int mCount;
  Configure mConfigure = nullptr;
  OneArg mStart = nullptr;
  OneArg mStop = nullptr;
  OneArg mPing = nullptr;
};
