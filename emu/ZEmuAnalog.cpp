/*
 * Emulates an analog telephone board, either FXO with a simulated office behind its lines or FXS
 * with simulated telephones. Blocks from the host are split into messages that change line state
 * and queue reports, which the host collects through Exchange; text commands given to Control play
 * the office or the telephone. Anything that takes time is scheduled on the network's clock, and
 * each line's generation counter makes overtaken callbacks and sounds lapse. Audio comes from a
 * line's own sound source or, for two paired lines, crosses a cable queue between their boards.
 */
#include "ZEmuAnalog.h"

#include <stdlib.h>

#include <string.h>

#include <algorithm>
#include <sstream>

#include <spandsp.h>


namespace zemu {

namespace {

const uint8_t kInvalid = 0xC1;
// FXO board reports.
const uint8_t kSeizure = 129, kRelease = 160, kPulse = 201, kRing = 202, kEndOfFlash = 203, kReversal = 205,
              kLineState = 217, kDaughter = 186;
// FXS board: CAS line message and report.
const uint8_t kCas = 0x18, kLineReport = 0x87;

// Messages of the FXO board's one DSP: its line messages, then the media
// model's.
int FxoLength(uint8_t code) {
  // Lengths include the code byte itself, so a flash (0x39) with its line and its time is 3.
  switch (code) {
    case 0x01: case 0x03: case 0x05: return 2;
    case 0x39: case 0x3A: case 0x5A: return 3;
    case 0x24: return 1;
    // The rest is measured with DSP B's table, although this board's messages and reports go under
    // DSP A. A negative result means that the second byte holds the length.
    default: return E1CommandLength(kDspB, code);
  }
}

// "250,250" gives {250, 250} and an empty string an empty list. A word that is no number becomes
// 0, so callers that need positive times have to check.
std::vector<int> Times(const std::string& list) {
  std::vector<int> out;
  std::stringstream in(list);
  for (std::string t; std::getline(in, t, ',');) out.push_back(atoi(t.c_str()));
  return out;
}

const int kToneDbm0 = -13;     // the office's tones
const int kVoiceAmplitude = 3000;  // its voice: noise of this peak
const int kSamplesPerMs = 8;
// Milliseconds of tone, then of silence: ringback sounds for 8000 samples and rests for 32000.
const std::vector<int> kBusy = {250, 250}, kRingback = {1000, 4000};

}  // namespace

// ---------------------------------------------------------------- sound

LineSound::LineSound(std::function<void(char)> heard)
    : mHeard(std::move(heard)),
      mAdsi(adsi_tx_init(nullptr, ADSI_STANDARD_CLIP_DTMF)),
      mDtmf(dtmf_tx_init(nullptr)),
      mRx(dtmf_rx_init(nullptr, Digits, this)) {
  // An endless 425 Hz tone (no off time), gated by the cadence.
  tone_gen_descriptor_t* d = tone_gen_descriptor_init(nullptr, 425, kToneDbm0, 0, 0, 1000, 0, 0, 0, 1);
  // The generator takes over what it needs from the descriptor, which can be freed at once.
  mTone = tone_gen_init(nullptr, d);
  tone_gen_descriptor_free(d);
}

LineSound::~LineSound() {
  tone_gen_free(mTone);
  adsi_tx_free(mAdsi);
  dtmf_tx_free(mDtmf);
  dtmf_rx_free(mRx);
}

// An empty list stops the tone, a single entry sounds without end and a longer list alternates
// tone and silence. Voice is switched off because Play lets the two exclude each other; caller ID
// and digits under way are left alone.
void LineSound::Tone(const std::vector<int>& times) {
  mCadence = times;
  mStep = 0;
  mLeft = times.empty() ? 0 : times[0] * kSamplesPerMs;
  mToneOn = !times.empty();
  mVoice = false;
}

// Fills n samples, splitting the block wherever a step ends. With {250, 250} a step is 2000
// samples, so in blocks of 160 the thirteenth holds 80 of tone and 80 of silence. Steps must be
// positive or the loop would not advance, and their number even, since the parity of mStep chooses
// between tone and silence when the list wraps.
void LineSound::Cadence(int16_t* out, int n) {
  const bool endless = mCadence.size() == 1;
  for (int i = 0; i < n;) {
    const int chunk = endless ? n - i : std::min(n - i, mLeft);
    if (mStep % 2 == 0)
      tone_gen(mTone, out + i, chunk);
    else
      std::fill(out + i, out + i + chunk, 0);
    i += chunk;
    if (!endless && (mLeft -= chunk) == 0) {
      mStep = (mStep + 1) % mCadence.size();
      mLeft = mCadence[mStep] * kSamplesPerMs;
    }
  }
}

void LineSound::Voice() {
  mToneOn = false;
  mVoice = true;
}

// Caller ID and digits have their own flags and play to their end.
void LineSound::Quiet() { mToneOn = mVoice = false; }

void LineSound::CallerId(const std::string& text) {
  uint8_t msg[256];
  int len = 0;
  // "A1234C" is sent as a caller number field of "1234": the first call, with length 0, starts the
  // message and sets its terminator, and the second adds the digits between the two letters. The
  // size limit keeps the result within msg. Other text goes out as it stands, cut to 256 bytes.
  if (text.size() >= 2 && text.size() < 200 && text.front() == 'A' && text.back() == 'C') {
    len = adsi_add_field(mAdsi, msg, 0, CLIP_DTMF_C_TERMINATED, nullptr, 0);
    len = adsi_add_field(mAdsi, msg, len, CLIP_DTMF_C_CALLER_NUMBER,
                         reinterpret_cast<const uint8_t*>(text.data() + 1), static_cast<int>(text.size()) - 2);
  } else {
    len = static_cast<int>(std::min(text.size(), sizeof msg));
    memcpy(msg, text.data(), static_cast<size_t>(len));
  }
  if (len > 0 && adsi_tx_put_message(mAdsi, msg, len) > 0) mAdsiOn = true;
}

void LineSound::Dtmf(const std::string& digits) {
  // Zero means that the whole string was queued; otherwise nothing new is marked as playing.
  if (dtmf_tx_put(mDtmf, digits.c_str(), static_cast<int>(digits.size())) == 0) mDtmfOn = true;
}

void LineSound::Play(uint8_t* alaw, int n) {
  // The mix starts as silence, so whatever a source leaves unfilled stays silent.
  mMix.assign(static_cast<size_t>(n), 0);
  mPart.resize(static_cast<size_t>(n));
  // Adds the first got samples of mPart and clips the sum to 16 bits, where a plain cast would
  // wrap loud peaks round.
  auto add = [&](int got) {
    for (int i = 0; i < got; ++i) mMix[static_cast<size_t>(i)] = static_cast<int16_t>(
        std::max(-32768, std::min(32767, mMix[static_cast<size_t>(i)] + mPart[static_cast<size_t>(i)])));
  };
  if (mToneOn) {
    Cadence(mPart.data(), n);
    add(n);
  }
  if (mVoice)
    for (int i = 0; i < n; ++i) {
      // A xorshift generator: mNoise must not be zero, or it would stay zero and give a constant
      // level. The remainder by 6001, less 3000, lies between -3000 and 3000. It overwrites the
      // mix instead of adding, which works because no tone runs with the voice and the other
      // sources come later.
      mNoise ^= mNoise << 13;
      mNoise ^= mNoise >> 17;
      mNoise ^= mNoise << 5;
      mMix[static_cast<size_t>(i)] = static_cast<int16_t>(static_cast<int>(mNoise % (2 * kVoiceAmplitude + 1)) - kVoiceAmplitude);
    }
  if (mAdsiOn) {
    const int got = adsi_tx(mAdsi, mPart.data(), n);
    add(got);
    // Fewer samples than asked for mean that the message has ended, so the source switches itself
    // off; the digits below work the same way.
    mAdsiOn = got == n;
  }
  if (mDtmfOn) {
    const int got = dtmf_tx(mDtmf, mPart.data(), n);
    add(got);
    mDtmfOn = got == n;
  }
  for (int i = 0; i < n; ++i) alaw[i] = linear_to_alaw(mMix[static_cast<size_t>(i)]);
}

// The detector calls Digits from within dtmf_rx, so the handler for a digit runs before this
// returns and may already change the line's tone.
void LineSound::Hear(const uint8_t* alaw, int n) {
  mIn.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) mIn[static_cast<size_t>(i)] = alaw_to_linear(alaw[i]);
  dtmf_rx(mRx, mIn.data(), n);
}

