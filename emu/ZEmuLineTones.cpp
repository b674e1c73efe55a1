/*
 * Listens to line audio and makes it. ToneDetector cuts its input into ticks, runs each through
 * spandsp's DTMF receiver and four band filters, and queues a report when a digit changes or a new
 * kind of sound has lasted long enough. DetectorSettings::Apply sets those times and the band, and
 * its generation count tells a detector to redo its filters. FarEnd plays the other side: a tone
 * cadence or an A-law file, then silence.
 */
#include "ZEmuLineTones.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>

#include <spandsp.h>

namespace zemu {

namespace {

const uint8_t kToneReport = 196;
const double kPi = 3.14159265358979323846;
const double kRate = 8000;
// Below this mean power a tick is silence.
const double kSilencePower = 100.0 * 100.0;
// A tone holds at least this share of a tick's power in its band.
const double kBandShare = 0.5;
// Half-width of the fixed tones' bands (Hz).
const double kToneHalfBand = 30;
const double kFixed[3] = {600, 1000, 1100};
// Sine amplitude of 0 dBm0 in 16-bit linear samples.
const double kZeroDbm0 = 22768;
const char kKeypad[4][4] = {{'1', '2', '3', 'A'}, {'4', '5', '6', 'B'}, {'7', '8', '9', 'C'}, {'*', '0', '#', 'D'}};

int U16(const Message& m, size_t at) { return at + 1 < m.size() ? (m[at] << 8) | m[at + 1] : 0; }

}  // namespace

// The times arrive as ticks less one, so byte 0 means one tick. Band edges are divided by 8.192 to
// give Hz: 4096 is 500 Hz. Short or other messages change nothing.
void DetectorSettings::Apply(const Message& m) {
  if (m.size() >= 12 && m[0] == 0x33) {
    silence = m[1] + 1;
    band = m[4] + 1;
    tone600 = m[5] + 1;
    tone1000 = m[6] + 1;
    fax = m[8] + 1;
    voice = m[10] + 1;
    ++generation;
  } else if (m.size() >= 6 && m[0] == 0x37) {
    bandLow = U16(m, 2) / 8.192;
    bandHigh = U16(m, 4) / 8.192;
    if (bandHigh <= bandLow) bandHigh = bandLow + 1;
    ++generation;
  }
}

// ---------------------------------------------------------------- detector

void ToneDetector::Biquad::BandPass(double low, double high) {
  // Centred on the geometric mean of the edges with gain 1 there, so a filter's output power can
  // be compared with the tick's total. The coefficient for x1 is zero in this form, which is why
  // Step has no such term.
  const double f0 = sqrt(low * high), q = f0 / (high - low);
  const double w = 2 * kPi * f0 / kRate, alpha = sin(w) / (2 * q), a0 = 1 + alpha;
  b0 = alpha / a0;
  b2 = -alpha / a0;
  a1 = -2 * cos(w) / a0;
  a2 = (1 - alpha) / a0;
}

double ToneDetector::Biquad::Step(double x) {
  const double y = b0 * x + b2 * x2 - a1 * y1 - a2 * y2;
  x2 = x1;
  x1 = x;
  y2 = y1;
  y1 = y;
  return y;
}

ToneDetector::ToneDetector(int channel, const DetectorSettings& settings)
    : mChannel(channel), mSettings(settings), mDtmf(dtmf_rx_init(nullptr, nullptr, nullptr)) {
  dtmf_rx_set_realtime_callback(mDtmf, Digit, this);
}

ToneDetector::~ToneDetector() { dtmf_rx_free(mDtmf); }

void ToneDetector::Digit(void* user, int code, int, int) {
  ToneDetector* d = static_cast<ToneDetector*>(user);
  // Noted even with reports off, because Tick holds its state while a digit sounds. Code 0 is the
  // digit's end and is reported as 0xF0.
  d->mInDigit = code != 0;
  if (!d->mReport) return;
  d->mOut->push_back(Message{kToneReport, static_cast<uint8_t>(d->mChannel), DtmfReportCode(code)});
}

// The row goes in the high four bits and the column is added to 4: '5' is row 1, column 1, so
// 0x15. Anything not on the keypad, zero included, gives 0xF0.
uint8_t DtmfReportCode(int digit) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c)
      if (kKeypad[r][c] == digit) return static_cast<uint8_t>(0x04 + 0x10 * r + c);
  return 0xF0;
}

int ToneDetector::Needed(int kind) const {
  switch (kind) {
    case -1: return mSettings.silence;
    case 0: return mSettings.band;
    case 1: return mSettings.tone600;
    case 2: return mSettings.tone1000;
    case 3: return mSettings.fax;
    default: return mSettings.voice;
  }
}

// Ticks of one quiet level in a row after which the detector has settled:
// the power window and two DTMF blocks (102 samples each) hold only it.
const int kSettledTicks = 16;
const int kDtmfBlock = 102;

