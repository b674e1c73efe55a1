#include "ZEmuMedia.h"

#include "ZEmuFirmware.h"
#include "ZEmuProtocol.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>

#include <algorithm>

namespace zemu {

namespace {

const int kAddressReport = 0xC7;
const int kToneReport = 196;
const int kPulseReport = 201;
const int kDtmfSent = 0xC5;
const int kFlashEnd = 0xCB;
const int kBeepEnd = 0xCC;
const int kUnderrun = 206;
const int kMaxCapture = 8000 * 20;  // 20 s per channel
const double kPi = 3.14159265358979323846;
const uint8_t kSilence = 0xD5;  // A-law
const uint16_t kSilentWord = 0xD5D5;
const int kToneAmplitude = 8000;
// Catch-up limit after a pause of the host (ticks).
const int kMaxCatchUp = 64;
// A host away from the ring for longer is taken as stalled.
const long long kStallUs = 1500000;
// Lag behind real time (blocks) up to which the blocks wait for the cables.
const int kCableHoldBlocks = 250;

const double kRowFreq[4] = {697, 770, 852, 941};
const double kColFreq[4] = {1209, 1336, 1477, 1633};
const double kBeepFreq[10] = {697, 770, 852, 941, 1209, 1336, 1477, 1633, 425, 1100};

int Clamp16(long v) { return v > 32767 ? 32767 : v < -32768 ? -32768 : static_cast<int>(v); }

// Byte i of the block whose flag word is at flag (two per word, high first).
uint8_t SlotByte(WordMemory data, uint32_t flag, int i) {
  const uint16_t w = data[(flag + 1 + static_cast<uint32_t>(i / 2)) & 0x3FFF];
  return static_cast<uint8_t>(i % 2 == 0 ? w >> 8 : w);
}
void PutSlotByte(WordMemory data, uint32_t flag, int i, uint8_t a) {
  uint16_t& w = data[(flag + 1 + static_cast<uint32_t>(i / 2)) & 0x3FFF];
  w = i % 2 == 0 ? static_cast<uint16_t>((w & 0x00FF) | (a << 8)) : static_cast<uint16_t>((w & 0xFF00) | a);
}

}  // namespace

MediaDsp::MediaDsp(const MediaSettings& s) : mSettings(s), mLines(static_cast<size_t>(s.channels > 0 ? s.channels : 0)) {
  if (mSettings.slotBytes < 1) mSettings.slotBytes = 64;
  mClock = [] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  mHeard.reset(new bool[mLines.size() + 1]);
  if (mSettings.voip < 0 || mSettings.voip > s.channels) mSettings.voip = 0;
  if (mSettings.voip == 0) mSettings.voipSlotsOnly = false;
  const int slots = mSettings.voipSlotsOnly ? mSettings.voip : s.channels;
  mWords = (slots * s.slotBytes + 1) / 2;
  const int room = 0x4000 - static_cast<int>(s.base);
  mBlocks = s.blocks;
  if (mBlocks > 16) mBlocks = 16;
  if ((mWords + 1) * mBlocks > room) mBlocks = room / (mWords + 1);
  if (mBlocks < 1) mBlocks = 1;
  mFull.assign(static_cast<size_t>(mBlocks), false);
  mHandedBack.assign(static_cast<size_t>(mBlocks), true);
  // Slot order: the VoIP lines first, then the others.
  const int lines = static_cast<int>(mLines.size());
  const int voip = mSettings.voip;
  for (int c = 0; c < lines; ++c)
    mSlotOf.push_back(c >= lines - voip ? c - (lines - voip) : mSettings.voipSlotsOnly ? -1 : c + voip);
  for (size_t i = 0; i < mLines.size(); ++i) {
    mLines[i].detector.reset(new ToneDetector(static_cast<int>(i), mDetection));
    mLines[i].lastOut.assign(static_cast<size_t>(s.slotBytes), 0);
  }
}

MediaDsp::~MediaDsp() {}

const MediaDsp::Line& MediaDsp::Get(int ch) const {
  static const Line none;
  return ch >= 0 && ch < static_cast<int>(mLines.size()) ? mLines[ch] : none;
}
MediaDsp::Line* MediaDsp::At(int ch) { return ch >= 0 && ch < static_cast<int>(mLines.size()) ? &mLines[ch] : nullptr; }

std::pair<int, int> MediaDsp::Track(int target, int ch, int track) const {
  if (target == 2) {
    const Line& v = Get(VoIPLine(ch));
    return track >= 0 && track < 8 && VoIPLine(ch) >= 0 ? std::make_pair(v.voipTracks[track].code, v.voipTracks[track].index)
                                                        : std::make_pair(-1, -1);
  }
  const Line& l = Get(ch);
  if (target == 3) return track >= 0 && track < 2 ? std::make_pair(l.listen[track].code, l.listen[track].index) : std::make_pair(-1, -1);
  return track >= 0 && track < 8 ? std::make_pair(l.tracks[track].code, l.tracks[track].index) : std::make_pair(-1, -1);
}

const std::vector<uint8_t>& MediaDsp::Config(int opcode) const {
  static const std::vector<uint8_t> none;
  auto it = mConfig.find(opcode);
  return it == mConfig.end() ? none : it->second;
}

// The far ends' samples of the next block join the injected line input.
void MediaDsp::PlayFarEnds() {
  mFarBlock.resize(static_cast<size_t>(mSettings.slotBytes));
  for (Line& l : mLines) {
    if (l.fax) {
      l.fax->Play(mFarBlock.data(), mSettings.slotBytes);
      l.injected.insert(l.injected.end(), mFarBlock.begin(), mFarBlock.end());
    }
    if (!l.farEnd.Active()) continue;
    l.farEnd.Play(mFarBlock.data(), mSettings.slotBytes);
    l.injected.insert(l.injected.end(), mFarBlock.begin(), mFarBlock.end());
  }
}

void MediaDsp::Inject(int channel, const std::vector<uint8_t>& alaw) {
  if (Line* l = At(channel))
    for (uint8_t a : alaw) l->injected.push_back(alaw_to_linear(a));
}

std::vector<uint8_t> MediaDsp::TakeCapture(int channel) {
  std::vector<uint8_t> out;
  if (Line* l = At(channel)) {
    FlushQuietCapture(*l);
    out.swap(l->capture);
    if (out.size() > static_cast<size_t>(kMaxCapture)) out.erase(out.begin(), out.end() - kMaxCapture);
  }
  return out;
}

void MediaDsp::Link(int a, int b) {
  if (At(a) && At(b)) {
    At(a)->link = b;
    At(b)->link = a;
  }
}

void MediaDsp::Script(int channel, int ms, int code, bool pulse) {
  Line* l = At(channel);
  if (!l) return;
  const long long due = mTicks + (ms * 1000LL + PeriodUs() - 1) / PeriodUs();
  Message m{static_cast<uint8_t>(pulse ? kPulseReport : kToneReport), static_cast<uint8_t>(channel),
            static_cast<uint8_t>(code)};
  auto it = l->script.begin();
  while (it != l->script.end() && it->first <= due) ++it;
  l->script.insert(it, std::make_pair(static_cast<int>(due), m));
}

// ---------------------------------------------------------------- control

std::string MediaDsp::Control(const std::vector<std::string>& w) {
  auto number = [](const std::string& t, long* out) {
    char* end = nullptr;
    *out = strtol(t.c_str(), &end, 0);
    return !t.empty() && *end == 0;
  };
  // A channel number, or vK for the K-th VoIP line.
  auto channel = [&](const std::string& t, long* out) {
    const long lines = static_cast<long>(mLines.size());
    if (t.size() > 1 && t[0] == 'v' && isdigit(static_cast<unsigned char>(t[1]))) {
      long k = 0;
      if (!number(t.substr(1), &k) || k < 0 || k >= mSettings.voip) return false;
      *out = lines - mSettings.voip + k;
      return true;
    }
    return number(t, out);
  };
  long a = 0, b = 0, c = 0;
  const std::string& cmd = w[0];
  const size_t n = w.size();
  if (cmd == "media_counters" && n == 2) {
    return "ok " + std::to_string(mCounters.filled) + " " + std::to_string(mCounters.drained) + " " +
           std::to_string(mCounters.underruns) + " " + std::to_string(mCounters.skipped) + " " +
           std::to_string(mCounters.cableUnderruns) + " " + std::to_string(mCounters.cableOverruns);
  }
  if (n >= 3 && !channel(w[2], &a) && cmd != "media_fault") return "error bad number " + w[2];
  if (cmd == "media_fault" && n >= 3) {
    if (w[2] == "extra") mFaults.extraAddress = true;
    else if (w[2] == "empty") mFaults.emptyTable = true;
    else if (w[2] == "early") mFaults.early = true;
    else if (w[2] == "index" && n == 4 && number(w[3], &b) && b >= 0 && b <= 0xFFFF) mFaults.badIndex = static_cast<int>(b);
    else return "error bad fault";
    return "ok";
  }
  if (cmd != "media_fault" && !At(static_cast<int>(a)) && cmd != "media_track") return "error bad channel";
  if (cmd == "media_script" && (n == 5 || n == 6) && number(w[3], &b) && number(w[4], &c) && b >= 0 && c >= 0 &&
      c <= 0xFF && (n == 5 || w[5] == "pulse")) {
    Script(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c), n == 6);
    return "ok";
  }
  if (cmd == "media_inject" && n == 4 && w[3].size() % 2 == 0) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < w[3].size(); i += 2) {
      char* end = nullptr;
      const std::string pair = w[3].substr(i, 2);
      const long v = strtol(pair.c_str(), &end, 16);
      if (*end != 0) return "error bad samples";
      bytes.push_back(static_cast<uint8_t>(v));
    }
    Inject(static_cast<int>(a), bytes);
    return "ok";
  }
  if (cmd == "media_capture" && n == 3) {
    // The answer fits one message of the control socket (a longer one
    // could not be sent, and the connection went with it): the newest
    // samples when more were played since the last take.
    std::vector<uint8_t> samples = TakeCapture(static_cast<int>(a));
    const size_t room = (kMaxMessage - 3) / 2;
    if (samples.size() > room) samples.erase(samples.begin(), samples.end() - static_cast<long>(room));
    std::string out = "ok ";
    out.reserve(3 + 2 * samples.size());
    char hex[4];
    for (uint8_t v : samples) {
      snprintf(hex, sizeof hex, "%02X", v);
      out += hex;
    }
    return out;
  }
  if (cmd == "media_link" && n == 4 && channel(w[3], &b) && At(static_cast<int>(b))) {
    Link(static_cast<int>(a), static_cast<int>(b));
    return "ok";
  }
  if (cmd == "media_flags" && n == 3) {
    const Line& l = Get(static_cast<int>(a));
    return "ok " + std::to_string(l.detection) + " " + std::to_string(l.suppression) + " " + std::to_string(l.echo) +
           " " + std::to_string(l.agc) + " " + std::to_string(l.playerAgc) + " " + std::to_string(l.outGain) + " " +
           std::to_string(l.inGain);
  }
  if (cmd == "media_tone" && n >= 4) {
    Line* l = At(static_cast<int>(a));
    if (n == 4 && w[3] == "stop") {
      l->farEnd.Stop();
      return "ok";
    }
    std::string why;
    return l->farEnd.SetCadence(std::vector<std::string>(w.begin() + 3, w.end()), &why) ? "ok" : "error " + why;
  }
  if (cmd == "media_play" && n == 4) {
    std::string why;
    return At(static_cast<int>(a))->farEnd.SetFile(w[3], &why) ? "ok" : "error " + why;
  }
  if (cmd == "media_fax" && (n == 6 || n == 7) && (w[3] == "send" || w[3] == "receive")) {
    long spoil = 0;
    if (n == 7 && (!number(w[6], &spoil) || spoil < 1)) return "error bad page";
    At(static_cast<int>(a))->fax.reset(new FaxTerminal(w[3] == "send", w[4], w[5], static_cast<int>(spoil)));
    return "ok";
  }
  if (cmd == "media_fax_result" && n == 3) {
    const Line& l = Get(static_cast<int>(a));
    return l.fax ? "ok " + l.fax->Result() : "error no fax terminal";
  }
  if (cmd == "media_noise" && n == 7) {
    Line* l = At(static_cast<int>(a));
    const double db = atof(w[3].c_str()), dbm0 = atof(w[4].c_str());
    const long ms = atol(w[5].c_str());
    if (ms < 0) return "error bad time";
    l->noiseGain = pow(10.0, -db / 20);
    // 0 dBm0 is 3.14 dB below an A-law full-scale sine.
    l->noiseRms = 32768 / sqrt(2.0) * pow(10.0, (dbm0 - 3.14) / 20);
    if (!l->noise) l->noise.reset(new std::mt19937);
    l->noise->seed(static_cast<unsigned>(atol(w[6].c_str())));
    l->noiseLeft = ms * 8;
    return "ok";
  }
  if (cmd == "media_track" && n == 5 && number(w[3], &b) && number(w[4], &c)) {
    const std::pair<int, int> t = Track(static_cast<int>(a), static_cast<int>(b), static_cast<int>(c));
    if (t.first < 0) return "error bad track";
    return "ok " + std::to_string(t.first) + " " + std::to_string(t.second);
  }
  return "error bad media command";
}

