// Run-time core of the stack: start and stop, the worker thread and its
// queue, the link table and its flags, the configuration, the buffers and
// the exported interface.
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <new>

#include "FsmMgr.h"
#include "IsdnMonit.h"
#include "Lapd.h"
#include "Q931.h"
#include "Services.h"
#include "ZBaseException.h"
#include "ZHostSystem.h"

#define ISDN_API extern "C" TARVO_EXPORT

// Static storage makes each pointer null until the host registers its table, so a callback is
// tested before it is called.
Q9RInterface IsdnHost;

namespace {

// A slot's index says nothing about its link number: FindLink compares the stored nai, and after
// IsdnMgr_reset a nai of -1 marks a free slot.
IsdnLink gLinks[kIsdnMaxLinks];
std::atomic<uint8_t> gHostFree{1};
std::atomic<uint8_t> gLocalFree{0};
// Atomic because the thread calling zIsdnShutDown sets it while the worker polls it.
std::atomic<uint8_t> gShutdown{0};
bool gStarted = false;

const ISDNInterfaceConfig kDefaultConfig = {
    30000, 30000, 4000, 50000, 4000, 180000, 15000, 4000,
    50000, 10000, 50000,  // supplementary-service timers
    90000, 1000,  10000,  20000, 0, 1, {0, 0}};
// Indexed directly by link number, unlike gLinks, so a link can be configured before it is
// enabled.
ISDNInterfaceConfig gNaiConfig[kIsdnMaxLinks];

// Worker queue: events in arrival order, without a node allocated per event.
std::deque<IsdnEvent*>* gQueue;
// The semaphore counts queued events and the mutex guards the deque itself; ZIsdn_insertMsg and
// TakeFirst use both in step.
void* gQueueSemaphore;
void* gQueueMutex;
void* gStopEvent;
void* gThread;

IsdnLink* FindLink(int nai) {
  for (IsdnLink& l : gLinks)
    if (l.nai == nai) return &l;
  return nullptr;
}

// Returns null on an empty queue; otherwise the event leaves the queue and the caller must delete
// it.
IsdnEvent* TakeFirst() {
  IsdnEvent* e = nullptr;
  ZHostSystem::EnterLocalMutex(gQueueMutex);
  if (!gQueue->empty()) {
    e = gQueue->front();
    gQueue->pop_front();
  }
  ZHostSystem::LeaveLocalMutex(gQueueMutex);
  return e;
}

// The event still belongs to WorkerThread, which deletes it as soon as this returns, so a handler
// must not keep the pointer.
void Dispatch(IsdnEvent* e) {
  switch (e->destination) {
    case imQ931:
      Q931Dlc_data(e);
      break;
    case imLapd:
      // LAPD has two ways in: data requests from Q.931 go to its server entry, while its remaining
      // events, such as leEstablish from the link manager, go to LapdMgr_data.
      if (e->source == imQ931 && e->msgId == leDataReq)
        LapdMgr_serverEntry(e);
      else
        LapdMgr_data(e);
      break;
    default:
      IsdnLog_log(ilcIsdn, illWarning, "Invalid destination module: %d", e->destination);
  }
}

void* WorkerThread(void*) {
  NotifyThreadInit();
  ZHostSystem::ThreadSetPriority(2);
  try {
    while (!gShutdown) {
      // The wait is bounded so that gShutdown is looked at even when no event comes. Its result is
      // not needed: after a time-out TakeFirst finds nothing and the loop goes round again.
      ZHostSystem::WaitOnSemaphore(gQueueSemaphore, 1000);
      IsdnEvent* e = TakeFirst();
      // Checked again because shutdown may have begun during the wait. The event in hand, often
      // the wake-up queued by zIsdnShutDown, is dropped undelivered; deleting null is harmless.
      if (gShutdown) {
        delete e;
        break;
      }
      if (!e) continue;
      Dispatch(e);
      delete e;
    }
  } catch (ZBaseException* ex) {
    IsdnLog_log(ilcIsdn, illError, "Unrecoverable error on call thread, exiting...");
    delete ex;
    // This ends the whole process, the host included, not just the worker.
    exit(EXIT_FAILURE);
  } catch (...) {
    IsdnLog_log(ilcIsdn, illError, "Unrecoverable error on call thread, exiting...");
    exit(EXIT_FAILURE);
  }
  // Reached only through gShutdown, and after the last use of the queue: zIsdnShutDown waits for
  // this event before it frees the queue objects.
  ZHostSystem::PulseSystemEvent(gStopEvent);
  return nullptr;
}

bool ZIsdnThread_init() {
  gQueue = new std::deque<IsdnEvent*>;
  gQueueSemaphore = ZHostSystem::CreateCountSemaphore(0, 100000, nullptr);
  if (!gQueueSemaphore) {
    IsdnLog_log(ilcIsdn, illError, "Failed to create msg queue semaphore");
    return false;
  }
  gQueueMutex = ZHostSystem::CreateLocalMutex();
  if (!gQueueMutex) {
    IsdnLog_log(ilcIsdn, illError, "Failed to create msg queue mutex");
    return false;
  }
  gStopEvent = ZHostSystem::CreateSystemEvent(nullptr);
  if (!gStopEvent) {
    IsdnLog_log(ilcIsdn, illError, "Failed to create wait thread event");
    return false;
  }
  // The thread comes last because WorkerThread uses the semaphore, mutex, queue and stop event
  // without testing them.
  gThread = ZHostSystem::StartThread(WorkerThread, nullptr, 0);
  if (!gThread) {
    IsdnLog_log(ilcIsdn, illError, "Failed to create call thread");
    return false;
  }
  return true;
}

// Releases the queue objects and every event still queued.
void ZIsdnThread_cleanup() {
  // Each object is tested on its own, so a set-up that stopped half-way can be released too. The
  // worker must have ended before this runs.
  if (gQueue) {
    if (gQueueMutex) ZHostSystem::EnterLocalMutex(gQueueMutex);
    for (IsdnEvent* e : *gQueue) delete e;
    gQueue->clear();
    if (gQueueMutex) ZHostSystem::LeaveLocalMutex(gQueueMutex);
    delete gQueue;
    gQueue = nullptr;
  }
  if (gQueueSemaphore) ZHostSystem::DeleteSemaphore(gQueueSemaphore);
  if (gQueueMutex) ZHostSystem::DeleteLocalMutex(gQueueMutex);
  if (gStopEvent) ZHostSystem::CloseSystemEvent(gStopEvent);
  if (gThread) ZHostSystem::DestroyThread(gThread);
  // A null mutex is what tells ZIsdn_insertMsg that there is no queue.
  gQueueSemaphore = gQueueMutex = gStopEvent = gThread = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Queue

void ZIsdn_insertMsg(IsdnEvent* event) {
  // Ownership passes to this function in either case: before the queue exists or after its
  // cleanup, the event is deleted instead of queued.
  if (!gQueueMutex) {
    delete event;
    return;
  }
  ZHostSystem::EnterLocalMutex(gQueueMutex);
  gQueue->push_back(event);
  ZHostSystem::LeaveLocalMutex(gQueueMutex);
  // Signalled after the push, so a worker woken by this count finds the event already in place.
  ZHostSystem::ReleaseSemaphore(gQueueSemaphore, 1);
}

// ---------------------------------------------------------------------------
// Buffers

uint8_t* SystemMgr_allocLargeBuf() {
  // The nothrow form yields null when memory runs out, so callers have to test the result;
  // SystemMgr_freeBuf accepts null.
  uint8_t* b = new (std::nothrow) uint8_t[kLargeBufSize];
  if (!b) IsdnLog_log(ilcIsdn, illError, "allocLargeBuf() failed");
  return b;
}

uint8_t* SystemMgr_allocSmallBuf() {
  uint8_t* b = new (std::nothrow) uint8_t[kSmallBufSize];
  if (!b) IsdnLog_log(ilcIsdn, illError, "allocSmallBuf() failed");
  return b;
}

void SystemMgr_freeBuf(uint8_t* buffer) { delete[] buffer; }

// ---------------------------------------------------------------------------
// Link manager

void IsdnMgr_reset() {
  for (IsdnLink& l : gLinks) {
    l.nai = -1;
    l.state = ilsDisabled;
    l.remoteFree = 1;
    l.ddrDigitCount = 0;
    l.linkType = 0;
  }
  gHostFree = 1;
  gLocalFree = 1;
}

const ISDNInterfaceConfig* IsdnMgr_getConfig(int nai) {
  if (nai < 0 || nai >= kIsdnMaxLinks) return &kDefaultConfig;
  // This points into the live table, so a later zIsdnSetConfig shows through a pointer obtained
  // earlier.
  return &gNaiConfig[nai];
}

bool IsdnMgr_isHostFree() { return gHostFree != 0; }

int IsdnMgr_linkEnabledInd(int nai, int linkType) {
  for (IsdnLink& l : gLinks) {
    // Slots fill from the front and are freed only all together by IsdnMgr_reset, so a link
    // already in the table is met here before the first free slot.
    if (l.nai == nai) {
      IsdnLog_logNai(ilcIsdn, illError, nai, "Nai Already in use");
      return 0;
    }
    if (l.nai != -1) continue;
    l.linkType = linkType;
    // Stored before the two layers are set up, so that a lookup of this link from inside their
    // calls succeeds.
    l.nai = nai;
    if (!LapdMgr_initNai(nai)) {
      IsdnLog_logNai(ilcIsdn, illError, nai, "LAPD failed to init nai");
      return 0;
    }
    if (!Q931Mgr_initNai(nai)) {
      IsdnLog_logNai(ilcIsdn, illError, nai, "Q931 failed to init nai");
      return 0;
    }
    // Set before the host is called: if the host reports activation from within the callback,
    // IsdnMgr_linkActivateInd moves the state on to ilsActivating, and a later assignment here
    // would undo that.
    l.state = ilsDeactivated;
    if (IsdnHost.LinkActivateRequest) IsdnHost.LinkActivateRequest(nai);
    return 1;
  }
  IsdnLog_logNai(ilcIsdn, illError, nai, "No room in LinkList for this nai.");
  return 0;
}

void IsdnMgr_linkActivateInd(int nai) {
  IsdnLink* l = FindLink(nai);
  if (!l) {
    IsdnLog_logNai(ilcIsdn, illError, nai, "Activate indication in invalid link, returning...");
    return;
  }
  l->state = ilsActivating;
  ZIsdn_insertMsg(new LapdMgrMsg(nai, leEstablish));
}

void IsdnMgr_linkDeactivateInd(int nai) {
  IsdnLink* l = FindLink(nai);
  if (!l) {
    IsdnLog_logNai(ilcIsdn, illError, nai,
                   "Deactivation indication in invalid link, returning...");
    return;
  }
  l->state = ilsDeactivated;
  // The queue keeps arrival order, so LAPD handles the loss of the physical link before Q.931
  // hears of the release.
  ZIsdn_insertMsg(new LapdMgrMsg(nai, lePhysicalDown));
  ZIsdn_insertMsg(new Q931MgrMsg(nai, qeReleased));
}

void IsdnMgr_linkActivateReq(int nai) {
  IsdnLink* l = FindLink(nai);
  if (!l) {
    IsdnLog_logNai(ilcIsdn, illError, nai, "Can't activate (invalid) link, returning...");
    return;
  }
  // Only a disabled link is started from here. One just enabled is in ilsDeactivated and waits for
  // IsdnMgr_linkActivateInd instead.
  if (l->state != ilsDisabled) {
    IsdnLog_logNai(ilcIsdn, illTrace, nai, "Link not disabled...");
    return;
  }
  ZIsdn_insertMsg(new LapdMgrMsg(nai, leEstablish));
}

void IsdnMgr_linkDeactivateReq(int nai) {
  IsdnLink* l = FindLink(nai);
  if (!l) {
    IsdnLog_logNai(ilcIsdn, illError, nai, "Can't deactivate (invalid) link, returning...");
    return;
  }
  if (l->state == ilsDisabled) {
    IsdnLog_logNai(ilcIsdn, illTrace, nai, "Already disabled...");
    return;
  }
  // The state is left alone at this point; IsdnMgr_linkDisabledInd is what sets ilsDisabled.
  ZIsdn_insertMsg(new LapdMgrMsg(nai, leDeactivate));
}

void IsdnMgr_linkEstablishConf(int nai) {
  IsdnLink* l = FindLink(nai);
  if (!l) {
    IsdnLog_logNai(ilcIsdn, illError, nai, "Can't establish (invalid) link, returning...");
    return;
  }
  if (l->state == ilsEstablished)
    IsdnLog_logNai(ilcIsdn, illInfo, nai, "Establishing an already established link?");
  // A repeated confirmation is logged but still passed on, so Q.931 can receive qeEstablished more
  // than once.
  l->state = ilsEstablished;
  ZIsdn_insertMsg(new Q931MgrMsg(nai, qeEstablished));
}

void IsdnMgr_linkEstablishInd(int nai) {
  if (!FindLink(nai)) {
    IsdnLog_logNai(ilcIsdn, illError, nai, "Can't establish (invalid) link, returning...");
    return;
  }
  // Unlike the confirmation, the indication only informs Q.931 and leaves the link state as it is.
  ZIsdn_insertMsg(new Q931MgrMsg(nai, qeEstablished));
}

void IsdnMgr_linkReleaseInd(int nai) {
  IsdnLink* l = FindLink(nai);
  if (!l) {
    IsdnLog_logNai(ilcIsdn, illError, nai, "Can't release (invalid) link, returning...");
    return;
  }
  l->state = ilsReleased;
  ZIsdn_insertMsg(new Q931MgrMsg(nai, qeReleased));
}

void IsdnMgr_linkDisabledInd(int nai) {
  IsdnLink* l = FindLink(nai);
  if (!l) {
    IsdnLog_logNai(ilcIsdn, illError, nai, "Can't disable (invalid) link, returning...");
    return;
  }
  // Q.931 gets the same qeReleased as for a plain release; the stored state alone tells the two
  // apart, and IsdnMgr_linkActivateReq depends on it.
  l->state = ilsDisabled;
  ZIsdn_insertMsg(new Q931MgrMsg(nai, qeReleased));
}

void IsdnMgr_remoteBusyInd(int nai) {
  if (IsdnLink* l = FindLink(nai)) l->remoteFree = 0;
}

void IsdnMgr_remoteFreeInd(int nai) {
  if (IsdnLink* l = FindLink(nai)) l->remoteFree = 1;
}

bool IsdnMgr_ifIsPriNetwork(int nai) {
  IsdnLink* l = FindLink(nai);
  if (!l) {
    IsdnLog_logNai(ilcIsdn, illError, nai, "Can't find link, returning...");
    return false;
  }
  return l->linkType == 1;
}

bool IsdnMgr_ifIsPriPassive(int nai) {
  IsdnLink* l = FindLink(nai);
  return l && l->linkType == 2;
}

bool IsdnMgr_isLinkUp(int nai) {
  IsdnLink* l = FindLink(nai);
  return l && l->state == ilsEstablished;
}

bool IsdnMgr_isRemoteFree(int nai) {
  IsdnLink* l = FindLink(nai);
  return l && l->remoteFree;
}

void IsdnMgr_setDDRDigitCount(int nai, int count) {
  if (IsdnLink* l = FindLink(nai)) l->ddrDigitCount = (uint8_t)count;
}

int IsdnMgr_getDDRDigitCount(int nai) {
  IsdnLink* l = FindLink(nai);
  return l ? l->ddrDigitCount : 0;
}

// ---------------------------------------------------------------------------
// Load-time set-up

namespace {
__attribute__((constructor)) void IsdnLibraryLoad() {
  // Done at load time and not in zIsdnInit, so settings the host makes before the start, or
  // between two starts, are kept.
  for (ISDNInterfaceConfig& c : gNaiConfig) c = kDefaultConfig;
  IsdnLog_init();
}
__attribute__((destructor)) void IsdnLibraryUnload() {}
}  // namespace

// ---------------------------------------------------------------------------
// Exported interface

ISDN_API int zIsdnInit() {
  // Each path returns 0, so the return value does not tell a start from a failure; the log does.
  if (gStarted) return 0;
  if (!IsdnTimer_start()) {
    IsdnLog_log(ilcIsdn, illError, "IsdnMgr_init() failed to start TimerManager");
    return 0;
  }
  IsdnMgr_reset();
  FsmMgr_init();
  IsdnMonit_init();
  Q931Mgr_init();
  ServiceMgr_init();
  LapdMgr_init();
  // Cleared before the thread starts; left at 1 by an earlier shutdown, it would make the new
  // worker leave its loop at once.
  gShutdown = 0;
  ZIsdnThread_init();
  ZIsdnMonitoringFlags flags = {};
  flags.mLogLevel = 1;
  IdsnMonit_SetMonitFlags(&flags);
  gStarted = true;
  return 0;
}

ISDN_API int zIsdnShutDown() {
  if (!gStarted) return 0;
  gStarted = false;
  gShutdown = 1;
  bool stopped = true;
  if (gThread) {
    // Queued after gShutdown is set, so the worker wakes without waiting out its time limit and
    // sees the flag.
    ZIsdn_insertMsg(new IsdnEvent(-1, 255, imLinkManager, 6));
    // Non-zero means the worker did not report its end in time. It may still be using the queue,
    // so the cleanup below is then skipped.
    if (ZHostSystem::WaitEvent(gStopEvent, 10000) != 0) {
      IsdnLog_log(ilcIsdn, illError, "Failed to stop call thread");
      stopped = false;
    }
  }
  // Timers are cancelled before the queue goes, so no expiry can reach it.
  if (stopped) {
    LapdMgr_cleanup();
    Q931Mgr_cleanup();
    ZIsdnThread_cleanup();
    Q931Mgr_shutdown();
  }
  bool timerOk = IsdnTimer_stop();
  if (!timerOk) IsdnLog_log(ilcIsdn, illError, "Failed to stop TimerManager");
  // The result speaks for the timer service only; a worker that failed to stop shows up in the
  // log.
  return timerOk ? 1 : 0;
}

ISDN_API uint8_t zIsdnIsLocalFree(int32_t) { return gLocalFree; }

ISDN_API uint8_t zIsdnIsLinkUp(int32_t nai) { return IsdnMgr_isLinkUp(nai) ? 1 : 0; }

ISDN_API uint8_t zIsdnIsRemoteFree(int32_t nai) {
  IsdnLink* l = FindLink(nai);
  // An unknown link counts as free here, whereas IsdnMgr_isRemoteFree answers false for it.
  return (!l || l->remoteFree) ? 1 : 0;
}

ISDN_API void zIsdnLinkDeactivateInd(int32_t nai) { IsdnMgr_linkDeactivateInd(nai); }
ISDN_API void zIsdnLinkActivateInd(int32_t nai) { IsdnMgr_linkActivateInd(nai); }
ISDN_API void zIsdnLinkDeactivateReq(int32_t nai) { IsdnMgr_linkDeactivateReq(nai); }
ISDN_API void zIsdnLinkActivateReq(int32_t nai) { IsdnMgr_linkActivateReq(nai); }

ISDN_API int zIsdnSetDDRDigitCount(int32_t nai, int32_t count) {
  // The count is kept in one octet: 300 is stored as 44, and 256 as 0.
  IsdnMgr_setDDRDigitCount(nai, count & 0xFF);
  return 0;
}

ISDN_API int zIsdnLinkEnabledInd(int32_t nai, int32_t linkType) {
  return IsdnMgr_linkEnabledInd(nai, linkType);
}

ISDN_API void zIsdnHostFreeInd() { gHostFree = 1; }
ISDN_API void zIsdnHostBusyInd() { gHostFree = 0; }

ISDN_API void zIsdnServerEntry(IsdnEvent* request) {
  // Runs on the caller's thread; the request does not pass through the worker queue here.
  if (request) Q931Mgr_serverEntry(request);
}

ISDN_API int32_t zIsdnCreateCall(int32_t nai) { return Q931Mgr_createCall(nai); }

ISDN_API void zIsdnMessageInit(Q931ServerMsg* record, int32_t msgId, uint32_t callId,
                               int32_t nai) {
  // The cut to 8 bits comes before the range test, so 0x191 is judged as 0x91. An id outside the
  // range leaves the record untouched.
  uint8_t id = (uint8_t)msgId;
  if (!record || id < Q931_SETUP_REQ || id > CALL_TRANSFER_REQ) return;
  record->msgId = id;
  record->callId = callId;
  record->nai = nai;
}

ISDN_API void zIsdnPhyDataInd(int32_t nai, uint8_t* frame, int32_t length) {
  if (!frame) return;
  // The mask turns a negative number into a positive one, -1 becoming 255.
  LapdMgr_phyDataInd(nai & 0xFF, frame, length);
}

ISDN_API void zIsdnPhyDataConf(int32_t nai, int32_t ok) { LapdMgr_phyDataConf(nai & 0xFF, ok & 0xFF); }

ISDN_API int zIsdnRegisterInterfaceCallbacks(Q9RInterface* table) {
  // The table is copied, so the host need not keep its own. A null argument leaves the registered
  // callbacks in force.
  if (table) IsdnHost = *table;
  return 0;
}

ISDN_API void zIsdnSetMonitoringFlags(ZIsdnMonitoringFlags* flags) {
  if (flags) IdsnMonit_SetMonitFlags(flags);
}

ISDN_API int zIsdnSetConfig(int32_t nai, ISDNInterfaceConfig* config) {
  // After the mask, -1 is 255 and is refused by the test below, while 256 becomes link 0.
  int n = nai & 0xFF;
  if (n >= kIsdnMaxLinks || !config) return 0;
  gNaiConfig[n] = *config;
  // The layers receive only the link number, so the new configuration has to be stored before they
  // are told to update.
  LapdMgr_updateTimers(n);
  Q931Mgr_updateTimers(n);
  return 0;
}

ISDN_API void zIsdnGetPublicPrefix() {}
ISDN_API void zIsdnSetPublicPrefix() {}
