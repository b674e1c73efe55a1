// AT-command modem behind one GSM channel: command queue, the modem, SMS
// and call state machines, start-up, registration and supervision.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "ZPDUConverter.h"
#include "q9r.h"

// Filled by OnSMSRead or OnSMSBroadcast, completed by OnSMSBody when a body line follows, then
// handed to the owner by ReportReceived. Which fields count depends on kind: status and
// dischargeTime are set for a status report, serial, messageId and page for a broadcast.
struct SmsRecvInfo {
  int kind;  // 1 message, 2 status report, 3 broadcast
  char text[1023];
  // Starts as the count announced in the header line of a stored message. The body decoders
  // receive its address as well and can replace it with the length of the decoded text.
  int length;
  int coding;  // 0, 8, 16, 24
  char origin[1023];
  char serviceCentre[1023];
  char timeStamp[1023];
  char dischargeTime[1023];
  bool headerPresent;
  bool classPresent;
  int status, serial, messageId, page, pageCount;
  int partCount, partNumber, reference;
  void Reset();
};

// SendSMS copies the caller's record into mSend and works from that copy until the last part is
// answered or the send fails. textLength must not exceed text.size(), or the send is refused with
// 5.
struct SmsSendInfo {
  char destination[1023];
  std::vector<char> text;  // the prepared text
  int textLength;
  // Holds one part as characters plus the closing 0x1A. An empty string means that nothing is
  // waiting for the prompt, so OnPrompt empties it as soon as it has taken the text.
  char pdu[1023];
  int pduLength;  // octets
  int coding;     // 7, 8, 16
  // A partCount of 0 is a single message. Otherwise the parts from currentPart up to and including
  // partCount are built, so 1 of 3 gives parts 1, 2 and 3.
  int partCount, currentPart, reference;
  bool alert, dataHeader;
  int wapSourcePort, wapDestPort;
  char wapLink[125];
  int wapLinkLength;
  int wapExpiryDays;
  int userPort;  // -1 none
  bool confirm;
  SmsSendInfo() { Reset(); }
  void Reset();
};

// What the modem needs of its channel.
class ZGsmModemOwner {
 public:
  virtual ~ZGsmModemOwner() {}
  // A non-zero result is taken as a failure. lineEnd is false for a piece of a PDU that has more
  // pieces to come, so that the modem sees one unbroken line.
  virtual int SendATCmdThroughDSP(const char* text, bool lineEnd) = 0;
  virtual void ModemTrace(const char* line) = 0;
  virtual void MonitorWarning(const char* line) { ModemTrace(line); }
  virtual int DeviceIndex() const { return 0; }
  virtual int ChannelIndex() const { return 0; }
  // Characters of a message body to take verbatim.
  virtual void SetBodyCount(int count) = 0;
  virtual void OnFail(int code) = 0;
  virtual void OnRelease() = 0;
  virtual void OnActiveChannel() = 0;
  virtual void ResetModem() = 0;
  virtual void OnSeizureStart() = 0;
  virtual void OnNewCallEvent(int index) = 0;
  virtual void OnConnect(int index) = 0;
  virtual void OnCallSuccess(int index) = 0;
  // The index is not always a slot of the call table: it is -1 when a dial attempt ended without
  // any call being listed, and 0 when the dial command itself was refused.
  virtual void OnCallFail(int index) = 0;
  virtual void OnDisconnect(int index) = 0;
  virtual void OnCallHoldStart(int index) = 0;
  virtual void OnCallHoldStop(int index) = 0;
  virtual void OnCallMptyStart(int index) = 0;
  virtual void OnCallMptyStop(int index) = 0;
  virtual void OnCmdStatus(int code) = 0;
  virtual void OnNewSMS(int count) = 0;
  virtual void OnSMSInfo(const SmsRecvInfo& info) = 0;
  virtual void OnSMSData(const SmsRecvInfo& info) = 0;
  virtual void OnSMSSendResult(int code) = 0;
  // A concatenation reference for a message about to go out; -1 keeps the
  // send record's.
  virtual int TakeSmsReference() { return -1; }
};

