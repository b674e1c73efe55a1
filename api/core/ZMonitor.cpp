#include "ZMonitor.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "TimerManager.h"
#include "ZDevice.h"
#include "ZException.h"
#include "ZHostSystem.h"

ZMonitor* Monitor = nullptr;

namespace {
const int kMajor = 2, kMinor = 1, kBuild = 0;
const char kRevision[] = "(rev: 11331)";
}  // namespace

ZMonitor::ZMonitor()
    : mStopping(false),
      mTimers(nullptr),
      mEventMonitorCb(nullptr),
      mCommandMonitorCb(nullptr),
      mR2MonitorCb(nullptr),
      mEventCallback(nullptr) {
  snprintf(mVersionText, sizeof mVersionText, "Q9R API %d.%d.%d - %s", kMajor, kMinor, kBuild, kRevision);
  mMutex = ZHostSystem::CreateLocalMutex();
  const char* work = ZHostSystem::GetWorkDirectory();
  snprintf(mVersionedDir, sizeof mVersionedDir, "%s/%d.%d.%d/", work, kMajor, kMinor, kBuild);
  snprintf(mConfigDir, sizeof mConfigDir, "%sconfig/", work);
  mCmdMonitor = new ZAppCmdMonitor();
  mEvtMonitor = new ZAppEvtMonitor();
  mClockMonitor = new ZClockMonitor();
  mR2Monitor = new ZR2Monitor();
  mLogger = new ZLogger(zlsQ9R, -1, "Q9R", "q9r", 8);
  mTimers = TimerManager::instance();
  if (mTimers) mTimers->start();
}

ZMonitor::~ZMonitor() {
  ZHostSystem::DeleteLocalMutex(mMutex);
  delete mCmdMonitor;
  delete mEvtMonitor;
  delete mClockMonitor;
  delete mLogger;
  delete mR2Monitor;
  if (mTimers) mTimers->stop();
}

void ZMonitor::ExternEventHandler(int object, Q9R_EVENT* event) {
  mEvtMonitor->LogEvent(object, event);
  ZHostSystem::EnterLocalMutex(mMutex);
  ZEventCallback callback = mEventCallback.load();
  if (callback) {
    try {
      callback(object, event);
    } catch (...) {
      mLogger->Warning("%s", "Error calling ExternEventHandlerPointer");
    }
  }
  ZHostSystem::LeaveLocalMutex(mMutex);
}

void ZMonitor::vWarning(const char* format, va_list args) { mLogger->vLog(zllWarning, format, args); }

void ZMonitor::Warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vWarning(format, args);
  va_end(args);
}

void ZMonitor::Warning(int device, int dsp, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  mLogger->LogDsp(zllWarning, device, dsp, "%s", text);
}

void ZMonitor::AddToLinkLog(int device, const char* text) {
  mClockMonitor->GetLinkLogger()->LogDev(zllInfo, device, "%s", text);
}

void ZMonitor::AddToLinkLog(int device, int link, const char* text) {
  mClockMonitor->GetLinkLogger()->LogLink(zllInfo, device, link, "%s", text);
}

void ZMonitor::AddToEchoLog(ZDevice* device, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  mLogger->LogDev(zllWarning, device ? device->GetDeviceIndex() : -1, "%s", text);
}

void ZMonitor::Error(ZException* e) {
  if (!e) return;
  const char* text = e->GetMessage() ? e->GetMessage() : "";
  const size_t len = strlen(text);
  const size_t size = sizeof(Q9R_EVENT) + len + 1;
  char* block = new char[size];
  memset(block, 0, size);
  Q9R_EVENT* event = reinterpret_cast<Q9R_EVENT*>(block);
  event->Code = 50;  // EV_INTERNAL_FAIL
  event->AddInfo = e->GetCode();
  event->DeviceId = e->GetDevice();
  event->ObjectInfo = 0;
  event->Params = block + sizeof(Q9R_EVENT);
  memcpy(event->Params, text, len);
  event->ParamSize = static_cast<int32_t>(len + 1);
  event->ObjectKind = zeokInternal;
  if (e->GetDevice() < 0)
    mLogger->Error("FATAL ERROR! code=%d - %s", e->GetCode(), text);
  else
    mLogger->Error("FATAL ERROR! dev=%d intf=%d code=%d - %s", e->GetDevice(), e->GetInterface(), e->GetCode(),
                   text);
  if (mEventCallback.load()) ExternEventHandler(-1, event);
  delete e;
  delete[] block;
}

void ZMonitor::Error(ZBaseException* e) {
  if (!e) return;
  if (ZException* z = dynamic_cast<ZException*>(e)) {
    Error(z);
    return;
  }
  ZException* wrapped = new ZException(-1, -1, e->GetMessage() ? e->GetMessage() : "");
  delete e;
  Error(wrapped);
}
