// Root of every channel kind: call status, counters, forward partner,
// DTMF dialling, seize results, double answer, and the static handlers the
// devices bind into their definition tables.
#pragma once

#include <stdarg.h>
#include <stdint.h>

#include <atomic>

#include "ZLogger.h"
#include "ZParams.h"
#include "q9r.h"

class ZDevice;

// Seize failures as AddInfo of EV_SEIZE_FAIL.
enum ZSeizeFail {
  zsfNone = 0,
  zsfChannelLocked = 1,
  zsfIncomingChannel = 2,
  zsfChannelBusy = 3,
  zsfDoubleSeizure = 4,
  zsfCongestion = 6,
};

enum ZCPDepenceType { zcpdNone = 0 };

// Abstract base that ZDevice drives from both sides: SendCommand passes the channel to a Cmd
// handler and ProcessEvent passes it to an Evt handler, each time as a void pointer made from a
// ZChannel pointer. A handler must cast back to ZChannel first and only then to a derived kind,
// because a void pointer carries no base offset.
class ZChannel {
 public:
  // Valid counter numbers run from 0 to 14. ZDevice itself raises 2, 3, 4, 5 and 7, so those
  // cannot be reused for something else.
  static const int kStats = 15;
  // Digits without the terminator: mDtmf is declared one longer, 21 bytes, so a full string of 20
  // digits still has room for its zero byte.
  static const int kMaxDtmf = 20;
  // Room for the firmware seize message of every channel kind.
  static const int kSeizeMessageSize = 13;
  static const int kSeizeTimeoutMs = 7000;
  // The call-control logger the channel kinds may return from GetLogger.
  static ZLogger* GenericCCLogger();
  // Device by index for CM_SET_FORWARD_CHANNEL; set by the device list.
  static ZDevice* (*FindDevice)(int index);

  ZChannel();
  virtual ~ZChannel();
  ZChannel(const ZChannel&) = delete;
  ZChannel& operator=(const ZChannel&) = delete;

  // Writes the firmware seize message (at most kSeizeMessageSize bytes);
  // 0 = nothing to send.
  virtual uint8_t BuildSeize(const uint8_t* params, uint8_t* message) = 0;
  virtual void OnNewCall(int status);
  virtual int SendDtmfCommand(char digit);
  virtual ZLogger* GetLogger() = 0;
  virtual bool IsOpenCAS() { return false; }
  virtual bool IsVoIP() { return false; }
  virtual bool HasEchoCanceller();
  virtual int GetSignaling() = 0;
  virtual int GetAutoEnableFeatures() = 0;
  virtual void GetStatus(Q9R_CHANNEL_STATUS* status);
  virtual int GetAudioStatus() = 0;
  virtual void* GetFaxModem() { return nullptr; }
  virtual void StartUp() {}
  virtual bool IsValidNumber(const char* text);
  virtual int Seize(const uint8_t* params);
  virtual int SyncSeize(const uint8_t* params);
  virtual int DialDtmf(const char* digits);
  virtual int SendDtmf(char digit);
  virtual int Connect() = 0;
  virtual int MakeCall(ZMakeCallParams* params) = 0;
  virtual int Disconnect() = 0;
  virtual int SetForwardChannel(ZChannel* partner);
  virtual int ClearForwardChannel();
  // From here to ResetSignal the default answer is zsNotAvailable, so a kind without the feature
  // needs no override.
  virtual int RingBack(ZRingBackParams*) { return zsNotAvailable; }
  virtual int PreConnect() { return zsNotAvailable; }
  virtual int Lock(int) { return zsNotAvailable; }
  virtual int Unlock(int) { return zsNotAvailable; }
  virtual int ResetSignal() { return zsNotAvailable; }
  // An event that travels back through an Evt handler becomes the property of
  // ZDevice::ProcessEvent, which queues or deletes it, so it must come from MakeEvent and must not
  // be kept. Null means the message yields nothing for the application.
  virtual Q9R_EVENT* OnSeizureStart(uint8_t* message);
  virtual Q9R_EVENT* OnSeizure(uint8_t* message) = 0;
  virtual Q9R_EVENT* OnDisconnect(uint8_t* message);
  virtual Q9R_EVENT* OnRelease(uint8_t* message);
  virtual Q9R_EVENT* OnSeizeResult(uint8_t* message);
  virtual Q9R_EVENT* OnToneDetected(uint8_t* message) = 0;
  virtual Q9R_EVENT* OnPulseDetected(uint8_t* message) = 0;
  virtual Q9R_EVENT* OnDtmfSent();
  virtual Q9R_EVENT* OnFail(uint8_t* message);
  virtual Q9R_EVENT* OnConnect();
  virtual void OnCallProgressEvent(Q9R_EVENT* event);
  virtual bool IsCallProgressDependent(int type) = 0;
  virtual void ThrowEvConnect();
  virtual void TickTimer();
  virtual void Initialize(ZDevice* device, int index);
  virtual void SendFirmwareMappedCommand(int code);
  // CM_SEND_SIP_DATA's record (Q9R_SIP_DATA) on a VoIP channel.
  virtual int SendInfoData(const void*) { return zsNotAvailable; }

