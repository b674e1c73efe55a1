// What the daemon keeps of one device at start-up: counts, serial number,
// type and the signalling of every channel, and channel-control commands.
#pragma once

#include <stdint.h>

#include <vector>

#include "q9r.h"

class ZBoardStatus {
 public:
  ZBoardStatus();

  // Reads the device's configuration; the query's result.
  int Initialize(int device);
  // CM_DISCONNECT on every channel; 0.
  int DisconnectAllChannels();
  int SendSimpleCommand(int object, int code);

  int GetSerial() const { return mSerial; }
  int GetChannelCount() const { return mChannelCount; }
  int GetLinkCount() const { return mLinkCount; }
  int GetDeviceType() const { return mDeviceType; }
  void GetChannelStatus(int channel, uint8_t* out) const;
  void GetLinkStatus(int link, uint8_t* out) const;

  int LockChannel(int channel);
  int UnlockChannel(int channel);
  int LockLink(int link);
  int UnlockLink(int link);
  int LockBoard();
  int UnlockBoard();
  int LockChannelUP(int channel);
  int Update() { return 0; }
  int UpdateStatus() { return 0; }
  int GetBoardStatus() { return 0; }

 private:
  std::vector<uint8_t> mChannelStates;
  std::vector<uint8_t> mLinkStates;
  int mChannelCount;
  int mLinkCount;
  int mDevice;
  int mSerial;
  std::vector<int32_t> mSignaling;
  char mSerialText[12];
  Q9R_DEVICE_CONFIG mConfig;
  int mDeviceType;
};
