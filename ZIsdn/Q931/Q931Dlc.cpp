// Q.931 data-link connection of a link: routes requests and timers to their
// calls, dispatches received messages by call reference, answers RESTART,
// restarts the idle channels when the data link comes up and reports link
// up and link down to the host.
#include "IsdnMonit.h"
#include "Lapd.h"
#include "Q931.h"
#include "Q931Fsm.h"
#include "Q931Msg.h"
#include "zLog.h"

namespace {

// The link and event being handled, for conditions and actions without arguments. Q931Dlc_data
// sets and restores them.
Q931Dlc* gDlc;
IsdnEvent* gEvent;

// How long the data link may stay down before the host is told.
const int kLinkFailMs = 10000;
const int kMaxRestartChannels = 32;

// The event lives on the stack, so the host's entry can use it only until it returns. Without an
// entry the report is dropped.
void Management(int nai, uint8_t msgId) {
  IsdnEvent e(nai, msgId, imQ931, imHost);
  if (IsdnHost.ManagementEntry) IsdnHost.ManagementEntry(&e);
}

// RELEASE COMPLETE with one Cause for the received message's reference.
void RefuseReceived(uint32_t crv, uint8_t cause) {
  // The top bit of the reference tells which side chose it, so a reply goes out with that bit
  // flipped: 0x0005 is answered as 0x8005.
  if (!Q931TxMsg_init(qmReleaseComplete, (uint16_t)((crv ^ 0x8000) & 0xFFFF))) return;
  Q931TxMsg_addCause(cause);
  Q931TxMsg_dataReq(gDlc->nai);
}

void TraceReceived(const Q931RxProtMsg& m, uint32_t crv) {
  IsdnMonit_Q931ChannelMsgRx(m.nai, (int)m.length, m.octets, crv);
}

// Class 0x80 restarts the listed channels, any other class the whole link. The acknowledgement
// goes out only after the calls are dropped, and not at all when a mandatory element is missing or
// the list is too long, so the far end does not take a refused restart as done.
void RxRestart(Q931RxProtMsg& m, uint32_t crv) {
  int nai = gDlc->nai;
  IsdnMonit_LapdLog(nai, 9);
  TraceReceived(m, crv);
  uint8_t restartClass;
  if (Q931RxMsg_decRestartIndicator(&restartClass) != qrDecoded) {
    IsdnLog_logNai(ilcQ931, illError, nai, "Missing mandatory restart indicator i.e.");
    return;
  }
  const uint8_t* channels = nullptr;
  int count = 0;
  if (restartClass == 0x80) {
    if (Q931RxMsg_decRestartChannels(&channels, &count) != qrDecoded) {
      IsdnLog_logNai(ilcQ931, illError, nai, "Missing mandatory channel identification i.e.");
      return;
    }
    // Checked before the first call is dropped, so an oversized list changes nothing.
    if (count > kMaxRestartChannels) {
      IsdnLog_logNai(ilcQ931, illError, nai,
                     "Q931 DLC Too many channels in channel identification i.e.");
      return;
    }
    for (int i = 0; i < count; i++) {
      // The top bit is not part of the channel number: 0x83 means channel 3.
      uint8_t channel = channels[i] & 0x7F;
      int32_t callId = Q931Host_getCallId(nai, channel);
      if (callId != -1) {
        IsdnLog_logNai(ilcQ931, illTrace, nai, "Q931 DLC Restarted BChannel %d", channel);
        // The host gets cause 133 and the context is freed without a DISCONNECT, as the far end
        // has already given the channel up.
        Q931Mgr_dropCall((uint32_t)callId, true, false, 133);
      }
      // Done even when no call was found, so the host's channel entry ends up empty either way.
      Q931Host_setCallId(nai, channel, kQ931NoCall);
    }
  } else {
    IsdnLog_logNai(ilcQ931, illTrace, nai, "Restarted ALL channels");
    // Contexts still in the null state are passed over.
    Q931Mgr_dropCalls(nai, csNull, true, false, 133);
  }
  if (!Q931TxMsg_init(qmRestartAck, (uint16_t)((crv ^ 0x8000) & 0xFFFF))) return;
  if (restartClass == 0x80) Q931TxMsg_addRestartChannels(channels, count);
  Q931TxMsg_addRestartIndicator(restartClass);
  Q931TxMsg_dataReq(nai);
}

// A SETUP: a new call with a channel of the host, or a refusal; the call's
// id, or 0 when the message was answered here.
uint32_t RxSetup(uint32_t crv) {
  int nai = gDlc->nai;
  // A SETUP whose reference is already taken is logged and dropped without an answer, leaving the
  // existing call untouched.
  int32_t owner = Q931Mgr_getCallId(nai, crv);
  if (owner != -1) {
    IsdnLog_logNaiCall(ilcQ931, illError, nai, owner,
                       "DLC LOG: SETUP received with already in use CRV, crv = %x", crv);
    return 0;
  }
  int32_t id = Q931Mgr_createCall(nai);
  if (id == -1) {
    IsdnMonit_LapdLog(nai, 13);
    RefuseReceived(crv, 34);
    return 0;
  }
  Q931Call* call = Q931Mgr_findCall((uint32_t)id);
  // Must follow Q931Mgr_createCall, which resets the reference to 0.
  call->crv = crv;
  // 255 means no channel. The refusal carries cause 34, and the new context is freed directly
  // because no event has run on it yet.
  if (Q931Host_getFreeChannel(nai, (uint32_t)id, Q931Mgr_originLink()) == 255) {
    IsdnMonit_LapdLog(nai, 10);
    RefuseReceived(crv, 34);
    Q931Call_init(call);
    return 0;
  }
  return (uint32_t)id;
}

// ---- conditions ----
bool ifIsDlcPriNetwork() { return IsdnMgr_ifIsPriNetwork(gDlc->nai); }
// Calls use T309 too. The link's own timer is told apart by the call id kQ931NoCall, which no call
// is ever given. The cast holds only for timer events, so the condition belongs in qeTimer rows.
bool ifIsLinkFailTimer() {
  Q931TimerMsg* t = static_cast<Q931TimerMsg*>(gEvent);
  return t->timerId == qtT309 && t->callId == kQ931NoCall;
}

// ---- actions ----
void actionRxDataReq() {
  Q931Msg* req = static_cast<Q931Msg*>(gEvent);
  // For an unknown id Q931Mgr_getCall also sends the host a release indication with cause 130, so
  // the host does not go on waiting for a call that is gone.
  Q931Call* call = Q931Mgr_getCall(req->callId);
  if (!call) {
    IsdnLog_logNaiCall(ilcQ931, illWarning, gDlc->nai, (int)req->callId,
                       "Can't find call context for this CallId");
    return;
  }
  Q931Call_data(call, req);
}

// Path of a received message: decode the reference and type, answer restarts here, let a SETUP
// create its call, look up any other call by reference, then run the message through the call's
// state machine.
void actionRxDataInd() {
  const LapdClientMsg* ind = static_cast<LapdClientMsg*>(gEvent);
  int nai = gDlc->nai;
  if (ind->infoLength < (uint32_t)kQ931MinRxLength) {
    IsdnLog_logNai(ilcQ931, illWarning, nai, "Q931 DLC message of %u octets dropped",
                   ind->infoLength);
    return;
  }
  Q931RxProtMsg m;
  Q931RxMsg_init(&m, 255, kQ931NoCall, ind, nai);
  uint32_t crv = Q931RxMsg_getCrv();
  m.msgId = Q931RxMsg_getQ931MsgId();
  // The octet right behind the message names the link it came from, so the sender must supply one
  // octet more than infoLength. It has to be stored before RxSetup and Q931Mgr_getCallId, which
  // both read it.
  Q931Mgr_setOriginLink(ind->info[ind->infoLength]);

  uint32_t callId = 0;
  switch (m.msgId) {
    case qmRestart:
      RxRestart(m, crv);
      return;
    case qmRestartAck:
      // With the low seven bits zero the acknowledgement belongs to no single call and is only
      // traced. Otherwise it is looked up like any call message.
      if ((crv & 0x7F) == 0) {
        TraceReceived(m, crv);
        return;
      }
      break;
    case qmSetup:
      callId = RxSetup(crv);
      if (!callId) return;
      break;
    default:
      break;
  }
  // Still 0 for everything but an accepted SETUP.
  if (!callId) {
    int32_t id = Q931Mgr_getCallId(nai, crv);
    if (id == -1) {
      TraceReceived(m, crv);
      // For an unknown reference, cause 81 answers everything except the messages that themselves
      // end or report on a call. Answering a RELEASE COMPLETE in kind could make two sides reply
      // to each other without end.
      if (m.msgId != qmRelease && m.msgId != qmReleaseComplete && m.msgId != qmStatus) {
        IsdnMonit_LapdLog(nai, 11);
        RefuseReceived(crv, 81);
      }
      return;
    }
    callId = (uint32_t)id;
  }
  m.callId = callId;
  // Set before the trace so that the traced message is filed under its call.
  IsdnMonit_setCurrentCallId((int)callId);
  TraceReceived(m, crv);
  Q931Call* call = Q931Mgr_findCall(callId);
  if (!call) {
    IsdnLog_logNaiCall(ilcQ931, illWarning, nai, (int)callId, "Can't find call context for this CallId");
    return;
  }
  Q931Call_data(call, &m);
}

void actionTimerExpired() {
  Q931TimerMsg* t = static_cast<Q931TimerMsg*>(gEvent);
  // The plain lookup is deliberate in effect: Q931Mgr_getCall would send the host a release
  // indication for a call that has merely ended before its expiry was handled.
  Q931Call* call = Q931Mgr_findCall(t->callId);
  if (!call) {
    IsdnLog_logNaiCall(ilcQ931, illWarning, gDlc->nai, (int)t->callId,
                       "Can't find call associated to timer, CallId");
    return;
  }
  // An expiry queued before its timer was stopped or replaced is stale.
  if (call->timer != t->handle) return;
  Q931Call_data(call, t);
}

void actionDataLinkEstablished() { Q931Mgr_dataLinkEstablished(gDlc->nai); }

// Sends one RESTART per idle channel from 1 to 31 except 16, so 30 at most. A failed message skips
// just its own channel.
void actionTxRestart() {
  int nai = gDlc->nai;
  for (int channel = 1; channel <= 31; channel++) {
    if (channel == 16) continue;
    int32_t callId = Q931Host_getCallId(nai, (uint8_t)channel);
    // A channel is busy only if its call id still leads to a call here. With a left-over id the
    // host gets cause 130 and the channel is restarted.
    if (callId != -1 && Q931Mgr_getCall((uint32_t)callId)) continue;
    // Reference 0 is the global one: a restart concerns the link and not a call.
    if (!Q931TxMsg_init(qmRestart, 0)) {
      IsdnLog_log(ilcQ931, illError, "Q931 DLC [nai= %d, bchan= %d] Failed to create RESTART message",
                  nai, channel);
      continue;
    }
    Q931TxMsg_addChannelId(Q931ChannelId{(uint8_t)channel, 1});
    Q931TxMsg_addRestartIndicator(0x80);
    zMonit("Q931 DLC [nai= %d, bchan= %d] Transmitting RESTART message.", nai, channel);
    Q931TxMsg_dataReq(nai);
  }
}

void actionDataLinkReleased() { Q931Mgr_dataLinkReleased(gDlc->nai); }

// A repeated release does not extend a countdown already begun. If no timer can be started the
// handle stays 0, and the next release tries again.
void actionStartLinkFailTimer() {
  Q931Dlc* d = gDlc;
  if (d->linkFailTimer) return;
  Q931TimerMsg* t = new Q931TimerMsg(kQ931NoCall, d->nai, qtT309);
  d->linkFailTimer = IsdnTimer_startTimer(kLinkFailMs, t, Q931Mgr_timerExpired);
  if (!d->linkFailTimer)
    delete t;
  else
    t->handle = d->linkFailTimer;
}

void actionStopLinkFailTimer() {
  Q931Dlc* d = gDlc;
  if (!d->linkFailTimer) return;
  delete static_cast<IsdnEvent*>(IsdnTimer_stopTimer(d->linkFailTimer));
  // With the handle at 0, an expiry that is already queued no longer matches and is ignored.
  d->linkFailTimer = 0;
}

void actionTxLinkDeactivatedInd() {
  // An expiry queued before the data link came back reports nothing.
  if (static_cast<Q931TimerMsg*>(gEvent)->handle != gDlc->linkFailTimer) return;
  // Arms the link-up report. The handle is kept until the link returns, so further releases start
  // no new timer and the outage is reported once.
  gDlc->linkUpPending = 1;
  Management(gDlc->nai, ISDN_MGMT_LINK_DOWN);
}

// The host hears of a link up only after a reported link down or at the first start. A drop that
// ends within the 10 seconds produces neither report.
void actionTxLinkEstablishInd() {
  if (!gDlc->linkUpPending) return;
  gDlc->linkUpPending = 0;
  Management(gDlc->nai, ISDN_MGMT_LINK_UP);
}

void actionWpLog(uint8_t) {
  zMonit("Q931 DLC [nai= %d] Message not handled: 0x%02X", gDlc->nai.load(), gEvent->msgId);
}

void actionWpRxQueueThreshold(uint8_t high) {
  Management(gDlc->nai, high ? ISDN_MGMT_QUEUE_HIGH : ISDN_MGMT_QUEUE_LOW);
}

// These values are positions in kConditions, kActions and kParamActions below; each enum and its
// array must be changed together.
enum Cond { DlcPriNetwork, LinkFailTimer };
enum Act {
  RxDataReq, RxDataInd, TimerExpired, DataLinkEstablished, TxRestart, DataLinkReleased,
  StartLinkFailTimer, StopLinkFailTimer, TxLinkDeactivatedInd, TxLinkEstablishInd
};
enum ParamAct { WpLog, WpRxQueueThreshold };

const FsmCondition kConditions[] = {ifIsDlcPriNetwork, ifIsLinkFailTimer};
const FsmAction kActions[] = {actionRxDataReq,           actionRxDataInd,
                              actionTimerExpired,        actionDataLinkEstablished,
                              actionTxRestart,           actionDataLinkReleased,
                              actionStartLinkFailTimer,  actionStopLinkFailTimer,
                              actionTxLinkDeactivatedInd, actionTxLinkEstablishInd};
const FsmParamAction kParamActions[] = {actionWpLog, actionWpRxQueueThreshold};

// Calls learn of the link before the restarts go out, so a channel whose call ends on that news
// can already count as idle. Received data has no row here and is only logged by kDefault.
const uint8_t kReleased[] = {
    qeEstablished, A(DataLinkEstablished), A(TxRestart), A(StopLinkFailTimer), A(TxLinkEstablishInd), 1,
    qeReleased, A(DataLinkReleased), A(StartLinkFailTimer), SAME,
    END};

// The link coming up again while it is already up does not restart the channels, unlike the step
// from kReleased.
const uint8_t kEstablished[] = {
    qeDataInd, A(RxDataInd), SAME,
    qeEstablished, A(DataLinkEstablished), A(StopLinkFailTimer), A(TxLinkEstablishInd), SAME,
    qeReleased, A(DataLinkReleased), A(StartLinkFailTimer), 0,
    END};

// A monitored link must stay silent, so there is no RESTART, and host requests and timers are
// swallowed before kDefault could pass them to a call.
const uint8_t kPassive[] = {
    qeEstablished, A(DataLinkEstablished), A(StopLinkFailTimer), A(TxLinkEstablishInd), SAME,
    qeDataInd, A(RxDataInd), SAME,
    qeReleased, A(DataLinkReleased), A(StartLinkFailTimer), SAME,
    Q931_SETUP_REQ, SAME,
    Q931_INFO_REQ, SAME,
    Q931_CALL_PROC_REQ, SAME,
    Q931_ALERTING_REQ, SAME,
    Q931_SETUP_RESP, SAME,
    Q931_DISC_REQ, SAME,
    Q931_RELEASE_REQ, SAME,
    Q931_USER_INFO_REQ, SAME,
    qeTimer, SAME,
    ANY, SAME,
    END};

#define REQUEST(id) id, A(RxDataReq), SAME
// Host requests go to their call whatever state the link is in. The link-fail row must stay above
// the plain timer row, which would search for a call with the id kQ931NoCall and find none.
const uint8_t kDefault[] = {
    REQUEST(Q931_SETUP_REQ),      REQUEST(Q931_INFO_REQ),        REQUEST(Q931_CALL_PROC_REQ),
    REQUEST(Q931_ALERTING_REQ),   REQUEST(Q931_SETUP_RESP),      REQUEST(Q931_DISC_REQ),
    REQUEST(Q931_RELEASE_REQ),    REQUEST(Q931_STATUS_ENQ_REQ),  REQUEST(SINGLE_STEP_TRANSFER_REQ),
    REQUEST(Q931_USER_INFO_REQ),  REQUEST(Q931_PROGRESS_REQ),    REQUEST(CALL_TRANSFER_REQ),
    qeQueueHigh, P(WpRxQueueThreshold, 1), SAME,
    qeQueueLow, P(WpRxQueueThreshold, 0), SAME,
    qeTimer, C(LinkFailTimer), A(TxLinkDeactivatedInd), SAME,
    qeTimer, A(TimerExpired), SAME,
    ANY, P(WpLog, 1), SAME,
    END};

// Indexed by the link's state: 0 released, 1 established, 2 passive.
const uint8_t* const kStates[] = {kReleased, kEstablished, kPassive};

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

// The pending flag starts at 1 so that the first link up is reported. nai is set last because
// Q931Mgr_getDlc finds the entry by it, and by then the rest must be ready.
void Q931Dlc_init(Q931Dlc* d, int nai) {
  d->linkUpPending = 1;
  d->linkFailTimer = 0;
  d->state = IsdnMgr_ifIsPriPassive(nai) ? 2 : 0;
  d->nai = nai;
}

// Runs one event through its link's state machine. Globals are saved because runs nest:
// Q931Mgr_dropCall, itself reached from actions, feeds a disconnect request back in here. The
// event is not deleted, so callers may pass one from their stack.
void Q931Dlc_data(IsdnEvent* event) {
  Q931Dlc* d = Q931Mgr_getDlc(event->nai);
  if (!d) return;
  Q931Dlc* previousDlc = gDlc;
  IsdnEvent* previousEvent = gEvent;
  gDlc = d;
  gEvent = event;
  if (FsmMgr_execute(&d->state, event->msgId, kMachine) == fsmNotFound) {
    IsdnLog_logNai(ilcQ931, illWarning, d->nai, "Q931 DLC Event 0x%X not found on state \"%d\"",
                   event->msgId, d->state);
  }
  gDlc = previousDlc;
  gEvent = previousEvent;
}
