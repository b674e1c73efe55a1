// Codec adaptors: conversion between 16-bit linear samples (8000 Hz, host
// byte order) and one RTP payload format, and the description of that
// format for SDP (encoding name, clock rate, attributes). Adaptors hold no
// per-call state: the media session passes its CodecStates.
#pragma once

#include <stdint.h>

#include <map>

#include "Data.h"
#include "Ilbc.h"

namespace Vocal {
namespace UA {

// The codec of a buffer, numbered as its RTP payload type.
enum VCodecType {
  G711U = 0,
  GSM = 3,
  DVI4 = 5,
  G711A = 8,
  G729 = 18,
  ILBC = 98,
  TEL_EVENT = 100,
};

struct CodecStates;

class CodecAdaptor {
 public:
  static const int MEDIA_AUDIO = 1;
  static const int MEDIA_VIDEO = 2;

  CodecAdaptor(VCodecType type, int priority);
  virtual ~CodecAdaptor();
  CodecAdaptor(const CodecAdaptor&) = delete;
  CodecAdaptor& operator=(const CodecAdaptor&) = delete;

  virtual const Data& getEncodingName() const { return mEncodingName; }
  // length bytes of in into out; outLength holds the room on entry and the
  // bytes written on return (0 on failure). 0 success, -1 failure (or, for
  // the buffering encoders, too few samples); 1 (buffering encoders): a
  // frame was made and another whole one is pending.
  virtual int decode(const char* in, int length, char* out, int& outLength, CodecStates* states) = 0;
  virtual int encode(const char* in, int length, char* out, int& outLength, CodecStates* states) = 0;
  virtual bool IsEventOnly() const { return false; }
  virtual const char* className() const { return "CodecAdaptor"; }

  VCodecType getType() const { return mType; }
  int getPriority() const { return mPriority; }
  void setEncodingName(const Data& name) { mEncodingName = name; }
  int getClockRate() const { return mClockRate; }
  void setClockRate(int rate) { mClockRate = rate; }
  int getMediaType() const { return mMediaType; }
  void setMediaType(int kind) { mMediaType = kind; }
  // SDP value attributes of the codec, in name order.
  void addAttribute(const Data& name, const Data& value) { mAttributes[name] = value; }
  const std::map<Data, Data>& getAttributes() const { return mAttributes; }

 protected:
  // Logs "Not enough space to put decoded data" (or encoded) and fails
  // when room is below need.
  static bool haveRoom(int need, int& outLength, bool decoding);

 private:
  VCodecType mType;
  int mPriority;
  Data mEncodingName;
  int mClockRate = 0;
  int mMediaType = MEDIA_AUDIO;
  std::map<Data, Data> mAttributes;
};

class CodecG711U : public CodecAdaptor {
 public:
  explicit CodecG711U(int priority) : CodecAdaptor(G711U, priority) {}
  int decode(const char* in, int length, char* out, int& outLength, CodecStates* states) override;
  int encode(const char* in, int length, char* out, int& outLength, CodecStates* states) override;
  const char* className() const override { return "CodecG711U"; }
};

class CodecG711A : public CodecAdaptor {
 public:
  explicit CodecG711A(int priority) : CodecAdaptor(G711A, priority) {}
  int decode(const char* in, int length, char* out, int& outLength, CodecStates* states) override;
  int encode(const char* in, int length, char* out, int& outLength, CodecStates* states) override;
  const char* className() const override { return "CodecG711A"; }

  static uint8_t encodeSample(int16_t sample);
  static int16_t decodeSample(uint8_t value);
};

// Adaptive 4-bit ADPCM on 13-bit samples; a payload is a 4-byte header
// (predictor, least significant byte first; step index; 0) and two codes
// a byte, the first in the high nibble.
class CodecDVI4 : public CodecAdaptor {
 public:
  static const int HEADER = 4;
  static const int MAX_CODES = 384;

