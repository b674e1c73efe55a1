// The numeric tables of the iLBC codec (30 ms mode), as 32-bit floats,
// with the checks that a transcription is verified against.
#pragma once

#include <string>

namespace ilbc {

// High-pass biquads: numerator b0, b1, b2; denominator 1, a1, a2.
extern const float kHpInZero[3];
extern const float kHpInPole[3];
extern const float kHpOutZero[3];
extern const float kHpOutPole[3];
// The enhancer's low-pass before decimation by 2.
extern const float kEnhLowPass[7];
// Start state: 3-bit levels and the 6-bit log10 scale of its maximum.
extern const float kStateLevels[8];
extern const float kStateScale[64];
// Codebook expansion filter.
extern const float kCbFilter[8];
// Gain levels of the three stages (stage 3, 2, 1).
extern const float kGain3[8];
extern const float kGain4[16];
extern const float kGain5[32];
// Fractional-delay filters of the enhancer, phase 0 the identity.
extern const float kPolyphase[4][7];
// Centres of the enhancer's 8 blocks.
extern const float kEnhCentres[8];
// Mean LSF vector (radians): the LSF memories start there.
extern const float kLsfMean[10];
// Weight of the first vector in each sub-block's LSF interpolation.
extern const float kLsfWeight30ms[6];
// Analysis windows and the lag window.
extern const float kLpcWindow[240];
extern const float kLpcAsymWindow[240];
extern const float kLpcLagWindow[11];
// Split VQ of the LSFs: 64x3, 128x3, 128x4 absolute values in radians.
extern const float kLsfCb[1088];
extern const int kLsfCbDim[3];
extern const int kLsfCbSize[3];
extern const int kLsfCbOffset[3];
// Base-section vectors searched, by block in coding order and stage.
extern const int kSearchRange[5][3];

// Bits of a frame's field in the three protection classes.
struct ClassBits {
  unsigned char c1, c2, c3;
};
struct UlpTable {
  ClassBits lsf[6];
  ClassBits start, stateFirst, scale, state;
  ClassBits extIndex[3], extGain[3];
  ClassBits cbIndex[4][3], cbGain[4][3];
};
extern const UlpTable kUlp30ms;

// Counts, sums and the stated relations of every table; false with the
// first mismatch in why.
bool CheckTables(std::string* why);

}  // namespace ilbc
