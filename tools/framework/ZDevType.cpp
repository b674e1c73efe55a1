#include "ZDevType.h"

#include <limits.h>

#include <fstream>
#include <string>
#include <vector>

#include "Strings.h"
#include "ZDevTypeReader.h"
#include "ZHostSystem.h"

ZDeviceType ZDevType::get_device_type(int serial, ZDeviceType detected) {
  std::ifstream in(ZHostSystem::SystemPath("/etc/tarvo/config/devtypes.cfg").c_str());
  if (!in.is_open()) return detected;
  return ReadDeviceType(in, serial, detected);
}

ZDeviceType ReadDeviceType(std::istream& in, int serial, ZDeviceType detected) {
  // The serial as the unsigned conversion reads a negative one.
  const unsigned long wanted = static_cast<unsigned long>(static_cast<long>(serial));
  std::string line;
  while (std::getline(in, line)) {
    // CR LF files read like LF files, as the library reads them.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> pieces;
    if (Strings::tokenize(line, pieces, "=", 2, true) != 2) continue;
    try {
      if (Strings::toulong(pieces[0], 10) != wanted) continue;
      const unsigned long type = Strings::toulong(pieces[1], 10);
      // A negative type (which the library ignores) or one beyond int is no
      // type: the line is skipped.
      if (type > static_cast<unsigned long>(INT_MAX)) continue;
      return static_cast<ZDeviceType>(static_cast<int>(type));
    } catch (const Strings::invalid_value&) {
      continue;
    }
  }
  return detected;
}
