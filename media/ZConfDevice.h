// The conference board: no line channels; its DSPs mix audio streams taken
// from the CT-bus into conference bridges. Its mixers are the bridge ports,
// reached through the mixer commands, the CT-bus commands and the
// conference commands.
#pragma once

#include <stdint.h>

#include <memory>

#include "ZE1Config.h"
#include "ZH100.h"
#include "ZMixerDevice.h"

class ZConfDevice : public ZMixerDevice {
 public:
  static const int kModelMixers = 120;  // models 1 and 3
  static const int kBlockPorts = 240;

  ZConfDevice();
  ~ZConfDevice() override;

  // ZDevice.
  void InitializeObjects() override;
  void InitializeCallbacks() override;
  const char* GetDeviceFileName() override { return "zconf573.dat"; }
  void* GetH100() override { return &mH100; }
  void InitializeChannels() override {}
  ZChannel* GetChannel(int) override { return nullptr; }
  void SetBridge(ZBridge* bridge) override;
  void LedEvent() override;
  void StartOperation() override;
  void SendFirmware() override;
  void SendConfig() override;
  int SendRawCommand(unsigned char dsp, const void* data, unsigned char size) override;
  int ProcessEvent(int dsp, uint8_t* message, int mode, int left) override;
  void RealignBuffer(void* data, int bytes, ZAlignMode mode) override;
  void GetStreamMapping(int* first, int* last) override {
    *first = 0;
    *last = 0;
  }

  static int CmdSetupH100(void* device, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtHardwareFail(void* device, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtReferenceFail(void* device, unsigned char* message, Q9R_CMD_DEF* def);

  // Sends 0x23 to DSP 0 and waits 1 ms.
  void ReadIntfName();

 private:
  // The blocking detector settings of the board file (0x53, or 0x48 and
  // the 240 port messages).
  void SendBlocking(ZConfigReader* reader);

  ZH100 mH100;
  std::unique_ptr<ZE1Config> mE1Config;
  // The raw monitor's copy of one message: its length, then its bytes.
  uint8_t mMonitorBuffer[513];
};