#pragma pack(push, 1)
// Packed to 1 + 1 + 20 + 1 = 23 bytes. The size of ZGsmStatus depends on it, so a new field here
// moves everything behind Calls.
struct ZGsmCallStatus {
  uint8_t State;
  uint8_t Mode;
  char Number[20];
  uint8_t Flags;
};
// Byte-packed, so the layout has no padding: 35 bytes up to Operator, 6 * 23 = 138 for Calls, then
// 4 + 1 + 16 + 1, which makes 195. Reordering or widening a field changes the layout for whoever
// reads it as bytes.
struct ZGsmStatus {
  uint8_t SignalStrength;  // percent, 255 unknown
  uint8_t ErrorRate;
  uint8_t Valid;
  char Operator[32];
  ZGsmCallStatus Calls[6];
  int32_t UnreadSMS;
  uint8_t HoldEnabled;
  char Serial[16];
  uint8_t SimSelection;
};
#pragma pack(pop)

enum ModemState {
  msReady, msNotReady, msSearchModem, msInitModem, msPreInitCard, msInitCard, msInitPIN,
  msInitServices, msInitCallForward, msInitChannel, msModemError, msSIMCardError,
  msNetworkError, msRegistryError
};
// Each running command has a state for waiting and one for data in progress: srCounting moves to
// srReceivingCount, srListing to srReceivingList, srReading to srReceivingReading. Header lines
// are interpreted by the waiting state, so the same line is ignored in another one.
enum ModemSmsReadState {
  srIdle, srListing, srCounting, srReading, srReceivingList, srReceivingCount,
  srReceivingReading, srBroadcast
};
// swSending goes with the queued +CMGS command and swWriting starts at the modem's prompt. An
// error in either one is reported as the result of the send.
enum ModemSmsWriteState { swIdle, swWriting, swSending };
enum ModemEvents {
  meOK, meNoCarrier, meNoAnswer, meBusy, meRing, meCRing, meClip, meCcwa, meClcc, meMcst,
  meCreg, meCops, meCmgs, mePrompt, meCmti, meCdsi, meCbm, meCmgr, meCmgl, meMmgl, meCpin,
  meCsq, meGmi, meCgmm, meCgmr, meCgsn, meCmee, meCmeError, meCeer, meCmsError, meError,
  meAT, meAt, meUnknown
};

class ZGsmModem {
 public:
  typedef bool (ZGsmModem::*Handler)(int event);

  explicit ZGsmModem(ZGsmModemOwner* owner);
  ~ZGsmModem();

  void Initialize();
  int StartUp();
  void Shutdown();

  // Callers take 0 as accepted and pass any other value on as their own result. The three states
  // travel with the command in its Slot; 0 is the idle value of the read and write states.
  int SendCommand(const char* text, int timeout = 30000, Handler handler = nullptr,
                  int state = 0, int readState = 0, int writeState = 0);
  void ReceiveMessage(const char* line);
  void TickTimer();
  void GetGsmStatus(ZGsmStatus* out);
  int GetRelativeSignalStrength();

  // Commands of the channel.
  int SendDtmf(char digit);
  int ChangeSimCard(int n);
  int MakeCall(const char* number, bool restricted);
  int Connect();
  int Disconnect(int index);
  int HoldSwitch();
  int MptyConf();
  int MptySplit(int index);
  int CheckUnreadSMS();
  int ListUnreadSMS();
  int SendSMS(SmsSendInfo& info);

  // Settings of the GSM configuration.
  void SetPIN(const char* pin);
  void SetSignalCheckInterval(int ms) { mSignalInterval = ms; }
  void SetHoldEnabled(bool on) { mHoldEnabled = on; }
  void SetCallForwardReset(bool on) { mCallForwardReset = on; }
  void SetDecodeReceivedSMS(bool on) { mDecodeSMS = on; }
  void SetToneDuration(int v) { mToneDuration = v; }

