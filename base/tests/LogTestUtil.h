// Helpers of the logging and timer tests: a settable clock, log paths of
// the test root and waiting for text to appear in a file.
#pragma once

#include <atomic>
#include <regex.h>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ZSystemTime.h"

namespace logtest {

// Local time served to GetTime while installed.
struct FakeClock {
  static inline std::atomic<int> Year{2026}, Month{12}, Day{15}, Hour{10}, Minute{20}, Second{30},
      Millis{45};
  static void Hook(ZSystemTime* out) {
    out->Year = (uint16_t)Year.load();
    out->Month = (uint8_t)Month.load();
    out->Day = (uint8_t)Day.load();
    out->Hour = (uint8_t)Hour.load();
    out->Minute = (uint8_t)Minute.load();
    out->Second = (uint8_t)Second.load();
    out->Spare = 0;
    out->Milliseconds = (uint16_t)Millis.load();
  }
  static void Install(int y, int mo, int d, int h = 10, int mi = 20, int s = 30, int ms = 45) {
    Set(y, mo, d, h, mi, s, ms);
    tarvo_test::SetTestTimeHook(Hook);
  }
  static void Set(int y, int mo, int d, int h = 10, int mi = 20, int s = 30, int ms = 45) {
    Year = y; Month = mo; Day = d; Hour = h; Minute = mi; Second = s; Millis = ms;
  }
};

inline std::string DayName(int y, int m, int d) {
  char b[16];
  snprintf(b, sizeof b, "%04d.%02d.%02d", y, m, d);
  return b;
}

inline std::string Today() {
  ZSystemTime t;
  tarvo_test::GetTime(&t);
  return DayName(t.Year, t.Month, t.Day);
}

// The log root of the test: <root>/var/log/tarvo2.1
inline std::string LogRoot() { return tarvo_test::RootPath("/var/log/tarvo2.1"); }

inline std::string ReadOr(const std::string& path) {
  return tarvo_test::FileExists(path) ? tarvo_test::ReadFile(path) : std::string();
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// Lines matching an extended regular expression (a backslash makes the
// next character literal).
inline int CountLines(const std::string& text, const std::string& pattern) {
  std::string ere;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size())
      ere += std::string("[") + pattern[++i] + "]";
    else
      ere += pattern[i];
  }
  regex_t re;
  if (regcomp(&re, ere.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return -1;
  int n = 0;
  for (const std::string& l : Lines(text))
    if (regexec(&re, l.c_str(), 0, nullptr, 0) == 0) ++n;
  regfree(&re);
  return n;
}

inline size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
  return n;
}

// Waits until the file holds part at least times times.
inline bool WaitForText(const std::string& path, const std::string& part, int ms, size_t times = 1) {
  unsigned start = tarvo_test::GetTick();
  for (;;) {
    if (Count(ReadOr(path), part) >= times) return true;
    if ((int)(tarvo_test::GetTick() - start) > ms) return false;
    tarvo_test::Delay(20);
  }
}

}  // namespace logtest
