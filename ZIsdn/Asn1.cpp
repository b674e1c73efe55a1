/*
 * Writes and reads BER elements as a tag octet, a length octet and the contents; composite records
 * call their members' encode and decode one after another. The encoders are given no buffer size,
 * so the caller must provide the room. Each decoder first bounds its element with Asn1ElementSize
 * and hands nested ones only what is left of it, so an inner length cannot reach beyond its
 * parent. A member that returns 0 makes the record around it return 0 too.
 */
#include "Asn1.h"

#include <string.h>

#include "IsdnCore.h"

namespace {

uint8_t PrimitiveTag(int tag, uint8_t universal) {
  return tag < 0 ? universal : static_cast<uint8_t>(0x80 | tag);
}

// Tag and length of a primitive element; the contents follow.
int Head(uint8_t* out, int tag, uint8_t universal, int length) {
  out[0] = PrimitiveTag(tag, universal);
  out[1] = static_cast<uint8_t>(length);
  return 2;
}

}  // namespace

// For 02 01 05 the result is 3 with avail 3 and 0 with avail 2. An empty element counts 2, so 0 is
// free to mean failure.
int Asn1ElementSize(const uint8_t* in, int avail) {
  if (!in || avail < 2) return 0;
  const int size = 2 + in[1];
  return size <= avail ? size : 0;
}

int Asn1Integer::encode(uint8_t* out, int tag) const {
  // BER integers are two's complement, so 128 needs two octets, 00 80: a lone 80 would stand for a
  // negative number.
  const int count = value < 128 ? 1 : value < 0x8000 ? 2 : value < 0x800000 ? 3 : 4;
  Head(out, tag, 0x02, count);
  uint32_t v = static_cast<uint32_t>(value);
  // Fills the contents from the last octet backwards: 300 (0x12C) has count 2 and puts 2C in
  // out[3], then 01 in out[2].
  for (int i = count; i > 0; --i, v >>= 8) out[1 + i] = static_cast<uint8_t>(v & 0xFF);
  return 2 + count;
}

int Asn1Integer::decode(const uint8_t* in, int avail) {
  const int size = Asn1ElementSize(in, avail);
  if (!size) return 0;
  if (in[1] > 4) {
    IsdnLog_log(ilcIsdn, illError, "Can't decode ASN1 integer, length (%d) > 4", in[1]);
    return 0;
  }
  uint32_t v = 0;
  for (int i = 0; i < in[1]; ++i) v = (v << 8) | in[2 + i];
  value = static_cast<int32_t>(v);
  // PartyNumber::decode uses this length to check that its own element has room for the digits.
  length = in[1];
  return size;
}

int Asn1Enumerated::encode(uint8_t* out, int tag) const {
  Head(out, tag, 0x0A, 1);
  out[2] = static_cast<uint8_t>(value & 0xFF);
  return 3;
}

int Asn1Enumerated::decode(const uint8_t* in, int avail) {
  const int size = Asn1ElementSize(in, avail);
  if (!size) return 0;
  if (in[1] != 1) {
    IsdnLog_log(ilcIsdn, illError, "Error decoding Asn1Enumerated, length != 1");
    return 0;
  }
  value = in[2];
  return size;
}

int Asn1Boolean::encode(uint8_t* out, int tag) const {
  Head(out, tag, 0x01, 1);
  out[2] = value ? 0xFF : 0x00;
  return 3;
}

int Asn1Boolean::decode(const uint8_t* in, int avail) {
  const int size = Asn1ElementSize(in, avail);
  // An empty element has no in[2]; reading it could go past avail.
  if (!size || in[1] < 1) return 0;
  // BER takes any non-zero octet as true, while encode writes FF.
  value = in[2] != 0;
  return size;
}

void Asn1OctetString::set(const uint8_t* data, int n) {
  // octets has kMax + 1 places, so the NUL still fits after 20 octets.
  length = n < 0 ? 0 : n > kMax ? kMax : n;
  memcpy(octets, data, static_cast<size_t>(length));
  octets[length] = 0;
}

int Asn1OctetString::encodeAs(uint8_t* out, int tag, uint8_t universal) const {
  // decodeAs keeps the received length even above kMax; without the limit here a length of 25
  // would read past the end of octets.
  const int n = length < 0 ? 0 : length > kMax ? kMax : length;
  Head(out, tag, universal, n);
  // By length: a subaddress may hold zero octets.
  memcpy(out + 2, octets, static_cast<size_t>(n));
  return 2 + n;
}

int Asn1OctetString::encode(uint8_t* out, int tag) const { return encodeAs(out, tag, 0x04); }

int Asn1OctetString::decode(const uint8_t* in, int avail) { return decodeAs(in, avail, "Asn1OctetString"); }

int Asn1OctetString::decodeAs(const uint8_t* in, int avail, const char* what) {
  const int size = Asn1ElementSize(in, avail);
  if (!size) return 0;
  length = in[1];
  if (length > kMax) {
    IsdnLog_log(ilcIsdn, illError, "Error decoding %s, encodedData[1]=%d > %d", what, length, kMax);
    // Returns the size rather than 0, so that the caller can step over the element and go on with
    // the next one.
    return size;
  }
  memcpy(octets, in + 2, static_cast<size_t>(length));
  octets[length] = 0;
  return size;
}

void Asn1NumericString::set(const char* digits) {
  // A null pointer becomes an empty text, and strnlen looks at no more than kMax characters.
  const size_t n = digits ? strnlen(digits, kMax) : 0;
  Asn1OctetString::set(reinterpret_cast<const uint8_t*>(digits ? digits : ""), static_cast<int>(n));
}

