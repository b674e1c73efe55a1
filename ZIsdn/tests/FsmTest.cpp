// The table interpreter on a small machine of its own.
#include <string>

#include <gtest/gtest.h>

#include "FsmMgr.h"

namespace {

// Shared by the actions below, which append their names in call order; a test has to clear it
// before it runs the machine.
std::string gTrace;
bool gFlag[2];

void a0() { gTrace += "a0 "; }
void a1() { gTrace += "a1 "; }
void p0(uint8_t v) { gTrace += "p0(" + std::to_string(v) + ") "; }
bool c0() { return gFlag[0]; }
bool c1() { return gFlag[1]; }

const FsmAction kActions[] = {a0, a1};
const FsmParamAction kParams[] = {p0};
const FsmCondition kConds[] = {c0, c1};

// Entries are byte strings: event, then conditions and actions as offsets from their base codes,
// then the next state. P takes two bytes, the second being the argument handed to the function.
#define C(n) (uint8_t)(kFsmCondition + (n))
#define A(n) (uint8_t)(kFsmAction + (n))
#define P(n, v) (uint8_t)(kFsmParamAction + (n)), (uint8_t)(v)

// State 0: event 1 only under c0; event 2 with a parameter action; event 3
// under c0, else stays with a1; a malformed entry for event 4; 0xFE last.
const uint8_t kState0[] = {
    1, C(0), A(0), 2,
    2, P(0, 0x05), A(1), kFsmSame,
    3, C(0), A(0), 1,
    3, A(1), kFsmSame,
    4, A(0), C(1), 3,
    4, A(1), 2,
    kFsmAnyEvent, A(1), 1,
    kFsmEnd};
// State 1: nothing of its own; state 2: only event 9 under c1.
const uint8_t kState1[] = {kFsmEnd};
// Event 9 is also in kDefault, so a false c1 here shows that a listed but unmatched event ends in
// fsmNoMatch without trying the default.
const uint8_t kState2[] = {9, C(1), A(0), 0, kFsmEnd};
const uint8_t kDefault[] = {1, A(1), P(0, 0x3F), 0, 9, A(0), 1, kFsmEnd};
const uint8_t* const kStates[] = {kState0, kState1, kState2, nullptr};

// Each count must match its array, because the function pointers carry no end mark of their own.
const FsmMachine kMachine = {kStates, 4, kDefault, kActions, 2, kParams, 1, kConds, 2};

struct Case {
  const char* name;
  uint8_t state;
  uint8_t event;
  bool c0, c1;
  int result;
  uint8_t after;
  const char* trace;
};

// In the malformed case a0 has already run when the misplaced condition turns up, even though c1
// is true. The interpreter goes on to the next entry for event 4, hence the trace "a0 a1 " and
// state 2.
const Case kCases[] = {
    {"conditions hold", 0, 1, true, false, fsmDone, 2, "a0 "},
    {"false condition: a later any-event entry", 0, 1, false, false, fsmDone, 1, "a1 "},
    {"parameter action, stay", 0, 2, false, false, fsmDone, 0, "p0(5) a1 "},
    {"first entry whose conditions hold", 0, 3, true, false, fsmDone, 1, "a0 "},
    {"unconditional entry is the otherwise", 0, 3, false, false, fsmDone, 0, "a1 "},
    {"condition after an action is invalid", 0, 4, false, true, fsmDone, 2, "a0 a1 "},
    {"any event", 0, 7, false, false, fsmDone, 1, "a1 "},
    {"empty state table: default", 1, 1, false, false, fsmDone, 0, "a1 p0(63) "},
    {"found nowhere", 1, 5, false, false, fsmNotFound, 1, ""},
    {"false condition: no default lookup", 2, 9, false, false, fsmNoMatch, 2, ""},
    {"state without a table: default", 3, 9, false, false, fsmDone, 1, "a0 "},
    {"state beyond the table: default", 17, 9, false, false, fsmDone, 1, "a0 "},
};

TEST(FsmMgr, Cases) {
  for (const Case& c : kCases) {
    gTrace.clear();
    gFlag[0] = c.c0;
    gFlag[1] = c.c1;
    uint8_t state = c.state;
    EXPECT_EQ(c.result, FsmMgr_execute(&state, c.event, kMachine)) << c.name;
    EXPECT_EQ(c.after, state) << c.name;
    EXPECT_EQ(c.trace, gTrace) << c.name;
  }
}

// A(9) exceeds the two registered actions, so the first entry is passed over and the second runs
// a0. The new state 3 is stored although this machine has one state.
TEST(FsmMgr, OutOfRangeFunctionIsAnInvalidEntry) {
  const uint8_t bad[] = {1, A(9), 2, 1, A(0), 3, kFsmEnd};
  const uint8_t* const states[] = {bad};
  FsmMachine m = {states, 1, nullptr, kActions, 2, kParams, 1, kConds, 2};
  gTrace.clear();
  uint8_t state = 0;
  EXPECT_EQ(fsmDone, FsmMgr_execute(&state, 1, m));
  EXPECT_EQ(3, state);
  EXPECT_EQ("a0 ", gTrace);
}

}  // namespace
