/*
 * Turns a command line into typed values filed by option name, and prints the usage text. Options
 * are registered with insert in two tables, by long and by short name; process then looks each
 * word up in the table its dashes select, converts the value and passes it to adjust, which files
 * it under the option's names. A parse error goes through fail, which empties the results and
 * leaves only a text for error(). tool_command_line runs this sequence for a tool, so the tool's
 * own options must be inserted before that call.
 */
#include "Arguments.h"

#include <limits.h>

#include <iostream>
#include <set>
#include <stdexcept>

#include "Format.h"
#include "Strings.h"

Arguments::Option::Option(const char* longName, const char* shortName, const char* helpText,
                          Type optionType)
    : help(helpText ? helpText : ""), type(optionType) {
  if (!longName && !shortName) throw std::runtime_error("no option defined");
  if (longName) longname = longName;
  if (shortName) shortname = shortName;
}

Arguments::Option::~Option() = default;

// Two options with the same short name count as equal here whatever their long names are, so a set
// using this order keeps only one of them. A long-only "alpha" sorts after an option with short
// name "z".
bool Arguments::Option::LessThen::operator()(const Option& a, const Option& b) const {
  const bool aShort = !a.shortname.empty(), bShort = !b.shortname.empty();
  if (aShort && bShort) return a.shortname < b.shortname;
  if (aShort != bShort) return aShort;
  return a.longname < b.longname;
}

int Arguments::Parameter::integer() const {
  if (mType != Integer) throw TypeMismatch();
  return mNumber;
}

const std::string& Arguments::Parameter::text() const {
  if (mType != String) throw TypeMismatch();
  return mText;
}

bool Arguments::Parameters::check(const char* name) const {
  return name && mByName.count(name) != 0;
}

const Arguments::Parameter& Arguments::Parameters::fetch(const char* name) const {
  if (!name) throw NoSuchParameter();
  auto it = mByName.find(name);
  // The empty list is refused too, because front() on it would be undefined. With "-p 1 -p 2" the
  // first value, 1, is returned; fetch_all gives both in command-line order.
  if (it == mByName.end() || it->second.empty()) throw NoSuchParameter();
  return it->second.front();
}

const std::vector<Arguments::Parameter>& Arguments::Parameters::fetch_all(const char* name,
                                                                        bool allowAbsent) const {
  if (!name) throw NoSuchParameter();
  auto it = mByName.find(name);
  if (it != mByName.end()) return it->second;
  if (allowAbsent) return mEmpty;
  throw NoSuchParameter();
}

// emplace leaves an existing entry alone, so the first option registered under a name keeps it and
// a later one with that name is ignored in that table.
void Arguments::insert(const Option& option) {
  if (!option.longname.empty()) mByLong.emplace(option.longname, option);
  if (!option.shortname.empty()) mByShort.emplace(option.shortname, option);
}

// Filing the value under both names lets a caller ask for either one, whichever form the user
// typed.
void Arguments::adjust(Parameters& out, const Option& option, const Parameter& parameter) const {
  if (!option.longname.empty()) out.mByName[option.longname].push_back(parameter);
  if (!option.shortname.empty()) out.mByName[option.shortname].push_back(parameter);
}

bool Arguments::fail(Parameters& out, const std::string& error) {
  out.clear();
  mError = error;
  return false;
}

