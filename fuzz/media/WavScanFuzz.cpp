// The WAVE scan of a played file (chunk sizes, the "fmt " chunk through
// GetCodecByFeatures and CheckFeatures, the data length) and the play list
// reading what it accepted. Nothing may crash, loop or read past a buffer,
// and no file may give more samples than it holds.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "ZAudioStreamer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!f) return 0;
  ZAudioBuffer::Entry entry;
  if (ZAudioBuffer::OpenStream(f, &entry) != 0) return 0;
  ZAudioStreamer owner;
  ZAudioBuffer list(&owner, 64);
  list.Activate(entry);
  uint8_t block[64];
  long long samples = 0;
  for (int n; (n = list.Read(block, 64)) > 0;) samples += n;
  // GSM gives the most samples per byte: 320 per 65.
  if (samples > static_cast<long long>(size) * 5) abort();
  return 0;
}
