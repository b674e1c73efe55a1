/*
 * Reads and writes a configuration file of "name=value" lines under optional "[section]" headers.
 * obtain opens the file and deserialize passes each line to select or adjust, collecting problems
 * in messages instead of stopping. provide goes the other way: serialize builds the whole text in
 * memory, then write_new replaces the file. Lines with unknown names are remembered per section in
 * mUnknown while reading, so a later write can put them back.
 */
#include "Configfile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Format.h"
#include "ReplaceFile.h"


Configfile::Configfile(std::string name_, std::string description_)
    : Section(std::move(name_), std::move(description_), true) {}

Configfile::~Configfile() = default;

void Configfile::ignore(const std::string& name_) { ignored.insert(name_); }

// Ignores the name and selects the file itself, so a header does not change where options go here.
bool Configfile::select(Section** current, std::string /*name*/) {
  *current = this;
  return true;
}

bool Configfile::adjust(Section* section, const std::string& name_, const std::string& value) {
  return section && section->load(name_, value);
}

// Searches the subsections as well when the section is recursive, so a name declared deeper down
// counts as known and its refused line is not kept.
bool Configfile::declares(const Section* section, const std::string& name_) {
  if (!section) return false;
  if (section->optionsByName.count(name_)) return true;
  if (!section->recursive) return false;
  for (const auto& entry : section->subsectionsByName) {
    if (declares(entry.second, name_)) return true;
  }
  return false;
}

bool Configfile::obtain() {
  // Clearing errno keeps an older error out of the message. If opening sets none, ENOENT stands
  // in.
  errno = 0;
  std::ifstream in(path.c_str(), std::ios::in | std::ios::binary);
  if (!in.is_open()) {
    const int error = errno ? errno : ENOENT;
    messages.push_back((::Format("unable to open file '%s': %s") % path % strerror(error)).str());
    return false;
  }
  const bool result = deserialize(in);
  in.close();
  return result;
}

bool Configfile::deserialize(std::istream& in) {
  // Starts afresh, so reading twice does not write the kept lines twice.
  mUnknown.clear();
  Section* current = nullptr;
  if (!select(&current, std::string())) {
    messages.push_back("default selection has failed!");
    return false;
  }
  bool meaningful = false;
  bool underHeader = false;  // current was chosen by an accepted header
  std::string line;
  while (std::getline(in, line)) {
    // getline leaves the carriage return of a CRLF line, which would otherwise end up in the value
    // or hide the closing bracket.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Set before the line is checked, so the result is true even if each line was refused; it is
    // false for input with only blank lines and comments.
    meaningful = true;

    if (line.size() >= 2 && line[0] == '[' && line.back() == ']') {
      const std::string sectionName = line.substr(1, line.size() - 2);
      if (!select(&current, sectionName)) {
        messages.push_back((::Format("erroneous section '%s'") % sectionName).str());
        // Options after a refused header are reported as having no section, not stored in the
        // previous one.
        current = nullptr;
      }
      underHeader = current != nullptr;
      continue;
    }

    const size_t equals = line.find('=');
    if (equals == std::string::npos) {
      messages.push_back((::Format("erroneous separator '%s'") % line).str());
      continue;
    }
    if (!current) {
      messages.push_back((::Format("no section for option '%s'") % line).str());
      continue;
    }
    // The first '=' splits the line and nothing is trimmed: "a=b=c" gives the name "a" and the
    // value "b=c".
    const std::string optionName = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    if (ignored.count(optionName)) continue;
    // "@" stands for an empty value, matching what write_options puts out.
    if (value == "@") value.clear();
    if (!adjust(current, optionName, value)) {
      messages.push_back(
          (::Format("option '%s' does not exist or '%s' is not a valid value (at section '%s')") %
           optionName % value % current->name)
              .str());
      // A name this program does not know may be read by another one: its
      // line is written back. A refused value of a known name is not.
      if ((underHeader || keep_unheaded) && !declares(current, optionName)) mUnknown[current].push_back(line);
    }
  }
  return meaningful;
}

void Configfile::write_options(std::ostream& out, Section* section) {
  if (!section) return;
  for (auto& entry : section->optionsByName) {
    std::string value;
    // An option whose store returns false gets no line at all.
    if (!entry.second.store(value)) continue;
    out << entry.first << '=' << (value.empty() ? "@" : value) << '\n';
  }
}

void Configfile::write_kept(std::ostream& out, const Section* section) const {
  auto unknown = mUnknown.find(section);
  if (unknown == mUnknown.end()) return;
  for (const std::string& line : unknown->second) out << line << '\n';
}

// Kept lines follow their own section's options and come before the subsections. No header is
// written here.
void Configfile::recurse(std::ostream& out, Section* section) {
  if (!section) return;
  write_options(out, section);
  write_kept(out, section);
  if (section->recursive) {
    for (auto& entry : section->subsectionsByName) recurse(out, entry.second);
  }
}

bool Configfile::serialize(std::ostream& out) {
  recurse(out, this);
  return true;
}

bool Configfile::provide() {
  // The text is completed before the file is touched, so a failure up to this point leaves the old
  // one unchanged.
  std::ostringstream content;
  if (!serialize(content)) return false;
  const std::string newPath = path + ".new";
  if (!content) {
    messages.push_back((::Format("unable to write file '%s': %s") % newPath % strerror(ENOMEM)).str());
    return false;
  }
  return write_new(content.str(), newPath);
}

// Replaces the file at path with content; on failure the message of the
// failed step and the old file as it was.
bool Configfile::write_new(const std::string& content, const std::string& newPath) {
  // Filled in by replace_file and read only after it has failed. newPath serves the messages
  // alone; the replacement is given path.
  ReplaceFailure failure;
  if (replace_file(path, content, create_mode, &failure)) return true;
  const char* reason = strerror(failure.error);
  if (failure.stage == ReplaceFailure::open)
    messages.push_back((::Format("unable to open file '%s': %s") % newPath % reason).str());
  else if (failure.stage == ReplaceFailure::write)
    messages.push_back((::Format("unable to write file '%s': %s") % newPath % reason).str());
  else
    messages.push_back((::Format("unable to replace config file '%s': %s") % path % reason).str());
  return false;
}

// Tries each file even after one has failed. The pointers must not be null.
std::vector<std::string> provide_all(const std::vector<Configfile*>& files) {
  std::vector<std::string> failures;
  for (Configfile* file : files) {
    // Marks where the older messages end, so only those added by this provide are returned.
    const size_t before = file->messages.size();
    if (file->provide()) continue;
    failures.insert(failures.end(), file->messages.begin() + before, file->messages.end());
  }
  return failures;
}
