// Calls of each kind on emulated boards through whichever libq9r.so the
// library path gives (libq9r-server in process, libq9r-client through
// zserver-daemon). It prints the commands' results, the events of the
// call's channels from the case's start on, and what the case measured,
// for a test to compare the two libraries' runs:
//
//   result <command> <device>/<channel>: <code>
//   value <name>: <text>
//   event <device>/<channel>: <name> (AddInfo <n>) <parameters>
//   end ok | end failed: <what did not come>
//
//   q9rcalls isdn server|client      two-e1-isdn.conf: board 0 calls board 1,
//                                    ringback, answer, hang-up (server: the
//                                    boards start with this program)
//   q9rcalls r2audio FILE REF REC    two-e1.conf: an answered R2 call; FILE
//                                    played on board 0, recorded to REC and
//                                    listened to on board 1 until the end
//                                    of REF (its A-law samples) crossed
//   q9rcalls gsm TO1 TO0             two GSM boards: an SMS from board 0
//                                    channel 1 to TO1, read at board 1; a call
//                                    from board 0 channel 0 to TO0, answered
//                                    and hung up
//   q9rcalls analog                  analog.conf: FXS line 7 rings FXO
//                                    channel 1 (cabled), answered, hung up
//   q9rcalls sip                     e1gw-sip.conf: gateway VoIP channel 30
//                                    calls 2000@127.0.0.2 (sipp), hang-up
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ExampleEvents.h"
#include "q9rapi.h"
#include "q9rcodes.h"
#include "q9rdefs.h"

namespace {

struct Event {
  int device, object, code, addInfo, kind;
  std::string params;
};

std::mutex gLock;
std::condition_variable gChanged;
std::vector<Event> gEvents;
std::string gHeard;  // board 1 channel 0's line, as the listener heard it

int OnEvent(int object, Q9R_EVENT* e) {
  Event seen{e->DeviceId, object, e->Code, e->AddInfo, e->ObjectKind, ""};
  if (e->Params && e->ParamSize > 0) seen.params.assign(static_cast<const char*>(e->Params), e->ParamSize);
  std::lock_guard<std::mutex> l(gLock);
  gEvents.push_back(seen);
  gChanged.notify_all();
  return 0;
}

void OnHeard(int device, int channel, const char* data, int size) {
  if (device != 1 || channel != 0 || size <= 0) return;
  std::lock_guard<std::mutex> l(gLock);
  gHeard.append(data, static_cast<size_t>(size));
  gChanged.notify_all();
}

size_t Mark() {
  std::lock_guard<std::mutex> l(gLock);
  return gEvents.size();
}

// The first event from index from on that matches, within ms; its index
// (-1 when none came).
long WaitEvent(const std::function<bool(const Event&)>& match, size_t from, int ms = 60000) {
  std::unique_lock<std::mutex> l(gLock);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (size_t i = from;; ++i) {
    while (i >= gEvents.size())
      if (gChanged.wait_until(l, until) == std::cv_status::timeout && i >= gEvents.size()) return -1;
    if (match(gEvents[i])) return static_cast<long>(i);
  }
}

long Wait(int device, int object, int code, size_t from, int ms = 60000) {
  return WaitEvent(
      [=](const Event& e) { return e.device == device && e.object == object && e.kind != 3 && e.code == code; }, from,
      ms);
}

Event At(long index) {
  std::lock_guard<std::mutex> l(gLock);
  return gEvents[static_cast<size_t>(index)];
}

// Events of code per device from index from on.
int Count(int device, int code, size_t from) {
  std::lock_guard<std::mutex> l(gLock);
  int n = 0;
  for (size_t i = from; i < gEvents.size(); ++i)
    n += gEvents[i].device == device && gEvents[i].kind != 3 && gEvents[i].code == code;
  return n;
}

bool Until(const std::function<bool()>& done, int ms) {
  for (int t = 0; t < ms && !done(); t += 10) usleep(10000);
  return done();
}

// What the run prints: results and values in order, and the events of the
// watched channels from the case's mark on.
struct Transcript {
  std::vector<std::string> lines;
  std::set<std::pair<int, int>> watched;
  size_t mark = 0;
  std::string failed;

