// The gateway's records and codes, its devices and channels, the call
// manager and the call object.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Data.h"
#include "MediaSession.h"
#include "SipMsg.h"
#include "ZMsg.h"
#include "q9r.h"

// ------------------------------------------------------------ records

struct DeviceChannels {
  int32_t voip;
  int32_t count;
  int32_t first;
};
static_assert(sizeof(DeviceChannels) == 12, "DeviceChannels is 12 bytes");

enum { kGwText = 61 };

struct ZVoIPSeize {
  char orig_addr[kGwText];
  char dest_addr[kGwText];
  char network_dest_addr[kGwText];
};
static_assert(sizeof(ZVoIPSeize) == 183, "ZVoIPSeize is 183 bytes");

struct ZVoIPSeizure {
  char dest_addr[kGwText];
  char orig_addr[kGwText];
  char network_orig_addr[kGwText];
};
static_assert(sizeof(ZVoIPSeizure) == 183, "ZVoIPSeizure is 183 bytes");

struct ZVoIPRegister {
  int32_t unregister;
  char user[kGwText];
  char password[kGwText];
  char proxy[kGwText];
  char spare;
};
static_assert(sizeof(ZVoIPRegister) == 188, "ZVoIPRegister is 188 bytes");

enum ZGwCommand {
  CM_GW_SEIZE = 1,
  CM_GW_SYNC_SEIZE = 2,
  CM_GW_SIP_REGISTER = 3,
  CM_GW_DIAL_DTMF = 4,
  CM_GW_DISCONNECT = 5,
  CM_GW_CONNECT = 6,
  CM_GW_RINGBACK = 7,
  CM_GW_SET_SIGNALING_PEER = 8,
  CM_GW_SEND_INFO_DATA = 22,
};

enum ZGwEvent {
  EV_GW_CHANNEL_FREE = 1,
  EV_GW_SEIZURE = 2,
  EV_GW_CONNECT = 3,
  EV_GW_DISCONNECT = 4,
  EV_GW_CALL_SUCCESS = 5,
  EV_GW_CALL_FAIL = 6,
  EV_GW_CALL_HELD = 12,
  EV_GW_SIP_REGISTER_INFO = 13,
  EV_GW_INFO_DATA = 14,
  EV_GW_DTMF_DETECTED = 32,
};

enum ZGwTimerId {
  TIMER_2XX = 0,
  TIMER_ACK = 1,
  TIMER_200_BYE = 2,
  TIMER_200_CANCEL = 3,
  REGISTER_RETRY_TIMER = 4,
  REFRESH_REGISTER_TIMER = 5,
  NOTIFY_TIMER = 6,
  WAIT_FOR_BYE_TIMER = 7,
  FORK_BYE_TIMER = 8,  // the BYE of a forked dialog, apart from the call's timer
};

// The outcome of a transfer's follow-up call, reported to the call that
// took the REFER: the body of its final NOTIFY.
enum ZGwCallTransferEvents {
  zgteAnswered = 0,
  zgteCancelled = 1,
  zgteByeBeforeProgress = 2,
  zgteProgressTimeout = 3,
  zgteByeAfterProgress = 4,
  zgteTryingTimeout = 5,
  zgteAnswerTimeout = 6,
  zgteRejected = 7,
  zgteCallDeleted = 8,
};

// What a follow-up INVITE of a transfer is built from.
struct ZGwTransferCallInviteParams {
  int transferorCallId = -1;
  Data referredBy;
  Data replaces;  // header form
  uint8_t hasReplaces = 0;
  Data origAddr;
  Data destAddr;
  Data destHost;
};

