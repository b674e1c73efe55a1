/*
 * Runs a software fax modem on a mixer channel, using spandsp through the faxapp layer. The audio
 * path only touches two ring buffers; two threads move the bytes between them and the engine
 * context in mFax, and both end once mFax is null. Sending takes StartFaxTx and then AddFaxFile,
 * whose first file creates the context, while StartFaxRx creates it at once. Engine callbacks find
 * the modem again by device and channel number and turn progress into events. mContextMutex guards
 * engine calls and mListMutex the file list; where both are needed by a command, the context comes
 * first.
 */
#include "ZFaxModem.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <spandsp.h>

#include "Q9RConfigReader.h"
#include "Q9RGlobals.h"
#include "TimerManager.h"
#include "ZDeviceList.h"
#include "ZException.h"
#include "ZHostSystem.h"
#include "ZLogger.h"
#include "ZMixerChannel.h"
#include "ZMixerDevice.h"
#include "ZMonitor.h"
#include "ZParams.h"
#include "faxapp.h"

namespace {

// At 8000 one-byte samples a second a step of 64 bytes lasts 8 ms, the same as kWaitMs, and a full
// buffer of 1200 bytes lasts 150 ms.
const int kBufferBytes = 1200;
const int kStep = 64;
const int kMaxReceive = 1024;
const int kWaitMs = 8;
// How long a finished transmission waits before the channel is reported free.
const unsigned kFreeDelayMs = 2000;
// A list entry with this name is a marker and not a file. It never counts as pending and gets no
// failure event.
const char kPageBreak[] = "<:PAGE_BREAK:>";

enum {
  kEvChannelFree = 80,
  kEvFileSent = 81,
  kEvFileFail = 82,
  kEvPageConfirmation = 83,
  kEvTxTimeout = 84,
  kEvRemoteInfo = 85,
};

// "fax.cfg", read once per process.
struct FaxSettings {
  // Used when CM_START_FAX_TX names no header; empty means that the engine is given none.
  std::string header;
  int addTimeoutMs = 5000;
};

std::string ConfigPath() { return ZHostSystem::SystemPath("/etc/tarvo/config/") + "fax.cfg"; }

// The static is filled by the first caller, and C++ makes other threads wait for it, so later
// changes to the file have no effect until the process restarts. A file that cannot be loaded is
// not an error: the defaults passed to the getters apply.
const FaxSettings& Settings() {
  static const FaxSettings settings = [] {
    FaxSettings s;
    Q9RConfigReader r;
    try {
      r.LoadFile(ConfigPath().c_str(), true);
    } catch (ZBaseException* e) {
      delete e;
    }
    // "@" stands for a missing key, which becomes a single blank. The text is used only if Header
    // is exactly "true" in lower case.
    std::string text = r.GetStringDef("HeaderText", "@");
    if (text == "@") text = " ";
    if (!strcmp(r.GetStringDef("Header", "false"), "true")) s.header = text;
    s.addTimeoutMs = r.GetIntDef("AddTimeout", 5) * 1000;
    return s;
  }();
  return settings;
}

void FaxDebugHandler(char* tag, char* text) { ZFaxModem::Logger()->Log(zllTrace, "%s: %s", tag, text); }

// The remote identification as it goes into a quoted event text.
std::string Sanitised(const char* id) {
  // Quotes and backslashes would break the quoted value in the event text, so they are dropped
  // together with control characters: 55"11 becomes 5511. Bytes from 0x80 up are kept.
  std::string out;
  for (const char* p = id; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c != '"' && c != '\\' && c >= 0x20 && c != 0x7F) out += *p;
  }
  return out;
}

// CM_START_FAX_RX's keys.
class ZStartFaxRxParams : public ZKeyParams<3> {
 public:
  // StartFaxRx reads the values by position (0, 1, 2), so the order here must not change alone.
  static const char* const KeyList[3];
  explicit ZStartFaxRxParams(const char* text) : ZKeyParams<3>(text, KeyList) { Parse(); }
};
const char* const ZStartFaxRxParams::KeyList[3] = {"filename", "OrigAddr", "orig_addr"};

// The named value of a parameter set, or "" when missing.
std::string Value(const char* v) { return v ? v : ""; }

}  // namespace

// ---------------------------------------------------------------- buffer

ZFaxBuffer::ZFaxBuffer(int n) : mCapacity(n + 1), mRead(0), mWrite(0), mData(new uint8_t[n + 1]()) {}

// One slot always stays empty, so that equal indices mean empty and never full; that is why the
// constructor allocates n + 1 bytes. A block that does not fit is refused whole. With capacity
// 1201, mWrite 1190 and 64 bytes, 11 go to the end, 53 to the start, and mWrite becomes 53.
int ZFaxBuffer::Add(const uint8_t* data, int len) {
  std::lock_guard<std::mutex> l(mMutex);
  if (len > mCapacity - SizeLocked() - 1) return zsOverflow;
  const int first = std::min(len, mCapacity - mWrite);
  memcpy(mData.get() + mWrite, data, static_cast<size_t>(first));
  memcpy(mData.get(), data + first, static_cast<size_t>(len - first));
  mWrite = (mWrite + len) % mCapacity;
  return zsSuccess;
}

