// Supplementary-service manager: the ROSE components of received Facility
// contents, dispatched by component and operation; and the single step
// transfer's transferring and transferred-to sides.
#include "Services.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "Asn1.h"
#include "IsdnCore.h"
#include "Q931.h"
#include "Q931Msg.h"
#include "TransferOperations.h"

namespace {

enum Operation {
  opIdentify = 7,
  opInitiate = 9,
  opActive = 11,
  opComplete = 12,
  opUpdate = 13,
  opSubaddress = 14,
  opSsctInitiate = 99,
  opSsctSetup = 100
};

// Facility profile of the single step transfer: networking extensions.
const uint8_t kProfileExtensions = 31;

int CallIdOf(const Q931Call* call) { return static_cast<int>(call->callId.load(std::memory_order_relaxed)); }

// Text beyond 511 characters is cut. It is passed on through %s, so a percent sign in it is not
// read as a format.
void Log(const Q931Call* call, int level, const char* format, ...) TARVO_PRINTF(3, 4);
void Log(const Q931Call* call, int level, const char* format, ...) {
  char text[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  IsdnLog_logNaiCall(ilcQ931, level, call->nai, CallIdOf(call), "%s", text);
}

void CantDecode(const Q931Call* call) { Log(call, illError, "Can't decode facility i.e."); }

// Invoke id and an optional linked id at the head of a component; the
// position after them, 0 on failure (logged).
int ComponentHead(const Q931Call* call, const uint8_t* component, int remaining) {
  Asn1Integer id;
  if (remaining < 3 || !id.decode(component + 2, remaining - 2)) {
    Log(call, illError, "Failed to decode invokeId");
    return 0;
  }
  // Two octets of component header, two of integer header, then the id: a one-octet id gives 4 + 1
  // = 5. A valid position is thus never 0, which leaves 0 free to mean failure.
  int at = 4 + id.length;
  if (at > remaining) {
    CantDecode(call);
    return 0;
  }
  // The linked id is optional. Afterwards at may equal remaining, so callers must cope with
  // nothing following.
  if (at < remaining && component[at] == 0x80) {
    const int linked = Asn1ElementSize(component + at, remaining - at);
    if (!linked) {
      CantDecode(call);
      return 0;
    }
    at += linked;
  }
  return at;
}

void HandleActiveInvoke(const Q931Call* call, const uint8_t* arg, int avail) {
  CTActiveArg a;
  const int n = a.decode(arg, avail);
  if (!n || !a.connectedAddress.present ||
      avail < static_cast<int>(strlen(a.connectedAddress.address.number.digits.text())) + 9) {
    CantDecode(call);
    return;
  }
  Log(call, illTrace, "Received: ctActive.inv(connectedAddress[%s],callStatus[%d])",
      a.connectedAddress.address.number.digits.text(), 0);
}

void HandleCompleteInvoke(const Q931Call* call, const uint8_t* arg, int avail) {
  CTCompleteArg a;
  if (!a.decode(arg, avail)) {
    Log(call, illError, "Can't decode callTransferComplete");
    return;
  }
  Log(call, illTrace, "Received: ctComplete.inv(endDesignation[%d],redirectionNumber[%s],callStatus[%d])",
      static_cast<int>(a.endDesignation.value), a.redirectionNumber.number.number.digits.text(),
      static_cast<int>(a.callStatus.value));
}

// The transferred-to side: an ssctSetup in a received SETUP.
void HandleSetupInvoke(Q931Call* call, const uint8_t* arg, int avail) {
  // Set before decoding, so the mark stands even when the argument is empty or malformed; the
  // number is filled in only after a good decode.
  call->redirectingPresent = 1;
  if (avail <= 0) return;
  PresentedAddressScreened redirecting;
  const int size = Asn1ElementSize(arg, avail);
  // avail is above 0 here, so the tag can be read. The address is decoded from inside the
  // sequence, past two octets of tag and length.
  if (arg[0] != 0x30 || !size || !redirecting.decode(arg + 2, size - 2)) {
    CantDecode(call);
    return;
  }
  snprintf(call->redirectingNumber, sizeof call->redirectingNumber, "%s",
           redirecting.address.number.digits.text());
}

// Passes the error value of a single step transfer to the host as SSCT_RES; a value that does not
// decode is only logged.
void HandleInitiateReturnError(Q931Call* call, const uint8_t* error, int avail) {
  Asn1Integer value;
  if (!value.decode(error, avail)) {
    Log(call, illError, "Failed to decode errorCode");
    return;
  }
  SingleStepTransferRes res;
  res.msgId = SSCT_RES;
  res.callId = static_cast<uint32_t>(CallIdOf(call));
  res.nai = call->nai;
  res.errorCause = value.value;
  Q931Host_deliver(&res);
}

// Reads the opcode after the ids and gives the handler the rest as its argument. With the ids
// ending at 5, opcode octets 02 01 0B fill 5 to 7, so HandleActiveInvoke gets the argument from 8
// on; avail is 0 when there is none.
void HandleRoseInvoke(Q931Call* call, const uint8_t* component, int remaining) {
  const int at = ComponentHead(call, component, remaining);
  if (!at) return;
  Asn1Integer op;
  const int opSize = op.decode(component + at, remaining - at);
  if (!opSize) {
    Log(call, illError, "Failed to decode opcode");
    return;
  }
  const int arg = at + opSize;
  if (arg > remaining) {
    CantDecode(call);
    return;
  }
  const uint8_t* argument = component + arg;
  const int avail = remaining - arg;
  switch (op.value) {
    case opActive:
      HandleActiveInvoke(call, argument, avail);
      break;
    case opComplete:
      HandleCompleteInvoke(call, argument, avail);
      break;
    case opUpdate:
      Log(call, illTrace, "Call[%d] received ctUpdate.inv", CallIdOf(call));
      CT_updateInvoke(call, argument, avail);
      break;
    case opSubaddress:
      Log(call, illTrace, "Call[%d] received subaddressTransfer.inv", CallIdOf(call));
      CT_subaddressInvoke(call, argument, avail);
      break;
    case opSsctInitiate:
      Ssct_handleInitiateInvoke(call, argument, avail);
      break;
    case opSsctSetup:
      HandleSetupInvoke(call, argument, avail);
      break;
    default:
      Log(call, illWarning, "Invoke to service with opcode=%d not handled", static_cast<int>(op.value));
      break;
  }
}

// A result names its operation in one of several encodings, so they are reduced to one number
// before the switch.
void HandleRoseReturnResult(Q931Call* call, const uint8_t* component, int remaining) {
  const int at = ComponentHead(call, component, remaining);
  if (!at) return;
  const uint8_t* e = component + at;
  const int avail = remaining - at;
  const int size = Asn1ElementSize(e, avail);
  if (!size) {
    CantDecode(call);
    return;
  }
  // The value alone, first in a sequence (the result argument after it),
  // or the last octet of an object identifier.
  uint32_t value = 0;
  if (e[0] == 0x02 && e[1] <= 4) {
    Asn1Integer v;
    v.decode(e, avail);
    value = static_cast<uint32_t>(v.value);
  } else if (e[0] == 0x30) {
    Asn1ObjectId v;
    Asn1Integer i;
    if (size > 2 && e[2] == 0x02 && i.decode(e + 2, size - 2))
      value = static_cast<uint32_t>(i.value);
    else if (size > 2 && v.decode(e + 2, size - 2))
      value = v.value;
    else {
      CantDecode(call);
      return;
    }
  } else {
    Asn1ObjectId v;
    v.decode(e, avail);
    value = v.value;
  }
  switch (value) {
    case opInitiate:
      CT_initiateReturnResult(call);
      break;
    // Goes on only if octets follow the value inside the sequence. For 30 0A 02 01 07 and seven
    // more octets, size is 12, above 2 + 2 + 1, so the argument starts at e + 5 and is 7 octets
    // long.
    case opIdentify:
      // The result argument follows the value in the sequence.
      if (e[0] == 0x30 && e[2] == 0x02 && size > 2 + 2 + e[3]) CT_identifyReturnResult(call, e + 4 + e[3], size - 4 - e[3]);
      break;
    // Nothing to do on success; the case keeps this result out of the warning below.
    case opSsctInitiate:
      break;
    default:
      Log(call, illWarning, "ReturnResult with opcode=%d not handled", static_cast<int>(value));
      break;
  }
}

void HandleRoseReturnError(Q931Call* call, const uint8_t* component, int remaining) {
  const int at = ComponentHead(call, component, remaining);
  if (!at) return;
  // A running transfer step claims the error whatever its invoke id; otherwise it is taken as the
  // answer to a single step transfer.
  if (call->transferring) {
    CT_stepFailed(call);
    return;
  }
  HandleInitiateReturnError(call, component + at, remaining - at);
}

void HandleRoseReject(Q931Call* call, const uint8_t*, int) {
  // With no transfer step running a reject is only logged, unlike a return error, which goes to
  // the host.
  if (call->transferring) {
    CT_stepFailed(call);
    return;
  }
  Log(call, illWarning, "Rose Reject component not handled ...");
}

}  // namespace

void ServiceMgr_init() {}

// Returns length once the message is handed to Q931TxMsg_dataReq, 0 when it was not built.
int Services_facility(Q931Call* call, uint8_t profile, const uint8_t* contents, int length) {
  Q931FacilityData facility;
  // The element's length octet also counts the profile octet, so 254 contents octets give its
  // largest value, 255.
  if (!call || length < 0 || length > static_cast<int>(sizeof facility.data) || length > 254) return 0;
  facility.length = static_cast<uint8_t>(length);
  memcpy(facility.data, contents, static_cast<size_t>(length));
  if (!Q931TxMsg_initWithCall(qmFacility, call, call->callId.load(std::memory_order_relaxed))) return 0;
  Q931TxMsg_addFacility(profile, facility);
  Q931TxMsg_dataReq(call->nai);
  return length;
}

// Handles one component only: the optional envelopes are skipped, and the tag after them picks the
// handler.
void processEncodedServiceData(const Q931FacilityData* facility, Q931Call* call) {
  if (!facility || !call) return;
  const uint8_t* data = facility->data;
  const int length = facility->length;
  int at = 0;
  // An envelope may be absent, but they are recognised in this order only, since the loop tries
  // each tag once. One out of order reaches the switch below as an unknown tag.
  for (uint8_t envelope : {0xAA, 0x92, 0x8B}) {
    if (at >= length || data[at] != envelope) continue;
    const int size = Asn1ElementSize(data + at, length - at);
    if (!size) {
      CantDecode(call);
      return;
    }
    at += size;
  }
  // Also catches a Facility without contents, before component[0] is read.
  if (at >= length) {
    CantDecode(call);
    return;
  }
  const uint8_t* component = data + at;
  // Counts to the end of the contents, not to the end of this component.
  const int remaining = length - at;
  switch (component[0]) {
    case 0xA1:
      HandleRoseInvoke(call, component, remaining);
      break;
    case 0xA2:
      HandleRoseReturnResult(call, component, remaining);
      break;
    case 0xA3:
      HandleRoseReturnError(call, component, remaining);
      break;
    case 0xA4:
      HandleRoseReject(call, component, remaining);
      break;
    default:
      Log(call, illWarning, "Failed to process facility i.e. contents. CallId[%d]-FacilityTag[0x%X]", CallIdOf(call),
          component[0]);
      break;
  }
}

void Services_singleStepTransferReq(Q931Call* call, SingleStepTransferReq* request) {
  if (!call || !request) return;
  uint8_t contents[128];
  // The invoke id is the low seven bits of the call id, which keeps it in one octet and
  // non-negative: call id 300 gives 300 & 127 = 44.
  const int n = Ssct_initiateContents(contents, static_cast<uint8_t>(CallIdOf(call) & 0x7F),
                                      request->transferredTo ? request->transferredTo->digits : "",
                                      call->numberText, request->awaitConnect != 0);
  if (!Services_facility(call, kProfileExtensions, contents, n)) return;
  // A request that could not be built starts no timer.
  Q931Call_startTimer(qtSsct, call->nai);
}
