// File codecs of the audio engine: conversion between the engine's A-law
// stream and the formats of audio files and memory buffers, with the
// RIFF/WAVE headers each recording codec writes. Each streamer owns one
// registry (ZCodecs), so codec state belongs to one stream.
#pragma once

#include <stdint.h>
#include <stdio.h>

// Codec index of the audio commands.
enum ZCodecIndex {
  zciALaw = 0,
  zciPCM8K = 1,
  zciPCM11K = 2,
  zciGSM = 3,
  zciDVI = 4,
  zciULaw = 5,
  zciCount = 6,
};

class ZCodec {
 public:
  virtual ~ZCodec() {}

  // n engine samples into the codec's memory format; the count (codecs
  // that cannot record from memory: 0).
  virtual int Encode(const uint8_t* alaw, uint8_t* out, int n) = 0;
  // n A-law samples out of the codec's memory format; the count.
  virtual int Decode(const uint8_t* in, uint8_t* alaw, int n) = 0;
  // Writes n samples; n, or fewer when the file cannot be written.
  virtual int EncodeToFile(const uint8_t* alaw, uint8_t* scratch, FILE* file, int n) = 0;
  // Up to n samples out of the file (fewer at its end). scratch holds
  // BytesFor(n) bytes.
  virtual int DecodeFromFile(uint8_t* alaw, uint8_t* scratch, FILE* file, int n) = 0;
  // Whether the codec accepts a WAVE "fmt " chunk.
  virtual bool CheckFeatures(const uint8_t* fmt, int length) = 0;
  // The header of a new recording; 0 without a file, else 1.
  virtual int InitializeFile(FILE* file) = 0;
  // The header sizes of a file of size bytes; not beyond the header
  // length the header is left as created.
  virtual int FinalizeFile(FILE* file, long long size) = 0;
  // Bytes cut from the end of a recording when it stops.
  virtual int Tail425Size() = 0;

  int Index() const { return mIndex; }
  // File or buffer bytes per 8 kHz engine sample.
  double BytesPerSample() const { return static_cast<double>(mBytes) / mSamples; }
  // trunc(samples x bytes-per-sample) and trunc(bytes / bytes-per-sample).
  long long BytesFor(long long samples) const { return samples * mBytes / mSamples; }
  long long SamplesIn(long long bytes) const { return bytes * mSamples / mBytes; }
  int HeaderLength() const { return mHeaderLength; }
  bool CanRecord() const { return mRecord; }
  bool CanPlayFile() const { return mPlayFile; }
  bool CanPlayMemory() const { return mPlayMemory; }

 protected:
  ZCodec(int index, int bytes, int samples, int headerLength, bool record, bool playFile, bool playMemory)
      : mIndex(index), mBytes(bytes), mSamples(samples), mHeaderLength(headerLength), mRecord(record),
        mPlayFile(playFile), mPlayMemory(playMemory) {}

  const int mIndex;
  // Bytes per sample as the ratio mBytes / mSamples.
  const int mBytes, mSamples;
  const int mHeaderLength;
  const bool mRecord, mPlayFile, mPlayMemory;
};

class ZCodec_ALAW_8K : public ZCodec {
 public:
  ZCodec_ALAW_8K() : ZCodec(zciALaw, 1, 1, 58, true, true, true) {}
  int Encode(const uint8_t* alaw, uint8_t* out, int n) override;
  int Decode(const uint8_t* in, uint8_t* alaw, int n) override;
  int EncodeToFile(const uint8_t* alaw, uint8_t* scratch, FILE* file, int n) override;
  int DecodeFromFile(uint8_t* alaw, uint8_t* scratch, FILE* file, int n) override;
  bool CheckFeatures(const uint8_t* fmt, int length) override;
  int InitializeFile(FILE* file) override;
  int FinalizeFile(FILE* file, long long size) override;
  int Tail425Size() override { return 512; }
};

// u-law files: every byte through the G.711 code conversion.
class ZCodec_ULAW_8K : public ZCodec {
 public:
  ZCodec_ULAW_8K() : ZCodec(zciULaw, 1, 1, 58, true, true, true) {}
  int Encode(const uint8_t* alaw, uint8_t* out, int n) override;
  int Decode(const uint8_t* in, uint8_t* alaw, int n) override;
  int EncodeToFile(const uint8_t* alaw, uint8_t* scratch, FILE* file, int n) override;
  int DecodeFromFile(uint8_t* alaw, uint8_t* scratch, FILE* file, int n) override;
  bool CheckFeatures(const uint8_t* fmt, int length) override;
  int InitializeFile(FILE* file) override;
  int FinalizeFile(FILE* file, long long size) override;
  int Tail425Size() override { return 512; }
};

