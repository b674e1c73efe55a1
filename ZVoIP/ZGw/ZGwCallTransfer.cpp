// Transfers: the REFER of an active call, the NOTIFYs of its subscription,
// the follow-up call's outcome, and the hand-over of a call's channel to an
// INVITE that replaces it.
#include <string.h>

#include <memory>

#include "SipTransfer.h"
#include "ZGw.h"
#include "ZGwStates.h"
#include "zLog.h"

using namespace Vocal;

namespace {

ZGwCallMgr* Mgr() { return ZGwCallMgr::instance(); }

// The NOTIFY of the call's REFER subscription: a request of the REFER's
// dialog like any other, its route set included (a REFER in the dialog
// carries Route, not Record-Route); NULL when the dialog is not there.
std::unique_ptr<NotifyMsg> ReferNotify(ZGwCall* call, const char* state) {
  std::unique_ptr<NotifyMsg> notify = gwstates::InDialogNotify(call);
  if (notify) notify->setSubscriptionState(state);
  return notify;
}

void SendNotify(ZGwCall* call, NotifyMsg& notify) { Mgr()->sendInDialog(notify, *call); }

ZGwChannel* ChannelOf(ZGwCall* call) {
  const int device = call->myDevice, number = call->myChannel;
  return device >= 0 && number >= 0 ? ZGwDeviceMgr::instance()->getChannel(device, number) : nullptr;
}

// Deletes a call whose channel may have gone to its follow-up call: a
// channel that is no longer its own is not its to free.
void DeleteTransferred(ZGwCall* call, const SipCallId& id, const char* text) {
  ZGwChannel* channel = ChannelOf(call);
  if (channel && channel->getCallId() != call->myCallId) {
    call->myDevice = -1;
    call->myChannel = -1;
  }
  gwDeleteCall(id, text);
}

// The in-dialog BYE, then the call goes.
void ErrorSendBye(ZGwCall* call) {
  if (!call->myInvite) {
    GWLOG_ERR("pInviteMsg==0");
    return;
  }
  if (!call->my200) {
    GWLOG_ERR("pStatusMsg==0");
    return;
  }
  gwSendBye(call);
  DeleteTransferred(call, call->my200->getSipCallId(), "A: deleteCall() failed");
}

void CopyText(char* out, const Data& text) {
  memset(out, 0, kGwText);
  text.getData(out, kGwText - 1);
}

// The first NOTIFY was answered: the follow-up INVITE on the same channel.
void StartFollowUpCall(ZGwCall* call, ZGwChannel* channel) {
  call->myTransferInviteSent = true;
  SeizeApiMsg seize;
  seize.myCommand = CM_GW_SEIZE;
  seize.myDevice = call->myDevice;
  seize.myChannel = call->myChannel;
  CopyText(seize.mySeize.orig_addr, call->myTransferTarget.origAddr);
  CopyText(seize.mySeize.dest_addr, call->myTransferTarget.destAddr);
  CopyText(seize.mySeize.network_dest_addr, call->myTransferTarget.destHost);
  call->myKeepChannel = true;
  call->freeMediaSession();  // transferring: only the channel is let go
  if (!channel) {
    GWLOG_ERR("pChannel==0");
    return;
  }
  CallIdleState::instance()->processSeizureCommand(&seize, channel, &call->myTransferTarget, 0);
}

void NotifyResponse(StatusMsg* response, ZGwCall* call) {
  const int status = response->getStatusCode();
  // A provisional response rejects nothing; other requests' responses are
  // not the subscription's.
  if (status < 200 || response->getCSeq().method != "NOTIFY") {
    if (status >= 200) GWLOG_WARN("Unhandled SIP response (%d) received", status);
    return;
  }
  if (status > 299) {
    ErrorSendBye(call);
    GWLOG_WARN("Unhandled SIP response (%d) received", status);
    return;
  }
  if (!call->myTransferNotifyPending) {
    call->stopTimer();
    call->startTimer(WAIT_FOR_BYE_TIMER);
    call->setCallState(CallTransferNotifyZombieState::instance());
    return;
  }
  if (!call->myTransferInviteSent) StartFollowUpCall(call, ChannelOf(call));
  call->stopTimer();
  call->startTimer(NOTIFY_TIMER);
}

// In TransferCompletionWait every BYE ends the call.
void NotifyBye(SipCommand* bye, ZGwCall* call, bool zombie) {
  gwStatAdd(STAT_RX_BYE);
  gwRespond(*bye, 200);
  call->stopTimer();
  if (!zombie && call->myTransferNotifyPending) {
    call->startTimer(NOTIFY_TIMER);
    call->setCallState(CallTransferNotifyZombieState::instance());
    return;
  }
  DeleteTransferred(call, bye->getSipCallId(), "A: deleteCall() failed");
}

// A new INVITE while the follow-up call let the channel go: the call takes
// it back and the INVITE is a re-INVITE of the active call.
void NotifyInvite(SipCommand* invite, ZGwCall* call, ZGwChannel* channel) {
  if (!channel || channel->getCallId() != -1) {
    gwRespond(*invite, 480);
    return;
  }
  channel->setCallId(call->myCallId);
  call->stopTimer();  // the transfer's timers end with it
  call->setCallState(CallActiveState::instance());
  call->myTransferring = false;
  call->myTransferNotifyPending = true;
  CallActiveState::instance()->process(invite, call, channel);
}

void TransferTimer(TimerMsg* timer, ZGwCall* call, bool zombie) {
  const int id = timer->myTimer;
  if (id != TIMER_2XX && id != NOTIFY_TIMER && !(zombie && id == WAIT_FOR_BYE_TIMER)) {
    GWLOG_WARN("Can\xb4t handle timer= %s in this state", getTimerName(id));
    return;
  }
  gwStatAdd(STAT_TRANSFER_EXPIRED);
  call->myTimerId = 0;
  if (id == NOTIFY_TIMER)
    DeleteTransferred(call, call->getSipCallId(), "A: deleteCall() failed");
  else if (id == WAIT_FOR_BYE_TIMER)
    ErrorSendBye(call);
  else if (call->myTimerElapsed <= 31999)
    call->restartTimer(TIMER_2XX);
  else if (zombie)
    DeleteTransferred(call, call->getSipCallId(), "A: deleteCall() failed while waiting for 2xx");
  else
    ErrorSendBye(call);
}

void UnhandledCommand(ApiMsg* api, ZGwCall* call, ZGwChannel* channel) {
  if (channel)
    GWLOG_WARN("Unhandled app command (%d) callid[%d]", api->myCommand, call->myCallId);
  else
    GWLOG_WARN("Unhandled app command (%d)", api->myCommand);
}

}  // namespace

