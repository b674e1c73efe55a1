// Q.931 manager: the call table, call ids and call references, the
// data-link connection table, the timer values and the layer's entries.
#include <string.h>

#include "IsdnMonit.h"
#include "Q931.h"
#include "Q931Msg.h"
#include "ZHostSystem.h"

namespace {

// A context is free while its callId is 0. The mutex covers only the claiming of a context;
// searches take no lock and rely on the ordering of the atomic ids.
Q931Call gCalls[kQ931MaxCalls];
Q931Dlc gDlcs[kIsdnMaxLinks];
void* gCallListMutex;
std::atomic<uint32_t> gNextCallId{1};
uint32_t gNextCrv[kIsdnMaxLinks];
int gTimerValues[kIsdnMaxLinks][kQ931TimerCount];
// Sending link of the message received last. New calls copy it, and Q931Mgr_getCallId compares it
// on passive links.
std::atomic<uint8_t> gOriginLink{0};
// Contexts from here on have never held a call: the searches stop there
// (the first free context is taken, so the calls sit at the front).
std::atomic<int> gCallsSeen{0};

Q931Call* CallsEnd() { return gCalls + gCallsSeen.load(std::memory_order_acquire); }

// Call ids 0 (a free context) and 0xFFFFFFFF (no call) are never given.
uint32_t NextCallId() {
  uint32_t id;
  do {
    // The counter wraps: after 0xFFFFFFFE two values are skipped and the next id is 1.
    id = gNextCallId.fetch_add(1, std::memory_order_relaxed);
  } while (id == 0 || id == kQ931NoCall);
  return id;
}

// A call marked for deletion counts as gone although its context is not yet free.
bool InUse(const Q931Call& c) {
  return c.callId.load(std::memory_order_acquire) != 0 && !c.deletePending;
}

}  // namespace

// ---------------------------------------------------------------------------
// Host callbacks

uint8_t Q931Host_getFreeChannel(int nai, uint32_t callId, uint8_t originLink) {
  // Without a callback the answer is 255, no channel, and an incoming SETUP is refused.
  return IsdnHost.GetFreeChannel ? IsdnHost.GetFreeChannel(nai, callId, originLink) : 255;
}

uint8_t Q931Host_getTimeSlot(uint32_t callId) {
  return IsdnHost.GetTimeSlot ? IsdnHost.GetTimeSlot(callId) : 255;
}

int32_t Q931Host_getCallId(int nai, uint8_t channel) {
  return IsdnHost.GetCallId ? IsdnHost.GetCallId(nai, channel) : -1;
}

void Q931Host_setCallId(int nai, uint8_t channel, uint32_t callId) {
  if (IsdnHost.SetCallId) IsdnHost.SetCallId(nai, channel, callId);
}

// The call into the host is direct, and callers pass indications from their stack, so the host
// must not keep the pointer.
void Q931Host_deliver(Q931ClientMsg* indication) {
  indication->source = imQ931;
  indication->destination = imHost;
  IsdnMonit_AppInterface(indication, false);
  if (IsdnHost.ClientEntry) IsdnHost.ClientEntry(indication);
}

// ---------------------------------------------------------------------------
// Tables

bool Q931Mgr_init() {
  gCallListMutex = ZHostSystem::CreateLocalMutex();
  if (!gCallListMutex) {
    IsdnLog_log(ilcIsdn, illError, "Failed to create call list mutex");
    return false;
  }
  for (Q931Call& c : gCalls) {
    // Set before Q931Call_init, which derives the starting state from it.
    c.nai = -1;
    Q931Call_init(&c);
  }
  gCallsSeen.store(0, std::memory_order_release);
  for (int i = 0; i < kIsdnMaxLinks; i++) {
    Q931Mgr_updateTimers(i);
    // -1 marks an unused entry, the value Q931Mgr_initNai looks for.
    gDlcs[i].nai = -1;
    gDlcs[i].linkFailTimer = 0;
    gNextCrv[i] = 1;
  }
  return true;
}

void Q931Mgr_shutdown() {
  if (gCallListMutex) ZHostSystem::DeleteLocalMutex(gCallListMutex);
  gCallListMutex = nullptr;
}

// The timers are stopped here so that none can fire for a context or link that no longer exists.
void Q931Mgr_cleanup() {
  // A free context was reset when it was freed.
  for (Q931Call& c : gCalls) {
    if (c.callId.load(std::memory_order_acquire) == 0 && !c.timer) continue;
    c.running = 0;
    Q931Call_init(&c);
  }
  for (Q931Dlc& d : gDlcs) {
    if (d.linkFailTimer) delete static_cast<IsdnEvent*>(IsdnTimer_stopTimer(d.linkFailTimer));
    d.linkFailTimer = 0;
    d.nai = -1;
  }
}

