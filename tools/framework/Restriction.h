// The rule that decides which texts a configuration option accepts, and the
// holder of its current value(s). Values are held in file form; the display
// form differs only for lists of pairs.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

class Restriction {
 public:
  enum Kind { Text = 0, Number = 1 };
  enum Numeral { Single = 0, Multiple = 1 };
  enum Format { Display = 0, File = 1 };
  enum Scheme { Free = 0, Range = 1, List = 2, Pairs = 3 };

  // A display text and its file text; pair lists end with a null display.
  struct Pair {
    const char* display;
    const char* stored;
  };

  // Plain lists: texts ended by a null pointer.
  Restriction(Kind kind, const char* unit, Numeral numeral, const char* first, ...)
      __attribute__((sentinel));
  Restriction(Kind kind, Numeral numeral, const char* first, ...) __attribute__((sentinel));
  // Numeric range.
  Restriction(Kind kind, Numeral numeral, const char* unit, double minimum, double maximum,
              double step);
  // Pair list: pairs ended by a pair whose display is null.
  Restriction(Kind kind, Numeral numeral, Pair first, ...);
  // Pair list built at run time.
  Restriction(Kind kind, Numeral numeral, std::vector<std::pair<std::string, std::string>> pairs);
  // Free value.
  Restriction(Kind kind, Numeral numeral);

  bool process(Format format, const std::string& input, std::string& output) const;
  bool unprocess(Format format, const std::string& input, std::string& output) const;
  bool set(Format format, const std::string& text);
  bool set(Format format, const std::vector<std::string>& texts);
  bool get(Format format, std::string& text) const;
  bool get(Format format, std::vector<std::string>& texts) const;
  // Appends the selectable values in display form.
  void allowed(std::vector<std::string>& values) const;

  static bool equalNumber(double a, double b);
  static void setNumber(double value, std::string& text);

  void init_class();
  // Switches the bound check on; returns the restriction.
  Restriction& bounds_checked() {
    bounded = true;
    return *this;
  }

  Kind kind;
  Scheme scheme;
  Numeral numeral;
  std::string unit;
  double minimum = -1.0;
  double maximum = -1.0;
  double step = -1.0;
  // A range refuses values outside minimum..maximum only when set; by
  // default the bounds just shape the offered values.
  bool bounded = false;
  std::map<std::string, std::string> displayToFile;
  std::map<std::string, std::string> fileToDisplay;
  std::vector<std::string> allowedValues;
  std::string value;
  std::vector<std::string> values;

 private:
  void addPair(const std::string& display, const std::string& stored);
};

// {"Ativado", "true"}, {"Desativado", "false"}, {null, null}
extern const Restriction::Pair booleanValue[3];
