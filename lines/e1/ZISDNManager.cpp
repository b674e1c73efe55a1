/*
 * Links the E1 channels to an ISDN stack that is loaded at run time. Channel calls become request
 * objects, which a queue carries to a single message thread that hands them to the stack. In the
 * other direction, the stack's callbacks are checked, matched to a channel by call id and passed
 * to its Ev handlers. Per link, mCalls ties call ids to channels and mTimeslots ties B channels to
 * call ids, both worked on under the recursive mMutex. D-channel frames bypass the queue and pass
 * directly between the stack and ZHDLCManager. Shut-down sets IsTerminated, which the callbacks
 * and the thread test before doing work.
 */
#include "ZISDNManager.h"

#include <stdio.h>
#include <string.h>

#include "Q9RConfigReader.h"
#include "Q9RGlobals.h"
#include "ZDevice.h"
#include "ZDeviceList.h"
#include "ZDynamicLibrary.h"
#include "ZE1Device.h"
#include "ZHDLCManager.h"
#include "ZHostSystem.h"
#include "ZISDNChannel.h"
#include "ZList.h"
#include "ZLogger.h"
#include "ZMonitor.h"
#include "q9rcodes.h"

// A bound function of the stack by the type of its declaration.
#define ISDN(fn) ISDN_OF(this, fn)
// The library's entry is cast to the type of the global declaration with the same name, so the
// member of ZISDNLib and the declared function must share one spelling. The cast hides any
// mismatch between that declaration and the loaded library from the compiler.
#define ISDN_OF(m, fn) reinterpret_cast<decltype(&::fn)>((m)->IsdnApi->fn)

namespace {

// This value and the next lie above 127, the top of Q.850's seven-bit cause range. They are handed
// to a channel's OnRelease and OnFail here and are not put into a request to the stack.
const uint8_t kCauseNetworkRestart = 133;
const uint8_t kCauseNetworkFailure = 132;
const int kMaxDigits = 21;
// Longest sleep of the message thread on an empty queue, and so also the longest time it takes to
// notice IsTerminated or a new request when a pulse finds it not waiting.
const int kMessageWaitMs = 1000;

ZLogger* Logger() { return ZISDNChannel::Logger(); }

// Digits cut to 21, NUL-terminated, into a 22-byte record field.
void CopyDigits(char* out, const char* digits) {
  // strncpy writes no terminator when the source has 21 characters or more, so the whole field is
  // cleared first and byte 22 stays zero. A number of 25 digits keeps its first 21; a null pointer
  // gives an empty number.
  memset(out, 0, kMaxDigits + 1);
  if (digits) strncpy(out, digits, kMaxDigits);
}

const char* TrueFalse(bool v) { return v ? "true" : "false"; }

// Looks at the head of the cause chain alone; a message without a cause is logged as 0.
int FirstCause(const Q931Cause* c) { return c ? c->cause : 0; }

}  // namespace

// Null before GetInstance has built the manager and again from the moment DeleteInstance takes it
// out; static entry points test it before they use it.
std::atomic<ZISDNManager*> ZISDNManager::Instance{nullptr};
std::atomic<bool> ZISDNManager::IsTerminated{false};
// Starts out true because no thread exists yet, so a destructor that runs without one does not
// wait.
std::atomic<bool> ZISDNManager::MessageThreadTerminated{true};
const char* ZISDNManager::LibraryName = "libzisdn.so";

// ---------------------------------------------------------------- lifetime

ZISDNManager* ZISDNManager::Existing() { return Instance.load(); }

// Creates the manager on first use. The first test avoids the lock once the instance exists; the
// second, under the lock, stops two threads that both saw null from building two. When the
// constructor throws, Instance stays null, the exception reaches the caller and a later call tries
// again.
ZISDNManager* ZISDNManager::GetInstance() {
  if (ZISDNManager* m = Instance.load()) return m;
  static std::mutex creation;
  std::lock_guard<std::mutex> g(creation);
  if (ZISDNManager* m = Instance.load()) return m;
  ZISDNManager* m = new ZISDNManager();
  IsTerminated.store(false);
  Instance.store(m);
  // The callbacks look for the instance: registered once it is there.
  static Q9RInterface table = {ClientEntry, ManagementEntry, GetFreeChannel, GetTimeSlot,
                               GetCallId,   SetCallId,       LinkActivateRequestEntry, PhyDataReq};
  // The table is static because the stack is given its address, which has to stay valid after this
  // function returns.
  ISDN_OF(m, zIsdnRegisterInterfaceCallbacks)(&table);
  m->mLinkCount.store(0);
  ISDN_OF(m, zIsdnInit)();
  // The queue, the event and the false in MessageThreadTerminated all have to be in place before
  // the thread starts: RunMessages uses the first two at once, and a later store of false could
  // overwrite the true it writes on ending.
  m->mQueue->ActivateSection(true);
  m->mMessageEvent = ZHostSystem::CreateSystemEvent("ZISDNManager::MessageEvent");
  MessageThreadTerminated.store(false);
  m->mThread = ZHostSystem::StartThread(MessageThread, m);
  m->SetDefaultMonitoringFlags();
  return m;
}

ZISDNManager::ZISDNManager() {
  mQueue = new ZList();
  try {
    IsdnApi = new ZISDNLib(LibraryName);
  } catch (ZBaseException* e) {
    // The destructor does not run for an object whose constructor throws, so the queue is deleted
    // here. The exception pointer is passed on undeleted and belongs to whoever catches it.
    if (Monitor) Monitor->Warning("Unable to load ISDN library: %s", e->GetMessage() ? e->GetMessage() : "");
    delete mQueue;
    throw;
  }
  for (int n = 0; n < kMaxNai; ++n)
    for (int i = 0; i < kLinkChannels; ++i) {
      // Both tables start empty: kNoCall with a null channel marks a channel position without a
      // call, and -1 marks a free B channel.
      mCalls[n][i] = {kNoCall, nullptr};
      mTimeslots[n][i] = -1;
    }
  memset(mNais, 0, sizeof mNais);
  memset(&mFlags, 0, sizeof mFlags);
  mFlags.mLogLevel = 1;
}

ZISDNManager::~ZISDNManager() {
  // The flag ends the loop in RunMessages and the pulse cuts short a wait on the empty queue. The
  // loop below then gives the thread up to 5000 delays of 1 ms, about five seconds, before the
  // stack is shut down regardless.
  IsTerminated.store(true);
  if (mMessageEvent) ZHostSystem::PulseSystemEvent(mMessageEvent);
  // The thread hands requests to the stack: it ends before the stack does.
  for (int i = 0; i < 5000 && !MessageThreadTerminated.load(); ++i) ZHostSystem::Delay(1);
  ISDN(zIsdnShutDown)();
  if (!MessageThreadTerminated.load() && mThread) ZHostSystem::TerminateThread(mThread);
  if (mThread) ZHostSystem::DestroyThread(mThread);
  if (mMessageEvent) ZHostSystem::CloseSystemEvent(mMessageEvent);
  // The ISDN macro calls through this object, so it can go only after zIsdnShutDown has been
  // called and the thread is gone.
  delete IsdnApi;
  // Requests the thread never handed over.
  for (ZListNode* n = mQueue->Head(); n; n = n->Next) delete static_cast<IsdnEvent*>(n->Data);
  // Clears the list nodes; the requests they point to were deleted in the loop above.
  mQueue->Clear();
  delete mQueue;
}

bool ZISDNManager::DeleteInstance() {
  // The exchange lets one caller alone obtain the pointer, so two concurrent calls cannot both
  // delete it. Static callbacks that load Instance after this find null and return.
  ZISDNManager* m = Instance.exchange(nullptr);
  if (!m) return false;
  Terminate(m);
  delete m;
  return true;
}

// Stops the manager's work but leaves the object in place; DeleteInstance is what frees it.
void ZISDNManager::Terminate() {
  if (ZISDNManager* m = Instance.load()) Terminate(m);
}

void ZISDNManager::Terminate(ZISDNManager* m) {
  // Taking the mutex waits for a callback or request that is still running under it. Code that
  // tests the flag again after locking therefore sees either a manager still at work or one that
  // is stopping, with no change in between.
  std::lock_guard<std::recursive_mutex> g(m->mMutex);
  IsTerminated.store(true);
}

// ---------------------------------------------------------------- class operations

int ZISDNManager::ZSigToISDNSig(int signaling) {
  if (signaling == zsigPRI_Network) return 1;
  if (signaling == zsigPRI_Passive) return 2;
  return 0;
}