// The order of the values is the order of the timer ids, with 0 for the thirteenth. Timers already
// running keep their old length.
void Q931Mgr_updateTimers(int nai) {
  if (nai < 0 || nai >= kIsdnMaxLinks) return;
  const ISDNInterfaceConfig* c = IsdnMgr_getConfig(nai);
  const int32_t values[kQ931TimerCount] = {c->T304,    c->T305,  c->T308,  c->T310,  c->T313,
                                           c->T301,    c->T302,  c->T303,  c->SSCT_T1, c->T309,
                                           c->CT_T1,   c->CT_T3, 0};
  memcpy(gTimerValues[nai], values, sizeof values);
}

int IsdnMgr_getQ931TimerValue(int nai, int timerId) {
  if (nai < 0 || nai >= kIsdnMaxLinks || timerId < 0 || timerId >= kQ931TimerCount) return 0;
  return gTimerValues[nai][timerId];
}

// Takes the first unused entry, so an entry's position need not equal its link number and lookups
// go by nai.
int Q931Mgr_initNai(int nai) {
  for (Q931Dlc& d : gDlcs) {
    if (d.nai == -1) {
      Q931Dlc_init(&d, nai);
      return 1;
    }
  }
  IsdnLog_log(ilcQ931, illError, "Q931Manager: no nai context available ...\n");
  return 0;
}

Q931Dlc* Q931Mgr_getDlc(int nai) {
  // The range check also keeps -1 from matching an unused entry.
  if (nai >= 0 && nai < kIsdnMaxLinks)
    for (Q931Dlc& d : gDlcs)
      if (d.nai == nai) return &d;
  IsdnLog_logNai(ilcQ931, illError, nai, "Can't find DLC");
  return nullptr;
}

// ---------------------------------------------------------------------------
// Calls

int32_t Q931Mgr_createCall(int nai) {
  if (!gCallListMutex) return -1;
  ZHostSystem::EnterLocalMutex(gCallListMutex);
  for (Q931Call& c : gCalls) {
    if (c.callId.load(std::memory_order_acquire) != 0) continue;
    c.nai = nai;
    c.originLink = Q931Mgr_originLink();
    Q931Call_init(&c);
    const int slot = (int)(&c - gCalls);
    // The search limit is raised before the id is stored, so whoever learns the id finds the
    // context within the limit.
    if (slot >= gCallsSeen.load(std::memory_order_relaxed))
      gCallsSeen.store(slot + 1, std::memory_order_release);
    uint32_t id = NextCallId();
    // Stored last: a nonzero id makes the context visible to searches, which must not meet one
    // half reset.
    c.callId.store(id, std::memory_order_release);
    ZHostSystem::LeaveLocalMutex(gCallListMutex);
    return (int32_t)id;
  }
  ZHostSystem::LeaveLocalMutex(gCallListMutex);
  IsdnLog_log(ilcQ931, illError, "Q931Manager: Could not find a free slot in CallList (%d slots)",
              kQ931MaxCalls);
  return -1;
}

void Q931Mgr_setNextCallId(uint32_t callId) { gNextCallId = callId; }

Q931Call* Q931Mgr_findCall(uint32_t callId) {
  // Free contexts hold id 0, so a search for 0 would return one of them.
  if (callId == 0) return nullptr;
  for (Q931Call* c = gCalls, *end = CallsEnd(); c < end; c++)
    if (c->callId.load(std::memory_order_acquire) == callId && !c->deletePending) return c;
  return nullptr;
}

// Unlike Q931Mgr_findCall, a miss has an effect: the host gets a release indication with cause 130
// for that id, so that it can drop its own record.
Q931Call* Q931Mgr_getCall(uint32_t callId) {
  Q931Call* c = Q931Mgr_findCall(callId);
  if (c) return c;
  IsdnLog_log(ilcQ931, illError, "Call not found CallId=%d", (int)callId);
  Q931Mgr_txReleaseInd(callId, 130, 0);
  return nullptr;
}

int32_t Q931Mgr_getCallId(int nai, uint32_t crv) {
  bool passive = IsdnMgr_ifIsPriPassive(nai);
  uint8_t origin = Q931Mgr_originLink();
  for (Q931Call* p = gCalls, *end = CallsEnd(); p < end; p++) {
    const Q931Call& c = *p;
    // A call without a reference yet is not the global reference's.
    if (!InUse(c) || c.nai != nai || !(c.crv & 0x7FFF)) continue;
    // A passive link sees both sides: the other side's messages carry the
    // reference with the flag inverted.
    bool match;
    // On a passive link, a call set up with 0x0005 from one side is also found by 0x8005 from the
    // other. Elsewhere the reference must match exactly.
    if (!passive || c.originLink == origin)
      match = c.crv == crv;
    else
      match = (c.crv ^ crv) == 0x8000;
    if (match) return (int32_t)c.callId.load(std::memory_order_relaxed);
  }
  return -1;
}

