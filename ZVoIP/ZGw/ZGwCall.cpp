/*
 * Keeps what one gateway call owns and remembers: its dialog tags, client transactions, SIP
 * messages, SDP, media session and timers. Incoming requests and responses are matched against the
 * stored tags, branches and CSeq numbers. Timers run through a replaceable ZGwTimers and carry the
 * call id and a serial. An expiry counts only while its serial is still the stored one, so a late
 * message from a stopped timer is ignored. Audio and DTMF pass between the media session and the
 * gateway channel while the call is active.
 */
#include "TimerManager.h"
#include "ZGw.h"
#include "MediaController.h"
#include "RtpPacket.h"
#include "zLog.h"

using namespace Vocal;

// Fallback for a state that does not handle the message: it logs and changes nothing. A null
// message or call is logged as -1.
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
  // Hands back the context given to start(). The callers here own it again and delete it as a
  // TimerMsg.
  void* stop(unsigned long long id) override { return TimerManager::instance()->stopTimer(id); }
};

ServiceTimers gServiceTimers;
std::atomic<ZGwTimers*> gTimers{&gServiceTimers};

}  // namespace

ZGwTimers* ZGwTimers::instance() { return gTimers.load(); }

// Null restores the built-in service. Swap before timers are started, because a stop goes to
// whichever object is current, with an id the former one gave out.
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
  // The unsigned sum avoids signed overflow. After 2147483647 the stored value turns negative, and
  // the next call resets it to 0, so ids are never negative; a channel with a negative call id
  // counts as free.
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
  // Timers go first, so that none is left running for a call that no longer exists.
  stopTimer();
  for (ZGwForkBye& fork : myForkByes)
    if (fork.timerId) delete (TimerMsg*)ZGwTimers::instance()->stop(fork.timerId);
  TransferedEvent(zgteCallDeleted, Data());
  // Must be cleared before freeMediaSession(), which leaves the session alive while a transfer is
  // under way.
  myTransferring = false;
  delete myInvite;
  delete myBye;
  delete my200;
  delete myNew200;
  delete myReferMsg;
  if (myMediaSession) freeMediaSession();
  setLocalSdp(nullptr, false);
  setRemoteSdp(nullptr, false);
}

void ZGwCall::setInvite(SipCommand* invite) {
  // Setting the same message again must not delete it. Otherwise the call owns the new one and
  // frees the old.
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
  // The 2xx of our INVITE confirms the dialog with the peer's tag and
  // its route set.
  if (ok && !myInbound) {
    setRemoteTag(ok->getTo().getTag());
    // The caller's route set is the Record-Route list reversed (RFC 3261 12.1.2): A, B in the 2xx
    // becomes B, A.
    myRouteSet.assign(ok->recordRoutes().rbegin(), ok->recordRoutes().rend());
  }
}

// ------------------------------------------------------------ dialog and transactions

namespace {

const char kMagicCookie[] = "z9hG4bK";
// Client transactions a call remembers; the oldest go first.
const size_t kTransactionsKept = 16;

bool IsRfc3261Branch(const Data& branch) {
  // The cookie alone, seven characters, does not count; something must follow it.
  return branch.length() > 7 && branch.substring(0, 7) == kMagicCookie;
}

Data TopBranch(const SipMsg& msg) {
  const SipVia* via = msg.getVia(0);
  return via ? via->getBranch() : Data();
}

}  // namespace

void ZGwCall::setDialog(const Data& localTag, const Data* remoteTag) {
  myLocalTag = localTag;
  // An unknown tag differs from a known empty one: the first lets matchesDialog() accept any From
  // tag, the second only an empty one.
  myRemoteTagKnown = remoteTag != nullptr;
  myRemoteTag = remoteTag ? *remoteTag : Data();
}

void ZGwCall::setRemoteTag(const Data& tag) {
  myRemoteTag = tag;
  myRemoteTagKnown = true;
}

void ZGwCall::setInviteTransaction(const SipCommand& invite) {
  myInviteBranch = TopBranch(invite);
  myInviteCSeq = invite.getCSeq().number;
  myInviteKnown = true;
  noteLocalCSeq(myInviteCSeq);
}

