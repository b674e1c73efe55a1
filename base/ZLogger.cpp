/*
 * Turns a logging call into one line of a file. ZLogger tests the filter and puts a ZLogBuilder on
 * the stack; the builder locks the writer, prints the header, passes each piece to
 * ZLogWriter::Write and ends the line in its destructor. Error lines are also copied piece by
 * piece into the error writer, which is locked second. Troubles met while opening a file inside a
 * builder are queued per thread by ReportOpen and written after the outermost builder has
 * unlocked, because reporting at once would log from inside a held lock.
 */
#include "ZLogger.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ZLogInternal.h"

using namespace zlog_internal;

// ---------------------------------------------------------------- name tables

const char* const ZLogSourceStr[] = {"System", "Q9R",   "IntfQ9R", "IntfQ9R_C", "Firmware",
                                     "ISDN",   "SIP",   "SS7",     "R2",        "Timer",
                                     "Audio",  "ZLogger", "MaxSources", ""};
const char* const ZLogQ9R_OptionsStr[] = {"CallProgress", "CallAnalyzer", "CadenceRecog",
                                          "CallControl", "Fax", ""};
const char* const ZLogAppIntfOptionsStr[] = {"AudioEvent", ""};
const char* const ZLogFirmwareOptionsStr[] = {"FwHdlcMsg", "FwLinkErrors", "FwModemChar", ""};
const char* const ZLogISDNOptionsStr[] = {"Lapd", "Q931", ""};
const char* const ZLogR2OptionsStr[] = {"Signaling", "State", ""};
const char* const ZLogAudioOptionsStr[] = {"DSP", "Q9R", ""};
const char* const ZLogSS7OptionsStr[] = {"MTP2States", "MTP2Debug",  "MTP3Management",
                                         "MTP3Test",   "MTP3Debug",  "ISUPStates",
                                         "ISUPDebug",  "ISUPMessages", ""};
const char* const ZLogUniqueOption[] = {"Value", ""};

namespace {

const char kUnknown[] = "UNKOWN";

// The name of one bit of a list ended by "".
const char* BitName(const char* const* names, int bit) {
  // The limit of 31 keeps 1 << i within int. With ZLogSS7OptionsStr, bit 32 matches at i = 5 and
  // gives ISUPStates; 0 or a sum of bits such as 3 matches no entry.
  for (int i = 0; names[i][0] && i < 31; ++i)
    if (bit == (1 << i)) return names[i];
  return kUnknown;
}

}  // namespace

const char* GetStringZLogSource(int source) {
  if (source < 0 || source > zlsMaxSources) return kUnknown;
  return ZLogSourceStr[source];
}
const char* GetStringZLogQ9R_Options(int bit) { return BitName(ZLogQ9R_OptionsStr, bit); }
const char* GetStringZLogAppIntfOptions(int bit) { return BitName(ZLogAppIntfOptionsStr, bit); }
const char* GetStringZLogFirmwareOptions(int bit) { return BitName(ZLogFirmwareOptionsStr, bit); }
const char* GetStringZLogISDNOptions(int bit) { return BitName(ZLogISDNOptionsStr, bit); }
const char* GetStringZLogR2Options(int bit) { return BitName(ZLogR2OptionsStr, bit); }
const char* GetStringZLogAudioOptions(int bit) { return BitName(ZLogAudioOptionsStr, bit); }
const char* GetStringZLogSS7Options(int bit) { return BitName(ZLogSS7OptionsStr, bit); }

// ---------------------------------------------------------------- zstring

zstring& zstring::sprintf(const char* format, ...) {
  if (!format) {
    clear();
    return *this;
  }
  char buffer[512];
  va_list ap;
  va_start(ap, format);
  // Formatting ends before assign touches the string, so an argument may point into its own text.
  int n = vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  if (n < 0)
    assign("STRING > 512");
  else
    assign(buffer);
  return *this;
}

// ---------------------------------------------------------------- internals

