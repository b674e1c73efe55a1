/*
 * Plays the signalling firmware of E1 boards and the cables between them. Host blocks enter at
 * Block, are cut into messages by opcode and go through Handle and HandleChannel; answers queue
 * per DSP until Exchange takes them. Two cabled R2 links share one Call and act on each other
 * directly, while an R2 link facing a CAS-family link plays its own end with line patterns and
 * tones. Evaluate derives link state from cabling, taps and configuration, normally after Settle's
 * delay. Delays are timers on a clock that Advance moves. Speech passes through one CableAudio
 * queue per receiving link end, by way of Ready, Receive and Send.
 */
#include "ZEmuE1Firmware.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <sstream>

#include <spandsp.h>

#include "base/ZBoardTexts.h"

namespace zemu {

namespace {

// Event codes.
const uint8_t kSeizure = 0x81, kSeizeAck = 0x82, kAnswer = 0x83, kAuthorise = 0x84, kSeizureStart = 0x86,
              kCas = 0x87, kRelease = 0xA0, kRemoteFail = 0xA1, kRemoteLock = 0xA3, kLineFail = 0xA4,
              kRegisterFail = 0xA5, kGlare = 0xA6, kLinkDown = 0xA7, kNoAnswer = 0xA8, kRemoteClear = 0xA9,
              kOutLocked = 0xAA, kBadDirection = 0xAB, kBusy = 0xAC, kCongestion = 0xAD, kInvalid = 0xC1;

// Line patterns (A first) of the R2 kinds.
const int kIdle = 0x9, kSeize = 0x1, kAck = 0xD, kAnswerPattern = 0x5;

// The length counts the opcode itself: 0x02 on DSP A is 3 bytes, the opcode, a channel and a
// digit. The two DSPs need separate tables because they use the same codes differently: 0x2F is 2
// bytes on DSP A and 1 on DSP B. Zero means unknown. A wrong entry here shifts the start of the
// messages behind it in the block.
int Lengths(int dsp, uint8_t code) {
  if (dsp == kDspA) {
    switch (code) {
      case 0x01: return 13;
      case 0x02: case 0x04: case 0x18: case 0x39: case 0x50: case 0x55: return 3;
      case 0x03: case 0x05: case 0x06: case 0x07: case 0x09: case 0x0A: return 2;
      case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15: return 2;
      case 0x20: return 7;
      case 0x21: return 32;
      case 0x22: return 50;
      case 0x23: case 0x44: return 1;
      case 0x24: case 0x2E: case 0x2F: return 2;
      case 0x2A: case 0x2B: case 0x40: return 6;
      case 0x30: case 0x43: return 4;
      case 0x42: return 5;
      case 0x45: return 7;
      // The length depends on the message: Block reads the byte after the opcode and adds 2, so a
      // second byte of 6 makes a message of 8 bytes.
      case 0x56: return -1;
      default: return 0;
    }
  }
  switch (code) {
    case 0x23: case 0x2F: case 0x4C: return 1;
    case 0x17: case 0x4F: return 2;
    case 0x32: case 0x4B: case 0x52: return 3;
    case 0x31: case 0x36: case 0x3B: case 0x43: return 4;
    case 0x34: case 0x38: case 0x49: return 5;
    case 0x37: case 0x3F: case 0x46: return 6;
    // The common DSP parameters of the board file.
    case 0x33: return 12;
    case 0x3D: return 31;
    default: return 0;
  }
}

// Decides whether line condition n lets the call ring (true) or refuses it. The same n can go
// either way: 5 is free for country 1 and refused for country 2. A direct call asks with the
// caller's country, a line-mode end with its own.
bool LineFree(int country, int n) {
  switch (country) {
    case 1: return n == 1 || n == 5;
    case 2: case 3: case 4: return n == 6 || n == 7;
    case 5: return n == 1 || n == 6 || n == 7;
    default: return n == 1 || n == 5 || n == 6;
  }
}

// The blank goes before each byte but the first, so {0x81, 0x05} gives "81 05" with no blank at
// the end. The buffer just holds a blank, two digits and the terminator.
std::string Hex(const Message& m) {
  std::string s;
  char b[4];
  for (uint8_t c : m) {
    snprintf(b, sizeof b, "%s%02X", s.empty() ? "" : " ", c);
    s += b;
  }
  return s;
}

const char* NameOf(uint8_t code) {
  for (const auto& n : board_texts::kMessages)
    if (n.code == code) return n.name;
  return "?";
}

// Keeps the low 8 bits: U8(0x1234) is 0x34. The counter report relies on this to cut 16-bit values
// into bytes.
uint8_t U8(int v) { return static_cast<uint8_t>(v); }

}  // namespace

int E1CommandLength(int dsp, uint8_t code) { return Lengths(dsp, code); }

// A call between two channel ends; both channels point to it.
struct E1Firmware::Call {
  // The usual path is kSeizing, kRegister, kWaitCondition, kAlerting, kAnswered; a user-R2 call
  // goes from kSeizing straight to kAlerting. kClearForward means the caller hung up, kClearBack
  // the called end. kDone is set before the channels let go of the call: timers cannot be
  // cancelled and still hold it, so they look at the phase and do nothing.
  enum Phase { kSeizing, kRegister, kWaitCondition, kAlerting, kAnswered, kRefused, kClearForward, kClearBack, kDone };
  Phase phase = kSeizing;
  bool userR2 = false;
  E1Firmware* caller = nullptr;
  int callerCh = 0;
  E1Firmware* called = nullptr;
  int calledCh = 0;
  // Two digits per byte, the high nibble first: 12 30 is the number 123. A zero nibble ends the
  // number when ToneReceived sends it.
  uint8_t aNibbles[10] = {};
  uint8_t category = 0;
  std::vector<uint8_t> b;  // received forward digits of the B-number
  bool identified = false;  // A-5 done
  int digitGen = 0;         // inter-digit timer generation
  // Line mode (the far end a CAS-family link): the model is one end only,
  // the caller (called null) or the called end (caller null).
  bool line = false;
  std::deque<uint8_t> pending;  // caller: the host's digits not sent yet
  bool want = false;            // caller: the far end waits for a forward signal
  bool categorySent = false;    // caller: A-5 had the category
  int aSent = 0;                // caller: A digits sent
  bool groupB = false;          // caller: after A-3 the backward signal is a B-signal
  int reg = 0;                  // called end: 0 B digits, 1 category, 2 A digits, 3 group II category
  std::vector<uint8_t> a;       // called end: received A digits
};

// mPorts takes its size from mChannels, so the class must declare mChannels before mPorts: members
// are initialised in declaration order, whatever the order written here.
E1Firmware::E1Firmware(E1Network& net, int board, int links, int country)
    : mNet(net),
      mBoard(board),
      mCountry(country),
      mLinks(links),
      mChannels(links * kChannelsPerLink),
      mPorts(mChannels.size()) {}

void E1Firmware::Note(int dsp, bool in, const Message& m) { mNet.Note(mBoard, dsp, in, m); }

// The sink gets the line before the list is trimmed, so it sees lines the list later gives up. "<"
// marks a message from the host to the board, ">" one from the board. The name lookup is skipped
// for an empty message, which has no first byte.
void E1Network::Note(int board, int dsp, bool in, const Message& m) {
  char head[64];
  snprintf(head, sizeof head, "%08llu B%d DSP %c %s ", static_cast<unsigned long long>(mNow), board, 'A' + dsp,
           in ? "<" : ">");
  mTrace.push_back(head + Hex(m) + " " + (m.empty() ? "" : NameOf(m[0])));
  if (mTraceSink) mTraceSink(mTrace.back());
  if (mTrace.size() > kTraceLines) mTrace.pop_front();
}

void E1Firmware::Report(int dsp, const Message& m) { mOut[dsp].push_back(m); }

// Clears the operating flags and leaves the queued reports alone. Exchange hands out nothing for a
// DSP until the next Block for it sets its flag again.
void E1Firmware::HostRestart() { mOperating.clear(); }

bool E1Firmware::Pending(int dsp) const {
  auto on = mOperating.find(dsp);
  auto q = mOut.find(dsp);
  return on != mOperating.end() && on->second && q != mOut.end() && !q->second.empty();
}

// Order matters here. The links lose their configuration first, so that Evaluate takes them down
// and releases their calls at both ends while the channels still point to them; only then may the
// channels be overwritten. Settle lets the far ends notice after the usual delay.
void E1Firmware::FirmwareStart() {
  mOperating.clear();
  mOut.clear();
  for (int n = 0; n < Links(); ++n) {
    Link& l = mLinks[n];
    l.configured = false;
    l.hasConfig20 = l.hasConfig21 = false;
    Evaluate(n);
    mNet.Settle(LinkEnd(mBoard, n));
  }
  mOut.clear();  // reports of the old life
  for (Channel& c : mChannels) {
    Channel fresh;
    // The received pattern is the far end's doing and a restart here does not change it, so it
    // outlives the reset of the channel.
    fresh.rx = c.rx;
    c = fresh;
  }
  mBusSetup.Reset();
  mPorts.assign(mChannels.size(), BusPorts());
  mReceivesBus = false;
}

// The first block also marks the DSP as operating, which lets its reports out. On DSP A the block
// 02 01 05 0A 01 splits into 02 01 05 (length 3) and 0A 01 (length 2). Messages ahead of one that
// cannot be parsed have already taken effect.
void E1Firmware::Block(int dsp, const uint8_t* bytes, int size) {
  if (size <= 0) return;
  mOperating[dsp] = true;
  int pos = 0;
  while (pos < size) {
    int len = Lengths(dsp, bytes[pos]);
    // When the block ends before the length byte, the length becomes 0 and the check below rejects
    // the message instead of reading past the end.
    if (len < 0) len = pos + 1 < size ? bytes[pos + 1] + 2 : 0;
    if (len <= 0 || len > size - pos) {
      // A block carries no lengths: the rest cannot be parsed.
      Message bad(bytes + pos, bytes + size);
      Note(dsp, true, bad);
      Report(dsp, Message{kInvalid, bytes[pos]});
      return;
    }
    Message m(bytes + pos, bytes + pos + len);
    Note(dsp, true, m);
    Handle(dsp, m);
    pos += len;
  }
}

// Reports made before the DSP operates stay queued. A message is traced when it is taken, not when
// it is made, so its trace time is that of the exchange.
std::vector<Message> E1Firmware::Exchange(int dsp, size_t maxBytes) {
  if (!mOperating[dsp]) return {};
  return TakeReports(mOut[dsp], maxBytes, [&](const Message& m) { Note(dsp, false, m); });
}

// Each value sits in the high byte of its word. Words 0 and 1 are the links, 2 to 31 the channels
// of link 0, 32 to 61 those of link 1, and 62 is S0, where an mPll of 9 gives 0x49. Links past the
// second have no place in the area.
std::vector<uint16_t> E1Firmware::StatusArea() const {
  std::vector<uint16_t> w(kStatusWords, 0);
  for (int n = 0; n < 2 && n < Links(); ++n) {
    w[n] = static_cast<uint16_t>(LinkStatus(n) << 8);
    for (int i = 0; i < kChannelsPerLink; ++i)
      w[2 + kChannelsPerLink * n + i] = static_cast<uint16_t>(ChannelStatus(n * kChannelsPerLink + i) << 8);
  }
  w[62] = static_cast<uint16_t>(0x40 | mPll);  // S0: bits 6-7 = 1, the PLL source below
  return w;
}

uint8_t E1Firmware::LinkStatus(int link) const { return mLinks.at(link).alarm; }
bool E1Firmware::LinkUp(int link) const { return mLinks.at(link).up; }
int E1Firmware::TxPattern(int channel) const { return mChannels.at(channel).tx; }
int E1Firmware::RxPattern(int channel) const { return mChannels.at(channel).rx; }

// The first match wins: a failed link hides a call, and a call hides the far end's blocks. 0x40
// and 0x20 come from flags of the far channel, not of this one.
uint8_t E1Firmware::ChannelStatus(int channel) const {
  const Channel& c = mChannels.at(channel);
  int link = channel / kChannelsPerLink;
  if (!R2Kind(link)) return 0;
  if (mLinks[link].channelsFailed) return 0x10;
  // The channel is compared as well as the board because two links of one board can be cabled
  // together, and then both ends of the call have the same firmware object.
  if (c.call) return c.call->caller == this && c.call->callerCh == channel ? 0x01 : 0x05;
  LinkEnd p = mNet.Peer(LinkEnd(mBoard, link));
  if (mLinks[link].up && p.Valid()) {
    const Channel& pc = mNet.Board(p.board).mChannels[p.link * kChannelsPerLink + channel % kChannelsPerLink];
    if (pc.sendFail) return 0x40;
    if (pc.lockIn) return 0x20;
  }
  return 0;
}

// Looks at the signalling code alone; R2Link also asks that the link is configured. Code 3 is what
// HandleChannel treats as user R2. Code 5 belongs to neither this kind nor CasKind: Hdlc looks for
// it.
bool E1Firmware::R2Kind(int link) const {
  int s = mLinks.at(link).sigCode;
  return s == 0 || s == 3;
}

bool E1Firmware::CasKind(int link) const {
  int s = mLinks.at(link).sigCode;
  return s == 1 || s == 2 || s == 4;
}

bool E1Firmware::R2Link(int link) const { return mLinks.at(link).configured && R2Kind(link); }

// Takes an index from 0, while messages count channels from 1. A message with channel 0 therefore
// arrives as -1 and gets null.
E1Firmware::Channel* E1Firmware::Ch(int channel) {
  if (channel < 0 || channel >= static_cast<int>(mChannels.size())) return nullptr;
  return &mChannels[channel];
}

// The offset is the place in the 0x22 message, whose opcode and link byte are not stored, hence
// the 2 taken off. Values are high byte first, and zero selects the fallback. Offset 10 reads
// timing[8] and timing[9]: 03 20 is 800, which the callers multiply by 5 to get 4000 ms. Offsets
// must lie from 2 to 48.
uint16_t E1Firmware::Timing(int link, int offset, uint16_t fallback) const {
  const Link& l = mLinks.at(link);
  uint16_t v = static_cast<uint16_t>((l.timing[offset - 2] << 8) | l.timing[offset - 1]);
  return v ? v : fallback;
}

// Channels already sending keep their pattern. The new one is put on them when the link is next
// configured from the unconfigured state.
void E1Firmware::SetIdlePattern(int link, int pattern) { mLinks.at(link).idlePattern = pattern & 0xF; }

// Wraps at 16 bits: 0xFFFF plus 1 gives 0. The counter index is not checked here; Control limits
// it to 0 to 14.
void E1Firmware::InjectCounter(int link, int counter, int amount) {
  uint16_t& c = mLinks.at(link).counters[counter];
  c = static_cast<uint16_t>(c + amount);
}

// Acts as if the far end had changed its pattern. With ms of 0 the pattern stays; otherwise a
// timer puts the former one back. The mode of the link is asked each time a pattern is set, so the
// way back is right even if the link changed in between.
void E1Firmware::InjectPattern(int channel, int pattern, uint32_t ms) {
  Channel& c = mChannels.at(channel);
  int before = c.rx;
  auto set = [this, channel](int p) {
    mChannels[channel].rx = p;
    if (LineMode(channel / kChannelsPerLink))
      LineReceived(channel, p);
    else
      Report(kDspA, Message{kCas, U8(channel + 1), U8(p)});
  };
  set(pattern & 0xF);
  if (ms == 0) return;
  mNet.At(ms, [set, before]() { set(before); });
}

void E1Firmware::InjectMfc(int channel, int n) {
  // Used for its range check alone: at() throws for a channel that does not exist, before anything
  // is done with it.
  mChannels.at(channel);
  if (LineMode(channel / kChannelsPerLink))
    ToneReceived(channel, n);
  else
    HearTone(channel, n);
}

void E1Firmware::Meter(int channel) {
  mChannels.at(channel);
  Report(kDspA, Message{0x85, U8(channel + 1)});
}

// Sets the alarm without touching the up state, so calls go on. The next Evaluate of the link puts
// its own finding back and reports it if it differs. A unit beyond the links just makes the
// report.
void E1Firmware::InjectHardware(int unit, int info) {
  if (unit >= 0 && unit < Links()) mLinks[unit].alarm = U8(info);
  Report(kDspA, Message{0xE3, U8(unit), U8(info)});
}

void E1Firmware::InjectPll(int pll) {
  mPll = U8(pll & 0x0F);
  Report(kDspA, Message{0xE4, mPll});
}

// Returns the position of the code in the list, or -1 for none: a text with "-MX" at its end gives
// 1. The character after the code must not be a letter or digit, so "-BRA" does not count as BR.
// The cast keeps isalnum defined for characters above 127.
int E1Firmware::CountryOfImage(const std::string& id) {
  static const char* const kCodes[] = {"BR", "MX", "AR", "CL", "UY", "VE"};
  for (size_t i = 0; i + 2 < id.size(); ++i) {
    if (id[i] != '-') continue;
    for (int k = 0; k < 6; ++k)
      if (id.compare(i + 1, 2, kCodes[k]) == 0 && (i + 3 == id.size() || !isalnum(static_cast<unsigned char>(id[i + 3]))))
        return k;
  }
  return -1;
}

// Must run before the channels drop the call, because the called end is closed only while its
// channel still points to this very call. By then that channel may belong to another one, whose
// voice must stay open.
void E1Firmware::EndCall(Call& k) {
  if (k.caller) k.caller->CloseVoice(k.callerCh);
  if (k.called && k.called->mChannels[k.calledCh].call.get() == &k) k.called->CloseVoice(k.calledCh);
}

// The cable's delay holds audio of the call past its end: what is queued
// now is dropped at this end, however soon the next call opens the path.
void E1Firmware::CloseVoice(int channel) {
  Channel& c = mChannels[channel];
  // A second close leaves the stale count alone: the first one already covered what was queued
  // when the call ended.
  if (!c.voice) return;
  c.voice = false;
  const CableAudio* q = mNet.AudioTo(LinkEnd(mBoard, channel / kChannelsPerLink));
  // With 160 frames queued, Receive discards the next 160 for this channel, even when a new call
  // has opened the voice path by then.
  c.staleFrames = q ? q->Frames() : 0;
}

// An unchanged pattern does nothing. While the link is down the pattern is just stored, and
// Evaluate copies it to the far end when the link comes up. A CAS far end gets a report, a
// line-mode R2 far end runs LineReceived, and a directly modelled R2 pair has its reports made by
// the call code. LineReceived may call SetTx in turn, so c.tx is stored before the far end hears
// of it.
void E1Firmware::SetTx(int channel, int pattern) {
  Channel& c = mChannels[channel];
  if (c.tx == pattern) return;
  c.tx = pattern;
  int link = channel / kChannelsPerLink;
  LinkEnd p = mNet.Peer(LinkEnd(mBoard, link));
  if (!mLinks[link].up || !p.Valid()) return;
  E1Firmware& pf = mNet.Board(p.board);
  int pch = p.link * kChannelsPerLink + channel % kChannelsPerLink;
  pf.mChannels[pch].rx = pattern;
  if (pf.CasKind(p.link))
    pf.Report(kDspA, Message{kCas, U8(pch + 1), U8(pattern)});
  else if (CasKind(link) && pf.LineMode(p.link))
    pf.LineReceived(pch, pattern);
}

void E1Firmware::Handle(int dsp, const Message& m) {
  // The identification request works on either DSP, ahead of the media model. The answer is the
  // text closed by a zero byte.
  if (m[0] == 0x23) {
    Message a{0xC0};
    const std::string& t = mIdText[dsp];
    a.insert(a.end(), t.begin(), t.end());
    a.push_back(0);
    Report(dsp, a);
    return;
  }
  // These messages are remembered so that the "kept" command can show them; they are still handled
  // below as usual. The list key joins the DSP and the opcode, as the same opcode may come to
  // both.
  const bool kept = dsp == kDspB ? m[0] == 0x31 || m[0] == 0x3F : m[0] == 0x45 || m[0] == 0x43 || m[0] == 0x42;
  if (kept) {
    std::vector<Message>& list = mKept[dsp << 8 | m[0]];
    // The last 256 of each opcode.
    if (list.size() >= 256) list.erase(list.begin());
    list.push_back(m);
  }
  if (dsp == kDspB) {
    // The media model has the first say on DSP B. Just when it does not take the message is 0x32
    // answered here.
    if (mMedia && mMedia->Handle(kDspB, m, mOut[kDspB])) return;
    if (m[0] == 0x32) Report(kDspB, Message{0xC5, m[1]});
    return;
  }
  uint8_t code = m[0];
  // Codes up to 0x18 carry a channel number in their second byte. The codes above mostly carry a
  // link there, so each case that needs one checks linkOk itself.
  if (code <= 0x18) {
    HandleChannel(m);
    return;
  }
  int link = m.size() > 1 ? m[1] : -1;
  bool linkOk = link >= 0 && link < Links();
  switch (code) {
    case 0x20: {
      if (!linkOk) break;
      Link& l = mLinks[link];
      // A repeated, identical configuration is ignored so that it does not settle the link again.
      // This holds only while the link is configured: after 0x24 the same bytes must work anew.
      if (l.configured && l.hasConfig20 && memcmp(l.config20, m.data(), 7) == 0) break;
      memcpy(l.config20, m.data(), 7);
      l.hasConfig20 = true;
      bool fresh = !l.configured;
      l.configured = true;
      l.sigCode = m[2];
      // The fifth byte wins over the fourth unless it is zero. Anything outside 1 to 20 becomes
      // 20, the number of digits that fit the 10-byte field of the seizure record.
      int digits = m[4] ? m[4] : m[3];
      l.digits = digits >= 1 && digits <= 20 ? digits : 20;
      l.identPos = m[5] == 255 ? 4 : m[5];
      l.forcedDisconnect = m[6] == 0xFF;
      // Idle patterns are set just on the first configuration; doing it on a later one would wipe
      // the patterns of running calls. They are stored without SetTx because the link is still
      // down, and Evaluate carries them across when it comes up.
      if (fresh)
        for (int i = 0; i < kChannelsPerLink; ++i) mChannels[link * kChannelsPerLink + i].tx = l.idlePattern;
      mNet.Settle(LinkEnd(mBoard, link));
      break;
    }
    case 0x21: {
      if (!linkOk) break;
      Link& l = mLinks[link];
      if (l.hasConfig21 && memcmp(l.config21, m.data(), 32) == 0) break;
      memcpy(l.config21, m.data(), 32);
      l.hasConfig21 = true;
      for (int i = 0; i < kChannelsPerLink; ++i) {
        Channel& c = mChannels[link * kChannelsPerLink + i];
        int v = m[2 + i];
        // In the seizure code, 1 refuses outgoing calls and 2 incoming ones. Zero becomes 3, which
        // allows both. The value 0x41 gives direction 1 with the incoming lock set.
        c.direction = (v & 0x3) ? (v & 0x3) : 3;
        c.lockIn = (v & 0x40) != 0;
      }
      break;
    }
    case 0x22:
      if (linkOk) memcpy(mLinks[link].timing, m.data() + 2, 48);
      break;
    case 0x2A:
      if (!linkOk) break;
      mLinks[link].clockRef = m[2] == 0x30;
      UpdatePll();
      break;
    case 0x2B:
      if (linkOk) memcpy(mLinks[link].prefix, m.data() + 2, 4);
      break;
    case 0x55:
      if (!linkOk) break;
      mLinks[link].crc4 = m[2] ? 1 : 0;
      mNet.Settle(LinkEnd(mBoard, link));
      break;
    // This end goes down at once, through Evaluate, while the far end and the taps follow when the
    // link settles. Forgetting both configurations makes identical 0x20 and 0x21 messages count
    // again.
    case 0x24: {
      if (!linkOk) break;
      Link& l = mLinks[link];
      l.configured = false;
      l.hasConfig20 = l.hasConfig21 = false;
      Evaluate(link);
      mNet.Settle(LinkEnd(mBoard, link));
      break;
    }
    case 0x2E:
      if (linkOk) memset(mLinks[link].counters, 0, sizeof mLinks[link].counters);
      break;
    // Counters go out high byte first, 0x0102 as 01 02, followed by two zero bytes. While the
    // CRC-4 settings of the two ends differ (alarm 0x08), each query raises counter 14 by one
    // before answering.
    case 0x2F: {
      if (!linkOk) break;
      Link& l = mLinks[link];
      if (l.alarm & 0x08) ++l.counters[14];
      Message a{0xD4, U8(link)};
      for (uint16_t c : l.counters) {
        a.push_back(U8(c >> 8));
        a.push_back(U8(c));
      }
      a.push_back(0);
      a.push_back(0);
      Report(kDspA, a);
      break;
    }
    case 0x44:
      Report(kDspA, Message{0xD5, 0x20, 0x40});
      break;
    case 0x56:
      // {0x56, n + 2, link, 3, frame}
      if (m.size() >= 4 && m[2] < Links() && m[3] == 3) SendFrame(m[2], m.data() + 4, static_cast<int>(m.size()) - 4);
      break;
    case 0x45:
      // {0x45, x, 1, 0, B-channel index, 2, channel}: the timeslot of B-channel
      // index (0 to 29, + 30 on a second link) to the channel, both ways.
      if (m.size() >= 7 && m[2] == 1 && m[3] == 0 && m[5] == 2 && m[4] < 2 * kChannelsPerLink &&
          m[6] < mChannels.size()) {
        // The audio paths use the index modulo the channels per link and stay within the channel's
        // own link: B-channel 31 is timeslot index 1.
        Channel& c = mChannels[m[6]];
        c.audio = m[4];
        c.switched = true;
        c.voice = true;
      }
      break;
    case 0x42: {
      // {0x42, destination, source} (16 bits each): the idle slot to a
      // channel's DSP slot (385 + channel) ends its switching and closes its
      // voice path.
      if (m.size() < 5) break;
      // The numbers are high byte first: destination 01 81 is 385, the DSP slot of the first
      // channel. Each connection is kept in mSwitch for Dump, also those that close no voice path.
      const int to = m[1] << 8 | m[2], from = m[3] << 8 | m[4];
      mSwitch[to] = from;
      const int ch = to - kDspSlots;
      if (from == kIdleSlot && ch >= 0 && ch < static_cast<int>(mChannels.size())) {
        mChannels[ch].switched = false;
        CloseVoice(ch);
      }
      break;
    }
    case 0x50:
      mBusSetup.Apply(m);
      break;
    case 0x40: {
      const BusConnection c = DecodeBusMessage(m, false, mBusSetup.values);
      if (c.object < 0 || c.object >= static_cast<int>(mPorts.size())) break;
      mPorts[static_cast<size_t>(c.object)].Apply(c);
      mReceivesBus = false;
      // Looks at all ports again, since the message may have removed the last receiving one. Send
      // uses the flag to avoid copying the block when nothing comes from the bus.
      for (const BusPorts& p : mPorts) mReceivesBus = mReceivesBus || p.recvStream >= 0;
      break;
    }
    default:
      break;  // 0x30, 0x39, 0x43: nothing to model here
  }
}

// Carries out channel commands for calls whose two ends are both modelled, changing the shared
// Call and reporting to both hosts. A command that does not fit the phase, or comes from the wrong
// end, is ignored without an answer.
void E1Firmware::HandleChannel(const Message& m) {
  int ch = m[1] - 1;
  Channel* c = Ch(ch);
  if (!c) return;
  int link = ch / kChannelsPerLink;
  // This copy keeps the Call alive to the end of the function, although the code below may reset
  // the pointers of both channels.
  std::shared_ptr<Call> call = c->call;
  bool isCaller = call && call->caller == this && call->callerCh == ch;
  // Line-mode calls have one end only, so the code below that reports to the other end must not
  // see their call commands. LineCommand returns false for codes such as the locks and 0x18, which
  // work the same in both modes.
  if (call && call->line && LineCommand(ch, m)) return;
  // The phase goes first to silence pending timers, then the voice paths close while the channels
  // still hold the call, and the idle patterns come last. It needs a caller, so the called end of
  // a line-mode call is ended by LineEnd instead.
  auto end = [](const std::shared_ptr<Call>& k) {
    k->phase = Call::kDone;
    EndCall(*k);
    k->caller->mChannels[k->callerCh].call.reset();
    k->caller->SetTx(k->callerCh, kIdle);
    if (k->called) {
      if (k->called->mChannels[k->calledCh].call == k) k->called->mChannels[k->calledCh].call.reset();
      k->called->SetTx(k->calledCh, kIdle);
    }
  };
  auto toCaller = [&](uint8_t code) { call->caller->Report(kDspA, Message{code, U8(call->callerCh + 1)}); };
  auto toCalled = [&](uint8_t code) { call->called->Report(kDspA, Message{code, U8(call->calledCh + 1)}); };
  LinkEnd pe = mNet.Peer(LinkEnd(mBoard, link));
  E1Firmware* pf = pe.Valid() && mLinks[link].up ? &mNet.Board(pe.board) : nullptr;
  int pch = pf ? pe.link * kChannelsPerLink + ch % kChannelsPerLink : -1;

  switch (m[0]) {
    case 0x01: {  // seizure
      if (!R2Link(link)) return;
      // The first reason found is the one reported. Nothing has been changed yet, so a refusal
      // leaves nothing to undo.
      uint8_t refuse = 0;
      if (c->call) refuse = kBusy;
      else if (!pf) refuse = kLinkDown;
      else if (c->direction == 1) refuse = kBadDirection;
      else if (c->lockOut) refuse = kOutLocked;
      if (refuse) {
        Report(kDspA, Message{refuse, m[1]});
        return;
      }
      auto k = std::make_shared<Call>();
      k->caller = this;
      k->callerCh = ch;
      k->userR2 = mLinks[link].sigCode == 3;
      // The message has 13 bytes: opcode, channel, 10 bytes of packed A-number, and the category
      // as the last.
      memcpy(k->aNibbles, m.data() + 2, 10);
      k->category = m[12];
      c->call = k;
      SetTx(ch, kSeize);
      if (LineMode(link)) {
        k->line = true;  // the far end's host acknowledges on the line
        return;
      }
      E1Network* net = &mNet;
      // The far end notices the seizure after the line delay. By then the caller may have hung up,
      // the link may be down or the far channel taken, so everything is checked again. The timer
      // holds the Call itself, which keeps it valid.
      mNet.At(E1Network::kLineMs, [net, k]() {
        if (k->phase != Call::kSeizing) return;
        E1Firmware& me = *k->caller;
        int l = k->callerCh / kChannelsPerLink;
        LinkEnd p = net->Peer(LinkEnd(me.mBoard, l));
        auto refuse = [&](uint8_t code) {
          me.Report(kDspA, Message{code, U8(k->callerCh + 1)});
          k->phase = Call::kDone;
          me.mChannels[k->callerCh].call.reset();
          me.SetTx(k->callerCh, kIdle);
        };
        if (!p.Valid() || !me.mLinks[l].up) return refuse(kLinkDown);
        E1Firmware& f = net->Board(p.board);
        int fch = p.link * kChannelsPerLink + k->callerCh % kChannelsPerLink;
        Channel& fc = f.mChannels[fch];
        // Both ends seized the same timeslot. Whichever timer runs first ends both attempts and
        // reports the glare to both hosts; the other timer then finds kDone and returns.
        if (fc.call && fc.call->phase == Call::kSeizing && fc.call->caller == &f && fc.call->callerCh == fch) {
          std::shared_ptr<Call> other = fc.call;
          other->phase = Call::kDone;
          fc.call.reset();
          f.SetTx(fch, kIdle);
          f.Report(kDspA, Message{kGlare, U8(fch + 1)});
          return refuse(kGlare);
        }
        if (fc.call) return refuse(kBusy);
        if (fc.lockIn || fc.sendFail || !f.R2Link(p.link)) return refuse(kOutLocked);
        if (fc.direction == 2) return refuse(kBadDirection);
        k->called = &f;
        k->calledCh = fch;
        fc.call = k;
        k->phase = k->userR2 ? Call::kAlerting : Call::kRegister;
        f.SetTx(fch, kAck);
        f.Report(kDspA, Message{kSeizureStart, U8(fch + 1)});
        me.Report(kDspA, Message{kSeizeAck, U8(k->callerCh + 1)});
        if (k->userR2) {
          // The address follows as DTMF on the voice paths.
          me.mChannels[k->callerCh].voice = true;
          fc.voice = true;
          return;
        }
        // A limit for the whole register phase, not per digit: the fallback of 4000 gives 20000
        // ms. Both hosts get the register failure followed by the release, so neither has to
        // clear.
        uint32_t limit = f.Timing(p.link, 10, 4000) * 5u;
        net->At(limit, [k]() {
          if (k->phase != Call::kRegister) return;
          for (auto side : {std::make_pair(k->caller, k->callerCh), std::make_pair(k->called, k->calledCh)}) {
            side.first->Report(kDspA, Message{kRegisterFail, U8(side.second + 1)});
            side.first->Report(kDspA, Message{kRelease, U8(side.second + 1)});
          }
          k->phase = Call::kDone;
          EndCall(*k);
          k->caller->mChannels[k->callerCh].call.reset();
          k->called->mChannels[k->calledCh].call.reset();
          k->caller->SetTx(k->callerCh, kIdle);
          k->called->SetTx(k->calledCh, kIdle);
        });
      });
      return;
    }
    // The called host sees each digit at once as a tone report, 0x10 plus the digit. The number is
    // complete when it has the configured digits, when the called host sends 0x0A, or when no
    // digit follows in time.
    case 0x02: {  // forward digit (caller)
      if (!isCaller || call->phase != Call::kRegister) return;
      uint8_t d = m[2] & 0x0F;
      if (d == 0) return;
      call->b.push_back(d);
      call->called->Report(kDspA, Message{kCas, U8(call->calledCh + 1), U8(0x10 + d)});
      const Link& cl = call->called->mLinks[call->calledCh / kChannelsPerLink];
      // A-1 per digit; A-5 at the identification position (category, A
      // digits, I-15, then A-1 again).
      if (!call->identified && static_cast<int>(call->b.size()) == cl.identPos) call->identified = true;
      if (static_cast<int>(call->b.size()) >= cl.digits) {
        goto complete;
      }
      {
        // Each digit starts its own timer and raises the generation, so the timers of earlier
        // digits find another number and do nothing. With the fallback of 1400 the gap is 7000 ms.
        // When it runs out, the model acts as if the called host had sent 0x0A.
        int gen = ++call->digitGen;
        uint32_t gap = call->called->Timing(call->calledCh / kChannelsPerLink, 6, 1400) * 5u;
        std::shared_ptr<Call> k = call;
        mNet.At(gap, [k, gen]() {
          if (k->phase != Call::kRegister || k->digitGen != gen) return;
          k->called->HandleChannel(Message{0x0A, U8(k->calledCh + 1)});
        });
      }
      return;
    }
    case 0x0A:  // end of number (called), also the inter-digit time-out
      if (!call || isCaller || call->phase != Call::kRegister) return;
      goto complete;
    case 0x04: {  // line condition (called)
      if (!call || isCaller || call->phase != Call::kWaitCondition) return;
      // For a caller of country 1, condition 5 is free: the caller gets 0x95 and the called host
      // its authorisation. For country 2 it is refused with 0xB5. Values outside 1 to 15 count as
      // congestion. A refused call stays on both channels until a host clears it.
      int n = m[2];
      if (n < 1 || n > 15) {
        toCaller(kCongestion);
        call->phase = Call::kRefused;
      } else if (LineFree(call->caller->mCountry, n)) {
        toCaller(U8(0x90 + n));
        toCalled(kAuthorise);
        call->phase = Call::kAlerting;
        uint32_t limit = call->caller->Timing(call->callerCh / kChannelsPerLink, 34, 0) * 5u;
        // A timing of zero means no supervision at all. When the timer fires, the caller is told
        // but the call keeps alerting; ending it is up to the host.
        if (limit) {
          std::shared_ptr<Call> k = call;
          mNet.At(limit, [k]() {
            if (k->phase == Call::kAlerting) k->caller->Report(kDspA, Message{kNoAnswer, U8(k->callerCh + 1)});
          });
        }
      } else {
        toCaller(U8(0xB0 + n));
        call->phase = Call::kRefused;
      }
      return;
    }
    case 0x05:  // answer (called)
      if (!call || isCaller || call->phase != Call::kAlerting) return;
      call->phase = Call::kAnswered;
      c->voice = true;
      call->caller->mChannels[call->callerCh].voice = true;
      SetTx(ch, kAnswerPattern);
      toCaller(kAnswer);
      return;
    case 0x06:  // pre-answer (called)
      if (call && !isCaller) c->voice = true;
      return;
    case 0x03:  // clear
      if (!call) return;
      // Before the far end has taken the seizure there is nobody to confirm, so the caller is
      // released at once. Later a clear from the caller needs the called host's 0x09 before both
      // ends are freed.
      if (isCaller) {
        if (call->phase == Call::kSeizing || !call->called) {
          toCaller(kRelease);
          end(call);
        } else if (call->phase != Call::kClearForward) {
          // Also after a clear-back: the called side sees the clear-forward
          // and its host confirms it (0x09) before both are released.
          call->phase = Call::kClearForward;
          SetTx(ch, kIdle);
          toCalled(kRemoteClear);
        }
      } else if (call->phase != Call::kClearForward && call->phase != Call::kClearBack) {
        // The called end cannot end the call with this. It waits in kClearBack until the caller
        // clears too, which leads through kClearForward to the confirmation.
        call->phase = Call::kClearBack;
        SetTx(ch, kAck);
        toCaller(kRemoteClear);
      }
      return;
    case 0x09:  // disconnect confirmation (called)
      if (!call || isCaller || call->phase != Call::kClearForward) return;
      toCaller(kRelease);
      toCalled(kRelease);
      end(call);
      return;
    // Ends the call from either side and in any phase, without waiting for a confirmation. The
    // other host gets a remote clear and then the release. During the seizure there is no other
    // end to tell.
    case 0x07: {  // forced release
      if (!call) return;
      Report(kDspA, Message{kRelease, m[1]});
      E1Firmware* other = isCaller ? call->called : call->caller;
      int och = isCaller ? call->calledCh : call->callerCh;
      if (other && call->phase != Call::kSeizing) {
        other->Report(kDspA, Message{kRemoteClear, U8(och + 1)});
        other->Report(kDspA, Message{kRelease, U8(och + 1)});
      }
      end(call);
      return;
    }
    case 0x10: case 0x11: case 0x14: case 0x15: {
      bool on = m[0] == 0x10 || m[0] == 0x14;
      bool& flag = m[0] <= 0x11 ? c->lockIn : c->sendFail;
      // A repeated command stays silent, so the far host gets one report per change. Setting a
      // block sends kRemoteLock or kRemoteFail, lifting it sends kRelease.
      if (flag == on) return;
      flag = on;
      if (pf && pf->R2Link(pe.link))
        pf->Report(kDspA, Message{U8(on ? (m[0] == 0x10 ? kRemoteLock : kRemoteFail) : kRelease), U8(pch + 1)});
      return;
    }
    case 0x12: case 0x13:
      c->lockOut = m[0] == 0x12;
      return;
    // The third byte chooses the action: below 0x10 it is a line pattern, from 0xF0 a tone in the
    // low nibble, so 0xF5 sends tone 5. 0xD0 opens the voice path, 0xD1 asks for the received
    // pattern, and 0xE0, 0xE8 and 0xE9 set tone detection, which 0xE0 turns off.
    case 0x18: {
      int s = m[2];
      if (s < 0x10) {
        SetTx(ch, s);
      } else if (s == 0xD0) {
        c->voice = true;
      } else if (s == 0xD1) {
        Report(kDspA, Message{kCas, m[1], U8(c->rx)});
      } else if (s == 0xE0 || s == 0xE8 || s == 0xE9) {
        c->detect = s;
      } else if (s >= 0xF0 && pf) {
        if (pf->LineMode(pe.link))
          pf->ToneReceived(pch, s & 0x0F);  // taken by the far end's R2 model
        else
          SendTone(ch, s & 0x0F);
      }
      return;
    }
    default:
      return;
  }

complete:
  // A-5 when the identification was not asked for yet, then A-3 and the
  // group II category: the seizure record goes to the called side.
  call->identified = true;
  call->phase = Call::kWaitCondition;
  {
    Message r{kSeizure, U8(call->calledCh + 1)};
    uint8_t nib[10] = {};
    // Digits are packed in pairs, the first in the high nibble: 1, 2, 3 become 12 30. Digits past
    // the twentieth do not fit and are left out. The finished record has 23 bytes: code, channel,
    // 10 for B, the category, 10 for A.
    for (size_t i = 0; i < call->b.size() && i < 20; ++i)
      nib[i / 2] = U8(nib[i / 2] | (i % 2 ? call->b[i] : call->b[i] << 4));
    r.insert(r.end(), nib, nib + 10);
    r.push_back(call->category);
    r.insert(r.end(), call->aNibbles, call->aNibbles + 10);
    call->called->Report(kDspA, r);
  }
}

// Sends no reports and changes no patterns; Evaluate, which calls it when the link is lost,
// reports the failure. The copy of the pointer keeps the call alive while both channels drop it.
// The null checks are for line-mode calls, which have one end.
void E1Firmware::ReleaseLinkCalls(int link) {
  for (int i = 0; i < kChannelsPerLink; ++i) {
    Channel& c = mChannels[link * kChannelsPerLink + i];
    if (!c.call) continue;
    std::shared_ptr<Call> k = c.call;
    k->phase = Call::kDone;
    EndCall(*k);
    if (k->caller) k->caller->mChannels[k->callerCh].call.reset();
    if (k->called && k->called->mChannels[k->calledCh].call == k) k->called->mChannels[k->calledCh].call.reset();
  }
}

// True when this is an R2 link that is up and the far end is a configured CAS-family link, whose
// host does its own line signalling. It is worked out at each use, because either end can be
// configured anew.
bool E1Firmware::LineMode(int link) const {
  if (!R2Link(link) || !mLinks[link].up) return false;
  const LinkEnd p = mNet.Peer(LinkEnd(mBoard, link));
  if (!p.Valid() || p.board >= mNet.Boards()) return false;
  const E1Firmware& f = mNet.Board(p.board);
  return p.link < f.Links() && f.mLinks[p.link].configured && f.CasKind(p.link);
}

// Passes a backward or forward tone from this R2 end to the far host. It is lost without a trace
// when the link is down or not cabled.
void E1Firmware::SendTone(int channel, int n) {
  const int link = channel / kChannelsPerLink;
  const LinkEnd p = mNet.Peer(LinkEnd(mBoard, link));
  if (!mLinks[link].up || !p.Valid()) return;
  mNet.Board(p.board).HearTone(p.link * kChannelsPerLink + channel % kChannelsPerLink, n);
}

void E1Firmware::HearTone(int channel, int n) {
  if (mChannels[channel].detect == 0xE0) return;
  Report(kDspA, Message{kCas, U8(channel + 1), U8(0x10 + (n & 0x0F))});
  // The end of the tone is a second report with a zero tone: tone 5 gives 0x15, then 0x10 after
  // kToneMs. Detection is asked again because the host may have switched it off meanwhile.
  mNet.At(E1Network::kToneMs, [this, channel]() {
    if (mChannels[channel].detect != 0xE0) Report(kDspA, Message{kCas, U8(channel + 1), 0x10});
  });
}

// Ends the one modelled end of a line-mode call. CloseVoice comes before the pointer is dropped
// and the idle pattern after it, so the far end sees a channel that is already free.
void E1Firmware::LineEnd(int channel, bool release) {
  Channel& c = mChannels[channel];
  if (!c.call) return;
  c.call->phase = Call::kDone;
  CloseVoice(channel);
  c.call.reset();
  SetTx(channel, kIdle);
  if (release) Report(kDspA, Message{kRelease, U8(channel + 1)});
}

// Sends one digit when both halves are there: the far end has asked and the host has supplied a
// digit. It is called from either event, and the later one sends. Clearing want keeps it to one
// digit per request, as the far end must answer each tone before the next.
void E1Firmware::LineDigit(Call& k, int channel) {
  if (!k.want || k.pending.empty()) return;
  k.want = false;
  SendTone(channel, k.pending.front());
  k.pending.pop_front();
}

void E1Firmware::LineReceived(int channel, int pattern) {
  Channel& c = mChannels[channel];
  // Just the upper two bits count: idle is 8, seizure 0, acknowledge 0xC, answer 4. A far host
  // sending 0x8 in place of 0x9 is therefore still understood as idle.
  const int ab = pattern & 0xC;
  std::shared_ptr<Call> k = c.call;
  if (!k) {
    // On a free channel the seizure bits are the one pattern that does anything. A channel locked
    // for incoming calls or set to outgoing leaves it without an acknowledgement.
    if (ab != 0 || c.lockIn || c.direction == 2) return;
    k = std::make_shared<Call>();
    k->line = true;
    k->called = this;
    k->calledCh = channel;
    k->phase = Call::kRegister;
    c.call = k;
    SetTx(channel, kAck);
    Report(kDspA, Message{kSeizureStart, U8(channel + 1)});
    return;
  }
  if (!k->line) return;
  if (k->caller == this) {
    // The acknowledgement also counts as the request for the first digit, so a digit the host gave
    // early goes out right here.
    if (k->phase == Call::kSeizing && ab == (kAck & 0xC)) {
      k->phase = Call::kRegister;
      k->want = true;
      Report(kDspA, Message{kSeizeAck, U8(channel + 1)});
      LineDigit(*k, channel);
    } else if ((k->phase == Call::kAlerting || (k->phase == Call::kRegister && k->groupB)) &&
               ab == (kAnswerPattern & 0xC)) {
      // An answer may overtake the B-signal the far host still relays.
      k->phase = Call::kAnswered;
      c.voice = true;
      Report(kDspA, Message{kAnswer, U8(channel + 1)});
    } else if (k->phase == Call::kAnswered && ab == (kAck & 0xC)) {
      k->phase = Call::kClearBack;
      Report(kDspA, Message{kRemoteClear, U8(channel + 1)});
    } else if (k->phase == Call::kClearForward && ab == (kIdle & 0xC)) {
      LineEnd(channel, true);
    }
  } else if (ab == (kIdle & 0xC) && k->phase != Call::kClearForward) {
    k->phase = Call::kClearForward;
    Report(kDspA, Message{kRemoteClear, U8(channel + 1)});
  }
}

// Tone 0 marks the end of a tone and is ignored, as are tones outside the register phase. At the
// called end the tones are forward signals and go to LineRegister; what follows is for the caller
// alone.
void E1Firmware::ToneReceived(int channel, int n) {
  std::shared_ptr<Call> k = mChannels[channel].call;
  if (n == 0 || !k || !k->line || k->phase != Call::kRegister) return;
  if (k->caller != this) return LineRegister(*k, channel, n);
  // Backward signals to the caller.
  if (k->groupB) {
    // The tone now states the line condition. The host gets the same codes as on a direct call,
    // 0x90 or 0xB0 plus the tone, here judged by this board's own country.
    const bool free = LineFree(mCountry, n);
    Report(kDspA, Message{U8((free ? 0x90 : 0xB0) + n), U8(channel + 1)});
    k->phase = free ? Call::kAlerting : Call::kRefused;
    return;
  }
  // A category of zero would be sent as no tone at all and stall the exchange, so 1 stands in for
  // it.
  const int category = k->category ? k->category : 1;
  switch (n) {
    case 1:  // next B digit
      k->want = true;
      LineDigit(*k, channel);
      break;
    case 5: {  // the category, then the A digits, then I-15
      if (!k->categorySent) {
        k->categorySent = true;
        SendTone(channel, category);
        break;
      }
      // With the A-number packed as 12 30, successive requests send the category, 1, 2, 3 and then
      // 15 for the end. aSent does not move past the end, so further requests get 15 again.
      const int i = k->aSent;
      const int d = i < 20 ? (i % 2 ? k->aNibbles[i / 2] & 0x0F : k->aNibbles[i / 2] >> 4) : 0;
      if (d) ++k->aSent;
      SendTone(channel, d ? d : 15);
      break;
    }
    case 3:  // address complete: the group II category
      k->groupB = true;
      SendTone(channel, category);
      break;
    case 4:
      Report(kDspA, Message{kCongestion, U8(channel + 1)});
      k->phase = Call::kRefused;
      break;
    default:
      break;
  }
}

// The called end of the register exchange: each forward tone is answered by one backward tone that
// asks for the next. With digits 2 and identPos 1, the first B digit is answered by 5, the
// category by 5, each A digit by 5, the closing 15 by 1, the second B digit by 3, and the group II
// category makes the seizure record.
void E1Firmware::LineRegister(Call& k, int channel, int n) {
  const Link& l = mLinks[channel / kChannelsPerLink];
  auto next = [&] {
    if (static_cast<int>(k.b.size()) >= l.digits) {
      k.reg = 3;
      SendTone(channel, 3);
    } else {
      SendTone(channel, 1);
    }
  };
  switch (k.reg) {
    case 0:
      k.b.push_back(U8(n));
      Report(kDspA, Message{kCas, U8(channel + 1), U8(0x10 + n)});
      if (!k.identified && static_cast<int>(k.b.size()) == l.identPos) {
        k.identified = true;
        k.reg = 1;
        SendTone(channel, 5);
      } else {
        next();
      }
      return;
    case 1:
      k.category = U8(n);
      k.reg = 2;
      SendTone(channel, 5);
      return;
    case 2:
      // Tones above 10 are no digits: they end the A-number, and the exchange returns to the B
      // digits.
      if (n > 10) {
        k.reg = 0;
        next();
        return;
      }
      // Further digits are still answered, so the caller is not left waiting, but not stored. The
      // packing loop for the A-number relies on this limit, having no check of its own for its 10
      // bytes.
      if (k.a.size() < 20) k.a.push_back(U8(n));
      SendTone(channel, 5);
      return;
    default: {
      // Replaces the category received earlier, so the seizure record carries the group II one.
      k.category = U8(n);
      k.phase = Call::kWaitCondition;
      uint8_t b[10] = {}, a[10] = {};
      for (size_t i = 0; i < k.b.size() && i < 20; ++i) b[i / 2] = U8(b[i / 2] | (i % 2 ? k.b[i] : k.b[i] << 4));
      for (size_t i = 0; i < k.a.size(); ++i) a[i / 2] = U8(a[i / 2] | (i % 2 ? k.a[i] : k.a[i] << 4));
      Message r{kSeizure, U8(channel + 1)};
      r.insert(r.end(), b, b + 10);
      r.push_back(k.category);
      r.insert(r.end(), a, a + 10);
      Report(kDspA, r);
      return;
    }
  }
}

// Needs a channel that has a call. True means the command is dealt with, even if it was ignored in
// this phase; false hands it back to HandleChannel.
bool E1Firmware::LineCommand(int channel, const Message& m) {
  Channel& c = mChannels[channel];
  std::shared_ptr<Call> k = c.call;
  const bool caller = k->caller == this;
  switch (m[0]) {
    case 0x02:  // forward digit
      if (caller && (m[2] & 0x0F)) {
        // Digits may come before the far end acknowledges. They wait in the queue, and
        // LineReceived sends the first when the acknowledgement arrives.
        k->pending.push_back(U8(m[2] & 0x0F));
        if (k->phase == Call::kRegister) LineDigit(*k, channel);
      }
      return true;
    case 0x04: {  // line condition: the B-signal
      if (caller || k->phase != Call::kWaitCondition) return true;
      // An invalid condition turns into signal 4, which is also what ToneReceived takes as
      // congestion. Signal 4 refuses the call whatever the country says.
      const int n = m[2] >= 1 && m[2] <= 15 ? m[2] : 4;
      SendTone(channel, n);
      if (n != 4 && LineFree(mCountry, n)) {
        Report(kDspA, Message{kAuthorise, m[1]});
        k->phase = Call::kAlerting;
      } else {
        k->phase = Call::kRefused;
      }
      return true;
    }
    case 0x05:  // answer
      if (caller || k->phase != Call::kAlerting) return true;
      k->phase = Call::kAnswered;
      c.voice = true;
      SetTx(channel, kAnswerPattern);
      return true;
    case 0x06:
      if (!caller) c.voice = true;
      return true;
    case 0x03:  // clear-forward (caller) or clear-back (called)
      if (caller && k->phase == Call::kSeizing) {
        LineEnd(channel, true);
      } else if (caller && k->phase != Call::kClearForward) {
        // The caller is not released here. It sends idle and waits for the far end's idle bits,
        // which LineReceived turns into the release.
        k->phase = Call::kClearForward;
        SetTx(channel, kIdle);
      } else if (!caller && k->phase != Call::kClearForward && k->phase != Call::kClearBack) {
        k->phase = Call::kClearBack;
        SetTx(channel, kAck);
      }
      return true;
    case 0x09:  // the called end confirms the clear-forward
      if (!caller && k->phase == Call::kClearForward) LineEnd(channel, true);
      return true;
    case 0x07:
      LineEnd(channel, true);
      return true;
    default:
      return false;
  }
}

// Works out the alarm of one link from what is at its other end, then the up state, and reports
// just what changed, so calling it too often does no harm. The alarm is 0x01 for no signal, 0x02
// for a far end that is not configured and 0x08 for CRC-4 settings that differ. It looks at this
// end only; Settle evaluates the other ends too.
void E1Firmware::Evaluate(int link) {
  Link& l = mLinks[link];
  LinkEnd p = mNet.Peer(LinkEnd(mBoard, link));
  const LinkEnd source = mNet.TapSource(LinkEnd(mBoard, link));
  const LinkEnd peerSource = mNet.PeerTapSource(LinkEnd(mBoard, link));
  const bool outside = mNet.ExternConnected(LinkEnd(mBoard, link)) || source.Valid() || peerSource.Valid();
  uint8_t alarm = 0;
  if (source.Valid()) {
    // A tap is in frame while the link it hears transmits.
    if (!mNet.Board(source.board).mLinks[source.link].configured) alarm = 0x02;
  } else if (peerSource.Valid()) {
    // An outside peer's tap: while the peer is connected.
    if (!mNet.ExternConnected(peerSource)) alarm = 0x01;
  } else if (outside) {
    // An outside peer: a plugged cable with the far end in frame.
  } else if (!p.Valid() || p.board >= mNet.Boards() || p.link >= mNet.Board(p.board).Links()) {
    alarm = 0x01;
  } else {
    const Link& pl = mNet.Board(p.board).mLinks[p.link];
    if (!pl.configured) alarm = 0x02;
    else if (pl.crc4 != l.crc4) alarm = 0x08;
  }
  // Any alarm keeps the link down, a CRC-4 difference included.
  bool up = l.configured && alarm == 0;
  if (alarm != l.alarm) {
    l.alarm = alarm;
    Report(kDspA, Message{0xE3, U8(link), alarm});
  }
  if (up != l.up) {
    bool r2 = R2Kind(link);
    l.up = up;
    if (up) {
      Report(kDspA, Message{0xE7, 1, U8(link)});
      // An outside peer or a tapped link has no modelled far channels to read, so the loop is
      // skipped there. Otherwise each channel catches up with what its far end did while the link
      // was down: its blocks and its present pattern.
      for (int i = 0; i < kChannelsPerLink && !outside; ++i) {
        const E1Firmware& pf = mNet.Board(p.board);
        int ch = link * kChannelsPerLink + i;
        const Channel& pc = pf.mChannels[p.link * kChannelsPerLink + i];
        // Takes back the line failure reported when the link went down.
        if (l.channelsFailed && r2) Report(kDspA, Message{kRelease, U8(ch + 1)});
        if (R2Link(link) && pc.lockIn) Report(kDspA, Message{kRemoteLock, U8(ch + 1)});
        if (R2Link(link) && pc.sendFail) Report(kDspA, Message{kRemoteFail, U8(ch + 1)});
        mChannels[ch].rx = pc.tx;
        if (CasKind(link)) Report(kDspA, Message{kCas, U8(ch + 1), U8(pc.tx)});
      }
      l.channelsFailed = false;
    } else {
      Report(kDspA, Message{0xE8, 1, U8(link)});
      ReleaseLinkCalls(link);
      if (r2) {
        l.channelsFailed = true;
        for (int i = 0; i < kChannelsPerLink; ++i)
          Report(kDspA, Message{kLineFail, U8(link * kChannelsPerLink + i + 1)});
      }
    }
  }
  // Comes last because the choice of the clock source depends on the up state just set.
  UpdatePll();
}

bool E1Firmware::Hdlc(int link) const {
  const Link& l = mLinks[link];
  return l.up && l.configured && l.sigCode == 5;
}

// While confirmations are held, just their number is kept. Releasing them through Control sends
// that many, with the status set at that time.
void E1Firmware::Confirm(int link, uint8_t status) {
  Link& l = mLinks[link];
  if (l.hold) {
    ++l.held;
    return;
  }
  Report(kDspA, Message{0xE5, 2, U8(link), status});
}

// An outside peer goes before a cabled board. Status 3 tells the host that the frame could not go
// out because one end is not an HDLC link in service; it is reported at once, even while
// confirmations are held.
void E1Firmware::SendFrame(int link, const uint8_t* frame, int length) {
  Link& l = mLinks[link];
  const LinkEnd self(mBoard, link);
  if (mNet.ExternConnected(self)) {
    if (!Hdlc(link)) {
      Report(kDspA, Message{0xE5, 2, U8(link), 3});
      return;
    }
    // A frame dropped on request is still confirmed like one that was sent. Neither the far end
    // nor a tap gets it.
    if (l.dropping > 0) {
      --l.dropping;
    } else {
      mNet.mExterns[self](frame, length);
      Overheard(link, frame, length);
    }
    Confirm(link, l.sendStatus);
    return;
  }
  LinkEnd p = mNet.Peer(self);
  const bool far = p.Valid() && p.board < mNet.Boards() && p.link < mNet.Board(p.board).Links();
  if (!Hdlc(link) || !far || !mNet.Board(p.board).Hdlc(p.link)) {
    Report(kDspA, Message{0xE5, 2, U8(link), 3});
    return;
  }
  if (l.dropping > 0) {
    --l.dropping;
  } else {
    mNet.Board(p.board).ReceiveFrame(p.link, frame, length);
    Overheard(link, frame, length);
  }
  Confirm(link, l.sendStatus);
}

void E1Firmware::Overheard(int link, const uint8_t* frame, int length) {
  auto t = mNet.mTapOf.find(LinkEnd(mBoard, link));
  if (t == mNet.mTapOf.end()) return;
  E1Firmware& tap = mNet.Board(t->second.board);
  if (tap.Hdlc(t->second.link)) tap.ReceiveFrame(t->second.link, frame, length);
}

// Frames longer than the fragment size arrive in pieces, marked 1 for the first, 0 for the middle
// and 2 for the last; a whole frame is marked 3. With a size of 100, a frame of 250 bytes gives
// 100 (1), 100 (0) and 50 (2). The length byte counts the link and control bytes too. The fragment
// size must be at least 1, or the loop would not advance.
void E1Firmware::ReceiveFrame(int link, const uint8_t* frame, int length) {
  const int piece = mLinks[link].fragment;
  if (length <= piece) {
    Message e{0xE6, U8(length + 2), U8(link), 3};
    e.insert(e.end(), frame, frame + length);
    Report(kDspA, e);
    return;
  }
  for (int at = 0; at < length; at += piece) {
    const int n = length - at < piece ? length - at : piece;
    const uint8_t control = at == 0 ? 1 : at + n == length ? 2 : 0;
    Message e{0xE6, U8(n + 2), U8(link), control};
    e.insert(e.end(), frame + at, frame + at + n);
    Report(kDspA, e);
  }
}

// The lowest reference link that is up gives 8 plus its number. With both links as references the
// value is 8; if link 0 fails it turns to 9, and if link 1 fails too, to 1, for a reference that
// was lost. References that never came up leave it at 0. Links past the second are not considered.
void E1Firmware::UpdatePll() {
  uint8_t pll = 0;
  bool flagged = false;
  for (int n = 0; n < Links() && n < 2; ++n) {
    if (!mLinks[n].clockRef) continue;
    flagged = true;
    if (mLinks[n].up) {
      pll = static_cast<uint8_t>(8 + n);
      break;
    }
  }
  if (pll == 0 && flagged && (mPll == 1 || mPll >= 8)) pll = 1;
  if (pll != mPll) {
    mPll = pll;
    Report(kDspA, Message{0xE4, pll});
  }
}

std::string E1Firmware::Dump() const {
  std::string s;
  char line[160];
  for (int n = 0; n < Links(); ++n) {
    const Link& l = mLinks[n];
    LinkEnd p = mNet.Peer(LinkEnd(mBoard, n));
    // The temporary string for the peer lives until the whole snprintf call is over, so its
    // c_str() is valid there. A link that is not configured shows signalling -1.
    snprintf(line, sizeof line, "link %d: %s status %02X signalling %d crc4 %d digits %d peer %s\n", n,
             l.up ? "up" : "down", l.alarm, l.configured ? l.sigCode : -1, l.crc4, l.digits,
             p.Valid() ? (std::to_string(p.board) + ":" + std::to_string(p.link)).c_str() : "none");
    s += line;
  }
  for (size_t i = 0; i < mChannels.size(); ++i)
    if (mChannels[i].audio >= 0) {
      snprintf(line, sizeof line, "channel %zu: audio B%d\n", i + 1, mChannels[i].audio);
      s += line;
    }
  for (const auto& w : mSwitch) {
    snprintf(line, sizeof line, "switch %d <- %d\n", w.first, w.second);
    s += line;
  }
  for (size_t i = 0; i < mChannels.size(); ++i) {
    const Channel& c = mChannels[i];
    if (!c.call && !c.lockIn && !c.lockOut && !c.sendFail) continue;
    snprintf(line, sizeof line, "channel %zu: status %02X tx %X rx %X%s%s%s%s\n", i + 1,
             ChannelStatus(static_cast<int>(i)), c.tx, c.rx, c.call ? " call" : "", c.lockIn ? " lock-in" : "",
             c.lockOut ? " lock-out" : "", c.sendFail ? " send-fail" : "");
    s += line;
  }
  return s;
}

// The number is the list size before the board is added, so boards count from 0 in the order they
// are added. They are held by pointer, so the returned reference stays good as the list grows.
E1Firmware& E1Network::AddBoard(int links, int country) {
  mBoards.emplace_back(new E1Firmware(*this, static_cast<int>(mBoards.size()), links, country));
  return *mBoards.back();
}

void E1Network::Apply(const E1Settings& s) {
  for (const auto& w : s.cables)
    if (w.a.board < Boards() && w.b.board < Boards()) Plug(w.a, w.b);
  for (const auto& c : s.country)
    if (c.first < Boards()) Board(c.first).SetCountry(CountryCode(c.second));
  for (const auto& t : s.taps) {
    // The peer field names the link that hears an outside peer instead of a board. Without one,
    // link 0 hears t.a and link 1 hears t.b. With peer 1, link 0 hears t.a itself and link 1 the
    // outside peer on t.a.
    if (t.peer != 0) SetTap(t.board, 0, t.a);
    if (t.peer != 1) SetTap(t.board, 1, t.b);
    if (t.peer >= 0) SetPeerTap(t.board, t.peer, t.a);
  }
  for (const auto& p : s.idlePattern)
    if (p.first.board < Boards() && p.first.link < Board(p.first.board).Links())
      Board(p.first.board).SetIdlePattern(p.first.link, p.second);
}

void E1Network::Plug(const LinkEnd& a, const LinkEnd& b) {
  // The former partners are asked for before the change: they lose their cable and must settle as
  // well.
  LinkEnd oa = mCables.Peer(a), ob = mCables.Peer(b);
  mCables.Plug(a, b);
  for (const LinkEnd& e : {a, b, oa, ob})
    if (e.Valid()) Settle(e);
}

void E1Network::Pull(const LinkEnd& a) {
  LinkEnd b = mCables.Peer(a);
  if (!mCables.Pull(a)) return;
  // Losing the signal needs no settling.
  for (const LinkEnd& e : {a, b})
    if (e.board < Boards() && e.link < Board(e.board).Links()) Board(e.board).Evaluate(e.link);
}

// Answers begin with "ok" or "error". Commands that name a link as board and link come first; from
// the board check on, the second word has to be a board number. Channels count from 1 in the
// commands and from 0 in the calls they lead to.
std::string E1Network::Control(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  if (w.empty()) return "error empty command";
  auto num = [](const std::string& t, long lo, long hi, long* v) {
    char* end = nullptr;
    // Base 0 accepts decimal, 0x for hexadecimal and a leading zero for octal, so "010" is 8. The
    // whole word must be a number within the limits.
    long n = strtol(t.c_str(), &end, 0);
    if (t.empty() || *end != '\0' || n < lo || n > hi) return false;
    *v = n;
    return true;
  };
  auto end = [this](const std::string& t, LinkEnd* e) {
    return ParseLinkEnd(t, e) && e->board < Boards() && e->link < Board(e->board).Links();
  };
  const std::string& c = w[0];
  LinkEnd a, b;
  long v[4] = {};
  if (c == "plug" && w.size() == 3 && end(w[1], &a) && end(w[2], &b)) {
    Plug(a, b);
    return "ok";
  }
  if (c == "loop" && w.size() == 2 && end(w[1], &a)) {
    Plug(a, a);
    return "ok";
  }
  if (c == "pull" && w.size() == 2 && end(w[1], &a)) {
    Pull(a);
    return "ok";
  }
  if (c.compare(0, 5, "hdlc_") == 0 && w.size() == 3 && end(w[1], &a)) {
    E1Firmware::Link& l = Board(a.board).mLinks[a.link];
    if (c == "hdlc_frag" && num(w[2], 1, E1Firmware::kMaxFragment, &v[0])) {
      l.fragment = static_cast<int>(v[0]);
      return "ok";
    }
    if (c == "hdlc_drop" && num(w[2], 0, 100000, &v[0])) {
      l.dropping = static_cast<int>(v[0]);
      return "ok";
    }
    if (c == "hdlc_status" && num(w[2], 0, 255, &v[0])) {
      l.sendStatus = U8(v[0]);
      return "ok";
    }
    if (c == "hdlc_hold" && num(w[2], 0, 1, &v[0])) {
      l.hold = v[0] != 0;
      if (!l.hold)
        for (; l.held > 0; --l.held) Board(a.board).Report(kDspA, Message{0xE5, 2, U8(a.link), U8(l.sendStatus)});
      return "ok";
    }
    return "error bad command: " + line;
  }
  if (c == "trace" && w.size() <= 2) {
    long n = 20;
    if (w.size() == 2 && !num(w[1], 1, 100000, &n)) return "error bad count";
    std::string s = "ok";
    size_t from = mTrace.size() > static_cast<size_t>(n) ? mTrace.size() - n : 0;
    for (size_t i = from; i < mTrace.size(); ++i) s += "\n" + mTrace[i];
    return s;
  }
  if (w.size() < 2 || !num(w[1], 0, Boards() - 1, &v[0])) return "error bad command or board: " + line;
  E1Firmware& f = Board(static_cast<int>(v[0]));
  long channels = static_cast<long>(f.mChannels.size());
  if (c == "dump" && w.size() == 2) return "ok\n" + f.Dump();
  if (c == "kept" && w.size() == 4 && (w[2] == "A" || w[2] == "B") && num(w[3], 0, 255, &v[1])) {
    std::string s = "ok";
    auto it = f.mKept.find((w[2] == "B" ? kDspB : kDspA) << 8 | static_cast<int>(v[1]));
    if (it != f.mKept.end())
      for (const Message& m : it->second) {
        s += "\n";
        char two[4];
        for (size_t i = 0; i < m.size(); ++i) {
          snprintf(two, sizeof two, i ? " %02X" : "%02X", m[i]);
          s += two;
        }
      }
    return s;
  }
  if (c == "pattern" && (w.size() == 4 || w.size() == 5) && num(w[2], 1, channels, &v[1]) &&
      num(w[3], 0, 15, &v[2]) && (w.size() == 4 || num(w[4], 1, 600000, &v[3]))) {
    // Without a duration v[3] is still 0, which InjectPattern takes as a lasting change.
    f.InjectPattern(static_cast<int>(v[1] - 1), static_cast<int>(v[2]), static_cast<uint32_t>(v[3]));
    return "ok";
  }
  if (c == "mfc" && w.size() == 4 && num(w[2], 1, channels, &v[1]) && num(w[3], 1, 15, &v[2])) {
    f.InjectMfc(static_cast<int>(v[1] - 1), static_cast<int>(v[2]));
    return "ok";
  }
  if (c == "meter" && w.size() == 3 && num(w[2], 1, channels, &v[1])) {
    f.Meter(static_cast<int>(v[1] - 1));
    return "ok";
  }
  if (c == "counter" && w.size() == 5 && num(w[2], 0, f.Links() - 1, &v[1]) && num(w[3], 0, 14, &v[2]) &&
      num(w[4], 0, 0xFFFF, &v[3])) {
    f.InjectCounter(static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3]));
    return "ok";
  }
  if (c == "hw" && w.size() == 4 && num(w[2], 0, 255, &v[1]) && num(w[3], 0, 255, &v[2])) {
    f.InjectHardware(static_cast<int>(v[1]), static_cast<int>(v[2]));
    return "ok";
  }
  if (c == "pll" && w.size() == 3 && num(w[2], 0, 15, &v[1])) {
    f.InjectPll(static_cast<int>(v[1]));
    return "ok";
  }
  if (c == "report" && w.size() == 4 && num(w[2], 0, 1, &v[1])) {
    const std::string& hex = w[3];
    Message m;
    // An odd number of digits keeps the loop from running, so the message stays empty and is
    // answered as bad.
    for (size_t i = 0; i + 1 < hex.size() && hex.size() % 2 == 0; i += 2) {
      long byte;
      if (!num("0x" + hex.substr(i, 2), 0, 255, &byte)) return "error bad hex: " + hex;
      m.push_back(U8(byte));
    }
    if (m.empty()) return "error bad hex: " + hex;
    f.Report(static_cast<int>(v[1]), m);
    return "ok";
  }
  return "error bad command: " + line;
}

