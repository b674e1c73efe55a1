/*
 * Drives a GSM device on USB: it starts and configures the device, passes the modem's event blocks
 * to their channels and exchanges audio. ProcessEvent takes one event from a received frame and
 * returns how many bytes to step over, leaving ordinary events to ZMixerDevice. UpdateAudioBuffer
 * holds the interface's lock while ExchangeAudio sends a request, reads the answer, runs each
 * block through the audio manager and writes the result back. That exchange reuses the device's
 * single frame and block buffer, so two passes must not overlap.
 */
#include <string.h>

#include "ZATBridge.h"
#include "ZATInterface.h"
#include "ZAudioManager.h"
#include "ZException.h"
#include "ZGsmDevice.h"
#include "ZMonitor.h"
#include "q9rcodes.h"

namespace {

const uint8_t kBlockFromModem = 189;
// The upper half of the first header word holds the code and the lower half the byte count, so a
// reply with 480 bytes is 0x201E0.
const uint32_t kRequest = 0x10000;
const uint32_t kReply = 0x20000;

void PutWord(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Reads low byte first on any host. The casts come before the shifts because a byte promoted to
// int could overflow when shifted by 24.
uint32_t Word(const uint8_t* p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Bulk transfers of the interface's context.
class BulkTransport : public ZGsmUSBDevice::Transport {
 public:
  // Borrows both pointers; the object lives for a single audio pass.
  BulkTransport(ZATBridge* bridge, ZATContext* context) : mBridge(bridge), mContext(context) {}
  int Write(const void* data, int bytes) override { return mBridge->BulkWrite(mContext, data, bytes); }
  int Read(void* data, int bytes) override { return mBridge->BulkRead(mContext, data, bytes); }

 private:
  ZATBridge* mBridge;
  ZATContext* mContext;
};

}  // namespace

ZGsmUSBDevice::ZGsmUSBDevice() : mFrame{} { SetDeviceType(zdtGSMUSB); }

ZGsmUSBDevice::~ZGsmUSBDevice() {}

void ZGsmUSBDevice::InitializeCallbacks() { BindHandlers(true, false); }

void ZGsmUSBDevice::SetBridge(ZBridge* bridge) {
  ZMixerDevice::SetBridge(bridge);
  // The device type decides the second count, so a derived type set in its constructor gets 0
  // here.
  SetChannels(1, mDeviceType == zdtGSMUSB ? 1 : 0, 0);
}

void ZGsmUSBDevice::SendFirmware() { GetIntf(0)->SendFile((GetDataDirectory() + GetFirmwareName()).c_str()); }

// An unavailable device is not started; its channels and the device itself report failure instead.
void ZGsmUSBDevice::StartOperation() {
  if (IsUnavailable()) {
    KillDeviceNotify();
    return;
  }
  ZMixerDevice::StartOperation();
}

void ZGsmUSBDevice::Warn(const char* format, int value) {
  if (Monitor) Monitor->Warning(mDeviceIndex, 0, format, value);
}

void ZGsmUSBDevice::SendConfig() {
  ZGsmConfig reader;
  try {
    LoadConfig(&reader);
  } catch (ZException* e) {
    // The exception goes to the bridge or, without one, is deleted here. Either way configuration
    // goes on with the reader as it stands.
    if (mBridge)
      mBridge->SetPendingException(e);
    else
      delete e;
  }
  // Whole units of 100: the default gives 1, and 250 gives 2.
  const int n = reader.GetIntDef("TempoGeracDTMF", 100) / 100;
  for (int i = 0; i < mChannelCount; ++i)
    if (ZGsmChannel* c = GsmChannel(i)) {
      c->SetModemDtmf(true);
      c->SendDtmfGenerationTime(n);
    }
  ZMixerDevice::SendConfig();
}

// Queues a failure for each channel that supplies an event, then one for the device. ObjectKind
// sets the last apart, as it is also queued under index 0.
void ZGsmUSBDevice::KillDeviceNotify() {
  for (int i = 0; mChannelArray && i < mChannelCount; ++i)
    if (ZChannel* c = mChannelArray[i])
      if (Q9R_EVENT* e = c->OnFail(static_cast<uint8_t*>(nullptr))) PutEvent(i, e);
  Q9R_EVENT* e = MakeEvent(EV_HARDWARE_FAIL, 0, 0);
  e->ObjectKind = zeokDevice;
  PutEvent(0, e);
}

int ZGsmUSBDevice::ProcessEvent(int dsp, uint8_t* message, int mode, int left) {
  if (message[0] != kBlockFromModem) {
    const int length = ZMixerDevice::ProcessEvent(dsp, message, mode, left);
    // The monitor gets a copy when the event is dispatched, not when it is merely measured, and no
    // more bytes than remain in the frame.
    if (mode == zdmDispatch && dsp == mSignalingDsp)
      if (Q9R_CMD_DEF* def = GetEvtDef(message[0]))
        MonitorEvent(static_cast<uint8_t>(def->Length), message,
                     static_cast<int>(def->Length) < left ? static_cast<int>(def->Length) : left);
    return length;
  }
  // The four header bytes are code, channel and a length with the high byte first. Without them
  // the length is unknown, so the rest of the frame is skipped.
  if (left < 4) {
    if (mode == zdmDispatch && Monitor)
      Monitor->Warning(mDeviceIndex, dsp, "Event %02X cut short by the end of its block", message[0]);
    return left;
  }
  // Length bytes 1 and 4 mean 260 bytes of data, 264 with the header.
  const int length = message[2] * 256 + message[3] + 4;
  // A block that claims more than the frame holds is dropped with the
  // rest of the frame.
  if (length > left) {
    if (mode == zdmDispatch && Monitor)
      Monitor->Warning(mDeviceIndex, dsp, "Event %02X cut short by the end of its block", message[0]);
    return left;
  }
  const int channel = message[1];
  if (channel >= mChannelCount) {
    if (mode == zdmDispatch && Monitor)
      Monitor->Warning(mDeviceIndex, dsp, "Event %02X received on invalid channel %d. Dev=%d", message[0], channel,
                       mDeviceIndex);
    // The length is valid even if the channel is not, so just this event is skipped and the next
    // one can still be read.
    return length;
  }
  if (mode != zdmDispatch) return length;
  if (ZGsmChannel* c = GsmChannel(channel)) ZGsmChannel::EvtRecvBlkFromModem(c, message, nullptr);
  if (dsp == mSignalingDsp) MonitorEvent(static_cast<uint8_t>(length % 256), message, length < 512 ? length : 512);
  return length;
}

void ZGsmUSBDevice::UpdateAudioBuffer() {
  ZATInterface* intf = dynamic_cast<ZATInterface*>(GetIntf(mAudioDsp));
  ZATBridge* bridge = dynamic_cast<ZATBridge*>(mBridge);
  if (!intf || !bridge || !mAudioBlock) return;
  BulkTransport transport(bridge, intf->GetContext());
  // Held for the whole exchange, so that other users of this lock cannot get between request,
  // answer and reply.
  intf->LockAccess();
  ExchangeAudio(transport);
  intf->UnlockAccess();
}

// One request, one answer and one reply; the frame and the block buffer
// are the device's (nothing allocated per pass).
void ZGsmUSBDevice::ExchangeAudio(Transport& t) {
  if (!mAudioBlock) return;
  PutWord(mFrame, kRequest);
  PutWord(mFrame + 4, 0);
  int r = t.Write(mFrame, kHeader);
  if (r != kHeader) {
    Warn("error: bulk write failed in audio request %i", r);
    return;
  }
  r = t.Read(mFrame, kFrame);
  if (r >= kHeader) {
    const uint32_t head = Word(mFrame);
    // An audio answer has 0 in its upper half; with anything else the lower half cannot be taken
    // as a byte count.
    if (head >> 16) {
      Warn("Erro reading audio frame, unexpected response", 0);
      return;
    }
    const int n = static_cast<int>(head & 0xFFFF);
    // The announced count must equal what was read after the header, or the blocks would cover
    // stale bytes of the frame.
    if (n != r - kHeader) {
      Warn("Audio frame buffer size error", 0);
    } else if (n > 0) {
      const int block = mAudioBlockSize;
      int m = 0;
      // Whole blocks only: 500 bytes with blocks of 160 give three, and the reply carries 480. A
      // block size of 0 would loop forever, hence the first test.
      for (int at = 0; block > 0 && at + block <= n; at += block) {
        uint8_t* p = mFrame + kHeader + at;
        memcpy(mAudioBlock.get(), p, static_cast<size_t>(block));
        if (mAudioManager) mAudioManager->UpdateData(mAudioBlock.get(), mAudioBufferSize);
        // The block returns to its own place in the frame, which becomes the reply. Without an
        // audio manager it goes back as it came.
        memcpy(p, mAudioBlock.get(), static_cast<size_t>(block));
        m += block;
      }
      PutWord(mFrame, kReply | static_cast<uint32_t>(m));
      PutWord(mFrame + 4, 0);
      const int w = t.Write(mFrame, kHeader + m);
      if (w != kHeader + m) Warn("error: bulk write failed in audio write %i", w);
    }
  } else {
    Warn("error: bulk read failed in audio size request %i", r);
  }
  // Counts down by one per pass that gets this far and stops at 0.
  if (mUnderrunHoldOff.load() > 0) --mUnderrunHoldOff;
}

// ---------------------------------------------------------------- ZGsmUSBHvxDevice

ZGsmUSBHvxDevice::ZGsmUSBHvxDevice() { SetDeviceType(zdtGSMUSBHvx); }

ZGsmUSBHvxDevice::~ZGsmUSBHvxDevice() {}

void ZGsmUSBHvxDevice::InitializeCallbacks() { BindHandlers(true, true); }

void ZGsmUSBHvxDevice::SetBridge(ZBridge* bridge) {
  ZGsmUSBDevice::SetBridge(bridge);
  // Done after the base call, so that nothing set there remains, and under both names, so that the
  // two counters cannot differ.
  mBaseChannelCount = ZDevice::mBaseChannelCount = 0;
}
