// The call states of incoming calls, from the INVITE to the deletion.
#include <memory>
#include <mutex>
#include <string>

#include <string.h>

#include "MediaController.h"
#include "RandomHex.h"
#include "SdpHandler.h"
#include "SipAuth.h"
#include "ZGw.h"
#include "ZGwStates.h"
#include "zLog.h"

using namespace Vocal;

namespace {

// Goes out as the Allow header of our INVITE and of the 200 that answers one, and is handed on
// through gwstates::kAllowValue.
const char kAllow[] = "INVITE, ACK, CANCEL, BYE, OPTIONS, REFER, NOTIFY, INFO";
// ActiveInfo compares this with a received Content-Type after cutting parameters and spaces, and
// ActiveSendInfoData sends it, so both directions depend on the same spelling.
const char kDataType[] = "rawmessage/tarvo_data";

ZGwCallMgr* Mgr() { return ZGwCallMgr::instance(); }

// The first media line's RTP port, -1 without one.
int FirstPort(const SdpSession& sdp) {
  // Port 0 and a missing media line stay distinct. The callers refuse on 0, the SDP way to switch
  // a stream off, while a description without media lines gives -1 and passes that test.
  return sdp.getMediaList().empty() ? -1 : sdp.getMediaList()[0]->getPort();
}

void Respond(const SipCommand& request, int status) {
  // The response lives for this one send. A refusal that has to be repeated is built again from
  // the call's INVITE and myFinalStatus; a 200 is kept whole in my200 instead.
  StatusMsg response(request, status);
  Mgr()->sendResponse(response);
}

void LogUnhandledSip(ZMsg* msg, const char* text) {
  GWLOG_WARN("%s", text);
  // The encoded message goes through maskCredentials before it reaches the log; keep that step
  // wherever a whole message is dumped.
  GWLOG_WARN("\n%s\n", maskCredentials(static_cast<SipMsg*>(msg)->encode()).c_str());
}

// Deletes the call by id; false (logged with text) when it was not there.
void DeleteCall(const SipCallId& id, const char* text) {
  // Callers treat the call as gone after this and return without touching it. The id passed must
  // therefore not be needed from the call afterwards.
  if (!Mgr()->deleteCall(id)) GWLOG_ERR("%s", text);
}

// The Contact of our messages: the channel's name at our address.
void SetLocalContact(SipMsg& msg, ZGwChannel* channel) {
  // Without a channel, or with one whose name is empty, the user part stays empty and the Contact
  // is just our host and port. The flush before the set leaves the message with one Contact.
  SipUrl url;
  url.setUserValue(channel ? channel->getName() : Data());
  url.setHost(SipSystemInfo::getHost());
  url.setPort(SipSystemInfo::getPort());
  msg.flushContact();
  msg.setContact(SipNameAddr(url));
}

}  // namespace

// The ACK of a 2xx to our INVITE: a new transaction to the 2xx's Contact,
// the route reversed from its Record-Route, our Contact when the channel
// is known.
void gwAck2xx(const StatusMsg& ok, ZGwCall* call, ZGwChannel* channel) {
  AckMsg ack(ok);
  const int contacts = ok.getNumContact();
  // The last Contact counts when there are several. Without one, the request URI that AckMsg took
  // from the response stays.
  if (contacts > 0) ack.setRequestURI(ok.getContact(contacts - 1)->getUrl());
  // We sent the INVITE, so the Record-Route is read backwards: received as P2, P1 with P1 nearest
  // to us, it becomes the Route P1, P2, and the ACK passes P1 first.
  ack.routes().assign(ok.recordRoutes().rbegin(), ok.recordRoutes().rend());
  // The ACK of a 2xx is a transaction of its own, so no Via from the answered one may remain
  // beside ours.
  ack.flushViaList();
  // Each retransmission of the 2xx gets the same ACK again (RFC 3261
  // 13.2.2.4): its branch follows from the dialog, not drawn anew.
  ack.addOwnViaFixedBranch(ok.getTo().getTag());
  if (channel) {
    SetLocalContact(ack, channel);
    ack.setContentLength(0);
  }
  Mgr()->sendInDialog(ack, *call);
  gwStatAdd(STAT_TX_ACK);
}

