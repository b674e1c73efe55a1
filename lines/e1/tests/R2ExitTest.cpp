// Several R2 call programs at once on two cores: each finishes its call and
// exits. Real-time threads ending at FIFO priority once kept the threads
// their exit waited for (at lower priorities) off both cores, so programs
// that had passed never exited.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ZHostSystem.h"

namespace {

using tarvo_test::BuildProgram;
using tarvo_test::Child;

const int kPrograms = 12;
const int kLimitMs = 240000;  // for all of them together

// Two of the cores this process may run on (one when it has one only).
bool PinToTwoCores() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  return sched_setaffinity(0, sizeof two, &two) == 0;
}

TEST(R2Programs, SeveralAtOnceOnTwoCoresAllExit) {
  ASSERT_TRUE(PinToTwoCores());
  // The calls need no audio: the boards' audio rings stay out, so that the
  // programs' starts are not held up by twelve pairs of 8 ms audio polls.
  setenv("TARVO_TEST_BOARDS", "two-e1-no-media.conf", 1);
  std::vector<std::unique_ptr<Child>> programs;
  for (int i = 0; i < kPrograms; ++i)
    programs.emplace_back(new Child({BuildProgram("tarvo-isolate"), "--", BuildProgram("e1_r2call_test"),
                                     "--gtest_filter=R2Call.CallFromSeizureToChannelFree"}));
  const unsigned int start = ZHostSystem::GetTick();
  auto left = [start] { return std::max(0, kLimitMs - (int)(ZHostSystem::GetTick() - start)); };
  for (int i = 0; i < kPrograms; ++i) {
    EXPECT_TRUE(programs[i]->WaitForOutput("[  PASSED  ] 1 test.", left())) << "program " << i;
    EXPECT_EQ(0, programs[i]->Wait(left())) << "program " << i << " did not exit";
  }
}

}  // namespace
