/*
 * Reads and writes the BER arguments and components of the transfer operations, and carries out a
 * received ssctInitiate by placing a new call leg. A decoder returns the total size of its
 * element, or 0 when a part it needs fails; an encoder returns the octets written and fills in its
 * length octet last. Ssct_handleInitiateInvoke decodes the argument, checks that the call has no
 * rerouting yet, has the new leg set up, and only then advances the rerouting state.
 */
#include "TransferOperations.h"

#include <stdio.h>

#include "IsdnCore.h"
#include "Q931.h"

namespace {

// A SEQUENCE at in within avail: its total size, 0 (logged) otherwise.
int Sequence(const uint8_t* in, int avail, const char* what) {
  // The size is checked before the tag, so in[0] is read only when an element fits in avail.
  // Callers find the contents at in + 2.
  const int size = Asn1ElementSize(in, avail);
  if (!size) return 0;
  if (in[0] != 0x30) {
    IsdnLog_log(ilcQ931, illError, "Can't decode %s, wrong tag!", what);
    return 0;
  }
  return size;
}

}  // namespace

// Returns the size of the whole SEQUENCE, so elements after connectedAddress are passed over.
int CTActiveArg::decode(const uint8_t* in, int avail) {
  const int size = Sequence(in, avail, "CTActiveArg");
  if (!size || !connectedAddress.decode(in + 2, size - 2)) return 0;
  return size;
}

// Walks the contents with at, each step bounded by size - at. The first two elements are
// mandatory.
int CTCompleteArg::decode(const uint8_t* in, int avail) {
  const int size = Sequence(in, avail, "CTCompleteArg");
  if (!size) return 0;
  int at = 2;
  int n = endDesignation.decode(in + at, size - at);
  if (!n) return 0;
  at += n;
  if (!(n = redirectionNumber.decode(in + at, size - at))) return 0;
  at += n;
  // Basic call information, then a name ([0] to [7]), both optional.
  if (at < size && in[at] == 0x40) {
    if (!(n = Asn1ElementSize(in + at, size - at))) return 0;
    at += n;
  }
  // The mask ignores the constructed bit, so both 0x80 to 0x87 and 0xA0 to 0xA7 are skipped as
  // names. A callStatus tag 0x0A gives 0x0A & 0xC0 = 0 and falls through to the next step.
  if (at < size && (in[at] & 0xC0) == 0x80 && (in[at] & 0x1F) < 8) {
    if (!(n = Asn1ElementSize(in + at, size - at))) return 0;
    at += n;
  }
  // Whatever follows must decode as callStatus, or the whole argument is refused. With nothing
  // left, callStatus keeps its initial value.
  if (at < size && !callStatus.decode(in + at, size - at)) return 0;
  return size;
}

// The destination "200" takes 5 octets, the party "5" takes 8 and the boolean 3, so out[1] is 16
// and the result 18. With 20 digits in both numbers the contents reach 52 octets, which still fits
// a one-octet length.
int SsctInitiateArg::encode(uint8_t* out) const {
  out[0] = 0x30;
  int n = 2;
  n += rerouteingNumber.encode(out + n);
  n += transferredAddress.encode(out + n);
  n += awaitConnect.encode(out + n);
  out[1] = static_cast<uint8_t>(n - 2);
  return n;
}

int SsctInitiateArg::decode(const uint8_t* in, int avail) {
  const int size = Asn1ElementSize(in, avail);
  if (!size) return 0;
  if (in[0] != 0x30) {
    IsdnLog_log(ilcQ931, illError, "Can't decode SsctInitiateArg, wrong tag!.");
    return 0;
  }
  int at = 2, n = 0;
  if (!(n = rerouteingNumber.decode(in + at, size - at))) return 0;
  at += n;
  if (!(n = transferredAddress.decode(in + at, size - at))) return 0;
  at += n;
  if (!awaitConnect.decode(in + at, size - at)) return 0;
  return size;
}

int SsctInitiateOperationApdu::encode(uint8_t* out) const {
  out[0] = 0xA1;
  int n = 2;
  n += invokeId.encode(out + n);
  n += operation.encode(out + n);
  n += argument.encode(out + n);
  out[1] = static_cast<uint8_t>(n - 2);
  return n;
}

// Any operation value is accepted and left in operation for the caller to compare.
int SsctInitiateOperationApdu::decode(const uint8_t* in, int avail) {
  const int size = Asn1ElementSize(in, avail);
  if (!size) return 0;
  if (in[0] != 0xA1) {
    IsdnLog_log(ilcQ931, illError, "Can't decode SsctInitiateOperationApdu, wrong tag!.");
    return 0;
  }
  int at = 2, n = 0;
  if (!(n = invokeId.decode(in + at, size - at))) return 0;
  at += n;
  if (!(n = operation.decode(in + at, size - at))) return 0;
  at += n;
  if (!argument.decode(in + at, size - at)) return 0;
  return size;
}

