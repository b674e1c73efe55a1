// Configuration files of any content, read sectioned and flat, then looked
// up with every getter.
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "ZConfigReader.h"

// Writes the input to a scratch file and parses it twice with a fresh reader, by section in mode 0
// and flat in mode 1, then runs each key through the getters. A ZBaseException from loading is
// deleted and the lookups still run, so they also meet a reader whose load stopped early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    char tmpl[] = "/tmp/fuzz-config.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    return std::string(tmpl);
  }();
  // The path is made once per process and reused; mode "w" truncates it, so nothing of a longer
  // earlier input remains.
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return 0;
  fwrite(data, 1, size, f);
  fclose(f);

  static const char* const kKeys[] = {"k", "Sinalizacao", "", ">x", "a b"};
  for (int mode = 0; mode < 2; ++mode) {
    ZConfigReader r;
    try {
      if (mode == 0)
        r.LoadSection(path.c_str(), "A");
      else
        r.LoadFile(path.c_str(), false);
    } catch (ZBaseException* e) {
      delete e;
    }
    for (const char* key : kKeys) {
      char out[100];
      r.GetIntDef(key, 1);
      r.GetHexDef(key, 2);
      r.GetDoubleDef(key, 3.0);
      r.GetBoolDef(key, false);
      r.GetStringDef(key, "d");
      r.ValueExists(key);
      r.GetStringAtPos(key, out, 1);
      r.IsContained(key, 5);
      ZConfigReader list;
      try {
        r.GetFieldList(key, &list);
      } catch (ZBaseException* e) {
        delete e;
      }
    }
  }
  return 0;
}
