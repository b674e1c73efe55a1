// Board file texts as the tests look at them: lines, headers, blocks.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace boardfile_text {

using Texts = std::vector<std::string>;

inline Texts Lines(const std::string& text) {
  Texts out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

inline Texts Headers(const std::string& text) {
  Texts out;
  for (const std::string& line : Lines(text)) {
    if (!line.empty() && line[0] == '[') out.push_back(line);
  }
  return out;
}

// The lines of one "[name]" block.
inline Texts Block(const std::string& text, const std::string& header) {
  Texts out;
  bool inside = false;
  for (const std::string& line : Lines(text)) {
    if (!line.empty() && line[0] == '[') {
      // One step both enters and leaves a block. If a header occurs twice, the lines of both
      // blocks are joined.
      inside = line == header;
      continue;
    }
    if (inside) out.push_back(line);
  }
  return out;
}

inline bool Has(const Texts& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

inline bool HasName(const Texts& lines, const std::string& name) {
  for (const std::string& l : lines) {
    // The equals sign is compared too, so PIN1 does not match a line PIN10=5. A line shorter than
    // the name simply differs.
    if (l.compare(0, name.size() + 1, name + "=") == 0) return true;
  }
  return false;
}

}  // namespace boardfile_text