// Starts at 1 because argv[0] is the program. Without further words it succeeds and leaves out as
// it was.
bool Arguments::process(int argc, char** argv, Parameters& out) {
  if (argc < 2 || !argv) return true;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i] ? argv[i] : "";
    if (word == "--") {
      // Records the index of "--" in argv as an Integer, so the caller can find where the words
      // left unparsed begin.
      if (!out.mByName.count("--")) out.mByName["--"].push_back(Parameter(Integer, i, ""));
      return true;
    }
    // The position of the first other character is the number of leading dashes. "abc" gives 0,
    // "---x" gives 3 and a lone "-" gives npos, all refused.
    const size_t dashes = word.find_first_not_of('-');
    if (dashes != 1 && dashes != 2) return fail(out, "invalid syntax in token '" + word + "'");
    const size_t separator = word.find_first_of("= ", dashes);
    std::string name = word.substr(dashes, separator == std::string::npos
                                               ? std::string::npos
                                               : separator - dashes);
    std::string value = separator == std::string::npos ? "" : word.substr(separator + 1);

    const std::map<std::string, Option>* table = &mByLong;
    if (dashes == 1) {
      // A short name is one character, so the rest of the word is its value: "-p5" becomes name
      // "p" and value "5". "-p5=3" would carry two values and is refused. Flags cannot be grouped
      // either, since "-ab" gives "a" the value "b".
      if (name.size() > 1) {
        if (!value.empty()) return fail(out, "extra argument for option '" + word + "'");
        value = name.substr(1);
        name.resize(1);
      }
      table = &mByShort;
    }
    auto found = table->find(name);
    if (found == table->end()) return fail(out, "option '" + word + "' is unknown");
    const Option& option = found->second;

    if (option.type == NoValue) {
      if (!value.empty()) return fail(out, "option '" + word + "' does not take arguments");
    } else if (value.empty()) {
      // The following word is taken as it is, even when it starts with a dash, so "--num -5"
      // yields -5. "--num=" has an empty value and takes the next word as well.
      if (i + 1 >= argc) return fail(out, "option '" + word + "' without required argument");
      ++i;
      value = argv[i] ? argv[i] : "";
    }

    switch (option.type) {
      case NoValue:
        adjust(out, option, Parameter(NoValue, 0, ""));
        break;
      case Integer: {
        long number;
        try {
          number = Strings::tolong(value, 10);
        } catch (const Strings::invalid_value&) {
          return fail(out, "value '" + value + "' not an integer");
        }
        // A number the parameter cannot hold is refused, not cut.
        if (number < INT_MIN || number > INT_MAX) {
          return fail(out, "value '" + value + "' not an integer");
        }
        adjust(out, option, Parameter(Integer, static_cast<int>(number), ""));
        break;
      }
      case String:
        adjust(out, option, Parameter(String, 0, value));
        break;
      default:
        return fail(out, "invalid option type specification");
    }
  }
  return true;
}

void Arguments::format(std::ostream& out) const {
  // An option with both names is in both tables; the set's order reduces it to one usage line.
  std::set<Option, Option::LessThen> all;
  for (const auto& entry : mByShort) all.insert(entry.second);
  for (const auto& entry : mByLong) all.insert(entry.second);

  out << "\n" << mDescription << "\n\n";
  for (const Option& option : all) {
    std::string label;
    if (!option.longname.empty()) {
      label = "--" + option.longname;
      if (!option.shortname.empty()) label += ", -" + option.shortname;
    } else {
      label = "-" + option.shortname;
    }
    if (option.type == Integer) label += " <int>";
    if (option.type == String) label += " <string>";
    // Pads the label so the help texts line up at column 28: "--help, -h" has 10 characters and
    // gets 18 spaces.
    if (label.size() < 28) label.append(28 - label.size(), ' ');
    out << label << option.help << "\n";
  }
  out << "\n";
}

int tool_command_line(Arguments& arguments, const char* program, int argc, char** argv,
                      Arguments::Parameters& out) {
  arguments.insert(Arguments::Option("help", "h", "this help message", Arguments::NoValue));
  arguments.insert(Arguments::Option("version", "v", "show version", Arguments::NoValue));
  if (!arguments.process(argc, argv, out)) {
    std::cerr << program << ": arguments error: " << arguments.error() << std::endl;
    return 1;
  }
  if (out.check("help")) {
    arguments.format(std::cout);
    return 0;
  }
  if (out.check("version")) {
    std::cout << (::Format("%s v%d.%d") % program % 2 % 1).str() << std::endl;
    return 0;
  }
  return -1;
}
