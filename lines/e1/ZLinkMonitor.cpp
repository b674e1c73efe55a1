/*
 * Polls the E1 links on a timer and reports counters that moved. The first poll clears the
 * counters on the devices, and later ones request them; each poll arms the next timer itself.
 * Reports come back separately through AnalyzeWithActive, which compares them with the values
 * stored in the link record, queues an event and writes a log line. The active-monitor pointer and
 * its mutex keep a report from using a monitor that is being destroyed.
 */
#include "ZLinkMonitor.h"

#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

#include "Q9RConfigReader.h"
#include "Q9RGlobals.h"
#include "TimerManager.h"
#include "ZDeviceList.h"
#include "ZE1Device.h"
#include "ZException.h"
#include "ZMonitor.h"

namespace {

const int kEvLinkStatus = 52;

// With no global Monitor the answer is false, so polling continues.
bool Stopping() { return Monitor && Monitor->IsStopping(); }

// Held while a counter report is analysed and while the monitor leaves.
std::mutex& ActiveMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::atomic<ZLinkMonitor*> ZLinkMonitor::sActive{nullptr};

ZLinkMonitor::ZLinkMonitor(ZSystemConfig* config) : mPeriod(5000), mIgnored{}, mTimer(0) {
  const int seconds = config ? config->GetIntDef("TempoChecagemContadoresLink", 5) : 5;
  // Thrown before the monitor is published or a timer started, so a refused configuration leaves
  // nothing to undo.
  if (seconds < 1)
    throw new ZException(-1, 11,
                         "Configuration TempoChecagemContadoresLink must be greater than zero. [zsystem.cfg]");
  mPeriod = seconds * 1000;
  for (int k = 0; k < kLinkCounterCount; ++k)
    mIgnored[k] = config && config->IsContained("ContadoresIgnorados", k);
  // Must come before the timer starts: Poll returns without rearming when the active monitor is
  // not this one.
  sActive.store(this);
  mTimer.store(TimerManager::instance()->startTimer(static_cast<unsigned>(mPeriod), this, FirstCountersCallback));
}

ZLinkMonitor::~ZLinkMonitor() {
  {
    // A dispatch thread may be analysing a report with this monitor.
    std::lock_guard<std::mutex> lock(ActiveMutex());
    ZLinkMonitor* self = this;
    // The exchange clears the pointer only if it still names this monitor, so a newer one stays
    // active. From here on, a poll that begins returns at its first check.
    sActive.compare_exchange_strong(self, nullptr);
  }
  // A callback running meanwhile may arm the next timer: cancel until the
  // pending identifier stays the same.
  for (;;) {
    // If timer 7 is read here and a running callback then stores 8, the second load differs and
    // the loop goes round to cancel 8.
    const unsigned long long id = mTimer.load();
    TimerManager::instance()->stopTimer(id);
    if (mTimer.load() == id) break;
  }
}

void ZLinkMonitor::FirstCountersCallback(void* monitor) { static_cast<ZLinkMonitor*>(monitor)->Poll(true); }

void ZLinkMonitor::PollingCountersCallback(void* monitor) { static_cast<ZLinkMonitor*>(monitor)->Poll(false); }

void ZLinkMonitor::Poll(bool first) {
  // Leaving here skips NextTimer, which ends the chain of polls.
  if (Stopping() || sActive.load() != this) return;
  if (ZDeviceList* list = Q9R::DeviceList.load()) {
    for (int i = 0; i < list->Count(); ++i) {
      ZE1Device* device = dynamic_cast<ZE1Device*>(list->Get(i));
      if (!device) continue;
      for (int n = 0; n < device->GetLinkCount() && n < kMaxLinks; ++n) {
        if (device->GetLink(n)->Signaling == zsigSIP) continue;
        if (first)
          device->ClearErrorCounters(n);
        else
          device->AskForErrorCounters(n, false);
      }
    }
  }
  NextTimer();
}

void ZLinkMonitor::NextTimer() {
  mTimer.store(TimerManager::instance()->startTimer(static_cast<unsigned>(mPeriod), this, PollingCountersCallback));
}

void ZLinkMonitor::AnalyzeWithActive(const int* counters, ZLink& link) {
  // Held through the whole analysis, which makes the destructor wait until the report is done.
  std::lock_guard<std::mutex> lock(ActiveMutex());
  if (ZLinkMonitor* monitor = sActive.load()) monitor->AnalyzeNewCounters(counters, link);
}

void ZLinkMonitor::AnalyzeNewCounters(const int* counters, ZLink& link) {
  if (Stopping() || link.Signaling == zsigSIP || !link.Owner) return;
  ZE1Device* device = link.Owner;
  device->CheckClockReference();
  bool changed = false;
  for (int k = 0; k < kLinkCounterCount; ++k)
    if (!mIgnored[k] && counters[k] != link.ErrorCounters[k]) changed = true;
  // Ignored counters cannot trigger the event by themselves, but once another counter has, the log
  // text below lists them too if they changed.
  if (!changed) return;
  Q9R_EVENT* event = device->MakeEvent(kEvLinkStatus, 0, 0);
  event->ObjectKind = zeokDevice;
  int object = link.Number;
  // On this device type the event goes to object 0 and the link number travels in ObjectInfo; on
  // others the link number is the object.
  if (device->GetDeviceType() == zdtPR) {
    event->ObjectInfo = link.Number;
    object = 0;
  }
  device->PutEvent(object, event);
  std::string text = "         - EV_LINK_STATUS(";
  bool firstChange = true;
  for (int k = 0; k < kLinkCounterCount; ++k) {
    if (counters[k] == link.ErrorCounters[k]) continue;
    char part[48];
    // Counter 3 going from 10 to 12 is written as "3:10-12".
    snprintf(part, sizeof part, "%s%d:%d-%d", firstChange ? "" : ", ", k, link.ErrorCounters[k], counters[k]);
    text += part;
    firstChange = false;
  }
  text += ")";
  if (Monitor) Monitor->AddToLinkLog(device->GetDeviceIndex(), link.Number, text.c_str());
}

ZLinkMonitor* CreateLinkMonitor(ZSystemConfig* config) { return new ZLinkMonitor(config); }

void DeleteLinkMonitor(ZLinkMonitor* monitor) { delete monitor; }
