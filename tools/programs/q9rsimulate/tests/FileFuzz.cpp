// "devtypes.cfg" bytes through the reader: a table read back from its own
// text is the same table.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <sstream>
#include <string>

#include "Simulation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  const SimulationTable table = read_simulation(in);
  std::istringstream again(simulation_text(table));
  if (read_simulation(again) != table) abort();
  return 0;
}