// g_gwStat positions the code increments.
enum ZGwStat {
  STAT_TX_INVITE = 0,
  STAT_TX_180 = 1,
  STAT_TX_200 = 2,
  STAT_TX_ACK = 3,
  STAT_TX_CANCEL = 4,
  STAT_RX_200_CANCEL = 5,
  STAT_TX_400 = 6,
  STAT_TX_BYE = 7,
  STAT_RX_200_BYE = 8,
  STAT_RX_INVITE = 9,
  STAT_RX_180 = 10,
  STAT_RX_200_INV = 11,
  STAT_RX_ACK = 12,
  STAT_RX_CANCEL = 13,
  STAT_RX_400 = 14,
  STAT_RX_BYE = 15,
  STAT_RX_REFER = 16,  // not in the dump
  STAT_OUT_TIMEOUT = 17,
  STAT_IN_TIMEOUT = 18,
  STAT_DISC_TIMEOUT = 19,
  STAT_RX_BYE_TX_481 = 26,
  STAT_RX_CANCEL_TX_481 = 27,
  STAT_IN_APP_DISC = 28,
  STAT_IN_NO_RESOURCE = 29,
  STAT_IN_CANCELLED = 30,
  STAT_IN_PROTOCOL_TIMEOUT = 31,
  STAT_OUT_REFUSED = 32,
  STAT_OUT_APP_CANCEL = 33,
  STAT_OUT_PROTOCOL_TIMEOUT = 34,
  STAT_TEMP5 = 41,
  STAT_SET_PEER_NO_CALL = 42,  // "TEMP6"
  STAT_QUEUE_DEPTH = 43,       // "TEMP7"
  STAT_TRANSFER_EXPIRED = 44,
  STAT_COUNT = 45,
};

typedef int (*ZGwEventHandler)(int object, Q9R_EVENT* event);

extern std::atomic<int32_t> g_gwStat[STAT_COUNT];
extern std::atomic<ZGwEventHandler> q9rEventHandler;
int dummyEventHandler(int object, Q9R_EVENT* event);
inline void gwStatAdd(int i, int n = 1) { g_gwStat[i].fetch_add(n, std::memory_order_relaxed); }
inline int gwStatGet(int i) { return g_gwStat[i].load(std::memory_order_relaxed); }

const char* getQ9rCommandName(int code);
const char* getQ9rEventName(int code);
const char* getTimerName(int timer);
// A record's text field (at most 60 characters).
Data gwText(const char* field);
// A SIP URL of user at host:port marked user=phone.
Vocal::SipUrl gwPhoneUrl(const Data& user, const Data& host, int port);
// An audio frame of 1 to 400 bytes; otherwise logged (nullText for no
// buffer) and false.
bool gwFrameValid(const char* data, int length, const char* nullText);

// ------------------------------------------------------------ messages

class ApiMsg : public ZMsg {
 public:
  ApiMsg() : ZMsg(ZMSG_API) {}
  int myCommand = 0;
  int myDevice = -1;
  int myChannel = -1;
};

class SeizeApiMsg : public ApiMsg {
 public:
  ZVoIPSeize mySeize;
};

class RegisterApiMsg : public ApiMsg {
 public:
  ZVoIPRegister myRegister;
};

class SendDTMFApiMsg : public ApiMsg {
 public:
  int myDigit = 0;
};

class DisconnectApiMsg : public ApiMsg {
 public:
  int myFirst = 0;
  int myCause = 6;
};

class SendInfoDataApiMsg : public ApiMsg {
 public:
  Data myData;
};

class TimerMsg : public ZMsg {
 public:
  // serial: the timer's own number; an expiry acts only while the call
  // still runs that timer (0 never does).
  TimerMsg(int timer, int callId, unsigned long long serial = 0)
      : ZMsg(ZMSG_TIMER), myTimer(timer), myCallId(callId), mySerial(serial) {}
  int myTimer;
  int myCallId;
  unsigned long long mySerial;
};

// A channel event sent from the call thread for a call still bound to it.
class ChannelEventMsg : public ZMsg {
 public:
  ChannelEventMsg(int callId, int device, int channel, int code, int addInfo)
      : ZMsg(ZMSG_CHANNEL_EVENT), myCallId(callId), myDevice(device), myChannel(channel), myCode(code),
        myAddInfo(addInfo) {}
  int myCallId, myDevice, myChannel, myCode, myAddInfo;
};

class ControlMsg : public ZMsg {
 public:
  ControlMsg() : ZMsg(ZMSG_CONTROL) {}
  int myValue = 0;
};

