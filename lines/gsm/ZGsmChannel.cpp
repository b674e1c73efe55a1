/*
 * Connects one GSM modem to the telephony API in both directions. Characters from the board pass
 * through Receive and the line assembler, and each finished line becomes an event, while reports
 * of the modem object arrive in the On... methods and are queued as events. Commands enter through
 * the static Cmd... handlers, which find the channel, check its state and call the modem object,
 * whose AT text leaves as board messages. Start-up and reset run as a chain of timers, and
 * TickTimer drives the LED and a watchdog. The modem is called from several threads' entry points,
 * so shared flags and ticks are atomic.
 */
#include "ZGsmChannel.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include "ZBaseException.h"
#include "ZDevice.h"
#include "ZHostSystem.h"
#include "ZLogger.h"
#include "ZMonitor.h"
#include "ZParams.h"
#include "TimerManager.h"
#include "q9rcodes.h"

std::recursive_mutex ZGsmChannel::sRefLock;

namespace {

// These values index mTimers, which has three slots, so a new timer needs a larger array and a new
// case in StartTimer.
enum { kTimerStartMessage, kTimerStartUp, kTimerReset };

const int kNewCallText = 52;  // "orig_addr=... gsm_call_ref=..." at most 51 characters
const int kMaxEventText = 1022;

// The void pointer must hold a ZChannel pointer, because a cast from void is valid only back to
// the type that was stored. The dynamic cast then gives null for a channel of another kind, which
// the handlers answer with zsNotAvailable or no event.
ZGsmChannel* Gsm(void* channel) { return dynamic_cast<ZGsmChannel*>(static_cast<ZChannel*>(channel)); }

bool IsTrue(const char* v) { return v && strcasecmp(v, "TRUE") == 0; }

// A decimal value of a key: -1 absent or empty, -2 not a number.
long Number(const char* v) {
  // Callers treat -1 as "use the default" and -2 as an error. "12" gives 12, while "12a" and "-5"
  // both give -2, so a negative number in the text can't be mistaken for an absent key.
  if (!v || !*v) return -1;
  char* end = nullptr;
  const long n = strtol(v, &end, 10);
  return *end || n < 0 ? -2 : n;
}

// Reverse of the coding names SendSMS accepts; a value other than 8 or 16 is reported as iso88591.
const char* CodingName(int coding) { return coding == 8 ? "user" : coding == 16 ? "ucs2" : "iso88591"; }

}  // namespace

// Members are built in the order the class declares them, so mModem must stay declared before
// mAssembler, whose initializer already takes the modem's pointer.
ZGsmChannel::ZGsmChannel()
    : ZMixerChannel(kCalls),
      mModem(new ZGsmModem(this)),
      mAssembler(
          mModem.get(), [this](const char* line) { Trace("%s", line); },
          [this](const char* line) {
            // Runs inside mAssembler.Put, so mQueueLines, mLastLine and mLinesEnded are the values
            // Receive has just set.
            Q9R_EVENT* e = TextEvent(EV_RECV_FROM_MODEM, 0, line);
            ++mLinesEnded;
            if (mQueueLines) {
              Queue(e);
              return;
            }
            // A newer line pushes the one held before it into the queue, so lines keep their order
            // and the last one stays with Receive to hand over.
            if (mLastLine) Queue(mLastLine);
            mLastLine = e;
          }),
      mSimHolders(1) {
  for (auto& k : mCallKind) k.store(0);
  mCallStatus.store(zcsFail);
}

// The timers carry a bare pointer to this channel, so they are stopped before its members go.
ZGsmChannel::~ZGsmChannel() { StopTimers(); }

// The logger is a function static, created on the first call and shared by the GSM channels.
ZLogger* ZGsmChannel::GetLogger() {
  static ZLogger* logger = new ZLogger(zlsQ9R, zlqCallControl, "GSM", "call_control", 16);
  return logger;
}

int ZGsmChannel::DeviceIndex() const { return mDevice ? mDevice->GetDeviceIndex() : -1; }

void ZGsmChannel::ModemTrace(const char* line) { Trace("%s", line); }

void ZGsmChannel::MonitorWarning(const char* line) {
  if (Monitor) Monitor->Warning(DeviceIndex(), 0, "%s", line);
  Trace("%s", line);
}

// ---------------------------------------------------------------- board messages

int ZGsmChannel::SendATCmdThroughDSP(const char* text, bool lineEnd) {
  const size_t n = strlen(text);
  // The message's size is one byte: a 252-character text leaves no room
  // for its carriage return.
  if (n > static_cast<size_t>(kMaxText) || (lineEnd && n == static_cast<size_t>(kMaxText))) {
    Trace("MODEM_TX : \"string too long (%u)\"", static_cast<unsigned>(n));
    return zsInvalidParams;
  }
  char shown[kMaxText + 2];
  // The trace shows the copy written by MaskPin; the bytes sent below are taken from the unmasked
  // text.
  ZGsmLineAssembler::MaskPin(text, shown, sizeof shown);
  Trace("MODEM_TX : %s <brk=%s>", shown, lineEnd ? "yes" : "no");
  uint8_t m[3 + kMaxText + 1];
  m[0] = kMsgText;
  m[1] = static_cast<uint8_t>(mIndex);
  m[2] = static_cast<uint8_t>(n + (lineEnd ? 1 : 0));
  memcpy(m + 3, text, n);
  if (lineEnd) m[3 + n] = '\r';
  // The length passed is the three header bytes plus the text. At the limit this is 3 + 252 = 255,
  // the largest value an unsigned char can hold, so kMaxText can't grow without changing the
  // message.
  return mDevice->SendRawCommand(static_cast<unsigned char>(mDevice->GetSignalingDspIndex()), m,
                                 static_cast<unsigned char>(3 + m[2]));
}