// The type stays in bits 4 to 6, so it can be ORed with a plan to form a typePlan octet: 0x21
// gives type 0x20 here and plan 1 below, and 0x20 | 1 is 0x21 again. The value 0x50 is not
// accepted and becomes 0.
int ZISDNManager::IntToTypeOfNumber(int v) {
  const int t = v & 0x70;
  return t == 0x10 || t == 0x20 || t == 0x30 || t == 0x40 || t == 0x60 || t == 0x70 ? t : 0;
}

// Takes the low four bits and turns values outside the list into 0: 0x29 gives 9, 0x25 gives 0.
int ZISDNManager::IntToNumberingPlan(int v) {
  const int p = v & 0x0F;
  return p == 1 || p == 3 || p == 4 || p == 8 || p == 9 || p == 15 ? p : 0;
}

// Of the two bits kept, 1 and 2 pass and 3 becomes 0, so a value of 7 also ends as 0.
int ZISDNManager::IntToPresentationIndicator(int v) {
  const int p = v & 3;
  return p == 1 || p == 2 ? p : 0;
}

// ---------------------------------------------------------------- links

bool ZISDNManager::AddNai(const ZISDN_NAI& record, const ISDNInterfaceConfig& config) {
  int nai;
  {
    // The lock covers just the choice of the index and the filling of the record. It is released
    // before the calls into the stack below.
    std::lock_guard<std::recursive_mutex> g(mMutex);
    nai = mLinkCount.load();
    if (nai >= kMaxNai) {
      if (Monitor)
        Monitor->Warning("ISDN link refused: Device: %d, Link: %d; %d ISDN links are in use", record.Device,
                         record.Link, kMaxNai);
      return false;
    }
    // The record is complete before the count goes up, because GetNaiIndexFromDeviceNai walks the
    // records up to mLinkCount without taking the mutex.
    mNais[nai] = record;
    mNais[nai].ActivationRequested = 0;
    mNais[nai].LinkDown = 0;
    mLinkCount.store(nai + 1);
  }
  ISDNInterfaceConfig copy = config;
  ISDN(zIsdnSetConfig)(nai, &copy);
  Logger()->LogNai(zllInfo, nai, "Link Enabled: Device: %d, Link: %d, Signaling: %02d, Signaling Channel: %d",
                   record.Device, record.Link, record.Signaling, record.SignalingChannel);
  ISDN(zIsdnLinkEnabledInd)(nai, ZSigToISDNSig(record.Signaling));
  ISDN(zIsdnSetDDRDigitCount)(nai, record.DDRDigitCount);
  ZDevice* device = DeviceOf(nai);
  // On a board whose firmware already runs, the link is reported active at once instead of through
  // LinkActivateInd. The configuration, signaling side and digit count have been given to the
  // stack by then.
  if (device && device->IsFirmwareRunning()) {
    Logger()->LogNai(zllInfo, nai, "LinkActivateInd (HotStart)");
    ISDN(zIsdnLinkActivateInd)(nai);
  }
  return true;
}

// Finds the link record for a channel of a device. Ordinary links match by the channel's block of
// kLinkChannels, so the first block belongs to link 0 and the next to link 1. A passive record
// matches on the device alone, which maps every channel of that device to it. The lowest matching
// index wins; -1 means no record.
int ZISDNManager::GetNai(int device, int channel) {
  std::lock_guard<std::recursive_mutex> g(mMutex);
  for (int n = 0; n < mLinkCount.load(); ++n)
    if (mNais[n].Device == device && (mNais[n].Signaling == zsigPRI_Passive || mNais[n].Link == channel / kLinkChannels))
      return n;
  return -1;
}

// Maps a board's link to the stack's link index. With exact false, a zdtPR device matches on the
// device alone, so traffic of either of its links reaches the first record of that device. With
// exact true the link number has to match as well. Returns -1 once shut-down has begun.
int ZISDNManager::GetNaiIndexFromDeviceNai(int device, int link, bool exact) {
  if (IsTerminated.load()) return -1;
  ZDeviceList* list = Q9R::DeviceList.load();
  ZDevice* d = list ? list->Get(device) : nullptr;
  const bool recorder = d && d->GetDeviceType() == zdtPR;
  const int count = mLinkCount.load();
  for (int n = 0; n < count; ++n)
    if (mNais[n].Device == device && (mNais[n].Link == link || (!exact && recorder))) return n;
  return -1;
}

// Copies the record out under the mutex, so the caller can read it afterwards without holding the
// lock. For an unknown link, out is left untouched.
bool ZISDNManager::GetNaiRecord(int nai, ZISDN_NAI* out) {
  std::lock_guard<std::recursive_mutex> g(mMutex);
  if (!ValidNai(nai)) return false;
  *out = mNais[nai];
  return true;
}

// An index without a record also yields false, so false does not prove that the link exists.
bool ZISDNManager::IsLinkDown(int nai) {
  std::lock_guard<std::recursive_mutex> g(mMutex);
  return ValidNai(nai) && mNais[nai].LinkDown;
}

// Null covers three cases: an index without a record, no device list yet, and a device that the
// list does not return. Callers test for it before using the board.
ZDevice* ZISDNManager::DeviceOf(int nai) {
  if (!ValidNai(nai)) return nullptr;
  ZDeviceList* list = Q9R::DeviceList.load();
  return list ? list->Get(mNais[nai].Device) : nullptr;
}

void ZISDNManager::LinkActivateInd(ZDevice* device, int link) {
  ZISDNManager* m = Instance.load();
  if (!m || IsTerminated.load() || !device) return;
  // A non-exact lookup, so on a zdtPR device an event from the second link is reported for the
  // record both links share.
  const int nai = m->GetNaiIndexFromDeviceNai(device->GetDeviceIndex(), link, false);
  if (nai < 0) return;
  Logger()->LogNai(zllInfo, nai, "LinkActivateInd (dev=%d link=%d)", device->GetDeviceIndex(), link);
  ISDN_OF(m, zIsdnLinkActivateInd)(nai);
}

void ZISDNManager::LinkDeactivateInd(ZDevice* device, int link) {
  ZISDNManager* m = Instance.load();
  if (!m || IsTerminated.load() || !device) return;
  const int nai = m->GetNaiIndexFromDeviceNai(device->GetDeviceIndex(), link, false);
  if (nai < 0) return;
  Logger()->LogNai(zllInfo, nai, "LinkDeactivateInd (dev=%d link=%d)", device->GetDeviceIndex(), link);
  ISDN_OF(m, zIsdnLinkDeactivateInd)(nai);
}

void ZISDNManager::LinkActivateRequestEntry(int32_t nai) {
  if (ZISDNManager* m = Instance.load()) m->LinkActivateRequest(nai);
}

// Called by the stack to have a link brought up on the board; 0 means accepted. The first request
// on a board whose firmware runs is only noted in ActivationRequested. A later request, or one
// made while the firmware is not running, goes through ZHDLCManager.
int ZISDNManager::LinkActivateRequest(int nai) {
  std::lock_guard<std::recursive_mutex> g(mMutex);
  if (IsTerminated.load()) return 1;
  ZDevice* device = DeviceOf(nai);
  if (!device) {
    Logger()->LogNai(zllWarning, nai, "LinkActivateRequest for a link without device");
    return 1;
  }
  ZISDN_NAI& r = mNais[nai];
  if (!r.ActivationRequested && device->IsFirmwareRunning()) {
    r.ActivationRequested = 1;
    return 0;
  }
  const int result = ZHDLCManager::LinkActivateRequest(device, r.Link);
  // On failure the flag keeps its former value and the board's own result code goes back to the
  // caller.
  if (result != 0) {
    Logger()->Error("Falha ao cofigurar Link RDSI, Nai[%d]-Device[%d]-Link[%d]", nai, r.Device, r.Link);
    return result;
  }
  r.ActivationRequested = 1;
  return 0;
}

namespace {

// The NAI of a link command's object; -1 when the link is no ISDN link.
int CommandNai(void* device, Q9R_COMMAND* command) {
  ZDevice* d = static_cast<ZDevice*>(device);
  ZISDNManager* m = ZISDNManager::Existing();
  // The object of a link command is a link number and has to lie between 0 and the board's link
  // count less one. This also rejects a null device or command and a manager that was not created.
  if (!d || !command || !m || command->Object < 0 || command->Object >= d->GetLinkCount()) return -1;
  // The exact lookup keeps a command for a link without a record of its own from acting on another
  // link of the same device.
  return m->GetNaiIndexFromDeviceNai(d->GetDeviceIndex(), command->Object, true);
}

}  // namespace

