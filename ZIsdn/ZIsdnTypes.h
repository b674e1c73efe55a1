// Records and functions of the ISDN stack's interface, shared by the stack
// (libzisdn) and the host's ISDN manager. Both sides create and delete these
// objects, so they share one definition here.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- modules (source and destination of an event) ----
enum IsdnModule : uint8_t {
  imHost = 0,
  imQ931 = 1,
  imLapd = 2,
  imPhysical = 3,
  imLinkManager = 4,
  imTimer = 5,
  imNone = 255,
};

// ---- message identifiers that cross the interface ----
enum IsdnMsgId : uint8_t {
  // indications (stack to host)
  Q931_SETUP_IND = 129,
  Q931_CALL_PROC_IND = 130,
  Q931_MORE_INFO_IND = 131,
  Q931_ALERTING_IND = 132,
  Q931_CONNECTED_IND = 133,
  Q931_RELEASE_IND = 134,
  Q931_DISC_IND = 135,
  Q931_PROGRESS_IND = 136,
  SSCT_RES = 137,
  Q931_USER_INFO_IND = 138,
  CALL_TRANSFER_RES = 139,
  // requests (host to stack)
  Q931_SETUP_REQ = 145,
  Q931_INFO_REQ = 146,
  Q931_CALL_PROC_REQ = 147,
  Q931_ALERTING_REQ = 148,
  Q931_SETUP_RESP = 149,
  Q931_DISC_REQ = 150,
  Q931_RELEASE_REQ = 151,
  Q931_STATUS_ENQ_REQ = 152,
  SINGLE_STEP_TRANSFER_REQ = 153,
  Q931_USER_INFO_REQ = 154,
  Q931_PROGRESS_REQ = 155,
  CALL_TRANSFER_REQ = 156,
  // management events (stack to host)
  ISDN_MGMT_LINK_UP = 160,
  ISDN_MGMT_QUEUE_HIGH = 163,
  ISDN_MGMT_QUEUE_LOW = 164,
  ISDN_MGMT_LINK_DOWN = 186,
};

// Header of every record that crosses the interface and of every event
// inside the stack.
class IsdnEvent {
 public:
  IsdnEvent() : nai(-1), msgId(255), source(255), destination(255) {}
  IsdnEvent(int32_t n, uint8_t id, uint8_t src, uint8_t dst)
      : nai(n), msgId(id), source(src), destination(dst) {}
  virtual ~IsdnEvent() {}

  int32_t nai;
  uint8_t msgId;
  uint8_t source;
  uint8_t destination;
};

class Q931Msg : public IsdnEvent {
 public:
  Q931Msg() : callId(0) {}
  uint32_t callId;
};

class Q931ServerMsg : public Q931Msg {};
class Q931ClientMsg : public Q931Msg {};

// ---- information element records ----

// Q.850 cause; deleting one deletes the chain after it.
struct Q931Cause {
  Q931Cause() : cause(0), next(nullptr) {}
  ~Q931Cause() { delete next; }
  Q931Cause(const Q931Cause&) = delete;
  Q931Cause& operator=(const Q931Cause&) = delete;
  uint8_t cause;
  Q931Cause* next;
};

// Progress description; chained as Q931Cause.
struct Q931ProgInd {
  Q931ProgInd() : description(0), next(nullptr) {}
  ~Q931ProgInd() { delete next; }
  Q931ProgInd(const Q931ProgInd&) = delete;
  Q931ProgInd& operator=(const Q931ProgInd&) = delete;
  uint8_t description;
  Q931ProgInd* next;
};

struct Q931ChannelId {
  uint8_t channel;    // E1 time slot; 0 any channel
  uint8_t exclusive;  // 1 only that channel is acceptable
};

class Q931CallingPartyNumber {
 public:
  Q931CallingPartyNumber() : digits{}, typePlan(0), presentation(255), screening(255) {}
  virtual ~Q931CallingPartyNumber() {}
  char digits[22];
  uint8_t typePlan;      // type of number in bits 6..4, plan in bits 3..0
  uint8_t presentation;  // 0..3, 255 absent
  uint8_t screening;     // 0..3, 255 absent
};

// Used for the calling and for the called subaddress.
class Q931CallingPartySubaddress {
 public:
  Q931CallingPartySubaddress() : type(0), oddEven(0), length(0), data{} {}
  virtual ~Q931CallingPartySubaddress() {}
  uint8_t type;
  uint8_t oddEven;
  uint8_t length;  // 0..20
  uint8_t data[21];
};

struct Q931CalledPartyNumber {
  char digits[22];
  uint8_t typePlan;
};
static_assert(sizeof(Q931CalledPartyNumber) == 23, "Q931CalledPartyNumber layout");

struct ZUserInformationEx {
  int32_t protocol;  // low octet: user-user protocol discriminator
  int32_t length;    // 0..254
  uint8_t data[256];
};
static_assert(sizeof(ZUserInformationEx) == 264, "ZUserInformationEx layout");

