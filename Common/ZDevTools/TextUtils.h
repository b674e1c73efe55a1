// Conversions between bytes and text, and splitting, trimming and matching
// of standard strings.
#pragma once

#include <deque>
#include <string>

#include "Data.h"

// A part of a standard string; no match is a null string, -1 and 0.
struct substring {
  const std::string* str;
  int start;
  int length;
};

// Each byte as two lower-case hexadecimal digits, high nibble first.
Data convertToHex(const unsigned char* bytes, int count);
// Copies the text and a NUL into buffer, which holds size bytes: its
// length, or -1 when it does not fit (then the first size - 1 bytes and a
// NUL are copied).
int convertToUnsigned(const Data& text, unsigned char* buffer, int size);

// Decimal digits after leading blanks, ending at the end or at a blank: true
// with *value set; an empty or all-blank text is 0. Anything else (a sign
// too) gives false and leaves *value.
bool stringToInt(const std::string& text, int* value);
bool isIn(char c, const std::string& set);
// The non-empty pieces between separator chars.
std::deque<std::string> split(const std::string& text, const std::string& separators);
// Pieces up to the next separator, runs skipped; a leading separator gives
// an empty first piece.
std::deque<substring> sub_split(const std::string& text, const std::string& separators);
// As split and sub_split; a separator inside parentheses does not split.
std::deque<std::string> split_paren_match(const std::string& text, const std::string& separators);
std::deque<substring> sub_split_paren_match(const std::string& text, const std::string& separators);
// The contents of the first parenthesised group.
substring paren_match(const substring& view);
substring paren_match(const std::string& text);
std::string str_paren_match(const std::string& text);
// "low" or "low-high" (high not below low).
bool getRange(const std::string& text, int* low, int* high, bool* isRange);
void chop(std::string* text);
void chomp(std::string* text);
std::string str2lower(const std::string& text);
std::string c2lower_s(const char* text);
// 0 when text matches the POSIX extended expression, REG_NOMATCH when not,
// the compile error code when the pattern is invalid.
int matchString(const std::string& text, const std::string& pattern);
std::deque<std::string> new_split(const std::string& text, const std::string& separators);
