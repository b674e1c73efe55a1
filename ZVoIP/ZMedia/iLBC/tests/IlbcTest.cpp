// The iLBC codec against the RFC 3951 test vectors kept in vectors/ beside
// this file (see vectors/README.md): the encoder's bitstream, the
// decoder's output with its enhancer and with the losses of tlm05, ffmpeg's
// decoder on our stream; the tables' checks, the frame layout, and coder
// objects that share nothing.
#include <math.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Ilbc.h"
#include "IlbcCommon.h"
#include "IlbcTables.h"
#include "RtpTestNet.h"
#include "TestSupport.h"

namespace {

using rtp_test::Shell;
using rtp_test::TmpPath;

const int kFrames = 316;  // of the 30 ms vectors

std::string VectorDir() { return tarvo_test::SourcePath("ZVoIP/ZMedia/iLBC/tests/vectors/"); }

std::vector<int16_t> SamplesOf(const std::string& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  if (!out.empty()) memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// As the reference test program writes its output: clipped, then
// truncated towards zero.
int16_t Truncated(float v) {
  if (v > 32767.0f) return 32767;
  if (v < -32768.0f) return -32768;
  return (int16_t)v;
}

double Snr(const std::vector<int16_t>& ref, const std::vector<int16_t>& test, size_t from = 0) {
  double signal = 0, noise = 0;
  for (size_t i = from; i < ref.size() && i < test.size(); i++) {
    const double d = (double)test[i] - ref[i];
    signal += (double)ref[i] * ref[i];
    noise += d * d;
  }
  return noise == 0 ? 1000 : 10 * log10(signal / noise);
}

std::string Encode(const std::vector<int16_t>& speech) {
  ilbc::Encoder encoder;
  std::string out;
  for (size_t at = 0; at + ilbc::kFrameSamples <= speech.size(); at += ilbc::kFrameSamples) {
    float x[ilbc::kFrameSamples];
    for (int i = 0; i < ilbc::kFrameSamples; i++) x[i] = speech[at + (size_t)i];
    uint8_t frame[ilbc::kFrameBytes];
    encoder.encode(x, frame);
    out.append((const char*)frame, sizeof frame);
  }
  return out;
}

// The frames decoded; lost[f] marks frame f lost.
std::vector<int16_t> Decode(const std::string& stream, bool enhancer, const std::vector<bool>& lost = {}) {
  ilbc::Decoder decoder(enhancer);
  std::vector<int16_t> out;
  for (size_t f = 0; f * ilbc::kFrameBytes < stream.size(); f++) {
    float y[ilbc::kFrameSamples];
    const bool gone = f < lost.size() && lost[f];
    decoder.decode(gone ? nullptr : (const uint8_t*)stream.data() + f * ilbc::kFrameBytes, y);
    for (float v : y) out.push_back(Truncated(v));
  }
  return out;
}

// The numbers of the bits set in a frame, bit 0 the first byte's MSB.
std::vector<int> SetBits(const uint8_t* frame) {
  std::vector<int> out;
  for (int b = 0; b < 8 * ilbc::kFrameBytes; b++)
    if (frame[b / 8] & (0x80 >> (b % 8))) out.push_back(b);
  return out;
}

std::vector<int> Range(int first, int last) {
  std::vector<int> out;
  for (int b = first; b <= last; b++) out.push_back(b);
  return out;
}

std::vector<int> Join(std::initializer_list<std::vector<int>> parts) {
  std::vector<int> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

bool SameFrame(const ilbc::Frame& a, const ilbc::Frame& b) { return memcmp(&a, &b, sizeof a) == 0; }

// ---------------------------------------------------------------- tables and layout

TEST(IlbcTables, PassTheirPublishedChecks) {
  std::string why;
  EXPECT_TRUE(ilbc::CheckTables(&why)) << why;
}

// Each field's bits where the frame layout puts them: most significant
// bits in the first class, the empty-frame flag last.
TEST(IlbcFrames, FieldsSitWhereTheLayoutPutsThem) {
  const struct {
    const char* name;
    void (*set)(ilbc::Frame&);
    std::vector<int> bits;
  } rows[] = {
      {"lsf[0] = 32", [](ilbc::Frame& f) { f.lsf[0] = 32; }, {0}},
      {"lsf[5] = 1", [](ilbc::Frame& f) { f.lsf[5] = 1; }, {39}},
      {"start = 5", [](ilbc::Frame& f) { f.start = 5; }, {40, 42}},
      {"state_first", [](ilbc::Frame& f) { f.stateFirst = 1; }, {43}},
      {"scale = 1", [](ilbc::Frame& f) { f.scale = 1; }, {49}},
      {"state[0] = 4", [](ilbc::Frame& f) { f.state[0] = 4; }, {64}},
      {"state[57] = 7", [](ilbc::Frame& f) { f.state[57] = 7; }, {121, 274, 275}},
      {"state[1] = 3", [](ilbc::Frame& f) { f.state[1] = 3; }, {162, 163}},
      {"xcb_idx[0] = 127", [](ilbc::Frame& f) { f.extIndex[0] = 127; }, Join({Range(50, 53), {122, 123, 276}})},
      {"xcb_idx[2] = 64", [](ilbc::Frame& f) { f.extIndex[2] = 64; }, {284}},
      {"xcb_gain[0] = 31", [](ilbc::Frame& f) { f.extGain[0] = 31; }, Join({{54, 124}, Range(291, 293)})},
      {"xcb_gain[1] = 15", [](ilbc::Frame& f) { f.extGain[1] = 15; }, {55, 125, 294, 295}},
      {"cb_idx[0][0] = 255", [](ilbc::Frame& f) { f.cbIndex[0][0] = 255; }, Join({Range(56, 61), {126, 299}})},
      {"cb_idx[0][1] = 127", [](ilbc::Frame& f) { f.cbIndex[0][1] = 127; }, Range(300, 306)},
      {"cb_idx[2][0] = 255", [](ilbc::Frame& f) { f.cbIndex[2][0] = 255; }, Join({Range(134, 140), {331}})},
      {"cb_idx[3][2] = 255", [](ilbc::Frame& f) { f.cbIndex[3][2] = 255; }, Range(357, 364)},
      {"cb_gain[0][0] = 31", [](ilbc::Frame& f) { f.cbGain[0][0] = 31; }, {62, 148, 149, 365, 366}},
      {"cb_gain[1][1] = 15", [](ilbc::Frame& f) { f.cbGain[1][1] = 15; }, {154, 155, 374, 375}},
      {"cb_gain[3][0] = 31", [](ilbc::Frame& f) { f.cbGain[3][0] = 31; }, Join({{158}, Range(389, 392)})},
      {"cb_gain[3][2] = 7", [](ilbc::Frame& f) { f.cbGain[3][2] = 7; }, Range(396, 398)},
      {"empty", [](ilbc::Frame& f) { f.empty = 1; }, {399}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ilbc::Frame f;
    memset(&f, 0, sizeof f);
    r.set(f);
    uint8_t bytes[ilbc::kFrameBytes];
    ilbc::Pack(f, bytes);
    EXPECT_EQ(r.bits, SetBits(bytes));
    ilbc::Frame back;
    ilbc::Unpack(bytes, back);
    EXPECT_TRUE(SameFrame(f, back));
  }
  // The 7-bit form of the first sub-block's later stages, both ways.
  const int reach[][2] = {{0, 0}, {43, 43}, {108, 44}, {171, 107}, {236, 108}, {255, 127}};
  for (const auto& r : reach) {
    EXPECT_EQ(r[1], ilbc::IndexToWire(r[0]));
    EXPECT_EQ(r[0], ilbc::IndexFromWire(r[1]));
  }
}

// ---------------------------------------------------------------- the vectors

class IlbcVectors : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st;
    ASSERT_EQ(0, stat(VectorDir().c_str(), &st))
        << "the iLBC test vectors belong in " << VectorDir() << ", which is absent";
    for (auto& v : {std::make_pair("iLBC.INP", &input), std::make_pair("iLBC_30ms.BIT", &bits),
                    std::make_pair("iLBC_30ms_clean.OUT", &clean), std::make_pair("iLBC_30ms_tlm05.OUT", &tlm05),
                    std::make_pair("tlm05.chn", &channel)}) {
      *v.second = tarvo_test::ReadFile(VectorDir() + v.first);
      ASSERT_FALSE(v.second->empty()) << VectorDir() << v.first << " is missing";
    }
    ASSERT_EQ((size_t)kFrames * ilbc::kFrameBytes, bits.size());
    ASSERT_EQ((size_t)kFrames * ilbc::kFrameSamples * 2, clean.size());
    // One 16-bit flag a frame, 0 for a lost one.
    const std::vector<int16_t> flags = SamplesOf(channel);
    ASSERT_GE(flags.size(), (size_t)kFrames);
    for (int f = 0; f < kFrames; f++) lost.push_back(flags[(size_t)f] == 0);
  }
  std::string input, bits, clean, tlm05, channel;
  std::vector<bool> lost;
};

// The reference bitstream: at least 97 % of the frames identical (float
// rounding decides the rest), every frame of ours valid, and our decoding of
// our own stream close to the reference decoder's output.
TEST_F(IlbcVectors, EncoderGivesTheReferenceBitstream) {
  const std::string ours = Encode(SamplesOf(input));
  ASSERT_EQ(bits.size(), ours.size());
  int same = 0;
  for (int f = 0; f < kFrames; f++) {
    same += memcmp(ours.data() + f * ilbc::kFrameBytes, bits.data() + f * ilbc::kFrameBytes, ilbc::kFrameBytes) == 0;
    ilbc::Frame frame;
    ilbc::Unpack((const uint8_t*)ours.data() + f * ilbc::kFrameBytes, frame);
    EXPECT_GE(frame.start, 1) << f;
    EXPECT_LE(frame.start, 5) << f;
    EXPECT_EQ(0, frame.empty) << f;
  }
  RecordProperty("identical_frames", same);
  EXPECT_GE(same, kFrames * 97 / 100 + 1) << same << " of " << kFrames;
  const double snr = Snr(SamplesOf(clean), Decode(ours, true));
  RecordProperty("own_stream_snr_db", std::to_string(snr));
  EXPECT_GE(snr, 30.0);
}

// Our decoding of our stream against the input through the codec's two
// high-pass filters: the waveform match the reference reaches (12.7 dB).
TEST_F(IlbcVectors, DecodingFollowsTheInput) {
  const std::vector<int16_t> speech = SamplesOf(input);
  std::vector<float> x(speech.begin(), speech.begin() + kFrames * ilbc::kFrameSamples), filtered(x.size());
  float in[4] = {}, out[4] = {};
  ilbc::HighPass(x.data(), (int)x.size(), ilbc::kHpInZero, ilbc::kHpInPole, in, filtered.data());
  ilbc::HighPass(filtered.data(), (int)x.size(), ilbc::kHpOutZero, ilbc::kHpOutPole, out, filtered.data());
  std::vector<int16_t> ref;
  for (float v : filtered) ref.push_back(Truncated(v));
  const double snr = Snr(ref, Decode(Encode(speech), false));
  RecordProperty("input_snr_db", std::to_string(snr));
  EXPECT_GE(snr, 12.0);
}

// Every reference frame unpacks into its fields and packs back the same.
TEST_F(IlbcVectors, ReferenceFramesUnpackAndPackBack) {
  for (int f = 0; f < kFrames; f++) {
    const uint8_t* frame = (const uint8_t*)bits.data() + f * ilbc::kFrameBytes;
    ilbc::Frame fields;
    ilbc::Unpack(frame, fields);
    EXPECT_GE(fields.start, 1) << f;
    EXPECT_LE(fields.start, 5) << f;
    EXPECT_EQ(0, fields.empty) << f;
    uint8_t again[ilbc::kFrameBytes];
    ilbc::Pack(fields, again);
    EXPECT_EQ(0, memcmp(frame, again, sizeof again)) << f;
  }
}

int LargestDifference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  int worst = a.size() == b.size() ? 0 : 65536;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) worst = std::max(worst, abs(a[i] - b[i]));
  return worst;
}

