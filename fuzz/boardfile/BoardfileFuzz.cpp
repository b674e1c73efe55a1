// The first three bytes choose the device type, the link count and the
// channels per link; the rest is the file. Reading never throws; what is
// written reads back to the same values, and writing that again changes
// nothing.
#include <stdint.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "Boardfile.h"

namespace {

std::string Written(Boardfile& file) {
  std::ostringstream out;
  if (!file.serialize(out)) abort();
  return out.str();
}

void Values(Section* section, std::vector<std::string>& out) {
  for (auto& entry : section->optionsByName) {
    std::string value;
    entry.second.store(value);
    out.push_back(entry.first + "=" + value);
  }
  for (auto& entry : section->subsectionsByName) Values(entry.second, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const ZDeviceType type = static_cast<ZDeviceType>(data[0] % 17);
  const uint32_t links = data[1] % 5;
  const std::vector<int32_t> channels(links, data[2] % 40);
  const std::string text(reinterpret_cast<const char*>(data + 3), size - 3);

  Boardfile first(1, links, channels, type);
  std::istringstream in(text);
  first.deserialize(in);
  const std::string once = Written(first);

  Boardfile second(1, links, channels, type);
  std::istringstream back(once);
  second.deserialize(back);
  std::vector<std::string> a, b;
  Values(&first, a);
  Values(&second, b);
  if (a != b) abort();
  const std::string twice = Written(second);

  Boardfile third(1, links, channels, type);
  std::istringstream again(twice);
  third.deserialize(again);
  if (Written(third) != twice) abort();
  return 0;
}
