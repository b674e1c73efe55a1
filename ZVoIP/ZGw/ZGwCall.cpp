#include "TimerManager.h"
#include "ZGw.h"
#include "MediaController.h"
#include "zLog.h"

using namespace Vocal;

void ZGwCallState::process(ZMsg* msg, ZGwCall* call, ZGwChannel*) {
  GWLOG_WARN("State %s: message of kind %d for call %d not handled", name(), msg ? msg->getKind() : -1,
             call ? call->myCallId : -1);
}

ZGwIdleState* ZGwIdleState::instance() {
  static ZGwIdleState state;
  return &state;
}

void ZGwIdleState::processSipInvite(SipCommand* invite) {
  GWLOG_WARN("SIP_INVITE not handled, dropped: %s", invite ? invite->getSipCallId().encode().c_str() : "");
}

void ZGwIdleState::processSeizureCommand(ApiMsg* msg, ZGwChannel*, void*, int) {
  GWLOG_WARN("App command (%d) not handled", msg ? msg->myCommand : -1);
}

CallPresentState* CallPresentState::instance() {
  static CallPresentState state;
  return &state;
}

RegisterState* RegisterState::instance() {
  static RegisterState state;
  return &state;
}

void RegisterState::processRegisterCommand(RegisterApiMsg* msg) {
  GWLOG_WARN("App command (%d) not handled", msg ? msg->myCommand : -1);
}

static std::atomic<int> gNextCallId{1};

ZGwCall::ZGwCall(const SipCallId& id)
    : myCallId(gNextCallId.fetch_add(1)), mySipCallId(id), myState(ZGwIdleState::instance()) {}

ZGwCall::~ZGwCall() {
  stopTimer();
  freeMediaSession();
  delete myInvite;
}

void ZGwCall::setInvite(SipCommand* invite) {
  if (invite == myInvite) return;
  delete myInvite;
  myInvite = invite;
  if (invite) invite->setKeep(true);
}

void ZGwCall::freeMediaSession() {
  if (!myMediaSession) return;
  Vocal::UA::MediaController::instance().freeSession(myMediaSession);
  myMediaSession = nullptr;
}

void ZGwCall::handleAudio(const char*, int, int, ZGwChannel*) {}

bool ZGwCall::sendDTMF(int) { return false; }

void ZGwCall::startTimer(int timer, unsigned ms) {
  stopTimer();
  myTimer = TimerManager::instance()->startTimer(ms, new TimerMsg(timer, myCallId), ZGwCallMgr::timerCallback);
}

void ZGwCall::stopTimer() {
  if (!myTimer) return;
  delete (TimerMsg*)TimerManager::instance()->stopTimer(myTimer);
  myTimer = 0;
}