// ------------------------------------------------------------ devices

class ZGwCall;

class ZGwObject {
 public:
  virtual ~ZGwObject() {}
};

class ZGwChannel : public ZGwObject {
 public:
  ~ZGwChannel() override;
  bool initialise(int device, int channel);
  int getDevice() const { return myDeviceIdx; }
  int getChannelNumber() const { return myChannelNum; }
  int getCallId() const { return myCallIdValue.load(); }
  ZGwCall* setCallId(int callId);
  // Channel mutex held.
  void resetMediaSession();
  Data getName() const;
  void setName(const Data& name);
  void lock() { myMutex.lock(); }
  void unlock() { myMutex.unlock(); }
  bool sendDTMF(int digit);
  void handleAudio(const char* data, int length, int codec);
  void sendAudioToTdm(const char* data, int length);
  void sendFreeEvent();
  int sendEvent(int code, int addInfo, char* params);
  static int sendSeizureEvent(int callId, const Data& to, const Data& from, const Data& fromHost);

 private:
  friend class ZGwCallMgr;
  int myDeviceIdx = -1;
  int myChannelNum = -1;
  Data myName;
  std::atomic<int> myCallIdValue{-1};
  ZGwCall* myCall = nullptr;
  std::recursive_mutex myMutex;
  bool myMutexMade = false;
};

class ZGwDevice : public ZGwObject {
 public:
  ~ZGwDevice() override;
  bool initialise(int index, const DeviceChannels& record);
  ZGwChannel* getChannel(int channel);
  bool isVoIP() const { return myVoIP; }

 private:
  bool myVoIP = false;
  int myFirst = -1;
  int myCount = -1;
  int myIndex = -1;
  ZGwChannel* myChannels = nullptr;
};

class ZGwDeviceMgr : public ZGwObject {
 public:
  static ZGwDeviceMgr* instance();
  bool initialise(int deviceCount, const DeviceChannels* records, int totalChannels);
  // The devices and channels go (at the stop, or after a failed start).
  void release();
  ZGwChannel* getChannel(int device, int channel);
  void handleAudio(int device, int channel, const char* data, int length, int codec);

 private:
  ZGwDevice* myDevices = nullptr;
  int myCount = 0;
  int myTotal = 0;
};

// ------------------------------------------------------------ calls

class ZGwCallState {
 public:
  virtual ~ZGwCallState() {}
  virtual const char* name() const = 0;
  virtual void process(ZMsg* msg, ZGwCall* call, ZGwChannel* channel);
};

// The states are stateless singletons run on the call thread; the channel
// is NULL for a call without one.
class CallIdleState : public ZGwCallState {
 public:
  static CallIdleState* instance();
  const char* name() const override { return "Idle"; }
  void processSipInvite(Vocal::SipCommand* invite);
  // transfer: the follow-up call of a transfer or redirect, else NULL.
  void processSeizureCommand(ApiMsg* msg, ZGwChannel* channel, const ZGwTransferCallInviteParams* transfer,
                             int inviteCount);
};

class CallPresentState : public ZGwCallState {
 public:
  static CallPresentState* instance();
  const char* name() const override { return "Present"; }
  void process(ZMsg* msg, ZGwCall* call, ZGwChannel* channel) override;
  void processSipCancel(Vocal::SipCommand* cancel, ZGwCall* call, ZGwChannel* channel);
};

// Our 200 was sent; waiting for the ACK.
class ConnectRequestState : public ZGwCallState {
 public:
  static ConnectRequestState* instance();
  const char* name() const override { return "ConnectRequest"; }
  void process(ZMsg* msg, ZGwCall* call, ZGwChannel* channel) override;
};

// The connected call: the audio path and DTMF run only here.
class CallActiveState : public ZGwCallState {
 public:
  static CallActiveState* instance();
  const char* name() const override { return "Active"; }
  void process(ZMsg* msg, ZGwCall* call, ZGwChannel* channel) override;
  // A re-INVITE: hold, resumption or new media (ZGwCallHold.cpp).
  void processSipInvite(Vocal::SipCommand* invite, ZGwCall* call, ZGwChannel* channel);
  void processSipRefer(Vocal::SipCommand* refer, ZGwCall* call, ZGwChannel* channel);
};