// Contents of a Facility element after its protocol profile octet.
struct Q931FacilityData {
  uint8_t length;  // 0..254
  uint8_t data[260];
};
static_assert(sizeof(Q931FacilityData) == 261, "Q931FacilityData layout");

// ---- requests (host to stack); destructors delete what they point to ----

class Q931SetupReq : public Q931ServerMsg {
 public:
  ~Q931SetupReq() override {
    delete callingNumber;
    delete callingSubaddress;
    delete calledNumber;
    delete calledSubaddress;
    delete bearerCapability;
    delete highLayerCompatibility;
    delete facility;
    delete userInformation;
  }
  Q931CallingPartyNumber* callingNumber = nullptr;
  Q931CallingPartySubaddress* callingSubaddress = nullptr;
  Q931CalledPartyNumber* calledNumber = nullptr;
  Q931CallingPartySubaddress* calledSubaddress = nullptr;
  uint8_t* bearerCapability = nullptr;        // one byte
  uint8_t* highLayerCompatibility = nullptr;  // one byte
  Q931FacilityData* facility = nullptr;
  ZUserInformationEx* userInformation = nullptr;
};

class Q931InfoReq : public Q931ServerMsg {
 public:
  ~Q931InfoReq() override { delete calledNumber; }
  Q931CalledPartyNumber* calledNumber = nullptr;
};

class Q931CallProcReq : public Q931ServerMsg {
 public:
  ~Q931CallProcReq() override { delete channel; }
  Q931ChannelId* channel = nullptr;  // always null
};

class Q931AlertingReq : public Q931ServerMsg {
 public:
  ~Q931AlertingReq() override { delete progress; }
  Q931ProgInd* progress = nullptr;
};

class Q931SetupResp : public Q931ServerMsg {};

class Q931DiscReq : public Q931ServerMsg {
 public:
  ~Q931DiscReq() override { delete cause; }
  Q931Cause* cause = nullptr;
};

class Q931RelReq : public Q931ServerMsg {
 public:
  ~Q931RelReq() override { delete cause; }
  Q931Cause* cause = nullptr;
};

class Q931StatusEnqReq : public Q931ServerMsg {};

class SingleStepTransferReq : public Q931ServerMsg {
 public:
  ~SingleStepTransferReq() override { delete transferredTo; }
  Q931CalledPartyNumber* transferredTo = nullptr;
  uint8_t awaitConnect = 0;
};

class Q931UserInformationReq : public Q931ServerMsg {
 public:
  ~Q931UserInformationReq() override { delete userInformation; }
  ZUserInformationEx* userInformation = nullptr;
};

class Q931ProgressIndicationReq : public Q931ServerMsg {
 public:
  ~Q931ProgressIndicationReq() override { delete progress; }
  Q931ProgInd* progress = nullptr;
};

class CallTransferReq : public Q931ServerMsg {
 public:
  uint32_t primaryCallId = 0;
  uint32_t secondaryCallId = 0;
  uint8_t rerouting = 0;
  uint8_t join = 0;
};

// ---- indications (stack to host); valid only during ClientEntry, their
// destructors free nothing ----

class Q931SetupInd : public Q931ClientMsg {
 public:
  Q931ChannelId* channel = nullptr;
  Q931ProgInd* progress = nullptr;
  Q931CallingPartyNumber* callingNumber = nullptr;
  Q931CallingPartySubaddress* callingSubaddress = nullptr;
  Q931CalledPartyNumber* calledNumber = nullptr;
  Q931CallingPartySubaddress* calledSubaddress = nullptr;
  uint8_t* reverseCharging = nullptr;
  uint8_t* bearerCapability = nullptr;
  uint8_t* highLayerCompatibility = nullptr;
  uint8_t* redirectingNumber = nullptr;
  ZUserInformationEx* userInformation = nullptr;
  uint8_t originLink = 0;
};

// CALL_PROC_IND, MORE_INFO_IND, ALERTING_IND and CONNECTED_IND.
class Q931ChannelProgressInd : public Q931ClientMsg {
 public:
  Q931ChannelId* channel = nullptr;
  Q931ProgInd* progress = nullptr;
};
class Q931CallProcInd : public Q931ChannelProgressInd {};
class Q931MoreInfoInd : public Q931ChannelProgressInd {};
class Q931AlertInd : public Q931ChannelProgressInd {};
class Q931ConnectedInd : public Q931ChannelProgressInd {};

class Q931ReleaseInd : public Q931ClientMsg {
 public:
  Q931Cause* cause = nullptr;
};

class Q931DiscInd : public Q931ClientMsg {
 public:
  Q931Cause* cause = nullptr;
  Q931ProgInd* progress = nullptr;
};

class Q931ProgressInd : public Q931ClientMsg {
 public:
  void* unused = nullptr;
  Q931ProgInd* progress = nullptr;
};