namespace {

void Ack2xx(const StatusMsg& ok, ZGwCall* call, ZGwChannel* channel) { gwAck2xx(ok, call, channel); }

// The first media line of our SDP: value attributes cleared, "sendrecv",
// "ptime" with the packet size and the codecs' format parameters.
void SetFirstMediaAttributes(SdpSession& sdp) {
  const auto& media = sdp.getMediaList();
  // With no media line there is nothing to describe, and the session is left as it is.
  if (media.empty()) return;
  SdpAttributes* attributes = media[0]->getMediaAttributes();
  if (!attributes) {
    attributes = new SdpAttributes;
    media[0]->setMediaAttributes(attributes);
  }
  // Has to come before the additions below, since it would otherwise wipe the ptime and the format
  // parameters again.
  attributes->flushValueAttributes();
  attributes->setsendrecv();
  attributes->addValueAttribute(ValueAttribute("ptime", g_ipAudioPacketSize));
  UA::SdpHandler::setFormatParameters(*media[0]);
}

// A new request of the call's dialog (BYE, INFO, NOTIFY) built as the kit
// builds it from the INVITE we answered or the 200 we received, with the
// dialog's route set, its next CSeq and our Via on top with its own
// branch. Sent with sendInDialog, to the route set's first hop.
template <class Request, class... Args>
std::unique_ptr<SipCommand> InDialog(ZGwCall* call, const Args&... args) {
  std::unique_ptr<SipCommand> request;
  // The side that sent the INVITE decides the source. For an inbound call both the INVITE and our
  // 200 are needed, for an outbound one the peer's 200 is enough; when one is missing the result
  // is null and callers must check for it.
  if (call->isInbound()) {
    if (!call->myInvite) {
      GWLOG_ERR("pInviteMsg==0");
      return nullptr;
    }
    if (!call->my200) {
      GWLOG_ERR("pStatusMsg==0");
      return nullptr;
    }
    request.reset(new Request(*call->myInvite, args...));
    // An initial INVITE carries no To tag; ours first appears in the 200. It has to be put into
    // the From here, or the peer could not match the request to the dialog.
    SipNameAddr from = request->getFrom();
    from.setTag(call->my200->getTo().getTag());
    request->setFrom(from);
    // The peer's last Contact is the remote target of the dialog. Without a Contact the URI chosen
    // by the request's constructor stays.
    const int contacts = call->myInvite->getNumContact();
    if (contacts > 0) request->setRequestURI(call->myInvite->getContact(contacts - 1)->getUrl());
  } else {
    if (!call->my200) {
      GWLOG_ERR("pStatusMsg==0");
      return nullptr;
    }
    request.reset(new Request(*call->my200, args...));
    const int contacts = call->my200->getNumContact();
    if (contacts > 0) request->setRequestURI(call->my200->getContact(contacts - 1)->getUrl());
  }
  // The stored INVITE may be a re-INVITE, which carries no Record-Route.
  request->routes() = call->myRouteSet;
  // Each build takes a new number from the dialog, and the CSeq must name the request's own
  // method. A request that is to be repeated unchanged must therefore be kept, not built again.
  request->setCSeq({call->nextLocalCSeq(), request->getMethod()});
  // The Vias copied from the source message describe another transaction's path; ours has to be
  // the one on top for the responses to come back here.
  request->flushViaList();
  request->addOwnViaFixedBranch();
  return request;
}

// The in-dialog BYE to the call's destination, built once and then sent
// again as it is; false when it cannot be built or sent.
bool SendBye(ZGwCall* call, bool count = true) {
  // Keeping the BYE in the call makes a repeat carry the same CSeq and branch, so the peer sees a
  // retransmission and not a second request. The call owns it; DisconnectingResponse replaces it
  // by the one with credentials.
  if (!call->myBye) {
    std::unique_ptr<SipCommand> bye = InDialog<ByeMsg>(call);
    if (!bye) return false;
    call->myBye = bye.release();
  }
  const bool sent = Mgr()->sendInDialog(*call->myBye, *call);
  // Counted even if the send failed, because the timer sends the BYE again. Those repeats pass
  // count as false, so one hang-up counts once.
  if (count) gwStatAdd(STAT_TX_BYE);
  return sent;
}

// The media of the call started in mode, under the lock of its channel
// (the audio path uses the session meanwhile).
void StartMedia(ZGwCall* call, ZGwChannel* channel, UA::VSdpMode mode) {
  // Without a channel the lock stays empty and the session starts unlocked. The lock is taken in
  // here, so CompleteAnswerInAck gives up its own before it calls.
  std::unique_lock<ZGwChannel> hold;
  if (channel) hold = std::unique_lock<ZGwChannel>(*channel);
  if (call->myMediaSession) call->myMediaSession->startSession(mode);
}

void EnterDisconnecting(ZGwCall* call, ZGwTimerId timer) {
  // The timer chosen decides what DisconnectingTimer repeats: the refusal for TIMER_ACK, the BYE
  // for TIMER_200_BYE, the CANCEL for TIMER_200_CANCEL. It also ends the call when no reply comes,
  // so this state is entered with a timer running.
  call->startTimer(timer);
  call->setCallState(DisconnectingState::instance());
}

// The BYE that ends a call after a media failure; freeMedia releases the
// session and the channel first (the active state's form).
void ErrorSendBye(ZGwCall* call, ZGwChannel* channel, unsigned cause, bool freeMedia) {
  if (!call->myInvite) {
    GWLOG_ERR("pInviteMsg==0");
    return;
  }
  if (!call->my200) {
    GWLOG_ERR("pStatusMsg==0");
    return;
  }
  SendBye(call);
  if (!channel) {
    GWLOG_ERR("pCall->getLocalEndPoint()==0");
    return;
  }
  // The failure is reported while the channel still belongs to the call; freeMediaSession on the
  // next line gives up both session and channel.
  channel->sendEvent(EV_GW_CALL_FAIL, (int)cause, nullptr);
  if (freeMedia) call->freeMediaSession();
  EnterDisconnecting(call, TIMER_200_BYE);
}

// The ACK of a 200 that carried our offer: the answer negotiated and the
// media started, or the call ended with the error BYE.
void CompleteAnswerInAck(SipCommand* ack, ZGwCall* call, ZGwChannel* channel, bool freeMedia) {
  // Cleared before anything else, so that a retransmitted ACK finds the flag false in the active
  // state and is ignored instead of negotiating again.
  call->myAnswerInAck = false;
  if (!call->myMediaSession) {
    GWLOG_WARN("Call without media session proceeding!");
    ErrorSendBye(call, channel, 500, freeMedia);
    return;
  }
  // An ACK without SDP leaves nothing to negotiate; the media starts on our own offer in the mode
  // stored for the answer.
  if (!ack->getSdp()) {
    StartMedia(call, channel, call->myAnswerMode);
    return;
  }
  // The SDP belongs to the ACK, which does not stay with the call, so the call gets a copy of its
  // own. It is handed over with true like the other SDPs allocated for the call; those that belong
  // to a kept message go in with false.
  std::unique_ptr<SipSdp> copy(new SipSdp(*ack->getSdp()));
  if (FirstPort(copy->getSdpDescriptor()) == 0) {
    GWLOG_WARN("Got ACK with SDP containing invalid parameters!");
    ErrorSendBye(call, channel, 406, freeMedia);
    return;
  }
  SipSdp* remote = copy.release();
  call->setRemoteSdp(remote, true);
  SipSdp* local = call->getLocalSdp();
  // Stands in for our side when the call has no local SDP, so that negotiateSdp gets a description
  // in either case.
  SdpSession empty;
  bool negotiated;
  {
    // The lock covers the negotiation alone. It ends with this block because StartMedia and
    // ErrorSendBye, which follow, work with the channel themselves.
    std::unique_lock<ZGwChannel> hold;
    if (channel) hold = std::unique_lock<ZGwChannel>(*channel);
    negotiated =
        call->myMediaSession->negotiateSdp(local ? local->getSdpDescriptor() : empty, remote->getSdpDescriptor());
  }
  if (negotiated) {
    StartMedia(call, channel, call->myAnswerMode);
  } else {
    GWLOG_WARN("ack negotiateSdp() failed");
    ErrorSendBye(call, channel, 406, freeMedia);
  }
}

// A refused INVITE's final response is repeated until the ACK; its media
// session goes at once, so that refused calls hold no RTP ports meanwhile
// (under the lock of a channel still bound: the audio path reads it).
void WaitForTheAckOfTheRefusal(ZGwCall* call) {
  const int device = call->myDevice, number = call->myChannel;
  // RefuseInvite has no channel to pass on, so it is looked up from the call's numbers. A negative
  // device or number means none is bound, and then no lock is taken.
  ZGwChannel* channel = device >= 0 && number >= 0 ? ZGwDeviceMgr::instance()->getChannel(device, number) : nullptr;
  std::unique_lock<ZGwChannel> hold;
  if (channel) hold = std::unique_lock<ZGwChannel>(*channel);
  // Frees the session but not the channel; PresentRefuse has dealt with the channel before it
  // comes here.
  call->freeMediaSessionOnly();
  // Given up before the timer and the state change, which do not need the channel, so that the
  // audio path waits no longer than the release of the session takes.
  if (hold) hold.unlock();
  EnterDisconnecting(call, TIMER_ACK);
}

// Refusal of an incoming INVITE after the 100.
void RefuseInvite(SipCommand& invite, ZGwCall* call, int status) {
  Respond(invite, status);
  // DisconnectingTimer builds its repeats from this status and the stored INVITE; left at 0,
  // nothing would be sent again. After a 488, for example, each TIMER_ACK sends another 488 until
  // the ACK arrives.
  call->myFinalStatus = status;
  WaitForTheAckOfTheRefusal(call);
}

// Used when no media can be agreed on: the session could not be created, the SDP is not valid, or
// the first port is 0.
void Refuse488(SipCommand* invite, ZGwCall* call) { RefuseInvite(*invite, call, 488); }

// Seizure texts go into "key=\"value\"" strings: quotes, backslashes and
// octets outside printable ASCII are left out.
Data SeizureText(const Data& text) {
  // Works octet by octet, so a character of several octets disappears whole: "Jürgen" in UTF-8
  // becomes "Jrgen". Spaces stay, since 0x20 is the lowest octet allowed.
  Data out;
  bool dropped = false;
  for (int i = 0; i < text.length(); ++i) {
    const unsigned char c = (unsigned char)text[i];
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\')
      dropped = true;
    else
      out += (char)c;
  }
  if (dropped) GWLOG_WARN("Characters left out of the seizure text \"%s\"", out.c_str());
  return out;
}

}  // namespace

// ------------------------------------------------------------ idle

CallIdleState* CallIdleState::instance() {
  // One state object serves all calls. What differs between calls is kept in ZGwCall and passed to
  // process, so nothing about a call may be stored in a state.
  static CallIdleState state;
  return &state;
}

namespace {

// A placed call that failed: the application learns it, the call goes.
void FailSeizure(ZGwCall* call, ZGwChannel* channel, int code) {
  call->freeMediaSessionOnly();
  // The failure goes out before the free event, while the application still links the channel with
  // this call.
  channel->sendEvent(EV_GW_CALL_FAIL, code, nullptr);
  channel->sendFreeEvent();
  // A copy, because the call that holds the id is destroyed during the deletion that uses it.
  const SipCallId id = call->getSipCallId();
  DeleteCall(id, "deleteCall() failed");
}

}  // namespace

