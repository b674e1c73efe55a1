// CT-bus state of a board (status bytes, H.100 configuration values, role)
// and the handlers of the CT-bus connection commands.
#pragma once

#include <stdint.h>

#include <atomic>

#include "q9r.h"

class ZDevice;

class ZH100 {
 public:
  ZH100();
  virtual ~ZH100() {}

  void SetH100Status(uint8_t s0, uint8_t s1, uint8_t s2);
  void GetH100Status(Q9R_H100_STATUS* status) const;
  // Stores a configuration value; indexes outside 0..13 are ignored.
  void SendCommand(int index, int value);
  int GetConfig(int index) const { return index >= 0 && index < zhciMax ? mConfig[index] : -1; }
  void SetRole(int role) { mRole = role; }
  int GetRole() const { return mRole; }
  // The four bytes preset to 2.
  const uint8_t* GetPresetBytes() const { return mBytes; }

  static bool IsCTbusActive();
  // System-wide CT-bus roles: device indexes of the master, the secondary
  // master and the CT_NETREF source, -1 when none.
  static int MasterDevice;
  static int SecMasterDevice;
  static int NetRefDevice;
  // Storage of ZE1Config::CTbusActive: some board is listed on the CT-bus.
  static bool E1CTbusActive;
  // Storage of ZGsmConfig::CTbusActive: a PCI GSM board is on the CT-bus.
  static bool GsmCTbusActive;
  // CM_SEND_TO_CTBUS / CM_RECV_FROM_CTBUS on E1-family and conference
  // boards, and on PCI GSM boards. Device-scope handlers.
  static int CmdCtbus(void* device, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdGsmCtbus(void* device, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  // CM_SEND_RANGE_TO_CTBUS: a block of consecutive channels to consecutive
  // timeslots of one stream, from a ZCtBusBlockParams text.
  static int CmdCtbusRange(void* device, Q9R_COMMAND* command, Q9R_CMD_DEF* def);

 private:
  // Written by the interface exchange, read by other threads.
  std::atomic<uint8_t> mStatus[3];
  uint8_t mBytes[4];
  int mRole;
  int mConfig[zhciMax];
};

// Parameter record of commands 144 and 145.
struct ZCtBusParams {
  int32_t Stream;
  int32_t Timeslot;
  int32_t Enable;
};
static_assert(sizeof(ZCtBusParams) == 12, "ZCtBusParams layout");