// The sequence number makes each key unique and lets timers due at the same time run in the order
// they were set.
void E1Network::At(uint32_t ms, std::function<void()> fn) { mTimers[{mNow + ms, mSeq++}] = fn; }

bool E1Network::NextTimer(uint64_t* at) const {
  if (mTimers.empty()) return false;
  *at = mTimers.begin()->first.first;
  return true;
}

// An empty function disconnects the peer. Connecting settles with the usual delay, but a loss
// shows at once, also at a tap that hears this peer.
void E1Network::SetExtern(const LinkEnd& e, std::function<void(const uint8_t*, int)> send) {
  if (e.board >= Boards() || e.link >= Board(e.board).Links()) return;
  if (send) {
    mExterns[e] = std::move(send);
    Settle(e);
  } else if (mExterns.erase(e)) {
    Board(e.board).Evaluate(e.link);
    auto t = mPeerTapOf.find(e);
    if (t != mPeerTapOf.end()) Board(t->second.board).Evaluate(t->second.link);
  }
}

// The tap gets the frame whether or not the board's own link is ready for HDLC, as it listens on
// the wire by itself.
void E1Network::ExternFrame(const LinkEnd& e, const uint8_t* frame, int length) {
  if (!ExternConnected(e) || length <= 0 || length > E1Firmware::kMaxFrame) return;
  E1Firmware& b = Board(e.board);
  if (b.Hdlc(e.link)) b.ReceiveFrame(e.link, frame, length);
  auto t = mPeerTapOf.find(e);
  if (t == mPeerTapOf.end()) return;
  E1Firmware& tap = Board(t->second.board);
  if (tap.Hdlc(t->second.link)) tap.ReceiveFrame(t->second.link, frame, length);
}

