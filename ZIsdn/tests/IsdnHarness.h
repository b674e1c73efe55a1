// Test harness around libzisdn: the eight host callbacks with a host that
// keeps 30 channels per link, the indications it received, builders of its
// requests, captured frames and management events, and a scripted Q.931
// peer on the LAPD frame builders.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "ZIsdnTypes.h"

namespace isdn_test {

typedef std::vector<uint8_t> Bytes;

// Limit of a wait for what the stack surely does: a wait ends as soon as its
// condition holds, so only a failure waits this long.
const int kLongWait = 60000;

// A frame as the stack sent it, decoded by the test's own reading of Q.921.
struct Frame {
  int nai = -1;
  Bytes raw;
  bool command = false;  // as the peer reads it
  int code = -1;         // 0 I, else control octet with P/F cleared
  int ns = -1, nr = -1;
  int pf = 0;
  Bytes info;
  long long at = 0;  // NowMs() when the stack sent it
  std::string Describe() const;
};

// An indication as the host received it.
struct Indication {
  int msgId = -1;
  int nai = -1;
  uint32_t callId = 0;
  std::vector<int> causes;
  std::vector<int> progress;
  int channel = -1;  // -1 no channel element
  int exclusive = -1;
  bool hasCalling = false, hasCalled = false;
  std::string calling, called;
  int callingTypePlan = -1, presentation = -1, screening = -1, calledTypePlan = -1;
  int bearer = -1, hlc = -1, reverseCharging = -1, redirecting = -1, originLink = -1;
  bool hasCallingSub = false, hasCalledSub = false;
  Bytes callingSub, calledSub;
  int uuProtocol = -1;
  Bytes userInfo;
  int errorCause = -1;
  int Cause() const { return causes.empty() ? -1 : causes[0]; }
};

// Receives the frames the stack sends on one link (on the worker thread).
class FrameSink {
 public:
  virtual ~FrameSink() {}
  virtual void OnFrame(int nai, const Bytes& frame) = 0;
};

class Harness {
 public:
  static Harness& Get();
  // Registers the callbacks and starts the stack. autoConfirm: every frame
  // the stack sends is confirmed at once with zIsdnPhyDataConf.
  void Start(bool autoConfirm = true);
  void Stop();

  // Per-link configuration with short LAPD timers.
  static ISDNInterfaceConfig Config(int t200, int t203, int tRej = 20000);

  // The next frame sent by the stack within ms, decoded for a link of that
  // side (network: this stack is the network side). False on time-out.
  bool NextFrame(Frame* out, int ms, bool network = false);
  // True when no frame arrives within ms.
  bool NoFrame(int ms);
  size_t PendingFrames();

  // Management events seen (msgId, nai).
  std::vector<std::pair<int, int>> Management();
  bool WaitManagement(int msgId, int ms);

  // Indications: a mark is the count received so far; waits look at those
  // after the mark. callId 0 matches any call.
  size_t Mark();
  bool WaitInd(int msgId, Indication* out, int ms, size_t from = 0, uint32_t callId = 0);
  // The indications msgId after the mark, once there are n of them (fewer
  // on time-out).
  std::vector<Indication> WaitInds(int msgId, size_t n, int ms, size_t from = 0);
  // True when no such indication came after the mark.
  bool NoInd(int msgId, size_t from = 0, uint32_t callId = 0);
  std::vector<int> Indications();

  // The host's channels: 30 per link, channel index i holding time slot
  // i + 1 below 15 and i + 2 from 15 on (16 is the D channel).
  static int SlotIndex(int timeslot);
  static int SlotOf(int index);
  // An outgoing call: the host binds the call to a channel of the link.
  void BindChannel(int nai, int index, uint32_t callId);
  // Marks a time slot as held by a call (the stack's GetCallId sees it).
  void HoldSlot(int nai, int timeslot, int64_t callId);
  int64_t SlotCall(int nai, int timeslot);
  // SetCallId calls seen: (link, time slot, call id).
  std::vector<std::tuple<int, int, uint32_t>> SetCallIds();
  // GetFreeChannel answers this instead of a free channel when not -1.
  int FreeChannelAnswer = -1;
  // Called on the worker thread after each indication was recorded (the
  // host may queue requests from there).
  std::function<void(const Indication&)> OnInd;
  // Indications are recorded for the waits unless cleared.
  bool KeepInds = true;

  // Injects a received frame (copied into a malloc'd block with the origin
  // link octet after it).
  static void Inject(int nai, const Bytes& frame, uint8_t originLink = 0);

  // Frames of a link go to sink instead of the frame list (null detaches).
  void Attach(int nai, FrameSink* sink);
  bool AutoConfirm = true;

  std::mutex Lock;
  std::condition_variable Cond;
  std::deque<Frame> Frames;
  std::vector<std::pair<int, int>> Mgmt;
  std::vector<Indication> Inds;
  int ActivateRequests = 0;