// All or nothing: with fewer than len bytes stored it returns 0 and takes none. The bytes read are
// zeroed in the ring.
int ZFaxBuffer::Read(uint8_t* dst, int len) {
  std::lock_guard<std::mutex> l(mMutex);
  if (SizeLocked() < len) return 0;
  const int first = std::min(len, mCapacity - mRead);
  memcpy(dst, mData.get() + mRead, static_cast<size_t>(first));
  memset(mData.get() + mRead, 0, static_cast<size_t>(first));
  memcpy(dst + first, mData.get(), static_cast<size_t>(len - first));
  memset(mData.get(), 0, static_cast<size_t>(len - first));
  mRead = (mRead + len) % mCapacity;
  return len;
}

int ZFaxBuffer::Size() const {
  std::lock_guard<std::mutex> l(mMutex);
  return SizeLocked();
}

int ZFaxBuffer::Free() const {
  std::lock_guard<std::mutex> l(mMutex);
  return mCapacity - SizeLocked() - 1;
}

// Only the indices are reset; the old bytes stay until they are overwritten.
void ZFaxBuffer::Clear() {
  std::lock_guard<std::mutex> l(mMutex);
  mRead = mWrite = 0;
}

// ---------------------------------------------------------------- modem

ZLogger* ZFaxModem::Logger() {
  // Never deleted, so threads and callbacks that still log while the process exits find it alive.
  static ZLogger* logger = new ZLogger(zlsQ9R, zlqFax, "FAX", "fax", 16);
  return logger;
}

ZFaxModem::ZFaxModem(ZMixerChannel* channel)
    : mChannel(channel),
      mStatus(zfsFree),
      mStep(zftIdle),
      mFileFailed(false),
      mRate(9600),
      mFinishedResult(0),
      mBadPages(0),
      mFax(nullptr),
      mTxRunning(false),
      mRxRunning(false),
      mTxThread(nullptr),
      mRxThread(nullptr),
      mRxEvent(ZHostSystem::CreateSystemEvent(nullptr)),
      mTxEvent(ZHostSystem::CreateSystemEvent(nullptr)),
      mTxBuffer(kBufferBytes),
      mRxBuffer(kBufferBytes),
      mTimer(0),
      mMuted(false) {
  // Reads the file when the modem is created, so that no fax command has to wait for it.
  Settings();
  faxapp_set_debug_handler(0xffff, FaxDebugHandler);
}

// The order matters. Without a context both threads leave their loops, and with the timer stopped
// no callback can reach this object; only then are the threads waited for and their handles freed.
// The events are closed last because the threads wait on them. ClearFileList may still post
// events, so mChannel must be alive here.
ZFaxModem::~ZFaxModem() {
  {
    std::lock_guard<std::recursive_mutex> l(mContextMutex);
    ClearContext();
  }
  StopTimer();
  {
    std::unique_lock<std::mutex> l(mThreadMutex);
    mThreadEnded.wait(l, [this] { return !mTxRunning && !mRxRunning; });
    if (mTxThread) ZHostSystem::DestroyThread(mTxThread);
    if (mRxThread) ZHostSystem::DestroyThread(mRxThread);
  }
  ClearFileList();
  ZHostSystem::CloseSystemEvent(mRxEvent);
  ZHostSystem::CloseSystemEvent(mTxEvent);
}

void ZFaxModem::Trace(const char* format, ...) {
  ZLogger* log = Logger();
  // Tested before formatting, so that inactive tracing costs little. Longer texts are cut at 1023
  // characters.
  if (!log->IsActive(zllTrace)) return;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  // Passed as an argument and not as the format, since file names in the text may contain percent
  // signs.
  log->Log(zllTrace, "%s", text);
}

// Unlike Settings, this reads the file on every call, so a changed ID applies to the next fax.
// Without an ID the result is a single blank.
std::string ZFaxModem::DefaultIdent() {
  Q9RConfigReader r;
  try {
    r.LoadFile(ConfigPath().c_str(), true);
  } catch (ZBaseException* e) {
    delete e;
  }
  const std::string id = r.GetStringDef("ID", "@");
  return id == "@" ? " " : id;
}

int ZFaxModem::GetFaxStatus() const {
  const int s = mStatus.load();
  // Folds the internal states into four values: up to 1 gives 0, 2 to 5 give 2, 6 to 8 give 3, and
  // anything higher gives 4. The value 1 is never returned.
  return s <= 1 ? 0 : s <= 5 ? 2 : s <= 8 ? 3 : 4;
}

