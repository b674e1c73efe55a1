/*
 * Runs the threads that exchange data with the boards and hand the resulting events on, in three
 * schemes. Polling interfaces share one manager thread; a device-polling interface of index 0
 * starts a thread that serves its whole device; an interrupt interface runs its own request,
 * dispatch and loop threads. The two polling schemes pulse the Monitor's dispatcher thread, which
 * walks the device list, while interrupt interfaces dispatch for themselves. To stop, the polling
 * schemes wake their threads, wait a bounded number of steps and cancel what still runs.
 */
#include "ZInterfaceThreads.h"

#include <pthread.h>
#include <unistd.h>

#include "Q9RGlobals.h"
#include "ZDevice.h"
#include "ZDeviceList.h"
#include "ZException.h"
#include "ZHostSystem.h"
#include "ZMonitor.h"

namespace {

bool Finished() { return Q9R::Finished.load(); }

int DeviceCount() {
  ZDeviceList* list = Q9R::DeviceList.load();
  return list ? list->Count() : 0;
}
ZDevice* DeviceAt(int i) {
  ZDeviceList* list = Q9R::DeviceList.load();
  return list ? list->Get(i) : nullptr;
}

// The qualified call runs the base exchange even for an interrupt interface, whose own Update
// merely wakes the request thread that calls this. An exception leaves with the access lock
// released and is passed on.
int GuardedUpdate(ZInterface* intf, bool lock) {
  ZNoCancel guard;
  if (lock) intf->LockAccess();
  int r;
  try {
    r = intf->ZInterface::Update();
  } catch (...) {
    if (lock) intf->UnlockAccess();
    throw;
  }
  if (lock) intf->UnlockAccess();
  return r;
}

// Calls the base StopCommunication by qualified name because a failing poll thread runs this: the
// derived versions wait for that same thread or delete its manager. A null argument means all
// devices.
void StopAllInterfaces(ZDevice* only) {
  for (int d = 0; d < DeviceCount(); ++d) {
    ZDevice* dev = DeviceAt(d);
    if (!dev || (only && dev != only)) continue;
    for (int i = 0; i < dev->GetIntfCount(); ++i)
      if (ZInterface* intf = dynamic_cast<ZInterface*>(dev->GetIntf(i))) intf->ZInterface::StopCommunication();
  }
}

void ReportToHub(ZException* e) {
  if (Monitor)
    Monitor->Error(e);
  else
    delete e;
}

ZDevice* DeviceOf(ZBoardDevice* d) { return static_cast<ZDevice*>(d); }

}  // namespace

ZIntfKind KindOfCommunicationType(int communicationType) {
  switch (communicationType) {
    case zctPolling:
      return zikPolling;
    case zctDevicePolling:
      return zikDevicePolling;
    case zctUsb:
      return zikUsb;
    default:
      return zikInterrupt;
  }
}

// ---------------------------------------------------------------- dispatcher

ZEventDispatcher::ZEventDispatcher() : mWakeEvent(ZHostSystem::CreateSystemEvent(nullptr)) {}

ZEventDispatcher::~ZEventDispatcher() {
  if (void* ev = mWakeEvent.exchange(nullptr)) ZHostSystem::CloseSystemEvent(ev);
}

// mEnded is set as the last step, after a failure has been reported, because the stop routines
// watch for it to learn that the thread is through.
void* ZEventDispatcher::StartDispatcher(void* arg) {
  NotifyThreadInit();
  ZEventDispatcher* d = static_cast<ZEventDispatcher*>(arg);
  try {
    d->DispatchThread();
  } catch (ZException* e) {
    ReportToHub(e);
  } catch (ZBaseException* e) {
    if (Monitor) Monitor->Error(e); else delete e;
  }
  d->mEnded.store(true);
  return nullptr;
}