// A plain function because the library takes a C callback. The user pointer is the object given at
// construction, so a LineSound must stay at its address while it lives.
void LineSound::Digits(void* user, const char* digits, int len) {
  LineSound* s = static_cast<LineSound*>(user);
  for (int i = 0; i < len; ++i) s->mHeard(digits[i]);
}

AnalogFirmware::AnalogFirmware(E1Network& net, int board, Kind kind, int lines, std::shared_ptr<MediaDsp> media)
    : mNet(net), mBoard(board), mKind(kind), mMedia(std::move(media)), mLines(static_cast<size_t>(lines)) {
  // The media model gets a bare pointer to this board, which the destructor has to take back
  // because the model is shared and can outlive it.
  if (mMedia) mMedia->SetWire(this);
  FirmwareStart();
}

AnalogFirmware::~AnalogFirmware() {
  // The far ends hold bare pointers to this board; unpairing clears them before it goes.
  for (size_t i = 0; i < mLines.size(); ++i) Unpair(static_cast<int>(i));
  if (mMedia) mMedia->SetWire(nullptr);
}

// Brings the board to its state after a firmware load: queued reports, calls, sounds and ring
// records go. The office's numbers and tones are settings of the emulation and stay.
void AnalogFirmware::FirmwareStart() {
  mOperating.clear();
  mOut.clear();
  for (size_t i = 0; i < mLines.size(); ++i) {
    Line& l = mLines[i];
    // An FXO line the host held goes on-hook at the pair's far end.
    if (mKind == kFxo && l.offHook && l.peer) l.peer->PhoneHook(l.peerLine, false);
    // Starting from a fresh Line resets every field not copied here; what is plugged in, the
    // daughter card and the cable, is carried over.
    Line fresh;
    fresh.daughter = l.daughter;
    fresh.offHook = mKind == kFxs && l.offHook;  // a telephone stays as it is
    fresh.peer = l.peer;
    fresh.peerLine = l.peerLine;
    l = std::move(fresh);
  }
  // Lets the next end of configuration send the daughter, release and line state reports again.
  mConfigured = false;
}

