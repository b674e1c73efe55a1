// iLBC speech codec of RFC 3951 in its 30 ms mode: 240 samples (8000 Hz,
// 16-bit scale, as floats) to one 50-byte frame and back. Each object is
// one direction of one call; they share nothing.
#pragma once

#include <stdint.h>

namespace ilbc {

const int kFrameSamples = 240;
const int kFrameBytes = 50;

class Encoder {
 public:
  Encoder() { reset(); }
  void reset();
  void encode(const float* samples, uint8_t* frame);

 private:
  float mHpMem[4];
  float mLpcBuffer[300];  // 60 samples of history and the new frame
  float mAnaMem[10];      // the last speech samples, for the residual
  float mLsfOld[10];      // last unquantised and quantised LSF vectors
  float mLsfDeqOld[10];
};

class Decoder {
 public:
  explicit Decoder(bool enhancer = true) : mEnhancer(enhancer) { reset(); }
  void reset();
  // frame NULL is a lost frame; a frame that does not decode (its start
  // out of range, its last bit set) is concealed as lost too. true when
  // the frame was decoded.
  bool decode(const uint8_t* frame, float* samples);

 private:
  void conceal(float* residual);
  int enhance(const float* residual, float* out);

  bool mEnhancer;
  float mSyntMem[10];
  float mHpMem[4];
  float mLsfDeqOld[10];
  float mOldSyntDenum[6][11];
  // Concealment
  int mLastLag;
  int mPrevLag;
  float mPer;
  int mConsecutiveLost;
  bool mPrevLost;
  float mPrevLpc[11];
  float mPrevResidual[240];
  uint32_t mSeed;
  // Enhancer
  float mEnhBuf[640];
  float mEnhPeriod[8];
  bool mPrevEnhLost;
};

// Decoded samples rounded to 16 bits and clipped.
void ToSamples(const float* in, int16_t* out, int n);

}  // namespace ilbc
