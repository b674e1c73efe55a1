/*
 * Finds the definition behind a command or event code, gives the size of the structure that
 * belongs to a status or configuration object, and extracts one named field from an event. The
 * definition lookups go through the shared ProtocolDefsManager and return null while that pointer
 * is null. GetEventParam chooses by event code between fixed-offset records and parsed text, and
 * both routes end in CopyOut.
 */
#include <stdio.h>
#include <string.h>

#include <string>

#include "ZParser.h"
#include "ZProtocolDefs.h"
#include "q9rcodes.h"
#include "q9rdefs.h"

const Q9R_CMD_DEF* q9rGetCmdDef(int deviceType, int isEvent, int code) {
  ZProtocolDefsManager* m = ProtocolDefsManager;
  if (!m) return nullptr;
  return m->GetDef(deviceType, isEvent != 0 ? zctEvent : zctCommand, code);
}

const Q9R_CMD_DEF* q9rGetCmdDescr(int deviceType, int code) {
  return q9rGetCmdDef(deviceType, 0, code);
}

const Q9R_CMD_DEF* q9rGetEvtDescr(int deviceType, int apiEvent) {
  ZProtocolDefsManager* m = ProtocolDefsManager;
  if (!m) return nullptr;
  return m->GetEvtDefByRef(deviceType, apiEvent);
}

// Ranges include both ends, and a zero status asks for the configuration size. Object 33 gives the
// error counter size with status 1 and 0 with status 0; object 8 lies in no range and also gives
// 0.
int q9rGetStructSize(int status, int object) {
  struct Range {
    int From, To, Status, Config;
  };
  static const Range ranges[] = {
      {0, 7, (int)sizeof(Q9R_LINK_STATUS), (int)sizeof(Q9R_LINK_CONFIG)},
      {32, 33, (int)sizeof(Q9R_LINK_ERROR_COUNTERS), 0},
      {128, 128, 0, (int)sizeof(Q9R_DSP_CONFIG)},
      {129, 132, 0, (int)sizeof(Q9R_AUDIO_DSP_CONFIG)},
      {256, 324, 0, (int)sizeof(Q9R_DEVICE_CONFIG)},
      {336, 336, 0, (int)sizeof(Q9R_API_CONFIG)},
      {512, 767, (int)sizeof(Q9R_H100_STATUS), 4},
      {4096, 4351, (int)sizeof(Q9R_CHANNEL_STATUS), (int)sizeof(Q9R_CHANNEL_CONFIG)},
      {8192, 8447, (int)sizeof(Q9R_GSM_CHANNEL_STATUS), 0},
  };
  for (const Range& r : ranges)
    if (object >= r.From && object <= r.To) return status ? r.Status : r.Config;
  return 0;
}

namespace {

// Copies at most size - 1 bytes of text (length n) and terminates.
void CopyOut(const char* text, size_t n, char* buffer, int size) {
  if (!buffer || size <= 0) return;
  // Leaves room for the terminator: 10 bytes into a size of 4 copies 3 and puts the 0 at index 3.
  if (n > (size_t)size - 1) n = (size_t)size - 1;
  memcpy(buffer, text, n);
  buffer[n] = 0;
}

// The text field of a fixed event record at offset, width bytes wide.
bool RecordField(const Q9R_EVENT* event, int offset, int width, std::string* out) {
  if (event->ParamSize <= offset) return false;
  // A short record cuts the field: with ParamSize 30, offset 21 and width 21, at most 9 bytes are
  // read.
  int avail = event->ParamSize - offset;
  if (avail > width) avail = width;
  const char* p = event->Params + offset;
  *out = std::string(p, strnlen(p, (size_t)avail));
  return true;
}

}  // namespace

int GetEventParam(Q9R_EVENT* event, const char* name, char* buffer, int size) {
  if (!event || event->ParamSize <= 0 || !event->Params) return 1;
  if (!name) name = "";

  // Binary seizure records: only the two number fields can be asked for.
  if (event->Code == EV_SEIZURE || event->Code == EV_VOIP_SEIZURE) {
    const bool voip = event->Code == EV_VOIP_SEIZURE;
    const int width = voip ? 61 : 21;
    int offset = -1;
    if (strcmp(name, "dest_addr") == 0)
      offset = 0;
    else if (strcmp(name, "orig_addr") == 0)
      offset = voip ? 61 : 21;
    std::string field;
    // Result 5 covers both an unknown name and a record that ends before the field starts.
    if (offset < 0 || !RecordField(event, offset, width, &field)) return 5;
    CopyOut(field.data(), field.size(), buffer, size);
    return 0;
  }

  // The text may arrive unterminated: parse at most ParamSize bytes.
  const std::string text(event->Params, strnlen(event->Params, (size_t)event->ParamSize));
  char key[ZParser::kMaxKey + 1];
  snprintf(key, sizeof key, "%s", name);
  ZSingleParam param(text.c_str(), key);
  param.Parse();
  const char* value = param.GetValue();
  if (!value) return 5;
  CopyOut(value, strlen(value), buffer, size);
  return 0;
}
