// Text conversions and string helpers (see TextUtils.h).
#include "TextUtils.h"

#include <ctype.h>
#include <regex.h>
#include <stdio.h>
#include <string.h>

#include <iostream>

namespace {

// Splits, scans and converts strings. The four split functions share one scanner, Pieces, which
// hands positions to a callback; Strings copies the pieces out, while Views returns substring
// records that point into the caller's text. Such a record, also returned by paren_match, is valid
// only while that string lives and keeps its contents. getRange builds on split and stringToInt.
const substring kNoMatch = {nullptr, -1, 0};

// Positions of pieces: from each non-separator position to the next
// separator at parenthesis depth 0 (any depth without parens).
template <typename Push>
void Pieces(const std::string& text, const std::string& separators, bool parens, Push push) {
  size_t n = text.size();
  size_t pos = 0;
  while (pos < n) {
    size_t start = pos;
    int depth = 0;
    while (pos < n) {
      char c = text[pos];
      if (parens && c == '(') depth++;
      if (parens && c == ')') depth--;
      // With parens set, a separator counts only at depth 0: "a(b,c),d" split at "," gives
      // positions 0 to 5, "a(b,c)", and then "d".
      if (depth == 0 && isIn(c, separators)) break;
      pos++;
    }
    // Unbalanced parentheses are just reported; the piece, which then runs to the end of the text,
    // is still pushed.
    if (parens && depth != 0) std::cerr << "this is an error" << std::endl;
    push(start, pos - start);
    while (pos < n && isIn(text[pos], separators)) pos++;
  }
}

std::deque<std::string> Strings(const std::string& text, const std::string& separators, bool parens) {
  std::deque<std::string> out;
  Pieces(text, separators, parens, [&](size_t start, size_t length) {
    if (length) out.push_back(text.substr(start, length));
  });
  return out;
}

std::deque<substring> Views(const std::string& text, const std::string& separators, bool parens) {
  std::deque<substring> out;
  // Pieces pushes an empty first piece here, which the length test below drops, so the leading one
  // is added by hand: ",a" gives "" and "a".
  if (!text.empty() && isIn(text[0], separators)) out.push_back({&text, 0, 0});
  Pieces(text, separators, parens, [&](size_t start, size_t length) {
    if (length) out.push_back({&text, (int)start, (int)length});
  });
  return out;
}

}  // namespace

Data convertToHex(const unsigned char* bytes, int count) {
  static const char digits[] = "0123456789abcdef";
  if (!bytes || count <= 0) return Data(0, true);
  Data out(2 * count, true);
  for (int i = 0; i < count; i++) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

int convertToUnsigned(const Data& text, unsigned char* buffer, int size) {
  if (!buffer || size <= 0) return -1;
  int n = text.length();
  // One byte is kept for the NUL: "abcd" into size 4 stores "abc" and returns -1.
  bool fits = n <= size - 1;
  if (!fits) n = size - 1;
  memcpy(buffer, text.c_str(), (size_t)n);
  buffer[n] = 0;
  return fits ? n : -1;
}

bool stringToInt(const std::string& text, int* value) {
  size_t i = 0, n = text.size();
  while (i < n && text[i] == ' ') i++;
  // Unsigned, so a number too large wraps instead of overflowing a signed int: 4294967296 gives 0.
  unsigned v = 0;
  // Stops at the first blank without looking further, so "12 x" gives 12.
  for (; i < n && text[i] != ' '; i++) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10u + (unsigned)(text[i] - '0');
  }
  *value = (int)v;
  return true;
}

bool isIn(char c, const std::string& set) { return set.find(c) != std::string::npos; }

std::deque<std::string> split(const std::string& text, const std::string& separators) {
  return Strings(text, separators, false);
}

std::deque<substring> sub_split(const std::string& text, const std::string& separators) {
  return Views(text, separators, false);
}

std::deque<std::string> split_paren_match(const std::string& text, const std::string& separators) {
  return Strings(text, separators, true);
}

std::deque<substring> sub_split_paren_match(const std::string& text, const std::string& separators) {
  return Views(text, separators, true);
}

substring paren_match(const substring& view) {
  // The view may be stale or made by hand, so it is checked against the string; size_t keeps the
  // sum from overflowing.
  if (!view.str || view.length <= 0 || view.start < 0 ||
      (size_t)view.start + (size_t)view.length > view.str->size()) {
    std::cerr << "could not match the string" << std::endl;
    return kNoMatch;
  }
  const char* s = view.str->data() + view.start;
  int depth = 0, first = -1;
  for (int i = 0; i < view.length; i++) {
    if (s[i] == '(') {
      if (first < 0) first = i;
      depth++;
    } else if (s[i] == ')' && first >= 0) {
      depth--;
    }
    // The outer parentheses are left out: in "f(a(b))c" first is 1 and i is 6, giving start 2 and
    // length 4, "a(b)". "()" is a match of length 0, told from no match by its non-null string.
    if (first >= 0 && depth == 0) return {view.str, view.start + first + 1, i + 1 - first - 2};
  }
  std::cerr << "could not match the string" << std::endl;
  if (first >= 0) std::cerr << "string: " << std::string(s + first, (size_t)(view.length - first)) << std::endl;
  return kNoMatch;
}

substring paren_match(const std::string& text) { return paren_match(substring{&text, 0, (int)text.size()}); }

std::string str_paren_match(const std::string& text) {
  substring s = paren_match(text);
  return s.str ? s.str->substr((size_t)s.start, (size_t)s.length) : std::string();
}

// "10-20" gives 10, 20 and a range; "10" leaves high at 0. On false the outputs may already be
// written: "20-10" leaves 20 and 10.
bool getRange(const std::string& text, int* low, int* high, bool* isRange) {
  *low = *high = 0;
  *isRange = false;
  std::deque<std::string> pieces = split(text, "-");
  if (pieces.empty() || !stringToInt(pieces[0], low)) return false;
  if (pieces.size() == 1) return true;
  if (!stringToInt(pieces[1], high) || *high < *low) return false;
  *isRange = true;
  return true;
}

void chop(std::string* text) {
  if (!text->empty()) text->pop_back();
}

// Removes one character at most, so "x\r\n" becomes "x\r".
void chomp(std::string* text) {
  if (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
}

std::string str2lower(const std::string& text) {
  std::string out = text;
  // The cast matters: tolower is undefined for negative char values.
  for (char& c : out) c = (char)tolower((unsigned char)c);
  return out;
}

std::string c2lower_s(const char* text) { return text ? str2lower(text) : std::string(); }

int matchString(const std::string& text, const std::string& pattern) {
  regex_t expression;
  int rc = regcomp(&expression, pattern.c_str(), REG_EXTENDED | REG_NOSUB);
  // After a failed compile there is nothing for regfree to release.
  if (rc != 0) return rc;
  rc = regexec(&expression, text.c_str(), 0, nullptr, 0);
  regfree(&expression);
  return rc;
}

std::deque<std::string> new_split(const std::string&, const std::string&) { return {}; }
