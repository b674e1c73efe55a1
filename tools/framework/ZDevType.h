// The board type the tools must use for a discovered board: the simulated
// type that "devtypes.cfg" assigns to its serial number, else the detected
// one.
#pragma once

#include "q9r.h"

class ZDevType {
 public:
  static ZDeviceType get_device_type(int serial, ZDeviceType detected);
};