bool ZEventDispatcher::CheckReady() {
  for (int i = 0; i < DeviceCount(); ++i) {
    ZDevice* d = DeviceAt(i);
    if (d && !d->IsOperating()) return false;
  }
  return true;
}

void ZEventDispatcher::Pulse() {
  if (void* ev = mWakeEvent.load()) ZHostSystem::PulseSystemEvent(ev);
}

void ZEventDispatcher::DispatchThread() {
  ZHostSystem::ThreadSetPriority(1);
  mEnded.store(false);
  while (!Finished()) {
    const int w = ZHostSystem::WaitEvent(mWakeEvent.load(), ZHostSystem::kInfinite);
    // Holds back the first dispatch until the devices are operating. The result is kept in
    // mAllReady, so later pulses skip the check.
    while (!mAllReady.load()) {
      if (Finished()) return;
      mAllReady.store(CheckReady());
      if (!mAllReady.load()) ZHostSystem::Delay(20);
    }
    // Shutdown is tested before the wait result, so a wait broken by the shutdown ends the thread
    // quietly instead of throwing.
    if (Finished()) return;
    if (w != 0) throw new ZException(1, "Failed dispatching events.");
    bool found = false;
    for (int d = 0; d < DeviceCount(); ++d) {
      ZDevice* dev = DeviceAt(d);
      if (!dev) continue;
      ZNoCancel guard;
      std::lock_guard<std::mutex> walking(dev->DispatchMutex());
      // A device that operates but is not started is sending its
      // configuration (E1 devices clear started meanwhile): its interfaces
      // stay and count, so that the thread does not end under it; it is
      // dispatched once started again. Released devices are neither.
      const bool started = dev->IsStarted();
      if (!started && !dev->IsOperating()) continue;
      for (int i = 0; i < dev->GetIntfCount(); ++i) {
        ZInterface* intf = dynamic_cast<ZInterface*>(dev->GetIntf(i));
        if (!intf || (intf->GetKind() != zikPolling && intf->GetKind() != zikDevicePolling)) continue;
        found = true;
        if (started) intf->DispatchEvents();
      }
    }
    // With no polling interface left on a started or operating device, the thread ends by itself
    // at the next pulse. The stop routines count on this.
    if (!found) return;
  }
}

// ---------------------------------------------------------------- polling

ZPollingManager* ZPollingInterface::PollingManager = nullptr;
// Polling interfaces started and not yet stopped. The first creates the manager and the last
// deletes it.
int ZPollingInterface::PollingCount = 0;

ZPollingManager::ZPollingManager() : mWakeEvent(ZHostSystem::CreateSystemEvent(nullptr)) {}

ZPollingManager::~ZPollingManager() {
  ZHostSystem::DestroyThread(mPollThread);
  ZHostSystem::DestroyThread(mDispatcherThread);
  if (void* ev = mWakeEvent.exchange(nullptr)) ZHostSystem::CloseSystemEvent(ev);
}

void ZPollingManager::Start() {
  // Cleared before the thread exists, so a Stop that comes before Poll first runs still waits for
  // it.
  mEnded.store(false);
  ZEventDispatcher* d = Monitor ? &Monitor->GetEventDispatcher() : nullptr;
  if (d) {
    d->MarkStarting();
    mDispatcherThread = ZHostSystem::StartThread(ZEventDispatcher::StartDispatcher, d);
  }
  mPollThread = ZHostSystem::StartThread(InvokePollThread, this);
}

void ZPollingManager::Wake() {
  if (void* ev = mWakeEvent.load()) ZHostSystem::PulseSystemEvent(ev);
}

// A ZException from an exchange ends polling for all devices: their interfaces are stopped through
// the base class first, then the error is reported.
void* ZPollingManager::InvokePollThread(void* arg) {
  NotifyThreadInit();
  ZPollingManager* m = static_cast<ZPollingManager*>(arg);
  try {
    m->Poll();
  } catch (ZException* e) {
    StopAllInterfaces(nullptr);
    ReportToHub(e);
  }
  m->mEnded.store(true);
  return nullptr;
}