// Places an outgoing call, for a seizure by the application or for Redirect. It ends in
// Waiting1XXState with the INVITE sent and TIMER_2XX running, or in FailSeizure with the channel
// freed and the call deleted.
void CallIdleState::processSeizureCommand(ApiMsg* msg, ZGwChannel* channel, const ZGwTransferCallInviteParams* transfer,
                                          int inviteCount) {
  if (!msg || !channel) return;
  const ZVoIPSeize& seize = static_cast<SeizeApiMsg*>(msg)->mySeize;
  const Data orig = gwText(seize.orig_addr), dest = gwText(seize.dest_addr),
             network = gwText(seize.network_dest_addr);
  channel->setName(orig);
  // An address given in the seizure wins; the proxy is asked when there is none. The same host
  // serves as request URI and as the place to send to.
  Data host = network;
  if (!host.length()) Mgr()->getProxyIp(host);
  const int sipPort = Mgr()->getSipPort();
  SipUrl uri;
  uri.setUserValue(dest);
  uri.setHost(host);
  const Data local = Mgr()->getLocalHost();
  std::unique_ptr<InviteMsg> invite(new InviteMsg(uri, sipPort, 0));
  // The call is filed under the Call-ID of the new INVITE, which is why the message is created
  // first. If this fails, the unique_ptr still owns the INVITE and frees it.
  ZGwCall* call = Mgr()->createCall(invite->getSipCallId());
  if (!call) {
    GWLOG_ERR("new ZGwCall returned NULL");
    return;
  }
  // Counts the INVITEs of a redirect chain. With an inviteCount of 0 this call gets 1, and when it
  // is redirected it passes 1 on, so the next one gets 2.
  call->myInviteCount = inviteCount + 1;
  if (transfer) {
    call->myTransferorCallId = transfer->transferorCallId;
    call->myTransferParams = *transfer;
  }
  // From here the call owns the INVITE; the plain pointer is used to complete it in place.
  InviteMsg* sent = invite.release();
  call->setInvite(sent);
  // Kept for what follows the INVITE outside the dialog: its retransmissions, the CANCEL and the
  // ACK of a failure go to the same address and port.
  call->setDestinationIp(host);
  call->setDestinationPort(sipPort);
  call->myDevice = channel->getDevice();
  call->myChannel = channel->getChannelNumber();
  channel->setCallId(call->myCallId);

  sent->setAllow(kAllow);
  if (transfer && transfer->referredBy.length()) sent->setHeader("Referred-By", Data("<") + transfer->referredBy + ">");
  if (transfer && transfer->hasReplaces) sent->setHeader("Replaces", transfer->replaces);
  SipNameAddr from = sent->getFrom();
  // The tag must be settled before setDialog records it as our half of the dialog. The peer's half
  // is still unknown, hence the null.
  if (!from.getTag().length()) from.setTag(RandomHex::get(4));
  call->setDialog(from.getTag(), nullptr);
  // Later requests of the dialog must be numbered above the INVITE, so its CSeq is recorded as the
  // starting point.
  call->noteLocalCSeq(sent->getCSeq().number);
  SipUrl fromUrl = gwPhoneUrl(orig, local, sipPort);
  // A registered caller calls from its registrar's domain.
  if (network.length() && RegisterState::instance()->GetUserPass(orig, network)) fromUrl.setHost(network);
  from.setUrl(fromUrl);
  sent->setFrom(from);
  // The Contact keeps our own address even when the From shows the registrar's domain, because the
  // peer sends its requests within the dialog there.
  sent->setContact(SipNameAddr(gwPhoneUrl(orig, local, sipPort)));

  SdpSession offer;
  UA::MediaSession* session = UA::MediaController::instance().createSession(call->myCallId, offer);
  if (!session) {
    GWLOG_ERR("createSession() failed");
    FailSeizure(call, channel, 500);
    return;
  }
  call->myMediaSession = session;
  session->setOwner(call);
  // Done before the offer is copied into the INVITE; a later change to this local object would not
  // reach the message.
  SetFirstMediaAttributes(offer);
  sent->setSdp(SipSdp(offer));
  if (!sent->getSdp()) {
    GWLOG_WARN("SDP expected on INVITE msg");
    FailSeizure(call, channel, 404);
    return;
  }
  // Passed with false because this SDP is part of the INVITE, which the call holds as well.
  call->setLocalSdp(sent->getSdp(), false);
  // InDialog relies on this to build later requests from the peer's 200 rather than from the
  // INVITE.
  call->setOutbound();
  // A host text that is no host cannot be sent to.
  if (!validHost(host) || !Mgr()->sendCommand(*sent, host, sipPort)) {
    FailSeizure(call, channel, 400);
    GWLOG_INFO("SIP_INVITE transmission error");
    return;
  }
  if (transfer)
    GWLOG_INFO("Tranfer call invited sent, new call sip id: %s / from call id: %i ",
               sent->getSipCallId().encode().c_str(), transfer->transferorCallId);
  gwStatAdd(STAT_TX_INVITE);
  call->startTimer(TIMER_2XX);
  // Until a provisional response sets this flag, Wait1Timer repeats the INVITE and a hang-up by
  // the application has to hold its CANCEL back.
  call->setReceived100(false);
  call->setCallState(Waiting1XXState::instance());
}

void CallIdleState::processSipInvite(SipCommand* invite) {
  gwStatAdd(STAT_RX_INVITE);
  ZGwCall* call = Mgr()->createCall(invite->getSipCallId());
  if (!call) {
    GWLOG_ERR("pCall==NULL");
    return;
  }
  // Our tag is the one every response to the INVITE carries.
  const Data peerTag = invite->getFrom().getTag();
  call->setDialog(StatusMsg::localTag(*invite), &peerTag);
  call->setInviteTransaction(*invite);
  // With false the handling stops here, before a 100 is sent and before the call holds the INVITE.
  // With true the call may be marked myReplacing, which is looked at again at the end.
  if (!gwReplaceCall(invite, call)) return;
  // Sent before the media work, because a provisional response stops the peer from retransmitting
  // its INVITE.
  Respond(*invite, 100);
  // Comes before the checks below: each refusal among them is repeated from the stored INVITE.
  call->setInvite(invite);

  // The offer: the INVITE's, or ours when it has none.
  if (invite->getSdp()) {
    call->setRemoteSdp(invite->getSdp(), false);
  } else {
    // An INVITE without SDP asks us to make the offer. Ours is stored in the place of the remote
    // SDP so that the checks below run alike for both cases; CompleteAnswerInAck later replaces it
    // with the answer from the ACK.
    SdpSession offer;
    UA::MediaSession* session = UA::MediaController::instance().createSession(call->myCallId, offer);
    if (!session) {
      GWLOG_ERR("createSession() failed");
      Refuse488(invite, call);
      return;
    }
    call->myMediaSession = session;
    session->setOwner(call);
    call->setRemoteSdp(new SipSdp(offer), true);
    call->myAnswerInAck = true;
  }
  call->setInbound();
  // Starts as a copy of the description stored above. When the peer made the offer, its content is
  // replaced by our answer further down; when the offer is ours, the copy is already what the 200
  // has to carry.
  std::unique_ptr<SipSdp> local(new SipSdp(*call->getRemoteSdp()));

  if (!call->getRemoteSdp()->getSdpDescriptor().isValid()) {
    // Nothing usable to answer: refused like an offer with port 0.
    GWLOG_WARN("pCall->getRemoteSdp()->getSdpDescriptor()==0");
    Refuse488(invite, call);
    return;
  }
  if (FirstPort(call->getRemoteSdp()->getSdpDescriptor()) == 0) {
    GWLOG_WARN("Got INVITE with SDP containing invalid parameters!");
    Refuse488(invite, call);
    return;
  }
  // With our own offer the session exists already, and creating another would leave the call with
  // two.
  if (!call->myAnswerInAck) {
    SdpSession answer;
    SdpSession remote(call->getRemoteSdp()->getSdpDescriptor());
    UA::MediaSession* session = UA::MediaController::instance().createSession(call->myCallId, answer, remote);
    if (!session) {
      GWLOG_ERR("createSession() failed");
      Refuse488(invite, call);
      return;
    }
    call->myMediaSession = session;
    session->setOwner(call);
    local->setSdpDescriptor(answer);
  }
  SetFirstMediaAttributes(local->getSdpDescriptor());
  call->setLocalSdp(local.release(), true);

  // The INVITE came to us, so the Record-Route is taken in the order received; gwAck2xx reverses
  // it because there we are the caller.
  call->myRouteSet = invite->recordRoutes();
  // Where our requests go: the first Record-Route, else the last Contact.
  SipUrl dest;
  if (!invite->recordRoutes().empty())
    dest = invite->recordRoutes()[0].getUrl();
  else if (invite->getNumContact() > 0)
    dest = invite->getContact(invite->getNumContact() - 1)->getUrl();
  if (!dest.isSip()) {
    // No address to answer at: refused, nothing stays behind.
    GWLOG_WARN("dest");
    RefuseInvite(*invite, call, 400);
    return;
  }
  call->setDestinationIp(dest.getHost());
  call->setDestinationPort(dest.getPort());
  // Set before the application hears of the call, so that its connect, ringback or disconnect
  // finds a state that handles it.
  call->setCallState(CallPresentState::instance());

  const Data to = SeizureText(invite->getTo().getUrl().getUserValue());
  const Data from = SeizureText(invite->getFrom().getUrl().getUserValue());
  Data fromHost = SeizureText(invite->getFrom().getUrl().getHost());
  const Data port = dest.getPort() > 0 ? Data(dest.getPort()) : Data();
  const Data ours(Mgr()->getSipPort());
  // A port equal to ours is left out. The sum is tested without the colon: a host of 55 characters
  // with port 5070 makes 59 and grows to 60, while a host of 56 goes without its port.
  if (port != ours && fromHost.length() + port.length() <= 59) fromHost += Data(":") + port;
  if (call->myReplacing) {
    // The replaced call's channel: answered at once.
    ZGwChannel* channel = ZGwDeviceMgr::instance()->getChannel(call->myDevice, call->myChannel);
    // A replacing call has a channel already, so no seizure is reported. A connect command made
    // here takes it through the same PresentAnswer as an answer by the application.
    ApiMsg connect;
    connect.myCommand = CM_GW_CONNECT;
    connect.myDevice = call->myDevice;
    connect.myChannel = call->myChannel;
    CallPresentState::instance()->process(&connect, call, channel);
    return;
  }
  // No channel is bound yet, so the event names the call by its id. The call then stays in
  // CallPresentState until a command or a CANCEL arrives.
  ZGwChannel::sendSeizureEvent(call->myCallId, to, from, fromHost);
}

