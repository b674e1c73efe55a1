// Codec adaptors: G.711 against sox, the buffering encoders' stores, G.729
// and GSM against ffmpeg's own decoders, iLBC framing, DVI4 from its
// definition, and payloads of any length into every decoder.
#include <math.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CodecAdaptor.h"
#include "CodecStates.h"
#include "GwTestLog.h"
#include "Ilbc.h"
#include "MediaTestSupport.h"
#include "RtpTestNet.h"
#include "TestSupport.h"

namespace {

using namespace Vocal::UA;
using zmedia_test::Hex;
using zmedia_test::Samples;
using zmedia_test::SamplesOf;
using zmedia_test::Snr;
using zmedia_test::Tone;
using rtp_test::Shell;
using rtp_test::TmpPath;

struct Result {
  int code;
  std::string out;
};

// One call of the adaptor with room bytes of output room.
Result Encode(CodecAdaptor& c, const std::vector<int16_t>& samples, CodecStates* states, int room = 4096) {
  std::string out((size_t)room, '\0');
  int length = room;
  int code = c.encode((const char*)samples.data(), (int)samples.size() * 2, &out[0], length, states);
  out.resize((size_t)length);
  return {code, out};
}

Result Decode(CodecAdaptor& c, const std::string& in, CodecStates* states, int room = 65536) {
  std::string out((size_t)room, '\0');
  int length = room;
  int code = c.decode(in.data(), (int)in.size(), &out[0], length, states);
  out.resize((size_t)length);
  return {code, out};
}

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += (char)v;
  return s;
}

class CodecTest : public ::testing::Test {
 protected:
  void SetUp() override { gw_test::UseTestLogger(); }
  CodecStates states;
};

// ---------------------------------------------------------------- G.711

TEST_F(CodecTest, ALawValues) {
  const struct {
    int16_t sample;
    uint8_t code;
  } rows[] = {{0, 0xD5}, {-1, 0x55}, {32767, 0xAA}, {-32768, 0x2A}, {255, 0xDA}, {256, 0xC5}, {-256, 0x45}};
  for (const auto& r : rows) EXPECT_EQ(r.code, CodecG711A::encodeSample(r.sample)) << r.sample;
  EXPECT_EQ(0, CodecG711A::decodeSample(0xD5));
  EXPECT_EQ(0, CodecG711A::decodeSample(0x55));
  // Decoding then encoding gives every code back.
  // Decoding then encoding gives every code back but 0x55, the negative 0.
  for (int code = 0; code < 256; code++)
    EXPECT_EQ(code == 0x55 ? 0xD5 : code, CodecG711A::encodeSample(CodecG711A::decodeSample((uint8_t)code))) << code;
}

// The rank of a code in sample order, to compare codes.
int ALawRank(uint8_t code) {
  code ^= 0x55;
  return code & 0x80 ? code & 0x7F : -1 - (code & 0x7F);
}

int ULawRank(uint8_t code) {
  code ^= 0xFF;
  return code & 0x80 ? -1 - (code & 0x7F) : code & 0x7F;
}

// sox both ways: decoding u-law byte for byte, A-law within 8 (segment 0
// only); encoding within one code (sox rounds, we truncate).
TEST_F(CodecTest, G711AgainstSox) {
  std::vector<int16_t> ramp;
  for (int v = -32768; v <= 32767; v += 3) ramp.push_back((int16_t)v);
  tarvo_test::WriteFile(TmpPath("ramp.raw"), std::string((const char*)ramp.data(), ramp.size() * 2));
  std::string codes;
  for (int c = 0; c < 256; c++) codes += (char)c;
  tarvo_test::WriteFile(TmpPath("codes.bin"), codes);
  const std::string raw = "-t raw -r 8000 -e signed -b 16 -c 1";
  struct Law {
    const char* name;
    CodecAdaptor* codec;
    int (*rank)(uint8_t);
    int decodeTolerance;
  };
  CodecG711A alaw(0);
  CodecG711U ulaw(0);
  for (const Law& law : {Law{"a-law", &alaw, ALawRank, 8}, Law{"u-law", &ulaw, ULawRank, 0}}) {
    SCOPED_TRACE(law.name);
    int status = 0;
    Shell("cd " + TmpPath("") + " && sox -D " + raw + " ramp.raw -t raw -e " + law.name + " enc.bin && sox -D -t raw -r 8000 -e " +
              law.name + " -b 8 -c 1 codes.bin " + raw + " dec.raw",
          &status);
    ASSERT_EQ(0, status);
    std::string soxEncoded = tarvo_test::ReadFile(TmpPath("enc.bin"));
    std::vector<int16_t> soxDecoded = SamplesOf(tarvo_test::ReadFile(TmpPath("dec.raw")));
    ASSERT_EQ(ramp.size(), soxEncoded.size());
    ASSERT_EQ(256u, soxDecoded.size());
    Result ours = Encode(*law.codec, ramp, nullptr, (int)ramp.size());
    ASSERT_EQ(0, ours.code);
    int far = 0;
    for (size_t i = 0; i < ramp.size(); i++)
      far += abs(law.rank((uint8_t)ours.out[i]) - law.rank((uint8_t)soxEncoded[i])) > 1;
    EXPECT_EQ(0, far);
    std::vector<int16_t> decoded = SamplesOf(Decode(*law.codec, codes, nullptr).out);
    ASSERT_EQ(256u, decoded.size());
    int worst = 0;
    for (int c = 0; c < 256; c++) worst = std::max(worst, abs(decoded[(size_t)c] - soxDecoded[(size_t)c]));
    EXPECT_EQ(law.decodeTolerance, worst);
  }
}