// A REFER was accepted: waiting for the first NOTIFY's 2xx, then for the
// follow-up call's outcome.
class CallTransferNotifyState : public ZGwCallState {
 public:
  static CallTransferNotifyState* instance();
  const char* name() const override { return "TransferNotify"; }
  void process(ZMsg* msg, ZGwCall* call, ZGwChannel* channel) override;
  bool Initialize() { return true; }
};

// The transfer's final NOTIFY was answered (or the peer hung up first):
// the dialog kept until the peer's BYE or the timer.
class CallTransferNotifyZombieState : public ZGwCallState {
 public:
  static CallTransferNotifyZombieState* instance();
  const char* name() const override { return "TransferCompletionWait"; }
  void process(ZMsg* msg, ZGwCall* call, ZGwChannel* channel) override;
  bool Initialize() { return true; }
};

// A BYE, CANCEL or final error response was sent: retransmitted until the
// peer completes the exchange, then the call is deleted.
class DisconnectingState : public ZGwCallState {
 public:
  static DisconnectingState* instance();
  const char* name() const override { return "Disconnecting"; }
  void process(ZMsg* msg, ZGwCall* call, ZGwChannel* channel) override;
};

// An INVITE was sent: retransmitted until the first response.
class Waiting1XXState : public ZGwCallState {
 public:
  static Waiting1XXState* instance();
  const char* name() const override { return "Waiting1XX"; }
  void process(ZMsg* msg, ZGwCall* call, ZGwChannel* channel) override;
};

// A provisional response came: waiting for the final one.
class Waiting2XXState : public ZGwCallState {
 public:
  static Waiting2XXState* instance();
  const char* name() const override { return "Waiting2XX"; }
  void process(ZMsg* msg, ZGwCall* call, ZGwChannel* channel) override;
};

class ZGwRegisterCall;

struct ZRegisterListItem {
  ZVoIPRegister* record;  // owned
  ZGwRegisterCall* call;  // the call manager's; NULL without proxy or once released
};

// The registrations and the gateway's credential store.
class RegisterState : public ZGwCallState {
 public:
  static RegisterState* instance();
  ~RegisterState() override;
  const char* name() const override { return "Idle"; }  // the idle state's text
  void process(ZMsg* msg, ZGwCall* call, ZGwChannel* channel) override;
  void processRegisterCommand(RegisterApiMsg* msg);
  // The entry of user at domain, else the last one of user without proxy;
  // NULL when none. Read on the call thread.
  ZVoIPRegister* GetUserPass(const Data& user, const Data& domain);
  // NULL when the user and proxy are there already.
  ZRegisterListItem* RegisterUser(ZVoIPRegister* record, ZGwRegisterCall* call);
  // 0 removed, 1 not found, 2 turned into an unregistration.
  int UnregisterUser(ZVoIPRegister* record, bool deleteCall);
  int sendEvent(int code, int status, const ZVoIPRegister* record);
  bool Initialize() { return true; }
  bool Holds(const ZVoIPRegister* record);
  // A registration call going: no entry keeps it.
  void forgetCall(const ZGwRegisterCall* call);
  // Every entry and credential goes (at the stop).
  void clear();

 private:
  RegisterState() {}
  void processSipResponse(Vocal::StatusMsg* response, ZGwCall* call);
  void processTimerExpired(TimerMsg* timer, ZGwCall* call);
  std::vector<ZRegisterListItem*> myRegistrations;
  std::recursive_mutex myListMutex;
};

// The calls' timers: the process's timer service, or a test's clock.
class ZGwTimers {
 public:
  typedef void (*Callback)(void* context);
  virtual ~ZGwTimers() {}
  // The identifier (never 0 for a started timer).
  virtual unsigned long long start(unsigned ms, void* context, Callback callback) = 0;
  // The pending context, the caller's again; NULL when fired or unknown.
  virtual void* stop(unsigned long long id) = 0;
  static ZGwTimers* instance();
  // NULL: the timer service again.
  static void use(ZGwTimers* timers);
};

