// Places an ISDN call from board 0 channel 0 to board 1, rings and answers
// it there, hangs up and stops; prints every event (the channels the link's
// coming up frees as one line per board). Channels freed before it started
// (the link came up earlier, as it has for an application that connects
// to a running daemon) sent their events to nobody: it knows them from
// their status records. When the call cannot be made, the last line says
// why.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "ExampleEvents.h"
#include "q9rapi.h"
#include "q9rcodes.h"
#include "q9rdefs.h"

static const int kChannels = 30;
static const uint32_t kAllChannels = (1u << kChannels) - 1;
// How long the events of channels whose status shows them free are waited
// for, so that those on their way are reported before the call.
static const long kQuiet = 500;
static std::atomic<bool> gCalling(false);
static std::atomic<int> gLinkFree[2];
static std::atomic<uint32_t> gFreedSeen[2];    // channels whose EV_CHANNEL_FREE came
static std::atomic<uint32_t> gFreeAtStart[2];  // channels their status showed free
static std::atomic<long> gLastFreed(0);        // ms of the last EV_CHANNEL_FREE before the call
static std::atomic<int> gIncoming(-1);
static std::atomic<int> gFailed(0);
static std::atomic<int> gFree(0);
static std::atomic<bool> gSuccess(false);
static std::atomic<bool> gConnected(false);

static long Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

static int OnEvent(int object, Q9R_EVENT* e) {
  const int board = e->DeviceId;
  if (e->Code == EV_CHANNEL_FREE && !gCalling && board >= 0 && board < 2) {
    if (object >= 0 && object < kChannels) gFreedSeen[board] |= 1u << object;
    gLastFreed = Now();
    if (++gLinkFree[board] == kChannels) printf("board %d channels 0-%d: EV_CHANNEL_FREE\n", board, kChannels - 1);
    fflush(stdout);
    return 0;
  }
  char params[240] = "";
  if (e->Params && e->ParamSize > 0 && e->Code == EV_NEW_CALL)
    snprintf(params, sizeof params, " %.*s", e->ParamSize, static_cast<const char*>(e->Params));
  printf("board %d %s %d: %s (AddInfo %d)%s\n", board, e->ObjectKind == 3 ? "link" : "channel", object,
         EventName(q9rGetDeviceType(board), e->Code), e->AddInfo, params);
  fflush(stdout);
  if (!gCalling) return 0;
  if (e->Code == EV_NEW_CALL && board == 1) gIncoming = object;
  if (e->Code == EV_CALL_FAIL && board == 0) ++gFailed;
  if (e->Code == EV_CALL_SUCCESS && board == 0) gSuccess = true;
  if (e->Code == EV_CONNECT && board == 0) gConnected = true;
  if (e->Code == EV_CHANNEL_FREE) ++gFree;
  return 0;
}

static int Send(int board, int object, int command, const char* params = nullptr) {
  char copy[96] = "";
  if (params) snprintf(copy, sizeof copy, "%s", params);
  Q9R_COMMAND c = {object, command, params ? copy : nullptr};
  return q9rSendCommand(board, &c);
}

// The channels of boards 0 and 1 that their status records show free; read
// once the handler is registered, so that a channel freed meanwhile is
// seen one way or both.
static void ReadFreeChannels() {
  for (int b = 0; b < 2; ++b)
    for (int c = 0; c < kChannels; ++c) {
      Q9R_CHANNEL_STATUS status;
      if (q9rGetDeviceStatus(b, zsoChannel + c, &status, sizeof status) == zsSuccess && status.CallStatus == zcsFree)
        gFreeAtStart[b] |= 1u << c;
    }
  gLastFreed = Now();
}

// Every channel of both boards free, its event seen or no longer coming.
static bool AllFree() {
  const bool quiet = Now() - gLastFreed >= kQuiet;
  for (int b = 0; b < 2; ++b) {
    const uint32_t seen = gFreedSeen[b];
    if ((seen | gFreeAtStart[b]) != kAllChannels || (seen != kAllChannels && !quiet)) return false;
  }
  return true;
}

static int Count(uint32_t bits) {
  int n = 0;
  for (; bits; bits &= bits - 1) ++n;
  return n;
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
  int rc = 1;
  char why[160] = "";
  if (boards >= 2) ReadFreeChannels();
  if (boards < 2) {
    snprintf(why, sizeof why, "isdncall: two boards needed, %d found", boards);
  } else if (!WaitFor(AllFree, 20000)) {
    snprintf(why, sizeof why, "isdncall: after 20 s, %d of board 0's and %d of board 1's %d channels are free",
             Count(gFreedSeen[0] | gFreeAtStart[0]), Count(gFreedSeen[1] | gFreeAtStart[1]), kChannels);
  } else {
    gCalling = true;
    // Both ends restart their idle channels once the data link is up; a
    // call that meets such a restart fails (133) and is placed again.
    for (int attempt = 0; attempt < 5 && gIncoming < 0; ++attempt) {
      const int failed = gFailed;
      printf("CM_MAKE_CALL: %d\n", Send(0, 0, CM_MAKE_CALL, "dest_addr=1234 orig_addr=5678"));
      if (!WaitFor([] { return gIncoming >= 0; }, 2000) && gFailed > failed)
        WaitFor([] { return gFree >= 1; }, 5000);
      gFree = 0;
    }
    if (gIncoming >= 0) {
      printf("CM_RINGBACK: %d\n", Send(1, gIncoming, CM_RINGBACK));
      WaitFor([] { return gSuccess.load(); }, 10000);
      printf("CM_CONNECT: %d\n", Send(1, gIncoming, CM_CONNECT));
      WaitFor([] { return gConnected.load(); }, 10000);
      printf("CM_DISCONNECT: %d\n", Send(0, 0, CM_DISCONNECT));
      rc = WaitFor([] { return gFree >= 2; }, 10000) ? 0 : 1;
      if (rc) snprintf(why, sizeof why, "isdncall: the call's channels were not freed after the hang-up");
    } else {
      snprintf(why, sizeof why, "isdncall: no call reached board 1");
    }
  }
  q9rStop();
  printf("stopped\n");
  if (rc) printf("%s\n", why);
  return rc;
}