// Kept in both directions: the sending link finds its tap through mTapOf, and the tap finds what
// it hears through mTapSource. A link has room for one tap; setting another replaces the entry in
// mTapOf.
void E1Network::SetTap(int board, int n, const LinkEnd& source) {
  if (board >= Boards() || n >= Board(board).Links() || source.board >= Boards() ||
      source.link >= Board(source.board).Links())
    return;
  const LinkEnd tap(board, n);
  mTapOf[source] = tap;
  mTapSource[tap] = source;
  Settle(tap);
}

// This tap hears what the outside peer on e sends, delivered by ExternFrame, while a tap from
// SetTap hears what the board's own link sends.
void E1Network::SetPeerTap(int board, int n, const LinkEnd& e) {
  if (board >= Boards() || n >= Board(board).Links() || e.board >= Boards() || e.link >= Board(e.board).Links())
    return;
  const LinkEnd tap(board, n);
  mPeerTapOf[e] = tap;
  mPeerTapSource[tap] = e;
  Settle(tap);
}

LinkEnd E1Network::TapSource(const LinkEnd& e) const {
  auto t = mTapSource.find(e);
  return t == mTapSource.end() ? LinkEnd() : t->second;
}

LinkEnd E1Network::PeerTapSource(const LinkEnd& e) const {
  auto t = mPeerTapSource.find(e);
  return t == mPeerTapSource.end() ? LinkEnd() : t->second;
}

