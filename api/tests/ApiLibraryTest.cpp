// The shipped server library: its exports, its installed name and its
// start without the identification library.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>

#include "TestSupport.h"

namespace {

TEST(ServerLibrary, ExportsExactlyTheApi) {
  const std::set<std::string> api = {
      "q9rStart",          "q9rStop",           "q9rSendCommand",     "q9rSendRawCommand",
      "q9rRegisterEventHandler", "q9rRegisterMonitor", "q9rRegisterAudioListener", "q9rGetDeviceCount",
      "q9rGetDeviceType",  "q9rGetDeviceConfig", "q9rGetDeviceStatus", "q9rGetChannelStats",
      "q9rGetEventParam",  "q9rSetGlobalParam",  "q9rGetCmdDef",       "q9rGetCmdDescr",
      "q9rGetEvtDescr",    "q9rGetStructSize",   "GetEventParam"};
  // And the exception root's type information, nothing else.
  std::set<std::string> expected = api;
  expected.insert({"_ZTI14ZBaseException", "_ZTS14ZBaseException", "_ZTIP14ZBaseException", "_ZTSP14ZBaseException"});
  EXPECT_EQ(expected, tarvo_test::DefinedDynamicSymbols(Q9R_SERVER_LIB));
  // Installed under the name applications load.
  char target[256] = {0};
  const std::string dir = std::string(Q9R_SERVER_LIB).substr(0, std::string(Q9R_SERVER_LIB).rfind('/') + 1);
  ASSERT_GT(readlink((dir + "libq9r.so").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ("libq9r-server.so", target);
}

// With "zva.so" out of reach the start fails with the loader's text, and
// the stop after it completes.
TEST(ServerLibrary, StartWithoutIdentificationLibrary) {
  const std::string dir = tarvo_test::RootPath("/onlyserver");
  tarvo_test::WriteFile(dir + "/.keep", "");
  ASSERT_EQ(0, symlink(Q9R_SERVER_LIB, (dir + "/libq9r-server.so").c_str()));
  setenv("LD_LIBRARY_PATH", dir.c_str(), 1);
  tarvo_test::Child helper({tarvo_test::BuildProgram("q9r-start-helper")});
  EXPECT_TRUE(helper.WaitForOutput("start: Cannot load dynamic library: zva.so: "));
  EXPECT_TRUE(helper.WaitForOutput("count after stop: 0"));
  EXPECT_EQ(0, helper.Wait());
}

// Loaded globally by a program that defines the q9r functions itself (the
// tools' forwarders), the library's own calls must stay inside it: it keeps
// no relocation of its q9r functions for the loader to bind elsewhere.
TEST(ServerLibrary, OwnCallsBindInsideIt) {
  const std::set<std::string> relocated = tarvo_test::RelocatedSymbols(Q9R_SERVER_LIB);
  ASSERT_FALSE(relocated.empty()) << "no relocation read";
  for (const char* name : {"q9rStart", "q9rStop", "q9rSendCommand", "q9rGetDeviceCount", "q9rGetDeviceConfig"})
    EXPECT_EQ(0u, relocated.count(name)) << name;
}

}  // namespace
