// The mailbox exchange of a shared-memory interface: command queue and
// block, event block, ring and the two passes over received blocks.
#include <stdio.h>
#include <string.h>

#include <string>

#include "ZBoardMonitors.h"
#include "ZBridge.h"
#include "ZException.h"
#include "ZHostSystem.h"
#include "ZInterface.h"
#include "ZLogger.h"

namespace {

std::string Format(const char* format, unsigned a, unsigned b) {
  char text[128];
  snprintf(text, sizeof text, format, a, b);
  return text;
}

}  // namespace

// SetIntfType has to run first, because IsSignaling selects the command buffer size and whether
// status bytes are added. The work buffer holds those status bytes followed by the block, in the
// order in which they lie in DSP memory.
void ZInterface::SetupExchange() {
  mExchange = dynamic_cast<ZExchangeDevice*>(mDevice);
  // Without the exchange's view of the device (firmware upload alone) there
  // is no exchange to set up.
  if (!mExchange) return;
  const int deviceIndex = mDevice->GetDeviceIndex();
  const bool statusKind = IsStatusKind(mExchange->GetDeviceTypeCode());
  const int dataBase = mDevice->GetDescriptorHex("DspIdmaDataMemAddr");
  mCmdHeaderSize = mDevice->GetDescriptorHex("CmdHeaderSize");
  mInterruptGranularity = mExchange->GetDescriptorInt("InterruptGranularity", 8);
  mMaxCmdBufSize = mDevice->GetDescriptorHex(IsSignaling() ? "MaxCmdBufSizeA" : "MaxCmdBufSizeB");
  mMonitorSize = 0;
  mMonitorBuf.clear();
  if (statusKind && mIndex == 0) {
    mMonitorAddr = mDevice->GetDescriptorHex("MonitorBufferAddr") + dataBase;
    mMonitorSize = mDevice->GetDescriptorHex("MonitorBufferSize");
    // One NUL past the board's bytes: a text filling the buffer stays
    // terminated for the monitor callback, which gets no size.
    if (mMonitorSize > 0) mMonitorBuf.assign(mMonitorSize + 1, 0);
  }
  const int statusSize = statusKind && IsSignaling() ? mExchange->GetIntfStatusSize() : 0;
  mWorkLen = mCmdHeaderSize + mMaxCmdBufSize + statusSize;
  // The queue keeps 10 bytes of the command buffer free, so a size of 10 or less could carry no
  // message. The total must stay below 612, since DispatchEvents copies that many bytes to its
  // stack: 300 command and 64 status bytes leave at most 247 for the header.
  if (mCmdHeaderSize < ZMailbox::kCmdHeaderSize || mMaxCmdBufSize <= 10 || statusSize < 0 ||
      mWorkLen >= kDispatchCopy) {
    char text[160];
    snprintf(text, sizeof text, "Invalid mailbox sizes: CmdHeaderSize %d, MaxCmdBufSize %d, status %d",
             mCmdHeaderSize, mMaxCmdBufSize, statusSize);
    throw new ZException(deviceIndex, mIndex, 6, text);
  }
  mWork.assign(mWorkLen, 0xAA);
  mLastBlock.assign(mMaxCmdBufSize + mCmdHeaderSize, 0xBB);
  mLastBlockLen = 0;
  mRing.SetBufSize(mWorkLen, 20);
  mBufferMonitor.reset(new ZIntfMonitor(mIndex, deviceIndex));
}

void ZInterface::SetIntfType(int signaling, int audio) {
  mSignalingNumber = signaling;
  mAudioNumber = audio;
}

// Takes ownership of a non-null message, which must come from new[] and carry its length in byte
// 0. It is deleted here when rejected, otherwise by SendCommands once copied into a block. True
// means queued, not yet sent.
bool ZInterface::AddCommand(uint8_t* message) {
  if (!message) return false;
  const int n = message[0];
  // A message the block could never carry would block the overflow list.
  if (n == 0 || n > mMaxCmdBufSize - 10) {
    delete[] message;
    return false;
  }
  bool overflow = false;
  mQueue.pending.Lock();
  // With a buffer size of 100 the limit is 90: 80 bytes queued plus a message of 15 makes 95, so
  // it goes to the overflow list. Both lists are locked in the order pending, overflow, as in
  // SendCommands; the reverse order could deadlock.
  if (mQueuedBytes + n > mMaxCmdBufSize - 10) {
    mQueue.overflow.Lock();
    mQueue.overflow.Add(message);
    mQueue.overflow.Unlock();
    overflow = true;
  } else {
    mQueuedBytes += n;
    mQueue.pending.Add(message);
  }
  mQueue.pending.Unlock();
  if (overflow || mKind == zikInterrupt) RequestUpdate();
  return true;
}