// Used after changes that may alter link state. Each call starts a timer, and a timer whose
// generation is no longer the newest does nothing. The far end and the taps are evaluated too,
// because their alarms depend on this link's configuration.
void E1Network::Settle(const LinkEnd& e) {
  if (e.board >= Boards() || e.link >= Board(e.board).Links()) return;
  // The link settles once, kSettleMs after the last change.
  uint64_t generation = ++mSettling[e];
  At(kSettleMs, [this, e, generation]() {
    if (mSettling[e] != generation) return;
    Board(e.board).Evaluate(e.link);
    LinkEnd p = Peer(e);
    // A link looped to itself is its own peer and has just been evaluated.
    if (p.Valid() && p != e && p.board < Boards() && p.link < Board(p.board).Links())
      Board(p.board).Evaluate(p.link);
    for (const auto* taps : {&mTapOf, &mPeerTapOf}) {
      auto t = taps->find(e);
      if (t != taps->end()) Board(t->second.board).Evaluate(t->second.link);
    }
  });
}

// The clock steps to each timer's own due time, so a timer set from within another counts from
// there. Advancing 100 ms from 0 with a timer at 30 that asks for 50 more runs both, the second at
// 80. The entry is copied and erased before the call, since the function may change the timer
// list.
void E1Network::Advance(uint32_t ms) {
  uint64_t until = mNow + ms;
  while (!mTimers.empty() && mTimers.begin()->first.first <= until) {
    auto it = mTimers.begin();
    mNow = it->first.first;
    std::function<void()> fn = it->second;
    mTimers.erase(it);
    ++mFired;
    fn();
  }
  mNow = until;
}

