// Base of the table-driven CAS machines (EL7, line side, E1 LC): the
// tracing wrapper of Event, the machine's timers, its log lines on the
// channel's log, and the machine lock. Each kind maps its action and
// condition opcodes to the channel's routines (ZCasFsmChannel::Routine,
// ZCasFsmChannel::Check).
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>

#include "ZFsmManager.h"

class ZCasFsmChannel;

class ZCasFsm : public ZFsmManager {
 public:
  static const int kTimers = 3;
  static const uint8_t kStartT = 241;
  static const uint8_t kStopT = 242;

  struct Names {
    const char* const* states;
    int stateCount;
    const char* const* inputs;
    int inputCount;
    const char* notHandled;  // format with the state and input names
  };
  // The channel routine of each action opcode from 128 on and of each
  // condition opcode from 64 on.
  struct Routines {
    const uint8_t* actions;
    int actionCount;
    const uint8_t* conditions;
    int conditionCount;
  };

  ZCasFsm(const uint8_t* const* states, int stateCount, const uint8_t* defaults, const Names& names,
          const Routines& routines, ZCasFsmChannel* channel);

  // Feeds one input under the machine lock, with its traces; the result of
  // ZFsmManager::Event.
  int Input(uint8_t input);
  void Log(const char* format, ...) override TARVO_PRINTF(2, 3);
  uint8_t State();
  void Reset(uint8_t state);
  const char* StateName(int state) const;
  const char* InputName(int input) const;

  void StartT(uint8_t n);
  void StopT(uint8_t n);
  bool Running(int n);
  // true once when timer n runs and limitMs have passed; the timer stops.
  bool Expired(int n, uint32_t limitMs);

 private:
  static const int kMaxActions = 16;
  static const int kMaxConditions = 4;
  static Tables MakeTables(const uint8_t* const* states, int stateCount, const uint8_t* defaults,
                           const Routines& routines);
  void Do(int index);
  bool Test(int index);
  template <int N>
  void Act() {
    Do(N);
  }
  template <int N>
  bool Cond() {
    return Test(N);
  }
  void ParamStart(uint8_t n) { StartT(n); }
  void ParamStop(uint8_t n) { StopT(n); }
  template <int... I>
  static const Action* ActionTable();
  template <int... I>
  static const Condition* ConditionTable();

  ZCasFsmChannel* mChannel;
  Names mNames;
  Routines mRoutines;
  std::recursive_mutex mMutex;  // serialises the inputs; actions may nest
  uint32_t mTimers[kTimers];    // start ticks, 0 = stopped; under mMutex
};

#include "ZCASChannel.h"

// Base of the channels run by a ZCasFsm: the commands and firmware reports
// that only feed an input, the routines the kinds' actions share, the
// start-up, the make-call destination, the seize without a firmware
// message.
class ZCasFsmChannel : public ZCASChannel {
 public:
  static const uint8_t kNoInput = 0xFF;
  // The kind's input numbers of the common operations (kNoInput: none).
  struct Inputs {
    uint8_t onFail, onRelease, cmSeize, cmConnect, cmDisconnect, cmFlash, cmBlock, cmUnblock, cmReset, cpSeizeSuccess,
        cpConnect;
  };
  // The kind's transmitted patterns; the received idle pattern is the
  // on-hook one in the bits of idleMask.
  struct Lines {
    uint8_t onHook, offHook, block, idleMask;
  };
  // The routines of the machines' actions.
  enum Routine : uint8_t {
    kSeizureStart, kRing, kEnableCallProgress, kDisableCallProgress, kResetCallProgress, kWaitingDialTone,
    kWaitingConnect, kChanRelease, kSeizeResult, kConnect, kDisconnect, kRemoteBlock, kLineSigFail, kSeizeFail,
    kSetLineOnHook, kSetLineOffHook, kSetLineBlock
  };
  // The routines of the machines' conditions.
  enum Check : uint8_t {
    kIfLineFree, kIfChanNotFail, kIfDisconnectConfirm, kIfAddrSignaling, kIfAnswerSupervision, kIfFarEndDisconnect
  };

  ~ZCasFsmChannel() override;

  void StartUp() override;
  void StartUpDelayed() override;
  Q9R_EVENT* OnLineReceived(uint8_t pattern) override;
  Q9R_EVENT* OnFail(uint8_t* message) override;
  Q9R_EVENT* OnRelease(uint8_t* message) override;
  int ResetSignal() override;
  int Lock(int code) override;
  int Unlock(int code) override;
  int Disconnect() override;
  int Connect() override;
  int Flash() override;
  int MakeCall(ZMakeCallParams* params) override;
  uint8_t BuildSeize(const uint8_t* params, uint8_t* message) override;
  // Disconnection and answer by call progress, its dial tone dialling the
  // pending destination; the event is queued.
  void OnCallProgressEvent(Q9R_EVENT* event) override;

  ZCasFsm& Fsm() { return *mFsm; }

  // A machine's action; the common routines here, the kind's own in its
  // override.
  virtual void Act(uint8_t routine);
  // A machine's condition; the line's idle pattern here.
  virtual bool Holds(uint8_t check);

 protected:
  ZCasFsmChannel(const Inputs& inputs, const Lines& lines, uint8_t idleState, uint8_t failState);
  void SetFsm(ZCasFsm* fsm) { mFsm.reset(fsm); }
  // The machine's input of a received pattern.
  virtual uint8_t PatternInput(uint8_t pattern) = 0;
  // The trace line of an operation (the line side writes them).
  virtual void OpTrace(const char*) {}
  // The kind's options, read at start-up before the machine starts.
  virtual void Configure() {}
  // Dials the destination when a make-call is pending (and clears it).
  void DialPending();
  // The seizure acknowledged: the seize result (EV_SEIZE_SUCCESS queued
  // when report), call phase 2, the pending destination dialled.
  void SeizeSucceeded(bool report);
  // Queues EV_CHANNEL_FAIL with this AddInfo (the call status fails).
  void QueueFail(int addInfo);
  // Clears the pending make-call.
  void ClearPending();

  Inputs mInputs;
  Lines mLines;
  uint8_t mIdleState;
  uint8_t mFailState;

 private:
  // On a warm start the received pattern is taken as idle; the idle line
  // gives the idle state and a free call status, anything else Fail and
  // a failed status.
  void StartMachine();

  std::unique_ptr<ZCasFsm> mFsm;
  // Under mLock.
  bool mMakeCallPending;
  char mDestination[21];
};
