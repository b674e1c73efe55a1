// Q.931 call state machine: the call context, its timer and its
// transition tables.
#include <string.h>

#include "IsdnMonit.h"
#include "Q931.h"
#include "Q931Actions.h"
#include "Q931Fsm.h"
#include "Q931Msg.h"
#include "Services.h"

namespace {

// Conditions and actions take no call argument. They reach their call, event and condition memory
// through these globals, which Q931Call_data sets for one run and then restores.
Q931Call* gCall;
IsdnEvent* gEvent;
Q931ConditionState gConditions;

// The pointers are nulled after the delete because Q931Call_init runs again on the same context
// each time it is reused, and a stale pointer would be deleted twice. Deleting a null member does
// nothing.
void ClearSetupReq(Q931SetupReq& r) {
  delete r.callingNumber;
  delete r.callingSubaddress;
  delete r.calledNumber;
  delete r.calledSubaddress;
  delete r.bearerCapability;
  delete r.highLayerCompatibility;
  delete r.facility;
  delete r.userInformation;
  r.callingNumber = nullptr;
  r.callingSubaddress = nullptr;
  r.calledNumber = nullptr;
  r.calledSubaddress = nullptr;
  r.bearerCapability = nullptr;
  r.highLayerCompatibility = nullptr;
  r.facility = nullptr;
  r.userInformation = nullptr;
}

// ---- byte code ----
// User-user information both ways, in every state that has them.
#define USER_INFO                                          \
  qmUserInformation, A(qaTxUserInformationInd), SAME,      \
  Q931_USER_INFO_REQ, A(qaTxUserInformationReq), SAME
// Expiry of T304, T310, T301: clearing with cause 102, the host told 129.
#define TIMEOUT_CLEARING \
  qeTimer, P(qpWpTxDisc, 102), A(qaStartT305), P(qpWpTxReleaseInd, 129), 11

// Rows for one event go from the most specific to the unconditional, so their order matters. A
// SETUP with a usable channel and a complete number goes to state 9, one with a channel but an
// incomplete number to 25 to collect digits under T302, and one without a channel is refused with
// cause 44. Moving the last row up would refuse every SETUP.
const uint8_t kNull[] = {
    Q931_SETUP_REQ, A(qaRxSetupReq), A(qaStartT303), 1,
    Q931_DISC_REQ, P(qpWpTxReleaseInd, 83), A(qaDeleteCall), SAME,
    qmSetup, C(qcChannelIdOK), C(qcCalledAddressIsComplete), A(qaRxSetup), A(qaTxCallProc), 9,
    qmSetup, C(qcChannelIdOK), A(qaRxSetup), A(qaTxSetupAck), A(qaStartT302), 25,
    qmSetup, P(qpWpTxReleaseComplete, 44), P(qpWpTxReleaseInd, 44), A(qaDeleteCall), SAME,
    qmDisconnect, A(qaDeleteCall), SAME,
    qmRelease, P(qpWpTxReleaseComplete, 81), A(qaDeleteCall), SAME,
    qmReleaseComplete, A(qaDeleteCall), SAME,
    qmStatus, C(qcStateIeIsNull), SAME,
    qmStatus, P(qpWpTxReleaseComplete, 101), A(qaDeleteCall), SAME,
    qeEstablished, SAME,
    qeReleased, SAME,
    END};

// T303 gets two runs. The first expiry sets the flag, repeats the SETUP and starts the timer
// again; the second finds the flag set and clears with cause 102. The bare DISCONNECT row
// overrides kDefault, which would tell the host and move to state 12.
const uint8_t kCallInitiated[] = {
    qmAlerting, A(qaStopTimer), A(qaTxAlertingInd), A(qaStartT301), 4,
    qmCallProceeding, A(qaTxCallProcInd), A(qaStartT310), 3,
    qmConnect, A(qaStopTimer), A(qaTxConnectAck), A(qaTxConnectedInd), 10,
    qmProgress, A(qaSetProgressFlag), A(qaTxProgressInd), SAME,
    qmSetupAck, A(qaTxMoreInfoInd), A(qaStartT304), 2,
    qmDisconnect, SAME,
    USER_INFO,
    qmReleaseComplete, A(qaTxRestartifNeeded), A(qaTxReleaseInd), A(qaStopTimer), A(qaDeleteCall), 0,
    qeTimer, C(qcT303AlreadyExpired), P(qpWpTxReleaseComplete, 102), P(qpWpTxReleaseInd, 102),
        A(qaDeleteCall), 0,
    qeTimer, A(qaSetT303Expired), A(qaRxSetupReq), A(qaStartT303), SAME,
    END};

// Each INFO request restarts T304, so the timer measures the pause since the last digits and not
// the whole dialling. A data link that comes up during dialling clears the call with cause 41,
// where kDefault would just keep the call.
const uint8_t kOverlapSending[] = {
    Q931_INFO_REQ, A(qaTxInfo), A(qaStartT304), SAME,
    Q931_RELEASE_REQ, A(qaStopTimer), P(qpWpTxRelease, 16), A(qaStartT308), 19,
    qmAlerting, A(qaTxAlertingInd), A(qaStopTimer), A(qaStartT301), 4,
    qmCallProceeding, A(qaTxCallProcInd), A(qaStopTimer), A(qaStartT310), 3,
    qmConnect, A(qaStopTimer), A(qaTxConnectAck), A(qaTxConnectedInd), 10,
    qmProgress, A(qaSetProgressFlag), A(qaTxProgressInd), A(qaStopTimer), SAME,
    USER_INFO,
    TIMEOUT_CLEARING,
    qeEstablished, P(qpWpTxDisc, 41), P(qpWpTxReleaseInd, 41), 11,
    END};

const uint8_t kOutgoingProceeding[] = {
    Q931_RELEASE_REQ, A(qaStopTimer), P(qpWpTxRelease, 6), A(qaStartT308), 19,
    qmAlerting, A(qaTxAlertingInd), A(qaStopTimer), A(qaStartT301), 4,
    qmConnect, A(qaStopTimer), A(qaTxConnectAck), A(qaTxConnectedInd), 10,
    qmProgress, A(qaTxProgressInd), A(qaStopTimer), SAME,
    USER_INFO,
    TIMEOUT_CLEARING,
    END};

// The two transfer timer rows must stay above TIMEOUT_CLEARING. Its timer row has no condition and
// would disconnect the call for an expiry that belongs to a transfer.
const uint8_t kCallDelivered[] = {
    qmConnect, A(qaStopTimer), A(qaTxConnectAck), A(qaTxConnectedInd), 10,
    qmProgress, A(qaTxProgressInd), SAME,
    USER_INFO,
    qmFacility, A(qaRxFacility), SAME,
    // A transfer's timer 3 may run on a delivered secondary call.
    qeTimer, C(qcIsCTTimer1), A(qaCTTimer1Expired), SAME,
    qeTimer, C(qcIsCTTimer3), A(qaCTTimer3Expired), SAME,
    TIMEOUT_CLEARING,
    END};

// On the network side the call is active as soon as CONNECT is sent. On the user side it waits in
// state 8, under T313, for the CONNECT ACK.
const uint8_t kCallReceived[] = {
    Q931_SETUP_RESP, C(qcIsPriNetwork), A(qaTxConnect), A(qaTxConnectedInd), 10,
    Q931_SETUP_RESP, A(qaStartT313), A(qaTxConnect), 8,
    USER_INFO,
    END};

// The CONNECT ACK must stop T313, or its later expiry would reach the active call. If T313 does
// expire here, the far end gets cause 102, the host gets 129, and T305 guards the wait in state
// 11.
const uint8_t kConnectRequest[] = {
    qmConnectAck, A(qaStopTimer), A(qaTxConnectedInd), 10,
    USER_INFO,
    qeTimer, P(qpWpTxDisc, 102), P(qpWpTxReleaseInd, 129), A(qaStartT305), 11,
    END};

const uint8_t kIncomingProceeding[] = {
    Q931_ALERTING_REQ, A(qaTxAlerting), 7,
    Q931_SETUP_RESP, C(qcIsPriNetwork), A(qaTxConnect), A(qaTxConnectedInd), 10,
    Q931_SETUP_RESP, A(qaStartT313), A(qaTxConnect), 8,
    qmProgress, A(qaTxProgressInd), SAME,
    USER_INFO,
    END};

// Losing the data link does not end an active call at once, as kDefault would: T309 gives the link
// time to return. If it does, the timer is stopped and a STATUS ENQUIRY checks the far end's
// state; if T309 expires first, the host gets cause 27 and the context is freed. An expiry
// matching none of the four conditions falls through to kDefault, which logs it.
const uint8_t kActive[] = {
    SINGLE_STEP_TRANSFER_REQ, A(qaRxSingleStepTransferReq), SAME,
    CALL_TRANSFER_REQ, A(qaTxCallTransferReq), SAME,
    qmFacility, A(qaRxFacility), SAME,
    qeTimer, C(qcIsSsctTimer), A(qaTxSsctFailedInd), SAME,
    qeTimer, C(qcIsCTTimer1), A(qaCTTimer1Expired), SAME,
    qeTimer, C(qcIsCTTimer3), A(qaCTTimer3Expired), SAME,
    qeTimer, C(qcIsT309Timer), P(qpWpLog, 5), P(qpWpTxReleaseInd, 27), A(qaDeleteCall), 0,
    USER_INFO,
    qmConnectAck, SAME,
    qeEstablished, A(qaStopTimer), A(qaTxStatusEnq), SAME,
    qeReleased, A(qaStartT309), SAME,
    END};

// ALERTING, CONNECT and the like may cross our DISCONNECT on the line, so they are swallowed here
// instead of being answered with STATUS by the last row of kDefault. A DISCONNECT from the far end
// means both sides are clearing, and the call goes straight on to RELEASE.
const uint8_t kDisconnectRequest[] = {
    Q931_DISC_REQ, SAME,
    qmDisconnect, A(qaTxRelease), A(qaStopTimer), A(qaStartT308), 19,
    qeTimer, A(qaTxRelease), A(qaStartT308), 19,
    qmAlerting, SAME,
    qmCallProceeding, SAME,
    qmConnect, SAME,
    qmConnectAck, SAME,
    qmProgress, SAME,
    USER_INFO,
    END};

// Clearing from here is left to kDefault: a release request from the host sends RELEASE and moves
// to 19, and a RELEASE from the far end frees the call.
const uint8_t kDisconnectIndication[] = {
    USER_INFO,
    END};

// RELEASE is sent at most twice: the first T308 expiry sets the flag and repeats it, the second
// frees the call without an answer and gives the host cause 129. The usual way out, RELEASE
// COMPLETE, is a row of kDefault.
const uint8_t kReleaseRequest[] = {
    Q931_DISC_REQ, SAME,
    qeTimer, C(qcT308AlreadyExpired), P(qpWpTxReleaseInd, 129), A(qaDeleteCall), 0,
    qeTimer, A(qaSetT308Expired), A(qaTxRelease), A(qaStartT308), SAME,
    Q931_ALERTING_REQ, SAME,
    Q931_INFO_REQ, SAME,
    USER_INFO,
    END};

// The host hears of the call only when the number is complete, when T302 expires, or when it
// answers early. In that last case the rows first make up the skipped steps, so the SETUP
// indication and CALL PROCEEDING still come before ALERTING and CONNECT.
const uint8_t kOverlapReceiving[] = {
    qmInformation, C(qcSendingCompleted), A(qaTxSetupInd), A(qaTxCallProc), 9,
    qmInformation, A(qaStartT302), SAME,
    USER_INFO,
    Q931_ALERTING_REQ, A(qaTxSetupInd), A(qaTxCallProc), A(qaTxAlerting), 7,
    Q931_SETUP_RESP, C(qcIsPriNetwork), A(qaTxSetupInd), A(qaTxCallProc), A(qaTxAlerting),
        A(qaTxConnect), A(qaTxConnectedInd), 10,
    Q931_SETUP_RESP, A(qaTxSetupInd), A(qaTxCallProc), A(qaTxAlerting), A(qaTxConnect),
        A(qaStartT313), 8,
    qeTimer, A(qaTxSetupInd), A(qaTxCallProc), 9,
    qeEstablished, P(qpWpTxDisc, 41), P(qpWpTxReleaseInd, 41), 11,
    END};

// A monitored link only reports to the host. The closing ANY row must stay, because an event
// falling through to kDefault could send STATUS or RELEASE COMPLETE on a line that is merely being
// watched. The state stays at 26 for the whole call, and the SETUP indication is held back until
// CONNECT.
const uint8_t kPassive[] = {
    qmSetup, C(qcCalledAddressIsComplete), A(qaRxSetup), SAME,
    qmSetup, A(qaRxSetup), SAME,
    qmRelease, A(qaTxReleaseInd), A(qaDeleteCall), SAME,
    qmReleaseComplete, A(qaTxReleaseInd), A(qaDeleteCall), SAME,
    qmAlerting, A(qaTxAlertingInd), SAME,
    qmCallProceeding, A(qaTxCallProcInd), SAME,
    qmConnect, A(qaTxSetupInd), A(qaTxConnectedInd), SAME,
    qmDisconnect, A(qaTxDiscInd), SAME,
    qmProgress, A(qaSetProgressFlag), A(qaTxProgressInd), SAME,
    qmSetupAck, A(qaTxMoreInfoInd), SAME,
    qmUserInformation, A(qaTxUserInformationInd), SAME,
    qeTimer, SAME,
    qmConnectAck, SAME,
    qmInformation, C(qcSendingCompleted), SAME,
    qmInformation, SAME,
    ANY, P(qpWpLog, 1), SAME,
    END};

// Fallback for events that a state's own table does not take. The STATUS rows depend on their
// order: a far end in the null state frees the call, an equal or compatible state keeps it, and
// anything else is released with cause 101. Host requests in the wrong state have rows of their
// own so that they are only logged; the ANY row would send the far end a STATUS with cause 98.
const uint8_t kDefault[] = {
    Q931_DISC_REQ, A(qaTxDiscFromUser), A(qaStartT305), 11,
    Q931_RELEASE_REQ, A(qaTxRelease), A(qaStartT308), 19,
    qmDisconnect, A(qaStopTimer), A(qaTxDiscInd), 12,
    qmRelease, A(qaTxReleaseComplete), A(qaTxReleaseInd), A(qaStopTimer), A(qaDeleteCall), 0,
    qmReleaseComplete, A(qaTxReleaseInd), A(qaStopTimer), A(qaDeleteCall), 0,
    USER_INFO,
    qmStatus, C(qcStateIeIsNull), P(qpWpLog, 2), A(qaTxReleaseInd), A(qaStopTimer),
        A(qaDeleteCall), 0,
    qmStatus, C(qcStateIeIsEqualToThis), SAME,
    qmStatus, C(qcStateIeIsCompatible), SAME,
    qmStatus, P(qpWpLog, 2), P(qpWpTxReleaseComplete, 101), A(qaTxReleaseInd), A(qaStopTimer),
        A(qaDeleteCall), 0,
    qmStatusEnquiry, P(qpWpTxStatus, 30), SAME,
    qmNotify, A(qaRxNotify), SAME,
    Q931_SETUP_REQ, P(qpWpLog, 3), SAME,
    Q931_INFO_REQ, P(qpWpLog, 3), SAME,
    Q931_CALL_PROC_REQ, P(qpWpLog, 3), SAME,
    Q931_ALERTING_REQ, P(qpWpLog, 3), SAME,
    Q931_SETUP_RESP, P(qpWpLog, 3), SAME,
    Q931_STATUS_ENQ_REQ, A(qaTxStatusEnq), SAME,
    Q931_PROGRESS_REQ, A(qaTxProgressIndReq), SAME,
    qeTimer, P(qpWpLog, 4), SAME,
    qeEstablished, SAME,
    qeReleased, P(qpWpLog, 5), P(qpWpTxReleaseInd, 27), A(qaDeleteCall), 0,
    ANY, P(qpWpLog, 1), P(qpWpTxStatus, 98), SAME,
    END};

// The index is the call state, and it is also the number that ends a row: the 9 after a complete
// SETUP selects kIncomingProceeding. A null entry is a state without a table of its own.
const uint8_t* const kStates[] = {
    kNull,          kCallInitiated, kOverlapSending, kOutgoingProceeding, kCallDelivered,
    nullptr,        nullptr,        kCallReceived,   kConnectRequest,     kIncomingProceeding,
    kActive,        kDisconnectRequest, kDisconnectIndication, nullptr, nullptr,
    nullptr,        nullptr,        nullptr,         nullptr,             kReleaseRequest,
    nullptr,        nullptr,        nullptr,         nullptr,             nullptr,
    kOverlapReceiving, kPassive};

// The byte code holds positions in these arrays, so their order must match the enums in
// Q931Actions.h.
const FsmMachine kMachine = {kStates,          sizeof(kStates) / sizeof(kStates[0]),
                             kDefault,         kQ931Actions,
                             qaActionCount,    kQ931ParamActions,
                             qpParamActionCount, kQ931Conditions,
                             qcConditionCount};

// Ids below 128 are message types of the line, the rest host and internal events. The buffer is
// static, so the name must be used before the next call.
const char* EventName(uint8_t id) {
  static char buf[16];
  if (id < 128) return getQ931MsgName(id);
  return getAppInterfaceName(id, buf, sizeof buf);
}

// Q931Call_init and Q931Call_data both use this, so the state reported for a freed call is the one
// its context really takes.
uint8_t InitialState(int nai) { return IsdnMgr_ifIsPriPassive(nai) ? csPassive : csNull; }

}  // namespace

