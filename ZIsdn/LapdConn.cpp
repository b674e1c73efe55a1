// LAPD data-link state machine of one connection (multiple-frame operation,
// SAPI 0, TEI 0, modulo 128), run by the table interpreter.
#include <string.h>

#include "FsmMgr.h"
#include "IsdnMonit.h"
#include "Lapd.h"

namespace {

// The connection that conditions and actions work on. LapdConn_data and LapdConn_txReady set it
// and leave it set, so LapdConn_checkTxReady and the exported timer functions act on the
// connection handled last.
LapdConnection* gConn;
// The event being executed. The accessors below cast it without a check, so a table row may use
// only conditions and actions that fit its event: N(R) and N(S) tests need a received frame, timer
// tests need leTimer, SaveIFrame needs leDataReq.
IsdnEvent* gEvent;

LapdMessage* Rx() { return static_cast<LapdMessage*>(gEvent); }
uint32_t Nr() { return Rx()->nr; }
uint32_t Ns() { return Rx()->ns; }
uint32_t Mod128(uint32_t v) { return v & 127; }

// Sequence comparisons modulo 128 relative to V(A).
uint32_t FromVa(uint32_t v) { return Mod128(v - gConn->va); }

// ---- conditions ----
bool ifNsEqVr() { return Ns() == gConn->vr; }
bool ifNsNeVr() { return Ns() != gConn->vr; }
bool ifNrEqVs() { return Nr() == gConn->vs; }
bool ifNrEqVa() { return Nr() == gConn->va; }
// Some, but not all, outstanding frames are acknowledged. Measuring both values from V(A) keeps
// the test right across the wrap: with V(A)=126 and V(S)=3, N(R)=1 gives distance 3, which lies
// between 0 and 5.
bool ifNrGtVaAndNrLtVs() {
  uint32_t nr = FromVa(Nr());
  return nr > 0 && nr < FromVa(gConn->vs);
}
// Nothing new is acknowledged although frames are outstanding; rows using this leave T200 running.
bool ifNrEqVaAndNrLtVs() { return Nr() == gConn->va && gConn->va != gConn->vs; }
bool ifNrGeVaAndNrLtVs() { return FromVa(Nr()) < FromVa(gConn->vs); }
// The full valid range, both ends included. With V(A)=126 and V(S)=3 it accepts 126 to 3, while
// N(R)=4 has distance 6, beyond 5, and falls through to the INVALID_NR row.
bool ifNrGeVaAndNrLeVs() { return FromVa(Nr()) <= FromVa(gConn->vs); }
bool ifPbitIs1() { return Rx()->pf == 1; }
bool ifFrameIsCommand() { return Rx()->isCommand != 0; }
int ExpiredTimer() { return static_cast<LapdTimerMsg*>(gEvent)->timer; }
bool ifTimerIsT200() { return ExpiredTimer() == ltT200; }
bool ifRcIsEqualToN200() { return gConn->rc >= kLapdN200; }
bool ifFrameIsResponse() { return Rx()->isCommand == 0; }
bool ifFbitIs1() { return Rx()->pf == 1; }
bool ifTimerIsT203() { return ExpiredTimer() == ltT203; }
bool ifTimerIsTRejectRecovery() { return ExpiredTimer() == ltRejectRecovery; }

// ---- helpers ----
void SetPending(uint32_t code, bool command, uint8_t pf) {
  // There is one pending slot, so a second call before transmission replaces the first frame.
  // Reset empties the slot, which is why rows put Reset before the action that prepares a frame.
  LapdMessage& p = gConn->pending;
  p.code = code;
  p.isCommand = command;
  p.pf = pf;
  // N(R) is taken now, not at transmission, so TxDataInd, which advances V(R), has to run before
  // TxAck for the response to cover the frame just received.
  p.nr = gConn->vr;
  p.ns = 0;
  p.info = nullptr;
}

// A busy host is reported to the peer as RNR, in answers, polls and separate acknowledgements
// alike.
uint32_t ReadyCode() { return IsdnMgr_isHostFree() ? leRR : leRNR; }

// Removes the oldest message of the ring (acknowledged or reset).
void RemoveOldest() {
  LapdConnection* c = gConn;
  if (c->count == 0) return;
  c->count--;
  // The ring owns a buffer from actionSaveIFrame until this point, because it may have to be sent
  // again.
  SystemMgr_freeBuf(c->ring[c->oldest]);
  c->ring[c->oldest] = nullptr;
  c->oldest = (c->oldest + 1) % kLapdRingSize;
  // The warning ends well below where it began: set at 60 queued messages, cleared when the count
  // falls to 6. The gap stops Q.931 from getting alternating high and low events around one limit.
  if (c->count < c->lowWater && c->queueWarning) {
    IsdnLog_logNai(ilcLapd, illTrace, c->nai, "Queue warning off");
    ZIsdn_insertMsg(new Q931MgrMsg(c->nai, qeQueueLow, imLapd));
    c->queueWarning = 0;
  }
}

void StopTimer(LapdConnection* c, int index) {
  if (!c->timers[index]) return;
  // The pending event comes back from the timer service and is deleted here. Clearing the handle
  // makes a second stop harmless.
  delete static_cast<IsdnEvent*>(IsdnTimer_stopTimer(c->timers[index]));
  c->timers[index] = 0;
}

void StartTimer(LapdConnection* c, int index) {
  // Stopping first means a restart replaces the running timer, keeping one timer per index.
  StopTimer(c, index);
  LapdTimerMsg* t = new LapdTimerMsg(c->nai, index);
  int ms = IsdnMgr_getLapdTimerValue(c->nai, index);
  // A configured value of zero or less becomes 1 ms. If no timer could be started the handle stays
  // 0 and the event is still owned here, so it is deleted.
  c->timers[index] = IsdnTimer_startTimer(ms > 0 ? (unsigned)ms : 1u, t, LapdMgr_timerExpired);
  if (!c->timers[index]) delete t;
}

// ---- actions ----
void actionResetAllVars() {
  // Drops all queued and unacknowledged messages, clears the sequence variables and stops the
  // three timers. Rows must therefore start their new timer after Reset, or it would be stopped at
  // once.
  LapdConnection* c = gConn;
  c->va = c->vs = c->vr = 0;
  c->peerBusy = 0;
  // Lets the frame prepared by the following actions go out at the next LapdConn_checkTxReady,
  // without waiting for an earlier transmission to be confirmed.
  c->ready = 1;
  while (c->count) RemoveOldest();
  c->oldest = c->tail = c->next = c->count = 0;
  c->pending.code = kLapdNoFrame;
  c->ackPending = 0;
  c->rc = 0;
  c->rejectException = 0;
  for (int i = 0; i < 3; i++) StopTimer(c, i);
}
void actionStartT200() {
  // T200 and T203 exclude each other: T200 guards an expected answer, T203 an idle link, so
  // starting one stops the other.
  StopTimer(gConn, ltT203);
  StartTimer(gConn, ltT200);
}
void actionTxSabme() { SetPending(leSABME, true, 1); }
void actionStartT203() {
  StopTimer(gConn, ltT200);
  StartTimer(gConn, ltT203);
}
// The F bit of the answer repeats the P bit of the received command.
void actionTxUa() { SetPending(leUA, false, Rx()->pf); }
void actionTxEstablishInd() { IsdnMgr_linkEstablishInd(gConn->nai); }
void actionTxEstablishConf() { IsdnMgr_linkEstablishConf(gConn->nai); }

void actionSaveIFrame() {
  LapdConnection* c = gConn;
  LapdServerMsg* req = static_cast<LapdServerMsg*>(gEvent);
  // With all 120 slots taken the message is not queued: its buffer goes with the event, and a
  // posted leEstablish resets the link through the default table, discarding the queue too.
  if (c->count >= kLapdRingSize) {
    IsdnLog_logNai(ilcLapd, illError, c->nai, "No room left on I queue, resetting link!");
    IsdnMonit_LapdLog(c->nai, 7);
    req->release = 1;
    ZIsdn_insertMsg(new LapdMgrMsg(c->nai, leEstablish, imLapd));
    return;
  }
  c->ring[c->tail] = req->buffer;
  // Ownership passes to the ring; without this the event's destructor would free a buffer that is
  // still to be sent.
  req->release = 0;
  c->tail = (c->tail + 1) % kLapdRingSize;
  c->count++;
  if (c->count >= c->highWater && !c->queueWarning) {
    IsdnLog_logNai(ilcLapd, illTrace, c->nai, "Queue warning on");
    ZIsdn_insertMsg(new Q931MgrMsg(c->nai, qeQueueHigh, imLapd));
    c->queueWarning = 1;
  }
}

void actionTxDataInd() {
  // The frame is dropped before V(R) moves, so later acknowledgements keep asking for the same
  // N(S) and the peer can repeat it.
  if (!IsdnMgr_isHostFree()) {
    IsdnLog_logNai(ilcLapd, illWarning, gConn->nai, "Local busy, dropping I frame...");
    return;
  }
  gConn->vr = Mod128(gConn->vr + 1);
  // The message lives on the stack and its info points into the received frame; both are valid
  // just for the duration of this call.
  LapdClientMsg msg(gConn->nai, Rx()->info, Rx()->infoLength);
  Q931Mgr_clientEntry(&msg);
}

void actionSetVaToNr() {
  // Frees one buffer per newly acknowledged frame: V(A)=126 and N(R)=1 free 3. N(R) must already
  // have been checked against V(A) to V(S), or messages not yet sent would be removed.
  uint32_t n = FromVa(Nr());
  while (n--) RemoveOldest();
  gConn->va = Nr();
}

void actionTxAck() {
  // A command with P=1 needs an immediate response with F=1. Otherwise the acknowledgement is just
  // noted, and LapdConn_checkTxReady carries it in the next I-frame or sends it separately.
  if (Rx()->isCommand && Rx()->pf) {
    SetPending(ReadyCode(), false, 1);
  } else {
    gConn->ackPending = 1;
  }
}

void actionTxRej() {
  // One gap causes one REJ. Further out-of-sequence frames get RR or RNR until an in-sequence
  // frame clears the exception; if none comes before the recovery timer expires, the link is
  // re-established.
  if (!gConn->rejectException) {
    gConn->rejectException = 1;
    StartTimer(gConn, ltRejectRecovery);
    SetPending(leREJ, false, Rx()->pf);
  } else {
    SetPending(ReadyCode(), false, Rx()->pf);
  }
}

void actionTxReleaseInd() { IsdnMgr_linkReleaseInd(gConn->nai); }
void actionStopTimer() {
  StopTimer(gConn, ltT200);
  StopTimer(gConn, ltT203);
}
void actionSetRemoteFree() {
  gConn->peerBusy = 0;
  IsdnMgr_remoteFreeInd(gConn->nai);
}
void actionSetRemoteBusy() {
  // Holds back I-frames in LapdConn_checkTxReady; pending frames and acknowledgements still go
  // out.
  gConn->peerBusy = 1;
  IsdnMgr_remoteBusyInd(gConn->nai);
}
void actionClearRejRecovery() {
  gConn->rejectException = 0;
  StopTimer(gConn, ltRejectRecovery);
}
void actionSetVsToVa() {
  // Goes back to the oldest unacknowledged message, so all outstanding frames are sent again with
  // their old numbers. It must follow SetVaToNr, which first removes those the peer has received.
  gConn->vs = gConn->va;
  gConn->next = gConn->oldest;
}
void actionIncRc() { gConn->rc++; }
void actionTxPoll() { SetPending(ReadyCode(), true, 1); }
void actionResetRc() { gConn->rc = 0; }
void actionTxDisc() { SetPending(leDISC, true, 1); }
void actionTxDisabledInd() { IsdnMgr_linkDisabledInd(gConn->nai); }

void actionWpLog(uint8_t reason) { IsdnMonit_LapdLog(gConn->nai, reason); }
void actionWpStartTimer(uint8_t index) {
  if (index < 3) StartTimer(gConn, index);
}
void actionWpStopTimer(uint8_t index) {
  if (index < 3) StopTimer(gConn, index);
}

// Indexed by Cond, so both lists must keep the same order; inserting an entry in one alone would
// silently change the meaning of the tables.
const FsmCondition kConditions[] = {
    ifNsEqVr,          ifNsNeVr,          ifNrEqVs,          ifNrEqVa,
    ifNrGtVaAndNrLtVs, ifNrEqVaAndNrLtVs, ifNrGeVaAndNrLtVs, ifNrGeVaAndNrLeVs,
    ifPbitIs1,         ifFrameIsCommand,  ifTimerIsT200,     ifRcIsEqualToN200,
    ifFrameIsResponse, ifFbitIs1,         ifTimerIsT203,     ifTimerIsTRejectRecovery};

// Indexed by Act, with the same need for matching order.
const FsmAction kActions[] = {
    actionResetAllVars, actionStartT200,       actionTxSabme,        actionStartT203,
    actionTxUa,         actionTxEstablishInd,  actionTxEstablishConf, actionSaveIFrame,
    actionTxDataInd,    actionSetVaToNr,       actionTxAck,          actionTxRej,
    actionTxReleaseInd, actionStopTimer,       actionSetRemoteFree,  actionSetRemoteBusy,
    actionClearRejRecovery, actionSetVsToVa,   actionIncRc,          actionTxPoll,
    actionResetRc,      actionTxDisc,          actionTxDisabledInd};

const FsmParamAction kParamActions[] = {actionWpLog, actionWpStartTimer, actionWpStopTimer};

// Byte-code helpers.
enum Cond {
  NsEqVr, NsNeVr, NrEqVs, NrEqVa, NrGtVaLtVs, NrEqVaLtVs, NrGeVaLtVs, NrGeVaLeVs,
  PbitIs1, FrameIsCommand, TimerIsT200, RcIsN200, FrameIsResponse, FbitIs1, TimerIsT203,
  TimerIsTRej
};
enum Act {
  Reset, StartT200, TxSabme, StartT203, TxUa, TxEstInd, TxEstConf, SaveIFrame, TxDataInd,
  SetVaToNr, TxAck, TxRej, TxRelInd, StopTimers, SetRemoteFree, SetRemoteBusy, ClearRej,
  SetVsToVa, IncRc, TxPoll, ResetRc, TxDisc, TxDisabledInd
};
#define C(n) (uint8_t)(kFsmCondition + (n))
#define A(n) (uint8_t)(kFsmAction + (n))
// Takes two bytes: the code of parameter action 0, which is actionWpLog, and its reason argument.
#define LOG(r) (uint8_t)(kFsmParamAction + 0), (uint8_t)(r)
#define SAME kFsmSame
#define END kFsmEnd
#define ANY kFsmAnyEvent
// Re-establishment after an invalid N(R).
#define INVALID_NR LOG(0), A(Reset), A(StopTimers), A(TxSabme), A(StartT200), 1

// A row is an event, its conditions, its actions in execution order and the next state, given as a
// LapdState number or SAME. T203 is left running on entry to this state in several rows, so its
// expiry starts a new establishment attempt.
const uint8_t kReleased[] = {
    leSABME, C(FrameIsCommand), A(Reset), A(TxUa), A(StartT203), A(TxEstConf), LOG(5), 3,
    leTimer, A(Reset), A(TxSabme), A(StartT200), 1,
    END};

// The retry count starts at 0, so the first SABME is followed by three repeats; the fourth T200
// expiry finds the count at 3 and reports release. The N200 row must stand before the plain T200
// row, which would match as well.
const uint8_t kEstablishing[] = {
    leTimer, C(TimerIsT200), C(RcIsN200), A(Reset), A(StopTimers), A(TxRelInd), A(StartT203), LOG(3), 0,
    leTimer, C(TimerIsT200), A(TxSabme), A(StartT200), A(IncRc), SAME,
    leUA, C(FrameIsResponse), C(FbitIs1), A(TxEstConf), A(StartT203), LOG(6), 3,
    leSABME, C(FrameIsCommand), A(Reset), A(TxUa), A(StartT203), A(TxEstConf), LOG(5), 3,
    leDataReq, A(SaveIFrame), SAME,
    END};

const uint8_t kReleasing[] = {
    leUA, A(StopTimers), A(TxRelInd), 0,
    END};

// Rows for one event run from narrow to general, with INVALID_NR last as the catch-all. For
// I-frames, N(S) decides between delivery and REJ, while N(R) decides the timer: all acknowledged
// starts T203, partly acknowledged restarts T200, nothing new leaves it alone.
const uint8_t kEstablished[] = {
    leUA, SAME,
    leDataReq, A(SaveIFrame), SAME,
    leI, C(NsEqVr), C(NrEqVs), A(ClearRej), A(SetVaToNr), A(StartT203), A(TxDataInd), A(TxAck), SAME,
    leI, C(NsNeVr), C(NrEqVs), A(SetVaToNr), A(TxRej), A(StartT203), SAME,
    leI, C(NsEqVr), C(NrGtVaLtVs), A(ClearRej), A(StartT200), A(SetVaToNr), A(TxDataInd), A(TxAck), SAME,
    leI, C(NsNeVr), C(NrGtVaLtVs), A(TxRej), A(StartT200), A(SetVaToNr), SAME,
    leI, C(NsEqVr), C(NrEqVaLtVs), A(ClearRej), A(TxDataInd), A(TxAck), SAME,
    leI, C(NsNeVr), C(NrEqVaLtVs), A(TxRej), SAME,
    leI, C(NsEqVr), LOG(0), A(Reset), A(StopTimers), A(TxDataInd), A(TxSabme), A(StartT200), 1,
    leI, INVALID_NR,
    leRR, C(NrEqVs), C(FrameIsCommand), C(PbitIs1), A(SetRemoteFree), A(SetVaToNr), A(TxAck), A(StartT203), SAME,
    leRR, C(FrameIsCommand), C(PbitIs1), C(NrGtVaLtVs), A(SetRemoteFree), A(SetVaToNr), A(TxAck), A(StartT200), SAME,
    leRR, C(FrameIsCommand), C(PbitIs1), C(NrEqVaLtVs), A(SetRemoteFree), A(TxAck), SAME,
    leRR, C(NrEqVs), A(SetRemoteFree), A(StartT203), A(SetVaToNr), SAME,
    leRR, C(NrGtVaLtVs), A(SetRemoteFree), A(StartT200), A(SetVaToNr), SAME,
    leRR, C(NrEqVa), A(SetRemoteFree), SAME,
    leRR, INVALID_NR,
    leRNR, C(FrameIsCommand), C(PbitIs1), C(NrEqVs), A(SetRemoteBusy), A(SetVaToNr), A(TxAck), A(StartT200), SAME,
    leRNR, C(FrameIsCommand), C(PbitIs1), C(NrGeVaLtVs), A(SetRemoteBusy), A(SetVaToNr), A(TxAck), A(StartT200), SAME,
    leRNR, C(NrEqVs), A(SetRemoteBusy), A(StartT200), A(SetVaToNr), SAME,
    leRNR, C(NrGeVaLtVs), A(SetRemoteBusy), A(StartT200), A(SetVaToNr), SAME,
    leRNR, INVALID_NR,
    leREJ, C(FrameIsCommand), C(PbitIs1), C(NrGeVaLeVs), A(TxAck), A(StartT203), A(SetVaToNr), A(SetVsToVa), SAME,
    leREJ, C(NrGeVaLeVs), A(StartT203), A(SetVaToNr), A(SetVsToVa), SAME,
    leREJ, INVALID_NR,
    leTimer, C(TimerIsT200), A(ResetRc), A(TxPoll), A(IncRc), A(StartT200), 4,
    leTimer, C(TimerIsT203), A(ResetRc), A(TxPoll), A(StartT200), 4,
    leTimer, C(TimerIsTRej), A(Reset), A(TxSabme), A(StartT200), LOG(14), 1,
    leDISC, A(Reset), A(TxUa), LOG(4), A(StopTimers), A(TxRelInd), A(StartT203), 0,
    END};

// Entered after a poll. A response with F=1 and a valid N(R) ends it, rewinding V(S) so
// unacknowledged frames are repeated; other valid frames update V(A) but stay here. After a T200
// entry the count is already 1, so two more polls follow before release.
const uint8_t kTimerRecovery[] = {
    leDataReq, A(SaveIFrame), SAME,
    leI, C(PbitIs1), C(NsEqVr), C(NrEqVs), A(ClearRej), A(SetVaToNr), A(TxDataInd), A(TxAck), SAME,
    leI, C(NsEqVr), C(NrEqVs), A(ClearRej), A(SetVaToNr), A(TxDataInd), A(TxAck), SAME,
    leI, C(NsNeVr), C(NrEqVs), A(TxRej), A(SetVaToNr), SAME,
    leI, C(NsEqVr), C(NrGtVaLtVs), A(ClearRej), A(SetVaToNr), A(TxDataInd), A(TxAck), SAME,
    leI, C(NsNeVr), C(NrGtVaLtVs), A(SetVaToNr), A(TxRej), SAME,
    leI, C(NsEqVr), C(NrEqVaLtVs), A(ClearRej), A(TxDataInd), A(TxAck), SAME,
    leI, C(NsNeVr), C(NrEqVaLtVs), A(TxRej), SAME,
    leI, C(NsEqVr), LOG(0), A(StopTimers), A(TxDataInd), A(Reset), A(TxSabme), A(StartT200), 1,
    leRR, C(FrameIsCommand), C(PbitIs1), C(NrGeVaLeVs), A(SetRemoteFree), A(TxAck), A(SetVaToNr), SAME,
    leRR, C(FrameIsResponse), C(FbitIs1), C(NrGeVaLeVs), A(SetRemoteFree), A(SetVaToNr), A(SetVsToVa), A(StartT203), 3,
    leRR, C(NrGeVaLeVs), A(SetRemoteFree), A(SetVaToNr), SAME,
    leRR, INVALID_NR,
    leRNR, C(FrameIsCommand), C(PbitIs1), C(NrGeVaLeVs), A(SetRemoteBusy), A(SetVaToNr), A(TxAck), SAME,
    leRNR, C(FrameIsResponse), C(FbitIs1), C(NrGeVaLeVs), A(SetRemoteBusy), A(StartT200), A(SetVaToNr), A(SetVsToVa), 3,
    leRNR, C(NrGeVaLeVs), A(SetRemoteBusy), A(SetVaToNr), SAME,
    leRNR, INVALID_NR,
    leREJ, C(FrameIsCommand), C(PbitIs1), C(NrGeVaLeVs), A(SetRemoteFree), A(TxAck), A(SetVaToNr), SAME,
    leREJ, C(FrameIsResponse), C(FbitIs1), C(NrGeVaLeVs), A(SetRemoteFree), A(SetVaToNr), A(SetVsToVa), A(StartT203), 3,
    leREJ, C(NrGeVaLeVs), A(SetRemoteFree), A(SetVaToNr), SAME,
    leREJ, INVALID_NR,
    leTimer, C(TimerIsT200), C(RcIsN200), A(Reset), A(StopTimers), A(TxRelInd), LOG(3), A(StartT203), 0,
    leTimer, C(TimerIsT200), A(TxPoll), A(IncRc), A(StartT200), SAME,
    leTimer, C(TimerIsTRej), A(Reset), A(TxSabme), A(StartT200), LOG(14), 1,
    leDISC, A(Reset), A(TxUa), LOG(4), A(StopTimers), A(TxRelInd), A(StartT203), 0,
    END};

// No row here prepares a frame, so this side just follows the link and reports it. The final ANY
// row keeps other events from reaching the default table, whose rows would transmit.
const uint8_t kPassive[] = {
    leSABME, A(Reset), LOG(5), SAME,
    leTimer, SAME,
    leUA, A(TxEstConf), SAME,
    leDataReq, SAME,
    leI, A(TxDataInd), SAME,
    leRR, A(SetRemoteFree), SAME,
    leDISC, A(Reset), LOG(4), A(TxRelInd), SAME,
    leDM, A(Reset), A(TxRelInd), LOG(1), SAME,
    leFRMR, A(Reset), A(TxRelInd), LOG(2), SAME,
    lePhysicalDown, LOG(8), A(Reset), A(StopTimers), A(TxRelInd), SAME,
    leEstablish, A(TxEstConf), SAME,
    ANY, SAME,
    END};

// Only leEstablish leaves this state; ANY swallows the rest, including a SABME that the default
// table would answer.
const uint8_t kDisabled[] = {
    leEstablish, A(Reset), A(TxSabme), A(StartT200), 1,
    ANY, SAME,
    END};

// Rows for events that the current state's own table does not handle. A SABME on an established
// link lands here, drops the queue and is reported as an establish indication.
const uint8_t kDefault[] = {
    leSABME, C(FrameIsCommand), A(Reset), A(TxUa), LOG(5), A(StartT203), A(TxEstInd), 3,
    leEstablish, A(Reset), A(TxSabme), A(StartT200), 1,
    leDeactivate, A(Reset), A(StopTimers), A(TxDisc), A(TxDisabledInd), 6,
    leDM, A(Reset), A(StopTimers), A(TxRelInd), LOG(1), A(StartT203), 0,
    leFRMR, A(Reset), A(StopTimers), A(TxRelInd), LOG(2), A(TxSabme), A(StartT200), 1,
    lePhysicalDown, LOG(8), A(Reset), A(StopTimers), 0,
    leTimer, A(Reset), A(TxSabme), A(StartT200), LOG(14), 1,
    END};

// Indexed by LapdState; the order must match that enum and the state numbers written in the rows.
const uint8_t* const kStates[] = {kReleased,      kEstablishing, kReleasing, kEstablished,
                                  kTimerRecovery, kPassive,      kDisabled};

const FsmMachine kMachine = {kStates,
                             sizeof(kStates) / sizeof(kStates[0]),
                             kDefault,
                             kActions,
                             sizeof(kActions) / sizeof(kActions[0]),
                             kParamActions,
                             sizeof(kParamActions) / sizeof(kParamActions[0]),
                             kConditions,
                             sizeof(kConditions) / sizeof(kConditions[0])};

}  // namespace

