// Any bytes as iLBC frames: into the decoder with or without its enhancer,
// frames lost where the first byte says, then into the adaptor with any
// room. Never a crash, 240 finite samples a frame and none past them, the
// adaptor 480 bytes a whole frame and nothing past its room.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "CodecAdaptor.h"
#include "CodecStates.h"
#include "FuzzSupport.h"
#include "Ilbc.h"

using namespace Vocal::UA;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    UseNullLogger();
    return true;
  }();
  (void)ready;
  if (size < 3) return 0;
  // Bit 0: the enhancer; bits 1 to 7: the frames lost, in turn.
  const uint8_t flags = data[0];
  const int room = (data[1] << 8 | data[2]) % 4096;
  data += 3;
  size -= 3;
  // 16 frames at most: what matters is in each frame and its neighbours.
  if (size > 16 * ilbc::kFrameBytes) size = 16 * ilbc::kFrameBytes;

  ilbc::Decoder decoder(flags & 1);
  const float kMark = 12345.0f;
  int f = 0;
  for (size_t at = 0; at < size; at += ilbc::kFrameBytes, f++) {
    uint8_t frame[ilbc::kFrameBytes] = {};
    memcpy(frame, data + at, size - at < (size_t)ilbc::kFrameBytes ? size - at : (size_t)ilbc::kFrameBytes);
    const bool lost = (flags >> (1 + f % 7)) & 1;
    float out[ilbc::kFrameSamples + 1];
    out[ilbc::kFrameSamples] = kMark;
    decoder.decode(lost ? nullptr : frame, out);
    for (int i = 0; i < ilbc::kFrameSamples; i++) Check(isfinite(out[i]));
    Check(out[ilbc::kFrameSamples] == kMark);
  }

  static CodeciLBC codec(0);
  CodecStates* states = new CodecStates;
  const int kGuard = 32;
  std::vector<char> out((size_t)room + kGuard, 0x5A);
  int written = room;
  const int code = codec.decode((const char*)data, (int)size, out.data(), written, states);
  const int whole = (int)size / ilbc::kFrameBytes * ilbc::kFrameSamples * 2;
  Check(code == 0 ? written == whole : written == 0 && whole > room);
  for (int i = room; i < room + kGuard; i++) Check(out[(size_t)i] == 0x5A);
  delete states;
  return 0;
}
