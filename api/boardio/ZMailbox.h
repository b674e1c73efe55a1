// The mailbox protocol between the host and one DSP: command-block builder,
// event-block reader and message walk, and the ring of received event
// blocks. Protocol bytes are plain bytes here; ZDsp spreads them over the
// upper bytes of the DSP words.
#pragma once

#include <stdint.h>

#include <functional>
#include <vector>

namespace ZMailbox {

// Handshake bytes of an event block (word 0).
const uint8_t kReady = 0xFF;
const uint8_t kChecksumError = 0x80;

// Bytes of a command block besides its 2-byte length and its messages:
// the 0 after the messages, the checksum and a final 0.
const int kCmdHeaderSize = 4;

// Length of the empty command block 0, 0, 0, 0, handshake low byte.
const int kEmptyBlockSize = 5;

// 16-bit sum of N, the message bytes and 1 more on interface 0.
uint16_t CommandChecksum(const uint8_t* messages, int n, int interfaceIndex);

// Writes the block (N high, N low, messages, 0, checksum high, low, 0)
// into out and returns its length N + 2 + kCmdHeaderSize. Each message is
// a length byte followed by that many bytes. out must hold the result.
int BuildCommandBlock(const std::vector<const uint8_t*>& messages, int interfaceIndex, uint8_t* out);
// The empty block written when nothing is queued.
void BuildEmptyBlock(uint16_t handshake, uint8_t* out);

// 16-bit sum of 255, D and the D message bytes.
uint16_t EventChecksum(const uint8_t* messages, int d);

// An event block as read from word 0: handshake, size D, messages,
// one ignored byte, checksum high, low.
struct EventBlock {
  const uint8_t* Messages = nullptr;
  int Size = 0;
  uint16_t Checksum = 0;
  bool ChecksumOk = false;
};
// Size D of a ready block (bytes 1 and 2).
inline int EventSize(const uint8_t* block) { return (block[1] << 8) | block[2]; }
// Interprets a ready block of available bytes (at least D + 6); false when
// it is shorter.
bool ReadEventBlock(const uint8_t* block, int available, EventBlock* out);

// Walk stops.
enum WalkEnd { kWalkDone = 0, kWalkZero, kWalkUnknown, kWalkTruncated, kWalkStopped };

// Walks the d message bytes: a 0 code byte ends the walk; each other
// message is handed to handle(message, bytes left), which returns its
// length, 0 for an unknown message (ends the walk), or -1 to stop. A
// length beyond the block ends the walk as truncated. Returns how the walk
// ended; offset gets the offset of the message it ended at.
WalkEnd WalkEvents(const uint8_t* messages, int d,
                   const std::function<int(const uint8_t*, int)>& handle, int* offset = nullptr);

}  // namespace ZMailbox

// Received event blocks waiting for the dispatch pass: 200 slots; a full
// ring overwrites its oldest block. An overflow episode is reported once,
// and reports are at least 10 s apart for the whole process.
class ZEventBufferList {
 public:
  static const int kSlots = 200;
  static const uint32_t kReportIntervalMs = 10000;

  ZEventBufferList();
  virtual ~ZEventBufferList();
  ZEventBufferList(const ZEventBufferList&) = delete;
  ZEventBufferList& operator=(const ZEventBufferList&) = delete;

  // Allocates the slots of size + extra bytes; the ring is emptied.
  void SetBufSize(int size, int extra);
  // Copies up to the slot size of the bytes given (the rest of the slot is
  // zeroed). A ring overflow throws ZException* code 10 after the copy,
  // once per episode and at most every 10 s.
  void Add(const uint8_t* block, int bytes);
  // The oldest block (valid until a later Add wraps onto it) or null.
  uint8_t* PopTail();
  void Clear();
  void Lock();
  void Unlock();

  int GetCount() const { return mCount; }
  int GetSlotSize() const { return mSlotSize; }

  static bool IsInOverflow() { return isInOverflow; }

 private:
  int mHead, mTail, mCount, mSlotSize;
  void* mMutex;
  uint8_t* mSlots[kSlots];

  static bool isInOverflow;
  static uint32_t lastLog;
};

#include "ZList.h"

// The pending and overflow lists of an interface; owns the messages still
// queued (heap arrays: length byte, then the message).
struct ZCommandQueue {
  ZList pending;
  ZList overflow;
  ZCommandQueue() {
    pending.ActivateSection(true);
    overflow.ActivateSection(true);
  }
  ~ZCommandQueue() {
    for (ZList* l : {&pending, &overflow})
      for (ZListNode* n = l->Head(); n; n = n->Next) delete[] static_cast<uint8_t*>(n->Data);
  }
  ZCommandQueue(const ZCommandQueue&) = delete;
  ZCommandQueue& operator=(const ZCommandQueue&) = delete;
};
