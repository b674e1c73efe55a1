// The nine exported functions of the gateway plug-in, its name tables and
// its statistics.
#include <string.h>

#include "MediaController.h"
#include "MemMgr.h"
#include "TimerManager.h"
#include "ZGw.h"
#include "ZLogger.h"
#include "zLog.h"

using namespace Vocal;

// C linkage keeps the plain names, so that the host can find the functions by name; default
// visibility exports them even when the library is built with hidden symbols.
#define GW_EXPORT extern "C" __attribute__((visibility("default")))

std::atomic<int32_t> g_gwStat[STAT_COUNT];

// Stands in while the host has no handler. Its 0 is the value sendFreeEvent() takes as success.
int dummyEventHandler(int, Q9R_EVENT*) { return 0; }
// Holds a callable function at all times, since the senders call the loaded pointer without a null
// test. It is atomic because the host may change it while other threads send events.
std::atomic<ZGwEventHandler> q9rEventHandler{dummyEventHandler};

namespace {

struct Name {
  int Code;
  const char* Text;
};

// The codes have gaps, so the table is searched and not indexed. The result is never null and can
// go straight to a %s: timer 4, for example, has no entry and gives "UNKNOWN".
const char* Lookup(const Name* table, size_t n, int code) {
  for (size_t i = 0; i < n; ++i)
    if (table[i].Code == code) return table[i].Text;
  return "UNKNOWN";
}

const Name kCommands[] = {
    {1, "CM_GW_SEIZE"},
    {2, "CM_GW_SYNC_SEIZE"},
    {3, "CM_GW_SIP_REGISTER"},
    {4, "CM_GW_DIAL_DTMF"},
    {5, "CM_GW_DISCONNECT"},
    {6, "CM_GW_CONNECT"},
    {7, "CM_GW_RINGBACK"},
    {8, "CM_GW_SET_SIGNALING_PEER"},
    {9, "CM_GW_CANCEL_NEW_CALL"},
    {16, "CM_GW_LOCK_INCOMING"},
    {17, "CM_GW_UNLOCK_INCOMING"},
    {18, "CM_GW_LOCK_OUTGOING"},
    {19, "CM_GW_UNLOCK_OUTGOING"},
    {20, "CM_GW_START_SEND_FAIL"},
    {21, "CM_GW_STOP_SEND_FAIL"},
    {48, "CM_GW_ENABLE_DTMF_SUPPRESSION"},
    {49, "CM_GW_DISABLE_DTMF_SUPPRESSION"},
    {50, "CM_GW_ENABLE_AUDIO_EVENTS"},
    {51, "CM_GW_DISABLE_AUDIO_EVENTS"},
    {52, "CM_GW_ENABLE_CALL_PROGRESS"},
    {53, "CM_GW_DISABLE_CALL_PROGRESS"},
    {54, "CM_GW_FLASH"},
    {55, "CM_GW_ENABLE_PULSE_DETECTION"},
    {56, "CM_GW_DISABLE_PULSE_DETECTION"},
    {57, "CM_GW_ENABLE_ECHO_CANCELLER"},
    {58, "CM_GW_DISABLE_ECHO_CANCELLER"},
    {210, "CM_GW_STOP_AUDIO"},
    {211, "CM_GW_START_AUDIO"},
    {240, "CM_GW_HARD_RESET"},
    {241, "CM_GW_RESET_LINK"},
};

const Name kEvents[] = {
    {1, "EV_GW_CHANNEL_FREE"},      {2, "EV_GW_SEIZURE"},         {3, "EV_GW_CONNECT"},
    {4, "EV_GW_DISCONNECT"},        {5, "EV_GW_CALL_SUCCESS"},    {6, "EV_GW_CALL_FAIL"},
    {7, "EV_GW_NO_ANSWER"},         {8, "EV_GW_BILLING_PULSE"},   {9, "EV_GW_SEIZE_SUCCESS"},
    {10, "EV_GW_SEIZE_FAIL"},       {11, "EV_GW_SEIZURE_START"},  {12, "EV_GW_CALL_HELD"},
    {13, "EV_GW_SIP_REGISTER_INFO"}, {32, "EV_GW_DTMF_DETECTED"}, {33, "EV_GW_DTMF_SEND_FINISH"},
    {34, "EV_GW_AUDIO_STATUS"},     {48, "EV_GW_CHANNEL_FAIL"},   {49, "EV_GW_REFERENCE_FAIL"},
    {50, "EV_GW_INTERNAL_FAIL"},    {51, "EV_GW_HARDWARE_FAIL"},
};

const Name kTimers[] = {
    {0, "2XX_TIMER"},    {1, "ACK_TIMER"},  {2, "200_BYE_TIMER"},     {3, "200_CANCEL_TIMER"},
    {5, "REFRESH_REGISTER_TIMER"}, {6, "NOTIFY_TIMER"}, {7, "WAIT_FOR_BYE_TIMER"}, {8, "FORK_BYE_TIMER"},
};

ZLogger* GwLog() {
  // Created on first use and never deleted, so the global log pointer set by gwConfigure() stays
  // valid until the process ends.
  static ZLogger* log = new ZLogger(zlsSIP, -1, "ZGW", "gw", 0);
  return log;
}

// What a configuration and a start took, given back (the library stays
// loaded and is configured and started again in the same process): the
// call manager's threads, socket, calls and queue, the devices, the
// registrations. The call manager's result.
bool Release() {
  // The calls go first: a register call points to a record that RegisterState::clear() frees, and
  // a call's work may still use the channels that the device manager frees. The result is kept so
  // that the other two are released even when the stop fails.
  const bool stopped = ZGwCallMgr::instance()->stop();
  ZGwDeviceMgr::instance()->release();
  RegisterState::instance()->clear();
  return stopped;
}

}  // namespace

