// Reader of the system's text configuration files: key=value items, with
// or without [sections], typed lookups and logged defaults. Subclasses
// decide what a failure means through ThrowException, ThrowWarning and
// FreeException.
#pragma once

#include "ZBaseException.h"
#include "ZList.h"

// One stored line.
struct ZConfigItem {
  char Key[100];
  char Value[100];
};
static_assert(sizeof(ZConfigItem) == 200, "ZConfigItem layout");

class ZConfigReader : public ZList {
 public:
  // Longest line read whole; the rest of a longer line is dropped.
  static const int kMaxLine = 199;

  ZConfigReader();
  void Clear() override;
  ~ZConfigReader() override;

  // Reads one section of a sectioned file; empties the reader first.
  virtual void LoadSection(const char* path, const char* section);
  // Reads a whole file without sections, appending to the items held.
  virtual void LoadFile(const char* path, bool create);
  void SetConfigFileName(const char* name);
  const char* GetConfigFileName() const { return mFileName; }

  ZConfigItem* Search(const char* key);
  const char* GetString(const char* key);
  int GetInteger(const char* key);
  int GetHexadecimal(const char* key);
  double GetDouble(const char* key);
  bool GetBool(const char* key);
  bool ValueExists(const char* key);
  bool GetStringAtPos(const char* key, char* out, int index);
  bool IsContained(const char* key, int number);
  void GetFieldList(const char* key, ZConfigReader* list);

  int GetIntDef(const char* key, int def);
  int GetHexDef(const char* key, int def);
  double GetDoubleDef(const char* key, double def);
  bool GetBoolDef(const char* key, bool def);
  const char* GetStringDef(const char* key, const char* def);

  // The item of a node of this reader's list.
  static ZConfigItem* Item(ZListNode* node) {
    return node ? static_cast<ZConfigItem*>(node->Data) : nullptr;
  }

 protected:
  // Raises text (a ready text, not a format); never returns.
  [[noreturn]] virtual void ThrowException(const char* text);
  virtual void ThrowWarning(const char* text);
  virtual void FreeException(ZBaseException* e);
  // Appends one item (key and value cut to 99 characters).
  void AddItem(const char* key, int keyLength, const char* value, int valueLength);
  // The warning for a line cut at kMaxLine characters.
  void WarnOverLong(int lineNumber);

 private:
  [[noreturn]] void Fail(const char* format, ...) TARVO_PRINTF(2, 3);
  void Warn(const char* format, ...) TARVO_PRINTF(2, 3);

  char mFileName[256];
};
