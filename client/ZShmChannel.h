// The audio shared-memory channels: names, region size, block layouts and
// the semaphore wait both sides use. The daemon creates and removes the
// channels (ZServerSharedMem), clients only open them (ZClientSharedMem).
#pragma once

#include <semaphore.h>
#include <stdint.h>

#include <string>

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
// Command block: [i32 object / result][i32 code][u32 pointer][P bytes]...
const int kCommandHead = 12;
// ... for CM_ADD_STREAM_BUFFER [u32 buffer][i32 size][audio from 20].
const int kStreamAudio = 20;

// 0xffff waits without limit.
const int kNoLimit = 0xffff;
// 0 taken, 2 time-out, 1 any other failure.
int Wait(sem_t* semaphore, int ms);

}  // namespace ZShm
