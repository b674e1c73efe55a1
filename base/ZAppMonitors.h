// Monitors of the traffic between the application and the API: one trace
// line per command (with its result) and per event, in "q9r_intf".
#pragma once

#include <map>
#include <string>

#include "q9r.h"

// Board type of a device as the monitors see it (q9rGetDeviceType once the
// API exists); -1 when unknown. Null restores the default (always -1).
typedef int (*ZDeviceTypeLookup)(int device);
void SetMonitorDeviceTypeLookup(ZDeviceTypeLookup lookup);
int MonitorDeviceType(int device);

// Names of ZLibraryStatus values; slots 14 to 19 are empty.
extern const char CommandResultNames[20][30];
// The name of a result, or its number when outside 0..19.
std::string ResultName(int result);

class ZLogger;

class ZAppCmdMonitor {
 public:
  ZAppCmdMonitor();
  ~ZAppCmdMonitor();

  ZAppCmdMonitor(const ZAppCmdMonitor&) = delete;
  ZAppCmdMonitor& operator=(const ZAppCmdMonitor&) = delete;

  // Fills the name map (once per process).
  static void InitCmd();
  // The name of a code, empty when it has none.
  static std::string Name(unsigned int code);

  // The line text after its header: false for codes that are not traced.
  static bool FormatCommand(int device, const Q9R_COMMAND* command, int result,
                            std::string* line);
  // The parameter text of a command (without parentheses).
  static std::string VerboseCommand(int device, const Q9R_COMMAND* command);

  void LogCommand(int device, Q9R_COMMAND* command, int result);

 private:
  static std::map<unsigned int, std::string> Commands;
  ZLogger* mLogger;
};

// What an event line is.
enum ZEvtLineKind {
  zelSkip,   // not traced
  zelTrace,  // trace line
  zelError,  // error line (event without device)
};

class ZAppEvtMonitor {
 public:
  ZAppEvtMonitor();
  ~ZAppEvtMonitor();

  ZAppEvtMonitor(const ZAppEvtMonitor&) = delete;
  ZAppEvtMonitor& operator=(const ZAppEvtMonitor&) = delete;

  static void InitEvt();
  static std::string Name(unsigned int code);

  // The line text after its header and its kind. EV_AUDIO_STATUS is
  // formatted here; LogEvent decides by the AudioEvent option.
  static ZEvtLineKind FormatEvent(int object, const Q9R_EVENT* event, std::string* line);
  static std::string VerboseEvent(int object, const Q9R_EVENT* event);

  void LogEvent(int object, Q9R_EVENT* event);

 private:
  static std::map<unsigned int, std::string> Events;
  ZLogger* mLogger;
};
