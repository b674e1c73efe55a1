// Definition lookups exported by the q9r libraries.
#pragma once

#include "TarvoExport.h"
#include "q9r.h"

extern "C" {

// Entry code of the command (isEvent 0) or event table of a board type;
// null for a type above 16, a code above 255, or before the tables exist.
TARVO_EXPORT const Q9R_CMD_DEF* q9rGetCmdDef(int deviceType, int isEvent, int code);
TARVO_EXPORT const Q9R_CMD_DEF* q9rGetCmdDescr(int deviceType, int code);
// The event entry of a board type that raises an API event code.
TARVO_EXPORT const Q9R_CMD_DEF* q9rGetEvtDescr(int deviceType, int apiEvent);
// Size of the record q9rGetDeviceStatus (status != 0) or
// q9rGetDeviceConfig fills for an object number; 0 when none.
TARVO_EXPORT int q9rGetStructSize(int status, int object);
// Copies the value of parameter name of an event into buffer (always
// terminated, at most size - 1 characters). 0 found, 1 no parameters,
// 5 not found; a malformed text raises ZBaseException*.
TARVO_EXPORT int GetEventParam(Q9R_EVENT* event, const char* name, char* buffer, int size);
}