// ------------------------------------------------------------ present

CallPresentState* CallPresentState::instance() {
  static CallPresentState state;
  return &state;
}

namespace {

// Maps the cause of the application's disconnect to the status of the refusal: cause 1 gives 404,
// while one not listed, such as 3, gives 486.
int RefusalStatus(int cause) {
  switch (cause) {
    case 1: return 404;
    case 2: return 408;
    case 4: return 503;
    case 5: return 500;
    case 6: return 480;
    default: return 486;
  }
}

void PresentAnswer(ZGwCall* call, ZGwChannel* channel) {
  if (!call->myInvite) {
    GWLOG_ERR("pInviteMsg==0");
    return;
  }
  if (!channel) {
    GWLOG_ERR("pChannel == NULL");
    return;
  }
  // The call keeps this 200: ConnectRequestState repeats it until the ACK, and InDialog takes our
  // tag from it for a later BYE or INFO.
  StatusMsg* ok = new StatusMsg(*call->myInvite, 200);
  call->set200(ok);
  // Must come before SetLocalContact, which reads the name; a name left on the channel by another
  // call would otherwise appear in this call's Contact.
  if (call->isInbound()) channel->setName(Data());
  SetLocalContact(*ok, channel);
  // A copy goes out: the call keeps its SDP to negotiate an answer in the ACK.
  if (SipSdp* local = call->getLocalSdp()) ok->setSdp(*local);
  ok->setAllow(kAllow);
  Mgr()->sendResponse(*ok);
  gwStatAdd(STAT_TX_200);
  // A 200 to an INVITE is repeated by the one who sent it until the ACK arrives, and this timer
  // drives the repeats in ConnectRequestState.
  call->startTimer(TIMER_ACK);
  call->setCallState(ConnectRequestState::instance());
}

void PresentRefuse(ZGwCall* call, ZGwChannel* channel, int status) {
  if (!call->myInvite) {
    GWLOG_ERR("NULL invite msg");
    return;
  }
  // Stored for DisconnectingTimer, which repeats this refusal until the ACK ends the call.
  call->myFinalStatus = status;
  Respond(*call->myInvite, status);
  gwStatAdd(STAT_TX_400);
  if (channel) {
    gwStatAdd(STAT_IN_APP_DISC);
    // The application gets its channel back now; the call itself lives on without it until the ACK
    // or the time limit.
    channel->sendFreeEvent();
  } else {
    gwStatAdd(STAT_IN_NO_RESOURCE);
  }
  WaitForTheAckOfTheRefusal(call);
}

}  // namespace

void CallPresentState::process(ZMsg* msg, ZGwCall* call, ZGwChannel* channel) {
  if (msg->getKind() == ZMSG_API) {
    ApiMsg* api = static_cast<ApiMsg*>(msg);
    switch (api->myCommand) {
      case CM_GW_CONNECT:
        PresentAnswer(call, channel);
        return;
      case CM_GW_RINGBACK:
        if (!call->myInvite) {
          GWLOG_ERR("pInviteMsg==0");
          return;
        }
        Respond(*call->myInvite, 180);
        gwStatAdd(STAT_TX_180);
        // Remembered so that a retransmitted INVITE is answered with 180 again instead of falling
        // back to 100.
        call->setSent180(true);
        return;
      case CM_GW_DISCONNECT:
        PresentRefuse(call, channel, RefusalStatus(static_cast<DisconnectApiMsg*>(api)->myCause));
        return;
      default:
        GWLOG_WARN("Unhandled api command (%d)", api->myCommand);
        return;
    }
  }
  if (msg->getKind() != ZMSG_SIP) {
    GWLOG_WARN("Event not handled");
    return;
  }
  SipMsg* sip = static_cast<SipMsg*>(msg);
  switch (sip->getType()) {
    case SIP_CANCEL:
      processSipCancel(static_cast<SipCommand*>(sip), call, channel);
      return;
    case SIP_INVITE:
      // A retransmission, not a new call: it gets the latest provisional response once more, and
      // the state stays.
      Respond(*static_cast<SipCommand*>(sip), call->sent180() ? 180 : 100);
      return;
    default:
      LogUnhandledSip(msg, "UNHANDLED SIP MSG RX");
  }
}

void CallPresentState::processSipCancel(SipCommand* cancel, ZGwCall* call, ZGwChannel* channel) {
  gwStatAdd(STAT_RX_CANCEL);
  Respond(*cancel, 200);
  if (!call->myInvite) {
    GWLOG_ERR("NULL invite msg");
    return;
  }
  // CANCEL and INVITE are separate transactions, so the 200 above answers the CANCEL and this 487
  // ends the INVITE. Being local, the response also supplies a Call-ID that outlasts the call
  // deleted at the end.
  StatusMsg terminated(*call->myInvite, 487);
  Mgr()->sendResponse(terminated);
  if (channel) {
    channel->sendEvent(EV_GW_CALL_FAIL, 487, nullptr);
    gwStatAdd(STAT_IN_CANCELLED);
    channel->sendFreeEvent();
    gwStatAdd(STAT_TEMP5);
  } else {
    GWLOG_WARN("Cancel recvd with pChannel==NULL (callId=%d)\n", call->myCallId);
  }
  DeleteCall(terminated.getSipCallId(), "deleteCall() failed");
}

// ------------------------------------------------------------ connect request

ConnectRequestState* ConnectRequestState::instance() {
  static ConnectRequestState state;
  return &state;
}

void ConnectRequestState::process(ZMsg* msg, ZGwCall* call, ZGwChannel* channel) {
  if (msg->getKind() == ZMSG_TIMER) {
    gwStatAdd(STAT_IN_TIMEOUT);
    // The timer has fired, so its id no longer names a running one and must not be stopped later.
    call->myTimerId = 0;
    // Up to 31999 the 200 is sent again; from 32000 on the call is given up. As the 200 has
    // already set up the dialog, it takes a BYE to end it.
    if (call->myTimerElapsed > 31999) {
      if (!call->myInvite || !call->my200) {
        GWLOG_ERR(call->myInvite ? "pStatusMsg==0" : "pInviteMsg==0");
        return;
      }
      SendBye(call);
      if (!channel) {
        GWLOG_ERR("pCall->getLocalEndPoint()==0");
        return;
      }
      channel->sendEvent(EV_GW_CALL_FAIL, 504, nullptr);
      gwStatAdd(STAT_IN_PROTOCOL_TIMEOUT);
      EnterDisconnecting(call, TIMER_200_BYE);
      return;
    }
    if (!call->my200) {
      GWLOG_ERR("pStatusMsg==0");
      return;
    }
    Mgr()->sendResponse(*call->my200);
    // The repeats end because myTimerElapsed grows from one firing to the next until the test
    // above is met.
    call->restartTimer(TIMER_ACK);
    return;
  }
  if (msg->getKind() == ZMSG_API) {
    ApiMsg* api = static_cast<ApiMsg*>(msg);
    if (api->myCommand != CM_GW_DISCONNECT) {
      GWLOG_WARN("Unhandled app command (%d)", api->myCommand);
      return;
    }
    if (!channel) {
      GWLOG_ERR("pChannel==0");
      return;
    }
    gwStatAdd(STAT_IN_APP_DISC);
    // The wait for the ACK ends here, so that EnterDisconnecting can start the BYE's timer as the
    // call's one timer.
    call->stopTimer();
    SendBye(call);
    EnterDisconnecting(call, TIMER_200_BYE);
    return;
  }
  if (msg->getKind() != ZMSG_SIP) {
    GWLOG_WARN("Unhandled event");
    return;
  }
  SipMsg* sip = static_cast<SipMsg*>(msg);
  switch (sip->getType()) {
    case SIP_ACK: {
      gwStatAdd(STAT_RX_ACK);
      call->stopTimer();
      call->setCallState(CallActiveState::instance());
      if (!channel) {
        GWLOG_ERR("pChannel==0");
        return;
      }
      // A replacing call was never announced with a seizure, so its connection is not reported
      // either. The flag is cleared because it has served its purpose.
      if (call->myReplacing)
        call->myReplacing = false;
      else
        channel->sendEvent(EV_GW_CONNECT, 0, nullptr);
      if (call->myAnswerInAck) {
        // If the answer proves unusable, false leaves session and channel in place after the BYE,
        // unlike the same step in the active state.
        CompleteAnswerInAck(static_cast<SipCommand*>(sip), call, channel, false);
      } else if (call->myMediaSession) {
        StartMedia(call, channel, UA::VSdpModeSendRecv);
      } else {
        GWLOG_ERR("pMediaSession==NULL");
      }
      return;
    }
    case SIP_BYE: {
      gwStatAdd(STAT_RX_BYE);
      call->stopTimer();
      Respond(*static_cast<SipCommand*>(sip), 200);
      if (!channel) {
        GWLOG_ERR("pChannel==0");
        return;
      }
      // The connection was not reported yet, so the application sees a failed call with 487 rather
      // than a disconnect.
      channel->sendEvent(EV_GW_CALL_FAIL, 487, nullptr);
      gwStatAdd(STAT_IN_CANCELLED);
      channel->sendFreeEvent();
      DeleteCall(sip->getSipCallId(), "CR: deleteCall() failed");
      return;
    }
    case SIP_CANCEL:
      call->stopTimer();
      CallPresentState::instance()->processSipCancel(static_cast<SipCommand*>(sip), call, channel);
      return;
    case SIP_INVITE:
      // A repeated INVITE shows that the 200 may have been lost; it is sent at once, without
      // touching the running timer.
      if (call->my200) Mgr()->sendResponse(*call->my200);
      return;
    default:
      LogUnhandledSip(msg, "UNHANDLED SIP MSG RX");
  }
}

