// The shipped server library: its exports, its installed name and its
// start without the identification library.
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <set>
#include <string>

#include "TestSupport.h"

namespace {

// Names of the system's own classes (Z...) inside a mangled symbol, other
// than the shared exception root.
bool NamesOwnClass(const std::string& mangled) {
  for (size_t i = 0; i < mangled.size(); ++i) {
    if (!isdigit(static_cast<unsigned char>(mangled[i])) || (i > 0 && isdigit(static_cast<unsigned char>(mangled[i - 1]))))
      continue;
    size_t end = i;
    while (end < mangled.size() && isdigit(static_cast<unsigned char>(mangled[end]))) ++end;
    const size_t length = std::stoul(mangled.substr(i, end - i));
    if (end < mangled.size() && mangled[end] == 'Z' && end + length <= mangled.size() &&
        mangled.compare(end, length, "ZBaseException") != 0)
      return true;
  }
  return false;
}

std::set<std::string> DefinedDynamicSymbols(const std::string& library) {
  std::set<std::string> out;
  FILE* p = popen(("nm -D --defined-only " + library).c_str(), "r");
  if (!p) return out;
  char line[1024];
  while (fgets(line, sizeof line, p)) {
    char address[64], kind[8], name[900];
    // The linker's section-end markers are not the library's exports.
    static const std::set<std::string> markers = {"__bss_start", "_edata", "_end"};
    if (sscanf(line, "%63s %7s %899s", address, kind, name) == 3 && !markers.count(name)) out.insert(name);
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
  for (const std::string& s : DefinedDynamicSymbols(Q9R_SERVER_LIB)) {
    if (s.compare(0, 2, "_Z") != 0)
      plain.insert(s);
    else
      EXPECT_FALSE(NamesOwnClass(s)) << s;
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

// Loaded globally by a program that defines the q9r functions itself (the
// tools' forwarders), the library's own calls must stay inside it: it keeps
// no relocation of its q9r functions for the loader to bind elsewhere.
TEST(ServerLibrary, OwnCallsBindInsideIt) {
  FILE* p = popen((std::string("readelf -rW ") + Q9R_SERVER_LIB).c_str(), "r");
  ASSERT_NE(nullptr, p);
  std::string relocations;
  char line[1024];
  while (fgets(line, sizeof line, p)) relocations += line;
  pclose(p);
  ASSERT_NE(std::string::npos, relocations.find("R_X86_64_")) << "no relocation read";
  for (const char* name : {"q9rStart", "q9rStop", "q9rSendCommand", "q9rGetDeviceCount", "q9rGetDeviceConfig"})
    EXPECT_EQ(std::string::npos, relocations.find(std::string(" ") + name + " ")) << name;
}

}  // namespace
