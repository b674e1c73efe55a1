/*
 * Looks up an event in a byte-coded transition table and runs the entry it finds: conditions guard
 * the entry, actions are called in table order, and the closing byte gives the next state.
 * FsmMgr_execute searches the current state's table first and goes on to the default table only
 * when that search met no entry for the event. An entry refused by a condition does not end the
 * search, so several entries for one event work as alternatives tried from top to bottom.
 */
#include "FsmMgr.h"

#include "IsdnCore.h"

void FsmMgr_init() {}

namespace {

// Skips the rest of an entry: up to and including its next-state byte.
uint16_t SkipEntry(const uint8_t* table, uint16_t pos) {
  for (;;) {
    uint8_t b = table[pos++];
    if (b <= kFsmSame) return pos;
    // The parameter is stepped over unread; a parameter of 0x05 would otherwise pass for the
    // closing next-state byte and end the skip too early.
    if (b >= kFsmParamAction) pos++;
  }
}

void InvalidEntry(uint8_t b) {
  IsdnLog_log(ilcIsdn, illError, "Invalid Entry in FSMTable[]-%d !!\n", b);
}

int Search(const uint8_t* table, uint8_t* state, uint8_t event, const FsmMachine& m) {
  if (!table) return fsmNotFound;
  bool seen = false;
  uint16_t pos = 0;
  for (;;) {
    uint8_t ev = table[pos++];
    if (ev == kFsmEnd) return seen ? fsmNoMatch : fsmNotFound;
    if (ev != event && ev != kFsmAnyEvent) {
      pos = SkipEntry(table, pos);
      continue;
    }
    bool acting = false;
    for (;;) {
      uint8_t b = table[pos++];
      if (b <= kFsmSame) {
        // The state changes only after the actions have returned, so they run while *state still
        // holds the old value.
        if (b != kFsmSame) *state = b;
        return fsmDone;
      }
      if (b < kFsmAction) {
        int n = b - kFsmCondition;
        if (acting || n >= m.conditionCount || !m.conditions[n]) {
          InvalidEntry(b);
          seen = true;
          pos = SkipEntry(table, pos);
          break;
        }
        if (!(m.conditions[n]() & 0xFF)) {
          seen = true;
          pos = SkipEntry(table, pos);
          break;
        }
      } else if (b < kFsmParamAction) {
        int n = b - kFsmAction;
        acting = true;
        if (n >= m.actionCount || !m.actions[n]) {
          InvalidEntry(b);
          seen = true;
          pos = SkipEntry(table, pos);
          break;
        }
        m.actions[n]();
      } else {
        int n = b - kFsmParamAction;
        uint8_t parameter = table[pos++];
        acting = true;
        if (n >= m.paramActionCount || !m.paramActions[n]) {
          InvalidEntry(b);
          seen = true;
          pos = SkipEntry(table, pos);
          break;
        }
        m.paramActions[n](parameter);
      }
    }
  }
}

}  // namespace

int FsmMgr_execute(uint8_t* state, uint8_t event, const FsmMachine& machine) {
  const uint8_t* table = *state < machine.stateCount ? machine.states[*state] : nullptr;
  int result = Search(table, state, event, machine);
  if (result != fsmNotFound) return result;
  return Search(machine.defaultTable, state, event, machine);
}
