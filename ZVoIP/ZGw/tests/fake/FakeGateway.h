// A stand-in "zgw.so" for the host side: the nine gateway functions record
// every command, answer with scripted results and let a test deliver
// events to the host's registered handler.
#pragma once

#include <stdint.h>

#include "q9r.h"

struct FakeGwCommand {
  int32_t Device;
  int32_t Object;
  int32_t Cmd;
  intptr_t Value;      // the parameter pointer as a number (the call id of a binding)
  int32_t Pair[2];     // the first two words of the parameters, when given
  char Register[188];  // the parameters of CM_GW_SIP_REGISTER
};

// Exported by the library, found with dlsym:
extern "C" {
// Moves up to max recorded commands out; returns how many.
int fakeGwTake(FakeGwCommand* out, int max);
// The result gwSendCommand gives for cmd from now on (0 by default).
void fakeGwSetResult(int cmd, int result);
// Calls the registered handler; -1 when none is registered.
int fakeGwDeliver(int object, Q9R_EVENT* event);
// The last block gwListener was given: its length (up to max bytes
// copied), -1 when none came since the last call.
int fakeGwHeard(int* device, int* channel, char* data, int max);
// What gwConfigure and gwStart were given: 1 when started.
int fakeGwStarted();
}