// ------------------------------------------------------------ active

CallActiveState* CallActiveState::instance() {
  static CallActiveState state;
  return &state;
}

namespace {

// Received INFO: application data or a DTMF digit; answered 200 either way.
void ActiveInfo(SipCommand* info, ZGwCall*, ZGwChannel* channel) {
  Respond(*info, 200);
  const Data& body = info->getBody();
  Data type = info->getContentType();
  // Parameters are cut so that "rawmessage/tarvo_data; x=1" still matches the plain type.
  const int semi = type.find(";");
  if (semi != Data::npos) type = type.substring(0, semi);
  type.removeSpaces();
  if (type == kDataType) {
    // ActiveSendInfoData puts a bar on each side of the text, so a body of two octets or fewer
    // holds none and is dropped. The INFO has been answered by then in any case.
    if (body.length() <= 2 || !channel) return;
    std::string text = body.substring(1, body.length() - 1).convertString();
    channel->sendEvent(EV_GW_INFO_DATA, 0, &text[0]);
    return;
  }
  const int at = body.find("Signal=");
  if (at == Data::npos || !channel) return;
  // "Signal=" has seven characters, so the digit follows at at + 7. In "Signal=5" at is 0, next is
  // 7 and the event carries the code of '5', which is 53; with nothing after the sign it carries
  // 0.
  const int next = at + 7;
  channel->sendEvent(EV_GW_DTMF_DETECTED, next < body.length() ? (unsigned char)body[next] : 0, nullptr);
}

// CM_GW_SEND_INFO_DATA: an INFO of the dialog carrying "|text|".
void ActiveSendInfoData(SendInfoDataApiMsg* api, ZGwCall* call) {
  if (!call->myInvite) return;
  // A new request each: the dialog's next CSeq and its own branch.
  std::unique_ptr<SipCommand> info = InDialog<InfoMsg>(call);
  if (!info) return;
  info->setHeader("Subject", "TARVO_DATA");
  info->setBody(kDataType, Data("|") + api->myData + "|");
  // The INFO is freed on return and not kept for a repeat. Its 2xx ends in ActiveResponse, which
  // drops it by the method in the CSeq.
  Mgr()->sendInDialog(*info, *call);
}

void ActiveDisconnect(ZGwCall* call, ZGwChannel* channel) {
  // A BYE that could not go out is sent again on the timer; the call ends
  // either way, and the application gets its channel back at once.
  if (!SendBye(call)) GWLOG_WARN("BYE not sent; sent again on the timer");
  call->startTimer(TIMER_200_BYE);
  if (!channel) {
    GWLOG_INFO("pChannel==0 (possibly a cancelled call sending bye)");
    return;
  }
  // Gives session and channel back without waiting for the 200; what remains of the call is the
  // BYE and its timer.
  call->freeMediaSession();
  call->setCallState(DisconnectingState::instance());
}

// The peer ended the call (BYE, or a late CANCEL).
void ActiveEndedByPeer(SipMsg* sip, ZGwCall* call, ZGwChannel* channel) {
  if (channel) {
    // Reported first, because freeMediaSession gives the channel up.
    channel->sendEvent(EV_GW_DISCONNECT, 0, nullptr);
    call->freeMediaSession();
  }
  DeleteCall(sip->getSipCallId(), "A: deleteCall() failed");
}

void ActiveResponse(StatusMsg* response, ZGwCall* call, ZGwChannel* channel) {
  const int status = response->getStatusCode();
  if (status < 200 || status > 299) {
    GWLOG_WARN("Unhandled SIP response (%d) received", status);
    return;
  }
  // Only an INVITE's 2xx is acknowledged (an INFO's is not), at the peer's port.
  if (response->getCSeq().method != "INVITE") return;
  // A 200 that comes in here again suggests that our ACK was lost. It is acknowledged once more,
  // and media and state stay untouched.
  Ack2xx(*response, call, channel);
}

}  // namespace

void CallActiveState::process(ZMsg* msg, ZGwCall* call, ZGwChannel* channel) {
  switch (msg->getKind()) {
    case ZMSG_API: {
      ApiMsg* api = static_cast<ApiMsg*>(msg);
      switch (api->myCommand) {
        case CM_GW_DISCONNECT:
          ActiveDisconnect(call, channel);
          return;
        case CM_GW_DIAL_DTMF:
          if (channel) channel->sendDTMF(static_cast<SendDTMFApiMsg*>(api)->myDigit);
          return;
        case CM_GW_SEND_INFO_DATA:
          ActiveSendInfoData(static_cast<SendInfoDataApiMsg*>(api), call);
          return;
        default:
          GWLOG_WARN("Unhandled app command (%d) callid[%d]", api->myCommand, call->myCallId);
          return;
      }
    }
    case ZMSG_TIMER: {
      const int timer = static_cast<TimerMsg*>(msg)->myTimer;
      if (timer == TIMER_2XX) return;
      if (timer != TIMER_ACK) {
        GWLOG_WARN("Can\xb4t handle timer= %s in this state", getTimerName(timer));
        return;
      }
      gwStatAdd(STAT_IN_TIMEOUT);
      call->myTimerId = 0;
      if (call->myTimerElapsed > 31999) {
        gwStatAdd(STAT_IN_PROTOCOL_TIMEOUT);
        ErrorSendBye(call, channel, 504, true);
        return;
      }
      // myNew200 goes before the 200 that set up the call when both exist.
      StatusMsg* ok = call->myNew200 ? call->myNew200 : call->my200;
      if (!ok) {
        GWLOG_ERR("pStatusMsg==0");
        return;
      }
      Mgr()->sendResponse(*ok);
      call->restartTimer(TIMER_ACK);
      return;
    }
    case ZMSG_SIP:
      break;
    default:
      GWLOG_WARN("Unknown message type (%d)", msg->getKind());
      return;
  }
  SipMsg* sip = static_cast<SipMsg*>(msg);
  switch (sip->getType()) {
    case SIP_BYE:
      gwStatAdd(STAT_RX_BYE);
      Respond(*static_cast<SipCommand*>(sip), 200);
      ActiveEndedByPeer(sip, call, channel);
      return;
    case SIP_CANCEL:
      // The call is already answered, so there is no pending INVITE left to cancel; the peer
      // evidently wants to end the call, and with a channel it is handled like a BYE.
      GWLOG_WARN("Received CANCEL in active state!");
      gwStatAdd(STAT_RX_CANCEL);
      Respond(*static_cast<SipCommand*>(sip), 200);
      if (!channel) {
        GWLOG_ERR("pChannel == NULL");
        return;
      }
      ActiveEndedByPeer(sip, call, channel);
      return;
    case SIP_INFO:
      ActiveInfo(static_cast<SipCommand*>(sip), call, channel);
      return;
    case SIP_REFER:
      processSipRefer(static_cast<SipCommand*>(sip), call, channel);
      return;
    case SIP_INVITE:
      processSipInvite(static_cast<SipCommand*>(sip), call, channel);
      return;
    case SIP_ACK:
      // An ACK matters here while the answer to our offer is outstanding; others, retransmissions
      // included, change nothing.
      if (!call->myAnswerInAck) return;
      call->stopTimer();
      CompleteAnswerInAck(static_cast<SipCommand*>(sip), call, channel, true);
      return;
    case SIP_STATUS:
      ActiveResponse(static_cast<StatusMsg*>(sip), call, channel);
      return;
    default:
      LogUnhandledSip(msg, "UNHANDLED SIP MSG RX:");
  }
}

// ------------------------------------------------------------ disconnecting

DisconnectingState* DisconnectingState::instance() {
  static DisconnectingState state;
  return &state;
}

