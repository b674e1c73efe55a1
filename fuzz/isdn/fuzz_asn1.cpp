// BER values of the supplementary services decoded from any octets: each
// record from the first octet, within the input only; what decodes is
// encoded again.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "Asn1.h"

namespace {

unsigned gSum;

template <class Record>
void Decode(const uint8_t* data, int size) {
  Record r;
  const int n = r.decode(data, size);
  if (n < 0 || n > size) __builtin_trap();
  uint8_t out[256];
  if (n) gSum += static_cast<unsigned>(r.encode(out));
}

template <class Record>
void DecodeTagged(const uint8_t* data, int size) {
  Record r;
  const int n = r.decode(data, size);
  if (n < 0 || n > size) __builtin_trap();
  uint8_t out[256];
  if (n) gSum += static_cast<unsigned>(r.encode(out, 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact copy, so a read past the input is caught.
  std::vector<uint8_t> in(data, data + size);
  const int n = static_cast<int>(size > 512 ? 512 : size);
  const uint8_t* p = in.data();
  DecodeTagged<Asn1Integer>(p, n);
  DecodeTagged<Asn1Enumerated>(p, n);
  DecodeTagged<Asn1Boolean>(p, n);
  DecodeTagged<Asn1OctetString>(p, n);
  DecodeTagged<Asn1NumericString>(p, n);
  DecodeTagged<NumberScreened>(p, n);
  DecodeTagged<UserSpecifiedSubaddress>(p, n);
  Decode<PartyNumber>(p, n);
  Decode<PresentedNumberScreened>(p, n);
  Decode<PresentedAddressScreened>(p, n);
  Decode<PartySubaddress>(p, n);
  Decode<NetworkFacilityExtension>(p, n);
  Asn1ObjectId id;
  if (id.decode(p, n) > n) __builtin_trap();
  return 0;
}
