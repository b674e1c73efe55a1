/*
 * Turns application commands into device or channel handler calls, and firmware messages into
 * events that wait in a queue. Both directions look up a definition by code in the tables of the
 * device type, then call the handler, taken from this device's own set when there is one. A block
 * of messages passes through ProcessEvent twice, with channel seize results acted on in the first
 * pass and the rest in the second. PutEvent updates the call counters and queues an event;
 * FlushSaveEvents later delivers and frees it, but only while the device is started.
 */
#include "ZDevice.h"

#include <stdio.h>
#include <string.h>

#include "ZBaseException.h"
#include "ZChannel.h"
#include "ZException.h"
#include "ZH100.h"
#include "ZHostSystem.h"
#include "ZInterface.h"
#include "ZMonitor.h"

namespace {

const int kHardReset = 240;
const int kDisconnect = 5;
const int kEvConnect = 3, kEvDisconnect = 4, kEvCallFail = 6, kEvNoAnswer = 7;
const int kEvSeizeSuccess = 9, kEvSeizeFail = 10;
const int kEvCasLineChanged = 12, kEvCasMfcRecv = 13;
const int kEvLinkStatus = 52;

}  // namespace

ZDevice::ZDevice()
    : mIntf(nullptr),
      mBridge(nullptr),
      mName{0},
      mEchoConfig(zeccNotPresent),
      mVoIPCapable(false),
      mVoIPChannelCount(0),
      mFirstVoIPChannel(0),
      mDeviceType(0),
      mDeviceModel(0),
      mIdLayout(0),
      mIdImage(nullptr),
      mIdImageCopy(nullptr),
      mDeviceIndex(0),
      mBus(0),
      mSlot(0),
      mStarted(false),
      mCtBusMember(false),
      mUnavailable(false),
      mFirmwareRunning(true),
      mBoardContext(nullptr),
      mAccessMutex(nullptr),
      mDescriptor(new Q9RConfigReader()),
      mChannelCount(0),
      mEnabledChannels(0),
      mIntfStatusSize(0),
      mIntfCount(0),
      mAudioDsp(0),
      mSignalingDsp(0),
      mOperating(false) {
  mEvents.ActivateSection(true);
  mDescriptor->SetDevice(this);
}

ZDevice::~ZDevice() {
  mEvents.Lock();
  for (ZListNode* n = mEvents.Head(); n; n = n->Next) {
    ZQueuedEvent* q = static_cast<ZQueuedEvent*>(n->Data);
    DeleteEvent(q->Event);
    delete q;
  }
  mEvents.Clear();
  mEvents.Unlock();
  delete[] mIdImage;
  delete[] mIdImageCopy;
  if (mOwnsAccessMutex) ZHostSystem::DeleteLocalMutex(mAccessMutex);
}

// Builds fresh handler sets, so overrides held by the old ones are lost; call it before InitCmdDef
// and InitEvtDef. With no manager the sets are built over a null table.
void ZDevice::SetDeviceType(int type) {
  mDeviceType = type;
  ZProtocolDefsManager* m = ProtocolDefsManager;
  mCmdHandlers.reset(new ZHandlerSet(m ? m->GetTable(type, zctCommand) : nullptr));
  mEvtHandlers.reset(new ZHandlerSet(m ? m->GetTable(type, zctEvent) : nullptr));
}

void ZDevice::SetInterfaces(ZBaseInterface** interfaces, int count) {
  mIntf = interfaces;
  mIntfCount = count;
}


Q9R_CMD_DEF* ZDevice::InitCmdDef(int code, ZCmdHandler handler) {
  if (mCmdHandlers)
    mCmdHandlers->Set(code, handler ? reinterpret_cast<void*>(handler)
                                    : reinterpret_cast<void*>(&ZProtocolDefs::CmdNotAvailable));
  return GetCmdDef(code);
}

// A null handler is stored as it is, with no substitute as for commands; ProcessEvent steps over a
// message whose handler is null.
Q9R_CMD_DEF* ZDevice::InitEvtDef(int code, ZEvtHandler handler) {
  if (mEvtHandlers) mEvtHandlers->Set(code, reinterpret_cast<void*>(handler));
  return GetEvtDef(code);
}

std::string ZDevice::GetConfigFileName() {
  return ZHostSystem::SystemPath("/etc/tarvo/config/") + mName + ".zsw";
}

ZBaseInterface* ZDevice::GetIntf(int index) {
  return mIntf && index >= 0 && index < mIntfCount ? mIntf[index] : nullptr;
}