// Engine completion codes by name.
int ZFaxModem::TranslateResult(int code) {
  // Many codes share one result: running out of memory, for example, is reported as a file error
  // along with the TIFF errors. A code not listed becomes zfaxrUnknown, so a new engine code needs
  // an entry here to be told apart.
  switch (code) {
    case T30_ERR_OK:
      return zfaxrEndOfTransmission;
    case T30_ERR_T0_EXPIRED:
    case T30_ERR_T1_EXPIRED:
    case T30_ERR_T3_EXPIRED:
    case T30_ERR_TX_PHBDEAD:
    case T30_ERR_TX_PHDDEAD:
    case T30_ERR_TX_T5EXP:
    case T30_ERR_RX_NOEOL:
    case T30_ERR_RX_NOFAX:
    case T30_ERR_RX_T2EXPDCN:
    case T30_ERR_RX_T2EXPD:
    case T30_ERR_RX_T2EXPFAX:
    case T30_ERR_RX_T2EXPMPS:
    case T30_ERR_RX_T2EXPRR:
    case T30_ERR_RX_T2EXP:
    case T30_ERR_RX_DCNWHY:
    case T30_ERR_RETRYDCN:
      return zfaxrProtocolTimeout;
    case T30_ERR_CEDTONE:
    case T30_ERR_HDLC_CARRIER:
    case T30_ERR_NORESSUPPORT:
    case T30_ERR_TX_BADDCS:
    case T30_ERR_TX_ECMPHD:
    case T30_ERR_TX_INVALRSP:
    case T30_ERR_TX_NODIS:
    case T30_ERR_RX_ECMPHD:
    case T30_ERR_RX_GOTDCS:
    case T30_ERR_RX_INVALCMD:
      return zfaxrProtocolError;
    case T30_ERR_TX_BADPG:
    case T30_ERR_TX_GOTDCN:
    case T30_ERR_RX_DCNDATA:
    case T30_ERR_RX_DCNFAX:
    case T30_ERR_RX_DCNPHD:
    case T30_ERR_RX_DCNRRD:
    case T30_ERR_RX_DCNNORTN:
    case T30_ERR_CALLDROPPED:
      return zfaxrRemoteDisconnection;
    case T30_ERR_FILEERROR:
    case T30_ERR_NOPAGE:
    case T30_ERR_BADTIFF:
    case T30_ERR_BADPAGE:
    case T30_ERR_BADTAG:
    case T30_ERR_BADTIFFHDR:
    case T30_ERR_NOMEM:
    case FAXAPP_ERR_NOPAGE:
      return zfaxrFileError;
    case T30_ERR_INCOMPATIBLE:
    case T30_ERR_RX_INCAPABLE:
    case T30_ERR_TX_INCAPABLE:
    case T30_ERR_NOSIZESUPPORT:
    case T30_ERR_UNEXPECTED:
      return zfaxrCompatibilityError;
    case T30_ERR_CANNOT_TRAIN:
    case T30_ERR_RX_NOCARRIER:
    case FAXAPP_ERR_BADPAGE:
      return zfaxrQualityError;
    default:
      return zfaxrUnknown;
  }
}

// ---------------------------------------------------------------- commands

int ZFaxModem::StartFaxTx(Q9R_COMMAND* command) {
  // Only checks and stores the parameters. The engine context needs a document name and is
  // therefore created by the first AddFaxFile.
  const int c = mChannel->GetIndex();
  Trace("Canal: %d, CM_START_FAX_TX", c);
  const int status = mStatus.load();
  if (status != 0 && status != zfsFree && status != zfsFailure) {
    Trace("Canal: %d, Fax channel is busy! Status: %d", c, status);
    return zsBusy;
  }
  // The status can be free while the context still exists: ProcessRxHandler frees the status first
  // and clears mFax after it. A start in between must be refused.
  if (mFax.load()) {
    Trace("Canal: %d, Fax channel is free, but with wrong internal state.", c);
    return zsBusy;
  }
  try {
    ZStartFaxParams p(static_cast<const char*>(command->Params));
    // The value at position 1 wins over the one at position 0, and the configured ID is the last
    // resort.
    std::string ident = Value(p.GetValue(1));
    if (ident.empty()) ident = Value(p.GetValue(0));
    if (ident.empty()) ident = DefaultIdent();
    const std::string rate = Value(p.GetValue(2));
    // Only 4800 and 9600 are accepted, and a missing rate means 9600; "14400" gives
    // zsInvalidParams. strcasecmp returns 0 for equal strings, so the second test is true for
    // anything but "9600".
    int r = 9600;
    if (!rate.empty()) {
      if (!strcasecmp(rate.c_str(), "4800"))
        r = 4800;
      else if (strcasecmp(rate.c_str(), "9600"))
        return zsInvalidParams;
    }
    std::string header = Value(p.GetValue(3));
    if (header.empty()) header = Settings().header;
    // Nothing is stored before all values have been accepted, so a refused command leaves the
    // previous settings alone.
    std::lock_guard<std::recursive_mutex> l(mListMutex);
    mIdent = ident;
    mRate = r;
    mHeader = header;
    mFileFailed = false;
  } catch (ZBaseException* e) {
    if (Monitor) Monitor->Warning("Error, CM_START_FAX_TX %s", e->GetMessage());
    Logger()->Log(zllWarning, "CM_START_FAX_TX error: %s", e->GetMessage());
    delete e;
    return zsFail;
  }
  Trace("%s", "======================================");
  Trace("Canal: %d, Fax started!", c);
  mStep.store(zftStarted);
  mStatus.store(zfsTransmitting);
  return zsSuccess;
}

