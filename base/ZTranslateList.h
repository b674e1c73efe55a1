// Translation map of the user-visible texts: Portuguese text to the text of
// another language, loaded from a ".lang" file.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

class ZTranslateList {
 public:
  // Longest text kept (longer texts are cut).
  static const int kMaxText = 512;
  static const int kMaxLine = 1023;

  ZTranslateList();
  virtual ~ZTranslateList();

  // 0 for a null path or a file that cannot be opened; otherwise reads
  // every line and returns 1. A line that is not a translation line is
  // reported on stderr and skipped; the first entry of a key stays.
  int GenerateList(const char* path, const char* languageCode);
  // 0 empty line, 3 a line not starting with '[', 1 otherwise. key and value
  // (kMaxText + 1 bytes each) receive the Portuguese text and the text after
  // ":<languageCode>["; value is empty when that marker is missing.
  static int ParseLine(const char* line, const char* languageCode, char* key, char* value,
                       bool* hasValue = nullptr);
  // Null when text does not start with '['; otherwise copies what follows
  // the '[' up to the first "/]" (or the end) into out, at most size - 1
  // characters, and returns the position of that '/' (or of the end).
  static const char* ScanField(const char* text, char* out, unsigned int size);

  // The translation, or key itself when absent. A text of several lines
  // (the file holds one text a line) gets each line that has a translation
  // translated, its line feeds kept; key itself when no line has one. The
  // text returned stays valid until Clear.
  const char* GetTranslationOf(const char* key) const;
  size_t Count() const { return mMap.size(); }
  void Clear();

 private:
  const char* ByLines(const char* key) const;

  std::map<std::string, std::string> mMap;
  // Texts of several lines looked up so far: whether a line was
  // translated, and the text composed.
  mutable std::mutex mComposedLock;
  mutable std::map<std::string, std::pair<bool, std::string>> mComposed;
};
