// zhexgen [--address A] [--start A] [--bytes N] [--seed N] [--id TEXT] OUTPUT
// Writes an Intel HEX application image for the emulated USB boards.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "ZEmuHex.h"
#include "ZEmuText.h"

namespace {

// Returning 2 lets main end with the result directly and keeps a bad command line apart from 1, a
// failed write.
int Usage() {
  fprintf(stderr, "usage: zhexgen [--address A] [--start A] [--bytes N] [--seed N] [--id TEXT] OUTPUT\n");
  return 2;
}


}  // namespace

int main(int argc, char** argv) {
  zemu::HexSpec spec;
  std::string output;
  unsigned long long n = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option that lacks its value, or whose number is refused, matches no branch: its leading
    // dash also keeps it from being the output, so it ends in the usage text.
    bool more = i + 1 < argc;
    if (a == "--address" && more && zemu::Number(argv[i + 1], 0xFFFFFFFFul, &n)) {
      spec.address = static_cast<uint32_t>(n);
      ++i;
    } else if (a == "--start" && more && zemu::Number(argv[i + 1], 0xFFFFFFFFul, &n)) {
      spec.start = static_cast<uint32_t>(n);
      ++i;
    } else if (a == "--bytes" && more && zemu::Number(argv[i + 1], 1 << 20, &n)) {
      spec.bytes = static_cast<int>(n);
      ++i;
    } else if (a == "--seed" && more && zemu::Number(argv[i + 1], 0xFFFFFFFFul, &n)) {
      spec.seed = static_cast<uint32_t>(n);
      ++i;
    } else if (a == "--id" && more) {
      spec.id = argv[++i];
    } else if (a[0] != '-' && output.empty()) {
      // A second plain argument fails the empty() test and gives the usage text; an empty argument
      // leaves output empty for the check after the loop.
      output = a;
    } else {
      return Usage();
    }
  }
  if (output.empty()) return Usage();
  const std::string text = zemu::GenerateIntelHex(spec);
  FILE* f = fopen(output.c_str(), "wb");
  // The order matters: fclose runs last because buffered bytes may fail to reach the disk only
  // then.
  if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0) {
    fprintf(stderr, "zhexgen: cannot write %s\n", output.c_str());
    return 1;
  }
  return 0;
}