// What happens depends on mStep: refused when idle or timed out, the file creates the engine
// context when just started, and otherwise it joins the queue.
int ZFaxModem::AddFaxFile(Q9R_COMMAND* command) {
  const int c = mChannel->GetIndex();
  const int step = mStep.load();
  if (step == zftTimedOut) {
    Trace("Canal: %d, It's not possible to add any more files due to timeout.", c);
    return zsInvalidState;
  }
  if (step == zftIdle) {
    Trace("Canal: %d, Attempt to add file to unitialized channel. Status: %d", c, mStatus.load());
    return zsInvalidState;
  }
  ZFaxFile file;
  try {
    ZFaxAddFileParams p(static_cast<const char*>(command->Params));
    file.name = Value(p.GetValue(0));
    if (file.name.empty()) return zsInvalidParams;
    const std::string last = Value(p.GetValue(1));
    file.last = !strcasecmp(last.c_str(), "true");
    Trace("Canal: %d, CM_ADD_FAX_FILE: %s, %s", c, file.name.c_str(), last.c_str());
  } catch (ZBaseException* e) {
    if (Monitor) Monitor->Warning("Canal: %d, Error, CM_ADD_FAX_FILE %s", c, e->GetMessage());
    Logger()->Log(zllWarning, "Canal: %d, CM_ADD_FAX_FILE error: %s", c, e->GetMessage());
    delete e;
    return zsFail;
  }
  if (step == zftStarted) {
    faxapp_t* fax;
    {
      std::lock_guard<std::recursive_mutex> l(mContextMutex);
      std::lock_guard<std::recursive_mutex> f(mListMutex);
      ZMixerDevice* d = mChannel->GetMixerDevice();
      fax = faxapp_transmit_init(d ? d->GetDeviceIndex() : 0, c, mRate, mIdent.c_str(), file.name.c_str(),
                                 mHeader.empty() ? nullptr : mHeader.c_str(), 0, FaxTxHandler);
      if (fax) {
        // The modem keeps the pointer but gives up this reference. From then on the layer frees
        // the context, and the call-finished handlers clear mFax before that happens.
        faxapp_unref(fax);
        // Audio left from an earlier call must not reach the new one, so both buffers are emptied
        // before mFax makes the context visible.
        mTxBuffer.Clear();
        mRxBuffer.Clear();
        mCurrent.reset(new ZFaxFile(file));
        mStep.store(zftSending);
        mFax.store(fax);
      }
    }
    // Two events follow: the failure of the file, then channel free from StopFax, which also ends
    // the session. Another file needs a new CM_START_FAX_TX.
    if (!fax) {
      FileEvent(kEvFileFail, file.name, zfaxfecCouldNotOpen);
      StopFax(zfaxrFileError);
      return zsFail;
    }
    // Started only after mFax is set, because a thread that finds it null ends at once.
    StartThreads();
    MuteTx();
    return zsSuccess;
  }
  {
    std::lock_guard<std::recursive_mutex> l(mListMutex);
    // Looks for the newest real file, skipping page breaks. If it was marked as last, nothing may
    // follow it. With no real file waiting, the mark of the file being sent decides.
    bool lastMarked = false;
    for (auto it = mFiles.rbegin(); it != mFiles.rend(); ++it)
      if (it->name != kPageBreak) {
        lastMarked = it->last;
        break;
      }
    if (!PendingFiles() && mCurrent) lastMarked = mCurrent->last;
    if (lastMarked) {
      Trace("Canal: %d, It's not possible to add any more files.", c);
      return zsInvalidState;
    }
    mFiles.push_back(file);
  }
  MuteTx();
  return zsSuccess;
}

// A modem in zfsFailure is refused here, although StartFaxTx accepts it; CM_STOP_FAX_RX brings it
// back to free.
int ZFaxModem::StartFaxRx(Q9R_COMMAND* command) {
  const int c = mChannel->GetIndex();
  std::string ident = DefaultIdent();
  Trace("Canal: %d, CM_START_FAX_RX", c);
  const int status = mStatus.load();
  if (status == zfsFailure) return zsFail;
  if (status != 0 && status != zfsFree) {
    Trace("Canal: %d, Fax channel is busy! Status: %d", c, status);
    return zsBusy;
  }
  if (mFax.load()) {
    Trace("Canal: %d, Fax channel is free, but with wrong internal state", c);
    return zsBusy;
  }
  std::string file;
  try {
    ZStartFaxRxParams p(static_cast<const char*>(command->Params));
    file = Value(p.GetValue(0));
    if (file.empty()) return zsInvalidParams;
    // orig_addr is preferred to OrigAddr, and the configured ID stays if both are missing.
    std::string id = Value(p.GetValue(2));
    if (id.empty()) id = Value(p.GetValue(1));
    if (!id.empty()) ident = id;
  } catch (ZBaseException* e) {
    if (Monitor) Monitor->Warning("Error, CM_START_FAX_RX %s", e->GetMessage());
    Logger()->Log(zllWarning, "CM_START_FAX_RX error: %s", e->GetMessage());
    delete e;
    return zsFail;
  }
  // Set before the engine is created, so that a second start meanwhile gets zsBusy.
  mStatus.store(zfsReceiving);
  faxapp_t* fax;
  {
    std::lock_guard<std::recursive_mutex> l(mContextMutex);
    ZMixerDevice* d = mChannel->GetMixerDevice();
    fax = faxapp_receive_init(d ? d->GetDeviceIndex() : 0, c, 9600, ident.c_str(), file.c_str(), 0, FaxRxHandler);
    if (fax) {
      faxapp_unref(fax);
      mTxBuffer.Clear();
      mRxBuffer.Clear();
      mBadPages = 0;
      mFax.store(fax);
    }
  }
  // Without a receive context the modem stays free.
  if (!fax) {
    mStatus.store(zfsFree);
    return zsFail;
  }
  StartThreads();
  MuteTx();
  return zsSuccess;
}

int ZFaxModem::CancelFaxTx() {
  Trace("Canal: %d, CM_STOP_FAX_TX", mChannel->GetIndex());
  StopFax(zfaxrStoppedByCommand);
  return zsSuccess;
}