// May add a board twice, and also the board itself when two of its links are cabled together. An
// unknown board adds nothing.
void E1Network::Neighbours(int board, std::vector<int>* out) const {
  if (board < 0 || board >= Boards()) return;
  for (int l = 0; l < mBoards[static_cast<size_t>(board)]->Links(); ++l) {
    const LinkEnd e(board, l);
    const LinkEnd p = Peer(e);
    if (p.Valid()) out->push_back(p.board);
    const LinkEnd source = TapSource(e);
    if (source.Valid()) out->push_back(source.board);
    auto t = mTapOf.find(e);
    if (t != mTapOf.end()) out->push_back(t->second.board);
  }
}

// ---------------------------------------------------------------- line audio

void CableAudio::Start() {
  // The ring starts with kDelayFrames of A-law silence already counted in, so the receiver can
  // read before the sender's first block and small differences in their pace do no harm.
  mRing.assign(static_cast<size_t>(kCapacityFrames) * static_cast<size_t>(mSlots), 0xD5);
  mHead = 0;
  mCount = kDelayFrames;
  mRunning = true;
}

void CableAudio::Push(const uint8_t* frame) {
  // A full queue gives up its oldest frame for the new one, which keeps the delay bounded, and
  // counts the loss.
  if (mCount == kCapacityFrames) {
    mHead = (mHead + 1) % kCapacityFrames;
    --mCount;
    ++mDropped;
  }
  memcpy(&mRing[static_cast<size_t>((mHead + mCount) % kCapacityFrames * mSlots)], frame, static_cast<size_t>(mSlots));
  ++mCount;
}

