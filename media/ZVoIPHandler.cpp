/*
 * Connects the device core to the gateway plug-in through function pointers held in ZGWLib. Start
 * configures and starts the gateway, then registers VoIPEventHandler, through which events arrive
 * on the gateway's threads. OnEvent counts each event while Handle passes it to a channel, to
 * OnIncomingCall or to OnRegisterInfo, and SetStopping waits on that count. The handler's lock
 * covers the choice and claim of a channel, here and in ZVoIPChannel::VoIPSeize. Commands and
 * audio go the other way, and are forwarded only while the gateway is started.
 */
#include "ZVoIPHandler.h"

#include <string.h>

#include <string>

#include "Q9RGlobals.h"
#include "ZAudioManager.h"
#include "ZBaseException.h"
#include "ZChannel.h"
#include "ZDevice.h"
#include "ZDeviceList.h"
#include "ZDynamicLibrary.h"
#include "ZHostSystem.h"
#include "ZMonitor.h"
#include "ZParams.h"

ZVoIPHandler* VoIPHandler = nullptr;
// Where GetNextFree resumes: the device that took the last incoming call and the channel after the
// one it used.
int ZVoIPHandler::mLastDev = 0;
int ZVoIPHandler::mNextChannel = 0;

namespace {

// The library's pointers are cast to these types at each call, so the compiler cannot notice a
// signature that differs from the plug-in's.
typedef int (*GwConfigure)(const char*, const char*, DeviceChannels*, int, int, int, int, int, int, int*, int);
typedef const char* (*GwStart)();
typedef void (*GwStop)();
typedef int (*GwSendCommand)(int, Q9R_COMMAND*);
typedef intptr_t (*GwRegisterEventHandler)(int (*)(int, Q9R_EVENT*));
typedef void (*GwListener)(int, int, char*, int);

// Four bytes of flag, three fields of 61 and one spare byte make 188, a multiple of four, so the
// compiler adds no padding of its own.
struct ZVoIPRegisterRecord {
  int32_t unregister;
  char user[61];
  char password[61];
  char proxy[61];
  char spare;
};
static_assert(sizeof(ZVoIPRegisterRecord) == 188, "register record is 188 bytes");

ZDeviceList* Devices() { return Q9R::DeviceList.load(); }

// A null text leaves the field as it was, which is empty in a record cleared beforehand.
void Copy60(char* out, const char* text) {
  if (text) snprintf(out, 61, "%.60s", text);
}

}  // namespace

namespace {

// Listened blocks of VoIP streams, from the audio manager to the gateway.
void ToGateway(int device, int channel, const char* data, int size) {
  if (ZVoIPHandler* h = VoIPHandler) h->AudioHandler(device, channel, const_cast<char*>(data), size);
}

}  // namespace

ZVoIPHandler::ZVoIPHandler(ZGWLib* lib)
    : mLib(lib), mStarted(false), mStopping(false), mTdmPacketSize(0), mMutex(ZHostSystem::CreateLocalMutex()) {
  // The incoming calls' search starts over with each start.
  mLastDev = 0;
  mNextChannel = 0;
  ZAudioManager::SetVoIPAudioHandler(ToGateway);
}

ZVoIPHandler::~ZVoIPHandler() {
  // The audio path is unhooked and mStarted cleared before the gateway stops, so that later blocks
  // and commands are turned away rather than sent into a stopped library.
  ZAudioManager::SetVoIPAudioHandler(nullptr);
  if (mStarted && mLib) {
    mStarted = false;
    ((GwStop)mLib->gwStop)();
  }
  ZHostSystem::DeleteLocalMutex(mMutex);
}

void ZVoIPHandler::Lock() { ZHostSystem::EnterLocalMutex(mMutex); }
void ZVoIPHandler::Unlock() { ZHostSystem::LeaveLocalMutex(mMutex); }

const char* ZVoIPHandler::Start(const char* localIp, const char* proxy, DeviceChannels* devices, int deviceCount,
                                int sipPort, int rtpMin, int rtpMax, int ipPacket, int tdmPacket, int* payloadTypes,
                                int payloadCount) {
  if (!mLib) return nullptr;
  if (((GwConfigure)mLib->gwConfigure)(localIp, proxy, devices, deviceCount, sipPort, rtpMin, rtpMax, ipPacket,
                                        tdmPacket, payloadTypes, payloadCount) != 0)
    return nullptr;
  mTdmPacketSize = tdmPacket;
  const char* error = ((GwStart)mLib->gwStart)();
  if (error) return error;
  // Set before the event handler is registered, because Handle refuses events while it is false
  // and the first may arrive at once.
  mStarted = true;
  ((GwRegisterEventHandler)mLib->gwRegisterEventHandler)(VoIPEventHandler);
  return nullptr;
}

int ZVoIPHandler::SendCommand(int device, Q9R_COMMAND* command) {
  // Only mStarted counts here: SetStopping shuts out events, while commands still pass.
  if (!mStarted || !mLib) return zsFail;
  return ((GwSendCommand)mLib->gwSendCommand)(device, command);
}

