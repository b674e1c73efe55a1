/*
 * Builds the API's central object, which hands events to the application, logs warnings and fatal
 * errors, backs up configuration files and writes the system summary. A fatal error travels from
 * Error to ExternEventHandler as an event block, and the application's callback runs under mMutex.
 * A reload of the log configuration enters through FilterConfigCallback, finds its monitor in
 * LogConfigTarget and ends in UpdateLogConfig, which reaches the boards only after SetDevicesReady
 * and does nothing once SetStopping was called. The destructor cuts that path first, before the
 * loggers are deleted.
 */
#include "ZMonitor.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <string>

#include "TimerManager.h"
#include "ZDevice.h"
#include "ZException.h"
#include "Q9RConfigReader.h"
#include "Q9RGlobals.h"
#include "ZDeviceList.h"
#include "ZH100.h"
#include "ZHostSystem.h"

ZMonitor* Monitor = nullptr;

namespace {
const int kMajor = 2, kMinor = 1, kBuild = 0;
const char kRevision[] = "(rev: 11331)";
// The monitor the log-configuration callback serves.
std::atomic<ZMonitor*> LogConfigTarget{nullptr};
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
  // Must exist before the CopyConfig calls below, since CopyConfig reports its failures through
  // Warning, which writes to mLogger.
  mLogger = new ZLogger(zlsQ9R, -1, "Q9R", "q9r", 8);
  CopyConfig("cfg");
  CopyConfig("zsw");
  mTimers = TimerManager::instance();
  // A new run of the timer service when an earlier stop ended one.
  if (mTimers) mTimers->restart();
  // The target is stored before the callback is registered, so a reload that comes in at once
  // already finds this monitor.
  LogConfigTarget.store(this);
  ZLogger::SetFilterConfigCallback(FilterConfigCallback);
}

ZMonitor::~ZMonitor() {
  StopLogConfigCallback();
  ZHostSystem::DeleteLocalMutex(mMutex);
  delete mCmdMonitor;
  delete mEvtMonitor;
  delete mClockMonitor;
  delete mLogger;
  delete mR2Monitor;
  if (mTimers) mTimers->stop();
}

// The event monitor logs the event before the lock is taken. The callback is read under the mutex,
// but SetEventCallback does not take it, so a replaced callback may still be running when the
// setter returns. The callback's return value is ignored, and an exception it throws is turned
// into a warning here, so that the mutex is still released.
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

// The text is formatted first and then logged through "%s", so percent signs in the result are not
// read as format codes again. Text beyond 1023 characters is cut.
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

// Takes ownership of the exception. Without a callback the error is only logged and does not reach
// the event monitor either, because that call sits in ExternEventHandler.
void ZMonitor::Error(ZException* e) {
  if (!e) return;
  const char* text = e->GetMessage() ? e->GetMessage() : "";
  const size_t len = strlen(text);
  const size_t size = sizeof(Q9R_EVENT) + len + 1;
  // One allocation holds the event with its text right behind it, and Params points at that text.
  // The zero fill supplies the terminator, which ParamSize counts: "abc" gives a ParamSize of 4.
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
  // Only now can the exception go, as text may point into it. The block is freed as well, so a
  // callback that needs the event or its text later must copy them before it returns.
  delete e;
  delete[] block;
}

// Sends a ZException on to the overload above. Any other kind is first wrapped in one with -1 as
// its numbers; the original is deleted here, the wrapper by that overload.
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

// ---------------------------------------------------------------- configuration and summary