int ZISDNManager::CmdEnableLink(void* device, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  const int nai = CommandNai(device, command);
  if (nai < 0) return zsInvalidParams;
  ZISDNManager* m = Instance.load();
  Logger()->LogNai(zllInfo, nai, "LinkActivateReq (dev=%d link=%d)", static_cast<ZDevice*>(device)->GetDeviceIndex(),
                      command->Object);
  // Asks the stack for activation and returns at once; zsSuccess means that the request was passed
  // on, not that the link is up. The result arrives later as ISDN_MGMT_LINK_UP in ManagementEntry.
  ISDN_OF(m, zIsdnLinkActivateReq)(nai);
  return zsSuccess;
}

int ZISDNManager::CmdDisableLink(void* device, Q9R_COMMAND* command, Q9R_CMD_DEF*) {
  const int nai = CommandNai(device, command);
  if (nai < 0) return zsInvalidParams;
  ZISDNManager* m = Instance.load();
  Logger()->LogNai(zllInfo, nai, "LinkDeactivateReq (dev=%d link=%d)",
                      static_cast<ZDevice*>(device)->GetDeviceIndex(), command->Object);
  ISDN_OF(m, zIsdnLinkDeactivateReq)(nai);
  return zsSuccess;
}

// ---------------------------------------------------------------- D channel

void ZISDNManager::PhyDataInd(ZDevice* device, int link, uint8_t* frame, int length) {
  ZISDNManager* m = Instance.load();
  const int nai = m && !IsTerminated.load() && device
                      ? m->GetNaiIndexFromDeviceNai(device->GetDeviceIndex(), link, false)
                      : -1;
  if (nai < 0) {
    free(frame);
    return;
  }
  // Drops a frame of at most three octets whose first octet has its lowest bit set. Three octets
  // starting with 0x01 are dropped, three starting with 0x02 go on, and so do four starting with
  // 0x01.
  if (length <= 3 && (frame[0] & 1)) {
    Logger()->LogNai(zllError, nai, "DataInd- Dado com tamanho inv\341lido (%d), descartando!", length);
    free(frame);
    return;
  }
  ISDN_OF(m, zIsdnPhyDataInd)(nai, frame, length);
}

void ZISDNManager::PhyDataConf(ZDevice* device, int link, int status) {
  ZISDNManager* m = Instance.load();
  const int nai = m && !IsTerminated.load() && device
                      ? m->GetNaiIndexFromDeviceNai(device->GetDeviceIndex(), link, false)
                      : -1;
  if (nai < 0) return;
  if (status != 0) {
    const char* text = status == 1   ? "Buffer Overflow"
                       : status == 2 ? "FIFO full"
                       : status == 3 ? "Finished with error (unknown)"
                                     : "(unknown)";
    Logger()->LogNai(zllWarning, nai, "DataConfirmation[%d] = %s", status, text);
  }
  // The two sides count in opposite senses: 0 from the board means sent, while the stack expects 1
  // for sent and 0 for failed. A board status of 2 is logged as FIFO full and passed on as 0.
  ISDN_OF(m, zIsdnPhyDataConf)(nai, status == 0 ? 1 : 0);
}

// Called by the stack to send a frame given in two parts, each led by an octet holding its length.
// Either part may be null and then counts as empty.
void ZISDNManager::PhyDataReq(int32_t nai, uint8_t* header, uint8_t* payload) {
  ZISDNManager* m = Instance.load();
  if (!m || IsTerminated.load()) return;
  std::lock_guard<std::recursive_mutex> g(m->mMutex);
  // Shut-down may have begun while this thread waited for the mutex, so the flag is tested again
  // now that it can no longer change.
  if (IsTerminated.load()) return;
  ZDevice* device = m->DeviceOf(nai);
  const int headerLength = header ? header[0] : 0;
  const int payloadLength = payload ? payload[0] : 0;
  const int length = headerLength + payloadLength;
  // The frame travels to the board in one message whose lengths are one
  // byte each: what does not fit is refused and confirmed as failed, so
  // the stack does not wait for it.
  if (!device || length > ZHDLCManager::kMaxFrame) {
    if (device)
      Logger()->LogNai(zllError, nai, "PhyDataReq: frame of %d octets refused (at most %d)", length,
                          ZHDLCManager::kMaxFrame);
    // Reached without a device as well, where nothing is logged.
    ISDN_OF(m, zIsdnPhyDataConf)(nai, 0);
    return;
  }
  // Each length is one octet, so the two parts hold at most 255 + 255 = 510 octets and fit the
  // buffer. The length octets themselves are left out: a header of 4 and a payload of 30 become
  // one frame of 34.
  uint8_t frame[1024] = {0};
  if (headerLength) memcpy(frame, header + 1, static_cast<size_t>(headerLength));
  if (payloadLength) memcpy(frame + headerLength, payload + 1, static_cast<size_t>(payloadLength));
  ZHDLCManager::PhyDataReq(device, static_cast<uint8_t>(m->mNais[nai].Link), frame, static_cast<uint32_t>(length));
}

// ---------------------------------------------------------------- calls

uint32_t ZISDNManager::CreateCall(ZISDNChannel* channel) {
  // Held from the creation of the call until its channel is entered. An indication for the new id
  // has to take the same mutex in ClientEntry, so it cannot look for the channel before the entry
  // exists.
  std::lock_guard<std::recursive_mutex> g(mMutex);
  const int nai = channel->GetNai();
  // A call can only be created on a link the stack reports as up; otherwise the caller gets
  // kNoCall and no table changes.
  if (!ValidNai(nai) || !ISDN(zIsdnIsLinkUp)(nai)) return kNoCall;
  const uint32_t id = static_cast<uint32_t>(ISDN(zIsdnCreateCall)(nai));
  if (id == kNoCall) return kNoCall;
  SetChannelToCallId(id, channel);
  return id;
}

ZISDNChannel* ZISDNManager::GetChannelFromCallId(uint32_t callId) {
  // Unused entries hold kNoCall too, so it must not be searched for as if it were a call.
  if (callId == kNoCall) return nullptr;
  std::lock_guard<std::recursive_mutex> g(mMutex);
  const int count = mLinkCount.load();
  for (int n = 0; n < count; ++n)
    for (int i = 0; i < kLinkChannels; ++i)
      if (mCalls[n][i].CallId == callId && mCalls[n][i].Channel) return mCalls[n][i].Channel;
  return nullptr;
}

// Binds a call to a channel at the channel's position within its link, replacing what that entry
// held. A call belongs to one channel: when the id is already in the table the result is false,
// with a warning if another channel holds it and silently if it is this one.
bool ZISDNManager::SetChannelToCallId(uint32_t callId, ZISDNChannel* channel) {
  std::lock_guard<std::recursive_mutex> g(mMutex);
  const int nai = channel->GetNai();
  if (!ValidNai(nai)) return false;
  if (ZISDNChannel* holder = GetChannelFromCallId(callId)) {
    if (holder != channel)
      channel->Log(zllWarning, "SetChannelToCallId Error: CallId[%d] already setted to Dev:%d Chn:%02d",
                   static_cast<int>(callId), holder->GetDevice()->GetDeviceIndex(), holder->GetIndex());
    return false;
  }
  mCalls[nai][channel->GetIndex() % kLinkChannels] = {callId, channel};
  return true;
}

void ZISDNManager::ReleaseCallId(uint32_t callId, ZISDNChannel* channel) {
  std::lock_guard<std::recursive_mutex> g(mMutex);
  const int nai = channel->GetNai();
  if (!ValidNai(nai)) return;
  CallEntry& e = mCalls[nai][channel->GetIndex() % kLinkChannels];
  // The entry is cleared only if it still carries this very call, so a late release of an old call
  // leaves a newer call on the same channel alone.
  if (e.Channel != channel || e.CallId != callId) return;
  e = {kNoCall, nullptr};
  // The B channel to free is taken from the channel itself. ReleaseCallId therefore has to run
  // while the channel still knows its index; once that is kNoChannel, the timeslot would stay
  // marked as taken.
  const int index = channel->GetBChannelIndex();
  if (index != kNoChannel) mTimeslots[nai][index % kLinkChannels] = -1;
}

// Tells whether a timeslot can carry a B channel on this link. With TimeslotOffsetOption set, the
// numbers run from 1 to 30 without a gap. Without it they run from 1 to 31, and 16 is refused
// because it is not a B channel. The caller holds the mutex.
bool ZISDNManager::ValidTimeslot(int nai, int timeslot) {
  if (!ValidNai(nai)) {
    Logger()->LogNai(zllWarning, nai, "Timeslot %d refused: no such ISDN link", timeslot);
    return false;
  }
  const bool offset = mNais[nai].TimeslotOffsetOption != 0;
  if (timeslot < 1 || timeslot > (offset ? 30 : 31) || (!offset && timeslot == 16)) {
    Logger()->LogNai(zllWarning, nai, "Timeslot %d refused: not a B channel of the link", timeslot);
    return false;
  }
  return true;
}