int AnalogFirmware::MediaDspIndex() const { return mKind == kFxo ? kDspA : kDspB; }

// Null for a number outside the board; line numbers from the host and from commands are checked
// this way.
AnalogFirmware::Line* AnalogFirmware::At(int line) {
  return line >= 0 && line < static_cast<int>(mLines.size()) ? &mLines[static_cast<size_t>(line)] : nullptr;
}

void AnalogFirmware::Report(int dsp, const Message& m) { mOut[dsp].push_back(m); }

void AnalogFirmware::Block(int dsp, const uint8_t* bytes, int size) {
  if (size <= 0) return;
  // Exchange gives out nothing for a DSP until a block has reached it.
  mOperating[dsp] = true;
  for (int pos = 0; pos < size;) {
    int len = mKind == kFxo ? FxoLength(bytes[pos]) : E1CommandLength(dsp, bytes[pos]);
    // The second byte counts what follows it, so a value of 3 makes 5 bytes in all. If that byte
    // is not in the block the length becomes 0 and is refused below.
    if (len < 0) len = pos + 1 < size ? bytes[pos + 1] + 2 : 0;
    // Without a valid length the next message cannot be found, so the rest of the block is dropped
    // and the offending code goes back in an invalid report.
    if (len <= 0 || len > size - pos) {
      mNet.Note(mBoard, dsp, true, Message(bytes + pos, bytes + size));
      Report(dsp, Message{kInvalid, bytes[pos]});
      return;
    }
    const Message m(bytes + pos, bytes + pos + len);
    mNet.Note(mBoard, dsp, true, m);
    Handle(dsp, m);
    pos += len;
  }
}