// The entry count comes from the array's size, so a new row needs no other change.
const char* getQ9rCommandName(int code) { return Lookup(kCommands, sizeof kCommands / sizeof *kCommands, code); }
const char* getQ9rEventName(int code) { return Lookup(kEvents, sizeof kEvents / sizeof *kEvents, code); }
const char* getTimerName(int timer) { return Lookup(kTimers, sizeof kTimers / sizeof *kTimers, timer); }

// Returns 0 when configured and 1 on failure. Each later step relies on the earlier ones, so a
// failure gives back the devices and call manager state that this run had set up by then.
GW_EXPORT int gwConfigure(const char* localIp, const char* proxy, DeviceChannels* devices, int devCount, int sipPort,
                          int rtpMin, int rtpMax, int ipPacketSize, int tdmPacketSize, int* payloadTypes,
                          int payloadCount) {
  SetGlobalLog(GwLog());
  setAudioPacketSizes(ipPacketSize, tdmPacketSize);
  int f = 0;
  for (int i = 0; devices && i < devCount; ++i)
    if (devices[i].voip) f += devices[i].count;
  const _PoolInfo pools[] = {{4, 300 * f}, {8, 50 * f}, {16, 50 * f}, {32, 10 * f}, {64, 10 * f},
                             {128, 600 * f}, {256, f},  {512, f},     {1024, f},    {2048, f}};
  if (!MemMgr::init(pools, 10)) {
    GWLOG_ERR("gwStart error: memory manager failed to initialise");
    return 1;
  }
  SipMsg::initParser();
  ZGwCallMgr* mgr = ZGwCallMgr::instance();
  // Nothing is released here on failure: initialise() has already freed a half-built table, and
  // when it refuses because devices exist, those belong to the earlier configuration and must
  // stay.
  if (!ZGwDeviceMgr::instance()->initialise(devCount, devices, f)) {
    GWLOG_ERR("gwConfigure() failed when initialising DeviceMgr");
    return 1;
  }
  if (!mgr->initialise(sipPort, proxy, localIp)) {
    GWLOG_ERR("gwConfigure() failed when initialising SipCallMgr");
    ZGwDeviceMgr::instance()->release();
    return 1;
  }
  // Has to follow the call manager's initialise(), because the local host is read back from the
  // manager and not taken from localIp.
  SipSystemInfo::set(mgr->getLocalHost(), sipPort);
  static const int kDefault[] = {0, 8, 3, 5};
  // A missing or empty list selects the four defaults. The array is static, so the pointer stays
  // valid after this function returns.
  if (!payloadTypes || payloadCount == 0) {
    payloadTypes = const_cast<int*>(kDefault);
    payloadCount = 4;
  }
  if (!Vocal::UA::MediaController::instance().initialise(mgr->getLocalHost(), rtpMin, rtpMax, payloadTypes,
                                                         payloadCount)) {
    GWLOG_ERR("gwConfigure() failed when initialising RtpMgr");
    // The call manager is initialised by now, so all of it is given back and not just the devices.
    Release();
    return 1;
  }
  GWLOG_INFO("gwConfigure() OK (devs=%d, proxy=%s:%d, pckt=%d-%d, rtp:%d-%d)", devCount, proxy ? proxy : "",
             sipPort, ipPacketSize, tdmPacketSize, rtpMin, rtpMax);
  return 0;
}