int ZISDNManager::TimeslotToIndex(int nai, int timeslot) {
  std::lock_guard<std::recursive_mutex> g(mMutex);
  if (!ValidTimeslot(nai, timeslot)) return -1;
  // Closes the gap at timeslot 16 so that indexes are consecutive. Without the offset option 15
  // becomes 14, 17 becomes 15 and 31 becomes 29; with it, 16 becomes 15 and 30 becomes 29.
  return mNais[nai].TimeslotOffsetOption || timeslot <= 15 ? timeslot - 1 : timeslot - 2;
}

int ZISDNManager::IndexToTimeslot(int nai, int index) {
  std::lock_guard<std::recursive_mutex> g(mMutex);
  if (!ValidNai(nai)) return -1;
  // The inverse of TimeslotToIndex: without the offset option index 14 gives timeslot 15 and index
  // 15 gives 17. Only the link is checked here, so the index has to be a valid one already.
  return mNais[nai].TimeslotOffsetOption || index <= 14 ? index + 1 : index + 2;
}

// Records which call uses a B channel and keeps each call on at most one. If call 7 moves from
// index 2 to index 5, entry 2 returns to -1 and entry 5 becomes 7. A B channel held by another
// call is taken over with a warning, not refused.
bool ZISDNManager::UpdateTimeslotInformation(uint32_t callId, int nai, int index) {
  std::lock_guard<std::recursive_mutex> g(mMutex);
  if (!ValidNai(nai) || index < 0 || index >= kLinkChannels) {
    Logger()->LogNai(zllWarning, nai, "UpdateTimeslotInformation: no B channel %d on the link (CallId[%d])", index,
                     static_cast<int>(callId));
    return false;
  }
  int32_t* slots = mTimeslots[nai];
  if (slots[index] == static_cast<int32_t>(callId)) return true;
  if (slots[index] != -1)
    Logger()->Warning("UpdateTimeslotInformation: Timeslot not free: Nai[%d] Timeslot[%d] OldCallId[%d] NewCallId[%d]",
                      nai, index, slots[index], static_cast<int>(callId));
  for (int i = 0; i < kLinkChannels; ++i)
    if (i != index && slots[i] == static_cast<int32_t>(callId)) {
      slots[i] = -1;
      break;
    }
  slots[index] = static_cast<int32_t>(callId);
  return true;
}

// ---------------------------------------------------------------- callbacks

// The instance for a callback of the stack, its mutex held; empty
// (nothing to do) once shut-down began.
class ZISDNManager::Entry {
 public:
  // The first test avoids touching the mutex when there is nothing to do; the second is made with
  // the mutex held, because shut-down may have begun during the wait for it.
  Entry() {
    ZISDNManager* m = Instance.load();
    if (!m || IsTerminated.load()) return;
    m->mMutex.lock();
    mLocked = m;
    if (!IsTerminated.load()) mManager = m;
  }
  ~Entry() {
    if (mLocked) mLocked->mMutex.unlock();
  }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ZISDNManager* operator->() const { return mManager; }
  explicit operator bool() const { return mManager != nullptr; }

 private:
  ZISDNManager* mManager = nullptr;
  // Kept apart from mManager for the case in which the mutex was obtained but shut-down had begun:
  // the entry then tests as empty, yet the destructor must still unlock.
  ZISDNManager* mLocked = nullptr;
};

// Receives the stack's call messages and hands each to the channel that holds its call. The mutex
// stays locked throughout, as the channel's handlers expect. The downcasts rest on msgId naming
// the real type of the message.
int32_t ZISDNManager::ClientEntry(Q931ClientMsg* message) {
  Entry m;
  if (!m || !message) return 0;
  if (!m->ValidNai(message->nai)) {
    Logger()->Warning("MessageId[0x%02X]-Nai[%d] - Invalid Nai", message->msgId, message->nai);
    return 0;
  }
  ZISDNChannel* c = m->GetChannelFromCallId(message->callId);
  std::string decoded;
  MessageDecoder(message, decoded);
  if (!c) {
    // A release can arrive for a call that no channel holds any more, so it is dropped without an
    // error. Other messages for an unknown call are logged.
    if (message->msgId != Q931_RELEASE_IND)
      Logger()->LogNai(zllError, message->nai, "Invalid CallId: %s", decoded.c_str());
    return 0;
  }
  switch (message->msgId) {
    case Q931_SETUP_IND:
      c->EvSetupInd(static_cast<Q931SetupInd*>(message));
      break;
    case Q931_CALL_PROC_IND:
      c->EvCallProcInd(static_cast<Q931CallProcInd*>(message));
      break;
    case Q931_MORE_INFO_IND:
      c->EvMoreInfoInd(static_cast<Q931MoreInfoInd*>(message));
      break;
    case Q931_ALERTING_IND:
      c->EvAlertingInd(static_cast<Q931AlertInd*>(message));
      break;
    case Q931_CONNECTED_IND:
      c->EvConnectedInd(static_cast<Q931ConnectedInd*>(message));
      break;
    case Q931_RELEASE_IND:
      c->EvReleaseInd(static_cast<Q931ReleaseInd*>(message));
      break;
    case Q931_DISC_IND:
      c->EvDiscInd(static_cast<Q931DiscInd*>(message));
      break;
    case Q931_PROGRESS_IND:
      c->EvProgressInd(static_cast<Q931ProgressInd*>(message));
      break;
    case SSCT_RES:
      c->EvSingleStepTransferRes(static_cast<SingleStepTransferRes*>(message));
      break;
    case CALL_TRANSFER_RES:
      c->EvCallTransferRes(static_cast<CallTransferRes*>(message));
      break;
    case Q931_USER_INFO_IND:
      c->EvUserInformationInd(static_cast<Q931UserInformationInd*>(message)->userInformation);
      break;
    default:
      m->LogIsdnMessage(zllWarning, "Message not proceeded: ", message);
      break;
  }
  Logger()->LogChannel(zllTrace, c->GetDevice()->GetDeviceIndex(), c->GetIndex(), "%s|N%d| ", decoded.c_str(),
                          message->nai);
  return 0;
}

void ZISDNManager::ManagementEntry(IsdnEvent* event) {
  Entry m;
  if (!m || !event) return;
  const int nai = event->nai;
  if (!m->ValidNai(nai)) {
    Logger()->Warning("MessageId[0x%02X]-Nai[%d] - Invalid Nai", event->msgId, nai);
    return;
  }
  // Link changes act on the board's channels and put events there, so they are ignored when the
  // board is gone or not operating.
  ZDevice* device = m->DeviceOf(nai);
  if (!device || !device->IsOperating()) {
    Logger()->Warning("MessageId[0x%02X]-Nai[%d] - System Not Ready, probably shutting down!", event->msgId, nai);
    return;
  }
  ZISDN_NAI& r = m->mNais[nai];
  // Channels are numbered through the whole board, so the link's block starts at its link number
  // times kLinkChannels. The loop also stops at the board's channel count.
  const int first = r.Link * kLinkChannels;
  switch (event->msgId) {
    case ISDN_MGMT_LINK_DOWN:
    case ISDN_MGMT_LINK_UP: {
      const bool down = event->msgId == ISDN_MGMT_LINK_DOWN;
      for (int i = first; i < first + kLinkChannels && i < device->GetChannelCount(); ++i) {
        ZISDNChannel* c = dynamic_cast<ZISDNChannel*>(device->GetChannel(i));
        if (!c) continue;
        Q9R_EVENT* e = nullptr;
        // A link going down fails only the channels that are free; channels in other states get no
        // event here. When the link comes back, only channels in zcsFail are released, which
        // undoes the former.
        if (down && c->GetCallStatus() == zcsFree) {
          uint8_t cause = kCauseNetworkFailure;
          e = c->OnFail(&cause);
        } else if (!down && c->GetCallStatus() == zcsFail) {
          e = c->OnRelease(nullptr);
        }
        device->PutEvent(i, e);
      }
      r.LinkDown = down ? 1 : 0;
      break;
    }
    case ISDN_MGMT_QUEUE_HIGH:
    case ISDN_MGMT_QUEUE_LOW: {
      Q9R_EVENT* e = device->MakeEvent(EV_ISDN_QUEUE_STATUS, event->msgId == ISDN_MGMT_QUEUE_HIGH ? 1 : 0, 0);
      // The event is filed under the link number, not a channel number, and is therefore marked as
      // a device event. Its first value is 1 for a high queue and 0 for a low one.
      e->ObjectKind = zeokDevice;
      device->PutEvent(r.Link, e);
      break;
    }
    default:
      Logger()->Warning("MessageId[0x%02X]-Nai[%d]-Source[%d]-Destiny[%d] - Invalid management Message",
                           event->msgId, nai, event->source, event->destination);
      break;
  }
}