void AnalogFirmware::Handle(int dsp, const Message& m) {
  // Answered alike on both kinds of board: 0xC0, the DSP's text and a closing zero.
  if (m[0] == 0x23) {
    Message a{0xC0};
    const std::string& t = mIdText[dsp];
    a.insert(a.end(), t.begin(), t.end());
    a.push_back(0);
    Report(dsp, a);
    return;
  }
  if (mKind == kFxo) {
    switch (m[0]) {
      case 0x01: case 0x05:
        Hook(m[1], true);
        return;
      case 0x03:
        Hook(m[1], false);
        return;
      case 0x39: {  // flash: on-hook for t x 4 ms
        const int line = m[1];
        Line* l = At(line);
        if (!l) return;
        // Set directly and not through Hook, which would move the generation and end the call; a
        // flash has to leave it standing. A time of 25 gives 100 ms on-hook.
        l->offHook = false;
        if (l->peer) l->peer->PhoneHook(l->peerLine, false);
        // The callback keeps the line's number and looks the line up again when it runs.
        mNet.At(static_cast<uint32_t>(m[2]) * 4, [this, line] {
          if (Line* x = At(line)) {
            x->offHook = true;
            if (x->peer) x->peer->PhoneHook(x->peerLine, true);
          }
          Report(kDspA, Message{kEndOfFlash, static_cast<uint8_t>(line)});
        });
        return;
      }
      case 0x3A: case 0x5A:
        return;
      case 0x24:
      case 0x2F:  // the end of the host's configuration
        // The media model sees both codes each time; the reports below go out once per firmware
        // start.
        if (mMedia) mMedia->Handle(kDspA, m, mOut[kDspA]);
        if (mConfigured) return;
        mConfigured = true;
        {
          // Daughter cards of four channels: channels 0-7 in byte 2, 8-15 in byte 1.
          uint8_t b1 = 0, b2 = 0;
          // Each card's type fills four bits, the lower channels in the low half: types 1 and 2 on
          // channels 0-3 and 4-7 make b2 0x21. Channels the board lacks count as 0.
          for (int i = 0; i < 16; i += 4) {
            const Line* l = At(i);
            const uint8_t t = static_cast<uint8_t>(l ? l->daughter : 0);
            if (i < 8)
              b2 = static_cast<uint8_t>(b2 | (i == 0 ? t : t << 4));
            else
              b1 = static_cast<uint8_t>(b1 | (i == 8 ? t : t << 4));
          }
          Report(kDspA, Message{kDaughter, b1, b2});
          for (size_t i = 0; i < mLines.size(); ++i) Report(kDspA, Message{kRelease, static_cast<uint8_t>(i)});
          for (size_t i = 0; i < mLines.size(); ++i) Report(kDspA, Message{kLineState, static_cast<uint8_t>(i), 1});
        }
        return;
      default:
        break;
    }
    // Codes that are no line messages belong to the media model, which queues its answers in the
    // same list.
    if (mMedia) mMedia->Handle(kDspA, m, mOut[kDspA]);
    return;
  }
  if (dsp == kDspB) {
    if (mMedia) mMedia->Handle(kDspB, m, mOut[kDspB]);
    return;
  }
  // DSP A of an FXS board acts on CAS messages alone. Their channel counts from 1 in the DSP's
  // order, hence the minus 1 and the mapping to a line.
  if (m[0] != kCas || m.size() < 3) return;
  const int line = DspToLine(m[1] - 1);
  Line* l = At(line);
  if (!l) return;
  switch (m[2]) {
    // Replies with the hook state, 1 for off-hook and 9 for on-hook. The first such message also
    // releases the line, and until then PhoneHook reports nothing.
    case 0xD1:
      Report(kDspA, Message{kLineReport, m[1], static_cast<uint8_t>(l->offHook ? 1 : 9)});
      if (!l->released) {
        l->released = true;
        Report(kDspA, Message{kRelease, m[1]});
      }
      break;
    case 1: case 9: {
      const bool on = m[2] == 1;
      // The host may repeat a state; changes alone are recorded for analog_rings and passed to the
      // paired FXO channel.
      if (on != l->ringing) {
        l->rings.push_back({mNet.Now(), on});
        if (l->peer) l->peer->PairRing(l->peerLine, on);
      }
      l->ringing = on;
      break;
    }
    default:
      break;
  }
}

// ---------------------------------------------------------------- FXO

void AnalogFirmware::Hook(int line, bool off) {
  Line* l = At(line);
  if (!l || l->offHook == off) return;
  l->offHook = off;
  // Overtakes what was scheduled for the old state: a pending answer or ring step finds another
  // generation and does nothing, and the tone falls silent at the next Receive.
  ++l->generation;
  if (l->peer) {  // the pair's FXS line sees the hook, no office
    l->peer->PhoneHook(l->peerLine, off);
    return;
  }
  if (!off) {
    l->incoming = false;
    return;
  }
  // A ringing call is answered; any other seizure gets dial tone.
  if (l->incoming) return;
  // A new seizure starts a new number; digits of the last call would spoil the match in Dialled.
  l->dialled.clear();
  Tone(line, mDialTone, l->generation);
}

// The office's cadence, until the call's state changes.
void AnalogFirmware::Tone(int line, const std::vector<int>& times, uint64_t generation) {
  Line* l = At(line);
  if (!l || l->generation != generation) return;
  Sound(line).Tone(times);
  // Ties the sound to this state of the call. Once the generation moves on, Receive sees the
  // difference and quiets the line, so nobody has to stop the tone.
  l->soundGeneration = generation;
}

// "silence" gives an empty list, "continuous" the single 0 that LineSound plays without end, and
// "250,250" its two steps. Other lists need pairs of tone and pause, so "250" alone is refused.
// After a false result *times may hold part of the list.
bool AnalogFirmware::ToneTimes(const std::string& text, std::vector<int>* times) {
  times->clear();
  if (text == "silence") return true;
  if (text == "continuous") {
    times->push_back(0);
    return true;
  }
  for (int t : Times(text)) {
    if (t <= 0 || t > 600000) return false;  // up to 10 minutes a step
    times->push_back(t);
  }
  return times->size() >= 2 && times->size() % 2 == 0;
}

bool AnalogFirmware::IsOfficeCommand(const std::string& c) {
  return c == "analog_number" || c == "analog_dialtone" || c == "analog_unknown" || c == "analog_polarity";
}

