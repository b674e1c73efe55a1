/*
 * Interprets byte tables as a state machine. Event searches the current state's string and then
 * the defaults for the input, Execute runs a matching transition, and Skip steps over one that
 * does not apply. A routine receives no context beyond the machine object itself, and the state
 * changes at the end of a transition.
 */
#include "ZFsmManager.h"

namespace {

bool IsCondition(uint8_t b) { return b >= 64 && b < 128; }
bool IsAction(uint8_t b) { return b >= 128 && b <= 240; }
bool IsActionWithParameter(uint8_t b) { return b >= 241; }

}  // namespace

const uint8_t* ZFsmManager::StateString(uint8_t state) const {
  if (!mTables.states || state >= mTables.stateCount) return nullptr;
  return mTables.states[state];
}

int ZFsmManager::Skip(const uint8_t* string, int position) {
  for (;;) {
    const uint8_t b = string[position++];
    if (b < 64) return position;
    // The parameter may itself be below 64 and must not be taken for the next state: in 0xF1,
    // 0x05, 0x02 the transition ends at 0x02.
    if (IsActionWithParameter(b)) ++position;
  }
}

bool ZFsmManager::Execute(const uint8_t* string, int position) {
  uint8_t b = string[position++];
  while (IsCondition(b)) {
    const int entry = b - 64;
    const Condition c = entry < mTables.conditionCount ? mTables.conditions[entry] : nullptr;
    if (!c) {
      Log("FSM: Entrada invalida %d na tabela de transicoes: %d\n", b, mState);
      return false;
    }
    // Conditions come before actions, so a refused transition has had no effect.
    if (!(this->*c)()) return false;
    b = string[position++];
  }
  while (b >= 64) {
    if (IsActionWithParameter(b)) {
      const int entry = b - 241;
      const ActionParam a = entry < mTables.actionWithParameterCount ? mTables.actionsWithParameter[entry] : nullptr;
      const uint8_t parameter = string[position++];
      // Leaves b at 241 or more, which the check after the loop reports as invalid.
      if (!a) break;
      (this->*a)(parameter);
    } else if (IsAction(b)) {
      const int entry = b - 128;
      const Action a = entry < mTables.actionCount ? mTables.actions[entry] : nullptr;
      if (!a) break;
      (this->*a)();
    } else {
      break;  // a condition after an action
    }
    b = string[position++];
  }
  if (b >= 64) {
    Log("FSM: Entrada invalida %d na tabela de transicoes: %d\n", b, mState);
    return false;
  }
  // With 63, a state set by an action through SetState remains in force.
  if (b != kSameState) mState = b;
  return true;
}

int ZFsmManager::Event(uint8_t input) {
  const uint8_t* strings[2] = {StateString(mState), mTables.defaults};
  for (const uint8_t* s : strings) {
    if (!s || s[0] == kEnd) continue;
    bool failed = false;
    int position = 0;
    while (s[position] != kEnd) {
      const uint8_t in = s[position++];
      if (in == input || in == kAnyInput) {
        // After a failed condition the search goes on, so a later transition for the same input
        // can serve as the fallback.
        if (Execute(s, position)) return kExecuted;
        failed = true;
      }
      position = Skip(s, position);
    }
    // Failed conditions in the state's own string keep the defaults from being tried.
    if (failed) return kConditionsFailed;
  }
  return kNotHandled;
}