  explicit CodecDVI4(int priority) : CodecAdaptor(DVI4, priority) {}
  // The state is not used: predictor and index come from the header.
  int decode(const char* in, int length, char* out, int& outLength, CodecStates* states) override;
  int encode(const char* in, int length, char* out, int& outLength, CodecStates* states) override;
  const char* className() const override { return "CodecDVI4"; }
};

// RFC 2833 event payloads, passed through.
class CodecTelEvent : public CodecAdaptor {
 public:
  explicit CodecTelEvent(int priority) : CodecAdaptor(TEL_EVENT, priority) {}
  int decode(const char* in, int length, char* out, int& outLength, CodecStates* states) override;
  int encode(const char* in, int length, char* out, int& outLength, CodecStates* states) override;
  bool IsEventOnly() const override { return true; }
  const char* className() const override { return "CodecTelEvent"; }
};

// Speech codecs that encode whole frames: samples short of a frame wait in
// the call's store. An encode makes at most one frame; a call with length
// 0 (the flush) makes every whole frame pending.
class FrameCodecAdaptor : public CodecAdaptor {
 public:
  int decode(const char* in, int length, char* out, int& outLength, CodecStates* states) override;
  int encode(const char* in, int length, char* out, int& outLength, CodecStates* states) override;

 protected:
  struct Store {
    int16_t* samples;
    int capacity;
    int* pending;
  };

  // Encoding takes frames of frameSamples into frameBytes; decoding takes
  // units of unitBytes into unitSamples.
  FrameCodecAdaptor(VCodecType type, int priority, int frameSamples, int frameBytes, int unitBytes,
                    int unitSamples)
      : CodecAdaptor(type, priority),
        mFrameSamples(frameSamples),
        mFrameBytes(frameBytes),
        mUnitBytes(unitBytes),
        mUnitSamples(unitSamples) {}
  // The call's store and coder state, or false when states lacks them.
  virtual bool store(CodecStates* states, Store& store) = 0;
  virtual void encodeFrame(CodecStates* states, const int16_t* samples, uint8_t* out) = 0;
  // One unit into its samples; false for a unit that cannot be decoded.
  virtual bool decodeFrame(CodecStates* states, const uint8_t* in, int16_t* samples) = 0;

 private:
  int mFrameSamples;
  int mFrameBytes;
  int mUnitBytes;
  int mUnitSamples;
};

// GSM 06.10 full rate: 160 samples, 33 bytes.
class CodecGSM : public FrameCodecAdaptor {
 public:
  explicit CodecGSM(int priority) : FrameCodecAdaptor(GSM, priority, 160, 33, 33, 160) {}
  const char* className() const override { return "CodecGSM"; }

 protected:
  bool store(CodecStates* states, Store& store) override;
  void encodeFrame(CodecStates* states, const int16_t* samples, uint8_t* out) override;
  bool decodeFrame(CodecStates* states, const uint8_t* in, int16_t* samples) override;
};

// G.729: 160 samples as two 80-sample frames, 20 bytes.
class CodecG729 : public FrameCodecAdaptor {
 public:
  explicit CodecG729(int priority) : FrameCodecAdaptor(G729, priority, 160, 20, 10, 80) {}
  const char* className() const override { return "CodecG729"; }

 protected:
  bool store(CodecStates* states, Store& store) override;
  void encodeFrame(CodecStates* states, const int16_t* samples, uint8_t* out) override;
  bool decodeFrame(CodecStates* states, const uint8_t* in, int16_t* samples) override;
};

// iLBC, 30 ms mode: 240 samples, 50 bytes. A frame that does not decode
// (its start out of range, its last bit set) is concealed as a lost one.
class CodeciLBC : public FrameCodecAdaptor {
 public:
  explicit CodeciLBC(int priority)
      : FrameCodecAdaptor(ILBC, priority, ilbc::kFrameSamples, ilbc::kFrameBytes, ilbc::kFrameBytes,
                          ilbc::kFrameSamples) {}
  const char* className() const override { return "CodeciLBC"; }

 protected:
  bool store(CodecStates* states, Store& store) override;
  void encodeFrame(CodecStates* states, const int16_t* samples, uint8_t* out) override;
  bool decodeFrame(CodecStates* states, const uint8_t* in, int16_t* samples) override;
};

}  // namespace UA
}  // namespace Vocal