namespace {

// Indexed by device type, 0 to 16. The type lists given to TypeIn in this file use the same
// numbers, so {1, 5, 9, 10} means ZFXO, ZFXVoIP, ZFXS and ZFXSHvx.
const char* const kLogTypeNames[] = {"ZnE1",   "ZFXO",    "ZConf",   "ZPR",     "ZE1GW",   "ZFXVoIP",
                                     "ZE1IP",  "ZnE1Hvx", "ZGWIP",   "ZFXS",    "ZFXSHvx", "ZGSM",
                                     "ZGSMHvx", "RESERVED", "ZGSMUSB", "ZGSMUSBHvx", "ZE1FXSHvx"};
const char* const kEchoTexts[] = {"no canceller",           "32 cancellers of 64ms",  "64 cancellers of 64ms",
                                  "32 cancellers of 128ms", "64 cancellers of 128ms", "ECHO CANCELLER FAILURE"};
// Indexed by the H.100 role. SaveSystemInfo uses entry 4 for a board that is not a member of the
// bus.
const char* const kCtBusFunctions[] = {"Slave", "Master", "Sec. master", "Diagnostic", "Not connected"};

bool TypeIn(int type, std::initializer_list<int> types) {
  for (int t : types)
    if (t == type) return true;
  return false;
}

// A folder only its owner can enter; an existing one is accepted.
bool MakePrivateDirectory(const std::string& path) {
  // Creates the last path component only, so the parent must exist. An existing folder has to
  // count as success, because the constructor's two CopyConfig calls use the same folders.
  if (mkdir(path.c_str(), 0700) == 0) return true;
  return errno == EEXIST;
}

// Copies one file line by line into a new owner-only file.
void CopyFile(const std::string& from, const std::string& to) {
  FILE* in = fopen(from.c_str(), "r");
  if (!in) throw new ZBaseException("%s", "Error opening source file");
  // O_NOFOLLOW makes the open fail when the destination name is a symbolic link.
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  FILE* out = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!out) {
    // The descriptor is closed by hand only when fdopen failed; otherwise it belongs to the
    // stream, and fclose closes it.
    if (fd >= 0) close(fd);
    fclose(in);
    throw new ZBaseException("%s", "Error opening destination file");
  }
  // The mode given to open applies only to a file it creates, so an existing file gets its
  // owner-only mode here.
  fchmod(fd, 0600);
  char line[500];
  size_t n;
  while ((n = fread(line, 1, sizeof line, in)) > 0) fwrite(line, 1, n, out);
  fclose(in);
  fclose(out);
}

}  // namespace

// Uses the current date, so the result changes at midnight: 5 March 2024 gives "2024.03.05/". The
// day is appended directly to the log directory, with no separator added.
std::string ZMonitor::DayLogDirectory() {
  std::string dir;
  ZLogger::GetLogDirectory(dir);
  ZSystemTime t;
  ZHostSystem::GetTime(&t);
  char day[16];
  snprintf(day, sizeof day, "%04d.%02d.%02d/", t.Year, t.Month, t.Day);
  return dir + day;
}

void ZMonitor::Initialize(ZSystemConfig*) {
  mLogger->Info("Initializing debug log: %s", Q9R::GetGlobalParam(zgpDebugState) ? "ON" : "OFF");
}

ZSystemConfig* ZMonitor::GetSysCfg() {
  ZDeviceList* list = Q9R::DeviceList.load();
  return list ? list->GetSysCfg() : nullptr;
}

// Runs on each reload. The R2 flag and the firmware debug state are updated even when no device is
// ready; only the board messages wait for that.
void ZMonitor::UpdateLogConfig() {
  // A reload during the stop leaves the devices alone.
  if (IsStopping()) return;
  const int r2 = ZLogger::GetConfig(zlsR2);
  // The two low bits add up: 1 gives level 5, 2 gives 10, and 3 gives 15.
  const int level = ((r2 & 1) ? 5 : 0) + ((r2 & 2) ? 10 : 0);
  mR2Enabled.store(level != 0);
  if (ZDeviceList* list = mDevicesReady.load() ? Q9R::DeviceList.load() : nullptr) {
    for (int i = 0; i < list->Count(); ++i) {
      ZDevice* d = list->Get(i);
      if (!d || !TypeIn(d->GetDeviceType(), {0, 3, 4, 6, 7, 16})) continue;
      for (int link = 0; link < d->GetLinkCount(); ++link) {
        if (d->GetLinkSignaling(link) != zsigR2Digital) continue;
        // The second byte moves on by 30 for each link: 1 for link 0, 31 for link 1, 61 for link
        // 2. Level 0 is sent too, so a reload that switches the monitor off also reaches the
        // boards.
        const uint8_t message[4] = {0x30, static_cast<uint8_t>(1 + 30 * link), 30, static_cast<uint8_t>(level)};
        d->SendRawCommand(static_cast<unsigned char>(d->GetSignalingDspIndex()), message, sizeof message);
      }
    }
  }
  Q9R::SetGlobalParam(zgpDebugState, ZLogger::GetConfig(zlsFirmware) != 0 ? 1 : 0);
}

