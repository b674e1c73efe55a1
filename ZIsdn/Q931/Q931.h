// Q.931 layer: call contexts and their state machine, the manager of the
// call table, the per-link data-link connections and the timer events.
#pragma once

#include <stdint.h>

#include <atomic>

#include "IsdnCore.h"
#include "Lapd.h"

class CTTransferring;
class CTTransit;
struct Q931Call;

static const int kQ931MaxCalls = 512;
static const int kQ931TimerCount = 13;
static const uint32_t kQ931NoCall = 0xFFFFFFFF;

// Call states (user-side numbering, 26 passive monitoring).
enum Q931CallState : uint8_t {
  csNull = 0,
  csCallInitiated = 1,
  csOverlapSending = 2,
  csOutgoingProceeding = 3,
  csCallDelivered = 4,
  csCallPresent = 6,
  csCallReceived = 7,
  csConnectRequest = 8,
  csIncomingProceeding = 9,
  csActive = 10,
  csDisconnectRequest = 11,
  csDisconnectIndication = 12,
  csReleaseRequest = 19,
  csOverlapReceiving = 25,
  csPassive = 26,
};

// Timer ids of a call; the link-failure timer of a connection is id 9 with
// call id -1.
enum Q931TimerId {
  qtT304 = 0,
  qtT305 = 1,
  qtT308 = 2,
  qtT310 = 3,
  qtT313 = 4,
  qtT301 = 5,
  qtT302 = 6,
  qtT303 = 7,
  qtSsct = 8,
  qtT309 = 9,
  qtCtT1 = 10,
  qtCtT3 = 11,
};

// Events of the Q.931 layer besides messages and requests.
enum Q931EventId : uint8_t {
  qeTimer = 248,
  qeAnyEvent = 254,
};

class Q931TimerMsg : public Q931Msg {
 public:
  Q931TimerMsg(uint32_t call, int n, int id) : timerId(id) {
    nai = n;
    msgId = qeTimer;
    source = imTimer;
    destination = imQ931;
    callId = call;
  }
  int32_t timerId;
  uint64_t handle = 0;  // the timer service's identifier of this expiry
};

// Single step transfer rerouting of a call.
struct SsctRerouting {
  uint8_t awaitConnect;
  uint8_t state;  // 0 idle, 2 new call placed
  Q931Call* owner;
};

struct Q931Call {
  uint8_t state;
  std::atomic<uint32_t> callId;  // 0 while free; written last, with release ordering
  uint32_t crv;
  int32_t nai;
  uint8_t t308Expired;
  uint8_t t303Expired;
  Q931SetupInd setupInd;
  uint8_t bearerCapability;
  Q931ChannelId channel;
  Q931ProgInd progress;
  uint8_t reverseCharging;
  Q931CallingPartyNumber callingNumber;
  Q931CallingPartySubaddress callingSubaddress;
  Q931CalledPartyNumber calledNumber;
  Q931CallingPartySubaddress calledSubaddress;
  uint8_t redirectingPresent;
  char redirectingNumber[22];
  uint8_t highLayerCompatibility;
  ZUserInformationEx userInformation;
  SsctRerouting rerouting;
  CTTransferring* transferring;
  CTTransit* transit;
  uint8_t channelSent;
  uint8_t sendingComplete;
  uint8_t setupIndDelivered;
  uint8_t reroutingConnect;
  Q931Call* reroutedCall;
  uint64_t timer;
  char numberText[22];
  Q931SetupReq savedSetup;
  uint8_t originLink;
  // Nesting depth of the call's machine, and a deletion that waits for it
  // to return: the context is freed only when no action runs on it.
  uint8_t running;
  uint8_t deletePending;
};

struct Q931Dlc {
  uint8_t state;  // 0 released, 1 established, 2 passive
  std::atomic<int32_t> nai;
  uint64_t linkFailTimer;
  uint8_t linkUpPending;
};

// ---- the host's callbacks, with the answers of an empty slot ----
uint8_t Q931Host_getFreeChannel(int nai, uint32_t callId, uint8_t originLink);
uint8_t Q931Host_getTimeSlot(uint32_t callId);
int32_t Q931Host_getCallId(int nai, uint8_t channel);
void Q931Host_setCallId(int nai, uint8_t channel, uint32_t callId);
// Traces the indication "Q931->CC" and hands it to the host.
void Q931Host_deliver(Q931ClientMsg* indication);

// ---- manager ----
bool Q931Mgr_init();
void Q931Mgr_shutdown();
// Stops every call and connection timer, frees every context and every
// connection (after the worker ended).
void Q931Mgr_cleanup();
void Q931Mgr_updateTimers(int nai);
int IsdnMgr_getQ931TimerValue(int nai, int timerId);
int Q931Mgr_initNai(int nai);
Q931Dlc* Q931Mgr_getDlc(int nai);
int32_t Q931Mgr_createCall(int nai);
// The call with that id; none: error line and RELEASE_IND cause 130.
Q931Call* Q931Mgr_getCall(uint32_t callId);
// The call with that id, or null, without telling anyone.
Q931Call* Q931Mgr_findCall(uint32_t callId);
int32_t Q931Mgr_getCallId(int nai, uint32_t crv);
uint32_t Q931Call_getNextFreeCrv(int nai);
void Q931Mgr_txReleaseInd(uint32_t callId, uint8_t cause, int nai);
void Q931Mgr_dropCall(uint32_t callId, bool releaseInd, bool disconnect, uint8_t cause);
void Q931Mgr_dropCalls(int nai, int exceptState, bool releaseInd, bool disconnect, uint8_t cause);
void Q931Mgr_dataLinkEstablished(int nai);
void Q931Mgr_dataLinkReleased(int nai);
void Q931Mgr_serverEntry(IsdnEvent* request);
void Q931Mgr_timerExpired(void* event);
// Origin link of the last received message.
uint8_t Q931Mgr_originLink();
void Q931Mgr_setOriginLink(uint8_t link);
// The next call id to give (tests).
void Q931Mgr_setNextCallId(uint32_t callId);

// ---- call ----
// Frees the context (call id 0, written last).
void Q931Call_init(Q931Call* call);
void Q931Call_data(Q931Call* call, IsdnEvent* event);
// Frees the context at once or, while its machine runs, when it returns.
void Q931Call_delete(Q931Call* call);
void Q931Call_startTimer(int timerId, int nai);
// The same on the given call; the timer's handle, 0 when none started.
uint64_t Q931Call_startTimerOn(Q931Call* call, int timerId, int nai);
void Q931Call_stopTimer(Q931Call* call);
// A SETUP of the services on a new call (each element left out when null):
// a new call reference, Sending complete, then the elements given; the
// call goes to state 1 without T303 and without a saved SETUP.
void Q931Call_TxCustomSetup(Q931Call* call, const uint8_t* bearer, const Q931ChannelId* channel,
                            const Q931CallingPartyNumber* calling, const Q931CalledPartyNumber* called,
                            const uint8_t* highLayer, const Q931FacilityData* facility);
// The call and the event of the machine being run.
Q931Call* Q931Call_current();
IsdnEvent* Q931Call_currentEvent();

// ---- data-link connection ----
void Q931Dlc_init(Q931Dlc* dlc, int nai);
void Q931Dlc_data(IsdnEvent* event);
