/*
 * Keeps name and datum pairs in the inherited linked list, finding them by a linear,
 * case-sensitive search. The public operations on the list take its lock and call FindNode inside
 * it, so FindNode itself does not lock.
 */
#include "ZNamedList.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "ZBaseException.h"
#include "q9r.h"

namespace {

// An entry: the datum, then the name with its NUL.
struct Entry {
  intptr_t Datum;
  char Name[1];
};

Entry* NewEntry(const char* name, intptr_t datum) {
  const size_t n = strlen(name);
  // One block holds both parts: the name "ab" takes the offset of Name plus 3 bytes, NUL included.
  Entry* e = static_cast<Entry*>(malloc(offsetof(Entry, Name) + n + 1));
  e->Datum = datum;
  memcpy(e->Name, name, n + 1);
  return e;
}

}  // namespace

ZNamedList::ZNamedList() : mUnique(true) { ActivateSection(true); }

ZNamedList::~ZNamedList() { Clear(nullptr); }

ZListNode* ZNamedList::FindNode(const char* name) {
  for (ZListNode* n = mHead; n; n = n->Next)
    if (strcmp(static_cast<Entry*>(n->Data)->Name, name) == 0) return n;
  return nullptr;
}

int ZNamedList::Add(const char* name, intptr_t datum) {
  if (!name) return zsInvalidParams;
  Lock();
  int result = zsSuccess;
  if (mUnique && FindNode(name))
    result = zsBusy;
  else
    ZList::Add(NewEntry(name, datum));
  Unlock();
  return result;
}

intptr_t ZNamedList::GetByName(const char* name, bool* found) {
  Lock();
  ZListNode* n = name ? FindNode(name) : nullptr;
  const intptr_t datum = n ? static_cast<Entry*>(n->Data)->Datum : 0;
  Unlock();
  // A stored datum of 0 looks the same as a missing name, so only this flag tells them apart.
  if (found) *found = n != nullptr;
  return datum;
}

int ZNamedList::Remove(const char* name) {
  Lock();
  ZListNode* n = name ? FindNode(name) : nullptr;
  if (n) {
    free(n->Data);
    ZList::Remove(n);
  }
  Unlock();
  return n ? zsSuccess : zsNotFound;
}

void ZNamedList::Clear(void (*callback)(const char* name, intptr_t datum)) {
  Lock();
  while (ZListNode* n = mHead) {
    Entry* e = static_cast<Entry*>(n->Data);
    // Runs with the lock held and before the entry is freed, so the name is valid only during the
    // call.
    if (callback) callback(e->Name, e->Datum);
    free(e);
    ZList::Remove(n);
  }
  Unlock();
}

intptr_t ZNamedList::GetData(ZListNode* node) { return node ? static_cast<Entry*>(node->Data)->Datum : 0; }

void ZNamedList::SetUnique(bool unique) {
  Lock();
  const bool refused = unique && mCount != 0;
  if (!refused) mUnique = unique;
  Unlock();
  // Thrown after Unlock, so the exception does not leave the list locked.
  if (refused) throw new ZBaseException("%s", "Cannot change uniqueness on a non-empty named list");
}
