// The media DSP's tone detector and the far end of an emulated line.
#include <gtest/gtest.h>
#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ZEmuAnalog.h"
#include "ZEmuLineTones.h"

#include <spandsp.h>

namespace zemu {
namespace {

// Reports of a detector fed block by block (64 samples): "code@ms" each.
std::string Detect(DetectorSettings& s, const std::vector<int16_t>& in) {
  // The 3 is passed through to the detector; the printed reports use only m[2], so the channel
  // never shows in the expected strings.
  ToneDetector d(3, s);
  std::deque<Message> out;
  std::string seen;
  // Only whole blocks are fed, so up to 63 samples at the end of the input are dropped.
  for (size_t at = 0; at + 64 <= in.size(); at += 64) {
    d.Detect(in.data() + at, 64, true, out);
    for (const Message& m : out) {
      char b[32];
      // The stamp is the end of the block in which the report came, at 8 samples per ms: the first
      // block gives 8, and times are always multiples of 8.
      snprintf(b, sizeof b, "%s%02X@%zu", seen.empty() ? "" : " ", m[2], (at + 64) / 8);
      seen += b;
    }
    // Without this, the next block would list the same reports again.
    out.clear();
  }
  return seen;
}

// The amplitude applies to each frequency, so sums grow: two tones at the default reach up to
// 16000, and five could exceed int16_t. The phase starts at zero on each call.
std::vector<int16_t> Tone(std::initializer_list<double> freqs, int ms, double amplitude = 8000) {
  std::vector<int16_t> v(static_cast<size_t>(ms * 8));
  for (size_t i = 0; i < v.size(); ++i) {
    double x = 0;
    for (double f : freqs) x += amplitude * sin(2 * M_PI * f * static_cast<double>(i) / 8000);
    v[i] = static_cast<int16_t>(x);
  }
  return v;
}
std::vector<int16_t> Silence(int ms) { return std::vector<int16_t>(static_cast<size_t>(ms * 8), 0); }
std::vector<int16_t> Join(std::initializer_list<std::vector<int16_t>> parts) {
  std::vector<int16_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Noise-like voice: a few unrelated tones moving in frequency.
std::vector<int16_t> Voice(int ms) {
  std::vector<int16_t> v(static_cast<size_t>(ms * 8));
  // The phases are accumulated sample by sample because the frequencies move: the first swings
  // between 190 and 310 Hz, the second between 1200 and 1800 Hz. The sum stays within 9000.
  double p1 = 0, p2 = 0, p3 = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const double t = static_cast<double>(i) / 8000;
    p1 += 2 * M_PI * (250 + 60 * sin(2 * M_PI * 3 * t)) / 8000;
    p2 += 2 * M_PI * (1500 + 300 * sin(2 * M_PI * 5 * t)) / 8000;
    p3 += 2 * M_PI * 2310 / 8000;
    v[i] = static_cast<int16_t>(4000 * sin(p1) + 3000 * sin(p2) + 2000 * sin(p3));
  }
  return v;
}

// Only four times vary between tests; the other bytes are fixed. 48 ms becomes 11 and 160 ms
// becomes 39. Times from 4 to 1027 ms fit the byte, while 0 would wrap to 255.
Message Validation(int silence, int band, int fax, int voice) {
  // Bytes as the host writes them: (time - 4) / 4 at 4 ms granularity.
  auto b = [](int ms) { return static_cast<uint8_t>((ms - 4) / 4); };
  return Message{0x33, b(silence), 11, 3, b(band), 7, 7, 7, b(fax), b(fax), b(voice), 0};
}

TEST(ToneDetector, ReportsAfterTheValidationTimes) {
  // In the first case the tone starts at 96 ms, so D0 comes at 96 + 48 + 16 = 160, and it ends at
  // 496, so E0 and EF come at 560. In the second, the band time of 24 ms moves the start to 136
  // and the silence time of 96 ms moves the end to 608.
  struct Case {
    Message config;
    std::vector<int16_t> in;
    std::string reports;
  } cases[] = {
      // Each change is reported once it lasted its validation time (plus
      // the detector's 16 ms window): the measured tone keeps its length;
      // a 425 Hz tone ending into silence gives its end and the silence.
      {Validation(48, 48, 32, 80), Join({Silence(96), Tone({425}, 400), Silence(200)}), "D0@160 E0@560 EF@560"},
      {Validation(96, 24, 32, 80), Join({Silence(96), Tone({425}, 400), Silence(200)}), "D0@136 E0@608 EF@608"},
      {Validation(48, 48, 32, 80), Join({Tone({1100}, 200), Silence(100)}), "F9@48 EF@264"},
      {Validation(48, 48, 32, 160), Join({Voice(400), Silence(100)}), "EE@160 EF@464"},
      {Validation(48, 48, 32, 80), Join({Tone({600}, 500), Silence(100), Tone({1000}, 450)}), "FA@48 EF@560 FB@648"},
  };
  for (const Case& c : cases) {
    DetectorSettings s;
    s.Apply(c.config);
    EXPECT_EQ(c.reports, Detect(s, c.in)) << c.reports;
  }
}

// The office's cadences as its line carries them (A-law in blocks that
// cross the steps' ends), heard by the detector: each step keeps its
// length and the list repeats.
TEST(ToneDetector, OfficeCadencesKeepTheirLengths) {
  // With 48 ms for both band and silence, reports trail the sound by about 64 ms: the third tone
  // of the first cadence starts at 3000 ms, when the list repeats, and shows at 3064. Stamps fall
  // on 8 ms steps, so a start at 500 ms shows at 568 instead of 564.
  struct Case {
    std::vector<int> times;
    int ms;
    std::string reports;
  } cases[] = {
      {{400, 200, 400, 2000}, 3500, "D0@64 E0@464 EF@464 D0@664 E0@1064 EF@1064 D0@3064 E0@3464 EF@3464"},
      {{250, 250}, 1100, "D0@64 E0@312 EF@312 D0@568 E0@816 EF@816 D0@1064"},
      {{0}, 3000, "D0@64"},  // continuous
      {{}, 1000, ""},        // silence
  };
  for (const Case& c : cases) {
    LineSound sound([](char) {});
    sound.Tone(c.times);
    std::vector<int16_t> in;
    uint8_t block[100];
    while (in.size() < static_cast<size_t>(c.ms * 8)) {
      // While nothing plays, coded silence is added instead, so the input still reaches its full
      // length and the loop ends.
      if (sound.Playing()) {
        sound.Play(block, 100);
      } else {
        std::fill(block, block + 100, linear_to_alaw(0));
      }
      // Detect takes linear samples, so the line's A-law bytes are decoded first.
      for (uint8_t b : block) in.push_back(alaw_to_linear(b));
    }
    DetectorSettings s;
    s.Apply(Validation(48, 48, 32, 80));
    EXPECT_EQ(c.reports, Detect(s, in)) << c.times.size();
  }
}

TEST(ToneDetector, DialToneBandOfTheConfiguration) {
  auto band = [](int low, int high) {
    // The band edges go out scaled by 8.192, high byte first: 400 Hz gives 3276, sent as 0x0C
    // 0xCC.
    const unsigned lo = static_cast<unsigned>(low * 8.192), hi = static_cast<unsigned>(high * 8.192);
    return Message{0x37, 8, static_cast<uint8_t>(lo >> 8), static_cast<uint8_t>(lo), static_cast<uint8_t>(hi >> 8),
                   static_cast<uint8_t>(hi)};
  };
  struct Case {
    int low, high;
    std::initializer_list<double> freqs;
    bool dial;
  } cases[] = {
      {400, 450, {425}, true},  {400, 450, {480}, false}, {400, 500, {480}, true},
      {400, 450, {350}, false}, {300, 500, {350, 440}, true},
  };
  for (const Case& c : cases) {
    DetectorSettings s;
    s.Apply(band(c.low, c.high));
    const std::string r = Detect(s, Tone(c.freqs, 300));
    // Only the code of the first report counts, not its time. An empty result compares unequal to
    // D0, so no report at all also means no dial tone.
    EXPECT_EQ(c.dial, r.compare(0, 2, "D0") == 0) << c.low << "-" << c.high << " " << *c.freqs.begin() << ": " << r;
  }
}

TEST(ToneDetector, DigitsWithoutToneReports) {
  DetectorSettings s;
  std::vector<int16_t> digit(800);
  for (size_t i = 0; i < digit.size(); ++i)
    digit[i] = static_cast<int16_t>(6000 * sin(2 * M_PI * 852 * i / 8000.0) + 6000 * sin(2 * M_PI * 1477 * i / 8000.0));
  const std::string r = Detect(s, Join({digit, Silence(100)}));
  EXPECT_EQ(0u, r.find("26@"));  // '9' (row 2, column 2), then its end
  EXPECT_NE(std::string::npos, r.find("F0@"));
  // EE is what the voice signal gives above; the two tones of a digit must not be taken for voice.
  EXPECT_EQ(std::string::npos, r.find("EE"));
}

// ---------------------------------------------------------------- far end

std::vector<int16_t> Played(FarEnd& f, int ms) {
  // The buffer starts as zeros. Its length need not be a multiple of 64: 100 ms is 800 samples,
  // twelve blocks and a last one of 32.
  std::vector<int16_t> out(static_cast<size_t>(ms * 8));
  for (size_t at = 0; at < out.size(); at += 64)
    f.Play(out.data() + at, static_cast<int>(std::min<size_t>(64, out.size() - at)));
  return out;
}

// Tone-on and tone-off edges of samples, in ms.
std::string Edges(const std::vector<int16_t>& v) {
  std::string s;
  bool on = false;
  // Peaks are taken over 1 ms windows, since single samples of a tone pass through zero. A tone
  // still on at the end leaves no closing edge.
  for (size_t i = 0; i + 8 <= v.size(); i += 8) {
    int peak = 0;
    for (size_t k = i; k < i + 8; ++k) peak = std::max(peak, abs(v[k]));
    if ((peak > 100) != on) {
      on = !on;
      s += (s.empty() ? "" : " ") + std::string(on ? "+" : "-") + std::to_string(i / 8);
    }
  }
  return s;
}

TEST(FarEnd, CadencesAndLevels) {
  // The words are frequencies, level, on and off times, and an optional number of rounds. Without
  // the last the list plays once, 2 plays it twice, and 0 keeps repeating. A leading time of 0
  // skips the first tone, so that case starts with 100 ms of silence.
  struct Case {
    std::vector<std::string> words;
    int ms;
    std::string edges;
  } cases[] = {
      {{"425", "-10", "100,200"}, 600, "+0 -100"},
      {{"425", "-10", "100,200", "2"}, 900, "+0 -100 +300 -400"},
      {{"425+480", "-20", "50,50,150,50", "0"}, 600, "+0 -50 +100 -250 +300 -350 +400 -550"},
      {{"425", "-10", "0,100,100,100"}, 400, "+100 -200"},
  };
  for (const Case& c : cases) {
    FarEnd f;
    std::string why;
    ASSERT_TRUE(f.SetCadence(c.words, &why)) << why;
    EXPECT_EQ(c.edges, Edges(Played(f, c.ms))) << c.words[2];
  }
  // The level: -10 dBm0 is about 10 dB below 0 dBm0.
  FarEnd loud, soft;
  std::string why;
  ASSERT_TRUE(loud.SetCadence({"1000", "0", "1000"}, &why));
  ASSERT_TRUE(soft.SetCadence({"1000", "-10", "1000"}, &why));
  auto rms = [](const std::vector<int16_t>& v) {
    double e = 0;
    for (int16_t x : v) e += static_cast<double>(x) * x;
    return sqrt(e / v.size());
  };
  // Both tones last 1000 ms and only 500 are measured, so no pause lowers either mean.
  const double ratio = 20 * log10(rms(Played(loud, 500)) / rms(Played(soft, 500)));
  EXPECT_NEAR(10, ratio, 0.2);
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"0", "-10", "100"}, {"425", "x", "100"}, {"425", "-10", "0,0"},
                                             {"425", "-10", "100,-5"}, {"425", "-10", "100", "-1"}, {"425"}}) {
    // A new object per case, so Active() shows the effect of the refused cadence alone.
    FarEnd f;
    EXPECT_FALSE(f.SetCadence(bad, &why)) << bad[0];
    EXPECT_FALSE(f.Active());
  }
}

