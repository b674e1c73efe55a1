// GetEventParam on random parameter texts, records and buffer sizes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ZBaseException.h"
#include "q9rcodes.h"
#include "q9rdefs.h"

// Builds an event whose code, parameter name and buffer size come from the first three bytes and
// whose parameter text is the rest, then calls GetEventParam on it. A zero result with a real
// buffer must leave a NUL somewhere in that buffer; a ZBaseException is an accepted outcome.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const int codes[] = {EV_NEW_CALL, EV_SEIZURE, EV_VOIP_SEIZURE, EV_SMS_DATA};
  static const char* const names[] = {"dest_addr", "orig_addr", "a", "", "sms_data"};
  const int code = codes[data[0] % 4];
  const char* name = names[data[1] % 5];
  // The cast gives -128 to 127: 0xFF asks for -1, and the call then gets a null buffer.
  const int bufSize = (int)(int8_t)data[2];  // negative sizes too
  data += 3;
  size -= 3;
  // The parameter area holds exactly the input, unterminated.
  std::vector<char> block(sizeof(Q9R_EVENT) + size);
  Q9R_EVENT* e = reinterpret_cast<Q9R_EVENT*>(block.data());
  memset(e, 0, sizeof *e);
  e->Code = code;
  e->ParamSize = (int)size;
  e->Params = size ? block.data() + sizeof(Q9R_EVENT) : nullptr;
  if (size) memcpy(e->Params, data, size);
  std::vector<char> out(bufSize > 0 ? (size_t)bufSize : 1);
  try {
    int r = GetEventParam(e, name, bufSize > 0 ? out.data() : nullptr, bufSize);
    if (r == 0 && bufSize > 0 && !memchr(out.data(), 0, out.size())) __builtin_trap();
  } catch (ZBaseException* ex) {
    delete ex;
  }
  return 0;
}
