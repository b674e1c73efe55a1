#include "ZEmuAnalog.h"

#include <stdlib.h>

#include <sstream>

#include "ZEmuE1Firmware.h"
#include "ZEmuMedia.h"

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
  switch (code) {
    case 0x01: case 0x03: case 0x05: return 2;
    case 0x39: case 0x3A: case 0x5A: return 3;
    case 0x24: return 1;
    default: return E1CommandLength(kDspB, code);
  }
}

std::vector<int> Times(const std::string& list) {
  std::vector<int> out;
  std::stringstream in(list);
  for (std::string t; std::getline(in, t, ',');) out.push_back(atoi(t.c_str()));
  return out;
}

// The DSP's tone code of a DTMF digit: 0x04 + 0x10 x row + column; -1 none.
int DtmfCode(char digit) {
  static const char* const kRows[4] = {"123A", "456B", "789C", "*0#D"};
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (kRows[r][c] == digit) return 0x04 + 0x10 * r + c;
  return -1;
}

char DtmfDigit(int code) {
  static const char* const kRows[4] = {"123A", "456B", "789C", "*0#D"};
  const int r = (code - 0x04) >> 4, c = (code - 0x04) & 0x0F;
  return r >= 0 && r < 4 && c >= 0 && c < 4 ? kRows[r][c] : 0;
}

const uint8_t kTone = 196, kDtmfEnd = 197;
const uint8_t kToneOn = 0xD0, kToneOff = 0xE0, kVoice = 0xEE, kSilence = 0xEF, kDigitEnd = 0xF0;
const uint32_t kDigitMs = 50, kDigitGapMs = 55;

}  // namespace

AnalogFirmware::AnalogFirmware(E1Network& net, int board, Kind kind, int lines, std::shared_ptr<MediaDsp> media)
    : mNet(net), mBoard(board), mKind(kind), mMedia(std::move(media)), mLines(static_cast<size_t>(lines)) {
  FirmwareStart();
}

AnalogFirmware::~AnalogFirmware() {}

void AnalogFirmware::FirmwareStart() {
  mOperating.clear();
  mOut.clear();
  for (Line& l : mLines) {
    const int daughter = l.daughter;
    const bool offHook = mKind == kFxs && l.offHook;
    l = Line();
    l.daughter = daughter;
    l.offHook = offHook;  // a telephone stays as it is
  }
  mConfigured = false;
}

int AnalogFirmware::MediaDspIndex() const { return mKind == kFxo ? kDspA : kDspB; }

AnalogFirmware::Line* AnalogFirmware::At(int line) {
  return line >= 0 && line < static_cast<int>(mLines.size()) ? &mLines[static_cast<size_t>(line)] : nullptr;
}

void AnalogFirmware::Report(int dsp, const Message& m) { mOut[dsp].push_back(m); }

