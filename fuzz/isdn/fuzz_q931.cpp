// Received Q.931 messages through the data-link connections and the calls
// of a user-side, a network-side and a passive link, with host requests,
// timer expiries, data-link events and new calls between them. Runs the
// layer synchronously, without the worker thread; a small host keeps the
// links' time slots.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "IsdnCore.h"
#include "Lapd.h"
#include "Q931.h"

namespace {

// Plays host, data link and clock to the Q.931 layer from one byte stream. Each input starts with
// Reset and an established event for the three links; then each record, an op octet, a length
// octet and an argument, becomes a message, a request, an expiry, a link event, a new call or a
// change of the host's answers. The layer calls back through the table registered in Setup, whose
// entries answer from the globals here. Call ids gather in gCalls, from which PickCall draws, so
// later records can name calls that exist.
unsigned gSum;
// Call id by link and time slot. GetCallId narrows an entry to 32 bits, so both -1 and 0xFFFFFFFF
// read as no call.
int64_t gSlots[3][32];
uint8_t gFreeChannel = 0;
uint8_t gNextSlot = 1;
// Ids are not removed during an input, so a record can also name a call that has ended, and an id
// may stand here twice.
std::vector<uint32_t> gCalls;

// The sum means nothing; adding each octet to a global forces the read, so a sanitizer can catch a
// pointer or length that runs past its block.
void Read(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; i++) gSum += b[i];
}

// Follows the optional pointers only when they are set and walks the lists to their null end.
// Nothing of the message is kept after the return.
int32_t ClientEntry(Q931ClientMsg* m) {
  // Read everything the host reads.
  switch (m->msgId) {
    case Q931_SETUP_IND: {
      Q931SetupInd* s = static_cast<Q931SetupInd*>(m);
      if (s->channel) Read(s->channel, sizeof *s->channel);
      for (Q931ProgInd* p = s->progress; p; p = p->next) gSum += p->description;
      // Both numbers must be present and terminated: they are read without a null test, unlike the
      // elements below.
      Read(s->callingNumber->digits, strlen(s->callingNumber->digits));
      Read(s->calledNumber->digits, strlen(s->calledNumber->digits));
      if (s->callingSubaddress) Read(s->callingSubaddress->data, s->callingSubaddress->length);
      if (s->calledSubaddress) Read(s->calledSubaddress->data, s->calledSubaddress->length);
      if (s->userInformation) Read(s->userInformation->data, (size_t)s->userInformation->length);
      for (uint8_t* b : {s->reverseCharging, s->bearerCapability, s->highLayerCompatibility,
                         s->redirectingNumber})
        if (b) gSum += *b;
      break;
    }
    case Q931_RELEASE_IND:
      for (Q931Cause* c = static_cast<Q931ReleaseInd*>(m)->cause; c; c = c->next) gSum += c->cause;
      break;
    case Q931_DISC_IND:
      for (Q931Cause* c = static_cast<Q931DiscInd*>(m)->cause; c; c = c->next) gSum += c->cause;
      break;
    case Q931_USER_INFO_IND:
      if (ZUserInformationEx* uu = static_cast<Q931UserInformationInd*>(m)->userInformation)
        Read(uu->data, (size_t)uu->length);
      break;
    default:
      // Relies on the ids of this range sharing the Q931ChannelProgressInd layout; ids outside it
      // are ignored.
      if (m->msgId >= Q931_CALL_PROC_IND && m->msgId <= Q931_CONNECTED_IND) {
        Q931ChannelProgressInd* c = static_cast<Q931ChannelProgressInd*>(m);
        if (c->channel) Read(c->channel, sizeof *c->channel);
        for (Q931ProgInd* p = c->progress; p; p = p->next) gSum += p->description;
      }
  }
  return 0;
}