int ZDevice::GetChannelStatus(int channel, Q9R_CHANNEL_STATUS* status) {
  if (channel < 0 || channel >= mChannelCount || !status) return zsInvalidParams;
  ZChannel* c = GetChannel(channel);
  if (!c) return zsInvalidParams;
  c->GetStatus(status);
  return zsSuccess;
}

Q9R_CMD_DEF* ZDevice::GetEvtDef(int code) {
  ZProtocolDefsManager* m = ProtocolDefsManager;
  return m ? m->GetDef(mDeviceType, zctEvent, code) : nullptr;
}

Q9R_CMD_DEF* ZDevice::GetCmdDef(int code) {
  if (code < 0 || code > 255) return nullptr;
  ZProtocolDefsManager* m = ProtocolDefsManager;
  return m ? m->GetDef(mDeviceType, zctCommand, code) : nullptr;
}

// The queued block starts with its length: the bytes 10 20 30 become 03 10 20 30. A refusal by
// AddCommand gives the same code as a bad argument.
int ZDevice::SendRawCommand(unsigned char dsp, const void* data, unsigned char size) {
  ZBaseInterface* intf = GetIntf(dsp);
  if (!intf || !data || size == 0) return zsInvalidParams;
  uint8_t* message = new uint8_t[size + 1];
  message[0] = size;
  memcpy(message + 1, data, size);
  return intf->AddCommand(message) ? zsSuccess : zsInvalidParams;
}

// A size above 255 is dropped without a report, since the cast to one byte would turn 300 into 44
// and send a cut message.
void ZDevice::SendRaw(int dsp, const uint8_t* data, int size) {
  if (size > 0 && size <= 255) SendRawCommand(static_cast<unsigned char>(dsp), data, static_cast<unsigned char>(size));
}

int ZDevice::SendCommand(Q9R_COMMAND* command) {
  if (!command) return zsInvalidParams;
  if (command->Cmd == kHardReset || mUnavailable.load()) return zsFail;
  Q9R_CMD_DEF* def = GetCmdDef(command->Cmd);
  if (!def) return zsNotAvailable;
  // The device's own set wins over the shared table entry; def->Handler serves only while no set
  // exists.
  ZCmdHandler handler = reinterpret_cast<ZCmdHandler>(mCmdHandlers ? mCmdHandlers->Get(command->Cmd) : def->Handler);
  switch (def->Scope) {
    case zcdDevice:
      return handler ? handler(this, command, def) : zsFail;
    case zcdChannel: {
      if (command->Object < 0 || command->Object >= mChannelCount) return zsInvalidParams;
      ZChannel* channel = GetChannel(command->Object);
      if (!channel) return zsInvalidParams;
      if (channel->GetSignaling() == zsigInactive) {
        if (Monitor)
          Monitor->Warning(mDeviceIndex, def->DspIndex,
                           "Dev[%d]-Chan[%02d] Application sent command (0x%02X) in a disabled channel",
                           mDeviceIndex, command->Object, command->Cmd);
        return zsInvalidState;
      }
      if (!handler) return zsFail;
      // Tests the status before the handler runs, so a hang-up during call set-up is counted even
      // if the handler then fails.
      if (command->Cmd == kDisconnect &&
          (channel->GetCallStatus() == zcsIncoming || channel->GetCallStatus() == zcsOutgoing))
        channel->IncrementStat(5);
      return handler(channel, command, def);
    }
    default:
      return zsFail;
  }
}

bool ZDevice::PrepareEvent(int&, Q9R_EVENT*) { return true; }

// Counters are updated before the event is queued, because once the lock is released another
// thread may deliver and free it. An object outside the channel range, such as -1 for a device
// event, skips the counters but is still queued.
void ZDevice::PutEvent(int object, Q9R_EVENT* event) {
  if (!event) return;
  if (!PrepareEvent(object, event)) return;
  if (object >= 0 && object < mChannelCount) {
    if (ZChannel* c = GetChannel(object)) {
      switch (event->Code) {
        case kEvDisconnect:
          c->IncrementStat(4);
          break;
        case kEvNoAnswer:
          c->IncrementStat(7);
          break;
        case kEvConnect:
          if (c->GetCallStatus() == zcsOutgoing) c->IncrementStat(2);
          break;
        case kEvCallFail:
          if (c->GetCallStatus() == zcsOutgoing) c->IncrementStat(3);
          break;
        default:
          break;
      }
    }
  }
  ZQueuedEvent* q = new ZQueuedEvent{object, event};
  mEvents.Lock();
  mEvents.Add(q);
  mEvents.Unlock();
  if (ZBaseInterface* intf = GetIntf(0)) intf->PulseDispatchHandle();
}

