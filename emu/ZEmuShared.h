// A board's memory windows as shared memory, the way a driver maps a
// board's windows into its user: a sealed memfd, owner-only and no larger
// than the board's windows, that the host's driver port maps (layout in
// ZEmuProtocol.h). It holds each DSP's data memory and address register,
// which the port reads and writes itself, the words whose accesses have
// side effects (these still travel as requests), and the board's interrupt
// latches. Without a memfd the same layout lives in private memory and
// nothing is shared.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "ZEmuProtocol.h"

namespace zemu {

// One 32-bit word of the shared layout, accessed atomically: the host
// process reads and writes some of them at any time.
class SharedWord {
 public:
  explicit SharedWord(uint32_t* p = nullptr) : mP(p) {}
  uint32_t Load() const { return __atomic_load_n(mP, __ATOMIC_SEQ_CST); }
  void Store(uint32_t v) { __atomic_store_n(mP, v, __ATOMIC_SEQ_CST); }
  uint32_t Or(uint32_t bits) { return __atomic_fetch_or(mP, bits, __ATOMIC_SEQ_CST); }
  uint32_t And(uint32_t bits) { return __atomic_fetch_and(mP, bits, __ATOMIC_SEQ_CST); }

 private:
  uint32_t* mP;
};

// A DSP's data memory: 16-bit words (a view, never owning).
class WordMemory {
 public:
  WordMemory() {}
  WordMemory(uint16_t* words, size_t size) : mWords(words), mSize(size) {}
  // A view of a vector's words (tests).
  WordMemory(std::vector<uint16_t>& v) : mWords(v.data()), mSize(v.size()) {}  // NOLINT: implicit on purpose
  uint16_t& operator[](size_t i) const { return mWords[i]; }
  size_t size() const { return mSize; }

 private:
  uint16_t* mWords = nullptr;
  size_t mSize = 0;
};

class SharedWindows {
 public:
  // The windows of a board with dsps DSPs (1 to shm::kMaxDsps).
  explicit SharedWindows(int dsps);
  ~SharedWindows();
  SharedWindows(const SharedWindows&) = delete;
  SharedWindows& operator=(const SharedWindows&) = delete;

  // The memfd to hand a host, or -1 when the memory is not shareable.
  int Fd() const { return mFd; }
  size_t Size() const { return mSize; }
  int Dsps() const { return mDsps; }

  WordMemory Words(int dsp) const;
  SharedWord Address(int dsp) const { return Word(DspBase(dsp) + shm::kDspAddressAt); }
  SharedWord Served(int dsp) const { return Word(DspBase(dsp) + shm::kDspServedAt); }
  SharedWord Flags() const { return Word(shm::kFlagsAt); }
  SharedWord Latches() const { return Word(shm::kLatchesAt); }
  SharedWord Waiters() const { return Word(shm::kWaitersAt); }
  SharedWord DmaOpen() const { return Word(shm::kDmaOpenAt); }
  // Per DSP: its memory window, its board-local DMA base and its index
  // mask (shm::kNone when it has none).
  SharedWord Window(int dsp) const { return Word(shm::kDspInfoAt + dsp * shm::kDspInfoBytes); }
  SharedWord DmaBase(int dsp) const { return Word(shm::kDspInfoAt + dsp * shm::kDspInfoBytes + 4); }
  SharedWord IndexMask(int dsp) const { return Word(shm::kDspInfoAt + dsp * shm::kDspInfoBytes + 8); }

  // Marks (or clears) a data word of a DSP whose host reads or writes
  // must reach the emulator as requests.
  void Watch(int dsp, uint32_t index, bool reads, bool on);
  bool Watched(int dsp, uint32_t index, bool reads) const;

 private:
  size_t DspBase(int dsp) const { return shm::kHeaderBytes + static_cast<size_t>(dsp) * shm::kDspBytes; }
  SharedWord Word(size_t offset) const { return SharedWord(reinterpret_cast<uint32_t*>(mBase + offset)); }
  uint32_t* WatchWord(int dsp, uint32_t index, bool reads) const;

  int mDsps;
  int mFd = -1;
  size_t mSize;
  uint8_t* mBase = nullptr;
};

}  // namespace zemu