int ZGsmChannel::SendControl(uint8_t sub) {
  const uint8_t m[3] = {kMsgControl, static_cast<uint8_t>(mIndex), sub};
  return mDevice->SendRawCommand(static_cast<unsigned char>(mDevice->GetSignalingDspIndex()), m, 3);
}

// Feeds the characters to the assembler, whose callback fills mLastLine and mLinesEnded during
// Put. The caller that passes out receives the last line's event itself, or null when no line
// ended; without out, that event is queued.
void ZGsmChannel::Receive(const char* data, int count, bool queue, Q9R_EVENT** out) {
  mQueueLines = queue;
  mLastLine = nullptr;
  mLinesEnded = 0;
  // Read before Put, so the tick below is renewed only for a channel that was active when the
  // characters came. OnActiveChannel stores its own tick when it activates the channel.
  const bool active = mActive.load();
  mAssembler.Put(data, count);
  // Characters that don't complete a line leave the watchdog running.
  if (active && mLinesEnded > 0) mWatchdogTick.store(ZHostSystem::GetTick());
  if (out)
    *out = mLastLine;
  else if (mLastLine)
    Queue(mLastLine);
  mLastLine = nullptr;
}

Q9R_EVENT* ZGsmChannel::EvtRecvFromModem(void* c, unsigned char* m, Q9R_CMD_DEF*) {
  ZGsmChannel* g = Gsm(c);
  if (!g) return nullptr;
  Q9R_EVENT* e = nullptr;
  // This message carries one character, so usually no line ends and the event stays null. When one
  // does, its event is returned rather than queued.
  g->Receive(reinterpret_cast<const char*>(m + 2), 1, false, &e);
  return e;
}

Q9R_EVENT* ZGsmChannel::EvtRecvBlkFromModem(void* c, unsigned char* m, Q9R_CMD_DEF*) {
  ZGsmChannel* g = Gsm(c);
  if (!g) return nullptr;
  // The device checked the count against the frame.
  g->Receive(reinterpret_cast<const char*>(m + 4), m[2] * 256 + m[3], true, nullptr);
  return nullptr;
}

Q9R_EVENT* ZGsmChannel::EvtModemStatus(void*, unsigned char*, Q9R_CMD_DEF*) { return nullptr; }

// ---------------------------------------------------------------- events

void ZGsmChannel::Queue(Q9R_EVENT* e) {
  // Null is accepted, so the result of a base-class handler can be passed on without a check.
  if (e) mDevice->PutEvent(mIndex, e);
}

// Copies the text into a new event, cut to 1022 characters, and reserves one more byte for the
// closing zero.
Q9R_EVENT* ZGsmChannel::TextEvent(int code, int addInfo, const char* text) {
  size_t n = strlen(text);
  if (n > static_cast<size_t>(kMaxEventText)) n = kMaxEventText;
  Q9R_EVENT* e = mDevice->MakeEvent(code, addInfo, static_cast<int>(n + 1));
  memcpy(e->Params, text, n);
  e->Params[n] = 0;
  return e;
}

// Used where the application must tell calls apart: the event's text names the call by its index.
void ZGsmChannel::CallEvent(int code, int addInfo, int index) {
  char text[32];
  snprintf(text, sizeof text, "gsm_call_ref=\"%d\"", index);
  Queue(TextEvent(code, addInfo, text));
}

// A nonzero mCallKind marks a call in progress: 1 for incoming, 2 for outgoing. The call given is
// left out, so the answer is the same before and after its own entry changes.
bool ZGsmChannel::OtherCalls(int index) {
  for (int i = 0; i < kCalls; ++i)
    if (i != index && mCallKind[i].load()) return true;
  return false;
}

int ZGsmChannel::StatOfCause(int cause) {
  switch (cause) {
    case zgccNone: case zgccNormalCallClear: return -1;
    case zgccUserBusy: return 6;
    case zgccNoUserResponding: case zgccNoAnswerFromUser: return 7;
    case zgccCallRejected: case zgccFacilityRejected: return 8;
    case zgccNumberChanged: return 9;
    case zgccUnallocatedNumber: case zgccInvalidNumberFormat: return 10;
    case zgccDestinationOutOfOrder: return 11;
    case zgccNoCircuitChannelAvail: case zgccSwitchCongestion: return 12;
    case zgccNoRouteToDest: case zgccNetworkOutOfOrder: case zgccTemporaryFailure: return 13;
    // A cause without a counter of its own still counts, in 14; only the two causes that return -1
    // go uncounted.
    default: return 14;
  }
}

void ZGsmChannel::CountCause(int cause) {
  const int s = StatOfCause(cause);
  if (s >= 0) IncrementStat(s);
}

static bool ValidIndex(int i) { return i >= 0 && i < ZGsmChannel::kCalls; }

void ZGsmChannel::OnFail(int code) {
  Trace("GSM: OnFail(%d)", code);
  // The base class builds the event; the modem's code is added before it is queued.
  Q9R_EVENT* e = ZMixerChannel::OnFail(static_cast<uint8_t*>(nullptr));
  if (e) e->AddInfo = code;
  Queue(e);
}

