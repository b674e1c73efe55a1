// G.711 tables, the file codecs, the WAVE scan and the play list, against
// spandsp's G.711 and against sox and ffmpeg reading and writing the same
// files.
#include <sys/stat.h>

#include <algorithm>

#include "AudioFixture.h"
#include "G711ALaw.h"

namespace audio_test {
namespace {

// Appends the low 16 bits, low byte first, the byte order of RIFF files. Higher bits are dropped
// without notice.
void Put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Reads back what Put32 writes. The top byte is widened before its shift, because a byte of 0x80
// or more moved up by 24 would not fit a signed int. There is no bounds check: at + 4 must not
// exceed the size.
uint32_t Get32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
unsigned Get16(const Bytes& b, size_t at) { return b[at] | b[at + 1] << 8; }

// A "fmt " chunk body: tag, channels, rate, bytes/s, align, bits[, extra].
Bytes Format(unsigned tag, uint32_t rate, uint32_t perSecond, unsigned align, unsigned bits, int extra = -1) {
  Bytes f;
  Put16(f, tag);
  Put16(f, 1);
  Put32(f, rate);
  Put32(f, perSecond);
  Put16(f, align);
  Put16(f, bits);
  // Without extra the body is the plain 16 bytes. With it come a length word of 2 and the value
  // itself, 20 bytes in all; for the block codecs that value is the samples per block.
  if (extra >= 0) {
    Put16(f, 2);
    Put16(f, static_cast<unsigned>(extra));
  }
  return f;
}
Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }
// A size of zero or more replaces the true body length in the chunk header, so that a test can
// claim more data than it writes. It is a long long so that 0xFFFFFFF0 stays apart from the -1
// that means "use the body".
void Chunk(Bytes& file, const char* tag, const Bytes& body, long long size = -1) {
  file.insert(file.end(), tag, tag + 4);
  Put32(file, static_cast<uint32_t>(size >= 0 ? size : static_cast<long long>(body.size())));
  file.insert(file.end(), body.begin(), body.end());
  // Chunks start at even offsets. The pad byte is not counted in the size field: a body of 33
  // bytes says 33 but takes up 34.
  if (body.size() & 1) file.push_back(0);
}
Bytes Riff(const Bytes& chunks) {
  Bytes f = {'R', 'I', 'F', 'F'};
  // The RIFF size leaves out its own 8 header bytes but counts the 4 of "WAVE", so the first chunk
  // starts at offset 12.
  Put32(f, static_cast<uint32_t>(chunks.size() + 4));
  f.insert(f.end(), {'W', 'A', 'V', 'E'});
  f.insert(f.end(), chunks.begin(), chunks.end());
  return f;
}
std::string Save(const std::string& name, const Bytes& b) {
  const std::string path = Path(name);
  tarvo_test::WriteFile(path, std::string(b.begin(), b.end()));
  return path;
}
Bytes Load(const std::string& path) { return ToBytes(tarvo_test::ReadFile(path)); }
// A-law samples of a sine under a slowly changing envelope, at most 9000 in amplitude. They are
// the same on every call, so tests can compare them byte for byte.
Bytes Ramp(int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(linear_to_alaw(static_cast<int>(9000 * sin(i * 0.05) * sin(i * 0.0011))));
  return b;
}

// ---------------------------------------------------------------- G.711

TEST(G711, TablesAreTheLawsOfG711) {
  G711ALaw::Initialize();
  // Each of the 8192 entries covers 8 neighbouring linear values: index 0 is -32768, 4096 is 0 and
  // 8191 is 32760.
  for (int k = 0; k < 8192; ++k)
    ASSERT_EQ(linear_to_alaw(static_cast<int16_t>((k - 4096) * 8)), G711ALaw::ToALaw[k]) << k;
  for (int c = 0; c < 256; ++c) {
    ASSERT_EQ(alaw_to_linear(static_cast<uint8_t>(c)), G711ALaw::ToLinear[c]) << c;
    EXPECT_EQ(ulaw_to_alaw(static_cast<uint8_t>(c)), uLaw_aLaw[c]) << c;
    EXPECT_EQ(alaw_to_ulaw(static_cast<uint8_t>(c)), aLaw_uLaw[c]) << c;
  }
  // The mix table: sums clamped to 16 bits, otherwise the code of the sum.
  const uint8_t* mix = ZAudioManager::MixTable();
  // The loudest codes stand for about 32256 either way, so two of them add up past 16 bits. The
  // sum has to stay at the limit; wrapping round would change its sign.
  const uint8_t top = linear_to_alaw(32767), bottom = linear_to_alaw(-32768);
  EXPECT_EQ(top, mix[top * 256 + top]);
  EXPECT_EQ(bottom, mix[bottom * 256 + bottom]);
  EXPECT_EQ(top, mix[top * 256 + linear_to_alaw(8000)]);
  // The pairs take in both the smallest and the largest magnitudes. 0x55 and 0xD5 are -8 and +8,
  // whose sum 0 is coded 0xD5; 0x2A with 0x00 is -32256 - 5504 and is clamped. The clamp must come
  // before the cast to int16_t.
  for (int a : {0x00, 0x55, 0xD5, 0x80, 0x2A, 0xAA})
    for (int b : {0x00, 0x55, 0xD5, 0x13, 0x94})
      EXPECT_EQ(linear_to_alaw(static_cast<int16_t>(std::max(-32768, std::min(32767, alaw_to_linear(static_cast<uint8_t>(a)) +
                                                                                         alaw_to_linear(static_cast<uint8_t>(b)))))),
                mix[a * 256 + b])
          << a << " " << b;
}

// ---------------------------------------------------------------- codecs

TEST(Codecs, FormatChunks) {
  ZCodecs codecs;
  // A DVI block holds its first sample in a 4-byte header and then two samples per byte: (256 - 4)
  // * 2 + 1 = 505, and align 4 leaves just 1. GSM packs 320 samples into 65 bytes, hence 8000 /
  // 320 * 65 = 1625 bytes/s. The stereo body is spelled out because Format writes one channel.
  struct Case {
    const char* name;
    Bytes fmt;
    int codec;  // -1 refused
  } cases[] = {
      {"A-law", Format(6, 8000, 8000, 1, 8), zciALaw},
      {"u-law", Format(7, 8000, 8000, 1, 8), zciULaw},
      {"PCM 8 kHz", Format(1, 8000, 8000, 1, 8), zciPCM8K},
      {"PCM 11030 Hz", Format(1, 11030, 11030, 1, 8), zciPCM11K},
      {"PCM 16000 Hz", Format(1, 16000, 16000, 1, 8), -1},
      {"PCM 16 bits", Format(1, 8000, 16000, 2, 16), -1},
      {"A-law at 11025", Format(6, 11025, 11025, 1, 8), -1},
      {"DVI 256", Format(0x11, 8000, 4055, 256, 4, 505), zciDVI},
      {"DVI 512", Format(0x11, 8000, 4055, 512, 4, 1017), zciDVI},
      {"DVI 1024", Format(0x11, 8000, 4055, 1024, 4, 2041), -1},
      {"DVI align 3: no sample in a block", Format(0x11, 8000, 4055, 3, 4, 0), -1},
      {"DVI align 4", Format(0x11, 8000, 4055, 4, 4, 1), zciDVI},
      {"DVI 8 bits", Format(0x11, 8000, 4055, 256, 8, 505), -1},
      {"GSM", Format(0x31, 8000, 1625, 65, 0, 320), zciGSM},
      {"GSM 1626 bytes/s", Format(0x31, 8000, 1626, 65, 0, 320), -1},
      {"GSM without extra bytes", Format(0x31, 8000, 1625, 65, 0), -1},
      {"GSM align 66", Format(0x31, 8000, 1625, 66, 0, 320), -1},
      {"too short", Prefix(Format(6, 8000, 8000, 1, 8), 14), -1},
      {"stereo", Bytes{6, 0, 2, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 8, 0}, -1},
  };
  for (const Case& c : cases) {
    // No matching codec comes back as null, which is turned into the table's -1.
    ZCodec* found = codecs.GetCodecByFeatures(c.fmt.data(), static_cast<int>(c.fmt.size()));
    EXPECT_EQ(c.codec, found ? found->Index() : -1) << c.name;
  }
  ZCodec_DVI_8K* dvi = static_cast<ZCodec_DVI_8K*>(codecs.GetCodecByIndex(zciDVI));
  const Bytes f = Format(0x11, 8000, 4055, 512, 4, 1017);
  // The loop above has already shown this same object other block lengths, so the size expected
  // next must come from this call.
  ASSERT_TRUE(dvi->CheckFeatures(f.data(), static_cast<int>(f.size())));
  EXPECT_EQ(512, dvi->BlockSize());
  uint8_t block[512] = {};
  int16_t out[1017];
  EXPECT_EQ(1017, ZCodec_DVI_8K::DecodeBlock(block, 512, out));
  // Given just the 4 header bytes, the decoder still yields the one sample stored there.
  EXPECT_EQ(1, ZCodec_DVI_8K::DecodeBlock(block, 4, out));
}

TEST(Codecs, DviStepIndexOutsideTheTableIsClamped) {
  uint8_t a[256], b[256];
  // 37 is odd, so the 256 products modulo 256 are all different and the data part runs through
  // many step changes. Both blocks get the same bytes.
  for (int i = 0; i < 256; ++i) a[i] = b[i] = static_cast<uint8_t>(i * 37);
  // Bytes 0 and 1 are the first sample, low byte first (0x2010 = 8208), byte 2 is the step index
  // and byte 3 is unused. The blocks differ in byte 2 alone, so equal output shows that 200 is
  // taken as 88, the last step.
  a[0] = b[0] = 0x10;
  a[1] = b[1] = 0x20;
  a[2] = 200;  // past the 89 steps
  b[2] = 88;
  a[3] = b[3] = 0;
  int16_t x[505], y[505];
  ASSERT_EQ(505, ZCodec_DVI_8K::DecodeBlock(a, 256, x));
  ASSERT_EQ(505, ZCodec_DVI_8K::DecodeBlock(b, 256, y));
  EXPECT_EQ(0, memcmp(x, y, sizeof x));
}

TEST(Codecs, DviKeepsWhatABlockDoesNotHold) {
  ZCodecs codecs;
  ZCodec_DVI_8K* dvi = static_cast<ZCodec_DVI_8K*>(codecs.GetCodecByIndex(zciDVI));
  const std::string path = Path("dvi.wav");
  // Opened for reading as well, since the same stream is decoded further down. C requires a flush
  // or a seek between writing and reading.
  FILE* f = fopen(path.c_str(), "wb+");
  ASSERT_TRUE(f);
  ASSERT_EQ(1, dvi->InitializeFile(f));
  const Bytes in = Ramp(1000);
  uint8_t scratch[1024];
  // The result counts the samples taken in, not those written: of 1000, 505 fill a block and 495
  // wait in the codec for more.
  EXPECT_EQ(1000, dvi->EncodeToFile(in.data(), scratch, f, 1000));
  fflush(f);
  EXPECT_EQ(60 + 256, ftell(f));  // one block written
  EXPECT_EQ(495, dvi->CollectedSamples());
  // The block read back, first 405 samples, then requests of 10 from the
  // 100 kept; the file is read again only when they are all handed out.
  fseek(f, 60, SEEK_SET);
  uint8_t all[505], part[505];
  // Samples left over from a block are kept in the codec object, so each way of reading gets its
  // own ZCodecs and starts with nothing kept.
  ZCodecs other;
  ZCodec_DVI_8K* reader = static_cast<ZCodec_DVI_8K*>(other.GetCodecByIndex(zciDVI));
  fseek(f, 60, SEEK_SET);
  ASSERT_EQ(505, reader->DecodeFromFile(all, scratch, f, 505));
  fseek(f, 60, SEEK_SET);
  ZCodecs third;
  ZCodec_DVI_8K* steps = static_cast<ZCodec_DVI_8K*>(third.GetCodecByIndex(zciDVI));
  ASSERT_EQ(405, steps->DecodeFromFile(part, scratch, f, 405));
  EXPECT_EQ(100, steps->KeptSamples());
  for (int at = 405; at < 505; at += 10) {
    // An unchanged file position shows that the ten samples came from those kept, not from another
    // read.
    const long before = ftell(f);
    ASSERT_EQ(10, steps->DecodeFromFile(part + at, scratch, f, 10));
    EXPECT_EQ(before, ftell(f));
  }
  EXPECT_EQ(0, memcmp(all, part, sizeof all));
  // The 495 samples still waiting in the writing codec never reached the file, so the reader finds
  // its end here.
  EXPECT_EQ(0, steps->DecodeFromFile(part, scratch, f, 10));  // no second block
  fclose(f);
}

TEST(Codecs, FinalizedHeaders) {
  // The size is passed in and need not match the file, which holds just a header. The RIFF field
  // is size - 8, fact counts samples and data counts bytes: for A-law 1058 gives 1050, 1000 and
  // 1000. A size that leaves no data, even a negative one, must not touch the header.
  struct Case {
    int codec;
    long long size;
    uint32_t riff, fact, data;  // 0 for a header left as created
    int factAt, dataAt;
  } cases[] = {
      {zciALaw, 58, 0, 0, 0, 46, 54},
      {zciALaw, 1058, 1050, 1000, 1000, 46, 54},
      {zciULaw, 30, 0, 0, 0, 46, 54},
      {zciDVI, 60, 0, 0, 0, 48, 56},
      {zciDVI, 60 + 3 * 256, 3 * 256 + 52, 3 * 505, 3 * 256, 48, 56},  // 505 samples per block
      {zciGSM, 60 + 4 * 65, 4 * 65 + 52, 4 * 320, 4 * 65, 48, 56},
      {zciGSM, -4, 0, 0, 0, 48, 56},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.codec) + " size " + std::to_string(c.size));
    ZCodecs codecs;
    ZCodec* codec = codecs.GetCodecByIndex(c.codec);
    const std::string path = Path("head.wav");
    FILE* f = fopen(path.c_str(), "wb+");
    ASSERT_TRUE(f);
    codec->InitializeFile(f);
    // Load opens the file by its path, so the header has to leave the stream's buffer first.
    fflush(f);
    const Bytes created = Load(path);
    // Success is reported even when the size leaves nothing to fill in; the file contents tell the
    // two cases apart.
    EXPECT_EQ(1, codec->FinalizeFile(f, c.size));
    fclose(f);
    const Bytes now = Load(path);
    if (!c.riff) {
      EXPECT_EQ(created, now);
      continue;
    }
    EXPECT_EQ(c.riff, Get32(now, 4));
    EXPECT_EQ(c.fact, Get32(now, static_cast<size_t>(c.factAt)));
    EXPECT_EQ(c.data, Get32(now, static_cast<size_t>(c.dataAt)));
  }
  ZCodecs codecs;
  EXPECT_EQ(0, codecs.GetCodecByIndex(zciALaw)->FinalizeFile(nullptr, 100));
  EXPECT_EQ(0, codecs.GetCodecByIndex(zciGSM)->InitializeFile(nullptr));
}

