// What the example applications share: event names and waiting.
#pragma once

#include <stdint.h>
#include <unistd.h>

#include "q9rapi.h"
#include "q9rcodes.h"
#include "q9rdefs.h"

// The event's name from the board type's event table (the entry whose API
// event it is); device and link events are named here.
inline const char* EventName(int deviceType, int code) {
  const char* name = nullptr;
  for (int entry = 1; entry < 256; ++entry)
    if (const Q9R_CMD_DEF* def = q9rGetCmdDef(deviceType, 1, entry))
      if (def->RefCode == static_cast<uint32_t>(code) && def->Name[0]) name = def->Name;
  if (name) return name;
  switch (code) {
    case EV_PHYSICAL_LINK_UP: return "EV_PHYSICAL_LINK_UP";
    case EV_PHYSICAL_LINK_DOWN: return "EV_PHYSICAL_LINK_DOWN";
    case EV_LINK_STATUS: return "EV_LINK_STATUS";
    case EV_CHANNEL_FAIL: return "EV_CHANNEL_FAIL";
    case EV_HARDWARE_FAIL: return "EV_HARDWARE_FAIL";
    case EV_INTERNAL_FAIL: return "EV_INTERNAL_FAIL";
    case EV_ISDN_PROGRESS_INDICATOR: return "EV_ISDN_PROGRESS_INDICATOR";
    default: return "(unnamed event)";
  }
}

inline bool WaitFor(bool (*done)(), int ms) {
  for (int t = 0; t < ms && !done(); t += 10) usleep(10000);
  return done();
}