// True means these n samples need no Detect. That holds only for whole ticks of the level already
// settled, with silence as the reported state, no digit or change pending and the filters up to
// date. The count is kept for the next Detect.
bool ToneDetector::SkipQuiet(int level, int n) {
  if (n % DetectorSettings::kTickSamples != 0 || level != mQuietLevel || mQuietTicks < kSettledTicks ||
      mInDigit || mState != -1 || mCandidate != -1 || mCount < Needed(-1) || mGeneration != mSettings.generation)
    return false;
  mSkipped += n;
  return true;
}

void ToneDetector::Detect(const int16_t* in, int n, bool report, std::deque<Message>& out) {
  if (mSkipped > 0) {
    // The skipped quiet samples' place in the DTMF receiver's block.
    int16_t quiet[kDtmfBlock];
    for (int16_t& q : quiet) q = static_cast<int16_t>(mQuietLevel);
    // Whole blocks of a steady level leave the receiver as it was, so only the remainder is played
    // to it: 320 skipped samples need 320 % 102 = 14.
    dtmf_rx(mDtmf, quiet, static_cast<int>(mSkipped % kDtmfBlock));
    mSkipped = 0;
  }
  const int tick = DetectorSettings::kTickSamples;
  for (int at = 0; at < n; at += tick) {
    const int k = n - at < tick ? n - at : tick;
    bool flat = k == tick;
    for (int i = 1; i < k && flat; ++i) flat = in[at + i] == in[at];
    if (!flat) {
      mQuietTicks = 0;
    } else if (in[at] == mQuietLevel) {
      ++mQuietTicks;
    } else {
      mQuietLevel = in[at];
      mQuietTicks = 1;
    }
  }
  if (mGeneration != mSettings.generation) {
    mGeneration = mSettings.generation;
    mFilters[0].BandPass(mSettings.bandLow, mSettings.bandHigh);
    for (int i = 0; i < 3; ++i) mFilters[i + 1].BandPass(kFixed[i] - kToneHalfBand, kFixed[i] + kToneHalfBand);
  }
  mOut = &out;
  mReport = report;
  for (int at = 0; at < n; at += DetectorSettings::kTickSamples) {
    const int k = n - at < DetectorSettings::kTickSamples ? n - at : DetectorSettings::kTickSamples;
    Tick(in + at, k, report, out);
  }
}

// One 4 ms tick: the tick's kind, then a report once a new kind has lasted
// its validation time.
void ToneDetector::Tick(const int16_t* in, int n, bool report, std::deque<Message>& out) {
  // Run first, so that mInDigit already covers this tick when its kind is chosen below.
  dtmf_rx(mDtmf, in, n);
  double energy = 0, band[4] = {};
  for (int i = 0; i < n; ++i) {
    const double x = in[i];
    energy += x * x;
    for (int f = 0; f < 4; ++f) {
      const double y = mFilters[f].Step(x);
      band[f] += y * y;
    }
  }
  // Classified over the last kWindow ticks: the beats of two close
  // frequencies do not break a tone.
  Power& p = mWindow[mWindowAt];
  mWindowAt = (mWindowAt + 1) % kWindow;
  p.energy = energy;
  p.samples = n;
  for (int f = 0; f < 4; ++f) p.band[f] = band[f];
  double total = 0, share[4] = {};
  int samples = 0;
  for (const Power& w : mWindow) {
    total += w.energy;
    samples += w.samples;
    for (int f = 0; f < 4; ++f) share[f] += w.band[f];
  }
  int kind = -1;
  if (mInDigit) {
    kind = mState;  // no change while a digit sounds
  } else if (samples > 0 && total / samples > kSilencePower) {
    // Loud sound is kind 4 unless a filter holds at least half the power, and the strongest such
    // filter wins: with a total of 1000 and shares of 600 and 700, the 700 gives the kind.
    kind = 4;
    double best = kBandShare * total;
    for (int f = 0; f < 4; ++f)
      if (share[f] >= best) {
        best = share[f];
        kind = f;
      }
  }
  if (kind == mCandidate) {
    ++mCount;
  } else {
    mCandidate = kind;
    mCount = 1;
  }
  // Equality makes a kind take effect once, on the tick that completes its time: with 3 needed,
  // the third in a row. Going back to the present state reports nothing.
  if (mCount != Needed(kind) || kind == mState) return;
  static const uint8_t kOn[4] = {0xD0, 0xFA, 0xFB, 0xF9};
  std::vector<uint8_t> codes;
  // Leaving the band tone has a code of its own, ahead of the new kind: band to silence gives
  // 0xE0, then 0xEF.
  if (mState == 0) codes.push_back(0xE0);
  if (kind >= 0 && kind < 4)
    codes.push_back(kOn[kind]);
  else if (kind == 4)
    codes.push_back(0xEE);
  else
    codes.push_back(0xEF);  // after a 425 Hz tone's end too
  mState = kind;
  if (!report) return;
  for (uint8_t c : codes) out.push_back(Message{kToneReport, static_cast<uint8_t>(mChannel), c});
}

