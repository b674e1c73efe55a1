/*
 * Stands in for the gateway library: the gw functions record what the caller sends, and the fakeGw
 * functions let a test read those records, preset results and raise events. Commands queue up
 * until fakeGwTake() removes them, while only the latest audio block is kept. One mutex guards all
 * the shared state.
 */
#include "FakeGateway.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

// C linkage and default visibility keep the names unmangled and exported, so they can be found by
// name even in a build that hides symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

struct DeviceChannels;

namespace {

std::mutex gMutex;
std::vector<FakeGwCommand> gCommands;
std::map<int, int> gResults;
int (*gHandler)(int, Q9R_EVENT*) = nullptr;
bool gStarted = false;
// A size of -1 means no block is waiting.
int gHeardDevice = -1, gHeardChannel = -1, gHeardSize = -1;
std::vector<char> gHeard;

enum { kSipRegister = 3, kDisconnect = 5, kSetSignalingPeer = 8 };

}  // namespace

FAKE_EXPORT int gwConfigure(const char*, const char*, DeviceChannels*, int, int, int, int, int, int, int*, int) {
  return 0;
}

FAKE_EXPORT const char* gwStart() {
  std::lock_guard<std::mutex> hold(gMutex);
  gStarted = true;
  return nullptr;
}

FAKE_EXPORT void gwStop() {
  std::lock_guard<std::mutex> hold(gMutex);
  gStarted = false;
  gHandler = nullptr;
}

FAKE_EXPORT int gwSendCommand(int device, Q9R_COMMAND* cmd) {
  if (!cmd) return 5;
  FakeGwCommand c;
  memset(&c, 0, sizeof c);
  c.Device = device;
  c.Object = cmd->Object;
  c.Cmd = cmd->Cmd;
  c.Value = (intptr_t)cmd->Params;
  // Value keeps only the pointer, so the contents are copied now for later reading. Params must
  // cover the full size of the target field.
  if (cmd->Params && cmd->Cmd == kDisconnect) memcpy(c.Pair, cmd->Params, sizeof c.Pair);
  if (cmd->Params && cmd->Cmd == kSipRegister) memcpy(c.Register, cmd->Params, sizeof c.Register);
  std::lock_guard<std::mutex> hold(gMutex);
  gCommands.push_back(c);
  // A command without a preset result returns 0, yet it is recorded either way.
  auto it = gResults.find(cmd->Cmd);
  return it == gResults.end() ? 0 : it->second;
}

FAKE_EXPORT intptr_t gwRegisterEventHandler(int (*handler)(int, Q9R_EVENT*)) {
  std::lock_guard<std::mutex> hold(gMutex);
  gHandler = handler;
  return (intptr_t)handler;
}

FAKE_EXPORT void gwDumpStat() {}
FAKE_EXPORT void gwStartDebug() {}
FAKE_EXPORT void gwStopDebug() {}
FAKE_EXPORT void gwListener(int device, int channel, char* data, int size) {
  std::lock_guard<std::mutex> hold(gMutex);
  gHeardDevice = device;
  gHeardChannel = channel;
  gHeard.assign(data, data + (size > 0 ? size : 0));
  gHeardSize = size;
}

FAKE_EXPORT int fakeGwHeard(int* device, int* channel, char* data, int max) {
  std::lock_guard<std::mutex> hold(gMutex);
  const int size = gHeardSize;
  *device = gHeardDevice;
  *channel = gHeardChannel;
  // The full size is returned even when the copy is cut: 320 bytes heard with max 160 copies 160
  // and returns 320.
  if (size > 0) memcpy(data, gHeard.data(), std::min(size, max));
  gHeardSize = -1;
  return size;
}

FAKE_EXPORT int fakeGwTake(FakeGwCommand* out, int max) {
  std::lock_guard<std::mutex> hold(gMutex);
  const int n = (int)gCommands.size() < max ? (int)gCommands.size() : max;
  for (int i = 0; i < n; ++i) out[i] = gCommands[i];
  // Oldest commands leave first: with three queued and max 2, the third stays for the next call.
  gCommands.erase(gCommands.begin(), gCommands.begin() + n);
  return n;
}

FAKE_EXPORT void fakeGwSetResult(int cmd, int result) {
  std::lock_guard<std::mutex> hold(gMutex);
  gResults[cmd] = result;
}

FAKE_EXPORT int fakeGwDeliver(int object, Q9R_EVENT* event) {
  int (*handler)(int, Q9R_EVENT*);
  {
    std::lock_guard<std::mutex> hold(gMutex);
    handler = gHandler;
  }
  // Called after the lock is released, because a handler that calls gwSendCommand() would
  // otherwise deadlock on the non-recursive mutex.
  return handler ? handler(object, event) : -1;
}

FAKE_EXPORT int fakeGwStarted() {
  std::lock_guard<std::mutex> hold(gMutex);
  return gStarted ? 1 : 0;
}