// These three describe the innermost event being run; call and event are null while none is.
Q931Call* Q931Call_current() { return gCall; }
IsdnEvent* Q931Call_currentEvent() { return gEvent; }
Q931ConditionState* Q931Call_conditionState() { return &gConditions; }

// Serves both to prepare a context and to free it. The caller must set nai beforehand, since the
// starting state depends on it; nai and originLink are left as they are.
void Q931Call_init(Q931Call* c) {
  Q931Call_stopTimer(c);
  // Must come before the two links are cleared below, as they decide whether there is a transfer
  // to wind up.
  if (c->transferring || c->transit) Services_finalize(c);
  ClearSetupReq(c->savedSetup);
  delete c->progress.next;
  c->progress.next = nullptr;
  c->progress.description = 0;
  c->setupInd = Q931SetupInd();
  c->crv = 0;
  c->t308Expired = 0;
  c->t303Expired = 0;
  c->bearerCapability = 0;
  c->channel = Q931ChannelId{0, 0};
  c->reverseCharging = 0;
  c->callingNumber = Q931CallingPartyNumber();
  c->callingSubaddress = Q931CallingPartySubaddress();
  c->calledNumber = Q931CalledPartyNumber{};
  c->calledSubaddress = Q931CallingPartySubaddress();
  c->redirectingPresent = 0;
  memset(c->redirectingNumber, 0, sizeof c->redirectingNumber);
  c->highLayerCompatibility = 0;
  memset(&c->userInformation, 0, sizeof c->userInformation);
  c->rerouting = SsctRerouting{0, 0, c};
  c->transferring = nullptr;
  c->transit = nullptr;
  c->channelSent = 0;
  c->sendingComplete = 0;
  c->setupIndDelivered = 0;
  c->reroutingConnect = 0;
  c->reroutedCall = nullptr;
  memset(c->numberText, 0, sizeof c->numberText);
  c->running = 0;
  c->deletePending = 0;
  c->state = InitialState(c->nai);
  // Comes last and with release order: a zero id marks the context free, and Q931Mgr_createCall
  // may claim it from that moment.
  c->callId.store(0, std::memory_order_release);
}