// Hands out references with the top bit set, skipping those in use. From a counter of 1 the first
// candidate is 2 + 0x8001 = 0x8003. Once the counter has reached 0x7000 it returns to 1, so the
// values run from 0x8002 to 0xF001.
uint32_t Q931Call_getNextFreeCrv(int nai) {
  if (nai < 0 || nai >= kIsdnMaxLinks) return 0x8001;
  uint32_t candidate;
  do {
    uint32_t c = gNextCrv[nai]++;
    if (c > 0x6FFF) gNextCrv[nai] = 1;
    candidate = gNextCrv[nai] + 0x8001;
  } while (Q931Mgr_getCallId(nai, candidate) != -1);
  return candidate;
}

void Q931Mgr_txReleaseInd(uint32_t callId, uint8_t cause, int nai) {
  Q931Cause c;
  c.cause = cause;
  Q931ReleaseInd ind;
  ind.msgId = Q931_RELEASE_IND;
  ind.callId = callId;
  ind.nai = nai;
  // The cause is a local too, and the host can read it only during the delivery.
  ind.cause = &c;
  Q931Host_deliver(&ind);
}

void Q931Mgr_dropCall(uint32_t callId, bool releaseInd, bool disconnect, uint8_t cause) {
  Q931Call* c = Q931Mgr_getCall(callId);
  if (!c) {
    IsdnLog_log(ilcQ931, illError, "Can't find call context for CallId=%d", (int)callId);
    return;
  }
  int nai = c->nai;
  if (releaseInd) Q931Mgr_txReleaseInd(callId, cause, nai);
  // A passive link cannot send a DISCONNECT, so its call is freed here even when one was asked
  // for.
  if (!disconnect || IsdnMgr_ifIsPriPassive(nai)) {
    Q931Call_delete(c);
    return;
  }
  Q931DiscReq req;
  req.msgId = Q931_DISC_REQ;
  req.callId = callId;
  req.nai = nai;
  req.source = imHost;
  req.destination = imQ931;
  req.cause = new Q931Cause;
  req.cause->cause = cause;
  // Runs at once through the link's state machine, which finds the call again by its id. The call
  // then clears in the normal way and is not yet freed on return.
  Q931Dlc_data(&req);
}

// A nai of -1 means every link. Calls in exceptState are spared.
void Q931Mgr_dropCalls(int nai, int exceptState, bool releaseInd, bool disconnect, uint8_t cause) {
  for (Q931Call* p = gCalls, *end = CallsEnd(); p < end; p++) {
    Q931Call& c = *p;
    if (!InUse(c) || (nai != -1 && c.nai != nai)) continue;
    uint32_t id = c.callId.load(std::memory_order_relaxed);
    if (IsdnMgr_ifIsPriPassive(c.nai)) {
      // A passive call stays in one state, so exceptState cannot be compared with it. 0 drops them
      // all, any other value just those whose SETUP indication has not reached the host, and the
      // host is told in either case.
      if (exceptState == 0 || !c.setupIndDelivered) Q931Mgr_dropCall(id, true, false, cause);
    } else if (c.state != exceptState) {
      Q931Mgr_dropCall(id, releaseInd, disconnect, cause);
    }
  }
}

namespace {

// Runs a data-link event through every call of the link.
void DataLinkEvent(int nai, uint8_t msgId) {
  // An event may free its call during the loop; contexts do not move, so the walk goes on
  // undisturbed.
  for (Q931Call* p = gCalls, *end = CallsEnd(); p < end; p++) {
    Q931Call& c = *p;
    if (!InUse(c) || c.nai != nai) continue;
    Q931Msg e;
    e.msgId = msgId;
    e.nai = nai;
    e.source = imLinkManager;
    e.destination = imQ931;
    e.callId = c.callId.load(std::memory_order_relaxed);
    Q931Call_data(&c, &e);
  }
}

}  // namespace

void Q931Mgr_dataLinkEstablished(int nai) { DataLinkEvent(nai, qeEstablished); }
void Q931Mgr_dataLinkReleased(int nai) { DataLinkEvent(nai, qeReleased); }

// ---------------------------------------------------------------------------
// Entries

void Q931Mgr_serverEntry(IsdnEvent* request) {
  request->source = imHost;
  request->destination = imQ931;
  IsdnMonit_AppInterface(request, true);
  ZIsdn_insertMsg(request);
}

void Q931Mgr_clientEntry(LapdClientMsg* indication) { Q931Dlc_data(indication); }

// Expiries take the queue as well. One can therefore be handled after its timer was stopped, which
// is why the handlers compare handles.
void Q931Mgr_timerExpired(void* event) { ZIsdn_insertMsg(static_cast<IsdnEvent*>(event)); }

uint8_t Q931Mgr_originLink() { return gOriginLink.load(std::memory_order_relaxed); }
void Q931Mgr_setOriginLink(uint8_t link) { gOriginLink.store(link, std::memory_order_relaxed); }
