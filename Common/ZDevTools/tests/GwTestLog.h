// The tests' gateway logger and reading what it wrote.
#pragma once

#include <string>

namespace gw_test {

// Makes the "gw" logger (tag "ZGW") the one of _zLog, with its trace lines
// written when traces is set.
void UseTestLogger(bool traces = true);
// Everything the "gw" log file holds.
std::string GwLog();

// The log's length when built: what was written after it.
class LogMark {
 public:
  LogMark() : mAt(GwLog().size()) {}
  std::string Since() const;
  // Lines written after the mark that contain text.
  int Count(const std::string& text) const;

 private:
  size_t mAt;
};

}  // namespace gw_test