  // State, for the channel and for tests (under the modem's mutex).
  int State();
  int SmsReadState();
  int SmsWriteState();
  int CallState();
  int FailCode();
  int ErrorRate();
  int UnreadCount();
  int RawStrength();

  static const char* ModemStateName(int v);
  static const char* SmsReadStateName(int v);
  static const char* SmsWriteStateName(int v);
  static void CallStateName(int v, char* out, int size);
  static int ParseEvent(const char* line);
  static const char* CMEEString(int code);
  static const char* CEERString(int code);
  static const char* CMSString(int code);

  static const int kQueueSize = 64;
  static const int kMaxDisconnects = 6;

 private:
  class Lock;
  struct TimerCtx;
  struct Slot {
    char text[1023];
    int state, readState, writeState;
    Handler handler;
    int timeout;
  };
  // One entry of the call table, at the modem's call index minus 1. State uses the +CLCC numbers 0
  // to 5, with 6 for released, so a free slot is one whose state is 6. releasedState keeps the
  // state before the release, which later decides between a failed call and a disconnection.
  struct Call {
    int state, mode;
    char number[20];
    // Bit 1 is multiparty, bit 2 a number of type 145 (international), bit 4 an incoming call.
    int flags, releasedState;
    // Set on every slot before a call list is requested and cleared by each listed call. A slot
    // still marked afterwards was not in the list.
    bool mark;
  };
  enum TimerKind {
    tkPreInit, tkCPIN, tkCardChange, tkRegistry, tkWorkaround, tkSmsPiece
  };

  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void SetState(int s);
  void SetReadState(int s);
  void SetWriteState(int s);
  void SetCallState(int s);
  void Parse(const char* line);
  void Split();
  const char* GetParam(int i);
  const char* GetSafeParam(int i);
  int ParamCount();
  int NumParam(int i, int dflt);
  void SendNext();
  void EmptyQueue();
  void DirectSend(const char* text);

  void AdjustFailCode(int event);
  bool CheckSIMFailure(int code);
  bool DoCallControl(int event);
  void OnMobileError();
  void OnSIMCard();
  void OnRegistry();
  void RegistryFailure();
  void OnSigStrength();
  void OnOperatorSel();
  void OnErrorConfig();
  void RegisterCallWaiting();
  void EnterReady();

  bool GenericHandler(int event);
  bool InitHandler(int event);
  bool ReInitSIMCardHandler(int event);
  bool UnsolicitedRegistryFailHandler(int event);
  bool CommandCodeHandler(int event);
  bool MakeCallHandler(int event);
  bool CallListWorkaroundHandler(int event);
  bool SMSErasingHandler(int event);
  bool SMSCountingHandler(int event);
  bool ListUnreadSMSHandler(int event);
  bool SendSMSHandler(int event);

  // Calls.
  void OnNoCarrierBusyNoAnswer(int failCode);
  void CheckOutgoingDisconnect();
  void OnCallListCalls();
  void OnMdmCallStt();
  void OnCallError();
  void OnChannelRelease();
  void CheckCalls();
  bool PushDisconnect(int index);

  // SMS.
  void OnSMSArrive();
  void CountUnreadSMS();
  void OnSmsRelease(bool recount);
  void OnSMSList();
  void OnSMSCount();
  void OnSMSRead();
  void OnSMSBroadcast();
  void OnSMSBody(const char* line);
  void OnPrompt();
  void OnSMSError();
  struct BuiltPart {
    std::string pdu;
    int octets;
  };
  bool BuildParts(std::vector<BuiltPart>* parts);
  int SendBuiltPart();
  void SendMsgPart(int piece);
  void EndPieces();
  void ReportReceived();

