// The transition-table machine on a small test machine: result codes,
// default string, conditions, actions with parameters, invalid entries and
// nested events.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "ZFsmManager.h"

namespace {

// Opcodes of the test machine.
enum : uint8_t {
  kTrue = 64,
  kFalse = 65,
  kRecord = 128,        // appends "r<state>"
  kNested = 129,        // feeds input 9 from inside an action
  kParam = 241,         // appends "p<parameter>"
};

class TestFsm : public ZFsmManager {
 public:
  TestFsm(const uint8_t* const* states, int count, const uint8_t* defaults)
      : ZFsmManager(MakeTables(states, count, defaults), 0) {}

  void Log(const char* format, ...) override {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logs.push_back(text);
  }

  void Record() { trail += "r" + std::to_string(GetState()) + " "; }
  void Nested() {
    trail += "n ";
    Event(9);
  }
  void Param(uint8_t p) { trail += "p" + std::to_string(p) + " "; }
  bool True() { return true; }
  bool False() { return false; }

  std::string trail;
  std::vector<std::string> logs;

 private:
  static Tables MakeTables(const uint8_t* const* states, int count, const uint8_t* defaults) {
    static const Action actions[] = {static_cast<Action>(&TestFsm::Record), static_cast<Action>(&TestFsm::Nested)};
    static const ActionParam withParameter[] = {static_cast<ActionParam>(&TestFsm::Param)};
    static const Condition conditions[] = {static_cast<Condition>(&TestFsm::True),
                                           static_cast<Condition>(&TestFsm::False)};
    return Tables{states, count, defaults, actions, 2, withParameter, 1, conditions, 2};
  }
};

const uint8_t kEmpty[] = {0xFF};

TEST(Fsm, ResultsAndTheDefaultString) {
  // State 0: input 1 (false condition) -> 2; input 2 (param 5, record) -> 3;
  // input 3 keeps the state. Default: input 1 and 4 unconditional -> 4.
  const uint8_t s0[] = {1, kFalse, kRecord, 2, 2, kParam, 5, kRecord, 3, 3, kRecord, 63, 0xFF};
  const uint8_t defaults[] = {1, kRecord, 4, 4, kRecord, 4, 0xFF};
  const uint8_t* states[] = {s0, kEmpty, kEmpty, kEmpty, kEmpty};
  struct Case {
    uint8_t input;
    int result;
    uint8_t state;
    const char* trail;
  } cases[] = {
      {7, ZFsmManager::kNotHandled, 0, ""},              // in neither string
      {1, ZFsmManager::kConditionsFailed, 0, ""},        // default not consulted
      {3, ZFsmManager::kExecuted, 0, "r0 "},             // next state 63
      {4, ZFsmManager::kExecuted, 4, "r0 "},             // from the default string
      {2, ZFsmManager::kExecuted, 3, "p5 r0 "},          // actions see the old state
  };
  for (const Case& c : cases) {
    TestFsm fsm(states, 5, defaults);
    EXPECT_EQ(c.result, fsm.Event(c.input)) << int(c.input);
    EXPECT_EQ(c.state, fsm.GetState()) << int(c.input);
    EXPECT_EQ(c.trail, fsm.trail) << int(c.input);
    EXPECT_TRUE(fsm.logs.empty());
  }
}

TEST(Fsm, EmptyStateStringGoesToTheDefaultAndAnyInputMatches) {
  const uint8_t defaults[] = {0xFE, kTrue, kRecord, 1, 0xFF};
  const uint8_t s1[] = {5, kRecord, 0, 0xFF};
  const uint8_t* states[] = {kEmpty, s1};
  TestFsm fsm(states, 2, defaults);
  EXPECT_EQ(ZFsmManager::kExecuted, fsm.Event(200));
  EXPECT_EQ(1, fsm.GetState());
  EXPECT_EQ(ZFsmManager::kExecuted, fsm.Event(5));
  EXPECT_EQ(0, fsm.GetState());
  EXPECT_EQ("r0 r1 ", fsm.trail);
}

TEST(Fsm, ConditionAfterAnActionIsAnInvalidEntry) {
  // The first transition runs its action, then meets a condition: it fails
  // with the invalid-entry line, and the next transition for the input runs.
  const uint8_t s0[] = {1, kRecord, kTrue, 2, 6, kParam, 40, 3, 1, kParam, 7, 5, 0xFF};
  const uint8_t* states[] = {s0, kEmpty, kEmpty, kEmpty, kEmpty, kEmpty};
  TestFsm fsm(states, 6, nullptr);
  EXPECT_EQ(ZFsmManager::kExecuted, fsm.Event(1));
  EXPECT_EQ(5, fsm.GetState());
  EXPECT_EQ("r0 p7 ", fsm.trail);  // the parameter 40 (< 64) of input 6 was stepped over
  ASSERT_EQ(1u, fsm.logs.size());
  EXPECT_EQ("FSM: Entrada invalida 64 na tabela de transicoes: 0\n", fsm.logs[0]);

  // Only the invalid transition: the match failed.
  const uint8_t bad[] = {1, kRecord, kTrue, 2, 0xFF};
  const uint8_t* badStates[] = {bad};
  TestFsm alone(badStates, 1, nullptr);
  EXPECT_EQ(ZFsmManager::kConditionsFailed, alone.Event(1));
  EXPECT_EQ(0, alone.GetState());
}

TEST(Fsm, NestedEventIsOverwrittenUnlessTheOuterKeepsTheState) {
  // Input 1 runs the nested action (input 9 -> state 2), then goes to 3;
  // input 2 runs it with next state 63, so the nested state stays.
  const uint8_t s0[] = {1, kNested, 3, 2, kNested, 63, 9, kRecord, 2, 0xFF};
  const uint8_t* states[] = {s0, kEmpty, kEmpty, kEmpty};
  TestFsm first(states, 4, nullptr);
  EXPECT_EQ(ZFsmManager::kExecuted, first.Event(1));
  EXPECT_EQ(3, first.GetState());
  EXPECT_EQ("n r0 ", first.trail);
  TestFsm second(states, 4, nullptr);
  EXPECT_EQ(ZFsmManager::kExecuted, second.Event(2));
  EXPECT_EQ(2, second.GetState());
}

TEST(Fsm, StateOutsideTheTableUsesTheDefaultString) {
  const uint8_t defaults[] = {1, kRecord, 0, 0xFF};
  const uint8_t s0[] = {2, 40, 0xFF};
  const uint8_t* states[] = {s0};
  TestFsm fsm(states, 1, defaults);
  EXPECT_EQ(ZFsmManager::kExecuted, fsm.Event(2));
  EXPECT_EQ(40, fsm.GetState());
  EXPECT_EQ(ZFsmManager::kExecuted, fsm.Event(1));
  EXPECT_EQ(0, fsm.GetState());
}

}  // namespace
