/*
 * Carries out watchdog commands by calling function pointers taken from an optional library.
 * APICommand decodes a command and passes it to StartWatch, StopWatch or PingWatch, which check
 * the position before calling the library; the count command instead queues an event on device0.
 * The flags in mRunning link the calls: a position can be stopped or pinged only after a
 * successful start.
 */
#include "ZWDHandler.h"

#include <stdlib.h>

#include "ZBaseException.h"
#include "ZDevice.h"
#include "ZDynamicLibrary.h"
#include "ZHostSystem.h"
#include "ZParams.h"
#include "q9rcodes.h"

ZWDHandler::ZWDHandler(ZWDLib* lib) : mMutex(ZHostSystem::CreateLocalMutex()), mCount(0) {
  if (lib && lib->zwdDevCount) {
    mConfigure = reinterpret_cast<Configure>(lib->zwdConfigure);
    mStart = reinterpret_cast<OneArg>(lib->zwdStartWatch);
    mStop = reinterpret_cast<OneArg>(lib->zwdStopWatch);
    mPing = reinterpret_cast<OneArg>(lib->zwdPingWatch);
    // One missing entry point leaves mCount at 0, and that makes start, stop and ping answer
    // zsNotAvailable before they use a pointer.
    if (mConfigure && mStart && mStop && mPing) {
      const int n = reinterpret_cast<NoArg>(lib->zwdDevCount)();
      mCount = n > 0 ? n : 0;
    }
  }
  mRunning.reset(new bool[mCount > 0 ? mCount : 1]());
}

ZWDHandler::~ZWDHandler() {
  // Positions that are not running return zsInvalidState here without a library call.
  for (int i = 0; i < mCount; ++i) StopWatch(i);
  ZHostSystem::DeleteLocalMutex(mMutex);
}

int ZWDHandler::APICommand(int position, Q9R_COMMAND* command, ZDevice* device0) {
  if (!command) return zsInvalidParams;
  switch (command->Cmd) {
    case CM_START_WATCHDOG: {
      if (!command->Params) return zsInvalidParams;
      int timeout;
      try {
        ZWatchDogStartParams p(static_cast<const char*>(command->Params));
        const char* v = p.GetValue(0);
        if (!v || !v[0]) return zsInvalidParams;
        char* end = nullptr;
        long t = strtol(v, &end, 10);
        // Trailing text such as "5x" fails here, while 256 passes and is refused by StartWatch,
        // whose range is 0 to 255.
        if (*end != 0 || t < -1 || t > 100000) return zsInvalidParams;
        timeout = static_cast<int>(t);
      } catch (ZBaseException* e) {
        delete e;
        return zsInvalidParams;
      }
      return StartWatch(position, timeout);
    }
    case CM_STOP_WATCHDOG:
      return StopWatch(position);
    case CM_NOTIFY_WATCHDOG:
      return PingWatch(position);
    case CM_WATCHDOG_COUNT: {
      if (!device0) return zsFail;
      Q9R_EVENT* e = device0->MakeEvent(EV_WATCHDOG_COUNT, mCount, 0);
      e->ObjectKind = zeokApi;
      e->ObjectInfo = command->Object;
      device0->PutEvent(-1, e);
      return zsSuccess;
    }
    default:
      return zsFail;
  }
}

int ZWDHandler::StartWatch(int position, int timeout) {
  if (mCount == 0) return zsNotAvailable;
  if (timeout < 0 || timeout > 255) return zsInvalidParams;
  if (position < 0 || position >= mCount) return zsFail;
  int r = mConfigure(position, timeout, 255);
  if (r == 0) r = mStart(position);
  if (r == 0) mRunning[position] = true;
  return r;
}

int ZWDHandler::StopWatch(int position) {
  if (mCount == 0) return zsNotAvailable;
  if (position < 0 || position >= mCount) return zsFail;
  if (!mRunning[position]) return zsInvalidState;
  int r = mStop(position);
  // After a failed stop the flag stays set, so the stop can be tried again.
  if (r == 0) mRunning[position] = false;
  return r;
}

int ZWDHandler::PingWatch(int position) {
  if (mCount == 0) return zsNotAvailable;
  if (position < 0 || position >= mCount) return zsFail;
  if (!mRunning[position]) return zsInvalidState;
  return mPing(position);
}
