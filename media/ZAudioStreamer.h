// One direction of one channel's audio: file play lists with a read-ahead
// ring, recordings, memory playback, the stream buffer the application
// fills, fax mode, and the listen path (guard and listen blocks). All
// audio exchanged with the audio manager is A-law, one byte per sample.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "ZCodec.h"

class ZAudioManager;
class ZAudioStreamer;

// Direction bits (ZTxRx).
enum ZTxRx { ztxTransmit = 1, ztxReceive = 2, ztxBoth = 3 };

// The file play list: opened files in order and a ring of decoded audio
// refilled when it drops to a quarter.
class ZAudioBuffer {
 public:
  static const int kRingBlocks = 500;
  static const int kMaxFormat = 100;
  // One opened file.
  struct Entry {
    FILE* file = nullptr;
    int codec = -1;          // codec index
    bool header = false;     // RIFF file
    long long limit = 0;     // data length in samples (files with a header)
    uint8_t format[kMaxFormat] = {};  // the "fmt " chunk, applied when the file becomes current
    int formatLength = 0;
  };

  ZAudioBuffer(ZAudioStreamer* owner, int blockBytes);
  ~ZAudioBuffer();
  ZAudioBuffer(const ZAudioBuffer&) = delete;
  ZAudioBuffer& operator=(const ZAudioBuffer&) = delete;

  // Opens and checks a file: 0, or 5 (cannot be opened, not recognised).
  static int OpenFile(const char* path, Entry* entry);
  // The same on an open stream (taken over; closed when refused).
  static int OpenStream(FILE* file, Entry* entry);

  // Empties the ring, starts the list with the entry and fills the ring.
  int Activate(Entry& entry);
  // Appends an opened file: the current file when there is none.
  int AddToList(Entry& entry);
  // Up to len bytes of decoded audio; 0 at the end of the list.
  int Read(uint8_t* out, int len);
  void Deactivate();
  bool EndOfList() const { return mEndOfList; }
  int GetLastError() const { return mLastError; }
  int Fill() const { return mFill; }

 private:
  void RefreshBuffer();
  void SetCurrent(Entry& entry);
  void NextFile();
  void CloseCurrent();

  ZAudioStreamer* mOwner;
  int mLastError = 0;
  bool mEndOfList = true;
  std::unique_ptr<uint8_t[]> mRing;
  int mSize, mRead = 0, mFill = 0, mThreshold;
  std::unique_ptr<uint8_t[]> mScratch;
  Entry mCurrent;
  long long mConsumed = 0;
  std::recursive_mutex mMutex;
  std::mutex mQueueLock;
  std::deque<Entry> mQueue;
};

// The ring of buffers the application pushes (stream buffer mode).
class ZVoipBuffer {
 public:
  static const int kBlocks = 80;
  explicit ZVoipBuffer(int blockBytes);
  void Activate();
  void Deactivate();
  // 0, or 9 when closed or when the buffer would fill the ring.
  int Add(const uint8_t* data, long long size);
  // len bytes, or 0 (nothing taken) when fewer are stored.
  int Read(uint8_t* out, int len);
  int Capacity() const { return mSize; }

 private:
  std::recursive_mutex mMutex;
  std::unique_ptr<uint8_t[]> mRing;
  int mSize, mRead = 0, mFill = 0;
  bool mClosed = true;
};

class ZAudioStreamer {
 public:
  enum Mode { zsmFile = 0, zsmMemory = 1, zsmBuffer = 2, zsmFax = 3 };
  // UpdateData results.
  enum { kStopped = 1, kEndOfStream = 6, kUnderrun = 10 };

  ZAudioStreamer();
  virtual ~ZAudioStreamer();
  ZAudioStreamer(const ZAudioStreamer&) = delete;
  ZAudioStreamer& operator=(const ZAudioStreamer&) = delete;

