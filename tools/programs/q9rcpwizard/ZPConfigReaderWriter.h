// The image of "zcp.cfg" that the cadence wizard edits: the reader's items
// in file order, with in-place replacement, the cadence items of a letter or
// a type, and the whole file written back.
#pragma once

#include <string>

#include "ZConfigReader.h"

class ZCadency;

class ZPConfigReaderWriter : public ZConfigReader {
 public:
  ZPConfigReaderWriter() = default;
  ~ZPConfigReaderWriter() override = default;

  // Lookups ignore case and skip items beginning with ">".
  ZListNode* RawSearch(const char* name);
  void AddConfig(const char* name, const char* value);
  void AddAssociation(const char* name, const char* letter);
  void DeleteCadencesOfType(int type);
  void ClearCadencyItems();
  void ClearConfigItems();
  // The cadence's three items, after removing every earlier item of its
  // letter (so the first occurrence a reader finds is the new one).
  void AddCadency(ZCadency* cadence);
  // Replaces the file at path atomically with every item as "name=value"
  // and LF; throws a ZBaseException "unable to write file '%s': %s" when it
  // cannot, leaving the old file as it was.
  void SaveToFile(const char* path);
  // Replaces the file at path with text in the same way.
  static void SaveText(const char* path, const std::string& text);
  // The text SaveToFile writes.
  std::string Text();

 protected:
  [[noreturn]] void ThrowException(const char* text) override;
  void ThrowWarning(const char* text) override;
  void FreeException(ZBaseException* e) override;

 private:
  void Append(const std::string& name, const std::string& value);  // cut to 99 characters each
  void RemoveFirst(const char* name);
  void RemoveAll(const std::string& name);
};
