// Recodes arbitrary bytes (mostly invalid UTF-8) between the encodings.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string latin = encoder::recode(encoder::UTF8, encoder::ISO8859_1, text);
  const std::string ascii = encoder::recode(encoder::UTF8, encoder::ASCII, text);
  for (char c : ascii) {
    if (static_cast<unsigned char>(c) > 127) abort();
  }
  // Every byte is a Latin-1 character: to UTF-8 and back is lossless.
  const std::string utf8 = encoder::recode(encoder::ISO8859_1, encoder::UTF8, text);
  if (utf8.size() < text.size() || utf8.size() > 2 * text.size()) abort();
  if (encoder::recode(encoder::UTF8, encoder::ISO8859_1, utf8) != text) abort();
  (void)latin;
  return 0;
}