// With its enhancer, the reference output within 3 LSB.
TEST_F(IlbcVectors, DecoderGivesTheReferenceOutput) {
  const int worst = LargestDifference(SamplesOf(clean), Decode(bits, true));
  RecordProperty("largest_difference", worst);
  EXPECT_LE(worst, 3);
}

// The frames tlm05 loses, concealed: the reference's output, to 25 dB at
// least and in fact within 3 LSB (the blend of a concealed frame into the
// next is worth only 2 dB). A frame whose last bit is set or whose start
// is out of range is concealed as a lost one.
TEST_F(IlbcVectors, DecoderConcealsTheReferenceLosses) {
  const std::vector<int16_t> concealed = Decode(bits, true, lost);
  const double snr = Snr(SamplesOf(tlm05), concealed);
  RecordProperty("tlm05_snr_db", std::to_string(snr));
  EXPECT_GE(snr, 25.0);
  EXPECT_LE(LargestDifference(SamplesOf(tlm05), concealed), 3);
  // Without the concealment's work (silence for the lost frames) it is far
  // from the reference: the figure measures the concealment.
  std::vector<int16_t> silenced = Decode(bits, true);
  for (int f = 0; f < kFrames; f++)
    if (lost[(size_t)f])
      for (int i = 0; i < ilbc::kFrameSamples; i++) silenced[(size_t)(f * ilbc::kFrameSamples + i)] = 0;
  EXPECT_LT(Snr(SamplesOf(tlm05), silenced), 20.0);

  const struct {
    const char* name;
    void (*spoil)(uint8_t*);
  } spoilers[] = {
      {"last bit set", [](uint8_t* f) { f[ilbc::kFrameBytes - 1] |= 1; }},
      {"start 0", [](uint8_t* f) { f[5] &= 0x1F; }},
      {"start 6", [](uint8_t* f) { f[5] = (uint8_t)((f[5] & 0x1F) | 0xC0); }},
  };
  for (const auto& s : spoilers) {
    SCOPED_TRACE(s.name);
    std::string spoilt = bits;
    ilbc::Decoder decoder(true);
    int refused = 0;
    for (int f = 0; f < kFrames; f++) {
      uint8_t* frame = (uint8_t*)&spoilt[(size_t)(f * ilbc::kFrameBytes)];
      if (lost[(size_t)f]) s.spoil(frame);
      float y[ilbc::kFrameSamples];
      refused += !decoder.decode(frame, y);
    }
    EXPECT_EQ(std::count(lost.begin(), lost.end(), true), refused);
    EXPECT_EQ(concealed, Decode(spoilt, true));
  }
}

