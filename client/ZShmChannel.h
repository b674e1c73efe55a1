// The audio shared-memory channels: names, region size, block layouts, the
// semaphore wait both sides use, the command block's request word, and the
// guarded access that a region shrunk under its mapping cannot turn into a
// bus error. The daemon creates and removes the channels
// (ZServerSharedMem), clients only open them (ZClientSharedMem).
#pragma once

#include <semaphore.h>
#include <stdint.h>

#include <string>
#include <type_traits>

namespace ZShm {

// Listener: listened audio, daemon to client. Command: CM_ADD_STREAM_BUFFER
// requests, client to daemon, and their results back.
enum Kind { kListener = 0, kCommand = 1 };

// Names as given to shm_open and sem_open (no leading slash).
std::string RegionName(Kind kind, int device);
// The semaphore the daemon waits on (the client posts it).
std::string ServerWaitName(Kind kind, int device);
// The semaphore the client waits on (the daemon posts it).
std::string ClientWaitName(Kind kind, int device);
// The file a named semaphore lives in.
std::string SemaphorePath(const std::string& name);

// Twice the page size, at least 8192 bytes.
int RegionSize();

// Listener block: [i32 mixer][i32 n][n bytes].
const int kListenerHead = 8;
// Command block: [i32 object / result][i32 code][u32 request word][P bytes]...
const int kCommandHead = 12;
// ... for CM_ADD_STREAM_BUFFER [u32 buffer][i32 size][audio from 20].
const int kStreamAudio = 20;

// The command block's u32 at offset 8 names the request in it and where it
// stands: 0 none; t a request of tag t (1 to kTagMask) waiting for the
// daemon; kTaken | t the daemon runs it; kDone | t its result is at
// offset 0. One client at a time (the region's lock) writes a request,
// only while the daemon runs none; the daemon takes a waiting request
// once, so a wake-up that finds none is a late one and is let pass.
const int kWordOffset = 8;
const uint32_t kTagMask = 0x3FFFFFFF;
const uint32_t kTaken = 0x40000000;
const uint32_t kDone = 0x80000000;
// The tag after the one word names.
inline uint32_t NextTag(uint32_t word) {
  const uint32_t t = (word + 1) & kTagMask;
  return t ? t : 1;
}
uint32_t LoadWord(const uint8_t* region);
void StoreWord(uint8_t* region, uint32_t word);
bool SwapWord(uint8_t* region, uint32_t expected, uint32_t word);

// 0xffff waits without limit.
const int kNoLimit = 0xffff;
// 0 taken, 2 time-out, 1 any other failure.
int Wait(sem_t* semaphore, int ms);
// Takes every post the semaphore holds.
void Drain(sem_t* semaphore);

// Whether the object of fd holds at least size bytes. One found shorter
// (shrunk under its mappings) is brought back to size, its lost bytes
// zero, and *restored set; false when that fails.
bool Ensure(int fd, int size, bool* restored);

// Runs call(argument) with a bus error inside it (the region shrunk
// between the size check and the access) turned into false. The call may
// only read and write the mapping and its own memory: no lock, no
// allocation, no logging.
bool GuardedCall(void (*call)(void*), void* argument);
template <typename F>
bool Guarded(F&& f) {
  using T = std::remove_reference_t<F>;
  return GuardedCall([](void* p) { (*static_cast<T*>(p))(); }, const_cast<void*>(static_cast<const void*>(&f)));
}

}  // namespace ZShm
