// The channel of one GSM modem on a PCI or USB GSM board: the GSM
// commands of the application, the modem's characters from the board, its
// AT text towards the board, and the modem's reports as API events.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "ZGsmLineAssembler.h"
#include "ZGsmModem.h"
#include "ZMixerChannel.h"
#include "q9r.h"

class ZSMSParams;

// What a GSM channel needs of its board beyond ZDevice.
class ZGsmBoard {
 public:
  virtual ~ZGsmBoard() {}
  // One more channel whose modem became active.
  virtual void CountEnabledChannel() = 0;
};

class ZGsmChannel : public ZMixerChannel, public ZGsmModemOwner {
 public:
  static const int kMaxText = 252;          // AT text in one board message
  static const int kMaxModemCommand = 253;  // CM_SEND_TO_MODEM refuses this long
  static const int kMaxPrepared = 38760;
  static const int kMaxSmsTo = 20;
  static const uint32_t kStartMessageMs = 4500;
  static const uint32_t kStartUpMs = 14500;
  static const uint32_t kResetDelayMs = 4500;
  static const uint32_t kWatchdogMs = 300000;
  static const uint32_t kLedMs = 250;
  static const int kCalls = 6;
  enum { kMsgText = 0x4D, kMsgControl = 0x4E };
  enum { kCtlLedOff = 2, kCtlLedOn = 3, kCtlShutdown = 10, kCtlStart = 12 };

  ZGsmChannel();
  ~ZGsmChannel() override;

  // ZChannel / ZMixerChannel.
  uint8_t BuildSeize(const uint8_t*, uint8_t*) override { return 0; }
  int SendDtmfCommand(char digit) override;
  ZLogger* GetLogger() override;
  int GetSignaling() override { return zsigGSM; }
  void GetStatus(Q9R_CHANNEL_STATUS* status) override;
  void StartUp() override;
  int Connect() override;
  int MakeCall(ZMakeCallParams* params) override;
  int Disconnect() override;
  Q9R_EVENT* OnSeizure(uint8_t*) override { return nullptr; }
  bool IsCallProgressDependent(int) override { return false; }
  void TickTimer() override;
  void OnDtmfDetected(char) override {}
  using ZMixerChannel::OnConnect;
  using ZMixerChannel::OnDisconnect;
  using ZMixerChannel::OnFail;
  using ZMixerChannel::OnRelease;
  using ZMixerChannel::OnSeizureStart;

  // ZGsmModemOwner.
  int SendATCmdThroughDSP(const char* text, bool lineEnd) override;
  void ModemTrace(const char* line) override;
  void MonitorWarning(const char* line) override;
  int DeviceIndex() const override;
  int ChannelIndex() const override { return mIndex; }
  void SetBodyCount(int count) override { mAssembler.SetBodyCount(count); }
  void OnFail(int code) override;
  void OnRelease() override;
  void OnActiveChannel() override;
  void ResetModem() override { RestartModem(); }
  void OnSeizureStart() override;
  void OnNewCallEvent(int index) override;
  void OnConnect(int index) override;
  void OnCallSuccess(int index) override;
  void OnCallFail(int index) override;
  void OnDisconnect(int index) override;
  void OnCallHoldStart(int index) override;
  void OnCallHoldStop(int index) override;
  void OnCallMptyStart(int index) override;
  void OnCallMptyStop(int index) override;
  void OnCmdStatus(int code) override;
  void OnNewSMS(int count) override;
  void OnSMSInfo(const SmsRecvInfo& info) override;
  void OnSMSData(const SmsRecvInfo& info) override;
  void OnSMSSendResult(int code) override;
  int TakeSmsReference() override;

  // Of the devices.
  ZGsmModem* GetModem() { return mModem.get(); }
  void SetSimHolders(int n) { mSimHolders = n; }
  int GetSimHolders() const { return mSimHolders; }
  void SetHoldEnabled(bool on);
  // Digits through the modem (USB boards): n hundreds of ms.
  void SetModemDtmf(bool on) { mModemDtmf = on; }
  void SendDtmfGenerationTime(int n);
  int GetDtmfDuration() const { return mDtmfDuration; }
  void ShutdownSignal();
  void GetGsmStatus(Q9R_GSM_CHANNEL_STATUS* status);
  // Modem reset: 7 while one is in progress.
  int RestartModem();
  bool IsActive() const { return mActive.load(); }
  // The characters of a 187 or 189 event; events of lines go to the queue
  // (queue true) or, for the last line only, to *out.
  void Receive(const char* data, int count, bool queue, Q9R_EVENT** out);
  // The SMS text of EV_SMS_INFO for a received message.
  static std::string SmsInfoText(const SmsRecvInfo& info);
  // Counter of the statistics for a fail cause, -1 when not counted.
  static int StatOfCause(int cause);
  // Next reference number of the file path (1 ... 256, then 1).
  static int NextRefNumber(const std::string& path);
  static std::string RefNumberPath();

  // Command handlers of the GSM command tables.
  static int CmdDisconnect(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdGetSMS(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdCheckForNewSMS(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdPrepareSMS(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdSendSMS(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdSendToModem(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdHoldSwitch(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdMptyConf(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdMptySplit(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdSelectSIMCard(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static int CmdResetModem(void* channel, Q9R_COMMAND* command, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtRecvFromModem(void* channel, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtRecvBlkFromModem(void* channel, unsigned char* message, Q9R_CMD_DEF* def);
  static Q9R_EVENT* EvtModemStatus(void* channel, unsigned char* message, Q9R_CMD_DEF* def);

 private:
  int DisconnectCall(const char* ref);
  int PrepareSMS(const char* text);
  int SendSMS(ZSMSParams& params);
  void Queue(Q9R_EVENT* e);
  Q9R_EVENT* TextEvent(int code, int addInfo, const char* text);
  void CallEvent(int code, int addInfo, int index);
  bool OtherCalls(int index);
  void CountCause(int cause);
  int SendControl(uint8_t sub);
  void StartUpDelayed();
  void StartTimer(int which, uint32_t ms);
  void StopTimers();
  static ZGsmChannel* Fired(void* context, int which);
  static void StartMessageCallback(void* context);
  static void StartUpCallback(void* context);
  static void ResetCallback(void* context);

  std::unique_ptr<ZGsmModem> mModem;
  // The send record: the prepared text and the message being sent.
  SmsSendInfo mSend;
  ZGsmLineAssembler mAssembler;
  // Lines of the event being taken (dispatch thread).
  Q9R_EVENT* mLastLine = nullptr;
  bool mQueueLines = false;
  int mLinesEnded = 0;
  std::atomic<int> mCallKind[kCalls];
  int mSimHolders;
  std::atomic<bool> mHoldEnabled{false};
  bool mLedOn = false;
  // Set by the start-up (the API's thread, or the reset timer) while the
  // device's timer thread reads it.
  std::atomic<uint32_t> mLedTick{0};
  bool mModemDtmf = false;
  int mDtmfDuration = 650;
  std::atomic<bool> mResetting{true};
  std::atomic<bool> mActive{false};
  std::atomic<uint32_t> mWatchdogTick{0};
  // Start and reset timers: ids under mTimerLock, stopped outside it.
  std::mutex mTimerLock;
  unsigned long long mTimers[3] = {0, 0, 0};
  // The shared lock of the reference-number file.
  static std::recursive_mutex sRefLock;
};
