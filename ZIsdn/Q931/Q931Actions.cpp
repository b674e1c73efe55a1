// Conditions and actions of the call state machine: they work on the
// current call and the current event (a received message, a host request,
// a timer or a data-link event).
#include "Q931Actions.h"

#include <string.h>

#include "IsdnMonit.h"
#include "Q931.h"
#include "Q931Msg.h"
#include "Services.h"
#include "zLog.h"

namespace {

// The helpers below take their call and event from the machine being run, so they have meaning
// only inside a condition or action.
Q931Call* Call() { return Q931Call_current(); }
IsdnEvent* Event() { return Q931Call_currentEvent(); }
uint32_t EventCallId() { return static_cast<Q931Msg*>(Event())->callId; }
int CallId() { return (int)Call()->callId.load(std::memory_order_relaxed); }
int Nai() { return Call()->nai; }
bool IsMessage() { return Event()->source == imLapd; }
bool IsRequest(uint8_t msgId) { return Event()->source == imHost && Event()->msgId == msgId; }
bool Network() { return IsdnMgr_ifIsPriNetwork(Nai()); }
bool Passive() { return IsdnMgr_ifIsPriPassive(Nai()); }
// Yields -1 for anything but a timer event, which matches no timer id. The message id is tested
// first because only a timer event has the timerId field.
int TimerId() {
  return Event()->msgId == qeTimer ? static_cast<Q931TimerMsg*>(Event())->timerId : -1;
}

// The Q931TxMsg functions take no message object, so elements go into the message started last.
// Begin, the added elements and Send must therefore stay together, with no other message started
// in between.
bool Begin(uint8_t type) { return Q931TxMsg_initWithCall(type, Call(), EventCallId()); }
void Send() { Q931TxMsg_dataReq(Nai()); }
void SendBare(uint8_t type) {
  if (Begin(type)) Send();
}
void SendWithCause(uint8_t type, const Q931Cause* cause) {
  if (!Begin(type)) return;
  if (cause) Q931TxMsg_addCause(cause->cause);
  Send();
}

// The indication carries the call id of the event, not the one read from the context, together
// with the link of the current call.
template <class T>
void InitInd(T& ind, uint8_t msgId) {
  ind.msgId = msgId;
  ind.callId = EventCallId();
  ind.nai = Nai();
}

// The bound of 21 keeps the scan inside a 22-byte text even when no terminator is found.
int DigitCount(const char* digits) { return (int)strnlen(digits, 21); }

// Appends digits to a 21-digit text.
void AppendDigits(char* text, const char* digits) {
  int have = DigitCount(text);
  int add = DigitCount(digits);
  // Digits that do not fit are cut off: with 18 stored and 5 arriving, 3 are copied and the
  // terminator lands at index 21. The target must therefore have 22 bytes.
  if (add > 21 - have) add = 21 - have;
  memcpy(text + have, digits, (size_t)add);
  text[have + add] = 0;
}

void CopyDigits(char* text, const char* digits) {
  text[0] = 0;
  AppendDigits(text, digits);
}

// The channel of the call's messages: the stored one once a channel was
// sent or received, else the host's time slot for the call.
bool ChannelForCall(Q931ChannelId* out) {
  Q931Call* c = Call();
  // The host is asked for a slot once; the answer is stored, so later messages of the call name
  // the same channel. 255 means that the host has no slot, and then the call is left unchanged.
  if (!c->channelSent) {
    uint8_t slot = Q931Host_getTimeSlot(EventCallId());
    if (slot == 255) return false;
    c->channel.channel = slot;
    c->channelSent = 1;
  }
  // The channel is marked exclusive in the call itself as well as in the copy, even if the peer
  // had sent it as a preference.
  c->channel.exclusive = 1;
  *out = c->channel;
  return true;
}

void SendWithChannel(uint8_t type) {
  if (!Begin(type)) return;
  Q931ChannelId ch;
  // Without a time slot the message still goes out, just without Channel identification.
  if (ChannelForCall(&ch)) Q931TxMsg_addChannelId(ch);
  Send();
}

// The pointer belongs to the request and is usable while that event is handled. Null, for another
// event or a request without a cause, makes SendWithCause leave the element out.
const Q931Cause* RequestCause() {
  if (IsRequest(Q931_DISC_REQ)) return static_cast<Q931DiscReq*>(Event())->cause;
  if (IsRequest(Q931_RELEASE_REQ)) return static_cast<Q931RelReq*>(Event())->cause;
  return nullptr;
}

const Q931ProgInd* RequestProgress() {
  if (IsRequest(Q931_ALERTING_REQ)) return static_cast<Q931AlertingReq*>(Event())->progress;
  if (IsRequest(Q931_PROGRESS_REQ))
    return static_cast<Q931ProgressIndicationReq*>(Event())->progress;
  return nullptr;
}

bool ReceivedCallState(uint8_t* state) {
  return IsMessage() && Q931RxMsg_decCallState(state) == qrDecoded;
}

// Covers the states from call initiated to incoming proceeding, plus overlap receiving (25). Null,
// active and the clearing states are outside.
bool EstablishmentState(uint8_t s) { return (s >= 1 && s <= 9) || s == csOverlapReceiving; }

bool CalledAddressComplete() {
  Q931Call* c = Call();
  // Three things complete the address: Sending complete seen earlier, the same element in this
  // message, or enough digits. With a configured count of 4, "1234" is complete and "123" is not.
  // This looks at the digits of the current message alone; ifSendingCompleted counts the
  // accumulated ones.
  if (c->sendingComplete) return true;
  if (!IsMessage()) return false;
  if (Q931RxMsg_decSendingComplete() == qrDecoded) return true;
  Q931CalledPartyNumber n{};
  return Q931RxMsg_decCalledNumber(&n) == qrDecoded &&
         DigitCount(n.digits) >= IsdnMgr_getDDRDigitCount(c->nai);
}

// A received channel: free, owned by this call or not exclusive.
bool ChannelIdAcceptable() {
  Q931Call* c = Call();
  Q931ChannelId ch;
  // A message without a decodable Channel identification has nothing to object to, so it passes.
  if (!IsMessage() || Q931RxMsg_decChannelId(&ch) != qrDecoded) return true;
  uint32_t id = EventCallId();
  int32_t owner = Q931Host_getCallId(c->nai, ch.channel);
  // The channel conflicts only if its owner is a different call that still has a context. An id
  // left behind by a call that is gone does not block it, and the channel is then claimed below.
  if (owner != -1 && (uint32_t)owner != id && Q931Mgr_getCall((uint32_t)owner)) {
    // An exclusive channel leaves no alternative, so the conflict is refused. Otherwise the host's
    // own slot for this call is substituted, and refusal follows only if there is none.
    if (ch.exclusive) return false;
    uint8_t slot = Q931Host_getTimeSlot(id);
    if (slot == 255) return false;
    c->channel = Q931ChannelId{slot, 1};
    c->channelSent = 1;
    // Tells actionRxSetup to report the substituted channel; decoding the message again would
    // bring back the one in conflict.
    Q931Call_conditionState()->channelReplaced = 1;
    return true;
  }
  // Claiming the channel with the host is a side effect of the check, one reason why ifChannelIdOK
  // keeps the result.
  Q931Host_setCallId(c->nai, ch.channel, id);
  return true;
}

// ---- conditions ----
bool ifT308AlreadyExpired() { return Call()->t308Expired; }
bool ifStateIeIsNull() {
  uint8_t s;
  return ReceivedCallState(&s) && s == 0;
}
bool ifStateIeIsEqualToThis() {
  uint8_t s;
  return ReceivedCallState(&s) && s == Call()->state;
}
bool ifCalledAddressIsComplete() { return CalledAddressComplete(); }
bool ifIsPriNetwork() { return Network(); }

// This condition also changes the call: it appends the digits of the message to the pending
// SETUP_IND and to numberText. Evaluating it twice for one message would add the digits twice.
bool ifSendingCompleted() {
  Q931Call* c = Call();
  if (!IsMessage()) return false;
  bool complete = Q931RxMsg_decSendingComplete() == qrDecoded;
  Q931CalledPartyNumber n{};
  if (Q931RxMsg_decCalledNumber(&n) == qrDecoded) {
    // With "12" from the SETUP and "34" from this message the stored number becomes "1234", which
    // completes a configured count of 4. The target is the call's own calledNumber, attached by
    // actionRxSetup.
    if (c->setupInd.calledNumber) AppendDigits(c->setupInd.calledNumber->digits, n.digits);
    AppendDigits(c->numberText, n.digits);
  }
  if (!c->setupInd.calledNumber) {
    IsdnLog_logNai(ilcQ931, illError, c->nai,
                   "[callId= %d, crv= %x] Missing mandatory called party number i.e. in INFO msg",
                   CallId(), c->crv);
    return false;
  }
  // The total is compared, not the digits of this message, so numbers sent one digit at a time
  // also complete.
  return complete ||
         DigitCount(c->setupInd.calledNumber->digits) >= IsdnMgr_getDDRDigitCount(c->nai);
}

bool ifT303AlreadyExpired() { return Call()->t303Expired; }
bool ifIsSsctTimer() { return TimerId() == qtSsct; }
bool ifIsPriPassive() { return Passive(); }

bool ifChannelIdOK() {
  Q931ConditionState* s = Q931Call_conditionState();
  // A negative value means not yet evaluated. The result is kept because the check can claim a
  // channel or replace the call's, and repeated tests must see the same answer.
  if (s->channelIdOk < 0) s->channelIdOk = ChannelIdAcceptable() ? 1 : 0;
  return s->channelIdOk == 1;
}

bool ifStateIeIsCompatible() {
  uint8_t s;
  // The two sides may differ as long as both are still setting up: local 3 and remote 4 are
  // compatible, local 10 and remote 4 are not.
  return ReceivedCallState(&s) && EstablishmentState(s) && EstablishmentState(Call()->state);
}
bool ifIsT309Timer() { return TimerId() == qtT309; }
bool ifIsCTTimer1() { return TimerId() == qtCtT1; }
bool ifIsCTTimer3() { return TimerId() == qtCtT3; }

// ---- parameter actions ----
void actionWpTxDisc(uint8_t cause) {
  if (!Begin(qmDisconnect)) return;
  Q931TxMsg_addCause(cause);
  Send();
}

void actionWpTxReleaseComplete(uint8_t cause) {
  if (!Begin(qmReleaseComplete)) return;
  Q931TxMsg_addCause(cause);
  Send();
}

void actionWpTxStatus(uint8_t cause) {
  if (!Begin(qmStatus)) return;
  Q931TxMsg_addCause(cause);
  // The state reported is the one held when the action runs, so a state change made before it
  // would show up in the STATUS.
  Q931TxMsg_addCallState(Call()->state);
  Send();
}

void actionWpLog(uint8_t reason) {
  Q931Call* c = Call();
  int id = CallId();
  uint8_t msgId = Event()->msgId;
  const char* state = getQ931StateName(c->state);
  switch (reason) {
    case 1:
      // Ids from 128 upward, and events that did not come from LAPD, have no Q.931 message name or
      // received call reference to print, so they take the shorter line.
      if (msgId >= 128 || !IsMessage()) {
        IsdnLog_logNai(ilcIsdn, illWarning, c->nai, "UNHANDLED EVT, msgId= 0x%X, state= %s, callId= %d",
                       msgId, state, id);
      } else {
        IsdnLog_logNai(ilcIsdn, illWarning, c->nai,
                       "UNHANDLED Q931 MSG, msgId= 0x%X(%s), state= %s, callId= %d, crv= %x", msgId,
                       getQ931MsgName(msgId), state, id, Q931RxMsg_getCrv() & 0xFFFF);
      }
      break;
    case 2: {
      uint8_t remote = 0;
      Q931Cause cause;
      // For an event that is no message there is nothing to decode; the remote state is then
      // logged as 0 and the cause keeps its default.
      if (IsMessage()) {
        Q931RxMsg_decCallState(&remote);
        Q931RxMsg_decCause(&cause);
      }
      IsdnLog_logNai(ilcIsdn, illWarning, c->nai,
                     "STATUS received, callId= %d, lstate= %d, crv= %x, rstate= %d, cause= %d", id,
                     c->state, c->crv & 0xFFFF, remote, cause.cause);
      break;
    }
    case 3:
      IsdnLog_logNai(ilcIsdn, illWarning, c->nai, "CLIENT OUT OF SYNC, callId= %d, state= %s, msgId= %d",
                     id, state, msgId);
      break;
    case 4:
      IsdnLog_logNai(ilcIsdn, illWarning, c->nai,
                     "TIMER OUT OF CONTEXT, callId= %d, state= %s, timerid= %d", id, state, TimerId());
      break;
    case 5:
      IsdnLog_logNai(ilcIsdn, illWarning, c->nai, "DESTINATION OUT OF ORDER, callId= %d. Dropping call.",
                     id);
      break;
    default:
      IsdnLog_logNai(ilcIsdn, illWarning, c->nai, "Q931 LOG, callId= %d, state= %s, msgId= %d, reason= %d",
                     id, state, msgId, reason);
  }
}

void actionWpTxReleaseInd(uint8_t cause) { Q931Mgr_txReleaseInd(EventCallId(), cause, Nai()); }

void actionWpTxRelease(uint8_t cause) {
  if (!Begin(qmRelease)) return;
  Q931TxMsg_addCause(cause);
  Send();
}

// ---- actions ----
void CopySetupReq(Q931SetupReq& to, const Q931SetupReq& from) {
  // Each element present is duplicated on the heap and an absent one stays null. The saved SETUP
  // thus does not depend on the request, whose elements are needed again if T303 expires.
  auto copy = [](auto* p) { return p ? new std::remove_pointer_t<decltype(p)>(*p) : nullptr; };
  to.callingNumber = copy(from.callingNumber);
  to.callingSubaddress = copy(from.callingSubaddress);
  to.calledNumber = copy(from.calledNumber);
  to.calledSubaddress = copy(from.calledSubaddress);
  to.bearerCapability = copy(from.bearerCapability);
  to.highLayerCompatibility = copy(from.highLayerCompatibility);
  to.facility = copy(from.facility);
  to.userInformation = copy(from.userInformation);
}

void actionRxSetupReq() {
  Q931Call* c = Call();
  // An expired T303 means that this run repeats the SETUP. It is then built from savedSetup and
  // keeps the call reference, so the peer sees the same call; the first run takes the host's
  // request and draws a new reference.
  bool again = c->t303Expired;
  const Q931SetupReq* req = &c->savedSetup;
  if (!again) {
    if (!IsRequest(Q931_SETUP_REQ)) return;
    req = static_cast<Q931SetupReq*>(Event());
    c->crv = Q931Call_getNextFreeCrv(c->nai);
  }
  if (Begin(qmSetup)) {
    Q931TxMsg_addSendingComplete();
    if (req->bearerCapability) Q931TxMsg_addBearerCapability(*req->bearerCapability);
    Q931ChannelId ch;
    // The order of the tests matters: ChannelForCall may ask the host for a slot and store it,
    // which must not happen when the channel is not going to be sent.
    if ((IsdnMgr_getConfig(c->nai)->AlwaysSendChannelId || Network()) && ChannelForCall(&ch))
      Q931TxMsg_addChannelId(ch);
    if (req->facility) Q931TxMsg_addFacility(31, *req->facility);
    if (req->callingNumber) Q931TxMsg_addCallingNumber(*req->callingNumber);
    if (req->callingSubaddress) Q931TxMsg_addSubaddress(qiCallingSubaddress, *req->callingSubaddress);
    if (req->calledNumber) {
      Q931TxMsg_addCalledNumber(*req->calledNumber);
      // CopyDigits replaces the text, so a repeated SETUP does not double the number. Digits of
      // later INFORMATION messages are appended by actionTxInfo.
      CopyDigits(c->numberText, req->calledNumber->digits);
    }
    if (req->calledSubaddress) Q931TxMsg_addSubaddress(qiCalledSubaddress, *req->calledSubaddress);
    if (req->highLayerCompatibility)
      Q931TxMsg_addHighLayerCompatibility(*req->highLayerCompatibility);
    if (req->userInformation) Q931TxMsg_addUserUser(*req->userInformation);
  }
  // On a repeat, req points at savedSetup itself, so copying would merely replace its elements
  // with duplicates of themselves.
  if (!again) CopySetupReq(c->savedSetup, *req);
  Send();
}

}  // namespace

