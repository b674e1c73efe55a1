#include "Systemfile.h"

#include "Format.h"
#include "ZHostSystem.h"

namespace {

// The options of a section in name order, then its subsections' likewise.
void WriteTree(std::ostream& out, Section* section) {
  Configfile::write_options(out, section);
  for (auto& entry : section->subsectionsByName) WriteTree(out, entry.second);
}

}  // namespace

std::string Systemfile::Directory() { return ZHostSystem::SystemPath("/etc/tarvo/config"); }

Systemfile::Systemfile(ZSystemOptions::BoardList boards_)
    : Configfile("Main", "Configura\347\365es de sistema"), boards(boards_), geral(boards) {
  path = (::Format("%s/zsystem.cfg") % Directory()).str();
  add(&geral);
  ignore("ReiniciaLogs");
  // The device core reads keys this tree lacks (the link monitor's); they
  // survive a save.
  keep_unheaded = true;
  loaded = obtain();
}

Systemfile::~Systemfile() = default;

bool Systemfile::select(Section** current, std::string /*name*/) {
  *current = &geral;
  return true;
}

bool Systemfile::adjust(Section* section, const std::string& name, const std::string& value) {
  if (name == "PaisPadraoMFC") return Configfile::adjust(section, name, ZSystemOptions::country_stored_text(value));
  return Configfile::adjust(section, name, value);
}

bool Systemfile::serialize(std::ostream& out) {
  WriteTree(out, &geral);
  write_kept(out, &geral);
  out << "ReiniciaLogs=false\n";
  return true;
}
