/*
 * Keeps the table of gateway devices and their voice channels, and carries audio and events
 * between those channels, their calls and the host. Audio from the host goes from the manager to a
 * device and on to a channel, which passes it to its current call under the channel's mutex; audio
 * for the host leaves through a function looked up by name. Events go out through the registered
 * handler. The manager has to be initialised before a lookup succeeds, and release() invalidates
 * the channel pointers it gave out.
 */
#include <dlfcn.h>
#include <string.h>

#include "ZGw.h"
#include "zLog.h"

ZGwDeviceMgr* ZGwDeviceMgr::instance() {
  static ZGwDeviceMgr* mgr = new ZGwDeviceMgr();
  return mgr;
}

// Refuses a second set of devices until release() has run. Zero devices are allowed: one unused
// element is still allocated, so that a non-null myDevices marks the manager as initialised.
bool ZGwDeviceMgr::initialise(int deviceCount, const DeviceChannels* records, int totalChannels) {
  if (myDevices) {
    GWLOG_ERR("SipDeviceMgr already initialised");
    return false;
  }
  if (deviceCount < 0 || deviceCount > 32 || (deviceCount > 0 && !records)) {
    GWLOG_ERR("Invalid number of devices found when initialising DeviceMgr");
    return false;
  }
  myCount = deviceCount;
  myTotal = totalChannels;
  myDevices = new ZGwDevice[deviceCount > 0 ? deviceCount : 1];
  for (int i = 0; i < deviceCount; ++i)
    if (!myDevices[i].initialise(i, records[i])) {
      GWLOG_ERR("Error initialising SipDevice");
      // Frees the devices built so far and clears myDevices, so that a later initialise() can
      // start afresh.
      release();
      return false;
    }
  return true;
}

void ZGwDeviceMgr::release() {
  delete[] myDevices;
  myDevices = nullptr;
  myCount = 0;
  myTotal = 0;
}

ZGwChannel* ZGwDeviceMgr::getChannel(int device, int channel) {
  if (device < 0 || device >= myCount || !myDevices) {
    GWLOG_ERR("getChannel() failed, invalid devId=%d", device);
    return nullptr;
  }
  return myDevices[device].getChannel(channel);
}

void ZGwDeviceMgr::handleAudio(int device, int channel, const char* data, int length, int codec) {
  ZGwChannel* c = getChannel(device, channel);
  if (c) c->handleAudio(data, length, codec);
}

ZGwDevice::~ZGwDevice() { delete[] myChannels; }

bool ZGwDevice::initialise(int index, const DeviceChannels& record) {
  myIndex = index;
  myFirst = record.first;
  myCount = record.count;
  myVoIP = record.voip != 0;
  // A device without VoIP succeeds with no channels, before its count is checked; getChannel()
  // then refuses it.
  if (!myVoIP) return true;
  if (myCount < 0 || myCount > 1024) {
    GWLOG_ERR("Invalid params found when initialising SipDevice");
    return false;
  }
  myChannels = new ZGwChannel[myCount > 0 ? myCount : 1];
  for (int i = 0; i < myCount; ++i)
    if (!myChannels[i].initialise(index, myFirst + i)) {
      GWLOG_ERR("Error initialising SipChannel");
      return false;
    }
  return true;
}

// Channel numbers start at the device's first one: with myFirst 10 and myCount 4, channel 12 is
// element 2, and 9 and 14 are refused.
ZGwChannel* ZGwDevice::getChannel(int channel) {
  if (!myChannels || channel < myFirst || channel >= myFirst + myCount) {
    GWLOG_ERR("getChannel() failed, invalid channelId=%d", channel);
    return nullptr;
  }
  return &myChannels[channel - myFirst];
}

ZGwChannel::~ZGwChannel() {}

bool ZGwChannel::initialise(int device, int channel) {
  myDeviceIdx = device;
  myChannelNum = channel;
  // A channel object can be initialised once; new numbers need a new object.
  if (myMutexMade) {
    GWLOG_ERR("Channel mutex already created");
    return false;
  }
  myMutexMade = true;
  return true;
}

ZGwCall* ZGwChannel::setCallId(int callId) {
  // The call manager's mutex first, never inside the channel's.
  ZGwCall* call = ZGwCallMgr::instance()->findCall(callId);
  std::lock_guard<std::recursive_mutex> hold(myMutex);
  // The id is stored even when no call was found, which is why sendFreeEvent() tests both the call
  // and the id.
  myCallIdValue = callId;
  myCall = call;
  return call;
}

