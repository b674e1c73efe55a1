// The shipped server library: its exports, its installed name and its
// start without the identification library.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>

#include "TestSupport.h"

namespace {

std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
  std::set<std::string> out;
  FILE* p = popen(("nm -D --defined-only " + library).c_str(), "r");
  if (!p) return out;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    char address[64], kind[8], name[900];
    if (sscanf(line, "%63s %7s %899s", address, kind, name) == 3) out.insert(name);
  }
  pclose(p);
  return out;
}

TEST(ServerLibrary, ExportsExactlyTheApi) {
  const std::set<std::string> api = {
      "q9rStart",          "q9rStop",           "q9rSendCommand",     "q9rSendRawCommand",
      "q9rRegisterEventHandler", "q9rRegisterMonitor", "q9rRegisterAudioListener", "q9rGetDeviceCount",
      "q9rGetDeviceType",  "q9rGetDeviceConfig", "q9rGetDeviceStatus", "q9rGetChannelStats",
      "q9rGetEventParam",  "q9rSetGlobalParam",  "q9rGetCmdDef",       "q9rGetCmdDescr",
      "q9rGetEvtDescr",    "q9rGetStructSize",   "GetEventParam"};
  std::set<std::string> plain;
  // Mangled names may be the shared exception root and the standard
  // library's template code, nothing of the library's own classes.
  const std::regex own("[0-9]+Z[A-Za-z0-9_]+");
  for (const std::string& s : DefinedDynamicSymbols(Q9R_SERVER_LIB)) {
    if (s.compare(0, 2, "_Z") != 0) {
      plain.insert(s);
      continue;
    }
    std::string rest = std::regex_replace(s, std::regex("14ZBaseException"), "");
    EXPECT_FALSE(std::regex_search(rest, own)) << s;
  }
  EXPECT_EQ(api, plain);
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

}  // namespace
