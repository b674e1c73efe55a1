// Re-INVITE offers on an answered incoming call, on the call manager's own
// path without its threads: each input is a series of SDP bodies (or none),
// each sent as the caller's re-INVITE and, when the input says, its ACK.
// While the call stays active, our SDP keeps one "ptime" and one direction
// on its first media line; a new answer follows the hold rule (held exactly
// when the offer's session address is 0.0.0.0 or its first media is
// sendonly or inactive) and answers the offer's direction, and its origin
// version is one higher than the last; every 200 decodes again. The call
// is gone after each input.
#include <stdint.h>
#include <string.h>

#include <memory>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "ZGw.h"

extern "C" {
int gwConfigure(const char*, const char*, DeviceChannels*, int, int, int, int, int, int, int*, int);
int gwSendCommand(int, Q9R_COMMAND*);
intptr_t gwRegisterEventHandler(ZGwEventHandler);
}

namespace {

// Timers that never fire; the calls stop them.
class StillTimers : public ZGwTimers {
 public:
  unsigned long long start(unsigned, void* context, Callback) override {
    mPending.insert(context);
    return (unsigned long long)(uintptr_t)context;
  }
  void* stop(unsigned long long id) override {
    void* context = (void*)(uintptr_t)id;
    return mPending.erase(context) ? context : nullptr;
  }