void ZGsmChannel::OnRelease() {
  Trace("GSM: OnRelease()");
  Queue(ZMixerChannel::OnRelease(static_cast<uint8_t*>(nullptr)));
}

void ZGsmChannel::OnActiveChannel() {
  Trace("GSM: OnActiveChannel()");
  // The tick is stored before mActive is set. In the other order TickTimer could see an active
  // channel with an old tick and reset the modem at once.
  mWatchdogTick.store(ZHostSystem::GetTick());
  // The exchange lets the board count this channel once, however often the modem reports itself
  // active. A restart doesn't clear mActive, so it adds nothing to the count.
  if (!mActive.exchange(true))
    if (ZGsmBoard* b = dynamic_cast<ZGsmBoard*>(mDevice)) b->CountEnabledChannel();
}

void ZGsmChannel::OnSeizureStart() {
  Trace("GSM: OnSeizureStart()");
  Queue(ZMixerChannel::OnSeizureStart(static_cast<uint8_t*>(nullptr)));
}

void ZGsmChannel::OnNewCallEvent(int index) {
  ZGsmStatus st;
  // The caller's number isn't part of the report, so it is taken from a status snapshot; an index
  // outside the call table gives an empty number.
  mModem->GetGsmStatus(&st);
  const char* number = ValidIndex(index) ? st.Calls[index].Number : "";
  Trace("GSM: OnNewCall(%d,%s)", index, number);
  if (ValidIndex(index)) mCallKind[index].store(1);
  char text[kNewCallText];
  snprintf(text, sizeof text, "orig_addr=\"%s\" gsm_call_ref=\"%d\"", number, index);
  Queue(TextEvent(EV_NEW_CALL, 0, text));
  StartAnalyzer(zcsIncoming, index);
}

void ZGsmChannel::OnCallSuccess(int index) {
  Trace("GSM: OnCallSuccess(%d)", index);
  if (ValidIndex(index)) mCallKind[index].store(2);
  CallEvent(EV_CALL_SUCCESS, 0, index);
  StartAnalyzer(zcsOutgoing, index);
}

void ZGsmChannel::OnConnect(int index) {
  Trace("GSM: OnConnect(%d)", index);
  // With hold enabled several calls can exist, so the event names its call and the automatic
  // features are switched on only if no other call is tracked. Without hold the base class makes
  // the plain event.
  if (mHoldEnabled.load()) {
    if (!OtherCalls(index)) {
      Trace("GSM: EnableAutoFeatures()");
      EnableAutoFeatures();
    }
    CallEvent(EV_CONNECT, 0, index);
  } else {
    EnableAutoFeatures();
    Queue(ZChannel::OnConnect());
  }
  ConnectAnalyzer(GetCallStatus(), index);
}

void ZGsmChannel::OnDisconnect(int index) {
  const int cause = mModem->FailCode();
  Trace("GSM: OnDisconnect(%d,%d)", index, cause);
  // Cleared so that later OtherCalls checks for other calls no longer find this one.
  if (ValidIndex(index)) mCallKind[index].store(0);
  StopAnalyzer(GetCallStatus(), index);
  if (mHoldEnabled.load()) {
    // The automatic features serve the whole channel, so they stay on while another call remains.
    if (!OtherCalls(index)) {
      Trace("GSM: DisableAutoFeatures()");
      DisableAutoFeatures();
    }
    CallEvent(EV_DISCONNECT, cause, index);
  } else {
    Queue(ZMixerChannel::OnDisconnect(static_cast<uint8_t*>(nullptr)));
  }
  // Without hold zgccNone is passed, which StatOfCause maps to -1, so nothing is counted here.
  CountCause(mHoldEnabled.load() ? cause : zgccNone);
}

void ZGsmChannel::OnCallFail(int index) {
  const int cause = mModem->FailCode();
  Trace("GSM: OnCallFail(%d,%d)", index, cause);
  // A negative index means the failure belongs to no call: there is no entry to clear and no
  // analyzer to stop, and the event carries no call reference.
  if (index < 0) {
    Queue(mDevice->MakeEvent(EV_CALL_FAIL, zgccInterworking, 0));
    CountCause(zgccInterworking);
    return;
  }
  if (ValidIndex(index)) mCallKind[index].store(0);
  StopAnalyzer(GetCallStatus(), index);
  CallEvent(EV_CALL_FAIL, cause, index);
  CountCause(cause);
}

void ZGsmChannel::OnCallHoldStart(int index) {
  Trace("GSM: OnCallHoldStart(%d)", index);
  CallEvent(EV_CALL_HOLD_START, 0, index);
  StopAnalyzer(GetCallStatus(), index);
}

void ZGsmChannel::OnCallHoldStop(int index) {
  Trace("GSM: OnCallHoldStop(%d)", index);
  CallEvent(EV_CALL_HOLD_STOP, 0, index);
}

void ZGsmChannel::OnCallMptyStart(int index) {
  Trace("GSM: OnCallMptyStart(%d)", index);
  CallEvent(EV_CALL_MPTY_START, 0, index);
  StopAnalyzer(GetCallStatus(), index);
}

void ZGsmChannel::OnCallMptyStop(int index) {
  Trace("GSM: OnCallMptyStop(%d)", index);
  CallEvent(EV_CALL_MPTY_STOP, 0, index);
}

