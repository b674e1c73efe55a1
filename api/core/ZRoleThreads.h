// The three threads an interface runs by role (request, 8 ms loop, event
// dispatch): each started in turn and waited for until it has taken its
// role, and ended by its interface's stop protocol.
#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>

// Cancellation is held off while a thread works (on the board, in a
// callback, under a lock): a thread cancelled there would leave the lock
// taken. The threads can be cancelled only in their waits, and at a
// pthread_testcancel right after the guarded work: a thread whose stop gave
// up on it ends there, before it touches its freed owner again.
class ZNoCancel {
 public:
  ZNoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &mOld); }
  ~ZNoCancel() { pthread_setcancelstate(mOld, nullptr); }
  ZNoCancel(const ZNoCancel&) = delete;
  ZNoCancel& operator=(const ZNoCancel&) = delete;

 private:
  int mOld;
};

// How long a start waits for a new thread to take its role.
const int kThreadStartLimitMs = 5000;

class ZRoleThreads {
 public:
  enum Role { krNone = 0, krRequest = 1, krLoop = 2, krDispatch = 3 };

  static int Slot(int role) { return role == krRequest ? 0 : role == krLoop ? 1 : 2; }

  // Starts entry(arg) for role and waits until the thread takes it; false
  // when it has not within kThreadStartLimitMs (a thread that starts later
  // finds no role and returns at once).
  bool Start(int role, void* (*entry)(void*), void* arg);
  // In a new thread: the role it was started for (krNone: a start given up).
  int PendingRole() const { return mRole.load(); }
  // In a new thread, once running: releases the waiting Start.
  void TakeRole() { mRole.store(krNone); }

  void SetEnded(int role) { mEnded[Slot(role)].store(true); }
  bool AllEnded() const { return mEnded[0].load() && mEnded[1].load() && mEnded[2].load(); }

  // The stop protocol: the threads still running drop to the lowest
  // priority while the caller runs at the highest; wake(true) is called,
  // then up to steps waits of 125 ms (the first one at the caller's
  // priority again), each followed by wake(false), until all have ended;
  // those still running are then terminated, each with a warning naming
  // device and intf. Every thread record is freed.
  void Stop(int device, int intf, int steps, const std::function<void(bool first)>& wake);

  // The body of a role thread, run by an interface's starter: body(role);
  // an exception escaping it is reported to the monitor hub and the
  // process ends with status 1 (the board is left in an unknown state).
  // stopped is set on every failure; where names the starter in the
  // critical-error warning.
  void* Run(int device, int intf, std::atomic<bool>* stopped, const char* where,
            const std::function<void(int)>& body);

 private:
  std::atomic<int> mRole{krNone};
  std::atomic<bool> mEnded[3] = {{true}, {true}, {true}};  // request, loop, dispatch
  void* mThreads[3] = {nullptr, nullptr, nullptr};
};
