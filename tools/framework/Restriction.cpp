/*
 * Checks, converts and holds the value or values a parameter may take. set() passes each text
 * through process(), which refuses it or yields the stored form, and get() passes the stored form
 * through unprocess() to the format asked for. The scheme chooses the check (free text, number
 * range, list or display/stored pairs), and the numeral chooses whether value or values is used. A
 * refused set() leaves what was held before. allowed() lists the texts to offer for a choice.
 */
#include "Restriction.h"

#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>

#include "Strings.h"

// Display text first, stored text second. The null display text marks the end.
const Restriction::Pair booleanValue[3] = {
    {"Ativado", "true"},
    {"Desativado", "false"},
    {nullptr, nullptr},
};

namespace {

std::string Print(const char* format, double value) {
  char buffer[64];
  // snprintf returns the full length even when it cuts: 1e70 with "%.2f" needs 74 characters, so
  // it takes the second pass below.
  int n = snprintf(buffer, sizeof buffer, format, value);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof buffer) return std::string(buffer, n);
  // A long number is printed whole, never cut.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  snprintf(&out[0], out.size(), format, value);
  // Drops the extra place that held the terminating null.
  out.resize(n);
  return out;
}

}  // namespace

Restriction::Restriction(Kind kind_, const char* unit_, Numeral numeral_, const char* first, ...)
    : kind(kind_), scheme(List), numeral(numeral_), unit(unit_ ? unit_ : "") {
  va_list ap;
  va_start(ap, first);
  // The arguments must end with a null const char*, since va_arg reads that type until it finds
  // one. A null first argument gives an empty list.
  for (const char* text = first; text; text = va_arg(ap, const char*)) {
    allowedValues.push_back(text);
  }
  va_end(ap);
  init_class();
}

Restriction::Restriction(Kind kind_, Numeral numeral_, const char* first, ...)
    : kind(kind_), scheme(List), numeral(numeral_) {
  va_list ap;
  va_start(ap, first);
  for (const char* text = first; text; text = va_arg(ap, const char*)) {
    allowedValues.push_back(text);
  }
  va_end(ap);
  init_class();
}

Restriction::Restriction(Kind kind_, Numeral numeral_, const char* unit_, double minimum_,
                         double maximum_, double step_)
    : kind(kind_),
      scheme(Range),
      numeral(numeral_),
      unit(unit_ ? unit_ : ""),
      minimum(minimum_),
      maximum(maximum_),
      step(step_) {
  init_class();
}

Restriction::Restriction(Kind kind_, Numeral numeral_, Pair first, ...)
    : kind(kind_), scheme(Pairs), numeral(numeral_) {
  va_list ap;
  va_start(ap, first);
  // Ends at a Pair whose display text is null, so callers must pass one last. A null stored text
  // becomes an empty one.
  for (Pair pair = first; pair.display; pair = va_arg(ap, Pair)) {
    addPair(pair.display, pair.stored ? pair.stored : "");
  }
  va_end(ap);
  init_class();
}

Restriction::Restriction(Kind kind_, Numeral numeral_,
                         std::vector<std::pair<std::string, std::string>> pairs)
    : kind(kind_), scheme(Pairs), numeral(numeral_) {
  for (const auto& pair : pairs) addPair(pair.first, pair.second);
  init_class();
}

Restriction::Restriction(Kind kind_, Numeral numeral_)
    : kind(kind_), scheme(Free), numeral(numeral_) {
  init_class();
}

void Restriction::addPair(const std::string& display, const std::string& stored) {
  displayToFile.emplace(display, stored);  // the first pair of a text decides
  // Two display texts may share a stored one: after ("On", "1") and ("Yes", "1") both are
  // accepted, but "1" is shown as "On".
  fileToDisplay.emplace(stored, display);
}

void Restriction::init_class() {
  value.clear();
  values.clear();
}

// Compares at three decimals to absorb binary rounding: 0.3 / 0.1 comes out just under 3, yet both
// print as "3.000".
bool Restriction::equalNumber(double a, double b) { return Print("%.3f", a) == Print("%.3f", b); }

void Restriction::setNumber(double number, std::string& text) {
  // Whole numbers get at least two characters and others two decimals: 5 becomes "05", 2.5 becomes
  // "2.50", and 2.998 passes through "3.00" to "03".
  if (equalNumber(number, rint(number))) {
    text = Print("%02.0f", number);
    return;
  }
  text = Print("%.2f", number);
  // A fraction that prints as a whole number ("3.00") is written as that
  // number ("03"), the form it reads back as, so a rewrite keeps it.
  if (text == Print("%.2f", rint(number))) text = Print("%02.0f", rint(number));
}

