// Command-line parser of the tools: options with a short name (-x), a long
// name (--name) or both, as flags or with an integer or text value.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

class Arguments {
 public:
  enum Type {
    NoValue = 0,
    Integer = 1,
    String = 2,
  };

  // Thrown by value: a name that was not given.
  class NoSuchParameter {};
  // Thrown by value: a parameter read as another type than it holds.
  class TypeMismatch {};

  struct Option {
    std::string shortname;  // without the dash
    std::string longname;   // without the dashes
    std::string help;
    Type type = NoValue;

    Option() = default;
    // A null name stays empty; both null throws std::runtime_error
    // "no option defined".
    Option(const char* longName, const char* shortName, const char* helpText, Type optionType);
    ~Option();

    // Usage order: options with a short name first, by short name; then
    // those with only a long name, by long name.
    struct LessThen {
      bool operator()(const Option& a, const Option& b) const;
    };
  };

  // One occurrence of an option on the command line.
  class Parameter {
   public:
    Parameter(Type type, int number, const std::string& text)
        : mType(type), mNumber(number), mText(text) {}
    Type type() const { return mType; }
    int integer() const;             // TypeMismatch unless Integer
    const std::string& text() const; // TypeMismatch unless String

   private:
    Type mType;
    int mNumber;
    std::string mText;
  };

  class Parameters {
   public:
    bool check(const char* name) const;
    const Parameter& fetch(const char* name) const;
    const std::vector<Parameter>& fetch_all(const char* name, bool allowAbsent) const;
    void clear() { mByName.clear(); }
    bool empty() const { return mByName.empty(); }

   private:
    friend class Arguments;
    std::map<std::string, std::vector<Parameter>> mByName;
    std::vector<Parameter> mEmpty;
  };

  explicit Arguments(const std::string& description) : mDescription(description) {}

  void insert(const Option& option);
  bool process(int argc, char** argv, Parameters& out);
  void format(std::ostream& out) const;
  void adjust(Parameters& out, const Option& option, const Parameter& parameter) const;

  // The error text of the last failed process.
  const std::string& error() const { return mError; }

 private:
  bool fail(Parameters& out, const std::string& error);

  std::map<std::string, Option> mByShort;
  std::map<std::string, Option> mByLong;
  std::string mError;
  std::string mDescription;
};

// A tool's command line with "help" (-h) and "version" (-v) besides the
// options already inserted: -1 to go on; else the exit status after the
// usage (help first), the line "<program> v2.1", or the line "<program>:
// arguments error: ..." on standard error (1).
int tool_command_line(Arguments& arguments, const char* program, int argc, char** argv,
                      Arguments::Parameters& out);
