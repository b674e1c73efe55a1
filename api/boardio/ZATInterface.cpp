/*
 * Runs the framed USB exchange with a board, queues its commands, passes on its events and loads
 * its firmware. The loop thread wakes the request thread, whose Update sends an event request,
 * reads the reply and, if the board wants commands, sends the pending ones in one frame. An event
 * block is handled twice, at once on the request thread and again from the ring on the dispatch
 * thread. SetDevice must come before SetBridge, which reads the device, and SetBridge before
 * StartCommunication, since it sets the buffer sizes and clears the stop flag.
 */
#include "ZATInterface.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "Q9RGlobals.h"
#include "ZDevice.h"
#include "ZException.h"
#include "ZHostSystem.h"
#include "ZInterfaceThreads.h"
#include "ZLogger.h"
#include "ZMonitor.h"

using namespace ZATFrames;

int ZATInterface::StopSteps = 33;

namespace {

bool Finished() { return Q9R::Finished.load(); }

const int kBootReplySize = 256;

// Closes the firmware file on every path.
class FileCloser {
 public:
  explicit FileCloser(FILE* f) : mFile(f) {}
  ~FileCloser() {
    if (mFile) fclose(mFile);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  FILE* mFile;
};

// A bootloader reply of n bytes whose announced payload lies within it and
// whose check word is right.
bool BootReplyOk(const uint8_t* reply, int n) {
  // The length test must come first, because CheckCRC reads as many payload bytes as the header
  // announces. With n = 9 a length of 1 passes, while 2 is refused before the check word is looked
  // at. Callers have already made sure that n covers the header.
  return PayloadLength(reply) + kHeaderSize <= n && CheckCRC(reply);
}

}  // namespace

ZATInterface::ZATInterface() {}

ZATInterface::~ZATInterface() {
  // The threads wait on the events closed below, so they are asked to stop first.
  if (!ThreadsEnded()) StopCommunication();
  if (void* ev = mRequestEvent.exchange(nullptr)) ZHostSystem::CloseSystemEvent(ev);
  if (void* ev = mDispatchEvent.exchange(nullptr)) ZHostSystem::CloseSystemEvent(ev);
  delete mContext;
}

int ZATInterface::Count(ZList& list) {
  list.Lock();
  const int n = list.Count();
  list.Unlock();
  return n;
}

// Throws a heap-allocated exception by pointer, so whoever catches it must delete it, as Update
// does.
void ZATInterface::ReportError(int code, const char* text) {
  throw new ZException(mDevice ? mDevice->GetDeviceIndex() : -1, mIndex, code, text);
}

void ZATInterface::Fail(const char* text) { ReportError(6, text); }

void ZATInterface::Warn(const char* format, int value) {
  char text[128];
  snprintf(text, sizeof text, format, value);
  if (mDevice) mDevice->Warning(mIndex, text);
}

void ZATInterface::SetDevice(int index, ZBoardDevice* device) {
  mIndex = index;
  mDevice = static_cast<ZDevice*>(device);
  mAccessMutex = device ? device->GetAccessMutex() : nullptr;
  mBufferMonitor.reset(new ZIntfMonitor(index, device ? device->GetDeviceIndex() : 0));
}

// Takes ownership of context: the previous one is deleted unless the same is passed again, and one
// that is not a ZATContext is deleted at once.
void ZATInterface::SetBridge(ZBridge* bridge, ZBridgeContext* context) {
  mBridge = dynamic_cast<ZATBridge*>(bridge);
  if (mContext != context) delete mContext;
  mContext = dynamic_cast<ZATContext*>(context);
  if (!mContext) delete context;
  // The cap leaves room for the header: 512 - 8 = 504 payload bytes. A negative size becomes 0,
  // with which AddCommand refuses every message.
  int max = mDevice->GetDescriptorHex("CmdBufSize");
  if (max > kMaxFrame - kHeaderSize) max = kMaxFrame - kHeaderSize;
  mMaxPayload = max > 0 ? max : 0;
  mEventBuffer.assign(mMaxPayload, 0xAA);
  mRing.SetBufSize(mMaxPayload + 2, 20);
  mStopped.store(false);
}

void ZATInterface::LockAccess() {
  if (mAccessMutex) ZHostSystem::EnterLocalMutex(mAccessMutex);
}

void ZATInterface::UnlockAccess() {
  if (mAccessMutex) ZHostSystem::LeaveLocalMutex(mAccessMutex);
}

bool ZATInterface::CheckDSPState() { return mBridge && mBridge->PingDevice(mContext, 500) == 0; }

const char* ZATInterface::ReadIntfName() {
  // Asks for the name until EvtSoftwareID, on the request or dispatch thread, has stored it. The
  // delay grows by one each round, 5151 in total, and the result is empty if no answer came.
  for (int k = 1; k <= 101; ++k) {
    {
      std::lock_guard<std::mutex> lock(mNameMutex);
      if (mName[0]) return mName;
    }
    const uint8_t request = 0x23;
    if (mDevice) mDevice->SendRawCommand(static_cast<unsigned char>(mIndex), &request, 1);
    ZHostSystem::Delay(k);
  }
  std::lock_guard<std::mutex> lock(mNameMutex);
  return mName;
}

// Takes ownership even when it refuses a message. The first byte is the length of the rest, and
// only the rest counts towards the limit of mMaxPayload - 10. With a payload limit of 64 that is
// 54: when 50 bytes are queued, a message of 4 still joins the pending list and one of 5 goes to
// overflow.
bool ZATInterface::AddCommand(uint8_t* message) {
  if (!message) return false;
  const int n = message[0];
  // A message no command frame could carry would block the overflow list.
  if (n == 0 || n > mMaxPayload - 10) {
    delete[] message;
    return false;
  }
  // This lock also guards mQueuedBytes. The overflow lock is taken inside it, as in SendCommands;
  // the reverse order could deadlock.
  mQueue.pending.Lock();
  if (mQueuedBytes + n > mMaxPayload - 10) {
    mQueue.overflow.Lock();
    mQueue.overflow.Add(message);
    mQueue.overflow.Unlock();
  } else {
    mQueuedBytes += n;
    mQueue.pending.Add(message);
  }
  mQueue.pending.Unlock();
  RequestUpdate();
  return true;
}

void ZATInterface::RequestUpdate() {
  // The event is null until the request thread has created it. A command queued earlier is still
  // sent, because that thread looks at the pending list before it waits.
  if (void* ev = mRequestEvent.load()) ZHostSystem::PulseSystemEvent(ev);
}

void ZATInterface::PulseDispatchHandle() {
  if (void* ev = mDispatchEvent.load()) ZHostSystem::PulseSystemEvent(ev);
}

// ---------------------------------------------------------------- exchange

int ZATInterface::Update() {
  // Returns 7 when the exchange failed or the device is not operating, 1 when the commands could
  // not be sent, else 0, also when the board wanted no commands.
  uint8_t* payload = nullptr;
  const int rx = InterfaceRxData(&payload);
  if (rx == 1) {
    if (mDevice->IsOperating()) {
      if (mFailures++ > kFailureLimit) {
        mDevice->SetUnavailable(true);
        mDevice->Warning(0, "USB read fail, device unplugged?");
      }
      ZHostSystem::Delay(1);
    } else {
      mFailures = 0;
    }
    return 7;
  }
  mFailures = 0;
  if (!mDevice->IsOperating()) return 7;
  int result = 0;
  if (rx == 0) result = SendCommands() ? 0 : 1;
  if (payload) {
    uint8_t slot[2 + kMaxFrame];
    slot[0] = static_cast<uint8_t>(mEventLength);
    slot[1] = static_cast<uint8_t>(mEventLength >> 8);
    memcpy(slot + 2, payload, mEventLength);
    try {
      // If Add throws, the dispatch thread will not see this block, but the first pass below still
      // handles it.
      mRing.Add(slot, mEventLength + 2);
    } catch (ZException* e) {
      mDevice->Warning(mIndex, e->GetMessage() ? e->GetMessage() : "");
      delete e;
    }
    DispatchEventBuffer(payload, mEventLength, zdmFirstPass);
  }
  return result;
}

int ZATInterface::InterfaceRxData(uint8_t** payload) {
  *payload = nullptr;
  // Held over write and read, so that no other holder of the access mutex comes between the
  // request and its reply. Each return below must release it.
  LockAccess();
  mResponse[0] = mResponse[1] = 0;
  mResponse[2] = kEventRequest;
  mResponse[3] = 0;
  const int size = PackCRC(mResponse);
  int n = mBridge ? mBridge->BulkWrite(mContext, mResponse, size) : -1;
  if (n != size) {
    UnlockAccess();
    Warn("error: bulk write failed in command request %i", n);
    return 1;
  }
  // Request and reply share this buffer; the fill keeps request bytes from passing as part of a
  // short reply.
  memset(mResponse, 0x99, sizeof mResponse);
  n = mBridge->BulkRead(mContext, mResponse, kMaxFrame);
  if (n < kHeaderSize) {
    UnlockAccess();
    Warn("error: bulk read failed in command size request %i", n);
    return 1;
  }
  const Reply reply = ClassifyReply(mResponse, n, mMaxPayload);
  if (const char* w = FlagWarning(reply.Flags)) mDevice->Warning(0, w);
  if (reply.Kind == kReplyUnknown || reply.Kind == kReplyShort) {
    UnlockAccess();
    mDevice->Warning(0, "Error receiving evet buffer, unknow response");
    return 1;
  }
  if (reply.Kind == kReplyBadCheck) {
    UnlockAccess();
    mDevice->Warning(0, "Invalid CRC in event buffer");
    return 1;
  }
  if (reply.Length > 0) {
    // The copy relies on ClassifyReply, which is given mMaxPayload, to refuse a longer payload, as
    // this buffer holds no more.
    memset(mEventBuffer.data(), 0, mEventBuffer.size());
    memcpy(mEventBuffer.data(), mResponse + kHeaderSize, reply.Length);
    mEventLength = reply.Length;
    *payload = mEventBuffer.data();
    if (mBufferMonitor && ZLogger::IsOptionActive(zlsFirmware, zlfFwModemChar))
      mBufferMonitor->LogEventBuffer(mEventBuffer.data(), reply.Length);
  }
  UnlockAccess();
  return reply.Code == kResponseNoCommands ? 3 : 0;
}

bool ZATInterface::SendCommands() {
  if (mDevice->IsUnavailable()) {
    mQueue.pending.Lock();
    for (ZListNode* n = mQueue.pending.Head(); n; n = n->Next) delete[] static_cast<uint8_t*>(n->Data);
    mQueue.pending.Clear();
    mQueuedBytes = 0;
    mQueue.pending.Unlock();
    return false;
  }
  mQueue.pending.Lock();
  if (mQueue.pending.Count() == 0) {
    mQueue.pending.Unlock();
    return true;
  }
  // Joins the messages without their length bytes: {2, A, B} and {1, C} give the payload A B C and
  // a total of 3. The pending lock stays held over the write, so AddCommand waits until
  // mQueuedBytes is right again.
  int total = 0;
  for (ZListNode* node = mQueue.pending.Head(); node; node = node->Next) {
    const uint8_t* m = static_cast<const uint8_t*>(node->Data);
    // AddCommand and the refill below keep the sum within mMaxPayload - 10, so this only guards
    // the copy. The lock is released first because ReportError throws.
    if (total + m[0] > mMaxPayload) {
      mQueue.pending.Unlock();
      ReportError(4, "ZATUSB: command buffer overflow");
    }
    memcpy(mCommand + kHeaderSize + total, m + 1, m[0]);
    total += m[0];
    mDevice->MonitorCommand(m);
  }
  // Freed before the write, so a failed write does not send these messages again.
  for (ZListNode* node = mQueue.pending.Head(); node; node = node->Next) delete[] static_cast<uint8_t*>(node->Data);
  mQueue.pending.Clear();
  mCommand[0] = static_cast<uint8_t>(total);
  mCommand[1] = static_cast<uint8_t>(total >> 8);
  mCommand[2] = kCommandFrame;
  mCommand[3] = 0;
  const int size = PackCRC(mCommand);
  LockAccess();
  const int n = mBridge ? mBridge->BulkWrite(mContext, mCommand, size) : -1;
  UnlockAccess();
  const bool ok = n == size;
  if (!ok) Warn("error: bulk write failed in command write %i", n);
  if (mBufferMonitor) mBufferMonitor->LogCommandBuffer(mCommand + kHeaderSize, total);

  // Moves messages up in order and stops at the first that does not fit, so that none behind it
  // overtakes it. With a limit of 54, lengths 30, 20 and 10 move the first two (50), since 60 is
  // too much.
  mQueue.overflow.Lock();
  int queued = 0;
  while (ZListNode* head = mQueue.overflow.Head()) {
    uint8_t* m = static_cast<uint8_t*>(head->Data);
    if (queued + m[0] > mMaxPayload - 10) break;
    queued += m[0];
    mQueue.overflow.Remove(head);
    mQueue.pending.Add(m);
  }
  mQueue.overflow.Unlock();
  mQueuedBytes = queued;
  mQueue.pending.Unlock();
  return ok;
}

// The text may lack its terminator at the end of the block, so the search is bounded by left. With
// left = 10 and the text AB the result is 4 (code, two characters, zero); with left = 3 and no
// zero it is 3.
int ZATInterface::EvtSoftwareID(const uint8_t* message, int left) {
  int limit = left - 1 < mMaxPayload ? left - 1 : mMaxPayload;
  const uint8_t* text = message + 1;
  int len = 0;
  while (len < limit && text[len] != 0) ++len;
  const int keep = len < static_cast<int>(sizeof mName) - 1 ? len : static_cast<int>(sizeof mName) - 1;
  {
    std::lock_guard<std::mutex> lock(mNameMutex);
    // The second test catches a longer stored name: ABC and AB agree in two characters, but the
    // third is not zero.
    if (strncmp(mName, reinterpret_cast<const char*>(text), keep) != 0 || mName[keep] != 0) {
      memcpy(mName, text, keep);
      mName[keep] = 0;
    }
  }
  return len < left - 1 ? len + 2 : left;
}

void ZATInterface::DispatchEventBuffer(const uint8_t* payload, int length, int mode) {
  if (!payload || !mDevice) return;
  auto halted = [this]() { return !mDevice->IsOperating() || mStopped.load() || Finished(); };
  if (halted()) return;
  if (length > mMaxPayload) length = mMaxPayload;
  // A stop may come in the middle of a block, so it is tested again before each message.
  ZMailbox::WalkEvents(payload, length, [&](const uint8_t* m, int left) -> int {
    if (halted()) return -1;
    if (m[0] == 0xC0) return EvtSoftwareID(m, left);
    return mDevice->ProcessEvent(mIndex, const_cast<uint8_t*>(m), mode, left);
  });
}

void ZATInterface::DispatchEvents() {
  uint8_t copy[612];
  const int slot = mMaxPayload + 2;
  memset(copy, 0, sizeof copy);
  for (;;) {
    mRing.Lock();
    uint8_t* s = mRing.PopTail();
    if (!s) {
      mRing.Unlock();
      break;
    }
    // Copied under the lock, so that the events are processed with the ring free for the request
    // thread.
    memcpy(copy, s, slot);
    mRing.Unlock();
    if (mStopped.load() || Finished()) break;
    int length = copy[0] | (copy[1] << 8);
    if (length > mMaxPayload) length = mMaxPayload;
    DispatchEventBuffer(copy + 2, length, zdmDispatch);
  }
  // Runs once after the ring is drained, and also when it was empty, which the periodic pulse of
  // HandleRequestsThread relies on.
  if (mDevice && mDevice->IsOperating() && !mStopped.load() && !Finished()) mDevice->DeliverEvents();
}

// ---------------------------------------------------------------- firmware upload

void ZATInterface::SendFile(const char* path) {
  // The ping answer steers the start: at 0 the board is reset first, 1 is refused, and then only
  // 4, the bootloader, is accepted. Fail throws, so the code after each test can rely on it.
  if (!mBridge) Fail("ZATUSB: unknow firmware running");
  const uint8_t* image = mDevice->GetIdImage();
  const int ping = mBridge->PingDevice(mContext, 500);
  if (ping == 1) Fail("ZATUSB: unknow firmware running");
  if (ping == 0) {
    mBridge->Reset(mDevice->GetDeviceObject(), true);
    if (!mBridge->ReScanDevice(image, &mContext)) Fail("ZATUSB: device not found after bootloader sequence");
  }
  if (mBridge->PingDevice(mContext, 500) != 4) Fail("ZATUSB: can't initialize device's bootloader");
  FILE* file = fopen(path, "rb");
  if (!file) {
    std::string text = std::string("Firmware file not found.[") + path + "]";
    Fail(text.c_str());
  }
  FileCloser closer(file);

  uint8_t frame[kMaxFrame];
  uint8_t reply[kBootReplySize];
  memset(frame, 0, sizeof frame);
  int size = BootloaderPackageData(kBootVersion, 0, frame);
  if (mBridge->BulkWrite(mContext, frame, size) != size) Fail("ZATUSB: error asking bootloader version request");
  memset(reply, 0, sizeof reply);
  int n = mBridge->BulkRead(mContext, reply, sizeof reply);
  if (n < kHeaderSize) Fail("ZATUSB: error reading bootload version reply");
  if (PayloadLength(reply) != 1 || n < kHeaderSize + 1) Fail("ZATUSB: error reading bootload version");
  if (reply[kHeaderSize] != 1) Fail("ZATUSB: bootloader not supported");

  // Both carry over between lines: upper completes the addresses of later data records, and start,
  // used by the end record, stays 0 without a type 5 record.
  uint32_t upper = 0, start = 0;
  bool booted = false;
  // A line with 16 data bytes has 43 characters (1 + 2 + 4 + 2 + 32 + 2) and fits with its line
  // end; one reported as over-long is refused.
  char line[50];
  bool overLong = false;
  while (!booted && ZHostSystem::ReadLine(line, sizeof line, file, &overLong)) {
    const int length = static_cast<int>(strlen(line));
    HexRecord r = overLong ? HexRecord() : ParseHexLine(line, length);
    if (overLong) r.Error = "ZATUSB: invalid firmware line (size)";
    if (r.Error) Fail(r.Error);
    if (r.Type == 4) {
      upper = r.Value;
      continue;
    }
    if (r.Type == 5) {
      start = r.Value;
      continue;
    }
    if (r.Type != 0 && r.Type != 1) continue;
    memset(frame, 0, sizeof frame);
    char text[96];
    if (r.Type == 0) {
      // Address 0x0100 with upper 0x08000000 gives 0x08000100. The address takes four payload
      // bytes, so 16 data bytes make a length of 20 and a frame of 28.
      Put32(frame + kHeaderSize, r.Address | upper);
      memcpy(frame + kHeaderSize + 4, r.Data, r.Count);
      size = BootloaderPackageData(kBootData, r.Count + 4, frame);
      if (mBridge->BulkWrite(mContext, frame, size) != size) Fail("ZATUSB: write failed, sending firmware block");
      n = mBridge->BulkRead(mContext, reply, sizeof reply);
      if (n < kHeaderSize) Fail("ZATUSB: write failed while confirmating delivery of last firmware block (size)");
      if (!BootReplyOk(reply, n))
        Fail("ZATUSB: write failed while confirmating delivery of last firmware block (crc)");
      // An empty reply payload counts as success; otherwise its first byte must be 0.
      if (PayloadLength(reply) > 0 && reply[kHeaderSize] != 0) {
        snprintf(text, sizeof text, "ZATUSB: bootloader returns failure in last sent block (%i)", reply[kHeaderSize]);
        Fail(text);
      }
      continue;
    }
    // Only the type 1 record gets here. It boots the firmware and ends the loop, so later lines
    // are not read.
    Put32(frame + kHeaderSize, start);
    size = BootloaderPackageData(kBootStart, 4, frame);
    if (mBridge->BulkWrite(mContext, frame, size) != size) Fail("ZATUSB: firmware initialization fail");
    n = mBridge->BulkRead(mContext, reply, sizeof reply);
    if (n < kHeaderSize) Fail("ZATUSB: firmware boot confirmation fail (size)");
    if (!BootReplyOk(reply, n)) Fail("ZATUSB: firmware boot confirmation fail (crc)");
    if (PayloadLength(reply) > 0 && reply[kHeaderSize] != 0) {
      snprintf(text, sizeof text, "ZATUSB: bootloader returns fail to boot firmware (%i)", reply[kHeaderSize]);
      Fail(text);
    }
    booted = true;
  }
  if (!booted) Fail("ZATUSB: firmware not initialized, firmware file may be corrupt");
  mBridge->StopDevice(mDevice->GetDeviceObject(), false);
  if (!mBridge->ReScanDevice(image, &mContext)) Fail("ZATUSB: device not found after firmware initialization");
}

// ---------------------------------------------------------------- threads

void ZATInterface::StartOne(int role) {
  if (!mThreads.Start(role, ZATStarter, this)) ReportError(1, "Interface thread did not start.");
}

void ZATInterface::StartCommunication() {
  // This case does not throw: it leaves a warning and a stopped interface without threads.
  if (mDevice->IsUnavailable()) {
    mDevice->SetOperating(false);
    mStopped.store(true);
    mDevice->Warning(0, "ZATUSB: firmware not running");
    return;
  }
  if (!mDevice->IsFirmwareRunning() && (!mBridge || mBridge->PingDevice(mContext, 500) != 0))
    ReportError(6, "ZATUSB: device not interrupted");
  StartOne(ZRoleThreads::krRequest);
  StartOne(ZRoleThreads::krDispatch);
  StartOne(ZRoleThreads::krLoop);
}

void* ZATInterface::ZATStarter(void* arg) {
  NotifyThreadInit();
  ZATInterface* intf = static_cast<ZATInterface*>(arg);
  return intf->mThreads.Run(intf->mDevice ? intf->mDevice->GetDeviceIndex() : -1, intf->mIndex, &intf->mStopped,
                            "ZATInterface::ZATStarter", [intf](int role) {
                              if (role == ZRoleThreads::krRequest)
                                intf->HandleRequestsThread();
                              else if (role == ZRoleThreads::krLoop)
                                intf->IntrLoopThread();
                              else
                                intf->DispatchEventsThread();
                            });
}

void ZATInterface::HandleRequestsThread() {
  void* request = ZHostSystem::CreateSystemEvent(nullptr);
  mRequestEvent.store(request);
  mThreads.TakeRole();
  ZHostSystem::ThreadSetPriority(2);
  int exchanges = 0;
  while (!mStopped.load()) {
    int w = 0;
    // With commands pending, such as those moved up from overflow, the next exchange follows at
    // once. The wait has no time limit, so a stop has to pulse the event.
    if (Count(mQueue.pending) == 0) w = ZHostSystem::WaitEvent(request, ZHostSystem::kInfinite);
    if (mStopped.load()) break;
    if (mDevice->IsUnavailable()) {
      mDevice->KillDeviceNotify();
      PulseDispatchHandle();
      return;
    }
    if (w != 0 && w != 2) ReportError(1, "ZATUSB: fail while waiting interrupt");
    int r;
    {
      ZNoCancel guard;
      r = Update();
    }
    pthread_testcancel();
    if (mIndex == mDrivingIndex) ++exchanges;
    if (r == 0) {
      mRing.Lock();
      // On the driving interface a pulse also comes without new blocks, once 12 exchanges have
      // passed since the last one, so that DispatchEvents still calls DeliverEvents.
      if (mRing.GetCount() > 0 || exchanges > 11) {
        PulseDispatchHandle();
        exchanges = 0;
      }
      mRing.Unlock();
    }
  }
}

void ZATInterface::IntrLoopThread() {
  mThreads.TakeRole();
  ZHostSystem::ThreadSetPriority(3);
  const bool driving = mIndex == mDrivingIndex;
  for (unsigned pass = 0; !mStopped.load() && !Finished(); ++pass) {
    ZHostSystem::Delay(8);
    if (mStopped.load() || Finished()) break;
    if (mDevice->IsUnavailable()) {
      // Wakes the request thread, which then finds the device unavailable, notifies it and ends.
      RequestUpdate();
      return;
    }
    {
      ZNoCancel guard;
      if (driving) mDevice->UpdateAudioBuffer();
      // Only odd passes ask for an exchange: with a delay of 8 per pass, that is one in about 16.
      if (pass % 2) RequestUpdate();
      if (driving && mDevice->IsOperating()) mDevice->TimerEvent();
    }
    pthread_testcancel();
  }
}

void ZATInterface::DispatchEventsThread() {
  void* dispatch = ZHostSystem::CreateSystemEvent(nullptr);
  mDispatchEvent.store(dispatch);
  mThreads.TakeRole();
  ZHostSystem::ThreadSetPriority(1);
  while (!mStopped.load() && !Finished()) {
    int w = 0;
    mRing.Lock();
    const int count = mRing.GetCount();
    mRing.Unlock();
    if (count == 0) w = ZHostSystem::WaitEvent(dispatch, ZHostSystem::kInfinite);
    if (mStopped.load() || Finished()) break;
    // Blocks stay in the ring until the device operates; the stop test inside keeps this wait from
    // holding up a shutdown.
    while (!mDevice->IsOperating()) {
      if (mStopped.load() || Finished()) return;
      ZHostSystem::Delay(20);
    }
    if (w != 0 && w != 2) ReportError(1, "ZATUSB: fail in event dispatch");
    {
      ZNoCancel guard;
      DispatchEvents();
    }
    pthread_testcancel();
  }
}

void ZATInterface::StopCommunication() {
  // Set before the pulses, so that woken threads see it. The request and dispatch threads wait
  // without a time limit and need the pulse, while the loop thread wakes from its own delay.
  mStopped.store(true);
  mThreads.Stop(mDevice ? mDevice->GetDeviceIndex() : -1, mIndex, StopSteps, [this](bool) {
    PulseDispatchHandle();
    RequestUpdate();
  });
}