// The result tells the caller how far to move on in the block. It is the full length even when the
// message is dropped for a bad channel or a missing handler, so the messages behind it are still
// read. Complaints are made in the dispatch pass only, so a block walked twice gives one warning.
int ZDevice::ProcessEvent(int dsp, uint8_t* message, int mode, int left) {
  Q9R_CMD_DEF* def = GetEvtDef(message[0]);
  if (!def || (def->Length == 0 && def->Scope == zcdDevice)) {
    if (mode != zdmFirstPass && Monitor) Monitor->Warning(mDeviceIndex, dsp, "Unknow event: %02X", message[0]);
    return 0;
  }
  const int length = static_cast<int>(def->Length);
  if (length == 0) return 0;  // variable length: the device kind reads it
  // With length 6 and only 4 bytes left, the handler is not called, since it could read past the
  // block, and the returned 6 takes the walk beyond the end.
  if (length > left) {
    if (mode != zdmFirstPass && Monitor)
      Monitor->Warning(mDeviceIndex, dsp, "Event %02X cut short by the end of its block", message[0]);
    return length;
  }
  if (def->Scope == zcdChannel && length < 2) return length;  // no channel byte
  if (def->Scope == zcdChannel && message[1] >= mChannelCount) {
    if (mode != zdmFirstPass && Monitor)
      Monitor->Warning("Reception of event %02X in an invalid channel %d. Dev=%d", message[0], message[1],
                       mDeviceIndex);
    return length;
  }
  ZEvtHandler handler = reinterpret_cast<ZEvtHandler>(mEvtHandlers ? mEvtHandlers->Get(message[0]) : def->Handler);
  const bool seizeResult = def->RefCode == kEvSeizeSuccess || def->RefCode == kEvSeizeFail;
  Q9R_EVENT* event = nullptr;
  int object = -1;
  // Channel seize results are handled in this branch and skipped in the other, so each is acted on
  // once although the block is walked twice.
  if (mode == zdmFirstPass) {
    if (!seizeResult || def->Scope != zcdChannel || !handler) return length;
    ZChannel* channel = GetChannel(message[1]);
    if (!channel) return length;
    event = handler(channel, message, def);
    if (event) event->ObjectKind = zeokChannel;
    object = message[1];
  } else {
    if (!handler) return length;
    if (def->Scope == zcdDevice) {
      // The table entry is shared, so the receiving DSP is written into a copy. The copy lives on
      // the stack, and a handler must not keep its address.
      Q9R_CMD_DEF local = *def;
      local.DspIndex = static_cast<uint32_t>(dsp);
      event = handler(this, message, &local);
      if (event) {
        event->ObjectKind = zeokDevice;
        object = event->Code == kEvLinkStatus ? message[1] : -1;
      }
    } else if (def->Scope == zcdChannel) {
      if (seizeResult) return length;
      ZChannel* channel = GetChannel(message[1]);
      if (!channel) return length;
      event = handler(channel, message, def);
      if (event && event->Code != kEvCasLineChanged && event->Code != kEvCasMfcRecv)
        event->ObjectKind = zeokChannel;
      object = message[1];
    } else {
      return length;
    }
  }
  if (event) {
    // With no hub, or one that is stopping, FlushSaveEvents would not deliver the event, so it is
    // freed here instead of queued.
    if (!Monitor || Monitor->IsStopping())
      DeleteEvent(event);
    else
      PutEvent(object, event);
  }
  return length;
}

// Event and parameters share one allocation, with Params pointing just behind the structure, or
// null when the size is 0 or less. For 8 parameter bytes the block is sizeof(Q9R_EVENT) + 8 long.
// Those bytes are not cleared, so the caller has to fill them.
Q9R_EVENT* ZDevice::MakeEvent(int code, int addInfo, int paramSize) {
  if (paramSize < 0) paramSize = 0;
  char* block = new char[sizeof(Q9R_EVENT) + paramSize];
  Q9R_EVENT* e = reinterpret_cast<Q9R_EVENT*>(block);
  e->Code = code;
  e->AddInfo = addInfo;
  e->DeviceId = mDeviceIndex;
  e->ObjectInfo = 0;
  e->Params = paramSize > 0 ? block + sizeof(Q9R_EVENT) : nullptr;
  e->ParamSize = paramSize;
  e->ObjectKind = zeokChannel;
  return e;
}

// Frees the whole char block from MakeEvent, so Params must not be freed on its own.
void ZDevice::DeleteEvent(Q9R_EVENT* event) { delete[] reinterpret_cast<char*>(event); }

