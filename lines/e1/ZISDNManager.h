// ISDN side of the E1 devices: which signalling kinds are ISDN.
#pragma once

#include "q9r.h"

class ZISDNManager {
 public:
  // True for the ISDN kinds: user side, network side and passive monitor.
  static bool IsISDNSignaling(int signaling) {
    return signaling == zsigPRI_EndPoint || signaling == zsigPRI_Network || signaling == zsigPRI_Passive;
  }
};