bool ZInterface::WriteHandshake() { return mDsp.WriteSingleData(mMailboxAddr, mHandshake) != 0; }

// Writes one block behind the handshake word, which Update writes only after this succeeds. All
// pending messages go into a single block; then the overflow list refills the pending list for the
// next exchange. A failed write sets mResendLast.
bool ZInterface::SendCommands() {
  if (mResendLast) {
    // The previous block never reached the board: write it again as it
    // was, before any newer message.
    bool ok = mDsp.WriteInterface(mMailboxAddr + 1, mLastBlock.data(), mLastBlockLen) != 0;
    if (ok) mResendLast = false;
    return ok;
  }
  mQueue.pending.Lock();
  // With nothing queued an empty block is still written, so the exchange goes on and the board can
  // hand over its next events.
  if (mQueue.pending.Count() == 0) {
    uint8_t empty[ZMailbox::kEmptyBlockSize];
    ZMailbox::BuildEmptyBlock(mHandshake, empty);
    mQueue.pending.Unlock();
    mAnswerOwed = false;
    return mDsp.WriteInterface(mMailboxAddr + 1, empty, sizeof empty) != 0;
  }
  std::vector<const uint8_t*> messages;
  int n = 0;
  for (ZListNode* node = mQueue.pending.Head(); node; node = node->Next) {
    const uint8_t* m = static_cast<const uint8_t*>(node->Data);
    messages.push_back(m);
    n += m[0];
  }
  if (n > mMaxCmdBufSize) {
    mQueue.pending.Unlock();
    ReportError(4, "Command buffer overflow.");
  }
  const int written = n + 2 + mCmdHeaderSize;
  memset(mWork.data(), 0, written);
  ZMailbox::BuildCommandBlock(messages, mIndex, mWork.data());
  if (IsSignaling() && mExchange)
    for (const uint8_t* m : messages) mExchange->MonitorCommand(m);
  for (const uint8_t* m : messages) delete[] m;
  mQueue.pending.Clear();
  mQueuedBytes = 0;
  // The messages are already deleted, so this copy is the only source for a resend after a failed
  // write.
  memcpy(mLastBlock.data(), mWork.data(), written);
  mLastBlockLen = static_cast<uint16_t>(written);
  bool ok = mDsp.WriteInterface(mMailboxAddr + 1, mWork.data(), written) != 0;
  mAnswerOwed = true;

  const uint8_t* msg = mWork.data() + 2;
  bool log = true;
  if (written == 7 && msg[0] == 0x2F) log = false;
  else if (written == 9 && msg[0] == 0x2F && msg[2] == 0x2F)
    log = ZLogger::IsOptionActive(zlsFirmware, zlfFwLinkErrors);
  else if (written == 9 && msg[0] == 0x59)
    log = ZLogger::IsOptionActive(zlsFirmware, zlfFwModemChar);
  if (log && mBufferMonitor) mBufferMonitor->LogCommandBuffer(mWork.data(), written);

  // Messages move over in order, and the first one that doesn't fit ends the refill, so later ones
  // can't overtake it. The pending lock is still held, which keeps AddCommand from changing
  // mQueuedBytes before the new total is stored.
  mQueue.overflow.Lock();
  int total = 0;
  while (ZListNode* head = mQueue.overflow.Head()) {
    uint8_t* m = static_cast<uint8_t*>(head->Data);
    if (total + m[0] > mMaxCmdBufSize - 10) break;
    total += m[0];
    mQueue.overflow.Remove(head);
    mQueue.pending.Add(m);
  }
  mQueuedBytes = total;
  mQueue.overflow.Unlock();
  mQueue.pending.Unlock();
  if (!ok) mResendLast = true;
  return ok;
}

