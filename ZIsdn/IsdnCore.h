// Internals of the ISDN stack shared by its modules: loggers, timers, the
// worker queue, the link manager, the buffers and the host's callbacks.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <atomic>

#include "TarvoExport.h"
#include "ZIsdnTypes.h"

static const int kIsdnMaxLinks = 16;

// ---- loggers: "ISDN", "LAPD" (option Lapd) and "Q931" (option Q931) ----
enum IsdnLogChannel { ilcIsdn = 0, ilcLapd = 1, ilcQ931 = 2 };
enum IsdnLogLevel { illError = 0, illWarning = 1, illInfo = 2, illTrace = 3 };

void IsdnLog_init();
// Silences the stack's own lines (the loggers stay alive).
void IsdnLog_detach();
// Whether a line of channel at level would be written (texts built only for
// the log are skipped otherwise).
bool IsdnLog_active(int channel, int level);
void IsdnLog_log(int channel, int level, const char* format, ...) TARVO_PRINTF(3, 4);
// With the link prefix "|N%d| ".
void IsdnLog_logNai(int channel, int level, int nai, const char* format, ...) TARVO_PRINTF(4, 5);
// With the prefix "|N%d K%d| ".
void IsdnLog_logNaiCall(int channel, int level, int nai, int call, const char* format, ...)
    TARVO_PRINTF(5, 6);

// ---- timer service ----
typedef void (*IsdnTimerCallback)(void* context);
bool IsdnTimer_start();
bool IsdnTimer_stop();
// 0 when the service does not run (the context stays the caller's).
uint64_t IsdnTimer_startTimer(unsigned ms, void* context, IsdnTimerCallback callback);
// The context of a pending timer, null when it fired or is unknown.
void* IsdnTimer_stopTimer(uint64_t id);

// ---- worker queue ----
void ZIsdn_insertMsg(IsdnEvent* event);

// ---- link manager ----
struct IsdnLink {
  std::atomic<int32_t> nai;
  std::atomic<int32_t> state;  // 0 disabled .. 4 established
  std::atomic<uint8_t> remoteFree;
  uint8_t ddrDigitCount;
  int32_t linkType;  // 0 user, 1 network, 2 passive
};

enum IsdnLinkState {
  ilsDisabled = 0,
  ilsDeactivated = 1,
  ilsReleased = 2,
  ilsActivating = 3,
  ilsEstablished = 4,
};

int IsdnMgr_linkEnabledInd(int nai, int linkType);
void IsdnMgr_linkActivateInd(int nai);
void IsdnMgr_linkDeactivateInd(int nai);
void IsdnMgr_linkActivateReq(int nai);
void IsdnMgr_linkDeactivateReq(int nai);
void IsdnMgr_linkEstablishConf(int nai);
void IsdnMgr_linkEstablishInd(int nai);
void IsdnMgr_linkReleaseInd(int nai);
void IsdnMgr_linkDisabledInd(int nai);
void IsdnMgr_remoteBusyInd(int nai);
void IsdnMgr_remoteFreeInd(int nai);
bool IsdnMgr_ifIsPriNetwork(int nai);
bool IsdnMgr_ifIsPriPassive(int nai);
bool IsdnMgr_isLinkUp(int nai);
bool IsdnMgr_isRemoteFree(int nai);
void IsdnMgr_setDDRDigitCount(int nai, int count);
int IsdnMgr_getDDRDigitCount(int nai);
int IsdnMgr_getLapdTimerValue(int nai, int index);
bool IsdnMgr_isHostFree();
// The configuration of a link number (0..15); the defaults for others.
const ISDNInterfaceConfig* IsdnMgr_getConfig(int nai);
// Resets the link table and the flags (start of the stack).
void IsdnMgr_reset();

// The host's callbacks (zeroed until registered).
extern Q9RInterface IsdnHost;

// ---- buffers ----
static const int kLargeBufSize = 1025;  // length octet + 1024
static const int kSmallBufSize = 13;
uint8_t* SystemMgr_allocLargeBuf();
uint8_t* SystemMgr_allocSmallBuf();
void SystemMgr_freeBuf(uint8_t* buffer);

// ---- Q.931 layer (Q931/Q931.h) ----
class LapdClientMsg;
// LAPD's data indication, handed synchronously to the link's connection.
void Q931Mgr_clientEntry(LapdClientMsg* msg);