int ZFaxModem::CancelFaxRx() {
  const int c = mChannel->GetIndex();
  Trace("Canal: %d, CM_STOP_FAX_RX", c);
  // In this state an exception from StopFax is turned into zsFail, while on the normal path it
  // reaches the caller.
  if (mStatus.load() == zfsFailure) {
    Trace("Canal: %d is in a failure state.", c);
    try {
      StopFax(zfaxrStoppedByCommand);
    } catch (...) {
      Logger()->Log(zllError, "Canal: %d, Fax could not be stopped!", c);
      return zsFail;
    }
    return zsSuccess;
  }
  StopFax(zfaxrStoppedByCommand);
  return zsSuccess;
}

// Call with mContextMutex held, since the threads use the context under it. The exchange lets one
// caller only get the pointer, so a context is aborted once. The pulses wake both threads to find
// mFax null without waiting out their 8 ms.
void ZFaxModem::ClearContext() {
  if (faxapp_t* fax = mFax.exchange(nullptr)) faxapp_abort(fax);
  ZHostSystem::PulseSystemEvent(mRxEvent);
  ZHostSystem::PulseSystemEvent(mTxEvent);
}

// Ends any session in any state. The context goes first so that the engine produces nothing more,
// then the mute, the timer and the file list. The locks are taken one after the other and not
// nested.
void ZFaxModem::StopFax(int code) {
  const int c = mChannel->GetIndex();
  {
    std::lock_guard<std::recursive_mutex> l(mContextMutex);
    ClearContext();
  }
  UnmuteTx();
  // Must not be called with mListMutex held: Timeout takes that mutex while the timer service
  // holds its own, and stopTimer waits for a running callback, so both sides would block.
  StopTimer();
  int previous;
  {
    std::lock_guard<std::recursive_mutex> l(mListMutex);
    previous = mStatus.load();
    mFileFailed = false;
    mStatus.store(zfsFailure);
    mStep.store(zftIdle);
    ClearFileList();
    mCurrent.reset();
    mStatus.store(zfsFree);
  }
  // Code 10 on a modem that was already free posts no event; other codes still do.
  if ((previous == zfsFree || previous == 0) && code == 10) return;
  // The transmission had already ended and only its delayed event was due. The timer is stopped by
  // now, so the event below takes its place, with 0 instead of the stop code.
  if (previous == zfsFinished) {
    Trace("Canal: %d, Disconnected while waiting for EV_FAX_CHANNEL_FREE.", c);
    code = 0;
  }
  LeaveFaxMode();
  Trace("Canal: %d, Fax channel free, code: %d.", c, code);
  GenerateEvent(kEvChannelFree, nullptr, code, 0);
}

void ZFaxModem::LeaveFaxMode() { mChannel->DeactivateFax(); }

// ---------------------------------------------------------------- files

bool ZFaxModem::PendingFiles() {
  // The caller holds mListMutex.
  for (const ZFaxFile& f : mFiles)
    if (f.name != kPageBreak) return true;
  return false;
}

void ZFaxModem::ClearFileList() {
  std::lock_guard<std::recursive_mutex> l(mListMutex);
  if (!mFiles.empty()) Trace("Canal: %d, Clearing file list", mChannel->GetIndex());
  // The list is swapped out first, so mFiles is already empty when the failure events are posted.
  // mCurrent is not touched.
  std::deque<ZFaxFile> files;
  files.swap(mFiles);
  for (const ZFaxFile& f : files)
    if (f.name != kPageBreak) FileEvent(kEvFileFail, f.name, zfaxfecListCleared);
}

// The name goes out quoted, as in filename="a.tif", and the cause travels in AddInfo.
void ZFaxModem::FileEvent(int code, const std::string& name, int cause) {
  const std::string text = "filename=\"" + name + "\"";
  GenerateEvent(code, text.c_str(), cause, 0);
}

void ZFaxModem::RemoteInfo() {
  // Room for the 20 characters of a T.30 identification and the closing zero.
  char id[21] = "";
  {
    std::lock_guard<std::recursive_mutex> l(mContextMutex);
    faxapp_get_far_id(mFax.load(), id);
  }
  const std::string text = "orig_addr=\"" + Sanitised(id) + "\"";
  GenerateEvent(kEvRemoteInfo, text.c_str(), 0, 0);
}

// The parameter size includes the closing zero. An addInfo of -1 and an objectInfo of 0 leave
// those fields as MakeEvent set them. Without a device the event is dropped.
void ZFaxModem::GenerateEvent(int code, const char* params, int addInfo, int objectInfo) {
  Trace("Canal: %d; Event: %X; Param: %s; AddInfo: %d; ObjectInfo: %d.", mChannel->GetIndex(), code,
        params ? params : "", addInfo, objectInfo);
  ZDevice* d = mChannel->GetDevice();
  if (!d) return;
  const int size = params ? static_cast<int>(strlen(params)) + 1 : 0;
  Q9R_EVENT* e = d->MakeEvent(code, 0, size);
  if (size) memcpy(e->Params, params, static_cast<size_t>(size));
  if (addInfo != -1) e->AddInfo = addInfo;
  if (objectInfo) e->ObjectInfo = objectInfo;
  d->PutEvent(mChannel->GetIndex(), e);
}

// ---------------------------------------------------------------- engine callbacks

namespace {
// The engine hands back only numbers, so the modem is looked up for each callback. A missing
// device, channel or modem gives null, and the callback then answers 0.
ZFaxModem* FindModem(int device, int channel) {
  ZDeviceList* list = Q9R::DeviceList.load();
  ZMixerDevice* d = list ? dynamic_cast<ZMixerDevice*>(list->Get(device)) : nullptr;
  ZMixerChannel* c = d ? d->GetMixerChannel(channel) : nullptr;
  return c ? static_cast<ZFaxModem*>(c->GetFaxModem()) : nullptr;
}
}  // namespace

