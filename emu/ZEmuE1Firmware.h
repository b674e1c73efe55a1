// E1 board firmware model at message level: the messages of one command
// block in per DSP, the event messages out per DSP, the interface status
// area, and a clock the owner drives. The boards of one E1Network share
// the clock and the cables between their links.
//
// Channel numbers: DSP A channel messages and events carry the device-wide
// channel index + 1; link messages carry the 0-based link.
//
// Timings taken from message 0x22 (16-bit values in 5 ms units):
//   bytes 6-7   inter-digit time-out: the B-number ends after it
//   bytes 10-11 register time-out: no complete number by then gives 165
//   bytes 34-35 no-answer time-out (0xA8 to the caller; 0 switches it off)
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ZEmuBoardFirmware.h"
#include "ZEmuConference.h"
#include "ZEmuCables.h"
#include "ZEmuMedia.h"

namespace zemu {

const int kDspA = 0;  // signalling
const int kDspB = 1;  // audio

// Message lengths: 0 unknown, -1 variable (byte 1 + 2).
int E1CommandLength(int dsp, uint8_t code);

class E1Network;

// The audio of one direction of a cable: E1 frames (one A-law sample of
// each timeslot) from the far end's line outputs, played out after a fixed
// start delay, so boards whose blocks tick separately neither lose nor
// repeat a sample.
class CableAudio {
 public:
  static const int kSlots = 30;
  // Frames of slots samples (an E1 cable's timeslots, or one line's).
  explicit CableAudio(int slots = kSlots) : mSlots(slots) {}
  static const int kDelayFrames = 3584;     // 448 ms
  static const int kCapacityFrames = 64000;  // 8 s
  // Runs from the start delay of silence; Stop empties it.
  void Start();
  void Stop() { mRunning = false; }
  bool Running() const { return mRunning; }
  // A frame in; the oldest is dropped (counted) when the queue is full.
  void Push(const uint8_t* frame);
  // A frame out; silence (counted) when none has arrived.
  void Pop(uint8_t* frame);
  // As n Pops whose frames nobody hears, and n Pushes of A-law silence.
  void Skip(int n);
  void PushSilence(int n);
  int Frames() const { return mCount; }
  // Counts since the last take: missing and dropped frames.
  unsigned long TakeMissing();
  unsigned long TakeDropped();

 private:
  int mSlots;
  std::vector<uint8_t> mRing;
  int mHead = 0, mCount = 0;
  bool mRunning = false;
  unsigned long mMissing = 0, mDropped = 0;
};

class E1Firmware : public BoardFirmware, public MediaWire {
 public:
  static const int kChannelsPerLink = 30;
  static const int kStatusWords = 64;

  E1Firmware(E1Network& net, int board, int links, int country);

  void Block(int dsp, const uint8_t* bytes, int size) override;
  std::vector<Message> Exchange(int dsp, size_t maxBytes) override;
  // Every report waiting on the DSP.
  std::vector<Message> Exchange(int dsp) { return Exchange(dsp, SIZE_MAX); }
  std::vector<uint16_t> StatusArea() const override;
  void HostRestart() override;
  bool Pending(int dsp) const override;
  MediaDsp* Media() override { return mMedia.get(); }
  std::deque<Message>* Reports(int dsp) override { return &mOut[dsp]; }
  // DSP B's media model: its messages, its reports, and the line audio of
  // the cabled timeslots.
  void SetMedia(std::shared_ptr<MediaDsp> media);
  // The emulator's CT-bus: a channel connected by 0x40 puts its line input
  // on its send slot and adds its receive slot to its line output.
  void SetBus(CtBus* bus) { mBus = bus; }
  void Receive(uint8_t* alaw, bool* heard, int channels, int n) override;
  void Send(const uint8_t* alaw, int channels, int n) override;
  bool Ready(int n) override;
  // The DSP's firmware was started again: links unconfigured, calls gone.
  void FirmwareStart();

  // One message alone in a block.
  void Send(int dsp, const Message& m) { Block(dsp, m.data(), static_cast<int>(m.size())); }
  // Queues a report on a DSP (also used by the control side).
  void Report(int dsp, const Message& m);