void AnalogFirmware::Block(int dsp, const uint8_t* bytes, int size) {
  if (size <= 0) return;
  mOperating[dsp] = true;
  for (int pos = 0; pos < size;) {
    int len = mKind == kFxo ? FxoLength(bytes[pos]) : E1CommandLength(dsp, bytes[pos]);
    if (len < 0) len = pos + 1 < size ? bytes[pos + 1] + 2 : 0;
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
        if (!At(line)) return;
        At(line)->offHook = false;
        mNet.At(static_cast<uint32_t>(m[2]) * 4, [this, line] {
          if (Line* l = At(line)) l->offHook = true;
          Report(kDspA, Message{kEndOfFlash, static_cast<uint8_t>(line)});
        });
        return;
      }
      case 0x3A: case 0x5A:
        return;
      case 0x32:
        Dialled(m[1], m[2]);
        return;
      case 0x24:
      case 0x2F:  // the end of the host's configuration
        if (mMedia) mMedia->Handle(kDspA, m, mOut[kDspA]);
        if (mConfigured) return;
        mConfigured = true;
        {
          // Daughter cards of four channels: channels 0-7 in byte 2, 8-15 in byte 1.
          uint8_t b1 = 0, b2 = 0;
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
        if (mMedia) mMedia->Handle(kDspA, m, mOut[kDspA]);
        return;
    }
  }
  if (dsp == kDspB) {
    if (mMedia) mMedia->Handle(kDspB, m, mOut[kDspB]);
    return;
  }
  if (m[0] != kCas || m.size() < 3) return;
  const int line = DspToLine(m[1] - 1);
  Line* l = At(line);
  if (!l) return;
  switch (m[2]) {
    case 0xD1:
      Report(kDspA, Message{kLineReport, m[1], static_cast<uint8_t>(l->offHook ? 1 : 9)});
      if (!l->released) {
        l->released = true;
        Report(kDspA, Message{kRelease, m[1]});
      }
      break;
    case 1: case 9: {
      const bool on = m[2] == 1;
      if (on != l->ringing) l->rings.push_back({mNet.Now(), on});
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
  ++l->generation;
  if (!off) {
    l->incoming = false;
    return;
  }
  // A ringing call is answered; any other seizure gets dial tone.
  if (l->incoming) return;
  l->dialled.clear();
  Tone(line, mDialTone, 0, l->generation);
}

// The DSP's detector reports of a cadence the office plays: 425 Hz on and
// off, until the call's state changes. A tone's end is reported as the
// detector does when silence follows: its end, then the silence.
void AnalogFirmware::Tone(int line, const std::vector<int>& times, size_t step, uint64_t generation) {
  Line* l = At(line);
  if (!l || l->generation != generation || times.empty()) return;
  const bool on = step % 2 == 0;
  if (on) {
    Report(kDspA, Message{kTone, static_cast<uint8_t>(line), kToneOn});
  } else {
    Report(kDspA, Message{kTone, static_cast<uint8_t>(line), kToneOff});
    Report(kDspA, Message{kTone, static_cast<uint8_t>(line), kSilence});
  }
  if (times.size() == 1 && times[0] == 0) return;  // continuous
  const int ms = times[step % times.size()];
  mNet.At(static_cast<uint32_t>(ms > 0 ? ms : 1), [this, line, times, step, generation] {
    Tone(line, times, step + 1, generation);
  });
}

bool AnalogFirmware::ToneTimes(const std::string& text, std::vector<int>* times) {
  times->clear();
  if (text == "silence") return true;
  if (text == "continuous") {
    times->push_back(0);
    return true;
  }
  for (int t : Times(text)) {
    if (t <= 0) return false;
    times->push_back(t);
  }
  return times->size() >= 2 && times->size() % 2 == 0;
}

// Digits as the detector of the channel's DSP reports them.
void AnalogFirmware::Digits(int dsp, int channel, const std::string& digits) {
  uint32_t at = 0;
  for (char d : digits) {
    const int code = DtmfCode(d);
    if (code < 0) continue;
    mNet.At(at, [this, dsp, channel, code] { Report(dsp, Message{kTone, static_cast<uint8_t>(channel), static_cast<uint8_t>(code)}); });
    mNet.At(at + kDigitMs, [this, dsp, channel] { Report(dsp, Message{kTone, static_cast<uint8_t>(channel), kDigitEnd}); });
    at += kDigitMs + kDigitGapMs;
  }
}

// A digit the host dialled on an FXO line (0x32): the office hears it.
void AnalogFirmware::Dialled(int line, int code) {
  Line* l = At(line);
  mNet.At(kDigitMs + kDigitGapMs, [this, line] { Report(kDspA, Message{kDtmfEnd, static_cast<uint8_t>(line)}); });
  if (!l || !l->offHook || l->incoming) return;
  const char d = DtmfDigit(code);
  if (!d) return;
  if (l->dialled.empty()) Tone(line, mUnknownTone, 0, ++l->generation);  // dial tone ends
  l->dialled += d;
  auto number = mNumbers.find(l->dialled);
  if (number == mNumbers.end()) return;
  const uint64_t generation = ++l->generation;
  if (number->second == "tone") {
    Tone(line, mNumberTones[l->dialled], 0, generation);
  } else if (number->second == "busy") {
    Tone(line, 250, 250, generation);
  } else if (number->second == "disconnect") {
    Report(kDspA, Message{kReversal, static_cast<uint8_t>(line)});
  } else {
    Tone(line, 1000, 4000, generation);
    mNet.At(2000, [this, line, generation] { Answer(line, generation); });
  }
}

// The called party answers with a polarity reversal and speaks.
void AnalogFirmware::Answer(int line, uint64_t generation) {
  Line* l = At(line);
  if (!l || l->generation != generation || !l->offHook) return;
  ++l->generation;
  Report(kDspA, Message{kReversal, static_cast<uint8_t>(line)});
  Report(kDspA, Message{kTone, static_cast<uint8_t>(line), kVoice});
}

void AnalogFirmware::Ring(int line, const std::vector<int>& cadence, int bursts, const std::string& callerId,
                          size_t step, uint64_t generation) {
  Line* l = At(line);
  if (!l || l->generation != generation || cadence.empty() || bursts <= 0) return;
  const bool start = step % 2 == 0;
  if (step == 0) l->incoming = true;
  if (!start || !l->offHook) Report(kDspA, Message{kRing, static_cast<uint8_t>(line), static_cast<uint8_t>(start)});
  if (l->offHook && start) return;  // answered: the ringing stops
  if (!start) {
    if (step == 1 && !callerId.empty()) mNet.At(200, [this, line, callerId] { Digits(kDspA, line, callerId); });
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
  l->offHook = off;
  if (l->released)
    Report(kDspA, Message{kLineReport, static_cast<uint8_t>(LineToDsp(line) + 1), static_cast<uint8_t>(off ? 1 : 9)});
}

// ---------------------------------------------------------------- exchange

std::vector<Message> AnalogFirmware::Exchange(int dsp, size_t maxBytes) {
  if (!mOperating[dsp]) return {};
  return TakeReports(mOut[dsp], maxBytes, [&](const Message& m) { mNet.Note(mBoard, dsp, false, m); });
}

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
  const int ch = line(0, &l);
  if (c == "analog_number" && (w.size() == 2 || w.size() == 3) && mKind == kFxo) {
    if (w.size() == 3 || (w[1] != "answer" && w[1] != "busy" && w[1] != "disconnect")) {
      // A tone of its own: "tone TIMES", or TIMES alone.
      std::vector<int> times;
      if ((w.size() == 3 && w[1] != "tone") || !ToneTimes(w.back(), &times)) return "error bad tone";
      mNumberTones[w[0]] = times;
      mNumbers[w[0]] = "tone";
      return "ok";
    }
    mNumbers[w[0]] = w[1];
    return "ok";
  }
  if ((c == "analog_dialtone" || c == "analog_unknown") && w.size() == 1 && mKind == kFxo) {
    std::vector<int> times;
    if (!ToneTimes(w[0], &times)) return "error bad tone";
    (c == "analog_dialtone" ? mDialTone : mUnknownTone) = times;
    return "ok";
  }
  if (c == "analog_daughter" && w.size() >= 1 && mKind == kFxo) {
    for (size_t i = 0; i < w.size(); ++i)
      for (int k = 0; k < 4; ++k)
        if (Line* x = At(static_cast<int>(i) * 4 + k)) x->daughter = atoi(w[i].c_str());
    return "ok";
  }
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
      Tone(ch, 250, 250, ++l->generation);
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
      Digits(kDspA, ch, w[1]);
      return "ok";
    }
    return "error bad command";
  }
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
    Digits(kDspB, ch, w[1]);
    return "ok";
  }
  if (c == "analog_pulse" && (w.size() == 2 || w.size() == 4)) {  // one digit: breaks and makes (60, 40 ms)
    const int digit = atoi(w[1].c_str());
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
    std::string out = "ok";
    for (const auto& r : l->rings) out += " " + std::to_string(r.first) + (r.second ? ":1" : ":0");
    return out;
  }
  return "error bad command";
}

}  // namespace zemu