// Works on the call passed in, not on the current one, so it can place a second call while another
// call's machine runs.
void Q931Call_TxCustomSetup(Q931Call* c, const uint8_t* bearer, const Q931ChannelId* channel,
                            const Q931CallingPartyNumber* calling, const Q931CalledPartyNumber* called,
                            const uint8_t* highLayer, const Q931FacilityData* facility) {
  c->crv = Q931Call_getNextFreeCrv(c->nai);
  // If the message cannot be started, the call keeps its state and has just gained a new
  // reference; the caller is not told.
  if (!Q931TxMsg_initWithCall(qmSetup, c, c->callId.load(std::memory_order_relaxed))) return;
  Q931TxMsg_addSendingComplete();
  if (bearer) Q931TxMsg_addBearerCapability(*bearer);
  if (channel) {
    Q931TxMsg_addChannelId(*channel);
    // Recording the channel makes ChannelForCall return it for later messages instead of asking
    // the host for a slot.
    c->channel = *channel;
    c->channelSent = 1;
  }
  if (facility) Q931TxMsg_addFacility(31, *facility);
  if (calling) Q931TxMsg_addCallingNumber(*calling);
  if (called) {
    Q931TxMsg_addCalledNumber(*called);
    CopyDigits(c->numberText, called->digits);
  }
  if (highLayer) Q931TxMsg_addHighLayerCompatibility(*highLayer);
  Q931TxMsg_dataReq(c->nai);
  // The state is set directly because this SETUP does not pass through the state table.
  c->state = csCallInitiated;
}