// The reload thread calls back here: it reads the monitor it was registered
// for, never the global that the API's start and stop write.
void FilterConfigCallback() {
  if (ZMonitor* monitor = LogConfigTarget.load()) monitor->UpdateLogConfig();
}

// Unregistering comes first, as it waits for a running reload that may still use this monitor. The
// exchange then clears the target only if it is still this monitor, leaving one stored by another
// monitor in place.
void ZMonitor::StopLogConfigCallback() {
  ZLogger::SetFilterConfigCallback(nullptr);  // waits for a reload in progress
  ZMonitor* self = this;
  LogConfigTarget.compare_exchange_strong(self, nullptr);
}

// Copies into a folder named after the day and the logger's start time, such as
// ".../2024.03.05/config/14.05.09/". Every failure handled here ends in a warning and not in an
// exception, so a failed backup does not stop the constructor.
void ZMonitor::CopyConfig(const char* extension) {
  std::string dest = DayLogDirectory() + "config";
  ZHostSystem::MakeDirectory(DayLogDirectory().c_str());
  if (!MakePrivateDirectory(dest)) {
    Warning("%s", "Could not create backup directory for configuration files");
    return;
  }
  ZSystemTime start;
  ZLogger::GetStartTime(start);
  char stamp[16];
  snprintf(stamp, sizeof stamp, "%c%02d.%02d.%02d", '/', start.Hour, start.Minute, start.Second);
  dest += stamp;
  if (!MakePrivateDirectory(dest)) {
    Warning("%s", "Could not create backup directory for configuration files (2)");
    return;
  }
  dest += "/";
  const std::string source = ZHostSystem::SystemPath("/etc/tarvo/config/");
  // Compares only the length of the shorter path, so the copy is refused when either path begins
  // with the other, not just when both are equal. A destination below the source folder is
  // therefore refused as well.
  const size_t shorter = std::min(dest.size(), source.size());
  if (dest.compare(0, shorter, source, 0, shorter) == 0) {
    Warning("Could not proceed with backup. Source and destination directories are the same [ %s ]", dest.c_str());
    return;
  }
  char name[256];
  // Starts as a non-zero value, so the search counts as failed unless FindFirst reports 0.
  int result = 6;
  void* search = ZHostSystem::FindFirst(source.c_str(), extension, name, &result);
  if (!search || result != 0) {
    Warning("%s", "Could not execute the configuration files backup");
    if (search) ZHostSystem::FindClose(search);
    return;
  }
  try {
    // FindFirst has already filled in the first name, hence the test at the end. The first file
    // that fails to copy ends the loop, and the remaining ones are not copied.
    do {
      CopyFile(source + name, dest + name);
    } while (ZHostSystem::FindNext(search, extension, name) == 0);
  } catch (ZBaseException* e) {
    Warning("Error while copying configuration files [%s]", e->GetMessage() ? e->GetMessage() : "");
    delete e;
  }
  ZHostSystem::FindClose(search);
}

