// What the parts of the client library share: the process-wide state of
// its API functions, the failure check and state test of the connection
// engine, the thread shut-down and the configuration mirror.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <string>

#include "ZBaseException.h"
#include "q9rapi.h"

class TdmClient;

// ClientState values.
enum ZClientState { kClientIdle = 0, kClientStarted = 2, kClientReconnecting = 3 };

// The API lock: start, stop, the failure check and the state test.
extern void* InterfaceSection;
extern std::atomic<int> ClientState;
extern TdmClient* dmClient;
// Stored by q9rSetGlobalParam, -1 for no value; sent at every start.
extern std::atomic<int> GlobalParameters[8];
// Devices and their types, learnt at the first successful start and kept;
// -1 and none until then.
extern std::atomic<int> gDevCount;
extern std::atomic<int*> gDevTypeList;
// The library is being unloaded: the thread shut-down leaves the log
// manager's reload thread to the manager.
extern std::atomic<bool> gUnloading;

// Exceptions of the request routines for a short send or receive.
class ESocketError : public ZBaseException {
 public:
  explicit ESocketError(const char* text) : ZBaseException("%s", text) {}
};

// Failure sites of _CheckResult.
enum ZCheckSite {
  kSiteSendCommand = 943,
  kSiteSendRawCommand = 976,
  kSiteRegisterMonitorResult = 1035,
  kSiteRegisterMonitorDown = 1067,
  kSiteGetDeviceConfigWrite = 1150,
  kSiteGetDeviceConfig = 1159,
  kSiteGetDeviceStatus = 1246,
  kSiteAudioListenerResult = 1341,
  kSiteAudioListenerDown = 1357,
};

// Result 8 outside a reconnection: the client stops and schedules its
// reconnection. Other results do nothing.
void _CheckResult(int result, int site);
// Started (state 2), after giving a pending reconnection its chance.
bool q9rInitialized();
// Ends the dispatcher, the log manager's reload thread and the event thread.
void _FinalizeThreads(TdmClient* client);

// The configuration mirror (under the request lock).
extern std::atomic<bool> ConfigMirrorReady;
bool q9rConfigMirror();
int q9rGetMirroredDeviceConfig(int device, int object, void* record, int size);
void DeleteConfigMirror();

// The users the daemon may run as: root, and the owner of the installed
// daemon program. What listens on the daemon's ports and owns its shared
// memory must be one of them.
bool DaemonUser(uid_t uid);
// The error of a start the daemon refused: this process's user may not
// use it, and the group that grants it (group empty: none).
std::string RefusalText(const char* group);
// "65534 (nobody)": a user for a message.
std::string UserText(uid_t uid);

// The device type the traces name a device by.
int ClientDeviceType(int device);