void ZPollingManager::Poll() {
  ZDevice* first = DeviceAt(0);
  int period = first ? first->GetDescriptorInt("PollingGranularity", 5) : 5;
  if (period <= 0) period = 5;
  mEnded.store(false);
  ZHostSystem::ThreadSetPriority(3);
  unsigned ledMark = 0, pulseMark = 0;
  ZEventDispatcher* dispatcher = Monitor ? &Monitor->GetEventDispatcher() : nullptr;
  while (!Finished()) {
    const unsigned now = ZHostSystem::GetTick();
    // Unsigned subtraction keeps the interval right when the tick counter wraps: with now = 10 and
    // a 32-bit mark of 0xFFFFFF00 the difference is 266, so the LED step is due.
    const bool led = now - ledMark > 250;
    if (led) ledMark = now;
    for (int d = 0; d < DeviceCount() && !Finished(); ++d) {
      ZDevice* dev = DeviceAt(d);
      // A device still being set up has interfaces without a bridge.
      if (!dev || !dev->IsStarted()) break;
      for (int i = 0; i < dev->GetIntfCount() && !Finished(); ++i) {
        // Under the board-access mutex the device cannot release its
        // interfaces (ReleaseObjects takes it after clearing started).
        ZNoCancel guard;
        void* mutex = dev->GetAccessMutex();
        ZHostSystem::EnterLocalMutex(mutex);
        // Started is tested again under the mutex, since the device may have been released after
        // the test above.
        ZInterface* intf = dev->IsStarted() ? dynamic_cast<ZInterface*>(dev->GetIntf(i)) : nullptr;
        try {
          if (intf && intf->GetKind() == zikInterrupt)
            intf->Update();  // wakes its request thread
          else if (intf && !intf->IsStopped())
            intf->ZInterface::Update();
        } catch (...) {
          // Unwinding does not release this mutex; left held, it would block the release of the
          // device.
          ZHostSystem::LeaveLocalMutex(mutex);
          throw;
        }
        ZHostSystem::LeaveLocalMutex(mutex);
      }
      ZNoCancel guard;
      if (led) dev->LedEvent();
      dev->TimerEvent();
      if (Finished() || !dev->IsOperating()) break;
    }
    // No guard or mutex is held at this point, so a pending cancel can be taken here.
    pthread_testcancel();
    if (now - pulseMark > 100) {
      if (dispatcher) dispatcher->Pulse();
      pulseMark = now;
    }
    const int w = ZHostSystem::WaitEvent(mWakeEvent.load(), period);
    if (Finished() || mEnded.load()) break;
    if (w != 0 && w != 2) throw new ZException(9, "Fail in polling control.");
  }
}

void ZPollingManager::Stop() {
  Wake();
  ZEventDispatcher* d = Monitor ? &Monitor->GetEventDispatcher() : nullptr;
  if (d && mDispatcherThread) {
    ZHostSystem::ThreadSetPriority(mDispatcherThread, 3);
    d->Pulse();
    ZHostSystem::ThreadSetPriority(mDispatcherThread, 0);
  }
  const bool haveDispatcher = d && mDispatcherThread;
  // Up to 33 rounds of 125 ms, 4125 ms in total, pulsing again while a thread has not ended. The
  // function returns early once both are through; after the rounds each thread is judged by its
  // own flag, so a finished one is not cancelled.
  for (int i = 0; i < 33; ++i) {
    if (mEnded.load()) {
      if (!haveDispatcher || d->HasEnded()) return;
      d->Pulse();
    } else {
      Wake();
      if (haveDispatcher && !d->HasEnded()) d->Pulse();
    }
    ZHostSystem::Delay(125);
  }
  if (!mEnded.load()) {
    if (Monitor) Monitor->Warning("Polling thread did not end within %d ms: cancelled.", 33 * 125);
    ZHostSystem::TerminateThread(mPollThread);
  }
  if (haveDispatcher && !d->HasEnded()) {
    if (Monitor) Monitor->Warning("Event dispatcher thread did not end within %d ms: cancelled.", 33 * 125);
    ZHostSystem::TerminateThread(mDispatcherThread);
  }
}

