/*
 * Turns raw board events into whole frames for ZISDNManager and packs outgoing frames and link
 * settings into board commands. EvtDataInd copies a fragment out of the event, joins it under
 * PartialLock to what PartialPackets holds for that device and link, and hands a finished frame on
 * once the lock is released. The two data handlers drop malformed events through Readable, and
 * links without ISDN signaling stop at IsdnLink. The sending side keeps no state and goes straight
 * to SendRawCommand.
 */
#include "ZHDLCManager.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Q9RGlobals.h"
#include "ZE1Device.h"
#include "ZISDNManager.h"
#include "ZMonitor.h"

namespace {

const uint8_t kMsgSendFrame = 0x56;
const uint8_t kMsgLinkConfig = 0x20;
const uint8_t kMsgChannelConfig = 0x21;
const uint8_t kCommonChannel = 5;
const uint8_t kBothWays = 3;

enum { kMiddle = 0, kFirst = 1, kLast = 2, kComplete = 3 };

// A size of zero or less still asks for one byte, so the request to malloc is never for zero
// bytes.
uint8_t* Block(int size) { return static_cast<uint8_t*>(malloc(static_cast<size_t>(size > 0 ? size : 1))); }

}  // namespace

std::mutex ZHDLCManager::PartialLock;
ZHDLCManager::PartialTable ZHDLCManager::PartialPackets;

ZHDLCManager::PartialTable::~PartialTable() {
  for (auto& e : *this) free(e.second.Data);
}

bool ZHDLCManager::IsdnLink(ZDevice* device, int link) {
  return device && link >= 0 && link < device->GetLinkCount() &&
         ZISDNManager::IsISDNSignaling(device->GetLinkSignaling(link));
}

void ZHDLCManager::Summary(ZDevice* device, int link, const char* format, ...) {
  // Without a monitor nothing is formatted. Longer texts are cut to 159 characters by vsnprintf.
  if (!Monitor) return;
  char text[160];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Monitor->AddToLinkLog(device->GetDeviceIndex(), link, text);
}

bool ZHDLCManager::Readable(ZDevice* device, const unsigned char* event, const char* what) {
  if (!device || !event) return false;
  // A length byte below 2 leaves no control byte (0 no link byte either); a
  // link byte beyond the device names no link.
  const int link = event[1] >= 1 ? event[2] : -1;
  if (event[1] >= 2 && link < device->GetLinkCount()) return true;
  if (Monitor)
    Monitor->Warning(device->GetDeviceIndex(), static_cast<int>(device->GetSignalingDspIndex()),
                     "%s[len=%d, link=%d] dropped: no such D-channel event", what, event[1], link);
  return false;
}

Q9R_EVENT* ZHDLCManager::EvtDataInd(void* d, unsigned char* event, Q9R_CMD_DEF*) {
  ZDevice* device = static_cast<ZDevice*>(d);
  if (!Readable(device, event, "DataInd")) return nullptr;
  const int link = event[2];
  if (!IsdnLink(device, link)) return nullptr;
  const int n = event[1] - 2;
  const int control = event[3];
  // The spare byte after the payload is where the link number goes once the frame is complete.
  uint8_t* block = Block(n + 1);
  memcpy(block, event + 4, static_cast<size_t>(n));
  // Device index in the high half, link in the low: device 2, link 1 gives 0x20001, so equal link
  // numbers on two devices do not share a partial frame.
  const int key = device->GetDeviceIndex() << 16 | link;
  uint8_t* done = nullptr;
  int total = 0;
  {
    std::lock_guard<std::mutex> g(PartialLock);
    HDLCPartialPacket& p = PartialPackets[key];
    switch (control) {
      case kComplete:
        done = block;
        total = n;
        break;
      case kFirst:
        // A new first fragment replaces an unfinished frame whose last fragment never came.
        free(p.Data);
        p.Data = block;
        p.Length = n;
        Summary(device, link, "PartialPacket[Initial: len=%d]", n);
        break;
      case kMiddle:
      case kLast: {
        if (!p.Data) {
          Summary(device, link, control == kMiddle ? "PartialPacket[len=%d]-Middle packet without the initial one."
                                                   : "PartialPacket[len=%d]-Final packet without the initial one.",
                  n);
          free(block);
          break;
        }
        // With 200 octets held, a last fragment of 60 makes 260 and is joined; one of 100 makes
        // 300, over 264, and the whole frame is dropped. The emptied entry then has later
        // fragments reported as lacking the initial one until the next first fragment.
        total = p.Length + n;
        if (total > kMaxLapdFrame) {
          Summary(device, link, "PartialPacket[len=%d, total=%d]-Longer than %d octets, dropped.", n, total,
                  kMaxLapdFrame);
          free(p.Data);
          free(block);
          p = HDLCPartialPacket();
          break;
        }
        uint8_t* joined = Block(total + 1);
        memcpy(joined, p.Data, static_cast<size_t>(p.Length));
        memcpy(joined + p.Length, block, static_cast<size_t>(n));
        free(p.Data);
        free(block);
        if (control == kMiddle) {
          p.Data = joined;
          p.Length = total;
          Summary(device, link, "PartialPacket[Middle: len=%d]", n);
        } else {
          p = HDLCPartialPacket();
          done = joined;
          Summary(device, link, "PartialPacket[Final: len=%d, total=%d]", n, total);
        }
        break;
      }
      default:
        if (Monitor) {
          char text[96];
          snprintf(text, sizeof text, "Dev:%d Link:%d DataInd[ctrl=0x%02X, len=%d]", device->GetDeviceIndex(), link,
                   control, n);
          Monitor->AddToLinkLog(device->GetDeviceIndex(), link, text);
          Monitor->Warning("%s", text);
        }
        free(block);
        break;
    }
  }
  // Null while the frame is incomplete or after it was dropped. PartialLock is already released
  // here, so the ISDN manager is not called with it held.
  if (!done) return nullptr;
  done[total] = static_cast<uint8_t>(link);
  // On the ISDN branch the block leaves with the call and is not freed here; on the other this
  // function still owns it and must free it.
  if (IsdnLink(device, link))
    ZISDNManager::PhyDataInd(device, link, done, total);
  else
    free(done);
  return nullptr;
}