  // Timers: started and stopped outside the mutex (see Lock).
  void ArmTimer(int kind, int ms, int arg = 0);
  void DisarmTimers(int kind);
  void RunTimerOps();
  static void TimerCallback(void* context);
  void OnTimer(int kind, int arg);

  ZGsmModemOwner* mOwner;
  // Recursive, because public methods that hold it call each other, as Connect calls SendCommand.
  // mDepth counts the nesting and is changed with the mutex held.
  std::recursive_mutex mMutex;
  int mDepth = 0;

  bool mInitialized = false;
  // mCallState is a bit set: 1 or 2 for an active call, 2 being the multiparty one, 4 or 8 for a
  // held one, 16 for an incoming one and 32 for a dial attempt of our own. 0 means that no call
  // exists, and 21 is active, held and incoming together.
  int mState = msNotReady, mReadState = srIdle, mWriteState = swIdle, mCallState = 0;
  Slot mQueue[kQueueSize];
  int mHead = 0, mTail = 0;
  Handler mHandler;
  int mTimeout = 30000;
  unsigned mSentTick = 0;
  bool mSent = false;
  bool mSentNow = false;  // a handler sent a command itself

  char mLine[1024];
  int mEvent = meUnknown;
  std::vector<const char*> mParams;
  char mSplit[1024];
  bool mSplitDone = false;

  char mManufacturer[1023], mModel[1023], mRevision[1023], mSerial[1023];
  int mStrength = 255, mErrorRate = 255;
  char mOperator[32];
  int mFailCode = 0;
  int mSimSelection = 0;
  int mPinState = 5;
  char mPin[32];
  bool mSimFailReported = false;

  int mSignalInterval = 30000;
  unsigned mSignalTick = 0, mErrorModeTick = 0, mCcwaTick = 0;
  int mCcwaRetries = 0, mNoResponse = 0;
  bool mHoldEnabled = false, mCallForwardReset = true, mDecodeSMS = true, mWorkaround = true;
  int mToneDuration = 1;
  bool mRegisteredOnce = false, mWorkaroundArmed = false, mFirstReport = true;

  Call mCalls[6];
  // Stack of slots whose release cause has been requested with AT+CEER. An entry is pushed before
  // its request and popped by OnCallError.
  int mDisconnects[kMaxDisconnects];
  int mDisconnectCount = 0;

  SmsRecvInfo mRecv;
  SmsSendInfo mSend;
  // -1 means not counted yet, which differs from 0, no unread messages.
  int mUnread = -1;
  // A message arrived while the count was unknown or the reader was busy. OnSmsRelease reports it
  // later.
  bool mNewPending = false;
  int mReadCount = 0, mCountRetries = 0;
  // PDU pieces: the mutex is held by the first and released by the last.
  std::vector<char> mPieces;
  int mPieceCount = 0, mPieceSent = 0;
  bool mPiecesHeld = false;
  bool mLastPart = false;
  std::vector<BuiltPart> mParts;  // the message's parts, built before the first went
  // Index into mParts of the part being sent. It advances together with mSend.currentPart once a
  // part is confirmed.
  size_t mPartAt = 0;

  struct TimerOp {
    TimerCtx* ctx;
    int ms;  // -1: stop
  };
  std::vector<TimerCtx*> mTimers;  // owned; reused once done
  std::vector<TimerOp> mTimerOps;
};

// Takes the modem's mutex; the outermost release runs the timer operations
// decided under it, outside the mutex.
class ZGsmModem::Lock {
 public:
  // The depth is raised after the mutex is taken and lowered before it is given back, so no other
  // thread can see it half changed.
  explicit Lock(ZGsmModem* m) : m_(m) {
    m_->mMutex.lock();
    ++m_->mDepth;
  }
  ~Lock() {
    // Decided while the mutex is still held: after the unlock another thread could already have
    // raised mDepth.
    bool outer = --m_->mDepth == 0;
    m_->mMutex.unlock();
    if (outer) m_->RunTimerOps();
  }

 private:
  ZGsmModem* m_;
};
