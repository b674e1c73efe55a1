// "zsystem.cfg": the general settings tree read from and written to one flat
// file (no headers; every line found by its key anywhere in the tree).
#pragma once

#include <ostream>
#include <string>

#include "Configfile.h"
#include "ZSystemOptions.h"

class Systemfile : public Configfile {
 public:
  // Builds the tree for these boards and reads the file.
  explicit Systemfile(ZSystemOptions::BoardList boards);
  ~Systemfile() override;

  // Every header (and the default selection) selects "Geral".
  bool select(Section** current, std::string name) override;
  // The country is taken by its leading number, whatever its text.
  bool adjust(Section* section, const std::string& name, const std::string& value) override;
  // The tree's options, the lines of keys the tree does not declare (as
  // read), then "ReiniciaLogs=false".
  bool serialize(std::ostream& out) override;

  static std::string Directory();

  const ZSystemOptions::BoardList boards;
  ZSystemOptions::Geral geral;
};
