// Thread base of the client-daemon transport: a derived class sets its
// flags and starts the thread from its own constructor; a self-deleting
// thread deletes its object when Execute returns.
#pragma once

#include <atomic>
#include <mutex>

class ZThread {
 public:
  ZThread();
  virtual ~ZThread();
  ZThread(const ZThread&) = delete;
  ZThread& operator=(const ZThread&) = delete;

  virtual void Execute() = 0;

  // Starts ZThread_Starter on this object through the host facade.
  void Start();

  void Terminate() { mTerminated.store(true); }
  bool IsTerminated() const { return mTerminated.load(); }
  void SetFreeOnTerminate(bool on) { mFreeOnTerminate = on; }
  bool GetFreeOnTerminate() const { return mFreeOnTerminate; }

 private:
  friend void* ZThread_Starter(void* thread);

  std::mutex mStarting;  // held while Start stores the handle
  void* mHandle;
  std::atomic<bool> mTerminated;
  bool mFreeOnTerminate;
};

// The routine every thread runs: Execute, then the object's deletion when
// it frees itself.
void* ZThread_Starter(void* thread);
