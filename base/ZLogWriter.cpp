/*
 * Chooses the log directory once per process and opens, writes and rotates log files in it. A
 * named writer keeps just its name until the first Write, which calls Open; a writer made with a
 * null name opens in its constructor and is not reopened. Both openings print their first lines
 * through a ZLogBuilder, which calls back into Write, so mFile is set before that builder starts.
 * Write and Flush take no lock themselves and rely on the caller holding it.
 */
#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include "ZLogInternal.h"
#include "ZLogger.h"

using namespace zlog_internal;

namespace {

const int kVersionMajor = 2;
const int kVersionMinor = 1;

// "/var/log/tarvo2.1" under the installation root, without the slash.
std::string LogRoot() {
  zstring root;
  root.sprintf("/var/log/tarvo%d.%d", kVersionMajor, kVersionMinor);
  return ZHostSystem::SystemPath(root.c_str());
}

std::string DayFolder(const ZSystemTime& t) {
  zstring day;
  day.sprintf("%04d.%02d.%02d/", t.Year, t.Month, t.Day);
  return day;
}

char gLogDir[512];
std::atomic<bool> gLogDirReady{false};
pthread_mutex_t gLogDirLock = PTHREAD_MUTEX_INITIALIZER;  // usable before static init

void KeepLogDir(const std::string& dir) {
  strncpy(gLogDir, dir.c_str(), sizeof gLogDir - 1);
  gLogDir[sizeof gLogDir - 1] = 0;
}

}  // namespace

void ZLogger::GetLogDirectory(std::string& out) {
  // The acquire pairs with the release store below: a thread that sees true also sees the finished
  // gLogDir, which is not written again and can be copied without the mutex.
  if (gLogDirReady.load(std::memory_order_acquire)) {
    out = gLogDir;
    return;
  }
  pthread_mutex_lock(&gLogDirLock);
  if (!gLogDirReady.load(std::memory_order_relaxed)) {
    ZSystemTime now;
    ZHostSystem::GetTime(&now);
    std::string lastlog = std::string(ZHostSystem::GetWorkDirectory()) + "lastlog";
    bool found = false;
    if (ZHostSystem::TestRunOnce()) {
      if (FILE* f = fopen(lastlog.c_str(), "r")) {
        char line[255];
        if (fgets(line, sizeof line, f) && line[0]) {
          zstring test;
          test.sprintf("%steste", line);
          // The remembered directory is used if a file can be created in it now; otherwise found
          // stays false and a day folder is made.
          if (FILE* t = fopen(test.c_str(), "w")) {
            fclose(t);
            unlink(test.c_str());
            KeepLogDir(line);
            found = true;
          }
        }
        fclose(f);
      }
    }
    if (!found) {
      std::string root = LogRoot() + "/";
      ZHostSystem::MakeDirectory(root.c_str());
      std::string dir = root + DayFolder(now);
      ZHostSystem::MakeDirectory(dir.c_str());
      KeepLogDir(dir);
      if (FILE* f = fopen(lastlog.c_str(), "w")) {
        // No newline is written, so a later fgets gives back the path with its final slash, ready
        // for a name to be appended.
        fputs(gLogDir, f);
        fclose(f);
      }
    }
    gLogDirReady.store(true, std::memory_order_release);
  }
  pthread_mutex_unlock(&gLogDirLock);
  out = gLogDir;
}

// ---------------------------------------------------------------- ZLogWriter

void ZLogWriter::Lock() { ZHostSystem::EnterLocalMutex(mLock); }
void ZLogWriter::Unlock() { ZHostSystem::LeaveLocalMutex(mLock); }

// 2024-03-05 gives 20240000 + 300 + 5 = 20240305.
int ZLogWriter::DateKey(const ZSystemTime& t) { return t.Year * 10000 + t.Month * 100 + t.Day; }

