// Internals reached through the static build of the stack: the worker's
// dispatch and the library's log functions.
#include <string>

#include <gtest/gtest.h>

#include "IsdnCore.h"
#include "IsdnHarness.h"
#include "zLog.h"
#include "TestSupport.h"

using namespace isdn_test;

namespace {

// The events go in after Start and the test polls the log, so the check doesn't depend on when
// they are dispatched. Two different numbers show that the message names the module it was given.
TEST(IsdnCore, InvalidDestinationIsLoggedAndDeleted) {
  Harness::Get().Start(true);
  ZIsdn_insertMsg(new IsdnEvent(0, 1, imLinkManager, 6));
  ZIsdn_insertMsg(new IsdnEvent(0, 1, imLinkManager, 9));
  EXPECT_TRUE(WaitLog("Invalid destination module: 6", kLongWait));
  EXPECT_TRUE(WaitLog("Invalid destination module: 9", kLongWait));
  Harness::Get().Stop();
}

void LoadZlog(const std::string& text) {
  tarvo_test::WriteFile(tarvo_test::RootPath("/etc/tarvo/config/zlog.cfg"), text);
  ZLogManager::GetMe()->GetFilter()->LoadConfig();
}

// With Value=false the warning still gets through while the trace line and zMonit are dropped.
// Waiting for the warning comes first, since an absence check on a log not yet written would prove
// nothing.
TEST(IsdnCore, LogFunctionsWriteOnTheIsdnLoggerWithFileAndLine) {
  LoadZlog("[ISDN]\nValue=false\n");
  _zLog("ZIsdn/Q931/x.cpp", 12, zllTrace, "hidden %d", 1);
  _zLog("ZIsdn/Q931/x.cpp", 34, zllWarning, "shown %d", 2);
  zMonit("monit %d", 3);
  ASSERT_TRUE(WaitLog("ZIsdn/Q931/x.cpp:34 shown 2\n", kLongWait));
  std::string log = IsdnLog();
  EXPECT_EQ(std::string::npos, log.find("x.cpp:12")) << "a filtered line leaves no prefix";
  EXPECT_EQ(std::string::npos, log.find("monit 3"));
  LoadZlog("[ISDN]\nValue=true\nLapd=true\nQ931=true\n");
  zMonit("monit %d", 4);
  _zLog("ZIsdn/Q931/x.cpp", 56, zllTrace, "trace %d", 5);
  EXPECT_TRUE(WaitLog("|ISDN     | monit 4\n", kLongWait));
  EXPECT_TRUE(WaitLog("|ISDN     ZIsdn/Q931/x.cpp:56 trace 5\n", kLongWait));
}

// The frame taken by NextFrame proves that LAPD traffic took place, so the missing trace is due to
// Lapd=false and not to an idle link.
TEST(IsdnCore, LapdTraceFollowsItsOption) {
  LoadZlog("[ISDN]\nValue=true\nLapd=false\nQ931=true\n");
  Harness& h = Harness::Get();
  h.Start(true);
  ASSERT_EQ(1, zIsdnLinkEnabledInd(0, 0));
  zIsdnLinkActivateInd(0);
  Frame f;
  ASSERT_TRUE(h.NextFrame(&f, kLongWait));
  h.Stop();
  EXPECT_EQ(std::string::npos, IsdnLog().find("LAPD MSG"));
}

}  // namespace