// Returns null on success and a constant text on failure. Both failure paths also drop the
// configuration, so gwConfigure() has to run again before another gwStart().
GW_EXPORT const char* gwStart() {
  // A new run of the timer service after the last gwStop.
  if (!TimerManager::instance()->restart()) {
    GWLOG_ERR("gwStart() failed to start TimerManager");
    Release();
    return "Timer manager failed to start";
  }
  // The run's counts start at zero; the queue depth is the queue's.
  for (int i = 0; i < STAT_COUNT; ++i)
    if (i != STAT_QUEUE_DEPTH) g_gwStat[i] = 0;
  if (!ZGwCallMgr::instance()->start()) {
    GWLOG_ERR("gwStart() failed to start SipCallMgr");
    Release();
    // The timer service was started above, so it is stopped too, after the calls that use timers
    // have gone.
    TimerManager::instance()->stop();
    return "Voip call manager failed to start";
  }
  GWLOG_INFO("gwStart() OK");
  return nullptr;
}

// Runs in the reverse order of gwStart(): calls first, timers last. A failed step is logged and
// the rest still runs, so as much as possible is given back.
GW_EXPORT void gwStop() {
  if (!Release()) GWLOG_ERR("gwStop() failed to stop SipCallMgr");
  if (!TimerManager::instance()->stop()) GWLOG_ERR("gwStop() failed to stop TimerManager");
  GWLOG_INFO("gwStop() OK");
}

// Turns a host command into a message for the call manager's queue. 0 means that the message was
// queued, not that the command succeeded; 1 means that needed parameters are missing, and 5 a null
// command or an unknown channel. Later outcomes reach the host as events.
GW_EXPORT int gwSendCommand(int device, Q9R_COMMAND* cmd) {
  if (!cmd) {
    GWLOG_ERR("cmd==NULL");
    return 5;
  }
  ApiMsg* msg = nullptr;
  switch (cmd->Cmd) {
    case CM_GW_SEIZE: {
      if (!cmd->Params) {
        GWLOG_WARN("NULL seize params, returning ...");
        return 1;
      }
      SeizeApiMsg* m = new SeizeApiMsg();
      // The record is copied because the message is handled after this function returns, when the
      // host may have reused its memory. Params must point to at least a whole record.
      memcpy(&m->mySeize, cmd->Params, sizeof m->mySeize);
      msg = m;
      break;
    }
    case CM_GW_SIP_REGISTER: {
      if (!cmd->Params) {
        GWLOG_WARN("NULL register params, returning ...");
        return 1;
      }
      RegisterApiMsg* m = new RegisterApiMsg();
      memcpy(&m->myRegister, cmd->Params, sizeof m->myRegister);
      msg = m;
      break;
    }
    case CM_GW_DIAL_DTMF: {
      if (!cmd->Params) {
        GWLOG_WARN("NULL dtmf params, returning ...");
        return 1;
      }
      SendDTMFApiMsg* m = new SendDTMFApiMsg();
      memcpy(&m->myDigit, cmd->Params, sizeof m->myDigit);
      msg = m;
      break;
    }
    case CM_GW_DISCONNECT: {
      // The channel is checked only when both numbers are given. With device -1 or Object -1 the
      // command names no channel and goes on without a check.
      if (cmd->Object >= 0 && device >= 0 && !ZGwDeviceMgr::instance()->getChannel(device, cmd->Object)) {
        GWLOG_WARN("Channel does not exist [%d, %d]", device, cmd->Object);
        return 5;
      }
      DisconnectApiMsg* m = new DisconnectApiMsg();
      // Params is optional here. When present it must hold two 32-bit integers; otherwise the
      // message keeps the values it was constructed with.
      if (cmd->Params) {
        const int32_t* values = (const int32_t*)cmd->Params;
        m->myFirst = values[0];
        m->myCause = values[1];
      }
      msg = m;
      break;
    }
    case CM_GW_SET_SIGNALING_PEER:
      // Runs at once in the caller's thread instead of going through the queue, so its result goes
      // back to the host. Params carries the number itself and is not a pointer to it.
      return ZGwCallMgr::instance()->setSignalingPeer((int)(intptr_t)cmd->Params, device, cmd->Object);
    case CM_GW_SEND_INFO_DATA: {
      if (!cmd->Params) {
        GWLOG_WARN("NULL data info params, returning ...");
        return 1;
      }
      SendInfoDataApiMsg* m = new SendInfoDataApiMsg();
      m->myData = (const char*)cmd->Params;
      msg = m;
      break;
    }
    default:
      // Commands without parameters of their own travel as a plain message. An unknown code is
      // queued as well, and the host still gets 0.
      msg = new ApiMsg();
      break;
  }
  msg->myCommand = cmd->Cmd;
  msg->myDevice = device;
  msg->myChannel = cmd->Object;
  // The queue takes over the message, so it must be filled completely before this call and not
  // touched afterwards.
  ZGwCallMgr::insertMsg(msg);
  return 0;
}