// A CANCEL, or an INVITE without a To tag, is compared with the opening INVITE. Everything else is
// compared by the dialog's tags, with our tag expected in To and the peer's in From.
bool ZGwCall::matchesDialog(const SipCommand& request) const {
  const Data toTag = request.getTo().getTag(), fromTag = request.getFrom().getTag();
  const SipMsgType type = request.getType();
  if (type == SIP_CANCEL || (type == SIP_INVITE && !toTag.length())) {
    // The INVITE that opened the dialog: its transaction, by branch when
    // both are RFC 3261's, else by From tag and CSeq (RFC 3261 17.2.3).
    if (!myInviteKnown || !myRemoteTagKnown || fromTag != myRemoteTag || request.getCSeq().number != myInviteCSeq)
      return false;
    if (toTag.length() && toTag != myLocalTag) return false;
    const Data branch = TopBranch(request);
    // If the opening INVITE had no RFC 3261 branch, the From tag and CSeq checked above decide
    // alone.
    return !IsRfc3261Branch(myInviteBranch) || branch == myInviteBranch;
  }
  if (!myLocalTag.length() || toTag != myLocalTag) return false;
  return !myRemoteTagKnown || fromTag == myRemoteTag;
}

void ZGwCall::noteRequest(const SipCommand& request, bool fork) {
  const Data& method = request.getMethod();
  // An ACK gets no response, so there is nothing to find later.
  if (method == "ACK") return;
  const Data branch = TopBranch(request);
  const unsigned number = request.getCSeq().number;
  // A retransmission has the same number, method and branch and is not recorded twice.
  for (const ZGwClientTransaction& t : myTransactions)
    if (t.number == number && t.method == method && t.branch == branch) return;
  ZGwClientTransaction t;
  t.branch = branch;
  t.number = number;
  t.method = method;
  t.requestUri = request.getRequestURI();
  t.fork = fork;
  myTransactions.push_back(t);
  if (myTransactions.size() <= kTransactionsKept) return;
  // The oldest goes, but the last INVITE: a 2xx to it may come again.
  const ZGwClientTransaction* invite = lastInvite();
  // Runs when a 17th entry has come in. If the oldest entry is the last INVITE, the second oldest
  // is dropped instead.
  for (auto it = myTransactions.begin(); it != myTransactions.end(); ++it)
    if (&*it != invite) {
      myTransactions.erase(it);
      return;
    }
}

// The method is compared too, because a CANCEL shares branch and number with its INVITE. The
// result points into myTransactions, so do not hold it across noteRequest(), which may erase
// entries.
ZGwClientTransaction* ZGwCall::findTransaction(const StatusMsg& response) {
  const Data branch = TopBranch(response);
  const SipCSeq& cseq = response.getCSeq();
  for (ZGwClientTransaction& t : myTransactions)
    if (t.number == cseq.number && t.method == cseq.method && t.branch == branch) return &t;
  return nullptr;
}

void ZGwCall::addForkBye(std::unique_ptr<SipCommand> bye) {
  ZGwForkBye fork;
  fork.bye = std::move(bye);
  fork.elapsed = fork.interval;
  myForkByes.push_back(std::move(fork));
  // Serial and timer id are written to the stored entry, since the local one has been moved from.
  ZGwForkBye& added = myForkByes.back();
  added.serial = newTimerSerial();
  added.timerId = ZGwTimers::instance()->start((unsigned)added.interval,
                                               new TimerMsg(FORK_BYE_TIMER, myCallId, added.serial),
                                               ZGwCallMgr::timerCallback);
}

ZGwForkBye* ZGwCall::takeForkByeTimer(const TimerMsg& timer) {
  for (ZGwForkBye& fork : myForkByes)
    if (timer.mySerial && fork.serial == timer.mySerial) {
      // Clearing both keeps the same expiry from matching twice and endForkBye() from stopping a
      // timer that has already fired.
      fork.serial = 0;
      fork.timerId = 0;
      return &fork;
    }
  return nullptr;
}

void ZGwCall::restartForkBye(ZGwForkBye* fork) {
  // From 500 the interval goes 1000, 2000, 4000 and stays there. Call this only after
  // takeForkByeTimer(), as the timer id is overwritten without a stop.
  fork->interval = fork->interval * 2 > 4000 ? 4000 : fork->interval * 2;
  fork->elapsed += fork->interval;
  fork->serial = newTimerSerial();
  fork->timerId = ZGwTimers::instance()->start((unsigned)fork->interval,
                                               new TimerMsg(FORK_BYE_TIMER, myCallId, fork->serial),
                                               ZGwCallMgr::timerCallback);
}

void ZGwCall::endForkBye(const Data& branch) {
  for (auto it = myForkByes.begin(); it != myForkByes.end(); ++it)
    if (TopBranch(*it->bye) == branch) {
      if (it->timerId) delete (TimerMsg*)ZGwTimers::instance()->stop(it->timerId);
      myForkByes.erase(it);
      return;
    }
}