  // Static command handlers (channel, command, definition).
  static int CmdSeize(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  // ZDevice::SendCommand checks the channel index and refuses a channel whose signalling is
  // zsigInactive before a Cmd handler runs; a direct caller has to make those checks itself.
  static int CmdSyncSeize(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdDialDtmf(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  // ZDevice::SendCommand raises counter 5 just before the disconnect handler when the status is
  // zcsIncoming or zcsOutgoing, so raising it here as well would count one hang-up twice.
  static int CmdDisconnect(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdConnect(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdPreConnect(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdSetForwardChannel(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdDoubleAnswer(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdMakeCall(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdRingBack(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdLock(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdSendDtmf(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdSendSipData(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);

  // Static event handlers (channel, firmware message, definition).
  static Q9R_EVENT* EvtSeizureStart(void* channel, unsigned char* message, Q9R_CMD_DEF* def);
  // Byte 0 of a channel message is the event code and byte 1 the channel index. ProcessEvent has
  // checked that the table length fits in the block, so a handler may read up to def->Length bytes
  // and no further.
  static Q9R_EVENT* EvtSeizure(void* channel, unsigned char* message, Q9R_CMD_DEF* def);
  // A message whose definition refers to seize success or failure is handled in the first pass,
  // while other channel events wait for the dispatch pass. It can run before an earlier message of
  // the same block is handled, so it must not rely on that message's effect.
  static Q9R_EVENT* EvtSeizeResult(void* channel, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtConnect(void* channel, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtDisconnect(void* channel, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtRelease(void* channel, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtFail(void* channel, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtDtmfDetected(void* channel, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtPulseDetected(void* channel, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtDtmfSendFinish(void* channel, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtFirmwareMapped(void* channel, unsigned char* message, Q9R_CMD_DEF* def);

  int SendCommand(int code, void* params);
  int GetLinkChannelNumber();
  void ReleaseSync();
  // A CM_SYNC_SEIZE is waiting for its result.
  bool IsSyncSeizeWaiting();
  // Ends a waiting CM_SYNC_SEIZE with a seize result (ZSeizeFail); false
  // when none was waiting.
  bool WakeSyncSeize(int result);
  unsigned long long TemporizeOutDSPDtmf(int ms);
  void Log(int level, const char* format, ...) TARVO_PRINTF(3, 4);
  void vLog(int level, const char* format, va_list args);
  void Trace(const char* format, ...) TARVO_PRINTF(2, 3);
  void vTrace(const char* format, va_list args);
  void Trace(ZLogger* logger, const char* format, ...) TARVO_PRINTF(3, 4);

  int GetIndex() const { return mIndex; }
  ZDevice* GetDevice() const { return mDevice; }
  int GetCallStatus() const { return mCallStatus.load(); }
  void SetCallStatus(int status) { mCallStatus.store(status); }
  int GetStat(int index) const { return index >= 0 && index < kStats ? mStats[index].load() : 0; }
  // The atomic increment keeps counts made at once by several threads. A number outside 0 to 14 is
  // ignored, and GetStat reads 0 for it, so neither reports a wrong index.
  void IncrementStat(int index) {
    if (index >= 0 && index < kStats) ++mStats[index];
  }
  // Atomic OR, so bits set by two threads are both kept: 1 followed by 4 gives 5. Adding a bit
  // twice changes nothing, and no bit is cleared here.
  void AddEnabledFeatures(int bits) { mEnabledFeatures |= bits; }
  int GetEnabledFeatures() const { return mEnabledFeatures.load(); }
  int GetSeizeResult() const { return mSeizeResult.load(); }
  ZChannel* GetForwardChannel() const { return mForward; }
  bool IsSendingDtmf();

 protected:
  int mIndex;
  std::atomic<int> mStats[kStats];
  ZDevice* mDevice;
  ZChannel* mForward;
  ZChannel* mForwardedFrom;
  void* mMutex;
  bool mNoDspDtmf;
  void* mSeizeEvent;
  std::atomic<int> mCallStatus;
  std::atomic<int> mEnabledFeatures;
  std::atomic<int> mSeizeResult;
  char mDtmf[kMaxDtmf + 1];
  char* mPendingDtmf;
  int mDoubleAnswerDelay;
  std::atomic<int> mDoubleAnswerStep;
  unsigned int mDoubleAnswerMark;
  int mSeizeTimeout;
  std::atomic<bool> mAsyncSeize;

 private:
  static void OutDSPTimerCallback(void* context);
};

// 0 when text is a non-empty DTMF string ('0'-'9', '*', '#', 'A'-'D',
// 'a'-'d'), else 5.
int TestDtmf(const char* text);
