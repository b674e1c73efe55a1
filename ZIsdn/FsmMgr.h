// Interpreter of the byte-code transition tables that drive the stack's
// protocol machines.
//
// A table is a sequence of entries ended by 0xFF in the place of an event.
// Entry: event byte (0xFE matches any event), condition bytes (0x40..0x7F),
// action bytes (0x80..0xF0; 0xF1..0xFF take the next byte as parameter),
// then the next state (0x00..0x3E, or 0x3F to stay).
#pragma once

#include <stdint.h>

typedef void (*FsmAction)();
typedef void (*FsmParamAction)(uint8_t parameter);
typedef bool (*FsmCondition)();

enum : uint8_t {
  kFsmAnyEvent = 0xFE,
  kFsmEnd = 0xFF,
  kFsmSame = 0x3F,
  kFsmCondition = 0x40,
  kFsmAction = 0x80,
  kFsmParamAction = 0xF1,
};

struct FsmMachine {
  const uint8_t* const* states;  // transition table by state (null: none)
  int stateCount;
  const uint8_t* defaultTable;
  const FsmAction* actions;
  int actionCount;
  const FsmParamAction* paramActions;
  int paramActionCount;
  const FsmCondition* conditions;
  int conditionCount;
};

enum FsmResult { fsmNotFound = 0, fsmDone = 1, fsmNoMatch = 2 };

void FsmMgr_init();
// Runs the entry for event in the state held by *state.
int FsmMgr_execute(uint8_t* state, uint8_t event, const FsmMachine& machine);
