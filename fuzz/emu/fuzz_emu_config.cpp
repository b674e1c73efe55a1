// Configuration texts of any shape: parsed or refused with a line number;
// a parsed configuration builds a core whose EEPROM reads back.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "ZEmuConfig.h"
#include "ZEmuCore.h"
#include "ZEmuEeprom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  zemu::Config config;
  std::string error;
  if (!zemu::ParseConfig(text, &config, &error)) {
    if (error.empty()) abort();
    return 0;
  }
  if (config.boards.size() > 40) abort();
  zemu::Core core(config);
  for (int b = 0; b < core.BoardCount(); ++b) {
    std::vector<uint8_t> image = zemu::BuildIdImage(core.BoardAt(b));
    if (zemu::EepromWordsToImage(zemu::ImageToEepromWords(image)) != image) abort();
    zemu::Request r;
    r.code = 0x7767;
    r.wordCount = 1;
    core.Handle(b, r);
  }
  return 0;
}