// ---------------------------------------------------------------- messages

bool MediaDsp::Handle(int dsp, const Message& m, std::deque<Message>& out) {
  if (m.empty()) return false;
  if (dsp != mSettings.dsp) return false;
  const uint8_t op = m[0];
  switch (op) {
    case 0x2F:  // end of the host's configuration: the ring starts at the next exchange
      if (!mStarted) mStartPending = true;
      return true;
    case 0x33: case 0x3D: case 0x37: case 0x52: case 0x4C: case 0x24:
      mDetection.Apply(m);
      // The player AGC gain (0x52, 8, gain) is kept apart from the input one.
      mConfig[op == 0x52 && m.size() >= 2 && m[1] == 8 ? kPlayerAgcKey : op] = m;
      return true;
    case 0x34:
      mConfig[op] = m;
      if (m.size() >= 5) {
        mDtmfOn = (m[1] << 8) | m[2];
        mDtmfOff = (m[3] << 8) | m[4];
      }
      return true;
    case 0x4B:
      mConfig[op] = m;
      if (m.size() >= 3) mBeepGain = (m[1] << 8) | m[2];
      return true;
    case 0x31:  // first channel, count, detection flags
      if (m.size() >= 4)
        for (int c = m[1]; c < m[1] + m[2]; ++c)
          if (Line* l = At(c)) l->detection = m[3];
      return true;
    case 0x36:
      if (m.size() >= 4)
        for (int c = m[1]; c < m[1] + m[2]; ++c)
          if (Line* l = At(c)) l->suppression = m[3] != 0;
      return true;
    case 0x43:
      if (m.size() >= 4)
        for (int c = m[1]; c < m[1] + m[2]; ++c)
          if (Line* l = At(c)) l->echo = m[3] == 9;
      return true;
    case 0x3B:
      if (m.size() >= 4)
        if (Line* l = At(m[2])) (m[1] == 8 ? l->playerAgc : l->agc) = m[3] != 0;
      return true;
    case 0x38:  // direction, channel, gain high byte first
      if (m.size() >= 5)
        if (Line* l = At(m[2])) (m[1] == 5 ? l->inGain : l->outGain) = (m[3] << 8) | m[4];
      return true;
    case 0x3F: {  // target, object, track, source code, source index
      if (m.size() < 6) return true;
      Line* l = At(m[1] == 2 ? VoIPLine(m[2]) : m[2]);
      if (!l) return true;
      Source s;
      s.code = m[4];
      s.index = m[5];
      if (m[1] == 2) {
        if (m[3] == 0xFF)
          for (int t = 0; t < 8; ++t) SetTrack(*l, true, t, s);
        else if (m[3] < 8)
          SetTrack(*l, true, m[3], s);
      } else if (m[1] == 3) {
        l->listening = true;
        if (m[3] == 0xFF)
          l->listen[0] = l->listen[1] = s;
        else if (m[3] < 2)
          l->listen[m[3]] = s;
      } else if (m[1] == 0) {
        if (m[3] == 0xFF)
          for (int t = 0; t < 8; ++t) SetTrack(*l, false, t, s);
        else if (m[3] < 8)
          SetTrack(*l, false, m[3], s);
      }
      return true;
    }
    case 0x32: {  // channel, DSP tone code
      Line* l = At(m.size() >= 3 ? m[1] : -1);
      if (!l) return true;
      const int row = (m[2] - 0x04) >> 4, col = (m[2] - 0x04) & 0x0F;
      if (m[2] < 0x04 || row > 3 || col > 3) {
        out.push_back(Message{kDtmfSent, m[1]});
        return true;
      }
      l->f1 = kRowFreq[row];
      l->f2 = kColFreq[col];
      l->toneGain = kToneAmplitude / 2;
      l->toneLeft = mDtmfOn;
      l->pauseLeft = mDtmfOff;
      l->toneEnd = Message{kDtmfSent, m[1]};
      return true;
    }
    case 0x46: {  // kind, channel, tone, duration (samples)
      Line* l = At(m.size() >= 6 ? m[2] : -1);
      if (!l) return true;
      l->f1 = kBeepFreq[m[3] < 10 ? m[3] : 4];
      l->f2 = 0;
      l->toneGain = static_cast<int>(static_cast<long>(kToneAmplitude) * mBeepGain / 0x8000);
      l->toneLeft = (m[4] << 8) | m[5];
      l->pauseLeft = 0;
      l->toneEnd = Message{kBeepEnd, m[2], 0};
      return true;
    }
    case 0x39:  // flash: channel, time in 10 ms
      if (m.size() >= 3 && At(m[1])) {
        Line* l = At(m[1]);
        const long long due = mTicks + (m[2] * 10000LL + PeriodUs() - 1) / PeriodUs();
        auto it = l->script.begin();
        while (it != l->script.end() && it->first <= due) ++it;
        l->script.insert(it, std::make_pair(static_cast<int>(due), Message{kFlashEnd, m[1]}));
      }
      return true;
    case 0x49:  // conference bridge: not modelled
      return true;
    default:
      return false;
  }
}

