// A list of uniquely named entries, each one allocation holding the name
// and a pointer-sized datum. Every operation runs under the list's lock.
#pragma once

#include <stdint.h>

#include "ZList.h"

class ZNamedList : public ZList {
 public:
  ZNamedList();
  ~ZNamedList() override;

  // 0, or 3 when the name exists.
  int Add(const char* name, intptr_t datum);
  // The datum, or 0; *found tells whether the name exists.
  intptr_t GetByName(const char* name, bool* found = nullptr);
  // 0, or 11 when absent.
  int Remove(const char* name);
  // Removes every entry, calling callback (name, datum) first.
  void Clear(void (*callback)(const char* name, intptr_t datum));
  void Clear() override { Clear(nullptr); }
  static intptr_t GetData(ZListNode* node);
  // Making a non-empty list unique throws ZBaseException*.
  void SetUnique(bool unique);

 private:
  ZListNode* FindNode(const char* name);
  bool mUnique;
};
