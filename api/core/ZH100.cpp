/*
 * Keeps a board's H.100 status and configuration values, and turns CT-bus connection commands into
 * short raw messages for the device's signaling DSP. Status bytes arrive through one method and
 * are unpacked into fields by another, with atomics between the two. Values stored by SendCommand
 * later steer how CmdCtbus scales a timeslot. A range command is parsed from text and then handed
 * on, either as one block to the GSM handler or channel by channel to CmdCtbus.
 */
#include "ZH100.h"

#include <stdlib.h>
#include <strings.h>

#include "ZDevice.h"
#include "ZMixerDevice.h"
#include "ZMonitor.h"
#include "ZParams.h"
#include "q9rcodes.h"

int ZH100::MasterDevice = -1;
int ZH100::SecMasterDevice = -1;
int ZH100::NetRefDevice = -1;
bool ZH100::E1CTbusActive = false;
bool ZH100::GsmCTbusActive = false;

ZH100::ZH100() : mStatus{0, 0, 0}, mBytes{2, 2, 2, 2}, mRole(0) {
  for (int i = 0; i < zhciMax; ++i) mConfig[i] = -1;
}

void ZH100::SetH100Status(uint8_t s0, uint8_t s1, uint8_t s2) {
  mStatus[0].store(s0, std::memory_order_relaxed);
  mStatus[1].store(s1, std::memory_order_relaxed);
  mStatus[2].store(s2, std::memory_order_relaxed);
}

// Splits the packed bytes from the top bits down: s0 = 0xA3 gives 2, 1, 0 and 3 in the first four
// values. The bytes are loaded one by one, so a reader may see bytes of two different updates.
void ZH100::GetH100Status(Q9R_H100_STATUS* s) const {
  if (!s) return;
  const uint8_t s0 = mStatus[0].load(std::memory_order_relaxed), s1 = mStatus[1].load(std::memory_order_relaxed);
  s->Value[0] = s0 >> 6;
  s->Value[1] = (s0 >> 5) & 1;
  s->Value[2] = (s0 >> 4) & 1;
  s->Value[3] = s0 & 0x0F;
  s->Value[4] = s1 >> 6;
  s->Value[5] = (s1 >> 5) & 1;
  s->Value[6] = (s1 >> 4) & 1;
  s->Value[7] = (s1 >> 3) & 1;
  s->Value[8] = s1 & 0x07;
  s->Value[9] = mStatus[2].load(std::memory_order_relaxed);
}

void ZH100::SendCommand(int index, int value) {
  if (index >= 0 && index < zhciMax) mConfig[index] = value;
}

bool ZH100::IsCTbusActive() { return E1CTbusActive || GsmCTbusActive; }

int ZH100::CmdCtbus(void* object, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZDevice* device = static_cast<ZDevice*>(object);
  if (!device || !command || !command->Params) return zsInvalidParams;
  if (command->Cmd != CM_SEND_TO_CTBUS && command->Cmd != CM_RECV_FROM_CTBUS) return zsFail;
  const bool conf = device->GetDeviceType() == zdtConf;
  const int limit = conf ? device->GetDescriptor()->GetHexDef("MixerCount", 0) : device->GetChannelCount();
  const int object_ = command->Object;
  if (object_ < 0 || object_ >= limit) return zsInvalidParams;
  const ZCtBusParams* p = static_cast<const ZCtBusParams*>(command->Params);
  const bool recv = command->Cmd == CM_RECV_FROM_CTBUS;
  uint8_t m[6];
  m[0] = 0x40;
  m[1] = recv ? 0x30 : 0x20;
  if (conf) {
    // Numbers up to 187 are sent plus one. From 188 the second byte goes up by one and the sum is
    // cut to eight bits: 188 + 190 = 378 leaves 122.
    if (object_ > 187) {
      m[1] += 1;
      m[2] = static_cast<uint8_t>(object_ + 190);
    } else {
      m[2] = static_cast<uint8_t>(object_ + 1);
    }
  } else {
    m[2] = static_cast<uint8_t>(object_ - 67);
  }
  m[3] = 0;
  m[4] = static_cast<uint8_t>((p->Stream & 0xFF) + (p->Enable ? 0x80 : 0));
  const int t = p->Timeslot & 0x7F;
  int f = -1;
  if (ZH100* h = static_cast<ZH100*>(device->GetH100())) {
    const int stream = p->Stream < 0 ? 0 : p->Stream;
    // Read as a signed byte, an unset -1 stays -1 and matches neither case below, so the timeslot
    // goes out unscaled.
    f = static_cast<int8_t>(h->GetConfig(zhciCTbusFreq03_00 + stream / 16) & 0xFF);
  }
  int slot = t;
  // Timeslot 5 becomes 20 for sending and 23 for receiving when f is 0, 10 and 11 when f is 1, and
  // stays 5 otherwise.
  if (f == 0)
    slot = t * 4 + (recv ? 3 : 0);
  else if (f == 1)
    slot = t * 2 + (recv ? 1 : 0);
  m[5] = static_cast<uint8_t>(slot & 0xFF);
  return device->SendRawCommand(static_cast<unsigned char>(device->GetSignalingDspIndex()), m, 6);
}

