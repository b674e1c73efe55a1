// Splits arbitrary text: byte 0 gives the maximum count, byte 1 the
// keep-empty flag and the number of separator bytes that follow.
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "Strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const long maximum = data[0] == 0 ? INT_MAX : data[0] % 8;
  const bool keepEmpty = data[1] & 1;
  size_t count = (data[1] >> 1) % 4 + 1;
  if (size < 2 + count) return 0;
  const std::string separators(reinterpret_cast<const char*>(data + 2), count);
  const std::string text(reinterpret_cast<const char*>(data + 2 + count), size - 2 - count);

  std::vector<std::string> tokens{"kept"};
  const int n = Strings::tokenize(text, tokens, separators, maximum, keepEmpty);
  if (n < 0 || static_cast<size_t>(n) + 1 != tokens.size() || tokens[0] != "kept") abort();
  if (maximum >= 1 && n > maximum) abort();
  size_t bytes = 0;
  for (size_t i = 1; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    bytes += t.size();
    if (!keepEmpty && t.empty()) abort();
    // Only a last token can hold separators.
    if (i + 1 < tokens.size() && t.find_first_of(separators) != std::string::npos) abort();
    if (!t.empty() && separators.find(t[0]) != std::string::npos) abort();
  }
  if (bytes > text.size()) abort();
  return 0;
}