  int Send(int device, int object, int command, const char* name, const std::string& params = "",
           bool withParams = true) {
    std::string copy = params;
    Q9R_COMMAND c = {object, command, withParams ? &copy[0] : nullptr};
    const int rc = q9rSendCommand(device, &c);
    lines.push_back("result " + std::string(name) + " " + std::to_string(device) + "/" + std::to_string(object) +
                    ": " + std::to_string(rc));
    return rc;
  }
  int Plain(int device, int object, int command, const char* name) {
    return Send(device, object, command, name, "", false);
  }
  void Value(const std::string& name, const std::string& text) { lines.push_back("value " + name + ": " + text); }
  // False (and the case failed) when the event did not come.
  bool Need(int device, int object, int code, const char* name, int ms = 60000) {
    if (Wait(device, object, code, mark, ms) >= 0) return true;
    if (failed.empty()) failed = std::string(name) + " on " + std::to_string(device) + "/" + std::to_string(object);
    return false;
  }
  bool Fail(const std::string& what) {
    if (failed.empty()) failed = what;
    return false;
  }
};

// Event parameters as printed: key=value texts without the keys that
// change from run to run, other records in hexadecimal.
std::string Params(const std::string& p) {
  if (p.empty()) return "";
  if (p.find('=') == std::string::npos) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out = " record ";
    for (unsigned char c : p) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }
  static const char* const kVolatile[] = {"sms_date"};
  std::string text(p.c_str());
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && text[at] == ' ') ++at;
    if (at >= text.size()) break;
    size_t end = text.find('=', at);
    if (end == std::string::npos) end = text.size();
    const std::string key = text.substr(at, end - at);
    size_t next = end;
    if (next < text.size() && next + 1 < text.size() && text[next + 1] == '"') {
      next = text.find('"', next + 2);
      next = next == std::string::npos ? text.size() : next + 1;
    } else {
      next = text.find(' ', next);
      if (next == std::string::npos) next = text.size();
    }
    if (std::find_if(std::begin(kVolatile), std::end(kVolatile), [&](const char* k) { return key == k; }) ==
        std::end(kVolatile))
      out += " " + text.substr(at, next - at);
    at = next;
  }
  return out;
}

// The events the board type's table leaves unnamed.
std::string Named(int code) {
#define NAMED(c) {c, #c}
  static const std::pair<int, const char*> kNames[] = {
      NAMED(EV_CHANNEL_FREE),    NAMED(EV_CONNECT),  NAMED(EV_DISCONNECT), NAMED(EV_SMS_SEND_RESULT),
      NAMED(EV_NEW_SMS),         NAMED(EV_SMS_INFO), NAMED(EV_SMS_DATA),   NAMED(EV_END_OF_STREAM),
      NAMED(EV_CALL_SUCCESS),    NAMED(EV_NEW_CALL), NAMED(EV_SEIZURE_START)};
#undef NAMED
  for (const auto& n : kNames)
    if (n.first == code) return n.second;
  return "event " + std::to_string(code);
}

void Print(const Transcript& t) {
  for (const std::string& line : t.lines) printf("%s\n", line.c_str());
  std::vector<Event> events;
  {
    std::lock_guard<std::mutex> l(gLock);
    events.assign(gEvents.begin() + static_cast<long>(std::min(t.mark, gEvents.size())), gEvents.end());
  }
  for (const Event& e : events) {
    // Links' events are not the call's; a GSM modem's answers to the
    // board's own polls come when they will.
    if (!t.watched.count({e.device, e.object}) || e.kind == 3 || e.code == EV_RECV_FROM_MODEM) continue;
    std::string name = EventName(q9rGetDeviceType(e.device), e.code);
    if (name[0] == '(') name = Named(e.code);
    printf("event %d/%d: %s (AddInfo %d)%s\n", e.device, e.object, name.c_str(), e.addInfo, Params(e.params).c_str());
  }
  if (t.failed.empty())
    printf("end ok\n");
  else
    printf("end failed: %s\n", t.failed.c_str());
  fflush(stdout);
}

// Link 0 of boards 0 and 1 without alarms.
bool LinksUp() {
  return Until(
      [] {
        for (int b = 0; b < 2; ++b) {
          Q9R_LINK_STATUS status;
          if (q9rGetDeviceStatus(b, zsoLink, &status, sizeof status) != zsSuccess || status.Status != 0) return false;
        }
        return true;
      },
      60000);
}

// Both ends of a call hung up by the caller: the callee's side clears
// when the far end went.
bool Clear(Transcript& t, int device, int object, int farDevice, int farObject) {
  t.Plain(device, object, CM_DISCONNECT, "CM_DISCONNECT");
  if (!t.Need(farDevice, farObject, EV_DISCONNECT, "EV_DISCONNECT")) return false;
  t.Plain(farDevice, farObject, CM_DISCONNECT, "CM_DISCONNECT");
  return t.Need(device, object, EV_CHANNEL_FREE, "EV_CHANNEL_FREE") &&
         t.Need(farDevice, farObject, EV_CHANNEL_FREE, "EV_CHANNEL_FREE");
}

