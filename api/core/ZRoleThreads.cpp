/*
 * Starts, stops and runs an interface's request, loop and dispatch threads. Start and the new
 * thread share one role word, so starts must follow one another. Run reads that word, executes the
 * body for the role and ends the whole process when the body fails.
 */
#include "ZRoleThreads.h"

#include <cxxabi.h>
#include <unistd.h>

#include "ZException.h"
#include "ZHostSystem.h"
#include "ZMonitor.h"

namespace {

void Report(ZException* e) {
  if (Monitor)
    Monitor->Error(e);
  else
    delete e;
}

}  // namespace

bool ZRoleThreads::Start(int role, void* (*entry)(void*), void* arg) {
  const int slot = Slot(role);
  // Cleared before the thread exists, so a thread that ends at once cannot have its ended mark
  // overwritten.
  mEnded[slot].store(false);
  mRole.store(role);
  mThreads[slot] = ZHostSystem::StartThread(entry, arg);
  const unsigned begin = ZHostSystem::GetTick();
  while (mRole.load() != krNone) {
    if (ZHostSystem::GetTick() - begin > static_cast<unsigned>(kThreadStartLimitMs)) {
      // With the role taken back, a thread that comes up late finds no role, and Run returns at
      // once. Its handle stays in mThreads for Stop.
      mRole.store(krNone);
      mEnded[slot].store(true);
      return false;
    }
    ZHostSystem::Delay(1);
  }
  return true;
}

void ZRoleThreads::Stop(int device, int intf, int steps, const std::function<void(bool first)>& wake) {
  const int old = ZHostSystem::ThreadGetPriority();
  ZHostSystem::ThreadSetPriority(3);
  for (int i = 0; i < 3; ++i)
    if (!mEnded[i].load() && mThreads[i]) ZHostSystem::ThreadSetPriority(mThreads[i], 0);
  wake(true);
  // Waits at most steps times 125 ms, so 40 steps make 5 seconds, and wakes the threads again
  // after each wait.
  for (int step = 0; step < steps && !AllEnded(); ++step) {
    ZHostSystem::Delay(125);
    if (step == 0) ZHostSystem::ThreadSetPriority(old);
    wake(false);
  }
  ZHostSystem::ThreadSetPriority(old);
  static const char* const kNames[3] = {"request", "loop", "dispatch"};
  for (int i = 0; i < 3; ++i) {
    if (!mEnded[i].load() && mThreads[i]) {
      if (Monitor)
        Monitor->Warning(device, intf, "Interface %s thread did not end within %d ms: cancelled.", kNames[i],
                         steps * 125);
      ZHostSystem::TerminateThread(mThreads[i]);
    }
    mEnded[i].store(true);
    if (mThreads[i]) ZHostSystem::DestroyThread(mThreads[i]);
    mThreads[i] = nullptr;
  }
}

void* ZRoleThreads::Run(int device, int intf, std::atomic<bool>* stopped, const char* where,
                        const std::function<void(int)>& body) {
  const int role = mRole.load();
  if (role != krRequest && role != krLoop && role != krDispatch) return nullptr;
  try {
    try {
      body(role);
      SetEnded(role);
      return nullptr;
    } catch (ZException* e) {
      stopped->store(true);
      Report(e);
    } catch (ZBaseException* e) {
      stopped->store(true);
      Report(new ZException(device, intf, 1, e->GetMessage() ? e->GetMessage() : ""));
      delete e;
    }
  } catch (abi::__forced_unwind&) {
    SetEnded(role);
    throw;
  } catch (...) {
    stopped->store(true);
    Report(new ZException(device, intf, 1, "Unexpected exception in an interface thread."));
  }
  // Only the error paths arrive here, as success returns and cancellation rethrows.
  ZHostSystem::ThreadSetPriority(0);
  if (Monitor) Monitor->Warning(device, intf, "Critical error, %s: %i", where, role);
  stopped->store(true);
  _exit(1);
}
