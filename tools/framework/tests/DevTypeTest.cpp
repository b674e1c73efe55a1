/*
 * Checks which device type a serial number gets from a config file of serial=type lines, and when
 * the caller's fallback is returned instead. A table of small files covers the line format:
 * blanks, comments, line ends, malformed lines and numbers out of range. A second test rewrites
 * the file between two calls. Both tests use the same path under the test root.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "TestSupport.h"
#include "ZDevType.h"

namespace {

struct Case {
  const char* name;
  const char* content;  // nullptr: no file
  int serial;
  int expected;
};

TEST(DevType, Lookup) {
  const Case cases[] = {
      {"no file", nullptr, 100, zdtE1},
      {"other serial only", "200=4\n", 100, zdtE1},
      {"match", "100=4\n", 100, zdtE1GW},
      {"first valid line decides", "100=9\n100=4\n", 100, zdtFXS},
      {"invalid type skipped, later line decides", "100=1=2\n100=7\n", 100, zdtE1Hvx},
      {"blank after serial", "100 =4\n", 100, zdtE1},
      {"blank at end of line", "100=4 \n", 100, zdtE1},
      {"blank before numbers", " 100= 4\n", 100, zdtE1GW},
      {"leading zeros", "000100=06\n", 100, zdtE1IP},
      {"comment line", "#100=4\n100=2\n", 100, zdtConf},
      {"CR LF line ends", "200=3\r\n100=4\r\n", 100, zdtE1GW},
      {"empty lines", "\n\n100=4\n", 100, zdtE1GW},
      {"no line end at the end", "100=4", 100, zdtE1GW},
      {"no equals", "100\n", 100, zdtE1},
      {"nothing after equals is one piece", "100=\n100=3\n", 100, zdtPR},
      {"number beyond the type", "100=16\n", 100, zdtE1FXSHvx},
      {"negative type is no type", "100=-1\n100=4\n", 100, zdtE1GW},
      {"huge type is no type", "100=4294967296\n100=4\n", 100, zdtE1GW},
      {"serial beyond int does not wrap", "4294967396=4\n", 100, zdtE1},
      {"negative serial", "-5=4\n", -5, zdtE1GW},
  };
  const std::string path = tarvo_test::RootPath("/etc/tarvo/config/devtypes.cfg");
  for (const Case& c : cases) {
    // Removing the file first lets a row with null content run without one, whatever an earlier
    // test left there.
    unlink(path.c_str());
    if (c.content) tarvo_test::WriteFile(path, c.content);
    // zdtE1 is the fallback, so rows expecting it mean that no line gave a type; rows that match
    // expect another type.
    EXPECT_EQ(static_cast<int>(ZDevType::get_device_type(c.serial, zdtE1)), c.expected) << c.name;
  }
}

TEST(DevType, FileIsReadOnEveryCall) {
  const std::string path = tarvo_test::RootPath("/etc/tarvo/config/devtypes.cfg");
  tarvo_test::WriteFile(path, "7=4\n");
  EXPECT_EQ(ZDevType::get_device_type(7, zdtFXO), zdtE1GW);
  // A result kept from the first call would still give the type of 7=4.
  tarvo_test::WriteFile(path, "7=9\n");
  EXPECT_EQ(ZDevType::get_device_type(7, zdtFXO), zdtFXS);
}

}  // namespace
