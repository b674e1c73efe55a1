// Starts and stops the shipped server library once and prints what it
// answered: the start text (or "started"), then the device count after
// the stop.
//
// With --no-stop it waits (at most 60 s) for the first event after the
// start, prints "returning" and returns from main without q9rStop: the
// library's threads are still running when the process exits.
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "q9rapi.h"

namespace {

std::mutex gMutex;
std::condition_variable gChanged;
bool gEvent = false;

int OnEvent(int, Q9R_EVENT*) {
  std::lock_guard<std::mutex> l(gMutex);
  gEvent = true;
  gChanged.notify_all();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool stop = !(argc > 1 && strcmp(argv[1], "--no-stop") == 0);
  const char* text = q9rStart(2, 1, 0);
  printf("start: %s\n", text ? text : "started");
  fflush(stdout);
  if (!stop) {
    q9rRegisterEventHandler(OnEvent);
    std::unique_lock<std::mutex> l(gMutex);
    if (!gChanged.wait_for(l, std::chrono::seconds(60), [] { return gEvent; })) printf("no event\n");
    printf("returning\n");
    fflush(stdout);
    return 0;
  }
  q9rStop();
  printf("count after stop: %d\n", q9rGetDeviceCount());
  fflush(stdout);
  return 0;
}
