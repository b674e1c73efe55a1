/*
 * Ties the option tree to its file for both directions: select maps a section name to the node
 * that receives its values, and serialize writes the sections back in kSections order. Unknown
 * sections add a message and do not stop the work.
 */
#include "Logfile.h"

#include "Format.h"
#include "ZHostSystem.h"

Logfile::Logfile() : Configfile("Options", "Log Options") {
  path = ZHostSystem::SystemPath((::Format("%s/zlog.cfg") % "/etc/tarvo/config").str().c_str());
  add(&options);
  loaded = obtain();
}

bool Logfile::select(Section** current, std::string name) {
  if (name.empty()) {
    *current = &options;
    return true;
  }
  try {
    *current = options.section_find(name, false);
  } catch (const Section::not_found&) {
    // The result is still true here, so a caller has to test the pointer for null.
    messages.push_back((::Format("unsupported section '%s', ignoring!") % name).str());
    *current = nullptr;
  }
  return true;
}

bool Logfile::serialize(std::ostream& out) {
  for (const char* name : LogOptions::kSections) {
    out << '[' << name << "]\n";
    try {
      Section* section = options.section_find(name, false);
      write_options(out, section);
      write_kept(out, section);
    } catch (const Section::not_found&) {
      messages.push_back((::Format("unable to find section '%s' in memory, ignoring!") % name).str());
    }
    out << '\n';
  }
  out << "# precisa ter um caracter sobrando no final!\n";
  return true;
}

bool Logfile::set_named(const std::string& named, const char* display) {
  // Exactly two pieces: one colon.
  const size_t colon = named.find(':');
  // "R2:State" splits at index 2 into "R2" and "State"; "R2" and "R2:State:x" are refused before
  // any lookup.
  if (colon == std::string::npos || named.find(':', colon + 1) != std::string::npos) return false;
  try {
    Option* option = options.section_find(named.substr(0, colon), false)->option_find(named.substr(colon + 1), false);
    option->set(display);
    return true;
  } catch (const Section::not_found&) {
    return false;
  }
}
