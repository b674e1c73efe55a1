// Base of the table-driven CAS machines (EL7, line side, E1 LC): the
// tracing wrapper of Event, the machine's timers, its log lines on the
// channel's log, and the machine lock. The derived machine maps opcodes to
// its routines in Do (actions), DoParam (actions with a parameter) and Test
// (conditions).
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>

#include "ZFsmManager.h"

class ZCASChannel;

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

  // Action routines of opcodes 128..(128 + count - 1), 241 StartT and 242
  // StopT, conditions 64..(64 + count - 1), all dispatched to the virtual
  // routines below.
  static Tables MakeTables(const uint8_t* const* states, int stateCount, const uint8_t* defaults, int actionCount,
                           int conditionCount);

 protected:
  ZCasFsm(const Tables& tables, const Names& names, ZCASChannel* channel);
  virtual void Do(uint8_t opcode) = 0;
  virtual bool Test(uint8_t opcode) = 0;

  ZCASChannel* mChannel;

 private:
  template <int N>
  void Act() {
    Do(static_cast<uint8_t>(N));
  }
  template <int N>
  bool Cond() {
    return Test(static_cast<uint8_t>(N));
  }
  void ParamStart(uint8_t n) { StartT(n); }
  void ParamStop(uint8_t n) { StopT(n); }
  template <int... I>
  static const Action* ActionTable();
  template <int... I>
  static const Condition* ConditionTable();

  Names mNames;
  std::recursive_mutex mMutex;  // serialises the inputs; actions may nest
  uint32_t mTimers[kTimers];    // start ticks, 0 = stopped; under mMutex
};

#include "ZCASChannel.h"

// Base of the channels run by a ZCasFsm: the commands and firmware reports
// that only feed an input, the make-call destination, the seize without a
// firmware message.
class ZCasFsmChannel : public ZCASChannel {
 public:
  static const uint8_t kNoInput = 0xFF;
  // The kind's input numbers of the common operations (kNoInput: none).
  struct Inputs {
    uint8_t onFail, onRelease, cmSeize, cmConnect, cmDisconnect, cmFlash, cmBlock, cmUnblock, cmReset;
  };

  ~ZCasFsmChannel() override;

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

  ZCasFsm& Fsm() { return *mFsm; }

 protected:
  ZCasFsmChannel(const Inputs& inputs, uint8_t idleState, uint8_t idlePattern, uint8_t idleMask);
  void SetFsm(ZCasFsm* fsm) { mFsm.reset(fsm); }
  // The machine's input of a received pattern.
  virtual uint8_t PatternInput(uint8_t pattern) = 0;
  // The trace line of an operation (the line side writes them).
  virtual void OpTrace(const char*) {}
  // StartUp's common end: on a warm start the received pattern is taken
  // as idle; the idle line gives the idle state and a free call status,
  // anything else Fail and a failed status; the voice path opens.
  void StartMachine(uint8_t failState);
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
  uint8_t mIdleState;
  uint8_t mIdlePattern;
  uint8_t mIdleMask;

 private:
  std::unique_ptr<ZCasFsm> mFsm;
  // Under mLock.
  bool mMakeCallPending;
  char mDestination[21];
};