TEST(FarEnd, AlawFiles) {
  const std::string raw = tarvo_test::RootPath("/speech.al");
  std::string bytes;
  // Odd samples are positive, which is why out[1] is checked against +1000 below, after the same
  // A-law rounding.
  for (int i = 0; i < 800; ++i) bytes += static_cast<char>(linear_to_alaw(i % 2 ? 1000 : -1000));
  tarvo_test::WriteFile(raw, bytes);
  FarEnd f;
  std::string why;
  ASSERT_TRUE(f.SetFile(raw, &why)) << why;
  std::vector<int16_t> out = Played(f, 200);
  EXPECT_EQ(alaw_to_linear(linear_to_alaw(1000)), out[1]);
  // The 800 samples end halfway through a 64-sample block, so the rest of that block must be
  // silent too.
  EXPECT_EQ(0, out[800]);  // silence after the file
  EXPECT_FALSE(f.Active());
  EXPECT_FALSE(f.SetFile(tarvo_test::RootPath("/missing.al"), &why));
  // A WAV file that is not A-law is refused.
  std::string wav = std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0", 22) + std::string(20, '\0');
  // The explicit length of 22 keeps the header's zero bytes and ends it right after the format
  // tag, 1 for PCM.
  tarvo_test::WriteFile(tarvo_test::RootPath("/pcm.wav"), wav);
  EXPECT_FALSE(f.SetFile(tarvo_test::RootPath("/pcm.wav"), &why));
  // The exact reason shows that the format was refused, and it replaces the text left by the
  // missing file.
  EXPECT_EQ("not A-law", why);
}

}  // namespace
}  // namespace zemu