void ManagementEntry(IsdnEvent* e) { gSum += e->msgId; }
// Recording the id here is how a call that the harness did not create itself gets into gCalls.
uint8_t GetFreeChannel(int32_t, uint32_t callId, uint8_t) {
  gCalls.push_back(callId);
  return gFreeChannel;
}
uint8_t GetTimeSlot(uint32_t) { return gNextSlot; }
// A link or slot out of range answers -1, as a free slot does, so no index from the layer runs
// past gSlots.
int32_t GetCallId(int32_t nai, uint8_t ts) {
  return nai >= 0 && nai < 3 && ts < 32 ? (int32_t)gSlots[nai][ts] : -1;
}
void SetCallId(int32_t nai, uint8_t ts, uint32_t callId) {
  if (nai >= 0 && nai < 3 && ts < 32) gSlots[nai][ts] = callId == 0xFFFFFFFF ? -1 : callId;
}
void PhyDataReq(int32_t, uint8_t* header, uint8_t* payload) {
  // The first octet of each block counts those after it: with header[0] = 4, octets 1 to 4 are
  // read.
  Read(header + 1, header[0]);
  if (payload) Read(payload + 1, payload[0]);
}

// Keeps calls of one input out of the next. The list is cleared before the three holders are
// added, so PickCall has ids to draw from at the first record.
void Reset() {
  IsdnMgr_reset();
  LapdMgr_cleanup();
  LapdMgr_init();
  Q931Mgr_cleanup();
  for (int nai = 0; nai < 3; nai++) IsdnMgr_linkEnabledInd(nai, nai);
  gCalls.clear();
  // One idle call holds the time slots but 1 and 17: the link-up restarts
  // are two a link, not thirty.
  memset(gSlots, 0xFF, sizeof gSlots);
  // Starting at 2 leaves slots 0, 1 and 17 at -1. The holder is listed in gCalls too, so a record
  // can pick it like another call.
  for (int nai = 0; nai < 3; nai++) {
    int32_t holder = Q931Mgr_createCall(nai);
    gCalls.push_back((uint32_t)holder);
    for (int ts = 2; ts < 32; ts++)
      if (ts != 17) gSlots[nai][ts] = holder;
  }
}

bool Setup() {
  IsdnLog_detach();
  Q931Mgr_init();
  // Filled by position, so the order must match Q9RInterface; the seventh callback stays null.
  Q9RInterface table = {ClientEntry, ManagementEntry, GetFreeChannel, GetTimeSlot,
                        GetCallId,   SetCallId,       nullptr,        PhyDataReq};
  zIsdnRegisterInterfaceCallbacks(&table);
  return true;
}

// Takes the octet modulo the list: with 3 calls, 7 gives index 1. The test for an empty list also
// prevents a modulo by zero.
uint32_t PickCall(uint8_t b) {
  if (gCalls.empty() || b == 0xFF) return b;  // often a call no one has
  return gCalls[b % gCalls.size()];
}

// The caller owns the result. The link is given apart from the call id, so a request can name a
// call of another link.
template <class T>
T* Request(uint8_t msgId, uint32_t callId, int nai) {
  T* r = new T;
  r->msgId = msgId;
  r->callId = callId;
  r->nai = nai;
  r->source = imHost;
  r->destination = imQ931;
  return r;
}