// Called by the stack for an incoming call: picks the first channel of the link without a call,
// lets it take the call and returns its index on the board. kNoChannel tells the stack that none
// was found.
uint8_t ZISDNManager::GetFreeChannel(int32_t nai, uint32_t callId, uint8_t originLink) {
  Entry m;
  if (!m) return kNoChannel;
  if (!m->ValidNai(nai)) {
    Logger()->Warning("GetFreeChannel-Nai[%d]-CallId[%d] - Invalid Nai", nai, static_cast<int>(callId));
    return kNoChannel;
  }
  const ZISDN_NAI& r = m->mNais[nai];
  ZDevice* device = m->DeviceOf(nai);
  const int first = r.Link * kLinkChannels;
  for (int i = first; device && i < first + kLinkChannels; ++i) {
    ZISDNChannel* c = i < device->GetChannelCount() ? dynamic_cast<ZISDNChannel*>(device->GetChannel(i)) : nullptr;
    // A channel of another kind, or a block reaching past the board's channel count, ends the
    // search at once; the warning after the loop is then logged as well.
    if (!c) {
      Logger()->Error("GetFreeChannel-Device[%d]-Link[%d]-CallId[%d] - NOT AN ISDN LINK", r.Device, r.Link,
                         static_cast<int>(callId));
      break;
    }
    // An index equal to kNoChannel cannot be handed out, since the stack would read it as a
    // failure.
    if (c->GetCallId() != kNoCall || i == kNoChannel) continue;
    Q9R_EVENT* e = c->TakeIncomingCall(callId);
    c->Trace("CallId[%d] GetFreeChannel", static_cast<int>(callId));
    // On a zdtPR device one channel object serves both links. A call from the second link has its
    // event put kLinkChannels higher, but the index returned to the stack remains that of the
    // channel object.
    const bool second = device->GetDeviceType() == zdtPR && originLink == 1;
    device->PutEvent(second ? i + kLinkChannels : i, e);
    return static_cast<uint8_t>(i);
  }
  Logger()->Warning("GetFreeChannel-Device[%d]-Link[%d]-CallId[%d] - NO FREE CHANNELS", r.Device, r.Link,
                       static_cast<int>(callId));
  return kNoChannel;
}

// Called by the stack to choose a B channel for a call. The timeslot is noted in the manager's
// table and set in the channel before it is returned, so both agree with what the stack is told.
uint8_t ZISDNManager::GetTimeSlot(uint32_t callId) {
  Entry m;
  if (!m) return kNoChannel;
  ZISDNChannel* c = m->GetChannelFromCallId(callId);
  if (!c) {
    Logger()->Warning("CallId[%d] GetTimeslot for invalid CallId", static_cast<int>(callId));
    return kNoChannel;
  }
  const int nai = c->GetNai();
  const int start = c->GetIndex() % kLinkChannels;
  int found = -1;
  // The search starts at the channel's own position and wraps round, so a channel gets the B
  // channel of the same number when that is free and the next free one otherwise. The fourth
  // channel of a link tries index 3, then 4, and comes to index 2 last.
  for (int k = 0; k < kLinkChannels && found < 0; ++k) {
    const int index = (start + k) % kLinkChannels;
    if (m->mTimeslots[nai][index] == -1) found = index;
  }
  uint8_t timeslot = kNoChannel;
  if (found < 0) {
    c->Log(zllWarning, "CallId[%d] GetTimeslot - NO FREE TIMESLOTS", static_cast<int>(callId));
  } else {
    m->UpdateTimeslotInformation(callId, nai, found);
    // Only warns: the channel still names a B channel from before, and SetE1TimeSlot below is
    // given the new one all the same.
    if (c->GetBChannelIndex() != kNoChannel)
      c->Log(zllWarning, "CallId[%d] GetTimeslot - E1Timeslot not NIL (%d)", static_cast<int>(callId),
             c->GetBChannelIndex());
    timeslot = static_cast<uint8_t>(m->IndexToTimeslot(nai, found));
    Q931ChannelId id = {timeslot, 1};
    c->SetE1TimeSlot(&id);
  }
  c->Trace("CallId[%d] GetTimeslot = %d", static_cast<int>(callId), timeslot);
  return timeslot;
}

int32_t ZISDNManager::GetCallId(int32_t nai, uint8_t timeslot) {
  Entry m;
  if (!m) return -1;
  const int index = m->TimeslotToIndex(nai, timeslot);
  // Yields the call on the timeslot, or -1 both for a free B channel and for a timeslot the link
  // cannot carry.
  return index < 0 ? -1 : m->mTimeslots[nai][index];
}

// Called by the stack to bind a timeslot to a call or, with kNoCall, to free it. Timeslots the
// link cannot carry are ignored.
void ZISDNManager::SetCallId(int32_t nai, uint8_t timeslot, uint32_t callId) {
  Entry m;
  if (!m) return;
  const int index = m->TimeslotToIndex(nai, timeslot);
  if (index < 0) return;
  if (callId != kNoCall) {
    // The table is updated even when no channel holds the call; a channel that does is moved to
    // the timeslot first.
    if (ZISDNChannel* c = m->GetChannelFromCallId(callId)) {
      Q931ChannelId id = {timeslot, 1};
      c->SetE1TimeSlot(&id);
    }
    m->UpdateTimeslotInformation(callId, nai, index);
    return;
  }
  const uint32_t held = static_cast<uint32_t>(m->mTimeslots[nai][index]);
  ZISDNChannel* c = m->GetChannelFromCallId(held);
  if (!c) {
    m->mTimeslots[nai][index] = -1;
    return;
  }
  // The stack frees a timeslot on which a channel still has its call, so the channel is released
  // with the restart cause and the application learns of it through the event.
  uint8_t cause = kCauseNetworkRestart;
  Q9R_EVENT* e = c->OnRelease(&cause);
  // Cleared here whatever OnRelease did to the table. The event goes out after that, when the B
  // channel is already free.
  m->mTimeslots[nai][index] = -1;
  c->GetDevice()->PutEvent(c->GetIndex(), e);
}

// ---------------------------------------------------------------- requests

ZISDNChannel* ZISDNManager::RequestChannel(uint32_t callId, const char* what) {
  // The caller holds the mutex. Without a channel the request is given up, and the text passed in,
  // built by each request method beforehand, shows in the log which one was lost.
  ZISDNChannel* c = GetChannelFromCallId(callId);
  if (!c) Logger()->Error("!! ERRO !!: Channel == NULL. %s", what);
  return c;
}

template <class T>
T* ZISDNManager::NewRequest(uint32_t callId, uint8_t id, ZISDNChannel* channel) {
  T* r = new T();
  // Placeholders until the stack's own initialiser fills in the header. Should nai still be -1
  // afterwards, QueueMessage refuses the request and deletes it.
  r->nai = -1;
  r->msgId = 255;
  r->source = 255;
  r->destination = 255;
  ISDN(zIsdnMessageInit)(r, id, callId, channel->GetNai());
  return r;
}

