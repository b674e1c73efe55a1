// The simulation table of q9rsimulate: board serial number -> simulated
// board type (a ZDeviceType number, any value the file holds), as
// "devtypes.cfg" holds it (one "serial=type" line each, in serial order).
#pragma once

#include <stdint.h>

#include <istream>
#include <map>
#include <string>

typedef std::map<uint32_t, int> SimulationTable;

// The simulated type of serial, else real.
int get_sim_type(const SimulationTable& table, uint32_t serial, int real);
// chosen equal to real removes the serial's entry; another type sets it.
void set_sim_type(SimulationTable& table, uint32_t serial, int real, int chosen);

// The table read from in: empty lines and lines beginning with ';' or '#'
// skipped, one CR before the line end dropped; "serial=type" in unsigned
// decimal (an empty serial is 0), anything else skipped; the first valid
// line of a serial wins.
SimulationTable read_simulation(std::istream& in);
// The file at path; empty when it cannot be read.
SimulationTable load_simulation(const std::string& path);
// The file's text for the table.
std::string simulation_text(const SimulationTable& table);
// Replaces the file at path atomically (its mode and owner kept); false
// with the message when it failed, the old file as it was.
bool save_simulation(const std::string& path, const SimulationTable& table, std::string* message);