// A request of type 145 + (b % 12) with elements from the argument.
IsdnEvent* BuildRequest(const uint8_t* a, size_t n, int nai) {
  // Type and call take two octets; what is left may be empty, so each later read of a[i] needs its
  // own test of n.
  if (n < 2) return nullptr;
  uint8_t id = (uint8_t)(Q931_SETUP_REQ + a[0] % 12);
  uint32_t callId = PickCall(a[1]);
  a += 2;
  n -= 2;
  auto number = [&](char* digits) {
    size_t k = n < 22 ? n : 22;
    memset(digits, 0, 22);
    memcpy(digits, a, k);  // not always terminated: the stack bounds it
  };
  switch (id) {
    case Q931_SETUP_REQ: {
      Q931SetupReq* r = Request<Q931SetupReq>(id, callId, nai);
      r->calledNumber = new Q931CalledPartyNumber;
      number(r->calledNumber->digits);
      r->calledNumber->typePlan = n ? a[0] : 0;
      r->callingNumber = new Q931CallingPartyNumber;
      number(r->callingNumber->digits);
      r->callingNumber->presentation = n > 1 ? a[1] : 255;
      // a[2] doubles as flags for the optional elements: 5 adds user information and the
      // subaddresses, but no facility.
      if (n > 2 && (a[2] & 1)) {
        r->userInformation = new ZUserInformationEx;
        r->userInformation->protocol = a[2];
        r->userInformation->length = (int32_t)(n > 254 ? 254 : n);
        memset(r->userInformation->data, 0, sizeof r->userInformation->data);
        memcpy(r->userInformation->data, a, (size_t)r->userInformation->length);
      }
      if (n > 2 && (a[2] & 2)) {
        r->facility = new Q931FacilityData;
        r->facility->length = (uint8_t)(n > 254 ? 254 : n);
        memcpy(r->facility->data, a, r->facility->length);
      }
      if (n > 2 && (a[2] & 4)) {
        r->callingSubaddress = new Q931CallingPartySubaddress;
        r->callingSubaddress->length = (uint8_t)(n > 3 ? a[3] : 0);  // any value
        r->calledSubaddress = new Q931CallingPartySubaddress;
      }
      if (n > 2 && (a[2] & 8)) r->bearerCapability = new uint8_t(a[2]);
      if (n > 2 && (a[2] & 16)) r->highLayerCompatibility = new uint8_t(a[2]);
      return r;
    }
    case Q931_INFO_REQ: {
      Q931InfoReq* r = Request<Q931InfoReq>(id, callId, nai);
      r->calledNumber = new Q931CalledPartyNumber;
      number(r->calledNumber->digits);
      return r;
    }
    case Q931_ALERTING_REQ:
    case Q931_PROGRESS_REQ: {
      // An empty argument leaves the element out, so the layer also meets requests without it.
      Q931ProgInd* p = n ? new Q931ProgInd : nullptr;
      if (p) p->description = a[0];
      if (id == Q931_ALERTING_REQ) {
        Q931AlertingReq* r = Request<Q931AlertingReq>(id, callId, nai);
        r->progress = p;
        return r;
      }
      Q931ProgressIndicationReq* r = Request<Q931ProgressIndicationReq>(id, callId, nai);
      r->progress = p;
      return r;
    }
    case Q931_DISC_REQ:
    case Q931_RELEASE_REQ: {
      Q931Cause* c = n ? new Q931Cause : nullptr;
      if (c) c->cause = a[0];
      if (id == Q931_DISC_REQ) {
        Q931DiscReq* r = Request<Q931DiscReq>(id, callId, nai);
        r->cause = c;
        return r;
      }
      Q931RelReq* r = Request<Q931RelReq>(id, callId, nai);
      r->cause = c;
      return r;
    }
    case Q931_USER_INFO_REQ: {
      Q931UserInformationReq* r = Request<Q931UserInformationReq>(id, callId, nai);
      r->userInformation = new ZUserInformationEx;
      r->userInformation->protocol = n ? a[0] : 0;
      // The cast extends the sign: 0x7F gives 127, 0xFF gives -1.
      r->userInformation->length = n ? (int32_t)(int8_t)a[0] : 0;  // out of range too
      memset(r->userInformation->data, 0x41, sizeof r->userInformation->data);
      return r;
    }
    case SINGLE_STEP_TRANSFER_REQ: {
      SingleStepTransferReq* r = Request<SingleStepTransferReq>(id, callId, nai);
      r->transferredTo = new Q931CalledPartyNumber;
      number(r->transferredTo->digits);
      return r;
    }
    case CALL_TRANSFER_REQ: {
      CallTransferReq* r = Request<CallTransferReq>(id, callId, nai);
      r->primaryCallId = callId;
      // Picked on its own, so it may be the primary call itself or an id no call has.
      r->secondaryCallId = PickCall(n ? a[0] : 0);
      return r;
    }
    default:
      return Request<Q931ServerMsg>(id, callId, nai);
  }
}