void ZISDNManager::SetupRequest(uint32_t callId, const char* callingDigits, int callingType, int callingPlan,
                                int presentation, const char* calledDigits, int calledType, int calledPlan,
                                const ZUserInformationEx* userInfo, const ZISDNSubaddresses* subaddresses) {
  char what[160];
  snprintf(what, sizeof what, "SetupRequest(CallId[%d])", static_cast<int>(callId));
  std::lock_guard<std::recursive_mutex> g(mMutex);
  ZISDNChannel* c = RequestChannel(callId, what);
  if (!c) return;
  // The channel was found through the call table, which SetChannelToCallId fills only for a valid
  // link, so the index is not checked again.
  const ZISDN_NAI& link = mNais[c->GetNai()];
  Q931SetupReq* r = NewRequest<Q931SetupReq>(callId, Q931_SETUP_REQ, c);
  r->callingNumber = new Q931CallingPartyNumber();
  CopyDigits(r->callingNumber->digits, callingDigits);
  // Type and plan have to be in the form that IntToTypeOfNumber and IntToNumberingPlan return, the
  // type already in the upper half: 0x20 with plan 1 gives 0x21.
  r->callingNumber->typePlan = static_cast<uint8_t>(callingType | callingPlan);
  r->callingNumber->presentation = static_cast<uint8_t>(presentation);
  r->callingNumber->screening = 255;
  r->calledNumber = new Q931CalledPartyNumber();
  CopyDigits(r->calledNumber->digits, calledDigits);
  r->calledNumber->typePlan = static_cast<uint8_t>(calledType | calledPlan);
  // The request owns what its pointers refer to, so even single octets are allocated. A
  // HighLayerCompatibility of 0 in the link's record means that the element is left out.
  r->bearerCapability = new uint8_t(static_cast<uint8_t>(link.BearerCapability));
  if (link.HighLayerCompatibility != 0)
    r->highLayerCompatibility = new uint8_t(static_cast<uint8_t>(link.HighLayerCompatibility));
  if (userInfo) {
    r->userInformation = new ZUserInformationEx(*userInfo);
    c->Trace("-> UserInformation(SETUP)-CallId[%d]-UserInfoLength[%d]-UserInfo[%p]", static_cast<int>(callId),
             userInfo->length, static_cast<const void*>(r->userInformation->data));
  }
  if (subaddresses) {
    auto copy = [](const ZISDNSubaddress& from) {
      Q931CallingPartySubaddress* s = nullptr;
      // A length of zero or less leaves the subaddress out of the request. Longer ones are cut to
      // 20 octets below, so a Length of 25 copies the first 20.
      if (from.Length <= 0) return s;
      s = new Q931CallingPartySubaddress();
      s->type = static_cast<uint8_t>(from.Type);
      s->oddEven = static_cast<uint8_t>(from.OddEven);
      s->length = static_cast<uint8_t>(from.Length > 20 ? 20 : from.Length);
      memcpy(s->data, from.Data, s->length);
      return s;
    };
    r->calledSubaddress = copy(subaddresses->Called);
    r->callingSubaddress = copy(subaddresses->Calling);
    const ZISDNSubaddress& a = subaddresses->Called;
    const ZISDNSubaddress& b = subaddresses->Calling;
    c->Trace("-> Subaddresses(SETUP)-CallId[%d]-Called[%X-%c-%d]-Calling[%X-%c-%d]", static_cast<int>(callId), a.Type,
             (a.OddEven & 0xFF) ? 'T' : 'F', a.Length, b.Type, (b.OddEven & 0xFF) ? 'T' : 'F', b.Length);
  }
  // Gives the request away: the message thread may consume it at once, so the trace below uses the
  // arguments and not r.
  QueueMessage(c, r);
  c->Trace("-> SetupRequest-CallId[%d]-NumberA[%s(T%X-P%X)]-NumberB[%s(T%X-P%X)]", static_cast<int>(callId),
           callingDigits ? callingDigits : "", callingType, callingPlan, calledDigits ? calledDigits : "", calledType,
           calledPlan);
}

void ZISDNManager::InfoRequest(uint32_t callId, const char* digits) {
  char what[96];
  snprintf(what, sizeof what, "InfoRequest(CallId[%d])", static_cast<int>(callId));
  std::lock_guard<std::recursive_mutex> g(mMutex);
  ZISDNChannel* c = RequestChannel(callId, what);
  if (!c) return;
  Q931InfoReq* r = NewRequest<Q931InfoReq>(callId, Q931_INFO_REQ, c);
  r->calledNumber = new Q931CalledPartyNumber();
  CopyDigits(r->calledNumber->digits, digits);
  // Further digits are sent without a number type or plan; null digits give an empty number.
  r->calledNumber->typePlan = 0;
  QueueMessage(c, r);
  c->Trace("-> InfoRequest-CallId[%d]-Digits[%s]", static_cast<int>(callId), digits ? digits : "");
}

void ZISDNManager::CallProceedingRequest(uint32_t callId) {
  char what[96];
  snprintf(what, sizeof what, "CallProceedingRequest(CallId[%d])", static_cast<int>(callId));
  std::lock_guard<std::recursive_mutex> g(mMutex);
  ZISDNChannel* c = RequestChannel(callId, what);
  if (!c) return;
  QueueMessage(c, NewRequest<Q931CallProcReq>(callId, Q931_CALL_PROC_REQ, c));
  c->Trace("-> CallProceedingRequest-CallId[%d]", static_cast<int>(callId));
}

void ZISDNManager::AlertingRequest(uint32_t callId, bool inBand) {
  char what[96];
  snprintf(what, sizeof what, "AlertingRequest(CallId[%d])", static_cast<int>(callId));
  std::lock_guard<std::recursive_mutex> g(mMutex);
  ZISDNChannel* c = RequestChannel(callId, what);
  if (!c) return;
  Q931AlertingReq* r = NewRequest<Q931AlertingReq>(callId, Q931_ALERTING_REQ, c);
  if (inBand) {
    r->progress = new Q931ProgInd();
    // Progress description 8 is Q.931's notice that in-band information, such as a tone, is now
    // available. Without inBand the element is omitted altogether.
    r->progress->description = 8;
  }
  QueueMessage(c, r);
  c->Trace("-> AlertingRequest-CallId[%d]", static_cast<int>(callId));
}

void ZISDNManager::SetupResponse(uint32_t callId) {
  char what[96];
  snprintf(what, sizeof what, "SetupResponse(CallId[%d])", static_cast<int>(callId));
  std::lock_guard<std::recursive_mutex> g(mMutex);
  ZISDNChannel* c = RequestChannel(callId, what);
  if (!c) return;
  QueueMessage(c, NewRequest<Q931SetupResp>(callId, Q931_SETUP_RESP, c));
  c->Trace("-> SetupResponse-CallId[%d]", static_cast<int>(callId));
}

void ZISDNManager::DisconnectRequest(uint32_t callId, uint8_t cause) {
  // Cause is printed three wide, so 16 appears as "Cause[ 16]" and the log columns line up.
  char what[96];
  snprintf(what, sizeof what, "DisconnectRequest(CallId[%d]-Cause[%3d])", static_cast<int>(callId), cause);
  std::lock_guard<std::recursive_mutex> g(mMutex);
  ZISDNChannel* c = RequestChannel(callId, what);
  if (!c) return;
  Q931DiscReq* r = NewRequest<Q931DiscReq>(callId, Q931_DISC_REQ, c);
  r->cause = new Q931Cause();
  r->cause->cause = cause;
  QueueMessage(c, r);
  c->Trace("-> DisconnectRequest-CallId[%d]-Cause[%3d]", static_cast<int>(callId), cause);
}

void ZISDNManager::ReleaseRequest(uint32_t callId, uint8_t cause) {
  char what[96];
  snprintf(what, sizeof what, "ReleaseRequest(CallId[%d]-Cause[%3d])", static_cast<int>(callId), cause);
  std::lock_guard<std::recursive_mutex> g(mMutex);
  ZISDNChannel* c = RequestChannel(callId, what);
  if (!c) return;
  Q931RelReq* r = NewRequest<Q931RelReq>(callId, Q931_RELEASE_REQ, c);
  r->cause = new Q931Cause();
  r->cause->cause = cause;
  QueueMessage(c, r);
  c->Trace("-> ReleaseRequest-CallId[%d]-Cause[%3d]", static_cast<int>(callId), cause);
}

void ZISDNManager::SingleStepTransferRequest(uint32_t callId, const char* number, bool awaitConnect) {
  char what[160];
  // The precision limits the text to the 21 digits that CopyDigits will keep, so the log shows the
  // number as it is sent.
  snprintf(what, sizeof what, "SingleStepTransferRequest(CallId[%d]-TransferredTo[%.21s]-AwaitConnect[%s])",
           static_cast<int>(callId), number ? number : "", TrueFalse(awaitConnect));
  std::lock_guard<std::recursive_mutex> g(mMutex);
  ZISDNChannel* c = RequestChannel(callId, what);
  if (!c) return;
  SingleStepTransferReq* r = NewRequest<SingleStepTransferReq>(callId, SINGLE_STEP_TRANSFER_REQ, c);
  r->transferredTo = new Q931CalledPartyNumber();
  CopyDigits(r->transferredTo->digits, number);
  r->transferredTo->typePlan = 0;
  r->awaitConnect = awaitConnect ? 1 : 0;
  // Traced before it is queued: the stack's thread deletes it once handed over.
  c->Trace("-> SingleStepTransferRequest-CallId[%d]-TransferredTo[%s]-AwaitConnect[%s]", static_cast<int>(callId),
           r->transferredTo->digits, TrueFalse(awaitConnect));
  QueueMessage(c, r);
}

