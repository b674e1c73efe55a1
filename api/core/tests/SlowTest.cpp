// The synchronous seize's 7 s limit against firmware that never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CoreFixture.h"
#include "ZHostSystem.h"

using namespace core_test;

namespace {

class ExchangeTest : public CoreTest {};

TEST_F(ExchangeTest, SyncSeizeWithoutAnswerTimesOut) {
  zemu::SeizePolicy p;
  // An answer of 0 keeps the firmware silent. The pump thread goes on exchanging, so only the
  // answer is missing.
  p.answer = 0;
  emu->Mailbox([&](zemu::MailboxEngine& m) { m.SetSeizePolicy(3, p); });
  std::atomic<bool> done(false);
  std::thread pump([&] {
    while (!done.load()) {
      Exchange(0);
      ZHostSystem::Delay(5);
    }
  });
  unsigned start = ZHostSystem::GetTick();
  EXPECT_EQ(Send(3, 2), zsTimeOut);
  // The unsigned difference stays right if the tick counter wraps. The bound allows 100 ms below
  // the 7 s.
  EXPECT_GE(ZHostSystem::GetTick() - start, 6900u);
  done = true;
  pump.join();
}

}  // namespace
