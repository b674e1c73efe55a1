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