void ZGsmChannel::OnCmdStatus(int code) {
  Trace("GSM: OnCmdStatus(%d)", code);
  Queue(mDevice->MakeEvent(EV_GSM_COMMAND_STATUS, code, 0));
}

void ZGsmChannel::OnNewSMS(int count) {
  Trace("GSM: OnNewSMS(%d)", count);
  Queue(mDevice->MakeEvent(EV_NEW_SMS, count, 0));
}

// Builds the text by kind: 3 is a broadcast, 2 a delivery confirmation, and other values an
// ordinary message. The address and date fields are limited to 60 characters each.
std::string ZGsmChannel::SmsInfoText(const SmsRecvInfo& s) {
  char text[2048];
  if (s.kind == 3) {
    snprintf(text, sizeof text,
             "sms_type=\"broadcast\" sms_serial=\"%d\" sms_id=\"%d\" sms_page=\"%d\" sms_page_count=\"%d\" "
             "sms_size=\"%d\" sms_coding=\"%s\"",
             s.serial, s.messageId, s.page, s.pageCount, s.length, CodingName(s.coding));
    return text;
  }
  if (s.kind == 2) {
    snprintf(text, sizeof text,
             "sms_type=\"confirm\" sms_from=\"%.60s\" sms_date=\"%.60s\" sms_sc_date=\"%.60s\" sms_status=\"%d\"",
             s.origin, s.timeStamp, s.dischargeTime, s.status);
    return text;
  }
  snprintf(text, sizeof text,
           "sms_type=\"message\" sms_from=\"%.60s\" sms_date=\"%.60s\" sms_size=\"%d\" sms_coding=\"%s\"", s.origin,
           s.timeStamp, s.length, CodingName(s.coding));
  std::string out = text;
  if (s.headerPresent) out += " sms_data_header=\"TRUE\"";
  // A part count of zero marks a message that isn't split, and the three concatenation keys are
  // then left out.
  if (s.partCount > 0) {
    snprintf(text, sizeof text,
             " sms_concat=\"TRUE\" sms_concat_ref=\"%d\" sms_concat_part_id=\"%d\" sms_concat_parts=\"%d\"",
             s.reference, s.partNumber, s.partCount);
    out += text;
  }
  if (s.classPresent) out += " sms_alert=\"TRUE\"";
  return out;
}

void ZGsmChannel::OnSMSInfo(const SmsRecvInfo& info) {
  const std::string text = SmsInfoText(info);
  Trace("GSM: OnSMSInfo(%s)", text.c_str());
  Queue(TextEvent(EV_SMS_INFO, 0, text.c_str()));
}

void ZGsmChannel::OnSMSData(const SmsRecvInfo& info) {
  // The whole text as delivered: the record's length counts the modem's
  // units (octets of a hexadecimal body, none for a broadcast).
  const std::string text(info.text, strnlen(info.text, static_cast<size_t>(kMaxEventText)));
  Trace("GSM: OnSMSData(%s)", text.c_str());
  Queue(TextEvent(EV_SMS_DATA, 0, text.c_str()));
}

// The number comes from a file rather than from the channel, so channels draw on one sequence and
// it continues after a restart of the program.
int ZGsmChannel::TakeSmsReference() { return NextRefNumber(RefNumberPath()); }

void ZGsmChannel::OnSMSSendResult(int code) {
  Trace("GSM: OnSMSSendResult(%d)", code);
  Queue(mDevice->MakeEvent(EV_SMS_SEND_RESULT, code, 0));
}

// ---------------------------------------------------------------- calls

int ZGsmChannel::Connect() {
  if (!(mModem->CallState() & 16)) {
    Trace("GSM: CM_CONNECT without waiting call");
    return zsInvalidState;
  }
  Trace("GSM: Connect()");
  return mModem->Connect();
}

int ZGsmChannel::MakeCall(ZMakeCallParams* params) {
  const char* dest = params ? params->GetValue(0) : nullptr;
  const char* orig = params ? params->GetValue(1) : nullptr;
  if (!dest || !*dest) return zsInvalidParams;
  // The only origin accepted is "restricted", which is passed to the modem as a flag; another
  // number can't be given as origin.
  if (orig && strcmp(orig, "restricted") != 0) return zsInvalidParams;
  if (GetCallStatus() == zcsFail) return zsFail;
  if (mModem->State() != msReady) return zsInvalidState;
  // The base class learns of the outgoing call before the modem is asked to dial, so reports
  // caused by the dialling come after it.
  OnNewCall(zcsOutgoing);
  Trace("GSM: MakeCall(%s%s)", dest, orig ? ",restricted" : "");
  return mModem->MakeCall(dest, orig != nullptr);
}

// Serves both the API's Disconnect, which gives no reference, and CM_DISCONNECT, which may name
// one call. Without a reference the modem gets -1 instead of a call index.
int ZGsmChannel::DisconnectCall(const char* ref) {
  const int status = GetCallStatus();
  if (status == zcsFail) {
    Trace("GSM: CM_DISCONNECT on zcsFail");
    return zsFail;
  }
  if (status != zcsIncoming && status != zcsOutgoing) {
    Trace("GSM: CM_DISCONNECT while not zcsIncoming nor zcsOutgoing");
    return zsInvalidState;
  }
  if (ref && *ref) {
    const int n = atoi(ref);
    Trace("GSM: Disconnect(%d)", n);
    return mModem->Disconnect(n);
  }
  Trace("GSM: Disconnect()");
  return mModem->Disconnect(-1);
}