// A request the call sent, for matching its responses (RFC 3261 17.1.3):
// the top Via branch, the CSeq number and method.
struct ZGwClientTransaction {
  Data branch;
  unsigned number = 0;
  Data method;
  Vocal::SipUrl requestUri;
  bool completed = false;  // a final response came
  bool fork = false;       // the BYE that ends a forked dialog
};

// The BYE that ends a forked dialog (another 2xx of our INVITE), sent
// again on a timer of its own as any BYE until its final response.
struct ZGwForkBye {
  std::unique_ptr<Vocal::SipCommand> bye;
  unsigned long long timerId = 0;
  unsigned long long serial = 0;
  int interval = 500;  // ms
  int elapsed = 0;     // ms since it was first sent at which its timer fires
};

class ZGwCall : public Vocal::UA::MediaSessionOwner {
 public:
  explicit ZGwCall(const Vocal::SipCallId& id);
  ~ZGwCall() override;
  bool initialise() { return true; }
  ZGwCallState* getCallState() const { return myState.load(std::memory_order_acquire); }
  void setCallState(ZGwCallState* s) { myState.store(s, std::memory_order_release); }
  Vocal::SipCommand* getInvite() const { return myInvite; }
  void setInvite(Vocal::SipCommand* invite);
  Vocal::StatusMsg* get200() const { return my200; }
  void set200(Vocal::StatusMsg* ok);
  // The SDPs: owned ones are deleted when replaced and with the call.
  void setLocalSdp(Vocal::SipSdp* sdp, bool owned);
  // release: the caller takes an owned SDP (into a message body, say).
  Vocal::SipSdp* getLocalSdp(bool release = false);
  void setRemoteSdp(Vocal::SipSdp* sdp, bool owned);
  Vocal::SipSdp* getRemoteSdp() const { return myRemoteSdp; }
  void setInbound() { myInbound = true; }
  void setOutbound() { myInbound = false; }
  bool isInbound() const { return myInbound; }
  void setReceived100(bool on) { myReceived100 = on; }
  bool received100() const { return myReceived100; }
  void setSent180(bool on) { mySent180 = on; }
  bool sent180() const { return mySent180; }
  void setDestinationIp(const Data& host) { myDestinationIp = host; }
  Data getDestinationIp() const { return myDestinationIp; }
  void setDestinationPort(int port) { myDestinationPort = port; }
  // Below 1: the call manager's SIP port.
  int getDestinationPort() const;
  void freeMediaSession();
  void freeMediaSessionOnly();
  // One TDM frame of the channel, on the audio thread under its lock.
  virtual void handleAudio(const char* data, int length, int codec, ZGwChannel* channel);
  // A received RFC 2833 event: EV_GW_DTMF_DETECTED, queued to the call thread.
  void recvDTMF(int event) override;
  virtual bool sendDTMF(int digit);
  // One timer per call: a start stops the running one.
  void startTimer(ZGwTimerId timer);
  void restartTimer(ZGwTimerId timer);
  void stopTimer();
  // An expiry of a timer the call still runs: taken (the timer is over);
  // false for a stale one (stopped or replaced since it fired). Call thread.
  virtual bool takeTimer(const TimerMsg& timer);

