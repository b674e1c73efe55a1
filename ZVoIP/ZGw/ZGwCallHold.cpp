// The re-INVITE of an established call: hold, resumption and new media.
#include <memory>
#include <mutex>

#include "MediaController.h"
#include "ZGw.h"
#include "ZGwStates.h"
#include "zLog.h"

using namespace Vocal;
using namespace gwstates;

namespace {

// Our answer's direction: while held recvonly to sendonly, else inactive;
// otherwise the mirror of the offer (RFC 3264 section 6.1).
SdpDirection AnswerDirection(const SdpSession& offer, bool held) {
  const SdpDirection d = offer.getDirection();
  if (held) return d == SdpSendOnly ? SdpRecvOnly : SdpInactive;
  switch (d) {
    case SdpSendOnly:
      return SdpRecvOnly;
    case SdpRecvOnly:
      return SdpSendOnly;
    default:
      return d;
  }
}

// The first media line: one "ptime" and the one direction given.
void SetAttributes(SdpSession& sdp, SdpDirection direction) {
  SetFirstMediaAttributes(sdp);
  if (sdp.getMediaList().empty()) return;
  SdpAttributes* attributes = sdp.getMediaList()[0]->getMediaAttributes();
  attributes->clearDirection();
  switch (direction) {
    case SdpSendRecv:
      attributes->setsendrecv();
      break;
    case SdpSendOnly:
      attributes->setsendonly();
      break;
    case SdpRecvOnly:
      attributes->setrecvonly();
      break;
    case SdpInactive:
      attributes->setinactive();
      break;
  }
}

// The SDP did not change: 200 with the Supported option and our SDP as it
// is; no new media, no ACK awaited.
void AnswerUnchanged(SipCommand* invite, ZGwCall* call, ZGwChannel* channel) {
  StatusMsg ok(*invite, 200, true);
  SetLocalContact(ok, channel);
  if (SipSdp* local = call->getLocalSdp()) ok.setSdp(*local);
  ok.setAllow(kAllowValue);
  ZGwCallMgr::instance()->sendResponse(ok);
}

void ReportHold(ZGwCall* call, ZGwChannel* channel, bool held) {
  call->myHeld = held;
  channel->sendEvent(EV_GW_CALL_HELD, held ? 1 : 0, nullptr);
}

// The old media session goes, a new one is made (offer: the answer to it;
// none: our standard offer), under the channel's lock while the audio
// path may read the call's session. NULL when none could be made.
UA::MediaSession* NewMediaSession(ZGwCall* call, ZGwChannel* channel, SdpSession& local, const SipSdp* offer) {
  {
    std::lock_guard<ZGwChannel> hold(*channel);
    call->freeMediaSessionOnly();
  }
  UA::MediaController& media = UA::MediaController::instance();
  UA::MediaSession* session;
  if (offer) {
    SdpSession remote(offer->getSdpDescriptor());
    session = media.createSession(call->myCallId, local, remote);
  } else {
    session = media.createSession(call->myCallId, local);
  }
  if (!session) return nullptr;
  std::lock_guard<ZGwChannel> hold(*channel);
  call->myMediaSession = session;
  session->setOwner(call);
  return session;
}

// How the media may flow by our answer's direction: a held call's
// (recvonly, inactive) sends nothing.
UA::VSdpMode ModeOf(SdpDirection direction) {
  switch (direction) {
    case SdpSendOnly:
      return UA::VSdpModeSendOnly;
    case SdpRecvOnly:
    case SdpInactive:
      return UA::VSdpModeRecvOnly;
    default:
      return UA::VSdpModeSendRecv;
  }
}

// Our 200 with the new answer or offer, kept as myNew200 and repeated on
// ACK_TIMER until the ACK, which starts the media as direction says. A new
// description: its origin version one higher (RFC 3264 section 8).
void SendNew200(SipCommand* invite, ZGwCall* call, ZGwChannel* channel, SdpSession& body, SdpDirection direction) {
  body.setVersion(Data(++call->mySdpVersion));
  call->myAnswerMode = ModeOf(direction);
  StatusMsg* ok = new StatusMsg(*invite, 200);
  ok->setKeep(true);
  SetLocalContact(*ok, channel);
  ok->setSdp(SipSdp(body));
  ok->setAllow(kAllowValue);
  // The local SDP is the 200's body; the 200 it replaces may hold the old one.
  call->setLocalSdp(ok->getSdp(), false);
  delete call->myNew200;
  call->myNew200 = ok;
  call->myAnswerInAck = true;
  ZGwCallMgr::instance()->sendResponse(*ok);
  call->startTimer(TIMER_ACK);
}

void Renegotiate(SipCommand* invite, ZGwCall* call, ZGwChannel* channel) {
  SipSdp* offer = invite->getSdp();
  // The remote SDP is the INVITE's; it replaces the old INVITE (and the
  // remote SDP that may point into it) only now.
  call->setRemoteSdp(offer, false);
  call->setInvite(invite);
  SdpSession local;
  if (!NewMediaSession(call, channel, local, offer)) {
    Respond(*invite, 488);
    GWLOG_WARN("active state invite createSession() failed");
    ErrorSendBye(call, channel, 500);
    return;
  }
  const SdpDirection direction = AnswerDirection(offer->getSdpDescriptor(), call->myHeld);
  SetAttributes(local, direction);
  SendNew200(invite, call, channel, local, direction);
}

// A re-INVITE without SDP: hold with a plain 200, or resumption with our
// offer in the 200 and the answer in the ACK.
void NoOffer(SipCommand* invite, ZGwCall* call, ZGwChannel* channel) {
  if (!call->myHeld) {
    Respond(*invite, 200);
    ReportHold(call, channel, true);
    return;
  }
  ReportHold(call, channel, false);
  SdpSession offer;
  if (!NewMediaSession(call, channel, offer, nullptr)) {
    GWLOG_WARN("active state standard media session createSession() failed");
    Respond(*invite, 488);
    call->myFinalStatus = 488;
    call->startTimer(TIMER_ACK);
    call->setCallState(DisconnectingState::instance());
    return;
  }
  if (offer.getMediaList().empty()) {
    Respond(*invite, 488);
    GWLOG_WARN("SDP creation failed");
    ErrorSendBye(call, channel, 500);
    return;
  }
  SetAttributes(offer, SdpSendRecv);
  SendNew200(invite, call, channel, offer, SdpSendRecv);
}

bool SameAsRemote(const SipSdp& offer, ZGwCall* call) {
  const SipSdp* remote = call->getRemoteSdp();
  if (!remote) return false;
  const Data text = offer.getSdpDescriptor().encode();
  return text.length() > 0 && text == remote->getSdpDescriptor().encode();
}

// A re-INVITE already answered (its CSeq) gets its answer again, nothing
// else: a new media session would move the RTP port the peer took from
// the first answer, a repeated one without SDP would toggle the hold.
bool AnsweredAgain(SipCommand* invite, ZGwCall* call, ZGwChannel* channel) {
  const unsigned cseq = invite->getCSeq().number;
  if (call->myNew200 && call->myNew200->getCSeq().number == cseq) {
    ZGwCallMgr::instance()->sendResponse(*call->myNew200);
    return true;
  }
  // The INVITE that set the call up, late.
  if (call->isInbound() && call->my200 && call->my200->getCSeq().number == cseq) {
    ZGwCallMgr::instance()->sendResponse(*call->my200);
    return true;
  }
  if (call->myReInviteCSeq != (long long)cseq) return false;
  if (invite->getSdp())
    AnswerUnchanged(invite, call, channel);
  else
    Respond(*invite, 200);
  return true;
}

}  // namespace

void CallActiveState::processSipInvite(SipCommand* invite, ZGwCall* call, ZGwChannel* channel) {
  if (!channel) {
    GWLOG_ERR("pChannel == NULL");
    return;
  }
  if (!call) {
    GWLOG_ERR("pCall == NULL");
    return;
  }
  if (AnsweredAgain(invite, call, channel)) return;
  call->myReInviteCSeq = invite->getCSeq().number;
  const SipSdp* offer = invite->getSdp();
  if (!offer) {
    NoOffer(invite, call, channel);
    return;
  }
  if (offer->getSdpDescriptor().getMediaList().empty()) {
    AnswerUnchanged(invite, call, channel);
    return;
  }
  // Held by c=0.0.0.0 or by a sendonly or inactive media.
  const bool hold = offer->getSdpDescriptor().isHold();
  if (hold != call->myHeld) {
    ReportHold(call, channel, hold);
  } else if (hold || SameAsRemote(*offer, call)) {
    // Unchanged, or held again (by address or by direction): the media
    // stay as they are, no second hold event.
    AnswerUnchanged(invite, call, channel);
    return;
  }
  Renegotiate(invite, call, channel);
}