namespace zlog_internal {

GlobalLogManagerRec GlobalLogManager;
std::atomic<bool> InternalLogError{false};

namespace {
struct PendingReport {
  int Level;
  std::string Text;
};
// Builders now open on this thread, nested ones included: a writer that opens its file inside a
// line starts a second one.
thread_local int tBuilderDepth = 0;
thread_local std::vector<PendingReport>* tPending = nullptr;

void WritePending() {
  while (tPending && !tPending->empty()) {
    // Copied and removed before writing: if myLog opens a builder, its LeaveBuilder brings the
    // depth back to 0 and enters WritePending again, which may empty and free the list. The loop
    // therefore tests tPending afresh each round.
    PendingReport r = tPending->front();
    tPending->erase(tPending->begin());
    myLog(r.Level, "%s", r.Text.c_str());
  }
  delete tPending;
  tPending = nullptr;
}
}  // namespace

void ReportOpen(int level, const std::string& text) {
  if (tBuilderDepth == 0) {
    myLog(level, "%s", text.c_str());
    return;
  }
  if (!tPending) tPending = new std::vector<PendingReport>;
  tPending->push_back(PendingReport{level, text});
}

void EnterBuilder() { ++tBuilderDepth; }

void LeaveBuilder() {
  // The queue waits for the outermost builder. ReleaseMutex calls this after unlocking, so myLog
  // starts with none of that builder's locks held.
  if (--tBuilderDepth == 0 && tPending) WritePending();
}

char LevelLetter(int level) {
  static const char kLetters[] = "EWIT123456789";
  const unsigned chLevelSize = 12;
  // The cast turns a negative level into a large number, so one comparison covers both ends: -1
  // gives E, 4 gives 1, 12 gives 9.
  return (unsigned)level > chLevelSize ? 'E' : kLetters[level];
}

}  // namespace zlog_internal

// ---------------------------------------------------------------- ZLogger

ZLogger::ZLogger(ZLogSource source, int options, const char* tag, const char* file, int flags)
    : mTag(strdup(tag ? tag : "")),
      mWriter(nullptr),
      mShowTag((flags & 16) != 0),
      mSource(source),
      mOptions(options) {
  ZLogManager* manager = ZLogManager::GetMe();
  if (!file) {
    mWriter = manager->GetWriter(nullptr);
    return;
  }
  zstring name(file);
  // The parts are appended in this order: file a with flags 7, program p, process 42 and start
  // 09:05:30 becomes a.p.42.09.05.30.
  if (flags & 1) {
    char exe[512];
    ZHostSystem::GetExeName(exe, sizeof exe);
    name += ".";
    name += exe;
  }
  if (flags & 2) {
    zstring pid;
    pid.sprintf(".%d", (int)ZHostSystem::GetCurrentProcId());
    name += pid;
  }
  if (flags & 4) {
    zstring start;
    start.sprintf(".%02d.%02d.%02d", ZLogManager::StartTime.Hour, ZLogManager::StartTime.Minute,
                  ZLogManager::StartTime.Second);
    name += start;
  }
  mWriter = manager->GetWriter(name.c_str());
  // This changes the writer shared by loggers of the same file name and counts from its next
  // opening; a file already open stays where it is.
  if ((flags & 8) && mWriter) mWriter->SetDated(false);
}

// The shared mWriter is not freed here.
ZLogger::~ZLogger() { free(mTag); }

bool ZLogger::IsActive(int level) const {
  ZLogFilter* filter = GlobalLogManager.Filter.load(std::memory_order_acquire);
  if (!filter) return true;
  return filter->IsActive(level, mSource, mOptions);
}

void ZLogger::vLog(int level, const char* format, va_list args) {
  // Tested before the builder exists, so a filtered line takes no lock. LogHeader asks the filter
  // again, and its answer decides.
  if (!IsActive(level)) return;
  ZLogBuilder b(mWriter, this);
  b.LogHeader(level);
  b.Log("| ");
  b.vLog(format, args);
}

void ZLogger::Log(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vLog(level, format, ap);
  va_end(ap);
}

#define ZLOG_LEVEL_FORM(name, level)             \
  void ZLogger::name(const char* format, ...) { \
    va_list ap;                                  \
    va_start(ap, format);                        \
    vLog(level, format, ap);                     \
    va_end(ap);                                  \
  }
ZLOG_LEVEL_FORM(Error, zllError)
ZLOG_LEVEL_FORM(Warning, zllWarning)
ZLOG_LEVEL_FORM(Info, zllInfo)
#undef ZLOG_LEVEL_FORM