TEST_F(CodecTest, RoomChecks) {
  CodecG711A alaw(0);
  CodecG711U ulaw(0);
  CodecTelEvent events(0);
  CodecDVI4 dvi(0);
  CodecGSM gsm(0);
  CodecG729 g729(0);
  CodeciLBC ilbc(0);
  const struct {
    CodecAdaptor* codec;
    bool encoding;
    int input, room;  // input bytes (samples x 2 when encoding)
    int code, length;
  } rows[] = {
      {&alaw, false, 160, 319, -1, 0}, {&alaw, false, 160, 320, 0, 320}, {&ulaw, true, 320, 159, -1, 0},
      {&ulaw, true, 320, 160, 0, 160}, {&events, false, 4, 3, -1, 0},   {&events, true, 4, 4, 0, 4},
      {&dvi, true, 320, 83, -1, 0},    {&dvi, true, 320, 84, 0, 84},    {&dvi, false, 84, 319, -1, 0},
      {&gsm, true, 320, 32, -1, 0},    {&gsm, false, 33, 319, -1, 0},   {&g729, false, 20, 319, -1, 0},
      {&g729, false, 20, 320, 0, 320}, {&ilbc, true, 480, 49, -1, 0},   {&ilbc, true, 480, 50, 0, 50},
      {&ilbc, false, 50, 479, -1, 0},  {&ilbc, false, 100, 960, 0, 960},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.codec->className()) + (r.encoding ? " encode " : " decode ") +
                 std::to_string(r.input) + " room " + std::to_string(r.room));
    gw_test::LogMark mark;
    Result res = r.encoding ? Encode(*r.codec, std::vector<int16_t>((size_t)r.input / 2, 100), &states, r.room)
                            : Decode(*r.codec, std::string((size_t)r.input, '\x10'), &states, r.room);
    EXPECT_EQ(r.code, res.code);
    EXPECT_EQ((size_t)r.length, res.out.size());
    if (r.code < 0) {
      EXPECT_EQ(1, mark.Count(r.encoding ? "Not enough space to put encoded data" : "Not enough space to put decoded data"));
    }
  }
}

// ---------------------------------------------------------------- buffering encoders

TEST_F(CodecTest, BufferingEncoders) {
  CodecGSM gsm(0);
  CodecG729 g729(0);
  CodeciLBC ilbc(0);
  const struct {
    CodecAdaptor* codec;
    int* pending;
    std::vector<int> blocks;  // samples a call, 0 the flush
    std::vector<int> codes, lengths, pendings;
  } rows[] = {
      {&gsm, &states.gsmPending, {100, 100}, {-1, 0}, {0, 33}, {100, 40}},
      {&gsm, &states.gsmPending, {400, 0, 0}, {1, 0, -1}, {33, 33, 0}, {240, 80, 80}},
      {&gsm, &states.gsmPending, {159, 400, 0}, {-1, 1, 0}, {0, 33, 66}, {159, 399, 79}},
      {&g729, &states.g729Pending, {160}, {0}, {20}, {0}},
      {&g729, &states.g729Pending, {80, 80}, {-1, 0}, {0, 20}, {80, 0}},
      {&g729, &states.g729Pending, {400, 0}, {1, 0}, {20, 20}, {240, 80}},
      {&ilbc, &states.ilbcPending, {240}, {0}, {50}, {0}},
      {&ilbc, &states.ilbcPending, {160, 160, 160}, {-1, 0, 0}, {0, 50, 50}, {160, 80, 0}},
      {&ilbc, &states.ilbcPending, {192, 400, 0, 0}, {-1, 1, 0, -1}, {0, 50, 50, 0}, {192, 352, 112, 112}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.codec->className());
    *r.pending = 0;
    for (size_t i = 0; i < r.blocks.size(); i++) {
      SCOPED_TRACE("call " + std::to_string(i));
      Result res = Encode(*r.codec, Tone(1000, 8000, r.blocks[i], 0), &states);
      EXPECT_EQ(r.codes[i], res.code);
      EXPECT_EQ((size_t)r.lengths[i], res.out.size());
      EXPECT_EQ(r.pendings[i], *r.pending);
    }
  }
}

