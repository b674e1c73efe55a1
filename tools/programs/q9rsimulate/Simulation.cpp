/*
 * Keeps a table from serial number to type, stored as one "serial=type" line per entry.
 * load_simulation reads the file through read_simulation, and save_simulation replaces it with the
 * text made by simulation_text. set_sim_type drops an entry whose type equals the real one, so a
 * serial without an entry has its real type, as get_sim_type answers.
 */
#include "Simulation.h"

#include <string.h>

#include <fstream>

#include "Format.h"
#include "ReplaceFile.h"
#include "Strings.h"

int get_sim_type(const SimulationTable& table, uint32_t serial, int real) {
  const auto it = table.find(serial);
  return it == table.end() ? real : it->second;
}

void set_sim_type(SimulationTable& table, uint32_t serial, int real, int chosen) {
  if (chosen == real)
    table.erase(serial);
  else
    table[serial] = chosen;
}

SimulationTable read_simulation(std::istream& in) {
  SimulationTable table;
  for (std::string line; std::getline(in, line);) {
    // Files written on other systems end their lines with CR LF.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    const size_t eq = line.find('=');
    // A line such as "12=" is skipped as well, as eq + 1 equals its length.
    if (eq == std::string::npos || eq + 1 == line.size()) continue;
    unsigned long serial, type;
    try {
      serial = Strings::toulong(line.substr(0, eq), 10);
      type = Strings::toulong(line.substr(eq + 1), 10);
    } catch (const Strings::invalid_value&) {
      continue;
    }
    if (serial > UINT32_MAX) continue;
    // emplace keeps an entry already there, so of two lines for one serial the first counts.
    table.emplace(static_cast<uint32_t>(serial), static_cast<int>(type));
  }
  return table;
}

// A file that cannot be opened gives an empty table, the same as one without entries.
SimulationTable load_simulation(const std::string& path) {
  std::ifstream in(path.c_str());
  return in ? read_simulation(in) : SimulationTable();
}

std::string simulation_text(const SimulationTable& table) {
  std::string text;
  for (const auto& entry : table)
    text += std::to_string(entry.first) + "=" + std::to_string(entry.second) + "\n";
  return text;
}

bool save_simulation(const std::string& path, const SimulationTable& table, std::string* message) {
  ReplaceFailure failure;
  if (replace_file(path, simulation_text(table), 0644, &failure)) return true;
  *message = (::Format("unable to write file '%s': %s") % path % strerror(failure.error)).str();
  return false;
}