void CableAudio::Pop(uint8_t* frame) {
  // An empty queue yields silence and counts a missing frame, so the receiver keeps its pace.
  if (mCount == 0) {
    memset(frame, 0xD5, static_cast<size_t>(mSlots));
    ++mMissing;
    return;
  }
  memcpy(frame, &mRing[static_cast<size_t>(mHead * mSlots)], static_cast<size_t>(mSlots));
  mHead = (mHead + 1) % kCapacityFrames;
  --mCount;
}

namespace {

// Compares in steps of 512 bytes against a block built once: 1100 bytes take steps of 512, 512 and
// 76. Zero bytes count as silence.
bool AllSilence(const uint8_t* p, size_t n) {
  static const std::vector<uint8_t> kSilent(512, 0xD5);
  for (size_t at = 0; at < n; at += kSilent.size())
    if (memcmp(p + at, kSilent.data(), std::min(kSilent.size(), n - at)) != 0) return false;
  return true;
}

}  // namespace

// Has the effect of n calls of Pop without copying. Asked for 10 frames with 6 queued, it takes 6
// and counts 4 as missing.
void CableAudio::Skip(int n) {
  const int taken = std::min(n, mCount);
  mMissing += static_cast<unsigned long>(n - taken);
  mHead = (mHead + taken) % kCapacityFrames;
  mCount -= taken;
}