void ZISDNManager::UserInformationRequest(uint32_t callId, const ZUserInformationEx* info) {
  char what[96];
  snprintf(what, sizeof what, "UserInformationRequest(CallId[%d])", static_cast<int>(callId));
  std::lock_guard<std::recursive_mutex> g(mMutex);
  ZISDNChannel* c = RequestChannel(callId, what);
  // Null information sends nothing, but only after the channel lookup, so a missing channel is
  // still logged.
  if (!c || !info) return;
  Q931UserInformationReq* r = NewRequest<Q931UserInformationReq>(callId, Q931_USER_INFO_REQ, c);
  r->userInformation = new ZUserInformationEx(*info);
  r->userInformation->length = info->length & 0xFF;
  // Reads the request's own copy and therefore has to come before QueueMessage.
  c->Trace("-> UserInformationRequest-CallId[%d]-UserInfoLength[%d]", static_cast<int>(callId),
           r->userInformation->length);
  QueueMessage(c, r);
}

void ZISDNManager::ProgressIndicationRequest(uint32_t callId, int description) {
  char what[96];
  snprintf(what, sizeof what, "ProgressIndicationRequest(CallId[%d]-ProgressIndicator[%d])", static_cast<int>(callId),
           description);
  std::lock_guard<std::recursive_mutex> g(mMutex);
  ZISDNChannel* c = RequestChannel(callId, what);
  if (!c) return;
  Q931ProgressIndicationReq* r = NewRequest<Q931ProgressIndicationReq>(callId, Q931_PROGRESS_REQ, c);
  r->progress = new Q931ProgInd();
  r->progress->description = static_cast<uint8_t>(description);
  QueueMessage(c, r);
  c->Trace("-> ProgressIndicationRequest-CallId[%d]-ProgressIndicator[%d]", static_cast<int>(callId), description);
}

void ZISDNManager::CallTransferRequest(uint32_t callId, uint32_t secondaryCallId, bool rerouteing, bool join) {
  char what[160];
  snprintf(what, sizeof what, "CallTransferRequest(CallId[%d]-SecondaryCallId[%d])", static_cast<int>(callId),
           static_cast<int>(secondaryCallId));
  std::lock_guard<std::recursive_mutex> g(mMutex);
  // Only the primary call needs a channel here; the id of the second call goes to the stack as
  // given.
  ZISDNChannel* c = RequestChannel(callId, what);
  if (!c) return;
  CallTransferReq* r = NewRequest<CallTransferReq>(callId, CALL_TRANSFER_REQ, c);
  r->primaryCallId = callId;
  r->secondaryCallId = secondaryCallId;
  r->rerouting = rerouteing ? 1 : 0;
  r->join = join ? 1 : 0;
  QueueMessage(c, r);
  c->Trace("-> CallTransferRequest-CallId[%d]-SecondaryCallId[%d]-Rerouteing[%s]-Join[%s]", static_cast<int>(callId),
           static_cast<int>(secondaryCallId), TrueFalse(rerouteing), TrueFalse(join));
}

// Takes ownership of the request: it is either deleted here for a bad link or left in the queue
// for the message thread. Callers must not read it afterwards.
void ZISDNManager::QueueMessage(ZISDNChannel* channel, Q931ServerMsg* request) {
  if (!request) return;
  std::string decoded;
  // Decoded before the request is queued, because the thread may hand it over as soon as the queue
  // is unlocked.
  MessageDecoder(request, decoded);
  if (request->nai < 0 || request->nai >= kMaxNai) {
    Logger()->LogNai(zllError, request->nai, "Message sent to invalid nai: %s", decoded.c_str());
    delete request;
    return;
  }
  if (!channel)
    Logger()->Error("%s: %s line %d: request without channel", __FILE__, "QueueMessage", __LINE__);
  Logger()->LogNai(zllTrace, request->nai, "-> %s", decoded.c_str());
  mQueue->Lock();
  mQueue->Add(request);
  mQueue->Unlock();
  // Pulsed after the unlock, so the woken thread finds the queue open. A pulse given while the
  // thread is busy loses nothing, since it looks at the queue again before it waits.
  ZHostSystem::PulseSystemEvent(mMessageEvent);
}

// ---------------------------------------------------------------- message thread

void* ZISDNManager::MessageThread(void* self) {
  ZHostSystem::ThreadSetPriority(1);
  static_cast<ZISDNManager*>(self)->RunMessages();
  return nullptr;
}

// Hands queued requests to the stack in the order they were added, without pausing while there are
// more. Requests still queued when IsTerminated is seen are left for the destructor to delete.
void ZISDNManager::RunMessages() {
  try {
    while (!IsTerminated.load()) {
      mQueue->Lock();
      ZListNode* head = mQueue->Head();
      if (!head) {
        mQueue->Unlock();
        ZHostSystem::WaitEvent(mMessageEvent, kMessageWaitMs);
        continue;
      }
      IsdnEvent* request = static_cast<IsdnEvent*>(head->Data);
      // When the stack reports its side for this link as not free, it is first told that the host
      // is free, and only then given the request.
      if (!ISDN(zIsdnIsLocalFree)(request->nai)) ISDN(zIsdnHostFreeInd)();
      ISDN(zIsdnServerEntry)(request);
      // Removal goes by the list node and does not read the request, which may already have been
      // deleted during the handover.
      mQueue->Remove(head);
      mQueue->Unlock();
    }
  } catch (...) {
    Logger()->Error("Erro desconhecido em %s", "MessageThread");
    return;
  }
  MessageThreadTerminated.store(true);
}

// ---------------------------------------------------------------- monitoring

void ZISDNManager::SetMonitoringFlags(const ZIsdnMonitoringFlags* flags) {
  // A null argument sends the present flags again; SetDefaultMonitoringFlags and DebugCmd use this
  // after changing mFlags in place.
  if (flags) mFlags = *flags;
  ISDN(zIsdnSetMonitoringFlags)(&mFlags);
}

namespace {

void ResetFlags(ZIsdnMonitoringFlags* f) {
  memset(f, 0, sizeof *f);
  f->mLogLevel = 1;
}

}  // namespace

void ZISDNManager::SetDefaultMonitoringFlags() {
  // Sets the values that hold if the file cannot be read: all flags off and log level 1. A file
  // that loads but has no mLogLevel gives level 0 instead, by the default of the read below.
  ResetFlags(&mFlags);
  const std::string path = std::string(Monitor ? Monitor->GetVersionedDirectory() : "") + "isdn.dat";
  try {
    Q9RConfigReader reader;
    reader.LoadFile(path.c_str(), true);
    // The keys are looked up exactly as written, so an entry in isdn.dat has to use the same
    // spelling, mQ931Sate included.
    struct {
      const char* key;
      uint8_t* flag;
    } const keys[] = {{"mCallControl", &mFlags.mCallControl}, {"mDebug", &mFlags.mDebug},
                      {"mLapdLog", &mFlags.mLapdLog},         {"mQ931MsgTx", &mFlags.mQ931MsgTx},
                      {"mQ931MsgRx", &mFlags.mQ931MsgRx},     {"mQ931Log", &mFlags.mQ931Log},
                      {"mSysLog", &mFlags.mSysLog},           {"mSysState", &mFlags.mSysState},
                      {"mQ931Sate", &mFlags.mQ931Sate},       {"mLapdMsgTx", &mFlags.mLapdMsgTx},
                      {"mLapdMsgRx", &mFlags.mLapdMsgRx},     {"mLapdState", &mFlags.mLapdState},
                      {"mCallControlIf", &mFlags.mCallControlIf}};
    for (const auto& k : keys) *k.flag = reader.GetBoolDef(k.key, false) ? 1 : 0;
    mFlags.mLogLevel = static_cast<uint32_t>(reader.GetIntDef("mLogLevel", 0));
  } catch (ZBaseException* e) {
    Logger()->Warning("%s: %s", path.c_str(), e->GetMessage() ? e->GetMessage() : "");
    // The exception is thrown as a pointer and ends here, so it is deleted. A failed load is not
    // fatal, and the flags are still passed to the stack below.
    delete e;
  }
  SetMonitoringFlags(nullptr);
}

// Chooses log groups by bit: 1 for Q.931, 2 for LAPD, 4 for call control and system. Each call
// starts from cleared flags, so groups do not add up between calls. For example, 5 turns on the
// first and third group with log level 8, and 0 turns everything off with level 1.
int ZISDNManager::DebugCmd(int bits) {
  ResetFlags(&mFlags);
  if (bits & 1) mFlags.mQ931Log = mFlags.mQ931MsgRx = mFlags.mQ931MsgTx = mFlags.mQ931Sate = 1;
  if (bits & 2) mFlags.mLapdLog = mFlags.mLapdMsgRx = mFlags.mLapdMsgTx = mFlags.mLapdState = 1;
  if (bits & 4)
    mFlags.mCallControlIf = mFlags.mSysLog = mFlags.mSysState = mFlags.mCallControl = mFlags.mDebug = 1;
  if (bits & 7) mFlags.mLogLevel = 8;
  if (bits & ~7) return zsInvalidParams;
  SetMonitoringFlags(nullptr);
  return zsSuccess;
}