ZPollingInterface::~ZPollingInterface() {
  if (mCounted) StopCommunication();
}

void ZPollingInterface::StartCommunication() {
  ZInterface::StartCommunication();
  // The manager pulses the start-up event inside the exchange, under the
  // board-access mutex: it is set and cleared under the same mutex.
  void* startup = ZHostSystem::CreateSystemEvent(nullptr);
  LockAccess();
  SetStartupEvent(startup);
  UnlockAccess();
  mCounted = true;
  if (PollingCount++ == 0) {
    PollingManager = new ZPollingManager();
    PollingManager->Start();
  } else {
    PollingManager->Wake();
  }
  ZDevice* dev = DeviceOf(mDevice);
  int w = 0;
  // Running firmware needs no start-up wait. Otherwise the manager's exchange has 10 seconds to
  // pulse the event, which is why the manager has to be started before this point.
  if (!dev || !dev->IsFirmwareRunning()) w = ZHostSystem::WaitEvent(startup, 10000);
  // The event is detached under the mutex before it is closed, so the manager cannot pulse a
  // closed handle. A failed wait is reported after this clean-up.
  LockAccess();
  SetStartupEvent(nullptr);
  UnlockAccess();
  ZHostSystem::CloseSystemEvent(startup);
  if (w != 0) ReportError(6, "DSP is not responding.");
}

void ZPollingInterface::RequestUpdate() {
  if (PollingManager) PollingManager->Wake();
}

void ZPollingInterface::StopCommunication() {
  ZInterface::StopCommunication();
  if (!mCounted) return;
  mCounted = false;
  if (--PollingCount > 0) return;
  PollingCount = 0;
  ZPollingManager* m = PollingManager;
  if (!m) return;
  ZEventDispatcher* d = Monitor ? &Monitor->GetEventDispatcher() : nullptr;
  if (!m->HasEnded() || (d && m->DispatcherThread() && !d->HasEnded())) m->Stop();
  // Cleared before the delete, so that a later RequestUpdate finds null and does nothing.
  PollingManager = nullptr;
  delete m;
}

// ---------------------------------------------------------------- device polling

void* ZDevPollingInterface::ThreadEvent = nullptr;
int ZDevPollingInterface::InterfaceCount = 0;

ZDevPollingInterface::~ZDevPollingInterface() {
  if (mCounted) StopCommunication();
}

// One dispatcher thread serves the whole scheme and is started by the first interface. Interface 0
// polls for its siblings; the others mark their thread as ended, so that their stop does not wait
// for one.
void ZDevPollingInterface::StartCommunication() {
  ZInterface::StartCommunication();
  if (!ThreadEvent && Monitor)
    ThreadEvent = ZHostSystem::StartThread(ZEventDispatcher::StartDispatcher, &Monitor->GetEventDispatcher());
  if (mIndex == 0) {
    mThreadEnded.store(false);
    mPollThread = ZHostSystem::StartThread(InvokePollThread, this);
  } else {
    mThreadEnded.store(true);
  }
  mCounted = true;
  ++InterfaceCount;
}

void* ZDevPollingInterface::InvokePollThread(void* arg) {
  NotifyThreadInit();
  ZDevPollingInterface* intf = static_cast<ZDevPollingInterface*>(arg);
  try {
    intf->Poll();
  } catch (ZException* e) {
    // Unlike in the shared manager, a failure here stops just the device this thread serves.
    StopAllInterfaces(DeviceOf(intf->mDevice));
    ReportToHub(e);
  }
  intf->mThreadEnded.store(true);
  return nullptr;
}

