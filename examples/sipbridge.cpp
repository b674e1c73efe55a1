// An E1/IP gateway: an R2 call from the E1 board reaches the gateway
// board's E1 side; the gateway calls the dialled number over SIP on its
// first VoIP channel, answers the R2 call once the SIP side answered, and
// joins the two channels with CM_MIXER each way. The E1 board's caller then
// plays the file given (a tone) and hangs up; the gateway clears the SIP
// call. Every event is printed; when the bridge cannot be made, the last
// line says why.
//
//   sipbridge SIP_HOST FILE
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "ExampleEvents.h"
#include "q9rapi.h"
#include "q9rcodes.h"
#include "q9rdefs.h"

static std::atomic<int> gGateway(-1), gE1(-1);  // board indexes
static std::atomic<int> gVoIPFirst(-1);         // the gateway's first VoIP channel
static std::atomic<int> gIncoming(-1);          // the gateway's E1 channel of the R2 call
static std::atomic<bool> gSipConnected(false), gSipFailed(false), gE1Connected(false);
static std::atomic<bool> gPlayed(false), gCleared(false);
static std::atomic<int> gFree(0);
static char gDialled[64];

static int OnEvent(int object, Q9R_EVENT* e) {
  const int board = e->DeviceId;
  char params[200] = "";
  if (e->Params && e->ParamSize > 0 && e->Code == EV_NEW_CALL)
    snprintf(params, sizeof params, " %.*s", e->ParamSize, static_cast<const char*>(e->Params));
  printf("board %d %s %d: %s (AddInfo %d)%s\n", board, e->ObjectKind == 3 ? "link" : "channel", object,
         EventName(q9rGetDeviceType(board), e->Code), e->AddInfo, params);
  fflush(stdout);
  if (e->ObjectKind == zeokDevice) return 0;
  if (board == gGateway) {
    if (e->Code == EV_NEW_CALL && object < gVoIPFirst && gIncoming < 0) {
      q9rGetEventParam(e, "dest_addr", gDialled, sizeof gDialled);
      gIncoming = object;
    }
    if (object == gVoIPFirst && e->Code == EV_CONNECT) gSipConnected = true;
    if (object == gVoIPFirst && e->Code == EV_CALL_FAIL) gSipFailed = true;
    if (object == gIncoming && e->Code == EV_DISCONNECT) gCleared = true;
  } else if (board == gE1 && object == 0) {
    if (e->Code == EV_CONNECT) gE1Connected = true;
    if (e->Code == EV_END_OF_STREAM) gPlayed = true;
  }
  if (e->Code == EV_CHANNEL_FREE) ++gFree;
  return 0;
}

static int Send(int board, int object, int command, void* params = nullptr) {
  Q9R_COMMAND c = {object, command, params};
  return q9rSendCommand(board, &c);
}

// Link 0 of both boards without alarms.
static bool LinksUp() {
  const int boards[2] = {gGateway, gE1};
  for (int b : boards) {
    Q9R_LINK_STATUS status;
    if (q9rGetDeviceStatus(b, zsoLink, &status, sizeof status) != zsSuccess || status.Status != 0) return false;
  }
  return true;
}

// Track 0 of `to`'s mixer hears channel `from` of the same board.
static int Join(int to, int from) {
  ZMixerParams mixer = {0, zmsChannel, from};
  const int r = Send(gGateway, to, CM_MIXER, &mixer);
  printf("CM_MIXER channel %d hears channel %d: %d\n", to, from, r);
  return r;
}

static char gWhy[160];  // why the bridge failed

static bool Failed(const char* why) {
  snprintf(gWhy, sizeof gWhy, "sipbridge: %s", why);
  return false;
}

