// The bridge between the device core and the SIP gateway plug-in: starts
// the gateway with the VoIP settings and the boards' VoIP channel layout,
// forwards commands and listened audio to it, turns its events into
// channel actions and API events, chooses the channel of an incoming call,
// and runs CM_SIP_REGISTER.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

#include "q9r.h"

class ZChannel;
class ZGWLib;

// One record per device, in device-list order (the gateway's layout).
struct DeviceChannels {
  int32_t voip;
  int32_t count;
  int32_t first;
};
static_assert(sizeof(DeviceChannels) == 12, "DeviceChannels is 12 bytes");

// The seizure record of EV_GW_SEIZURE.
struct ZVoIPSeizureRecord {
  char dest_addr[61];
  char orig_addr[61];
  char network_orig_addr[61];
};
static_assert(sizeof(ZVoIPSeizureRecord) == 183, "seizure record is 183 bytes");

// What a VoIP channel does on the gateway's events; the handler reaches it
// on channels that implement it (the VoIP channel), others ignore them.
// EV_GW_CONNECT runs the channel's own OnConnect through ThrowEvConnect.
class ZVoIPChannelEvents {
 public:
  virtual ~ZVoIPChannelEvents() {}
  virtual void OnRelease() = 0;
  virtual void OnDisconnect() = 0;
  virtual void OnCallSuccess() = 0;
  virtual void OnCallFail(int cause) = 0;
  virtual void OnHold(int held) = 0;
  virtual void OnVoIPInfoData(const char* text) = 0;
  virtual void OnVoIPDtmfDetected(char digit) = 0;
  virtual void OnSeizure(const ZVoIPSeizureRecord* record) = 0;
};

class ZVoIPHandler {
 public:
  explicit ZVoIPHandler(ZGWLib* lib);
  ~ZVoIPHandler();
  ZVoIPHandler(const ZVoIPHandler&) = delete;
  ZVoIPHandler& operator=(const ZVoIPHandler&) = delete;

  // The gateway's command and event codes (and the API event it raises).
  enum {
    kCmSeize = 1,
    kCmSipRegister = 3,
    kCmDisconnect = 5,
    kCmSetSignalingPeer = 8,
    kEvChannelFree = 1,
    kEvSeizure = 2,
    kEvConnect = 3,
    kEvDisconnect = 4,
    kEvCallSuccess = 5,
    kEvCallFail = 6,
    kEvCallHeld = 12,
    kEvSipRegisterInfo = 13,
    kEvInfoData = 14,
    kEvDtmfDetected = 32,
    kEvSipRegisterInfoApi = 17,  // EV_SIP_REGISTER_INFO
  };

  // NULL when started or when the gateway is missing or not configured (the
  // started flag tells); gwStart's text when it failed.
  const char* Start(const char* localIp, const char* proxy, DeviceChannels* devices, int deviceCount, int sipPort,
                    int rtpMin, int rtpMax, int ipPacket, int tdmPacket, int* payloadTypes, int payloadCount);
  int SendCommand(int device, Q9R_COMMAND* command);
  void AudioHandler(int device, int channel, char* data, int length);
  int GetNextFree(int* device, int* channel);
  static int VoIPEventHandler(int object, Q9R_EVENT* event);
  int CmdSipRegister(Q9R_COMMAND* command);

  bool IsStarted() const { return mStarted; }
  // Once it returns no gateway event is being handled (but the caller's
  // own) and none will be: the devices may go.
  void SetStopping();
  int GetTdmPacketSize() const { return mTdmPacketSize; }
  void Lock();
  void Unlock();

  static int mLastDev;
  static int mNextChannel;

  // The password value of a key=value text as "***".
  static std::string MaskPassword(const char* text);

 private:
  int OnEvent(int object, Q9R_EVENT* event);
  int Handle(int object, Q9R_EVENT* event);
  void OnIncomingCall(Q9R_EVENT* event);
  void OnRegisterInfo(Q9R_EVENT* event);
  // Free and not locked for incoming calls.
  bool Qualifies(int device, int channel);

  ZGWLib* mLib;
  bool mStarted;
  std::atomic<bool> mStopping;
  std::atomic<int> mHandling{0};  // gateway events being handled
  int mTdmPacketSize;
  void* mMutex;
};

// The library's one handler; null without the gateway plug-in.
extern ZVoIPHandler* VoIPHandler;