void ZISDNManager::LogIsdnMessage(int level, const char* text, const IsdnEvent* message) {
  std::string decoded;
  MessageDecoder(message, decoded);
  // A null message is logged with link -1 and the text the decoder gives for it.
  Logger()->LogNai(level, message ? message->nai : -1, "%s%s", text, decoded.c_str());
}

namespace {

void Append(std::string& out, const char* format, ...) TARVO_PRINTF(2, 3);
void Append(std::string& out, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  // Cuts a piece longer than 511 characters instead of overrunning the buffer; the limit applies
  // to each call, not to the whole string.
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  out += text;
}

template <class T>
const T* As(const IsdnEvent* e) {
  // An unchecked cast: the caller must already have matched msgId to T, as the cases of
  // MessageDecoder do.
  return static_cast<const T*>(e);
}

}  // namespace

// Turns a message in either direction into one line of log text. The text is appended to out,
// which is not cleared, so callers pass an empty string. Optional parts may be null and show as
// empty text or 0, except for a missing progress indicator.
void ZISDNManager::MessageDecoder(const IsdnEvent* message, std::string& out) {
  if (!message) {
    out += "Log NULL???";
    return;
  }
  // Indications show the type and plan after reduction to known values, while requests show the
  // raw bits. A typePlan of 0x51 reads as T0x0-P0x1 in a setup indication and as T50-P1 in a setup
  // request.
  const auto typeOf = [](int typePlan) { return IntToTypeOfNumber(typePlan); };
  const auto planOf = [](int typePlan) { return IntToNumberingPlan(typePlan); };
  switch (message->msgId) {
    case Q931_SETUP_IND: {
      const Q931SetupInd* m = As<Q931SetupInd>(message);
      const Q931CallingPartyNumber* a = m->callingNumber;
      const Q931CalledPartyNumber* b = m->calledNumber;
      Append(out, "SetupIndication NumberA[%.22s(T0x%X-P0x%X)]-NumberB[%.22s(T0x%X-P0x%X)]", a ? a->digits : "",
             a ? typeOf(a->typePlan) : 0, a ? planOf(a->typePlan) : 0, b ? b->digits : "", b ? typeOf(b->typePlan) : 0,
             b ? planOf(b->typePlan) : 0);
      break;
    }
    case Q931_CALL_PROC_IND:
      out += "CallProceedingIndication";
      break;
    case Q931_MORE_INFO_IND:
      out += "MoreInfoIndication";
      break;
    case Q931_ALERTING_IND:
      out += "AlertingIndication";
      break;
    case Q931_CONNECTED_IND:
      out += "ConnectedIndication";
      break;
    case Q931_RELEASE_IND:
      Append(out, "ReleaseIndication Cause[%3d]", FirstCause(As<Q931ReleaseInd>(message)->cause));
      break;
    case Q931_DISC_IND:
      Append(out, "DisconnectIndication Cause[%3d]", FirstCause(As<Q931DiscInd>(message)->cause));
      break;
    case Q931_PROGRESS_IND:
      out += "ProgressIndication";
      break;
    case SSCT_RES:
      Append(out, "SingleStepTransferRes ErrorCause[%d]", As<SingleStepTransferRes>(message)->errorCause);
      break;
    case Q931_USER_INFO_IND: {
      const ZUserInformationEx* u = As<Q931UserInformationInd>(message)->userInformation;
      Append(out, "UserInformationIndication ProtocolDescriptor[0x%X] UserInfoLength[%d] UserInfo[%p]",
             u ? u->protocol : 0, u ? u->length : 0, u ? static_cast<const void*>(u->data) : nullptr);
      break;
    }
    case CALL_TRANSFER_RES: {
      const CallTransferRes* m = As<CallTransferRes>(message);
      // The result selects the form: 2 is an error, 0 a join with the second call's id, 1 a
      // rerouting. Other values add no text beyond the call id at the end.
      if (m->result == 2)
        Append(out, "CallTransferRes (Error) ErrorCause[%d]", m->errorCause);
      else if (m->result == 0)
        Append(out, "CallTransferRes (Join) SecondaryCallId[%d]", static_cast<int>(m->secondaryCallId));
      else if (m->result == 1)
        out += "CallTransferRes (Rerouteing)";
      break;
    }
    case Q931_SETUP_REQ: {
      const Q931SetupReq* m = As<Q931SetupReq>(message);
      const Q931CallingPartyNumber* a = m->callingNumber;
      const Q931CalledPartyNumber* b = m->calledNumber;
      Append(out, "SetupRequest NumberA[%.22s(T%X-P%X)] NumberB[%.22s(T%X-P%X)]", a ? a->digits : "",
             a ? a->typePlan & 0x70 : 0, a ? a->typePlan & 0x0F : 0, b ? b->digits : "", b ? b->typePlan & 0x70 : 0,
             b ? b->typePlan & 0x0F : 0);
      break;
    }
    case Q931_INFO_REQ: {
      const Q931CalledPartyNumber* b = As<Q931InfoReq>(message)->calledNumber;
      Append(out, "InfoRequest NumberB[%.22s]", b ? b->digits : "");
      break;
    }
    case Q931_CALL_PROC_REQ:
      out += "CallProcceedingRequest";
      break;
    case Q931_ALERTING_REQ:
      out += "AlertingRequest";
      break;
    case Q931_SETUP_RESP:
      out += "SetupResponse";
      break;
    case Q931_DISC_REQ:
      Append(out, "DisconnectRequest Cause[%3d]", FirstCause(As<Q931DiscReq>(message)->cause));
      break;
    case Q931_RELEASE_REQ:
      Append(out, "ReleaseRequest Cause[%3d]", FirstCause(As<Q931RelReq>(message)->cause));
      break;
    case Q931_STATUS_ENQ_REQ:
      out += "StatusEnquiryRequest";
      break;
    case SINGLE_STEP_TRANSFER_REQ: {
      const SingleStepTransferReq* m = As<SingleStepTransferReq>(message);
      Append(out, "SingleStepTransferRequest TransferredTo[%.22s] AwaitConnect[%s]",
             m->transferredTo ? m->transferredTo->digits : "", TrueFalse(m->awaitConnect != 0));
      break;
    }
    case Q931_USER_INFO_REQ: {
      const ZUserInformationEx* u = As<Q931UserInformationReq>(message)->userInformation;
      Append(out, "UserInformationRequest ProtocolDescriptor[0x%X] UserInfoLength[%d] UserInfo[%p]",
             u ? u->protocol : 0, u ? u->length : 0, u ? static_cast<const void*>(u->data) : nullptr);
      break;
    }
    case Q931_PROGRESS_REQ: {
      const Q931ProgInd* p = As<Q931ProgressIndicationReq>(message)->progress;
      // A missing indicator is printed from -1 and so appears as 0xFFFFFFFF, which no real
      // one-octet description can produce.
      Append(out, "ProgressIndicationRequest ProgressIndicator[0x%X]", p ? p->description : -1);
      break;
    }
    case CALL_TRANSFER_REQ: {
      const CallTransferReq* m = As<CallTransferReq>(message);
      Append(out, "CallTransferRequest PrimaryCall[%d] SecondaryCall[%d] Rerouteing[%s] Join[%s]",
             static_cast<int>(m->primaryCallId), static_cast<int>(m->secondaryCallId), TrueFalse(m->rerouting != 0),
             TrueFalse(m->join != 0));
      break;
    }
    case ISDN_MGMT_LINK_UP:
      Append(out, "LINK_ESTABLISH_IND - MsgId[%d] Source[%d] Destiny[%d]", message->msgId, message->source,
             message->destination);
      break;
    case ISDN_MGMT_LINK_DOWN:
      Append(out, "LINK_DEACTIVATE_IND - MsgId[%d] Source[%d] Destiny[%d]", message->msgId, message->source,
             message->destination);
      break;
    default:
      Append(out, "Invalid Message MsgId[0x%02X] Source[%d] Destiny[%d]", message->msgId, message->source,
             message->destination);
      break;
  }
  // Only messages in this range of ids are treated as Q931Msg with a call id; the cast must not be
  // applied to management events. A new call message needs an id within the range to have its call
  // logged.
  if (message->msgId >= Q931_SETUP_IND && message->msgId <= CALL_TRANSFER_REQ)
    Append(out, " callid=%d", static_cast<int>(static_cast<const Q931Msg*>(message)->callId));
}
