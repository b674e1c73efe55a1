// Call transfer, transferring side: identify/initiate rerouting, join, the
// transfer timers 1 and 3, and the joined calls (CTTransit).
#include <string.h>

#include <initializer_list>

#include "IsdnCore.h"
#include "Q931.h"
#include "Q931Msg.h"
#include "Services.h"
#include "TransferOperations.h"

namespace {

// These values travel in the invoke as its operation value, so they cannot be renumbered.
enum Operation {
  opIdentify = 7,
  opAbandon = 8,
  opInitiate = 9,
  opActive = 11,
  opComplete = 12,
  opUpdate = 13,
  opSubaddress = 14
};
enum Result { ctJoin = 0, ctRerouting = 1, ctError = 2 };

// Facility profile of the call transfer operations.
const uint8_t kProfileRose = 17;

// The relaxed load makes the read atomic but orders nothing else; do not rely on it to see other
// fields of the call up to date.
uint32_t IdOf(const Q931Call* c) { return c->callId.load(std::memory_order_relaxed); }

// Q.931 call states: 10 is active, 4 is call delivered. Null gives false, so the result of Other
// can be passed straight in.
bool ActiveOrDelivered(const Q931Call* c) { return c && (c->state == 10 || c->state == 4); }

// Null when c is not part of the transfer, and with check also when the partner is in neither
// state 10 nor 4.
Q931Call* Other(const CTTransferring* t, const Q931Call* c, bool check) {
  Q931Call* other = c == t->primary ? t->secondary : c == t->secondary ? t->primary : nullptr;
  return !check || ActiveOrDelivered(other) ? other : nullptr;
}

// Clears the calls' pointers before freeing t, so neither is left pointing at freed memory.
// Callers must fetch whatever they need from t first.
void Detach(CTTransferring* t) {
  for (Q931Call* c : {t->primary, t->secondary})
    if (c && c->transferring == t) c->transferring = nullptr;
  delete t;
}

void Detach(CTTransit* t) {
  for (Q931Call* c : t->calls)
    if (c && c->transit == t) c->transit = nullptr;
  delete t;
}

// The transfer timer, on the call that runs it.
void StartTimer(CTTransferring* t, Q931Call* call, int timerId) {
  t->timer = Q931Call_startTimerOn(call, timerId, call->nai);
  // A timer value of 0 counts as not started; timerCall then stays null and StopTimer has nothing
  // to stop.
  t->timerCall = t->timer ? call : nullptr;
}
void StopTimer(CTTransferring* t) {
  // The call may be running a different timer by now, and that one must not be stopped. A second
  // StopTimer does nothing, as timerCall is null.
  if (t->timerCall && t->timerCall->timer == t->timer) Q931Call_stopTimer(t->timerCall);
  t->timerCall = nullptr;
  t->timer = 0;
}

void Report(const CTTransferring* t, uint8_t result, uint8_t cause) {
  CallTransferRes res;
  res.msgId = CALL_TRANSFER_RES;
  res.callId = IdOf(t->primary);
  res.nai = t->primary->nai;
  res.result = result;
  res.secondaryCallId = IdOf(t->secondary);
  res.errorCause = cause;
  Q931Host_deliver(&res);
}

void DropWith16(Q931Call* c) {
  if (ActiveOrDelivered(c)) Q931Mgr_dropCall(IdOf(c), true, true, 16);
}

// Sends operation op on call (nothing without a partner in the transfer);
// arg: the argument of 13 and 14, as received.
void SendFacility(CTTransferring* t, int op, Q931Call* call, const uint8_t* arg = nullptr, int argLength = 0) {
  Q931Call* other = call ? Other(t, call, false) : nullptr;
  if (!other) return;
  uint8_t out[160];
  int n = NetworkFacilityExtension().encode(out);
  // Position of the invoke's tag, 8, right after the facility extension. The length octet behind
  // it is skipped now and filled in at the end.
  const int component = n;
  out[n++] = 0xA1;
  n++;
  Asn1Integer id, value;
  // Seven bits keep the invoke id in one contents octet: call id 0x181 gives 1.
  id.value = IdOf(call) & 0x7F;
  value.value = op;
  n += id.encode(out + n);
  n += value.encode(out + n);
  switch (op) {
    case opIdentify:
    case opAbandon:
      break;
    case opInitiate:
      n += t->identified.encode(out + n);
      break;
    case opActive: {
      PresentedAddressScreened connected;
      // The primary learns the number of the party it is now connected to, which is that of the
      // other call.
      connected.address.number.digits.set(other->numberText);
      out[n] = 0x30;
      const int size = connected.encode(out + n + 2);
      out[n + 1] = static_cast<uint8_t>(size);
      n += 2 + size;
      break;
    }
    case opComplete: {
      const int seq = n;
      n += 2;
      Asn1Enumerated end, status;
      end.value = call == t->primary ? 0 : 1;
      n += end.encode(out + n);
      PresentedNumberScreened redirection;
      redirection.number.number.digits.set(other->numberText);
      redirection.number.screening.value = 3;
      n += redirection.encode(out + n);
      // Status 1 goes to the primary alone, while the secondary is not yet in state 10; opActive
      // follows from Services_connected.
      status.value = call == t->primary && t->secondary->state != 10 ? 1 : 0;
      n += status.encode(out + n);
      out[seq] = 0x30;
      out[seq + 1] = static_cast<uint8_t>(n - seq - 2);
      break;
    }
    case opUpdate:
    case opSubaddress:
      // With 64 octets of argument the component holds 70, within the 127 of a short length, and
      // the whole message 80 of the 160 in out.
      if (!arg || argLength <= 0 || argLength > 64) return;
      memcpy(out + n, arg, static_cast<size_t>(argLength));
      n += argLength;
      break;
    default:
      return;
  }
  out[component + 1] = static_cast<uint8_t>(n - component - 2);
  Services_facility(call, kProfileRose, out, n);
}

// Done with the transfer: the result reported, the object finalised.
void End(CTTransferring* t, uint8_t result, uint8_t cause) {
  // Report reads both calls through t, so it has to come before Detach frees it.
  Report(t, result, cause);
  Detach(t);
}

// The transfer reported as a join; the two calls become a CTTransit.
void Joined(CTTransferring* t) {
  CTTransit* transit = new CTTransit;
  // Copied before End frees t; the last line then links the calls through these copies.
  transit->calls[0] = t->primary;
  transit->calls[1] = t->secondary;
  End(t, ctJoin, 0);
  transit->calls[0]->transit = transit->calls[1]->transit = transit;
}

// With the secondary in state 10 the join is finished at once and t is gone on return. Otherwise t
// stays in state 1, relaying updates and notifications, until the secondary connects or a call
// clears.
void ByJoin(CTTransferring* t) {
  SendFacility(t, opComplete, t->primary);
  SendFacility(t, opComplete, t->secondary);
  if (t->secondary->state != 10) {
    t->state = 1;
    return;
  }
  Joined(t);
}

// A failed rerouting: the join when allowed, else error cause.
void Fallback(CTTransferring* t, uint8_t cause) {
  if (t->join) {
    ByJoin(t);
    return;
  }
  End(t, ctError, cause);
}

void Cleared(Q931Call* call) {
  CTTransferring* t = call->transferring;
  if (!t || t->state == 0) return;
  // Looked up before End frees t. The call is dropped last, when it no longer belongs to a
  // transfer.
  Q931Call* other = Other(t, call, true);
  if (t->state == 1) {
    End(t, ctError, 4);
  } else {
    StopTimer(t);
    End(t, ctRerouting, 0);
  }
  DropWith16(other);
}

void Expired(Q931Call* call, uint8_t inState) {
  CTTransferring* t = call->transferring;
  // Accepts the expiry only in the state that started the timer and on the call that runs it:
  // timer 1 running out after the move to state 3 is ignored.
  if (!t || t->state != inState || t->timerCall != call) return;
  StopTimer(t);
  if (ActiveOrDelivered(t->secondary)) SendFacility(t, opAbandon, t->secondary);
  Fallback(t, 7);
}

}  // namespace

