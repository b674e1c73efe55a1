// Test stand-in of the sound-card library "ZWaveLib.dll": it plays nothing
// and records each call, which zwlTestCalls hands out one per line.
#include <stdio.h>
#include <string.h>

#include <mutex>
#include <string>

namespace {
std::mutex gMutex;
std::string gCalls;
void Note(const char* format, int a = 0, int b = 0, int c = 0, int d = 0) {
  char line[128];
  snprintf(line, sizeof line, format, a, b, c, d);
  std::lock_guard<std::mutex> l(gMutex);
  gCalls += line;
  gCalls += '\n';
}
}  // namespace

extern "C" {
__attribute__((visibility("default"))) int zwlStart(int rate, int block, int a, int b) {
  Note("zwlStart %d %d %d %d", rate, block, a, b);
  return 0;
}
__attribute__((visibility("default"))) int zwlStop(int) {
  Note("zwlStop");
  return 0;
}
__attribute__((visibility("default"))) int zwlPlay(int flag) {
  Note("zwlPlay %d", flag);
  return 0;
}
__attribute__((visibility("default"))) int zwlStopPlay(int flag) {
  Note("zwlStopPlay %d", flag);
  return 0;
}
__attribute__((visibility("default"))) int zwlAddToBuffer(const unsigned char* data, int size) {
  Note("zwlAddToBuffer %d %d", size, size > 0 ? data[0] : -1);
  return 0;
}
// The calls so far (cleared); the length of the whole text.
__attribute__((visibility("default"))) int zwlTestCalls(char* out, int size) {
  std::lock_guard<std::mutex> l(gMutex);
  const int n = static_cast<int>(gCalls.size());
  if (out && size > 0) snprintf(out, static_cast<size_t>(size), "%s", gCalls.c_str());
  gCalls.clear();
  return n;
}
}
