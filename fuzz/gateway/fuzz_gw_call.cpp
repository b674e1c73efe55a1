// SIP datagrams and application commands fed in order to the gateway's
// call states, on the call manager's own path without its threads: an
// incoming call (INVITE, ACK, INFO, BYE, CANCEL and responses built around
// the input's Contact, Record-Route and bodies, or raw datagrams) bound to
// one of four test channels, timers fired when the input says. Requests
// carry the dialog's tags or, as the input says, another one; responses
// answer one of the call's requests or none. Received INFO data goes on as
// the VoIP channel decodes it. A request outside the dialog and a response
// to no request of the call change nothing (no event, the same state);
// after each input every channel is hung up and every timer run out: no
// call may stay behind.
#include <stdint.h>
#include <string.h>

#include <map>
#include <string>

#include "FuzzSupport.h"
#include "ZGw.h"
#include "ZUUEncDec.h"

extern "C" {
int gwConfigure(const char*, const char*, DeviceChannels*, int, int, int, int, int, int, int*, int);
int gwSendCommand(int, Q9R_COMMAND*);
intptr_t gwRegisterEventHandler(ZGwEventHandler);
}

namespace {

const int kChannels = 4;
int gBound[kChannels];  // the call bound to each channel, -1 when free

// Timers held until the input fires the earliest.
class HeldTimers : public ZGwTimers {
 public:
  unsigned long long start(unsigned ms, void* context, Callback callback) override {
    mPending[++mCount] = {mNow + ms, context, callback};
    return mCount;
  }
  void* stop(unsigned long long id) override {
    auto it = mPending.find(id);
    if (it == mPending.end()) return nullptr;
    void* context = it->second.Context;
    mPending.erase(it);
    return context;
  }
  bool FireFirst() {
    auto first = mPending.begin();
    for (auto it = mPending.begin(); it != mPending.end(); ++it)
      if (it->second.Due < first->second.Due) first = it;
    if (first == mPending.end()) return false;
    const Timer t = first->second;
    mPending.erase(first);
    mNow = t.Due;
    t.Fire(t.Context);
    return true;
  }