int ZGsmChannel::Disconnect() { return DisconnectCall(nullptr); }

int ZGsmChannel::SendDtmfCommand(char digit) {
  // Boards that don't send digits through the modem leave the tone to the base class.
  if (!mModemDtmf) return ZChannel::SendDtmfCommand(digit);
  const int r = mModem->SendDtmf(digit);
  TemporizeOutDSPDtmf(mDtmfDuration);
  return r;
}

// Limits n to 1 ... 5 and keeps the channel's waiting time in step with the modem's tone: n = 3
// gives 3 * 100 + 150 = 450 ms, and n = 5 gives 650, the value mDtmfDuration starts with.
void ZGsmChannel::SendDtmfGenerationTime(int n) {
  if (n > 5) n = 5;
  if (n <= 0) n = 1;
  mDtmfDuration = n * 100 + 150;
  mModem->SetToneDuration(n);
}

// Channel and modem each keep this flag: the channel chooses the form of its events by it, so both
// must change together.
void ZGsmChannel::SetHoldEnabled(bool on) {
  mHoldEnabled.store(on);
  mModem->SetHoldEnabled(on);
}

// ---------------------------------------------------------------- SMS

int ZGsmChannel::PrepareSMS(const char* text) {
  const size_t n = text ? strlen(text) : 0;
  // The limit of 38760 equals 255 parts of 152 septets, the longest 7-bit text SendSMS can split.
  if (n > static_cast<size_t>(kMaxPrepared)) return zsInvalidParams;
  // The text belongs to a send in progress until its last part went.
  if (mModem->SmsWriteState() != swIdle) return zsBusy;
  Trace("GSM: PrepareSMS(%s)", text ? text : "");
  mSend.text.assign(text ? text : "", text ? text + n : nullptr);
  // The closing zero is stored but not counted in textLength.
  mSend.text.push_back(0);
  mSend.textLength = static_cast<int>(n);
  return zsSuccess;
}

// Reads the last number, writes back the next one and returns it: a file with 7 gives 8, and 255
// gives 256. With 256, or with content that isn't a number in range, the sequence starts again at
// 1. The lock covers reading and writing together, so two channels of this process can't take the
// same number from one reading.
int ZGsmChannel::NextRefNumber(const std::string& path) {
  std::lock_guard<std::recursive_mutex> g(sRefLock);
  if (FILE* f = fopen(path.c_str(), "r+")) {
    int n = 0;
    const bool read = fscanf(f, "%d", &n) == 1;
    if (read && n >= 1 && n <= 255) {
      ++n;
      // Repositioning is required between reading and writing the same stream. The new number is
      // never shorter than the old one in plain form, so 9 is fully overwritten by 10.
      rewind(f);
      const bool ok = fprintf(f, "%d\n", n) > 0;
      fclose(f);
      if (ok) return n;
    } else {
      fclose(f);
    }
  }
  // Reached when the file is absent, out of range or couldn't be rewritten. If it can't be created
  // either, the caller still gets 1.
  if (FILE* f = fopen(path.c_str(), "w")) {
    fprintf(f, "1\n");
    fclose(f);
  }
  return 1;
}

std::string ZGsmChannel::RefNumberPath() {
  char path[512];
  snprintf(path, sizeof path, "%s/%d.%d.%d/zgsmrefnumber.dat", ZHostSystem::GetWorkDirectory(), 2, 1, 0);
  return path;
}