void MediaDsp::SendAddresses(std::deque<Message>& out) {
  const int count = mFaults.emptyTable ? 0 : mBlocks + (mFaults.extraAddress ? 1 : 0);
  for (int k = 0; k < count; ++k) {
    const uint32_t a = mSettings.base + static_cast<uint32_t>(k % mBlocks) * static_cast<uint32_t>(mWords + 1);
    out.push_back(Message{kAddressReport, static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)});
  }
  out.push_back(Message{kAddressReport, 0xFF, 0xFF});
}

void MediaDsp::Exchange(WordMemory data, std::deque<Message>& out) {
  if (mFaults.early && !mSentEarly) {
    mSentEarly = true;
    SendAddresses(out);
  }
  if (mStartPending && !mStarted) {
    Start(data, out);
    return;
  }
  Advance(data, out);
}

void MediaDsp::Reboot() {
  mStarted = false;
  mIndexHeld = false;
  mStartPending = false;
  mSentEarly = false;
  mFull.assign(mFull.size(), false);
  mHandedBack.assign(mHandedBack.size(), true);
}

void MediaDsp::Start(WordMemory data, std::deque<Message>& out) {
  mStartPending = false;
  if (!mSentEarly) SendAddresses(out);
  mStarted = true;
  mT0 = mClock();
  mLastAccess = mT0;
  mTicks = 0;
  mNext = 0;
  mSinceRead = 0;
  mRetryUs = 0;
  for (int k = 0; k < mBlocks; ++k) data[FlagWord(k)] = 0;
  // The first block is ready at once; the next ones every block period.
  Tick(data, out);
  mTicks = 1;
}

