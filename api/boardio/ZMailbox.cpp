/*
 * Turns queued messages into checksummed command blocks, takes received event blocks apart, and
 * keeps received blocks in a fixed ring until they are popped. On the receive side ReadEventBlock
 * locates the messages and judges the checksum, then WalkEvents steps through them with a caller's
 * handler. The ring's indexes and slots are guarded by one mutex per list, while the overflow flag
 * and report time are shared by every list in the process. SetBufSize must run before Add stores
 * anything.
 */
#include "ZMailbox.h"

#include <string.h>

#include <string>

#include "ZException.h"
#include "ZHostSystem.h"

namespace ZMailbox {

uint16_t CommandChecksum(const uint8_t* messages, int n, int interfaceIndex) {
  uint32_t sum = static_cast<uint32_t>(n);
  for (int i = 0; i < n; ++i) sum += messages[i];
  if (interfaceIndex == 0) sum += 1;
  return static_cast<uint16_t>(sum);
}

// Two messages {2, A, B} and {1, C} give n = 3 and the bytes 0, 3, A, B, C, 0, sum high, sum low,
// 0: nine bytes, or 3 + 2 + 4. The length bytes are dropped.
int BuildCommandBlock(const std::vector<const uint8_t*>& messages, int interfaceIndex, uint8_t* out) {
  int n = 0;
  for (const uint8_t* m : messages) {
    memcpy(out + 2 + n, m + 1, m[0]);
    n += m[0];
  }
  out[0] = static_cast<uint8_t>(n >> 8);
  out[1] = static_cast<uint8_t>(n);
  uint16_t sum = CommandChecksum(out + 2, n, interfaceIndex);
  out[2 + n] = 0;
  out[3 + n] = static_cast<uint8_t>(sum >> 8);
  out[4 + n] = static_cast<uint8_t>(sum);
  out[5 + n] = 0;
  return n + 2 + kCmdHeaderSize;
}

void BuildEmptyBlock(uint16_t handshake, uint8_t* out) {
  out[0] = out[1] = out[2] = out[3] = 0;
  out[4] = static_cast<uint8_t>(handshake);
}

uint16_t EventChecksum(const uint8_t* messages, int d) {
  uint32_t sum = 255u + static_cast<uint32_t>(d);
  for (int i = 0; i < d; ++i) sum += messages[i];
  return static_cast<uint16_t>(sum);
}

// Messages points into block, so block must outlive out. A wrong checksum still returns true;
// callers must test ChecksumOk.
bool ReadEventBlock(const uint8_t* block, int available, EventBlock* out) {
  if (available < 3) return false;
  int d = EventSize(block);
  if (available < d + 6) return false;
  out->Messages = block + 3;
  out->Size = d;
  out->Checksum = static_cast<uint16_t>((block[d + 4] << 8) | block[d + 5]);
  out->ChecksumOk = out->Checksum == EventChecksum(block + 3, d);
  return true;
}

WalkEnd WalkEvents(const uint8_t* messages, int d, const std::function<int(const uint8_t*, int)>& handle,
                   int* offset) {
  int pos = 0;
  WalkEnd end = kWalkDone;
  while (pos < d) {
    if (messages[pos] == 0) {
      end = kWalkZero;
      break;
    }
    int length = handle(messages + pos, d - pos);
    if (length < 0) {
      end = kWalkStopped;
      break;
    }
    if (length == 0) {
      end = kWalkUnknown;
      break;
    }
    // The handler has already seen the message here, and pos stays on it: with d = 5 and lengths 3
    // then 4, the walk ends truncated at offset 3.
    if (length > d - pos) {
      end = kWalkTruncated;
      break;
    }
    pos += length;
  }
  if (offset) *offset = pos;
  return end;
}

}  // namespace ZMailbox

bool ZEventBufferList::isInOverflow = false;
uint32_t ZEventBufferList::lastLog = 0;

ZEventBufferList::ZEventBufferList()
    : mHead(0), mTail(0), mCount(0), mSlotSize(0), mMutex(ZHostSystem::CreateLocalMutex()) {
  for (auto& s : mSlots) s = nullptr;
}

ZEventBufferList::~ZEventBufferList() {
  Clear();
  ZHostSystem::DeleteLocalMutex(mMutex);
}

void ZEventBufferList::Lock() { ZHostSystem::EnterLocalMutex(mMutex); }
void ZEventBufferList::Unlock() { ZHostSystem::LeaveLocalMutex(mMutex); }

void ZEventBufferList::Clear() {
  Lock();
  for (auto& s : mSlots) {
    delete[] s;
    s = nullptr;
  }
  mHead = mTail = mCount = 0;
  Unlock();
}

void ZEventBufferList::SetBufSize(int size, int extra) {
  // Clear locks the same mutex again, so it has to be re-enterable by its owner.
  Lock();
  Clear();
  mSlotSize = size;
  for (auto& s : mSlots) {
    s = new uint8_t[size + extra];
    memset(s, 0xCD, size + extra);
    if (extra != 0) memset(s, 0, size + 1);
  }
  Unlock();
}

void ZEventBufferList::Add(const uint8_t* block, int bytes) {
  bool overflow = false;
  int head, tail, count;
  Lock();
  if (!mSlots[0]) {
    Unlock();
    return;
  }
  // Equal indexes mean either empty or full; the count tells them apart. When full, the tail moves
  // on to give up the oldest block.
  if (mHead == mTail && mCount > 0) {
    --mCount;
    mTail = (mTail + 1) % kSlots;
    overflow = true;
  } else {
    __atomic_store_n(&isInOverflow, false, __ATOMIC_RELAXED);
  }
  int n = bytes < mSlotSize ? bytes : mSlotSize;
  if (n < 0) n = 0;
  memcpy(mSlots[mHead], block, n);
  memset(mSlots[mHead] + n, 0, mSlotSize - n);
  ++mCount;
  mHead = (mHead + 1) % kSlots;
  head = mHead;
  tail = mTail;
  count = mCount;
  Unlock();
  // Throwing only after Unlock keeps the mutex from staying held.
  if (overflow && !__atomic_load_n(&isInOverflow, __ATOMIC_RELAXED)) {
    __atomic_store_n(&isInOverflow, true, __ATOMIC_RELAXED);
    uint32_t now = ZHostSystem::GetTick();
    // Unsigned subtraction stays correct when the tick counter wraps.
    if (now - __atomic_load_n(&lastLog, __ATOMIC_RELAXED) > kReportIntervalMs) {
      __atomic_store_n(&lastLog, now, __ATOMIC_RELAXED);
      throw new ZException(10, ("Circular event buffer overflow, buffer ignored H" + std::to_string(head) +
                                " T" + std::to_string(tail) + " C" + std::to_string(count))
                                   .c_str());
    }
  }
}

uint8_t* ZEventBufferList::PopTail() {
  uint8_t* slot = nullptr;
  Lock();
  if (mCount > 0) {
    slot = mSlots[mTail];
    mTail = (mTail + 1) % kSlots;
    --mCount;
  }
  Unlock();
  return slot;
}