int ZGsmChannel::SendSMS(ZSMSParams& p) {
  // Checked before mSend is touched, since the record may still serve a message whose parts are
  // going out.
  if (mModem->SmsWriteState() != swIdle) return zsBusy;
  const char* to = p.GetValue(0);
  if (!to || !*to || strlen(to) > static_cast<size_t>(kMaxSmsTo)) return zsInvalidParams;
  // Every send starts from a cleared record; the prepared text stays.
  std::vector<char> text;
  // Swapping takes the text out of the record without copying it, so Reset can clear the other
  // fields and the text is put back afterwards.
  text.swap(mSend.text);
  const int prepared = mSend.textLength;
  mSend.Reset();
  mSend.text.swap(text);
  mSend.textLength = prepared;
  snprintf(mSend.destination, sizeof mSend.destination, "%s", to);

  const char* coding = p.GetValue(1);
  if (!coding || !*coding || !strcmp(coding, "text") || !strcmp(coding, "iso88591"))
    mSend.coding = 7;
  else if (!strcmp(coding, "8-bits") || !strcmp(coding, "user"))
    mSend.coding = 8;
  else if (!strcmp(coding, "ucs2"))
    mSend.coding = 16;
  else
    return zsInvalidParams;

  const long size = Number(p.GetValue(2));
  // An absent size means the whole prepared text; a given size may shorten it but not reach past
  // its end.
  if (size == -2 || size > prepared) return zsInvalidParams;  // beyond the prepared text
  if (size >= 0) mSend.textLength = static_cast<int>(size);
  const int length = mSend.textLength;
  const char* body = mSend.text.empty() ? "" : mSend.text.data();

  // Lengths in the coding's own units: septets, octets, characters.
  int units = length, one = 140, part = 134;
  if (mSend.coding == 7) {
    units = ZPDUConverter::SeptetCount(reinterpret_cast<const uint8_t*>(body), length);
    one = 160;
    part = 152;
  } else if (mSend.coding == 16) {
    // Four prepared characters make one UCS-2 unit, so a text of 280 characters is 70 units and
    // still fits one message.
    units = length / 4;
    one = 70;
    part = 67;
  }
  mSend.alert = IsTrue(p.GetValue(6));
  // A message of several parts has less room in each, so the single limit decides whether to split
  // and the part limit how often. In 8-bit coding 140 octets go as one message, while 141 give
  // (141 + 133) / 134 = 2 parts.
  const bool multi = units > one;
  if (multi) {
    // 7-bit parts end before an escape pair that would not fit.
    mSend.partCount = mSend.coding == 7
                          ? ZPDUConverter::SeptetParts(reinterpret_cast<const uint8_t*>(body), length, part)
                          : (units + part - 1) / part;
    if (mSend.partCount > 255) return zsInvalidParams;
    mSend.currentPart = 1;  // the reference comes once every part is built
  }
  mSend.confirm = IsTrue(p.GetValue(5));
  mSend.dataHeader = IsTrue(p.GetValue(3));

  const long port = Number(p.GetValue(4));
  if (port != -1) {
    // A port can't be combined with a data header of the application or with a message in several
    // parts.
    if (port < 0 || port > 65535 || mSend.dataHeader || multi) return zsInvalidParams;
    // The port's header takes 7 octets of the message.
    const int room = mSend.coding == 7 ? 152 : mSend.coding == 8 ? 133 : 66;
    if (units > room) return zsInvalidParams;
    mSend.userPort = static_cast<int>(port);
  }

  const long src = Number(p.GetValue(7)), dst = Number(p.GetValue(8)), days = Number(p.GetValue(10));
  if (src == -2 || dst == -2 || days == -2) return zsInvalidParams;
  if (src >= 0) mSend.wapSourcePort = static_cast<int>(src);
  if (dst >= 0) mSend.wapDestPort = static_cast<int>(dst);
  if (days >= 0) mSend.wapExpiryDays = static_cast<int>(days);
  // The presence of a link makes the message a WAP push; its kind depends on whether there is text
  // as well.
  if (const char* link = p.GetValue(9)) {
    const int n = static_cast<int>(strlen(link));
    if (mSend.wapSourcePort > 65535 || mSend.wapDestPort > 65535) return zsInvalidParams;
    const bool ucs2 = mSend.coding == 16;
    // Room the fixed bytes of the push leave in 140 octets.
    if (length > 0) {
      Trace("GSM: WAP Push SI Message");
      // Link and text share the room: in UCS-2 a text of 5 units leaves 39 characters for the
      // link, since 39 + 5 = 44.
      if (n + units > (ucs2 ? 44 : 89)) return zsInvalidParams;
    } else {
      Trace("GSM: WAP Push SL Message");
      if (n > (ucs2 ? 56 : 112)) return zsInvalidParams;
    }
    memcpy(mSend.wapLink, link, static_cast<size_t>(n));
    mSend.wapLink[n] = 0;
    mSend.wapLinkLength = n;
  }
  Trace("GSM: SendSMS(%s,%d,%d)", mSend.destination, mSend.coding, length);
  if (multi) Trace("GSM: More Messages to Send. Sending part(%d) of (%d)", mSend.currentPart, mSend.partCount);
  return mModem->SendSMS(mSend);
}

// ---------------------------------------------------------------- commands

int ZGsmChannel::CmdDisconnect(void* c, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZGsmChannel* g = Gsm(c);
  if (!g) return zsNotAvailable;
  try {
    ZGSMParams p(static_cast<const char*>(command->Params));
    return g->DisconnectCall(p.GetValue(0));
  } catch (ZBaseException* e) {
    if (Monitor) Monitor->Warning("Error, CM_DISCONNECT %s", e->GetMessage() ? e->GetMessage() : "");
    delete e;
    return zsInvalidParams;
  }
}

int ZGsmChannel::CmdGetSMS(void* c, Q9R_COMMAND*, Q9R_CMD_DEF*) {
  ZGsmChannel* g = Gsm(c);
  if (!g) return zsNotAvailable;
  if (g->GetCallStatus() == zcsFail) return zsFail;
  g->Trace("GSM: GetSMS()");
  return g->mModem->ListUnreadSMS();
}

int ZGsmChannel::CmdCheckForNewSMS(void* c, Q9R_COMMAND*, Q9R_CMD_DEF*) {
  ZGsmChannel* g = Gsm(c);
  if (!g) return zsNotAvailable;
  g->Trace("GSM: CheckSMS()");
  g->mModem->CheckUnreadSMS();
  return zsSuccess;
}

int ZGsmChannel::CmdPrepareSMS(void* c, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZGsmChannel* g = Gsm(c);
  return g ? g->PrepareSMS(static_cast<const char*>(command->Params)) : zsNotAvailable;
}

int ZGsmChannel::CmdSendSMS(void* c, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZGsmChannel* g = Gsm(c);
  if (!g) return zsNotAvailable;
  try {
    ZSMSParams p(static_cast<const char*>(command->Params));
    return g->SendSMS(p);
  } catch (ZBaseException* e) {
    if (Monitor) Monitor->Warning("Erro CM_SEND_SMS %s", e->GetMessage() ? e->GetMessage() : "");
    delete e;
    return zsInvalidParams;
  }
}