void ZVoIPHandler::AudioHandler(int device, int channel, char* data, int length) {
  if (mStarted && mLib) ((GwListener)mLib->gwListener)(device, channel, data, length);
}

bool ZVoIPHandler::Qualifies(int device, int channel) {
  ZDevice* d = Devices() ? Devices()->Get(device) : nullptr;
  Q9R_CHANNEL_STATUS status;
  if (!d || d->GetChannelStatus(channel, &status) != zsSuccess) return false;
  return status.CallStatus == 0 && !(status.AddInfo & 0x40);
}

// Searches round robin, and the caller must hold the lock until the channel is marked as taken,
// since nothing is claimed here. With two devices of four channels each from 0, and channel 1 of
// device 0 used last, it tries device 0 from channel 2, device 1 from 0, then device 0 again from
// 0. That return is why the loop makes count + 1 visits.
int ZVoIPHandler::GetNextFree(int* device, int* channel) {
  ZDeviceList* list = Devices();
  if (!mStarted || !list || list->Count() == 0) return 1;
  const int count = list->Count();
  int dev = mLastDev < count ? mLastDev : 0;
  for (int visit = 0; visit <= count; ++visit, dev = (dev + 1) % count) {
    ZDevice* d = list->Get(dev);
    int voipCount = 0, first = 0;
    if (!d || d->GetVoIPCfg(&voipCount, &first) != 0 || voipCount <= 0) continue;
    int start = first;
    // The resume point holds only for the device it was saved for; on the last visit the search
    // starts at the first channel to cover those skipped here.
    if (visit == 0 && dev == mLastDev && mNextChannel > first) start = mNextChannel;
    for (int c = start; c < first + voipCount; ++c)
      if (Qualifies(dev, c)) {
        *device = dev;
        *channel = c;
        mLastDev = dev;
        mNextChannel = c + 1;
        return 0;
      }
  }
  return 1;
}

int ZVoIPHandler::VoIPEventHandler(int object, Q9R_EVENT* event) {
  ZVoIPHandler* h = VoIPHandler;
  return h && event ? h->OnEvent(object, event) : 1;
}

namespace {
// Gateway events this thread is handling (an application may stop the API
// from its callback inside one).
thread_local int tHandling = 0;
}  // namespace

// Waits until the only events left are those this thread is itself inside. Called from an
// application callback within one event, tHandling is 1 and the wait ends at 1; waiting for 0
// would never finish.
void ZVoIPHandler::SetStopping() {
  mStopping.store(true);
  while (mHandling.load() > tHandling) ZHostSystem::Delay(1);
}

int ZVoIPHandler::OnEvent(int object, Q9R_EVENT* event) {
  // Counted before the stopping flag is read: a stop either sees this
  // event or this event sees the stop.
  mHandling.fetch_add(1);
  ++tHandling;
  const int result = Handle(object, event);
  --tHandling;
  mHandling.fetch_sub(1);
  return result;
}

int ZVoIPHandler::Handle(int object, Q9R_EVENT* event) {
  if (!mStarted || !mLib || mStopping.load()) return 1;
  // Seizures and registrations are handled before the device and channel checks because they
  // belong to no channel yet.
  if (event->Code == kEvSeizure) {
    OnIncomingCall(event);
    return 0;
  }
  if (event->Code == kEvSipRegisterInfo) {
    OnRegisterInfo(event);
    return 0;
  }
  ZDeviceList* list = Devices();
  if (!list || event->DeviceId < 0 || event->DeviceId >= list->Count()) return 5;
  ZDevice* d = list->Get(event->DeviceId);
  // The devices throw for a channel out of range.
  ZChannel* c = d && object >= 0 && object < d->GetChannelCount() ? d->GetChannel(object) : nullptr;
  if (!c || c->GetSignaling() != zsigSIP) return 1;
  ZVoIPChannelEvents* v = dynamic_cast<ZVoIPChannelEvents*>(c);
  if (!v) return 0;  // a position without its VoIP channel: nothing to do
  switch (event->Code) {
    case kEvChannelFree: v->OnRelease(); break;
    case kEvConnect: c->ThrowEvConnect(); break;
    case kEvDisconnect: v->OnDisconnect(); break;
    case kEvCallSuccess: v->OnCallSuccess(); break;
    case kEvCallFail: v->OnCallFail(event->AddInfo); break;
    case kEvCallHeld: v->OnHold(event->AddInfo); break;
    case kEvInfoData: v->OnVoIPInfoData(event->Params); break;
    case kEvDtmfDetected: v->OnVoIPDtmfDetected((char)(event->AddInfo & 0xFF)); break;
    default: break;
  }
  return 0;
}

