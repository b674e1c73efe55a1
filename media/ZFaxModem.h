// Fax modem of a media channel: sends a list of TIFF files or receives a
// fax into a TIFF file over the fax engine layer. The channel's streamers
// move the line audio through two rings; a transmit and a receive thread
// run the engine; results reach the application as the fax events.
#pragma once

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "q9r.h"

class ZMixerChannel;
class ZLogger;
struct faxapp_s;

enum ZFaxResult {
  zfaxrEndOfTransmission = 0,
  zfaxrStoppedByCommand = 1,
  zfaxrProtocolTimeout = 2,
  zfaxrProtocolError = 3,
  zfaxrRemoteDisconnection = 4,
  zfaxrFileError = 5,
  zfaxrUnknown = 6,
  zfaxrEndOfReception = 7,
  zfaxrCompatibilityError = 8,
  zfaxrQualityError = 9,
};

enum ZFaxFileErrorCause { zfaxfecListCleared = 2, zfaxfecCouldNotOpen = 3 };

// Ring of A-law bytes for n bytes (capacity n + 1).
class ZFaxBuffer {
 public:
  explicit ZFaxBuffer(int n);
  // 9 when len exceeds the free space, else 0.
  int Add(const uint8_t* data, int len);
  // len, or 0 when fewer bytes are stored; the bytes read are zeroed.
  int Read(uint8_t* dst, int len);
  int Size() const;
  int Free() const;
  void Clear();

 private:
  int SizeLocked() const { return (mWrite - mRead + mCapacity) % mCapacity; }
  const int mCapacity;
  int mRead, mWrite;
  std::unique_ptr<uint8_t[]> mData;
  mutable std::mutex mMutex;
};

struct ZFaxFile {
  std::string name;
  bool last;
};

class ZFaxModem {
 public:
  enum Status { zfsFree = 1, zfsTransmitting = 4, zfsReceiving = 8, zfsFailure = 9, zfsFinished = 10 };
  enum Step { zftIdle = 0, zftStarted = 1, zftSending = 2, zftTimedOut = 4 };

  explicit ZFaxModem(ZMixerChannel* channel);
  virtual ~ZFaxModem();
  virtual void TickTimer() {}

  int StartFaxTx(Q9R_COMMAND* command);
  int StartFaxRx(Q9R_COMMAND* command);
  int CancelFaxTx();
  int CancelFaxRx();
  int AddFaxFile(Q9R_COMMAND* command);
  int AddFaxPageBreak() { return zsNotAvailable; }
  void StopFax(int code);
  // One audio slot in fax mode (audio exchange thread): the line's audio
  // to the modem, and the modem's audio for the line.
  void ReceiveAudio(const uint8_t* data, int len);
  void SendAudio(uint8_t* data, int len);
  int GetFaxStatus() const;
  ZMixerChannel* GetChannel() const { return mChannel; }

  static int TranslateResult(int code);
  static ZLogger* Logger();
  static int FaxTxHandler(int device, int channel, int userData, int type, int value);
  static int FaxRxHandler(int device, int channel, int userData, int type, int value);

 private:
  int ProcessTxHandler(int type, int value);
  int ProcessRxHandler(int type, int value);
  void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
  std::string DefaultIdent();
  void StartThreads();
  void FaxTxThread();
  void FaxRxThread();
  static void* StartFaxTxThread(void* modem);
  static void* StartFaxRxThread(void* modem);
  void ThreadEntry(bool tx);
  void ClearContext();
  void MuteTx();
  void UnmuteTx();
  void SendMixer(const uint8_t* bytes);
  void StartTimer();
  void StopTimer();
  static void OnTimer(void* modem);
  void Timeout();
  void ClearFileList();
  bool PendingFiles();
  void FileEvent(int code, const std::string& name, int cause);
  void RemoteInfo();
  void GenerateEvent(int code, const char* params, int addInfo, int objectInfo);
  void LeaveFaxMode();

  ZMixerChannel* mChannel;
  std::atomic<int> mStatus;
  std::atomic<int> mStep;
  std::recursive_mutex mListMutex;  // file list, current file, flags
  std::deque<ZFaxFile> mFiles;
  std::unique_ptr<ZFaxFile> mCurrent;
  bool mFileFailed;
  std::string mIdent, mHeader;
  int mRate;
  int mFinishedResult;
  int mBadPages;
  std::recursive_mutex mContextMutex;
  std::atomic<faxapp_s*> mFax;
  std::mutex mThreadMutex;
  std::condition_variable mThreadEnded;
  bool mTxRunning, mRxRunning;
  void* mTxThread;
  void* mRxThread;
  void* mRxEvent;
  void* mTxEvent;
  ZFaxBuffer mTxBuffer, mRxBuffer;
  std::mutex mTimerMutex;       // mTimer; taken by the timer's callback
  std::mutex mTimerStartMutex;  // starts and stops of the timer, one at a time
  unsigned long long mTimer;
  std::atomic<bool> mMuted;
};