void Services_callTransferReq(Q931Call* primary, Q931Call* secondary, const CallTransferReq* request) {
  Q931Call* carrier = Q931Call_current();
  // Requests turned away here and on the next line get no CALL_TRANSFER_RES; a wrong call state,
  // tested after the calls are linked, is reported with cause 1.
  if (!primary || !secondary || !request || primary->transferring || secondary->transferring) return;
  if (primary == secondary || primary->transit || secondary->transit) return;
  CTTransferring* t = new CTTransferring;
  t->primary = primary;
  t->secondary = secondary;
  t->rerouting = request->rerouting;
  t->join = request->join;
  primary->transferring = secondary->transferring = t;
  if (primary->state != 10 || !ActiveOrDelivered(secondary)) {
    End(t, ctError, 1);
    return;
  }
  // Rerouting is tried first when both are allowed; join is then what Fallback turns to if it
  // fails.
  if (t->rerouting) {
    SendFacility(t, opIdentify, secondary);
    StartTimer(t, carrier ? carrier : primary, qtCtT1);
    t->state = 2;
  } else if (t->join) {
    ByJoin(t);
  }
}

void CT_identifyReturnResult(Q931Call* call, const uint8_t* result, int avail) {
  CTTransferring* t = call->transferring;
  if (!t || t->state != 2) return;
  // The decoded address is kept in t, from where SendFacility copies it into the initiate for the
  // primary. The state is still 2 here, so a bad result is handled as a failed identify.
  if (!t->identified.decode(result, avail)) {
    CT_stepFailed(call);
    return;
  }
  // Must precede StartTimer, which overwrites timer and timerCall and would leave timer 1 running
  // with no record of it.
  StopTimer(t);
  SendFacility(t, opInitiate, t->primary);
  StartTimer(t, call, qtCtT3);
  t->state = 3;
}

