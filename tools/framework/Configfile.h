// One configuration file of the tools: the root section of its option tree,
// the text format it is read from and written in, and the messages that
// reading and writing produce.
//
// Format: "name=value" lines ("@" for an empty value), "[name]" headers,
// "#" comments and empty lines; one CR before each LF is dropped. Writing
// replaces the file atomically.
#pragma once

#include <istream>
#include <map>
#include <ostream>
#include <set>
#include <sys/types.h>
#include <string>
#include <vector>

#include "Section.h"

class Configfile : public Section {
 public:
  Configfile(std::string name, std::string description);
  virtual ~Configfile();

  virtual bool obtain();
  virtual bool provide();
  // Chooses the section the following lines belong to; called with the
  // empty name before the first line. False refuses the header.
  virtual bool select(Section** current, std::string name);
  // Gives the value (file form) to the named option of section or below.
  virtual bool adjust(Section* section, const std::string& name, const std::string& value);
  virtual bool deserialize(std::istream& in);
  virtual bool serialize(std::ostream& out);

  // Option names that reading skips silently (and so drops on writing).
  void ignore(const std::string& name);
  // Writes a section's options in name order, then the lines of names it
  // does not declare as they were read, then (recursive) its subsections.
  void recurse(std::ostream& out, Section* section);
  // The two halves of recurse for one section: its own options in name
  // order, and the lines of undeclared names kept under it.
  static void write_options(std::ostream& out, Section* section);
  void write_kept(std::ostream& out, const Section* section) const;

  bool loaded = false;
  std::vector<std::string> messages;
  std::set<std::string> ignored;
  std::string path;
  // Mode (before the umask) of a file that does not exist yet; an existing
  // file keeps its own.
  mode_t create_mode = 0666;
  // Also keeps the undeclared lines that stand before any header (a flat
  // file's lines).
  bool keep_unheaded = false;

 private:
  static bool declares(const Section* section, const std::string& name);
  bool write_new(const std::string& content, const std::string& newPath);

  // Lines of undeclared names, per section, in file order: written back so
  // that settings other programs read survive a rewrite.
  std::map<const Section*, std::vector<std::string>> mUnknown;
};

// Writes every file in order, whatever failed before; the messages that the
// failed saves added (empty when every file was written).
std::vector<std::string> provide_all(const std::vector<Configfile*>& files);
