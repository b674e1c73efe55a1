// Reads arbitrary text as a simulated device types file. The first four
// bytes give the serial number looked up.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>

#include "ZDevTypeReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  int serial;
  memcpy(&serial, data, sizeof serial);
  const std::string text(reinterpret_cast<const char*>(data + 4), size - 4);
  std::istringstream in(text);
  const int type = static_cast<int>(ReadDeviceType(in, serial % 1000, zdtFXO));
  if (type < 0) abort();
  // A type other than the detected one comes from a line naming the serial.
  if (type != zdtFXO && text.find('=') == std::string::npos) abort();
  return 0;
}
