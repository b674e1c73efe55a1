/*
 * Splits a private copy of a key=value text in place. Parse walks the copy once as a state
 * machine, writes NULs over delimiters and hands key and value pointers to AddValue, which fills
 * the slot of a declared key. Stored values point into that copy, so they live only as long as the
 * parser, and a second Parse would clear the slots and stop at the first NUL. Keys, slots and
 * count must be set before Parse.
 */
#include "ZParser.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

namespace {

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsQuote(char c) { return c == '"' || c == '\''; }

enum State { kBetween, kKey, kBeforeEq, kAfterEq, kBare, kQuotedStart, kQuoted };

}  // namespace

ZParser::ZParser(const char* text) : mKeys(nullptr), mValues(nullptr), mCount(0), mText(nullptr) {
  if (text) {
    size_t n = strlen(text);
    mText = new char[n + 1];
    memcpy(mText, text, n + 1);
  }
}

ZParser::~ZParser() { delete[] mText; }

// Parse ignores the result, so undeclared keys are dropped quietly. A repeated key overwrites its
// slot: a=1 a=2 leaves 2.
bool ZParser::AddValue(const char* key, char* value) {
  for (int i = 0; i < mCount; ++i) {
    if (mKeys[i] && strcmp(mKeys[i], key) == 0) {
      mValues[i] = value;
      return true;
    }
  }
  return false;
}

// The default covers only a missing value; present text other than yes or true (in either case)
// gives false, so "1" is false.
bool ZParser::GetValueBool(int index, bool def) const {
  const char* v = GetValue(index);
  if (!v) return def;
  return strcasecmp(v, "yes") == 0 || strcasecmp(v, "true") == 0;
}

void ZParser::Parse() {
  if (mValues)
    for (int i = 0; i < mCount; ++i) mValues[i] = nullptr;
  if (!mText || !mKeys || !mValues || mCount == 0) return;

  State state = kBetween;
  char* key = nullptr;
  char* value = nullptr;
  char quote = 0;
  // The loop needs no end test because every state returns or throws on the NUL.
  for (char* p = mText;; ++p) {
    const char c = *p;
    switch (state) {
      case kBetween:
        if (c == 0) return;
        if (IsWhite(c)) break;
        if (c == '=' || IsQuote(c)) throw new ZBaseException("character '%c' found without key", c);
        key = p;
        state = kKey;
        break;
      case kKey:
        if (c == 0) return;
        if (IsWhite(c)) {
          *p = 0;
          state = kBeforeEq;
        } else if (c == '=') {
          *p = 0;
          state = kAfterEq;
        } else if (IsQuote(c)) {
          std::string shown(key, (size_t)(p - key) + 1);
          throw new ZBaseException("character '%c' found after key '%s'", c, shown.c_str());
        } else if (p - key >= kMaxKey) {
          // The 101st character raises this, so a key of 100 still passes.
          throw new ZBaseException("key too long, greater than %d", kMaxKey);
        }
        break;
      case kBeforeEq:
        if (c == 0) return;
        if (IsWhite(c)) break;
        if (c != '=') throw new ZBaseException("character '%c' found before '='", c);
        state = kAfterEq;
        break;
      case kAfterEq:
        if (IsWhite(c)) break;
        if (c == 0) throw new ZBaseException("value not found for key '%s'", key);
        if (IsQuote(c)) {
          quote = c;
          state = kQuotedStart;
        } else {
          value = p;
          state = kBare;
        }
        break;
      case kBare:
        if (c == 0) {
          AddValue(key, value);
          return;
        }
        if (c == ' ') {
          *p = 0;
          AddValue(key, value);
          state = kBetween;
        } else if (IsQuote(c) || c == '=') {
          std::string shown(value, (size_t)(p - value) + 1);
          throw new ZBaseException("character '%c' found after value '%s'", c, shown.c_str());
        }
        break;
      case kQuotedStart:
        if (IsWhite(c)) break;
        if (c == 0) throw new ZBaseException("value not found for key '%s'", key);
        if (c == quote) {
          *p = 0;
          // p now holds NUL, so empty quotes store an empty string, not null.
          AddValue(key, p);
          state = kBetween;
        } else {
          value = p;
          state = kQuoted;
        }
        break;
      case kQuoted:
        if (c == 0) throw new ZBaseException("last value not terminated");
        if (c == quote) {
          *p = 0;
          AddValue(key, value);
          state = kBetween;
        }
        break;
    }
  }
}

// Only wires up the single slot: the value stays null until Parse is called. A longer key is cut
// to 100 characters.
ZSingleParam::ZSingleParam(const char* text, const char* key) : ZParser(text), mValue(nullptr) {
  snprintf(mKey, sizeof mKey, "%s", key ? key : "");
  mKeyList[0] = mKey;
  mKeys = mKeyList;
  mValues = &mValue;
  mCount = 1;
}
