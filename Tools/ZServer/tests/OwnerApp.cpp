// An application that holds the boards for as long as its standard input
// stays open, on whichever libq9r.so its library path gives (libq9r-server
// in process, libq9r-client through zserver-daemon), two-e1.conf's boards:
//
//   start: ok | start: <q9rStart's text>
//   on each input line "call": an R2 call from board 0 channel 0 to
//   board 1, answered, hung up once both ends are connected, both
//   channels freed:  call: ok | call: failed <what did not come>
//   at the end of the input: q9rStop, then "stopped"
//
// The exit status is 1 when the start or a call failed.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "q9rapi.h"
#include "q9rcodes.h"
#include "q9rdefs.h"

namespace {

std::mutex gLock;
std::condition_variable gChanged;
int gIncoming = -1;
bool gConnected0 = false, gConnected1 = false;
int gFree = 0;

int OnEvent(int object, Q9R_EVENT* e) {
  std::lock_guard<std::mutex> l(gLock);
  if (e->ObjectKind == 1) {
    if (e->Code == EV_NEW_CALL && e->DeviceId == 1) gIncoming = object;
    if (e->Code == EV_CONNECT && e->DeviceId == 0 && object == 0) gConnected0 = true;
    if (e->Code == EV_CONNECT && e->DeviceId == 1 && object == gIncoming) gConnected1 = true;
    if (e->Code == EV_CHANNEL_FREE && ((e->DeviceId == 0 && object == 0) || (e->DeviceId == 1 && object == gIncoming)))
      ++gFree;
  }
  gChanged.notify_all();
  return 0;
}

template <class Done>
bool WaitUntil(Done done, int ms = 60000) {
  std::unique_lock<std::mutex> l(gLock);
  return gChanged.wait_for(l, std::chrono::milliseconds(ms), done);
}

bool LinksUp() {
  for (int waited = 0; waited < 60000; waited += 50) {
    bool up = true;
    for (int b = 0; b < 2 && up; ++b) {
      Q9R_LINK_STATUS status;
      up = q9rGetDeviceStatus(b, zsoLink, &status, sizeof status) == zsSuccess && status.Status == 0;
    }
    if (up) return true;
    std::unique_lock<std::mutex> l(gLock);
    gChanged.wait_for(l, std::chrono::milliseconds(50));
  }
  return false;
}

const char* Call() {
  {
    std::lock_guard<std::mutex> l(gLock);
    gIncoming = -1;
    gConnected0 = gConnected1 = false;
    gFree = 0;
  }
  if (!LinksUp()) return "links up";
  char text[] = "dest_addr=1234 orig_addr=5678 r2_categ_a=1";
  Q9R_COMMAND make = {0, CM_MAKE_CALL, text};
  if (q9rSendCommand(0, &make) != zsSuccess) return "CM_MAKE_CALL";
  if (!WaitUntil([] { return gIncoming >= 0; })) return "EV_NEW_CALL";
  int incoming;
  {
    std::lock_guard<std::mutex> l(gLock);
    incoming = gIncoming;
  }
  Q9R_COMMAND answer = {incoming, CM_CONNECT, nullptr};
  if (q9rSendCommand(1, &answer) != zsSuccess) return "CM_CONNECT";
  if (!WaitUntil([] { return gConnected0 && gConnected1; })) return "EV_CONNECT";
  Q9R_COMMAND hangup = {0, CM_DISCONNECT, nullptr};
  if (q9rSendCommand(0, &hangup) != zsSuccess) return "CM_DISCONNECT";
  if (!WaitUntil([] { return gFree >= 2; }, 10000)) {
    // The far end may wait for its own clearing.
    Q9R_COMMAND clear = {incoming, CM_DISCONNECT, nullptr};
    q9rSendCommand(1, &clear);
    if (!WaitUntil([] { return gFree >= 2; })) return "EV_CHANNEL_FREE";
  }
  return nullptr;
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* error = q9rStart(2, 1, 0);
  printf("start: %s\n", error ? error : "ok");
  int rc = error ? 1 : 0;
  if (!error) q9rRegisterEventHandler(OnEvent);
  char line[64];
  while (fgets(line, sizeof line, stdin)) {
    if (strncmp(line, "call", 4) != 0) continue;
    if (error) {
      printf("call: failed start\n");
      continue;
    }
    const char* failed = Call();
    if (failed) rc = 1;
    printf("call: %s%s\n", failed ? "failed " : "ok", failed ? failed : "");
  }
  q9rStop();
  printf("stopped\n");
  return rc;
}