// Must behave as n calls of Push with silent frames, the dropping of old frames and its count
// included.
void CableAudio::PushSilence(int n) {
  for (int k = 0; k < n; ++k) {
    if (mCount == kCapacityFrames) {
      mHead = (mHead + 1) % kCapacityFrames;
      --mCount;
      ++mDropped;
    }
    memset(&mRing[static_cast<size_t>((mHead + mCount) % kCapacityFrames * mSlots)], 0xD5, static_cast<size_t>(mSlots));
    ++mCount;
  }
}

// Reading also clears the count, so a loss is reported once.
unsigned long CableAudio::TakeMissing() {
  const unsigned long n = mMissing;
  mMissing = 0;
  return n;
}

unsigned long CableAudio::TakeDropped() {
  const unsigned long n = mDropped;
  mDropped = 0;
  return n;
}

void E1Firmware::SetMedia(std::shared_ptr<MediaDsp> media) {
  mMedia = std::move(media);
  if (mMedia) mMedia->SetWire(this);
}

// The line input of each cabled timeslot: the far end's line output, heard
// while the channel's voice path is open, from the channel's own timeslot
// or the one 0x45 switched to it.
void E1Firmware::Receive(uint8_t* alaw, bool* heard, int channels, int n) {
  // Output is stored channel after channel: with n of 160, sample 5 of channel 2 is at 325. heard
  // is only ever set to true here, so the caller has to clear it first; a channel that is not
  // heard keeps what its part of alaw held.
  mFrame.resize(CableAudio::kSlots);
  for (int link = 0; link < Links(); ++link) {
    CableAudio* q = mNet.AudioTo(LinkEnd(mBoard, link));
    if (!q) continue;
    // A link none of whose channels hears its frames (no voice path, none
    // stale) only lets them pass.
    bool listens = false;
    for (int i = 0; i < kChannelsPerLink && !listens; ++i) {
      const int ch = link * kChannelsPerLink + i;
      listens = ch < channels && (mChannels[ch].voice || mChannels[ch].staleFrames > 0);
    }
    if (!listens) {
      // The frames must be taken even if nobody listens, otherwise the queue would fill up and the
      // next call would start with old audio.
      q->Skip(n);
      if (mMedia) mMedia->CountCable(q->TakeMissing(), q->TakeDropped());
      continue;
    }
    for (int s = 0; s < n; ++s) {
      q->Pop(mFrame.data());
      for (int i = 0; i < kChannelsPerLink; ++i) {
        const int ch = link * kChannelsPerLink + i;
        if (ch >= channels) continue;
        Channel& c = mChannels[ch];
        // Counts down whether the voice path is open or not, because the frames leave the queue
        // either way.
        if (c.staleFrames > 0) {
          --c.staleFrames;
          continue;
        }
        if (!c.voice) continue;
        heard[ch] = true;
        alaw[ch * n + s] = mFrame[c.switched ? c.audio % kChannelsPerLink : i];
      }
    }
    if (mMedia) mMedia->CountCable(q->TakeMissing(), q->TakeDropped());
  }
  if (!mBus) return;
  mBusPcm.resize(static_cast<size_t>(n));
  for (int ch = 0; ch < channels && ch < static_cast<int>(mPorts.size()); ++ch) {
    const BusPorts& p = mPorts[static_cast<size_t>(ch)];
    if (p.sendStream < 0) continue;
    // A channel that hears nothing writes zeros, so its bus slot gets a full block each time.
    for (int s = 0; s < n; ++s) mBusPcm[static_cast<size_t>(s)] = heard[ch] ? alaw_to_linear(alaw[ch * n + s]) : 0;
    mBus->Write(p.sendStream, p.sendSlot, mBusPcm.data(), n);
  }
}

