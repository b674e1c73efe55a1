// Logging: named log channels (ZLogger), the builder of one line
// (ZLogBuilder), log files (ZLogWriter), the per-process registry with its
// reload thread (ZLogManager), the filter loaded from zlog.cfg (ZLogFilter)
// and its reader (ZLogConfigReader). Every text is written as ISO-8859-1.
#pragma once

#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <map>
#include <string>

#include "TarvoExport.h"

struct ZSystemTime;

// Level of a line; its header letter comes from "EWIT123456789". Any other
// value (above 12 as unsigned) prints "E".
enum ZLogLevel : int {
  zllError = 0,
  zllWarning = 1,
  zllInfo = 2,
  zllTrace = 3,
  zllDebug1 = 4,
  zllDebug2,
  zllDebug3,
  zllDebug4,
  zllDebug5,
  zllDebug6,
  zllDebug7,
  zllDebug8,
  zllDebug9 = 12,
};

// Subsystem a logger reports for; the name is its section in zlog.cfg.
enum ZLogSource : int {
  zlsSystem = 0,
  zlsQ9R = 1,
  zlsIntfQ9R = 2,
  zlsIntfQ9R_C = 3,
  zlsFirmware = 4,
  zlsISDN = 5,
  zlsSIP = 6,
  zlsSS7 = 7,
  zlsR2 = 8,
  zlsTimer = 9,
  zlsAudio = 10,
  zlsZLogger = 11,
  zlsMaxSources = 12,
};

// Option bits of the sources, bit 0 first (the keys of their sections).
enum ZLogQ9R_Options : int {
  zlqCallProgress = 1,
  zlqCallAnalyzer = 2,
  zlqCadenceRecog = 4,
  zlqCallControl = 8,
  zlqFax = 16,
};
enum ZLogAppIntfOptions : int { zlaiAudioEvent = 1 };
enum ZLogFirmwareOptions : int { zlfFwHdlcMsg = 1, zlfFwLinkErrors = 2, zlfFwModemChar = 4 };
enum ZLogISDNOptions : int { zliLapd = 1, zliQ931 = 2 };
enum ZLogR2Options : int { zlrSignaling = 1, zlrState = 2 };
enum ZLogAudioOptions : int { zlauDSP = 1, zlauQ9R = 2 };
enum ZLogSS7Options : int {
  zl7MTP2States = 1,
  zl7MTP2Debug = 2,
  zl7MTP3Management = 4,
  zl7MTP3Test = 8,
  zl7MTP3Debug = 16,
  zl7ISUPStates = 32,
  zl7ISUPDebug = 64,
  zl7ISUPMessages = 128,
};

// Name lists, each ended by an empty text.
extern const char* const ZLogSourceStr[];
extern const char* const ZLogQ9R_OptionsStr[];
extern const char* const ZLogAppIntfOptionsStr[];
extern const char* const ZLogFirmwareOptionsStr[];
extern const char* const ZLogISDNOptionsStr[];
extern const char* const ZLogR2OptionsStr[];
extern const char* const ZLogAudioOptionsStr[];
extern const char* const ZLogSS7OptionsStr[];
extern const char* const ZLogUniqueOption[];

// Names of a source or of one option bit; "UNKOWN" for anything else.
const char* GetStringZLogSource(int source);
const char* GetStringZLogQ9R_Options(int bit);
const char* GetStringZLogAppIntfOptions(int bit);
const char* GetStringZLogFirmwareOptions(int bit);
const char* GetStringZLogISDNOptions(int bit);
const char* GetStringZLogR2Options(int bit);
const char* GetStringZLogAudioOptions(int bit);
const char* GetStringZLogSS7Options(int bit);

// The system's string: a standard string with a printf-style sprintf that
// keeps at most 511 characters.
class zstring : public std::string {
 public:
  zstring() {}
  zstring(const char* text) : std::string(text ? text : "") {}
  zstring(const std::string& text) : std::string(text) {}
  // Replaces the contents; a null format gives "", a format error
  // "STRING > 512".
  zstring& sprintf(const char* format, ...) TARVO_PRINTF(2, 3);
};

class ZLogWriter;
class ZLogFilter;

// A named log channel: source, option bits, tag and the shared writer of
// its file. Flags: 1 program name, 2 process id, 4 start time in the file
// name, 8 undated file, 16 tag shown in the header.
class ZLogger {
 public:
  ZLogger(ZLogSource source, int options, const char* tag, const char* file, int flags);
  ~ZLogger();
  ZLogger(const ZLogger&) = delete;
  ZLogger& operator=(const ZLogger&) = delete;

