// One-shot timers for the whole process, served by one thread in cycles 25
// ms apart; it sleeps through the cycles at which no timer is due.
// A timer's identifier is the running count of created timers (never 0);
// -1 marks an internal error.
#pragma once

#include <stdint.h>

class TimerManager {
 public:
  typedef void (*TimerCallback)(void* context);

  static TimerManager* instance();
  virtual ~TimerManager();

  // 1 when the service runs (also when it was already started), 0 when it
  // could not be started.
  int start();
  // As start(), and after a stop whose thread ended a new run of the
  // service (a library started again in the same process); start() alone
  // leaves a stopped service stopped. 0 when the last run's thread did not
  // end or the new one could not be started.
  int restart();
  // Calls callback(context) once, on the timer thread, after ms
  // milliseconds. 0 while shutting down.
  unsigned long long startTimer(unsigned int ms, void* context, TimerCallback callback);
  // Cancels a pending timer and returns its context (the caller owns it
  // again); 0 for 0, unknown, fired or cancelled identifiers.
  void* stopTimer(unsigned long long id);
  // Ends the service for the life of the process; pending timers are freed
  // without being called. 0 when already stopping or the thread would not end.
  int stop();

 private:
  TimerManager();
  TimerManager(const TimerManager&) = delete;
  TimerManager& operator=(const TimerManager&) = delete;

  static void* TimerThread(void* arg);

  unsigned long long mCount;  // timers created so far (under the mutex)
};
