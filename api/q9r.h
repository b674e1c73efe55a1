// Records, result codes and enumerations of the q9r API.
#pragma once

#include <stdint.h>

// Result of the API functions.
enum ZLibraryStatus {
  zsSuccess = 0,
  zsFail = 1,
  zsTimeOut = 2,
  zsBusy = 3,
  zsLocked = 4,
  zsInvalidParams = 5,
  zsEndOfFile = 6,
  zsInvalidState = 7,
  zsServerCommFail = 8,
  zsOverflow = 9,
  zsUnderrun = 10,
  zsNotFound = 11,
  zsNotAvailable = 12,
  zsUNDEFINED = 13,
};

// Board type of a device.
enum ZDeviceType {
  zdtE1 = 0,
  zdtFXO = 1,
  zdtConf = 2,
  zdtPR = 3,
  zdtE1GW = 4,
  zdtFXOVoIP = 5,
  zdtE1IP = 6,
  zdtE1Hvx = 7,
  zdtGWIP = 8,
  zdtFXS = 9,
  zdtFXSHvx = 10,
  zdtGSM = 11,
  zdtGSMHvx = 12,
  // 13 is reserved: discovery refuses such boards.
  zdtGSMUSB = 14,
  zdtGSMUSBHvx = 15,
  zdtE1FXSHvx = 16,
};
