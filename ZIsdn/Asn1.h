// BER values of the supplementary services: the primitive types and the
// QSIG party addresses, each a plain record with encode and decode.
//
// Lengths are the short form only (0 to 127). encode writes into the
// caller's buffer and returns the octets written. decode reads from the
// element's tag octet, never past `avail` octets, and returns the octets
// the element occupies, or 0 on failure; the record keeps what was set
// before a failure (callers start from zeros).
#pragma once

#include <stdint.h>

// Universal tag when tag < 0, else context-specific primitive 0x80 | tag.
struct Asn1Integer {
  int32_t value = 0;
  int length = 0;
  int encode(uint8_t* out, int tag = -1) const;
  int decode(const uint8_t* in, int avail);
};

struct Asn1Enumerated {
  uint32_t value = 0;
  int encode(uint8_t* out, int tag = -1) const;
  int decode(const uint8_t* in, int avail);
};

struct Asn1Boolean {
  uint8_t value = 0;
  int encode(uint8_t* out, int tag = -1) const;
  int decode(const uint8_t* in, int avail);
};

// Up to 20 octets; a longer one is not copied, its length is kept.
struct Asn1OctetString {
  static const int kMax = 20;
  uint8_t octets[kMax + 1] = {};  // NUL after the octets, for digit texts
  int length = 0;
  // Stores up to kMax octets.
  void set(const uint8_t* data, int n);
  int encode(uint8_t* out, int tag = -1) const;
  int decode(const uint8_t* in, int avail);

 protected:
  int decodeAs(const uint8_t* in, int avail, const char* what);
  int encodeAs(uint8_t* out, int tag, uint8_t universal) const;
};

struct Asn1NumericString : Asn1OctetString {
  // Up to kMax digits of text (a longer text is cut at kMax).
  void set(const char* digits);
  const char* text() const { return reinterpret_cast<const char*>(octets); }
  int encode(uint8_t* out, int tag = -1) const { return encodeAs(out, tag, 0x12); }
  int decode(const uint8_t* in, int avail) { return decodeAs(in, avail, "Asn1NumericString"); }
};

// Decoded only: the last content octet (a local value or the last arc).
struct Asn1ObjectId {
  uint32_t value = 0;
  int length = 0;
  int decode(const uint8_t* in, int avail);
};

// Sent as unknownPartyNumber [0]; read from [0], publicPartyNumber [1] and
// privatePartyNumber [5].
struct PartyNumber {
  Asn1NumericString digits;
  int encode(uint8_t* out) const;
  int decode(const uint8_t* in, int avail);
};

// Screening indicator: 0 user provided not screened, 1 verified and
// passed, 2 verified and failed, 3 network provided.
struct NumberScreened {
  PartyNumber number;
  Asn1Enumerated screening;
  // Constructed, 0xA0 | tag.
  int encode(uint8_t* out, int tag) const;
  int decode(const uint8_t* in, int avail);
};

typedef NumberScreened AddressScreened;

// Choice 0 presentationAllowedNumber, 1 presentationRestricted, 2
// numberNotAvailableDueToInterworking, 3 presentationRestrictedNumber.
struct PresentedNumberScreened {
  int choice = 0;
  NumberScreened number;
  int encode(uint8_t* out) const;
  int decode(const uint8_t* in, int avail);
};

// Sent as presentationAllowedAddress [0]; other choices are skipped.
struct PresentedAddressScreened {
  AddressScreened address;
  bool present = false;  // [0] was decoded
  int encode(uint8_t* out) const;
  int decode(const uint8_t* in, int avail);
};

struct UserSpecifiedSubaddress {
  Asn1OctetString octets;
  int encode(uint8_t* out, int tag) const;
  int decode(const uint8_t* in, int avail);
};

// Choice 0 user-specified [0], 1 NSAP (sent as [1] primitive).
struct PartySubaddress {
  int choice = 0;
  UserSpecifiedSubaddress user;
  Asn1OctetString nsap;
  int encode(uint8_t* out) const;
  int decode(const uint8_t* in, int avail);
};

// Source and destination entity: 0 endPINX, 1 anyTypeOfPINX.
struct NetworkFacilityExtension {
  Asn1Enumerated source, destination;
  int encode(uint8_t* out) const;
  int decode(const uint8_t* in, int avail);
};

// Octets of the element at in (tag, length, contents) when they lie within
// avail, else 0.
int Asn1ElementSize(const uint8_t* in, int avail);