class SingleStepTransferRes : public Q931ClientMsg {
 public:
  int32_t errorCause = 0;
};

class Q931UserInformationInd : public Q931ClientMsg {
 public:
  ZUserInformationEx* userInformation = nullptr;
};

class CallTransferRes : public Q931ClientMsg {
 public:
  uint8_t result = 0;  // 0 join, 1 rerouting, 2 error
  uint32_t secondaryCallId = 0;
  uint8_t errorCause = 0;
};

// ---- the host's callbacks ----
struct Q9RInterface {
  int32_t (*ClientEntry)(Q931ClientMsg* msg);
  void (*ManagementEntry)(IsdnEvent* event);
  uint8_t (*GetFreeChannel)(int32_t nai, uint32_t callId, uint8_t originLink);
  uint8_t (*GetTimeSlot)(uint32_t callId);
  int32_t (*GetCallId)(int32_t nai, uint8_t channel);
  void (*SetCallId)(int32_t nai, uint8_t channel, uint32_t callId);
  void (*LinkActivateRequest)(int32_t nai);
  // header[0]: count of header octets after it; payload null or payload[0]
  // the count of information octets after it.
  void (*PhyDataReq)(int32_t nai, uint8_t* header, uint8_t* payload);
};
static_assert(sizeof(Q9RInterface) == 8 * sizeof(void*), "Q9RInterface is eight pointers");

// Per-link configuration, all times in milliseconds.
struct ISDNInterfaceConfig {
  int32_t T304;
  int32_t T305;
  int32_t T308;
  int32_t T310;
  int32_t T313;
  int32_t T301;
  int32_t T302;
  int32_t T303;
  int32_t SSCT_T1;  // single step transfer timer
  int32_t CT_T1;    // call transfer timer 1
  int32_t CT_T3;    // call transfer timer 3
  int32_t T309;
  int32_t T200;
  int32_t T203;
  int32_t TRejectRecovery;
  uint8_t AlwaysSendChannelId;
  uint8_t AllowTransmissionInTimeoutRecovery;
  uint8_t Reserved[2];
};
static_assert(sizeof(ISDNInterfaceConfig) == 64, "ISDNInterfaceConfig is 64 bytes");
static_assert(offsetof(ISDNInterfaceConfig, T200) == 48, "ISDNInterfaceConfig layout");
static_assert(offsetof(ISDNInterfaceConfig, AlwaysSendChannelId) == 60, "ISDNInterfaceConfig layout");

// The host's trace switches; the stack takes the part before mCallControl.
struct ZIsdnMonitoringFlags {
  uint32_t mLogLevel;
  uint8_t mSysLog;
  uint8_t mSysState;
  uint8_t mQ931MsgTx;
  uint8_t mQ931MsgRx;
  uint8_t mQ931Sate;
  uint8_t mQ931Log;
  uint8_t mLapdMsgTx;
  uint8_t mLapdMsgRx;
  uint8_t mLapdState;
  uint8_t mLapdLog;
  uint8_t mCallControlIf;
  uint8_t mSpare;
  uint8_t mCallControl;
  uint8_t mDebug;
};
static_assert(offsetof(ZIsdnMonitoringFlags, mCallControl) == 16, "ZIsdnMonitoringFlags layout");
static const size_t kIsdnStackMonitoringFlagsSize = offsetof(ZIsdnMonitoringFlags, mCallControl);

// ---- the stack's exported functions ----
extern "C" {
int zIsdnInit();
int zIsdnShutDown();
uint8_t zIsdnIsLocalFree(int32_t ignored = 0);
uint8_t zIsdnIsLinkUp(int32_t nai);
uint8_t zIsdnIsRemoteFree(int32_t nai);
void zIsdnLinkDeactivateInd(int32_t nai);
void zIsdnLinkActivateInd(int32_t nai);
void zIsdnLinkDeactivateReq(int32_t nai);
void zIsdnLinkActivateReq(int32_t nai);
int zIsdnSetDDRDigitCount(int32_t nai, int32_t count);
int zIsdnLinkEnabledInd(int32_t nai, int32_t linkType);
void zIsdnHostFreeInd();
void zIsdnHostBusyInd();
void zIsdnServerEntry(IsdnEvent* request);
int32_t zIsdnCreateCall(int32_t nai);
void zIsdnMessageInit(Q931ServerMsg* record, int32_t msgId, uint32_t callId, int32_t nai);
void zIsdnPhyDataInd(int32_t nai, uint8_t* frame, int32_t length);
void zIsdnPhyDataConf(int32_t nai, int32_t ok);
int zIsdnRegisterInterfaceCallbacks(Q9RInterface* table);
void zIsdnSetMonitoringFlags(ZIsdnMonitoringFlags* flags);
int zIsdnSetConfig(int32_t nai, ISDNInterfaceConfig* config);
void zIsdnGetPublicPrefix();
void zIsdnSetPublicPrefix();
}