// ---------------------------------------------------------------- the WAVE scan

TEST(WavScan, Chunks) {
  const Bytes alawFmt = Format(6, 8000, 8000, 1, 8);
  const Bytes samples = Ramp(2000);
  // The first 16 bytes are a valid A-law format and the rest zeros, so the chunk's length is the
  // one thing that can get it refused.
  Bytes big(120, 0);
  memcpy(big.data(), alawFmt.data(), alawFmt.size());
  Bytes dataFirst, junk, oversized, wavl, gsmHuge, noData;
  Chunk(dataFirst, "data", samples);
  Chunk(dataFirst, "fmt ", alawFmt);
  Chunk(junk, "JUNK", Bytes(33, 7));  // odd size, padded
  Chunk(junk, "fmt ", alawFmt);
  Chunk(junk, "LIST", Bytes(200, 1));
  Chunk(junk, "data", samples);
  Chunk(oversized, "fmt ", big);
  Chunk(oversized, "data", samples);
  Chunk(wavl, "fmt ", alawFmt);
  // An ordinary data chunk follows, yet the file must still be refused: the scan may not skip
  // "wavl" as it does "JUNK" and "LIST".
  Chunk(wavl, "wavl", Bytes(8, 0));
  Chunk(wavl, "data", samples);
  Chunk(noData, "fmt ", alawFmt);
  // A GSM data chunk claiming 4 GB: 21 billion samples in 32 bits wrap.
  Chunk(gsmHuge, "fmt ", Format(0x31, 8000, 1625, 65, 0, 320));
  // Ten real blocks of 320 samples stand behind the claim, so the limit expected is 3200: it has
  // to follow the bytes present, not the size field.
  Bytes gsmBlocks(65 * 10, 0);
  Chunk(gsmHuge, "data", gsmBlocks, 0xFFFFFFF0LL);
  // One letter away from "RIFF", so the file counts as headerless and these four bytes are played
  // as samples too.
  Bytes raw = {'R', 'I', 'F', 'X'};
  raw.insert(raw.end(), samples.begin(), samples.end());
  // Result 0 is an opened file and 5 a refused one. The limit is in samples, not bytes. The offset
  // is where playing must begin, even if the scan had to read past the data to find the format:
  // with data first that is 12 + 8 = 20.
  struct Case {
    const char* name;
    Bytes file;
    int result;
    bool header;
    long long limit;
    long long offset;  // data position
  } cases[] = {
      {"no RIFF: raw A-law", raw, 0, false, 0, 0},
      {"data before fmt", Riff(dataFirst), 0, true, 2000, 20},
      {"JUNK and LIST", Riff(junk), 0, true, 2000, 12 + 8 + 34 + 8 + 16 + 8 + 200 + 8},
      {"fmt over 100 bytes", Riff(oversized), 5, false, 0, 0},
      {"WAVL", Riff(wavl), 5, false, 0, 0},
      {"no data", Riff(noData), 5, false, 0, 0},
      {"4 GB of GSM claimed", Riff(gsmHuge), 0, true, 3200, 12 + 8 + 20 + 8},
      {"not WAVE", Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}, 5, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Save("scan.wav", c.file);
    ZAudioBuffer::Entry e;
    ASSERT_EQ(c.result, ZAudioBuffer::OpenFile(path.c_str(), &e));
    // A refused file has no position to check. An opened one is left open in the entry, and the
    // test closes it.
    if (c.result != 0) continue;
    EXPECT_EQ(c.header, e.header);
    if (c.header) {
      EXPECT_EQ(c.limit, e.limit);
    }
    EXPECT_EQ(c.offset, ftello(e.file));
    fclose(e.file);
  }
  // The raw file plays from its first byte; the A-law ones give their data.
  const Bytes rawPlayed = Decode(Save("raw.wav", raw));
  EXPECT_EQ(raw, rawPlayed);
  EXPECT_EQ(samples, Decode(Save("first.wav", Riff(dataFirst))));
  EXPECT_EQ(samples, Decode(Save("junk.wav", Riff(junk))));
  EXPECT_EQ(3200u, Decode(Save("huge.wav", Riff(gsmHuge))).size());
}