bool Isdn(Transcript& t, const std::vector<std::string>& args) {
  // Boards just started free their channels once the data link is up (an
  // API that a daemon started earlier did that before this program came).
  if (!args.empty() && args[0] == "server" &&
      !Until([] { return Count(0, EV_CHANNEL_FREE, 0) >= 30 && Count(1, EV_CHANNEL_FREE, 0) >= 30; }, 60000))
    return t.Fail("the links' channels free");
  if (!LinksUp()) return t.Fail("links up");
  // Both ends restart their idle channels once the data link is up: a call
  // that meets such a restart fails and is placed again; the transcript is
  // the last attempt's.
  long incoming = -1;
  for (int attempt = 0; attempt < 10 && incoming < 0; ++attempt) {
    t.lines.clear();
    t.mark = Mark();
    t.Send(0, 0, CM_MAKE_CALL, "CM_MAKE_CALL", "dest_addr=1234 orig_addr=5678");
    incoming = WaitEvent([](const Event& e) { return e.device == 1 && e.code == EV_NEW_CALL; }, t.mark, 3000);
    if (incoming < 0) Wait(0, 0, EV_CHANNEL_FREE, t.mark, 5000);
  }
  if (incoming < 0) return t.Fail("EV_NEW_CALL on board 1");
  const int channel = At(incoming).object;
  t.watched = {{0, 0}, {1, channel}};
  t.Plain(1, channel, CM_RINGBACK, "CM_RINGBACK");
  if (!t.Need(0, 0, EV_CALL_SUCCESS, "EV_CALL_SUCCESS")) return false;
  t.Plain(1, channel, CM_CONNECT, "CM_CONNECT");
  if (!t.Need(0, 0, EV_CONNECT, "EV_CONNECT")) return false;
  t.Plain(0, 0, CM_DISCONNECT, "CM_DISCONNECT");
  return t.Need(0, 0, EV_CHANNEL_FREE, "EV_CHANNEL_FREE") && t.Need(1, channel, EV_CHANNEL_FREE, "EV_CHANNEL_FREE");
}

bool R2Audio(Transcript& t, const std::vector<std::string>& args) {
  if (args.size() < 3) return t.Fail("usage: r2audio FILE REF REC");
  FILE* f = fopen(args[1].c_str(), "rb");
  if (!f) return t.Fail("no reference " + args[1]);
  std::string ref;
  char b[4096];
  for (size_t n; (n = fread(b, 1, sizeof b, f)) > 0;) ref.append(b, n);
  fclose(f);
  if (ref.size() < 256) return t.Fail("short reference");
  if (!LinksUp()) return t.Fail("links up");
  t.mark = Mark();
  t.watched = {{0, 0}, {1, 0}};
  t.Send(0, 0, CM_MAKE_CALL, "CM_MAKE_CALL", "dest_addr=1234 orig_addr=5678 r2_categ_a=1");
  if (!t.Need(1, 0, EV_NEW_CALL, "EV_NEW_CALL")) return false;
  t.Plain(1, 0, CM_CONNECT, "CM_CONNECT");
  if (!t.Need(1, 0, EV_CONNECT, "EV_CONNECT") || !t.Need(0, 0, EV_CONNECT, "EV_CONNECT")) return false;
  q9rRegisterAudioListener(nullptr, OnHeard);
  int32_t ms = 8;
  Q9R_COMMAND listen = {0, CM_LISTEN, &ms};
  t.lines.push_back("result CM_LISTEN 1/0: " + std::to_string(q9rSendCommand(1, &listen)));
  t.Send(1, 0, CM_RECORD_TO_FILE_EX, "CM_RECORD_TO_FILE_EX", "file_name=" + args[2] + " codec=0");
  t.Send(0, 0, CM_PLAY_FROM_FILE, "CM_PLAY_FROM_FILE", args[0]);
  if (!t.Need(0, 0, EV_END_OF_STREAM, "EV_END_OF_STREAM")) return false;
  // The end of the file crossed, and a little more: the recording holds
  // all of it.
  const std::string tail = ref.substr(ref.size() - 256);
  const bool heard = Until(
      [&] {
        std::lock_guard<std::mutex> l(gLock);
        const size_t at = gHeard.find(tail);
        return at != std::string::npos && gHeard.size() >= at + tail.size() + 1024;
      },
      60000);
  t.Value("heard the file's end", heard ? "yes" : "no");
  t.Plain(1, 0, CM_STOP_RECORD, "CM_STOP_RECORD");
  q9rRegisterAudioListener(nullptr, nullptr);
  return Clear(t, 0, 0, 1, 0);
}