Q9R_EVENT* ZHDLCManager::EvtDataConf(void* d, unsigned char* event, Q9R_CMD_DEF*) {
  ZDevice* device = static_cast<ZDevice*>(d);
  if (!Readable(device, event, "DataConf")) return nullptr;
  const int link = event[2];
  if (IsdnLink(device, link)) ZISDNManager::PhyDataConf(device, link, event[3]);
  return nullptr;
}

Q9R_EVENT* ZHDLCManager::EvtErrorInd(void* d, unsigned char*, Q9R_CMD_DEF*) {
  ZDevice* device = static_cast<ZDevice*>(d);
  if (device && Monitor) Monitor->Warning("Device[%d]: ErrorInd-Physical Error!", device->GetDeviceIndex());
  return nullptr;
}

void ZHDLCManager::LinkActivateInd(ZE1Device* device, int link) {
  if (IsdnLink(device, link)) ZISDNManager::LinkActivateInd(device, link);
}

void ZHDLCManager::LinkDeactivateInd(ZE1Device* device, int link) {
  if (IsdnLink(device, link)) ZISDNManager::LinkDeactivateInd(device, link);
}

int ZHDLCManager::PhyDataReq(ZDevice* device, uint8_t link, const uint8_t* frame, uint32_t length) {
  // At the limit of 251 the length byte is 253 and the command 255 bytes, the most an unsigned
  // char can carry; 252 would wrap the command length to 0.
  if (!device || length > static_cast<uint32_t>(kMaxFrame)) return zsInvalidParams;
  uint8_t m[1024] = {0};
  m[0] = kMsgSendFrame;
  m[1] = static_cast<uint8_t>(length + 2);
  m[2] = link;
  m[3] = kComplete;
  if (length) memcpy(m + 4, frame, length);
  return device->SendRawCommand(static_cast<unsigned char>(device->GetSignalingDspIndex()), m,
                                static_cast<unsigned char>(length + 4));
}

int ZHDLCManager::LinkActivateRequest(ZDevice* device, uint8_t link) {
  if (!device) return zsInvalidParams;
  const unsigned char dsp = static_cast<unsigned char>(device->GetSignalingDspIndex());
  const uint8_t m20[7] = {kMsgLinkConfig, link, kCommonChannel, 0, 0, 0, 0};
  device->SendRawCommand(dsp, m20, sizeof m20);
  uint8_t m21[32];
  m21[0] = kMsgChannelConfig;
  m21[1] = link;
  // Two header bytes and 30 equal channel entries fill the 32 bytes of the message.
  memset(m21 + 2, kBothWays, 30);
  return device->SendRawCommand(dsp, m21, sizeof m21);
}
