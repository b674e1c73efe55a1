// The static event formatter on arbitrary events: 24 bytes of code, AddInfo,
// device, object, signalling and country, one flag byte (bit 0: no Params,
// bit 1: a negative ParamSize), then the parameter area. The event and its
// area are one heap block of exactly that size, so a read past the area is
// caught.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "Verbose.h"
#include "q9r.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 25) return 0;
  int32_t head[6];
  memcpy(head, data, sizeof head);
  const uint8_t flags = data[24];
  const size_t areaSize = (flags & 2) ? 0 : size - 25;
  std::unique_ptr<char[]> block(new char[sizeof(Q9R_EVENT) + areaSize]);
  Q9R_EVENT* e = reinterpret_cast<Q9R_EVENT*>(block.get());
  memset(e, 0, sizeof *e);
  e->Code = head[0];
  e->AddInfo = head[1];
  e->DeviceId = head[2];
  char* area = block.get() + sizeof(Q9R_EVENT);
  memcpy(area, data + 25, areaSize);
  e->Params = (flags & 1) ? nullptr : area;
  e->ParamSize = (flags & 2) ? -static_cast<int32_t>(size - 25) : static_cast<int32_t>(areaSize);
  const auto country = static_cast<Verbose::R2CountryType>(head[5]);
  const std::string line = Verbose::event(head[4], head[3], e, country, static_cast<Verbose::Presentation>(flags >> 2));
  if (line.empty() || line[0] != '<') abort();
  return 0;
}