  void Initialize(ZAudioManager* manager, int channel, int direction);
  // File mode: play (direction 1) or record with a codec (direction 2).
  int Activate(const char* path, int direction, int codec);
  // Play of an opened file (direction 1).
  int Activate(ZAudioBuffer::Entry& entry);
  // Memory mode: size bytes at address of this process (process null) or
  // of the process behind the handle, which the streamer then owns.
  int Activate(const uint8_t* address, uint32_t size, void* process, unsigned long long processId, int codec);
  // Stream-buffer mode.
  int Activate();
  int ActivateFax();
  int Add(const uint8_t* data, long long size);
  int AddToList(ZAudioBuffer::Entry& entry);
  void Stop();
  // One audio slot: 0, 1 (stopped on error), 6 (end of stream) or 10
  // (stream buffer empty).
  int UpdateData(uint8_t* data, int len);
  // Guard of bytes (0: none); 0, or 5 when it cannot be allocated.
  int PrepareForListen(long long bytes);
  int StartListen(long long bytes);
  int StopListen();
  void GenerateEndOfStream();

  void SetPaused(bool paused);
  bool IsActive();
  bool IsPaused();
  bool IsListening();
  int GetMode();
  // True when the stream plays the memory of that process.
  bool ReadsProcess(unsigned long long processId);
  ZAudioStreamer* GetSoftStreamer() const { return mSoft.get(); }
  int GetChannel() const { return mChannel; }
  int GetDirection() const { return mDirection; }
  ZAudioManager* GetManager() const { return mManager; }
  ZCodecs& Codecs() { return mCodecs; }
  void SetCodec(ZCodec* codec) { mCodec = codec; }
  // Stream-buffer statistics (audio manager).
  // Under the streamer's mutex, as the stop and TakeOverflow read them.
  void CountLost() {
    std::lock_guard<std::recursive_mutex> l(mMutex);
    ++mLostPackets;
    mOverflow = true;
  }
  // Clears the overflow; the packets lost during it, or -1 when none.
  int TakeOverflow();

 private:
  // A recording detached by a stop, finalised outside the mutex.
  struct Finish {
    FILE* file = nullptr;
    std::string path;
    ZCodec* codec = nullptr;
  };
  void InitializeSoftStreamer(ZAudioStreamer* main);
  void StopLocked(Finish* finish);
  void Complete(Finish& finish);
  void AppendGuard(const uint8_t* data, int len);
  void AppendListen(const uint8_t* data, int len);
  void FlushGuard(int step);
  void Deliver(const uint8_t* data, int size);
  bool EnsureScratch(size_t bytes);
  void QueueEvent(int code);

  std::recursive_mutex mMutex;
  ZAudioManager* mManager = nullptr;
  int mChannel = 0;
  int mDirection = ztxTransmit;
  bool mActive = false, mPaused = false;
  int mMode = zsmFile;
  ZCodecs mCodecs;
  ZCodec* mCodec = nullptr;
  std::unique_ptr<uint8_t[]> mScratch;
  size_t mScratchSize = 0;
  std::unique_ptr<ZAudioBuffer> mPlayList;
  FILE* mRecordFile = nullptr;
  std::string mRecordPath;
  const uint8_t* mMemStart = nullptr;
  const uint8_t* mMemRead = nullptr;
  uint32_t mMemSize = 0;
  void* mProcess = nullptr;
  unsigned long long mProcessId = 0;
  std::unique_ptr<ZVoipBuffer> mStreamBuffer;
  std::unique_ptr<uint8_t[]> mGuard;
  size_t mGuardSize = 0, mGuardPos = 0;
  bool mGuardWrapped = false;
  bool mListening = false;
  std::unique_ptr<uint8_t[]> mListen;
  size_t mListenCapacity = 0, mListenSize = 0, mListenFill = 0;
  bool mDiskFull = false;
  int mLostPackets = 0, mEventCount = 0;
  bool mOverflow = false;
  unsigned mUnderrunStart = 0;
  bool mUnderrun = false;
  std::unique_ptr<ZAudioStreamer> mSoft;
};
