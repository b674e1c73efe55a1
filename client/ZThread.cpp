#include "ZThread.h"

#include "ZHostSystem.h"

ZThread::ZThread() : mHandle(nullptr), mTerminated(false), mFreeOnTerminate(true) {}

ZThread::~ZThread() { ZHostSystem::DestroyThread(mHandle); }

void ZThread::Start() {
  std::lock_guard<std::mutex> l(mStarting);
  mHandle = ZHostSystem::StartThread(ZThread_Starter, this, 0);
}

void* ZThread_Starter(void* thread) {
  NotifyThreadInit();
  ZThread* t = static_cast<ZThread*>(thread);
  // The handle is stored before the body may delete its object.
  { std::lock_guard<std::mutex> l(t->mStarting); }
  // Read first: an object that does not free itself may be gone as soon
  // as its body returns.
  const bool selfDelete = t->GetFreeOnTerminate();
  t->Execute();
  if (selfDelete) delete t;
  return nullptr;
}
