// Parser of parameter texts made of key=value pairs (values bare, in single
// or in double quotes). Subclasses declare their keys and slots and call
// Parse from their constructor; a syntax error raises ZBaseException*.
#pragma once

#include "ZBaseException.h"

class ZParser {
 public:
  static const int kMaxKey = 100;

  explicit ZParser(const char* text);
  virtual ~ZParser();

  ZParser(const ZParser&) = delete;
  ZParser& operator=(const ZParser&) = delete;

  void Parse();
  // Stores value in the slot of the first declared key equal to key.
  bool AddValue(const char* key, char* value);
  bool GetValueBool(int index, bool def) const;

  int Count() const { return mCount; }
  const char* GetValue(int index) const {
    return index >= 0 && index < mCount && mValues ? mValues[index] : nullptr;
  }

 protected:
  const char* const* mKeys;
  char** mValues;
  int mCount;
  char* mText;
};

// Fetches the value of one named key.
class ZSingleParam : public ZParser {
 public:
  ZSingleParam(const char* text, const char* key);
  const char* GetValue() const { return mValue; }

 private:
  char mKey[kMaxKey + 1];
  const char* mKeyList[1];
  char* mValue;
};
