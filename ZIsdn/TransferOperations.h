// Arguments and components of the transfer operations: call transfer
// (callTransferActive, callTransferComplete) as received, and single step
// transfer (ssctInitiate, ssctSetup) both ways.
#pragma once

#include <stdint.h>

#include "Asn1.h"

struct Q931Call;

// callTransferActive: connectedAddress.
struct CTActiveArg {
  PresentedAddressScreened connectedAddress;
  int decode(const uint8_t* in, int avail);
};

// callTransferComplete: endDesignation (0 primaryEnd, 1 secondaryEnd),
// redirectionNumber, callStatus (0 answered, 1 alerting; answered when
// left out).
struct CTCompleteArg {
  Asn1Enumerated endDesignation;
  PresentedNumberScreened redirectionNumber;
  Asn1Enumerated callStatus;
  int decode(const uint8_t* in, int avail);
};

// ssctInitiate: the new destination, the party transferred, and whether
// the transfer waits for the new call's answer.
struct SsctInitiateArg {
  PartyNumber rerouteingNumber;
  PresentedAddressScreened transferredAddress;
  Asn1Boolean awaitConnect;
  int encode(uint8_t* out) const;
  int decode(const uint8_t* in, int avail);
};

struct SsctInitiateOperationApdu {
  Asn1Integer invokeId;
  Asn1Integer operation;  // 99
  SsctInitiateArg argument;
  int encode(uint8_t* out) const;
  int decode(const uint8_t* in, int avail);
};

// ssctSetup, no argument.
struct SsctSetupOperationApdu {
  Asn1Integer invokeId;
  int encode(uint8_t* out) const;
};

// Facility contents of an ssctInitiate: the network facility extension,
// then the invoke; their length. Digits beyond 20 are not sent.
int Ssct_initiateContents(uint8_t* out, uint8_t invokeId, const char* transferredTo, const char* transferred,
                          bool awaitConnect);
// The rerouting side: an ssctInitiate invoke received on the call.
void Ssct_handleInitiateInvoke(Q931Call* call, const uint8_t* arg, int avail);
// Sends a FACILITY with the contents on the call; 0 when nothing went.
int Services_facility(Q931Call* call, uint8_t profile, const uint8_t* contents, int length);

// callTransferInitiate (and the identify result): callIdentity,
// reroutingNumber.
struct CTInitiateArg {
  Asn1NumericString callIdentity;
  PartyNumber reroutingNumber;
  int encode(uint8_t* out) const;
  int decode(const uint8_t* in, int avail);
};
typedef CTInitiateArg CTIdentifyResult;

// callTransferUpdate: redirectionNumber.
struct CTUpdateArg {
  PresentedNumberScreened redirectionNumber;
  int decode(const uint8_t* in, int avail);
};

// subaddressTransfer: redirectionSubaddress.
struct SubaddressTransferArg {
  PartySubaddress redirectionSubaddress;
  int decode(const uint8_t* in, int avail);
};

// One call transfer in progress, shared by both calls.
class CTTransferring {
 public:
  uint8_t state = 0;  // 0 idle, 1 joined (secondary not answered), 2 identify sent, 3 initiate sent
  Q931Call* primary = nullptr;
  Q931Call* secondary = nullptr;
  uint8_t rerouting = 0, join = 0;
  // The call running transfer timer 1 or 3, and the timer's handle.
  Q931Call* timerCall = nullptr;
  uint64_t timer = 0;
  CTIdentifyResult identified;
};

// Two joined calls: clearing one clears the other.
class CTTransit {
 public:
  uint8_t state = 1;  // 1 active, 0 done
  Q931Call* calls[2] = {nullptr, nullptr};
};

// Service manager hooks of the call transfer (ROSE components on a call
// holding a transfer object).
void CT_identifyReturnResult(Q931Call* call, const uint8_t* result, int avail);
void CT_initiateReturnResult(Q931Call* call);
// A reject or return error of the step in progress.
void CT_stepFailed(Q931Call* call);
void CT_updateInvoke(Q931Call* call, const uint8_t* arg, int avail);
void CT_subaddressInvoke(Q931Call* call, const uint8_t* arg, int avail);
