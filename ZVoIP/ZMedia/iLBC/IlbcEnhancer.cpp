// The iLBC decoder's pitch enhancer (see Ilbc.h): each 80-sample block of
// the residual is smoothed with its pitch-synchronous neighbours, one
// block behind the decoder; after a concealed frame the concealment is
// blended into the frame that follows.
#include <math.h>
#include <string.h>

#include "Ilbc.h"
#include "IlbcCommon.h"
#include "IlbcTables.h"

namespace ilbc {

namespace {

const int kBuf = 640;
const int kEnhBlock = 80;
const float kAlpha0 = 0.05f;

float Xcorr(const float* t, const float* g, int n) {
  float c = 0.0f, e = 0.0f;
  for (int i = 0; i < n; i++) {
    c += t[i] * g[i];
    e += g[i] * g[i];
  }
  return c > 0.0f ? c * c / e : 0.0f;
}

// Index of the element of v[8] nearest to x (the first on ties).
int Nearest(const float* v, float x) {
  int best = 0;
  float bestDistance = (v[0] - x) * (v[0] - x);
  for (int i = 1; i < 8; i++) {
    const float d = (v[i] - x) * (v[i] - x);
    if (d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return best;
}

// The segment of buf nearest in shape to the block at centre around the
// estimate, at quarter-sample resolution: its position and samples.
void Refine(const float* buf, int centre, float estimate, float& position, float* seg) {
  const int rounded = (int)(estimate - 0.5f);
  const int s0 = rounded - 2 < 0 ? 0 : rounded - 2;
  int s1 = rounded + 2;
  if (s1 + kEnhBlock >= kBuf) s1 = kBuf - kEnhBlock - 1;
  const int d = s1 - s0 + 1;
  // The correlations side by side, each sum in sample order.
  float c[5] = {};
  for (int j = 0; j < kEnhBlock; j++) {
    const float b = buf[centre + j];
    for (int i = 0; i < 5; i++) c[i] += buf[s0 + i + j] * b;
  }
  for (int i = d; i < 5; i++) c[i] = 0.0f;
  // Upsampled by 4 with the centre taps of the polyphase filters (the
  // correlations taken as 0 outside).
  const int h = d / 2;
  float padded[2 + 5 + 2] = {};
  memcpy(padded + 2, c, sizeof(float) * (size_t)d);
  int top = 0;
  float topValue = 0.0f;
  for (int m = 0; m < d; m++)
    for (int ph = 0; ph < 4; ph++) {
      const float* taps = kPolyphase[ph] + 3 - h;
      const float* x = padded + 2 + m + h;  // x[-k] is c[m + h - k]
      float acc = 0.0f;
      for (int k = 0; k <= 2 * h; k++) acc += x[-k] * taps[k];
      const int u = 4 * m + ph;
      if (u == 0 || acc > topValue) {
        top = u;
        topValue = acc;
      }
    }
  position = (float)s0 + (float)top / 4.0f + 1.0f;
  const int whole = (top + 3) / 4;
  const int fraction = 4 * whole - top;
  const int from = s0 + whole - 3;
  float v[kEnhBlock + 6];
  if (from >= 0 && from + kEnhBlock + 6 <= kBuf)
    memcpy(v, buf + from, sizeof v);
  else
    for (int i = 0; i < kEnhBlock + 6; i++) v[i] = from + i >= 0 && from + i < kBuf ? buf[from + i] : 0.0f;
  // The samples side by side, each sum in the order of the taps.
  for (int i = 0; i < kEnhBlock; i++) seg[i] = 0.0f;
  for (int k = 0; k < 7; k++) {
    const float tap = kPolyphase[fraction][k];
    for (int i = 0; i < kEnhBlock; i++) seg[i] += v[i + k] * tap;
  }
}

// The block at centre smoothed towards the weighted mean of its three
// neighbours on either side, within an error of alpha0 of its energy.
void EnhanceBlock(const float* buf, int centre, const float* period, float* out) {
  static const float kWeights[7] = {
      (float)(0.5 * (1.0 - cos(2 * M_PI * 1 / 8))), (float)(0.5 * (1.0 - cos(2 * M_PI * 2 / 8))),
      (float)(0.5 * (1.0 - cos(2 * M_PI * 3 / 8))), 0.0f,
      (float)(0.5 * (1.0 - cos(2 * M_PI * 5 / 8))), (float)(0.5 * (1.0 - cos(2 * M_PI * 6 / 8))),
      (float)(0.5 * (1.0 - cos(2 * M_PI * 7 / 8)))};
  float seg[7][kEnhBlock];
  float pos[7];
  int lag[7];
  lag[3] = Nearest(kEnhCentres, (float)centre + 39.5f);
  pos[3] = (float)centre;
  memcpy(seg[3], buf + centre, sizeof seg[3]);
  for (int k = 2; k >= 0; k--) {
    pos[k] = pos[k + 1] - period[lag[k + 1]];
    lag[k] = Nearest(kEnhCentres, pos[k] + 40.0f - period[lag[k + 1]]);
    if (pos[k] - 2.0f >= 0.0f)
      Refine(buf, centre, pos[k], pos[k], seg[k]);
    else
      memset(seg[k], 0, sizeof seg[k]);
  }
  float ahead[8];
  for (int i = 0; i < 8; i++) ahead[i] = kEnhCentres[i] - period[i];
  for (int k = 4; k < 7; k++) {
    lag[k] = Nearest(ahead, pos[k - 1] + 40.0f);
    pos[k] = pos[k - 1] + period[lag[k]];
    if (pos[k] + (float)kEnhBlock + 2.0f < (float)kBuf)
      Refine(buf, centre, pos[k], pos[k], seg[k]);
    else
      memset(seg[k], 0, sizeof seg[k]);
  }

  const float* x = seg[3];
  float z[kEnhBlock];
  for (int i = 0; i < kEnhBlock; i++) {
    float acc = 0.0f;
    for (int k = 0; k < 7; k++)
      if (k != 3) acc += kWeights[k] * seg[k][i];
    z[i] = acc;
  }
  float w00 = 0.0f, w11 = 0.0f, w10 = 0.0f;
  for (int i = 0; i < kEnhBlock; i++) {
    w00 += x[i] * x[i];
    w11 += z[i] * z[i];
    w10 += z[i] * x[i];
  }
  if (fabsf(w11) < 1.0f) w11 = 1.0f;
  const float c = (float)sqrt(w00 / w11);
  float err = 0.0f;
  for (int i = 0; i < kEnhBlock; i++) {
    out[i] = c * z[i];
    const float d = x[i] - out[i];
    err += d * d;
  }
  if (err <= kAlpha0 * w00) return;
  if (w00 < 1.0f) w00 = 1.0f;
  const float den = (w11 * w00 - w10 * w10) / (w00 * w00);
  float a = 0.0f, b = 1.0f;
  if (den > 0.0001f) {
    a = (float)sqrt((kAlpha0 - kAlpha0 * kAlpha0 / 4.0f) / den);
    b = 1.0f - kAlpha0 / 2.0f - a * w10 / w00;
  }
  for (int i = 0; i < kEnhBlock; i++) out[i] = a * z[i] + b * x[i];
}

}  // namespace

int Decoder::enhance(const float* in, float* out) {
  memmove(mEnhBuf, mEnhBuf + kBlock, sizeof(float) * (kBuf - kBlock));
  memcpy(mEnhBuf + kBuf - kBlock, in, sizeof(float) * kBlock);
  memmove(mEnhPeriod, mEnhPeriod + 3, sizeof(float) * 5);

  // Decimated by 2 from 120 samples before the new frame on.
  const float* x = mEnhBuf + 5 * kEnhBlock - 120;
  const int length = kBuf - (5 * kEnhBlock - 120);
  float ds[180];
  for (int m = 0; m < length / 2; m++) {
    float acc = 0.0f;
    for (int j = 0; j < 7; j++) {
      const int at = 2 * m + 3 - j;
      acc += kEnhLowPass[j] * (at < length ? x[at] : 0.0f);
    }
    ds[m] = acc;
  }
  // The pitch of each new block, at half rate: lags 10 to 59, their sums
  // side by side (index 59 - lag), each in sample order.
  int lag = 10;
  for (int block = 0; block < 3; block++) {
    const float* seg = ds + 60 + 40 * block;
    const float* g = seg - 59;
    float c[50] = {}, e[50] = {};
    for (int i = 0; i < 40; i++) {
      const float t = seg[i];
      for (int q = 0; q < 50; q++) {
        c[q] += t * g[q + i];
        e[q] += g[q + i] * g[q + i];
      }
    }
    lag = 10;
    float best = 0.0f;
    for (int l = 10; l < 60; l++) {
      const int q = 59 - l;
      const float score = c[q] > 0.0f ? c[q] * c[q] / e[q] : 0.0f;
      if (l == 10 || score > best) {
        best = score;
        lag = l;
      }
    }
    mEnhPeriod[5 + block] = (float)(2 * lag);
  }

  // After a concealed frame: its end is blended towards the new frame's
  // start, predicted back by one pitch period.
  if (mPrevEnhLost) {
    const int P = kEnhBlock;
    const int inlag = (int)mEnhPeriod[5];
    lag = inlag - 1;
    float best = Xcorr(in, in + lag, P);
    for (int l = inlag; l <= inlag + 1; l++) {
      const float score = Xcorr(in, in + l, P);
      if (score > best) {
        best = score;
        lag = l;
      }
    }
    mEnhPeriod[4] = (float)lag;
    float* last = mEnhBuf + kBuf - kBlock;  // last[-1] ends the concealed frame
    float pred[kEnhBlock];
    for (int p = 0; p < P; p++) pred[p] = last[p - P + lag];
    float e1 = 0.0f, e2 = 0.0f;
    for (int p = 0; p < P; p++) {
      e1 += pred[p] * pred[p];
      e2 += last[p - P] * last[p - P];
    }
    e1 = (float)sqrt(e1 / P);
    e2 = (float)sqrt(e2 / P);
    if (e1 > 2.0f * e2 && e1 > 0.0f) {
      const float rho = 2.0f * e2 / e1;
      for (int p = 0; p < P - 10; p++) pred[p] *= rho;
      for (int p = P - 10; p < P; p++) pred[p] *= rho + (float)(p - P + 10) * (1.0f - rho) / 10.0f;
    }
    for (int i = 0; i < P; i++) {
      const float w = (float)(i + 1) / (float)(P + 1);
      last[-1 - i] = w * last[-1 - i] + (1.0f - w) * pred[P - 1 - i];
    }
  }

  for (int block = 0; block < 3; block++)
    EnhanceBlock(mEnhBuf, 4 * kEnhBlock + kEnhBlock * block, mEnhPeriod, out + kEnhBlock * block);
  return 2 * lag;
}

}  // namespace ilbc