// ------------------------------------------------------------ the outcome

void ZGwCall::TransferedEvent(ZGwCallTransferEvents event, const Data& text) {
  if (myTransferorCallId == -1) return;
  ZGwCall* transferor = Mgr()->findCall(myTransferorCallId);
  myTransferorCallId = -1;
  if (transferor) transferor->ExecuteTransferChange(event, text);
}

void ZGwCall::ExecuteTransferChange(ZGwCallTransferEvents event, const Data& text) {
  stopTimer();
  myTransferNotifyPending = false;
  std::unique_ptr<NotifyMsg> notify = ReferNotify(this, "terminated;reason=noresource");
  if (!notify) return;
  static const char* const kBodies[] = {
      nullptr, "SIP/2.0 487 Request Terminated\r\n\r\n", nullptr, "SIP/2.0 408 Request Timeout\r\n\r\n", nullptr,
      "SIP/2.0 504 Timeout\r\n\r\n", "SIP/2.0 504 Timeout\r\n\r\n", nullptr, "SIP/2.0 604 Does Not Exist Anywhere\r\n\r\n",
  };
  if (event >= zgteAnswered && event <= zgteCallDeleted) notify->setSipfrag(kBodies[event] ? Data(kBodies[event]) : text);
  GWLOG_INFO("Tranfer call result notify sent, result: %i, from sip call id: %s / call id: %i", (int)event,
             myInvite ? myInvite->getSipCallId().encode().c_str() : "", myCallId);
  SendNotify(this, *notify);
}

// ------------------------------------------------------------ REFER

void CallActiveState::processSipRefer(SipCommand* refer, ZGwCall* call, ZGwChannel*) {
  gwStatAdd(STAT_RX_REFER);
  SipReferTarget target;
  const SipReferToResult split = SplitReferTo(GetReferTo(*refer), &target, kGwText - 1);
  if (target.emptyReplaces) GWLOG_WARN("Replaces in REFER method without information!");
  switch (split) {
    case kReferToOk:
      break;
    case kReferToNoUser:
      GWLOG_WARN("Error Parsing SIP user in REFER method");
      gwRespond(*refer, 484);
      return;
    case kReferToTooLong:
      GWLOG_WARN("Refer-To user or host above %d characters", kGwText - 1);
      gwRespond(*refer, 484);
      return;
    case kReferToBadReplaces:
      GWLOG_WARN("Replaces in REFER method not readable");
      gwRespond(*refer, 400);
      return;
  }
  gwRespond(*refer, 202);
  delete call->myReferMsg;
  refer->setKeep(true);
  call->myReferMsg = refer;
  call->myTransferring = true;
  call->myTransferNotifyPending = true;
  std::unique_ptr<NotifyMsg> notify = ReferNotify(call, "active;expires=300");
  if (notify) notify->setSipfrag("SIP/2.0 100 Trying\r\n\r\n");
  call->myTransferInviteSent = false;
  ZGwTransferCallInviteParams& record = call->myTransferTarget;
  record.transferorCallId = call->myCallId;
  record.referredBy = GetReferredBy(*refer);
  record.hasReplaces = target.hasReplaces ? 1 : 0;
  record.replaces = target.hasReplaces ? target.replaces.encode() : Data();
  record.origAddr = (call->isInbound() ? refer->getTo() : refer->getFrom()).getUrl().getUserValue();
  record.destAddr = target.user;
  record.destHost = target.host;
  call->setCallState(CallTransferNotifyState::instance());
  call->startTimer(TIMER_2XX);
  if (notify) SendNotify(call, *notify);
}

