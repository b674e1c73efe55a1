// Media DSP model of the emulated boards: the audio block ring shared with
// the host, a line model per channel (mixer tracks, gains, generators,
// DTMF and beep generation) and tone, DTMF and pulse reports from a
// scripted timeline and from detection on the line input. The semantics
// are documented in emu/MEDIA.md.
#pragma once

#include <stdint.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ZEmuFaxTerminal.h"
#include "ZEmuShared.h"
#include "ZEmuLineTones.h"

namespace zemu {

typedef std::vector<uint8_t> Message;

// Board-file key "media = CHANNELS BYTES [BLOCKS]".
struct MediaSettings {
  int dsp = 1;            // the audio DSP
  int channels = 0;       // channels per audio block; 0: no media model
  bool none = false;      // "media = none": no media model at all
  int slotBytes = 64;     // A-law samples per channel and block (8 ms at 64)
  int blocks = 16;        // ring size, reduced to what fits in data memory
  int voip = 0;           // the last lines are VoIP lines, carried in the first slots of each block
  bool voipSlotsOnly = false;  // the block carries the VoIP lines only (the timeslots' audio stays on the board)
  uint32_t base = 0x1000; // data word of the first block's flag word
};

// Fault and timing knobs of the ring.
struct MediaFaults {
  bool extraAddress = false;  // a 17th address before the end marker
  bool emptyTable = false;    // the end marker with no address
  bool early = false;         // addresses at the first exchange, before the host's configuration
  int badIndex = -1;          // index word written once with this value, kept until the host read it
};

struct MediaCounters {
  unsigned long filled = 0;     // blocks the DSP wrote
  unsigned long drained = 0;    // blocks the host handed back
  unsigned long underruns = 0;  // 206 reports
  unsigned long skipped = 0;    // ticks dropped after a long pause of the host
  // Samples of the line input from the board's cables: silence put in for
  // samples that had not arrived, and samples dropped for a full queue.
  unsigned long cableUnderruns = 0;
  unsigned long cableOverruns = 0;
};

// The lines beyond the DSP (the board's cables), one block at a time.
class MediaWire {
 public:
  virtual ~MediaWire() {}
  // The block's line input from beyond the DSP: n A-law samples per
  // channel, channel after channel; heard[c] false leaves channel c silent.
  virtual void Receive(uint8_t* alaw, bool* heard, int channels, int n) = 0;
  // The block's line output, in the same layout.
  virtual void Send(const uint8_t* alaw, int channels, int n) = 0;
  // Whether the lines have a block of n samples to give and room for one.
  virtual bool Ready(int) { return true; }
};

class MediaDsp {
 public:
  // A block lasts one 125 us sample period per byte of a channel's slot.
  static const int kSampleUs = 125;
  explicit MediaDsp(const MediaSettings& settings);
  ~MediaDsp();
  MediaDsp(const MediaDsp&) = delete;
  MediaDsp& operator=(const MediaDsp&) = delete;

  int Dsp() const { return mSettings.dsp; }
  int Channels() const { return mSettings.channels; }
  int Blocks() const { return mBlocks; }
  int SlotBytes() const { return mSettings.slotBytes; }
  // Block period in microseconds.
  long long PeriodUs() const { return static_cast<long long>(mSettings.slotBytes) * kSampleUs; }
  // The clock the blocks follow (microseconds; default the monotonic
  // clock), and the lines beyond the DSP (none by default).
  void SetClock(std::function<long long()> nowUs) { mClock = std::move(nowUs); }
  void SetWire(MediaWire* wire) { mWire = wire; }
  void CountCable(unsigned long missing, unsigned long dropped) {
    mCounters.cableUnderruns += missing;
    mCounters.cableOverruns += dropped;
  }
  // A host message on a DSP; true when the model took it. Reports go to
  // out (the audio DSP's queue).
  bool Handle(int dsp, const Message& m, std::deque<Message>& out);
  // One mailbox exchange of the audio DSP.
  void Exchange(WordMemory data, std::deque<Message>& out);
  // A host access to a data word of the audio DSP (after it happened).
  void DataAccess(WordMemory data, bool write, uint32_t index, uint32_t mailbox,
                  std::deque<Message>& out);
  // The words whose host accesses DataAccess must see: none while the ring
  // runs on the emulator's clock (the blocks handed back are found in
  // memory); the index word before the mailbox (reads) while it holds a
  // bad index for the host.
  void Watches(uint32_t mailbox, std::vector<uint32_t>* reads, std::vector<uint32_t>* writes) const;
  // Runs the sample clock up to now on a host access (an exchange or a
  // read of the index word).
  void Advance(WordMemory data, std::deque<Message>& out) { Run(data, out, true); }
  // Runs it on the emulator's own timer, and when that is due next
  // (monotonic microseconds; -1 before the start).
  void RunClock(WordMemory data, std::deque<Message>& out) { Run(data, out, false); }
  long long NextTickUs() const;
  // Blocks the ring made (or skipped) so far.
  long long Ticks() const { return mTicks; }
  // Sends the address table and fills the first block now (the start that
  // follows the host's configuration), without the clock.
  void Start(WordMemory data, std::deque<Message>& out);
  // The DSP's image started again: the ring stops until the next 0x2F;
  // lines, tracks and counters are kept.
  void Reboot();
  // One 8 ms block, without the clock.
  void Step(WordMemory data, std::deque<Message>& out) {
    Tick(data, out);
    ++mTicks;
  }

