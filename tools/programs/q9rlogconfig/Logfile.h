// "zlog.cfg" bound to the logging option tree: read at construction,
// written in the fixed layout every process's log filter reads.
#pragma once

#include <string>

#include "Configfile.h"
#include "LogOptions.h"

class Logfile : public Configfile {
 public:
  // Reads the file at once (the loaded flag and the messages tell how).
  Logfile();

  // Options directly in LogOptions; an unknown name selects nothing.
  bool select(Section** current, std::string name) override;
  bool serialize(std::ostream& out) override;

  // Sets "section:option" to display (a direct, exact lookup); false when
  // the value names no option.
  bool set_named(const std::string& named, const char* display);

  LogOptions options;
};
