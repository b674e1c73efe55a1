/*
 * Follows R2 calls on an open channel and ties an incoming leg to the outgoing leg it is forwarded
 * to. Line changes are copied to the partner, then interpreted by the call status of the leg that
 * received them, and finally both legs are checked for release. Register signals on the incoming
 * leg collect digits, while those on the outgoing leg steer the incoming leg's register state. The
 * states are atomics because one leg changes the other's; the digit buffers are filled under
 * mLock.
 */
#include "ZOpenR2Channel.h"

#include "ZDevice.h"
#include "ZDeviceList.h"
#include "ZHostSystem.h"
#include "Q9RGlobals.h"
#include "q9rcodes.h"

namespace {

// Line changes this soon after the devices started are not calls.
const uint32_t kStartUpIgnoreMs = 1000;

// Patterns with C taken as 0 and D as 1.
const uint8_t kIdle = 0x9;       // also clear-forward
const uint8_t kSeizure = 0x1;
const uint8_t kAck = 0xD;        // also clear-back
const uint8_t kAnswer = 0x5;

// Keeps A and B and forces C to 0 and D to 1, so patterns compare on A and B alone: 0xB gives 0x8,
// then 0x9, which is kIdle.
uint8_t AB(uint8_t pattern) { return static_cast<uint8_t>((pattern & 0x0C) | 0x01); }

enum { kPairIdle = 0, kPairWaiting = 1, kPairConnected = 2 };

}  // namespace

// Indexed by ZMfcStates, so the order must follow the enum.
const char ZOpenR2Channel::MfcStateNames[6][30] = {"DNIS", "ANI", "1a CategA", "2a CategA", "Cond B", "Encerrada"};

ZOpenR2Channel::ZOpenR2Channel() : mMfcState(zmfcEncerrada), mPairState(kPairIdle), mCategory(0), mCategoryB(0) {
  SetPulseDetectDuration(0, 0);
}

ZLogger* ZOpenR2Channel::GetLogger() {
  static ZLogger* logger = new ZLogger(zlsQ9R, zlqCallControl, "OPEN_R2", "call_control", 16);
  return logger;
}

// Null when there is no partner or the partner is another kind of channel; callers test for it.
ZOpenR2Channel* ZOpenR2Channel::Forward() const { return dynamic_cast<ZOpenR2Channel*>(mForward); }
ZOpenR2Channel* ZOpenR2Channel::Reverse() const { return dynamic_cast<ZOpenR2Channel*>(mForwardedFrom); }

void ZOpenR2Channel::StartUp() {
  ZCASChannel::StartUp();
  SetMfcState(zmfcEncerrada);
}

void ZOpenR2Channel::StartUpDelayed() {
  ZCASChannel::StartUpDelayed();
  SetLine(kIdle);
}

void ZOpenR2Channel::SetMfcState(int state) {
  // The range check also protects the index into MfcStateNames.
  if (state < zmfcDnis || state > zmfcEncerrada) return;
  if (mMfcState.exchange(state) != state) Trace("MFC: %s", MfcStateNames[state]);
}

bool ZOpenR2Channel::MoveMfcState(int from, int to) {
  // Compare-and-set keeps a state changed meanwhile by the other leg from being overwritten; the
  // result tells the caller whether the step was taken.
  if (!mMfcState.compare_exchange_strong(from, to)) return false;
  Trace("MFC: %s", MfcStateNames[to]);
  return true;
}

void ZOpenR2Channel::ResetCall() {
  SetMfcState(zmfcDnis);
  ZCASChannel::ResetCall();
}

void ZOpenR2Channel::SetMfcDetection(uint8_t mode) { SendCommand(CM_CAS_SET_MFC_DETECT_MODE, &mode); }

void ZOpenR2Channel::OnNewCall(int status) {
  ZCASChannel::OnNewCall(status);
  // The call status itself serves as the detection mode, except that a failed call sends 0.
  SetMfcDetection(status == zcsFail ? 0 : static_cast<uint8_t>(status));
  // An outgoing leg starts out waiting for its acknowledgement, which OnLineReceived uses to tell
  // it from a clear-back.
  mPairState.store(status == zcsIncoming ? kPairIdle : kPairWaiting);
}

