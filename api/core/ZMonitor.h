// The API-wide hub: application delivery, warnings, fatal error reports,
// the stopping flag, the monitor callbacks and the protocol monitors.
#pragma once

#include <stdarg.h>

#include <atomic>
#include <string>

#include "TarvoExport.h"
#include "ZAppMonitors.h"
#include "ZBoardMonitors.h"
#include "ZLogger.h"
#include "q9r.h"

class ZBaseException;
class ZException;
class ZDevice;
class TimerManager;
class ZSystemConfig;

// Event dispatcher of the polling interface kinds: one thread that runs the
// dispatch passes of every polling and device-polling interface when
// pulsed (ZInterfaceThreads.cpp).
class ZEventDispatcher {
 public:
  // The wake event lives as long as the dispatcher, so a pulse never meets
  // a closed event.
  ZEventDispatcher();
  virtual ~ZEventDispatcher();
  ZEventDispatcher(const ZEventDispatcher&) = delete;
  ZEventDispatcher& operator=(const ZEventDispatcher&) = delete;

  static void* StartDispatcher(void* dispatcher);
  void DispatchThread();
  // True when every device of the list operates, or the list is empty.
  bool CheckReady();
  void Pulse();
  bool HasEnded() const { return mEnded.load(); }
  // Called before the dispatcher thread is started.
  void MarkStarting() { mEnded.store(false); }

 private:
  std::atomic<void*> mWakeEvent{nullptr};
  std::atomic<bool> mAllReady{false};
  std::atomic<bool> mEnded{true};
};

typedef int (*ZEventCallback)(int object, Q9R_EVENT* event);
typedef void (*ZEventMonitorCallback)(unsigned char* message, int device);
typedef void (*ZCommandMonitorCallback)(unsigned char* message, int device);
typedef void (*ZR2MonitorCallback)(unsigned char* buffer, int device);

class ZMonitor {
 public:
  ZMonitor();
  virtual ~ZMonitor();
  ZMonitor(const ZMonitor&) = delete;
  ZMonitor& operator=(const ZMonitor&) = delete;

  // Hands one event to the application's callback, one at a time.
  void ExternEventHandler(int object, Q9R_EVENT* event);

  void Warning(const char* format, ...) TARVO_PRINTF(2, 3);
  void Warning(int device, int dsp, const char* format, ...) TARVO_PRINTF(4, 5);
  void vWarning(const char* format, va_list args);
  void AddToLinkLog(int device, const char* text);
  void AddToLinkLog(int device, int link, const char* text);
  void AddToEchoLog(ZDevice* device, const char* format, ...) TARVO_PRINTF(3, 4);

  // Fatal error report (EV_INTERNAL_FAIL); deletes the exception.
  void Error(ZException* e);
  void Error(ZBaseException* e);

  // "Initializing debug log" line.
  void Initialize(ZSystemConfig* config);
  // Applies the logging configuration: R2 monitor level of the boards and
  // the firmware debug state (global parameter 0).
  void UpdateLogConfig();
  ZSystemConfig* GetSysCfg();
  void SetDebugFirmware(int) {}
  // Writes the system summary log; raises ZException code 6 when the file
  // cannot be created.
  void SaveSystemInfo();
  // Backs up the configuration files of an extension into the day's log
  // folder (owner-only folders and files: board files hold SIM PINs).
  void CopyConfig(const char* extension);
  // The log folder of the day: the log directory and "yyyy.mm.dd/".
  static std::string DayLogDirectory();
  bool IsR2MonitorEnabled() const { return mR2Enabled.load(); }

  bool IsStopping() const { return mStopping.load(); }
  void SetStopping() { mStopping.store(true); }
  // Ends log-configuration callbacks to this monitor; one in progress is
  // waited for.
  void StopLogConfigCallback();
  // Set once the start has built and started every device: before it, a
  // reload of the log configuration leaves the devices alone.
  void SetDevicesReady() { mDevicesReady.store(true); }

  void SetEventCallback(ZEventCallback callback) { mEventCallback.store(callback); }
  ZEventCallback GetEventCallback() const { return mEventCallback.load(); }
  void SetMonitorCallbacks(ZEventMonitorCallback events, ZCommandMonitorCallback commands,
                           ZR2MonitorCallback r2) {
    mEventMonitorCb.store(events);
    mCommandMonitorCb.store(commands);
    mR2MonitorCb.store(r2);
  }
  ZEventMonitorCallback GetEventMonitorCallback() const { return mEventMonitorCb.load(); }
  ZCommandMonitorCallback GetCommandMonitorCallback() const { return mCommandMonitorCb.load(); }
  ZR2MonitorCallback GetR2MonitorCallback() const { return mR2MonitorCb.load(); }

  const char* GetVersionText() const { return mVersionText; }
  const char* GetVersionedDirectory() const { return mVersionedDir; }
  const char* GetConfigDirectory() const { return mConfigDir; }
  ZEventDispatcher& GetEventDispatcher() { return mDispatcher; }
  ZAppCmdMonitor* GetCmdMonitor() { return mCmdMonitor; }
  ZAppEvtMonitor* GetEvtMonitor() { return mEvtMonitor; }
  ZClockMonitor* GetClockMonitor() { return mClockMonitor; }
  ZR2Monitor* GetR2Monitor() { return mR2Monitor; }
  ZLogger* GetLogger() { return mLogger; }
  int SoundCardWord = 0;

 private:
  char mVersionText[1026];
  char mVersionedDir[255];
  char mConfigDir[255];
  std::atomic<bool> mStopping;
  std::atomic<bool> mDevicesReady{false};
  ZEventDispatcher mDispatcher;
  TimerManager* mTimers;
  std::atomic<ZEventMonitorCallback> mEventMonitorCb;
  std::atomic<ZCommandMonitorCallback> mCommandMonitorCb;
  std::atomic<ZR2MonitorCallback> mR2MonitorCb;
  std::atomic<ZEventCallback> mEventCallback;
  ZAppCmdMonitor* mCmdMonitor;
  ZAppEvtMonitor* mEvtMonitor;
  ZClockMonitor* mClockMonitor;
  ZLogger* mLogger;
  ZR2Monitor* mR2Monitor;
  void* mMutex;
  std::atomic<bool> mR2Enabled{false};
};

// Registered with the logging framework: applies every reload.
void FilterConfigCallback();

// The library's hub; null before the API starts and after it stops.
extern ZMonitor* Monitor;