// ---------------------------------------------------------------- far end

bool FarEnd::SetCadence(const std::vector<std::string>& w, std::string* why) {
  if (w.size() < 3 || w.size() > 4) return *why = "usage F1[+F2] LEVEL ON,OFF,... [REPEATS]", false;
  char* end = nullptr;
  double f1 = strtod(w[0].c_str(), &end), f2 = 0;
  if (*end == '+') f2 = strtod(end + 1, &end);
  if (*end || f1 <= 0 || f1 >= 4000 || f2 < 0 || f2 >= 4000) return *why = "bad frequency", false;
  const double level = strtod(w[1].c_str(), &end);
  if (*end || w[1].empty() || level > 3 || level < -60) return *why = "bad level", false;
  std::vector<long> times;
  for (const char* p = w[2].c_str(); *p;) {
    const long ms = strtol(p, &end, 10);
    if (end == p || ms < 0 || ms > 600000 || (*end && *end != ',')) return *why = "bad times", false;
    // Kept in samples, 8 to the millisecond: 2000,4000 becomes 16000 on and 32000 off.
    times.push_back(ms * 8);
    p = *end ? end + 1 : end;
  }
  long repeats = 1;
  if (w.size() == 4) {
    repeats = strtol(w[3].c_str(), &end, 10);
    if (*end || w[3].empty() || repeats < 0) return *why = "bad repeats", false;
  }
  long total = 0;
  for (long t : times) total += t;
  // At least one time must be above zero, or Play would step through empty phases without end when
  // REPEATS is 0. This also refuses an empty list before times[0] is read.
  if (total == 0) return *why = "bad times", false;
  // Members change only from here on, so a bad command leaves the present sound as it was.
  mF1 = f1;
  mF2 = f2;
  mAmplitude = kZeroDbm0 * pow(10, level / 20);
  mTimes = times;
  mPhase = 0;
  mLeft = times[0];
  mRepeats = repeats;
  mPlayed = 0;
  mSample = 0;
  mIsFile = false;
  mActive = true;
  return true;
}

bool FarEnd::SetFile(const std::string& path, std::string* why) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return *why = "cannot read " + path, false;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t from = 0, size = bytes.size();
  // A file without this header is taken as raw A-law from its first byte.
  if (size >= 12 && memcmp(bytes.data(), "RIFF", 4) == 0 && memcmp(bytes.data() + 8, "WAVE", 4) == 0) {
    bool data = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
      const size_t len = bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 | static_cast<size_t>(bytes[at + 7]) << 24;
      if (memcmp(bytes.data() + at, "fmt ", 4) == 0 && at + 10 <= bytes.size() && (bytes[at + 8] | bytes[at + 9] << 8) != 6)
        return *why = "not A-law", false;
      if (memcmp(bytes.data() + at, "data", 4) == 0) {
        from = at + 8;
        size = len < bytes.size() - from ? len : bytes.size() - from;
        data = true;
        break;
      }
      // Chunks are padded to an even length: 5 bytes of content advance by 8 + 5 + 1 = 14.
      at += 8 + len + (len & 1);
    }
    if (!data) return *why = "no data chunk", false;
  }
  mSamples.resize(size);
  for (size_t i = 0; i < size; ++i) mSamples[i] = alaw_to_linear(bytes[from + i]);
  mAt = 0;
  mIsFile = true;
  mActive = true;
  return true;
}

// Each wrap of mPhase completes one play of the list. With two times and REPEATS 2, the fourth
// call ends the sound; with 0 it never ends by itself.
void FarEnd::NextPhase() {
  if (++mPhase == mTimes.size()) {
    mPhase = 0;
    if (mRepeats != 0 && ++mPlayed >= mRepeats) {
      mActive = false;
      return;
    }
  }
  mLeft = mTimes[mPhase];
}

void FarEnd::Play(int16_t* out, int n) {
  for (int i = 0; i < n; ++i) {
    int16_t v = 0;
    if (mActive && mIsFile) {
      if (mAt < mSamples.size()) v = mSamples[mAt++];
      if (mAt >= mSamples.size()) mActive = false;
    } else if (!mIsFile) {
      while (mActive && mLeft <= 0) NextPhase();
      // Even phases sound and odd ones are pauses. mSample runs on through the pauses, so t is the
      // time since the cadence began.
      if (mActive && mPhase % 2 == 0) {
        const double t = static_cast<double>(mSample) / kRate;
        double s = sin(2 * kPi * mF1 * t);
        if (mF2 > 0) s += sin(2 * kPi * mF2 * t);
        v = static_cast<int16_t>(mAmplitude * s);
      }
      ++mSample;
      --mLeft;
    }
    out[i] = v;
  }
}

}  // namespace zemu
