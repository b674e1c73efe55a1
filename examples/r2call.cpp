// Places an R2 call from board 0 channel 0 to board 1, answers it there,
// prints every event, hangs up and stops. When the call cannot be made,
// the last line says why.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "q9rapi.h"
#include "q9rcodes.h"
#include "q9rdefs.h"
#include "ExampleEvents.h"

static std::atomic<int> gIncoming(-1);
static std::atomic<int> gFree(0);
static std::atomic<bool> gConnected(false);

static int OnEvent(int object, Q9R_EVENT* e) {
  char params[160] = "";
  if (e->Params && e->ParamSize > 0 && e->Code == EV_NEW_CALL)
    snprintf(params, sizeof params, " %.*s", e->ParamSize, static_cast<const char*>(e->Params));
  printf("board %d %s %d: %s (AddInfo %d)%s\n", e->DeviceId, e->ObjectKind == 3 ? "link" : "channel", object,
         EventName(q9rGetDeviceType(e->DeviceId), e->Code), e->AddInfo, params);
  fflush(stdout);
  if (e->Code == EV_NEW_CALL && e->DeviceId == 1) gIncoming = object;
  if (e->Code == EV_CONNECT && e->DeviceId == 0) gConnected = true;
  if (e->Code == EV_CHANNEL_FREE) ++gFree;
  return 0;
}

// Link 0 of boards 0 and 1 without alarms, by their status records (an
// application started after the links came up saw no link events).
static bool LinksUp() {
  for (int b = 0; b < 2; ++b) {
    Q9R_LINK_STATUS status;
    if (q9rGetDeviceStatus(b, zsoLink, &status, sizeof status) != zsSuccess || status.Status != 0) return false;
  }
  return true;
}

int main() {
  const char* error = q9rStart(2, 1, 0);
  if (error) {
    fprintf(stderr, "q9rStart: %s\n", error);
    q9rStop();
    return 1;
  }
  q9rRegisterEventHandler(OnEvent);
  const int boards = q9rGetDeviceCount();
  printf("%d boards\n", boards);
  for (int b = 0; b < boards; ++b) {
    Q9R_DEVICE_CONFIG config;
    if (q9rGetDeviceConfig(b, zsoDevice, &config, sizeof config) == zsSuccess)
      printf("board %d: type %d, serial %s, %d channels\n", b, q9rGetDeviceType(b), config.SerialNumber,
             config.ChannelCount);
  }
  int rc = 1;
  char why[120] = "";
  if (boards < 2) {
    snprintf(why, sizeof why, "r2call: two boards needed, %d found", boards);
  } else if (!WaitFor(LinksUp, 10000)) {
    snprintf(why, sizeof why, "r2call: link 0 of boards 0 and 1 not up after 10 s");
  } else {
    char call[] = "dest_addr=1234 orig_addr=5678 r2_categ_a=1";
    Q9R_COMMAND make = {0, CM_MAKE_CALL, call};
    int r = q9rSendCommand(0, &make);
    printf("CM_MAKE_CALL: %d\n", r);
    if (r != 0) {
      snprintf(why, sizeof why, "r2call: CM_MAKE_CALL refused (%d)", r);
    } else if (!WaitFor([] { return gIncoming.load() >= 0; }, 10000)) {
      snprintf(why, sizeof why, "r2call: no call reached board 1");
    } else {
      Q9R_COMMAND answer = {gIncoming.load(), CM_CONNECT, nullptr};
      printf("CM_CONNECT: %d\n", q9rSendCommand(1, &answer));
      WaitFor([] { return gConnected.load(); }, 10000);
      sleep(1);
      Q9R_COMMAND hangup = {0, CM_DISCONNECT, nullptr};
      printf("CM_DISCONNECT: %d\n", q9rSendCommand(0, &hangup));
      if (!WaitFor([] { return gFree.load() >= 2; }, 10000)) {
        // Clear the incoming side too when the far end waits for it.
        Q9R_COMMAND clear = {gIncoming.load(), CM_DISCONNECT, nullptr};
        q9rSendCommand(1, &clear);
        WaitFor([] { return gFree.load() >= 2; }, 10000);
      }
      rc = gFree.load() >= 2 ? 0 : 1;
      if (rc) snprintf(why, sizeof why, "r2call: the call's channels were not freed after the hang-up");
    }
  }
  q9rStop();
  printf("stopped\n");
  if (rc) printf("%s\n", why);
  return rc;
}