  // The dialog (RFC 3261 12): our tag and the peer's; the peer's unknown
  // until the 2xx of our INVITE (an early dialog).
  void setDialog(const Data& localTag, const Data* remoteTag);
  void setRemoteTag(const Data& tag);
  bool hasRemoteTag() const { return myRemoteTagKnown; }
  const Data& getLocalTag() const { return myLocalTag; }
  const Data& getRemoteTag() const { return myRemoteTag; }
  // A request of the peer in this call's dialog (RFC 3261 12.2.2), a
  // retransmission of the INVITE that opened it, or a CANCEL of that
  // INVITE (RFC 3261 9.2).
  bool matchesDialog(const Vocal::SipCommand& request) const;
  // The incoming INVITE's transaction, for its retransmissions and CANCEL.
  void setInviteTransaction(const Vocal::SipCommand& invite);
  // Our next request in the dialog: its CSeq number.
  unsigned nextLocalCSeq() { return ++myLocalCSeq; }
  void noteLocalCSeq(unsigned number) {
    if (number > myLocalCSeq) myLocalCSeq = number;
  }
  // A request sent: its client transaction (retransmissions noted once).
  void noteRequest(const Vocal::SipCommand& request, bool fork = false);
  // The BYE of a forked dialog, sent: kept and its timer started (first
  // interval 500 ms).
  void addForkBye(std::unique_ptr<Vocal::SipCommand> bye);
  // The fork BYE whose timer this expiry is, NULL for a stale one.
  ZGwForkBye* takeForkByeTimer(const TimerMsg& timer);
  // Its timer again: the interval doubled, at most 4000 ms.
  void restartForkBye(ZGwForkBye* fork);
  // The fork BYE of that top Via branch goes (its final response came, or
  // its time is over).
  void endForkBye(const Data& branch);
  // The transaction a response answers, NULL when none of this call's.
  ZGwClientTransaction* findTransaction(const Vocal::StatusMsg& response);
  // The last INVITE this call sent, NULL when none.
  const ZGwClientTransaction* lastInvite() const;
  const std::vector<ZGwClientTransaction>& transactions() const { return myTransactions; }
  virtual bool isRegister() const { return false; }
  // The follow-up call's outcome to the call that took the REFER, once.
  void TransferedEvent(ZGwCallTransferEvents event, const Data& text);
  // On the call that took the REFER: the final NOTIFY.
  void ExecuteTransferChange(ZGwCallTransferEvents event, const Data& text);
  const Vocal::SipCallId& getSipCallId() const { return mySipCallId; }
  // Tests: the id the next call takes.
  static void setNextCallId(int id);

  int myCallId;
  std::atomic<int> myDevice{-1};
  std::atomic<int> myChannel{-1};
  bool myAuthSent = false;
  bool myTransferring = false;
  bool myKeepChannel = false;
  bool myAnswerInAck = false;  // our 200 carried the offer; the answer comes in the ACK
  bool myReplacing = false;
  bool myHeld = false;  // the peer holds the call
  long long myReInviteCSeq = -1;  // CSeq of the last re-INVITE answered
  bool myCancelPending = false;  // disconnected before any provisional response
  int myInviteCount = 0;         // INVITEs placed for the channel's call (redirects)
  int myTransferorCallId = -1;
  bool myTransferNotifyPending = false;  // the final NOTIFY is still owed
  bool myTransferInviteSent = false;
  ZGwTransferCallInviteParams myTransferTarget;  // from the REFER
  ZGwTransferCallInviteParams myTransferParams;  // this call's own record (redirects)
  Vocal::SipCommand* myReferMsg = nullptr;       // owned
  int myFinalStatus = 0;  // final error status sent on the incoming INVITE
  Vocal::SipCommand* myInvite = nullptr;
  Vocal::StatusMsg* my200 = nullptr;
  Vocal::StatusMsg* myNew200 = nullptr;  // answer to the last re-INVITE
  Vocal::UA::MediaSession* myMediaSession = nullptr;
  unsigned long long myTimerId = 0;
  int myTimerInterval = 500;  // ms
  int myTimerElapsed = 0;     // ms since startTimer at which the running timer fires
  Vocal::SipCommand* myBye = nullptr;  // our BYE, sent again as it is; owned
  // The dialog's route set (RFC 3261 12.1): the Record-Route of the
  // peer's INVITE in order, or of the 2xx of ours reversed; fixed once the
  // dialog is set up (a re-INVITE does not change it).
  std::vector<Vocal::SipNameAddr> myRouteSet;
  int mySdpVersion = 0;                // the origin version of our last SDP
  // How our last answer lets the media flow: started so at its ACK.
  Vocal::UA::VSdpMode myAnswerMode = Vocal::UA::VSdpModeSendRecv;

 protected:
  // A number for a new timer, never 0 nor given twice.
  static unsigned long long newTimerSerial();

