// A q9r API library with scripted answers, for the tools' tests: what the
// real libraries cannot be made to answer (failed reads, odd records,
// error statuses). The script is $TARVO_ROOT/fake-q9r.conf, read at the
// first call; every call is appended to $TARVO_ROOT/fake-q9r.log. Lines:
//
//   start [TEXT]                 q9rStart's answer: TEXT, or success (NULL)
//                                without TEXT; unscripted: "fake q9r
//                                library: no script"
//   relay PATH                   unscripted calls go to the library at PATH
//   count N                      q9rGetDeviceCount
//   type DEV VALUE               q9rGetDeviceType
//   config DEV OBJECT STATUS [HEX]   q9rGetDeviceConfig: the record's bytes
//   status DEV OBJECT STATUS [HEX]   q9rGetDeviceStatus
//   command CODE STATUS          q9rSendCommand, any device
//   raw STATUS                   q9rSendRawCommand
//   param NAME STATUS [VALUE]    q9rGetEventParam
//   stats DEV CHANNEL INDEX STATUS VALUE
//   global STATUS                q9rSetGlobalParam
//   monitor STATUS               q9rRegisterMonitor
//
// Unscripted without a relay: count 0, type 17, records and parameters 5,
// everything else 0.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "q9rapi.h"

namespace {

// One scripted answer for a device and object. The bytes are copied out whatever the status is,
// and stay empty when the script line ends after the status.
struct Record {
  int status;
  std::vector<unsigned char> bytes;
};

// Load fills this once and the entry points only read it. Each single value has a have flag beside
// it, because a scripted 0 is a real answer and must not fall through to the relay; for the maps,
// a present key plays that part.
struct Script {
  bool haveStart = false;
  bool startNull = false;
  std::string startText = "fake q9r library: no script";
  void* relay = nullptr;
  std::string relayError;
  bool haveCount = false;
  int count = 0;
  std::map<int, int> types;
  std::map<std::pair<int, int>, Record> configs, statuses;
  std::map<int, int> commands;
  bool haveRaw = false, haveGlobal = false, haveMonitor = false;
  int raw = 0, global = 0, monitor = 0;
  std::map<std::string, std::pair<int, std::string> > params;
  std::map<std::tuple<int, int, int>, std::pair<int, int> > stats;
};

// Without TARVO_ROOT the prefix is empty, so the name alone is used as an absolute path such as
// /fake-q9r.conf.
std::string RootPath(const char* name) {
  const char* root = getenv("TARVO_ROOT");
  return std::string(root ? root : "") + name;
}

// Keeps the hex digits and skips everything else, so bytes may be written with or without blanks.
// Pairs are formed after the skipping: "1 23 4" gives 12 34, and "0A F" gives only 0A because a
// lone last digit is dropped.
std::vector<unsigned char> Hex(const std::string& text) {
  std::vector<unsigned char> out;
  std::string digits;
  for (char c : text)
    if (isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// A missing file yields no lines and so leaves every default in place. Lines whose first word is
// not known are passed over, and for a repeated map key the last line wins.
Script Load() {
  Script s;
  std::ifstream in(RootPath("/fake-q9r.conf"));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string what;
    words >> what;
    std::string rest;
    if (what == "start") {
      s.haveStart = true;
      // Skips the blanks after the keyword but keeps those inside the text. A bare "start" leaves
      // rest empty, which sets startNull.
      std::getline(words >> std::ws, rest);
      s.startNull = rest.empty();
      s.startText = rest;
    } else if (what == "relay") {
      words >> rest;
      // RTLD_NOW makes unresolved symbols fail here, where the dlerror text can still be kept for
      // q9rStart. RTLD_LOCAL keeps the library's symbols, which have the same names as the ones
      // defined here, out of the global lookup.
      s.relay = dlopen(rest.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!s.relay) s.relayError = dlerror();
    } else if (what == "count") {
      // The flag follows the extraction, so "count" without a valid number counts as unscripted.
      s.haveCount = static_cast<bool>(words >> s.count);
    } else if (what == "type") {
      int dev, value;
      if (words >> dev >> value) s.types[dev] = value;
    } else if (what == "config" || what == "status") {
      int dev, object, status;
      if (!(words >> dev >> object >> status)) continue;
      // Needs no skipping of blanks, since Hex ignores them.
      std::getline(words, rest);
      (what == "config" ? s.configs : s.statuses)[{dev, object}] = Record{status, Hex(rest)};
    } else if (what == "command") {
      int code, status;
      if (words >> code >> status) s.commands[code] = status;
    } else if (what == "raw") {
      s.haveRaw = static_cast<bool>(words >> s.raw);
    } else if (what == "global") {
      s.haveGlobal = static_cast<bool>(words >> s.global);
    } else if (what == "monitor") {
      s.haveMonitor = static_cast<bool>(words >> s.monitor);
    } else if (what == "param") {
      std::string name;
      int status;
      if (!(words >> name >> status)) continue;
      std::getline(words >> std::ws, rest);
      s.params[name] = {status, rest};
    } else if (what == "stats") {
      int dev, channel, index, status, value;
      if (words >> dev >> channel >> index >> status >> value) s.stats[std::make_tuple(dev, channel, index)] = {status, value};
    }
  }
  return s;
}

// call_once lets threads that race on the first call share one Script. It is never deleted, so the
// text pointers q9rStart hands out stay valid, and calls made during process exit still find it.
Script& Get() {
  static std::once_flag once;
  static Script* script;
  std::call_once(once, [] { script = new Script(Load()); });
  return *script;
}

// The mutex keeps lines from different threads whole and in order. The file is opened and closed
// for each line, so a line is already written when the call goes on to the script or relay; if it
// cannot be opened, the line is dropped silently.
void Log(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  if (FILE* f = fopen(RootPath("/fake-q9r.log").c_str(), "a")) {
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
  }
}

// The relay's entry point of that name, null without a relay.
template <typename F>
F Relay(const char* name) {
  // A relay that lacks the symbol also gives null, so callers then use their built-in answer.
  void* lib = Get().relay;
  return lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
}
// Takes the pointer type and the symbol string from the same name, so the two cannot disagree.
#define RELAY(name) Relay<decltype(&::name)>(#name)

// Reports a match through found, not the status, because a script may itself ask for
// zsInvalidParams. Without a match the record is left untouched for the relay.
int Fill(const std::map<std::pair<int, int>, Record>& table, int device, int object, void* record, int size,
         bool* found) {
  auto it = table.find({device, object});
  *found = it != table.end();
  if (!*found) return zsInvalidParams;
  if (record && size > 0) {
    // Clears the whole buffer first, so a short script record is padded with zeros and a long one
    // is cut. With size 8, three scripted bytes are followed by five zeros; with size 2, only the
    // first two are copied.
    memset(record, 0, static_cast<size_t>(size));
    const std::vector<unsigned char>& bytes = it->second.bytes;
    if (!bytes.empty()) memcpy(record, bytes.data(), std::min(bytes.size(), static_cast<size_t>(size)));
  }
  return it->second.status;
}

// Puts a blank before each number, so the result joins straight onto a function name: {1, 2} gives
// " 1 2".
std::string Words(std::initializer_list<long long> values) {
  std::string out;
  for (long long v : values) out += " " + std::to_string(v);
  return out;
}

}  // namespace

// A failed relay load comes before everything else, even a scripted success, so a wrong path shows
// up at start. Then come the start line, the relay and the default text.
const char* q9rStart(int major, int minor, int build) {
  Log("q9rStart" + Words({major, minor, build}));
  Script& s = Get();
  if (!s.relayError.empty()) {
    // Static, because the caller receives a pointer into it after the return.
    static std::string text;
    text = "fake q9r library: cannot relay: " + s.relayError;
    return text.c_str();
  }
  if (s.haveStart) return s.startNull ? nullptr : s.startText.c_str();
  if (auto f = RELAY(q9rStart)) return f(major, minor, build);
  return s.startText.c_str();
}

void q9rStop() {
  Log("q9rStop");
  if (auto f = RELAY(q9rStop)) f();
}

// The handler is only passed on: without a relay nothing here keeps or calls it.
void q9rRegisterEventHandler(Q9R_EVENT_HANDLER handler) {
  Log("q9rRegisterEventHandler");
  if (auto f = RELAY(q9rRegisterEventHandler)) f(handler);
}

void q9rRegisterAudioListener(Q9R_AUDIO_LISTENER tx, Q9R_AUDIO_LISTENER rx) {
  Log("q9rRegisterAudioListener");
  if (auto f = RELAY(q9rRegisterAudioListener)) f(tx, rx);
}

// A scripted status returns before the relay is asked, so the callbacks are then not registered
// there either.
int q9rRegisterMonitor(Q9R_MONITOR_CALLBACK events, Q9R_MONITOR_CALLBACK commands, Q9R_MONITOR_CALLBACK r2) {
  Log("q9rRegisterMonitor");
  Script& s = Get();
  if (s.haveMonitor) return s.monitor;
  if (auto f = RELAY(q9rRegisterMonitor)) return f(events, commands, r2);
  return 0;
}

// The script matches on Cmd alone. A null command is logged as -1 -1, skips the script and still
// reaches the relay.
int q9rSendCommand(int device, Q9R_COMMAND* command) {
  Log("q9rSendCommand" + Words({device, command ? command->Object : -1, command ? command->Cmd : -1}));
  Script& s = Get();
  if (command) {
    auto it = s.commands.find(command->Cmd);
    if (it != s.commands.end()) return it->second;
  }
  if (auto f = RELAY(q9rSendCommand)) return f(device, command);
  return 0;
}

// Logs the payload as hex before answering: bytes 1 and 255 for device 2, dsp 0 give
// "q9rSendRawCommand 2 0 : 01 FF". Null data logs no bytes.
int q9rSendRawCommand(int device, int dsp, void* data, int size) {
  std::string hex;
  for (int i = 0; data && i < size; ++i) {
    // Room for a blank, two digits and the terminator; the unsigned cast keeps every byte to two
    // digits.
    char b[4];
    snprintf(b, sizeof b, " %02X", static_cast<unsigned char*>(data)[i]);
    hex += b;
  }
  Log("q9rSendRawCommand" + Words({device, dsp}) + " :" + hex);
  Script& s = Get();
  if (s.haveRaw) return s.raw;
  if (auto f = RELAY(q9rSendRawCommand)) return f(device, dsp, data, size);
  return 0;
}

int q9rSetGlobalParam(int index, int value) {
  Log("q9rSetGlobalParam" + Words({index, value}));
  Script& s = Get();
  if (s.haveGlobal) return s.global;
  if (auto f = RELAY(q9rSetGlobalParam)) return f(index, value);
  return 0;
}

// When nothing is scripted and no relay answers, the status returned is the zsInvalidParams that
// Fill gave for the missing entry.
int q9rGetDeviceConfig(int device, int object, void* record, int size) {
  Log("q9rGetDeviceConfig" + Words({device, object, size}));
  bool found;
  const int status = Fill(Get().configs, device, object, record, size, &found);
  if (found) return status;
  if (auto f = RELAY(q9rGetDeviceConfig)) return f(device, object, record, size);
  return status;
}

int q9rGetDeviceStatus(int device, int object, void* record, int size) {
  Log("q9rGetDeviceStatus" + Words({device, object, size}));
  bool found;
  const int status = Fill(Get().statuses, device, object, record, size, &found);
  if (found) return status;
  if (auto f = RELAY(q9rGetDeviceStatus)) return f(device, object, record, size);
  return status;
}

int q9rGetDeviceCount() {
  Log("q9rGetDeviceCount");
  Script& s = Get();
  if (s.haveCount) return s.count;
  if (auto f = RELAY(q9rGetDeviceCount)) return f();
  return 0;
}

int q9rGetDeviceType(int device) {
  Log("q9rGetDeviceType" + Words({device}));
  Script& s = Get();
  auto it = s.types.find(device);
  if (it != s.types.end()) return it->second;
  if (auto f = RELAY(q9rGetDeviceType)) return f(device);
  return 17;
}

// The event is not consulted for scripted names, so a parameter has the same value for every
// event.
int q9rGetEventParam(Q9R_EVENT* event, const char* name, char* buffer, int size) {
  Log(std::string("q9rGetEventParam ") + (name ? name : "(null)") + Words({size}));
  Script& s = Get();
  // A null name must not reach find, which would build a std::string from it.
  auto it = name ? s.params.find(name) : s.params.end();
  if (it != s.params.end()) {
    // Cuts the value to fit and always terminates it: "12345" with size 4 gives "123". It is
    // written even when the scripted status is an error.
    if (buffer && size > 0) snprintf(buffer, static_cast<size_t>(size), "%s", it->second.second.c_str());
    return it->second.first;
  }
  if (auto f = RELAY(q9rGetEventParam)) return f(event, name, buffer, size);
  return zsInvalidParams;
}

int q9rGetChannelStats(int device, int channel, int index, int* value) {
  Log("q9rGetChannelStats" + Words({device, channel, index}));
  Script& s = Get();
  auto it = s.stats.find(std::make_tuple(device, channel, index));
  if (it != s.stats.end()) {
    // Stored whatever the status; an unscripted call without a relay leaves the caller's value as
    // it was.
    if (value) *value = it->second.second;
    return it->second.first;
  }
  if (auto f = RELAY(q9rGetChannelStats)) return f(device, channel, index, value);
  return zsInvalidParams;
}
