// The daemon route's record of one device from arbitrary configuration
// records: 72 bytes of device configuration, then per link a byte (odd: the
// read fails) and 44 bytes of link configuration. The record has 1 to 64
// links, one channel count each, and a serial read from the 12 serial bytes
// only.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "BoardInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 72) return 0;
  // The configuration alone on the heap, so a read past it is caught.
  std::unique_ptr<Q9R_DEVICE_CONFIG> config(new Q9R_DEVICE_CONFIG);
  memcpy(config.get(), data, 72);
  auto readLink = [data, size](int j, Q9R_LINK_CONFIG* link) {
    const size_t at = 72 + 45 * static_cast<size_t>(j);
    if (at + 45 > size || data[at] % 2) return false;
    memcpy(link, data + at + 1, 44);
    return true;
  };
  std::unique_ptr<BoardInfo> b(BoardInfo::fromConfig(*config, 0, readLink));
  if (b->links < 1 || b->links > 64 || b->channels.size() != static_cast<size_t>(b->links)) abort();
  if (config->LinkCount <= 0 && b->channels[0] != config->ChannelCount) abort();
  return 0;
}
