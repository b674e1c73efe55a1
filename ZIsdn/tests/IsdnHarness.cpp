/*
 * Connects the ISDN stack to the tests by playing both its host and its physical layer. The
 * callbacks registered by Harness::Start record indications, management events, frames and channel
 * use under one lock and signal a condition variable on which the waiting methods sleep. Outgoing
 * frames pass through PhyDataReq to the queue read by NextFrame or, if a Q931Peer is attached to
 * the link, to that peer, which answers through Harness::Inject. The request functions build
 * messages and hand them to zIsdnServerEntry. The remaining helpers build and parse frames and
 * Q.931 messages, and read logs and captures.
 */
#include "IsdnHarness.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "TestSupport.h"

namespace isdn_test {

namespace {

// The network flag tells which side sent the frame, because the meaning of the C/R bit depends on
// it. A frame below three octets comes back with just its link and raw bytes, the other fields
// keeping their defaults.
Frame Decode(int nai, const Bytes& raw, bool network) {
  Frame f;
  f.nai = nai;
  f.raw = raw;
  if (raw.size() < 3) return f;
  int cr = (raw[0] >> 1) & 1;
  // A sent frame: on the user side commands carry C/R 0.
  f.command = network ? cr == 1 : cr == 0;
  uint8_t c = raw[2];
  if ((c & 1) == 0) {
    f.code = 0;
    f.ns = c >> 1;
    if (raw.size() >= 4) {
      f.nr = raw[3] >> 1;
      f.pf = raw[3] & 1;
    }
    f.info.assign(raw.begin() + std::min<size_t>(4, raw.size()), raw.end());
  } else if ((c & 3) == 1) {
    f.code = c;
    if (raw.size() >= 4) {
      f.nr = raw[3] >> 1;
      f.pf = raw[3] & 1;
    }
  } else {
    // Masking out bit 4 removes P/F from the code, so 0x7F is reported as code 0x6F with pf 1.
    f.code = c & 0xEF;
    f.pf = (c >> 4) & 1;
  }
  return f;
}

// Flattens the linked list in its order; a null list adds nothing.
void CopyCauses(const Q931Cause* c, std::vector<int>* out) {
  for (; c; c = c->next) out->push_back(c->cause);
}

void CopyProgress(const Q931ProgInd* p, std::vector<int>* out) {
  for (; p; p = p->next) out->push_back(p->description);
}

// Without a channel element the defaults of the Indication stay, so a test can tell that none
// came.
void CopyChannel(const Q931ChannelId* c, Indication* out) {
  if (!c) return;
  out->channel = c->channel;
  out->exclusive = c->exclusive;
}

Bytes SubBytes(const Q931CallingPartySubaddress& s) {
  return Bytes(s.data, s.data + std::min<int>(s.length, 21));
}

// Takes the values out of the message's pointers so that an Indication can be kept and compared
// after the callback has returned. The msgId alone selects the cast, so it has to agree with the
// real type. Ids not listed keep the three common fields.
Indication Copy(const Q931ClientMsg* msg) {
  Indication i;
  i.msgId = msg->msgId;
  i.nai = msg->nai;
  i.callId = msg->callId;
  switch (msg->msgId) {
    case Q931_SETUP_IND: {
      const Q931SetupInd* s = static_cast<const Q931SetupInd*>(msg);
      CopyChannel(s->channel, &i);
      CopyProgress(s->progress, &i.progress);
      if (s->callingNumber) {
        i.hasCalling = true;
        // strnlen stops after 22 characters, so digits without a terminator are not read further.
        i.calling = std::string(s->callingNumber->digits, strnlen(s->callingNumber->digits, 22));
        i.callingTypePlan = s->callingNumber->typePlan;
        i.presentation = s->callingNumber->presentation;
        i.screening = s->callingNumber->screening;
      }
      if (s->calledNumber) {
        i.hasCalled = true;
        i.called = std::string(s->calledNumber->digits, strnlen(s->calledNumber->digits, 22));
        i.calledTypePlan = s->calledNumber->typePlan;
      }
      if (s->callingSubaddress) {
        i.hasCallingSub = true;
        i.callingSub = SubBytes(*s->callingSubaddress);
      }
      if (s->calledSubaddress) {
        i.hasCalledSub = true;
        i.calledSub = SubBytes(*s->calledSubaddress);
      }
      if (s->bearerCapability) i.bearer = *s->bearerCapability;
      if (s->highLayerCompatibility) i.hlc = *s->highLayerCompatibility;
      if (s->reverseCharging) i.reverseCharging = *s->reverseCharging;
      if (s->redirectingNumber) i.redirecting = *s->redirectingNumber;
      if (s->userInformation) {
        i.uuProtocol = s->userInformation->protocol;
        i.userInfo.assign(s->userInformation->data,
                          s->userInformation->data + s->userInformation->length);
      }
      i.originLink = s->originLink;
      break;
    }
    // These four indications are read through one struct, which carries the channel and progress
    // elements.
    case Q931_CALL_PROC_IND:
    case Q931_MORE_INFO_IND:
    case Q931_ALERTING_IND:
    case Q931_CONNECTED_IND: {
      const Q931ChannelProgressInd* s = static_cast<const Q931ChannelProgressInd*>(msg);
      CopyChannel(s->channel, &i);
      CopyProgress(s->progress, &i.progress);
      break;
    }
    case Q931_RELEASE_IND:
      CopyCauses(static_cast<const Q931ReleaseInd*>(msg)->cause, &i.causes);
      break;
    case Q931_DISC_IND:
      CopyCauses(static_cast<const Q931DiscInd*>(msg)->cause, &i.causes);
      CopyProgress(static_cast<const Q931DiscInd*>(msg)->progress, &i.progress);
      break;
    case Q931_PROGRESS_IND:
      CopyProgress(static_cast<const Q931ProgressInd*>(msg)->progress, &i.progress);
      break;
    case SSCT_RES:
      i.errorCause = static_cast<const SingleStepTransferRes*>(msg)->errorCause;
      break;
    case Q931_USER_INFO_IND:
      if (const ZUserInformationEx* uu = static_cast<const Q931UserInformationInd*>(msg)->userInformation) {
        i.uuProtocol = uu->protocol;
        i.userInfo.assign(uu->data, uu->data + uu->length);
      }
      break;
    case CALL_TRANSFER_RES:
      i.errorCause = static_cast<const CallTransferRes*>(msg)->errorCause;
      break;
  }
  return i;
}

bool ValidLink(int nai) { return nai >= 0 && nai < 16; }

// The host releases a call: its channel and time slot are free again.
void ReleaseCall(Harness& h, int nai, uint32_t callId) {
  // The caller must hold h.Lock, since both tables are changed here. ClientEntry and SetCallId do
  // so.
  if (!ValidLink(nai)) return;
  for (int i = 0; i < 30; i++) {
    // The comparison is made in 64 bits so that call id 0xFFFFFFFF stays distinct from -1, the
    // mark of a free entry.
    if (h.ChannelCall[nai][i] == (int64_t)callId) h.ChannelCall[nai][i] = -1;
    if (h.SlotCalls[nai][i] == (int64_t)callId) h.SlotCalls[nai][i] = -1;
  }
}

// Stores a copy and wakes the waiting tests before the hook is called.
int32_t ClientEntry(Q931ClientMsg* msg) {
  Harness& h = Harness::Get();
  Indication i = Copy(msg);
  {
    std::lock_guard<std::mutex> g(h.Lock);
    if (h.KeepInds) h.Inds.push_back(i);
    // Done under the same lock as the push, so a test woken by the release indication already
    // finds the channel and slot free.
    if (msg->msgId == Q931_RELEASE_IND) ReleaseCall(h, msg->nai, msg->callId);
    h.Cond.notify_all();
  }
  // Called without the lock, because the hook may use Harness methods that take it themselves.
  if (h.OnInd) h.OnInd(i);
  return 0;
}

void ManagementEntry(IsdnEvent* e) {
  Harness& h = Harness::Get();
  std::lock_guard<std::mutex> g(h.Lock);
  h.Mgmt.emplace_back(e->msgId, e->nai);
  h.Cond.notify_all();
}

// Reserves the lowest free channel index for the call, or returns 255 if the link is full or out
// of range. A FreeChannelAnswer other than -1 is returned as it is, with nothing reserved.
uint8_t GetFreeChannel(int32_t nai, uint32_t callId, uint8_t) {
  Harness& h = Harness::Get();
  std::lock_guard<std::mutex> g(h.Lock);
  if (h.FreeChannelAnswer != -1) return (uint8_t)h.FreeChannelAnswer;
  if (!ValidLink(nai)) return 255;
  for (int i = 0; i < 30; i++) {
    if (h.ChannelCall[nai][i] == -1) {
      h.ChannelCall[nai][i] = callId;
      return (uint8_t)i;
    }
  }
  return 255;
}

// The call's time slot moves to index.
void UpdateSlot(Harness& h, int nai, int index, uint32_t callId) {
  // Clearing the call's old entry first means it holds at most one slot on this link. The caller
  // holds the lock and has checked nai and index.
  for (int i = 0; i < 30; i++)
    if (h.SlotCalls[nai][i] == (int64_t)callId) h.SlotCalls[nai][i] = -1;
  h.SlotCalls[nai][index] = callId;
}

// Looks up the channel bound to the call and tries the slot of the same index first, then the
// following ones, wrapping at 30. With index 28 bound and slots 28 and 29 taken, k = 2 gives index
// 0, time slot 1. A call without a bound channel gets 255.
uint8_t GetTimeSlot(uint32_t callId) {
  Harness& h = Harness::Get();
  std::lock_guard<std::mutex> g(h.Lock);
  for (int nai = 0; nai < 16; nai++) {
    for (int c = 0; c < 30; c++) {
      if (h.ChannelCall[nai][c] != (int64_t)callId) continue;
      for (int k = 0; k < 30; k++) {
        int index = (c + k) % 30;
        // The call's own slot counts as taken too, so a repeated request moves the call to another
        // free slot.
        if (h.SlotCalls[nai][index] != -1) continue;
        UpdateSlot(h, nai, index, callId);
        return (uint8_t)Harness::SlotOf(index);
      }
      return 255;
    }
  }
  return 255;
}

int32_t GetCallId(int32_t nai, uint8_t timeslot) {
  Harness& h = Harness::Get();
  std::lock_guard<std::mutex> g(h.Lock);
  int index = Harness::SlotIndex(timeslot);
  // Time slots 0 and 16 have no index and give -1, the same answer as a free slot.
  if (!ValidLink(nai) || index < 0) return -1;
  return (int32_t)h.SlotCalls[nai][index];
}

void SetCallId(int32_t nai, uint8_t timeslot, uint32_t callId) {
  Harness& h = Harness::Get();
  std::lock_guard<std::mutex> g(h.Lock);
  // Logged before the range checks, so SetCallIds also shows calls with a link or time slot that
  // is then ignored.
  h.SetCallIdLog.emplace_back(nai, timeslot, callId);
  int index = Harness::SlotIndex(timeslot);
  if (!ValidLink(nai) || index < 0) return;
  // This id means that the slot is given up. The call that held it also loses its channel,
  // otherwise GetFreeChannel would go on treating that channel as busy.
  if (callId == 0xFFFFFFFF) {
    int64_t held = h.SlotCalls[nai][index];
    if (held != -1) ReleaseCall(h, nai, (uint32_t)held);
    h.SlotCalls[nai][index] = -1;
  } else {
    UpdateSlot(h, nai, index, callId);
  }
  h.Cond.notify_all();
}

void LinkActivateRequest(int32_t) {
  Harness& h = Harness::Get();
  std::lock_guard<std::mutex> g(h.Lock);
  h.ActivateRequests++;
}

void PhyDataReq(int32_t nai, uint8_t* header, uint8_t* payload) {
  Harness& h = Harness::Get();
  // Both parts start with a length octet that is not sent. A header of length 4 and a payload of
  // length 5 make a frame of 9 octets; a null payload leaves the header alone.
  Bytes frame(header + 1, header + 1 + header[0]);
  if (payload) frame.insert(frame.end(), payload + 1, payload + 1 + payload[0]);
  FrameSink* sink = nullptr;
  {
    std::lock_guard<std::mutex> g(h.Lock);
    if (ValidLink(nai)) sink = h.Sinks[nai];
    // Frames for an attached sink bypass the queue, so NextFrame and NoFrame don't see them.
    if (!sink) {
      Frame f;
      f.nai = nai;
      f.raw = frame;
      f.at = NowMs();
      h.Frames.push_back(f);
      h.Cond.notify_all();
    }
  }
  // The lock is released by now, because the sink answers from within OnFrame and may come back
  // into the harness.
  if (sink) sink->OnFrame(nai, frame);
  // With AutoConfirm off nothing is confirmed here, and the test has to call zIsdnPhyDataConf
  // itself.
  if (h.AutoConfirm) zIsdnPhyDataConf(nai, 1);
}

// Allocates a request and fills its common part. The builders add their fields, pass it to
// zIsdnServerEntry and don't touch it afterwards.
template <class T>
T* Init(int msgId, uint32_t callId, int nai) {
  T* r = new T;
  zIsdnMessageInit(r, msgId, callId, nai);
  return r;
}

Q931Cause* NewCause(int cause) {
  Q931Cause* c = new Q931Cause;
  c->cause = (uint8_t)cause;
  return c;
}

Q931ProgInd* NewProgress(int description) {
  Q931ProgInd* p = new Q931ProgInd;
  p->description = (uint8_t)description;
  return p;
}

Q931CallingPartySubaddress* NewSub(const Bytes& b) {
  Q931CallingPartySubaddress* s = new Q931CallingPartySubaddress;
  // Longer contents are cut to the size of the array, and length records what was really copied.
  s->length = (uint8_t)std::min<size_t>(b.size(), sizeof s->data);
  memcpy(s->data, b.data(), s->length);
  return s;
}

// One byte is kept for the terminator, so size must be at least 1. With size 5, "123456" becomes
// "1234".
void CopyText(char* out, size_t size, const std::string& s) {
  size_t n = std::min(size - 1, s.size());
  memcpy(out, s.data(), n);
  out[n] = 0;
}

}  // namespace

std::string Frame::Describe() const {
  std::ostringstream o;
  o << "code=" << code << " cmd=" << command << " ns=" << ns << " nr=" << nr << " pf=" << pf
    << " len=" << raw.size();
  return o.str();
}

Harness& Harness::Get() {
  // One instance serves the whole process, as the callbacks are plain functions that reach it
  // through Get.
  static Harness h;
  return h;
}

// Marks the channels and slots of all links as free. Recorded frames, indications and management
// events are not cleared here, so a test that starts again should pass a Mark to the waiting
// methods.
void Harness::Start(bool autoConfirm) {
  AutoConfirm = autoConfirm;
  {
    std::lock_guard<std::mutex> g(Lock);
    for (int n = 0; n < 16; n++)
      for (int i = 0; i < 30; i++) ChannelCall[n][i] = SlotCalls[n][i] = -1;
  }
  // The entries are matched by position, so their order has to follow Q9RInterface. They are
  // registered before zIsdnInit so that the stack has its callbacks from the start.
  Q9RInterface table = {ClientEntry, ManagementEntry, GetFreeChannel,      GetTimeSlot,
                        GetCallId,   SetCallId,       LinkActivateRequest, PhyDataReq};
  zIsdnRegisterInterfaceCallbacks(&table);
  zIsdnInit();
}

void Harness::Stop() { zIsdnShutDown(); }

// The initialiser is positional: twelve fixed values come first, then the three arguments. A field
// added to the struct before them would shift their meaning.
ISDNInterfaceConfig Harness::Config(int t200, int t203, int tRej) {
  ISDNInterfaceConfig c = {30000, 30000, 4000, 50000, 4000, 180000, 15000, 4000,
                           50000, 10000, 50000, 90000, t200,  t203,   tRej,  1, 0, {0, 0}};
  return c;
}

// Takes the oldest frame off the queue and decodes it here, as the queue holds raw octets and the
// caller knows the side of the stack. On timeout out is left unchanged.
bool Harness::NextFrame(Frame* out, int ms, bool network) {
  std::unique_lock<std::mutex> g(Lock);
  if (!Cond.wait_for(g, std::chrono::milliseconds(ms), [&] { return !Frames.empty(); }))
    return false;
  Frame f = Frames.front();
  Frames.pop_front();
  *out = Decode(f.nai, f.raw, network);
  // Decode builds a new Frame without a time, so the time of sending is carried over from the
  // queued one.
  out->at = f.at;
  return true;
}

// A frame already queued makes this fail at once. Success takes the full ms, and the frame that
// caused a failure stays in the queue.
bool Harness::NoFrame(int ms) {
  std::unique_lock<std::mutex> g(Lock);
  return !Cond.wait_for(g, std::chrono::milliseconds(ms), [&] { return !Frames.empty(); });
}

size_t Harness::PendingFrames() {
  std::lock_guard<std::mutex> g(Lock);
  return Frames.size();
}

std::vector<std::pair<int, int>> Harness::Management() {
  std::lock_guard<std::mutex> g(Lock);
  return Mgmt;
}

// Events recorded before the call count as well, and a match is not removed, so a second wait for
// the same id succeeds at once.
bool Harness::WaitManagement(int msgId, int ms) {
  std::unique_lock<std::mutex> g(Lock);
  return Cond.wait_for(g, std::chrono::milliseconds(ms), [&] {
    for (auto& m : Mgmt)
      if (m.first == msgId) return true;
    return false;
  });
}

// The position serves as the from argument of the waiting methods, which then ignore older
// indications.
size_t Harness::Mark() {
  std::lock_guard<std::mutex> g(Lock);
  return Inds.size();
}

// Searches from the given position for the first match; callId 0 accepts calls of whatever id.
bool Harness::WaitInd(int msgId, Indication* out, int ms, size_t from, uint32_t callId) {
  std::unique_lock<std::mutex> g(Lock);
  const Indication* found = nullptr;
  bool ok = Cond.wait_for(g, std::chrono::milliseconds(ms), [&] {
    for (size_t i = from; i < Inds.size(); i++) {
      if (Inds[i].msgId == msgId && (callId == 0 || Inds[i].callId == callId)) {
        found = &Inds[i];
        return true;
      }
    }
    return false;
  });
  // found points into Inds, which may be reallocated by the next push. wait_for returns with the
  // lock held, so the copy is made in time.
  if (ok && out) *out = *found;
  return ok;
}

std::vector<Indication> Harness::WaitInds(int msgId, size_t n, int ms, size_t from) {
  std::unique_lock<std::mutex> g(Lock);
  std::vector<Indication> out;
  Cond.wait_for(g, std::chrono::milliseconds(ms), [&] {
    // The predicate runs again at every wake-up, so the list is rebuilt to avoid duplicates.
    out.clear();
    for (size_t i = from; i < Inds.size(); i++)
      if (Inds[i].msgId == msgId) out.push_back(Inds[i]);
    return out.size() >= n;
  });
  // After a timeout this holds fewer than n entries, so the caller has to check the size.
  return out;
}

// Looks at what has arrived so far and doesn't wait, unlike NoFrame. The test must first wait for
// something that comes after the unwanted indication.
bool Harness::NoInd(int msgId, size_t from, uint32_t callId) {
  std::lock_guard<std::mutex> g(Lock);
  for (size_t i = from; i < Inds.size(); i++)
    if (Inds[i].msgId == msgId && (callId == 0 || Inds[i].callId == callId)) return false;
  return true;
}

std::vector<int> Harness::Indications() {
  std::lock_guard<std::mutex> g(Lock);
  std::vector<int> ids;
  for (const Indication& i : Inds) ids.push_back(i.msgId);
  return ids;
}

// Maps the 30 usable time slots to 0..29, leaving out 0 and 16: 15 gives 14, 17 gives 15 and 31
// gives 29.
int Harness::SlotIndex(int timeslot) {
  if (timeslot >= 1 && timeslot <= 15) return timeslot - 1;
  if (timeslot >= 17 && timeslot <= 31) return timeslot - 2;
  return -1;
}

// The inverse of SlotIndex for 0..29: index 14 is time slot 15, index 15 is time slot 17.
int Harness::SlotOf(int index) { return index < 15 ? index + 1 : index + 2; }

void Harness::BindChannel(int nai, int index, uint32_t callId) {
  std::lock_guard<std::mutex> g(Lock);
  ChannelCall[nai][index] = callId;
}

// The time slot must be 1..15 or 17..31, because the index is used without a check. Passing -1 as
// callId frees the slot.
void Harness::HoldSlot(int nai, int timeslot, int64_t callId) {
  std::lock_guard<std::mutex> g(Lock);
  SlotCalls[nai][SlotIndex(timeslot)] = callId;
}

int64_t Harness::SlotCall(int nai, int timeslot) {
  std::lock_guard<std::mutex> g(Lock);
  return SlotCalls[nai][SlotIndex(timeslot)];
}

std::vector<std::tuple<int, int, uint32_t>> Harness::SetCallIds() {
  std::lock_guard<std::mutex> g(Lock);
  return SetCallIdLog;
}

// The block is one octet longer than the frame: originLink follows the contents, and the size
// passed on doesn't include it. The block is handed over with the call and not freed here.
void Harness::Inject(int nai, const Bytes& frame, uint8_t originLink) {
  uint8_t* block = static_cast<uint8_t*>(malloc(frame.size() + 1));
  memcpy(block, frame.data(), frame.size());
  block[frame.size()] = originLink;
  zIsdnPhyDataInd(nai, block, (int32_t)frame.size());
}

// A null sink sends the link's frames back to the queue.
void Harness::Attach(int nai, FrameSink* sink) {
  std::lock_guard<std::mutex> g(Lock);
  Sinks[nai] = sink;
}

// ---------------------------------------------------------------------------
// Requests

void SetupReq(int nai, uint32_t callId, const SetupParams& p) {
  Q931SetupReq* r = Init<Q931SetupReq>(Q931_SETUP_REQ, callId, nai);
  r->calledNumber = new Q931CalledPartyNumber{};
  CopyText(r->calledNumber->digits, sizeof r->calledNumber->digits, p.called);
  r->calledNumber->typePlan = (uint8_t)p.calledTypePlan;
  r->callingNumber = new Q931CallingPartyNumber;
  CopyText(r->callingNumber->digits, sizeof r->callingNumber->digits, p.calling);
  r->callingNumber->typePlan = (uint8_t)p.callingTypePlan;
  r->callingNumber->presentation = (uint8_t)p.presentation;
  // A negative value leaves the pointer unset, so the element is absent, which differs from an
  // element with value 0.
  if (p.bearer >= 0) r->bearerCapability = new uint8_t((uint8_t)p.bearer);
  if (p.hlc >= 0) r->highLayerCompatibility = new uint8_t((uint8_t)p.hlc);
  if (p.hasCallingSub) r->callingSubaddress = NewSub(p.callingSub);
  if (p.hasCalledSub) r->calledSubaddress = NewSub(p.calledSub);
  if (p.hasUserInfo) {
    r->userInformation = new ZUserInformationEx{};
    r->userInformation->protocol = p.uuProtocol;
    r->userInformation->length = (int32_t)p.userInfo.size();
    memcpy(r->userInformation->data, p.userInfo.data(), p.userInfo.size());
  }
  if (p.hasFacility) {
    r->facility = new Q931FacilityData{};
    r->facility->length = (uint8_t)p.facility.size();
    memcpy(r->facility->data, p.facility.data(), p.facility.size());
  }
  zIsdnServerEntry(r);
}

// Three ids have a message class of their own; others go out as the bare base class, so this suits
// requests without further fields.
void PlainReq(int nai, uint32_t callId, int msgId) {
  Q931ServerMsg* r;
  switch (msgId) {
    case Q931_SETUP_RESP: r = new Q931SetupResp; break;
    case Q931_CALL_PROC_REQ: r = new Q931CallProcReq; break;
    case Q931_STATUS_ENQ_REQ: r = new Q931StatusEnqReq; break;
    default: r = new Q931ServerMsg;
  }
  zIsdnMessageInit(r, msgId, callId, nai);
  zIsdnServerEntry(r);
}

void TransferReq(int nai, uint32_t primary, uint32_t secondary, bool rerouting, bool join) {
  // The primary call is also the one the message is addressed to.
  CallTransferReq* r = Init<CallTransferReq>(CALL_TRANSFER_REQ, primary, nai);
  r->primaryCallId = primary;
  r->secondaryCallId = secondary;
  r->rerouting = rerouting;
  r->join = join;
  zIsdnServerEntry(r);
}

void DiscReq(int nai, uint32_t callId, int cause) {
  Q931DiscReq* r = Init<Q931DiscReq>(Q931_DISC_REQ, callId, nai);
  r->cause = NewCause(cause);
  zIsdnServerEntry(r);
}

void RelReq(int nai, uint32_t callId, int cause) {
  Q931RelReq* r = Init<Q931RelReq>(Q931_RELEASE_REQ, callId, nai);
  // A negative cause sends the release without a cause element, whereas DiscReq includes one in
  // each request.
  if (cause >= 0) r->cause = NewCause(cause);
  zIsdnServerEntry(r);
}

void AlertingReq(int nai, uint32_t callId, int progress) {
  Q931AlertingReq* r = Init<Q931AlertingReq>(Q931_ALERTING_REQ, callId, nai);
  if (progress >= 0) r->progress = NewProgress(progress);
  zIsdnServerEntry(r);
}

void InfoReq(int nai, uint32_t callId, const std::string& digits) {
  Q931InfoReq* r = Init<Q931InfoReq>(Q931_INFO_REQ, callId, nai);
  r->calledNumber = new Q931CalledPartyNumber{};
  CopyText(r->calledNumber->digits, sizeof r->calledNumber->digits, digits);
  zIsdnServerEntry(r);
}

void UserInfoReq(int nai, uint32_t callId, const Bytes& data, int protocol) {
  Q931UserInformationReq* r = Init<Q931UserInformationReq>(Q931_USER_INFO_REQ, callId, nai);
  r->userInformation = new ZUserInformationEx{};
  r->userInformation->protocol = protocol;
  r->userInformation->length = (int32_t)data.size();
  memcpy(r->userInformation->data, data.data(), data.size());
  zIsdnServerEntry(r);
}

void ProgressReq(int nai, uint32_t callId, int description) {
  Q931ProgressIndicationReq* r = Init<Q931ProgressIndicationReq>(Q931_PROGRESS_REQ, callId, nai);
  r->progress = NewProgress(description);
  zIsdnServerEntry(r);
}

// The channel is bound at once because GetTimeSlot finds a call through its channel. If no call
// can be created nothing is bound, and the result is 0xFFFFFFFF.
uint32_t NewCall(int nai, int channelIndex) {
  int32_t id = zIsdnCreateCall(nai);
  if (id != -1) Harness::Get().BindChannel(nai, channelIndex, (uint32_t)id);
  return (uint32_t)id;
}

// ---------------------------------------------------------------------------
// Q.931 messages

const Bytes* Msg::Ie(int id, int nth) const {
  // nth is counted down on matching ids alone, so 0 means the first such element and 1 the second.
  // The pointer refers into this Msg and ends with it.
  for (const auto& e : ies)
    if (e.first == id && nth-- == 0) return &e.second;
  return nullptr;
}

int Msg::Cause() const {
  const Bytes* c = Ie(0x08);
  if (!c || c->empty()) return -1;
  // A clear top bit in the first octet means that one more octet precedes the cause value. Both 80
  // 90 and 00 80 90 therefore give 16.
  size_t at = ((*c)[0] & 0x80) ? 1 : 2;
  return at < c->size() ? ((*c)[at] & 0x7F) : -1;
}

int Msg::Channel() const {
  const Bytes* c = Ie(0x18);
  if (!c || c->size() < 3) return -1;
  // The channel number is in the third octet without its top bit: A9 83 81 gives 1.
  return (*c)[2] & 0x7F;
}

std::string Msg::Describe() const {
  std::ostringstream o;
  o << "type=" << type << " crv=" << crv << " flag=" << flag;
  for (const auto& e : ies) {
    char b[8];
    snprintf(b, sizeof b, " %02X:", e.first);
    o << b;
    for (uint8_t x : e.second) {
      snprintf(b, sizeof b, "%02X", x);
      o << b;
    }
  }
  return o.str();
}

// Expects a call reference of two octets and doesn't check the length in raw[1]. Below five octets
// nothing but raw is set.
Msg ParseQ931(const Bytes& raw) {
  Msg m;
  m.raw = raw;
  if (raw.size() < 5) return m;
  m.flag = raw[2] >> 7;
  // The top bit is the flag and the other 15 bits are the reference: 81 05 gives flag 1 and crv
  // 261.
  m.crv = (raw[2] & 0x7F) << 8 | raw[3];
  m.type = raw[4];
  size_t pos = 5;
  while (pos < raw.size()) {
    uint8_t id = raw[pos];
    // An id with the top bit set is a single octet without a length, so it is stored with empty
    // contents.
    if (id & 0x80) {
      m.ies.emplace_back(id, Bytes());
      pos++;
      continue;
    }
    if (pos + 1 >= raw.size()) break;
    size_t len = raw[pos + 1];
    // A length beyond the end is cut to the octets that are there; pos then passes the end and the
    // loop stops.
    size_t end = std::min(raw.size(), pos + 2 + len);
    m.ies.emplace_back(id, Bytes(raw.begin() + pos + 2, raw.begin() + end));
    pos = pos + 2 + len;
  }
  return m;
}

// The length takes one octet, so contents may have at most 255.
Bytes Ie(int id, const Bytes& contents) {
  Bytes b{(uint8_t)id, (uint8_t)contents.size()};
  b.insert(b.end(), contents.begin(), contents.end());
  return b;
}

Bytes Ie(int id) { return Bytes{(uint8_t)id}; }

// Writes the layout that ParseQ931 reads. With crv 5 and flag 1 the message starts 08 02 80 05,
// followed by the type.
Bytes Q931(int crv, int flag, int type, const std::vector<Bytes>& ies) {
  Bytes m{0x08, 0x02, (uint8_t)((flag ? 0x80 : 0) | ((crv >> 8) & 0x7F)), (uint8_t)crv,
          (uint8_t)type};
  for (const Bytes& e : ies) m.insert(m.end(), e.begin(), e.end());
  return m;
}

// ---------------------------------------------------------------------------
// Scripted peer

Q931Peer::Q931Peer(int nai, bool stackIsNetwork) : Nai(nai), StackIsNetwork(stackIsNetwork) {
  // Attached in the body, when the members exist, since frames may reach OnFrame from here on.
  Harness::Get().Attach(nai, this);
}

// Detaching puts the link's frames back into the harness queue, so later ones don't go to a
// destroyed peer.
Q931Peer::~Q931Peer() { Harness::Get().Attach(Nai, nullptr); }

void Q931Peer::OnFrame(int, const Bytes& raw) {
  Frame f = Decode(Nai, raw, StackIsNetwork);
  const int kSABME = 0x6F, kDISC = 0x43, kUA = 0x63, kRR = 0x01;
  if (f.code == kSABME && f.command) {
    // Staying silent lets a test watch what the stack does when its link setup gets no answer.
    if (!AnswerSabme) return;
    {
      std::lock_guard<std::mutex> g(mLock);
      // Both counters restart before the UA goes out, so that a Send after it begins with N(S) 0.
      mVs = mVr = 0;
    }
    Harness::Inject(Nai, PeerU(kUA, false, f.pf, StackIsNetwork));
  } else if (f.code == kDISC && f.command) {
    Harness::Inject(Nai, PeerU(kUA, false, f.pf, StackIsNetwork));
  } else if (f.code == 0) {
    int vr;
    {
      std::lock_guard<std::mutex> g(mLock);
      // The next expected number is taken from the frame itself, modulo 128, so 127 is followed by
      // 0. The order isn't checked, and a repeated frame is recorded again.
      mVr = (f.ns + 1) & 127;
      vr = mVr;
      mMsgs.push_back(ParseQ931(f.info));
      mIFrames.push_back(raw);
      mCond.notify_all();
    }
    Harness::Inject(Nai, PeerS(kRR, false, vr, f.pf, StackIsNetwork));
  } else if ((f.code & 3) == 1 && f.command && f.pf) {
    int vr;
    {
      std::lock_guard<std::mutex> g(mLock);
      vr = mVr;
    }
    // Reports the expected number without changing it; supervisory frames carry no message to
    // count.
    Harness::Inject(Nai, PeerS(kRR, false, vr, 1, StackIsNetwork));
  }
}

bool Q931Peer::Next(Msg* out, int ms) {
  std::unique_lock<std::mutex> g(mLock);
  if (!mCond.wait_for(g, std::chrono::milliseconds(ms), [&] { return !mMsgs.empty(); }))
    return false;
  *out = mMsgs.front();
  mMsgs.pop_front();
  return true;
}

bool Q931Peer::NextOfType(int type, Msg* out, int ms, std::vector<Msg>* skipped) {
  // One deadline covers the whole search, so a stream of other messages can't extend it. Those
  // messages are used up, and kept just if skipped is given.
  long long end = NowMs() + ms;
  for (;;) {
    long long left = end - NowMs();
    Msg m;
    if (left <= 0 || !Next(&m, (int)left)) return false;
    if (m.type == type) {
      *out = m;
      return true;
    }
    if (skipped) skipped->push_back(m);
  }
}

bool Q931Peer::NoMessage(int ms) {
  std::unique_lock<std::mutex> g(mLock);
  return !mCond.wait_for(g, std::chrono::milliseconds(ms), [&] { return !mMsgs.empty(); });
}

// Expects 30 messages of type 70, RESTART in Q.931, within a shared time limit. Other messages
// arriving in between are dropped.
bool Q931Peer::WaitRestarts(int ms) {
  long long end = NowMs() + ms;
  for (int i = 0; i < 30; i++) {
    Msg m;
    long long left = end - NowMs();
    if (left <= 0 || !NextOfType(70, &m, (int)left)) return false;
  }
  return true;
}

void Q931Peer::Send(const Bytes& q931) {
  int ns, nr;
  {
    // Number and increment are taken in one locked step, so two sends can't use the same N(S).
    // N(R) acknowledges what has been received so far.
    std::lock_guard<std::mutex> g(mLock);
    ns = mVs;
    mVs = (mVs + 1) & 127;
    nr = mVr;
  }
  Harness::Inject(Nai, PeerI(ns, nr, 0, q931, StackIsNetwork));
}

std::vector<Bytes> Q931Peer::IFrames() {
  std::lock_guard<std::mutex> g(mLock);
  return mIFrames;
}

void Q931Peer::SendFrame(const Bytes& frame) { Harness::Inject(Nai, frame); }

void Q931Peer::Disconnect() { SendFrame(PeerU(0x43, true, 1, StackIsNetwork)); }

void Q931Peer::Reestablish() {
  {
    std::lock_guard<std::mutex> g(mLock);
    // A new link setup starts the numbering again, so the counters are cleared before the SABME
    // leaves.
    mVs = mVr = 0;
  }
  SendFrame(PeerU(0x6F, true, 1, StackIsNetwork));
}

// ---------------------------------------------------------------------------
// Frames of the peer

Bytes PeerU(int code, bool command, int pf, bool network) {
  // The peer of a user-side stack is the network: commands with C/R 1.
  bool cr = network ? !command : command;
  // A UA with the final bit set is 00 01 73 towards a user-side stack and 02 01 73 towards a
  // network-side one.
  return Bytes{(uint8_t)(cr ? 0x02 : 0x00), 0x01, (uint8_t)(code | (pf ? 0x10 : 0))};
}

Bytes PeerS(int code, bool command, int nr, int pf, bool network) {
  bool cr = network ? !command : command;
  // N(R) fills the upper seven bits of the last octet: nr 3 with pf 1 gives 07.
  return Bytes{(uint8_t)(cr ? 0x02 : 0x00), 0x01, (uint8_t)code, (uint8_t)((nr << 1) | (pf & 1))};
}

Bytes PeerI(int ns, int nr, int p, const Bytes& info, bool network) {
  Bytes f(4 + info.size());
  f[0] = (uint8_t)(network ? 0x00 : 0x02);
  f[1] = 0x01;
  f[2] = (uint8_t)(ns << 1);
  f[3] = (uint8_t)((nr << 1) | (p & 1));
  for (size_t i = 0; i < info.size(); i++) f[4 + i] = info[i];
  return f;
}

// ---------------------------------------------------------------------------
// Logs, captures

std::string IsdnLog() {
  namespace fs = std::filesystem;
  // Joins the contents of the isdn.log files found below the test's log root. A missing directory
  // gives an empty string.
  std::string all;
  fs::path root = tarvo_test::RootPath("/var/log");
  std::error_code ec;
  if (!fs::exists(root, ec)) return all;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == "isdn.log") {
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      all += s.str();
    }
  }
  return all;
}