// Turns input in the given format into the stored form. Output is written only on success.
bool Restriction::process(Format format, const std::string& input, std::string& output) const {
  switch (scheme) {
    case Free:
      output = input;
      return true;
    case Range: {
      // A range applies to numbers only; with another kind every input is refused, and allowed()
      // offers nothing.
      if (kind != Number) return false;
      std::string copy(input);
      for (char& c : copy) {
        // A decimal comma is accepted as well as a point, but the stored text has a point.
        if (c == ',') c = '.';
      }
      double v;
      try {
        v = Strings::todouble(copy);
      } catch (const Strings::invalid_value&) {
        return false;
      }
      // "nan" and "inf" read as numbers but are none.
      if (!isfinite(v)) return false;
      // Unless bounded, the bounds only shape the offered values; declared
      // defaults rely on values outside them being accepted.
      if (bounded && ((v < minimum && !equalNumber(v, minimum)) ||
                      (v > maximum && !equalNumber(v, maximum))))
        return false;
      // The value must lie a whole number of steps from the minimum. With minimum 1 and step 0.5,
      // "2,5" gives q = 3 and is stored as "2.50", while "2.7" gives 3.4 and is refused.
      const double q = (v - minimum) / step;
      if (!equalNumber(q, rint(q))) return false;
      setNumber(v, output);
      return true;
    }
    case List:
      for (const std::string& allowedValue : allowedValues) {
        // The match is exact, including case and spaces.
        if (allowedValue == input) {
          output = input;
          return true;
        }
      }
      return false;
    case Pairs:
      if (format == Display) {
        auto it = displayToFile.find(input);
        if (it == displayToFile.end()) return false;
        output = it->second;
        return true;
      }
      if (format == File) {
        // Text in file format is already the stored form, so it only has to be a known one.
        if (!fileToDisplay.count(input)) return false;
        output = input;
        return true;
      }
      return false;
  }
  return false;
}

bool Restriction::unprocess(Format format, const std::string& input, std::string& output) const {
  // Only pairs differ between stored and display form; the rest is returned as held. Before a
  // successful set() the value is empty, so this lookup fails unless an empty stored text was
  // declared.
  if (scheme == Pairs && format == Display) {
    auto it = fileToDisplay.find(input);
    if (it == fileToDisplay.end()) return false;
    output = it->second;
    return true;
  }
  output = input;
  return true;
}

bool Restriction::set(Format format, const std::string& text) {
  if (numeral == Single) {
    std::string processed;
    if (!process(format, text, processed)) return false;
    value = processed;
    return true;
  }
  if (numeral == Multiple) {
    // These texts stand for an empty list and are not checked against the scheme.
    if (text == "@" || text == "#" || text.empty()) {
      values.clear();
      return true;
    }
    std::vector<std::string> pieces;
    Strings::tokenize(text, pieces, ",", INT_MAX, true);
    return set(format, pieces);
  }
  return false;
}

bool Restriction::set(Format format, const std::vector<std::string>& texts) {
  if (numeral != Multiple) return false;
  std::vector<std::string> processed;
  processed.reserve(texts.size());
  for (const std::string& text : texts) {
    std::string out;
    if (!process(format, text, out)) return false;
    processed.push_back(out);
  }
  // Reached only when every text passed, so one refused text keeps the whole former list. An empty
  // vector clears it.
  values.swap(processed);
  return true;
}

bool Restriction::get(Format format, std::string& text) const {
  if (numeral != Single) return false;
  return unprocess(format, value, text);
}

bool Restriction::get(Format format, std::vector<std::string>& texts) const {
  if (numeral != Multiple) return false;
  // Results are appended to texts, which is not cleared first; after a failure the ones converted
  // so far remain there.
  for (const std::string& stored : values) {
    std::string out;
    if (!unprocess(format, stored, out)) return false;
    texts.push_back(out);
  }
  return true;
}

void Restriction::allowed(std::vector<std::string>& out) const {
  switch (scheme) {
    case List:
      out.insert(out.end(), allowedValues.begin(), allowedValues.end());
      break;
    case Pairs:
      for (const auto& entry : displayToFile) out.push_back(entry.first);
      break;
    case Range: {
      if (kind != Number) break;
      // A grid without a positive step would never end.
      if (!(step > 0) || !isfinite(minimum) || !isfinite(maximum)) break;
      // One format serves the whole grid: 1 to 10 by 1 gives "01" to "10", while 0 to 1 by 0.25
      // gives "0.00", "0.25" and on to "1.00".
      const bool whole = equalNumber(minimum, rint(minimum)) &&
                         equalNumber(maximum, rint(maximum)) && equalNumber(step, rint(step));
      const char* format = whole ? "%02.0f" : "%.2f";
      for (double e = minimum; e <= maximum; e += step) out.push_back(Print(format, e));
      break;
    }
    case Free:
      break;
  }
}