void E1Firmware::Send(const uint8_t* alaw, int channels, int n) {
  mFrame.resize(CableAudio::kSlots);
  if (mBus && mReceivesBus) {
    // The caller's samples are const, so the bus audio is added to a copy that replaces them for
    // the rest of the function.
    mMixed.assign(alaw, alaw + channels * n);
    mBusPcm.resize(static_cast<size_t>(n));
    for (int ch = 0; ch < channels && ch < static_cast<int>(mPorts.size()); ++ch) {
      const BusPorts& p = mPorts[static_cast<size_t>(ch)];
      if (p.recvStream < 0) continue;
      mBus->Read(p.recvStream, p.recvSlot, &p, mBusPcm.data(), n);
      for (int s = 0; s < n; ++s) {
        uint8_t& a = mMixed[static_cast<size_t>(ch * n + s)];
        const int v = alaw_to_linear(a) + mBusPcm[static_cast<size_t>(s)];
        // The sum is limited to the 16-bit range before it is coded again: 30000 plus 10000
        // becomes 32767 and does not wrap to a negative value.
        a = linear_to_alaw(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
      }
    }
    alaw = mMixed.data();
  }
  int owner[kChannelsPerLink];
  for (int link = 0; link < Links(); ++link) {
    const LinkEnd self(mBoard, link);
    // The cable's far end and the tap hearing this link.
    auto tap = mNet.mTapOf.find(self);
    CableAudio* to[2] = {mNet.AudioTo(mNet.Peer(self)),
                         tap == mNet.mTapOf.end() ? nullptr : mNet.AudioTo(tap->second)};
    if (!to[0] && !to[1]) continue;
    // Each timeslot's channel: the one 0x45 switched to it, else its own
    // unless that is switched elsewhere.
    for (int i = 0; i < kChannelsPerLink; ++i) {
      const int ch = link * kChannelsPerLink + i;
      owner[i] = ch < channels && !mChannels[ch].switched ? ch : -1;
    }
    // A second pass, so that a switched channel wins over the slot's own channel whichever has the
    // lower number. If channel 0 is switched to timeslot 3, slot 0 has no owner and sends silence,
    // and slot 3 carries channel 0 in place of channel 3.
    for (int i = 0; i < kChannelsPerLink; ++i) {
      const int ch = link * kChannelsPerLink + i;
      if (ch < channels && mChannels[ch].switched) owner[mChannels[ch].audio % kChannelsPerLink] = ch;
    }
    // The owners are the link's own channels: when all of theirs is A-law
    // silence, so is every frame.
    const int first = link * kChannelsPerLink, last = std::min(channels, first + kChannelsPerLink);
    const bool silent = last <= first || AllSilence(alaw + first * n, static_cast<size_t>((last - first) * n));
    if (silent) {
      for (CableAudio* q : to)
        if (q) q->PushSilence(n);
    } else {
      for (int s = 0; s < n; ++s) {
        for (int i = 0; i < kChannelsPerLink; ++i) mFrame[i] = owner[i] >= 0 ? alaw[owner[i] * n + s] : 0xD5;
        for (CableAudio* q : to)
          if (q) q->Push(mFrame.data());
      }
    }
    // Drops count at the receiving end.
    const LinkEnd ends[2] = {mNet.Peer(self), tap == mNet.mTapOf.end() ? LinkEnd() : tap->second};
    for (int k = 0; k < 2; ++k)
      if (to[k])
        if (MediaDsp* m = mNet.Board(ends[k].board).Media()) m->CountCable(0, to[k]->TakeDropped());
  }
}

// The far ends have sent what this block takes and left room for what it
// sends (a tap hearing a link is one of its far ends).
bool E1Firmware::Ready(int n) {
  // To be asked before a block of n frames is received and sent. An end without a running queue
  // does not hold the block up, so an uncabled link never makes the board wait.
  for (int link = 0; link < Links(); ++link) {
    const LinkEnd self(mBoard, link);
    const CableAudio* in = mNet.AudioTo(self);
    const CableAudio* out = mNet.AudioTo(mNet.Peer(self));
    if ((in && in->Frames() < n) || (out && out->Frames() + n > CableAudio::kCapacityFrames)) return false;
    auto tap = mNet.mTapOf.find(self);
    const CableAudio* heard = tap == mNet.mTapOf.end() ? nullptr : mNet.AudioTo(tap->second);
    if (heard && heard->Frames() + n > CableAudio::kCapacityFrames) return false;
  }
  return true;
}

// Finds the queue by its receiving end and starts or stops it on the way, so there is no separate
// step for opening an audio path. Null means no audio flows to this end now.
CableAudio* E1Network::AudioTo(const LinkEnd& to) {
  if (!to.Valid() || to.board >= Boards() || to.link >= Board(to.board).Links()) return nullptr;
  // The cable's far end, or the link a tap hears.
  const LinkEnd from = Peer(to).Valid() ? Peer(to) : TapSource(to);
  CableAudio& a = mAudio[to];
  // Both boards need a started media model and the receiving link must be up. If one of these
  // fails the queue stops, and a later start fills it with fresh silence, so no old audio is
  // heard.
  const bool run = from.Valid() && from.board < Boards() && from.link < Board(from.board).Links() &&
                   Board(to.board).LinkUp(to.link) && Board(to.board).mMedia && Board(to.board).mMedia->Started() &&
                   Board(from.board).mMedia && Board(from.board).mMedia->Started();
  if (!run) {
    a.Stop();
    return nullptr;
  }
  if (!a.Running()) a.Start();
  return &a;
}

}  // namespace zemu
