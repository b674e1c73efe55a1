// Payloads of any length into every decoder with any room, and scripts of
// blocks and flushes into the buffering encoders: nothing is written past
// the room or the result length, the stores stay within their room.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "CodecAdaptor.h"
#include "CodecStates.h"
#include "FuzzSupport.h"

using namespace Vocal::UA;

namespace {

const int kGuard = 32;

void Decode(CodecAdaptor& codec, CodecStates& states, const uint8_t* in, int length, int room) {
  std::vector<char> out((size_t)room + kGuard, 0x5A);
  int written = room;
  const int code = codec.decode((const char*)in, length, out.data(), written, &states);
  Check(written >= 0 && written <= room);
  if (code != 0) Check(written == 0);
  for (int i = room; i < room + kGuard; i++) Check(out[(size_t)i] == 0x5A);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    UseNullLogger();
    return true;
  }();
  (void)ready;
  if (size < 3) return 0;
  static CodecG711A alaw(0);
  static CodecG711U ulaw(0);
  static CodecTelEvent events(0);
  static CodecDVI4 dvi(0);
  static CodecGSM gsm(0);
  static CodecG729 g729(0);
  static CodeciLBC ilbc(0);
  CodecAdaptor* codecs[] = {&alaw, &ulaw, &events, &dvi, &gsm, &g729, &ilbc};
  CodecAdaptor& codec = *codecs[data[0] % 7];
  static CodecStates states;
  const int room = (data[1] << 8 | data[2]) % 24000;
  data += 3;
  size -= 3;
  if (!(codec.getType() == GSM || codec.getType() == G729 || codec.getType() == ILBC) || size < 1 || data[0] < 128) {
    Decode(codec, states, data, (int)size, room);
    return 0;
  }
  // A script: each byte a block of (byte & 0x7F) x 4 samples, 0 the flush.
  for (size_t i = 1; i < size; i++) {
    const int samples = (data[i] & 0x7F) * 4;
    std::vector<int16_t> in((size_t)samples);
    for (int k = 0; k < samples; k++) in[(size_t)k] = (int16_t)(k * 977 + i * 31);
    std::vector<char> out((size_t)room + kGuard, 0x5A);
    int written = room;
    codec.encode((const char*)in.data(), samples * 2, out.data(), written, &states);
    Check(written >= 0 && written <= room);
    for (int k = room; k < room + kGuard; k++) Check(out[(size_t)k] == 0x5A);
    Check(states.gsmPending >= 0 && states.gsmPending <= CodecStates::GSM_STORE);
    Check(states.g729Pending >= 0 && states.g729Pending <= CodecStates::G729_STORE);
    Check(states.ilbcPending >= 0 && states.ilbcPending <= CodecStates::ILBC_STORE);
  }
  return 0;
}