  // Identification text answered to the name request 0x23.
  void SetIdText(int dsp, const std::string& text) { mIdText[dsp] = text; }
  int Links() const { return static_cast<int>(mLinks.size()); }
  int Country() const { return mCountry; }
  void SetCountry(int country) { mCountry = country; }
  void SetIdlePattern(int link, int pattern);
  // Adds to a link's error counter.
  void InjectCounter(int link, int counter, int amount);
  // The far end's pattern on a channel: reported now and, with ms above
  // 0, the previous pattern again ms later.
  void InjectPattern(int channel, int pattern, uint32_t ms);
  // The far end's MFC signal n (1..15) on a channel, with its tone end: to
  // the R2 model of an R2 link cabled to a CAS-family link, else heard.
  void InjectMfc(int channel, int n);
  // A metering pulse on a channel's call.
  void Meter(int channel);
  // Hardware report {0xE3, unit, info}; a link unit (0..7) also sets the
  // link's status byte.
  void InjectHardware(int unit, int info);
  // Clock state {0xE4, pll}, also in S0.
  void InjectPll(int pll);
  uint8_t LinkStatus(int link) const;
  uint8_t ChannelStatus(int channel) const;
  bool LinkUp(int link) const;
  uint8_t Pll() const { return mPll; }
  // Transmitted and received ABCD pattern of a channel.
  int TxPattern(int channel) const;
  int RxPattern(int channel) const;
  // Channel and link state, one line each.
  std::string Dump() const;
  // The R2 variant named in an image id or firmware file name ("-BR",
  // "-MX", "-AR", "-CL", "-UY", "-VE"); -1 when it names none.
  static int CountryOfImage(const std::string& id);

 private:
  friend class E1Network;
  struct Link {
    bool configured = false;  // received 0x20 in this firmware life
    int sigCode = -1;         // byte 2 of the last 0x20 (-1 none yet)
    int digits = 20;
    int identPos = 4;
    bool forcedDisconnect = false;
    uint8_t timing[48] = {};  // 0x22 after the link byte
    bool clockRef = false;
    uint8_t prefix[4] = {};
    int crc4 = 0;
    bool up = false;
    uint8_t alarm = 0x01;
    bool channelsFailed = false;  // 164 sent, 160 owed at recovery
    uint16_t counters[15] = {};
    int idlePattern = 0x9;
    uint8_t config20[7] = {}, config21[32] = {};
    bool hasConfig20 = false, hasConfig21 = false;
    // D channel (timeslot 16 in HDLC): received frames are cut into
    // pieces of fragment octets; dropping frames sent from here are lost;
    // with hold set the confirmations wait; sendStatus is their status.
    int fragment = kMaxFragment;
    int dropping = 0;
    bool hold = false;
    int held = 0;
    uint8_t sendStatus = 0;
  };
  struct Call;
  // Most octets in one D-channel event (its length byte counts 2 more).
  static const int kMaxFragment = 253;
  // Longest frame taken from an outside peer (address, control and the
  // LAPD maximum of information).
  static const int kMaxFrame = 264;
  // Switching slots of 0x42: the DSP's channels from 385 on, the idle slot.
  static const int kDspSlots = 385;
  static const int kIdleSlot = 318;
  struct Channel {
    int direction = 3;   // 1 incoming, 2 outgoing, 3 both
    bool lockIn = false;   // local incoming lock (the peer sees 163)
    bool lockOut = false;  // local outgoing lock
    bool sendFail = false; // sending failure (the peer sees 161)
    int tx = 0x9, rx = 0x9;
    int detect = 0xE0;
    bool voice = false;
    // Frames on the incoming cable when the voice path last closed: the
    // ended call's audio, which the next call does not hear.
    int staleFrames = 0;
    std::shared_ptr<Call> call;
    int audio = -1;  // B-channel index of the last 0x45 naming the channel
    // Switched by 0x45 onto timeslot audio % 30 of its link, both ways,
    // until 0x42 switches the idle slot to it; otherwise the channel is
    // its own timeslot's.
    bool switched = false;
  };