  // Taps: A-law samples played into a channel's line input; the channel's
  // line output since the last take.
  void Inject(int channel, const std::vector<uint8_t>& alaw);
  std::vector<uint8_t> TakeCapture(int channel);
  // Line input of channel b is channel a's line output (and back).
  void Link(int a, int b);
  // Scripted reports: after ms, [196, channel, code] (tone) or
  // [201, channel, digit] (pulse).
  void Script(int channel, int ms, int code, bool pulse = false);

  // Control commands (the words after the node), answered "ok[ ...]" or
  // "error reason": media_script CH MS CODE [pulse] | media_inject CH HEX |
  // media_capture CH | media_counters | media_link A B | media_flags CH |
  // media_track TARGET CH TRACK | media_fault extra|empty|early|index N |
  // media_tone CH F1[+F2] LEVEL ON,OFF,... [REPEATS] | media_tone CH stop |
  // media_play CH FILE | media_fax CH send|receive FILE IDENT [SPOIL] |
  // media_fax_result CH | media_noise CH DB DBM0 MS SEED.
  // media_counters answers "ok FILLED DRAINED UNDERRUNS SKIPPED
  // CABLE_UNDERRUNS CABLE_OVERRUNS".
  std::string Control(const std::vector<std::string>& words);

  MediaFaults& Faults() { return mFaults; }
  const MediaCounters& Counters() const { return mCounters; }
  bool Started() const { return mStarted; }
  uint8_t Detection(int ch) const { return Get(ch).detection; }
  bool Suppression(int ch) const { return Get(ch).suppression; }
  bool Echo(int ch) const { return Get(ch).echo; }
  bool Agc(int ch) const { return Get(ch).agc; }
  bool PlayerAgc(int ch) const { return Get(ch).playerAgc; }
  int OutputGain(int ch) const { return Get(ch).outGain; }
  int InputGain(int ch) const { return Get(ch).inGain; }
  // Source code and index of a track of a channel's mixer (target 0), a
  // VoIP line's mixer (target 2, ch the VoIP line's index) or a channel's
  // host receive path (target 3).
  std::pair<int, int> Track(int target, int ch, int track) const;
  // The last configuration message of an opcode (kPlayerAgcKey: the
  // player AGC gain); empty when none came.
  static const int kPlayerAgcKey = 0x152;
  const std::vector<uint8_t>& Config(int opcode) const;