int ZFaxModem::FaxTxHandler(int device, int channel, int, int type, int value) {
  ZFaxModem* m = FindModem(device, channel);
  return m ? m->ProcessTxHandler(type, value) : 0;
}

int ZFaxModem::FaxRxHandler(int device, int channel, int, int type, int value) {
  ZFaxModem* m = FindModem(device, channel);
  return m ? m->ProcessRxHandler(type, value) : 0;
}

// Returns 1 only when another document was handed to the engine, and 0 in all other cases.
int ZFaxModem::ProcessTxHandler(int type, int value) {
  const int c = mChannel->GetIndex();
  Trace("Canal: %d, %s[%i]:%i", c, "Resultado na TxHandler", type, value);
  switch (type) {
    case FAXAPP_CALL_FINISHED: {
      // From here on AddFaxFile refuses further files.
      mStep.store(zftIdle);
      {
        std::lock_guard<std::recursive_mutex> l(mContextMutex);
        mFax.store(nullptr);  // the layer frees it once this call returns
      }
      ZHostSystem::PulseSystemEvent(mRxEvent);
      ZHostSystem::PulseSystemEvent(mTxEvent);
      LeaveFaxMode();
      {
        std::lock_guard<std::recursive_mutex> l(mListMutex);
        mStatus.store(zfsFinished);
        mFinishedResult = value;
      }
      // The channel is not reported free yet; Timeout does that after 2 seconds. The status must
      // already be zfsFinished, since Timeout ignores every other one.
      StartTimer();
      UnmuteTx();
      return 0;
    }
    case FAXAPP_NEXT_DOCUMENT: {
      std::lock_guard<std::recursive_mutex> l(mListMutex);
      if (!mCurrent) {
        if (!PendingFiles()) {
          mStep.store(zftTimedOut);
          return 0;
        }
      } else {
        // A file counts as sent when the engine asks for the next one. After a failed open
        // mCurrent is still the previous file, already reported, and mFileFailed keeps it from
        // being reported twice.
        if (!mFileFailed) FileEvent(kEvFileSent, mCurrent->name, 0);
        // An empty queue after a file marked as last is the normal end. Otherwise the next file
        // came too late: zftTimedOut makes AddFaxFile refuse more, and the application gets the
        // timeout event.
        if (!PendingFiles()) {
          if (mCurrent->last) return 0;
          mStep.store(zftTimedOut);
          GenerateEvent(kEvTxTimeout, nullptr, 0, 0);
          return 0;
        }
        if (mCurrent->last) return 0;
      }
      while (!mFiles.empty() && mFiles.front().name == kPageBreak) mFiles.pop_front();
      if (mFiles.empty()) return 0;
      ZFaxFile next = mFiles.front();
      mFiles.pop_front();
      int r;
      {
        // Recursive, so a callback made from within faxapp_transmit, where this thread already
        // holds the mutex, does not block on itself.
        std::lock_guard<std::recursive_mutex> k(mContextMutex);
        r = faxapp_transmit_more_documents(mFax.load(), next.name.c_str());
      }
      if (r != 0) {
        FileEvent(kEvFileFail, next.name, zfaxfecCouldNotOpen);
        mFileFailed = true;
        return 0;
      }
      mCurrent.reset(new ZFaxFile(next));
      return 1;
    }
    case FAXAPP_PAGE_CONFIRMED:
      GenerateEvent(kEvPageConfirmation, nullptr, 0, 0);
      return 0;
    case FAXAPP_REMOTE_IDENT:
      RemoteInfo();
      return 0;
    default:
      return 0;
  }
}

// Pages with errors and incomplete pages are counted alike in mBadPages, which StartFaxRx resets.
int ZFaxModem::ProcessRxHandler(int type, int value) {
  const int c = mChannel->GetIndex();
  Trace("Canal: %d, %s%i", c, "Resultado na RxHandler:", value);
  switch (type) {
    case FAXAPP_REMOTE_IDENT:
      RemoteInfo();
      break;
    case FAXAPP_PAGE_ERRORS:
      Trace("Canal: %d, Received page with errors.", c);
      ++mBadPages;
      break;
    case FAXAPP_PAGE_INCOMPLETE:
      Trace("Canal: %d, Received incomplete page.", c);
      ++mBadPages;
      break;
    case FAXAPP_CALL_FINISHED: {
      mStatus.store(zfsFree);
      {
        std::lock_guard<std::recursive_mutex> l(mContextMutex);
        mFax.store(nullptr);
      }
      ZHostSystem::PulseSystemEvent(mRxEvent);
      ZHostSystem::PulseSystemEvent(mTxEvent);
      // Reception reports the free channel at once, without the timer used for sending. Success
      // carries the count of bad pages in ObjectInfo, so two bad pages give 2; a failure carries
      // the translated code and no count.
      if (value == 0)
        GenerateEvent(kEvChannelFree, nullptr, zfaxrEndOfReception, mBadPages);
      else
        GenerateEvent(kEvChannelFree, nullptr, TranslateResult(value), 0);
      LeaveFaxMode();
      UnmuteTx();
      break;
    }
    default:
      break;
  }
  return 0;
}

// ---------------------------------------------------------------- threads