 private:
  struct Timer {
    unsigned long long Due;
    void* Context;
    Callback Fire;
  };
  std::map<unsigned long long, Timer> mPending;
  unsigned long long mCount = 0, mNow = 0;
};
HeldTimers gTimers;

// As the VoIP handler: a seizure bound to a free channel or refused busy;
// data decoded into the 248 bytes of the channel's event.
int gEvents = 0;  // events sent to the application

int Events(int object, Q9R_EVENT* e) {
  ++gEvents;
  if (e->Code == EV_GW_SEIZURE) {
    for (int c = 0; c < kChannels; ++c)
      if (gBound[c] < 0 && ZGwCallMgr::instance()->setSignalingPeer(e->AddInfo, 0, c) == 0) {
        gBound[c] = e->AddInfo;
        return 0;
      }
    int32_t refuse[2] = {e->AddInfo, 4};
    Q9R_COMMAND busy = {-1, CM_GW_DISCONNECT, refuse};
    Check(gwSendCommand(-1, &busy) == 0);
    return 0;
  }
  Check(object >= 0 && object < kChannels);
  if (e->Code == EV_GW_CHANNEL_FREE) gBound[object] = -1;
  if (e->Code == EV_GW_INFO_DATA) {
    Check(e->Params);
    const std::string text = (const char*)e->Params;
    unsigned char data[248];
    const int n = ZUUEncDec::DecodeFromUU(&text, data, sizeof data);
    Check((n < 0) == (ZUUEncDec::DecodedLength((int)text.size()) > (int)sizeof data));
  }
  return 0;
}

// Everything queued for the call thread, handled.
void Pump() {
  while (ZMsg* msg = ZGwCallMgr::getNextMsg(false)) ZGwCallMgr::instance()->handleMsg(msg);
}

const char kCallId[] = "fuzz-call@127.0.0.2";

ZGwCall* Call() { return ZGwCallMgr::instance()->findCall(Vocal::SipCallId(Data(kCallId))); }

void Datagram(const std::string& text) {
  ZGwCallMgr* mgr = ZGwCallMgr::instance();
  if (Vocal::SipMsg* msg = mgr->receive(text.data(), (int)text.size(), Data("127.0.0.2"), 5060))
    mgr->handleMsg(msg);
  Pump();
}

// A datagram that must leave the call as it was: no event, the same state.
void Ignored(const std::string& text) {
  ZGwCall* call = Call();
  const ZGwCallState* state = call ? call->getCallState() : nullptr;
  const int events = gEvents;
  Datagram(text);
  Check(Call() == call && (!call || call->getCallState() == state) && gEvents == events);
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : mAt(data), mEnd(data + size) {}
  bool More() const { return mAt < mEnd; }
  uint8_t Byte() { return mAt < mEnd ? *mAt++ : 0; }
  // A text of at most 255 bytes, its length first.
  std::string Text() {
    size_t n = Byte();
    if (n > (size_t)(mEnd - mAt)) n = mEnd - mAt;
    std::string s((const char*)mAt, n);
    mAt += n;
    return s;
  }
  std::string Raw() {
    size_t n = Byte() * 256u + Byte();
    if (n > (size_t)(mEnd - mAt)) n = mEnd - mAt;
    std::string s((const char*)mAt, n);
    mAt += n;
    return s;
  }

 private:
  const uint8_t* mAt;
  const uint8_t* mEnd;
};

int gCSeq = 1;
int gInviteBranch = 1;  // of the INVITE that opened the dialog

// How a request names the dialog: as its peer does, or another way.
enum Naming { kDialog = 0, kNoToTag, kOtherToTag, kOtherFromTag };

// A request of the caller in the one dialog of the input: with our tag in
// To once the call is there (a CANCEL as its INVITE, without), or named
// otherwise; true in outside when that names no dialog of ours.
std::string Request(const char* method, const std::string& contact, const std::string& route, const char* type,
                    const std::string& body, Naming naming = kDialog, bool* outside = nullptr) {
  const bool cancel = strcmp(method, "CANCEL") == 0, invite = strcmp(method, "INVITE") == 0;
  const ZGwCall* call = Call();
  const bool opening = invite && !call;
  if (opening) gInviteBranch = gCSeq;
  int branch = cancel ? gInviteBranch : gCSeq;
  const int cseq = strcmp(method, "ACK") == 0 || cancel ? 1 : gCSeq++;
  std::string toTag = call && !cancel ? ";tag=" + call->getLocalTag().convertString() : "";
  // The peer's tag: the dialog's once there is one.
  std::string fromTag = call && call->hasRemoteTag() ? call->getRemoteTag().convertString() : "caller";
  switch (naming) {
    case kDialog:
      break;
    case kNoToTag:
      if (cancel) branch += 1000;  // another transaction
      toTag = "";
      break;
    case kOtherToTag:
      toTag = ";tag=other";
      break;
    case kOtherFromTag:
      fromTag += "x";
      break;
  }
  if (outside) *outside = call && naming != kDialog && strcmp(method, "OPTIONS") != 0;
  std::string m = std::string(method) + " sip:1000@127.0.0.1:5060 SIP/2.0\r\n" +
                  "Via: SIP/2.0/UDP 127.0.0.2:5060;branch=z9hG4bK-" + std::to_string(branch) + "\r\n" +
                  "From: <sip:sipp@127.0.0.2:5060>;tag=" + fromTag + "\r\n" + "To: <sip:1000@127.0.0.1:5060>" + toTag +
                  "\r\nCall-ID: " + kCallId + "\r\n" + "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
  if (!contact.empty()) m += "Contact: " + contact + "\r\n";
  if (!route.empty()) m += "Record-Route: " + route + "\r\n";
  if (type) m += std::string("Content-Type: ") + type + "\r\n";
  return m + "Max-Forwards: 70\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A response of the caller to our last request of that method (stray: to
// none of the call's); true in answering when it answers one.
std::string Response(int status, const char* method, bool stray, bool* answering) {
  Data branch = "z9hG4bK-gw";
  unsigned cseq = 1;
  *answering = false;
  if (const ZGwCall* call = Call()) {
    const std::vector<ZGwClientTransaction>& sent = call->transactions();
    for (auto it = sent.rbegin(); !stray && it != sent.rend(); ++it)
      if (it->method == method) {
        branch = it->branch;
        cseq = it->number;
        *answering = true;
        break;
      }
  }
  return "SIP/2.0 " + std::to_string(status) + " X\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=" +
         branch.convertString() + "\r\nFrom: <sip:1000@127.0.0.1:5060>;tag=gw\r\nTo: <sip:sipp@127.0.0.2:5060>;tag=caller\r\n" +
         "Call-ID: " + kCallId + "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContent-Length: 0\r\n\r\n";
}

// Sends a datagram, checked to change nothing when it is outside the call.
void Send(const std::string& text, bool outside) {
  if (outside)
    Ignored(text);
  else
    Datagram(text);
}

void Command(int channel, int code, void* params = nullptr) {
  Q9R_COMMAND c = {channel, code, params};
  gwSendCommand(0, &c);
  Pump();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  IsolateFile("/etc/hosts", "");
  IsolateFile("/etc/nsswitch.conf", "hosts: files\n");
  DeviceChannels devices[] = {{1, kChannels, 0}};
  ZGwTimers::use(&gTimers);
  Check(gwConfigure("127.0.0.1", "@", devices, 1, 5060, 10000, 10999, 24, 24, nullptr, 0) == 0);
  UseNullLogger();
  gwRegisterEventHandler(Events);
  for (int& b : gBound) b = -1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  Input in(data, size);
  gCSeq = 1;
  static const char* const kTypes[] = {"application/sdp", "application/dtmf-relay", "rawmessage/tarvo_data",
                                       "text/plain"};
  static const char* const kMethods[] = {"INVITE", "BYE", "CANCEL", "INFO"};
  while (in.More()) {
    const uint8_t op = in.Byte();
    // A request's naming of the dialog; a response to none of our requests.
    const Naming naming = (Naming)(op / 8 % 4);
    bool outside = false;
    switch (op % 8) {
      case 0:
        Datagram(in.Raw());
        break;
      case 1: {
        const std::string contact = in.Text(), route = in.Text();
        const std::string text = Request("INVITE", contact, route, "application/sdp", in.Text(), naming, &outside);
        Send(text, outside);
        break;
      }
      case 2: {
        const std::string text = Request("ACK", "", "", "application/sdp", in.Text(), naming, &outside);
        Send(text, outside);
        break;
      }
      case 3: {
        const char* type = kTypes[in.Byte() % 4];
        const std::string text = Request("INFO", "", "", type, in.Text(), naming, &outside);
        Send(text, outside);
        break;
      }
      case 4: {
        static const char* const kOthers[] = {"BYE", "CANCEL", "OPTIONS", "REFER"};
        const std::string text = Request(kOthers[in.Byte() % 4], "", "", nullptr, "", naming, &outside);
        Send(text, outside);
        break;
      }
      case 5: {
        const int channel = in.Byte() % kChannels;
        const uint8_t which = in.Byte();
        switch (which % 5) {
          case 0: Command(channel, CM_GW_RINGBACK); break;
          case 1: Command(channel, CM_GW_CONNECT); break;
          case 2: Command(channel, CM_GW_DISCONNECT); break;
          case 3: {
            int32_t digit = "0123456789*#ABCDx"[which / 5 % 17];
            Command(channel, CM_GW_DIAL_DTMF, &digit);
            break;
          }
          default: {
            std::string text = in.Text();
            Command(channel, CM_GW_SEND_INFO_DATA, &text[0]);
            break;
          }
        }
        break;
      }
      case 6:
        gTimers.FireFirst();
        Pump();
        break;
      default: {
        const int high = in.Byte();
        const int status = 100 + (high * 256 + in.Byte()) % 600;
        bool answering;
        const std::string text = Response(status, kMethods[op / 8 % 4], op & 0x20, &answering);
        Send(text, !answering);
        break;
      }
    }
  }
  // Hung up everywhere and the timers run out: nothing stays behind.
  for (int c = 0; c < kChannels; ++c) Command(c, CM_GW_DISCONNECT);
  for (int i = 0; i < 10000 && gTimers.FireFirst(); ++i) Pump();
  int calls = -1;
  ZGwCallMgr::instance()->getNumberOfCalls(calls);
  if (calls != 0)
    for (ZGwCall* c = ZGwCallMgr::instance()->getFirstCall(); c; c = ZGwCallMgr::instance()->getNextCall())
      fprintf(stderr, "call %d left in %s (channel %d)\n", c->myCallId, c->getCallState()->name(), c->myChannel.load());
  Check(calls == 0);
  for (int c = 0; c < kChannels; ++c) Check(gBound[c] < 0);
  return 0;
}