void LapdConn_init(LapdConnection* c, int nai) {
  // Together with ready=0 this blocks I-frames until a reset or a received RR shows that the peer
  // can take them.
  c->peerBusy = 1;
  c->pending.code = kLapdNoFrame;
  c->ackPending = 0;
  c->rc = 0;
  c->queueWarning = 0;
  c->state = IsdnMgr_ifIsPriPassive(nai) ? lsPassive : lsReleased;
  c->oldest = c->tail = c->next = c->count = 0;
  c->highWater = 60;
  c->lowWater = 7;
  c->ready = 0;
  c->va = c->vs = c->vr = 0;
  c->rejectException = 0;
  // Buffers and timer handles are overwritten, not released, so a connection in use has to go
  // through LapdConn_release first.
  memset(c->ring, 0, sizeof(c->ring));
  memset(c->timers, 0, sizeof(c->timers));
  // Stored after the other fields, so a thread that reads the new value from this atomic also sees
  // them initialised.
  c->nai = nai;
}

int LapdConn_data(LapdConnection* conn, IsdnEvent* event) {
  // Saved and restored because an action may lead to a nested call; the outer actions still need
  // their own event afterwards.
  IsdnEvent* previous = gEvent;
  gConn = conn;
  gEvent = event;
  uint8_t before = conn->state;
  int result = FsmMgr_execute(&conn->state, event->msgId, kMachine);
  if (result == fsmNotFound) {
    IsdnLog_log(ilcLapd, illWarning, "LAPD: event \"%s\" not found on state \"%s\"",
                getLapdMsgName(event->msgId), getLapdStateName(conn->state));
  }
  // Rows ending in SAME, or returning to the same state, leave no state trace.
  if (conn->state != before) IsdnMonit_LapdState(conn->nai, conn->state);
  gEvent = previous;
  return result;
}