 private:
  std::set<void*> mPending;
};
StillTimers gTimers;

int gHeldEvents = 0;

int Events(int, Q9R_EVENT* e) {
  if (e->Code == EV_GW_SEIZURE) Check(ZGwCallMgr::instance()->setSignalingPeer(e->AddInfo, 0, 0) == 0);
  if (e->Code == EV_GW_CALL_HELD) ++gHeldEvents;
  return 0;
}

void Pump() {
  while (ZMsg* msg = ZGwCallMgr::getNextMsg(false)) ZGwCallMgr::instance()->handleMsg(msg);
}

void Datagram(const std::string& text) {
  ZGwCallMgr* mgr = ZGwCallMgr::instance();
  Vocal::SipMsg* msg = mgr->receive(text.data(), (int)text.size(), Data("127.0.0.2"), 5060);
  Check(msg);
  mgr->handleMsg(msg);
  Pump();
}

const char kCallId[] = "fuzz-reinvite@127.0.0.2";

ZGwCall* Call() { return ZGwCallMgr::instance()->findCall(Vocal::SipCallId(Data(kCallId))); }

// A request of the caller; in the dialog (our tag in To) once the call is there.
std::string Request(const char* method, int cseq, const std::string& body, bool sdp) {
  const ZGwCall* call = Call();
  const std::string to = call ? ";tag=" + call->getLocalTag().convertString() : "";
  std::string m = std::string(method) + " sip:1000@127.0.0.1:5060 SIP/2.0\r\n" +
                  "Via: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bK-" + method + std::to_string(cseq) + "\r\n" +
                  "From: <sip:sipp@127.0.0.2:5060>;tag=caller\r\nTo: <sip:1000@127.0.0.1:5060>" + to + "\r\n" +
                  "Call-ID: " + kCallId + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\n" +
                  "Contact: <sip:sipp@127.0.0.2:5060>\r\n";
  if (sdp) m += "Content-Type: application/sdp\r\n";
  return m + "Max-Forwards: 70\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The first media line of our SDP: one ptime, one direction.
void CheckOurSdp(const SdpSession& sdp) {
  Check(!sdp.getMediaList().empty());
  const SdpAttributes* a = sdp.getMediaList()[0]->getMediaAttributes();
  Check(a);
  int ptimes = 0;
  for (const ValueAttribute& v : a->getValueAttributes()) ptimes += v.getAttribute() == "ptime";
  Check(ptimes == 1);
  Check(a->getsendrecv() + a->getsendonly() + a->getrecvonly() + a->getinactive() == 1);
}

// The direction we must answer to offer (held: the call is on hold).
void CheckAnswerDirection(const SdpSession& offer, const SdpSession& answer, bool held) {
  const SdpAttributes* o = offer.getMediaList()[0]->getMediaAttributes();
  if (!o || !(o->getsendonly() || o->getrecvonly() || o->getinactive() || o->getsendrecv())) o = offer.getAttribute();
  const bool sendonly = o && o->getsendonly(), recvonly = o && !sendonly && o->getrecvonly(),
             inactive = o && !sendonly && !recvonly && o->getinactive();
  const SdpAttributes* a = answer.getMediaList()[0]->getMediaAttributes();
  if (held) {
    Check(sendonly ? a->getrecvonly() : a->getinactive());
  } else {
    Check(sendonly ? a->getrecvonly() : recvonly ? a->getsendonly() : inactive ? a->getinactive() : a->getsendrecv());
  }
}

const char kOffer[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
    "m=audio 7000 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IsolateFile("/etc/hosts", "");
  IsolateFile("/etc/nsswitch.conf", "hosts: files\n");
  DeviceChannels devices[] = {{1, 1, 0}};
  ZGwTimers::use(&gTimers);
  Check(gwConfigure("127.0.0.1", "@", devices, 1, 5060, 10000, 10999, 24, 24, nullptr, 0) == 0);
  UseNullLogger();
  gwRegisterEventHandler(Events);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  // The call answered and acknowledged.
  Datagram(Request("INVITE", 1, kOffer, true));
  Q9R_COMMAND connect = {0, CM_GW_CONNECT, nullptr};
  Check(gwSendCommand(0, &connect) == 0);
  Pump();
  Datagram(Request("ACK", 1, "", false));
  ZGwCall* call = Call();
  Check(call && call->getCallState() == CallActiveState::instance());

  // Each offer: a flags byte (bit 0 an SDP body, bit 1 the ACK after it),
  // two length bytes, the body.
  int cseq = 2, version = 0;
  for (size_t at = 0; at + 3 <= size; ++cseq) {
    const uint8_t flags = data[at];
    size_t n = data[at + 1] * 256u + data[at + 2];
    at += 3;
    if (n > size - at) n = size - at;
    const std::string body((const char*)data + at, n);
    at += n;
    const bool wasHeld = call->myHeld;
    const int events = gHeldEvents;
    const Vocal::StatusMsg* before = call->myNew200;
    Datagram(Request("INVITE", cseq, (flags & 1) ? body : "", flags & 1));
    call = Call();
    if (!call) break;
    if (call->getCallState() != CallActiveState::instance()) break;  // no common codec: ended
    Check(gHeldEvents == events + (call->myHeld != wasHeld));
    if (call->getLocalSdp()) CheckOurSdp(call->getLocalSdp()->getSdpDescriptor());
    if (call->myNew200 != before) {
      std::unique_ptr<Vocal::SipMsg> again(Vocal::SipMsg::decode(call->myNew200->encode()));
      Check(again && again->getSdp());
      CheckOurSdp(again->getSdp()->getSdpDescriptor());
      // A new description: the origin's version one higher than the last.
      Check(again->getSdp()->getSdpDescriptor().getVersion() == Data(++version));
      // An answer to an offer (not our offer after a re-INVITE without SDP).
      const Vocal::SipCommand* invite = call->myInvite;
      if (invite && (int)invite->getCSeq().number == cseq && invite->getSdp()) {
        const SdpSession& offer = invite->getSdp()->getSdpDescriptor();
        Check(call->myHeld == offer.isHold());
        CheckAnswerDirection(offer, again->getSdp()->getSdpDescriptor(), call->myHeld);
      }
    }
    if (flags & 2) {
      Datagram(Request("ACK", cseq, "", false));
      call = Call();
      if (!call || call->getCallState() != CallActiveState::instance()) break;
    }
  }
  // The call ends whatever state it reached.
  if (Call()) Check(ZGwCallMgr::instance()->deleteCall(Vocal::SipCallId(Data(kCallId))));
  Pump();
  int calls = -1;
  ZGwCallMgr::instance()->getNumberOfCalls(calls);
  Check(calls == 0);
  return 0;
}