namespace {

void actionRxSetup() {
  Q931Call* c = Call();
  if (!IsMessage()) return;
  Q931SetupInd& ind = c->setupInd;
  // The indication is rebuilt from empty, and its pointers refer to fields of the call instead of
  // locals. It may be delivered much later by actionTxSetupInd, when the SETUP message and this
  // function's variables are gone.
  ind = Q931SetupInd();
  InitInd(ind, Q931_SETUP_IND);
  if (Q931RxMsg_decSendingComplete() == qrDecoded) c->sendingComplete = 1;
  if (Q931RxMsg_decBearerCapability(&c->bearerCapability) == qrDecoded)
    ind.bearerCapability = &c->bearerCapability;
  if (Q931RxMsg_decProgressInd(&c->progress) == qrDecoded) ind.progress = &c->progress;
  if (Q931RxMsg_decReverseCharging(&c->reverseCharging) == qrDecoded)
    ind.reverseCharging = &c->reverseCharging;
  if (Q931RxMsg_decSubaddress(qiCallingSubaddress, &c->callingSubaddress) == qrDecoded)
    ind.callingSubaddress = &c->callingSubaddress;
  if (Q931RxMsg_decSubaddress(qiCalledSubaddress, &c->calledSubaddress) == qrDecoded)
    ind.calledSubaddress = &c->calledSubaddress;
  if (Q931RxMsg_decHighLayerCompatibility(&c->highLayerCompatibility) == qrDecoded)
    ind.highLayerCompatibility = &c->highLayerCompatibility;
  if (Q931RxMsg_decUserUser(&c->userInformation) == qrDecoded)
    ind.userInformation = &c->userInformation;
  if (Network() && Q931RxMsg_decRedirectingNumber(&c->redirectingPresent) == qrDecoded)
    ind.redirectingNumber = &c->redirectingPresent;

  Q931ChannelId ch;
  // A channel substituted by ifChannelIdOK takes precedence over the one in the message, so that
  // condition has to run before this action.
  if (Q931Call_conditionState()->channelReplaced) {
    ind.channel = &c->channel;
  } else if (Q931RxMsg_decChannelId(&ch) == qrDecoded) {
    c->channel = ch;
    c->channelSent = 1;
    ind.channel = &c->channel;
  } else if (!Network() && !Passive()) {
    // The network names the channel of every call it offers to a user side.
    actionWpTxReleaseComplete(96);
    // Both notices use the call's reference, id and link, so they precede the deletion.
    actionWpTxReleaseInd(96);
    Q931Call_delete(c);
    return;
  }

  Q931FacilityData facility;
  // Services run before the redirecting number is examined, since they may set redirectingPresent
  // on the call.
  if (Q931RxMsg_decFacility(&facility) == qrDecoded) processEncodedServiceData(&facility, c);
  // An ssctSetup marks the redirecting number.
  if (c->redirectingPresent) ind.redirectingNumber = &c->redirectingPresent;

  c->callingNumber = Q931CallingPartyNumber();
  c->calledNumber = Q931CalledPartyNumber{};
  // Both numbers are attached even if the SETUP has none. With overlap receiving,
  // ifSendingCompleted appends later digits to this called number and treats a null pointer as an
  // error.
  ind.callingNumber = &c->callingNumber;
  ind.calledNumber = &c->calledNumber;
  if (Q931RxMsg_decCallingNumber(&c->callingNumber) == qrDecoded)
    CopyDigits(c->numberText, c->callingNumber.digits);
  Q931RxMsg_decCalledNumber(&c->calledNumber);
  ind.originLink = c->originLink;
  // An incomplete number holds the indication back; it stays in the call until actionTxSetupInd
  // delivers it. A passive link also stops here, with the call's fields filled but the host not
  // informed.
  if (Passive() || !CalledAddressComplete()) return;
  c->setupIndDelivered = 1;
  Q931Host_deliver(&ind);
}

void actionTxAlerting() {
  if (!Begin(qmAlerting)) return;
  // The indicator is present only for an ALERTING or PROGRESS request that supplies one; otherwise
  // the message goes out without it.
  if (const Q931ProgInd* p = RequestProgress()) Q931TxMsg_addProgressInd(p->description, Network());
  Send();
}

void actionTxCallProc() { SendWithChannel(qmCallProceeding); }
void actionStartT313() { Q931Call_startTimer(qtT313, Nai()); }
void actionTxConnect() { SendBare(qmConnect); }
void actionStopTimer() {
  // A call has a single timer handle, which the supplementary services may be using. While they
  // hold it, an ordinary stop from the state table must leave it running.
  if (!Services_holdsTimer(Call())) Q931Call_stopTimer(Call());
}

// An indication with the received Channel identification, which also
// becomes the call's channel, and Progress indicator.
template <class T>
void ChannelProgressInd(uint8_t msgId) {
  Q931Call* c = Call();
  // The indication and its progress indicator live on the stack, so they are valid only during the
  // delivery below. The channel pointer refers to the call and lasts longer.
  T ind;
  InitInd(ind, msgId);
  Q931ChannelId ch;
  Q931ProgInd progress;
  if (IsMessage()) {
    if (Q931RxMsg_decChannelId(&ch) == qrDecoded) {
      c->channel = ch;
      // From here on ChannelForCall uses the channel the peer named and no longer asks the host
      // for a slot.
      c->channelSent = 1;
      c->setupInd.channel = &c->channel;
      ind.channel = &c->channel;
    }
    if (Q931RxMsg_decProgressInd(&progress) == qrDecoded) ind.progress = &progress;
  }
  Q931Host_deliver(&ind);
}

void actionTxMoreInfoInd() { ChannelProgressInd<Q931MoreInfoInd>(Q931_MORE_INFO_IND); }
void actionStartT304() { Q931Call_startTimer(qtT304, Nai()); }

void actionTxInfo() {
  // The request is tested before Begin so that no INFORMATION message is started for another
  // event.
  if (!IsRequest(Q931_INFO_REQ) || !Begin(qmInformation)) return;
  if (const Q931CalledPartyNumber* n = static_cast<Q931InfoReq*>(Event())->calledNumber) {
    Q931TxMsg_addCalledNumber(*n);
    // numberText collects the digits of the SETUP and of each INFORMATION message, up to 21;
    // further digits are sent but not stored.
    AppendDigits(Call()->numberText, n->digits);
  }
  Send();
}

void actionTxCallProcInd() { ChannelProgressInd<Q931CallProcInd>(Q931_CALL_PROC_IND); }
void actionStartT310() { Q931Call_startTimer(qtT310, Nai()); }
void actionTxAlertingInd() { ChannelProgressInd<Q931AlertInd>(Q931_ALERTING_IND); }
void actionTxConnectAck() { SendBare(qmConnectAck); }

void actionTxDiscInd() {
  Q931Call* c = Call();
  Q931DiscInd ind;
  InitInd(ind, Q931_DISC_IND);
  Q931Cause cause;
  Q931ProgInd progress;
  Q931FacilityData facility;
  bool hasFacility = false;
  if (IsMessage()) {
    if (Q931RxMsg_decCause(&cause) == qrDecoded) ind.cause = &cause;
    if (Q931RxMsg_decProgressInd(&progress) == qrDecoded) ind.progress = &progress;
    hasFacility = Q931RxMsg_decFacility(&facility) == qrDecoded;
  }
  // A Facility element may carry the outcome of a running service, so it is processed in place of
  // the plain notice that the peer cleared.
  if (hasFacility)
    processEncodedServiceData(&facility, c);
  else
    Services_clearedByPeer(c);
  // The services are told of the clearing before the host receives DISC_IND.
  Services_callCleared(c);
  Q931Host_deliver(&ind);
}

void actionStartT305() { Q931Call_startTimer(qtT305, Nai()); }

void actionTxRelease() {
  SendBare(qmRelease);
  Services_callCleared(Call());
}

void actionStartT308() { Q931Call_startTimer(qtT308, Nai()); }

void actionTxDiscFromUser() {
  // The DISCONNECT is sent before the services are informed, so it is built from the call as it
  // was when the request arrived.
  SendWithCause(qmDisconnect, RequestCause());
  Services_clearedByUser(Call());
  Services_callCleared(Call());
}

void actionDeleteCall() { Q931Call_delete(Call()); }
void actionTxReleaseComplete() { SendBare(qmReleaseComplete); }

void actionTxReleaseInd() {
  Q931ReleaseInd ind;
  InitInd(ind, Q931_RELEASE_IND);
  Q931Cause cause;
  // Without a received cause, for instance after a timer expiry, the indication is delivered with
  // no cause attached.
  if (IsMessage() && Q931RxMsg_decCause(&cause) == qrDecoded) ind.cause = &cause;
  Services_callCleared(Call());
  Q931Host_deliver(&ind);
}

void actionSetProgressFlag() {}

void actionTxProgressInd() {
  Q931ProgressInd ind;
  InitInd(ind, Q931_PROGRESS_IND);
  Q931ProgInd progress;
  if (IsMessage() && Q931RxMsg_decProgressInd(&progress) == qrDecoded) ind.progress = &progress;
  Q931Host_deliver(&ind);
}

// Read by ifT308AlreadyExpired, which lets the state table tell a first expiry from a second.
void actionSetT308Expired() { Call()->t308Expired = 1; }

// The new leg of a single step transfer connected: the rerouted call (the
// host's call id) moves onto the leg's reference and channel, and the
// leg's context is freed, so no reference is held twice. Nothing is sent
// and nothing delivered. False when the call is no such leg.
bool TakeOverReroutedCall() {
  Q931Call* leg = Call();
  Q931Call* old = leg->reroutedCall;
  if (!leg->reroutingConnect || !old) return false;
  // The link to the old call is cut before the checks below. If they fail, the takeover is not
  // tried again and the leg is reported as an ordinary connected call.
  leg->reroutingConnect = 0;
  leg->reroutedCall = nullptr;
  // A context cleared meanwhile (or reused) has its rerouting record reset.
  if (old == leg || old->callId.load(std::memory_order_relaxed) == 0 || old->rerouting.state != 2) return false;
  // A transfer or transit still attached to the old call is ended first, because the call is about
  // to change its reference and channel.
  if (old->transferring || old->transit) Services_finalize(old);
  Q931Call_stopTimer(old);
  // Reference and channel move together: messages arriving for the leg's reference must now find
  // the old call, and its own messages must name the channel in use.
  old->crv = leg->crv;
  old->channel = leg->channel;
  old->channelSent = leg->channelSent;
  memcpy(old->numberText, leg->numberText, sizeof old->numberText);
  // Back to idle with the call as its own owner, so a later connect does not take this call for
  // one still being rerouted.
  old->rerouting = SsctRerouting{0, 0, old};
  IsdnLog_logNaiCall(ilcQ931, illTrace, old->nai, (int)old->callId.load(std::memory_order_relaxed),
                     "Call[%d] carried on by the new leg, crv=%x", (int)old->callId.load(std::memory_order_relaxed),
                     old->crv);
  // The deletion waits until the leg's running machine returns. Clearing the reference now keeps
  // two contexts from holding it in the meantime.
  leg->crv = 0;
  Q931Call_delete(leg);
  return true;
}

void actionTxConnectedInd() {
  // After a takeover the host already knows the call under its old id, so no CONNECTED_IND
  // follows.
  if (TakeOverReroutedCall()) return;
  Q931ConnectedInd ind;
  InitInd(ind, Q931_CONNECTED_IND);
  Q931ChannelId ch;
  Q931ProgInd progress;
  // Channel and progress are read from a CONNECT alone; any other event that leads here produces
  // an indication without them.
  if (IsMessage() && Event()->msgId == qmConnect) {
    if (Q931RxMsg_decProgressInd(&progress) == qrDecoded) ind.progress = &progress;
    if (Q931RxMsg_decChannelId(&ch) == qrDecoded) ind.channel = &ch;
  }
  Q931Host_deliver(&ind);
  Services_connected(Call());
}

void actionTxReleaseCompleteFromUser() { SendWithCause(qmReleaseComplete, RequestCause()); }
void actionTxSetupAck() { SendWithChannel(qmSetupAck); }

// Delivers the indication prepared by actionRxSetup, now holding the digits that
// ifSendingCompleted added.
void actionTxSetupInd() {
  Q931Call* c = Call();
  // The overlap phase ends: T302 stops with it.
  Q931Call_stopTimer(c);
  c->setupIndDelivered = 1;
  Q931Host_deliver(&c->setupInd);
}

void actionTxStatusEnq() { SendBare(qmStatusEnquiry); }
void actionStartT301() { Q931Call_startTimer(qtT301, Nai()); }
void actionStartT302() { Q931Call_startTimer(qtT302, Nai()); }
void actionStartT303() { Q931Call_startTimer(qtT303, Nai()); }
// Read by ifT303AlreadyExpired and by actionRxSetupReq, which then sends the saved SETUP instead
// of expecting a host request.
void actionSetT303Expired() { Call()->t303Expired = 1; }

void actionRxSingleStepTransferReq() {
  if (IsRequest(SINGLE_STEP_TRANSFER_REQ))
    Services_singleStepTransferReq(Call(), static_cast<SingleStepTransferReq*>(Event()));
}

void actionRxFacility() {
  Q931Call* c = Call();
  Q931FacilityData facility;
  // Facility is the content of this message, so its absence is logged and shown in the monitor; no
  // answer is sent to the peer.
  if (IsMessage() && Q931RxMsg_decFacility(&facility) == qrDecoded) {
    processEncodedServiceData(&facility, c);
    return;
  }
  IsdnLog_logNai(ilcQ931, illWarning, c->nai, "Missing mandatory called facility i.e. in FACILITY msg");
  IsdnMonit_Q931Log(c->nai, 0, c->crv);
}

void actionTxSsctFailedInd() {
  SingleStepTransferRes ind;
  InitInd(ind, SSCT_RES);
  ind.errorCause = 6;
  Q931Host_deliver(&ind);
}

void actionTxUserInformationReq() {
  if (!Begin(qmUserInformation)) return;
  // Event type and user data are both optional here: without them USER INFORMATION is still sent,
  // but empty.
  if (IsRequest(Q931_USER_INFO_REQ)) {
    if (const ZUserInformationEx* uu = static_cast<Q931UserInformationReq*>(Event())->userInformation)
      Q931TxMsg_addUserUser(*uu);
  }
  Send();
}

void actionTxUserInformationInd() {
  Q931UserInformationInd ind;
  InitInd(ind, Q931_USER_INFO_IND);
  ZUserInformationEx uu;
  memset(&uu, 0, sizeof uu);
  if (IsMessage() && Q931RxMsg_decUserUser(&uu) == qrDecoded) ind.userInformation = &uu;
  Q931Host_deliver(&ind);
}

void actionTxProgressIndReq() {
  if (!Begin(qmProgress)) return;
  if (const Q931ProgInd* p = RequestProgress()) Q931TxMsg_addProgressInd(p->description, Network());
  Send();
}

void actionStartT309() {
  Q931Call* c = Call();
  // The call has room for one timer handle, and any timer already running is kept. A repeated link
  // failure therefore does not extend a running T309.
  if (c->timer) return;
  zMonit("[nai= %d, callid= %d] StartT309", c->nai, CallId());
  Q931Call_startTimer(qtT309, c->nai);
}

void actionTxRestartifNeeded() {
  Q931Call* c = Call();
  Q931Cause cause;
  // Cause 44 reports that the requested channel is not available. Other causes say nothing about
  // the channel and must not trigger a restart.
  if (!IsMessage() || Q931RxMsg_decCause(&cause) != qrDecoded || cause.cause != 44) return;
  // A call that never named a channel has none to restart.
  if (!c->channel.channel) return;
  int channel = c->channel.channel;
  // RESTART concerns a channel and not this call, so it is started without Begin, which would tie
  // it to the call.
  if (!Q931TxMsg_init(qmRestart, 0)) {
    _zLog("ZIsdn/Q931/Q931Call.cpp", __LINE__, zllError,
          "Q931 DLC [nai= %d, bchan= %d] Failed to create RESTART message", c->nai, channel);
    return;
  }
  // The element is built afresh from the channel number and marked exclusive, leaving the call's
  // stored channel untouched.
  Q931TxMsg_addChannelId(Q931ChannelId{c->channel.channel, 1});
  Q931TxMsg_addRestartIndicator(0x80);
  zMonit("Q931Call [nai= %d, bchan= %d] Channel reported as unavailable, restarting channel.",
         c->nai, channel);
  Send();
}

// Both calls are looked up by the ids in the request, and the current call is not assumed to be
// one of them. If either is missing, the services are not invoked.
void actionTxCallTransferReq() {
  if (!IsRequest(CALL_TRANSFER_REQ)) return;
  const CallTransferReq* req = static_cast<CallTransferReq*>(Event());
  Q931Call* primary = Q931Mgr_getCall(req->primaryCallId);
  Q931Call* secondary = Q931Mgr_getCall(req->secondaryCallId);
  if (primary && secondary) Services_callTransferReq(primary, secondary, req);
}

void actionCTTimer1Expired() { Services_ctTimer1Expired(Call()); }
void actionCTTimer3Expired() { Services_ctTimer3Expired(Call()); }

void actionRxNotify() {
  if (IsMessage()) Services_notify(Call(), static_cast<Q931RxProtMsg*>(Event()));
}

// Actions run only while the call has not been deleted by an earlier action
// of the same entry.
template <void (*F)()>
void Live() {
  // A deletion requested while the machine runs is just flagged, so the context still exists here.
  // After actionDeleteCall, or the release branch of actionRxSetup, the remaining actions of the
  // entry do nothing and send no message for a cleared call.
  if (!Call()->deletePending) F();
}
template <void (*F)(uint8_t)>
void LiveP(uint8_t parameter) {
  if (!Call()->deletePending) F(parameter);
}

}  // namespace