  void Handle(int dsp, const Message& m);
  void HandleChannel(const Message& m);
  void Note(int dsp, bool in, const Message& m);
  void Evaluate(int link);
  void ReleaseLinkCalls(int link);
  void UpdatePll();
  bool R2Kind(int link) const;  // R2 line signalling (R2 Digital, user R2)
  bool R2Link(int link) const;  // and configured
  bool CasKind(int link) const;  // the host reads the line bits (E+M, CAS family)
  Channel* Ch(int channel);
  uint16_t Timing(int link, int offset, uint16_t fallback) const;
  void SetTx(int channel, int pattern);
  bool Hdlc(int link) const;  // timeslot 16 in HDLC and the link up
  void SendFrame(int link, const uint8_t* frame, int length);
  // A received D-channel frame, as events 0xE6 (fragments when longer
  // than the link's piece).
  void ReceiveFrame(int link, const uint8_t* frame, int length);
  // A frame link sent, to the tap hearing the link.
  void Overheard(int link, const uint8_t* frame, int length);
  void Confirm(int link, uint8_t status);
  // A call's end closes the voice path of both its channels.
  static void EndCall(Call& call);
  // Closes a channel's voice path.
  void CloseVoice(int channel);

  // R2 against a CAS-family peer link: the model speaks the R2 line
  // patterns and the compelled register as MFC tones through the peer's
  // CAS relay (its host answers each tone with its own).
  bool LineMode(int link) const;  // R2 link whose peer is a CAS-family link
  // An MFC tone (n 1..15) with its tone end to the far end of channel.
  void SendTone(int channel, int n);
  // A tone heard on channel: reported, its end kToneMs later, while MFC
  // detection is on.
  void HearTone(int channel, int n);
  // The far end's new pattern / MFC signal on a channel of the model.
  void LineReceived(int channel, int pattern);
  void ToneReceived(int channel, int n);
  // A host command on a channel's line-mode call; false when the call
  // takes no such command.
  bool LineCommand(int channel, const Message& m);
  void LineEnd(int channel, bool release);
  void LineDigit(Call& call, int channel);  // the caller's next forward signal
  void LineRegister(Call& call, int channel, int n);  // called end: a forward signal

  E1Network& mNet;
  int mBoard;
  int mCountry;
  std::vector<Link> mLinks;
  std::vector<Channel> mChannels;
  std::map<int, std::deque<Message>> mOut;
  std::map<int, bool> mOperating;
  std::map<int, std::string> mIdText;
  uint8_t mPll = 0;
  std::map<int, int> mSwitch;  // 0x42: destination timeslot -> source
  // The echo DSP's 0x45, 0x43 and 0x42 and the mixer DSP's 0x31 and 0x3F
  // messages, in arrival order, by DSP and opcode (control "kept").
  std::map<int, std::vector<Message>> mKept;
  std::shared_ptr<MediaDsp> mMedia;
  std::vector<uint8_t> mFrame;
  CtBus* mBus = nullptr;
  BusSetup mBusSetup;
  std::vector<BusPorts> mPorts;  // per channel
  bool mReceivesBus = false;     // some channel has a receive slot
  std::vector<uint8_t> mMixed;   // a block's line output with the bus added
  std::vector<int16_t> mBusPcm;
};

// Boards, cables and the clock.
class E1Network {
 public:
  E1Network() {}
  E1Network(const E1Network&) = delete;
  E1Network& operator=(const E1Network&) = delete;
  E1Firmware& AddBoard(int links, int country = 0);
  E1Firmware& Board(int i) { return *mBoards.at(i); }
  int Boards() const { return static_cast<int>(mBoards.size()); }
  void Apply(const E1Settings& s);

  void Plug(const LinkEnd& a, const LinkEnd& b);
  void Pull(const LinkEnd& a);
  LinkEnd Peer(const LinkEnd& a) const { return mCables.Peer(a); }
  // A link whose far end is an outside peer: while send is set (the peer
  // connected, a plugged cable) the link's D-channel frames go to it;
  // null send: the peer is gone (an unplugged cable).
  void SetExtern(const LinkEnd& e, std::function<void(const uint8_t* frame, int length)> send);
  bool ExternConnected(const LinkEnd& e) const { return mExterns.count(e) != 0; }
  // A frame from the outside peer of e.
  void ExternFrame(const LinkEnd& e, const uint8_t* frame, int length);
  // Passive tap: link n (0 or 1) of board hears the frames and the
  // timeslots' audio source sends; it is up while source is configured.
  void SetTap(int board, int n, const LinkEnd& source);
  // Passive tap of an outside peer: link n of board hears the frames the
  // outside peer of e sends (it sends no audio); up while it is connected.
  void SetPeerTap(int board, int n, const LinkEnd& e);
  // The link whose frames e hears; invalid when e taps none.
  LinkEnd TapSource(const LinkEnd& e) const;
  // The extern link whose peer e hears; invalid when e taps none.
  LinkEnd PeerTapSource(const LinkEnd& e) const;

