// DecodeFromFile of DVI ADPCM and GSM 06.10 data: a block align from the
// first bytes, then the data in requests of varying sizes. Nothing may
// crash or read past a buffer; a request never gets more than it asked.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ZCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  ZCodecs codecs;
  const bool dvi = data[0] & 1;
  ZCodec* codec = codecs.GetCodecByIndex(dvi ? zciDVI : zciGSM);
  // A "fmt " chunk: DVI with the block align of bytes 1 and 2.
  uint8_t fmt[20] = {static_cast<uint8_t>(dvi ? 0x11 : 0x31), 0, 1, 0, 0x40, 0x1F, 0, 0};
  const unsigned align = dvi ? static_cast<unsigned>(data[1] | (data[2] & 0x03) << 8) : 65;
  fmt[8] = static_cast<uint8_t>(dvi ? 0xD7 : 0x59);
  fmt[9] = static_cast<uint8_t>(dvi ? 0x0F : 0x06);
  fmt[12] = static_cast<uint8_t>(align);
  fmt[13] = static_cast<uint8_t>(align >> 8);
  fmt[14] = static_cast<uint8_t>(dvi ? 4 : 0);
  fmt[16] = 2;
  if (!codec->CheckFeatures(fmt, sizeof fmt)) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data + 4), size - 4, "rb");
  if (!f) return 0;
  static uint8_t out[4096 + 16], scratch[8192];
  unsigned step = data[3];
  for (int round = 0; round < 1000; ++round) {
    const int want = 1 + static_cast<int>(step % 4096);
    step = step * 1103515245u + 12345u;
    memset(out + want, 0xEE, 16);
    const int got = codec->DecodeFromFile(out, scratch, f, want);
    if (got < 0 || got > want || out[want] != 0xEE) abort();
    if (got == 0) break;
  }
  fclose(f);
  return 0;
}
