// Running the independent peers (python3-gammu, text2pcap, tshark).
#pragma once

#include <stdio.h>

#include <string>

namespace gsm_test {

// Standard output of a shell command, without its trailing line ends.
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace gsm_test
