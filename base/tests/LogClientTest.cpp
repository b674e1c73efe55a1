// The client library's log manager: it leaves starting and stopping the
// reload thread to the client.
#include <gtest/gtest.h>

#include "LogTestUtil.h"
#include "TestSupport.h"
#include "ZLogger.h"
#include "ZHostSystem.h"

using namespace logtest;

TEST(LogClientVariant, ThreadStartsAndStopsOnRequestOnly) {
  tarvo_test::WriteFile(tarvo_test::RootPath("/usr/lib/libq9r.so"), "");
  const std::string zlog = LogRoot() + "/zlog.log";
  ZLogger log(zlsIntfQ9R_C, -1, "Q9R-I", "q9r-c", 3);
  log.Info("client up");
  ZHostSystem::Delay(6000);
  EXPECT_EQ(ReadOr(zlog).find("Reload config thread started"), std::string::npos);
  ZLogManager::EarlyStartReloadConfigThread();
  ASSERT_TRUE(WaitForText(zlog, "Reload config thread started", 20000));
  EXPECT_TRUE(ZLogManager::StopReloadConfigThread(10000));
  EXPECT_TRUE(WaitForText(zlog, "Exiting reload config thread.", 1000));
}
