// The q9r functions the engine calls, for tests of its file operations:
// one FXO device of four channels that accepts every command.
#include <string.h>

#include "q9rapi.h"

const char* q9rStart(int, int, int) { return nullptr; }
void q9rStop() {}
int q9rSendCommand(int, Q9R_COMMAND* command) { return command ? 0 : 5; }
void q9rRegisterEventHandler(Q9R_EVENT_HANDLER) {}
int q9rGetDeviceCount() { return 1; }
int q9rGetDeviceType(int) { return 1; }
int q9rGetDeviceConfig(int device, int object, void* record, int size) {
  if (device != 0 || object != 256 || size != sizeof(Q9R_DEVICE_CONFIG)) return 5;
  Q9R_DEVICE_CONFIG c;
  memset(&c, 0, sizeof c);
  c.ChannelCount = 4;
  memcpy(record, &c, sizeof c);
  return 0;
}
