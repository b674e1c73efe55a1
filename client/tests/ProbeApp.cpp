// An application of the public API that runs on either library (it links
// libq9r.so): it prints what the API answers, for the outputs of both
// libraries to be compared, or plays one part in a test of the client.
//
//   q9rprobe list    answers before a start, device list, configuration and
//                    status records, statistics, wrong sizes and devices,
//                    an EV_NEW_CALL's parameters, the test command's event
//   q9rprobe watch   prints its devices, then on each SIGUSR1 sends the test
//                    command and reports every test event it receives
//   q9rprobe hold    seizes board 0 channel 5, starts its stream buffer once
//                    the seizure succeeded and waits to be killed
//   q9rprobe listen  listens to board 0 channel 3 through its audio
//                    listener, says when the first block came, then on
//                    its n-th SIGUSR1 "blocks n: <blocks so far>"; says
//                    "listener off" when the daemon switches it off
//   q9rprobe call    calls from board 0 channel 0 to board 1 and waits;
//                    on SIGUSR1 it stops the API and ends
//   q9rprobe start   starts and stops; a refused start prints its error
//                    and how long it took
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "ZBaseException.h"
#include "q9rapi.h"
#include "q9rcodes.h"
#include "q9rdefs.h"

namespace {

std::atomic<int> gIncoming(-1);
std::atomic<int> gFree(0);
std::atomic<bool> gConnected(false);
std::atomic<bool> gTestEvent(false);
std::atomic<int> gTestObjectInfo(-1);
std::atomic<int> gSignals(0);
std::atomic<bool> gWatch(false);
std::string gNewCallParams;
std::atomic<bool> gNewCallSeen(false);
std::atomic<bool> gSeized(false);
std::atomic<int> gHeardBlocks(0);

void Hex(const char* what, int rc, const void* record, int size) {
  printf("%s rc=%d", what, rc);
  if (rc == 0) {
    printf(" ");
    for (int i = 0; i < size; ++i) printf("%02x", static_cast<const uint8_t*>(record)[i]);
  }
  printf("\n");
}

// Records start zeroed: a library may leave bytes it does not fill.
void Config(int device, int object) {
  uint8_t record[512] = {};
  const int size = q9rGetStructSize(0, object);
  char what[64];
  snprintf(what, sizeof what, "config %d %d", device, object);
  Hex(what, q9rGetDeviceConfig(device, object, record, size), record, size);
}

void Status(int device, int object) {
  uint8_t record[512] = {};
  const int size = q9rGetStructSize(1, object);
  char what[64];
  snprintf(what, sizeof what, "status %d %d", device, object);
  Hex(what, q9rGetDeviceStatus(device, object, record, size), record, size);
}

bool WaitFor(bool (*done)(), int ms) {
  for (int t = 0; t < ms && !done(); t += 10) usleep(10000);
  return done();
}

bool LinksUp() {
  for (int b = 0; b < 2; ++b)
    for (int l = 0; l < 2; ++l) {
      Q9R_LINK_STATUS s;
      if (q9rGetDeviceStatus(b, l, &s, sizeof s) != 0 || s.Status != 0) return false;
    }
  return true;
}

int OnEvent(int object, Q9R_EVENT* e) {
  if (e->Code == Q9R_EVT_TEST) {
    // The list's test event carries the command's object; watch's the pid.
    const bool own = e->ObjectInfo == static_cast<int>(getpid());
    if (gWatch.load()) printf("%s test event: kind %d\n", own ? "own" : "foreign", e->ObjectKind);
    gTestObjectInfo = e->ObjectInfo;
    gTestEvent = true;
  }
  if (e->Code == EV_NEW_CALL && e->DeviceId == 1) {
    char value[64] = "";
    const int rc = q9rGetEventParam(e, "dest_addr", value, sizeof value);
    char missing[8] = "x";
    const int none = q9rGetEventParam(e, "no_such_key", missing, sizeof missing);
    char line[160];
    snprintf(line, sizeof line, "new call params: dest_addr rc=%d '%s', no_such_key rc=%d, behind=%d", rc, value,
             none, e->Params == reinterpret_cast<char*>(e) + sizeof(Q9R_EVENT) ? 1 : 0);
    gNewCallParams = line;
    gNewCallSeen = true;
    gIncoming = object;
  }
  if (e->Code == EV_CONNECT && e->DeviceId == 0) gConnected = true;
  if (e->Code == EV_CLIENT_AUDIOLISTENER_TIMEOUT) printf("listener off\n");
  if (e->Code == EV_SEIZE_SUCCESS && e->DeviceId == 0 && object == 5) gSeized = true;
  if (e->Code == EV_CHANNEL_FREE) ++gFree;
  return 0;
}

int Send(int device, int object, int code, const char* text = nullptr) {
  std::string copy = text ? text : "";
  Q9R_COMMAND c = {object, code, text ? &copy[0] : nullptr};
  return q9rSendCommand(device, &c);
}

bool Start() {
  if (const char* error = q9rStart(2, 1, 0)) {
    printf("start: %s\n", error);
    q9rStop();
    return false;
  }
  q9rRegisterEventHandler(OnEvent);
  return true;
}

int List() {
  Q9R_DEVICE_CONFIG device;
  printf("before start: count %d type %d config %d status %d struct %d def %d\n", q9rGetDeviceCount(),
         q9rGetDeviceType(0), q9rGetDeviceConfig(0, zsoDevice, &device, sizeof device),
         q9rGetDeviceStatus(0, zsoChannel, &device, 16), q9rGetStructSize(0, zsoDevice),
         q9rGetCmdDef(zdtE1, 0, CM_SEIZE) != nullptr);
  if (!Start()) return 1;
  const int count = q9rGetDeviceCount();
  printf("count %d\n", count);
  for (int d = -1; d <= count; ++d) printf("type %d: %d\n", d, q9rGetDeviceType(d));
  if (!WaitFor(LinksUp, 15000)) printf("links not up\n");
  Config(0, zsoAPI);
  for (int d = 0; d < count; ++d) {
    for (int object : {256, 0, 1, 128, 129}) Config(d, object);
    Q9R_DEVICE_CONFIG c;
    const int channels = q9rGetDeviceConfig(d, zsoDevice, &c, sizeof c) == 0 ? c.ChannelCount : 0;
    for (int ch = 0; ch < channels; ++ch) Config(d, zsoChannel + ch);
    for (int object = 512; object <= 525; ++object) Config(d, object);
    for (int object = 532; object <= 534; ++object) Config(d, object);
    for (int object : {0, 1, 32, 33, 512}) Status(d, object);
    for (int ch = 0; ch < channels; ++ch) Status(d, zsoChannel + ch);
    for (int ch = 0; ch < 2; ++ch)
      for (int index = 0; index < 15; ++index) {
        int value = -1;
        const int rc = q9rGetChannelStats(d, ch, index, &value);
        printf("stats %d %d %d rc=%d value=%d\n", d, ch, index, rc, rc == 0 ? value : 0);
      }
  }
  uint8_t record[512];
  printf("wrong sizes: config %d status %d\n", q9rGetDeviceConfig(0, zsoLink, record, 40),
         q9rGetDeviceStatus(0, zsoChannel, record, 15));
  int value = 0;
  printf("wrong devices: config %d status %d stats %d\n", q9rGetDeviceConfig(count + 3, zsoDevice, record, 72),
         q9rGetDeviceStatus(count + 3, zsoChannel, record, 16), q9rGetChannelStats(count + 3, 0, 0, &value));

  // An EV_NEW_CALL's parameters, and a malformed text through the library.
  printf("make call %d\n", Send(0, 0, CM_MAKE_CALL, "dest_addr=1234 orig_addr=5678 r2_categ_a=1"));
  if (WaitFor([] { return gNewCallSeen.load(); }, 15000)) printf("%s\n", gNewCallParams.c_str());
  struct {
    Q9R_EVENT header;
    char text[8];
  } bad = {};
  bad.header.Code = EV_NEW_CALL;
  bad.header.Params = bad.text;
  bad.header.ParamSize = 3;
  memcpy(bad.text, "=x", 3);
  char out[16];
  try {
    GetEventParam(&bad.header, "dest_addr", out, sizeof out);
    printf("malformed: no exception\n");
  } catch (ZBaseException* e) {
    printf("malformed: %s\n", e->GetMessage() ? e->GetMessage() : "");
    delete e;
  }
  printf("malformed through q9rGetEventParam: %d\n", q9rGetEventParam(&bad.header, "dest_addr", out, sizeof out));
  if (gIncoming.load() >= 0) {
    Send(1, gIncoming.load(), CM_CONNECT);
    WaitFor([] { return gConnected.load(); }, 10000);
    Send(0, 0, CM_DISCONNECT);
    if (!WaitFor([] { return gFree.load() >= 2; }, 10000)) Send(1, gIncoming.load(), CM_DISCONNECT);
    WaitFor([] { return gFree.load() >= 2; }, 10000);
  }

  Q9R_COMMAND test = {0, Q9R_CMD_TEST_EVENT, nullptr};
  const int rc = q9rSendCommand(0, &test);
  WaitFor([] { return gTestEvent.load(); }, 10000);
  printf("test command %d, event %d, object info is the command's object %d\n", rc, gTestEvent.load(),
         gTestObjectInfo.load() == test.Object);
  q9rStop();
  printf("stopped\n");
  return 0;
}

int Watch() {
  gWatch = true;
  if (!Start()) return 1;
  const int count = q9rGetDeviceCount();
  printf("devices %d:", count);
  for (int d = 0; d < count; ++d) printf(" %d", q9rGetDeviceType(d));
  printf("\n");
  fflush(stdout);
  signal(SIGUSR1, [](int) { ++gSignals; });
  for (int seen = 0;; usleep(10000)) {
    for (; seen < gSignals.load(); ++seen) {
      Q9R_COMMAND test = {0, Q9R_CMD_TEST_EVENT, nullptr};
      q9rSendCommand(0, &test);
    }
  }
}

int Hold() {
  if (!Start()) return 1;
  printf("seize %d\n", Send(0, 5, CM_SEIZE));
  printf("seized %d\n", WaitFor([] { return gSeized.load(); }, 15000));
  printf("stream %d\n", Send(0, 5, CM_START_STREAM_BUFFER));
  printf("held\n");
  fflush(stdout);
  for (;;) pause();
}

int Listen() {
  if (!Start()) return 1;
  signal(SIGUSR1, [](int) { ++gSignals; });
  q9rRegisterAudioListener(nullptr, [](int, int, const char*, int) { ++gHeardBlocks; });
  int32_t ms = 40;
  Q9R_COMMAND listen = {3, CM_LISTEN, &ms};
  printf("listen %d\n", q9rSendCommand(0, &listen));
  printf("heard %d\n", WaitFor([] { return gHeardBlocks.load() > 0; }, 30000));
  for (int seen = 0;; usleep(10000))
    for (; seen < gSignals.load(); ++seen) printf("blocks %d: %d\n", seen + 1, gHeardBlocks.load());
}

int Call() {
  if (!Start()) return 1;
  signal(SIGUSR1, [](int) { ++gSignals; });
  WaitFor(LinksUp, 60000);
  printf("call %d\n", Send(0, 0, CM_MAKE_CALL, "dest_addr=1234 orig_addr=5678 r2_categ_a=1"));
  while (gSignals.load() == 0) usleep(10000);
  q9rStop();
  printf("stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string mode = argc > 1 ? argv[1] : "list";
  if (mode == "list") return List();
  if (mode == "watch") return Watch();
  if (mode == "hold") return Hold();
  if (mode == "listen") return Listen();
  if (mode == "call") return Call();
  if (mode == "start") {
    // A refused start also says how long it took.
    const auto begun = std::chrono::steady_clock::now();
    if (const char* error = q9rStart(2, 1, 0)) {
      const long long ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
      printf("start: %s\nrefused after %lld ms\n", error, ms);
      q9rStop();
      return 1;
    }
    printf("started\n");
    q9rStop();
    return 0;
  }
  fprintf(stderr, "usage: q9rprobe list|watch|hold|listen|call|start\n");
  return 2;
}