int ZH100::CmdGsmCtbus(void* object, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  ZDevice* device = static_cast<ZDevice*>(object);
  if (!device || !command || !command->Params || device->GetDeviceType() != zdtGSM) return zsInvalidParams;
  const ZCtBusParams* p = static_cast<const ZCtBusParams*>(command->Params);
  if (p->Timeslot < 0 || p->Stream < 0 || p->Stream > 7) return zsInvalidParams;
  uint8_t m[4];
  m[0] = 0x59;
  if (command->Cmd == CM_SEND_TO_CTBUS) {
    // A send names a group of four timeslots, so timeslot 12 goes out as 3 and 13 is refused.
    // Disabling is expressed as stream 8, one past the valid range, with group 0.
    if (command->Object > 0 || p->Timeslot % 4 != 0) return zsInvalidParams;
    m[1] = 4;
    m[2] = static_cast<uint8_t>(p->Enable ? p->Stream : 8);
    m[3] = static_cast<uint8_t>(p->Enable ? p->Timeslot / 4 : 0);
  } else if (command->Cmd == CM_RECV_FROM_CTBUS) {
    if (!p->Enable) return zsInvalidParams;
    m[1] = static_cast<uint8_t>(command->Object);
    m[2] = static_cast<uint8_t>(p->Stream);
    m[3] = static_cast<uint8_t>(p->Timeslot);
  } else {
    return zsFail;
  }
  return device->SendRawCommand(static_cast<unsigned char>(device->GetSignalingDspIndex()), m, 4);
}

namespace {

// A required decimal number of a parameter text.
bool Decimal(const char* text, int* value) {
  // strtol stops at the first foreign character, so "12x" is refused by the end check. On failure
  // *value is left untouched.
  if (!text || !text[0]) return false;
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  if (*end != 0 || v < -0x7FFFFFFFL || v > 0x7FFFFFFFL) return false;
  *value = static_cast<int>(v);
  return true;
}

// CT-bus block size of the PCI GSM boards.
const int kGsmCtbusBlock = 4;

}  // namespace

int ZH100::CmdCtbusRange(void* object, Q9R_COMMAND* command, Q9R_CMD_DEF* def) {
  ZMixerDevice* device = dynamic_cast<ZMixerDevice*>(static_cast<ZDevice*>(object));
  if (!device || !command) return zsFail;
  int count = 0, stream = 0, first = 0;
  bool enable = true;
  try {
    ZCtBusBlockParams p(static_cast<const char*>(command->Params));
    if (!Decimal(p.GetValue(0), &count) || !Decimal(p.GetValue(1), &stream) || !Decimal(p.GetValue(2), &first))
      return zsInvalidParams;
    enable = !p.GetValue(3) || strcasecmp(p.GetValue(3), "false") != 0;
  } catch (ZBaseException* e) {
    if (Monitor) Monitor->Warning("Error, CM_SEND_RANGE_TO_CTBUS %s", e->GetMessage());
    delete e;
    return zsInvalidParams;
  }
  ZCtBusParams one = {stream, first, enable ? 1 : 0};
  Q9R_COMMAND each = {command->Object, CM_SEND_TO_CTBUS, &one};
  if (device->GetDeviceType() == zdtGSM) {
    // One GSM send covers the whole block, so the count must be exactly four, and first must be a
    // multiple of four, which CmdGsmCtbus checks.
    if (count == 0 || stream < 0 || stream > 7 || command->Object != 0 || count != kGsmCtbusBlock)
      return zsInvalidParams;
    return CmdGsmCtbus(device, &each, def);
  }
  if (count == 0 || stream < 0 || stream > 31 || static_cast<long>(count) + first > 127 ||
      static_cast<long>(command->Object) + count > device->GetChannelCount() ||
      static_cast<long>(command->Object) + count > device->GetMixerCount())
    return zsInvalidParams;
  for (int i = 0; i < count; ++i) {
    each.Object = command->Object + i;
    one.Timeslot = first + i;
    // The record behind the command is rewritten in place for each round. The first failure ends
    // the range, and channels already handled are not undone.
    if (CmdCtbus(device, &each, def) != zsSuccess) return zsFail;
  }
  return zsSuccess;
}
