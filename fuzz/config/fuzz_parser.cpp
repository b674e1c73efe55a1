// Parameter texts of any shape: the parser either fills its slots with
// terminated values inside its copy or raises its exception.
#include <stdint.h>
#include <string.h>

#include <string>

#include "ZParser.h"

namespace {

class FuzzParams : public ZParser {
 public:
  explicit FuzzParams(const char* text) : ZParser(text) {
    static const char* const kKeys[] = {"dest_addr", "orig_addr", "a", "b", "volume"};
    mKeys = kKeys;
    mValues = mSlots;
    mCount = 5;
  }
  char* mSlots[5];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text((const char*)data, size);
  FuzzParams p(text.c_str());
  try {
    p.Parse();
  } catch (ZBaseException* e) {
    if (!e->GetMessage()) __builtin_trap();
    delete e;
  }
  for (int i = 0; i < 5; ++i)
    if (p.GetValue(i)) (void)strlen(p.GetValue(i));
  p.GetValueBool(0, false);
  ZSingleParam single(text.c_str(), "volume");
  try {
    single.Parse();
  } catch (ZBaseException* e) {
    delete e;
  }
  return 0;
}
