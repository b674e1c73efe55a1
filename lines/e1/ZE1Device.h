// Base of every E1-family device: the links of the board, their channels
// by configured signalling, the start configuration, firmware upload,
// event routing, and the supervision of the links (link events, status,
// error counters, clock reference, hardware reports, link commands).
#pragma once

#include <stdint.h>

#include <atomic>

#include "ZMixerDevice.h"
#include "ZE1Config.h"
#include "ZH100.h"
#include "ZLink.h"

class ZChannel;
class ZException;
class Q9RConfigReader;

// The identification-record functions of the identification library the
// E1 devices read (set where the library is bound).
struct ZE1VpdFunctions {
  int (*GetSerial)(int layout, const uint8_t* image);
  int (*GetChannelCount)(int layout, const uint8_t* image, int link);
  int (*GetLinkCount)(int layout, const uint8_t* image);
  int (*GetResources)(int layout, const uint8_t* image) = nullptr;
};

// The base the E1 family builds on.
typedef ZMixerDevice ZE1DeviceBase;

class ZE1Device : public ZE1DeviceBase {
 public:
  ZE1Device();
  ~ZE1Device() override;

  static void SetVpdFunctions(const ZE1VpdFunctions& functions);
  static const ZE1VpdFunctions& Vpd();

  // ZDevice.
  void InitializeObjects() override;
  void ReleaseObjects() override;
  bool HasEchoCanceller() override { return mEchoConfig != zeccNotPresent && mEchoConfig != zeccFail; }
  bool IsFeatureCapable(int feature) override;
  void* GetH100() override { return &mH100; }
  void InitializeChannels() override;
  ZChannel* GetChannel(int index) override;
  int GetEchoLocation() override { return mEchoLocation; }
  int GetLinkCount() override { return mLinkCount; }
  void SetBridge(ZBridge* bridge) override;
  void LedEvent() override;
  void StartOperation() override;
  void SendFirmware() override;
  void SendConfig() override;
  int SendRawCommand(unsigned char dsp, const void* data, unsigned char size) override;
  int ProcessEvent(int dsp, uint8_t* message, int mode, int left) override;
  bool IsEchoInCtbus() override { return mEchoLocation == zelCtBus; }
  void RealignBuffer(void* data, int bytes, ZAlignMode mode) override;

  // Added by the E1 device.
  virtual void SendEchoConfig();
  // Registers link n with the ISDN manager, from its section r.
  void AddIsdnLink(int n, Q9RConfigReader* r);
  virtual ZSignaling GetChannelSignaling(int channel);
  virtual const char* GetDspBFileName() = 0;
  virtual void SendLinkConfig(int link);
  // False (record untouched) for a link at or above the link count.
  bool GetLinkStatus(int link, Q9R_LINK_STATUS* status) override;
  // The configuration and status queries of a link.
  bool GetLinkConfig(int link, Q9R_LINK_CONFIG* config) override;
  bool GetLinkErrorCounters(int link, Q9R_LINK_ERROR_COUNTERS* counters) override;
  // The signalling of a link's record; zsigInactive outside the links.
  int GetLinkSignaling(int link) override;

  // Link supervision.
  void CheckClockReference();
  int AskForErrorCounters(int link, bool wait);
  int ClearErrorCounters(int link);

  static int CmdResetLink(void* device, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdClearLinkErrorCounter(void* device, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdSetupH100(void* device, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtLinkActivateInd(void* device, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtLinkDeactivateInd(void* device, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtErrorCounters(void* device, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtHardwareFail(void* device, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtReferenceFail(void* device, unsigned char* message, Q9R_CMD_DEF* def);

  // The link record; null outside 0..7.
  ZLink* GetLink(int link) { return link >= 0 && link < kMaxLinks ? &mLinks[link] : nullptr; }
  ZE1Config& GetE1Config() { return mConfig; }
  int GetEnabledResources() const { return mEnabledResources; }
  int GetClockReference() const { return mClockReference.load(); }
  bool CountersRequested() const { return mCountersRequested.load(); }
  // The first error of the start configuration of a device without a
  // bridge (the caller owns it); with a bridge it is the bridge's pending
  // exception.
  ZException* TakeConfigError();

 protected:
  // Sends the link's configuration options to its channels and the ISDN
  // side (step 3 of the start configuration).
  void ConfigureLinks();
  // Warning tagged with the device and its signalling DSP.
  void DevWarning(const char* format, ...) TARVO_PRINTF(2, 3);
  Q9R_EVENT* LinkEvent(int code, int link, bool up);
  // An error of the start configuration: the bridge's pending exception
  // (q9rStart raises it after discovery), kept here without a bridge.
  void SetConfigError(ZException* e);
  // The identification record's link count (0 to kMaxLinks) and resource
  // word.
  int RecordLinks() const;
  int RecordResources() const;
  // The channels of a VoIP board: links, the VoIP channels from first on
  // (the channel count is first + voip), set before the bridge is taken.
  void SetVoIPLayout(int links, int first, int voip);
  // The device configuration's two capacity words, once the bridge is
  // taken (which records the first as the channel count).
  void SetCapacityWords(int base, int h100);
  // Hvx firmware: board reset, the FPGA steps (the corrected ones with
  // their warning, or the standard ones), DSP B's image, then the DSP A
  // image (its country tag replaced by the configured one).
  void SendHvxFirmware(const char* dspA, bool correctedFpga);

  ZChannel** mChannels;
  int mChannelSlots;
  int mEnabledResources;
  ZH100 mH100;
  std::atomic<int> mEchoLocation;  // set at start, read by the dispatch thread
  std::atomic<bool> mCountersRequested;
  int mLinkCount;
  ZLink mLinks[kMaxLinks];
  ZE1Config mConfig;
  std::atomic<int> mClockReference;
  // Event monitor copy of one message: its length and the bytes.
  uint8_t mMonitorBuffer[513];
  ZException* mConfigError = nullptr;
};
