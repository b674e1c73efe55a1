// iLBC helpers shared by the encoder and the decoder (see IlbcCommon.h).
#include "IlbcCommon.h"

#include <math.h>
#include <string.h>

#include "IlbcTables.h"

namespace ilbc {

namespace {

const double kTwoPi = 6.283185307;
const float kPi2 = 0.159154943f;  // 1 / 2 pi

// The frame's fields in their canonical order, each with its bits in the
// three classes.
struct Field {
  int* value;
  ClassBits bits;
};

int Fields(Frame& f, Field* out) {
  const UlpTable& u = kUlp30ms;
  int n = 0;
  for (int k = 0; k < 6; k++) out[n++] = {&f.lsf[k], u.lsf[k]};
  out[n++] = {&f.start, u.start};
  out[n++] = {&f.stateFirst, u.stateFirst};
  out[n++] = {&f.scale, u.scale};
  for (int k = 0; k < kStateShort; k++) out[n++] = {&f.state[k], u.state};
  for (int s = 0; s < 3; s++) out[n++] = {&f.extIndex[s], u.extIndex[s]};
  for (int s = 0; s < 3; s++) out[n++] = {&f.extGain[s], u.extGain[s]};
  for (int i = 0; i < kNasub; i++)
    for (int s = 0; s < 3; s++) out[n++] = {&f.cbIndex[i][s], u.cbIndex[i][s]};
  for (int i = 0; i < kNasub; i++)
    for (int s = 0; s < 3; s++) out[n++] = {&f.cbGain[i][s], u.cbGain[i][s]};
  return n;
}

const int kFields = 6 + 3 + kStateShort + 6 + 2 * 3 * kNasub;

int ClassOf(const ClassBits& b, int c) { return c == 0 ? b.c1 : c == 1 ? b.c2 : b.c3; }

// Bits of field b below class c's share (the less significant ones).
int BitsBelow(const ClassBits& b, int c) {
  int below = 0;
  for (int k = c + 1; k < 3; k++) below += ClassOf(b, k);
  return below;
}

float Interp(float u, float v, float w, float inverse) { return w * u + inverse * v; }

}  // namespace

void Pack(const Frame& frame, uint8_t* bytes) {
  Frame f = frame;
  Field fields[kFields];
  const int n = Fields(f, fields);
  memset(bytes, 0, 50);
  int at = 0;
  auto put = [&](int value, int bits) {
    for (int k = bits - 1; k >= 0; k--, at++)
      if ((value >> k) & 1) bytes[at >> 3] |= (uint8_t)(0x80 >> (at & 7));
  };
  for (int c = 0; c < 3; c++)
    for (int i = 0; i < n; i++) {
      const int bits = ClassOf(fields[i].bits, c);
      if (bits) put(*fields[i].value >> BitsBelow(fields[i].bits, c), bits);
    }
  put(f.empty, 1);
}

void Unpack(const uint8_t* bytes, Frame& f) {
  memset(&f, 0, sizeof f);
  Field fields[kFields];
  const int n = Fields(f, fields);
  int at = 0;
  auto get = [&](int bits) {
    int value = 0;
    for (int k = 0; k < bits; k++, at++) value = value << 1 | ((bytes[at >> 3] >> (7 - (at & 7))) & 1);
    return value;
  };
  for (int c = 0; c < 3; c++)
    for (int i = 0; i < n; i++) {
      const int bits = ClassOf(fields[i].bits, c);
      if (bits) *fields[i].value |= get(bits) << BitsBelow(fields[i].bits, c);
    }
  f.empty = get(1);
}

int IndexToWire(int index) {
  if (index >= 236) return index - 128;
  if (index >= 108) return index - 64;
  return index;
}

int IndexFromWire(int index) {
  if (index >= 108) return index + 128;
  if (index >= 44) return index + 64;
  return index;
}

// ---------------------------------------------------------------- LSF

void LsfToLpc(const float* lsf, float* a) {
  float f[kOrder];
  for (int i = 0; i < kOrder; i++) f[i] = lsf[i] * kPi2;
  if (f[0] <= 0.0f || f[kOrder - 1] >= 0.5f) {
    if (f[0] <= 0.0f) f[0] = 0.022f;
    if (f[kOrder - 1] >= 0.5f) f[kOrder - 1] = 0.499f;
    const float step = (f[kOrder - 1] - f[0]) / (float)(kOrder - 1);
    for (int i = 1; i < kOrder; i++) f[i] = f[i - 1] + step;
  }
  // P(z) = (1 + 1/z) prod over the even LSFs, Q(z) = (1 - 1/z) prod over
  // the odd ones, of (1 - 2 cos w / z + 1/z^2); A = (P + Q) / 2.
  double p[12] = {1, 1}, q[12] = {1, -1};
  int degree = 1;
  for (int i = 0; i < kOrder / 2; i++) {
    const double cp = (float)cos(kTwoPi * f[2 * i]);
    const double cq = (float)cos(kTwoPi * f[2 * i + 1]);
    for (int k = degree + 2; k >= 0; k--) {
      const double p1 = k >= 1 && k - 1 <= degree ? p[k - 1] : 0, p2 = k >= 2 ? p[k - 2] : 0;
      const double q1 = k >= 1 && k - 1 <= degree ? q[k - 1] : 0, q2 = k >= 2 ? q[k - 2] : 0;
      const double p0 = k <= degree ? p[k] : 0, q0 = k <= degree ? q[k] : 0;
      p[k] = p0 - 2 * cp * p1 + p2;
      q[k] = q0 - 2 * cq * q1 + q2;
    }
    degree += 2;
  }
  for (int k = 0; k <= kOrder; k++) a[k] = (float)((p[k] + q[k]) / 2);
  a[0] = 1.0f;
}

void LsfCheck(float* lsf, int n) {
  const float eps = 0.039f, push = 0.0195f, low = 0.01f, high = 3.14f;
  for (int pass = 0; pass < 2; pass++)
    for (int v = 0; v < n; v++) {
      float* x = lsf + kOrder * v;
      for (int k = 0; k < kOrder - 1; k++) {
        if (x[k + 1] - x[k] < eps) {
          if (x[k + 1] < x[k]) {
            x[k + 1] = x[k] + push;
          } else {
            x[k] -= push;
            x[k + 1] += push;
          }
        }
        if (x[k] < low) x[k] = low;
        if (x[k] > high) x[k] = high;
      }
    }
}

void LsfDequant(const int* index, float* lsf) {
  for (int v = 0; v < kLsfN; v++) {
    int at = 0;
    for (int s = 0; s < 3; s++) {
      const float* c = kLsfCb + kLsfCbOffset[s] + index[3 * v + s] * kLsfCbDim[s];
      for (int j = 0; j < kLsfCbDim[s]; j++) lsf[kOrder * v + at++] = c[j];
    }
  }
}

void BwExpand(const float* in, float chirp, float* out) {
  float c = chirp;
  out[0] = in[0];
  for (int i = 1; i <= kOrder; i++) {
    out[i] = c * in[i];
    c *= chirp;
  }
}

void InterpolateLsf(const float* lsfOld, const float* lsf, float chirp, float (*a)[11]) {
  for (int s = 0; s < kNsub; s++) {
    const float w = s == 0 ? 0.5f : kLsfWeight30ms[s];
    const float inverse = 1.0f - w;
    const float* u = s == 0 ? lsfOld : lsf;
    const float* v = s == 0 ? lsf : lsf + kOrder;
    float x[kOrder];
    for (int i = 0; i < kOrder; i++) x[i] = Interp(u[i], v[i], w, inverse);
    float lpc[kOrder + 1];
    LsfToLpc(x, lpc);
    if (chirp == 1.0f)
      memcpy(a[s], lpc, sizeof lpc);
    else
      BwExpand(lpc, chirp, a[s]);
  }
}

// ---------------------------------------------------------------- filters

void SynthFilter(float* x, int n, const float* a, float* mem) {
  for (int i = 0; i < n; i++) {
    float acc = x[i];
    for (int k = 1; k <= kOrder; k++) acc -= a[k] * (i - k >= 0 ? x[i - k] : mem[kOrder + i - k]);
    x[i] = acc;
  }
  if (n >= kOrder) {
    memcpy(mem, x + n - kOrder, sizeof(float) * kOrder);
  } else {
    memmove(mem, mem + n, sizeof(float) * (size_t)(kOrder - n));
    memcpy(mem + kOrder - n, x, sizeof(float) * (size_t)n);
  }
}

void HighPass(const float* in, int n, const float* zero, const float* pole, float* mem, float* out) {
  for (int i = 0; i < n; i++) {
    const float x = in[i];
    const float y = zero[0] * x + zero[1] * mem[0] + zero[2] * mem[1] - pole[1] * mem[2] - pole[2] * mem[3];
    mem[1] = mem[0];
    mem[0] = x;
    mem[3] = mem[2];
    mem[2] = y;
    out[i] = y;
  }
}

void AllPass(const float* x, int n, const float* a, float* y) {
  // With 10 zeros before x and y, each sum in the order of the taps.
  float xs[kOrder + 2 * kStateShort] = {}, ys[kOrder + 2 * kStateShort] = {};
  float* xp = xs + kOrder;
  float* yp = ys + kOrder;
  memcpy(xp, x, sizeof(float) * (size_t)n);
  for (int i = 0; i < n; i++) {
    float acc = 0.0f;
    for (int k = 0; k <= kOrder; k++) acc += a[kOrder - k] * xp[i - k];
    for (int k = 1; k <= kOrder; k++) acc -= a[k] * yp[i - k];
    yp[i] = acc;
  }
  memcpy(y, yp, sizeof(float) * (size_t)n);
}

int SortedQuant(float value, const float* table, int size) {
  if (value <= table[0]) return 0;
  int i = 1;
  while (i < size - 1 && value > table[i]) i++;
  return value > (table[i] + table[i - 1]) / 2 ? i : i - 1;
}

// ---------------------------------------------------------------- codebook

Codebook::Codebook(const float* memory, int length, int vector, bool filter)
    : mem(memory), L(length), n(vector) {
  if (!filter) return;
  // The memory with 4 zeros on either side.
  float padded[kCbMem + 8] = {};
  memcpy(padded + 4, mem, sizeof(float) * (size_t)L);
  for (int p = 0; p < L; p++) {
    const float* x = padded + p + 8;  // x[-i] is mem[p + 4 - i]
    float acc = 0.0f;
    for (int i = 0; i < 8; i++) acc += kCbFilter[i] * x[-i];
    filtered[p] = acc;
  }
}

void AugmentedVector(const float* src, int L, int lag, float* out) {
  static const float kAlpha[5] = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f};
  for (int j = 0; j < lag - 5; j++) out[j] = src[L - lag + j];
  for (int j = lag - 5; j < lag; j++) {
    const float alpha = kAlpha[j - lag + 5];
    out[j] = (1.0f - alpha) * src[L - lag + j] + alpha * src[L - 2 * lag + j];
  }
  for (int j = lag; j < kSub; j++) out[j] = src[L - 2 * lag + j];
}

