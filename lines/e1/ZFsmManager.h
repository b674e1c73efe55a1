// A state machine interpreted from byte tables. Each table-driven channel
// kind derives its machine from this class, holding its tables, its action
// and condition routines and its timers.
//
// A state's transition string is a sequence of transitions ended by 0xFF:
// an input byte (0xFE: any input), conditions (64..127), actions
// (128..240) and actions with one parameter byte (241..255), then the next
// state (0..63; 63 keeps the state).
#pragma once

#include <stdint.h>

#include "TarvoExport.h"

class ZFsmManager {
 public:
  typedef void (ZFsmManager::*Action)();
  typedef void (ZFsmManager::*ActionParam)(uint8_t parameter);
  typedef bool (ZFsmManager::*Condition)();

  enum Result { kNotHandled = 0, kExecuted = 1, kConditionsFailed = 2 };
  static const uint8_t kAnyInput = 0xFE;
  static const uint8_t kEnd = 0xFF;
  static const uint8_t kSameState = 63;

  // Routine tables of the derived machine, indexed by opcode - 128,
  // opcode - 241 and opcode - 64; entries are the derived class's member
  // operations cast to the types above.
  struct Tables {
    const uint8_t* const* states;  // transition string of each state
    int stateCount;
    const uint8_t* defaults;  // consulted after the current state's string
    const Action* actions;
    int actionCount;
    const ActionParam* actionsWithParameter;
    int actionWithParameterCount;
    const Condition* conditions;
    int conditionCount;
  };

  virtual ~ZFsmManager() {}
  virtual void Log(const char* format, ...) TARVO_PRINTF(2, 3) = 0;

  // kExecuted when a transition ran, kConditionsFailed when the current
  // state's string (or else the default string) had transitions for the
  // input whose conditions all failed, kNotHandled otherwise.
  int Event(uint8_t input);
  uint8_t GetState() const { return mState; }

 protected:
  ZFsmManager(const Tables& tables, uint8_t initialState) : mTables(tables), mState(initialState) {}
  void SetState(uint8_t state) { mState = state; }

 private:
  const uint8_t* StateString(uint8_t state) const;
  // Runs the transition whose opcodes start at position; false when a
  // condition fails or an opcode is invalid there.
  bool Execute(const uint8_t* string, int position);
  // Position after the next-state byte of the transition starting at
  // position (its input byte already read).
  static int Skip(const uint8_t* string, int position);

  Tables mTables;
  uint8_t mState;
};