int ZGsmChannel::CmdSendToModem(void* c, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZGsmChannel* g = Gsm(c);
  if (!g) return zsNotAvailable;
  const char* text = static_cast<const char*>(command->Params);
  if (!text || strlen(text) >= static_cast<size_t>(kMaxModemCommand)) return zsInvalidParams;
  return g->mModem->SendCommand(text, 30000);
}

int ZGsmChannel::CmdHoldSwitch(void* c, Q9R_COMMAND*, Q9R_CMD_DEF*) {
  ZGsmChannel* g = Gsm(c);
  if (!g) return zsNotAvailable;
  if (g->GetCallStatus() == zcsFail) return zsFail;
  g->Trace("GSM: HoldSwitch()");
  return g->mModem->HoldSwitch();
}

int ZGsmChannel::CmdMptyConf(void* c, Q9R_COMMAND*, Q9R_CMD_DEF*) {
  ZGsmChannel* g = Gsm(c);
  if (!g) return zsNotAvailable;
  if (g->GetCallStatus() == zcsFail) return zsFail;
  g->Trace("GSM: MptyConf()");
  return g->mModem->MptyConf();
}

int ZGsmChannel::CmdMptySplit(void* c, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZGsmChannel* g = Gsm(c);
  if (!g) return zsNotAvailable;
  try {
    ZGSMParams p(static_cast<const char*>(command->Params));
    if (g->GetCallStatus() == zcsFail) return zsFail;
    const char* ref = p.GetValue(0);
    // Unlike a disconnect, a split needs to know which call to separate, so a missing reference is
    // refused.
    if (!ref || !*ref) return zsInvalidParams;
    g->Trace("GSM: Mptysplit(%d)", atoi(ref));
    return g->mModem->MptySplit(atoi(ref));
  } catch (ZBaseException* e) {
    if (Monitor) Monitor->Warning("Erro CM_MPTY_SPLIT %s", e->GetMessage() ? e->GetMessage() : "");
    delete e;
    return zsInvalidParams;
  }
}

int ZGsmChannel::CmdSelectSIMCard(void* c, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZGsmChannel* g = Gsm(c);
  if (!g || g->mSimHolders < 2) return zsNotAvailable;
  const char* text = static_cast<const char*>(command->Params);
  // Requiring a digit first rules out an empty text and a sign, so the number can't come out
  // negative from "-1". Holders count from 0: with two, 0 and 1 are accepted.
  if (!text || !isdigit(static_cast<unsigned char>(text[0]))) return zsInvalidParams;
  const int n = atoi(text);
  if (n >= g->mSimHolders) return zsInvalidParams;
  g->mModem->ChangeSimCard(n);
  return zsSuccess;
}

int ZGsmChannel::CmdResetModem(void* c, Q9R_COMMAND*, Q9R_CMD_DEF*) {
  ZGsmChannel* g = Gsm(c);
  return g ? g->RestartModem() : zsNotAvailable;
}

// ---------------------------------------------------------------- life

void ZGsmChannel::StartTimer(int which, uint32_t ms) {
  TimerManager* t = TimerManager::instance();
  if (!t) return;
  void (*cb)(void*) = which == kTimerStartMessage ? StartMessageCallback
                      : which == kTimerStartUp    ? StartUpCallback
                                                  : ResetCallback;
  unsigned long long old;
  {
    // Starting a timer again replaces the pending one: its id is taken out of the slot under the
    // lock and stopped after the lock is released. Fired takes the same lock in a callback, so
    // holding it here could deadlock if stopTimer waits for that callback.
    std::lock_guard<std::mutex> g(mTimerLock);
    old = mTimers[which];
    mTimers[which] = 0;
  }
  if (old) t->stopTimer(old);
  const unsigned long long id = t->startTimer(ms, this, cb);
  std::lock_guard<std::mutex> g(mTimerLock);
  mTimers[which] = id;
}

void ZGsmChannel::StopTimers() {
  TimerManager* t = TimerManager::instance();
  unsigned long long ids[3];
  {
    // The ids are copied and cleared under the lock, then stopped outside it, for the same reason
    // as in StartTimer.
    std::lock_guard<std::mutex> g(mTimerLock);
    for (int i = 0; i < 3; ++i) {
      ids[i] = mTimers[i];
      mTimers[i] = 0;
    }
  }
  if (t)
    for (unsigned long long id : ids)
      if (id) t->stopTimer(id);
}

// A fired timer leaves its slot; then its step.
ZGsmChannel* ZGsmChannel::Fired(void* context, int which) {
  // StartTimer passes this as a ZGsmChannel pointer, so the cast must name that type and not a
  // base class, unlike in Gsm.
  ZGsmChannel* g = static_cast<ZGsmChannel*>(context);
  std::lock_guard<std::mutex> l(g->mTimerLock);
  // A cleared slot keeps StartTimer and StopTimers from stopping an id that has already fired.
  g->mTimers[which] = 0;
  return g;
}

void ZGsmChannel::StartMessageCallback(void* context) { Fired(context, kTimerStartMessage)->SendControl(kCtlStart); }
void ZGsmChannel::StartUpCallback(void* context) { Fired(context, kTimerStartUp)->StartUpDelayed(); }
void ZGsmChannel::ResetCallback(void* context) { Fired(context, kTimerReset)->StartUp(); }

