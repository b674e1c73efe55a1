// D-channel frame path of the E1 devices: joins the board's received
// D-channel fragments into LAPD frames for the ISDN manager, sends the
// stack's frames to the board as message 'V', puts a link's timeslot 16
// into HDLC on activation and passes the physical link state on.
#pragma once

#include <stdint.h>

#include <map>
#include <mutex>

#include "TarvoExport.h"
#include "q9r.h"

class ZDevice;
class ZE1Device;

class ZHDLCManager {
 public:
  // The board's lengths are one byte: frame + 4 bytes in one message.
  static const int kMaxFrame = 251;
  // LAPD's longest frame (address, control, 260 information octets).
  static const int kMaxLapdFrame = 264;

  static Q9R_EVENT* EvtDataInd(void* device, unsigned char* event, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtDataConf(void* device, unsigned char* event, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtErrorInd(void* device, unsigned char* event, Q9R_CMD_DEF* def);
  static void LinkActivateInd(ZE1Device* device, int link);
  static void LinkDeactivateInd(ZE1Device* device, int link);
  static int PhyDataReq(ZDevice* device, uint8_t link, const uint8_t* frame, uint32_t length);
  static int LinkActivateRequest(ZDevice* device, uint8_t link);

 private:
  struct HDLCPartialPacket {
    uint8_t* Data = nullptr;
    int Length = 0;
  };
  static bool IsdnLink(ZDevice* device, int link);
  // False, with a warning, for an event too short or of no link.
  static bool Readable(ZDevice* device, const unsigned char* event, const char* what);
  static void Summary(ZDevice* device, int link, const char* format, ...) TARVO_PRINTF(3, 4);

  // Board threads dispatch events at once: one lock for the table.
  static std::mutex PartialLock;
  // Frees the partial frames still held when the process ends.
  struct PartialTable : std::map<int, HDLCPartialPacket> {
    ~PartialTable();
  };
  static PartialTable PartialPackets;
};