void CT_initiateReturnResult(Q931Call* call) {
  CTTransferring* t = call->transferring;
  if (!t || t->state != 3) return;
  StopTimer(t);
  // The result came in on one call; the other is remembered here because End frees t, and is
  // dropped afterwards.
  Q931Call* other = Other(t, call, true);
  End(t, ctRerouting, 0);
  DropWith16(other);
}

void CT_stepFailed(Q931Call* call) {
  CTTransferring* t = call->transferring;
  if (!t || (t->state != 2 && t->state != 3)) return;
  StopTimer(t);
  // The abandon is sent only from state 3, after the secondary has answered the identify; Expired
  // sends it from state 2 as well.
  if (t->state == 3 && ActiveOrDelivered(t->secondary)) SendFacility(t, opAbandon, t->secondary);
  Fallback(t, 4);
}

namespace {

// A relay of state 1: the received argument, when it decodes as Arg, sent
// with the same operation on the other call.
template <class Arg>
void Relay(Q931Call* call, int op, const uint8_t* arg, int avail) {
  CTTransferring* t = call->transferring;
  Arg a;
  if (!t || t->state != 1) return;
  // Decoding serves to check the argument and to find its length; the octets go on as received,
  // not encoded again.
  const int n = a.decode(arg, avail);
  if (n) SendFacility(t, op, Other(t, call, false), arg, n);
}

}  // namespace

void CT_updateInvoke(Q931Call* call, const uint8_t* arg, int avail) { Relay<CTUpdateArg>(call, opUpdate, arg, avail); }
void CT_subaddressInvoke(Q931Call* call, const uint8_t* arg, int avail) {
  Relay<SubaddressTransferArg>(call, opSubaddress, arg, avail);
}

// State 1: the NOTIFY's elements (after discriminator, reference and
// type) go on the other call as they are; a NOTIFY too long to send again
// is not relayed.
void Services_notify(Q931Call* call, const Q931RxProtMsg* message) {
  CTTransferring* t = call ? call->transferring : nullptr;
  // The minimum length also keeps the subtraction in Q931TxMsg_addOctets' length argument from
  // going negative.
  if (!t || t->state != 1 || !message || message->length < kQ931MinRxLength) return;
  Q931Call* other = Other(t, call, false);
  if (!other) return;
  if (message->length > static_cast<uint32_t>(kQ931MaxTxLength)) {
    IsdnLog_logNaiCall(ilcQ931, illError, call->nai, static_cast<int>(IdOf(call)),
                       "NOTIFY of %u octets not relayed: more than %d octets", message->length, kQ931MaxTxLength);
    return;
  }
  if (!Q931TxMsg_initWithCall(qmNotify, other, IdOf(other))) return;
  Q931TxMsg_addOctets(message->octets + kQ931MinRxLength, static_cast<int>(message->length) - kQ931MinRxLength);
  Q931TxMsg_dataReq(other->nai);
}

bool Services_holdsTimer(const Q931Call* call) {
  const CTTransferring* t = call->transferring;
  // The timer must be non-zero, or a call without a timer would match a transfer without one.
  return t && (t->state == 2 || t->state == 3) && t->timerCall == call && t->timer && call->timer == t->timer;
}

void Services_ctTimer1Expired(Q931Call* call) { Expired(call, 2); }
void Services_ctTimer3Expired(Q931Call* call) { Expired(call, 3); }

void Services_connected(Q931Call* call) {
  CTTransferring* t = call->transferring;
  // Only the secondary can still be unanswered in state 1, so its connection is what completes the
  // join.
  if (!t || t->state != 1 || call != t->secondary) return;
  SendFacility(t, opActive, t->primary);
  Joined(t);
}

void Services_clearedByPeer(Q931Call* call) { Cleared(call); }
void Services_clearedByUser(Q931Call* call) { Cleared(call); }

void Services_callCleared(Q931Call* call) {
  CTTransit* t = call->transit;
  if (!t || !t->state) return;
  t->state = 0;
  Q931Call* other = t->calls[0] == call ? t->calls[1] : t->calls[0];
  // Detached before the other call is dropped: if that drop leads back here, the call has no
  // transit left and nothing is done twice.
  Detach(t);
  DropWith16(other);
}

void Services_finalize(Q931Call* call) {
  if (CTTransferring* t = call->transferring) {
    // The timer is stopped while t still names the call that runs it. Nothing is reported and the
    // partner is not dropped, only unlinked.
    StopTimer(t);
    Detach(t);
  }
  if (CTTransit* t = call->transit) Detach(t);
}