namespace {

void FreeCall(ZGwCall* call, ZGwChannel* channel) {
  // The application gets its channel back even if the missing INVITE then prevents the deletion.
  if (channel) channel->sendFreeEvent();
  if (!call->myInvite) {
    GWLOG_ERR("pInviteMsg==0 - CALL NOT RELEASED");
    return;
  }
  DeleteCall(call->myInvite->getSipCallId(), "deleteCall() failed!");
}

void EndByResponse(StatusMsg* response, ZGwCall* call) {
  call->stopTimer();
  DeleteCall(response->getSipCallId(), "D: deleteCall() failed");
}

void DisconnectingResponse(StatusMsg* response, ZGwCall* call, ZGwChannel* channel) {
  const int status = response->getStatusCode();
  const Data& method = response->getCSeq().method;
  if (status == 100) return;
  if (status >= 200 && status <= 299) {
    // Either the 200 of the CANCEL or the 487 of the INVITE ends a cancelled call, whichever comes
    // first.
    if (method == "CANCEL") {
      gwStatAdd(STAT_RX_200_CANCEL);
      EndByResponse(response, call);
    } else if (method == "BYE") {
      gwStatAdd(STAT_RX_200_BYE);
      EndByResponse(response, call);
    }
    return;
  }
  if (status == 487) {
    // The ACK of a failure belongs to the INVITE's transaction and goes where the INVITE went,
    // unlike the ACK of a 2xx, which follows the dialog's route.
    AckMsg ack(*response);
    if (channel) {
      SetLocalContact(ack, channel);
      ack.setContentLength(0);
    }
    Mgr()->sendCommand(ack, call->getDestinationIp(), call->getDestinationPort());
    EndByResponse(response, call);
    return;
  }
  // With myAuthSent set, a further challenge is just logged and the timer goes on, so a peer that
  // rejects our credentials cannot start an endless exchange.
  if ((status == 401 || status == 407) && !call->myAuthSent) {
    // The running timer stays until a request goes again: a challenge to
    // anything else would leave the call with no timer to end it.
    std::unique_ptr<SipCommand> request;
    ZGwTimerId timer;
    if (method == "BYE") {
      // The credentials are added to a copy, so the stored BYE stays usable until the new one
      // takes its place.
      if (call->myBye)
        request.reset(new SipCommand(*call->myBye));
      else
        request = InDialog<ByeMsg>(call);
      if (!request) return;
      timer = TIMER_200_BYE;
    } else if (method == "CANCEL") {
      if (!call->myInvite) {
        GWLOG_ERR("pInviteMsg==0");
        return;
      }
      request.reset(new CancelMsg(*call->myInvite));
      timer = TIMER_200_CANCEL;
    } else {
      GWLOG_WARN("DisconnectingState -> 401/407 without expected value");
      return;
    }
    call->stopTimer();
    Data host = call->getDestinationIp();
    int port = call->getDestinationPort();
    // The BYE follows the dialog's route, so its next hop replaces host and port. The CANCEL keeps
    // the call's destination, as it has to take the path of the INVITE.
    if (timer == TIMER_200_BYE) ZGwCallMgr::inDialogHop(*request, *call, host, port);
    const bool sent = Mgr()->sendAuthCommand(call, *response, *request, host, port);
    // The BYE with credentials is the one sent again.
    if (timer == TIMER_200_BYE) {
      // The call owns its BYE, so the old one is freed before the pointer is overwritten. Deleting
      // null is harmless when none had been stored.
      delete call->myBye;
      call->myBye = request.release();
    }
    if (sent)
      call->restartTimer(timer);
    else
      EndByResponse(response, call);
    return;
  }
  GWLOG_INFO("Status msg received ignored %d", status);
}

void DisconnectingTimer(TimerMsg* timer, ZGwCall* call, ZGwChannel* channel) {
  gwStatAdd(STAT_DISC_TIMEOUT);
  call->myTimerId = 0;
  // No reply came within the limit: at 32000 the call is released without a further message, below
  // that the request or refusal is sent again.
  if (call->myTimerElapsed > 31999) {
    FreeCall(call, channel);
    return;
  }
  switch (timer->myTimer) {
    case TIMER_ACK:
      if (!call->myInvite) {
        GWLOG_WARN("NULL invite msg");
        return;
      }
      if (!call->myFinalStatus) return;
      Respond(*call->myInvite, call->myFinalStatus);
      call->restartTimer(TIMER_ACK);
      return;
    case TIMER_200_BYE:
      // The result is not looked at: even if the send fails, the timer runs on and the limit above
      // ends the call.
      SendBye(call, false);
      call->restartTimer(TIMER_200_BYE);
      return;
    case TIMER_200_CANCEL: {
      if (!call->myInvite) {
        GWLOG_ERR("pInviteMsg==0");
        return;
      }
      // A CANCEL has to match the transaction of the INVITE it cancels, so it is built from the
      // stored INVITE for each repeat.
      CancelMsg cancel(*call->myInvite);
      Mgr()->sendCommand(cancel, call->getDestinationIp(), call->getDestinationPort());
      call->restartTimer(TIMER_200_CANCEL);
      return;
    }
    case TIMER_2XX:
      call->restartTimer(TIMER_2XX);
      GWLOG_INFO("WaitFor2XXTimer in DisconnectState... nothing to do?");
      return;
    default:
      GWLOG_WARN("Unhandled timer id (%s) [%s]", getTimerName(timer->myTimer),
                 call->myInvite ? call->myInvite->getSipCallId().encode().c_str() : "");
  }
}

}  // namespace

void DisconnectingState::process(ZMsg* msg, ZGwCall* call, ZGwChannel* channel) {
  if (msg->getKind() == ZMSG_TIMER) {
    DisconnectingTimer(static_cast<TimerMsg*>(msg), call, channel);
    return;
  }
  if (msg->getKind() == ZMSG_API) {
    ApiMsg* api = static_cast<ApiMsg*>(msg);
    // The application hangs up while the call is already ending: session and channel go, but the
    // BYE, CANCEL or refusal under way still decides when the call is deleted.
    if (api->myCommand == CM_GW_DISCONNECT)
      call->freeMediaSession();
    else
      GWLOG_WARN("Unhandled app command (%d) callid[%d]", api->myCommand, call->myCallId);
    return;
  }
  if (msg->getKind() != ZMSG_SIP) return;
  SipMsg* sip = static_cast<SipMsg*>(msg);
  switch (sip->getType()) {
    case SIP_STATUS:
      DisconnectingResponse(static_cast<StatusMsg*>(sip), call, channel);
      return;
    case SIP_BYE: {
      gwStatAdd(STAT_RX_BYE);
      call->stopTimer();
      // Both sides may hang up at once, so their BYE can cross ours. It is answered, and the call
      // ends without waiting for the reply to our own.
      StatusMsg ok(*static_cast<SipCommand*>(sip), 200);
      if (channel) channel->sendFreeEvent();
      Mgr()->sendResponse(ok);
      DeleteCall(sip->getSipCallId(), "A: deleteCall() failed");
      return;
    }
    case SIP_ACK:
      gwStatAdd(STAT_RX_ACK);
      // The ACK shows that the final response arrived, so the repeats stop and the call can go.
      call->stopTimer();
      if (channel) channel->sendFreeEvent();
      if (!call->myInvite) {
        GWLOG_WARN("pInviteMsg==0 - CALL NOT RELEASED, ACK");
        return;
      }
      DeleteCall(call->myInvite->getSipCallId(), "deleteCall() failed! ACK");
      return;
    default:
      return;  // retransmitted INVITE or CANCEL, INFO ...: not answered
  }
}

// ------------------------------------------------------------ outgoing

Waiting1XXState* Waiting1XXState::instance() {
  // Covers the time from the INVITE to the first response above 100. A final response can also
  // arrive straight here, without any progress before it.
  static Waiting1XXState state;
  return &state;
}

Waiting2XXState* Waiting2XXState::instance() {
  // The peer has sent progress by now, so a hang-up can send its CANCEL at once, without the
  // pending flag that Waiting1XXState needs.
  static Waiting2XXState state;
  return &state;
}

namespace {

// Compared with myInviteCount, which is 1 for the first INVITE of a chain: redirects of the first
// and second are followed, one of the third is reported to the application as a failure.
const int kRedirectsFollowed = 2;

}  // namespace

void gwAckFailure(const StatusMsg& response, ZGwCall* call, ZGwChannel* channel, bool contact) {
  AckMsg ack(response);
  // The ACK of a failure must carry the same request URI as the INVITE it belongs to.
  if (call->myInvite) ack.setRequestURI(call->myInvite->getRequestURI());
  if (contact && channel) {
    SetLocalContact(ack, channel);
    ack.setContentLength(0);
  }
  Mgr()->sendCommand(ack, call->getDestinationIp(), call->getDestinationPort());
  gwStatAdd(STAT_TX_ACK);
}