// Takes over both images, which must be separate arrays from new[], as the next call or the
// destructor deletes them. The type is set again only when it differs or no sets exist, which
// keeps handlers already installed.
void ZDevice::AttachBoard(const ZBoardIdentity& id) {
  delete[] mIdImage;
  delete[] mIdImageCopy;
  mIdImage = id.Image;
  mIdImageCopy = id.ImageCopy;
  mIdLayout = id.Layout;
  mDeviceIndex = static_cast<uint8_t>(id.Index);
  mBoardContext = id.BoardObject;
  if (!mCmdHandlers || mDeviceType != id.Type) SetDeviceType(id.Type);
  mDeviceModel = id.SubType;
  mBus = id.Bus;
  mSlot = id.Slot;
}

bool ZDevice::GetLinkConfig(int, Q9R_LINK_CONFIG*) { return false; }
bool ZDevice::GetLinkStatus(int, Q9R_LINK_STATUS*) { return false; }
bool ZDevice::GetLinkErrorCounters(int, Q9R_LINK_ERROR_COUNTERS*) { return false; }
bool ZDevice::GetGsmChannelStatus(int, Q9R_GSM_CHANNEL_STATUS*) { return false; }

// The ZH100 members are static and shared by all devices, so the last caller becomes the master.
// GetH100 returns a void pointer, so an override must return one made from a ZH100 pointer for
// this cast to hold.
void ZDevice::BecomeCtBusMaster() {
  mCtBusMember = true;
  ZH100::E1CTbusActive = true;
  ZH100::MasterDevice = mDeviceIndex;
  if (ZH100* h = static_cast<ZH100*>(GetH100())) h->SetRole(1);
}

int ZDevice::GetVoIPCfg(int* count, int* first) {
  if (!mVoIPCapable) return 1;
  if (count) *count = mVoIPChannelCount;
  if (first) *first = mFirstVoIPChannel;
  return 0;
}

// Takes one event at a time and releases the lock before the handler runs, so the handler can
// queue further events. When the device is not started or the hub is stopping, the remaining
// events stay queued. The event is freed as soon as the handler returns, so the handler must copy
// what it wants to keep.
void ZDevice::FlushSaveEvents(ZEventDelivery handler) {
  for (;;) {
    mEvents.Lock();
    ZListNode* head = mEvents.Head();
    if (!head || !mStarted.load() || !Monitor || Monitor->IsStopping()) {
      mEvents.Unlock();
      return;
    }
    ZQueuedEvent* q = static_cast<ZQueuedEvent*>(head->Data);
    mEvents.Remove(head);
    mEvents.Unlock();
    if (handler)
      handler(q->Object, q->Event);
    else
      Monitor->ExternEventHandler(q->Object, q->Event);
    DeleteEvent(q->Event);
    delete q;
  }
}

void ZDevice::DeliverEvents() {
  if (Monitor && Monitor->GetEventCallback()) FlushSaveEvents(nullptr);
}

// The reader throws exceptions by pointer. The text is copied before the old exception is deleted,
// then thrown again as a ZException that carries the device index; whoever catches that one must
// delete it.
int ZDevice::GetDescriptorHex(const char* key) {
  try {
    return mDescriptor->GetHexadecimal(key);
  } catch (ZBaseException* e) {
    std::string text = e->GetMessage() ? e->GetMessage() : "";
    delete e;
    throw new ZException(mDeviceIndex, 6, text.c_str());
  }
}

int ZDevice::GetDescriptorInt(const char* key, int def) { return mDescriptor->GetIntDef(key, def); }

std::string ZDevice::GetDataDirectory() {
  if (Monitor) return Monitor->GetVersionedDirectory();
  char dir[255];
  snprintf(dir, sizeof dir, "%s/2.1.0/", ZHostSystem::GetWorkDirectory());
  return dir;
}

void ZDevice::Warning(int interface, const char* text) {
  if (Monitor) Monitor->Warning(mDeviceIndex, interface, "%s", text);
}

bool ZDevice::IsStopping() { return Monitor && Monitor->IsStopping(); }

void ZDevice::MonitorCommand(const uint8_t* message) {
  if (!Monitor) return;
  if (ZCommandMonitorCallback cb = Monitor->GetCommandMonitorCallback())
    cb(const_cast<uint8_t*>(message), mDeviceIndex);
}

bool ZDevice::WantsR2Buffer() {
  return Monitor && (Monitor->GetR2MonitorCallback() || Monitor->IsR2MonitorEnabled());
}