void ZDevPollingInterface::Poll() {
  ZDevice* dev = DeviceOf(mDevice);
  mThreadEnded.store(false);
  ZHostSystem::ThreadSetPriority(3);
  unsigned pulseMark = ZHostSystem::GetTick();
  while (!dev->IsOperating()) {
    if (Finished() || mStopped) return;
    ZHostSystem::Delay(1);
  }
  unsigned ledMark = 0;
  ZEventDispatcher* dispatcher = Monitor ? &Monitor->GetEventDispatcher() : nullptr;
  while (!Finished()) {
    const unsigned now = ZHostSystem::GetTick();
    const bool led = now - ledMark > 250;
    if (led) ledMark = now;
    {
      ZNoCancel guard;
      for (int i = 0; i < dev->GetIntfCount(); ++i)
        if (ZInterface* intf = dynamic_cast<ZInterface*>(dev->GetIntf(i)))
          if (!intf->IsStopped()) GuardedUpdate(intf, false);
      if (dev->IsOperating()) dev->UpdateAudioBuffer();
      if (led) dev->LedEvent();
      dev->TimerEvent();
    }
    pthread_testcancel();
    if (Finished()) break;
    // Passes are at least 8 ms apart and the test needs more than 32: with the mark at 0 and
    // passes at 8, 16, 24, 32 and 40 ms, the pulse falls on 40.
    if (now - pulseMark > 32) {
      if (dispatcher) dispatcher->Pulse();
      pulseMark = now;
    }
    ZHostSystem::Delay(8);
    if (Finished() || mThreadEnded.load() || mStopped) break;
  }
}

void ZDevPollingInterface::StopCommunication() {
  ZInterface::StopCommunication();
  if (!mCounted) return;
  mCounted = false;
  int step = 0;
  // The step count runs on into the dispatcher wait below, so both waits share 33 steps of 32 ms,
  // 1056 ms together. If the poll thread takes 10 steps, 23 are left for the dispatcher.
  for (; step < 33 && !mThreadEnded.load(); ++step) ZHostSystem::Delay(32);
  if (!mThreadEnded.load() && mPollThread) {
    if (Monitor)
      Monitor->Warning(mDevice ? mDevice->GetDeviceIndex() : -1, mIndex,
                       "Device polling thread did not end within %d ms: cancelled.", step * 32);
    ZHostSystem::TerminateThread(mPollThread);
  }
  ZHostSystem::DestroyThread(mPollThread);
  mPollThread = nullptr;
  if (--InterfaceCount > 0) return;
  InterfaceCount = 0;
  ZEventDispatcher* d = Monitor ? &Monitor->GetEventDispatcher() : nullptr;
  if (ThreadEvent && d) {
    ZHostSystem::ThreadSetPriority(ThreadEvent, 3);
    d->Pulse();
    ZHostSystem::ThreadSetPriority(ThreadEvent, 0);
    for (; step < 33 && !d->HasEnded(); ++step) {
      d->Pulse();
      ZHostSystem::Delay(32);
    }
    if (!d->HasEnded()) {
      if (Monitor) Monitor->Warning("Event dispatcher thread did not end within %d ms: cancelled.", step * 32);
      ZHostSystem::TerminateThread(ThreadEvent);
    }
  }
  ZHostSystem::DestroyThread(ThreadEvent);
  ThreadEvent = nullptr;
}

// ---------------------------------------------------------------- interrupt

int ZInterruptInterface::StopSteps = 33;

ZInterruptInterface::~ZInterruptInterface() {
  if (!mThreads.AllEnded()) StopCommunication();
}

int ZInterruptInterface::Update() {
  RequestUpdate();
  return 0;
}

void ZInterruptInterface::RequestUpdate() {
  if (void* ev = mRequestEvent.load()) ZHostSystem::PulseSystemEvent(ev);
}

