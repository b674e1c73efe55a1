// The .lang line parser on random lines.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "ZTranslateList.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line((const char*)data, size > 1023 ? 1023 : size);
  line = line.c_str();  // as read: up to the first NUL
  char key[ZTranslateList::kMaxText + 1];
  char value[ZTranslateList::kMaxText + 1];
  bool has = false;
  ZTranslateList::ParseLine(line.c_str(), "EN", key, value, &has);
  if (strlen(key) > (size_t)ZTranslateList::kMaxText || strlen(value) > (size_t)ZTranslateList::kMaxText)
    __builtin_trap();
  char small[8];
  ZTranslateList::ScanField(line.c_str(), small, sizeof small);
  return 0;
}