GW_EXPORT intptr_t gwRegisterEventHandler(ZGwEventHandler handler) {
  // Null removes the host's handler by putting the dummy back, which keeps the pointer callable.
  // The return value is the address of the handler now in force, so after a null argument it is
  // the dummy's.
  if (!handler) handler = dummyEventHandler;
  q9rEventHandler = handler;
  return (intptr_t)handler;
}

GW_EXPORT void gwListener(int device, int channel, char* data, int length) {
  static ZGwDeviceMgr* const mgr = ZGwDeviceMgr::instance();
  // Each frame is passed on with codec number 8, whatever list was given to gwConfigure(). A frame
  // for an unknown device or channel is logged by the lookup and dropped.
  mgr->handleAudio(device, channel, data, length, 8);
}

GW_EXPORT void gwDumpStat() {
  static const struct {
    // The position in g_gwStat, or -1 for a heading without a value. A line with an index needs
    // exactly one %d in its format. Indexes 11 and 12 appear twice, once among the message counts
    // and once as the connected calls of a direction.
    int Index;
    const char* Format;
  } kLines[] = {
      {0, "tx INVITE:       %d"},  {10, "rx 180:          %d"}, {11, "rx 200 INV:      %d"},
      {14, "rx 400:          %d"}, {17, "out timeout:     %d"}, {4, "tx CANCEL:       %d"},
      {5, "rx 200 CANCEL:   %d"},  {3, "tx ACK:          %d"},  {9, "rx INVITE:       %d"},
      {1, "tx 180:          %d"},  {2, "tx 200:          %d"},  {6, "tx 400:          %d"},
      {13, "rx CANCEL:       %d"}, {27, "rx CANCEL/tx 481:%d"}, {18, "in timeout:      %d"},
      {12, "rx ACK:          %d"}, {7, "tx BYE:          %d"},  {8, "rx 200 BYE:      %d"},
      {15, "rx BYE:          %d"}, {26, "rx BYE/tx 481:   %d"}, {19, "disc timeout:    %d"},
      {20, "drop in prog:    %d"}, {21, "sip rx from net  %d"}, {22, "sip rx from self %d"},
      {23, "sip rx by app    %d"}, {24, "sip tx OK        %d"}, {25, "sip tx NOK       %d"},
      {36, "TEMP0:           %d"}, {37, "TEMP1:           %d"}, {38, "TEMP2:           %d"},
      {39, "TEMP3:           %d"}, {40, "TEMP4:           %d"}, {41, "TEMP5:           %d"},
      {42, "TEMP6:           %d"}, {43, "TEMP7:           %d"}, {44, "Transfers Call Expired: %d"},
      {-1, "******* INCOMING CALLS *******"}, {12, "  connected:          %d"},
      {28, "  app sent CM_DISC:   %d"}, {29, "  no resource:        %d"}, {30, "  cancelled by peer:  %d"},
      {31, "  protocol time out:  %d"}, {-1, "******* OUTGOING CALLS ********"},
      {11, "  connected:          %d"}, {32, "  remote refused:     %d"}, {33, "  cancelled by app:   %d"},
      {34, "  protocol time out:  %d"}, {35, "  error:              %d"}, {-1, "*******************************"},
  };
  for (const auto& line : kLines) {
    if (line.Index < 0)
      GWLOG_INFO("%s", line.Format);
    else
      GWLOG_INFO(line.Format, gwStatGet(line.Index));
  }
  ZGwCallMgr* mgr = ZGwCallMgr::instance();
  int calls = 0;
  mgr->getNumberOfCalls(calls);
  GWLOG_INFO("# CALLS:         %d", calls);
  // The walk keeps its position in the call manager between the two calls. The Call-ID shown is
  // that of the INVITE when the call has one, else the call's own.
  for (ZGwCall* call = mgr->getFirstCall(); call; call = mgr->getNextCall())
    GWLOG_INFO("[State:%s] [%s]", call->getCallState()->name(),
               call->getInvite() ? call->getInvite()->getSipCallId().encode().c_str()
                                 : call->getSipCallId().encode().c_str());
  MemMgr::dump();
}

GW_EXPORT void gwStartDebug() {}
GW_EXPORT void gwStopDebug() {}
