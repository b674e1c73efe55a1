// Root of every board device: identity, board access, interfaces, command
// dispatch through the definition tables, firmware messages to events, and
// the queue of events waiting for the application.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "ZBaseInterface.h"
#include "Q9RConfigReader.h"
#include "ZBridge.h"
#include "ZConfigReader.h"
#include "ZList.h"
#include "ZProtocolDefs.h"
#include "q9r.h"

class ZBridge;
class ZChannel;

// Pass over an event block: the first on the exchange thread, then the
// full dispatch.
enum ZDispatchMode { zdmFirstPass = 0, zdmDispatch = 1 };

typedef int (*ZEventDelivery)(int object, Q9R_EVENT* event);
typedef void (*ZAudioListener)(int device, int channel, const char* data, int size);

// What discovery gives a new device about its board.
struct ZBoardIdentity {
  uint8_t* Image;      // identification image (the device takes it)
  uint8_t* ImageCopy;  // the image as read, before any simulation (taken)
  int Layout;          // ZVPD_Device_Type
  int Index;           // device index
  void* BoardObject;   // the bridge's board handle
  int Type;
  int SubType;
  int Bus;
  int Slot;
};

class ZDevice : public ZExchangeDevice {
 public:
  static const int kNameSize = 12;

  ZDevice();
  virtual ~ZDevice();
  ZDevice(const ZDevice&) = delete;
  ZDevice& operator=(const ZDevice&) = delete;

  // Start-up (ZDeviceStartup.cpp): descriptor, interfaces of the
  // descriptor's CommunicationType, bridge contexts and the serial name.
  virtual void SetBridge(ZBridge* bridge);
  virtual void InitializeObjects();
  // Stops and deletes the interfaces.
  virtual void ReleaseObjects();
  // Uploads the firmware unless every DSP runs it (and no forced upload).
  virtual void CheckDspInitialization();
  // Sends the descriptor's ">" command lines.
  virtual void SendConfig();
  // Replaces the first "BR" of a firmware name by the configured country.
  char* CheckFirmwareCountry(char* name);
  bool IsFirmwareRunning() const { return mFirmwareRunning; }
  virtual void InitializeCallbacks() = 0;
  // Handler of command code; null installs the table's "not available".
  virtual Q9R_CMD_DEF* InitCmdDef(int code, ZCmdHandler handler);
  virtual Q9R_CMD_DEF* InitEvtDef(int code, ZEvtHandler handler);
  virtual const char* GetDeviceFileName() = 0;
  virtual bool HasEchoCanceller() { return false; }
  virtual bool IsFeatureCapable(int) { return true; }
  virtual void* GetH100() { return nullptr; }
  virtual void ConfigCommon(ZConfigReader* reader) = 0;
  virtual void InitializeChannels() = 0;
  virtual ZChannel* GetChannel(int index) = 0;
  // Board file path: the configuration directory, the serial and ".zsw".
  virtual std::string GetConfigFileName();
  virtual int GetEchoConfig() { return mEchoConfig; }
  virtual int GetEchoLocation() { return zelNetwork; }
  virtual int GetLinkCount() { return 0; }
  virtual ZBaseInterface* GetIntf(int index);
  virtual void Stop();
  virtual void LedEvent() = 0;
  virtual void TimerEvent() {}
  // The audio block exchange of media devices, from the audio interface's
  // exchange loop about every 8 ms.
  virtual void UpdateAudioBuffer() {}
  virtual int GetChannelStatus(int channel, Q9R_CHANNEL_STATUS* status);
  virtual Q9R_CMD_DEF* GetEvtDef(int code);
  virtual Q9R_CMD_DEF* GetCmdDef(int code);
  // Allocates the status buffer, starts the communication of every
  // interface and sets the operating flag.
  virtual void StartOperation();
  virtual void Reset();
  virtual void SendFirmware() = 0;
  // Queues one raw message (code first) on a DSP: 0, or 5 for a DSP out
  // of range or a message no command block can carry.
  virtual int SendRawCommand(unsigned char dsp, const void* data, unsigned char size);
  virtual int SendCommand(Q9R_COMMAND* command);
  // Takes ownership of the event.
  virtual void PutEvent(int object, Q9R_EVENT* event);
  // May change the object or refuse the event (then owned by the refuser).
  virtual bool PrepareEvent(int& object, Q9R_EVENT* event);
  // Firmware message to event; the message's length in its block, 0 when
  // unknown (the walk ends there in both passes).
  int ProcessEvent(int dsp, uint8_t* message, int mode, int left) override;
  virtual Q9R_EVENT* MakeEvent(int code, int addInfo, int paramSize);
  virtual bool IsEchoInCtbus() { return false; }
  virtual bool SelfClocked() { return false; }
  virtual void RealignBuffer(void* data, int bytes, ZAlignMode mode) = 0;
  virtual void KillDeviceNotify() {}