void MediaDsp::DataAccess(WordMemory data, bool write, uint32_t index, uint32_t mailbox,
                          std::deque<Message>& out) {
  if (!mStarted) return;
  if (write && index >= mSettings.base) {
    const uint32_t rel = index - mSettings.base;
    const uint32_t k = rel / static_cast<uint32_t>(mWords + 1);
    if (k < static_cast<uint32_t>(mBlocks) && rel % static_cast<uint32_t>(mWords + 1) == 0 && data[index] == 0 && mFull[k])
      HandBack(static_cast<int>(k));
  }
  if (!write && index == ((mailbox - 1) & 0x3FFF)) {
    mIndexHeld = false;
    mSinceRead = 0;
    Advance(data, out);
  }
}

void MediaDsp::Watches(uint32_t mailbox, std::vector<uint32_t>* reads, std::vector<uint32_t>*) const {
  if (mStarted && mIndexHeld) reads->push_back((mailbox - 1) & 0x3FFF);
}

// A host hands back all the blocks it saw when it last read the index
// word: those still full were filled after that read.
void MediaDsp::HandBack(int k) {
  mFull[static_cast<size_t>(k)] = false;
  mHandedBack[static_cast<size_t>(k)] = true;
  ++mCounters.drained;
  mSinceRead = static_cast<int>(std::count(mFull.begin(), mFull.end(), true));
}