// "NUMBER answer|busy|disconnect", "NUMBER [tone] TONE", "TONE" or
// (polarity) "answer|clearing"; *times the tone's (empty for the others).
bool AnalogFirmware::OfficeWords(const std::string& c, const std::vector<std::string>& w, std::vector<int>* times) {
  times->clear();
  if (c == "analog_polarity") return w.size() == 1 && (w[0] == "answer" || w[0] == "clearing");
  if (c != "analog_number") return w.size() == 1 && ToneTimes(w[0], times);
  if (w.size() == 2 && (w[1] == "answer" || w[1] == "busy" || w[1] == "disconnect")) return true;
  return (w.size() == 2 || (w.size() == 3 && w[1] == "tone")) && ToneTimes(w.back(), times);
}

// Created at first use, so a line that has had nothing to play has no digit detector either; dial
// tone creates it before the host dials. The line number must be valid.
LineSound& AnalogFirmware::Sound(int line) {
  Line& l = *At(line);
  if (!l.sound) l.sound.reset(new LineSound([this, line](char d) { Dialled(line, d); }));
  return *l.sound;
}

// A digit the office decoded from the host's dialling.
void AnalogFirmware::Dialled(int line, char d) {
  Line* l = At(line);
  // The office listens to outgoing calls of its own lines; an answered incoming call or a paired
  // line has nothing to dial.
  if (!l || !l->offHook || l->incoming || l->peer) return;
  if (l->dialled.empty()) Tone(line, mUnknownTone, ++l->generation);  // dial tone ends
  l->dialled += d;
  // The match is tried after each digit. With both 12 and 123 set, 12 acts at the second digit and
  // 123 takes over at the third, its new generation cancelling the answer that 12 had scheduled.
  auto number = mNumbers.find(l->dialled);
  if (number == mNumbers.end()) return;
  const uint64_t generation = ++l->generation;
  if (number->second == "tone") {
    Tone(line, mNumberTones[l->dialled], generation);
  } else if (number->second == "busy") {
    Tone(line, kBusy, generation);
  } else if (number->second == "disconnect") {
    // No tone is started, so the new generation leaves the line silent after the reversal.
    Report(kDspA, Message{kReversal, static_cast<uint8_t>(line)});
  } else {
    Tone(line, kRingback, generation);
    mNet.At(2000, [this, line, generation] { Answer(line, generation); });
  }
}

// The called party answers (with a polarity reversal, unless the office
// reverses at the clearing instead) and speaks.
void AnalogFirmware::Answer(int line, uint64_t generation) {
  Line* l = At(line);
  // A hang-up or another digit during the two seconds of ringback has moved the generation, and
  // the call is no longer there to answer.
  if (!l || l->generation != generation || !l->offHook) return;
  // Both counters move together, or the next Receive would take the voice for a leftover and quiet
  // it.
  l->soundGeneration = ++l->generation;
  if (mReversalAtAnswer) Report(kDspA, Message{kReversal, static_cast<uint8_t>(line)});
  Sound(line).Voice();
}

// The far end of the line's call clears: its voice ends; the office
// reverses the polarity when it does so at the clearing, else plays busy.
void AnalogFirmware::FarEndClears(int line) {
  Line* l = At(line);
  if (!l) return;
  const uint64_t generation = ++l->generation;  // the voice goes quiet
  if (mReversalAtAnswer)
    Tone(line, kBusy, generation);
  else
    Report(kDspA, Message{kReversal, static_cast<uint8_t>(line)});
}

// Each call is one step, which schedules the next: even steps start a burst, odd ones end it. With
// cadence 1000,4000 and two bursts the reports come at 0 (on), 1000 (off), 5000 (on) and 6000 ms
// (off). The cadence repeats when the steps run past its end.
void AnalogFirmware::Ring(int line, const std::vector<int>& cadence, int bursts, const std::string& callerId,
                          size_t step, uint64_t generation) {
  Line* l = At(line);
  // Hook moves the generation, so a call answered through it makes no further steps.
  if (!l || l->generation != generation || cadence.empty() || bursts <= 0) return;
  const bool start = step % 2 == 0;
  if (step == 0) l->incoming = true;
  if (!start || !l->offHook) Report(kDspA, Message{kRing, static_cast<uint8_t>(line), static_cast<uint8_t>(start)});
  if (l->offHook && start) return;  // answered: the ringing stops
  if (!start) {
    if (step == 1 && !callerId.empty())
      mNet.At(200, [this, line, callerId, generation] {
        // Caller ID falls into the pause after the first burst, 200 ms after its end, and is
        // dropped if the call has changed by then.
        Line* x = At(line);
        if (!x || x->generation != generation) return;
        Sound(line).CallerId(callerId);
        x->soundGeneration = generation;
      });
    if (--bursts == 0) return;
  }
  const int ms = cadence[step % cadence.size()];
  mNet.At(static_cast<uint32_t>(ms), [this, line, cadence, bursts, callerId, step, generation] {
    Ring(line, cadence, bursts, callerId, step + 1, generation);
  });
}