// ffmpeg's decoder (fixed point, no enhancer) on our stream in the storage
// format: close to our decoding without the enhancer, its first two frames
// (a start-up burst of its own) left out.
TEST_F(IlbcVectors, FfmpegDecodesOurStream) {
  const std::string ours = Encode(SamplesOf(input));
  tarvo_test::WriteFile(TmpPath("ours.lbc"), "#!iLBC30\n" + ours);
  int status = 0;
  const std::string log = Shell("cd " + TmpPath("") +
                                    " && ffmpeg -nostdin -hide_banner -loglevel error -y -i ours.lbc -f s16le "
                                    "theirs.raw 2>&1",
                                &status);
  ASSERT_EQ(0, status) << log;
  const std::vector<int16_t> theirs = SamplesOf(tarvo_test::ReadFile(TmpPath("theirs.raw")));
  const std::vector<int16_t> mine = Decode(ours, false);
  ASSERT_EQ(mine.size(), theirs.size());
  const double snr = Snr(mine, theirs, 2 * ilbc::kFrameSamples);
  RecordProperty("ffmpeg_snr_db", std::to_string(snr));
  EXPECT_GE(snr, 30.0);
}

// ---------------------------------------------------------------- independence

// Coders side by side, interleaved or on their own threads, give what each
// gives alone: nothing is shared between calls.
TEST_F(IlbcVectors, CodersShareNothing) {
  const std::vector<int16_t> speech = SamplesOf(input);
  std::vector<int16_t> reversed(speech.rbegin(), speech.rend());
  const std::string alone = Encode(speech);
  const std::vector<int16_t> decodedAlone = Decode(alone, true, lost);
  {
    ilbc::Encoder a, b;
    ilbc::Decoder da(true), db(false);
    std::string streamA;
    std::vector<int16_t> outA;
    for (int f = 0; f < kFrames; f++) {
      float x[ilbc::kFrameSamples], y[ilbc::kFrameSamples];
      uint8_t fa[ilbc::kFrameBytes], fb[ilbc::kFrameBytes];
      for (int i = 0; i < ilbc::kFrameSamples; i++) x[i] = reversed[(size_t)(f * ilbc::kFrameSamples + i)];
      b.encode(x, fb);
      for (int i = 0; i < ilbc::kFrameSamples; i++) x[i] = speech[(size_t)(f * ilbc::kFrameSamples + i)];
      a.encode(x, fa);
      streamA.append((const char*)fa, sizeof fa);
      db.decode(f % 7 == 3 ? nullptr : fb, y);
      da.decode(lost[(size_t)f] ? nullptr : fa, y);
      for (float v : y) outA.push_back(Truncated(v));
    }
    EXPECT_EQ(alone, streamA);
    EXPECT_EQ(decodedAlone, outA);
  }
  std::vector<std::string> streams(4);
  std::vector<std::vector<int16_t>> outputs(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      streams[(size_t)t] = Encode(speech);
      outputs[(size_t)t] = Decode(streams[(size_t)t], true, lost);
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 4; t++) {
    EXPECT_EQ(alone, streams[(size_t)t]) << t;
    EXPECT_EQ(decodedAlone, outputs[(size_t)t]) << t;
  }
}

}  // namespace
