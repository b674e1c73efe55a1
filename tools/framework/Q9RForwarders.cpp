// The q9r functions of the board-driving tools: each forwards to the
// library registered by Q9RLibrary. With none registered, or when that
// library lacks the entry point, each gives its not-loaded value.
#include "Q9RLibrary.h"
#include "q9rapi.h"

namespace {

// Given by q9rStart alone. Q9RAPI::start takes a non-empty text as the error, so this must not be
// empty.
const char kNotLoaded[] = "Q9R Library not loaded yet, unable to start!";

// The registered library's entry point, null when there is none.
template <typename F>
F Entry(F Q9RLibrary::*entry) {
  // The registration is read anew on each call, so once checkAndLoad registers another library the
  // next call goes there.
  const Q9RLibrary* library = Q9RLibrary::_singleton;
  // The slot is null when dlsym did not find the name, which callers treat like having no library
  // at all.
  return library ? library->*entry : nullptr;
}

}  // namespace

const char* q9rStart(int major, int minor, int build) {
  // The qualified name picks the member slot in Q9RLibrary, not this function of the same name,
  // and the slot's type gives F its signature.
  auto f = Entry(&Q9RLibrary::q9rStart);
  return f ? f(major, minor, build) : kNotLoaded;
}

void q9rStop() {
  // With no return value to report through, a call without a library simply does nothing.
  if (auto f = Entry(&Q9RLibrary::q9rStop)) f();
}

void q9rRegisterEventHandler(Q9R_EVENT_HANDLER handler) {
  // A handler passed while no library is registered is dropped, not kept for one that is loaded
  // later, so register it after loading.
  if (auto f = Entry(&Q9RLibrary::q9rRegisterEventHandler)) f(handler);
}

void q9rRegisterAudioListener(Q9R_AUDIO_LISTENER tx, Q9R_AUDIO_LISTENER rx) {
  if (auto f = Entry(&Q9RLibrary::q9rRegisterAudioListener)) f(tx, rx);
}

int q9rRegisterMonitor(Q9R_MONITOR_CALLBACK events, Q9R_MONITOR_CALLBACK commands, Q9R_MONITOR_CALLBACK r2) {
  auto f = Entry(&Q9RLibrary::q9rRegisterMonitor);
  return f ? f(events, commands, r2) : zsNotAvailable;
}

int q9rSendCommand(int device, Q9R_COMMAND* command) {
  auto f = Entry(&Q9RLibrary::q9rSendCommand);
  return f ? f(device, command) : zsNotAvailable;
}

int q9rSendRawCommand(int device, int dsp, void* data, int size) {
  auto f = Entry(&Q9RLibrary::q9rSendRawCommand);
  return f ? f(device, dsp, data, size) : zsNotAvailable;
}

int q9rSetGlobalParam(int index, int value) {
  auto f = Entry(&Q9RLibrary::q9rSetGlobalParam);
  return f ? f(index, value) : zsNotAvailable;
}

int q9rGetDeviceConfig(int device, int object, void* record, int size) {
  // Without an entry point the caller's record stays unwritten, so check the status before reading
  // it.
  auto f = Entry(&Q9RLibrary::q9rGetDeviceConfig);
  return f ? f(device, object, record, size) : zsNotAvailable;
}

int q9rGetDeviceStatus(int device, int object, void* record, int size) {
  auto f = Entry(&Q9RLibrary::q9rGetDeviceStatus);
  return f ? f(device, object, record, size) : zsNotAvailable;
}

int q9rGetDeviceCount() {
  auto f = Entry(&Q9RLibrary::q9rGetDeviceCount);
  // Zero devices leaves a loop over the boards nothing to do.
  return f ? f() : 0;
}

int q9rGetDeviceType(int device) {
  auto f = Entry(&Q9RLibrary::q9rGetDeviceType);
  // One past the last board type.
  return f ? f(device) : 17;
}

int q9rGetEventParam(Q9R_EVENT* event, const char* name, char* buffer, int size) {
  auto f = Entry(&Q9RLibrary::q9rGetEventParam);
  return f ? f(event, name, buffer, size) : zsNotAvailable;
}

int q9rGetChannelStats(int device, int channel, int index, int* value) {
  auto f = Entry(&Q9RLibrary::q9rGetChannelStats);
  return f ? f(device, channel, index, value) : zsNotAvailable;
}
