// zfwgen --model N --id TEXT [--words N] [--data ADDR COUNT] [--seed N] OUTPUT
// Writes a valid ".zfw" image for the emulated DSPs (models: 1 running
// firmware, 2 FPGA loader).
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "ZEmuText.h"
#include "ZEmuZfw.h"

namespace {

// Fills a ZfwSpec from the command line, has GenerateZfw turn it into the image text and writes
// that to the one output path. Options left out keep the spec's defaults. The exit status is 2 for
// a bad command line and 1 when generating or writing fails.
int Usage() {
  fprintf(stderr, "usage: zfwgen --model N --id TEXT [--words N] [--data ADDR COUNT] [--seed N] OUTPUT\n");
  return 2;
}


}  // namespace

int main(int argc, char** argv) {
  zemu::ZfwSpec spec;
  std::string output;
  unsigned long long n = 0, m = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // The value is parsed inside the condition, so a missing or too large one falls through to
    // Usage; i moves past it only on success.
    if (a == "--model" && i + 1 < argc && zemu::Number(argv[i + 1], 0xFFFF, &n)) {
      spec.model = static_cast<int>(n);
      ++i;
    } else if (a == "--id" && i + 1 < argc) {
      spec.id = argv[++i];
    } else if (a == "--words" && i + 1 < argc && zemu::Number(argv[i + 1], 0x3F00, &n)) {
      spec.programWords = static_cast<int>(n);
      ++i;
    } else if (a == "--seed" && i + 1 < argc && zemu::Number(argv[i + 1], 0xFFFFFFFFul, &n)) {
      spec.seed = static_cast<uint32_t>(n);
      ++i;
    } else if (a == "--data" && i + 2 < argc && zemu::Number(argv[i + 1], 0x7FFF, &n) &&
               zemu::Number(argv[i + 2], 0x4000, &m)) {
      spec.dataAddress = static_cast<uint32_t>(n);
      spec.dataWords = static_cast<int>(m);
      i += 2;
    } else if (a[0] != '-' && output.empty()) {
      // A second plain argument finds output already set and ends in Usage.
      output = a;
    } else {
      return Usage();
    }
  }
  if (output.empty()) return Usage();
  std::string error;
  std::string text = zemu::GenerateZfw(spec, &error);
  if (text.empty()) {
    fprintf(stderr, "zfwgen: %s\n", error.c_str());
    return 1;
  }
  FILE* f = fopen(output.c_str(), "wb");
  // fclose is checked too, because buffered bytes may fail only when flushed there, as on a full
  // disk.
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
    fprintf(stderr, "zfwgen: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