// ------------------------------------------------------------ notify states

CallTransferNotifyState* CallTransferNotifyState::instance() {
  static CallTransferNotifyState state;
  return &state;
}

CallTransferNotifyZombieState* CallTransferNotifyZombieState::instance() {
  static CallTransferNotifyZombieState state;
  return &state;
}

namespace {

// Both states; zombie: TransferCompletionWait.
void ProcessTransfer(ZMsg* msg, ZGwCall* call, ZGwChannel* channel, bool zombie) {
  switch (msg->getKind()) {
    case ZMSG_API:
      UnhandledCommand(static_cast<ApiMsg*>(msg), call, channel);
      return;
    case ZMSG_TIMER:
      TransferTimer(static_cast<TimerMsg*>(msg), call, zombie);
      return;
    case ZMSG_SIP:
      break;
    default:
      GWLOG_WARN("Unknown message type (%d)", msg->getKind());
      return;
  }
  SipMsg* sip = static_cast<SipMsg*>(msg);
  switch (sip->getType()) {
    case SIP_BYE:
      NotifyBye(static_cast<SipCommand*>(sip), call, zombie);
      return;
    case SIP_INVITE:
      // A failed transfer's peer takes its call back (also once it has
      // answered the final NOTIFY).
      NotifyInvite(static_cast<SipCommand*>(sip), call, channel);
      return;
    case SIP_REFER:
      if (!zombie) return;  // one transfer at a time: not answered
      break;
    case SIP_STATUS:
      if (!zombie) {
        NotifyResponse(static_cast<StatusMsg*>(sip), call);
      } else {
        const int status = static_cast<StatusMsg*>(sip)->getStatusCode();
        if (status >= 200 && status <= 299)
          ErrorSendBye(call);
        else
          GWLOG_WARN("Unhandled SIP response (%d) received", status);
      }
      return;
    default:
      break;
  }
  gwLogUnhandledSip(msg, "UNHANDLED SIP MSG RX:");
}

}  // namespace

void CallTransferNotifyState::process(ZMsg* msg, ZGwCall* call, ZGwChannel* channel) {
  ProcessTransfer(msg, call, channel, false);
}

void CallTransferNotifyZombieState::process(ZMsg* msg, ZGwCall* call, ZGwChannel* channel) {
  ProcessTransfer(msg, call, channel, true);
}

// ------------------------------------------------------------ Replaces

namespace {

// RFC 3891 section 3: the to-tag is ours (the To tag of our 200 on an
// incoming call, the From tag of our INVITE on an outgoing one), the
// from-tag the peer's.
bool TagsMatch(const ZGwCall* call, const SipReplaces& replaces) {
  // A confirmed dialog, the same tags as its requests must carry.
  if (!call->myInvite || !call->my200 || !call->hasRemoteTag()) return false;
  const Data& local = call->getLocalTag();
  const Data& remote = call->getRemoteTag();
  return local.length() && remote.length() && replaces.toTag == local && replaces.fromTag == remote;
}

}  // namespace

bool gwReplaceCall(SipCommand* invite, ZGwCall* call) {
  const Data value = invite->getHeader("Replaces");
  if (!value.length()) return true;
  SipReplaces replaces;
  int status = ReadReplaces(value, &replaces);
  ZGwCall* replaced = nullptr;
  ZGwChannel* channel = nullptr;
  if (!status) {
    replaced = Mgr()->findCall(SipCallId(replaces.callId));
    if (!replaced || replaced == call || !TagsMatch(replaced, replaces))
      status = 481;
    else if (replaced->myDevice < 0 || replaced->myChannel < 0)
      status = 404;
    else if (!(channel = ChannelOf(replaced)))
      status = 488;
    else if (channel->getCallId() == -1)
      status = 404;
  }
  if (status) {
    gwRespond(*invite, status);
    gwDeleteCall(invite->getSipCallId(), "deleteCall() failed");
    return false;
  }
  const int device = replaced->myDevice, number = replaced->myChannel;
  replaced->myDevice = -1;
  replaced->myChannel = -1;
  channel->setCallId(call->myCallId);
  call->myDevice = device;
  call->myChannel = number;
  replaced->stopTimer();
  if (!gwSendBye(replaced)) GWLOG_WARN("BYE to the replaced call not sent; sent again on the timer");
  replaced->startTimer(TIMER_200_BYE);
  replaced->setCallState(DisconnectingState::instance());
  call->setSent180(true);
  call->myReplacing = true;
  return true;
}