// ---------------------------------------------------------------- FXS

void AnalogFirmware::PhoneHook(int line, bool off) {
  Line* l = At(line);
  if (!l) return;
  // The state is kept even while the line is unreleased, so that the host's first query gets the
  // true one. A paired FXO channel drives this too, with its own seizures and flashes.
  l->offHook = off;
  if (l->released)
    Report(kDspA, Message{kLineReport, static_cast<uint8_t>(LineToDsp(line) + 1), static_cast<uint8_t>(off ? 1 : 9)});
}

// ---------------------------------------------------------------- pair

bool AnalogFirmware::Pair(AnalogFirmware& fxo, int channel, AnalogFirmware& fxs, int line) {
  if (fxo.mKind != kFxo || fxs.mKind != kFxs || !fxo.At(channel) || !fxs.At(line)) return false;
  // Earlier partners are let go first; otherwise a third line would still point at one of these
  // two.
  fxo.Unpair(channel);
  fxs.Unpair(line);
  Line* a = fxo.At(channel);
  Line* b = fxs.At(line);
  a->peer = &fxs;
  a->peerLine = line;
  b->peer = &fxo;
  b->peerLine = channel;
  // The FXS line sees the FXO's hook from now on.
  b->offHook = a->offHook;
  return true;
}

// Clears both ends and stops both queues, so either side may call it. False means that the line
// had no partner.
bool AnalogFirmware::Unpair(int line) {
  Line* l = At(line);
  if (!l || !l->peer) return false;
  if (Line* far = l->peer->At(l->peerLine)) {
    far->peer = nullptr;
    far->peerLine = -1;
    far->audio.Stop();
  }
  l->peer = nullptr;
  l->peerLine = -1;
  l->audio.Stop();
  return true;
}

// The FXS end's ring: burst starts and ends on the FXO channel while it is
// on-hook.
void AnalogFirmware::PairRing(int line, bool on) {
  Line* l = At(line);
  // A burst's start is held back while the channel is off-hook, but its end passes, so a burst
  // already reported is also seen to finish.
  if (!l || (on && l->offHook)) return;
  Report(kDspA, Message{kRing, static_cast<uint8_t>(line), static_cast<uint8_t>(on)});
}

// The queue of a line holds the sound it is about to receive: the far board pushes into it in
// Send, and this one pops in Receive.
CableAudio* AnalogFirmware::PairAudio(int line) {
  Line* l = At(line);
  if (!l || !l->peer) return nullptr;
  const bool run = mMedia && mMedia->Started() && l->peer->mMedia && l->peer->mMedia->Started();
  if (!run) {
    // With one side's media stopped nobody would fill or drain the queue, so it is stopped and
    // callers get null until both run.
    l->audio.Stop();
    return nullptr;
  }
  if (!l->audio.Running()) l->audio.Start();
  return &l->audio;
}

// Media channel c is line c on both boards.
// The far end's sound of the others.
void AnalogFirmware::Receive(uint8_t* alaw, bool* heard, int channels, int n) {
  for (int c = 0; c < channels && c < static_cast<int>(mLines.size()); ++c) {
    Line& l = mLines[static_cast<size_t>(c)];
    if (l.sound && !l.peer) {
      // The call has moved on since this sound began; tone and voice end here, while caller ID or
      // digits still play out.
      if (l.soundGeneration != l.generation) l.sound->Quiet();
      if (l.sound->Playing()) {
        // The buffer holds n samples for each channel in turn, so channel c starts at c * n.
        l.sound->Play(&alaw[c * n], n);
        heard[c] = true;
      }
      continue;
    }
    CableAudio* q = PairAudio(c);
    if (!q) continue;
    heard[c] = true;
    for (int s = 0; s < n; ++s) q->Pop(&alaw[c * n + s]);
    mMedia->CountCable(q->TakeMissing(), q->TakeDropped());
  }
}

// The office hears what the host sends on a line it holds.
void AnalogFirmware::Send(const uint8_t* alaw, int channels, int n) {
  for (int c = 0; c < channels && c < static_cast<int>(mLines.size()); ++c) {
    const Line& l = mLines[static_cast<size_t>(c)];
    // Digits are decoded here from the host's own audio and arrive in Dialled.
    if (mKind == kFxo && !l.peer && l.offHook && l.sound) l.sound->Hear(&alaw[c * n], n);
    CableAudio* q = l.peer ? l.peer->PairAudio(l.peerLine) : nullptr;
    if (!q) continue;
    for (int s = 0; s < n; ++s) q->Push(&alaw[c * n + s]);
    // Drops count at the receiving end.
    l.peer->mMedia->CountCable(0, q->TakeDropped());
  }
}