Q9R_EVENT* ZOpenR2Channel::OnRelease(uint8_t* message) {
  ResetCall();
  SetMfcDetection(1);
  // Calls the mixer class directly, so the CAS class's own release handling is not run.
  return ZMixerChannel::OnRelease(message);
}

Q9R_EVENT* ZOpenR2Channel::OnFail(uint8_t* message) {
  Q9R_EVENT* e = ZCASChannel::OnFail(message);
  ResetCall();
  // Codes 161 to 165 become causes 1 to 5; 163 gives 3.
  if (e && message && message[0] >= 161 && message[0] <= 165) e->AddInfo = message[0] - 160;
  return e;
}

void ZOpenR2Channel::OnSetCategB(int category) {
  SetMfcState(zmfcEncerrada);
  mCategoryB.store(category);
  EnableAudio();
  if (ZOpenR2Channel* f = Forward()) f->EnableAudio();
}

void ZOpenR2Channel::OnDisconnect() { Queue(mDevice->MakeEvent(EV_DISCONNECT, 0, 0)); }

void ZOpenR2Channel::InternalOnConnect() {
  // Runs on the outgoing leg. When it has an incoming partner, the connect event is raised there
  // and not here, though audio is opened on both.
  if (ZOpenR2Channel* r = Reverse()) {
    r->CloseIGMFC();
    r->EnableAudio();
    r->Queue(r->OnConnect());
  } else {
    Queue(OnConnect());
  }
  CloseIGMFC();
  EnableAudio();
}

void ZOpenR2Channel::ConnectMixers(ZOpenR2Channel* other) {
  if (!other) return;
  if (other->GetDevice() != mDevice) {
    // The channel index of a mixer source names a channel of its own device.
    Log(zllWarning, "Legs on devices %d and %d: audio not connected (CT-bus left to the application)",
        mDevice->GetDeviceIndex(), other->GetDevice()->GetDeviceIndex());
    return;
  }
  ZMixerParams p = {0, zmsChannel, other->GetIndex()};
  const int here = SendCommand(CM_MIXER, &p);
  // The same parameters are reused for the opposite direction with only the source channel
  // replaced.
  p.Index = mIndex;
  const int there = other->SendCommand(CM_MIXER, &p);
  // The board's mixers serve its first channels only.
  if (here != zsSuccess || there != zsSuccess)
    Log(zllWarning, "CM_MIXER between channels %d and %d failed (%d, %d): audio not connected", mIndex,
        other->GetIndex(), here, there);
}

void ZOpenR2Channel::CheckRelease() {
  const uint8_t line = GetLineByte();
  // The line byte holds two patterns, one per nibble, and both must have A set and B clear. 0x99
  // passes; 0x9D does not, as its low nibble has B set.
  if ((line & 0x0C) != 0x08 || (line & 0xC0) != 0x80) return;
  int status = GetCallStatus();
  // The exchange to free lets one caller through, so a release seen from both legs is queued once.
  if (status == zcsFree || !mCallStatus.compare_exchange_strong(status, zcsFree)) return;
  Queue(OnRelease(nullptr));
}

