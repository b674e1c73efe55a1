// The q9r calls the daemon makes, as one table: the daemon points it at the
// server library, tests and fuzz targets at a stand-in.
#pragma once

#include "q9rapi.h"

struct ZServerApi {
  const char* (*Start)(int major, int minor, int build);
  void (*Stop)();
  int (*SendCommand)(int device, Q9R_COMMAND* command);
  int (*SendRawCommand)(int device, int dsp, void* data, int size);
  void (*RegisterEventHandler)(Q9R_EVENT_HANDLER handler);
  int (*RegisterMonitor)(Q9R_MONITOR_CALLBACK events, Q9R_MONITOR_CALLBACK commands, Q9R_MONITOR_CALLBACK buffers);
  void (*RegisterAudioListener)(Q9R_AUDIO_LISTENER first, Q9R_AUDIO_LISTENER second);
  int (*GetDeviceCount)();
  int (*GetDeviceType)(int device);
  int (*GetDeviceConfig)(int device, int object, void* record, int size);
  int (*GetDeviceStatus)(int device, int object, void* record, int size);
  int (*GetChannelStats)(int device, int channel, int index, int* value);
  int (*SetGlobalParam)(int index, int value);
  const Q9R_CMD_DEF* (*GetCmdDef)(int deviceType, int isEvent, int code);
  int (*GetStructSize)(int status, int object);
};

extern ZServerApi Q9RCalls;