namespace {

void SendCancel(ZGwCall* call) {
  // Callers make sure that the INVITE is there and that a provisional response has arrived, since
  // SIP allows no CANCEL before one.
  CancelMsg cancel(*call->myInvite);
  Mgr()->sendCommand(cancel, call->getDestinationIp(), call->getDestinationPort());
  gwStatAdd(STAT_TX_CANCEL);
  EnterDisconnecting(call, TIMER_200_CANCEL);
}

// A 2xx the call cannot go on with: acknowledged, kept, and the dialog
// ended with a BYE (a CANCEL cannot end an answered INVITE).
void EndAnswered(StatusMsg* ok, ZGwCall* call, ZGwChannel* channel, int failCode) {
  // Stored first: for an outbound call InDialog builds the BYE from my200, and without it no BYE
  // could be made.
  call->set200(ok);
  Ack2xx(*ok, call, channel);
  SendBye(call);
  // A null channel or a code of 0 means that the application has nothing left to hear, as after
  // its own cancellation.
  if (channel && failCode) {
    channel->sendEvent(EV_GW_CALL_FAIL, failCode, nullptr);
    gwStatAdd(STAT_OUT_REFUSED);
  }
  EnterDisconnecting(call, TIMER_200_BYE);
}

void OutgoingAnswer(StatusMsg* ok, ZGwCall* call, ZGwChannel* channel) {
  // Each test that fails falls through to EndAnswered at the end, because an answered INVITE must
  // be acknowledged and then ended with a BYE even when its SDP is of no use.
  SipSdp* sdp = ok->getSdp();
  if (!sdp) {
    GWLOG_WARN("SDP expected on 200 OK response");
  } else if (FirstPort(sdp->getSdpDescriptor()) == 0) {
    GWLOG_WARN("Got 200 OK with SDP containing invalid parameters!");
  } else if (!call->myMediaSession) {
    GWLOG_ERR("pMediaMession==NULL");
  } else if (!channel) {
    GWLOG_ERR("pChannel == NULL");
  } else {
    // The call takes the 200 before the SDP, which is passed with false because it remains part of
    // that message.
    call->set200(ok);
    call->setRemoteSdp(sdp, false);
    SipSdp* local = call->getLocalSdp();
    SdpSession empty;
    if (call->myMediaSession->negotiateSdp(local ? local->getSdpDescriptor() : empty, sdp->getSdpDescriptor())) {
      StartMedia(call, channel, UA::VSdpModeSendRecv);
      Ack2xx(*ok, call, channel);
      // Taken before the report clears the transferor's id.
      const bool transferred = call->myTransferring || call->myTransferorCallId != -1;
      call->TransferedEvent(zgteAnswered, ok->encode());
      call->setCallState(CallActiveState::instance());
      if (!transferred)
        channel->sendEvent(EV_GW_CONNECT, 0, nullptr);
      else
        channel->sendEvent(EV_GW_CALL_HELD, 0, nullptr);
      return;
    }
    GWLOG_ERR("negotiateSdp() failed");
    // The rejected description is withdrawn before the call is ended.
    call->setRemoteSdp(nullptr, false);
  }
  EndAnswered(ok, call, channel, channel ? 488 : 0);
}

// A new call to a 301/302's last Contact on the same channel; false when
// the Contact cannot be followed.
bool Redirect(const StatusMsg& response, ZGwCall* call, ZGwChannel* channel) {
  const int contacts = response.getNumContact();
  if (contacts < 1) return false;
  const SipUrl& target = response.getContact(contacts - 1)->getUrl();
  // A target cut to fit the seize record would be another one.
  if (!target.isSip() || target.getUserValue().length() > kGwText - 1 || target.getHost().length() > kGwText - 1) {
    GWLOG_WARN("Redirect target not followed [%s]", target.encode().c_str());
    return false;
  }
  SeizeApiMsg seize;
  seize.myCommand = CM_GW_SEIZE;
  seize.myDevice = channel->getDevice();
  seize.myChannel = channel->getChannelNumber();
  // The record is cleared first and each text is given kGwText - 1 as its length, so the last
  // octet of a field stays 0 as terminator.
  memset(&seize.mySeize, 0, sizeof seize.mySeize);
  target.getUserValue().getData(seize.mySeize.dest_addr, kGwText - 1);
  target.getHost().getData(seize.mySeize.network_dest_addr, kGwText - 1);
  channel->getName().getData(seize.mySeize.orig_addr, kGwText - 1);
  call->myTransferring = false;
  call->myTransferNotifyPending = true;
  // Set before freeMediaSession so that it is in force when the old session goes: the channel
  // passes on to the new call.
  call->myKeepChannel = true;
  call->freeMediaSession();
  // Read before the id is cleared below. The parameters stay in the old call, which therefore has
  // to live until the new INVITE is made; OutgoingFailure deletes it after this returns.
  const bool transfer = call->myTransferorCallId != -1;
  // The new call reports the transfer's outcome, not the old one's deletion.
  call->myTransferorCallId = -1;
  CallIdleState::instance()->processSeizureCommand(&seize, channel, transfer ? &call->myTransferParams : nullptr,
                                                   call->myInviteCount);
  // Means that the Contact was taken up, not that the new call succeeded. A session or send
  // failure is reported by FailSeizure, and a second report from here would double it.
  return true;
}

// A final response of 300 or more, acknowledged; the call goes.
void OutgoingFailure(StatusMsg* response, ZGwCall* call, ZGwChannel* channel, bool contact = true) {
  gwStatAdd(STAT_RX_400);
  if (!call->myInvite) {
    GWLOG_ERR("pInviteMsg==0");
    return;
  }
  // Acknowledged before anything else, so that the peer stops repeating its response even if the
  // call goes on as a redirect.
  gwAckFailure(*response, call, channel, contact);
  const int status = response->getStatusCode();
  if (!channel) {
    GWLOG_ERR("pCall->getLocalEndPoint()==0");
  } else if (!((status == 301 || status == 302) && call->myInviteCount <= kRedirectsFollowed &&
               Redirect(*response, call, channel))) {
    // Reached when the response is no redirect, when the chain has used up its redirects, or when
    // the Contact could not be followed.
    channel->sendEvent(EV_GW_CALL_FAIL, status, nullptr);
    gwStatAdd(STAT_OUT_REFUSED);
    channel->sendFreeEvent();
    call->TransferedEvent(zgteRejected, response->encode());
  }
  // After a followed redirect this removes just the old call; the new one is filed under a Call-ID
  // of its own.
  DeleteCall(response->getSipCallId(), "INP: deleteCall() failed");
}

// A BYE before the answer.
void OutgoingBye(SipCommand* bye, ZGwCall* call, ZGwChannel* channel, ZGwCallTransferEvents event) {
  gwStatAdd(STAT_RX_BYE);
  Respond(*bye, 200);
  call->stopTimer();
  // With a cancel pending the application has already been given its channel back, so there is
  // nothing to report to it.
  if (channel && !call->myCancelPending) {
    channel->sendEvent(EV_GW_CALL_FAIL, 487, nullptr);
    gwStatAdd(STAT_OUT_REFUSED);
    channel->sendFreeEvent();
  } else if (!call->myCancelPending) {
    GWLOG_WARN("pChannel==0 and call is not cancelled");
  }
  call->TransferedEvent(event, bye->encode());
  DeleteCall(bye->getSipCallId(), "INP: deleteCall() failed");
}

// True promises the callers a disconnect command, a channel and a stored INVITE; SendCancel relies
// on the last without testing it.
bool OutgoingCommandIsDisconnect(ZMsg* msg, ZGwCall* call, ZGwChannel* channel) {
  ApiMsg* api = static_cast<ApiMsg*>(msg);
  if (api->myCommand != CM_GW_DISCONNECT) {
    GWLOG_WARN("App command (%d) not handled", api->myCommand);
    return false;
  }
  if (!channel) {
    GWLOG_ERR("pChannel==0");
    return false;
  }
  gwStatAdd(STAT_OUT_APP_CANCEL);
  if (!call->myInvite) {
    GWLOG_ERR("pInviteMsg==0");
    return false;
  }
  return true;
}

void Wait1Response(StatusMsg* response, ZGwCall* call, ZGwChannel* channel) {
  const int status = response->getStatusCode();
  // The application hung up before any response. A provisional one now permits the CANCEL; a 2xx
  // comes too late for it and is acknowledged and ended with a BYE. Failures of 300 and more take
  // the ordinary way below.
  if (call->myCancelPending && status >= 100 && status <= 299) {
    if (!call->myInvite) {
      GWLOG_ERR("pInviteMsg==0");
      return;
    }
    call->stopTimer();
    call->TransferedEvent(zgteCancelled, Data());
    if (status < 200)
      SendCancel(call);
    else
      EndAnswered(response, call, nullptr, 0);
    return;
  }
  if (status == 100) {
    // Stops the INVITE's retransmissions in Wait1Timer and allows a CANCEL. The state stays, since
    // a 100 says nothing about the called party.
    call->setReceived100(true);
    return;
  }
  if (status < 200) {
    gwStatAdd(STAT_RX_180);
    if (!channel) {
      GWLOG_ERR("pChannel==0");
      return;
    }
    // Progress of a transferred call is not reported as the success of a seizure.
    if (!call->myTransferring && call->myTransferorCallId == -1) channel->sendEvent(EV_GW_CALL_SUCCESS, 0, nullptr);
    call->setCallState(Waiting2XXState::instance());
    return;
  }
  if (status <= 299) {
    call->stopTimer();
    gwStatAdd(STAT_RX_200_INV);
    OutgoingAnswer(response, call, channel);
    return;
  }
  if ((status == 401 || status == 407) && !call->myAuthSent && call->myInvite) {
    if (response->getCSeq().method == "INVITE") {
      // The challenge is a final response and needs its ACK before the INVITE goes out again with
      // credentials.
      gwAckFailure(*response, call, channel, false);
      // The new INVITE has had no response yet, so it must be repeated on the timer like the first
      // one.
      call->setReceived100(false);
      // If the credentials cannot be sent, the challenge falls through to OutgoingFailure and
      // reaches the application as an ordinary refusal, with 401 or 407 as its code.
      if (Mgr()->sendAuthCommand(call, *response, *call->myInvite, call->getDestinationIp(),
                                 call->getDestinationPort())) {
        call->stopTimer();
        call->restartTimer(TIMER_2XX);
        return;
      }
    } else {
      GWLOG_WARN("Wait1XXState -> 401/407 without Invite");
    }
  }
  call->stopTimer();
  OutgoingFailure(response, call, channel);
}

// Below the limit and without a pending cancel, the INVITE is repeated if nothing has answered it,
// and the timer runs on. A time-out or a pending cancel goes on to the second half, where
// received100 decides between a CANCEL and deletion.
void Wait1Timer(ZGwCall* call, ZGwChannel* channel) {
  call->myTimerId = 0;
  if (call->myTimerElapsed > 31999) {
    gwStatAdd(STAT_OUT_TIMEOUT);
    gwStatAdd(STAT_OUT_PROTOCOL_TIMEOUT);
    if (channel) {
      channel->sendEvent(EV_GW_CALL_FAIL, 504, nullptr);
      channel->sendFreeEvent();
    }
  } else if (!call->myCancelPending) {
    if (!call->received100() && call->myInvite)
      Mgr()->sendCommand(*call->myInvite, call->getDestinationIp(), call->getDestinationPort());
    call->restartTimer(TIMER_2XX);
    return;
  }
  if (!call->myInvite) {
    GWLOG_ERR("pInviteMsg==0");
    return;
  }
  // At 32000 with a 100 received, a CANCEL goes out and DisconnectingState takes over. At 32000
  // without one, no CANCEL is allowed and the call is deleted. Below that, a pending cancel just
  // waits on, without repeating the INVITE.
  if (call->received100()) {
    SendCancel(call);
    call->TransferedEvent(zgteProgressTimeout, Data());
  } else if (call->myTimerElapsed < 32000) {
    call->restartTimer(TIMER_2XX);
  } else {
    call->TransferedEvent(zgteTryingTimeout, Data());
    DeleteCall(call->getSipCallId(), "deleteCall() failed!");
  }
}

void LogUnhandledOutgoing(ZMsg* msg) {
  if (msg->getKind() == ZMSG_SIP)
    LogUnhandledSip(msg, "UNHANDLED SIP MSG RX");
  else
    GWLOG_WARN("Unhandled event");
}

}  // namespace

