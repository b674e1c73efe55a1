// Words and numbers of the emulator's configuration and control lines.
#pragma once

#include <errno.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

namespace zemu {

// The blank-separated words of s.
inline std::vector<std::string> Words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

// A decimal or 0x-hexadecimal number from 0 to hi, the whole of text.
inline bool Number(const std::string& text, unsigned long long hi, unsigned long long* out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace zemu