// Returns true when the board has handed over the mailbox. *out stays null if it brought no
// events, else it points into mWork and is valid only until SendCommands reuses that buffer. A
// non-null status also fetches the status bytes that lie just before the mailbox, in the same
// read.
bool ZInterface::ReadIntfBuffer(uint8_t** out, uint8_t* status) {
  *out = nullptr;
  ZBridge* bridge = mDsp.GetBridge();
  const int s = status && mExchange ? mExchange->GetIntfStatusSize() : 0;
  const int room = mWorkLen - s;  // bytes of the block part of the work buffer
  int r = bridge ? bridge->GetFirstReadLength() : 0;
  // Six bytes are the least a block takes: handshake, two size bytes and three after the events.
  // The size is therefore known after the first read.
  if (r < 6) r = 6;
  if (r > room) r = room;
  uint8_t* block = mWork.data() + s;
  if (!mDsp.ReadInterface(mMailboxAddr - s, mWork.data(), s + r)) {
    if (mDevice) mDevice->Warning(mIndex, bridge ? bridge->GetErrorStr() : "read failed");
    return false;
  }
  // Other threads read the status area meanwhile (ZDevice::GetIntfStatusByte).
  for (int i = 0; i < s; ++i) __atomic_store_n(status + i, mWork[i], __ATOMIC_RELAXED);
  // The CT-bus status: the lower and upper byte of status word 62, the
  // upper byte of word 63 (the area above keeps upper bytes only).
  if (s >= 64) {
    uint8_t raw[4];
    if (mDsp.ReadBuffer(mMailboxAddr - s + 62, raw, sizeof raw)) mExchange->CtBusStatus(raw[1], raw[0], raw[2]);
  }
  const uint8_t h = block[0];
  if (h == ZMailbox::kChecksumError) {
    if (mEverWritten && !WriteHandshake()) ReportError(2, bridge ? bridge->GetErrorStr() : "");
    mDevice->Warning(mIndex, "Received a check sum error from the board.");
    return false;
  }
  if (h == 0 || h == 1) return false;
  if (h != ZMailbox::kReady) {
    char text[64];
    snprintf(text, sizeof text, "Invalid hand shake: %X.", h);
    mDevice->Warning(mIndex, text);
    WriteHandshake();
    return false;
  }
  if (bridge) bridge->RealignBuffer(block + 1, 2, zamSwap16);
  int d = ZMailbox::EventSize(block);
  // The reduced size is written back into the block, because Update and DispatchEventBuffer take
  // it from there again.
  if (d > mMaxCmdBufSize) {
    mDevice->Warning(mIndex, Format("0x%X < CmdSize == 0x%X", mMaxCmdBufSize, d).c_str());
    d = mMaxCmdBufSize - 3;
    block[1] = static_cast<uint8_t>(d >> 8);
    block[2] = static_cast<uint8_t>(d);
  }
  if (d == 0) return true;
  if (d + 6 > room) {
    d = room - 6;
    block[1] = static_cast<uint8_t>(d >> 8);
    block[2] = static_cast<uint8_t>(d);
  }
  // Only the rest is fetched: with a first read of 6 and 20 event bytes the block has 26, so 20
  // more are read from offset 6.
  if (r < d + 6 && !mDsp.ReadInterface(mMailboxAddr + r, block + r, d + 6 - r)) {
    mDevice->Warning(mIndex, bridge ? bridge->GetErrorStr() : "read failed");
    return false;
  }
  *out = block;
  if (status && mExchange && IsStatusKind(mExchange->GetDeviceTypeCode())) {
    uint16_t sum = ZMailbox::EventChecksum(block + 3, d);
    uint16_t got = static_cast<uint16_t>((block[d + 4] << 8) | block[d + 5]);
    if (sum != got) mDevice->Warning(mIndex, "Got an invalid check sum.");
  }
  bool log = true;
  if (block[3] == 0xD6 && d == 2) {
    log = ZLogger::IsOptionActive(zlsFirmware, zlfFwModemChar);
  } else if (block[3] == 0xD4 && (d == 34 || d == 68)) {
    int sum = 0;
    for (int i = 0; i < d + 3; ++i) sum += block[3 + i];
    // A status event whose byte sum equals the previous one isn't logged again.
    log = ZLogger::IsOptionActive(zlsFirmware, zlfFwLinkErrors) && sum != mLastStatusSum;
    mLastStatusSum = sum;
  }
  if (log && mBufferMonitor) {
    std::vector<uint8_t> raw(block + 1, block + d + 6);
    if (bridge) bridge->RealignBuffer(raw.data(), 2, zamSwap16);
    mBufferMonitor->LogEventBuffer(raw.data(), static_cast<int>(raw.size()));
  }
  return true;
}

// Runs one exchange: take the event block, dispatch it, write commands, then the handshake. The
// handshake comes last so that it is never set ahead of a complete block. Returns 0 when done, 7
// when no block could be taken, and 1 when a write failed or nothing is set up. While the device
// operates, 52 failed reads in a row raise an error.
int ZInterface::Update() {
  if (mStartupEvent) ZHostSystem::PulseSystemEvent(mStartupEvent);
  if (mWork.empty()) return 1;  // no exchange set up
  // After a failed block write the mailbox is still the host's: the event
  // block was taken already, so only the block is written again.
  if (!mResendLast) {
    const bool statusKind = mExchange && IsStatusKind(mExchange->GetDeviceTypeCode());
    uint8_t* status = statusKind && IsSignaling() && mExchange->GetIntfStatusSize() > 0
                          ? mExchange->GetIntfStatusBuffer()
                          : nullptr;
    uint8_t* block = nullptr;
    if (!ReadIntfBuffer(&block, status)) {
      if (mExchange && mExchange->IsOperating()) {
        if (++mNotReady >= kNotReadyLimit) {
          mNotReady = 0;
          ReportError(3, "DSP fail, hand shake not acknowledged.");
        }
        ZHostSystem::Delay(1);
      } else {
        mNotReady = 0;
      }
      return 7;
    }
    mNotReady = 0;
    if (block) {
      // If the ring refuses the block, only the later pass loses it; the immediate pass below
      // still runs.
      try {
        mRing.Add(block, ZMailbox::EventSize(block) + 6);
      } catch (ZException* e) {
        mDevice->Warning(mIndex, e->GetMessage() ? e->GetMessage() : "");
        delete e;
      }
      DispatchEventBuffer(block, 0);
    }
    if (mMonitorSize > 0 && mExchange && mExchange->WantsR2Buffer()) {
      if (!mDsp.ReadInterface(mMonitorAddr, mMonitorBuf.data(), mMonitorSize))
        ReportError(5, "Monitor buffer fail.");
      if (mMonitorBuf[0] != 0) mExchange->R2Buffer(mMonitorBuf.data(), mMonitorSize);
    }
  }
  if (!SendCommands()) return 1;
  mEverWritten = true;
  if (!WriteHandshake()) return 1;
  return 0;
}