// A store never holds more than its room: a block that would pass it is
// refused whole.
TEST_F(CodecTest, StoresStayBounded) {
  CodecGSM gsm(0);
  CodecG729 g729(0);
  CodeciLBC ilbc(0);
  const struct {
    CodecAdaptor* codec;
    int* pending;
    int room;
  } rows[] = {{&gsm, &states.gsmPending, CodecStates::GSM_STORE},
              {&g729, &states.g729Pending, CodecStates::G729_STORE},
              {&ilbc, &states.ilbcPending, CodecStates::ILBC_STORE}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.codec->className());
    *r.pending = 0;
    // Blocks without flushes: the store fills up to its room, then refuses.
    int refused = 0;
    for (int i = 0; i < 20; i++) {
      gw_test::LogMark mark;
      Result res = Encode(*r.codec, Tone(1000, 8000, 400, 0), &states);
      EXPECT_LE(*r.pending, r.room);
      if (res.code == -1) {
        refused++;
        EXPECT_TRUE(res.out.empty());
        EXPECT_EQ(1, mark.Count("refused"));
      }
    }
    EXPECT_GT(refused, 0);
  }
}

// ---------------------------------------------------------------- GSM and G.729 with ffmpeg

// Our GSM stream decodes in ffmpeg exactly as in our decoder; our G.729
// decodes in ffmpeg close to ours.
TEST_F(CodecTest, FfmpegDecodesOurFrames) {
  CodecGSM gsm(0);
  CodecG729 g729(0);
  const struct {
    CodecAdaptor* codec;
    const char* format;
    double minSnr;          // dB between ffmpeg's decode and ours
    double minCorrelation;  // between the input and our decode
  } rows[] = {{&gsm, "gsm", 1000, 0.5}, {&g729, "g729", 20, 0.3}};
  std::vector<int16_t> speech = zmedia_test::SpeechLike(8000 * 3);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.format);
    CodecStates s;
    std::string stream;
    for (size_t at = 0; at + 160 <= speech.size(); at += 160) {
      Result res = Encode(*r.codec, std::vector<int16_t>(speech.begin() + (long)at, speech.begin() + (long)at + 160), &s);
      ASSERT_EQ(0, res.code);
      stream += res.out;
    }
    Result ours = Decode(*r.codec, stream, &s, (int)stream.size() * 20);
    ASSERT_EQ(0, ours.code);
    tarvo_test::WriteFile(TmpPath("frames.bin"), stream);
    int status = 0;
    std::string log = Shell(std::string("cd ") + TmpPath("") + " && ffmpeg -nostdin -loglevel error -y -f " + r.format +
                                " -i frames.bin -f s16le -ar 8000 -ac 1 theirs.raw 2>&1",
                            &status);
    ASSERT_EQ(0, status) << log;
    std::vector<int16_t> theirs = SamplesOf(tarvo_test::ReadFile(TmpPath("theirs.raw")));
    std::vector<int16_t> mine = SamplesOf(ours.out);
    ASSERT_EQ(mine.size(), theirs.size());
    const double snr = Snr(theirs, mine);
    EXPECT_GE(snr, r.minSnr);
    // And the decode is the input's sound at its level, not noise.
    const double level = zmedia_test::Rms(mine) / zmedia_test::Rms(speech);
    EXPECT_GT(level, 0.7);
    EXPECT_LT(level, 1.4);
    EXPECT_GE(zmedia_test::Correlation(speech, mine, 80), r.minCorrelation);
  }
}

// ---------------------------------------------------------------- iLBC