// The position in the array is the condition's id, so the order must match the qc ids; inserting
// or moving an entry alone would make the state table test the wrong condition.
const FsmCondition kQ931Conditions[qcConditionCount] = {
    ifT308AlreadyExpired, ifStateIeIsNull,      ifStateIeIsEqualToThis, ifCalledAddressIsComplete,
    ifIsPriNetwork,       ifSendingCompleted,   ifT303AlreadyExpired,   ifIsSsctTimer,
    ifIsPriPassive,       ifChannelIdOK,        ifStateIeIsCompatible,  ifIsT309Timer,
    ifIsCTTimer1,         ifIsCTTimer3};

// Indexed by action id in the same way. actionSetProgressFlag has an empty body but occupies its
// place, which keeps the ids after it aligned. New entries need the Live wrapper, or they would
// still run on a call marked for deletion.
const FsmAction kQ931Actions[qaActionCount] = {
    Live<actionRxSetupReq>,          Live<actionRxSetup>,
    Live<actionTxAlerting>,          Live<actionTxCallProc>,
    Live<actionStartT313>,           Live<actionTxConnect>,
    Live<actionStopTimer>,           Live<actionTxMoreInfoInd>,
    Live<actionStartT304>,           Live<actionTxInfo>,
    Live<actionTxCallProcInd>,       Live<actionStartT310>,
    Live<actionTxAlertingInd>,       Live<actionTxConnectAck>,
    Live<actionTxDiscInd>,           Live<actionStartT305>,
    Live<actionTxRelease>,           Live<actionStartT308>,
    Live<actionTxDiscFromUser>,      Live<actionDeleteCall>,
    Live<actionTxReleaseComplete>,   Live<actionTxReleaseInd>,
    Live<actionSetProgressFlag>,     Live<actionTxProgressInd>,
    Live<actionSetT308Expired>,      Live<actionTxConnectedInd>,
    Live<actionTxReleaseCompleteFromUser>, Live<actionTxSetupAck>,
    Live<actionTxSetupInd>,          Live<actionTxStatusEnq>,
    Live<actionStartT301>,           Live<actionStartT302>,
    Live<actionStartT303>,           Live<actionSetT303Expired>,
    Live<actionRxSingleStepTransferReq>, Live<actionRxFacility>,
    Live<actionTxSsctFailedInd>,     Live<actionTxUserInformationReq>,
    Live<actionTxUserInformationInd>, Live<actionTxProgressIndReq>,
    Live<actionStartT309>,           Live<actionTxRestartifNeeded>,
    Live<actionTxCallTransferReq>,   Live<actionCTTimer1Expired>,
    Live<actionCTTimer3Expired>,     Live<actionRxNotify>};

// These take a byte from the state table: a cause value for the five sending actions and a reason
// number for actionWpLog.
const FsmParamAction kQ931ParamActions[qpParamActionCount] = {
    LiveP<actionWpTxDisc>,     LiveP<actionWpTxReleaseComplete>, LiveP<actionWpTxStatus>,
    LiveP<actionWpLog>,        LiveP<actionWpTxReleaseInd>,      LiveP<actionWpTxRelease>};