class ZCodec_PCM_8K : public ZCodec {
 public:
  ZCodec_PCM_8K() : ZCodec(zciPCM8K, 1, 1, 0, false, true, true) {}
  int Encode(const uint8_t*, uint8_t*, int) override { return 0; }
  int Decode(const uint8_t* in, uint8_t* alaw, int n) override;
  int EncodeToFile(const uint8_t*, uint8_t*, FILE*, int) override { return 0; }
  int DecodeFromFile(uint8_t* alaw, uint8_t* scratch, FILE* file, int n) override;
  bool CheckFeatures(const uint8_t* fmt, int length) override;
  int InitializeFile(FILE*) override { return 0; }
  int FinalizeFile(FILE*, long long) override { return 0; }
  int Tail425Size() override { return 512; }
  // A-law code of each unsigned 8-bit sample.
  static const uint8_t* Table();

 protected:
  ZCodec_PCM_8K(int index, int bytes, int samples) : ZCodec(index, bytes, samples, 0, false, true, true) {}
};

// 11025 Hz: 11 input samples give 8 engine samples.
class ZCodec_PCM_11K : public ZCodec_PCM_8K {
 public:
  ZCodec_PCM_11K() : ZCodec_PCM_8K(zciPCM11K, 11, 8) {}
  int Decode(const uint8_t* in, uint8_t* alaw, int n) override;
  int DecodeFromFile(uint8_t* alaw, uint8_t* scratch, FILE* file, int n) override;
  int Tail425Size() override { return 512; }
};

// IMA ADPCM in the WAVE layout, mono: blocks of a 4-byte header and
// 4-bit codes, 2 x B - 7 samples in a block of B bytes.
class ZCodec_DVI_8K : public ZCodec {
 public:
  static const int kMaxBlockAlign = 512;
  static const int kMinBlockAlign = 4;
  static const int kWriteBlock = 256;
  static const int kWriteSamples = 2 * kWriteBlock - 7;
  static const int kMaxSamples = 2 * kMaxBlockAlign - 7;

  ZCodec_DVI_8K() : ZCodec(zciDVI, 1, 2, 60, true, true, false) {}
  int Encode(const uint8_t*, uint8_t*, int) override { return 0; }
  int Decode(const uint8_t*, uint8_t*, int) override { return 0; }
  int EncodeToFile(const uint8_t* alaw, uint8_t* scratch, FILE* file, int n) override;
  int DecodeFromFile(uint8_t* alaw, uint8_t* scratch, FILE* file, int n) override;
  bool CheckFeatures(const uint8_t* fmt, int length) override;
  int InitializeFile(FILE* file) override;
  int FinalizeFile(FILE* file, long long size) override;
  int Tail425Size() override { return 256; }

  int BlockSize() const { return mBlockSize; }
  int KeptSamples() const { return mKeptCount - mKeptAt; }
  int CollectedSamples() const { return mCollected; }
  // One block of B bytes into 2 x B - 7 linear samples; the count.
  static int DecodeBlock(const uint8_t* block, int bytes, int16_t* out);

 private:
  void EncodeBlock(uint8_t* block);

  int mBlockSize = kWriteBlock;
  int mEncodeIndex = 0;
  int16_t mCollect[kWriteSamples];
  int mCollected = 0;
  uint8_t mKept[kMaxSamples];
  int mKeptCount = 0, mKeptAt = 0;
  uint8_t mBlock[kMaxBlockAlign];
};

// GSM 06.10 in the WAV-49 layout through libgsm: 65-byte blocks of two
// frames, 320 samples each.
class ZCodec_GSM_8K : public ZCodec {
 public:
  static const int kBlock = 65;
  static const int kBlockSamples = 320;

  ZCodec_GSM_8K();
  ~ZCodec_GSM_8K() override;
  ZCodec_GSM_8K(const ZCodec_GSM_8K&) = delete;
  ZCodec_GSM_8K& operator=(const ZCodec_GSM_8K&) = delete;
  int Encode(const uint8_t*, uint8_t*, int) override { return 0; }
  int Decode(const uint8_t*, uint8_t*, int) override { return 0; }
  int EncodeToFile(const uint8_t* alaw, uint8_t* scratch, FILE* file, int n) override;
  int DecodeFromFile(uint8_t* alaw, uint8_t* scratch, FILE* file, int n) override;
  bool CheckFeatures(const uint8_t* fmt, int length) override;
  int InitializeFile(FILE* file) override;
  int FinalizeFile(FILE* file, long long size) override;
  int Tail425Size() override { return 130; }
  int KeptSamples() const { return mKeptCount - mKeptAt; }

 private:
  void* mEncoder;
  void* mDecoder;
  int16_t mCollect[kBlockSamples];
  int mCollected = 0;
  uint8_t mKept[kBlockSamples];
  int mKeptCount = 0, mKeptAt = 0;
};

// The six codecs of one stream, in index order.
class ZCodecs {
 public:
  ZCodecs();
  ~ZCodecs();
  ZCodecs(const ZCodecs&) = delete;
  ZCodecs& operator=(const ZCodecs&) = delete;

  int Count() const { return zciCount; }
  ZCodec* GetCodecByIndex(int index) const;
  // The codec of a WAVE "fmt " chunk of length bytes that accepts it.
  ZCodec* GetCodecByFeatures(const uint8_t* fmt, int length) const;
  static ZCodec* CreateCodecByIndex(int index);

 private:
  ZCodec* mCodecs[zciCount];
};