// Header, prefix and the caller's text as one line.
#define ZLOG_CONTEXT_LINE(...)   \
  if (!IsActive(level)) return;  \
  ZLogBuilder b(mWriter, this);  \
  b.LogHeader(level);            \
  b.Log(__VA_ARGS__);            \
  va_list ap;                    \
  va_start(ap, format);          \
  b.vLog(format, ap);            \
  va_end(ap)

void ZLogger::LogDev(int level, int device, const char* format, ...) {
  // The macro takes level and format from the method around it and may return from it, so those
  // parameter names have to stay.
  ZLOG_CONTEXT_LINE("|D%d| ", device);
}
void ZLogger::LogChannel(int level, int device, int channel, const char* format, ...) {
  ZLOG_CONTEXT_LINE("|D%d C%02d| ", device, channel);
}
void ZLogger::LogLink(int level, int device, int link, const char* format, ...) {
  ZLOG_CONTEXT_LINE("|D%d L%d| ", device, link);
}
void ZLogger::LogDsp(int level, int device, int dsp, const char* format, ...) {
  // Device 2 with dsp 1 prints "|PB2| ".
  ZLOG_CONTEXT_LINE("|P%c%d| ", 'A' + dsp, device);
}
void ZLogger::LogCall(int level, int call, const char* format, ...) {
  ZLOG_CONTEXT_LINE("|K%d| ", call);
}
void ZLogger::LogChanAndCall(int level, int device, int channel, int call, const char* format,
                             ...) {
  ZLOG_CONTEXT_LINE("|D%d C%02d K%d| ", device, channel, call);
}
void ZLogger::LogNai(int level, int nai, const char* format, ...) {
  ZLOG_CONTEXT_LINE("|N%d| ", nai);
}
void ZLogger::LogNaiAndCall(int level, int nai, int call, const char* format, ...) {
  ZLOG_CONTEXT_LINE("|N%d K%d| ", nai, call);
}
#undef ZLOG_CONTEXT_LINE

bool ZLogger::IsOptionActive(ZLogSource source, int bits) {
  return ZLogManager::GetMe()->GetFilter()->IsOptionActive(source, bits);
}

int ZLogger::GetConfig(ZLogSource source) {
  return ZLogManager::GetMe()->GetFilter()->GetConfig(source);
}

void ZLogger::OverwriteOption(ZLogSource source, int mask) {
  ZLogManager::GetMe()->GetFilter()->OverwriteOption(source, mask);
}

void ZLogger::ReleaseOverwrittenOption(ZLogSource source) {
  ZLogManager::GetMe()->GetFilter()->ReleaseOverwrittenOption(source);
}

void ZLogger::SetFilterConfigCallback(void (*callback)()) {
  ZLogManager::GetMe()->GetFilter()->SetFilterConfigCallback(callback);
}

void ZLogger::GetStartTime(ZSystemTime& out) {
  ZLogManager::GetMe();
  out = ZLogManager::StartTime;
}

void ZLogger::InternalLog(int level, const char* format, ...) {
  ZLogManager* manager = ZLogManager::Current();
  if (!manager) return;
  va_list ap;
  va_start(ap, format);
  manager->InternalLog(level, format, ap);
  va_end(ap);
}

void myLog(int level, const char* format, ...) {
  ZLogManager* manager = ZLogManager::Current();
  // Without a manager the text is dropped, as Current does not create one.
  if (!manager) return;
  va_list ap;
  va_start(ap, format);
  manager->InternalLog(level, format, ap);
  va_end(ap);
}

// ---------------------------------------------------------------- ZLogBuilder

ZLogBuilder::ZLogBuilder(ZLogWriter* writer, ZLogger* logger)
    : mWriter(writer),
      mHeaderWritten(false),
      mLevel(zllTrace),
      mActive(true),
      mLogger(logger),
      mReleased(false),
      mInert(!writer || !ZLogManager::Current()),
      mErrorWriter(nullptr) {
  // mInert is fixed for the builder's life, which keeps EnterBuilder and LeaveBuilder, Lock and
  // Unlock paired even if the manager goes away meanwhile.
  if (mInert) return;
  EnterBuilder();
  mWriter->Lock();
}