// Update calls this with mode 0 right after reading, and DispatchEvents with mode 1 for the same
// block from the ring. The callback returns the length of the event it used, or -1 to end the
// walk; a halt is tested before each event.
void ZInterface::DispatchEventBuffer(uint8_t* block, int mode) {
  if (!block || !mExchange) return;
  auto halted = [this]() { return !mExchange->IsOperating() || mStopped || mExchange->IsStopping(); };
  if (halted()) return;
  int d = ZMailbox::EventSize(block);
  if (d + 6 > mWorkLen) d = mWorkLen - 6;
  if (d <= 0) return;
  const int audio = mExchange->GetAudioDspIndex();
  ZMailbox::WalkEvents(block + 3, d, [&](const uint8_t* m, int left) -> int {
    if (halted()) return -1;
    if (m[0] == 0xC0) {
      int limit = left - 1 < mMaxCmdBufSize ? left - 1 : mMaxCmdBufSize;
      const uint8_t* text = m + 1;
      int len = 0;
      while (len < limit && text[len] != 0) ++len;
      int keep = len < static_cast<int>(sizeof mName) - 1 ? len : static_cast<int>(sizeof mName) - 1;
      // The first non-empty text is kept: readers on other threads use it
      // once it is published; of the two dispatch passes that may meet it,
      // the first to claim it writes it.
      if (keep > 0 && !mNameClaimed.exchange(true, std::memory_order_acq_rel)) {
        memcpy(mName, text, keep);
        mName[keep] = 0;
        mNameKnown.store(true, std::memory_order_release);
      }
      // Code byte, text and NUL: "AB" gives 2 + 2 = 4. Without a NUL the text takes all that is
      // left.
      return len < left - 1 ? len + 2 : left;
    }
    if (m[0] == 0xD0 && mIndex == audio) return -1;
    return mExchange->ProcessEvent(mIndex, const_cast<uint8_t*>(m), mode, left);
  });
}

// Each block is copied under the ring lock and dispatched outside it, so event handling doesn't
// hold up Update when it adds a block. A stop drops the block just taken and leaves the others in
// the ring.
void ZInterface::DispatchEvents() {
  uint8_t copy[kDispatchCopy];
  memset(copy, 0, mWorkLen + 1 <= kDispatchCopy ? mWorkLen + 1 : kDispatchCopy);
  for (;;) {
    mRing.Lock();
    uint8_t* slot = mRing.PopTail();
    if (!slot) {
      mRing.Unlock();
      break;
    }
    memcpy(copy, slot, mWorkLen);
    mRing.Unlock();
    if (mStopped || (mExchange && mExchange->IsStopping())) break;
    DispatchEventBuffer(copy, 1);
  }
  if (mExchange && mExchange->IsOperating() && !mStopped && !mExchange->IsStopping()) mExchange->DeliverEvents();
}

void ZInterface::PulseDispatchHandle() {
  // The handle is loaded once, so a concurrent SetDispatchEvent can't swap it between test and
  // use.
  if (void* ev = mDispatchEvent.load()) ZHostSystem::PulseSystemEvent(ev);
}

// Requests the name up to 11 times, 100 ms apart, so it can block for about 1.1 s. The name is
// stored by DispatchEventBuffer, so blocks must be dispatched meanwhile; otherwise the result is
// an empty string.
const char* ZInterface::ReadIntfName() {
  for (int i = 0; i < 11 && !mNameKnown.load(std::memory_order_acquire); ++i) {
    if (mExchange) {
      const uint8_t request = 0x23;
      mExchange->SendRaw(mIndex, &request, 1);
    }
    ZHostSystem::Delay(100);
  }
  return mNameKnown.load(std::memory_order_acquire) ? mName : "";
}