  void vLog(int level, const char* format, va_list args);
  void Log(int level, const char* format, ...) TARVO_PRINTF(3, 4);
  void Error(const char* format, ...) TARVO_PRINTF(2, 3);
  void Warning(const char* format, ...) TARVO_PRINTF(2, 3);
  void Info(const char* format, ...) TARVO_PRINTF(2, 3);

  // Lines with a context prefix ("|D%d C%02d| " and so on).
  void LogDev(int level, int device, const char* format, ...) TARVO_PRINTF(4, 5);
  void LogChannel(int level, int device, int channel, const char* format, ...)
      TARVO_PRINTF(5, 6);
  void LogLink(int level, int device, int link, const char* format, ...) TARVO_PRINTF(5, 6);
  void LogDsp(int level, int device, int dsp, const char* format, ...) TARVO_PRINTF(5, 6);
  void LogCall(int level, int call, const char* format, ...) TARVO_PRINTF(4, 5);
  void LogChanAndCall(int level, int device, int channel, int call, const char* format, ...)
      TARVO_PRINTF(6, 7);
  void LogNai(int level, int nai, const char* format, ...) TARVO_PRINTF(4, 5);
  void LogNaiAndCall(int level, int nai, int call, const char* format, ...) TARVO_PRINTF(5, 6);

  // Whether a line of this level passes the filter (true without filter).
  bool IsActive(int level) const;

  static bool IsOptionActive(ZLogSource source, int bits);
  static int GetConfig(ZLogSource source);
  static void OverwriteOption(ZLogSource source, int mask);
  static void ReleaseOverwrittenOption(ZLogSource source);
  static void SetFilterConfigCallback(void (*callback)());
  // Asks every process that runs the reload thread to reload zlog.cfg.
  static void ReloadConfig();
  // The same request from a process that logs nothing: the reload set is
  // opened, never created, and its semaphore set to 0.
  enum ReloadRequest { zrrSent = 0, zrrNoReceiver = 1, zrrFailed = 2 };
  // zrrNoReceiver: no key file or no set, so no process waits; zrrFailed: a
  // set of another user or a refused operation, the reason in *error.
  static ReloadRequest SendReloadRequest(std::string* error);
  static void GetLogDirectory(std::string& out);
  static void GetStartTime(ZSystemTime& out);

  void MakeCheckpoint() {}

  // A line about the logging system itself, into the monitor log.
  static void InternalLog(int level, const char* format, ...) TARVO_PRINTF(2, 3);

  ZLogWriter* GetWriter() const { return mWriter; }
  const char* GetTag() const { return mTag; }
  bool ShowTag() const { return mShowTag; }
  ZLogSource GetSource() const { return mSource; }
  int GetOptions() const { return mOptions; }

 private:
  char* mTag;
  ZLogWriter* mWriter;
  bool mShowTag;
  ZLogSource mSource;
  int mOptions;
};

void myLog(int level, const char* format, ...) TARVO_PRINTF(2, 3);

// One line (or one fixed block) on the caller's stack: holds the writer's
// lock from construction to destruction and writes every piece straight
// into the file. Inert while no log manager exists.
class ZLogBuilder {
 public:
  ZLogBuilder(ZLogWriter* writer, ZLogger* logger);
  ~ZLogBuilder();
  ZLogBuilder(const ZLogBuilder&) = delete;
  ZLogBuilder& operator=(const ZLogBuilder&) = delete;

  void LogHeader(int level);
  void Log(const char* format, ...) TARVO_PRINTF(2, 3);
  void vLog(const char* format, va_list args);
  void NewLine(bool reset);
  void ReleaseMutex();

 private:
  void Put(const char* format, ...) TARVO_PRINTF(2, 3);
  void vPut(const char* format, va_list args);
  void CopyToErrorLog(const char* format, va_list args);

  ZLogWriter* mWriter;
  bool mHeaderWritten;
  int mLevel;
  bool mActive;
  ZLogger* mLogger;
  bool mReleased;
  bool mInert;
  ZLogWriter* mErrorWriter;  // locked while this builder copies into it
};

// One log file of the process, shared by every logger of that file name.
// Opens at its first write; a dated writer lives in the day's folder and
// moves at a change of date.
class ZLogWriter {
 public:
  // A null name makes the monitor log (zlog.log), opened at once.
  explicit ZLogWriter(const char* name);
  ~ZLogWriter();
  ZLogWriter(const ZLogWriter&) = delete;
  ZLogWriter& operator=(const ZLogWriter&) = delete;

  void Open(const char* name);
  int Write(const char* format, va_list args);
  int FmtWrite(const char* format, ...) TARVO_PRINTF(2, 3);
  void Rotate();
  static FILE* _InternalOpen(const std::string& path);
  void OpenLogMonitor();

