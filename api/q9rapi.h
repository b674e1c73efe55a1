// The exported functions of the q9r API.
#pragma once

#include "TarvoExport.h"
#include "q9r.h"
#include "q9rdefs.h"

extern "C" {

typedef int (*Q9R_EVENT_HANDLER)(int object, Q9R_EVENT* event);
typedef void (*Q9R_MONITOR_CALLBACK)(unsigned char* buffer, int device);
typedef void (*Q9R_AUDIO_LISTENER)(int device, int channel, const char* data, int size);

// Starts the library for an application built against API version
// major.minor.build: NULL on success, else an error text owned by the
// library (valid until q9rStop). q9rStop must follow in both cases.
TARVO_EXPORT const char* q9rStart(int major, int minor, int build);
// Stops and frees everything; the API cannot be started again in this
// process.
TARVO_EXPORT void q9rStop();
TARVO_EXPORT int q9rSendCommand(int device, Q9R_COMMAND* command);
// Queues one firmware message of 1 to 255 bytes on a DSP of a device.
TARVO_EXPORT int q9rSendRawCommand(int device, int dsp, void* data, int size);
// Takes effect only after a successful q9rStart.
TARVO_EXPORT void q9rRegisterEventHandler(Q9R_EVENT_HANDLER handler);
TARVO_EXPORT int q9rRegisterMonitor(Q9R_MONITOR_CALLBACK events, Q9R_MONITOR_CALLBACK commands,
                                    Q9R_MONITOR_CALLBACK r2);
TARVO_EXPORT void q9rRegisterAudioListener(Q9R_AUDIO_LISTENER tx, Q9R_AUDIO_LISTENER rx);
TARVO_EXPORT int q9rGetDeviceCount();
TARVO_EXPORT int q9rGetDeviceType(int device);
TARVO_EXPORT int q9rGetDeviceConfig(int device, int object, void* record, int size);
TARVO_EXPORT int q9rGetDeviceStatus(int device, int object, void* record, int size);
TARVO_EXPORT int q9rGetChannelStats(int device, int channel, int index, int* value);
TARVO_EXPORT int q9rGetEventParam(Q9R_EVENT* event, const char* name, char* buffer, int size);
TARVO_EXPORT int q9rSetGlobalParam(int index, int value);
}