// Without a boot interrupt the mailbox is read until its first byte is 0xFF. That path returns 0
// on the answer, 1 when the read fails and 2 when the tries run out: 5000 ms give 50 tries of 100
// ms after a first 100 ms, so about 5100 ms.
int ZInterruptInterface::WaitBoot(int ms) {
  ZBridge* bridge = mDsp.GetBridge();
  if (bridge && bridge->BootOnInterrupt(mDsp.GetContext())) return mDsp.WaitIntr(ms);
  ZHostSystem::Delay(100);
  const int tries = ms / 100;
  for (int i = 0; i < tries; ++i) {
    ZHostSystem::Delay(100);
    uint8_t block[10] = {0};
    if (!mDsp.ReadInterface(mMailboxAddr, block, sizeof block)) return 1;
    if (block[0] == 0xFF) return 0;
  }
  return 2;
}

void ZInterruptInterface::StartOne(int role) {
  if (!mThreads.Start(role, ZInterfaceStarter, this))
    throw new ZException(mDevice ? mDevice->GetDeviceIndex() : -1, mIndex, 1, "Interface thread did not start.");
}

void ZInterruptInterface::StartCommunication() {
  ZDevice* dev = DeviceOf(mDevice);
  if (!dev || !dev->IsFirmwareRunning()) {
    if (WaitBoot(5000) == 2) ReportError(6, "DSP is not responding.");
  }
  ZInterface::StartCommunication();
  ZDeviceList* list = Q9R::DeviceList.load();
  // The timer source is appointed before the loop thread starts, because that thread ticks the
  // devices when its own device is the source.
  if (list && dev && mIndex == dev->GetAudioDspIndex()) list->AppointTimerSource(dev);
  StartOne(ZRoleThreads::krRequest);
  StartOne(ZRoleThreads::krDispatch);
  StartOne(ZRoleThreads::krLoop);
}

void* ZInterruptInterface::ZInterfaceStarter(void* arg) {
  NotifyThreadInit();
  ZInterruptInterface* intf = static_cast<ZInterruptInterface*>(arg);
  return intf->mThreads.Run(intf->mDevice ? intf->mDevice->GetDeviceIndex() : -1, intf->mIndex, &intf->mStopped,
                            "ZInterruptInterface::ZInterfaceStarter", [intf](int role) {
                              if (role == ZRoleThreads::krRequest)
                                intf->RequestThread();
                              else if (role == ZRoleThreads::krLoop)
                                intf->LoopThread();
                              else
                                intf->DispatchThread();
                            });
}

void ZInterruptInterface::RequestThread() {
  mThreads.TakeRole();
  ZHostSystem::ThreadSetPriority(2);
  mRequestEvent.store(ZHostSystem::CreateSystemEvent(nullptr));
  ZDevice* dev = DeviceOf(mDevice);
  int attempts = 0;
  bool followUp = false;
  while (!mStopped) {
    mQueue.pending.Lock();
    const int pending = mQueue.pending.Count();
    mQueue.pending.Unlock();
    // A block that carried messages is followed by one more exchange, which
    // takes the board's answers (transmit confirmations) at once.
    if (pending == 0 && !followUp) {
      // The wait has no time limit, so a stop has to pulse this event; mStopped is tested right
      // after it.
      if (ZHostSystem::WaitEvent(mRequestEvent.load(), ZHostSystem::kInfinite) != 0)
        ReportError(1, "Failure while waiting interruption.");
      if (mStopped) break;
    }
    const int r = GuardedUpdate(this, false);
    followUp = r == 0 && mAnswerOwed;
    pthread_testcancel();
    if (dev && mIndex == dev->GetAudioDspIndex()) ++attempts;
    if (r == 0) {
      mRing.Lock();
      void* dispatch = mDispatchEvent.load();
      // The dispatch thread is woken for waiting events, and on the audio DSP's interface also at
      // the twelfth exchange without a pulse, so that DispatchEvents runs there even with an empty
      // ring. The handle is null until that thread has created it.
      if ((mRing.GetCount() > 0 || attempts > 11) && dispatch) {
        ZHostSystem::PulseSystemEvent(dispatch);
        attempts = 0;
      }
      mRing.Unlock();
    }
  }
}