Q9R_EVENT* ZOpenR2Channel::OnLineReceived(uint8_t pattern) {
  ZDeviceList* list = Q9R::DeviceList.load();
  const unsigned start = list ? list->GetStartTick() : 0;
  if (start == 0 || ZHostSystem::GetTick() - start < kStartUpIgnoreMs) return nullptr;
  const uint8_t g = AB(pattern);
  ZOpenR2Channel* forward = Forward();
  ZOpenR2Channel* reverse = Reverse();
  // A seizure opens a new call only on a free channel; anything else is just passed on to the
  // forward leg.
  if (GetCallStatus() != zcsFree || g != kSeizure) {
    if (forward) forward->SetLine(pattern);
  } else {
    OnNewCall(zcsIncoming);
    Queue(mDevice->MakeEvent(EV_SEIZURE_START, 0, 0));
    if (forward) {
      forward->OnNewCall(zcsOutgoing);
      // The pattern is copied as received, with its C and D bits, not in the reduced form used for
      // comparison.
      forward->SetLine(pattern);
    }
  }
  if (reverse && reverse != forward) reverse->SetLine(pattern);

  const int status = GetCallStatus();
  if (status == zcsIncoming && g == kIdle) {
    // Without a partner, clear-forward ends the call at once. With one, the release waits for
    // CheckRelease, and the disconnect is reported only if the outgoing leg was connected.
    if (!forward) {
      OnDisconnect();
      Queue(OnRelease(nullptr));
    } else if (forward->mPairState.load() == kPairConnected) {
      OnDisconnect();
    }
  } else if (status == zcsOutgoing) {
    if (g == kAnswer) {
      InternalOnConnect();
    } else if (g == kAck) {
      int waiting = kPairWaiting;
      // Acknowledgement and clear-back are the same pattern, 0xD, so the pair state decides. The
      // first 0xD moves 1 to 2 and joins the audio; the next finds 2, sets 0 and reports a
      // disconnect.
      if (mPairState.compare_exchange_strong(waiting, kPairConnected)) {
        if (reverse) ConnectMixers(reverse);
      } else {
        mPairState.store(kPairIdle);
        OnDisconnect();  // clear-back
      }
    } else if (g == kIdle && !reverse) {
      Queue(OnRelease(nullptr));
    }
  }

  // The leg whose line was copied may be the one whose call ends here.
  CheckRelease();
  if (forward) forward->CheckRelease();
  if (reverse && reverse != forward) reverse->CheckRelease();
  if (mPairState.load() == kPairConnected) {
    EnableAudio();
    if (reverse) reverse->EnableAudio();
  }
  return ZCASChannel::OnLineReceived(pattern);
}

Q9R_EVENT* ZOpenR2Channel::OnMfcReceived(int n) {
  ZOpenR2Channel* forward = Forward();
  ZOpenR2Channel* reverse = Reverse();
  if (forward && n != 0) {
    Q9R_EVENT* call = nullptr;
    {
      std::lock_guard<std::recursive_mutex> g(mLock);
      // Signal 10 stands for digit 0, while 1 to 9 map to their own character.
      const char digit = static_cast<char>(n == 10 ? '0' : '0' + n);
      switch (mMfcState.load()) {
        case zmfcDnis:
          // Digits past the twentieth are dropped.
          if (mBPos < 20) mBNumber[mBPos++] = digit;
          break;
        case zmfcAni:
          if (n > 10)
            SetMfcState(zmfcDnis);
          else if (mAPos < 20)
            mANumber[mAPos++] = digit;
          break;
        case zmfcCategA1:
          mCategory.store(n);
          SetMfcState(zmfcAni);
          break;
        case zmfcCategA2:
          mCategory.store(n);
          SetMfcState(zmfcCondB);
          // Built under the lock because it reads both number buffers, then queued after the lock
          // is released.
          call = MakeNewCallEvent(n, mBNumber, mANumber, n);
          break;
        default:
          break;
      }
    }
    Queue(call);
  }
  if (reverse) {
    switch (n) {
      case 0:
        // OnSetCategB sets the state to zmfcEncerrada, so the next test succeeds in the same pass
        // and both legs are closed.
        if (reverse->GetMfcState() == zmfcCondB) reverse->OnSetCategB(0);
        if (reverse->GetMfcState() == zmfcEncerrada) {
          reverse->CloseIGMFC();
          CloseIGMFC();
        }
        break;
      case 5:
        // One signal makes at most one step: the first 5 moves zmfcDnis to zmfcCategA1, and
        // another 5 in that state moves on to zmfcAni.
        if (!reverse->MoveMfcState(zmfcCategA1, zmfcAni)) reverse->MoveMfcState(zmfcDnis, zmfcCategA1);
        break;
      case 4:
        reverse->Queue(reverse->mDevice->MakeEvent(EV_CHANNEL_FAIL, 5, 0));
        break;
      case 3:
        reverse->MoveMfcState(zmfcDnis, zmfcCategA2);
        break;
      case 1: {
        const int s = reverse->GetMfcState();
        // Passing the state just read makes the move lapse if it changed in between.
        if (s != zmfcCategA2 && s != zmfcCondB) reverse->MoveMfcState(s, zmfcDnis);
        break;
      }
      default:
        break;
    }
  }
  return ZCASChannel::OnMfcReceived(n);
}
