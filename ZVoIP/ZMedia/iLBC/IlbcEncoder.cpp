// iLBC encoder, 30 ms mode (see Ilbc.h): LPC analysis, split VQ of the
// LSFs, start state, three-stage adaptive codebook search.
#include <math.h>
#include <string.h>

#include "Ilbc.h"
#include "IlbcCommon.h"
#include "IlbcTables.h"

namespace ilbc {

namespace {

const double kTwoPi = 6.283185307;
const float kChirpSynt = 0.9025f;
const float kChirpWeight = 0.4222f;
const float kMaxGain = 1.3f;

// r[k] for k <= 10, the lags side by side, each sum in sample order.
void Autocorrelation(const float* x, int n, float* r) {
  float acc[kOrder + 1] = {};
  for (int i = 0; i < n - kOrder; i++)
    for (int k = 0; k <= kOrder; k++) acc[k] += x[i] * x[i + k];
  for (int i = n - kOrder; i < n; i++)
    for (int k = 0; k < n - i; k++) acc[k] += x[i] * x[i + k];
  memcpy(r, acc, sizeof acc);
}

void Levinson(const float* r, float* a) {
  a[0] = 1.0f;
  for (int i = 1; i <= kOrder; i++) a[i] = 0.0f;
  if (r[0] < kEps) return;
  float k = -r[1] / r[0];
  a[1] = k;
  float alpha = r[0] + r[1] * k;
  for (int m = 1; m < kOrder; m++) {
    float s = r[m + 1];
    for (int i = 0; i < m; i++) s += a[i + 1] * r[m - i];
    k = -s / alpha;
    alpha += k * s;
    for (int i = 0; i < (m + 1) / 2; i++) {
      const float lo = a[i + 1] + k * a[m - i];
      const float hi = a[m - i] + k * a[i + 1];
      a[i + 1] = lo;
      a[m - i] = hi;
    }
    a[m + 1] = k;
  }
}

// C(w) of a deflated symmetric polynomial at normalised frequency w.
float Chebyshev(const float* c, float w) {
  const float x = (float)cos((float)(w * kTwoPi));
  const float x2 = 2.0f * x;
  const float h1 = x2 + c[0];
  const float h2 = x2 * h1 - 1.0f + c[1];
  const float h3 = x2 * h2 - h1 + c[2];
  const float h4 = x2 * h3 - h2 + c[3];
  return x * h4 - h3 + c[4];
}

// The LSFs (radians) of a[0..10] by a grid search on the sum and
// difference polynomials, their roots alternating.
void LpcToLsf(const float* a, float* lsf) {
  static const float kSteps[4] = {0.00635f, 0.003175f, 0.0015875f, 0.00079375f};
  float P[5], Q[5];
  for (int i = 0; i < 5; i++) {
    const float p = -(a[i + 1] + a[kOrder - i]);
    const float q = a[kOrder - i] - a[i + 1];
    P[i] = i == 0 ? -1.0f - p : -P[i - 1] - p;
    Q[i] = i == 0 ? 1.0f - q : Q[i - 1] - q;
  }
  P[4] *= 0.5f;
  Q[4] *= 0.5f;
  float old[2] = {1e37f, 1e37f};
  float w = 0.0f, coarse = 0.0f;
  for (int root = 0; root < kOrder; root++) {
    const float* c = root % 2 == 0 ? P : Q;
    float& last = old[root % 2];
    int step = 0;
    for (;;) {
      const float f = Chebyshev(c, w);
      if (f * last > 0.0f && w < 0.5f) {
        last = f;
        w += kSteps[step];
        continue;
      }
      if (step < 3) {
        if (step == 0) coarse = w;
        step++;
        w -= kSteps[step];
        continue;
      }
      lsf[root] = fabsf(f) >= fabsf(last) ? w - kSteps[3] : w;
      last = last >= 0.0f ? -1e37f : 1e37f;
      w = coarse;
      break;
    }
  }
  for (int i = 0; i < kOrder; i++) lsf[i] = (float)(lsf[i] * kTwoPi);
}

// Split VQ of both LSF vectors: the nearest codebook vector of each split.
void LsfQuant(const float* lsf, int* index, float* quantised) {
  for (int v = 0; v < kLsfN; v++) {
    int at = 0;
    for (int s = 0; s < 3; s++) {
      const int dim = kLsfCbDim[s];
      const float* x = lsf + kOrder * v + at;
      const float* cb = kLsfCb + kLsfCbOffset[s];
      int best = 0;
      float bestError = 0.0f;
      for (int i = 0; i < kLsfCbSize[s]; i++) {
        float e = 0.0f;
        for (int j = 0; j < dim; j++) {
          const float d = x[j] - cb[i * dim + j];
          e += d * d;
        }
        if (i == 0 || e < bestError) {
          best = i;
          bestError = e;
        }
      }
      index[3 * v + s] = best;
      memcpy(quantised + kOrder * v + at, cb + best * dim, sizeof(float) * (size_t)dim);
      at += dim;
    }
  }
}

// The start: the pair of sub-blocks with the most residual energy.
int StartOf(const float* r) {
  static const float kTaper[5] = {1.0f / 6, 2.0f / 6, 3.0f / 6, 4.0f / 6, 5.0f / 6};
  static const float kPosition[5] = {0.8f, 0.9f, 1.0f, 0.9f, 0.8f};
  float front[kNsub], back[kNsub];
  for (int s = 0; s < kNsub; s++) {
    const float* x = r + kSub * s;
    float f = 0.0f, b = 0.0f;
    for (int i = 0; i < kSub; i++) {
      const float e = x[i] * x[i];
      f += i < 5 ? kTaper[i] * e : e;
      b += i >= kSub - 5 ? kTaper[kSub - 1 - i] * e : e;
    }
    front[s] = f;
    back[s] = b;
  }
  int start = 1;
  float best = 0.0f;
  for (int n = 1; n < kNsub; n++) {
    const float e = (front[n - 1] + back[n]) * kPosition[n - 1];
    if (n == 1 || e > best) {
      best = e;
      start = n;
    }
  }
  return start;
}

float Energy(const float* x, int n) {
  float e = 0.0f;
  for (int i = 0; i < n; i++) e += x[i] * x[i];
  return e;
}

float Inverse(float e) { return e > 0.0f ? 1.0f / (e + kEps) : 0.0f; }

typedef float Float4 __attribute__((vector_size(16)));

Float4 Load4(const float* p) {
  Float4 v;
  memcpy(&v, p, sizeof v);
  return v;
}

// out[q] = <t, s + q> over n samples for q < count, each sum in the
// order of a plain dot product: the candidates side by side, 16 at a time.
void CrossCorrelation(const float* __restrict t, const float* __restrict s, int n, int count,
                      float* __restrict out) {
  int q0 = 0;
  for (; q0 + 16 <= count; q0 += 16) {
    Float4 a0 = {}, a1 = {}, a2 = {}, a3 = {};
    for (int j = 0; j < n; j++) {
      const Float4 tj = {t[j], t[j], t[j], t[j]};
      const float* p = s + q0 + j;
      a0 += tj * Load4(p);
      a1 += tj * Load4(p + 4);
      a2 += tj * Load4(p + 8);
      a3 += tj * Load4(p + 12);
    }
    memcpy(out + q0, &a0, sizeof a0);
    memcpy(out + q0 + 4, &a1, sizeof a1);
    memcpy(out + q0 + 8, &a2, sizeof a2);
    memcpy(out + q0 + 12, &a3, sizeof a3);
  }
  for (; q0 + 4 <= count; q0 += 4) {
    Float4 a = {};
    for (int j = 0; j < n; j++) {
      const Float4 tj = {t[j], t[j], t[j], t[j]};
      a += tj * Load4(s + q0 + j);
    }
    memcpy(out + q0, &a, sizeof a);
  }
  for (int q = q0; q < count; q++) out[q] = 0.0f;
  for (int j = 0; j < n; j++)
    for (int q = q0; q < count; q++) out[q] += t[j] * s[q + j];
}

// The same for the 20 augmented vectors, stored sample-major.
void AugmentedCorrelation(const float* __restrict t, const float (*__restrict v)[20], float* __restrict out) {
  for (int k = 0; k < 20; k++) out[k] = 0.0f;
  for (int j = 0; j < kSub; j++)
    for (int k = 0; k < 20; k++) out[k] += t[j] * v[j][k];
}

// In place through 1/A(z) from zero state, the filter switching to b at
// sample sw; x has room for 10 zeros before it.
void WeightFilter(float* x, int n, const float* a, const float* b, int sw) {
  for (int k = 1; k <= kOrder; k++) x[-k] = 0.0f;
  for (int i = 0; i < n; i++) {
    const float* f = i < sw ? a : b;
    float acc = x[i];
    for (int k = 1; k <= kOrder; k++) acc -= f[k] * x[i - k];
    x[i] = acc;
  }
}

// The start state: all-pass filtered, scaled by its maximum and quantised
// sample by sample in the weighted domain.
void StateSearch(const float* residual, const float* a, const float* w1, const float* w2, int stateFirst,
                 Frame& f) {
  float u[2 * kStateShort], y[2 * kStateShort], buffer[kOrder + kStateShort];
  float* x = buffer + kOrder;
  memcpy(u, residual, sizeof(float) * kStateShort);
  memset(u + kStateShort, 0, sizeof(float) * kStateShort);
  AllPass(u, 2 * kStateShort, a, y);
  float top = 0.0f;
  for (int k = 0; k < kStateShort; k++) {
    x[k] = y[k] + y[k + kStateShort];
    if (fabsf(x[k]) > top) top = fabsf(x[k]);
  }
  if (top < 10.0f) top = 10.0f;
  f.scale = SortedQuant((float)log10(top), kStateScale, 64);
  const float scale = 4.5f / (float)pow(10.0, kStateScale[f.scale]);
  for (int k = 0; k < kStateShort; k++) x[k] *= scale;

  const int sw = stateFirst ? kSub : kStateShort - kSub;
  WeightFilter(x, kStateShort, w1, w2, sw);
  float q[kStateShort];
  for (int n = 0; n < kStateShort; n++) {
    const float* w = n < sw ? w1 : w2;
    float p = 0.0f;
    for (int k = 1; k <= kOrder && k <= n; k++) p -= w[k] * q[n - k];
    const int idx = SortedQuant(x[n] - p, kStateLevels, 8);
    f.state[n] = idx;
    float acc = kStateLevels[idx];
    for (int k = 1; k <= kOrder && k <= n; k++) acc -= w[k] * q[n - k];
    q[n] = acc;
  }
}

int NearestGain(float g, float scale, const float* table, int size) {
  int best = 0;
  float bestError = 0.0f;
  for (int i = 0; i < size; i++) {
    const float d = g - scale * table[i];
    const float e = d * d;
    if (i == 0 || e < bestError) {
      best = i;
      bestError = e;
    }
  }
  return best;
}

// The three-stage search of one block in the weighted domain: indices and
// gain indices, the first gain corrected for the block's energy.
void CbSearch(int row, const float* mem, int L, int n, const float* target, const float* weight, int* index,
              int* gainIndex) {
  float buffer[kOrder + kCbMem + kSub];
  float* w = buffer + kOrder;
  memcpy(w, mem, sizeof(float) * (size_t)L);
  memcpy(w + L, target, sizeof(float) * (size_t)n);
  WeightFilter(w, L + n, weight, weight, L + n);
  float t[kSub];
  memcpy(t, w + L, sizeof(float) * (size_t)n);
  const Codebook cb(w, L, n);
  const float* sections[2] = {cb.mem, cb.filtered};
  const int nb = cb.base(), sz = cb.size();
  const float targetEnergy = Energy(t, n);

  // Inverse energies of the plain vectors (the energies recursively) and
  // of the augmented ones.
  const int range0 = kSearchRange[row][0];
  float energy[2][kCbMem];
  float augmented[2][kSub][20];  // sample j of lag 20 + k at [j][k]
  float augEnergy[2][20];
  for (int s = 0; s < 2; s++) {
    const float* S = sections[s];
    float e = Energy(S + L - n, n);
    energy[s][0] = Inverse(e);
    for (int i = 1; i < range0; i++) {
      e = e + S[L - n - i] * S[L - n - i] - S[L - i] * S[L - i];
      energy[s][i] = Inverse(e);
    }
    if (n == kSub) {
      for (int lag = 20; lag < 40; lag++) {
        float v[kSub];
        AugmentedVector(S, L, lag, v);
        for (int j = 0; j < kSub; j++) augmented[s][j][lag - 20] = v[j];
      }
      // The energies side by side, each sum in sample order.
      float e20[20] = {};
      for (int j = 0; j < kSub; j++)
        for (int k = 0; k < 20; k++) e20[k] += augmented[s][j][k] * augmented[s][j][k];
      for (int k = 0; k < 20; k++) augEnergy[s][k] = Inverse(e20[k]);
    }
  }

  float y[kSub] = {};
  float gains[3];
  for (int st = 0; st < 3; st++) {
    const int range = kSearchRange[row][st];
    float bestMeasure = -10000000.0f, bestGain = 0.0f;
    int best = 0;
    auto consider = [&](int i, float x, float inverse) {
      const float measure = st == 0 && x <= 0.0f ? -10000000.0f : x * x * inverse;
      const float gain = x * inverse;
      if (measure > bestMeasure && fabsf(gain) < kMaxGain) {
        best = i;
        bestMeasure = measure;
        bestGain = gain;
      }
    };
    // Plain vector i ends i samples before the end of its section; the
    // correlations come most recent last.
    float x[kCbMem], xa[20];
    CrossCorrelation(t, cb.mem + L - n - (range - 1), n, range, x);
    for (int i = 0; i < range; i++) consider(i, x[range - 1 - i], energy[0][i]);
    if (n == kSub) {
      AugmentedCorrelation(t, augmented[0], xa);
      for (int lag = 20; lag < 40; lag++) consider(nb + lag - 20, xa[lag - 20], augEnergy[0][lag - 20]);
    }
    // The filtered section, in a window around the best so far.
    int start = best - 17, end = start + 34, augStart = 0;
    if (n != kSub) {
      if (start < 0) {
        end -= start;
        start = 0;
      }
      if (end > range) {
        start -= end - range;
        end = range;
      }
    } else if (start < 0) {
      augStart = 40 + start;
      start = 0;
    } else if (best < sz - 20) {
      if (end > range) {
        start -= end - range;
        end = range;
      }
    } else if (start < sz - 20) {
      augStart = 20;
      start = 0;
      end = 14;
    } else {
      augStart = 20 + start - (sz - 20);
      start = 0;
      end = 34 - (40 - augStart);
    }
    CrossCorrelation(t, cb.filtered + L - n - (end - 1), n, end - start, x);
    for (int i = start; i < end; i++) consider(sz + i, x[end - 1 - i], energy[1][i]);
    if (augStart != 0) {
      AugmentedCorrelation(t, augmented[1], xa);
      for (int lag = augStart; lag < 40; lag++) consider(sz + nb + lag - 20, xa[lag - 20], augEnergy[1][lag - 20]);
    }

    // The gain, quantised on the scale of the stage before.
    float g = bestGain;
    const float* table = st == 0 ? kGain5 : st == 1 ? kGain4 : kGain3;
    const int size = st == 0 ? 32 : st == 1 ? 16 : 8;
    float scale = 1.0f;
    if (st == 0) {
      if (g < 0.0f) g = 0.0f;
      if (g > kMaxGain) g = kMaxGain;
    } else {
      scale = fabsf(gains[st - 1]) < 0.1f ? 0.1f : fabsf(gains[st - 1]);
    }
    gainIndex[st] = NearestGain(g, scale, table, size);
    gains[st] = scale * table[gainIndex[st]];
    index[st] = best;
    float c[kSub];
    cb.vector(best, c);
    for (int j = 0; j < n; j++) {
      t[j] -= gains[st] * c[j];
      y[j] += gains[st] * c[j];
    }
  }
  // Raise the first gain while the block stays below the target's energy.
  const float e = Energy(y, n);
  const float g0 = gains[0];
  int j = gainIndex[0];
  for (int i = gainIndex[0]; i < 32; i++)
    if (e * kGain5[i] * kGain5[i] < targetEnergy * g0 * g0 && kGain5[j] < 2.0f * g0) j = i;
  gainIndex[0] = j;
}

}  // namespace

void Encoder::reset() {
  memset(mHpMem, 0, sizeof mHpMem);
  memset(mLpcBuffer, 0, sizeof mLpcBuffer);
  memset(mAnaMem, 0, sizeof mAnaMem);
  memcpy(mLsfOld, kLsfMean, sizeof mLsfOld);
  memcpy(mLsfDeqOld, kLsfMean, sizeof mLsfDeqOld);
}

void Encoder::encode(const float* samples, uint8_t* bytes) {
  Frame f;
  memset(&f, 0, sizeof f);
  float speech[kBlock];
  HighPass(samples, kBlock, kHpInZero, kHpInPole, mHpMem, speech);

  // Two analyses: a symmetric window over history and the frame's first
  // part, an asymmetric one over the frame.
  const int history = 300 - kBlock;
  memcpy(mLpcBuffer + history, speech, sizeof speech);
  float lsf[kLsfN * kOrder];
  for (int k = 0; k < kLsfN; k++) {
    const float* x = k == 0 ? mLpcBuffer : mLpcBuffer + 60;
    const float* window = k == 0 ? kLpcWindow : kLpcAsymWindow;
    float windowed[240], r[kOrder + 1], a[kOrder + 1], expanded[kOrder + 1];
    for (int i = 0; i < 240; i++) windowed[i] = x[i] * window[i];
    Autocorrelation(windowed, 240, r);
    for (int i = 0; i <= kOrder; i++) r[i] *= kLpcLagWindow[i];
    Levinson(r, a);
    BwExpand(a, kChirpSynt, expanded);
    LpcToLsf(expanded, lsf + kOrder * k);
  }
  memmove(mLpcBuffer, mLpcBuffer + kBlock, sizeof(float) * (size_t)history);

  float lsfDeq[kLsfN * kOrder];
  LsfQuant(lsf, f.lsf, lsfDeq);
  LsfCheck(lsfDeq, kLsfN);
  float synt[kNsub][11], weight[kNsub][11];
  InterpolateLsf(mLsfDeqOld, lsfDeq, 1.0f, synt);
  InterpolateLsf(mLsfOld, lsf, kChirpWeight, weight);
  memcpy(mLsfDeqOld, lsfDeq + kOrder, sizeof mLsfDeqOld);
  memcpy(mLsfOld, lsf + kOrder, sizeof mLsfOld);

  // The residual, through A(z) of each sub-block (the samples side by
  // side, each sum in the order of the taps).
  float x[kOrder + kBlock];
  memcpy(x, mAnaMem, sizeof mAnaMem);
  memcpy(x + kOrder, speech, sizeof speech);
  float residual[kBlock] = {};
  for (int s = 0; s < kNsub; s++)
    for (int k = 0; k <= kOrder; k++) {
      const float a = synt[s][k];
      const float* from = x + kOrder + kSub * s - k;
      float* to = residual + kSub * s;
      for (int i = 0; i < kSub; i++) to[i] += a * from[i];
    }
  memcpy(mAnaMem, speech + kBlock - kOrder, sizeof mAnaMem);

  // The start state: the first or last 58 samples of the strongest pair.
  f.start = StartOf(residual);
  const int b = kSub * (f.start - 1);
  f.stateFirst = Energy(residual + b, kStateShort) > Energy(residual + b + kDiff, kStateShort) ? 1 : 0;
  const int pos = f.stateFirst ? b : b + kDiff;
  StateSearch(residual + pos, synt[f.start - 1], weight[f.start - 1], weight[f.start], f.stateFirst, f);
  float decoded[kBlock] = {};
  StateConstruct(f.scale, f.state, synt[f.start - 1], decoded + pos);

  CodeBlocks(f.start, f.stateFirst, residual, decoded,
             [&](int entry, const float* mem, int L, int n, const float* target, int sub, float* out) {
               int* index = entry < 0 ? f.extIndex : f.cbIndex[entry];
               int* gain = entry < 0 ? f.extGain : f.cbGain[entry];
               CbSearch(entry + 1, mem, L, n, target, weight[sub], index, gain);
               DecodeBlock(mem, L, n, index, gain, out);
             });
  f.cbIndex[0][1] = IndexToWire(f.cbIndex[0][1]);
  f.cbIndex[0][2] = IndexToWire(f.cbIndex[0][2]);
  Pack(f, bytes);
}

}  // namespace ilbc