void ZGsmChannel::StartUp() {
  ZMixerChannel::StartUp();
  Trace("GSM: InitModem()");
  mLedTick.store(ZHostSystem::GetTick());
  // Both timers count from now: the board gets its start message after 4500 ms and the modem
  // object starts at 14500 ms, 10 seconds later.
  StartTimer(kTimerStartMessage, kStartMessageMs);
  StartTimer(kTimerStartUp, kStartUpMs);
}

void ZGsmChannel::StartUpDelayed() {
  Trace("GSM: StartUp()");
  mModem->StartUp();
  // This ends the reset; until here RestartModem refuses another one, also during the first
  // start-up, because mResetting begins as true.
  mResetting.store(false);
}

void ZGsmChannel::ShutdownSignal() {
  Trace("GSM: Shutdown()");
  mModem->Shutdown();
  SendControl(kCtlShutdown);
}

int ZGsmChannel::RestartModem() {
  // The exchange tests and sets the flag in one step, so of two threads asking at once one does
  // the reset and the other gets zsInvalidState. From here it takes 4500 ms to StartUp and 14500
  // ms more to StartUpDelayed, about 19 seconds in which further requests are refused.
  if (mResetting.exchange(true)) return zsInvalidState;
  ShutdownSignal();
  StartTimer(kTimerReset, kResetDelayMs);
  return zsSuccess;
}

void ZGsmChannel::TickTimer() {
  ZMixerChannel::TickTimer();
  mModem->TickTimer();
  const uint32_t now = ZHostSystem::GetTick();
  // The unsigned difference stays right when the tick counter wraps: from 4294967040 to 100 it
  // gives 356, which is past the 250 ms.
  if (now - mLedTick.load() >= kLedMs) {
    mLedTick.store(now);
    const int state = mModem->State();
    bool on;
    // The LED stays on while the modem is idle or not ready and off in the four error states.
    // Otherwise, as during a call or an SMS, it changes at each step, so it blinks with a period
    // of about half a second.
    if ((state == msReady && mModem->CallState() == 0 && mModem->SmsReadState() == srIdle &&
         mModem->SmsWriteState() == swIdle) ||
        state == msNotReady)
      on = true;
    else if (state == msModemError || state == msSIMCardError || state == msNetworkError ||
             state == msRegistryError)
      on = false;
    else
      on = !mLedOn;
    mLedOn = on;
    SendControl(on ? kCtlLedOn : kCtlLedOff);
  }
  // An active modem that has completed no line for 300000 ms, five minutes, is restarted. Channels
  // that never became active are left alone.
  if (mActive.load() && now - mWatchdogTick.load() >= kWatchdogMs) {
    if (Monitor)
      Monitor->Warning(DeviceIndex(), 0, "Dev: %d, Ch: %d. Modem reseted by Watch-Dog Timer.", DeviceIndex(), mIndex);
    Log(zllWarning, "GSM: Modem reseted by Watch-Dog Timer.");
    RestartModem();
    // Gives the modem a new full period, also when RestartModem refused because a reset was
    // already running; otherwise the warning would repeat at each tick.
    mWatchdogTick.store(now);
  }
}

void ZGsmChannel::GetStatus(Q9R_CHANNEL_STATUS* status) {
  ZMixerChannel::GetStatus(status);
  const int state = mModem->State();
  switch (state) {
    case msReady:
      // A call takes precedence over an SMS in the status, so an SMS transfer during a call is
      // reported as a call in progress.
      status->AddInfo = mModem->CallState() != 0 ? zgsmCallInProgress
                        : mModem->SmsReadState() != srIdle || mModem->SmsWriteState() != swIdle ? zgsmSMSInProgress
                                                                                                 : zgsmIdle;
      break;
    case msModemError: status->AddInfo = zgsmModemError; break;
    case msSIMCardError: status->AddInfo = zgsmSIMCardError; break;
    case msNetworkError:
    case msRegistryError: status->AddInfo = zgsmNetworkError; break;
    default: status->AddInfo = zgsmNotReady; break;
  }
}

void ZGsmChannel::GetGsmStatus(Q9R_GSM_CHANNEL_STATUS* out) {
  static_assert(sizeof(ZGsmStatus) <= sizeof(Q9R_GSM_CHANNEL_STATUS), "GSM status record");
  ZGsmStatus st;
  mModem->GetGsmStatus(&st);
  // Clears the whole record first, so fields not filled below reach the application as zero.
  memset(out, 0, sizeof *out);
  out->SignalStrength = st.SignalStrength;
  out->ModemState = st.ErrorRate;
  out->Fixed = 1;
  // The copy takes the size of the destination, here and for the numbers and the serial text, so
  // the source arrays must be at least as large.
  memcpy(out->ModemText, st.Operator, sizeof out->ModemText);
  for (int i = 0; i < kCalls; ++i) {
    out->Calls[i].Value1 = st.Calls[i].State;
    out->Calls[i].Value2 = st.Calls[i].Mode;
    memcpy(out->Calls[i].Number, st.Calls[i].Number, sizeof out->Calls[i].Number);
    out->Calls[i].Value3 = st.Calls[i].Flags;
  }
  out->Value232 = st.UnreadSMS;
  out->Value236 = st.HoldEnabled;
  memcpy(out->Text240, st.Serial, sizeof out->Text240);
  out->Flags = st.SimSelection;
}