// An action may delete the very call whose event is running. Wiping it then would pull the context
// from under the remaining actions, so it is only marked; lookups skip it from then on and
// Q931Call_data frees it at the end.
void Q931Call_delete(Q931Call* c) {
  if (c->running)
    c->deletePending = 1;
  else
    Q931Call_init(c);
}

// Runs one event through the state machine. Runs can nest, since an action may feed an event to
// this or another call, hence the saved globals and the depth count in running. The event stays
// the caller's.
void Q931Call_data(Q931Call* call, IsdnEvent* event) {
  Q931Call* previousCall = gCall;
  IsdnEvent* previousEvent = gEvent;
  Q931ConditionState previousConditions = gConditions;
  gCall = call;
  gEvent = event;
  gConditions = Q931ConditionState();
  uint8_t before = call->state;
  call->running++;
  int result = FsmMgr_execute(&call->state, event->msgId, kMachine);
  call->running--;
  int nai = call->nai;
  uint32_t crv = call->crv;
  int id = (int)call->callId.load(std::memory_order_relaxed);
  if (result == fsmNotFound) {
    IsdnLog_logNaiCall(ilcQ931, illWarning, nai, id,
                       "Q931Call [crv=%x] Event \"%s\" not found on state \"%s\"", crv,
                       EventName(event->msgId), getQ931StateName(call->state));
  }
  // Only the outermost run frees the call. When an inner run marks it, running drops from 2 to 1
  // there, so the context survives until the outer run brings it to 0.
  bool freed = call->deletePending && call->running == 0;
  // A call freed from state 19 is reported as null, whatever state its last row left. On a passive
  // link before and after are both 26 and nothing is reported.
  uint8_t after = freed ? InitialState(nai) : call->state;
  if (after != before) {
    IsdnMonit_setCurrentCallId(id);
    IsdnMonit_Q931State(nai, getQ931StateName(after), crv);
  }
  if (freed) Q931Call_init(call);
  gCall = previousCall;
  gEvent = previousEvent;
  gConditions = previousConditions;
}