bool Gsm(Transcript& t, const std::vector<std::string>& args) {
  if (args.size() < 2) return t.Fail("usage: gsm TO1 TO0");
  if (!Until([] { return Count(0, EV_CHANNEL_FREE, 0) >= 4 && Count(1, EV_CHANNEL_FREE, 0) >= 4; }, 120000))
    return t.Fail("the modems' channels free");
  t.mark = Mark();
  t.watched = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  // A message, read at the far end.
  t.Send(0, 1, CM_PREPARE_SMS, "CM_PREPARE_SMS", "Ola pelo servidor");
  t.Send(0, 1, CM_SEND_SMS, "CM_SEND_SMS", "sms_to=\"" + args[0] + "\"");
  if (!t.Need(0, 1, EV_SMS_SEND_RESULT, "EV_SMS_SEND_RESULT") || !t.Need(1, 1, EV_NEW_SMS, "EV_NEW_SMS"))
    return false;
  t.Plain(1, 1, CM_GET_SMS, "CM_GET_SMS");
  if (!t.Need(1, 1, EV_SMS_DATA, "EV_SMS_DATA")) return false;
  // A call, answered, hung up by the caller (the network clears the far end).
  t.Send(0, 0, CM_MAKE_CALL, "CM_MAKE_CALL", "dest_addr=\"" + args[1] + "\"");
  if (!t.Need(1, 0, EV_NEW_CALL, "EV_NEW_CALL")) return false;
  t.Plain(1, 0, CM_CONNECT, "CM_CONNECT");
  if (!t.Need(0, 0, EV_CONNECT, "EV_CONNECT") || !t.Need(1, 0, EV_CONNECT, "EV_CONNECT")) return false;
  t.Plain(0, 0, CM_DISCONNECT, "CM_DISCONNECT");
  return t.Need(1, 0, EV_DISCONNECT, "EV_DISCONNECT") && t.Need(0, 0, EV_CHANNEL_FREE, "EV_CHANNEL_FREE") &&
         t.Need(1, 0, EV_CHANNEL_FREE, "EV_CHANNEL_FREE");
}

bool Analog(Transcript& t, const std::vector<std::string>&) {
  const int fxo = 0, channel = 1, fxs = 1, line = 7;
  // The FXO lines free once the board is configured; rings in the first
  // two seconds after that are ignored.
  if (!Until(
          [] {
            Q9R_CHANNEL_STATUS s = {};
            return q9rGetDeviceStatus(0, zsoChannel, &s, sizeof s) == zsSuccess && s.AddInfo == 1;
          },
          60000))
    return t.Fail("the FXO lines free");
  sleep(3);
  t.mark = Mark();
  t.watched = {{fxo, channel}, {fxs, line}};
  t.Send(fxs, line, CM_MAKE_CALL, "CM_MAKE_CALL", "ring_on=\"1000\" ring_off=\"2000\"");
  if (!t.Need(fxo, channel, EV_NEW_CALL, "EV_NEW_CALL")) return false;
  t.Plain(fxo, channel, CM_CONNECT, "CM_CONNECT");
  if (!t.Need(fxs, line, EV_CONNECT, "EV_CONNECT")) return false;
  t.Plain(fxo, channel, CM_DISCONNECT, "CM_DISCONNECT");
  return t.Need(fxs, line, EV_CHANNEL_FREE, "EV_CHANNEL_FREE") && t.Need(fxo, channel, EV_CHANNEL_FREE, "EV_CHANNEL_FREE");
}

bool Sip(Transcript& t, const std::vector<std::string>&) {
  if (!LinksUp()) return t.Fail("links up");
  t.mark = Mark();
  t.watched = {{0, 30}};
  t.Send(0, 30, CM_MAKE_CALL, "CM_MAKE_CALL", "dest_addr=2000 orig_addr=1000 network_dest_addr=127.0.0.2");
  if (!t.Need(0, 30, EV_CONNECT, "EV_CONNECT")) return false;
  t.Plain(0, 30, CM_DISCONNECT, "CM_DISCONNECT");
  return t.Need(0, 30, EV_CHANNEL_FREE, "EV_CHANNEL_FREE");
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::pair<std::string, bool (*)(Transcript&, const std::vector<std::string>&)>> cases = {
      {"isdn", Isdn}, {"r2audio", R2Audio}, {"gsm", Gsm}, {"analog", Analog}, {"sip", Sip}};
  auto c = argc > 1 ? std::find_if(cases.begin(), cases.end(), [&](const auto& k) { return k.first == argv[1]; })
                    : cases.end();
  if (c == cases.end()) {
    fprintf(stderr, "usage: q9rcalls isdn|r2audio|gsm|analog|sip [arguments]\n");
    return 2;
  }
  const char* error = q9rStart(2, 1, 0);
  if (error) {
    printf("end failed: q9rStart: %s\n", error);
    q9rStop();
    return 1;
  }
  q9rRegisterEventHandler(OnEvent);
  Transcript t;
  c->second(t, std::vector<std::string>(argv + 2, argv + argc));
  Print(t);
  q9rStop();
  printf("stopped\n");
  return t.failed.empty() ? 0 : 1;
}