void MediaDsp::Collect(WordMemory data, long long now) {
  bool any = false;
  for (int k = 0; k < mBlocks; ++k)
    if (mFull[static_cast<size_t>(k)] && data[FlagWord(k)] == 0) {
      HandBack(k);
      any = true;
    }
  if (!any) return;
  mLastAccess = now;
  // The host's transmit audio in those blocks came before their flags
  // (x86-64 keeps loads in order; the compiler must too).
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

long long MediaDsp::NextTickUs() const {
  if (!mStarted) return -1;
  return std::max(mT0 + mTicks * PeriodUs(), mRetryUs);
}

void MediaDsp::Run(WordMemory data, std::deque<Message>& out, bool host) {
  if (!mStarted) return;
  const long long now = mClock();
  // A host that keeps coming back is waited for: its blocks lag real time
  // while it falls behind and catch up when it can. One that went quiet
  // for longer than kStallUs lost the blocks of its pause. The host shows
  // itself by its accesses and the blocks it hands back (those found now
  // end its pause, they do not shorten it).
  const bool stalled = now - mLastAccess > kStallUs;
  Collect(data, now);
  if (host) mLastAccess = now;
  const long long due = (now - mT0) / PeriodUs() + 1;
  if (stalled && due - mTicks > kMaxCatchUp) {
    mCounters.skipped += static_cast<unsigned long>(due - mTicks - kMaxCatchUp);
    mTicks = due - kMaxCatchUp;
  }
  while (mTicks < due) {
    // It waits for a block the host still holds, and after all but one
    // block since the host last read the index (a whole round would show
    // it the index it saw before).
    if (!stalled && (mFull[static_cast<size_t>(mNext)] || mSinceRead >= mBlocks - 1)) break;
    // And, for a while, for the far ends of its cables when they fall
    // behind or run ahead of it.
    if (mWire && due - mTicks <= kCableHoldBlocks && !mWire->Ready(mSettings.slotBytes)) break;
    Tick(data, out);
    ++mTicks;
    ++mSinceRead;
  }
  if (stalled && mSinceRead >= mBlocks) {
    // A whole round or more since the host's last read of the index: it
    // will be told of the last (filled % blocks) blocks only, so the others
    // must not hold the ring. Not handed back, they play no transmit audio.
    // Those told are all it can hand back; when none (whole rounds: the
    // index it saw before, so it takes nothing) the ring must not wait for
    // it, and the next block shows it a new index.
    const int told = mSinceRead % mBlocks;
    for (int j = 0; j < mBlocks - told; ++j) mFull[static_cast<size_t>((mNext + j) % mBlocks)] = false;
    mSinceRead = told;
  }
  // A ring that does not wait for the host cannot miss it.
  const bool waits = mFull[static_cast<size_t>(mNext)] || mSinceRead >= mBlocks - 1;
  if (stalled || !waits) mLastAccess = now;
  // Ticks still due wait for the host or the cables: looked at again a
  // block period on.
  mRetryUs = mTicks < due ? now + PeriodUs() : 0;
}

namespace {

// The generator's frequency; 0 for silence.
double GeneratorHz(int index) {
  switch (index) {
    case 8: return 425;
    case 13: return 600;
    case 9: return 1000;
    default: return 0;
  }
}

}  // namespace

int16_t MediaDsp::Generator(int index, long sample) const {
  const double f = GeneratorHz(index);
  if (f == 0) return 0;
  return static_cast<int16_t>(kToneAmplitude * sin(2 * kPi * f * sample / 8000.0));
}

// One 8 ms block: transmit audio from the slot the host handed back, the
// line model, detection, receive audio into the slot, its flag and then
// the index word.
void MediaDsp::Tick(WordMemory data, std::deque<Message>& out) {
  PlayFarEnds();
  const int n = mSettings.slotBytes;
  const int channels = static_cast<int>(mLines.size());
  const uint32_t flag = FlagWord(mNext);
  const bool returned = mHandedBack[static_cast<size_t>(mNext)];
  if (data[flag] != 0) {
    ++mCounters.underruns;
    out.push_back(Message{kUnderrun});
  }
  // The cables' part of the line input; later the line output for them.
  mWireBlock.assign(static_cast<size_t>(channels * n), 0xD5);
  for (int c = 0; c < channels; ++c) mHeard[c] = false;
  if (mWire) mWire->Receive(mWireBlock.data(), mHeard.get(), channels, n);
  // Quiet channels take the shortcut, also in a block that mixes others.
  mQuiet.resize(static_cast<size_t>(channels));
  bool quiet = true;
  for (int c = 0; c < channels; ++c) {
    mQuiet[static_cast<size_t>(c)] = Quiet(c, data, flag, returned);
    quiet = quiet && mQuiet[static_cast<size_t>(c)];
  }
  if (quiet) {
    for (int c = 0; c < channels; ++c) QuietLine(c, data, flag, returned, out);
  } else {
    MixTick(data, flag, returned, out);
  }
  if (mWire) mWire->Send(mWireBlock.data(), channels, n);
  // The host, reading the shared memory, sees the samples before the flag
  // and the index word (x86-64 keeps stores in order; the compiler must
  // too).
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
  data[flag] = 1;
  mFull[static_cast<size_t>(mNext)] = true;
  mHandedBack[static_cast<size_t>(mNext)] = false;
  ++mCounters.filled;
  const uint32_t indexWord = (kMailboxOffset - 1) & 0x3FFF;
  if (mFaults.badIndex >= 0) {
    // Held until the host has read it.
    data[indexWord] = static_cast<uint16_t>(mFaults.badIndex);
    mFaults.badIndex = -1;
    mIndexHeld = true;
  } else if (!mIndexHeld) {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    data[indexWord] = static_cast<uint16_t>(mNext);
  }
  mNext = (mNext + 1) % mBlocks;
}

void MediaDsp::SetTrack(Line& l, bool voip, int track, const Source& s) {
  (voip ? l.voipTracks : l.tracks)[track] = s;
  // The sources that put sound on the line: the VoIP mixer has no code 7.
  auto sounds = [](const Source& t, bool v) {
    return t.code == 5 || t.code == 10 || t.code == 8 || (t.code == 7 && !v) || (t.code == 9 && GeneratorHz(t.index) != 0);
  };
  l.tracksQuiet = true;
  for (const Source& t : l.tracks) l.tracksQuiet = l.tracksQuiet && !sounds(t, false);
  for (const Source& t : l.voipTracks) l.tracksQuiet = l.tracksQuiet && !sounds(t, true);
}

bool MediaDsp::Quiet(int c, WordMemory data, uint32_t flag, bool returned) const {
  const Line& l = mLines[static_cast<size_t>(c)];
  if (!l.injected.empty() || l.farEnd.Active() || l.link >= 0 || l.listening || l.toneLeft > 0 || l.pauseLeft > 0 ||
      l.fax || l.noiseLeft > 0 || !l.tracksQuiet)
    return false;
  const int n = mSettings.slotBytes;
  // Runs of A-law silence compared at once where they are whole words.
  static const std::vector<uint8_t> kSilentRun(256, kSilence);
  const bool run = n <= static_cast<int>(kSilentRun.size());
  if (returned && SlotAt(c) >= 0 && run && SlotAt(c) % 2 == 0 && n % 2 == 0 &&
      flag + 1 + static_cast<size_t>((SlotAt(c) + n) / 2) <= data.size()) {
    // The host's transmit audio: the channel's words of the slot.
    if (memcmp(&data[flag + 1 + static_cast<uint32_t>(SlotAt(c) / 2)], kSilentRun.data(), static_cast<size_t>(n)) != 0)
      return false;
  } else if (returned && SlotAt(c) >= 0) {
    for (int i = SlotAt(c), end = i + n; i < end;) {
      if (i % 2 == 0 && i + 1 < end) {
        if (data[(flag + 1 + static_cast<uint32_t>(i / 2)) & 0x3FFF] != kSilentWord) return false;
        i += 2;
      } else {
        if (SlotByte(data, flag, i) != kSilence) return false;
        ++i;
      }
    }
  }
  if (mHeard[c]) {
    const uint8_t* wire = &mWireBlock[static_cast<size_t>(c * n)];
    if (run) return memcmp(wire, kSilentRun.data(), static_cast<size_t>(n)) == 0;
    for (int s = 0; s < n; ++s)
      if (wire[s] != kSilence) return false;
  }
  return true;
}

// The line model of Tick for a quiet channel: its transmit audio is A-law
// silence (or nothing), its line input silence (or nothing), so its line
// output and receive audio are one level each.
void MediaDsp::QuietLine(int c, WordMemory data, uint32_t flag, bool returned, std::deque<Message>& out) {
  const int n = mSettings.slotBytes;
  const long silence = alaw_to_linear(kSilence);
  Line& l = mLines[static_cast<size_t>(c)];
  const int16_t in = static_cast<int16_t>(mHeard[c] ? Clamp16(silence * l.inGain / 256) : 0);
  const int16_t lineOut = static_cast<int16_t>(Clamp16((returned ? silence : 0) * l.outGain / 256));
  if (!l.lastOutFlat || l.lastOut[0] != lineOut) {
    std::fill(l.lastOut.begin(), l.lastOut.end(), lineOut);
    l.lastOutFlat = true;
  }
  const uint8_t outByte = linear_to_alaw(lineOut);
  if (l.quietCapture > 0 && l.quietByte != outByte) FlushQuietCapture(l);
  l.quietByte = outByte;
  l.quietCapture += n;
  // The wire block holds the cable's silence here: the line output goes
  // out in its place.
  if (outByte != kSilence) memset(&mWireBlock[static_cast<size_t>(c * n)], outByte, static_cast<size_t>(n));
  if (!l.detector->SkipQuiet(in, n)) {
    mQuietIn.assign(static_cast<size_t>(n), in);
    Detect(c, mQuietIn.data(), n, out);
  }
  RunScript(l, out);
  // The slot already holds silence where the host handed it back so.
  const uint8_t a = linear_to_alaw(in);
  if ((returned && a == kSilence) || SlotAt(c) < 0) return;
  for (int i = SlotAt(c), end = i + n; i < end; ++i) PutSlotByte(data, flag, i, a);
}

void MediaDsp::FlushQuietCapture(Line& l) {
  if (l.quietCapture == 0) return;
  // Only the last kMaxCapture samples can still be taken.
  if (l.quietCapture >= kMaxCapture) {
    l.capture.clear();
    l.quietCapture = kMaxCapture;
  }
  const size_t count = static_cast<size_t>(l.quietCapture);
  l.quietCapture = 0;
  if (l.capture.size() + count > 2 * static_cast<size_t>(kMaxCapture))
    l.capture.erase(l.capture.begin(), l.capture.end() - (kMaxCapture - count));
  l.capture.insert(l.capture.end(), count, l.quietByte);
}

void MediaDsp::RunScript(Line& l, std::deque<Message>& out) {
  while (!l.script.empty() && l.script.front().first <= mTicks) {
    const Message& m = l.script.front().second;
    const bool pulse = m[0] == kPulseReport;
    const bool tone = m[0] == kToneReport;
    if ((pulse && (l.detection & 0x04)) || (tone && (l.detection & 0x02)) || (!pulse && !tone)) out.push_back(m);
    l.script.pop_front();
  }
}

// Tick's full line model, sample by sample.
void MediaDsp::MixTick(WordMemory data, uint32_t flag, bool returned, std::deque<Message>& out) {
  const int n = mSettings.slotBytes;
  const int channels = static_cast<int>(mLines.size());
  // Work buffers kept across blocks: nothing is allocated per block.
  const size_t samples = static_cast<size_t>(channels * n);
  std::vector<int16_t>& tx = mTx;
  std::vector<int16_t>& in = mIn;
  std::vector<int16_t>& lineOut = mLineOut;
  // Every sample of tx and in is written below, and of lineOut those of
  // the channels that are not quiet (the only ones read).
  tx.resize(samples);
  in.resize(samples);
  lineOut.resize(samples);
  const long silence = alaw_to_linear(kSilence);
  for (int c = 0; c < channels; ++c) {
    Line& l = mLines[c];
    if (mQuiet[static_cast<size_t>(c)]) {
      // One level each, for the other channels' tracks.
      std::fill_n(&tx[c * n], n, static_cast<int16_t>(returned && SlotAt(c) >= 0 ? silence : 0));
      std::fill_n(&in[c * n], n, static_cast<int16_t>(mHeard[c] ? Clamp16(silence * l.inGain / 256) : 0));
      continue;
    }
    for (int s = 0; s < n; ++s) {
      tx[c * n + s] = returned && SlotAt(c) >= 0 ? alaw_to_linear(SlotByte(data, flag, SlotAt(c) + s)) : 0;
      int16_t v = 0;
      if (!l.injected.empty()) {
        v = l.injected.front();
        l.injected.pop_front();
      } else if (l.link >= 0) {
        v = mLines[l.link].lastOut[s];
      } else if (mHeard[c]) {
        v = alaw_to_linear(mWireBlock[c * n + s]);
      }
      long level = static_cast<long>(v) * l.inGain / 256;
      if (l.noiseLeft > 0) {
        --l.noiseLeft;
        level = lround(level * l.noiseGain + std::normal_distribution<double>(0, l.noiseRms)(*l.noise));
      }
      in[c * n + s] = static_cast<int16_t>(Clamp16(level));
    }
  }
  const long base = static_cast<long>(mTicks) * n;
  for (int c = 0; c < channels; ++c) {
    Line& l = mLines[c];
    if (mQuiet[static_cast<size_t>(c)]) continue;
    for (int s = 0; s < n; ++s) {
      long sum = tx[c * n + s];
      for (const Source& t : l.tracks) {
        switch (t.code) {
          case 5: case 10:
            if (t.index < channels) sum += in[t.index * n + s];
            break;
          case 8:
            if (t.index < channels && t.index != c) sum += tx[t.index * n + s];
            break;
          case 7:  // a VoIP line's transmit audio
            if (VoIPLine(t.index) >= 0) sum += tx[VoIPLine(t.index) * n + s];
            break;
          case 9:
            sum += Generator(t.index, base + s);
            break;
          default:
            break;
        }
      }
      sum = sum * l.outGain / 256;
      if (l.toneLeft > 0) {
        const double t = (base + s) / 8000.0;
        double v = sin(2 * kPi * l.f1 * t);
        if (l.f2 > 0) v += sin(2 * kPi * l.f2 * t);
        sum += static_cast<long>(l.toneGain * v);
        if (--l.toneLeft == 0 && l.pauseLeft == 0) out.push_back(l.toneEnd);
      } else if (l.pauseLeft > 0) {
        if (--l.pauseLeft == 0) out.push_back(l.toneEnd);
      }
      lineOut[c * n + s] = static_cast<int16_t>(Clamp16(sum));
    }
  }
  for (int c = 0; c < channels; ++c) {
    if (mQuiet[static_cast<size_t>(c)]) {
      QuietLine(c, data, flag, returned, out);
      continue;
    }
    Line& l = mLines[c];
    memcpy(l.lastOut.data(), &lineOut[c * n], sizeof(int16_t) * static_cast<size_t>(n));
    l.lastOutFlat = false;
    FlushQuietCapture(l);
    // Trimmed to the last kMaxCapture samples once it holds twice that (and
    // on a take), not moved by a block's worth every block.
    if (l.capture.size() + static_cast<size_t>(n) > 2 * static_cast<size_t>(kMaxCapture))
      l.capture.erase(l.capture.begin(), l.capture.end() - (kMaxCapture - n));
    for (int s = 0; s < n; ++s) {
      const uint8_t a = linear_to_alaw(lineOut[c * n + s]);
      l.capture.push_back(a);
      mWireBlock[c * n + s] = a;
    }
    if (l.fax) l.fax->Hear(&lineOut[c * n], n);
    Detect(c, &in[c * n], n, out);
    RunScript(l, out);
    // Receive audio for the host: the line input, or the listening tracks;
    // a VoIP line's mixer adds its tracks.
    if (SlotAt(c) < 0) continue;
    const bool voipLine = c >= channels - mSettings.voip;
    for (int s = 0; s < n; ++s) {
      long v = in[c * n + s];
      if (l.listening) {
        v = 0;
        for (const Source& t : l.listen) {
          const int from = t.index < channels ? t.index : c;
          if (t.code == 0) v += lineOut[from * n + s];
          if (t.code == 5 || t.code == 10) v += in[from * n + s];
        }
      }
      if (voipLine)
        for (const Source& t : l.voipTracks) {
          if ((t.code == 5 || t.code == 10) && t.index < channels) v += in[t.index * n + s];
          if (t.code == 8 && t.index < channels) v += tx[t.index * n + s];
          if (t.code == 9) v += Generator(t.index, base + s);
        }
      PutSlotByte(data, flag, SlotAt(c) + s, linear_to_alaw(Clamp16(v)));
    }
  }
}

void MediaDsp::Detect(int ch, const int16_t* in, int n, std::deque<Message>& out) {
  Line& l = mLines[ch];
  l.detector->Detect(in, n, (l.detection & 0x02) != 0, out);
}

}  // namespace zemu