// Takes ownership: the event is gone after the return, so the layer must not hold on to it.
void Run(IsdnEvent* e) {
  Q931Dlc_data(e);
  delete e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Setup();
  (void)ready;
  Reset();
  for (int nai = 0; nai < 3; nai++) Run(new Q931MgrMsg(nai, qeEstablished));
  size_t pos = 0;
  while (pos + 2 <= size) {
    uint8_t op = data[pos] % 8;
    // The low three bits are the op and the rest choose the link: 0x0A gives op 2 on link 1.
    int nai = (data[pos] >> 3) % 3;
    size_t len = data[pos + 1];
    pos += 2;
    // A last record cut short still runs, with the octets that are there.
    if (len > size - pos) len = size - pos;
    const uint8_t* arg = data + pos;
    pos += len;
    switch (op) {
      case 0:
      case 1: {  // a received message with the origin octet after it
        std::vector<uint8_t> buf(arg, arg + len);
        buf.push_back(op);
        // The length leaves out the origin octet, which thus lies just behind the message. The
        // buffer lives only until the end of this case.
        LapdClientMsg m(nai, buf.data(), (uint32_t)len);
        Q931Mgr_clientEntry(&m);
        break;
      }
      case 2:
        // Arguments under two octets build no request.
        if (IsdnEvent* r = BuildRequest(arg, len, nai)) Run(r);
        break;
      case 3: {  // a timer expiry of a call, or the link-failure timer
        uint8_t a = len ? arg[0] : 0;
        // Bit 7 aims the expiry at no call, while the whole octet chooses the timer: 0x85 is 133,
        // and 133 % 14 = 7.
        uint32_t callId = (a & 0x80) ? kQ931NoCall : PickCall(len > 1 ? arg[1] : 0);
        Q931TimerMsg* t = new Q931TimerMsg(callId, nai, a % 14);
        // For a call that exists the expiry carries the handle of its current timer; otherwise the
        // handle stays as constructed.
        if (Q931Call* c = Q931Mgr_findCall(callId)) t->handle = c->timer;
        Run(t);
        break;
      }
      case 4: {
        static const uint8_t kIds[] = {qeEstablished, qeReleased, qeQueueHigh, qeQueueLow, 200};
        Run(new Q931MgrMsg(nai, kIds[(len ? arg[0] : 0) % 5]));
        break;
      }
      case 5: {
        int32_t id = Q931Mgr_createCall(nai);
        // A creation that fails returns -1, which is kept out of the list.
        if (id != -1) gCalls.push_back((uint32_t)id);
        break;
      }
      case 6:  // the host's answers
        // Gives 0 to 29, or 255 from 0xE0 up: 0x40 is 64, and 64 % 30 = 4. A shorter argument
        // leaves the later answers unchanged.
        if (len) gFreeChannel = arg[0] < 0xE0 ? arg[0] % 30 : 255;
        if (len > 1) gNextSlot = arg[1];
        if (len > 2) IsdnMgr_setDDRDigitCount(nai, arg[2] % 8);
        // Writes the table directly, so the slot is checked here; the slot may go to a call of
        // another link.
        if (len > 3 && arg[3] < 32) gSlots[nai][arg[3]] = PickCall(len > 4 ? arg[4] : 0);
        break;
      case 7:
        // Loss and return of the link back to back, with whatever calls the earlier records left.
        Run(new Q931MgrMsg(nai, qeReleased));
        Run(new Q931MgrMsg(nai, qeEstablished));
        break;
    }
  }
  return 0;
}