// The far ends have sent what this block takes and left room for what it
// sends.
bool AnalogFirmware::Ready(int n) {
  // A paired line whose cable is not running sets no condition, so a board is not held up by a
  // partner that has not started.
  for (size_t c = 0; c < mLines.size(); ++c) {
    const Line& l = mLines[c];
    if (!l.peer) continue;
    const CableAudio* in = PairAudio(static_cast<int>(c));
    const CableAudio* out = l.peer->PairAudio(l.peerLine);
    if ((in && in->Frames() < n) || (out && out->Frames() + n > CableAudio::kCapacityFrames)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- exchange

std::vector<Message> AnalogFirmware::Exchange(int dsp, size_t maxBytes) {
  if (!mOperating[dsp]) return {};
  // The flag is false for messages towards the host; Block notes the other direction with true.
  return TakeReports(mOut[dsp], maxBytes, [&](const Message& m) { mNet.Note(mBoard, dsp, false, m); });
}

// One entry per paired line, so a board at the end of several cables is listed several times.
void AnalogFirmware::PeerBoards(std::vector<int>* out) const {
  for (const Line& l : mLines)
    if (l.peer) out->push_back(l.peer->mBoard);
}

// Looks up with find because indexing would insert an entry, which a const method cannot do.
bool AnalogFirmware::Pending(int dsp) const {
  auto on = mOperating.find(dsp);
  auto q = mOut.find(dsp);
  return on != mOperating.end() && on->second && q != mOut.end() && !q->second.empty();
}

// FXS links are internal: always up (status 0). The FXO board has no
// links and no status area: its media ring's index word lies there.
std::vector<uint16_t> AnalogFirmware::StatusArea() const {
  if (mKind == kFxo) return {};
  std::vector<uint16_t> w(E1Firmware::kStatusWords, 0);
  w[62] = 0x40;
  return w;
}

// ---------------------------------------------------------------- control

std::string AnalogFirmware::Control(const std::string& c, const std::vector<std::string>& w) {
  auto line = [&](size_t i, Line** l) {
    char* end = nullptr;
    const long v = i < w.size() ? strtol(w[i].c_str(), &end, 10) : -1;
    *l = i < w.size() && *end == 0 ? At(static_cast<int>(v)) : nullptr;
    return static_cast<int>(v);
  };
  Line* l = nullptr;
  // Parsed for every command but checked further down, because the office commands begin with a
  // telephone number or a tone and not with a line.
  const int ch = line(0, &l);
  if (IsOfficeCommand(c) && mKind == kFxo) {
    std::vector<int> times;
    if (!OfficeWords(c, w, &times)) return c == "analog_polarity" ? "error answer or clearing" : "error bad tone";
    if (c == "analog_polarity") {
      mReversalAtAnswer = w[0] == "answer";
      return "ok";
    }
    // Three words can be nothing but the tone form. With two, the second is a tone unless it is
    // one of the three outcomes; OfficeWords has already checked it.
    if (c == "analog_number" && (w.size() == 3 || (w[1] != "answer" && w[1] != "busy" && w[1] != "disconnect"))) {
      mNumberTones[w[0]] = times;
      mNumbers[w[0]] = "tone";
    } else if (c == "analog_number") {
      mNumbers[w[0]] = w[1];
    } else {
      (c == "analog_dialtone" ? mDialTone : mUnknownTone) = times;
    }
    return "ok";
  }
  if (c == "analog_daughter" && w.size() >= 1 && mKind == kFxo) {
    // Each word sets four channels, so "1 2" gives 0-3 type 1 and 4-7 type 2. The host learns of
    // it at the end of its next configuration.
    for (size_t i = 0; i < w.size(); ++i)
      for (int k = 0; k < 4; ++k)
        if (Line* x = At(static_cast<int>(i) * 4 + k)) x->daughter = atoi(w[i].c_str());
    return "ok";
  }
  // The second word is pairs of hex digits, so "CA0001" queues the bytes 0xCA, 0 and 1 as they
  // are.
  if (c == "analog_report" && w.size() == 2 && w[1].size() % 2 == 0 && w[0] == "0") {  // any report of DSP 0
    Message m;
    for (size_t i = 0; i < w[1].size(); i += 2) m.push_back(static_cast<uint8_t>(strtol(w[1].substr(i, 2).c_str(), nullptr, 16)));
    Report(kDspA, m);
    return "ok";
  }
  if (!l) return "error bad line";
  if (mKind == kFxo) {
    if (c == "analog_ring" && (w.size() == 3 || w.size() == 4)) {
      Ring(ch, Times(w[1]), atoi(w[2].c_str()), w.size() == 4 ? w[3] : "", 0, l->generation);
      return "ok";
    }
    if (c == "analog_dialled" && w.size() == 1) return "ok " + l->dialled;
    if (c == "analog_reversal" && w.size() == 1) {
      Report(kDspA, Message{kReversal, static_cast<uint8_t>(ch)});
      return "ok";
    }
    if (c == "analog_busy" && w.size() == 1) {
      // The new generation also cancels an answer or a ring still to come.
      Tone(ch, kBusy, ++l->generation);
      return "ok";
    }
    if (c == "analog_hangup" && w.size() == 1) {
      // A paired line has a telephone line at its far end and no office that could clear.
      if (!l->offHook || l->peer) return "error no call on the line";
      FarEndClears(ch);
      return "ok";
    }
    if (c == "analog_plug" && w.size() == 2) {
      l->present = w[1] == "1";
      Report(kDspA, Message{kLineState, static_cast<uint8_t>(ch), static_cast<uint8_t>(l->present)});
      return "ok";
    }
    if (c == "analog_parallel" && w.size() == 2) {  // the parallel telephone of a high-impedance channel
      Report(kDspA, Message{w[1] == "off" ? kSeizure : kRelease, static_cast<uint8_t>(ch)});
      return "ok";
    }
    if (c == "analog_dtmf" && w.size() == 2) {
      Sound(ch).Dtmf(w[1]);
      return "ok";
    }
    return "error bad command";
  }
  // Reports of DSP A number channels from 1 in the DSP's order, the reverse of the mapping in
  // Handle. The pulse report of DSP B below takes the plain line number.
  const uint8_t dspCh = static_cast<uint8_t>(LineToDsp(ch) + 1);
  if (c == "analog_hook" && w.size() == 2 && (w[1] == "off" || w[1] == "on")) {
    PhoneHook(ch, w[1] == "off");
    return "ok";
  }
  if (c == "analog_flash" && w.size() == 2) {
    PhoneHook(ch, false);
    mNet.At(static_cast<uint32_t>(atoi(w[1].c_str())), [this, ch] { PhoneHook(ch, true); });
    return "ok";
  }
  if (c == "analog_dtmf" && w.size() == 2) {
    Sound(ch).Dtmf(w[1]);
    return "ok";
  }
  if (c == "analog_pulse" && (w.size() == 2 || w.size() == 4)) {  // one digit: breaks and makes (60, 40 ms)
    const int digit = atoi(w[1].c_str());
    // Digit 3 breaks at 0, 100 and 200 ms for 60 ms each and is reported at 300 ms; digit 0 is ten
    // breaks, reported at 1000 ms.
    const int breaks = digit == 0 ? 10 : digit;
    const int breakMs = w.size() == 4 ? atoi(w[2].c_str()) : 60, makeMs = w.size() == 4 ? atoi(w[3].c_str()) : 40;
    if (breakMs <= 0 || makeMs <= 0) return "error bad times";
    const int period = breakMs + makeMs;
    for (int i = 0; i < breaks; ++i) {
      mNet.At(static_cast<uint32_t>(i * period), [this, ch] { PhoneHook(ch, false); });
      mNet.At(static_cast<uint32_t>(i * period + breakMs), [this, ch] { PhoneHook(ch, true); });
    }
    // The DSP's pulse detector reports the digit after its last make.
    mNet.At(static_cast<uint32_t>(breaks * period), [this, ch, digit] {
      Report(kDspB, Message{kPulse, static_cast<uint8_t>(ch), static_cast<uint8_t>(digit)});
    });
    return "ok";
  }
  if (c == "analog_block" && w.size() == 2) {
    // Base 0 lets the code be given in decimal or, with 0x, in hex.
    Report(kDspA, Message{static_cast<uint8_t>(strtol(w[1].c_str(), nullptr, 0)), dspCh});
    return "ok";
  }
  if (c == "analog_release" && w.size() == 1) {
    Report(kDspA, Message{kRelease, dspCh});
    return "ok";
  }
  if (c == "analog_pattern" && w.size() == 2) {
    Report(kDspA, Message{kLineReport, dspCh, static_cast<uint8_t>(atoi(w[1].c_str()))});
    return "ok";
  }
  if (c == "analog_rings" && w.size() == 1) {
    // Each change of the ring is its time and 1 or 0: a burst from 1200 to 2200 reads "1200:1
    // 2200:0".
    std::string out = "ok";
    for (const auto& r : l->rings) out += " " + std::to_string(r.first) + (r.second ? ":1" : ":0");
    return out;
  }
  return "error bad command";
}

}  // namespace zemu
