// Q.931 message codec: the builder of outgoing messages (one at a time, in
// a large buffer handed to LAPD) and the reader of the received message
// being dispatched (element search and decoders).
#pragma once

#include <stdint.h>

#include "IsdnCore.h"

struct Q931Call;
class LapdClientMsg;

// Message types.
enum Q931MsgType : uint8_t {
  qmAlerting = 1,
  qmCallProceeding = 2,
  qmProgress = 3,
  qmSetup = 5,
  qmConnect = 7,
  qmSetupAck = 13,
  qmConnectAck = 15,
  qmUserInformation = 32,
  qmDisconnect = 69,
  qmRestart = 70,
  qmRelease = 77,
  qmRestartAck = 78,
  qmReleaseComplete = 90,
  qmFacility = 98,
  qmNotify = 110,
  qmStatusEnquiry = 117,
  qmInformation = 123,
  qmStatus = 125,
};

// Information element identifiers.
enum Q931IeId : uint8_t {
  qiBearerCapability = 0x04,
  qiCause = 0x08,
  qiCallState = 0x14,
  qiChannelId = 0x18,
  qiFacility = 0x1C,
  qiProgressInd = 0x1E,
  qiReverseCharging = 0x4A,
  qiCallingNumber = 0x6C,
  qiCallingSubaddress = 0x6D,
  qiCalledNumber = 0x70,
  qiCalledSubaddress = 0x71,
  qiRedirectingNumber = 0x74,
  qiRestartIndicator = 0x79,
  qiHighLayerCompatibility = 0x7D,
  qiUserUser = 0x7E,
  qiSendingComplete = 0xA1,
};

// Decoder results.
enum Q931IeResult { qrAbsent = 0, qrUnusable = 1, qrDecoded = 2 };

// The longest message sent: its frame (4 header octets more) must fit the
// host's one-octet frame lengths.
static const int kQ931MaxTxLength = 247;
// Received messages: at least the header up to the message type.
static const int kQ931MinRxLength = 5;

// A received message: the octets of a LAPD information field.
class Q931RxProtMsg : public Q931Msg {
 public:
  const uint8_t* octets = nullptr;
  uint32_t length = 0;
};

// ---- building and sending ----
// Starts a message with the 16-bit call reference (flag included); false
// when no buffer can be had.
bool Q931TxMsg_init(uint8_t type, uint16_t crv);
// The call's stored reference with its flag inverted.
bool Q931TxMsg_initWithCall(uint8_t type, const Q931Call* call, uint32_t callId);
// Hands the message to the link's LAPD connection and traces it; a message
// above kQ931MaxTxLength octets is refused with an error line.
void Q931TxMsg_dataReq(int nai);

// Encoders: each appends one element to the message being built and returns 2.
int Q931TxMsg_addChannelId(const Q931ChannelId& channel);
int Q931TxMsg_addRestartChannels(const uint8_t* channels, int count);
int Q931TxMsg_addBearerCapability(uint8_t capability);
int Q931TxMsg_addCause(uint8_t cause);
int Q931TxMsg_addReverseCharging(uint8_t value);
int Q931TxMsg_addProgressInd(uint8_t description, bool network);
int Q931TxMsg_addCallState(uint8_t state);
int Q931TxMsg_addRestartIndicator(uint8_t restartClass);
int Q931TxMsg_addHighLayerCompatibility(uint8_t identification);
int Q931TxMsg_addSendingComplete();
int Q931TxMsg_addUserUser(const ZUserInformationEx& uu);
int Q931TxMsg_addFacility(uint8_t profile, const Q931FacilityData& facility);
// id: qiCallingSubaddress or qiCalledSubaddress.
int Q931TxMsg_addSubaddress(uint8_t id, const Q931CallingPartySubaddress& subaddress);
int Q931TxMsg_addCallingNumber(const Q931CallingPartyNumber& number);
int Q931TxMsg_addCalledNumber(const Q931CalledPartyNumber& number);
// Appends octets as they are (elements of a received message relayed);
// 1 and nothing appended when the message would pass kQ931MaxTxLength.
int Q931TxMsg_addOctets(const uint8_t* octets, int count);

// ---- reading ----
// Fills the header and makes msg the current received message.
void Q931RxMsg_init(Q931RxProtMsg* msg, uint8_t msgId, uint32_t callId,
                    const LapdClientMsg* indication, int nai);
// Octets 3 and 4 (flag included), plus bit 28 on a passive link.
uint32_t Q931RxMsg_getCrv();
uint8_t Q931RxMsg_getQ931MsgId();
// The element with that identifier after previous (from octet 6 when
// null), or null. The element may run past the message end: decoders check.
const uint8_t* findIe(uint8_t id, const uint8_t* previous = nullptr);

// Decoders of the current received message (Q931IeResult).
int Q931RxMsg_decBearerCapability(uint8_t* capability);
int Q931RxMsg_decReverseCharging(uint8_t* present);
int Q931RxMsg_decRedirectingNumber(uint8_t* present);
int Q931RxMsg_decChannelId(Q931ChannelId* channel);
// The channel octets of a RESTART's Channel identification (from octet 3.3).
int Q931RxMsg_decRestartChannels(const uint8_t** channels, int* count);
int Q931RxMsg_decCallState(uint8_t* state);
int Q931RxMsg_decRestartIndicator(uint8_t* restartClass);
int Q931RxMsg_decHighLayerCompatibility(uint8_t* identification);
int Q931RxMsg_decSendingComplete();
int Q931RxMsg_decUserUser(ZUserInformationEx* uu);
int Q931RxMsg_decFacility(Q931FacilityData* facility);
int Q931RxMsg_decCalledNumber(Q931CalledPartyNumber* number);
int Q931RxMsg_decCallingNumber(Q931CallingPartyNumber* number);
// id: qiCallingSubaddress or qiCalledSubaddress.
int Q931RxMsg_decSubaddress(uint8_t id, Q931CallingPartySubaddress* subaddress);
// The first element into progress, a second one into its chained element.
int Q931RxMsg_decProgressInd(Q931ProgInd* progress);
// Every Cause element, the first into cause, the others chained after it.
int Q931RxMsg_decCause(Q931Cause* cause);
