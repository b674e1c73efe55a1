#include "TimerManager.h"
#include "ZGw.h"
#include "MediaController.h"
#include "RtpPacket.h"
#include "zLog.h"

using namespace Vocal;

void ZGwCallState::process(ZMsg* msg, ZGwCall* call, ZGwChannel*) {
  GWLOG_WARN("State %s: message of kind %d for call %d not handled", name(), msg ? msg->getKind() : -1,
             call ? call->myCallId : -1);
}

// ------------------------------------------------------------ timers

namespace {

class ServiceTimers : public ZGwTimers {
 public:
  unsigned long long start(unsigned ms, void* context, Callback callback) override {
    return TimerManager::instance()->startTimer(ms, context, callback);
  }
  void* stop(unsigned long long id) override { return TimerManager::instance()->stopTimer(id); }
};

ServiceTimers gServiceTimers;
std::atomic<ZGwTimers*> gTimers{&gServiceTimers};

}  // namespace

ZGwTimers* ZGwTimers::instance() { return gTimers.load(); }

void ZGwTimers::use(ZGwTimers* timers) { gTimers.store(timers ? timers : &gServiceTimers); }

// ------------------------------------------------------------ call

namespace {

std::mutex gNextCallIdMutex;
int gNextCallId = 0;

// 0, 1, 2, ... and 0 again after the largest id.
int TakeCallId() {
  std::lock_guard<std::mutex> hold(gNextCallIdMutex);
  if (gNextCallId < 0) gNextCallId = 0;
  const int id = gNextCallId;
  gNextCallId = (int)((unsigned)gNextCallId + 1u);
  return id;
}

}  // namespace

void ZGwCall::setNextCallId(int id) {
  std::lock_guard<std::mutex> hold(gNextCallIdMutex);
  gNextCallId = id;
}

ZGwCall::ZGwCall(const SipCallId& id)
    : myCallId(TakeCallId()),
      myDestinationPort(ZGwCallMgr::instance()->getSipPort()),
      mySipCallId(id),
      myState(CallIdleState::instance()) {}

ZGwCall::~ZGwCall() {
  stopTimer();
  TransferedEvent(zgteCallDeleted, Data());
  myTransferring = false;
  delete myInvite;
  delete my200;
  delete myNew200;
  delete myReferMsg;
  if (myMediaSession) freeMediaSession();
  setLocalSdp(nullptr, false);
  setRemoteSdp(nullptr, false);
}

void ZGwCall::setInvite(SipCommand* invite) {
  if (invite == myInvite) return;
  delete myInvite;
  myInvite = invite;
  if (invite) invite->setKeep(true);
}

void ZGwCall::set200(StatusMsg* ok) {
  if (ok == my200) return;
  delete my200;
  my200 = ok;
  if (ok) ok->setKeep(true);
}

void ZGwCall::setLocalSdp(SipSdp* sdp, bool owned) {
  if (myLocalSdpOwned && myLocalSdp != sdp) delete myLocalSdp;
  myLocalSdp = sdp;
  myLocalSdpOwned = owned;
}

SipSdp* ZGwCall::getLocalSdp(bool release) {
  if (release) myLocalSdpOwned = false;
  return myLocalSdp;
}

void ZGwCall::setRemoteSdp(SipSdp* sdp, bool owned) {
  if (myRemoteSdpOwned && myRemoteSdp != sdp) delete myRemoteSdp;
  myRemoteSdp = sdp;
  myRemoteSdpOwned = owned;
}

int ZGwCall::getDestinationPort() const {
  return myDestinationPort < 1 ? ZGwCallMgr::instance()->getSipPort() : myDestinationPort;
}

void ZGwCall::freeMediaSession() {
  ZGwChannel* channel = nullptr;
  const int device = myDevice.load(), number = myChannel.load();
  if (device >= 0 && number >= 0) channel = ZGwDeviceMgr::instance()->getChannel(device, number);
  if (!channel) {
    if (!myTransferring) freeMediaSessionOnly();
    myKeepChannel = false;
    return;
  }
  bool released;
  {
    std::lock_guard<ZGwChannel> hold(*channel);
    if (channel->getCallId() == myCallId) channel->resetMediaSession();
    if (!myTransferring) freeMediaSessionOnly();
    released = channel->getCallId() < 0;
  }
  if (released && !myKeepChannel) channel->sendFreeEvent();
  myKeepChannel = false;
}

void ZGwCall::freeMediaSessionOnly() {
  if (!myMediaSession) return;
  Vocal::UA::MediaController::instance().freeSession(myMediaSession);
  myMediaSession = nullptr;
}

void ZGwCall::handleAudio(const char* data, int length, int codec, ZGwChannel* channel) {
  if (!channel || myState != CallActiveState::instance() || !myMediaSession) return;
  if (!gwFrameValid(data, length, "invalid tdmAudioBuffer")) return;
  const Vocal::UA::VCodecType type = (Vocal::UA::VCodecType)codec;
  for (int pass = 0; pass < 2; ++pass) {
    myMediaSession->sendAudioToIp(pass ? nullptr : data, pass ? 0 : length, type);
    RtpPacket* packet = nullptr;
    char* bytes = nullptr;
    int received = 0;
    myMediaSession->getAudioFromIp(&packet, &bytes, &received, type);
    if (packet) {
      channel->sendAudioToTdm(bytes, received);
      delete packet;
    }
    if (!myMediaSession->myMorePending) break;
  }
}

bool ZGwCall::sendDTMF(int digit) {
  if (myState != CallActiveState::instance() || !myMediaSession) return false;
  return myMediaSession->sendDTMF((char)digit);
}

void ZGwCall::recvDTMF(int event) {
  const int device = myDevice.load(), channel = myChannel.load();
  if (event < 0 || device < 0 || channel < 0) return;
  int digit = event;
  if (event <= 9)
    digit = '0' + event;
  else if (event == 10)
    digit = '*';
  else if (event == 11)
    digit = '#';
  else if (event <= 15)
    digit = 'A' + event - 12;
  ZGwCallMgr::insertMsg(new ChannelEventMsg(myCallId, device, channel, EV_GW_DTMF_DETECTED, digit));
}

void ZGwCall::startTimer(ZGwTimerId timer) {
  myTimerInterval = timer == NOTIFY_TIMER ? 300000 : timer == WAIT_FOR_BYE_TIMER ? 30000 : 500;
  myTimerElapsed = myTimerInterval;
  runTimer(timer);
}

void ZGwCall::restartTimer(ZGwTimerId timer) {
  myTimerInterval *= 2;
  if (timer != TIMER_2XX && myTimerInterval > 4000) myTimerInterval = 4000;
  myTimerElapsed += myTimerInterval;
  runTimer(timer);
}

void ZGwCall::runTimer(ZGwTimerId timer) {
  if (myTimerId) {
    GWLOG_WARN("startTimer(): timer already running, stopping now");
    stopTimer();
  }
  myTimerId = ZGwTimers::instance()->start((unsigned)myTimerInterval, new TimerMsg(timer, myCallId),
                                           ZGwCallMgr::timerCallback);
}

void ZGwCall::stopTimer() {
  if (!myTimerId) return;
  delete (TimerMsg*)ZGwTimers::instance()->stop(myTimerId);
  myTimerId = 0;
}