void Waiting1XXState::process(ZMsg* msg, ZGwCall* call, ZGwChannel* channel) {
  switch (msg->getKind()) {
    case ZMSG_API:
      if (!OutgoingCommandIsDisconnect(msg, call, channel)) return;
      if (call->received100()) {
        // TIMER_2XX must stop before SendCancel starts the timer for the CANCEL.
        call->stopTimer();
        SendCancel(call);
        call->TransferedEvent(zgteCancelled, Data());
      } else {
        // No CANCEL before a provisional response: the channel goes now,
        // the CANCEL follows the first response or the time-out.
        call->myCancelPending = true;
        call->freeMediaSession();
      }
      return;
    case ZMSG_TIMER:
      Wait1Timer(call, channel);
      return;
    case ZMSG_SIP: {
      SipMsg* sip = static_cast<SipMsg*>(msg);
      if (sip->isResponse())
        Wait1Response(static_cast<StatusMsg*>(sip), call, channel);
      else if (sip->getType() == SIP_BYE)
        OutgoingBye(static_cast<SipCommand*>(sip), call, channel, zgteByeBeforeProgress);
      else
        LogUnhandledOutgoing(msg);
      return;
    }
    default:
      LogUnhandledOutgoing(msg);
  }
}

void Waiting2XXState::process(ZMsg* msg, ZGwCall* call, ZGwChannel* channel) {
  switch (msg->getKind()) {
    case ZMSG_API:
      if (!OutgoingCommandIsDisconnect(msg, call, channel)) return;
      call->stopTimer();
      SendCancel(call);
      call->TransferedEvent(zgteCancelled, Data());
      return;
    case ZMSG_TIMER:
      call->myTimerId = 0;
      // The INVITE is not repeated in this state because the peer has answered it provisionally;
      // the timer merely measures the wait for the final response.
      if (call->myTimerElapsed < 32000) {
        call->restartTimer(TIMER_2XX);
        return;
      }
      gwStatAdd(STAT_OUT_TIMEOUT);
      gwStatAdd(STAT_OUT_PROTOCOL_TIMEOUT);
      if (channel) channel->sendEvent(EV_GW_CALL_FAIL, 504, nullptr);
      // A peer that has sent progress but no answer may still be ringing, so the time-out cancels
      // the INVITE instead of just dropping the call.
      if (call->myInvite) {
        SendCancel(call);
        call->TransferedEvent(zgteAnswerTimeout, Data());
      } else {
        GWLOG_ERR("pInviteMsg==0");
      }
      return;
    case ZMSG_SIP: {
      SipMsg* sip = static_cast<SipMsg*>(msg);
      if (sip->getType() == SIP_BYE) {
        OutgoingBye(static_cast<SipCommand*>(sip), call, channel, zgteByeAfterProgress);
        return;
      }
      if (!sip->isResponse()) {
        LogUnhandledOutgoing(msg);
        return;
      }
      StatusMsg* response = static_cast<StatusMsg*>(sip);
      // Further provisional responses are noted but not reported; the application heard of the
      // progress when this state was entered.
      if (response->getStatusCode() < 200) {
        call->setReceived100(true);
        return;
      }
      // Stopped before the final response is handled, as EndAnswered may start a timer of its own
      // for the BYE.
      call->stopTimer();
      if (response->getStatusCode() <= 299) {
        gwStatAdd(STAT_RX_200_INV);
        OutgoingAnswer(response, call, channel);
      } else {
        OutgoingFailure(response, call, channel);
      }
      return;
    }
    default:
      LogUnhandledOutgoing(msg);
  }
}

// ------------------------------------------------------------ shared with the transfer states

bool gwSendBye(ZGwCall* call) { return SendBye(call); }

// These gw functions make helpers with internal linkage reachable from outside; they add no
// behaviour of their own.
void gwRespond(const SipCommand& request, int status) { Respond(request, status); }

void gwDeleteCall(const SipCallId& id, const char* text) { DeleteCall(id, text); }

void gwLogUnhandledSip(ZMsg* msg, const char* text) { LogUnhandledSip(msg, text); }

// ------------------------------------------------------------ shared helpers

namespace gwstates {

const char* const kAllowValue = kAllow;
// The leading :: is needed: without it the name would resolve to this very function, which would
// then call itself without end. The same holds for the wrappers below.
void Respond(const SipCommand& request, int status) { ::Respond(request, status); }
void SetLocalContact(SipMsg& msg, ZGwChannel* channel) { ::SetLocalContact(msg, channel); }
void SetFirstMediaAttributes(SdpSession& sdp) { ::SetFirstMediaAttributes(sdp); }
// Passes true for freeMedia, so session and channel are released after the failure event, as in
// the active state.
void ErrorSendBye(ZGwCall* call, ZGwChannel* channel, unsigned cause) { ::ErrorSendBye(call, channel, cause, true); }
std::unique_ptr<NotifyMsg> InDialogNotify(ZGwCall* call) {
  std::unique_ptr<SipCommand> notify = InDialog<NotifyMsg>(call, Data("refer"));
  // The cast is valid because InDialog was asked for a NotifyMsg. A null from a call without its
  // stored messages passes through as null, so callers have to test the result.
  return std::unique_ptr<NotifyMsg>(static_cast<NotifyMsg*>(notify.release()));
}

}  // namespace gwstates