void ZLogBuilder::LogHeader(int level) {
  if (mInert || mReleased || mHeaderWritten) return;
  if (mLogger) {
    mActive = mLogger->IsActive(level);
    if (!mActive) {
      // Marks the header as dealt with, so later pieces skip the filter and stop at mActive until
      // NewLine(true) starts over.
      mHeaderWritten = true;
      return;
    }
  }
  // Set before the first Put, since vPut decides by mLevel whether to copy to the error log.
  mLevel = level;
  mHeaderWritten = true;
  ZSystemTime now;
  ZHostSystem::GetTime(&now);
  int date = ZLogWriter::DateKey(now);
  // A new named writer has day 0. On its first line Rotate does nothing, as no file is open,
  // SetDay stores the date and the #DATE text opens the file through Write. An undated file needs
  // SetDay too: Rotate leaves it alone, and each header would print #DATE again.
  if (date != mWriter->GetDay()) {
    mWriter->Rotate();
    mWriter->SetDay(date);
    Put("\n#DATE %02d/%02d/%04d\n", now.Day, now.Month, now.Year);
  }
  char letter = LevelLetter(level);
  if (mLogger && mLogger->ShowTag())
    Put("%c|%02d:%02d:%02d.%03d|%-8s ", letter, now.Hour, now.Minute, now.Second,
        now.Milliseconds, mLogger->GetTag());
  else
    Put("%c|%02d:%02d:%02d.%03d ", letter, now.Hour, now.Minute, now.Second, now.Milliseconds);
  // The Put above has set mErrorWriter if there is a separate error log. FmtWrite goes to that
  // file directly, so the main line carries no pid.
  if (level == zllError && mErrorWriter) {
    mErrorWriter->FmtWrite("PID=%d ", (int)ZHostSystem::GetCurrentProcId());
    mErrorWriter->Flush();
  }
}

void ZLogBuilder::Log(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vLog(format, ap);
  va_end(ap);
}

void ZLogBuilder::vLog(const char* format, va_list args) {
  if (mInert || mReleased) return;
  LogHeader(mLevel);
  if (!mActive) return;
  vPut(format, args);
}

void ZLogBuilder::Put(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vPut(format, ap);
  va_end(ap);
}

void ZLogBuilder::vPut(const char* format, va_list args) {
  if (mLevel == zllError) {
    // Write uses up args, and a va_list cannot be read twice, so the error log gets a copy.
    va_list copy;
    va_copy(copy, args);
    CopyToErrorLog(format, copy);
    va_end(copy);
  }
  mWriter->Write(format, args);
}

void ZLogBuilder::CopyToErrorLog(const char* format, va_list args) {
  if (!mErrorWriter) {
    // The error writer is made with the manager, so obtaining it here
    // takes no manager lock under this line's lock.
    ZLogManager* manager = ZLogManager::Current();
    ZLogWriter* error = manager ? manager->GetErrorWriter() : nullptr;
    // A line going to the error writer itself is not copied, or it would appear twice.
    if (!error || error == mWriter) return;
    mErrorWriter = error;
    // Taken after mWriter's lock and kept until ReleaseMutex, so the pieces of an error line stay
    // together in the error log.
    mErrorWriter->Lock();
  }
  mErrorWriter->Write(format, args);
  mErrorWriter->Flush();
}

void ZLogBuilder::NewLine(bool reset) {
  Log("\n");
  if (reset) mHeaderWritten = false;
}

void ZLogBuilder::ReleaseMutex() {
  if (mInert || mReleased) return;
  // From here on this builder writes nothing more, not even the destructor's newline and flush, so
  // a caller releasing early has to end its line first.
  mReleased = true;
  if (mErrorWriter) {
    mErrorWriter->Unlock();
    mErrorWriter = nullptr;
  }
  mWriter->Unlock();
  LeaveBuilder();
}

ZLogBuilder::~ZLogBuilder() {
  if (mInert) return;
  if (!mReleased) {
    // After NewLine(true) mHeaderWritten is false, which avoids an empty line at the end.
    if (mActive && mHeaderWritten) Put("\n");
    if (mActive) mWriter->Flush();
  }
  ReleaseMutex();
}
