// Text helpers of the tools: strict number and boolean conversions, case,
// trimming, splitting and a hexadecimal dump. Bytes only, C locale.
#pragma once

#include <string>
#include <vector>

class Strings {
 public:
  // Thrown by value with the text a conversion refused.
  class invalid_value {
   public:
    explicit invalid_value(const std::string& text) : mText(text) {}
    const std::string& text() const { return mText; }

   private:
    std::string mText;
  };

  // Joins texts in the order they were added.
  class Merger {
   public:
    void add(const std::string& text) { mTexts.push_back(text); }
    std::string merge(const std::string& separator) const;
    std::string merge(const char* separator) const;

   private:
    std::vector<std::string> mTexts;
  };

  static std::string fromboolean(bool value);
  // "true"/"yes" and "false"/"no", any letter case.
  static bool toboolean(const std::string& text);
  static std::string trim(const std::string& text, const std::string& set);
  static std::string lower(const std::string& text);

  // The whole text must be a number; an empty text gives 0.
  static double todouble(const std::string& text);
  static long tolong(const std::string& text, int base);
  static unsigned long toulong(const std::string& text, int base);
  static unsigned long long toulonglong(const std::string& text, int base);

  // Splits text at any character of separators, appending at most maximum
  // tokens to tokens (the last one takes the rest of the text). With
  // keepEmpty, leading and doubled separators give empty tokens. Returns the
  // number of tokens appended.
  static int tokenize(const std::string& text, std::vector<std::string>& tokens,
                      const std::string& separators, long maximum, bool keepEmpty);

  // "48 69" for "Hi": one "%2x" field per byte, separated by blanks.
  static std::string hexadecimal(const std::string& text);
};
