/*
 * Converts between A-law, the form callers hand in and get back, and the sample formats of WAV
 * recordings, in memory or straight to and from a FILE. For writing, InitializeFile puts down a
 * header with provisional sizes, EncodeToFile appends sound, and FinalizeFile patches the sizes
 * from the final file length. For reading, ZCodecs picks a codec from the WAV format chunk, and
 * DecodeFromFile then returns the number of A-law samples produced. The DVI and GSM codecs work in
 * whole blocks, so they carry samples over between calls in their own members; the others keep no
 * position.
 */
#include "ZCodec.h"

#include <string.h>

#include <gsm.h>

#include "G711ALaw.h"

namespace {

// Assembled byte by byte, so the result is little-endian, as WAV requires, whatever the host's
// byte order or the pointer's alignment.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
void Put16(uint8_t* p, unsigned v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A size field of a header: clamped to what 32 bits hold.
uint32_t Field(long long v) { return v < 0 ? 0 : v > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

bool WriteAll(FILE* file, const uint8_t* bytes, size_t n) { return fwrite(bytes, 1, n, file) == n; }

// Patches 32-bit fields (offset, value) of a header and returns to the end.
void Patch(FILE* file, const int* offsets, const uint32_t* values, int count) {
  for (int i = 0; i < count; ++i) {
    uint8_t b[4];
    Put32(b, values[i]);
    // A field whose seek fails is skipped, so that its bytes are not written over some other part
    // of the file.
    if (fseek(file, offsets[i], SEEK_SET) == 0) WriteAll(file, b, 4);
  }
  fseek(file, 0, SEEK_END);
  fflush(file);
}

// The 58-byte header of the A-law and u-law recordings.
int WriteG711Header(FILE* file, int tag) {
  if (!file) return 0;
  uint8_t h[58] = {};
  memcpy(h, "RIFF", 4);
  Put32(h + 4, 58);
  memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 18);
  Put16(h + 20, static_cast<unsigned>(tag));
  Put16(h + 22, 1);
  Put32(h + 24, 8000);
  Put32(h + 28, 8000);
  Put16(h + 32, 1);
  // One byte per sample: 8 bits, block size 1 and 8000 bytes per second. The sample count at 46
  // and the data length at 54 start at zero, and FinalizeG711 patches them by these offsets, so
  // the layout and its offset table must change together.
  Put16(h + 34, 8);
  Put16(h + 36, 0);
  memcpy(h + 38, "fact", 4);
  Put32(h + 42, 4);
  Put32(h + 46, 0);
  memcpy(h + 50, "data", 4);
  Put32(h + 54, 0);
  WriteAll(file, h, sizeof h);
  return 1;
}

int FinalizeG711(FILE* file, long long size) {
  if (!file) return 0;
  // A file with no sound after its header keeps the provisional fields. Otherwise a size of 8058
  // gives 8050 for RIFF and 8000 for both the sample count and the data length, which are equal at
  // one byte per sample.
  if (size <= 58) return 1;
  static const int offsets[3] = {4, 46, 54};
  const uint32_t values[3] = {Field(size - 8), Field(size - 58), Field(size - 58)};
  Patch(file, offsets, values, 3);
  return 1;
}

// The 60-byte header of the DVI ADPCM and GSM recordings.
int WriteBlockHeader(FILE* file, int tag, uint32_t riff, int rate, int align, int bits, int samples, uint32_t fact,
                     uint32_t data) {
  if (!file) return 0;
  uint8_t h[60] = {};
  memcpy(h, "RIFF", 4);
  Put32(h + 4, riff);
  memcpy(h + 8, "WAVEfmt ", 8);
  Put32(h + 16, 20);
  Put16(h + 20, static_cast<unsigned>(tag));
  Put16(h + 22, 1);
  Put32(h + 24, 8000);
  Put32(h + 28, static_cast<uint32_t>(rate));
  Put16(h + 32, static_cast<unsigned>(align));
  Put16(h + 34, static_cast<unsigned>(bits));
  // The format chunk is 20 bytes because two extra bytes follow its usual fields, holding the
  // samples per block. That moves the later chunks two bytes on from the G.711 header, hence the
  // offsets 48 and 56 in FinalizeBlocks.
  Put16(h + 36, 2);
  Put16(h + 38, static_cast<unsigned>(samples));
  memcpy(h + 40, "fact", 4);
  Put32(h + 44, 4);
  Put32(h + 48, fact);
  memcpy(h + 52, "data", 4);
  Put32(h + 56, data);
  WriteAll(file, h, sizeof h);
  return 1;
}

// Both callers have already ruled out a null file and a size of 60 or less. The sample count is
// passed in because it depends on how many samples a block of the format holds.
void FinalizeBlocks(FILE* file, long long size, uint32_t fact) {
  static const int offsets[3] = {4, 48, 56};
  const uint32_t values[3] = {Field(size - 8), fact, Field(size - 60)};
  Patch(file, offsets, values, 3);
}

// Mono 8-bit chunks: length, channels and bits per sample.
bool Plain8Bit(const uint8_t* fmt, int length) { return length >= 16 && Get16(fmt + 2) == 1 && Get16(fmt + 14) == 8; }

// IMA ADPCM tables.
const int kStep[89] = {7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
                       25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
                       88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
                       307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
                       1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
                       3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
                       12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by the whole 4-bit code; bit 3 is the sign, so both halves are equal. Small differences
// shrink the step by one place, large ones widen it by two to eight.
const int kIndexMove[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

int ClampIndex(int i) { return i < 0 ? 0 : i > 88 ? 88 : i; }
int Clamp16(int v) { return v > 32767 ? 32767 : v < -32768 ? -32768 : v; }

// The predictor after one code.
int Step(int predictor, int index, int code) {
  // Encoder and decoder share this arithmetic, so their predictors stay equal. With index 0 the
  // step is 7: code 7 adds 0 + 7 + 3 + 1 = 11, and code 15 subtracts the same 11.
  const int step = kStep[index];
  int diff = step >> 3;
  if (code & 4) diff += step;
  if (code & 2) diff += step >> 1;
  if (code & 1) diff += step >> 2;
  return Clamp16(code & 8 ? predictor - diff : predictor + diff);
}

// Hands out kept A-law samples, oldest first; the count.
int TakeKept(uint8_t* kept, int* at, int count, uint8_t* out, int n) {
  // Kept samples are used up when *at reaches count; then, or when n is zero, nothing is copied
  // and the result is 0.
  int take = count - *at;
  if (take > n) take = n;
  if (take <= 0) return 0;
  memcpy(out, kept + *at, static_cast<size_t>(take));
  *at += take;
  return take;
}

// A decoded block in A-law: samples up to n go out, the rest are kept for
// the next calls.
void Spread(const int16_t* linear, int count, uint8_t* alaw, int* produced, int n, uint8_t* kept, int* keptCount,
            int* keptAt) {
  // Overwrites the kept buffer from its start, so earlier kept samples must be gone. The callers
  // ensure this by decoding a new block only while they are still short of n, which means TakeKept
  // has emptied the buffer.
  int i = 0;
  for (; i < count && *produced < n; ++i) alaw[(*produced)++] = G711ALaw::Encode(linear[i]);
  *keptCount = 0;
  for (; i < count; ++i) kept[(*keptCount)++] = G711ALaw::Encode(linear[i]);
  *keptAt = 0;
}

// Resampler 11 -> 8: weights and input offsets of each output position.
const int kW1[8] = {4, 5, 2, 7, 4, 1, 6, 3};
// Output p lies at input position 11 * p / 8, and each weight pair sums to 8. For p = 1 that is
// 1.375: five parts of input 1 and three of input 2.
const int kO1[8] = {0, 1, 2, 4, 5, 6, 8, 9};
const int kW2[8] = {4, 3, 6, 1, 4, 7, 2, 5};
const int kO2[8] = {0, 2, 3, 5, 6, 7, 9, 10};

}  // namespace

// ---------------------------------------------------------------- A-law

int ZCodec_ALAW_8K::Encode(const uint8_t* alaw, uint8_t* out, int n) {
  memcpy(out, alaw, static_cast<size_t>(n));
  return n;
}

int ZCodec_ALAW_8K::Decode(const uint8_t* in, uint8_t* alaw, int n) {
  memcpy(alaw, in, static_cast<size_t>(n));
  return n;
}

int ZCodec_ALAW_8K::EncodeToFile(const uint8_t* alaw, uint8_t*, FILE* file, int n) {
  return static_cast<int>(fwrite(alaw, 1, static_cast<size_t>(n), file));
}

// A short count means the file ended or failed; the samples before that point are still valid.
int ZCodec_ALAW_8K::DecodeFromFile(uint8_t* alaw, uint8_t*, FILE* file, int n) {
  return static_cast<int>(fread(alaw, 1, static_cast<size_t>(n), file));
}

bool ZCodec_ALAW_8K::CheckFeatures(const uint8_t* fmt, int length) { return Plain8Bit(fmt, length); }
int ZCodec_ALAW_8K::InitializeFile(FILE* file) { return WriteG711Header(file, 6); }
int ZCodec_ALAW_8K::FinalizeFile(FILE* file, long long size) { return FinalizeG711(file, size); }

// ---------------------------------------------------------------- u-law

int ZCodec_ULAW_8K::Encode(const uint8_t* alaw, uint8_t* out, int n) {
  for (int i = 0; i < n; ++i) out[i] = aLaw_uLaw[alaw[i]];
  return n;
}

int ZCodec_ULAW_8K::Decode(const uint8_t* in, uint8_t* alaw, int n) {
  for (int i = 0; i < n; ++i) alaw[i] = uLaw_aLaw[in[i]];
  return n;
}

// Converts into scratch, which must hold n bytes, so the caller's A-law samples stay unchanged.
int ZCodec_ULAW_8K::EncodeToFile(const uint8_t* alaw, uint8_t* scratch, FILE* file, int n) {
  Encode(alaw, scratch, n);
  return static_cast<int>(fwrite(scratch, 1, static_cast<size_t>(n), file));
}

// Each byte maps to one byte, so the samples are read into the output buffer and converted in
// place, without scratch.
int ZCodec_ULAW_8K::DecodeFromFile(uint8_t* alaw, uint8_t*, FILE* file, int n) {
  const int got = static_cast<int>(fread(alaw, 1, static_cast<size_t>(n), file));
  return Decode(alaw, alaw, got);
}

bool ZCodec_ULAW_8K::CheckFeatures(const uint8_t* fmt, int length) { return Plain8Bit(fmt, length); }
int ZCodec_ULAW_8K::InitializeFile(FILE* file) { return WriteG711Header(file, 7); }
int ZCodec_ULAW_8K::FinalizeFile(FILE* file, long long size) { return FinalizeG711(file, size); }

// ---------------------------------------------------------------- linear PCM

const uint8_t* ZCodec_PCM_8K::Table() {
  static const struct Built {
    uint8_t t[256];
    Built() {
      // Maps unsigned 8-bit samples, whose silence is 128, to A-law through 16 bits: 0 becomes
      // -32767, 128 becomes 1 and 255 becomes 32513. The table is built once, on first use.
      for (int k = 0; k < 256; ++k) t[k] = G711ALaw::Linear2ALaw(static_cast<short>(256 * k - 32767));
    }
  } built;
  return built.t;
}

int ZCodec_PCM_8K::Decode(const uint8_t* in, uint8_t* alaw, int n) {
  const uint8_t* t = Table();
  for (int i = 0; i < n; ++i) alaw[i] = t[in[i]];
  return n;
}

int ZCodec_PCM_8K::DecodeFromFile(uint8_t* alaw, uint8_t* scratch, FILE* file, int n) {
  const int got = static_cast<int>(fread(scratch, 1, static_cast<size_t>(n), file));
  return Decode(scratch, alaw, got);
}

bool ZCodec_PCM_8K::CheckFeatures(const uint8_t* fmt, int length) { return Plain8Bit(fmt, length); }

int ZCodec_PCM_11K::Decode(const uint8_t* in, uint8_t* alaw, int n) {
  const uint8_t* t = Table();
  for (int i = 0; i < n; ++i) {
    const int p = i & 7;
    const uint8_t* g = in + 11 * (i >> 3);
    // Interpolates between two 8-bit inputs, then converts to A-law, since A-law codes are not
    // linear and cannot be averaged. Output 9 is group 1, position 1: (5 * in[12] + 3 * in[13]) >>
    // 3.
    alaw[i] = t[(kW1[p] * g[kO1[p]] + kW2[p] * g[kO2[p]]) >> 3];
  }
  return n;
}

int ZCodec_PCM_11K::DecodeFromFile(uint8_t* alaw, uint8_t* scratch, FILE* file, int n) {
  // Whole groups take 11 bytes; a last partial group only the inputs its
  // samples use.
  const int rem = n & 7;
  // For n = 10 this is 11 + 3 = 14 bytes, as the tenth output uses input 13. Scratch must hold
  // this many bytes, which is more than n for all but the smallest requests.
  const int want = 11 * (n >> 3) + (rem ? kO2[rem - 1] + 1 : 0);
  const int got = static_cast<int>(fread(scratch, 1, static_cast<size_t>(want), file));
  int samples = 8 * (got / 11);
  // After a short read, counts only outputs whose second input arrived. With 13 bytes, one group
  // gives 8 samples and the 2 left over give one more, so 9.
  for (int p = 0; p < 8 && kO2[p] < got % 11; ++p) ++samples;
  if (samples > n) samples = n;
  return Decode(scratch, alaw, samples);
}

// ---------------------------------------------------------------- DVI ADPCM

int ZCodec_DVI_8K::DecodeBlock(const uint8_t* block, int bytes, int16_t* out) {
  // A block opens with its own predictor and step index, so it decodes without the blocks before
  // it. The predictor is itself the first sample, and each byte from offset 4 on adds two, low
  // half first: 1 + 2 * (bytes - 4) samples, which out must have room for.
  if (bytes < kMinBlockAlign) return 0;
  int predictor = static_cast<int16_t>(Get16(block));
  // A step index outside the table is taken at its nearest end.
  int index = ClampIndex(block[2]);
  int n = 0;
  out[n++] = static_cast<int16_t>(predictor);
  for (int i = 4; i < bytes; ++i) {
    for (int half = 0; half < 2; ++half) {
      const int code = half == 0 ? block[i] & 0x0F : block[i] >> 4;
      predictor = Step(predictor, index, code);
      index = ClampIndex(index + kIndexMove[code]);
      out[n++] = static_cast<int16_t>(predictor);
    }
  }
  return n;
}

void ZCodec_DVI_8K::EncodeBlock(uint8_t* block) {
  // The first collected sample is stored exactly, so predictor error does not carry from one block
  // to the next. The step index does carry over, in mEncodeIndex, and spares the new block from
  // adapting again.
  int predictor = mCollect[0];
  int index = mEncodeIndex;
  Put16(block, static_cast<uint16_t>(predictor));
  block[2] = static_cast<uint8_t>(index);
  block[3] = 0;
  for (int i = 1; i < kWriteSamples; ++i) {
    int diff = mCollect[i] - predictor;
    int code = 0;
    if (diff < 0) {
      code = 8;
      diff = -diff;
    }
    // Picks the code by successive comparison with the step, its half and its quarter. At index 0
    // a difference of 10 passes 7, leaving 3, then passes 3, leaving 0: code 6, which Step turns
    // back into 10.
    int step = kStep[index];
    if (diff >= step) {
      code |= 4;
      diff -= step;
    }
    step >>= 1;
    if (diff >= step) {
      code |= 2;
      diff -= step;
    }
    step >>= 1;
    if (diff >= step) code |= 1;
    // Follows the decoder's reconstructed value, not the true sample, so the next difference also
    // corrects this one's rounding error.
    predictor = Step(predictor, index, code);
    index = ClampIndex(index + kIndexMove[code]);
    uint8_t& b = block[4 + (i - 1) / 2];
    // The low half comes first and assigns the whole byte, clearing what the previous block left
    // in the reused buffer; the high half is then merged in.
    b = (i - 1) % 2 == 0 ? static_cast<uint8_t>(code) : static_cast<uint8_t>(b | code << 4);
  }
  mEncodeIndex = index;
}

// Samples gather in mCollect across calls, and a block is written only when it is full. The result
// n therefore means the samples were accepted, not that they are in the file yet; 0 reports a
// failed write.
int ZCodec_DVI_8K::EncodeToFile(const uint8_t* alaw, uint8_t*, FILE* file, int n) {
  for (int i = 0; i < n; ++i) {
    mCollect[mCollected++] = G711ALaw::Decode(alaw[i]);
    if (mCollected < kWriteSamples) continue;
    mCollected = 0;
    EncodeBlock(mBlock);
    if (!WriteAll(file, mBlock, kWriteBlock)) return 0;
  }
  return n;
}

// Needs the block size that CheckFeatures stored. Requests need not match block borders: what a
// block yields beyond n waits in mKept for the next call, and an incomplete block at the end of
// the file is not decoded.
int ZCodec_DVI_8K::DecodeFromFile(uint8_t* alaw, uint8_t*, FILE* file, int n) {
  int produced = TakeKept(mKept, &mKeptAt, mKeptCount, alaw, n);
  int16_t linear[kMaxSamples];
  while (produced < n) {
    if (fread(mBlock, 1, static_cast<size_t>(mBlockSize), file) != static_cast<size_t>(mBlockSize)) break;
    Spread(linear, DecodeBlock(mBlock, mBlockSize, linear), alaw, &produced, n, mKept, &mKeptCount, &mKeptAt);
  }
  return produced;
}

bool ZCodec_DVI_8K::CheckFeatures(const uint8_t* fmt, int length) {
  if (length < 16 || Get16(fmt + 2) != 1 || Get16(fmt + 14) != 4) return false;
  // Below 4 bytes a block holds no sample.
  const int align = Get16(fmt + 12);
  // The upper limit keeps a block read from the file within mBlock and the decoder's sample
  // buffer. mBlockSize changes only once all checks have passed, so a refused format leaves the
  // earlier value.
  if (align < kMinBlockAlign || align > kMaxBlockAlign) return false;
  mBlockSize = align;
  return true;
}

int ZCodec_DVI_8K::InitializeFile(FILE* file) {
  // Starts the recording afresh: the step index and any samples collected for an earlier file must
  // not leak into the first block.
  mEncodeIndex = 0;
  mCollected = 0;
  return WriteBlockHeader(file, 0x11, 486708, 4055, kWriteBlock, 4, kWriteSamples, 959902, 486656);
}

int ZCodec_DVI_8K::FinalizeFile(FILE* file, long long size) {
  if (!file) return 0;
  if (size <= 60) return 1;
  // The samples the whole blocks hold.
  FinalizeBlocks(file, size, Field((size - 60) / kWriteBlock * kWriteSamples));
  return 1;
}

// ---------------------------------------------------------------- GSM 06.10

ZCodec_GSM_8K::ZCodec_GSM_8K() : ZCodec(zciGSM, 65, 320, 60, true, true, false) {
  // The WAV49 option selects the WAV packing, in which two 160-sample frames share 65 bytes.
  // Encoder and decoder get separate handles because each handle carries state from frame to
  // frame; a handle that could not be created stays null and is tested before use.
  int one = 1;
  gsm e = gsm_create(), d = gsm_create();
  if (e) gsm_option(e, GSM_OPT_WAV49, &one);
  if (d) gsm_option(d, GSM_OPT_WAV49, &one);
  mEncoder = e;
  mDecoder = d;
}

ZCodec_GSM_8K::~ZCodec_GSM_8K() {
  if (mEncoder) gsm_destroy(static_cast<gsm>(mEncoder));
  if (mDecoder) gsm_destroy(static_cast<gsm>(mDecoder));
}

int ZCodec_GSM_8K::EncodeToFile(const uint8_t* alaw, uint8_t*, FILE* file, int n) {
  if (!mEncoder) return 0;
  for (int i = 0; i < n; ++i) {
    mCollect[mCollected++] = G711ALaw::Decode(alaw[i]);
    if (mCollected < kBlockSamples) continue;
    mCollected = 0;
    uint8_t block[kBlock];
    gsm_encode(static_cast<gsm>(mEncoder), mCollect, block);
    // A frame takes 260 bits, or 32.5 bytes. The first call writes 32 bytes and holds back the
    // half byte that opens this second part of 33. Calls must therefore stay paired, or the handle
    // loses its place in the block.
    gsm_encode(static_cast<gsm>(mEncoder), mCollect + 160, block + 32);
    if (!WriteAll(file, block, kBlock)) return 0;
  }
  return n;
}

int ZCodec_GSM_8K::DecodeFromFile(uint8_t* alaw, uint8_t*, FILE* file, int n) {
  int produced = TakeKept(mKept, &mKeptAt, mKeptCount, alaw, n);
  if (!mDecoder) return produced;
  uint8_t block[kBlock];
  int16_t linear[kBlockSamples];
  while (produced < n) {
    if (fread(block, 1, kBlock, file) != static_cast<size_t>(kBlock)) break;
    gsm_decode(static_cast<gsm>(mDecoder), block, linear);
    // The decoder splits the block the other way: the first call reads 33 bytes and keeps the
    // unused half of the last one, so the second call starts at 33 and reads 32.
    gsm_decode(static_cast<gsm>(mDecoder), block + 33, linear + 160);
    Spread(linear, kBlockSamples, alaw, &produced, n, mKept, &mKeptCount, &mKeptAt);
  }
  return produced;
}

bool ZCodec_GSM_8K::CheckFeatures(const uint8_t* fmt, int length) {
  // 1625 is the byte rate of this layout: 8000 / 320 = 25 blocks a second of 65 bytes. Only the
  // low 16 bits of that field are compared.
  return length >= 20 && Get16(fmt + 2) == 1 && Get16(fmt + 12) == kBlock && (Get32(fmt + 8) & 0xFFFF) == 1625;
}

int ZCodec_GSM_8K::InitializeFile(FILE* file) {
  mCollected = 0;
  return WriteBlockHeader(file, 0x31, 58, 1625, kBlock, 0, kBlockSamples, 0, 0);
}

int ZCodec_GSM_8K::FinalizeFile(FILE* file, long long size) {
  if (!file) return 0;
  if (size <= 60) return 1;
  FinalizeBlocks(file, size, Field(SamplesIn(size - 60)));
  return 1;
}

// ---------------------------------------------------------------- registry

ZCodecs::ZCodecs() {
  G711ALaw::Initialize();
  for (int i = 0; i < zciCount; ++i) mCodecs[i] = CreateCodecByIndex(i);
}

ZCodecs::~ZCodecs() {
  for (ZCodec* c : mCodecs) delete c;
}

// The registry keeps ownership of the codec it returns. An index outside the range, such as the -1
// of GetCodecByFeatures, gives null.
ZCodec* ZCodecs::GetCodecByIndex(int index) const { return index >= 0 && index < zciCount ? mCodecs[index] : nullptr; }

ZCodec* ZCodecs::GetCodecByFeatures(const uint8_t* fmt, int length) const {
  if (!fmt || length < 16) return nullptr;
  uint32_t rate = Get32(fmt + 4);
  // Rates close to 11025 are taken as 11025, so files with a rounded value such as 11000 still
  // find the 11 kHz codec.
  if (rate >= 11000 && rate <= 11050) rate = 11025;
  int index = -1;
  switch (Get16(fmt)) {
    case 1: index = rate == 8000 ? zciPCM8K : rate == 11025 ? zciPCM11K : -1; break;
    case 6: index = rate == 8000 ? zciALaw : -1; break;
    case 7: index = rate == 8000 ? zciULaw : -1; break;
    case 0x11: index = rate == 8000 ? zciDVI : -1; break;
    case 0x31: index = rate == 8000 ? zciGSM : -1; break;
    default: break;
  }
  // Tag and rate only propose a codec; its CheckFeatures decides on channels, bits and block size.
  // For DVI that call also stores the block size used for decoding, so the lookup changes the
  // shared codec object.
  ZCodec* c = GetCodecByIndex(index);
  return c && c->CheckFeatures(fmt, length) ? c : nullptr;
}

// Makes a new object that belongs to the caller, with collecting and decoding state separate from
// the registry's codecs. An unknown index gives null.
ZCodec* ZCodecs::CreateCodecByIndex(int index) {
  switch (index) {
    case zciALaw: return new ZCodec_ALAW_8K();
    case zciPCM8K: return new ZCodec_PCM_8K();
    case zciPCM11K: return new ZCodec_PCM_11K();
    case zciGSM: return new ZCodec_GSM_8K();
    case zciDVI: return new ZCodec_DVI_8K();
    case zciULaw: return new ZCodec_ULAW_8K();
    default: return nullptr;
  }
}