 private:
  void runTimer(ZGwTimerId timer);
  unsigned long long myTimerSerial = 0;  // the running timer's, 0 none
  Data myLocalTag;
  Data myRemoteTag;
  bool myRemoteTagKnown = false;
  Data myInviteBranch;        // the incoming INVITE's top Via branch
  unsigned myInviteCSeq = 0;  // and CSeq number
  bool myInviteKnown = false;
  unsigned myLocalCSeq = 0;
  std::vector<ZGwClientTransaction> myTransactions;  // the latest last
  std::vector<ZGwForkBye> myForkByes;
  Vocal::SipSdp* myLocalSdp = nullptr;
  bool myLocalSdpOwned = false;
  Vocal::SipSdp* myRemoteSdp = nullptr;
  bool myRemoteSdpOwned = false;
  bool myInbound = false;
  bool myReceived100 = false;
  bool mySent180 = false;
  Data myDestinationIp;
  int myDestinationPort;
  Vocal::SipCallId mySipCallId;
  // Read by the audio path (the board's thread) while the call thread moves it.
  std::atomic<ZGwCallState*> myState;
};

class ZGwRegisterCall : public ZGwCall {
 public:
  explicit ZGwRegisterCall(const Vocal::SipCallId& id) : ZGwCall(id) { setCallState(RegisterState::instance()); }
  ~ZGwRegisterCall() override;
  bool isRegister() const override { return true; }
  // The refresh, apart from the call's retry timer.
  void startRegisterTimer(unsigned ms);
  void stopRegisterTimer();
  bool takeTimer(const TimerMsg& timer) override;

  Vocal::SipCommand* myRegisterMsg = nullptr;  // owned
  ZVoIPRegister* myRegisterInfo = nullptr;     // the registration list's
  unsigned long long myRegisterTimerId = 0;

 private:
  unsigned long long myRegisterTimerSerial = 0;
};

// ------------------------------------------------------------ call manager

class ZGwCallMgr : public ZGwObject {
 public:
  static ZGwCallMgr* instance();
  bool initialise(int sipPort, const char* proxy, const char* localIp);
  bool start();
  bool stop();

  static void insertMsg(ZMsg* msg);
  // The next queued message; without wait NULL when none is queued.
  static ZMsg* getNextMsg(bool wait = true);
  static void timerCallback(void* timerMsg);

  ZGwCall* findCall(int callId);
  ZGwCall* findCall(const Vocal::SipCallId& id);
  ZGwCall* createCall(const Vocal::SipCallId& id);
  ZGwCall* createRegisterCall(const Vocal::SipCallId& id);
  bool deleteCall(const Vocal::SipCallId& id);
  ZGwCall* getFirstCall();
  ZGwCall* getNextCall();
  void getNumberOfCalls(int& n);
  void getProxyIp(Data& out) const { out = myProxy; }
  const Data& getLocalHost() const { return myLocalHost; }
  int getSipPort() const { return mySipPort; }
  int setSignalingPeer(int callId, int device, int channel);

  bool sendResponse(Vocal::StatusMsg& response);
  // transaction: the request (but an ACK) is noted as a client transaction
  // of the call of its Call-ID, whose responses it then takes.
  bool sendCommand(Vocal::SipCommand& request, const Data& host, int port, bool transaction = true);
  // Where a request of the call's dialog goes: the first hop of its route
  // set (a loose router, RFC 3261 12.2.1.1), else the call's destination.
  static void inDialogHop(const Vocal::SipCommand& request, const ZGwCall& call, Data& host, int& port);
  // A request of the call's dialog sent to its first hop.
  bool sendInDialog(Vocal::SipCommand& request, const ZGwCall& call, bool transaction = true);
  // The request again with credentials for the 401 or 407 challenge, its
  // CSeq one higher; false when not sent (or the challenge cannot be met).
  bool sendAuthCommand(ZGwCall* call, const Vocal::StatusMsg& challenge, Vocal::SipCommand& request,
                       const Data& host, int port);
  bool getHostAndPort(Vocal::SipMsg& msg, Data& host, int& port);
  int sendMsg(const Data& text, int length, const Data& host, int port);