// Whole 50-byte frames only, each 240 samples that follow the input; the
// call's coders are those of its state block.
TEST_F(CodecTest, IlbcFrames) {
  CodeciLBC ilbc(0);
  // 49 bytes: no whole frame, nothing decoded; 149 bytes: two frames.
  Result none = Decode(ilbc, std::string(49, '\x10'), &states);
  EXPECT_EQ(0, none.code);
  EXPECT_TRUE(none.out.empty());
  const std::vector<int16_t> speech = zmedia_test::SpeechLike(8000 * 2);
  std::string stream;
  for (size_t at = 0; at + 160 <= speech.size(); at += 160) {
    Result r = Encode(ilbc, std::vector<int16_t>(speech.begin() + (long)at, speech.begin() + (long)at + 160), &states);
    if (r.code >= 0) stream += r.out;
  }
  ASSERT_EQ(speech.size() / 240 * 50, stream.size());
  EXPECT_EQ(480u * 2, Decode(ilbc, stream.substr(0, 149), &states).out.size());
  CodecStates fresh;
  std::vector<int16_t> decoded = SamplesOf(Decode(ilbc, stream, &fresh, (int)stream.size() * 20).out);
  ASSERT_EQ(stream.size() / 50 * 240, decoded.size());
  // The sound at its level, 80 samples late (the enhancer); the codec's
  // high-pass filters turn the phase of the low partials (0.40 measured).
  const double level = zmedia_test::Rms(decoded) / zmedia_test::Rms(speech);
  EXPECT_GT(level, 0.7);
  EXPECT_LT(level, 1.4);
  EXPECT_GE(zmedia_test::Correlation(speech, decoded, 120), 0.35);
  // The same stream through the codec alone, enhancer on, rounded.
  ilbc::Decoder alone(true);
  for (size_t f = 0; f < stream.size() / 50; f++) {
    float y[240];
    alone.decode((const uint8_t*)stream.data() + 50 * f, y);
    for (int i = 0; i < 240; i++) {
      const int rounded = (int)lrintf(y[i]);
      ASSERT_EQ(rounded < -32768 ? -32768 : rounded > 32767 ? 32767 : rounded, decoded[240 * f + (size_t)i]) << f;
    }
  }
}

// ---------------------------------------------------------------- DVI4

TEST_F(CodecTest, Dvi4Values) {
  CodecDVI4 dvi(0);
  Result first = Encode(dvi, {1000, -1000}, &states);
  EXPECT_EQ(0, first.code);
  EXPECT_EQ("00 00 00 00 7F", Hex(first.out));
  EXPECT_EQ(-31, states.dvi4.predicted);
  EXPECT_EQ(16, states.dvi4.index);
  EXPECT_EQ("E1 FF 10 00", Hex(Encode(dvi, {0, 0}, &states).out.substr(0, 4)));

  const struct {
    std::string payload;
    int code;
    std::vector<int16_t> samples;
  } rows[] = {
      {Bytes({0, 0, 0, 0, 0x7F}), 0, {224, -248}},
      {Bytes({0, 0, 0xFF, 0, 0x70}), 0, {21728, 21728}},  // index clamped to 48
      {Bytes({0, 0, 0}), -1, {}},
      {std::string(389, '\0'), -1, {}},
      {std::string(4, '\0'), 0, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(Hex(r.payload.substr(0, 8)) + " (" + std::to_string(r.payload.size()) + " bytes)");
    Result res = Decode(dvi, r.payload, nullptr);
    EXPECT_EQ(r.code, res.code);
    EXPECT_EQ(r.samples, SamplesOf(res.out));
  }
  EXPECT_EQ(388u * 2 - 8, SamplesOf(Decode(dvi, std::string(388, '\0'), nullptr).out).size());

  // 160 samples: 84 bytes, whose header is the state from before the block,
  // back to 320 bytes that follow the tone.
  CodecStates s;
  s.dvi4.predicted = 100;
  s.dvi4.index = 20;
  std::vector<int16_t> tone = Tone(1000, 8000, 160, 0);
  Result block = Encode(dvi, tone, &s);
  ASSERT_EQ(84u, block.out.size());
  EXPECT_EQ("64 00 14 00", Hex(block.out.substr(0, 4)));
  Result back = Decode(dvi, block.out, nullptr);
  ASSERT_EQ(320u, back.out.size());
  EXPECT_GE(Snr(tone, SamplesOf(back.out), 40), 10.0);
}

// ---------------------------------------------------------------- any payload

// Payloads of every length up to 1012 bytes, of random bytes, into every
// decoder: no output past the result length, none beyond the room.
TEST_F(CodecTest, DecodersTakeAnyPayload) {
  CodecG711A alaw(0);
  CodecG711U ulaw(0);
  CodecTelEvent events(0);
  CodecDVI4 dvi(0);
  CodecGSM gsm(0);
  CodecG729 g729(0);
  CodeciLBC ilbc(0);
  uint32_t x = 7;
  for (CodecAdaptor* c : std::initializer_list<CodecAdaptor*>{&alaw, &ulaw, &events, &dvi, &gsm, &g729, &ilbc}) {
    SCOPED_TRACE(c->className());
    for (int length = 0; length <= 1012; length++) {
      std::string payload;
      for (int i = 0; i < length; i++) {
        x = x * 1103515245u + 12345u;
        payload += (char)(x >> 16);
      }
      const int room = length * 20;
      std::unique_ptr<char[]> out(new char[(size_t)room + 16]);
      memset(out.get(), 0x5A, (size_t)room + 16);
      int written = room;
      c->decode(payload.data(), length, out.get(), written, &states);
      ASSERT_GE(written, 0);
      ASSERT_LE(written, room);
      for (int i = room; i < room + 16; i++) ASSERT_EQ(0x5A, (unsigned char)out[(size_t)i]) << length;
    }
  }
}

}  // namespace
