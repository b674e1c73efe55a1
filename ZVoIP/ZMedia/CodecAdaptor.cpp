// Codec adaptors (see CodecAdaptor.h).
#include "CodecAdaptor.h"

#include <string.h>

#include "CodecStates.h"
#include "zLog.h"

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
#include <gsm.h>
}
#include <spandsp.h>

namespace Vocal {
namespace UA {

namespace {

// Goes through memcpy because the byte buffers need not be aligned for int16_t; the bytes are
// taken in host order.
int16_t Sample(const char* at) {
  int16_t s;
  memcpy(&s, at, sizeof s);
  return s;
}

void PutSample(char* at, int16_t s) { memcpy(at, &s, sizeof s); }

// The 49 steps of the DVI4 quantiser and the index change of each code's
// low three bits.
const int16_t kDviSteps[49] = {16,  17,  19,  21,  23,  25,  28,  31,  34,  37,  41,  45,  50,
                               55,  60,  66,  73,  80,  88,  97,  107, 118, 130, 143, 157, 173,
                               190, 209, 230, 253, 279, 307, 337, 371, 408, 449, 494, 544, 598,
                               658, 724, 796, 876, 963, 1060, 1166, 1282, 1411, 1552};
// Indexed by code & 7. Codes below 4 mean the difference was under one step, so the step shrinks
// by one place; larger codes move it up by 2 to 8 places.
const int kDviIndexChange[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
const int kDviLastIndex = 48;
// Size of the stack frames in FrameCodecAdaptor. A codec whose frame or decoding unit has more
// samples would overrun them, so raise this first when adding one.
const int kMaxFrame = 240;

int Clip(int v, int low, int high) { return v < low ? low : v > high ? high : v; }

// The predictor step of one code, and the state's move.
void DviApply(int code, int& predicted, int& index) {
  // Rebuilds the difference from the three magnitude bits; bit 8 is the sign. At index 0 the step
  // is 16, so code 7 gives 16 + 8 + 4 = 28 and moves the index to 8. Encoder and decoder both run
  // this, which keeps their predictors equal.
  const int step = kDviSteps[index];
  int delta = 0;
  if (code & 4) delta += step;
  if (code & 2) delta += step / 2;
  if (code & 1) delta += step / 4;
  // The bounds are the 13-bit range, so the multiplication by 8 in decode still fits int16_t: 4095
  // * 8 = 32760.
  predicted = Clip(code & 8 ? predicted - delta : predicted + delta, -4096, 4095);
  index = Clip(index + kDviIndexChange[code & 7], 0, kDviLastIndex);
}

// Quantises the distance from the predictor by taking off a whole step, then a half, then a
// quarter. Sample 240 is 30 in 13 bits; against predictor 0 and step 16 it leaves 14, then 6, and
// gives code 7. The state does not move here: the caller must pass the code on to DviApply.
int DviCode(int sample, int predicted, int index) {
  const int step = kDviSteps[index];
  int diff = (sample >> 3) - predicted;
  int code = 0;
  if (diff < 0) {
    code = 8;
    diff = -diff;
  }
  if (diff >= step) {
    code |= 4;
    diff -= step;
  }
  if (diff >= step / 2) {
    code |= 2;
    diff -= step / 2;
  }
  if (diff >= step / 4) code |= 1;
  return code;
}

}  // namespace

// The name stays "UNKNOWN" until setEncodingName; dynamic payload types are matched by that name,
// so it has to be set before the adaptor is used for SDP.
CodecAdaptor::CodecAdaptor(VCodecType type, int priority)
    : mType(type), mPriority(priority), mEncodingName("UNKNOWN") {}

CodecAdaptor::~CodecAdaptor() {}

// On success outLength still holds the room, and the caller replaces it with the bytes written.
// Callers ask before they write anything to out.
bool CodecAdaptor::haveRoom(int need, int& outLength, bool decoding) {
  if (outLength >= need) return true;
  ZLOG(zllError, decoding ? "Not enough space to put decoded data" : "Not enough space to put encoded data");
  outLength = 0;
  return false;
}

// ---------------------------------------------------------------- G.711

int CodecG711U::decode(const char* in, int length, char* out, int& outLength, CodecStates*) {
  // Each byte becomes a two-byte sample: 160 bytes in need room for 320.
  if (length < 0 || !haveRoom(2 * length, outLength, true)) return -1;
  for (int i = 0; i < length; i++) PutSample(out + 2 * i, ulaw_to_linear((uint8_t)in[i]));
  outLength = 2 * length;
  return 0;
}

int CodecG711U::encode(const char* in, int length, char* out, int& outLength, CodecStates*) {
  // An odd last byte is half a sample and is left out.
  const int n = length / 2;
  if (n < 0 || !haveRoom(n, outLength, false)) return -1;
  for (int i = 0; i < n; i++) out[i] = (char)linear_to_ulaw(Sample(in + 2 * i));
  outLength = n;
  return 0;
}

// The segment is the first whose end is not below the magnitude, and four bits below the leading
// one give the place in it. For 1000 the segment is 2 and 1000 >> 5 is 31, low bits 15, so the
// code is 47 (0x2F), sent as 0x2F ^ 0xD5 = 0xFA.
uint8_t CodecG711A::encodeSample(int16_t sample) {
  static const int kSegmentEnds[8] = {255, 511, 1023, 2047, 4095, 8191, 16383, 32767};
  // A-law inverts every other bit (0x55), and the sign bit is set for samples from 0 up, so
  // silence is sent as 0xD5.
  const uint8_t mask = sample >= 0 ? 0xD5 : 0x55;
  const int magnitude = sample >= 0 ? sample : -(int)sample;
  int segment = 0;
  while (segment < 8 && magnitude > kSegmentEnds[segment]) segment++;
  // Only -32768 gets here, as its magnitude 32768 is past the last end; it takes the largest
  // negative code, 0x2A.
  if (segment == 8) return 0x7F ^ mask;
  const int code = segment * 16 + (segment == 0 ? (magnitude >> 4) & 15 : (magnitude >> (segment + 3)) & 15);
  return (uint8_t)(code ^ mask);
}

// Undoes encodeSample to within the quantiser's step: 0xFA becomes 0xAF, segment 2 with low bits
// 15, so (240 + 264) << 1 gives 1008 for the 1000 that went in.
int16_t CodecG711A::decodeSample(uint8_t value) {
  value ^= 0x55;
  int t = (value & 15) << 4;
  const int segment = (value >> 4) & 7;
  // 264 is the leading bit that the code leaves out (256) plus half a step (8), which puts the
  // result in the middle of its interval.
  if (segment > 0) t = (t + 264) << (segment - 1);
  return (int16_t)(value & 0x80 ? t : -t);
}

int CodecG711A::decode(const char* in, int length, char* out, int& outLength, CodecStates*) {
  if (length < 0 || !haveRoom(2 * length, outLength, true)) return -1;
  for (int i = 0; i < length; i++) PutSample(out + 2 * i, decodeSample((uint8_t)in[i]));
  outLength = 2 * length;
  return 0;
}

int CodecG711A::encode(const char* in, int length, char* out, int& outLength, CodecStates*) {
  const int n = length / 2;
  if (n < 0 || !haveRoom(n, outLength, false)) return -1;
  for (int i = 0; i < n; i++) out[i] = (char)encodeSample(Sample(in + 2 * i));
  outLength = n;
  return 0;
}

// ---------------------------------------------------------------- DVI4

int CodecDVI4::encode(const char* in, int length, char* out, int& outLength, CodecStates* states) {
  // The predictor runs on from block to block, so encoding, unlike decoding, cannot do without the
  // call's state.
  if (!states) {
    ZLOG(zllError, "Invalid DVI4 header");
    outLength = 0;
    return -1;
  }
  const int count = length / 2;
  if (count < 0 || !haveRoom(HEADER + (count + 1) / 2, outLength, false)) return -1;
  DVI4State& s = states->dvi4;
  int predicted = s.predicted;
  int index = Clip(s.index, 0, kDviLastIndex);
  // The header carries the state from before the block's first sample, so a receiver can decode
  // this payload even if the previous one was lost.
  out[0] = (char)(predicted & 0xFF);
  out[1] = (char)((predicted >> 8) & 0xFF);
  out[2] = (char)index;
  out[3] = 0;
  uint8_t* codes = (uint8_t*)out + HEADER;
  for (int i = 0; i < count; i++) {
    const int code = DviCode(Sample(in + 2 * i), predicted, index);
    DviApply(code, predicted, index);
    // The first code of a pair assigns the whole byte, which clears what out held before; the
    // second is then merged into the low nibble.
    if (i % 2 == 0)
      codes[i / 2] = (uint8_t)(code << 4);
    else
      codes[i / 2] |= (uint8_t)code;
  }
  // Stored only once the block is coded, so a refused call leaves the predictor where it was.
  s.predicted = (int16_t)predicted;
  s.index = (uint8_t)index;
  outLength = HEADER + count / 2;
  return 0;
}

int CodecDVI4::decode(const char* in, int length, char* out, int& outLength, CodecStates*) {
  // The upper bound limits a payload to 384 code bytes, that is 768 samples or 1536 bytes of
  // output.
  if (length < HEADER || length > HEADER + MAX_CODES) {
    ZLOG(zllError, "DVI4 payload of %d bytes refused", length);
    outLength = 0;
    return -1;
  }
  const int codes = length - HEADER;
  if (!haveRoom(codes * 4, outLength, true)) return -1;
  const uint8_t* p = (const uint8_t*)in;
  int predicted = (int16_t)(p[0] | (p[1] << 8));
  // A header index beyond the table is taken as its last step.
  int index = p[2] > kDviLastIndex ? kDviLastIndex : p[2];
  // The header can carry any 16-bit value; this brings it into the range that DviApply keeps.
  predicted = Clip(predicted, -4096, 4095);
  for (int i = 0; i < 2 * codes; i++) {
    const int code = i % 2 == 0 ? p[HEADER + i / 2] >> 4 : p[HEADER + i / 2] & 15;
    DviApply(code, predicted, index);
    // Back from 13 to 16 bits, the reverse of the shift in DviCode.
    PutSample(out + 2 * i, (int16_t)(predicted * 8));
  }
  outLength = codes * 4;
  return 0;
}

// ---------------------------------------------------------------- events

int CodecTelEvent::decode(const char* in, int length, char* out, int& outLength, CodecStates*) {
  if (length < 0 || !haveRoom(length, outLength, true)) return -1;
  // memmove lets in and out be the same buffer or overlap.
  memmove(out, in, (size_t)length);
  outLength = length;
  return 0;
}

int CodecTelEvent::encode(const char* in, int length, char* out, int& outLength, CodecStates*) {
  if (length < 0 || !haveRoom(length, outLength, false)) return -1;
  memmove(out, in, (size_t)length);
  outLength = length;
  return 0;
}

// ---------------------------------------------------------------- frame codecs

int FrameCodecAdaptor::encode(const char* in, int length, char* out, int& outLength, CodecStates* states) {
  // Joins the pending samples with the new block and encodes at most one frame, or all whole ones
  // on a flush. in and out must not overlap, since the tail of in is read after out has been
  // written.
  Store st;
  if (!store(states, st)) {
    ZLOG(zllError, "%s: no codec state", className());
    outLength = 0;
    return -1;
  }
  const int n = length > 0 ? length / 2 : 0;
  const int p = *st.pending;
  if (length <= 0) {
    // The flush: every whole frame waiting.
    const int frames = p / mFrameSamples;
    // -1 with outLength 0 here only means that there is nothing whole to send; the samples stay
    // pending.
    if (frames == 0) {
      outLength = 0;
      return -1;
    }
    if (!haveRoom(frames * mFrameBytes, outLength, false)) return -1;
    for (int f = 0; f < frames; f++)
      encodeFrame(states, st.samples + f * mFrameSamples, (uint8_t*)out + f * mFrameBytes);
    // The samples short of a frame move to the front of the store, where the next block continues
    // them.
    const int left = p - frames * mFrameSamples;
    memmove(st.samples, st.samples + frames * mFrameSamples, sizeof(int16_t) * (size_t)left);
    *st.pending = left;
    outLength = frames * mFrameBytes;
    return 0;
  }
  // Too little for a frame: the block is added to the store and -1 returned, though nothing was
  // lost. The store must hold at least a frame less one sample for this to fit.
  if (p + n < mFrameSamples) {
    for (int i = 0; i < n; i++) st.samples[p + i] = Sample(in + 2 * i);
    *st.pending = p + n;
    outLength = 0;
    return -1;
  }
  // The frame is the first mFrameSamples of the pending samples followed
  // by the new ones; what follows it stays pending.
  const int rest = p + n - mFrameSamples;
  // Checked, like the room below, before the store changes, so a refused block leaves the pending
  // samples intact. For GSM with 340 pending, a block of 400 would leave 580, more than the 400 it
  // can hold.
  if (rest > st.capacity) {
    ZLOG(zllError, "%s: block of %d samples refused, %d pending and room for %d", className(), n, p,
         st.capacity);
    outLength = 0;
    return -1;
  }
  if (!haveRoom(mFrameBytes, outLength, false)) return -1;
  int16_t frame[kMaxFrame];
  // With 100 pending and 400 new GSM samples, 100 come from the store and 60 from the block; 340
  // stay pending. If a whole frame was already pending, none come from the block.
  const int fromStore = p < mFrameSamples ? p : mFrameSamples;
  const int fromNew = mFrameSamples - fromStore;
  memcpy(frame, st.samples, sizeof(int16_t) * (size_t)fromStore);
  for (int i = 0; i < fromNew; i++) frame[fromStore + i] = Sample(in + 2 * i);
  // Bytes that an encoder might leave unwritten go out as 0.
  memset(out, 0, (size_t)mFrameBytes);
  encodeFrame(states, frame, (uint8_t*)out);
  // Pending samples beyond the frame move to the front first, then the unused new ones follow, so
  // the order in time is kept; together they make up rest.
  const int keep = p - fromStore;
  memmove(st.samples, st.samples + fromStore, sizeof(int16_t) * (size_t)keep);
  for (int i = fromNew; i < n; i++) st.samples[keep + i - fromNew] = Sample(in + 2 * i);
  *st.pending = rest;
  outLength = mFrameBytes;
  // 1 tells the caller that another whole frame waits, to be fetched by a flush: 100 + 400 samples
  // are at least 2 * 160.
  return p + n >= 2 * mFrameSamples ? 1 : 0;
}

int FrameCodecAdaptor::decode(const char* in, int length, char* out, int& outLength, CodecStates* states) {
  Store st;
  if (!store(states, st)) {
    ZLOG(zllError, "%s: no codec state", className());
    outLength = 0;
    return -1;
  }
  // Bytes after the last whole unit are ignored, and an empty payload succeeds with no output. A
  // 20-byte G.729 payload is two units of 10 bytes and gives 160 samples.
  const int units = length > 0 ? length / mUnitBytes : 0;
  if (!haveRoom(units * mUnitSamples * 2, outLength, true)) return -1;
  int16_t samples[kMaxFrame];
  for (int u = 0; u < units; u++) {
    if (!decodeFrame(states, (const uint8_t*)in + u * mUnitBytes, samples)) {
      ZLOG(zllError, "%s: frame %d of %d cannot be decoded", className(), u + 1, units);
      // Units before the bad one are already in out and have moved the decoder's state, but the
      // payload counts as failed as a whole.
      outLength = 0;
      return -1;
    }
    memcpy(out + u * mUnitSamples * 2, samples, sizeof(int16_t) * (size_t)mUnitSamples);
  }
  outLength = units * mUnitSamples * 2;
  return 0;
}

bool CodecGSM::store(CodecStates* states, Store& store) {
  // Both coders are required even if the call uses one direction only.
  if (!states || !states->gsmEncoder || !states->gsmDecoder) return false;
  store = {states->gsmStore, CodecStates::GSM_STORE, &states->gsmPending};
  return true;
}

void CodecGSM::encodeFrame(CodecStates* states, const int16_t* samples, uint8_t* out) {
  // The GSM library takes pointers to non-const data, hence the copies here and in decodeFrame.
  gsm_signal frame[160];
  memcpy(frame, samples, sizeof frame);
  gsm_encode(states->gsmEncoder, frame, out);
}

bool CodecGSM::decodeFrame(CodecStates* states, const uint8_t* in, int16_t* samples) {
  gsm_byte frame[33];
  memcpy(frame, in, sizeof frame);
  // gsm_decode reports a frame without the GSM signature in its first bits as an error, which
  // makes decode refuse the payload.
  return gsm_decode(states->gsmDecoder, frame, samples) == 0;
}

bool CodecG729::store(CodecStates* states, Store& store) {
  if (!states || !states->g729Encoder || !states->g729Decoder) return false;
  store = {states->g729Store, CodecStates::G729_STORE, &states->g729Pending};
  return true;
}

void CodecG729::encodeFrame(CodecStates* states, const int16_t* samples, uint8_t* out) {
  // One 160-sample frame is two G.729 frames of 80 samples and 10 bytes. length can go unused
  // because the encoder is created with voice activity detection off, so its frames have a fixed
  // size.
  for (int half = 0; half < 2; half++) {
    uint8_t length = 0;
    bcg729Encoder(states->g729Encoder, samples + 80 * half, out + 10 * half, &length);
  }
}

bool CodecG729::decodeFrame(CodecStates* states, const uint8_t* in, int16_t* samples) {
  // The zeros say that the frame is not lost, not a silence description and not an RFC 3389
  // payload.
  bcg729Decoder(states->g729Decoder, in, 10, 0, 0, 0, samples);
  return true;
}

bool CodeciLBC::store(CodecStates* states, Store& store) {
  // The iLBC coders are members of CodecStates, so there are no pointers to check.
  if (!states) return false;
  store = {states->ilbcStore, CodecStates::ILBC_STORE, &states->ilbcPending};
  return true;
}

void CodeciLBC::encodeFrame(CodecStates* states, const int16_t* samples, uint8_t* out) {
  float frame[ilbc::kFrameSamples];
  // The iLBC coder works on floats in the 16-bit sample range; no scaling is done.
  for (int i = 0; i < ilbc::kFrameSamples; i++) frame[i] = samples[i];
  states->ilbcEncoder.encode(frame, out);
}

bool CodeciLBC::decodeFrame(CodecStates* states, const uint8_t* in, int16_t* samples) {
  float frame[ilbc::kFrameSamples];
  states->ilbcDecoder.decode(in, frame);
  ilbc::ToSamples(frame, samples, ilbc::kFrameSamples);
  return true;
}

// ---------------------------------------------------------------- states

CodecStates::CodecStates()
    : gsmEncoder(gsm_create()),
      gsmDecoder(gsm_create()),
      g729Encoder(initBcg729EncoderChannel(0)),
      g729Decoder(initBcg729DecoderChannel()) {}

// A coder that could not be created is null; store() then refuses that codec while the others keep
// working.
CodecStates::~CodecStates() {
  if (gsmEncoder) gsm_destroy(gsmEncoder);
  if (gsmDecoder) gsm_destroy(gsmDecoder);
  if (g729Encoder) closeBcg729EncoderChannel(g729Encoder);
  if (g729Decoder) closeBcg729DecoderChannel(g729Decoder);
}

}  // namespace UA
}  // namespace Vocal