const ZGwClientTransaction* ZGwCall::lastInvite() const {
  for (auto it = myTransactions.rbegin(); it != myTransactions.rend(); ++it)
    if (it->method == "INVITE") return &*it;
  return nullptr;
}

void ZGwCall::setLocalSdp(SipSdp* sdp, bool owned) {
  // Passing the current pointer again only changes the ownership flag.
  if (myLocalSdpOwned && myLocalSdp != sdp) delete myLocalSdp;
  myLocalSdp = sdp;
  myLocalSdpOwned = owned;
}

SipSdp* ZGwCall::getLocalSdp(bool release) {
  // Release gives the SDP to the caller to delete, while the call goes on pointing at it.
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

// Detaches the call from its channel and frees the session, except that during a transfer the
// session stays. myKeepChannel suppresses the free event for this one call and is then reset.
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
    // The channel may have passed to another call by now, whose media must not be reset.
    if (channel->getCallId() == myCallId) channel->resetMediaSession();
    if (!myTransferring) freeMediaSessionOnly();
    released = channel->getCallId() < 0;
  }
  // Decided under the channel lock but sent after it is let go.
  if (released && !myKeepChannel) channel->sendFreeEvent();
  myKeepChannel = false;
}

void ZGwCall::freeMediaSessionOnly() {
  if (!myMediaSession) return;
  Vocal::UA::MediaController::instance().freeSession(myMediaSession);
  myMediaSession = nullptr;
}

void ZGwCall::handleAudio(const char* data, int length, int codec, ZGwChannel* channel) {
  if (!channel || getCallState() != CallActiveState::instance() || !myMediaSession) return;
  if (!gwFrameValid(data, length, "invalid tdmAudioBuffer")) return;
  const Vocal::UA::VCodecType type = (Vocal::UA::VCodecType)codec;
  // The first pass sends the frame and fetches a packet. The second sends nothing and runs only if
  // more is pending, so one frame from the channel brings at most two packets back.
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
  if (getCallState() != CallActiveState::instance() || !myMediaSession) return false;
  return myMediaSession->sendDTMF((char)digit);
}

void ZGwCall::recvDTMF(int event) {
  const int device = myDevice.load(), channel = myChannel.load();
  if (event < 0 || device < 0 || channel < 0) return;
  int digit = event;
  // Telephone events 0 to 9 become digits, 10 is *, 11 is #, and 12 to 15 are A to D, so 13 gives
  // B. Higher events pass on as their number.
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
  // Holds the time from startTimer() to the expiry of the running timer. With 500 and two
  // doublings it reads 500, 1500, 3500.
  myTimerElapsed = myTimerInterval;
  runTimer(timer);
}

void ZGwCall::restartTimer(ZGwTimerId timer) {
  myTimerInterval *= 2;
  if (timer != TIMER_2XX && myTimerInterval > 4000) myTimerInterval = 4000;
  myTimerElapsed += myTimerInterval;
  runTimer(timer);
}

unsigned long long ZGwCall::newTimerSerial() {
  static std::atomic<unsigned long long> last{0};
  // Shared by all calls and starts at 1, which leaves 0 to mean that no timer is awaited.
  return ++last;
}

void ZGwCall::runTimer(ZGwTimerId timer) {
  if (myTimerId) {
    GWLOG_WARN("startTimer(): timer already running, stopping now");
    stopTimer();
  }
  // Must follow stopTimer(), which sets the serial to 0.
  myTimerSerial = newTimerSerial();
  myTimerId = ZGwTimers::instance()->start((unsigned)myTimerInterval, new TimerMsg(timer, myCallId, myTimerSerial),
                                           ZGwCallMgr::timerCallback);
}

void ZGwCall::stopTimer() {
  // An expiry already queued is stale from now on.
  myTimerSerial = 0;
  if (!myTimerId) return;
  delete (TimerMsg*)ZGwTimers::instance()->stop(myTimerId);
  myTimerId = 0;
}

bool ZGwCall::takeTimer(const TimerMsg& timer) {
  // A serial of 0 on either side never matches, so after stopTimer() or a first acceptance the
  // same expiry is refused.
  if (!timer.mySerial || timer.mySerial != myTimerSerial) return false;
  // Fired: the states clear myTimerId as they handle it.
  myTimerSerial = 0;
  return true;
}
