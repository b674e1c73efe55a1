// Intel HEX firmware lines of any shape: the line checks and the record
// fields stay inside the line.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ZATFrames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // What the line reader delivers: at most 49 characters, NUL-terminated.
  if (size > 49) size = 49;
  std::vector<char> line(data, data + size);
  line.push_back(0);
  const int n = static_cast<int>(strlen(line.data()));
  ZATFrames::HexRecord r = ZATFrames::ParseHexLine(line.data(), n);
  if (!r.Error && (r.Count < 0 || r.Count > 18)) __builtin_trap();
  std::vector<char> text(line.begin(), line.begin() + n);
  text.push_back(0);
  (void)ZATFrames::iHexCheckCrc(text.data());
  (void)ZATFrames::HexToNum(text.data());
  return 0;
}