  // Identity of a board found by discovery.
  void AttachBoard(const ZBoardIdentity& identity);

  // Query hooks of q9rGetDeviceConfig and q9rGetDeviceStatus for the
  // device kinds that have links, H.100 channels or GSM channels; false
  // when the device has no such object.
  virtual bool GetLinkConfig(int link, Q9R_LINK_CONFIG* config);
  virtual bool GetLinkStatus(int link, Q9R_LINK_STATUS* status);
  virtual bool GetLinkErrorCounters(int link, Q9R_LINK_ERROR_COUNTERS* counters);
  virtual bool GetGsmChannelStatus(int channel, Q9R_GSM_CHANNEL_STATUS* status);
  virtual int GetH100ChannelCount() { return 0; }
  // The application's audio listeners, for devices with an audio manager.
  virtual void SetAudioListeners(ZAudioListener, ZAudioListener) {}
  // ZSignaling of a link.
  virtual int GetLinkSignaling(int) { return zsigInactive; }
  // Makes this device the CT-bus master when no board list is configured.
  virtual void BecomeCtBusMaster();

  int GetVoIPCfg(int* count, int* first);
  static void DeleteEvent(Q9R_EVENT* event);
  // Delivers queued events to handler, or to the hub's application
  // delivery when null.
  void FlushSaveEvents(ZEventDelivery handler);
  int QueuedEventCount() { return mEvents.Count(); }

