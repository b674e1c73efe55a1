// The E1/IP gateway boards: E1 devices whose channels at and above the
// first VoIP channel are SIP channels (or, on the IP-only board, all of
// them).
#pragma once

#include "ZE1Device.h"

// One E1 link and 30 or 34 VoIP channels (type 4).
class ZE1GWDevice : public ZE1Device {
 public:
  ZE1GWDevice();

  void ReleaseObjects() override;
  void InitializeCallbacks() override;
  const char* GetDeviceFileName() override { return "ze1gw718.dat"; }
  const char* GetDspBFileName() override { return "z1e182v.zfw"; }
  void SetBridge(ZBridge* bridge) override;
  void GetStreamMapping(int* first, int* last) override;
  void SendEchoConfig() override;
};

// The links of the identification record and 60 VoIP channels (type 6).
class ZE1IPDevice : public ZE1Device {
 public:
  ZE1IPDevice();

  void InitializeCallbacks() override;
  const char* GetDeviceFileName() override { return "ze1ip.dat"; }
  const char* GetDspBFileName() override { return "z2e147v.zfw"; }
  void SetBridge(ZBridge* bridge) override;
  bool IsVoIPStreamer(int) override { return true; }
  void GetStreamMapping(int* first, int* last) override;
};

// The Hvx board (type 7) whose board file enables Enable2E1IPSX: its links
// and 60 VoIP channels, named and streamed as the E1/IP board.
class ZE1IPSXDevice : public ZE1IPDevice {
 public:
  ZE1IPSXDevice();

  void InitializeCallbacks() override;
  void SetBridge(ZBridge* bridge) override;
  void SendFirmware() override;
};

// The IP-only board (type 8): no link, 60 VoIP channels.
class ZGWIPDevice : public ZE1Device {
 public:
  ZGWIPDevice();

  void InitializeCallbacks() override;
  const char* GetDeviceFileName() override { return "zgwip.dat"; }
  const char* GetDspBFileName() override { return "z2e147v.zfw"; }
  void SetBridge(ZBridge* bridge) override;
  void SendConfig() override;
  bool IsEchoInCtbus() override { return true; }
  bool IsVoIPStreamer(int) override { return true; }
  void GetStreamMapping(int* first, int* last) override;
  void SendLinkConfig(int) override {}
  // Status word 0; byte k the low byte of channel link * 30 + k's AddInfo.
  bool GetLinkStatus(int link, Q9R_LINK_STATUS* status) override;
};