size_t LogMark() { return IsdnLog().size(); }

bool LogHas(const std::string& text, size_t from) {
  std::string log = IsdnLog();
  // The size check comes first because text starting at or after the end can't be new.
  return log.size() > from && log.find(text, from) != std::string::npos;
}

// Reads the log again every 10 ms, since a file gives no signal. The text is looked for before the
// time is checked, so even ms 0 gets one look.
bool WaitLog(const std::string& text, int ms, size_t from) {
  long long end = NowMs() + ms;
  for (;;) {
    if (LogHas(text, from)) return true;
    if (NowMs() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string WritePcap(const std::string& name, const std::vector<Bytes>& frames, bool network) {
  std::string path = tarvo_test::RootPath("/tmp/" + name);
  FILE* f = fopen(path.c_str(), "wb");
  // Written in host byte order, which a reader recognises from the magic number. On a
  // little-endian host the second word is version 2.4; 177 is the link type for Linux LAPD.
  uint32_t global[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 177};
  fwrite(global, sizeof global, 1, f);
  uint32_t t = 0;
  for (const Bytes& frame : frames) {
    uint8_t pseudo[16] = {0x00, 0x04,  // sent by us
                          0x20, 0xFD,  // ARPHRD_LAPD
                          0x00, 0x01, (uint8_t)(network ? 1 : 0), 0, 0, 0, 0, 0, 0, 0,
                          0x00, 0x30};  // ETH_P_LAPD
    // The 16 octets of the pseudo header belong to the packet, so both lengths include them.
    // Timestamps go up by one second per frame.
    uint32_t len = (uint32_t)(sizeof pseudo + frame.size());
    uint32_t rec[4] = {++t, 0, len, len};
    fwrite(rec, sizeof rec, 1, f);
    fwrite(pseudo, sizeof pseudo, 1, f);
    fwrite(frame.data(), frame.size(), 1, f);
  }
  fclose(f);
  return path;
}

bool HaveTshark() { return system("command -v tshark >/dev/null 2>&1") == 0; }

// Returns one string per output line, with the fields in the order asked for. Error output is
// discarded, so a failed run shows up as missing lines.
std::vector<std::string> Tshark(const std::string& pcap, const std::vector<std::string>& fields) {
  std::string cmd = "HOME=" + tarvo_test::RootPath("/tmp") + " tshark -r " + pcap + " -T fields";
  for (const std::string& f : fields) cmd += " -e " + f;
  cmd += " 2>/dev/null";
  std::vector<std::string> lines;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return lines;
  char line[4096];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    lines.push_back(s);
  }
  pclose(p);
  return lines;
}

// The monotonic clock is not moved by changes of the system time, so deadlines computed from it
// hold.
long long NowMs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

}  // namespace isdn_test