  // Device-level event handlers.
  static Q9R_EVENT* EvtUnusedCommand(void* device, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtPutWord(void* device, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtPutChar(void* device, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtStatusEcho(void* device, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtInvalidCommand(void* device, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtBufferOverflow(void* device, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtProcOverload(void* device, unsigned char* message, Q9R_CMD_DEF* def);

  // ZBoardDevice / ZExchangeDevice.
  void* GetDeviceObject() override { return mBoardContext; }
  ZBridge* GetBridge() override { return mBridge; }
  int GetDescriptorHex(const char* key) override;
  int GetDescriptorInt(const char* key, int def) override;
  void* GetAccessMutex() override { return mAccessMutex; }
  int GetDeviceIndex() override { return mDeviceIndex; }
  std::string GetDataDirectory() override;
  void Warning(int interface, const char* text) override;
  int GetDeviceTypeCode() override { return mDeviceType; }
  bool IsOperating() override { return mOperating.load(); }
  int GetSignalingDspIndex() override { return mSignalingDsp; }
  int GetAudioDspIndex() override { return mAudioDsp; }
  int GetIntfStatusSize() override { return mIntfStatusSize; }
  uint8_t* GetIntfStatusBuffer() override { return mIntfStatus.get(); }
  // One byte of the interface status area, 0 outside it. The signalling
  // interface's exchange stores the area byte by byte (relaxed atomics)
  // while other threads read it.
  uint8_t GetIntfStatusByte(int index) {
    uint8_t* area = mIntfStatus.get();
    return area && index >= 0 && index < mIntfStatusSize ? __atomic_load_n(area + index, __ATOMIC_RELAXED) : 0;
  }
  void DeliverEvents() override;
  void SendRaw(int dsp, const uint8_t* data, int size) override;
  bool IsStopping() override;
  void MonitorCommand(const uint8_t* message) override;
  bool WantsR2Buffer() override;
  void R2Buffer(const uint8_t* buffer, int size) override;
  void CtBusStatus(uint8_t s0, uint8_t s1, uint8_t s2) override;

  const char* GetName() const { return mName; }
  int GetSubType() const { return mDeviceModel; }
  int GetBus() const { return mBus; }
  int GetSlot() const { return mSlot; }
  int GetIdLayout() const { return mIdLayout; }
  const uint8_t* GetIdImage() const { return mIdImage; }
  bool IsCtBusMember() const { return mCtBusMember; }
  int GetEnabledChannels() const { return mEnabledChannels; }
  int GetBaseChannelCount() const { return mBaseChannelCount; }
  bool IsVoIPCapable() const { return mVoIPCapable; }
  int GetVoIPChannelCount() const { return mVoIPChannelCount; }
  bool IsConfigSent() const { return mConfigSent.load(); }
  void SetConfigSent() { mConfigSent.store(true); }
  int GetDeviceType() const { return mDeviceType; }
  void SetCtBusMember(bool member) { mCtBusMember = member; }
  int GetChannelCount() const { return mChannelCount; }
  int GetIntfCount() const { return mIntfCount; }
  bool IsStarted() const { return mStarted.load(); }
  // Held by the event dispatcher while it walks this device's interfaces;
  // releasing the interfaces waits for it.
  std::mutex& DispatchMutex() { return mDispatchMutex; }
  bool IsUnavailable() const { return mUnavailable.load(); }
  // Set by the USB bridge while it resets or searches the board again.
  void SetUnavailable(bool unavailable) { mUnavailable.store(unavailable); }
  void SetOperating(bool operating) { mOperating.store(operating); }
  ZConfigReader* GetDescriptor() { return mDescriptor.get(); }
  ZHandlerSet* GetCmdHandlers() { return mCmdHandlers.get(); }
  ZHandlerSet* GetEvtHandlers() { return mEvtHandlers.get(); }

 protected:
  // Attaches the handler sets of the device type's tables.
  void SetDeviceType(int type);
  void SetInterfaces(ZBaseInterface** interfaces, int count);
  // FlushSaveEvents' loop: true when it left the queue empty, false when
  // delivery stopped (device not started, hub missing or stopping).
  bool DeliverQueued(ZEventDelivery handler);

  ZBaseInterface** mIntf;
  ZBridge* mBridge;
  char mName[kNameSize];
  ZList mEvents;
  std::atomic<bool> mDelivering{false};  // a thread is in DeliverQueued
  int mEchoConfig;
  bool mVoIPCapable;
  int mVoIPChannelCount;
  int mFirstVoIPChannel;
  int mDeviceType;
  int mDeviceModel;
  int mIdLayout;
  uint8_t* mIdImage;
  uint8_t* mIdImageCopy;
  uint8_t mDeviceIndex;
  int mBus, mSlot;
  std::atomic<bool> mStarted;
  std::mutex mDispatchMutex;
  bool mCtBusMember;
  std::atomic<bool> mUnavailable;
  bool mFirmwareRunning;
  void* mBoardContext;
  void* mAccessMutex;
  std::unique_ptr<Q9RConfigReader> mDescriptor;
  int mChannelCount;
  int mEnabledChannels;
  int mBaseChannelCount = 0;  // recorded when the device takes its bridge
  std::atomic<bool> mConfigSent{false};
  std::unique_ptr<uint8_t[]> mIntfStatus;
  int mIntfStatusSize;
  int mMaxIntfStatusSize = 0;
  bool mOwnsAccessMutex = false;  // created by InitializeObjects
  int mCommunicationType = 0;
  int mIntfCount;
  int mAudioDsp;
  int mSignalingDsp;
  std::atomic<bool> mOperating;
  std::unique_ptr<ZHandlerSet> mCmdHandlers;
  std::unique_ptr<ZHandlerSet> mEvtHandlers;
};

// One queued event.
struct ZQueuedEvent {
  int Object;
  Q9R_EVENT* Event;
};