  uint64_t Now() const { return mNow; }
  // Runs the clock forward, firing what falls due in order.
  void Advance(uint32_t ms);
  // Runs fn at Now() + ms.
  void At(uint32_t ms, std::function<void()> fn);
  // The time of the next timer; false when none is set.
  bool NextTimer(uint64_t* at) const;
  // Timers fired so far (a timer may change any board).
  uint64_t Fired() const { return mFired; }
  // Adds the boards at the far ends of board's cables and taps to out.
  void Neighbours(int board, std::vector<int>* out) const;
  // Every message in and out, with its time, board and DSP (the last
  // kTraceLines of them).
  const std::deque<std::string>& Trace() const { return mTrace; }
  static constexpr size_t kTraceLines = 20000;
  // Also hands every trace line to sink as it is made.
  void SetTraceSink(std::function<void(const std::string&)> sink) { mTraceSink = std::move(sink); }
  // One message of a board's DSP into the trace (in: from the host).
  void Note(int board, int dsp, bool in, const Message& m);

  // The audio a link end receives from its cable while the link is up and
  // both boards' media DSPs run; null otherwise (the queue stops).
  CableAudio* AudioTo(const LinkEnd& to);

  // Control commands, one line each (B board, L link, CH channel index + 1):
  //   plug B:L B:L | loop B:L | pull B:L | pattern B CH P [MS] | meter B CH
  //   counter B L K N | hw B UNIT INFO | pll B PLL | dump B | trace [N]
  //   hdlc_frag B:L N (frames to B:L in pieces of N octets) |
  //   hdlc_drop B:L N (the next N frames from B:L lost) |
  //   hdlc_hold B:L 0|1 (B:L's confirmations held) |
  //   hdlc_status B:L S (status of B:L's confirmations) |
  //   report B DSP HEX (any event message, DSP 0 or 1) |
  //   mfc B CH N (the far end's MFC signal N)
  // Answers "ok[ text]" or "error reason".
  std::string Control(const std::string& line);

  // Settling delay of a link after a configuration or cable change; long
  // enough for a host's CRC4 message that its timer service sends late.
  static constexpr uint32_t kSettleMs = 80;
  // Time a line signal takes to be recognised at the far end.
  static constexpr uint32_t kLineMs = 20;
  // Length of an MFC tone.
  static constexpr uint32_t kToneMs = 60;

 private:
  friend class E1Firmware;
  void Settle(const LinkEnd& e);

  std::vector<std::unique_ptr<E1Firmware>> mBoards;
  Cables mCables;
  uint64_t mNow = 0;
  uint64_t mSeq = 0;
  uint64_t mFired = 0;
  std::map<std::pair<uint64_t, uint64_t>, std::function<void()>> mTimers;
  std::deque<std::string> mTrace;
  std::function<void(const std::string&)> mTraceSink;
  std::map<LinkEnd, uint64_t> mSettling;  // generation of each link's pending settling
  std::map<LinkEnd, CableAudio> mAudio;   // by receiving end
  std::map<LinkEnd, std::function<void(const uint8_t*, int)>> mExterns;  // connected outside peers
  std::map<LinkEnd, LinkEnd> mTapOf;      // source -> the tap link hearing it
  std::map<LinkEnd, LinkEnd> mTapSource;  // tap link -> its source
  std::map<LinkEnd, LinkEnd> mPeerTapOf;      // extern link -> the tap link hearing its peer
  std::map<LinkEnd, LinkEnd> mPeerTapSource;  // tap link -> the extern link whose peer it hears
};

}  // namespace zemu