void ZFaxModem::StartThreads() {
  const int c = mChannel->GetIndex();
  std::lock_guard<std::mutex> l(mThreadMutex);
  if (mTxRunning) {
    Trace("Canal: %d, Fax Tx thread already running.", c);
  } else {
    if (mTxThread) ZHostSystem::DestroyThread(mTxThread);
    // Set before the thread exists and under mThreadMutex, so that the destructor cannot miss a
    // thread that is just starting.
    mTxRunning = true;
    mTxThread = ZHostSystem::StartThread(StartFaxTxThread, this);
  }
  if (mRxRunning) {
    Trace("Canal: %d, Fax Rx thread already running.", c);
  } else {
    if (mRxThread) ZHostSystem::DestroyThread(mRxThread);
    mRxRunning = true;
    mRxThread = ZHostSystem::StartThread(StartFaxRxThread, this);
  }
}

void* ZFaxModem::StartFaxTxThread(void* modem) {
  static_cast<ZFaxModem*>(modem)->ThreadEntry(true);
  return nullptr;
}

void* ZFaxModem::StartFaxRxThread(void* modem) {
  static_cast<ZFaxModem*>(modem)->ThreadEntry(false);
  return nullptr;
}

void ZFaxModem::ThreadEntry(bool tx) {
  const int c = mChannel->GetIndex();
  try {
    if (tx)
      FaxTxThread();
    else
      FaxRxThread();
  } catch (ZException* e) {
    // A ZException ends only this thread. Any other exception ends the whole process with exit
    // code 1.
    if (Monitor)
      Monitor->Error(e);
    else
      delete e;
  } catch (...) {
    Logger()->Log(zllWarning, "%s", tx ? "StartFaxTxThread Error" : "StartFaxRxThread Error");
    exit(1);
  }
  Trace(tx ? "Canal: %d, Fax tx thread exited" : "Canal: %d, Fax rx thread exited", c);
  // The handle of a thread that ended is freed by the next start or the
  // destructor; the last touch of the modem is this flag.
  std::lock_guard<std::mutex> l(mThreadMutex);
  (tx ? mTxRunning : mRxRunning) = false;
  // Notified with the mutex still held: the destructor cannot leave its wait, and destroy the
  // condition variable, before this call is over.
  mThreadEnded.notify_all();
}

void ZFaxModem::FaxTxThread() {
  const int c = mChannel->GetIndex();
  Trace("Canal: %d, Fax tx thread started.", c);
  uint8_t block[kStep];
  for (;;) {
    // Only this thread adds to mTxBuffer, so the free space cannot shrink between the test and
    // Add. From empty, 18 blocks (1152 bytes, 144 ms) fit before fewer than 64 bytes are free.
    while (mTxBuffer.Free() >= kStep) {
      // Taken anew for each block, so that a stop command can get in between, and the pointer is
      // read again because a callback may have cleared it.
      std::lock_guard<std::recursive_mutex> l(mContextMutex);
      faxapp_t* fax = mFax.load();
      if (!fax) return;
      faxapp_transmit(fax, block, kStep);
      mTxBuffer.Add(block, kStep);
    }
    // SendAudio pulses this event after taking audio. The time limit means that a missed pulse
    // costs 8 ms at most.
    ZHostSystem::WaitEvent(mTxEvent, kWaitMs);
    if (!mFax.load()) return;
  }
}

void ZFaxModem::FaxRxThread() {
  const int c = mChannel->GetIndex();
  Trace("Canal: %d, Fax rx thread started.", c);
  uint8_t block[kBufferBytes];
  for (;;) {
    // Waits until a full step has arrived. When the context is gone, a shorter rest stays unread
    // and the thread ends.
    if (mRxBuffer.Size() < kStep) {
      ZHostSystem::WaitEvent(mRxEvent, kWaitMs);
      if (!mFax.load()) return;
      continue;
    }
    // block is as large as the buffer can fill, so everything fits. If a new start clears the
    // buffer between the two calls, Read returns 0 and the loop below does nothing.
    const int n = mRxBuffer.Read(block, mRxBuffer.Size());
    try {
      // At most what the layer takes in one call.
      for (int at = 0; at < n; at += kMaxReceive) {
        // A full buffer of 1200 bytes goes in as 1024 and then 176, with the mutex released in
        // between.
        std::lock_guard<std::recursive_mutex> l(mContextMutex);
        faxapp_t* fax = mFax.load();
        if (!fax) return;
        faxapp_receive(fax, block + at, std::min(kMaxReceive, n - at));
      }
    } catch (...) {
      Logger()->Log(zllError, "Canal: %d, Unexpected fax error!", c);
      try {
        // The lock of the loop was released when the exception left it. If the stop fails too, the
        // status stays zfsFailure.
        StopFax(zfaxrUnknown);
      } catch (...) {
        Logger()->Log(zllError, "Canal: %d, Fax could not be stopped!", c);
        mStatus.store(zfsFailure);
      }
      return;
    }
  }
}

// ---------------------------------------------------------------- audio

void ZFaxModem::SendAudio(uint8_t* data, int len) {
  const int status = mStatus.load();
  if (status != zfsTransmitting && status != zfsReceiving) {
    // 0xD5 is silence in A-law, so the line stays quiet when no fax is running.
    memset(data, 0xD5, static_cast<size_t>(len));
    return;
  }
  if (!mTxBuffer.Read(data, len)) {
    // While the engine lives, a shortage sends one block of silence and keeps the stored bytes for
    // the next call. Once it is gone no more will come, so the rest is played out and padded: 40
    // bytes left for a block of 64 are followed by 24 of silence.
    if (mFax.load()) {
      Trace("Canal: %d, Buffer underrun!", mChannel->GetIndex());
      memset(data, 0xD5, static_cast<size_t>(len));
    } else {
      const int n = mTxBuffer.Size();
      mTxBuffer.Read(data, n);
      memset(data + n, 0xD5, static_cast<size_t>(len - n));
    }
  }
  ZHostSystem::PulseSystemEvent(mTxEvent);
}

