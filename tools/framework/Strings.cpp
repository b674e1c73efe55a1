/*
 * Converts, trims, joins and splits byte strings without changing its inputs. The numeric
 * conversions share one helper that insists on consuming the whole text, and a refused text is
 * thrown back inside invalid_value. The splitter appends to the caller's vector and reports only
 * what it added.
 */
#include "Strings.h"

#include <stdlib.h>

#include "Format.h"

std::string Strings::Merger::merge(const std::string& separator) const {
  std::string out;
  for (size_t i = 0; i < mTexts.size(); ++i) {
    if (i) out += separator;
    out += mTexts[i];
  }
  return out;
}

std::string Strings::Merger::merge(const char* separator) const {
  return merge(std::string(separator ? separator : ""));
}

std::string Strings::fromboolean(bool value) { return value ? "true" : "false"; }

bool Strings::toboolean(const std::string& text) {
  const std::string l = lower(text);
  // No trimming happens first, so " true" with its blank is refused.
  if (l == "true" || l == "yes") return true;
  if (l == "false" || l == "no") return false;
  throw invalid_value(text);
}

std::string Strings::trim(const std::string& text, const std::string& set) {
  const size_t first = text.find_first_not_of(set);
  // A text made up only of characters from set, or an empty one, has nothing to keep.
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

std::string Strings::lower(const std::string& text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change; other bytes pass through whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {

// Runs conv over the whole text; refuses it unless every byte was consumed
// (an embedded NUL therefore refuses it too).
template <typename T, typename Conv>
T Whole(const std::string& text, Conv conv) {
  const char* begin = text.c_str();
  char* end = nullptr;
  T value = conv(begin, &end);
  // Leading white space passes because the C functions skip it, but "12 " stops at the blank and
  // is refused. An empty text ends where it begins and so gives 0.
  if (end != begin + text.size()) throw Strings::invalid_value(text);
  return value;
}

}  // namespace

double Strings::todouble(const std::string& text) {
  return Whole<double>(text, [](const char* s, char** e) { return strtod(s, e); });
}

long Strings::tolong(const std::string& text, int base) {
  return Whole<long>(text, [base](const char* s, char** e) { return strtol(s, e, base); });
}

// A minus sign is accepted and wraps as strtoul defines; ReadDeviceType relies on this to match
// negative serials.
unsigned long Strings::toulong(const std::string& text, int base) {
  return Whole<unsigned long>(text, [base](const char* s, char** e) { return strtoul(s, e, base); });
}

unsigned long long Strings::toulonglong(const std::string& text, int base) {
  return Whole<unsigned long long>(text,
                                   [base](const char* s, char** e) { return strtoull(s, e, base); });
}

int Strings::tokenize(const std::string& text, std::vector<std::string>& tokens,
                      const std::string& separators, long maximum, bool keepEmpty) {
  const size_t npos = std::string::npos;
  const size_t length = text.size();
  const size_t before = tokens.size();
  long ordinal = 1;
  size_t mark = 0;
  size_t start = text.find_first_not_of(separators);
  size_t end = start == npos ? npos : text.find_first_of(separators, start);
  while (start != npos) {
    if (keepEmpty && mark < start) {
      // Each skipped separator stands for one empty token, but one place is kept for the text that
      // follows: ",,,a" with maximum 2 gives an empty token and "a".
      for (size_t k = 0; k < start - mark && ordinal < maximum; ++k, ++ordinal) {
        tokens.emplace_back();
      }
    }
    // The last allowed token takes the rest unsplit: "a=b=c" split at "=" with maximum 2 gives "a"
    // and "b=c".
    if (end == npos || ordinal >= maximum) {
      tokens.push_back(text.substr(start));
      mark = length;
      break;
    }
    tokens.push_back(text.substr(start, end - start));
    // Only the separator that ended this token is passed over, so in "a,,b" mark is 2 and start
    // becomes 3, which yields one empty token between a and b.
    mark = end + 1;
    ++ordinal;
    start = text.find_first_not_of(separators, end);
    end = start == npos ? npos : text.find_first_of(separators, start);
  }
  if (keepEmpty && mark < length) {
    // Only separators follow: r + 1 empty tokens between and after them.
    // When the maximum is reached among them, the last allowed token holds
    // the rest of the text with the separators skipped, as everywhere
    // else: an empty one.
    const size_t r = length - mark;
    if (ordinal >= maximum) {
      tokens.emplace_back();
    } else {
      for (size_t k = 0; k < r + 1; ++k) {
        tokens.emplace_back();
        if (ordinal >= maximum) break;
        ++ordinal;
      }
    }
  }
  return static_cast<int>(tokens.size() - before);
}

std::string Strings::hexadecimal(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i) out += ' ';
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended to ffffff80
    // and the like.
    out += (Format("%2x") % static_cast<unsigned int>(static_cast<unsigned char>(text[i]))).str();
  }
  return out;
}