  void* GetLock() const { return mLock; }
  void Lock();
  void Unlock();
  // The following run under the writer's lock.
  bool IsOpen() const { return mFile != nullptr; }
  void Flush();
  int GetDay() const { return mDay; }
  void SetDay(int day) { mDay = day; }
  const std::string& GetName() const { return mName; }
  const std::string& GetPath() const { return mPath; }

  bool IsDated() const { return mDated.load(std::memory_order_relaxed); }
  void SetDated(bool dated) { mDated.store(dated, std::memory_order_relaxed); }

  // The date as a number yyyymmdd, compared at every header.
  static int DateKey(const ZSystemTime& t);

 private:
  FILE* mFile;
  void* mLock;
  int mDay;  // DateKey of the last opening or change of date; 0 at first
  std::atomic<bool> mDated;
  std::string mName;
  std::string mPath;
  bool mOpenFailed;
  bool mMonitor;  // the monitor log never reopens
};

// Masks of the sources as the filter decides with them.
struct ZLogMasks {
  int Mask[zlsMaxSources];
  bool Overridden[zlsMaxSources];
  bool FullLog;
};

// Decides which lines are written, per source and option bits, from
// zlog.cfg. Readers never lock: a load builds the new masks aside and
// publishes them at once.
class ZLogFilter {
 public:
  ZLogFilter();
  ~ZLogFilter();

  void LoadConfig();
  bool IsActive(int level, int source, int options);

  bool IsOptionActive(int source, int bits);
  int GetConfig(int source);
  void OverwriteOption(int source, int mask);
  void ReleaseOverwrittenOption(int source);
  // Once this returns, a callback in progress has ended and the old one is
  // never called again.
  void SetFilterConfigCallback(void (*callback)());
  // The masks now in force.
  ZLogMasks Snapshot() const;

 private:
  void SetOption(ZLogMasks& masks, ZLogSource source, const char* const* optionNames,
                 const std::string& path);
  void Publish(const ZLogMasks& masks);

  std::atomic<void (*)()> mCallback;
  std::atomic<int> mMask[zlsMaxSources];
  std::atomic<bool> mOverridden[zlsMaxSources];
  std::atomic<bool> mFullLog;
  std::atomic<unsigned> mSequence;  // odd while a publication is under way
  void* mLock;                      // serialises writers
  void* mCallbackLock;              // held while the callback runs
};

// Names of the log-request sources of the API's log requests.
class ZLogRequestParser {
 public:
  static const char* const SourceNames[12];
  // Index of the name (case ignored); 12 for null or no match.
  static int GetSource(const char* text);
  static const char* GetSourceName(int index);
};

// The process's log registry: writers by name, the self logger, the filter,
// checkpoints and the thread that reloads zlog.cfg on request of any
// process (System V set keyed by ftok("/usr/lib/libq9r.so", 55), one
// reload at a time under the named semaphore "q9rapi-zlogger-reload-mutex").
// Built with TARVO_LOG_CLIENT the manager does not start the thread itself.
class ZLogManager {
 public:
  static ZLogManager* GetMe();
  // The manager when it exists (never creates it).
  static ZLogManager* Current();

  ZLogWriter* GetWriter(const char* name);
  ZLogger* GetSelfLogger();
  void InternalLog(int level, const char* format, va_list args);
  void MakeCheckpoint();
  ZLogFilter* GetFilter() const { return mFilter; }
  ZLogWriter* GetErrorWriter() const;
  int GetReloadSemaphore() const { return mReloadSemaphore.load(); }

  static void StartReloadConfigThread();
  static void EarlyStartReloadConfigThread();
  static void EarlyStopReloadConfigThread();
  // Stops this process's reload thread wherever it waits and waits up to ms
  // for its end; true when it has ended (or never ran).
  static bool StopReloadConfigThread(int ms);
  static void* ReloadConfigThread(void* manager);

  // Library unload: stops the thread, closes every file, frees the manager.
  static void Shutdown();

  static ZSystemTime StartTime;
  static const char kReloadKeyFile[];
  static const int kReloadProject = 55;
  static const char kReloadMutexName[];
  // Shared record of the process holding the reload mutex (its pid), so a
  // mutex left by a dead holder can be recovered.
  static const char kReloadOwnerName[];

  const std::string& GetModuleName() const { return mModuleName; }

 private:
  ZLogManager();
  ~ZLogManager();
  void RunReloadLoop();
  int TakeReloadMutex();
  void ReleaseReloadMutex();

  std::string mModuleName;
  std::map<std::string, ZLogWriter*> mWriters;
  void* mLock;
  ZLogFilter* mFilter;
  std::atomic<bool> mLoopStop;
  void* mExitEvent;
  std::atomic<int> mReloadSemaphore;
  void* mReloadMutex;  // sem_t*
  int* mOwnerRecord;   // mapped pid of the reload mutex holder
  bool mMutexHeld;     // reload thread only
};
