// D-channel frame path of the E1 devices: the link state reports it takes
// from the link supervision. Without the ISDN stack bound they change
// nothing.
#pragma once

class ZE1Device;

class ZHDLCManager {
 public:
  static void LinkActivateInd(ZE1Device*, int) {}
  static void LinkDeactivateInd(ZE1Device*, int) {}
};