// For invokeId 7 this gives A1 06 02 01 07 02 01 64, the last octet being operation 100.
int SsctSetupOperationApdu::encode(uint8_t* out) const {
  out[0] = 0xA1;
  int n = 2;
  n += invokeId.encode(out + n);
  Asn1Integer op;
  op.value = 100;
  n += op.encode(out + n);
  out[1] = static_cast<uint8_t>(n - 2);
  return n;
}

// The extension takes 8 octets and the invoke at most 63, so out needs room for 71.
int Ssct_initiateContents(uint8_t* out, uint8_t invokeId, const char* transferredTo, const char* transferred,
                          bool awaitConnect) {
  int n = NetworkFacilityExtension().encode(out);
  SsctInitiateOperationApdu apdu;
  apdu.invokeId.value = invokeId;
  apdu.operation.value = 99;
  apdu.argument.rerouteingNumber.digits.set(transferredTo);
  apdu.argument.transferredAddress.address.number.digits.set(transferred);
  apdu.argument.awaitConnect.value = awaitConnect ? 1 : 0;
  return n + apdu.encode(out + n);
}

namespace {

// The new leg of a rerouting, placed on the old call's link with an
// ssctSetup; false when no call context is free.
bool SendSetupInvoke(const SsctInitiateArg& a, Q931Call* old) {
  const int32_t id = Q931Mgr_createCall(old->nai);
  Q931Call* leg = id > 0 ? Q931Mgr_findCall(static_cast<uint32_t>(id)) : nullptr;
  if (!leg) return false;
  // The link back to the old call is in place before the SETUP goes out.
  leg->reroutingConnect = 1;
  leg->reroutedCall = old;
  SsctSetupOperationApdu setup;
  // The new call's own id serves as invoke id.
  setup.invokeId.value = id;
  Q931FacilityData facility = {};
  facility.length = static_cast<uint8_t>(setup.encode(facility.data));
  const uint8_t bearer = 16, highLayer = 0x81;
  const Q931ChannelId channel = {3, 0};
  // Presentation and screening start as 255, absent, and stay so: the screening received with the
  // transferred address is not passed on.
  Q931CallingPartyNumber calling;
  snprintf(calling.digits, sizeof calling.digits, "%s", a.transferredAddress.address.number.digits.text());
  // This record has no constructor, so the braces are what clears typePlan.
  Q931CalledPartyNumber called = {};
  snprintf(called.digits, sizeof called.digits, "%s", a.rerouteingNumber.digits.text());
  Q931Call_TxCustomSetup(leg, &bearer, &channel, &calling, &called, &highLayer, &facility);
  return true;
}

}  // namespace

void Ssct_handleInitiateInvoke(Q931Call* call, const uint8_t* arg, int avail) {
  const int id = static_cast<int>(call->callId.load(std::memory_order_relaxed));
  SsctInitiateArg a;
  if (!a.decode(arg, avail)) {
    IsdnLog_logNaiCall(ilcQ931, illError, call->nai, id, "Call[%d] Failed to decode SsctInitiateArg", id);
    return;
  }
  // A repeated ssctInitiate stops here; otherwise it would place a second leg for the same call.
  if (call->rerouting.state != 0) {
    IsdnLog_logNaiCall(ilcQ931, illTrace, call->nai, id, "Call[%d] Received ssctInitiate.inv in invalid state[%d]",
                       id, call->rerouting.state);
    return;
  }
  call->rerouting.awaitConnect = a.awaitConnect.value;
  // Without a free context nothing is sent: the transferring side's timer
  // reports.
  if (!SendSetupInvoke(a, call)) {
    IsdnLog_logNaiCall(ilcQ931, illError, call->nai, id, "Call[%d] No call context free for the new call of ssctInitiate",
                       id);
    return;
  }
  // Set only after the leg exists, so a failed attempt leaves state 0 and a later ssctInitiate can
  // still be served.
  call->rerouting.state = 2;
  IsdnLog_logNaiCall(ilcQ931, illError, call->nai, id, "Call[%d] Received ssctInitiate.inv", id);
}

int CTInitiateArg::encode(uint8_t* out) const {
  out[0] = 0x30;
  int n = 2;
  n += callIdentity.encode(out + n);
  n += reroutingNumber.encode(out + n);
  out[1] = static_cast<uint8_t>(n - 2);
  return n;
}

// The second element starts where the first ended, at 2 + n, and may use only the size - 2 - n
// octets left in the SEQUENCE.
int CTInitiateArg::decode(const uint8_t* in, int avail) {
  const int size = Sequence(in, avail, "CTInitiateArg");
  if (!size) return 0;
  const int n = callIdentity.decode(in + 2, size - 2);
  if (!n || !reroutingNumber.decode(in + 2 + n, size - 2 - n)) return 0;
  return size;
}

int CTUpdateArg::decode(const uint8_t* in, int avail) {
  const int size = Sequence(in, avail, "CTUpdateArg");
  if (!size || !redirectionNumber.decode(in + 2, size - 2)) return 0;
  return size;
}

int SubaddressTransferArg::decode(const uint8_t* in, int avail) {
  const int size = Sequence(in, avail, "SubaddressTransferArg");
  if (!size || !redirectionSubaddress.decode(in + 2, size - 2)) return 0;
  return size;
}
