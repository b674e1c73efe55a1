// What a bridge and a DSP interface need of the device that owns a board:
// its opened board, its hardware descriptor values, its board-access
// mutex, its index, the firmware directory and warning reports.
#pragma once

#include <string>

class ZBridge;

class ZBoardDevice {
 public:
  virtual ~ZBoardDevice() {}
  // The board's device object (PLX_DEVICE_OBJECT* on PCI boards).
  virtual void* GetDeviceObject() = 0;
  virtual ZBridge* GetBridge() = 0;
  // Hexadecimal descriptor value; a missing or bad key throws ZException.
  virtual int GetDescriptorHex(const char* key) = 0;
  // Recursive mutex shared by every access to the board.
  virtual void* GetAccessMutex() = 0;
  virtual int GetDeviceIndex() = 0;
  // The versioned data directory, with its trailing slash.
  virtual std::string GetDataDirectory() = 0;
  virtual void Warning(int interface, const char* text) = 0;
};