// ---------------------------------------------------------------- files of the peers

TEST(Files, FixturesDecodeToTheReference) {
  struct Case {
    const char* name;
    std::string make;  // sox arguments before the file name
    enum { kExact, kOneStep, kTone } check;
  } cases[] = {
      {"alaw", "-r 8000 -c 1 -e a-law", Case::kExact},
      {"ulaw", "-r 8000 -c 1 -e u-law", Case::kOneStep},
      {"dvi", "-r 8000 -c 1 -e ima-adpcm", Case::kExact},
      {"gsm", "-r 8000 -c 1 -e gsm-full-rate", Case::kExact},
      {"pcm8", "-r 8000 -c 1 -e unsigned -b 8", Case::kExact},
      {"pcm11", "-r 11025 -c 1 -e unsigned -b 8", Case::kTone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Path(std::string(c.name) + ".wav");
    const std::string signal = c.check == Case::kTone ? "sine 1000" : "sine 300-3400";
    // Starts as a failure, so the assertion below cannot pass on a status that was never set.
    int status = -1;
    Shell("sox -n " + c.make + " " + file + " synth 3 " + signal, &status);
    ASSERT_EQ(0, status);
    const Bytes ours = Decode(file);
    if (c.check == Case::kTone) {
      // 8/11 of the 33075 input samples, at the tone's frequency.
      // 8/11 of the 33075 input samples; 11 inputs per 8 samples take the
      // tone to 1000 x 11000 / 11025 Hz.
      EXPECT_EQ(33075u * 8 / 11, ours.size());
      // A tenth of a second, taken one second in, away from the start of the tone.
      const Bytes window(ours.begin() + 8000, ours.begin() + 8800);
      EXPECT_GT(Goertzel(window, 1000 * 11000.0 / 11025), 0.9);
      EXPECT_LT(Goertzel(window, 1375), 0.01);
      continue;
    }
    const Bytes reference = SoxReference(file);
    // The sizes must match before the loop below indexes both by the same i.
    ASSERT_EQ(reference.size(), ours.size());
    if (c.check == Case::kExact) {
      EXPECT_EQ(reference, ours);
      continue;
    }
    // u-law through G.711's code tables: every sample within one step of
    // sox's route through linear, and exactly the tables' code.
    const std::string raw = Shell("sox " + file + " -t ul - 2>/dev/null");
    ASSERT_EQ(raw.size(), ours.size());
    for (size_t i = 0; i < ours.size(); ++i) {
      ASSERT_EQ(ulaw_to_alaw(static_cast<uint8_t>(raw[i])), ours[i]) << i;
      // A-law codes are stored with every other bit inverted; the XOR with 0x55 undoes that so
      // that neighbouring levels differ by 1. 0xD4 and 0xD7 become 0x81 and 0x82.
      ASSERT_LE(abs((ours[i] ^ 0x55) - (reference[i] ^ 0x55)), 1) << i;
    }
  }
}

// Records through the engine: the header bytes the peers read, and the
// samples they decode.
TEST(Files, OurRecordingsReadByThePeers) {
  // perBlock is 0 for the codecs that store one byte per sample and have no such field. The
  // headers are 58 bytes for those and 60 for the block codecs.
  struct Case {
    int codec;
    const char* soxEncoding;
    const char* ffprobeCodec;
    int headerLength, tag, perSecond, align, perBlock;
  } cases[] = {
      {zciALaw, "A-law", "pcm_alaw", 58, 6, 8000, 1, 0},
      {zciULaw, "u-law", "pcm_mulaw", 58, 7, 8000, 1, 0},
      {zciDVI, "IMA ADPCM", "adpcm_ima_wav", 60, 0x11, 4055, 256, 505},
      {zciGSM, "GSM", "gsm_ms", 60, 0x31, 1625, 65, 320},
  };
  const std::string source = Path("source.wav");
  Shell("sox -n -r 8000 -c 1 -e a-law " + source + " synth 4 sine 300-3400 vol 0.5");
  const Bytes input = SoxAlaw(source);
  // The encoding loop hands over 64 samples at a time from &input[at], so the length must be a
  // multiple of 64: 32000 is 500 calls.
  ASSERT_EQ(32000u, input.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soxEncoding);
    ZCodecs codecs;
    ZCodec* codec = codecs.GetCodecByIndex(c.codec);
    const std::string path = Path("ours.wav");
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    codec->InitializeFile(f);
    uint8_t scratch[64];
    for (size_t at = 0; at < input.size(); at += 64) ASSERT_EQ(64, codec->EncodeToFile(&input[at], scratch, f, 64));
    fflush(f);
    const long long size = ftell(f);
    codec->FinalizeFile(f, size);
    fclose(f);
    const Bytes file = Load(path);
    // Finalizing fills in fields of the header already there and must not make the file longer.
    ASSERT_EQ(static_cast<size_t>(size), file.size());
    // The fmt body starts at offset 20, after the 12-byte RIFF header and the 8-byte chunk header;
    // the offsets below are that plus the field's place in Format.
    EXPECT_EQ(c.tag, static_cast<int>(Get16(file, 20)));
    EXPECT_EQ(8000u, Get32(file, 24));
    EXPECT_EQ(static_cast<uint32_t>(c.perSecond), Get32(file, 28));
    EXPECT_EQ(static_cast<unsigned>(c.align), Get16(file, 32));
    if (c.perBlock) {
      EXPECT_EQ(static_cast<unsigned>(c.perBlock), Get16(file, 38));
    }
    // Whole blocks count. For DVI, 32000 samples make 63 blocks of 505, so 31815 are in the file
    // and the last 185 are not; GSM comes out even at 100 blocks.
    const long long samples = c.perBlock ? (size - 60) / c.align * c.perBlock : size - 58;
    EXPECT_EQ(static_cast<uint32_t>(size - c.headerLength), Get32(file, c.headerLength - 4));
    EXPECT_NE(std::string::npos, Shell("soxi " + path).find(c.soxEncoding));
    EXPECT_EQ(std::to_string(samples) + "\n", Shell("soxi -s " + path));
    EXPECT_EQ(c.ffprobeCodec + std::string("\n"),
              Shell("ffprobe -v error -select_streams a -show_entries stream=codec_name -of csv=p=0 " + path));
    const Bytes decoded = Decode(path);
    ASSERT_EQ(static_cast<size_t>(samples), decoded.size());
    if (c.perBlock) {
      EXPECT_EQ(SoxReference(path), decoded);  // sox decodes to exactly what we do
      const Bytes ffmpeg = FfmpegReference(path);
      ASSERT_EQ(decoded.size(), ffmpeg.size());
      if (c.codec == zciGSM)
        EXPECT_EQ(decoded, ffmpeg);  // an independent GSM decoder
      else
        EXPECT_GT(Snr(Linear(decoded), Linear(ffmpeg)), 30);  // rounds differently
      // The input is cut to the samples the file holds, since the unfinished last block is missing
      // from it. Both codecs lose detail, so the test asks for a noise ratio rather than equal
      // samples, with a lower bar for GSM.
      EXPECT_GT(Snr(Linear(Bytes(input.begin(), input.begin() + static_cast<long>(samples))), Linear(decoded)),
                c.codec == zciGSM ? 5 : 15);
    } else {
      // Codes that G.711's tables map one to one come back unchanged.
      for (size_t i = 0; i < input.size(); ++i)
        if (c.codec == zciALaw || uLaw_aLaw[aLaw_uLaw[input[i]]] == input[i]) {
          ASSERT_EQ(input[i], decoded[i]) << i;
        }
    }
  }
}