 private:
  struct Source {
    int code = 9, index = 15;
  };
  struct Line {
    uint8_t detection = 0;
    bool suppression = true, echo = false, agc = false, playerAgc = false;
    int outGain = 256, inGain = 256;
    Source tracks[8];
    Source listen[2];
    // A VoIP line's mixer (target 2): added to its receive audio, what the
    // host sends to the IP side.
    Source voipTracks[8];
    bool listening = false;
    std::deque<int16_t> injected;
    std::vector<uint8_t> capture;
    // Quiet blocks' line output not yet in capture: samples and their byte.
    long long quietCapture = 0;
    uint8_t quietByte = 0xD5;
    int link = -1;
    std::vector<int16_t> lastOut;
    bool lastOutFlat = false;  // lastOut holds one level, lastOut[0]
    // Generated tones: frequencies, samples left, then a pause and a report.
    double f1 = 0, f2 = 0, phase1 = 0, phase2 = 0;
    int toneLeft = 0, pauseLeft = 0, toneGain = 0;
    Message toneEnd;
    std::deque<std::pair<int, Message>> script;  // due tick, report
    std::unique_ptr<ToneDetector> detector;
    FarEnd farEnd;  // what the far end plays into the line input
    std::unique_ptr<FaxTerminal> fax;  // a far-end fax terminal on the line
    // Line input attenuated and with noise added for a number of samples.
    long noiseLeft = 0;
    double noiseGain = 1, noiseRms = 0;
    std::unique_ptr<std::mt19937> noise;  // made by the first noise command (keeps the line small)
    // No track of the mixer or the VoIP mixer plays a sound (SetTrack
    // keeps it up to date).
    bool tracksQuiet = true;
  };
  const Line& Get(int ch) const;
  Line* At(int ch);
  // Sets a mixer track (voip: of the VoIP mixer) and the line's tracksQuiet.
  static void SetTrack(Line& l, bool voip, int track, const Source& s);
  // Byte offset of line c's slot in a block; -1 for a line without one.
  int SlotAt(int c) const {
    const int slot = mSlotOf[static_cast<size_t>(c)];
    return slot < 0 ? -1 : slot * mSettings.slotBytes;
  }
  // The line of the k-th VoIP line; -1 when there is none.
  int VoIPLine(int k) const {
    const int lines = static_cast<int>(mLines.size());
    return k >= 0 && k < mSettings.voip ? lines - mSettings.voip + k : -1;
  }
  void Tick(WordMemory data, std::deque<Message>& out);
  // Tick's line model, sample by sample for the channels that are not quiet.
  void MixTick(WordMemory data, uint32_t flag, bool returned, std::deque<Message>& out);
  // A quiet channel's part of a block (see Quiet): no per-sample work.
  void QuietLine(int c, WordMemory data, uint32_t flag, bool returned, std::deque<Message>& out);
  // Channel c has nothing to do this block: no generated, injected, linked,
  // far-end, listened or mixed audio, and host transmit and cable input
  // (what the slot and the wire block hold) are A-law silence throughout.
  bool Quiet(int c, WordMemory data, uint32_t flag, bool returned) const;
  void Run(WordMemory data, std::deque<Message>& out, bool host);
  uint32_t FlagWord(int k) const {
    return (mSettings.base + static_cast<uint32_t>(k) * static_cast<uint32_t>(mWords + 1)) & 0x3FFF;
  }
  // Block k handed back by the host; the blocks found so in memory.
  void HandBack(int k);
  void Collect(WordMemory data, long long now);
  static void FlushQuietCapture(Line& l);
  void RunScript(Line& l, std::deque<Message>& out);
  void SendAddresses(std::deque<Message>& out);
  void Detect(int ch, const int16_t* in, int n, std::deque<Message>& out);
  void PlayFarEnds();
  int16_t Generator(int index, long sample) const;

  MediaSettings mSettings;
  int mBlocks;
  int mWords;
  MediaFaults mFaults;
  MediaCounters mCounters;
  std::vector<Line> mLines;
  std::vector<int> mSlotOf;  // the block slot of each line
  std::vector<bool> mFull;        // filled, the ring waits for the host to hand it back
  std::vector<bool> mHandedBack;  // its slot holds the host's transmit audio
  std::map<int, std::vector<uint8_t>> mConfig;
  bool mStartPending = false, mStarted = false, mSentEarly = false;
  bool mIndexHeld = false;
  int mNext = 0;
  long long mTicks = 0;
  int mSinceRead = 0;  // blocks filled since the host last read the index
  long long mT0 = 0;
  long long mLastAccess = 0;  // the host's last sign (or the ring's last time not waiting for it)
  long long mRetryUs = 0;     // a ring waiting for the host or the cables looks again then
  std::function<long long()> mClock;
  MediaWire* mWire = nullptr;
  std::vector<uint8_t> mWireBlock;
  std::vector<int16_t> mTx, mIn, mLineOut;  // a block's transmit, line input and line output
  std::vector<int16_t> mFarBlock;
  std::vector<bool> mQuiet;        // the block's quiet channels
  std::vector<int16_t> mQuietIn;   // a quiet channel's line input, for its detector
  std::unique_ptr<bool[]> mHeard;
  DetectorSettings mDetection;
  int mDtmfOn = 800, mDtmfOff = 800;
  int mBeepGain = 0x8000;
};

}  // namespace zemu