void ZFaxModem::ReceiveAudio(const uint8_t* data, int len) {
  // Received audio is needed while sending too, since the other side answers during a
  // transmission.
  const int status = mStatus.load();
  if (status != zfsTransmitting && status != zfsReceiving) return;
  {
    // Without the thread nobody would empty the buffer, so the audio is dropped.
    std::lock_guard<std::mutex> l(mThreadMutex);
    if (!mRxRunning) return;
  }
  if (mRxBuffer.Add(data, len) != zsSuccess) Trace("Canal: %d, Rx Buffer overflow", mChannel->GetIndex());
  ZHostSystem::PulseSystemEvent(mRxEvent);
}

// ---------------------------------------------------------------- muting

void ZFaxModem::SendMixer(const uint8_t* bytes) {
  // The length is fixed, so callers must pass exactly six bytes.
  ZMixerDevice* d = mChannel->GetMixerDevice();
  if (d) d->SendRawCommand(static_cast<unsigned char>(d->GetMixerDsp()), bytes, 6);
}

// UnmuteTx sends the same two messages with only the last two bytes changed, so the pairs must be
// edited together.
void ZFaxModem::MuteTx() {
  const uint8_t c = static_cast<uint8_t>(mChannel->GetIndex());
  mMuted.store(true);
  const uint8_t a[6] = {0x3F, 0x03, c, 0x00, 0x0A, c}, b[6] = {0x3F, 0x03, c, 0x01, 0x09, 0x0F};
  SendMixer(a);
  SendMixer(b);
}

void ZFaxModem::UnmuteTx() {
  // Both StopFax and the call-finished handlers come here; the exchange lets only the first one
  // after a mute send the messages.
  if (!mMuted.exchange(false)) return;
  const uint8_t c = static_cast<uint8_t>(mChannel->GetIndex());
  const uint8_t a[6] = {0x3F, 0x03, c, 0x00, 0x05, c}, b[6] = {0x3F, 0x03, c, 0x01, 0x00, c};
  SendMixer(a);
  SendMixer(b);
}

// ---------------------------------------------------------------- timer

// The timer service runs its callbacks holding its mutex, and Timeout
// takes mTimerMutex: the service is called with mTimerMutex released
// (mTimerStartMutex, which no callback takes, keeps one start at a time).
void ZFaxModem::StartTimer() {
  const int c = mChannel->GetIndex();
  std::lock_guard<std::mutex> start(mTimerStartMutex);
  unsigned long long old;
  {
    std::lock_guard<std::mutex> l(mTimerMutex);
    old = mTimer;
    mTimer = 0;
  }
  if (old) {
    Trace("Canal: %d, New timer overwrites the existing one.", c);
    TimerManager::instance()->stopTimer(old);
  } else {
    Trace("Canal: %d, New timer.", c);
  }
  TimerManager::instance()->start();
  const unsigned long long id = TimerManager::instance()->startTimer(kFreeDelayMs, this, OnTimer);
  // Stopping an id that already fired does nothing.
  std::lock_guard<std::mutex> l(mTimerMutex);
  mTimer = id;
}

void ZFaxModem::StopTimer() {
  // Not between a start's new timer and its id.
  std::lock_guard<std::mutex> start(mTimerStartMutex);
  unsigned long long id;
  {
    std::lock_guard<std::mutex> l(mTimerMutex);
    id = mTimer;
    mTimer = 0;
  }
  if (!id) return;
  // A callback still running holds the service's mutex: stopTimer waits.
  TimerManager::instance()->stopTimer(id);
  Trace("Canal: %d, Timer stopped.", mChannel->GetIndex());
}

void ZFaxModem::OnTimer(void* modem) { static_cast<ZFaxModem*>(modem)->Timeout(); }

// Reports the delayed end of a transmission. mTimerMutex is released before mListMutex is taken,
// so the two are never held together here.
void ZFaxModem::Timeout() {
  const int c = mChannel->GetIndex();
  {
    std::lock_guard<std::mutex> l(mTimerMutex);
    mTimer = 0;
  }
  std::lock_guard<std::recursive_mutex> l(mListMutex);
  // A stop that came first has already posted its own event and left the status free, so nothing
  // is left to do.
  if (mStatus.load() != zfsFinished) return;
  int result = 0;
  // A file that could not be opened outweighs the engine's result. Otherwise an engine error also
  // fails the files still waiting and is translated, T30_ERR_T1_EXPIRED for instance to
  // zfaxrProtocolTimeout; a clean end reports 0.
  if (mFileFailed) {
    Trace("Canal: %d, Some files might not have been sent.", c);
    result = zfaxrFileError;
  } else if (mFinishedResult != 0) {
    ClearFileList();
    result = TranslateResult(mFinishedResult);
  }
  Trace("Canal: %d, Fax channel free, result: %d.", c, mFinishedResult);
  GenerateEvent(kEvChannelFree, nullptr, result, 0);
  mCurrent.reset();
  mFileFailed = false;
  mStatus.store(zfsFree);
}