// Meant for actions. Outside a run gCall is null and the request is only logged.
void Q931Call_startTimer(int timerId, int nai) { Q931Call_startTimerOn(gCall, timerId, nai); }

// A call has a single timer, so starting one replaces the one that runs. Returns the handle, or 0
// on a bad argument or when no timer could be started.
uint64_t Q931Call_startTimerOn(Q931Call* c, int timerId, int nai) {
  // Ids 0 to 12 name the link's 13 values.
  if (!c || timerId < 0 || timerId >= kQ931TimerCount || nai < 0 || nai >= kIsdnMaxLinks) {
    IsdnLog_log(ilcQ931, illError,
                "Q931Call_startTimer( timerId=%d, nai=%d ) invalid parameters!(mpCall=%p)", timerId,
                nai, static_cast<void*>(c));
    return 0;
  }
  Q931Call_stopTimer(c);
  Q931TimerMsg* t = new Q931TimerMsg(c->callId.load(std::memory_order_relaxed), nai, timerId);
  int ms = IsdnMgr_getQ931TimerValue(nai, timerId);
  // A configured time of 0 or less becomes 1 ms, so the expiry still arrives as an event and the
  // state does not hang. On failure the message is still ours and is deleted below.
  uint64_t handle = IsdnTimer_startTimer(ms > 0 ? (unsigned)ms : 1u, t, Q931Mgr_timerExpired);
  if (!handle) {
    delete t;
    return 0;
  }
  // The handle travels in the message so that an expiry can be compared with call->timer when it
  // is handled.
  t->handle = handle;
  c->timer = handle;
  return handle;
}

// Deletes the message that the timer service hands back. Zeroing the handle also makes an expiry
// already waiting in the queue count as stale.
void Q931Call_stopTimer(Q931Call* c) {
  if (!c->timer) return;
  delete static_cast<IsdnEvent*>(IsdnTimer_stopTimer(c->timer));
  c->timer = 0;
}