// ---------------------------------------------------------------- play list

TEST(PlayList, AFileListSwitchesCodecAtTheBoundary) {
  const std::string alaw = Path("one.wav"), gsm = Path("two.wav");
  // 1.003 s is 8024 samples, or 125 reads of 64 and 24 over. The change of file therefore falls
  // inside a read, which has to take 24 samples from the A-law file and 40 from the GSM one.
  Shell("sox -n -r 8000 -c 1 -e a-law " + alaw + " synth 1.003 sine 440");
  Shell("sox -n -r 8000 -c 1 -e gsm-full-rate " + gsm + " synth 2 sine 300-3400");
  Bytes expected = Decode(alaw);
  const Bytes second = Decode(gsm);
  expected.insert(expected.end(), second.begin(), second.end());
  ZAudioStreamer owner;
  ZAudioBuffer list(&owner, 64);
  ZAudioBuffer::Entry a, b;
  ASSERT_EQ(0, ZAudioBuffer::OpenFile(alaw.c_str(), &a));
  ASSERT_EQ(0, ZAudioBuffer::OpenFile(gsm.c_str(), &b));
  ASSERT_EQ(0, list.Activate(a));
  ASSERT_EQ(0, list.AddToList(b));
  Bytes played;
  uint8_t chunk[64];
  for (int n; (n = list.Read(chunk, 64)) > 0;) {
    played.insert(played.end(), chunk, chunk + n);
    // A short read is taken as the end of the list. If Read stopped short at the change of file,
    // the loop would end there and the comparison below would fail.
    if (n < 64) break;
  }
  EXPECT_EQ(expected, played);
  EXPECT_TRUE(list.EndOfList());
  ZAudioBuffer::Entry missing;
  // A file that does not exist gives the same result as a WAVE file that is refused.
  EXPECT_EQ(5, ZAudioBuffer::OpenFile(Path("none.wav").c_str(), &missing));
}

}  // namespace
}  // namespace audio_test