// Places the R2 call and bridges it to SIP; true when the file was played
// across the bridge.
static bool Bridge(const char* sipHost, const char* file) {
  char call[] = "dest_addr=2000 orig_addr=5678 r2_categ_a=1";
  printf("CM_MAKE_CALL: %d\n", Send(gE1, 0, CM_MAKE_CALL, call));
  if (!WaitFor([] { return gIncoming >= 0; }, 10000)) return Failed("no call reached the gateway board");

  // The dialled number is the SIP call's called user.
  const int voip = gVoIPFirst;
  char sip[200];
  snprintf(sip, sizeof sip, "dest_addr=%s orig_addr=1000 network_dest_addr=%s", gDialled, sipHost);
  printf("CM_MAKE_CALL (SIP): %d\n", Send(gGateway, voip, CM_MAKE_CALL, sip));
  if (!WaitFor([] { return gSipConnected || gSipFailed; }, 10000) || gSipFailed) {
    printf("CM_DISCONNECT: %d\n", Send(gGateway, gIncoming, CM_DISCONNECT));
    return Failed(gSipFailed ? "the SIP call failed" : "the SIP call was not answered within 10 s");
  }
  printf("CM_CONNECT: %d\n", Send(gGateway, gIncoming, CM_CONNECT));
  if (!WaitFor([] { return gE1Connected.load(); }, 10000)) return Failed("the R2 call was not answered");
  if (Join(gIncoming, voip) != zsSuccess || Join(voip, gIncoming) != zsSuccess)
    return Failed("the channels could not be joined");

  char path[256];
  snprintf(path, sizeof path, "%s", file);
  printf("CM_PLAY_FROM_FILE: %d\n", Send(gE1, 0, CM_PLAY_FROM_FILE, path));
  if (!WaitFor([] { return gPlayed.load(); }, 30000)) return Failed("the file was not played to its end");
  // The file's end is still on its way: the cable between the emulated
  // boards delays it by about half a second.
  usleep(1000000);
  return true;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: sipbridge SIP_HOST FILE\n");
    return 2;
  }
  const char* error = q9rStart(2, 1, 0);
  if (error) {
    fprintf(stderr, "q9rStart: %s\n", error);
    q9rStop();
    return 1;
  }
  const int boards = q9rGetDeviceCount();
  printf("%d boards\n", boards);
  for (int b = 0; b < boards; ++b) {
    Q9R_DEVICE_CONFIG config;
    if (q9rGetDeviceConfig(b, zsoDevice, &config, sizeof config) != zsSuccess) continue;
    printf("board %d: type %d, serial %s, %d channels\n", b, q9rGetDeviceType(b), config.SerialNumber,
           config.ChannelCount);
    if (q9rGetDeviceType(b) == zdtE1GW && gGateway < 0) {
      gGateway = b;
      gVoIPFirst = config.ChannelCount - config.VoIPChannelCount;
    } else if (q9rGetDeviceType(b) == zdtE1 && gE1 < 0) {
      gE1 = b;
    }
  }
  q9rRegisterEventHandler(OnEvent);
  int rc = 1;
  if (gGateway < 0 || gE1 < 0) {
    Failed("an E1/IP gateway board (type 4) and an E1 board needed");
  } else if (!WaitFor(LinksUp, 10000)) {
    Failed("link 0 of both boards not up after 10 s");
  } else {
    const bool played = Bridge(argv[1], argv[2]);
    // The caller hangs up; the gateway clears both of its legs.
    printf("CM_DISCONNECT: %d\n", Send(gE1, 0, CM_DISCONNECT));
    WaitFor([] { return gCleared.load(); }, 5000);
    if (gSipConnected) printf("CM_DISCONNECT (SIP): %d\n", Send(gGateway, gVoIPFirst, CM_DISCONNECT));
    const int channels = gSipConnected ? 3 : 2;
    const bool free = WaitFor([] { return gFree >= (gSipConnected ? 3 : 2); }, 10000);
    if (!free && gIncoming >= 0) {
      // Clear the gateway's E1 side too when the far end waits for it.
      Send(gGateway, gIncoming, CM_DISCONNECT);
      WaitFor([] { return gFree >= (gSipConnected ? 3 : 2); }, 10000);
    }
    rc = played && gFree >= channels ? 0 : 1;
    if (played && rc) Failed("the channels were not freed after the hang-up");
  }
  q9rStop();
  printf("stopped\n");
  if (rc) printf("%s\n", gWhy);
  return rc;
}