int Asn1ObjectId::decode(const uint8_t* in, int avail) {
  const int size = Asn1ElementSize(in, avail);
  if (!size) return 0;
  length = in[1];
  // The contents end at in[1 + length]: 06 03 2B 0C 09 gives in[4], which is 9. When empty, that
  // index would be the length octet itself, hence the 0.
  value = length ? in[1 + length] : 0;
  return size;
}

int PartyNumber::encode(uint8_t* out) const { return digits.encode(out, 0); }

int PartyNumber::decode(const uint8_t* in, int avail) {
  const int size = Asn1ElementSize(in, avail);
  if (!size) return 0;
  if (in[0] == 0x80) return digits.decode(in, avail);
  if (in[0] != 0xA1 && in[0] != 0xA5) {
    IsdnLog_log(ilcIsdn, illWarning, "Can't decode PartyNumber");
    return 0;
  }
  // typeOfNumber, then the digits, inside this element.
  Asn1Integer type;
  const int typeSize = type.decode(in + 2, size - 2);
  // The contents must hold the type (2 + type.length) and at least the digits' tag and length, 2
  // more. In A1 07 0A 01 00 12 02 31 32 the type takes 3 octets, 7 is not below 5, and the digits
  // start at in + 5.
  if (!typeSize || in[1] < type.length + 4 || !digits.decode(in + 2 + typeSize, size - 2 - typeSize)) {
    IsdnLog_log(ilcIsdn, illError, "Failed to decode partyNumber");
    return 0;
  }
  return size;
}

int NumberScreened::encode(uint8_t* out, int tag) const {
  out[0] = static_cast<uint8_t>(0xA0 | tag);
  int n = 2;
  n += number.encode(out + n);
  n += screening.encode(out + n);
  // The length is known only once both members are written. At most 22 octets of number and 3 of
  // screening precede it, so one octet is enough.
  out[1] = static_cast<uint8_t>(n - 2);
  return n;
}

int NumberScreened::decode(const uint8_t* in, int avail) {
  const int size = Asn1ElementSize(in, avail);
  if (!size) return 0;
  const int n = number.decode(in + 2, size - 2);
  if (!n || !screening.decode(in + 2 + n, size - 2 - n)) return 0;
  return size;
}

int PresentedNumberScreened::encode(uint8_t* out) const {
  // Choices 0 and 3 carry a number; 1 and 2 are NULLs and go out as a bare header, A1 00 or A2 00.
  if (choice == 0 || choice == 3) return number.encode(out, choice);
  out[0] = static_cast<uint8_t>(0xA0 | (choice & 3));
  out[1] = 0;
  return 2;
}

int PresentedNumberScreened::decode(const uint8_t* in, int avail) {
  const int size = Asn1ElementSize(in, avail);
  if (!size) return 0;
  // The NULL choices also in their primitive form (81 00, 82 00).
  if (in[0] >= 0xA0 && in[0] <= 0xA3) {
    choice = in[0] & 3;
    return choice == 0 || choice == 3 ? number.decode(in, avail) : size;
  }
  if (in[0] == 0x81 || in[0] == 0x82) {
    choice = in[0] & 3;
    return size;
  }
  return 0;
}

int PresentedAddressScreened::encode(uint8_t* out) const { return address.encode(out, 0); }

int PresentedAddressScreened::decode(const uint8_t* in, int avail) {
  const int size = Asn1ElementSize(in, avail);
  if (!size) return 0;
  // Another choice counts as read with present left as it was, so callers must test present and
  // not just the result.
  if (in[0] != 0xA0) return size;
  if (!address.decode(in, avail)) return 0;
  present = true;
  return size;
}

int UserSpecifiedSubaddress::encode(uint8_t* out, int tag) const {
  out[0] = static_cast<uint8_t>(0xA0 | tag);
  // The octet string keeps its own header inside the tagged one: a single octet 31 with tag 0
  // becomes A0 03 04 01 31.
  const int n = octets.encode(out + 2);
  out[1] = static_cast<uint8_t>(n);
  return 2 + n;
}

int UserSpecifiedSubaddress::decode(const uint8_t* in, int avail) {
  const int size = Asn1ElementSize(in, avail);
  if (!size || !octets.decode(in + 2, size - 2)) return 0;
  return size;
}

int PartySubaddress::encode(uint8_t* out) const {
  if (choice == 0) return user.encode(out, 0);
  if (choice == 1) return nsap.encode(out, 1);
  return 0;
}

int PartySubaddress::decode(const uint8_t* in, int avail) {
  const int size = Asn1ElementSize(in, avail);
  if (!size) return 0;
  if (in[0] == 0xA0) {
    if (!user.decode(in, avail)) return 0;
    // Set after the contents have decoded, so a failure leaves the earlier choice standing.
    choice = 0;
    return size;
  }
  // NSAP as this codec writes it (81) and constructed (A1).
  if (in[0] == 0xA1 || in[0] == 0x81) {
    if (!nsap.decode(in, avail)) return 0;
    choice = 1;
    return size;
  }
  return 0;
}

int NetworkFacilityExtension::encode(uint8_t* out) const {
  out[0] = 0xAA;
  out[1] = 6;
  // Each entity takes 3 octets, which fixes the second at out + 5 and the length at 6; with both 0
  // the result is AA 06 80 01 00 82 01 00.
  source.encode(out + 2, 0);
  destination.encode(out + 5, 2);
  return 8;
}

int NetworkFacilityExtension::decode(const uint8_t* in, int avail) {
  const int size = Asn1ElementSize(in, avail);
  if (!size || in[0] != 0xAA) return 0;
  const int n = source.decode(in + 2, size - 2);
  if (!n || !destination.decode(in + 2 + n, size - 2 - n)) return 0;
  return size;
}
