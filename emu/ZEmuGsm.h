// GSM modules and the network joining them: each module speaks the AT
// dialogue of one modem (start-up, SIM, registration, SMS store and PDU
// sending, calls); the network carries messages and calls between SIMs.
#pragma once

#include <stdint.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ZEmuGsmNetwork;
struct dtmf_tx_state_s;

class ZEmuGsmModule {
 public:
  static const size_t kMaxLine = 1024;
  // Call audio the far end sent and this end has not taken: at most 0.5 s.
  static const size_t kMaxDownlink = 4000;

  ZEmuGsmModule(ZEmuGsmNetwork* net, const std::string& number);
  ~ZEmuGsmModule();
  ZEmuGsmModule(const ZEmuGsmModule&) = delete;
  ZEmuGsmModule& operator=(const ZEmuGsmModule&) = delete;

  // Host to module: AT text (a line ends at CR) or a PDU up to Ctrl-Z.
  void Write(const char* data, size_t n);
  // Module to host: the characters sent since the last call.
  std::string Read();
  bool HasOutput() const;

  const std::string& Number() const { return mNumber; }

  // Call audio, n A-law samples: what the host sends goes to the far end
  // of every active call (the tones of AT+VTS in its place while they
  // sound); Downlink fills alaw with what the far ends sent, silence where
  // nothing arrived, and is false without an active call.
  void Uplink(const uint8_t* alaw, size_t n);
  bool Downlink(uint8_t* alaw, size_t n);
  bool InCall() const;

  // The SIM holder AT+MIOC selected since the last call (-1: none).
  int TakeHolderRequest();
  // This SIM's module takes over the modem of the same channel from
  // `old` (another holder's, or itself): the modem's settings, and the
  // registration again when the holders were deselected.
  void TakeOver(ZEmuGsmModule& old);

 private:
  friend class ZEmuGsmNetwork;
  struct Stored {
    int index;
    bool read;
    bool report;  // status report
    std::string origin, stamp;
    int fo, dcs;
    std::vector<uint8_t> ud;
    int udl;
    int mr, status;
  };
  // One call of this module; the far end holds the matching record.
  struct CallRec {
    int index = 0;  // +CLCC index, 1 to 6
    int stat = 0;   // 0 active, 1 held, 2 dialing, 3 alerting, 4 incoming, 5 waiting
    int dir = 0;
    bool mpty = false;
    std::string number;  // shown to this end
    ZEmuGsmModule* peer = nullptr;
    int peerIndex = 0;
    uint32_t alertingSince = 0;
  };

  void Out(const std::string& text);  // a line with CR LF around it
  void OutRaw(const std::string& text);
  void Command(const std::string& line);
  void Final(const std::string& result);
  void SubmitPdu(const std::string& hex);
  void Store(const Stored& s);
  CallRec* FindCall(int index);
  CallRec* FindStat(int stat);
  CallRec* Far(const CallRec& c);
  int FreeIndex() const;
  void ReportCall(const CallRec& c, int stat);
  void ReportState();
  void Release(int index, int cause, const char* result);
  void ReleaseWithFar(int index, int cause, const char* result, int farCause,
                      const char* farResult);
  bool Hold(int stat, int to);  // every call in stat moves to `to`
  void Accept(CallRec* c);
  std::string Chld(const std::string& arg);
  std::string CmgrAnswer(const Stored& s);

  ZEmuGsmNetwork* mNet;
  std::string mNumber;
  std::string mIn, mOut;
  bool mEcho = true;
  bool mPduMode = false;
  int mPduLength = 0;
  // SIM and network.
  std::string mSim = "ready";  // ready, pin, puk, none, failure
  std::string mPin = "1234";
  int mCreg = 1, mRssi = 20, mBer = 0;
  bool mSilent = false;
  bool mCmeeZero = false;
  std::string mOperator = "TOKTEL";
  int mCmsError = 0, mDialError = 0, mListErrors = 0;
  bool mNoClcc = false, mBusy = false;
  bool mWaiting = false, mCcwaShown = false;  // AT+CCWA mode and presentation
  std::vector<Stored> mStore;
  int mNextIndex = 1, mNextMr = 0;
  std::vector<CallRec> mCalls;
  int mLastCause = 0;
  std::vector<std::string> mSubmits;
  // Call audio and the tones of AT+VTS (length from AT+VTD, tenths of a
  // second).
  std::deque<uint8_t> mDownlink;
  dtmf_tx_state_s* mTones = nullptr;
  int mToneTenths = 1;
  std::vector<int16_t> mToneSamples;
  std::vector<uint8_t> mToneAlaw;
  // SIM holders: the one asked for, and whether all are deselected.
  int mHolderRequest = -1;
  bool mDeselected = false;
  // The holder and tone commands received ("MS TEXT", ms of the monotonic
  // clock); no other command is kept (a PIN never is).
  std::vector<std::string> mHeard;
};

class ZEmuGsmNetwork {
 public:
  ZEmuGsmNetwork();
  ZEmuGsmModule* AddModule(const std::string& number);
  ZEmuGsmModule* Module(const std::string& number);

  // Drives the network's timers (NO ANSWER) from the tick given.
  void Tick(uint32_t now);

  // Control commands, one line each; returns "OK" or an error text.
  //   creg N UNSOLICITED(0|1) | csq RSSI BER | sim ready|pin|puk|none|failure
  //   pin TEXT | silence on|off | cmee0 | cops NAME | cms N | dialerror N
  //   noclcc on|off | busy on|off | noanswer MS | deliver PDUHEX | cbm TEXT
  //   listerror N (the next N listing or counting commands fail)
  //   submits (the SUBMIT PDUs received, one a line) | hangup
  //   heard (the AT+MIOC, AT+VTD and AT+VTS commands received, one a
  //   line: "MS TEXT", ms of the monotonic clock)
  std::string Control(const std::string& number, const std::string& command);

  std::recursive_mutex& Mutex() { return mMutex; }
  uint32_t Now() const { return mNow; }
  uint32_t NoAnswerMs() const { return mNoAnswerMs; }

 private:
  friend class ZEmuGsmModule;
  void Dial(ZEmuGsmModule* from, const std::string& number, bool hidden);
  void Deliver(ZEmuGsmModule* from, const std::string& tpdu);
  std::string Stamp() const;

  std::recursive_mutex mMutex;
  std::map<std::string, std::unique_ptr<ZEmuGsmModule>> mModules;
  uint32_t mNow = 0;
  uint32_t mNoAnswerMs = 60000;
};