void Codebook::vector(int index, float* out) const {
  const int sz = size();
  const float* src = index >= sz ? filtered : mem;
  const int i = index % sz;
  if (i < base())
    memcpy(out, src + L - n - i, sizeof(float) * (size_t)n);
  else
    AugmentedVector(src, L, i - base() + 20, out);
}

void DecodeGains(const int* gainIndex, float* gains) {
  gains[0] = kGain5[gainIndex[0]];
  const float s1 = fabsf(gains[0]) < 0.1f ? 0.1f : fabsf(gains[0]);
  gains[1] = s1 * kGain4[gainIndex[1]];
  const float s2 = fabsf(gains[1]) < 0.1f ? 0.1f : fabsf(gains[1]);
  gains[2] = s2 * kGain3[gainIndex[2]];
}

void DecodeBlock(const float* mem, int L, int n, const int* index, const int* gainIndex, float* out) {
  const int sz = n == kSub ? L - n + 21 : L - n + 1;
  const Codebook cb(mem, L, n, index[0] >= sz || index[1] >= sz || index[2] >= sz);
  float gains[3];
  DecodeGains(gainIndex, gains);
  float v[kSub];
  for (int s = 0; s < 3; s++) {
    cb.vector(index[s], v);
    for (int j = 0; j < n; j++) {
      if (s == 0)
        out[j] = gains[0] * v[j];
      else
        out[j] += gains[s] * v[j];
    }
  }
}

void StateConstruct(int scale, const int* index, const float* a, float* out) {
  const float amp = (float)pow(10.0, kStateScale[scale]) / 4.5f;
  float u[2 * kStateShort], y[2 * kStateShort];
  for (int k = 0; k < kStateShort; k++) {
    u[k] = amp * kStateLevels[index[kStateShort - 1 - k]];
    u[kStateShort + k] = 0.0f;
  }
  AllPass(u, 2 * kStateShort, a, y);
  for (int k = 0; k < kStateShort; k++) out[k] = y[kStateShort - 1 - k] + y[2 * kStateShort - 1 - k];
}

}  // namespace ilbc
