/*
 * Builds one block of memory that holds a board's header and its DSP areas, and gives atomic
 * access to the watch bits in it. The constructor prefers a sealed memfd and falls back to private
 * memory with the same layout, so the other methods need not know which they have. Only Fd tells
 * them apart.
 */
#include "ZEmuShared.h"

#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the shared layout is little-endian");

namespace zemu {

namespace {

// Board-memory layout of the emulated windows (ZEmuCore.h).
const uint32_t kAddressRegisterOffset = 0x10000;
const uint32_t kDataWindowBytes = 0x8000;
const uint32_t kSelect = 0x4000;
const uint32_t kAddressMask = 0x3FFF;

}  // namespace

// Two DSPs take 4096 + 2 * 40960 = 86016 bytes.
SharedWindows::SharedWindows(int dsps) : mDsps(dsps), mSize(shm::Size(dsps)) {
  int fd = memfd_create("zboard-emu windows", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  // The order matters: the size is set before the seals that forbid changing it, and F_SEAL_SEAL
  // fixes the set of seals.
  if (fd >= 0 && fchmod(fd, 0600) == 0 && ftruncate(fd, static_cast<off_t>(mSize)) == 0 &&
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0) {
    void* p = mmap(nullptr, mSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) {
      mBase = static_cast<uint8_t*>(p);
      mFd = fd;
    }
  }
  // Also reached when only the mapping failed; mFd is still -1 then, so the descriptor is closed
  // here.
  if (!mBase) {
    if (fd >= 0) close(fd);
    void* p = mmap(nullptr, mSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mBase = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    if (!mBase) throw std::bad_alloc();
  }
  auto set = [this](size_t at, uint32_t v) { Word(at).Store(v); };
  set(shm::kVersionAt, shm::kVersion);
  set(shm::kDspCountAt, static_cast<uint32_t>(dsps));
  set(shm::kAddressRegisterAt, kAddressRegisterOffset);
  set(shm::kDataWindowAt, kDataWindowBytes);
  set(shm::kSelectAt, kSelect);
  set(shm::kAddressMaskAt, kAddressMask);
  set(shm::kWordsAt, shm::kWords);
  // No window and no DMA until someone fills them in. The magic is stored after this loop, so a
  // reader that sees it also sees a complete header.
  for (int i = 0; i < dsps; ++i) {
    Window(i).Store(shm::kNone);
    DmaBase(i).Store(shm::kNone);
    IndexMask(i).Store(shm::kWords - 1);
  }
  set(shm::kMagicAt, shm::kMagic);
}

SharedWindows::~SharedWindows() {
  if (mBase) munmap(mBase, mSize);
  if (mFd >= 0) close(mFd);
}

WordMemory SharedWindows::Words(int dsp) const {
  return WordMemory(reinterpret_cast<uint16_t*>(mBase + DspBase(dsp) + shm::kDspDataAt), shm::kWords);
}

// Indexes wrap at kWords: 0x4021 becomes 0x21, or 33, which lies in watch word 1 at bit 1.
uint32_t* SharedWindows::WatchWord(int dsp, uint32_t index, bool reads) const {
  const size_t at = DspBase(dsp) + (reads ? shm::kDspReadWatchAt : shm::kDspWriteWatchAt);
  return reinterpret_cast<uint32_t*>(mBase + at) + (index % shm::kWords) / 32;
}

void SharedWindows::Watch(int dsp, uint32_t index, bool reads, bool on) {
  SharedWord w(WatchWord(dsp, index, reads));
  const uint32_t bit = 1u << (index % 32);
  if (on)
    w.Or(bit);
  else
    w.And(~bit);
}

bool SharedWindows::Watched(int dsp, uint32_t index, bool reads) const {
  return (SharedWord(WatchWord(dsp, index, reads)).Load() >> (index % 32)) & 1;
}

}  // namespace zemu