ZLogWriter::ZLogWriter(const char* name)
    : mFile(nullptr),
      mLock(ZHostSystem::CreateLocalMutex()),
      mDay(0),
      mDated(true),
      mOpenFailed(false),
      mMonitor(!name) {
  if (name) {
    mName = name;
    return;
  }
  mDated = false;
  OpenLogMonitor();
}

ZLogWriter::~ZLogWriter() {
  if (mFile) fclose(mFile);
  ZHostSystem::DeleteLocalMutex(mLock);
}

FILE* ZLogWriter::_InternalOpen(const std::string& path) { return fopen(path.c_str(), "a"); }

void ZLogWriter::Open(const char* name) {
  if (mFile) return;
  if (!name || !*name) {
    ReportOpen(zllWarning, "Tentativa de abrir arquivo de log com nome nulo ou vazio.");
    return;
  }
  const char* slash = strrchr(name, '/');
  if (slash && slash != name) name = slash + 1;

  std::string path;
  ZLogger::GetLogDirectory(path);
  ZSystemTime now;
  ZHostSystem::GetTime(&now);
  // Set before the builder below runs: its LogHeader would otherwise find another date and call
  // Rotate, which closes the file and comes back into Open.
  mDay = DateKey(now);
  if (IsDated()) {
    path += DayFolder(now);
    ZHostSystem::MakeDirectory(path.c_str());
  }
  path += name;
  // The search covers the whole path: a.log.1 keeps its form, while a becomes a.log.
  if (path.find(".log") == std::string::npos) path += ".log";

  mFile = _InternalOpen(path);
  if (!mFile) {
    if (!mOpenFailed) {
      zstring text;
      text.sprintf("N\343o foi poss\355vel abrir o arquivo [%s]", path.c_str());
      ReportOpen(zllWarning, text);
    }
    // mFile stays null, so the next Write tries again; the flag limits the report to the first
    // failure of a series.
    mOpenFailed = true;
    return;
  }
  if (mOpenFailed) {
    zstring text;
    text.sprintf("Arquivo [%s] aberto ap\363s apresentar erros na(s) primeira(s) tentativas",
                 path.c_str());
    ReportOpen(zllWarning, text);
    mOpenFailed = false;
  }
  mPath = path;
  // This locks the writer again when Open was reached from a builder, so mLock has to admit the
  // thread that already holds it.
  ZLogBuilder b(this, nullptr);
  b.LogHeader(zllInfo);
  b.Log("\n\n\n***** LOG OPENED *****");
  b.NewLine(true);
  b.LogHeader(zllInfo);
  b.Log("\n\n\n");
}

int ZLogWriter::Write(const char* format, va_list args) {
  if (!mFile && !mMonitor) Open(mName.c_str());
  if (!mFile) return 0;
  return vfprintf(mFile, format, args);
}

int ZLogWriter::FmtWrite(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = Write(format, ap);
  va_end(ap);
  return n;
}

void ZLogWriter::Flush() {
  if (mFile) fflush(mFile);
}

void ZLogWriter::Rotate() {
  Lock();
  // An undated file stays open across a change of date. If reopening fails, mFile is null and the
  // next Write retries.
  if (IsDated() && mFile) {
    fclose(mFile);
    mFile = nullptr;
    Open(mName.c_str());
  }
  Unlock();
}

void ZLogWriter::OpenLogMonitor() {
  mName = "zlog";
  std::string dir = LogRoot();
  ZHostSystem::MakeDirectory(dir.c_str());
  std::string path = dir + "/" + mName + ".log";
  mFile = _InternalOpen(path);
  if (!mFile) {
    path = ZHostSystem::SystemPath("/var/log/zlog.log");
    mFile = _InternalOpen(path);
  }
  if (!mFile) {
    InternalLogError.store(true);
    return;
  }
  mPath = path;
  ZLogBuilder b(this, nullptr);
  b.LogHeader(zllInfo);
  b.Log("Module started to log");
}
