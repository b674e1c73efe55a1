/*
 * Links heap-allocated nodes between mHead and mTail, both null when the list is empty. Index
 * calls go through Get, which trusts mCount to pick the end to walk from, so each link or unlink
 * must also update the count.
 */
#include "ZList.h"

#include "ZHostSystem.h"

ZList::ZList() : mCount(0), mLocking(false), mHead(nullptr), mTail(nullptr), mSection(nullptr) {}

ZList::~ZList() {
  if (mCount != 0) ZList::Clear();
  if (mSection) ZHostSystem::DeleteLocalMutex(mSection);
}

ZListNode* ZList::New() { return new ZListNode{nullptr, nullptr, nullptr, nullptr}; }

ZListNode* ZList::Add(void* data) {
  ZListNode* n = New();
  n->Data = data;
  n->Owner = this;
  n->Prev = mTail;
  if (mTail) mTail->Next = n;
  mTail = n;
  if (!mHead) mHead = n;
  ++mCount;
  return n;
}

ZListNode* ZList::Insert(void* data, int index) {
  // Appending here also covers an empty list, so Get below returns a real node.
  if (index < 0 || index >= mCount) return Add(data);
  ZListNode* at = Get(index);
  ZListNode* n = New();
  n->Data = data;
  n->Owner = this;
  n->Next = at;
  n->Prev = at->Prev;
  if (at->Prev) at->Prev->Next = n;
  at->Prev = n;
  if (at == mHead) mHead = n;
  ++mCount;
  return n;
}

ZListNode* ZList::Get(int index) {
  if (index <= 0) return mHead;
  // Walks from the nearer end: with 10 nodes, index 7 starts at position 9 and takes two steps
  // back.
  if (index > mCount / 2) {
    if (index >= mCount - 1) return mTail;
    ZListNode* n = mTail;
    for (int pos = mCount - 1; pos > index && n; --pos) n = n->Prev;
    return n;
  }
  ZListNode* n = mHead;
  for (int pos = 0; pos < index && n; ++pos) n = n->Next;
  return n;
}

ZListNode* ZList::Set(int index, void* data) {
  ZListNode* n = Get(index);
  if (n) n->Data = data;
  return n;
}

// The node must belong to this list, and its pointer is dead afterwards.
void ZList::Remove(ZListNode* node) {
  if (!node) return;
  if (node->Prev) node->Prev->Next = node->Next;
  if (node->Next) node->Next->Prev = node->Prev;
  if (mHead == node) mHead = node->Next;
  if (mTail == node) mTail = node->Prev;
  if (mCount > 0) --mCount;
  delete node;
}

// Get clamps, so on three nodes Remove(9) deletes the tail.
void ZList::Remove(int index) { Remove(Get(index)); }

void ZList::Clear() {
  while (mHead) Remove(mHead);
  mCount = 0;
}

bool ZList::ActivateSection(bool on) {
  if (on) {
    if (!mSection) mSection = ZHostSystem::CreateLocalMutex();
  } else if (mSection) {
    // No thread may hold or await the mutex here; afterwards Lock and Unlock do nothing.
    ZHostSystem::DeleteLocalMutex(mSection);
    mSection = nullptr;
  }
  mLocking = on;
  return mLocking;
}

void ZList::Lock() {
  if (mSection) ZHostSystem::EnterLocalMutex(mSection);
}

void ZList::Unlock() {
  if (mSection) ZHostSystem::LeaveLocalMutex(mSection);
}