void ZVoIPHandler::OnIncomingCall(Q9R_EVENT* event) {
  const int callId = event->AddInfo;
  // The record lies in memory directly behind the event header.
  const ZVoIPSeizureRecord* record = (const ZVoIPSeizureRecord*)((char*)event + sizeof(Q9R_EVENT));
  // Held until OnSeizure has set zcsIncoming, so VoIPSeize cannot take the chosen channel in
  // between.
  Lock();
  int device = -1, channel = -1;
  bool bound = false;
  if (GetNextFree(&device, &channel) == 0) {
    // Ties the gateway's call id to the chosen channel before the application hears of the call,
    // so its answer reaches the right one. The id itself travels in the pointer field.
    Q9R_COMMAND peer = {channel, kCmSetSignalingPeer, (void*)(intptr_t)callId};
    bound = SendCommand(device, &peer) == zsSuccess;
  }
  if (!bound) {
    // Refused as busy: the gateway answers 503.
    int32_t refuse[2] = {callId, 4};
    Q9R_COMMAND disconnect = {-1, kCmDisconnect, refuse};
    SendCommand(-1, &disconnect);
  } else {
    ZDevice* d = Devices()->Get(device);
    ZVoIPChannelEvents* v = d ? dynamic_cast<ZVoIPChannelEvents*>(d->GetChannel(channel)) : nullptr;
    if (v) v->OnSeizure(record);
  }
  Unlock();
}

void ZVoIPHandler::OnRegisterInfo(Q9R_EVENT* event) {
  ZDeviceList* list = Devices();
  ZDevice* d = nullptr;
  // A registration belongs to no board, so its event goes out through the first device that has
  // VoIP channels, and is dropped if there is none.
  for (int i = 0; list && i < list->Count() && !d; ++i) {
    int count = 0;
    ZDevice* candidate = list->Get(i);
    if (candidate && candidate->GetVoIPCfg(&count, nullptr) == 0 && count > 0) d = candidate;
  }
  if (!d) return;
  const char* body = (const char*)event + sizeof(Q9R_EVENT);
  int32_t unregister;
  // The body is a four-byte flag, the user at 4 and the proxy at 4 + 61 = 65.
  memcpy(&unregister, body, 4);
  char user[61], proxy[61];
  snprintf(user, sizeof user, "%.60s", body + 4);
  snprintf(proxy, sizeof proxy, "%.60s", body + 65);
  // Sized to the text (up to 148 bytes with the longest user and proxy).
  char text[160];
  const int n = snprintf(text, sizeof text, unregister ? "user=\"%s\" proxy=\"%s\" unregister" : "user=\"%s\" proxy=\"%s\"",
                         user, proxy);
  Q9R_EVENT* e = d->MakeEvent(kEvSipRegisterInfoApi, event->AddInfo, n + 1);
  memcpy(e->Params, text, n + 1);
  e->ObjectKind = zeokApi;
  d->PutEvent(d->GetDeviceIndex(), e);
}

// Works on the text alone, without parsing it: user="a" password="x y" proxy="h" becomes user="a"
// password=*** proxy="h". A quoted value is replaced with its quotes, and one whose closing quote
// is missing is masked to the end of the text.
std::string ZVoIPHandler::MaskPassword(const char* text) {
  std::string s = text ? text : "";
  size_t at = 0;
  while ((at = s.find("password", at)) != std::string::npos) {
    size_t v = at + 8;
    while (v < s.size() && s[v] == ' ') ++v;
    // The word without an equals sign after it is not a key, so the search goes on behind it.
    if (v >= s.size() || s[v] != '=') {
      at = v;
      continue;
    }
    ++v;
    while (v < s.size() && s[v] == ' ') ++v;
    size_t end = v;
    if (end < s.size() && s[end] == '"') {
      end = s.find('"', end + 1);
      end = end == std::string::npos ? s.size() : end + 1;
    } else {
      while (end < s.size() && s[end] != ' ') ++end;
    }
    s.replace(v, end - v, "***");
    // Continues after the three asterisks, so each value is replaced once and the loop ends.
    at = v + 3;
  }
  return s;
}

int ZVoIPHandler::CmdSipRegister(Q9R_COMMAND* command) {
  if (!mStarted || !mLib) return zsNotAvailable;
  ZVoIPRegisterRecord record;
  memset(&record, 0, sizeof record);
  try {
    ZRegisterParams params(command ? (const char*)command->Params : nullptr);
    const char* user = params.GetValue(0);
    if (!user || !*user) return zsInvalidParams;
    Copy60(record.user, user);
    Copy60(record.password, params.GetValue(1));
    Copy60(record.proxy, params.GetValue(2));
    const char* unregister = params.GetValue(3);
    // Any non-empty value other than "false" asks to unregister; an absent or empty one registers.
    record.unregister = unregister && *unregister && ZHostSystem::StriCmp(unregister, "false") != 0 ? 1 : 0;
  } catch (ZBaseException* e) {
    // The exception text is masked before it is logged because it may repeat the parameters,
    // password included.
    Monitor->Warning("Erro CM_SIP_REGISTER %s", MaskPassword(e->GetMessage()).c_str());
    // The exception is thrown as a pointer, so the one who catches it frees it.
    delete e;
    return zsInvalidParams;
  }
  Q9R_COMMAND reg = {-1, kCmSipRegister, &record};
  return SendCommand(-1, &reg);
}
