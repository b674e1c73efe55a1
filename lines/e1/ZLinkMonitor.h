// Watches the error counters of every E1 link: every
// TempoChecagemContadoresLink seconds it asks each E1 device for the
// counters of its links and raises EV_LINK_STATUS for a link whose
// counters changed in a counter that ContadoresIgnorados does not list.
#pragma once

#include <atomic>

#include "ZLink.h"

class ZSystemConfig;

class ZLinkMonitor {
 public:
  // Reads the period and the ignored counters from the system
  // configuration and starts the first timer; a period below one second
  // raises ZException code 11.
  explicit ZLinkMonitor(ZSystemConfig* config);
  ~ZLinkMonitor();
  ZLinkMonitor(const ZLinkMonitor&) = delete;
  ZLinkMonitor& operator=(const ZLinkMonitor&) = delete;

  // The monitor of the running API; null when none.
  static ZLinkMonitor* Active() { return sActive.load(); }

  static void FirstCountersCallback(void* monitor);
  static void PollingCountersCallback(void* monitor);
  void NextTimer();
  // A link's new counters, before they are stored in its record.
  void AnalyzeNewCounters(const int* counters, ZLink& link);
  // AnalyzeNewCounters of the running monitor, when there is one; the
  // monitor is not destroyed meanwhile.
  static void AnalyzeWithActive(const int* counters, ZLink& link);

  int GetPeriod() const { return mPeriod; }
  bool IsIgnored(int counter) const {
    return counter >= 0 && counter < kLinkCounterCount && mIgnored[counter];
  }

 private:
  // first: clear the counters (first poll) rather than read them.
  void Poll(bool first);

  int mPeriod;
  bool mIgnored[kLinkCounterCount];
  std::atomic<unsigned long long> mTimer;
  static std::atomic<ZLinkMonitor*> sActive;
};

// The device list's hooks: the monitor it creates at the end of discovery
// and deletes before its devices.
ZLinkMonitor* CreateLinkMonitor(ZSystemConfig* config);
void DeleteLinkMonitor(ZLinkMonitor* monitor);