  // Host state, under Lock.
  int64_t ChannelCall[16][30];
  int64_t SlotCalls[16][30];
  std::vector<std::tuple<int, int, uint32_t>> SetCallIdLog;
  FrameSink* Sinks[16] = {};
};

// ---- requests (queued with zIsdnServerEntry) ----
struct SetupParams {
  std::string called = "1234";
  std::string calling = "5678";
  int calledTypePlan = 0;
  int callingTypePlan = 0;
  int presentation = 255;  // 255: no octet 3a
  int bearer = 0;          // -1 none
  int hlc = 0x81;          // -1 none
  bool hasCallingSub = false, hasCalledSub = false;
  Bytes callingSub, calledSub;
  bool hasUserInfo = false;
  int uuProtocol = 4;
  Bytes userInfo;
  bool hasFacility = false;
  Bytes facility;
};
void SetupReq(int nai, uint32_t callId, const SetupParams& p = SetupParams());
// A request without elements (SETUP_RESP, STATUS_ENQ_REQ, CALL_PROC_REQ...).
void PlainReq(int nai, uint32_t callId, int msgId);
void DiscReq(int nai, uint32_t callId, int cause);
void RelReq(int nai, uint32_t callId, int cause);  // -1: no cause
void AlertingReq(int nai, uint32_t callId, int progress = -1);
void InfoReq(int nai, uint32_t callId, const std::string& digits);
void UserInfoReq(int nai, uint32_t callId, const Bytes& data, int protocol = 4);
void ProgressReq(int nai, uint32_t callId, int description);
// CALL_TRANSFER_REQ, carried by the primary call.
void TransferReq(int nai, uint32_t primary, uint32_t secondary, bool rerouting, bool join);
// A call created for the link and bound to a host channel.
uint32_t NewCall(int nai, int channelIndex);

// ---- Q.931 messages ----
struct Msg {
  Bytes raw;
  int crv = -1;   // reference value without the flag
  int flag = -1;
  int type = -1;
  std::vector<std::pair<int, Bytes>> ies;  // identifier, contents
  const Bytes* Ie(int id, int nth = 0) const;
  bool Has(int id) const { return Ie(id) != nullptr; }
  int Cause() const;    // first Cause value, -1 none
  int Channel() const;  // channel number of the Channel identification, -1 none
  std::string Describe() const;
};
Msg ParseQ931(const Bytes& raw);
// An element: identifier, length, contents; single-octet identifiers alone.
Bytes Ie(int id, const Bytes& contents);
Bytes Ie(int id);
Bytes Q931(int crv, int flag, int type, const std::vector<Bytes>& ies = {});

// A scripted peer of one link: answers SABME (unless told not to), polls
// and DISC, acknowledges every I frame at once, keeps N(S) and N(R), and
// hands the Q.931 messages it receives to the test.
class Q931Peer : public FrameSink {
 public:
  Q931Peer(int nai, bool stackIsNetwork);
  ~Q931Peer() override;
  Q931Peer(const Q931Peer&) = delete;
  Q931Peer& operator=(const Q931Peer&) = delete;

  void OnFrame(int nai, const Bytes& frame) override;
  // Next Q.931 message of the stack within ms.
  bool Next(Msg* out, int ms = 5000);
  // Next message of that type (others before it are dropped into skipped).
  bool NextOfType(int type, Msg* out, int ms = 5000, std::vector<Msg>* skipped = nullptr);
  bool NoMessage(int ms);
  // Waits for the link-up RESTARTs of the 30 B channels (and drops them).
  bool WaitRestarts(int ms = 10000);
  void Send(const Bytes& q931);
  void SendFrame(const Bytes& frame);  // a raw frame (SABME, DISC ...)
  // The peer takes the link down (DISC) or up (SABME).
  void Disconnect();
  void Reestablish();
  // Every I frame the stack sent on the link, whole.
  std::vector<Bytes> IFrames();

  bool AnswerSabme = true;
  const int Nai;
  const bool StackIsNetwork;

 private:
  std::mutex mLock;
  std::condition_variable mCond;
  std::deque<Msg> mMsgs;
  std::vector<Bytes> mIFrames;
  int mVs = 0, mVr = 0;
};

// The stack's log file "isdn" (all of it), and whether it has text; a
// mark is its length, waits look after it.
std::string IsdnLog();
size_t LogMark();
bool WaitLog(const std::string& text, int ms, size_t from = 0);
bool LogHas(const std::string& text, size_t from = 0);

// Frames of the peer for a stack on the given side (network: the stack is
// the network side, so the peer is the user side).
Bytes PeerU(int code, bool command, int pf, bool network = false);
Bytes PeerS(int code, bool command, int nr, int pf, bool network = false);
Bytes PeerI(int ns, int nr, int p, const Bytes& info, bool network = false);

// A LINUX_LAPD capture (link type 177) of frames sent by this side.
std::string WritePcap(const std::string& name, const std::vector<Bytes>& frames, bool network);
// tshark's fields of every frame of a capture, one line per frame, fields
// separated by tabs; empty when tshark is missing.
std::vector<std::string> Tshark(const std::string& pcap, const std::vector<std::string>& fields);
bool HaveTshark();

// Milliseconds of a monotonic clock.
long long NowMs();

}  // namespace isdn_test