// The name carries the logger's start time, such as "sysinfo.14.05.09.log", so another call in the
// same run and on the same day overwrites the earlier summary.
void ZMonitor::SaveSystemInfo() {
  ZSystemTime start;
  ZLogger::GetStartTime(start);
  char stamp[32];
  snprintf(stamp, sizeof stamp, ".%02d.%02d.%02d.log", start.Hour, start.Minute, start.Second);
  const std::string path = DayLogDirectory() + "sysinfo" + stamp;
  ZHostSystem::MakeDirectory(DayLogDirectory().c_str());
  FILE* f = fopen(path.c_str(), "w");
  if (!f) {
    const std::string text = "Could not save system summary information in: " + path + ": " + strerror(errno);
    throw new ZException(6, text.c_str());
  }
  auto yesNo = [](int index) { return Q9R::GetGlobalParam(index) ? "YES" : "NO"; };
  ZSystemTime now;
  ZHostSystem::GetTime(&now);
  fputs("TARVO - System summary\n", f);
  fputs("=========================\n\n", f);
  fputs("\nBoot information\n", f);
  fputs("----------------------------\n", f);
  fprintf(f, "Start: %02d/%02d/%04d - %02d:%02d:%02d\n", now.Day, now.Month, now.Year, now.Hour, now.Minute,
          now.Second);
  fprintf(f, "Version %s\n", mVersionText);
  fprintf(f, "Low lovel logs: %s\n", Q9R::GetGlobalParam(zgpDebugState) ? "ACTIVATED" : "DEACTIVATED");
  fprintf(f, "Seizure compatibility: %s\n", yesNo(zgpSeizureCompat));
  fprintf(f, "Init Boot: %s\n", yesNo(zgpInitBoot));
  fprintf(f, "Exit Boot: %s\n", yesNo(zgpExitBoot));
  fputs("\nEnvironment information\n", f);
  fputs("-----------------------\n", f);
  // When the file cannot be opened the entry is left out; when it opens but yields no line, dashes
  // are written.
  if (FILE* v = fopen("/proc/version", "r")) {
    char line[512];
    if (fgets(line, sizeof line, v)) {
      line[strcspn(line, "\n")] = 0;
      fprintf(f, "%s:\n%s\n", "/proc/version", line);
    } else {
      fprintf(f, "%s:\n----\n", "/proc/version");
    }
    fclose(v);
  }
  fputs("\nTools information", f);
  fputs("\n---------------------------\n", f);
  fputs("\n", f);
  fputs("\nDevices report\n", f);
  fputs("-------------------\n", f);
  ZDeviceList* list = Q9R::DeviceList.load();
  const int count = list ? list->Count() : 0;
  bool anyH100 = false;
  int slaves = 0;
  ZH100* firstH100 = nullptr;
  for (int i = 0; i < count; ++i) {
    ZDevice* d = list->Get(i);
    if (!d) continue;
    const int type = d->GetDeviceType();
    fprintf(f, "\nBoard %d: %s serial: %s model: %d channel: %d\n", i,
            type >= 0 && type <= 16 ? kLogTypeNames[type] : "", d->GetName(), d->GetSubType(),
            d->GetChannelCount());
    for (int dsp = 0; dsp < d->GetIntfCount(); ++dsp) {
      ZBaseInterface* intf = d->GetIntf(dsp);
      fprintf(f, "\tDSP_%c ID: %s\n", 'A' + dsp, intf ? intf->ReadIntfName() : "");
    }
    fprintf(f, "\tChannels: %d\n", d->GetChannelCount());
    fprintf(f, "\tNetwork channels: %d\n", d->GetChannelCount() - d->GetVoIPChannelCount());
    if (TypeIn(type, {1, 5, 9, 10})) fprintf(f, "\tEnabled channels: %d\n", d->GetEnabledChannels());
    if (d->IsVoIPCapable()) fprintf(f, "\tVoIP channels: %d\n", d->GetVoIPChannelCount());
    fprintf(f, "\tH100 channels: %d\n", d->GetH100ChannelCount());
    if (ZH100* h = static_cast<ZH100*>(d->GetH100())) {
      anyH100 = true;
      if (!firstH100) firstH100 = h;
      // A board outside the bus is shown as role 4, "Not connected", whatever role its H.100 part
      // reports. It therefore never adds to the slave count below.
      const int role = d->IsCtBusMember() ? h->GetRole() : 4;
      fprintf(f, "\tCTbus function: %s\n", role >= 0 && role <= 4 ? kCtBusFunctions[role] : "");
      fprintf(f, "\tCTbus status: %s\n", d->IsCtBusMember() ? "ACTIVE" : "INACTIVE");
      if (role == 0) ++slaves;
    }
    if (TypeIn(type, {0, 3, 4, 6, 7, 9, 10, 16})) {
      const int echo = d->GetEchoConfig();
      fprintf(f, "\tEcho cancellers: %s connected in %s\n", echo >= 0 && echo <= 5 ? kEchoTexts[echo] : "",
              d->GetEchoLocation() ? "in the CTbus" : "the network interface");
    }
    if (TypeIn(type, {0, 3, 4, 6, 7, 16})) {
      const std::string file = d->GetConfigFileName();
      for (int link = 0; link < d->GetLinkCount(); ++link) {
        fprintf(f, "\tLink %d\n", link);
        Q9RConfigReader section;
        char name[16];
        snprintf(name, sizeof name, "Link%d", link);
        // A section that cannot be loaded costs only the signaling and CRC4 values, which get
        // error lines instead. The clock comes from the device and is still printed.
        bool loaded = true;
        try {
          section.LoadSection(file.c_str(), name);
        } catch (ZBaseException* e) {
          delete e;
          loaded = false;
        }
        const char* signaling =
            loaded && section.ValueExists("Sinalizacao") ? section.GetString("Sinalizacao") : nullptr;
        if (signaling)
          fprintf(f, "\t\tSignaling: %s\n", signaling);
        else
          fputs("\t\tError reading signaling\n", f);
        Q9R_LINK_CONFIG lc;
        memset(&lc, 0, sizeof lc);
        d->GetLinkConfig(link, &lc);
        fprintf(f, "\t\tClock: %s\n", lc.ClockReference ? "Receiving clock" : "Generating clock");
        if (loaded)
          fprintf(f, "\t\tCRC4: %s\n", section.GetBoolDef("CRC4", false) ? "Automatic" : "Disabled");
        else
          fputs("\t\tError reading CRC4\n", f);
      }
    }
    if (type == zdtConf) fprintf(f, "\tChannels: %d\n", d->GetDescriptor()->GetHexDef("MixerCount", 0));
  }
  if (anyH100) {
    fputs("\nCTbus information\n", f);
    fputs("--------------------\n", f);
    // Writes the fallback text for a negative index or an empty place in the list. The format must
    // take the index first and the name second.
    auto named = [&](int index, const char* none, const char* format) {
      ZDevice* d = list && index >= 0 ? list->Get(index) : nullptr;
      if (d)
        fprintf(f, format, index, d->GetName());
      else
        fputs(none, f);
    };
    if (ZH100::IsCTbusActive()) {
      named(ZH100::MasterDevice, "Bus master is not a Tarvo board\n", "Master: %d [%s]\n");
      named(ZH100::SecMasterDevice, "No Tarvo board configured as secondary master\n", "Secondary master: %d [%s]\n");
      named(ZH100::NetRefDevice, "No Tarvo board generating CT_NETREF\n", "CT_NETREF board: %d [%s]\n");
      double mhz[4];
      // Each setting n stands for 2 to the power n + 1 MHz: 0 gives 2, 1 gives 4, and 2 gives 8.
      // firstH100 is not null here, because it is set together with anyH100.
      for (int i = 0; i < 4; ++i) mhz[i] = pow(2.0, firstH100->GetConfig(zhciCTbusFreq03_00 + i) + 1);
      fprintf(f, "Stream banks frequency: %1.0fMHz %1.0fMHz %1.0fMHz e %1.0fMHz\n", mhz[0], mhz[1], mhz[2], mhz[3]);
    } else if (slaves > 0) {
      fputs("No master Tarvo board found\n", f);
      fprintf(f, "%d slave boards. External master clock?", slaves);
    } else {
      fputs("CTbus is off or not configured\n", f);
      fputs("No slave board found\n", f);
    }
  }
  fclose(f);
}