  // One queued message as the call thread handles it (and deletes it,
  // but for a kept SIP message and a binding).
  void handleMsg(ZMsg* msg);
  void handleSipMsg(Vocal::SipMsg* msg);
  void handleApiMsg(ApiMsg* msg);
  void handleTimerMsg(TimerMsg* msg);
  void handleChannelEventMsg(ChannelEventMsg* msg);

  // Datagrams the network thread takes in: decoded, sender recorded, the
  // gateway's own Call-IDs flipped; NULL when dropped.
  Vocal::SipMsg* receive(const char* bytes, int length, const Data& senderHost, int senderPort);

 private:
  ZGwCallMgr() : myCursor(myCallsById.end()) {}
  int bindOnCallThread(int callId, int device, int channel);
  // 481 to a request of a call's Call-ID outside its dialog (call NULL:
  // of no call); an ACK only logged.
  void refuseOutsideDialog(Vocal::SipCommand* request, ZGwCall* call);
  // A response that goes on to the call: one of its requests' first
  // final or provisional ones, or a 2xx of its INVITE (of its dialog).
  bool takeResponse(Vocal::StatusMsg* response, ZGwCall* call);
  // A 2xx of our INVITE from another dialog than the call's (a fork):
  // acknowledged, then ended with a BYE (RFC 3261 13.2.2.4), which is sent
  // again until answered.
  void releaseForkedDialog(const Vocal::StatusMsg& ok, ZGwCall* call);
  void handleForkByeTimer(TimerMsg* msg, ZGwCall* call);
  void rxThread();
  void callThread();
  static void threadFailed(const char* what, const char* text);
  ZGwCall* enter(ZGwCall* call);

  int mySipPort = -1;
  Data myProxy;
  Data myLocalHost;
  std::thread myRxThread;
  std::thread myCallThread;
  std::atomic<std::thread::id> myCallThreadId{};
  std::recursive_mutex myCallMapMutex;
  std::recursive_mutex myNetworkMutex;
  std::map<Vocal::SipCallId, ZGwCall*> myCallsBySipId;
  std::map<int, ZGwCall*> myCallsById;
  std::map<int, ZGwCall*>::iterator myCursor;
  std::atomic<bool> myStarted{false};
  int myWake[2] = {-1, -1};  // wakes the network thread at stop

  static std::atomic<int> m_sockFd;
  static std::atomic<bool> m_bShuttingDown;
  static std::deque<ZMsg*> m_callThreadMsgQueue;
  static std::mutex m_callThreadMsgQueueMutex;
  static std::condition_variable m_callThreadMsgQueueCond;
};

// Shared by the call states' files (call thread).
bool gwSendBye(ZGwCall* call);  // the in-dialog BYE, counted
// The ACK of a 2xx to our INVITE, with our Contact when the channel is known.
void gwAck2xx(const Vocal::StatusMsg& ok, ZGwCall* call, ZGwChannel* channel);
// The ACK of a final failure response to our INVITE: its transaction, the
// INVITE's request URI, our Contact when the channel is known (and
// contact), to where the INVITE went.
void gwAckFailure(const Vocal::StatusMsg& response, ZGwCall* call, ZGwChannel* channel, bool contact = true);
void gwRespond(const Vocal::SipCommand& request, int status);
void gwDeleteCall(const Vocal::SipCallId& id, const char* text);  // text logged when not found
void gwLogUnhandledSip(ZMsg* msg, const char* text);
// An INVITE's Replaces: the named call's channel handed to call (true,
// call->myReplacing set), or the refusal sent and call deleted (false).
// True without a Replaces value.
bool gwReplaceCall(Vocal::SipCommand* invite, ZGwCall* call);

// Log lines of the gateway.
#define GWLOG_ERR(...) ZLOG(0, __VA_ARGS__)
#define GWLOG_WARN(...) ZLOG(1, __VA_ARGS__)
#define GWLOG_INFO(...) ZLOG(2, __VA_ARGS__)
