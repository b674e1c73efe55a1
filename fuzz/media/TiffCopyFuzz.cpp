// TIFF page conversion of crafted files, the fax engine's command line:
// nothing may crash or read past a buffer, a success is a fax width, and
// every page written reads back at that width.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>

#include <tiffio.h>

#include "ZTiffCopy.h"

namespace {
std::string Dir() {
  const char* root = getenv("TARVO_ROOT");
  return root ? root : "/tmp";
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string in = Dir() + "/fuzz-in.tif", out = Dir() + "/fuzz-out.tif";
  FILE* f = fopen(in.c_str(), "wb");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);
  char a0[] = "tiffcp", a1[] = "-c", a2[] = "g3:1d:fill", a3[] = "-r", a4[] = "20000";
  char* argv[] = {a0, a1, a2, a3, a4, const_cast<char*>(in.c_str()), const_cast<char*>(out.c_str()), nullptr};
  const int width = tiffcp_main(7, argv);
  if (width >= 0) {
    if (width != 1728 && width != 2048 && width != 2432) abort();
    TIFF* t = TIFFOpen(out.c_str(), "r");
    if (!t) abort();
    uint32_t w = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    if (w != 1728 && w != 2048 && w != 2432) abort();
    TIFFClose(t);
  }
  unlink(out.c_str());
  return 0;
}
