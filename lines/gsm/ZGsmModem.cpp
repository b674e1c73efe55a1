/*
 * Drives a GSM module through AT commands, one in flight at a time. SendCommand sends at once or
 * queues, and SendNext takes the next entry when a final result arrives. ReceiveMessage parses
 * each line, gives OK and error results to the handler of the command in flight and passes other
 * lines to DoCallControl. InitHandler uses this loop to walk the module from msSearchModem to
 * msReady, while TickTimer watches for timeouts and repeats queries. Timers are requested under
 * the mutex but started and stopped outside it by RunTimerOps.
 */
#include "ZGsmModem.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "TimerManager.h"
#include "ZHostSystem.h"

namespace {

// Indexed by the ms state values, so the order must follow them; ModemStateName takes
// msRegistryError as the last entry.
const char* const kModemStateNames[] = {
    "Ready",     "NotReady", "SearchModem",     "InitModem",    "PreInitCard",
    "InitCard",  "InitPIN",  "InitServices",    "InitCallForward", "InitChannel",
    "ModemError", "SIMCardError", "NetworkError", "RegistryError"};
const char* const kReadStateNames[] = {"Idle",          "Listing",          "Counting",
                                       "Reading",       "ReceivingList",    "ReceivingCount",
                                       "ReceivingReading", "Broadcast"};
const char* const kWriteStateNames[] = {"Idle", "Writing", "Sending"};
// The index is the value OnSIMCard stores in mPinState; 5, one past the end, means no name
// matched.
const char* const kPinStateNames[] = {"READY", "SIM PIN", "SIM PUK", "SIM PIN2", "SIM PUK2"};

// The position of a name is its event number, so an entry inserted or moved here must move in the
// me constants too. ParseEvent takes the first prefix that matches.
const char* const kModemEventName[] = {
    "OK",     "NO CARRIER", "NO ANSWER", "BUSY",   "RING",   "+CRING:", "+CLIP:",
    "+CCWA:", "+CLCC:",     "+MCST:",    "+CREG:", "+COPS:", "+CMGS:",  ">",
    "+CMTI:", "+CDSI:",     "+CBM:",     "+CMGR:", "+CMGL:", "+MMGL:",  "+CPIN:",
    "+CSQ:",  "+GMI:",      "+CGMM:",    "+CGMR:", "+CGSN:", "+CMEE:",  "+CME ERROR:",
    "+CEER:", "+CMS ERROR:", "ERROR",    "AT",     "at"};
const int kEventCount = sizeof kModemEventName / sizeof kModemEventName[0];

const char* const kSpuriousRegistryLoss = "SpuriousRegistryLoss";

// Texts are looked up directly by code. The array sizes equal the bounds that CMEEString,
// CEERString and CMSString test.
struct ErrorTexts {
  const char* cmee[512];
  const char* ceer[256];
  const char* cms[1024];
  ErrorTexts() {
    // Codes not listed below keep this text, so no entry is left uninitialized.
    for (auto& t : cmee) t = "reserved";
    for (auto& t : ceer) t = "reserved";
    for (auto& t : cms) t = "reserved";
    static const struct { int c; const char* t; } cm[] = {
        {0, "phone failure"}, {1, "no connection to phone"}, {2, "phone-adaptor link reserved"},
        {3, "operation not allowed"}, {4, "operation not supported"}, {5, "PH-SIM PIN required"},
        {6, "PH-FSIM PIN required"}, {7, "PH-FSIM PUK required"}, {10, "SIM not inserted"},
        {11, "SIM PIN required"}, {12, "SIM PUK required"}, {13, "SIM failure"},
        {14, "SIM busy"}, {15, "SIM wrong"}, {16, "incorrect password"},
        {17, "SIM PIN2 required"}, {18, "SIM PUK2 required"}, {20, "memory full"},
        {21, "invalid index"}, {22, "not found"}, {23, "memory failure"},
        {24, "text string too long"}, {25, "invalid characters in text string"},
        {26, "dial string too long"}, {27, "invalid characters in dial string"},
        {30, "no network service"}, {31, "network timeout"},
        {32, "network not allowed - emergency calls only"}, {33, "command aborted"},
        {34, "numeric parameter instead of text parameter"},
        {35, "text parameter instead of numeric parameter"},
        {36, "numeric parameter out of bounds"}, {37, "text string too short"},
        {40, "network personalization PIN required"}, {41, "network personalization PUK required"},
        {42, "network subset personalization PIN required"},
        {43, "network subnet personalization PUK required"},
        {44, "service provider personalization PIN required"},
        {45, "service provider personalization PUK required"},
        {46, "corporate personalization PIN required"}, {47, "corporate personalization PUK required"},
        {60, "SIM service option not supported"}, {100, "unknown"}, {103, "Illegal MS (#3)"},
        {106, "Illegal ME (#6)"}, {107, "GPRS services not allowed (#7)"},
        {111, "PLMN not allowed (#11)"}, {112, "Location area not allowed (#12)"},
        {113, "Roaming not allowed in this location area (#13)"},
        {132, "service option not supported (#32)"},
        {133, "requested service option not subscribed (#33)"},
        {134, "service option temporarily out of order (#34)"}, {147, "long context activation"},
        {148, "unspecified GPRS error"}, {149, "PDP authentication failure"},
        {150, "invalid mobile class"}, {151, "GPRS disconnection timer is active"},
        {256, "too many active calls"}, {257, "call rejected"}, {258, "unanswered call pending"},
        {259, "unknown calling error"}, {260, "no phone num recognized"},
        {261, "call state not idle"}, {262, "call in progress"}, {263, "dial state error"},
        {264, "unlock code required"}, {265, "network busy"}, {266, "Invalid phone number"},
        {267, "Number Entry already started"}, {268, "Cancelled by user"},
        {269, "Number Entry could not be started"}, {280, "Data lost"},
        {281, "Invalid message body length"}, {282, "inactive socket"},
        {283, "socket already open"}};
    // The code is used as an index without a check, so a new entry must stay below the array size;
    // the largest here is 283 of 512.
    for (auto& e : cm) cmee[e.c] = e.t;
    static const struct { int c; const char* t; } ce[] = {
        {0, "Unassigned or unallocated number"}, {1, "Unassigned or unallocated number"},
        {3, "No route to destination"}, {6, "Channel unacceptable"},
        {8, "Operator determined barring"}, {16, "Normal call clearing"}, {17, "User busy"},
        {18, "No user responding"}, {19, "User alerting, no answer"}, {21, "Call rejected"},
        {22, "Number changed"}, {26, "Non selected user clearing"},
        {27, "Destination out of order"}, {28, "Invalid number format (incomplete number)"},
        {29, "Facility rejected"}, {30, "Response to STATUS ENQUIRY"},
        {31, "Normal, unspecified"}, {34, "No circuit/channel available"},
        {38, "Network out of order"}, {41, "Temporary failure"},
        {42, "Switching equipment congestion"}, {43, "Access information discarded"},
        {44, "Requested circuit/channel not available"}, {47, "Resources unavailable, unspecified"},
        {49, "Quality of service unavailable"}, {50, "Requested facility not subscribed"},
        {55, "Incoming calls barred within the CUG"}, {57, "Bearer capability not authorized"},
        {58, "Bearer capability not presently available"},
        {63, "Service or option not available, unspecified"},
        {65, "Bearer service not implemented"}, {69, "Requested facility not implemented"},
        {70, "Only restricted digital information bearer capability is available"},
        {79, "Service or option not implemented, unspecified"},
        {81, "Invalid transaction identifier value"}, {87, "User not member of CUG"},
        {88, "Incompatible destination"}, {91, "Invalid transit network selection"},
        {95, "Semantically incorrect message"}, {96, "Invalid mandatory information"},
        {97, "Message type non-existent or not implemented"},
        {98, "Message type not compatible with protocol state"},
        {99, "Information element non-existent or not implemented"},
        {100, "Conditional IE error"}, {101, "Message not compatible with protocol state"},
        {102, "Recovery on timer expiry"}, {111, "Protocol error, unspecified"},
        {127, "Interworking, unspecified"}};
    for (auto& e : ce) ceer[e.c] = e.t;
    static const struct { int c; const char* t; } cs[] = {
        {1, "Unassigned (unallocated) number"}, {8, "Operator determined barring"},
        {10, "Call barred"}, {21, "Short message transfer rejected"},
        {27, "Destination out of service"}, {28, "Unidentified subscriber"},
        {29, "Facility rejected"}, {30, "Unknown subscriber"}, {38, "Network out of order"},
        {41, "Temporary failure"}, {42, "Congestion"}, {47, "Resources unavailable, unspecified"},
        {50, "Requested facility not subscribed"}, {69, "Requested facility not implemented"},
        {81, "Invalid short message transfer reference value"},
        {95, "Invalid message, unspecified"}, {96, "Invalid mandatory information"},
        {97, "Message type non-existent or not implemented"},
        {98, "Message not compatible with short message protocol state"},
        {99, "Information element non-existent or not implemented"},
        {111, "Protocol error, unspecified"}, {127, "Interworking, unspecified"},
        {128, "Telematic interworking not supported"}, {129, "Short message Type 0 not supported"},
        {130, "Cannot replace short message"}, {143, "Unspecified TP-PID error"},
        {144, "Data coding scheme (alphabet) not supported"}, {145, "Message class not supported"},
        {159, "Unspecified TP-DCS error"}, {160, "Command cannot be actioned"},
        {161, "Command unsupported"}, {175, "Unspecified TP-Command error"},
        {176, "TPDU not supported"}, {192, "SC busy"}, {193, "No SC subscription"},
        {194, "SC system failure"}, {195, "Invalid SME address"}, {196, "Destination SME barred"},
        {197, "SM Rejected-Duplicate SM"}, {198, "TP-VPF not supported"},
        {199, "TP-VP not supported"}, {208, "SIM SMS storage full"},
        {209, "No SMS storage capability in SIM"}, {210, "Error in MS"},
        {211, "Memory Capacity Exceeded"}, {213, "SIM Data Download Error"},
        {255, "an unspecified error"}, {300, "Phone failure"},
        {301, "SMS service of phone reserved"}, {302, "Operation not allowed"},
        {303, "Operation not supported"}, {304, "Invalid PDU mode parameter"},
        {305, "Invalid text mode parameter"}, {310, "SIM not inserted"},
        {311, "SIM PIN necessary"}, {312, "PH-SIM PIN necessary"}, {313, "SIM failure"},
        {314, "SIM busy"}, {315, "SIM wrong"}, {320, "Memory failure"},
        {321, "Invalid memory index"}, {322, "Memory full"},
        {330, "SMSC (message service center) address unknown"}, {331, "No network service"},
        {332, "Network timeout"}, {500, "Unknown error"}, {512, "network busy"},
        {513, "invalid destination address"}, {514, "invalid message body length"},
        {515, "phone is not in service"}, {516, "invalid preferred memory storage"},
        {517, "user terminated"}};
    for (auto& e : cs) cms[e.c] = e.t;
  }
};
const ErrorTexts& Texts() {
  // Built on the first call and shared by the modems; the language makes this initialization
  // thread-safe.
  static const ErrorTexts t;
  return t;
}

// Maps the strength steps 0 to 31 to a scale of 0 to 100, not linearly: step 8 gives 15 and step
// 16 gives 70.
const int kRelative[32] = {0,  0,  2,  4,  5,  7,  9,  10, 15, 22, 27, 34, 42, 49, 57, 65,
                           70, 73, 76, 77, 79, 81, 83, 85, 87, 89, 92, 94, 96, 97, 99, 100};

// Copies into a fixed field, always NUL-terminated within it.
void CopyField(char* dst, size_t size, const char* src) {
  // A null source gives an empty field and a long one is cut. The size must be at least 1, because
  // size - 1 is unsigned.
  size_t n = src ? strnlen(src, size - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}

}  // namespace

void SmsRecvInfo::Reset() {
  // Clearing by memset requires the struct to stay plain data; a member with a constructor would
  // be corrupted.
  memset(this, 0, sizeof *this);
  // Minus one marks these as not received, since zero could be a real value.
  status = serial = messageId = pageCount = page = -1;
}

void SmsSendInfo::Reset() {
  // Emptying the strings needs just their first byte; the rest of each buffer keeps its old
  // content.
  destination[0] = pdu[0] = wapLink[0] = 0;
  textLength = pduLength = 0;
  coding = 7;
  partCount = currentPart = reference = 0;
  alert = dataHeader = confirm = false;
  wapSourcePort = 0;
  wapDestPort = 2948;
  wapLinkLength = 0;
  wapExpiryDays = 90;
  userPort = -1;
}

// ---- the mutex and timers ----

struct ZGsmModem::TimerCtx {
  // The timer service holds a raw pointer to the context, so contexts are reused and freed only in
  // the modem's destructor.
  ZGsmModem* modem;
  int kind, arg;
  bool pending;     // the callback acts when it fires
  bool started;     // startTimer has returned
  bool done;        // fired or stopped: reusable once started
  // Zero until startTimer has returned, and still zero if the start failed.
  unsigned long long id;
};

void ZGsmModem::ArmTimer(int kind, int ms, int arg) {
  TimerCtx* ctx = nullptr;
  for (TimerCtx* c : mTimers)
    if (c->done && c->started) {
      ctx = c;
      break;
    }
  if (!ctx) {
    ctx = new TimerCtx();
    mTimers.push_back(ctx);
  }
  *ctx = TimerCtx{this, kind, arg, true, false, false, 0};
  // Only queued here, because the caller holds the modem's mutex. A running callback holds the
  // timer service's mutex and waits for the modem's, so calling the service from here could
  // deadlock.
  mTimerOps.push_back({ctx, ms});
}

void ZGsmModem::DisarmTimers(int kind) {
  for (TimerCtx* c : mTimers)
    if (c->pending && c->kind == kind) {
      // Takes effect at once: even if the timer fires before the stop is carried out, its callback
      // finds pending false and does nothing.
      c->pending = false;
      // A negative time marks a stop request.
      mTimerOps.push_back({c, -1});
    }
}

void ZGsmModem::RunTimerOps() {
  std::vector<TimerOp> ops;
  {
    std::lock_guard<std::recursive_mutex> g(mMutex);
    // The list is taken under the mutex and worked off without it, so the timer service is called
    // with no modem lock held by this function.
    ops.swap(mTimerOps);
  }
  for (const TimerOp& op : ops) {
    if (op.ms >= 0) {
      unsigned long long id = TimerManager::instance()->startTimer(op.ms, op.ctx, TimerCallback);
      std::lock_guard<std::recursive_mutex> g(mMutex);
      op.ctx->id = id;
      op.ctx->started = true;
      // An id of zero means the timer did not start; the context is released for reuse.
      if (!id) op.ctx->pending = false, op.ctx->done = true;
    } else {
      unsigned long long id;
      {
        std::lock_guard<std::recursive_mutex> g(mMutex);
        // If the start has not returned yet there is no id to stop. The cleared pending flag then
        // makes the callback harmless.
        id = op.ctx->started ? op.ctx->id : 0;
      }
      // Marked done only if the stop succeeded; otherwise the callback marks it.
      if (id && TimerManager::instance()->stopTimer(id)) {
        std::lock_guard<std::recursive_mutex> g(mMutex);
        op.ctx->done = true;
      }
    }
  }
}

void ZGsmModem::TimerCallback(void* context) {
  TimerCtx* ctx = static_cast<TimerCtx*>(context);
  ZGsmModem* m = ctx->modem;
  Lock lock(m);
  // Set before the pending test, so that a disarmed timer's context becomes reusable too.
  ctx->done = true;
  if (!ctx->pending) return;
  ctx->pending = false;
  m->OnTimer(ctx->kind, ctx->arg);
}

// ---- construction ----

ZGsmModem::ZGsmModem(ZGsmModemOwner* owner) : mOwner(owner), mHandler(&ZGsmModem::GenericHandler) {
  strcpy(mPin, "@");
  // Builds the error tables at construction instead of at the first error.
  Texts();
  TimerManager::instance()->start();
  Initialize();
}

ZGsmModem::~ZGsmModem() {
  std::vector<unsigned long long> ids;
  {
    std::lock_guard<std::recursive_mutex> g(mMutex);
    for (TimerCtx* c : mTimers) {
      // A callback that still gets in before its timer is stopped then returns without calling
      // OnTimer.
      c->pending = false;
      if (c->started && !c->done) ids.push_back(c->id);
    }
    mTimerOps.clear();
  }
  // A callback in progress holds the timer service's mutex: stopTimer
  // returns after it.
  for (unsigned long long id : ids) TimerManager::instance()->stopTimer(id);
  // Must follow the stops, since a callback reads its context before it takes the lock.
  for (TimerCtx* c : mTimers) delete c;
}

void ZGsmModem::Log(const char* format, ...) {
  // Longer texts are cut at 1199 characters.
  char line[1200];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  mOwner->ModemTrace(line);
}

void ZGsmModem::SetPIN(const char* pin) {
  Lock lock(this);
  // Null and empty both become "@", the mark for no PIN.
  CopyField(mPin, sizeof mPin, pin && *pin ? pin : "@");
}

// Resets the running state but not settings such as mPin, mHoldEnabled, mSignalInterval and
// mSimSelection, so a restart after a module reset keeps the configuration.
void ZGsmModem::Initialize() {
  Lock lock(this);
  mState = msNotReady;
  mReadState = srIdle;
  mWriteState = swIdle;
  mCallState = 0;
  mPinState = 5;
  mRecv.Reset();
  mSend.Reset();
  mUnread = -1;
  mNewPending = false;
  mReadCount = mCountRetries = 0;
  for (Call& c : mCalls) c = Call{6, 3, {0}, 0, 6, false};
  mDisconnectCount = 0;
  mManufacturer[0] = mModel[0] = mRevision[0] = mSerial[0] = 0;
  mHead = mTail = 0;
  mHandler = &ZGsmModem::GenericHandler;
  mTimeout = 30000;
  mSent = false;
  // A tick of zero means the matching timeout is off; for mSentTick it means no command is in
  // flight.
  mSentTick = mSignalTick = mErrorModeTick = mCcwaTick = 0;
  // 255 means unknown for both values.
  mStrength = mErrorRate = 255;
  mOperator[0] = 0;
  mRegisteredOnce = mWorkaroundArmed = false;
  EndPieces();
  mInitialized = true;
}

int ZGsmModem::StartUp() {
  Lock lock(this);
  if (!mInitialized) Initialize();
  SetState(msSearchModem);
  // The OK to this probe starts the InitHandler sequence. The result is SendCommand's, so 9 means
  // the queue was full.
  return SendCommand("AT", 5000, &ZGsmModem::InitHandler);
}

void ZGsmModem::Shutdown() {
  Lock lock(this);
  EndPieces();
  // The timers are disarmed first, so none of them restarts the sequence after the shutdown.
  DisarmTimers(tkPreInit);
  DisarmTimers(tkCPIN);
  DisarmTimers(tkCardChange);
  DisarmTimers(tkRegistry);
  DisarmTimers(tkWorkaround);
  mWorkaroundArmed = false;
  SendCommand("AT+MIOC=01111111,01111100", 5000);
  EmptyQueue();
  mSent = false;
  mSentTick = mSignalTick = mErrorModeTick = 0;
  // Makes the next StartUp begin with a full Initialize.
  mInitialized = false;
  // The error states are the values from msModemError up; a modem already in one has had its
  // failure reported.
  if (mState < msModemError) {
    SetState(msModemError);
    mFailCode = zgmcNoConnectionToPhone;
    mOwner->OnFail(zgmcNoConnectionToPhone);
  }
}

// ---- states ----

const char* ZGsmModem::ModemStateName(int v) {
  return v >= 0 && v <= msRegistryError ? kModemStateNames[v] : "<unknown>";
}
const char* ZGsmModem::SmsReadStateName(int v) {
  return v >= 0 && v <= srBroadcast ? kReadStateNames[v] : "<unknown>";
}
const char* ZGsmModem::SmsWriteStateName(int v) {
  return v >= 0 && v <= swSending ? kWriteStateNames[v] : "<unknown>";
}

// The value is a bit set: the low four bits name the active and held calls, 16 adds a waiting and
// 32 a calling one. So 17 reads "SingleActive+Waiting" and 48 "Waiting+Calling", while a low part
// of 3 has no name and prints as INVALID 0x03.
void ZGsmModem::CallStateName(int v, char* out, int size) {
  if (v < 0 || v > 63) {
    snprintf(out, size, "<unknown>");
    return;
  }
  if (v == 0) {
    snprintf(out, size, "Idle");
    return;
  }
  int low = v & 15;
  const char* base = nullptr;
  switch (low) {
    case 0: base = ""; break;
    case 1: base = "SingleActive"; break;
    case 2: base = "MultiActive"; break;
    case 4: base = "SingleHeld"; break;
    case 5: base = "SingleActive+SingleHeld"; break;
    case 6: base = "MultiActive+SingleHeld"; break;
    case 8: base = "MultiHeld"; break;
    case 9: base = "MultiHeld+SingleActive"; break;
    default:
      snprintf(out, size, "INVALID 0x%02x", v);
      return;
  }
  snprintf(out, size, "%s%s%s%s%s", base, (v & 16) && *base ? "+" : "", v & 16 ? "Waiting" : "",
           (v & 32) && (*base || (v & 16)) ? "+" : "", v & 32 ? "Calling" : "");
}

void ZGsmModem::SetState(int s) {
  mState = s;
  Log("MODEM_STT: MdmState: %s", ModemStateName(s));
}
void ZGsmModem::SetReadState(int s) {
  mReadState = s;
  Log("MODEM_STT: SmsReadState: %s", SmsReadStateName(s));
}
void ZGsmModem::SetWriteState(int s) {
  mWriteState = s;
  Log("MODEM_STT: SmsWriteState: %s", SmsWriteStateName(s));
}
void ZGsmModem::SetCallState(int s) {
  mCallState = s;
  // The longest name, "SingleActive+SingleHeld+Waiting+Calling", has 39 characters and just fits
  // with its terminator.
  char name[40];
  CallStateName(s, name, sizeof name);
  Log("MODEM_STT: CallState: %s", name);
}

int ZGsmModem::State() { Lock l(this); return mState; }
int ZGsmModem::SmsReadState() { Lock l(this); return mReadState; }
int ZGsmModem::SmsWriteState() { Lock l(this); return mWriteState; }
int ZGsmModem::CallState() { Lock l(this); return mCallState; }
int ZGsmModem::FailCode() { Lock l(this); return mFailCode; }
int ZGsmModem::ErrorRate() { Lock l(this); return mErrorRate; }
int ZGsmModem::UnreadCount() { Lock l(this); return mUnread; }
int ZGsmModem::RawStrength() { Lock l(this); return mStrength; }

const char* ZGsmModem::CMEEString(int c) { return c >= 0 && c < 512 ? Texts().cmee[c] : "reserved"; }
const char* ZGsmModem::CEERString(int c) { return c >= 0 && c < 256 ? Texts().ceer[c] : "reserved"; }
const char* ZGsmModem::CMSString(int c) { return c >= 0 && c < 1024 ? Texts().cms[c] : "reserved"; }

// ---- the queue ----

int ZGsmModem::SendCommand(const char* text, int timeout, Handler handler, int state,
                           int readState, int writeState) {
  Lock lock(this);
  if (!handler) handler = &ZGsmModem::GenericHandler;
  // One slot stays empty so that a full ring differs from an empty one. With the ring full,
  // nothing is sent or stored and the caller gets 9.
  if ((mTail + 1) % kQueueSize == mHead) return 9;
  // A state change is stored along with the command and applied when the command goes out, so
  // mState follows what is on the line, not what is queued.
  if (mSentTick || mPiecesHeld) {
    Slot& s = mQueue[mTail];
    CopyField(s.text, sizeof s.text, text);
    s.state = state;
    s.readState = readState;
    s.writeState = writeState;
    s.handler = handler;
    s.timeout = timeout;
    mTail = (mTail + 1) % kQueueSize;
    return 0;
  }
  // Zero leaves a state alone. The entries at index 0, Ready and Idle, therefore have to be set by
  // calling the setters directly.
  if (state) SetState(state);
  if (readState) SetReadState(readState);
  if (writeState) SetWriteState(writeState);
  mHandler = handler;
  mTimeout = timeout;
  // Tells ReceiveMessage that a handler has already sent a command, so it must not send another
  // from the queue.
  mSentNow = true;
  int r = mOwner->SendATCmdThroughDSP(text, true);
  mSent = true;
  mSentTick = ZHostSystem::GetTick();
  // A real tick of zero would read as no command in flight, so it is stored as 1.
  if (!mSentTick) mSentTick = 1;
  return r;
}

void ZGsmModem::SendNext() {
  // While message pieces hold the line, the queue waits.
  if (mPiecesHeld) return;
  if (mHead == mTail) {
    if (!mSentTick) Log("MODEM_EVT: \"OK\" unexpected.");
    Log("StopTimer(RecoveryTimer)");
    // With nothing queued the line becomes idle, and the next SendCommand goes out directly.
    mSentTick = 0;
    return;
  }
  // Copied by value, because the slot may be filled again as soon as mHead moves on.
  Slot s = mQueue[mHead];
  mHead = (mHead + 1) % kQueueSize;
  if (s.state) SetState(s.state);
  if (s.readState) SetReadState(s.readState);
  if (s.writeState) SetWriteState(s.writeState);
  mHandler = s.handler;
  mTimeout = s.timeout;
  mSentTick = ZHostSystem::GetTick();
  if (!mSentTick) mSentTick = 1;
  mSent = true;
  mOwner->SendATCmdThroughDSP(s.text, true);
}

// Drops waiting commands only; the one in flight, its handler and its timeout stay.
void ZGsmModem::EmptyQueue() { mHead = mTail = 0; }

// Bypasses the queue and leaves mHandler and mTimeout as they are, so the answer still goes to the
// handler of the command that stalled.
void ZGsmModem::DirectSend(const char* text) {
  mOwner->SendATCmdThroughDSP(text, true);
  mSentTick = ZHostSystem::GetTick();
  if (!mSentTick) mSentTick = 1;
}

// ---- splitting lines ----

int ZGsmModem::ParseEvent(const char* line) {
  // Prefixes match at the line start (after blanks): "OK" inside an
  // operator name is no final result.
  while (*line == ' ' || *line == '\t') ++line;
  for (int i = 0; i < kEventCount; ++i)
    if (strncmp(line, kModemEventName[i], strlen(kModemEventName[i])) == 0) return i;
  return meUnknown;
}

void ZGsmModem::Parse(const char* line) {
  // mLine keeps the whole line for the log; mSplit is a second copy that Split cuts up in place.
  CopyField(mLine, sizeof mLine, line);
  mEvent = ParseEvent(mLine);
  const char* p = mLine;
  if (mEvent != meUnknown) {
    while (*p == ' ' || *p == '\t') ++p;
    p += strlen(kModemEventName[mEvent]);
  }
  CopyField(mSplit, sizeof mSplit, p);
  mParams.clear();
  // Splitting waits until a parameter is asked for.
  mSplitDone = false;
}

// Cuts the text after the event name at commas, except those inside quotes: 0,0,"Net, A" gives
// three parameters, the last being Net, A without its quotes. The entries are pointers into mSplit
// and last until the next Parse.
void ZGsmModem::Split() {
  if (mSplitDone) return;
  mSplitDone = true;
  char* p = mSplit;
  while (*p == ' ') ++p;
  // A blank remainder counts as no parameters, not as one empty one.
  if (!*p) return;
  while (true) {
    // Skip to an opening quote before the next comma.
    char* comma = p;
    while (*comma && *comma != ',' && *comma != '"') ++comma;
    if (*comma == '"') {
      char* start = comma + 1;
      char* end = strchr(start, '"');
      // A missing closing quote makes the rest of the line the parameter.
      if (!end) end = start + strlen(start);
      mParams.push_back(start);
      char* next = *end ? end + 1 : end;
      *end = 0;
      while (*next && *next != ',') ++next;
      if (!*next) break;
      p = next + 1;
      continue;
    }
    mParams.push_back(p);
    // Tested after the push, so a trailing comma yields a final empty parameter: "1," counts as
    // two.
    if (!*comma) break;
    *comma = 0;
    p = comma + 1;
  }
}

const char* ZGsmModem::GetParam(int i) {
  Split();
  return i >= 0 && i < (int)mParams.size() ? mParams[i] : nullptr;
}
const char* ZGsmModem::GetSafeParam(int i) {
  const char* p = GetParam(i);
  return p ? p : "";
}
int ZGsmModem::ParamCount() {
  Split();
  return (int)mParams.size();
}
// The default covers a missing or empty parameter; text that is no number gives 0, as strtol does.
int ZGsmModem::NumParam(int i, int dflt) {
  const char* p = GetParam(i);
  return p && *p ? (int)strtol(p, nullptr, 10) : dflt;
}

// ---- receiving ----

void ZGsmModem::ReceiveMessage(const char* line) {
  Lock lock(this);
  // The line after a count or list header is message text. It is swallowed unparsed, so a message
  // reading "OK" does not end the command.
  if (mReadState == srReceivingCount) {
    SetReadState(srCounting);
    return;
  }
  if (mReadState == srReceivingList) {
    SetReadState(srListing);
    return;
  }
  if (mReadState == srReceivingReading || mReadState == srBroadcast) {
    OnSMSBody(line);
    return;
  }
  Parse(line);
  int ev = mEvent;
  if (ev == meOK || ev == meCmeError || ev == meCmsError || ev == meError) {
    // Comes first because the handlers decide by mFailCode.
    AdjustFailCode(ev);
    mSent = false;
    // The handler is taken out and the default put back before the call, so that a command sent by
    // the handler can install its own without being overwritten.
    Handler h = mHandler;
    mHandler = &ZGsmModem::GenericHandler;
    mTimeout = 30000;
    mSentNow = false;
    // True means the result is dealt with. False passes it to DoCallControl, which is how an error
    // under GenericHandler reaches OnMobileError or OnSMSError.
    bool consumed = (this->*h)(ev);
    if (!consumed) DoCallControl(ev);
    // Commands issued by the handler are normally queued, since mSentTick is still set. After the
    // OK to "AT", for example, "ATZ0" is stored and this call sends it.
    if (!mSentNow) SendNext();
    return;
  }
  // Not a final result: it updates the fail code but leaves the command in flight alone.
  if (ev == meCeer) AdjustFailCode(ev);
  if (!DoCallControl(ev)) Log("Modem event \"%s\" not handled.", mLine);
}

bool ZGsmModem::DoCallControl(int ev) {
  switch (ev) {
    case meNoCarrier: OnNoCarrierBusyNoAnswer(zgccNormalCallClear); return true;
    case meNoAnswer: OnNoCarrierBusyNoAnswer(zgccNoAnswerFromUser); return true;
    case meBusy: OnNoCarrierBusyNoAnswer(zgccUserBusy); return true;
    case meClcc: OnCallListCalls(); return true;
    case meMcst: OnMdmCallStt(); return true;
    case meCreg: OnRegistry(); return true;
    case meCops: OnOperatorSel(); return true;
    case mePrompt: OnPrompt(); return true;
    case meCmti:
    case meCdsi: OnSMSArrive(); return true;
    case meCbm: OnSMSBroadcast(); return true;
    case meCmgr: OnSMSRead(); return true;
    case meCmgl: OnSMSList(); return true;
    case meMmgl: OnSMSCount(); return true;
    case meCpin: OnSIMCard(); return true;
    case meCsq: OnSigStrength(); return true;
    case meGmi: CopyField(mManufacturer, sizeof mManufacturer, GetSafeParam(0)); return true;
    case meCgmm: {
      CopyField(mModel, sizeof mModel, GetSafeParam(0));
      // Split has cut a model name at its commas, so the parts are joined again: "A,B" arrives as
      // two parameters and is stored whole.
      for (int i = 1; i < ParamCount(); ++i) {
        size_t n = strlen(mModel);
        snprintf(mModel + n, sizeof mModel - n, ",%s", GetSafeParam(i));
      }
      return true;
    }
    case meCgmr: CopyField(mRevision, sizeof mRevision, GetSafeParam(0)); return true;
    case meCgsn: CopyField(mSerial, sizeof mSerial, GetSafeParam(0)); return true;
    case meCmee: OnErrorConfig(); return true;
    case meCmeError:
    case meError: OnMobileError(); return true;
    case meCeer: OnCallError(); return true;
    case meCmsError: OnSMSError(); return true;
    // Known lines that need no action here; true keeps them out of the "not handled" log.
    case meRing: case meCRing: case meClip: case meCcwa: case meCmgs: case meAT: case meAt:
      return true;
    default:
      return false;
  }
}

// ---- fail codes ----

void ZGsmModem::AdjustFailCode(int ev) {
  if (ev == meOK) {
    mFailCode = 0;
    return;
  }
  int limit, dflt;
  const char* (*text)(int);
  if (ev == meCmeError || ev == meError) {
    // The limit is the highest code accepted from the module, the default what replaces a missing
    // or unusable one.
    limit = 284, dflt = zgmcUnknown, text = CMEEString;
  } else if (ev == meCeer) {
    limit = 128, dflt = zgccUnallocatedNumber, text = CEERString;
  } else if (ev == meCmsError) {
    limit = 518, dflt = zgscInterworking, text = CMSString;
  } else {
    mFailCode = zgmcUnknown;
    Log("MODEM_EVT: unknown error unexpected. Modem reseted?");
    return;
  }
  const char* p = GetParam(0);
  if (p && *p) {
    int n = (int)strtol(p, nullptr, 10);
    // "+CME ERROR: 10" gives 10, while 0, negative numbers and 900 give zgmcUnknown.
    mFailCode = n != 0 && n <= limit && n > 0 ? n : dflt;
    Log("MODEM_ERR: (St: %s, Ev: \"%s\" [%d]) %s.", ModemStateName(mState), kModemEventName[ev],
        mFailCode, text(mFailCode));
  } else {
    mFailCode = dflt;
    Log("MODEM_EVT: \"%s\" unexpected. Modem reseted?", kModemEventName[ev]);
  }
}

void ZGsmModem::OnMobileError() {
  const char* p = GetParam(0);
  int code;
  if (p && *p) {
    code = (int)strtol(p, nullptr, 10);
    if (code < 1 || code > 511) code = zgmcUnknown;
    Log("MODEM_ERR: (St: %s, Ev: \"+CME: %d\") %s.", ModemStateName(mState), code,
        CMEEString(code));
  } else {
    code = zgmcUnknown;
    Log("MODEM_EVT: \"ERROR\" unexpected. Modem reseted?");
  }
  // An aborted command is passed over. For other codes CheckSIMFailure both tests and acts, and a
  // log line is written only if it was no SIM error.
  if (code != zgmcCommandAborted && !CheckSIMFailure(code)) Log("MODEM_EVT: \"+CME ERROR: %d\" unexpected", code);
}

// Not a plain test: for a SIM code it changes the state, clears the operator and reports the
// failure, and for a failed or wrong SIM it also resets the modem.
bool ZGsmModem::CheckSIMFailure(int code) {
  switch (code) {
    case zgmcSIMNotInserted: case zgmcSIMPINRequired: case zgmcSIMPUKRequired: case zgmcSIMFailure:
    case zgmcSIMWrong: case zgmcSIMPIN2Required: case zgmcSIMPUK2Required:
      SetState(msSIMCardError);
      mOperator[0] = 0;
      mOwner->OnFail(code);
      if (code == zgmcSIMFailure || code == zgmcSIMWrong) mOwner->ResetModem();
      return true;
  }
  return false;
}

// ---- result handlers of the modem ----

bool ZGsmModem::GenericHandler(int ev) { return ev == meOK; }

// Returns true for errors as well, so they end here without a report.
bool ZGsmModem::ReInitSIMCardHandler(int ev) {
  if (ev == meOK) {
    SetState(msNotReady);
    SendCommand("AT+CREG?", 5000);
  }
  return true;
}

bool ZGsmModem::InitHandler(int ev) {
  // The state names the step whose answer has come in; each branch sends the next command or arms
  // a timer that will.
  switch (mState) {
    case msSearchModem:
      if (ev == meError) {
        // An ERROR repeats the probe, so the search goes on until the module answers OK.
        SendCommand("AT", 5000, &ZGsmModem::InitHandler);
        return true;
      }
      if (ev == meOK) {
        SendCommand("ATZ0", 5000, &ZGsmModem::InitHandler, msInitModem);
        return true;
      }
      return false;
    case msInitModem: {
      if (ev != meOK) return false;
      static const char* const script[] = {
          "ATE0",       "AT+MIOD=01111111,0,01111100", "ATS7=255",       "AT+GMI",
          "AT+CGMM?",   "AT+CGMR",     "AT+CGSN",       "AT+CMEE=1",      "AT+CEER=1",
          "AT+MADIGITAL=1", "AT+MPCMC=1", "AT+CRTT=8,0", "AT+CRC=1",       "AT+CMGF=1",
          "AT+CNMI=3,1,2,2,0", "AT+CLCC=1", "AT+CKPD=e"};
      // These run under GenericHandler, so one that fails does not stop the sequence. The 17
      // entries and the command after them must fit in the queue together, because the result of
      // SendCommand is not examined here.
      for (const char* c : script) SendCommand(c, 5000);
      // Queued last, so msPreInitCard is entered when the script has been worked through, and this
      // command's OK continues the sequence.
      SendCommand("AT+MCST=1", 5000, &ZGsmModem::InitHandler, msPreInitCard);
      return true;
    }
    case msPreInitCard:
      if (ev != meOK) return false;
      // The sequence goes on in OnTimer a second later, with the command that selects the SIM.
      ArmTimer(tkPreInit, 1000);
      return true;
    case msInitCard:
      if (ev != meOK) return false;
      ArmTimer(tkCPIN, 1000);
      return true;
    case msInitPIN:
      if (ev == meOK) {
        // An OK in this state means the card query or the PIN was accepted; the channel is told
        // before the remaining setup is queued.
        mOwner->OnActiveChannel();
        char vtd[32];
        snprintf(vtd, sizeof vtd, "AT+VTD=%i", mToneDuration);
        SendCommand(vtd, 5000);
        SendCommand("AT+CALM=1", 5000);
        SendCommand("AT+CLIP=0", 5000);
        SendCommand("AT+CSDH=1", 5000);
        SendCommand("AT+CSCS=\"8859-1\"", 5000);
        SendCommand("AT+CSQ?", 30000);
        SendCommand("AT+CREG=2", 30000);
        SendCommand("AT+CREG?", 30000, &ZGsmModem::InitHandler, msInitServices);
        return true;
      }
      if (ev == meCmeError) {
        if ((mFailCode >= zgmcPH_SIMPINRequired && mFailCode <= zgmcSIMPUK2Required) ||
            mFailCode == zgmcInvalidCharInTextString) {
          // With no card inserted the query is repeated after 5 seconds, so a card put in later is
          // found without a restart.
          if (mFailCode == zgmcSIMNotInserted) ArmTimer(tkCPIN, 5000);
          SetState(msSIMCardError);
          // The repeated query would report the same failure again and again; the flag lets the
          // first one through.
          if (!mSimFailReported) {
            mSimFailReported = true;
            mOperator[0] = 0;
            mOwner->OnFail(mFailCode);
          }
        }
        return true;
      }
      return false;
    case msInitCallForward:
      if (ev == meCmeError || ev == meError)
        Log("MODEM_WRN: Call forwarding could not be reconfigured, ignoring...");
      // Reached after OK and errors alike, so a refused call forwarding reset does not hold up the
      // start.
      RegisterCallWaiting();
      return true;
    case msInitChannel:
      if ((ev == meCmeError || ev == meError) && (mFailCode == zgmcOperationNotAllowed || mFailCode == zgmcCommandAborted)) {
        ++mCcwaRetries;
        // The first four refusals are retried. From the fifth on, a modem without call hold goes
        // to ready anyway, while one with hold keeps trying and logs an error at each fifth
        // attempt.
        if (mCcwaRetries <= 4) {
          Log("MODEM_WRN: Call waiting could not be configured, retrying...");
        } else if (!mHoldEnabled) {
          Log("MODEM_WRN: Call waiting could not be configured, giving up.");
          EnterReady();
          return true;
        } else if (mCcwaRetries % 5 == 0) {
          Log("MODEM_ERR: Call waiting could not be configured for %d times, will keep trying...",
              mCcwaRetries);
        }
        // Nothing is sent here; TickTimer sees this tick and repeats the command after 2 seconds.
        mCcwaTick = ZHostSystem::GetTick();
        if (!mCcwaTick) mCcwaTick = 1;
        return true;
      }
      // An OK, or an error other than the two retried above, completes the start.
      EnterReady();
      return true;
    default:
      return ev == meOK;
  }
}

void ZGsmModem::EnterReady() {
  // Starts the five-minute check for unnoticed module resets in TickTimer.
  mErrorModeTick = ZHostSystem::GetTick();
  if (!mErrorModeTick) mErrorModeTick = 1;
  // Precedes the release calls, so whatever they trigger already finds the modem ready.
  SetState(msReady);
  OnChannelRelease();
  OnSmsRelease(true);
}

void ZGsmModem::RegisterCallWaiting() {
  mCcwaRetries = 0;
  SendCommand(mHoldEnabled ? "AT+CCWA=1,1,7" : "AT+CCWA=1,0,7", 30000, &ZGsmModem::InitHandler,
              msInitChannel);
}

void ZGsmModem::OnSIMCard() {
  const char* p = GetSafeParam(0);
  mPinState = 5;
  // The longest name first: "SIM PIN2" holds "SIM PIN".
  for (int i : {3, 4, 1, 2, 0})
    if (strstr(p, kPinStateNames[i])) {
      mPinState = i;
      break;
    }
  int code = 0;
  switch (mPinState) {
    // The OK that follows the line moves the sequence on, so there is nothing to do here.
    case 0: return;
    case 1:
      if (strcmp(mPin, "@") != 0) {
        // Leaves msInitPIN, because the OK of the query is still to come: InitHandler then takes
        // it in its default branch instead of as an accepted PIN. The queued command restores
        // msInitPIN when it is sent.
        SetState(msNotReady);
        char cmd[64];
        snprintf(cmd, sizeof cmd, "AT+CPIN=\"%s\"", mPin);
        SendCommand(cmd, 5000, &ZGsmModem::InitHandler, msInitPIN);
        return;
      }
      code = zgmcSIMPINRequired;
      break;
    case 3: code = zgmcSIMPINRequired; break;
    case 2: case 4: code = zgmcSIMPUKRequired; break;
    default: code = zgmcSIMFailure; break;
  }
  mFailCode = code;
  SetState(msSIMCardError);
  mOwner->OnFail(code);
}

// One or three parameters are a notice with the status first; two or four answer a query, with the
// reporting mode before the status. So "+CREG: 2,1" has status 1, and "+CREG: 0" is a notice of
// status 0.
void ZGsmModem::OnRegistry() {
  int n = ParamCount();
  bool unsolicited = n == 1 || n == 3;
  if (!unsolicited && n != 2 && n != 4) return;
  int status = NumParam(unsolicited ? 0 : 1, 0);
  // A nonzero status shows the module is handling registration again, so the start timeout and a
  // pending workaround are cancelled.
  if (status != 0) {
    DisarmTimers(tkRegistry);
    if (mWorkaroundArmed) {
      DisarmTimers(tkWorkaround);
      mWorkaroundArmed = false;
      Log("MODEM_WRK: hanging \"%s\" workaround...", kSpuriousRegistryLoss);
    }
    // 1 is registered at home, 5 registered while roaming.
    if (status == 1 || status == 5) {
      mRegisteredOnce = true;
      if (mState == msReady) {
        SendCommand("AT+COPS?", 5000);
      } else if (mState == msInitServices || mState == msSIMCardError ||
                 mState == msNetworkError || mState == msRegistryError) {
        // The error states are included so that a network coming back completes the setup and
        // leads to ready again.
        SendCommand("AT+COPS?", 5000);
        if (mCallForwardReset)
          SendCommand("AT+CCFC=4,0", 30000, &ZGsmModem::InitHandler, msInitCallForward);
        else
          RegisterCallWaiting();
      }
      return;
    }
    // Still searching during the start is normal and no failure.
    if (status == 2 && mState == msInitServices) return;
    RegistryFailure();
    return;
  }
  if (unsolicited) {
    // The card is queried first, to tell a lost SIM from a lost network; the handler decides by
    // the answer.
    SendCommand("AT+CPIN?", 30000, &ZGsmModem::UnsolicitedRegistryFailHandler);
  } else if (mState == msInitServices) {
    // Gives the module 60 seconds to begin registering before OnTimer reports a failure.
    ArmTimer(tkRegistry, 60000);
  } else {
    RegistryFailure();
  }
}

void ZGsmModem::RegistryFailure() {
  // A modem already in an error state keeps that state and does not report twice.
  if (mState >= msModemError) return;
  SetState(msRegistryError);
  mOperator[0] = 0;
  mFailCode = zgmcNetworkNotAllowed;
  mOwner->OnFail(zgmcNetworkNotAllowed);
}

bool ZGsmModem::UnsolicitedRegistryFailHandler(int ev) {
  // The card answered, so the loss is the network's; an error instead points to the SIM.
  if (ev == meOK) {
    SetState(msRegistryError);
    mOperator[0] = 0;
    mFailCode = zgmcNetworkNotAllowed;
    mOwner->OnFail(zgmcNetworkNotAllowed);
    // Needs an earlier registration, so a modem that has not yet found a network is not reset.
    // OnRegistry cancels the timer if a nonzero status arrives within the 70 seconds.
    if (mWorkaround && mRegisteredOnce) {
      Log("MODEM_WKA: triggering \"%s\" workaround...", kSpuriousRegistryLoss);
      mWorkaroundArmed = true;
      ArmTimer(tkWorkaround, 70000);
    }
  } else if (ev == meCmeError || ev == meError) {
    CheckSIMFailure(mFailCode);
  }
  return false;
}

void ZGsmModem::OnSigStrength() {
  // The first reading after an unknown strength starts the periodic query, provided an interval is
  // set.
  if (mSignalInterval && mStrength == 255) {
    mSignalTick = ZHostSystem::GetTick();
    if (!mSignalTick) mSignalTick = 1;
  }
  const char* s = GetParam(0);
  if (!s || !*s) {
    Log("MODEM_WRN: Signal strength missing, ignoring +CSQ...");
    return;
  }
  // 99 becomes 255, 0 is raised to 1 and 45 is cut to 31, so a stored strength is 1 to 31 or
  // unknown.
  int v = (int)strtol(s, nullptr, 10);
  // 99 is "not known".
  mStrength = v == 99 ? 255 : v <= 0 ? 1 : v > 31 ? 31 : v;
  const char* e = GetParam(1);
  if (!e || !*e) {
    Log("MODEM_WRN: Error rate missing, clearing error rate...");
    mErrorRate = 255;
  } else {
    int r = (int)strtol(e, nullptr, 10);
    // The same treatment for the error rate, which is kept within 0 to 7 or becomes 255 for 99.
    mErrorRate = r == 99 ? 255 : r > 7 ? 7 : r < 0 ? 0 : r;
  }
}

int ZGsmModem::GetRelativeSignalStrength() {
  Lock lock(this);
  // Guards the 32-entry table; the unknown value 255 passes through as 255.
  if (mStrength >= 32 || mStrength < 0) return 255;
  return kRelative[mStrength];
}

// The name is the third parameter. The state test keeps an answer that comes in after a failure
// from filling the operator that the failure cleared.
void ZGsmModem::OnOperatorSel() {
  if (mState <= msInitChannel && ParamCount() == 3)
    CopyField(mOperator, sizeof mOperator, GetSafeParam(2));
}

void ZGsmModem::OnErrorConfig() {
  // An answer of either value proves the module is alive, so the count of timeouts starts over.
  mNoResponse = 0;
  // The start script sets this to 1, so a 0 means the module lost its settings through a restart.
  // A missing value counts as 1.
  if (NumParam(0, 1) != 0) return;
  if (mState == msInitModem) {
    Log("MODEM_WRN: Modem responding AT+CMEE? on modem initialization procedure, ignoring...");
    return;
  }
  Log("MODEM_WRN: Modem performed spurious reset, power supply failure? Restarting...");
  Initialize();
  SetState(msSearchModem);
  // The OK belonging to this answer is still to come. InitHandler takes it in msSearchModem as if
  // it answered the probe, and goes on with ATZ0.
  mHandler = &ZGsmModem::InitHandler;
  mTimeout = 5000;
  mSent = true;
  mSentTick = ZHostSystem::GetTick();
  if (!mSentTick) mSentTick = 1;
}

// ---- periodic work ----

void ZGsmModem::TickTimer() {
  Lock lock(this);
  unsigned now = ZHostSystem::GetTick();
  // The unsigned difference stays right when the tick wraps past zero.
  if (mSentTick && !mPiecesHeld && now - mSentTick >= (unsigned)mTimeout) {
    if (mState == msInitChannel) {
      Log("MODEM_WRN: Command not responding, aborting...");
      // InitHandler is still installed, so the result of this "AT" is judged as the result of the
      // call waiting command.
      DirectSend("AT");
    } else {
      Log("MODEM_WRN: Command not responding, restarting communication...");
      // The first five timeouts send a probe and the sixth gives up; an answer to the probe resets
      // the count in OnErrorConfig.
      if (mNoResponse++ > 4) {
        Log("MODEM_ERR: No communication to modem.");
        SetState(msModemError);
        mOperator[0] = 0;
        mFailCode = zgmcNoConnectionToPhone;
        mStrength = mErrorRate = 255;
        mOwner->OnFail(zgmcNoConnectionToPhone);
        // Without a working module the waiting commands are dropped; clearing the ticks stops the
        // timeout and the periodic query.
        EmptyQueue();
        mSignalTick = mSentTick = 0;
        mSent = false;
      } else {
        DirectSend("AT+CMEE?");
      }
    }
  }
  if (mSignalTick && now - mSignalTick >= (unsigned)mSignalInterval) {
    // Sent in the ready, not-ready and error states listed here, so the start sequence is not
    // disturbed.
    if (mState == msReady || mState == msNotReady || mState == msModemError ||
        mState == msRegistryError)
      SendCommand("AT+CSQ?");
    else if (mState == msNetworkError)
      SendCommand("AT+CSQ?", 30000, &ZGsmModem::InitHandler);
    // An interval set to zero switches the query off at its next turn.
    mSignalTick = mSignalInterval ? (now ? now : 1) : 0;
  }
  if (mErrorModeTick && now - mErrorModeTick >= 300000) {
    // The answer goes to OnErrorConfig, where a 0 reveals a module that restarted by itself.
    if (mState == msReady || mState == msNetworkError || mState == msRegistryError)
      SendCommand("AT+CMEE?");
    mErrorModeTick = now ? now : 1;
  }
  if (mCcwaTick && now - mCcwaTick >= 2000) {
    Log("MODEM_WRN: CCWA not responding, retrying...");
    const char* first = "1";
    // Without call hold, the first two retries repeat the normal command and the third and fourth
    // turn the indication off, before InitHandler gives up at the fifth refusal.
    if (!(mCcwaRetries <= 2 || mHoldEnabled)) {
      Log("MODEM_WRN: Trying to disable call waiting indication...");
      first = "0";
    }
    char cmd[32];
    snprintf(cmd, sizeof cmd, "AT+CCWA=%s,%s,7", first, mHoldEnabled ? "1" : "0");
    // One retry per refusal; InitHandler sets the tick again if this one is refused too.
    mCcwaTick = 0;
    SendCommand(cmd, 30000, &ZGsmModem::InitHandler);
  }
}

void ZGsmModem::OnTimer(int kind, int arg) {
  switch (kind) {
    case tkPreInit:
    case tkCardChange: {
      char four[5] = "1111";
      // The selected holder gets the one 0 digit, and its number follows in binary at the end.
      // Selection 2 gives "1101", which is written in reverse, so the value sent is 01011010.
      four[mSimSelection & 3] = '0';
      char cmd[64];
      snprintf(cmd, sizeof cmd, "AT+MIOC=01111111,0%c%c%c%c0%c%c", four[3], four[2], four[1],
               four[0], mSimSelection & 2 ? '1' : '0', mSimSelection & 1 ? '1' : '0');
      // Only the start sequence moves on to msInitCard; a later card change leaves the modem's
      // state alone.
      if (kind == tkPreInit)
        SendCommand(cmd, 5000, &ZGsmModem::InitHandler, msInitCard);
      else
        SendCommand(cmd, 30000);
      break;
    }
    case tkCPIN:
      SendCommand("AT+CPIN?", 5000, &ZGsmModem::InitHandler, msInitPIN);
      break;
    case tkRegistry:
      Log("MODEM_WRN: Timed-out waiting for modem to start registry...");
      SetState(msRegistryError);
      mOperator[0] = 0;
      mFailCode = zgmcNetworkNotAllowed;
      mErrorRate = 255;
      mOwner->OnFail(zgmcNetworkNotAllowed);
      break;
    case tkWorkaround: {
      mWorkaroundArmed = false;
      // The warning goes to the monitor once per modem, but the reset below happens each time.
      if (mFirstReport) {
        mFirstReport = false;
        char w[1200];
        snprintf(w, sizeof w, "Found G24 bug \"%s\" in device: %d, modem: %d (%s)",
                 kSpuriousRegistryLoss, mOwner->DeviceIndex(), mOwner->ChannelIndex(), mRevision);
        mOwner->MonitorWarning(w);
      }
      Log("MODEM_WKA: forcing \"%s\" workaround...", kSpuriousRegistryLoss);
      mOwner->ResetModem();
      // The workaround can then fire again only after a new registration.
      mRegisteredOnce = false;
      break;
    }
    case tkSmsPiece:
      SendMsgPart(arg);
      break;
  }
}

// ---- commands ----

int ZGsmModem::SendDtmf(char digit) {
  // strchr also finds the terminating NUL, so a zero digit needs its own test; an unsupported
  // digit returns 5 and sends nothing.
  if (!strchr("0123456789*#ABCD", digit) || !digit) return 5;
  char cmd[16];
  snprintf(cmd, sizeof cmd, "AT+VTS=\"%c\"", digit);
  return SendCommand(cmd);
}

int ZGsmModem::ChangeSimCard(int n) {
  Lock lock(this);
  // First sends a pattern in which none of the four select digits is 0; the timer sends the new
  // selection 2 seconds later. The return value covers this first command only.
  int r = SendCommand("AT+MIOC=01111111,01111100");
  // Kept within 0 to 3, so 5 selects holder 1.
  mSimSelection = n & 3;
  ArmTimer(tkCardChange, 2000);
  return r;
}

void ZGsmModem::GetGsmStatus(ZGsmStatus* out) {
  // Held for the whole copy, so the fields belong to one moment.
  Lock lock(this);
  memset(out, 0, sizeof *out);
  // On the scale of 0 to 100, with 255 for unknown.
  out->SignalStrength = (uint8_t)GetRelativeSignalStrength();
  out->ErrorRate = (uint8_t)mErrorRate;
  out->Valid = 1;
  CopyField(out->Operator, sizeof out->Operator, mOperator);
  for (int i = 0; i < 6; ++i) {
    out->Calls[i].State = (uint8_t)mCalls[i].state;
    out->Calls[i].Mode = (uint8_t)mCalls[i].mode;
    CopyField(out->Calls[i].Number, sizeof out->Calls[i].Number, mCalls[i].number);
    out->Calls[i].Flags = (uint8_t)mCalls[i].flags;
  }
  // Minus one after Initialize, until a count is known.
  out->UnreadSMS = mUnread;
  out->HoldEnabled = mHoldEnabled;
  CopyField(out->Serial, sizeof out->Serial, mSerial);
  out->SimSelection = (uint8_t)mSimSelection;
}
