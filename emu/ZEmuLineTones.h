// Tones of an emulated line: the media DSP's tone detector (the 425 Hz
// band of the 0x37 message, 600, 1000 and 1100 Hz, voice, silence and DTMF,
// each validated for the times of the 0x33 message) and the far end that
// plays cadences and A-law files into a line's input.
#pragma once

#include <stdint.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

struct dtmf_rx_state_s;

namespace zemu {

typedef std::vector<uint8_t> Message;

// The tone report code of a DTMF digit ('0' .. '9', '*', '#', 'A' .. 'D');
// 0 (the digit ended) or any other: the end of DTMF.
uint8_t DtmfReportCode(int digit);

// Detector settings shared by a DSP's lines.
struct DetectorSettings {
  static const int kTickSamples = 32;  // 4 ms detector ticks
  // Validation ticks (byte + 1 of the 0x33 message): silence (byte 1), the
  // 425 Hz band (4), 600 Hz (5), 1000 Hz (6), fax (8), voice (10).
  int silence = 12, band = 12, tone600 = 8, tone1000 = 8, fax = 8, voice = 20;
  double bandLow = 400, bandHigh = 450;  // Hz, from the 0x37 message
  unsigned generation = 0;               // changes with every message
  // Takes a 0x33 or 0x37 message.
  void Apply(const Message& m);
};

// One line's detector: reports as [196, channel, code] into out.
class ToneDetector {
 public:
  ToneDetector(int channel, const DetectorSettings& settings);
  ~ToneDetector();
  ToneDetector(const ToneDetector&) = delete;
  ToneDetector& operator=(const ToneDetector&) = delete;
  // One block of the line input; report: tone reports are wanted.
  void Detect(const int16_t* in, int n, bool report, std::deque<Message>& out);
  // A block of n samples, all at level: true when the detector has settled
  // on that quiet input (running it would change nothing) and it was
  // skipped; false when it must be run.
  bool SkipQuiet(int level, int n);

 private:
  struct Biquad {
    double b0 = 0, b2 = 0, a1 = 0, a2 = 0, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    void BandPass(double low, double high);
    double Step(double x);
  };
  static void Digit(void* user, int code, int level, int delay);
  void Tick(const int16_t* in, int n, bool report, std::deque<Message>& out);
  int Needed(int kind) const;

  int mChannel;
  const DetectorSettings& mSettings;
  unsigned mGeneration = ~0u;
  ::dtmf_rx_state_s* mDtmf;
  Biquad mFilters[4];  // band, 600, 1000, 1100 Hz
  static const int kWindow = 4;
  struct Power {
    double energy = 0, band[4] = {};
    int samples = 0;
  };
  Power mWindow[kWindow];
  int mWindowAt = 0;
  std::deque<Message>* mOut = nullptr;
  bool mReport = false;
  bool mInDigit = false;
  int mCandidate = -1, mCount = 0;  // classified tick kind and its run
  int mState = -1;                  // -1 silence, 0..3 the filters, 4 voice
  // Quiet input: its level, the whole ticks of it run in a row, and the
  // samples skipped since (the DTMF receiver's block phase is caught up
  // with them before it runs again).
  int mQuietLevel = 0, mQuietTicks = 0;
  long long mSkipped = 0;
};

// What the far end plays into a line's input: a cadence of one or two
// frequencies at a level (on and off times, repeated), or A-law samples.
class FarEnd {
 public:
  // "F1[+F2] LEVEL ON,OFF,... [REPEATS]" (Hz, dBm0, ms; repeats 0 plays
  // until stopped, default 1); false with *why on a bad text.
  bool SetCadence(const std::vector<std::string>& words, std::string* why);
  // An A-law file (a WAV file's A-law data chunk, or raw samples).
  bool SetFile(const std::string& path, std::string* why);
  void Stop() { mActive = false; }
  bool Active() const { return mActive; }
  // The next n samples.
  void Play(int16_t* out, int n);

 private:
  void NextPhase();
  bool mActive = false;
  bool mIsFile = false;
  std::vector<int16_t> mSamples;
  size_t mAt = 0;
  double mF1 = 0, mF2 = 0, mAmplitude = 0;
  long long mSample = 0;
  std::vector<long> mTimes;  // samples
  size_t mPhase = 0;
  long mLeft = 0;
  long mRepeats = 1, mPlayed = 0;
};

}  // namespace zemu