// The log and the callback are independent, and both get the buffer when both are in use. The
// callback receives no size.
void ZDevice::R2Buffer(const uint8_t* buffer, int size) {
  if (!Monitor) return;
  if (Monitor->IsR2MonitorEnabled()) Monitor->GetR2Monitor()->Log(mDeviceIndex, buffer, size);
  if (ZR2MonitorCallback cb = Monitor->GetR2MonitorCallback()) cb(const_cast<uint8_t*>(buffer), mDeviceIndex);
}

void ZDevice::CtBusStatus(uint8_t s0, uint8_t s1, uint8_t s2) {
  if (ZH100* h = static_cast<ZH100*>(GetH100())) h->SetH100Status(s0, s1, s2);
}

// ---------------------------------------------------------------- handlers

Q9R_EVENT* ZDevice::EvtUnusedCommand(void* device, unsigned char* message, Q9R_CMD_DEF* def) {
  ZDevice* d = static_cast<ZDevice*>(device);
  ZBaseInterface* intf = d->GetIntf(def ? static_cast<int>(def->DspIndex) : 0);
  if (intf) intf->ReportError(message[0], "Interface error: deprecated command received.");
  return nullptr;
}

Q9R_EVENT* ZDevice::EvtPutWord(void*, unsigned char*, Q9R_CMD_DEF*) { return nullptr; }
Q9R_EVENT* ZDevice::EvtPutChar(void*, unsigned char*, Q9R_CMD_DEF*) { return nullptr; }

// Reads bank and size from the top bits of two bytes. With message[1] = 0x40 and message[2] = 0x40
// on an ordinary type, bank is 0x40 >> 5 = 2 and size is 1, giving zeccOneDoubleBank. On
// zdtFXOVoIP the shift is 3, so 0x10 gives bank 2. A size other than 1 selects the Two variant,
// and once the state is zeccFail later messages change nothing.
Q9R_EVENT* ZDevice::EvtStatusEcho(void* device, unsigned char* message, Q9R_CMD_DEF*) {
  ZDevice* d = static_cast<ZDevice*>(device);
  if (d->mEchoConfig == zeccFail) return nullptr;
  const int bank = d->mDeviceType == zdtFXOVoIP ? message[1] >> 3 : message[1] >> 5;
  const int size = message[2] >> 6;
  if (bank == 1) {
    d->mEchoConfig = size == 1 ? zeccOneSingleBank : zeccTwoSingleBank;
  } else if (bank == 2) {
    d->mEchoConfig = size == 1 ? zeccOneDoubleBank : zeccTwoDoubleBank;
  } else {
    d->mEchoConfig = zeccNotPresent;
    if ((d->mVoIPCapable || d->mDeviceType == zdtFXOVoIP || d->mDeviceType == zdtE1Hvx ||
         d->mDeviceType == zdtFXSHvx) &&
        Monitor)
      Monitor->AddToEchoLog(d, "%s", "WARNING: echo canceller not present in a VoIP system");
  }
  // Must follow the update of mEchoConfig, as an override of HasEchoCanceller may depend on it.
  // The feature bit is only added, so a later report of no canceller does not remove it.
  if (d->HasEchoCanceller() && d->IsEchoInCtbus())
    for (int i = 0; i < d->mChannelCount; ++i)
      if (ZChannel* c = d->GetChannel(i)) c->AddEnabledFeatures(EchoCanceller);
  return nullptr;
}

// Byte 1 holds the code that the interface refused, since byte 0 is the code of this event.
Q9R_EVENT* ZDevice::EvtInvalidCommand(void* device, unsigned char* message, Q9R_CMD_DEF* def) {
  ZDevice* d = static_cast<ZDevice*>(device);
  if (Monitor)
    Monitor->Warning(d->mDeviceIndex, def ? static_cast<int>(def->DspIndex) : 0, "Invalid command in interface: %02X",
                     message[1]);
  return nullptr;
}

Q9R_EVENT* ZDevice::EvtBufferOverflow(void* device, unsigned char*, Q9R_CMD_DEF* def) {
  ZDevice* d = static_cast<ZDevice*>(device);
  if (Monitor)
    Monitor->Warning(d->mDeviceIndex, def ? static_cast<int>(def->DspIndex) : 0, "%s", "Interface buffer overflow");
  return nullptr;
}

Q9R_EVENT* ZDevice::EvtProcOverload(void* device, unsigned char*, Q9R_CMD_DEF* def) {
  ZDevice* d = static_cast<ZDevice*>(device);
  if (Monitor) Monitor->Warning(d->mDeviceIndex, def ? static_cast<int>(def->DspIndex) : 0, "%s", "DSP overload");
  return nullptr;
}
