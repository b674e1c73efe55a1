// Doubly linked list of untyped pointers. The list owns its nodes, never
// the data they point to. It never locks by itself: a list shared between
// threads turns locking on with ActivateSection(true) and its users bracket
// every access with Lock/Unlock.
#pragma once

class ZList;

struct ZListNode {
  ZListNode* Next;
  ZListNode* Prev;
  void* Data;
  ZList* Owner;
};

class ZList {
 public:
  ZList();
  virtual void Clear();
  virtual ~ZList();

  ZList(const ZList&) = delete;
  ZList& operator=(const ZList&) = delete;

  ZListNode* New();
  ZListNode* Add(void* data);
  ZListNode* Insert(void* data, int index);
  // index 0 or below: the head; past the end: the tail; empty: null.
  ZListNode* Get(int index);
  // Null, and nothing stored, on an empty list.
  ZListNode* Set(int index, void* data);
  void Remove(ZListNode* node);
  void Remove(int index);

  bool ActivateSection(bool on);
  void Lock();
  void Unlock();

  int Count() const { return mCount; }
  ZListNode* Head() const { return mHead; }
  ZListNode* Tail() const { return mTail; }

 protected:
  int mCount;
  bool mLocking;
  ZListNode* mHead;
  ZListNode* mTail;
  void* mSection;
};
