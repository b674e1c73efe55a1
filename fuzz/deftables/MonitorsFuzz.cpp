// The monitors' renderers on random commands, events and board records.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "ZAppMonitors.h"
#include "ZBoardMonitors.h"
#include "ZMonitorText.h"
#include "ZProtocolDefs.h"

namespace {
int TypeOf(int device) { return device % 18 - 1; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  if (!ProtocolDefsManager) {
    ProtocolDefsManager = new ZProtocolDefsManager;
    SetMonitorDeviceTypeLookup(TypeOf);
  }
  const int device = data[0];
  const int code = data[1] | ((data[2] & 1) << 8);
  const int addInfo = (int8_t)data[3] * 37;
  data += 4;
  size -= 4;

  // A command: its parameter record is at least as large as any fixed
  // record the monitor reads, and terminated like the texts callers pass.
  std::vector<unsigned char> rec(size + 300, 0);
  memcpy(rec.data(), data, size);
  Q9R_COMMAND cmd = {addInfo, code, code == 210 ? (void*)(intptr_t)addInfo : rec.data()};
  std::string line;
  ZAppCmdMonitor::FormatCommand(device, &cmd, addInfo, &line);

  // An event whose parameter area is exactly the input.
  std::vector<char> block(sizeof(Q9R_EVENT) + size);
  Q9R_EVENT* e = reinterpret_cast<Q9R_EVENT*>(block.data());
  memset(e, 0, sizeof *e);
  e->Code = code;
  e->AddInfo = addInfo;
  e->DeviceId = device - 8;
  e->ParamSize = (int)size;
  e->Params = size ? block.data() + sizeof(Q9R_EVENT) : nullptr;
  if (size) memcpy(e->Params, data, size);
  ZAppEvtMonitor::FormatEvent(addInfo, e, &line);

  // Board records.
  if (size >= 3) ZClockMonitor::FormatEvent(device, data, &line);
  ZClockMonitor::ClockRefText(device, addInfo);
  ZR2Monitor::FormatBuffer(device, data, (int)size);
  ZIntfMonitor::VerboseBuffer(data, (int)size);
  ZIntfMonitor::MessageName(code);
  MaskSecrets(std::string((const char*)data, size));
  return 0;
}
