// The command formatter on any code with an arbitrary parameter block:
// 16 bytes of code, device, object and country, then the block, padded
// with zeros to hold the largest fixed record and zero-terminated; the
// length field of CM_USER_INFORMATION is kept within the block, as the
// API's callers pass it. The block is a heap block of exactly its size.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "Verbose.h"
#include "q9rcodes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 17) return 0;
  int32_t head[4];
  memcpy(head, data, sizeof head);
  const bool null = data[16] & 1;
  const size_t given = size - 17, blockSize = std::max<size_t>(given + 1, 32);
  std::unique_ptr<char[]> block(new char[blockSize]());
  memcpy(block.get(), data + 17, given);
  block[blockSize - 1] = 0;
  if (head[0] == CM_USER_INFORMATION) {
    int32_t length;
    memcpy(&length, block.get() + 4, 4);
    length = std::min<int32_t>(length, static_cast<int32_t>(blockSize - 8));
    memcpy(block.get() + 4, &length, 4);
  }
  const auto country = static_cast<Verbose::R2CountryType>(head[3]);
  const std::string line =
      Verbose::command(head[0], head[1], head[2], null ? nullptr : block.get(), country, Verbose::HUMAN);
  if (line.empty() || line[0] != '<') abort();
  return 0;
}