void ZInterruptInterface::DispatchThread() {
  mThreads.TakeRole();
  ZHostSystem::ThreadSetPriority(1);
  void* ev = ZHostSystem::CreateSystemEvent(nullptr);
  SetDispatchEvent(ev);
  ZDevice* dev = DeviceOf(mDevice);
  // A stop that came before the event was set had nothing to pulse. Testing the flag after
  // publishing the event catches that case before the unlimited wait below.
  if (mStopped) return;
  while (!Finished()) {
    int w = 0;
    mRing.Lock();
    const int count = mRing.GetCount();
    mRing.Unlock();
    // Entries already in the ring are dispatched without waiting, since their pulse may have come
    // while the thread was busy.
    if (count == 0) {
      w = ZHostSystem::WaitEvent(ev, ZHostSystem::kInfinite);
      if (mStopped) return;
    }
    if (Finished()) return;
    while (dev && !dev->IsOperating()) {
      if (mStopped || Finished()) return;
      ZHostSystem::Delay(20);
    }
    if (mStopped) return;
    if (w != 0) ReportError(1, "Failure while dispatching events.");
    {
      ZNoCancel guard;
      DispatchEvents();
    }
    pthread_testcancel();
    if (mStopped) return;
  }
}

void ZInterruptInterface::LoopThread() {
  // Shared by the loop threads, but advanced by the one that drives the timer source. 32 rounds of
  // 8 ms make an LED event about every 256 ms.
  static int LedCounter = 0;
  mThreads.TakeRole();
  ZDevice* dev = DeviceOf(mDevice);
  const bool audio = dev && mIndex == dev->GetAudioDspIndex();
  ZHostSystem::ThreadSetPriority(audio ? 4 : 3);
  while (!mStopped) {
    ZHostSystem::Delay(8);
    if (mStopped || Finished()) break;
    {
      ZNoCancel guard;
      // The audio before the exchange's pulse: an exchange woken first
      // would wait for the board-access mutex the audio move holds.
      if (audio && dev->IsOperating()) dev->UpdateAudioBuffer();
      RequestUpdate();
      ZDeviceList* list = Q9R::DeviceList.load();
      if (audio && dev->IsOperating() && list && list->GetTimerSource() == dev) {
        ++LedCounter;
        // The walk can reach this device itself too. The counter is reset after it, so the devices
        // see the same LED round.
        for (int d = 0; d < DeviceCount(); ++d) {
          ZDevice* other = DeviceAt(d);
          // A device still in its start sequence (discovery adds it to the
          // list first) gets its ticks once it operates.
          if (!other || other->SelfClocked() || !other->IsOperating()) continue;
          other->TimerEvent();
          if (LedCounter >= 32) other->LedEvent();
        }
        if (LedCounter >= 32) LedCounter = 0;
      }
    }
    pthread_testcancel();
  }
}

void ZInterruptInterface::StopCommunication() {
  // Set before the pulses, so a thread woken by them finds the flag and leaves its loop.
  mStopped = true;
  mThreads.Stop(mDevice ? mDevice->GetDeviceIndex() : -1, mIndex, StopSteps, [this](bool first) {
    PulseDispatchHandle();
    RequestUpdate();
    if (first)
      if (ZBridgeContext* c = mDsp.GetContext()) c->CancelEvents();
  });
  // The events are closed after the threads have been stopped, because those wait on them.
  // Swapping in null turns later pulses into no-ops.
  if (void* ev = mRequestEvent.exchange(nullptr)) ZHostSystem::CloseSystemEvent(ev);
  if (void* ev = mDispatchEvent.exchange(nullptr)) ZHostSystem::CloseSystemEvent(ev);
}
