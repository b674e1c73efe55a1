/*
 * Turns LAPD frames, Q.931 messages and numeric codes into text for the trace log. Codes are
 * looked up in constant tables, with unknown ones printed as numbers; the two format functions
 * build a whole message piece by piece through Text, which cuts it at the buffer's end. Functions
 * that format a whole message first ask whether the line would be written and otherwise do no
 * work. The static buffers serve one thread at a time, so IsdnMonit_AppInterface uses a stack
 * buffer on the host's thread. The Q.931 lines carry the call number last set through
 * IsdnMonit_setCurrentCallId.
 */
#include "IsdnMonit.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "IsdnCore.h"
#include "Lapd.h"

namespace {

struct Name {
  uint32_t value;
  const char* text;
};

// Returns either a table text or the fallback buffer, so a result for an unknown code lasts only
// until that buffer is used again. The format must take exactly one integer.
const char* Lookup(const Name* table, size_t n, uint32_t value, char* fallback, size_t size,
                   const char* format = "0x%02X") {
  for (size_t i = 0; i < n; i++)
    if (table[i].value == value) return table[i].text;
  snprintf(fallback, size, format, value);
  return fallback;
}

// Both arguments must be real arrays, since sizeof on a pointer would give the pointer's size;
// getAppInterfaceName receives a pointer and therefore calls Lookup itself.
#define LOOKUP(table, value, buf) Lookup(table, sizeof(table) / sizeof(table[0]), value, buf, sizeof(buf))

// Unnumbered frames are listed with the P/F bit clear: SABME with P set is 0x7F, and 0x7F & 0xEF =
// 0x6F, which is 111.
const Name kLapdMsg[] = {{0, "I"},    {1, "RR"},   {3, "UI"},  {5, "RNR"},    {9, "REJ"},
                         {15, "DM"},  {67, "DISC"}, {99, "UA"}, {111, "SABME"}, {135, "FRMR"}};
const Name kLapdState[] = {{0, "RELEASED"}, {1, "ESTABLISHING"}, {2, "RELEASING"},
                           {3, "ESTABLISHED"}, {4, "TIMEOUT"}, {6, "DISABLED"}};
const Name kQ931Msg[] = {
    {1, "ALERT"},      {2, "CALL PROC"}, {3, "PROG"},      {5, "SETUP"},      {7, "CONN"},
    {13, "SETUP ACK"}, {15, "CONN ACK"}, {32, "USER INFO"}, {33, "SUS REJ"},  {34, "RES REJ"},
    {37, "SUS"},       {38, "RES"},      {45, "SUS ACK"},   {46, "RES ACK"},  {69, "DISC"},
    {70, "REST"},      {77, "REL"},      {78, "REST ACK"},  {90, "REL COM"},  {96, "SEGMENT"},
    {98, "FACILITY"},  {110, "NOTIFY"},  {117, "STATUS ENQ"}, {121, "CONG CTL"}, {123, "INFO"},
    {125, "STATUS"}};
const Name kQ931Ie[] = {
    {4, "bearer cap"},      {8, "cause"},           {16, "call id"},       {20, "call state"},
    {24, "channel id"},     {28, "facility"},       {30, "prog ind"},      {32, "net spec fac"},
    {39, "notific ind"},    {40, "display"},        {41, "date time"},     {44, "keypad fac"},
    {52, "signal"},         {64, "info rate"},      {66, "tran delay"},    {67, "tran delay sel"},
    {74, "rev charge ind"}, {76, "connected number"}, {108, "calling pn"}, {109, "calling ps"},
    {112, "called pn"},     {113, "called ps"},     {116, "redir number"}, {120, "trans net sel"},
    {121, "restart ind"},   {124, "llc"},           {125, "hlc"},          {126, "uu"},
    {127, "escape"},        {160, "more data"},     {161, "send complete"}};
const Name kLapdLog[] = {{0, "Invalid N(R)"},
                         {1, "DM received"},
                         {2, "FRMR recevied"},
                         {3, "No peer response"},
                         {4, "DISC received"},
                         {5, "Remote link reset"},
                         {6, "Local link reset"},
                         {7, "TX queue overflow"},
                         {8, "Physical link down"},
                         {9, "Restart received"},
                         {10, "No CHANNEL available"},
                         {11, "Can't find call context"},
                         {12, "SETUP received with already in use CRV"},
                         {13, "No CALL available"},
                         {14, "Data Link being resetted by timeout"}};
const Name kQ931Log[] = {{0, "Missing mandatory I.E."},
                         {1, "Unhandled message"},
                         {2, "STATUS received"},
                         {3, "Client out-of-sync"},
                         {4, "Timer out-of-context"}};
const Name kQ931State[] = {
    {0, "U0 Null"},           {1, "U1 Call Initiated"},      {2, "U2 Overlap Sending"},
    {3, "U3 Outgoing Call Proc"}, {4, "U4 Call Delivered"},  {6, "U6 Call Present"},
    {7, "U7 Call Received"},  {8, "U8 Connect Request"},     {9, "U9 Incoming Call Proc"},
    {10, "U10 Active"},       {11, "U11 Disconnect Request"}, {12, "U12 Disconnect Ind"},
    {19, "U19 Release Request"}, {25, "U25 Overlap Receive"}};
const Name kAppInterface[] = {
    {129, "SETUP_IND"},     {130, "CALL_PROC_IND"},  {131, "MORE_INFO_IND"},
    {132, "ALERTING_IND"},  {133, "CONNECTED_IND"},  {134, "RELEASE_IND"},
    {135, "DISC_IND"},      {136, "PROGRESS_IND"},   {137, "SSCT_RES"},
    {138, "USER_INFO_IND"}, {145, "SETUP_REQ"},      {146, "INFO_REQ"},
    {147, "CALL_PROC_REQ"}, {148, "ALERTING_REQ"},   {149, "SETUP_RESP"},
    {150, "DISC_REQ"},      {151, "RELEASE_REQ"},    {152, "STATUS_ENQ_REQ"},
    {153, "SINGLE_STEP_TRANSFER_REQ"}, {154, "USER_INFO_REQ"}, {155, "PROGRESS_REQ"},
    {156, "CALL_TRANSFER_REQ"}};

// One buffer per kind, so names of different kinds can share a log line. Sixteen bytes hold
// "0xFFFFFFFF"; the state buffer is larger because "U%d - Invalid" can take 22 characters.
char gLapdMsgBuf[16], gLapdStateBuf[16], gQ931MsgBuf[16], gQ931IeBuf[16], gLapdLogBuf[16],
    gQ931LogBuf[16], gQ931StateBuf[32], gAppWorkerBuf[16];

ZIsdnMonitoringFlags gFlags;
// Atomic so that it can be set and read from different threads; -1 stands for no call.
std::atomic<int> gCurrentCallId{-1};

// Bounded appending into a fixed buffer.
class Text {
 public:
  Text(char* out, size_t size) : mOut(out), mSize(size), mLen(0) {
    if (size) out[0] = 0;
  }
  void Add(const char* format, ...) TARVO_PRINTF(2, 3) {
    // Written as an addition so that a size of 0 also stops here; mSize - 1 would wrap round.
    if (mLen + 1 >= mSize) return;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(mOut + mLen, mSize - mLen, format, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length it wanted, not what it wrote. With 1024 bytes and 1020 used, a
    // piece of 10 gives 1030, which is brought back to 1023, the place of the terminator.
    mLen += (size_t)n;
    if (mLen >= mSize) mLen = mSize - 1;
  }

 private:
  char* mOut;
  size_t mSize;
  size_t mLen;
};

// Text buffers of the worker thread.
char gLapdText[1024];
char gQ931Text[1024];

}  // namespace

const char* getLapdMsgName(uint32_t code) { return LOOKUP(kLapdMsg, code, gLapdMsgBuf); }
const char* getLapdStateName(uint32_t state) { return LOOKUP(kLapdState, state, gLapdStateBuf); }
const char* getQ931MsgName(uint32_t type) { return LOOKUP(kQ931Msg, type, gQ931MsgBuf); }
const char* getQ931IeName(uint32_t id) { return LOOKUP(kQ931Ie, id, gQ931IeBuf); }
const char* getLapdLogName(uint32_t reason) { return LOOKUP(kLapdLog, reason, gLapdLogBuf); }
const char* getQ931LogName(uint32_t reason) { return LOOKUP(kQ931Log, reason, gQ931LogBuf); }
const char* getQ931StateName(uint32_t state) {
  return Lookup(kQ931State, sizeof(kQ931State) / sizeof(kQ931State[0]), state, gQ931StateBuf,
                sizeof(gQ931StateBuf), "U%d - Invalid");
}
// The caller supplies the buffer because this is used from the worker and from the host's thread.
const char* getAppInterfaceName(uint32_t msgId, char* buf, size_t size) {
  return Lookup(kAppInterface, sizeof(kAppInterface) / sizeof(kAppInterface[0]), msgId, buf,
                size);
}

void formatLapdMsg(char* out, size_t size, const uint8_t* frame, int length, bool sent,
                   bool isNetwork) {
  Text t(out, size);
  // The control octet is the third one, so a shorter frame has no kind to name and only its octets
  // are shown.
  if (length < 3) {
    for (int i = 0; i < length; i++) t.Add(" %02X", frame[i]);
    return;
  }
  // Read the C/R bit as the peer reads it for a frame we sent.
  LapdMessage m;
  bool ok = LapdMsg_decode(&m, frame, length, sent ? !isNetwork : isNetwork);
  if (!ok) {
    // Too short for its kind: name and octets only.
    t.Add("%s", getLapdMsgName((frame[2] & 1) ? (frame[2] & 0xEF) : 0));
  } else {
    // The bracket is left open for the branches below to close: an RR response with F set and N(R)
    // 5 reads "RR [R (F=1), N(R)=  5]".
    t.Add("%s %s%s", getLapdMsgName(m.code), m.isCommand ? "[C (P=" : "[R (F=", m.pf ? "1)" : "0)");
    if (m.code == leI)
      t.Add(", N(S)=%3u, N(R)=%3u]", m.ns, m.nr);
    else if (m.code == leRR || m.code == leRNR || m.code == leREJ)
      t.Add(", N(R)=%3u]", m.nr);
    else
      t.Add("]");
  }
  for (int i = 0; i < length; i++) t.Add(" %02X", frame[i]);
}

void formatQ931Msg(char* out, size_t size, const uint8_t* msg, int length) {
  Text t(out, size);
  // The message type is read from the fifth octet, which assumes a call reference of two octets.
  // Anything shorter is shown as "?", or as nothing when it is empty.
  if (length < 5) {
    t.Add("%s", length > 0 ? "?" : "");
    return;
  }
  t.Add("%s", getQ931MsgName(msg[4]));
  int pos = 5;
  while (pos < length) {
    uint8_t id = msg[pos];
    // An element with the top bit set is a single octet with no length after it: 0xA1 prints as
    // "send complete: [a1] 0".
    if (id & 0x80) {
      t.Add("\n\t\t%s: [%02x] 0", getQ931IeName(id), id);
      pos++;
      continue;
    }
    if (pos + 1 >= length) {
      t.Add("\n\t\t%s: [%02x]", getQ931IeName(id), id);
      break;
    }
    int len = msg[pos + 1];
    t.Add("\n\t\t%s: [%02x] %d:", getQ931IeName(id), id, len);
    // Bounded by the message as well as by the element's own length. In a message of 10 octets, an
    // element at 5 claiming 9 shows octets 7 to 9, and pos becomes 16, which ends the outer loop.
    for (int i = 0; i < len && pos + 2 + i < length; i++) t.Add("%02x ", msg[pos + 2 + i]);
    pos += len + 2;
  }
}

void IdsnMonit_SetMonitFlags(const ZIsdnMonitoringFlags* flags) {
  memcpy(&gFlags, flags, kIsdnStackMonitoringFlagsSize);
}

void IsdnMonit_init() { gCurrentCallId = -1; }

void IsdnMonit_setCurrentCallId(int callId) { gCurrentCallId = callId; }

void IsdnMonit_LapdMsgRx(int nai, int length, const uint8_t* frame) {
  // Tested first because the text is costly to build and would otherwise be made for each frame.
  if (!IsdnLog_active(ilcLapd, illTrace)) return;
  formatLapdMsg(gLapdText, sizeof(gLapdText), frame, length, false, IsdnMgr_ifIsPriNetwork(nai));
  IsdnLog_logNai(ilcLapd, illTrace, nai, "<- LAPD MSG %s", gLapdText);
}

void IsdnMonit_LapdMsgTx(int nai, const uint8_t* header, const uint8_t* payload) {
  if (!IsdnLog_active(ilcLapd, illTrace)) return;
  // Room for a header of up to 5 octets and the most a payload's length octet can state; header[0]
  // must not exceed 5.
  uint8_t frame[5 + 255];
  int n = header[0];
  memcpy(frame, header + 1, n);
  if (payload) {
    // Both buffers begin with their length octet, which is not part of the frame: a header of 4
    // and a payload of 20 give n = 24.
    memcpy(frame + n, payload + 1, payload[0]);
    n += payload[0];
  }
  formatLapdMsg(gLapdText, sizeof(gLapdText), frame, n, true, IsdnMgr_ifIsPriNetwork(nai));
  IsdnLog_logNai(ilcLapd, illTrace, nai, "-> LAPD MSG %s", gLapdText);
}

void IsdnMonit_LapdState(int nai, uint32_t state) {
  IsdnLog_logNai(ilcLapd, illTrace, nai, "LAPD STT %s", getLapdStateName(state));
}

void IsdnMonit_LapdLog(int nai, uint32_t reason) {
  IsdnLog_logNai(ilcLapd, illTrace, nai, "LAPD LOG %s", getLapdLogName(reason));
}

void IsdnMonit_Q931ChannelMsgRx(int nai, int length, const uint8_t* msg, uint32_t reference) {
  if (!IsdnLog_active(ilcQ931, illTrace)) return;
  formatQ931Msg(gQ931Text, sizeof(gQ931Text), msg, length);
  // The mask drops the top bit, the call reference flag, so 0x8005 and 0x0005 are both shown as
  // crv 5 and the two directions of a call can be matched.
  IsdnLog_logNaiCall(ilcQ931, illTrace, nai, gCurrentCallId, "<- Q931 MSG [crv=%x] %s",
                     reference & 0x7FFF, gQ931Text);
}

void IsdnMonit_Q931ChannelMsgTx(int nai, int length, const uint8_t* msg, uint32_t reference) {
  if (!IsdnLog_active(ilcQ931, illTrace)) return;
  formatQ931Msg(gQ931Text, sizeof(gQ931Text), msg, length);
  IsdnLog_logNaiCall(ilcQ931, illTrace, nai, gCurrentCallId, "-> Q931 MSG [crv=%x] %s",
                     reference & 0x7FFF, gQ931Text);
}

void IsdnMonit_Q931State(int nai, const char* stateName, uint32_t reference) {
  IsdnLog_logNaiCall(ilcQ931, illTrace, nai, gCurrentCallId, "Q931 STT [crv= %x] %s",
                     reference & 0x7FFF, stateName);
}

void IsdnMonit_Q931Log(int nai, uint32_t reason, uint32_t reference) {
  IsdnLog_logNaiCall(ilcQ931, illTrace, nai, gCurrentCallId, "Q931 LOG [crv= %x] %s",
                     reference & 0x7FFF, getQ931LogName(reason));
}

void IsdnMonit_AppInterface(const IsdnEvent* event, bool onHostThread) {
  // The cast is not checked, so only events that really are Q931Msg objects may be passed in.
  int call = (int)static_cast<const Q931Msg*>(event)->callId;
  char hostBuf[16];
  // The worker's static buffer must not be touched from the host's thread, where both could write
  // to it at once.
  char* buf = onHostThread ? hostBuf : gAppWorkerBuf;
  size_t size = onHostThread ? sizeof(hostBuf) : sizeof(gAppWorkerBuf);
  if (event->source == imHost || event->source == imQ931) {
    IsdnLog_logNaiCall(ilcQ931, illTrace, event->nai, call, "%s %s",
                       event->source == imHost ? "CC->Q931" : "Q931->CC",
                       getAppInterfaceName(event->msgId, buf, size));
  } else {
    IsdnLog_logNaiCall(ilcQ931, illTrace, event->nai, 0, "%s %s", "ERROR",
                       "UNDEFINED SOURCE MODULE ON FormatAppInterface");
  }
}