// Takes no lock itself; sendFreeEvent() calls it with myMutex held. A call being transferred keeps
// its device and channel numbers, and just the channel's link to it is cut.
void ZGwChannel::resetMediaSession() {
  if (myCall && !myCall->myTransferring) {
    myCall->myDevice = -1;
    myCall->myChannel = -1;
  }
  myCall = nullptr;
  myCallIdValue = -1;
}

Data ZGwChannel::getName() const {
  std::lock_guard<std::recursive_mutex> hold(const_cast<std::recursive_mutex&>(myMutex));
  return myName;
}

void ZGwChannel::setName(const Data& name) {
  std::lock_guard<std::recursive_mutex> hold(myMutex);
  myName = name;
}

bool ZGwChannel::sendDTMF(int digit) {
  std::lock_guard<std::recursive_mutex> hold(myMutex);
  return myCall ? myCall->sendDTMF(digit) : false;
}

void ZGwChannel::handleAudio(const char* data, int length, int codec) {
  std::lock_guard<std::recursive_mutex> hold(myMutex);
  if (myCall) myCall->handleAudio(data, length, codec, this);
}

typedef int (*HostSendCommand)(int device, Q9R_COMMAND* cmd);

// Accepts 1 to 400 bytes: 160 passes, 0 and 401 are refused.
bool gwFrameValid(const char* data, int length, const char* nullText) {
  if (!data) {
    GWLOG_ERR("%s", nullText);
    return false;
  }
  if (length < 1 || length > 400) {
    GWLOG_ERR("invalid buffelen %i", length);
    return false;
  }
  return true;
}

void ZGwChannel::sendAudioToTdm(const char* data, int length) {
  if (!gwFrameValid(data, length, "invalid ipaudiobuffer")) return;
  // The host's entry, found by name in the process.
  static const HostSendCommand send = (HostSendCommand)dlsym(RTLD_DEFAULT, "q9rSendCommand");
  if (!send) {
    GWLOG_ERR("q9rSendCommand not found in the host");
    return;
  }
  struct {
    const char* Data;
    int32_t Length;
  } block = {data, length};
  // The command points to block on this stack, so it is valid only until send returns.
  Q9R_COMMAND cmd = {myChannelNum, 121, &block};
  send(myDeviceIdx, &cmd);
}

void ZGwChannel::sendFreeEvent() {
  {
    // The lock ends with this scope, so the host's handler runs without the channel's mutex held.
    std::lock_guard<std::recursive_mutex> hold(myMutex);
    if (myCall || myCallIdValue >= 0) resetMediaSession();
  }
  GWLOG_INFO("TX TO Q9R: [%s, %d, %d] - AddInfo: %d", "EV_GW_CHANNEL_FREE", myDeviceIdx, myChannelNum, 0);
  Q9R_EVENT ev;
  memset(&ev, 0, sizeof ev);
  ev.Code = EV_GW_CHANNEL_FREE;
  ev.DeviceId = myDeviceIdx;
  const int r = q9rEventHandler.load()(myChannelNum, &ev);
  if (r != 0) GWLOG_WARN("EV_GW_CHANNEL_FREE failed %d", r);
}

int ZGwChannel::sendEvent(int code, int addInfo, char* params) {
  GWLOG_INFO("TX TO Q9R: [%s, %d, %d] - AddInfo: %d", getQ9rEventName(code), myDeviceIdx, myChannelNum, addInfo);
  Q9R_EVENT ev;
  memset(&ev, 0, sizeof ev);
  ev.Code = code;
  ev.AddInfo = addInfo;
  ev.DeviceId = myDeviceIdx;
  ev.Params = params;
  return q9rEventHandler.load()(myChannelNum, &ev);
}

static void CopyText(char* out, const Data& text) {
  memset(out, 0, kGwText);
  text.getData(out, kGwText);
}

int ZGwChannel::sendSeizureEvent(int callId, const Data& to, const Data& from, const Data& fromHost) {
  struct {
    Q9R_EVENT Header;
    ZVoIPSeizure Body;
  } block;
  memset(&block, 0, sizeof block);
  block.Header.Code = EV_GW_SEIZURE;
  block.Header.AddInfo = callId;
  // No channel is chosen yet, so device and channel are both -1. The body follows the header in
  // one block, and the handler reaches it from the header's address.
  block.Header.DeviceId = -1;
  CopyText(block.Body.dest_addr, to);
  CopyText(block.Body.orig_addr, from);
  CopyText(block.Body.network_orig_addr, fromHost);
  GWLOG_INFO("TX TO Q9R: [%s] - From: %s, To: %s, FromIP: %s", "EV_GW_SEIZURE", from.c_str(), to.c_str(),
             fromHost.c_str());
  return q9rEventHandler.load()(-1, &block.Header);
}
