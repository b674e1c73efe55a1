// What the iLBC encoder and decoder share: sizes, the frame's fields and
// their bit packing, the LSF and filter helpers, the codebook, the start
// state's reconstruction.
#pragma once

#include <stdint.h>

namespace ilbc {

const int kOrder = 10;
const int kBlock = 240;
const int kSub = 40;
const int kNsub = 6;
const int kNasub = 4;
const int kStateShort = 58;        // scalar-quantised start state
const int kDiff = 80 - kStateShort;  // rest of the two-sub-block state region
const int kCbMem = 147;            // codebook memory of a sub-block
const int kStMem = 85;             // codebook memory of the state extension
const int kLsfN = 2;               // LSF vectors a frame
const float kEps = 2.220446049250313e-16f;

// The fields of a frame as sent: the first sub-block's stage 2 and 3
// indices in their 7-bit form.
struct Frame {
  int lsf[6];
  int start;  // 1 to 5
  int stateFirst;
  int scale;
  int state[kStateShort];
  int extIndex[3], extGain[3];
  int cbIndex[kNasub][3], cbGain[kNasub][3];
  int empty;  // the last bit: 1 marks a frame to conceal
};

void Pack(const Frame& f, uint8_t* bytes);
void Unpack(const uint8_t* bytes, Frame& f);
// The 7-bit form of the first sub-block's later stages and back.
int IndexToWire(int index);
int IndexFromWire(int index);

// LSF vectors (radians) to LPC a[0..10].
void LsfToLpc(const float* lsf, float* a);
// Spreads too close quantised LSFs of n vectors apart.
void LsfCheck(float* lsf, int n);
// The quantised LSF vectors of the indices.
void LsfDequant(const int* index, float* lsf);
// Per sub-block filters from this frame's two LSF vectors and the last
// one; a chirp below 1 expands the bandwidth of each filter.
void InterpolateLsf(const float* lsfOld, const float* lsf, float chirp, float (*a)[11]);
void BwExpand(const float* in, float chirp, float* out);

// y[n] = x[n] - sum a[k] y[n-k] in place over n samples; mem holds the
// last 10 outputs, oldest first, and is updated.
void SynthFilter(float* x, int n, const float* a, float* mem);
// High-pass biquad of in into out; mem is x[n-1], x[n-2], y[n-1], y[n-2].
void HighPass(const float* in, int n, const float* zero, const float* pole, float* mem, float* out);

// Sections of a codebook over memory of length L for vectors of n.
struct Codebook {
  // filter false: only the base section's vectors are asked for.
  Codebook(const float* mem, int L, int n, bool filter = true);
  // Vector index (of 2 sections) into out.
  void vector(int index, float* out) const;
  int base() const { return L - n + 1; }  // plain vectors a section
  int size() const { return n == kSub ? base() + 20 : base(); }
  const float* mem;
  float filtered[kCbMem];
  int L, n;
};
void AugmentedVector(const float* src, int L, int lag, float* out);
// Decoded gains of the three stages.
void DecodeGains(const int* gainIndex, float* gains);
// Decoded block from the memory and its indices.
void DecodeBlock(const float* mem, int L, int n, const int* index, const int* gainIndex, float* out);
// The decoded start state from its indices into out[0..57].
void StateConstruct(int scale, const int* index, const float* a, float* out);
// Filters x through the all-pass (reversed a over a) from zero state.
void AllPass(const float* x, int n, const float* a, float* y);
// The residual outside the start state, block after block in coding
// order. dec holds the decoded start state; res (NULL in the decoder) is
// the residual to code. code(entry, mem, L, n, target, sub, out) codes one
// block: entry -1 the state extension, else the sub-block entry in the
// bitstream; mem its unweighted memory of L, target its n samples (in the
// block's time direction), sub the sub-block whose weighting filter
// applies; it writes the decoded block to out.
template <class Code>
void CodeBlocks(int start, int stateFirst, const float* res, float* dec, Code code);
// The sorted scalar quantiser: nearest level of an ascending table, a
// midpoint going to the lower one.
int SortedQuant(float value, const float* table, int size);

template <class Code>
void CodeBlocks(int start, int stateFirst, const float* res, float* dec, Code code) {
  const int b = kSub * (start - 1);
  const int pos = stateFirst ? b : b + kDiff;
  float mem[kCbMem] = {};
  float target[kSub] = {};
  float out[kSub];
  // The state extension: after the state in time, or before it reversed.
  if (stateFirst) {
    for (int k = 0; k < kStateShort; k++) mem[kStMem - kStateShort + k] = dec[pos + k];
    for (int k = 0; res && k < kDiff; k++) target[k] = res[pos + kStateShort + k];
    code(-1, mem, kStMem, kDiff, target, start, out);
    for (int k = 0; k < kDiff; k++) dec[pos + kStateShort + k] = out[k];
  } else {
    for (int k = 0; k < kStateShort; k++) mem[kStMem - 1 - k] = dec[pos + k];
    for (int k = 0; res && k < kDiff; k++) target[k] = res[pos - 1 - k];
    code(-1, mem, kStMem, kDiff, target, start - 1, out);
    for (int k = 0; k < kDiff; k++) dec[pos - 1 - k] = out[k];
  }
  // Forward: the sub-blocks after the state region, the memory sliding.
  int entry = 0;
  for (int k = 0; k < kCbMem; k++) mem[k] = k < kCbMem - 2 * kSub ? 0.0f : dec[b + k - (kCbMem - 2 * kSub)];
  for (int s = start + 1; s < kNsub; s++, entry++) {
    for (int k = 0; res && k < kSub; k++) target[k] = res[kSub * s + k];
    code(entry, mem, kCbMem, kSub, target, s, out);
    for (int k = 0; k < kSub; k++) {
      dec[kSub * s + k] = out[k];
    }
    for (int k = 0; k < kCbMem - kSub; k++) mem[k] = mem[k + kSub];
    for (int k = 0; k < kSub; k++) mem[kCbMem - kSub + k] = out[k];
  }
  // Backward: the sub-blocks before it, time-reversed, the memory being
  // everything decoded from the state region on, reversed.
  const int back = start - 1;
  if (back == 0) return;
  float reversed[kSub * (kNsub - 2)];
  const int known = kBlock - b < kCbMem ? kBlock - b : kCbMem;
  for (int k = 0; k < kCbMem; k++) mem[k] = 0.0f;
  for (int k = 0; k < known; k++) mem[kCbMem - 1 - k] = dec[b + k];
  for (int j = 0; j < back; j++, entry++) {
    for (int k = 0; res && k < kSub; k++) target[k] = res[b - 1 - kSub * j - k];
    code(entry, mem, kCbMem, kSub, target, start - 2 - j, reversed + kSub * j);
    for (int k = 0; k < kCbMem - kSub; k++) mem[k] = mem[k + kSub];
    for (int k = 0; k < kSub; k++) mem[kCbMem - kSub + k] = reversed[kSub * j + k];
  }
  for (int i = 0; i < kSub * back; i++) dec[kSub * back - 1 - i] = reversed[i];
}

}  // namespace ilbc
