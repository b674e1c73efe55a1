// iLBC decoder, 30 ms mode (see Ilbc.h): the residual from the frame's
// fields, or concealed for a lost frame, then the enhancer, the synthesis
// filters and the output high-pass.
#include <math.h>
#include <string.h>

#include "Ilbc.h"
#include "IlbcCommon.h"
#include "IlbcTables.h"

namespace ilbc {

namespace {

// <t, g>^2 / ||g||^2 when <t, g> is positive, else 0.
float Xcorr(const float* t, const float* g, int n) {
  float c = 0.0f, e = 0.0f;
  for (int i = 0; i < n; i++) {
    c += t[i] * g[i];
    e += g[i] * g[i];
  }
  // An all-zero g leaves c at 0, so silence takes the 0 branch and skips the division.
  return c > 0.0f ? c * c / e : 0.0f;
}

// The concealment's score of lag over the last (at most) 60 samples of x,
// with the periodicity of the best.
void Correlation(const float* x, int lag, float& score, float& per) {
  int n = 60;
  // Shortens the window so that the oldest sample read is x[0]: lag 200 leaves n = 40. From lag
  // 240 on the loop does not run and both results come out 0.
  if (kBlock - n - lag < 0) n = kBlock - lag;
  float c = 0.0f, ey = 0.0f, ex = 0.0f;
  for (int i = 0; i < n; i++) {
    const float a = x[kBlock - n + i], b = x[kBlock - n + i - lag];
    c += a * b;
    ey += b * b;
    ex += a * a;
  }
  if (ey > 0.0f && ex > 0.0f) {
    score = c * c / ey;
    per = fabsf(c) / ((float)sqrt(ey) * (float)sqrt(ex));
  } else {
    score = 0.0f;
    per = 0.0f;
  }
}

}  // namespace

void ToSamples(const float* in, int16_t* out, int n) {
  for (int i = 0; i < n; i++) {
    const float v = in[i];
    // The negated comparison also catches NaN, which becomes -32768 instead of reaching lrintf.
    out[i] = v > 32767.0f ? 32767 : !(v >= -32768.0f) ? -32768 : (int16_t)lrintf(v);
  }
}

void Decoder::reset() {
  memset(mSyntMem, 0, sizeof mSyntMem);
  memset(mHpMem, 0, sizeof mHpMem);
  memcpy(mLsfDeqOld, kLsfMean, sizeof mLsfDeqOld);
  memset(mOldSyntDenum, 0, sizeof mOldSyntDenum);
  // A lone leading 1 makes a pass-through filter, which the first enhanced frame uses for its two
  // delayed sub-blocks.
  for (int s = 0; s < kNsub; s++) mOldSyntDenum[s][0] = 1.0f;
  mLastLag = 20;
  mPrevLag = 120;
  mPer = 0.0f;
  mConsecutiveLost = 0;
  mPrevLost = false;
  memset(mPrevLpc, 0, sizeof mPrevLpc);
  mPrevLpc[0] = 1.0f;
  memset(mPrevResidual, 0, sizeof mPrevResidual);
  mSeed = 777;
  memset(mEnhBuf, 0, sizeof mEnhBuf);
  for (float& p : mEnhPeriod) p = 40.0f;
  mPrevEnhLost = false;
}

void Decoder::conceal(float* out) {
  mConsecutiveLost++;
  int lag = mPrevLag;
  float per = mPer;
  // Only the first frame of a run of losses searches for a lag; later ones reuse mPrevLag and
  // mPer, as mPrevResidual then holds concealed output.
  if (!mPrevLost) {
    // The lag near the last pitch that best repeats the last frame.
    float best = 0.0f;
    lag = mLastLag - 3;
    Correlation(mPrevResidual, lag, best, per);
    for (int l = mLastLag - 2; l <= mLastLag + 3; l++) {
      float score, p;
      Correlation(mPrevResidual, l, score, p);
      if (score > best) {
        best = score;
        per = p;
        lag = l;
      }
    }
  }
  // One lost frame (240 samples) keeps full gain and the second (480) drops to 0.9. Each output
  // becomes the next source, so the decay compounds over a long loss.
  const float gain = mConsecutiveLost * kBlock > 320 ? 0.9f : 1.0f;
  const float voicing = (float)sqrt(per);
  // The share of periodic signal ramps from 0 at voicing 0.4 to 1 at 0.7: per = 0.3025 gives
  // voicing 0.55 and an even mix with the noise.
  const float pitch = voicing > 0.7f ? 1.0f : voicing > 0.4f ? (voicing - 0.4f) / (0.7f - 0.4f) : 0.0f;
  // Short lags are doubled, so 50 repeats every 100 samples. The clamps keep the reads below
  // inside mPrevResidual and behind the sample being written.
  int useLag = lag < 80 ? 2 * lag : lag;
  if (useLag > kBlock) useLag = kBlock;
  if (useLag < 1) useLag = 1;
  // Periodic repetition mixed with noise drawn from the last frame.
  float noise[kBlock];
  float energy = 0.0f;
  for (int i = 0; i < kBlock; i++) {
    mSeed = (mSeed * 69069u + 1u) & 0x7FFFFFFFu;
    const int randLag = 50 + (int)(mSeed % 70);
    // randLag is 50 to 119, so both branches read samples that already exist: the last frame's
    // tail or noise written earlier in this loop.
    noise[i] = i < randLag ? mPrevResidual[kBlock + i - randLag] : noise[i - randLag];
    const float periodic = i < useLag ? mPrevResidual[kBlock + i - useLag] : out[i - useLag];
    const float fade = i < 80 ? 1.0f : i < 160 ? 0.95f : 0.9f;
    out[i] = fade * gain * (pitch * periodic + (1.0f - pitch) * noise[i]);
    energy += out[i] * out[i];
  }
  // A mix with an RMS below 30 is replaced by the noise alone, without fade or gain.
  if ((float)sqrt(energy / kBlock) < 30.0f) memcpy(out, noise, sizeof noise);
  mPrevLag = lag;
  mPer = per;
  mPrevLost = true;
  memcpy(mPrevResidual, out, sizeof mPrevResidual);
}

bool Decoder::decode(const uint8_t* bytes, float* samples) {
  Frame f;
  bool good = false;
  if (bytes) {
    Unpack(bytes, f);
    // start picks filters and offsets below, so a value outside 1 to 5 must be concealed before it
    // is used as an index.
    good = f.empty == 0 && f.start >= 1 && f.start <= 5;
  }
  float residual[kBlock];
  float synt[kNsub][11];
  if (good) {
    float lsf[kLsfN * kOrder];
    LsfDequant(f.lsf, lsf);
    LsfCheck(lsf, kLsfN);
    InterpolateLsf(mLsfDeqOld, lsf, 1.0f, synt);
    // The second vector is the starting point of the next frame's interpolation, so it is saved
    // only after this frame has used the old one. Concealed frames leave it alone.
    memcpy(mLsfDeqOld, lsf + kOrder, sizeof mLsfDeqOld);
    f.cbIndex[0][1] = IndexFromWire(f.cbIndex[0][1]);
    f.cbIndex[0][2] = IndexFromWire(f.cbIndex[0][2]);
    const int b = kSub * (f.start - 1);
    // With start 3 the region begins at 80; the 58 state samples go to 80 when they come first,
    // else to 102, and CodeBlocks fills the other 22.
    const int pos = f.stateFirst ? b : b + kDiff;
    memset(residual, 0, sizeof residual);
    StateConstruct(f.scale, f.state, synt[f.start - 1], residual + pos);
    CodeBlocks(f.start, f.stateFirst, nullptr, residual,
               [&](int entry, const float* mem, int L, int n, const float*, int, float* out) {
                 DecodeBlock(mem, L, n, entry < 0 ? f.extIndex : f.cbIndex[entry],
                             entry < 0 ? f.extGain : f.cbGain[entry], out);
               });
    // Saved before enhancement, so concealment extends the plain decoded residual.
    memcpy(mPrevResidual, residual, sizeof mPrevResidual);
    memcpy(mPrevLpc, synt[kNsub - 1], sizeof mPrevLpc);
    mConsecutiveLost = 0;
    mPrevLost = false;
  } else {
    conceal(residual);
    for (int s = 0; s < kNsub; s++) memcpy(synt[s], mPrevLpc, sizeof mPrevLpc);
  }

  float* data = samples;
  if (mEnhancer) {
    // The enhanced residual lags by 80 samples: so do the filters.
    mLastLag = enhance(residual, data);
    // The first 80 samples belong to the previous frame's last two sub-blocks, so they take its
    // filters 4 and 5; the other four take synt[0] to synt[3]. mOldSyntDenum must therefore be
    // replaced only after this loop.
    for (int s = 0; s < kNsub; s++)
      SynthFilter(data + kSub * s, kSub, s < 2 ? mOldSyntDenum[s + 4] : synt[s - 2], mSyntMem);
  } else {
    memcpy(data, residual, sizeof residual);
    // Without the enhancer the pitch for a later concealment comes from matching the last 80
    // samples at lags 20 to 119; ties keep the shorter lag.
    int lag = 20;
    float best = Xcorr(residual + kBlock - 80, residual + kBlock - 80 - 20, 80);
    for (int l = 21; l < 120; l++) {
      const float score = Xcorr(residual + kBlock - 80, residual + kBlock - 80 - l, 80);
      if (score > best) {
        best = score;
        lag = l;
      }
    }
    mLastLag = lag;
    for (int s = 0; s < kNsub; s++) SynthFilter(data + kSub * s, kSub, synt[s], mSyntMem);
  }
  memcpy(mOldSyntDenum, synt, sizeof mOldSyntDenum);
  // data is samples itself, so the high-pass runs in place.
  HighPass(data, kBlock, kHpOutZero, kHpOutPole, mHpMem, samples);
  // Set last because enhance() must still see whether the previous frame was concealed.
  mPrevEnhLost = !good;
  return good;
}

}  // namespace ilbc