void LapdConn_txReady(LapdConnection* conn, uint8_t value) {
  conn->ready = value;
  gConn = conn;
}

void LapdConn_checkTxReady() {
  LapdConnection* c = gConn;
  if (!c || !c->ready) return;
  // One ready indication pays for one frame. The flag is put back at the end if there was nothing
  // to send.
  c->ready = 0;
  int nai = c->nai;
  // Prepared supervisory and unnumbered frames go ahead of I-frames, whatever the state and even
  // when the peer is busy.
  if (c->pending.code != kLapdNoFrame) {
    LapdMsg_phyDataReq(&c->pending, nai);
    c->pending.code = kLapdNoFrame;
    return;
  }
  bool maysend = c->state == lsEstablished ||
                 (c->state == lsTimerRecovery &&
                  IsdnMgr_getConfig(nai)->AllowTransmissionInTimeoutRecovery);
  // Messages sent but not acknowledged, counted across the ring's wrap: next=2 and oldest=118 give
  // 4, and with count=6 two are waiting. The window of 7 is far below the ring size, so equal
  // indexes mean none outstanding.
  uint32_t outstanding = (c->next + kLapdRingSize - c->oldest) % kLapdRingSize;
  uint32_t waiting = c->count - outstanding;
  if (maysend && !c->peerBusy && outstanding < (uint32_t)kLapdWindow && waiting > 0) {
    LapdMessage frame;
    frame.code = leI;
    frame.isCommand = 1;
    frame.pf = 0;
    frame.ns = c->vs;
    frame.nr = c->vr;
    // The ring keeps the buffer; the local frame's destructor frees rxBuffer, which is null here.
    frame.info = c->ring[c->next];
    LapdMsg_phyDataReq(&frame, nai);
    c->vs = Mod128(c->vs + 1);
    c->next = (c->next + 1) % kLapdRingSize;
    StopTimer(c, ltT203);
    StartTimer(c, ltT200);
    // The I-frame's N(R) has already carried the acknowledgement.
    c->ackPending = 0;
    return;
  }
  if (c->ackPending) {
    LapdMessage frame;
    frame.code = ReadyCode();
    frame.isCommand = 0;
    frame.pf = 0;
    frame.nr = c->vr;
    LapdMsg_phyDataReq(&frame, nai);
    c->ackPending = 0;
    return;
  }
  c->ready = 1;
}

void LapdConn_startTimer(int index) {
  if (gConn && index >= 0 && index < 3) StartTimer(gConn, index);
}

void LapdConn_stopTimer(int index) {
  if (gConn && index >= 0 && index < 3) StopTimer(gConn, index);
}

void LapdConn_release(LapdConnection* c) {
  // Does the freeing itself instead of using RemoveOldest, which works on gConn and could post a
  // queue event.
  for (int i = 0; i < 3; i++) StopTimer(c, i);
  while (c->count) {
    c->count--;
    SystemMgr_freeBuf(c->ring[c->oldest]);
    c->ring[c->oldest] = nullptr;
    c->oldest = (c->oldest + 1) % kLapdRingSize;
  }
  c->nai = -1;
}
