// Texts of the API's result codes.
#include <gtest/gtest.h>

#include "Verbose.h"

namespace {

TEST(VerboseStatus, EveryRowInBothPresentations) {
  struct Case {
    int value;
    const char* exact;
    const char* human;
  };
  const Case cases[] = {
      {0, "zsSuccess", "Success"},
      {1, "zsFail", "Failure"},
      {2, "zsTimeOut", "Time Out"},
      {3, "zsBusy", "Busy"},
      {4, "zsLocked", "Locked"},
      {5, "zsInvalidParams", "Invalid Parameters"},
      {6, "zsEndOfFile", "End of File"},
      {7, "zsInvalidState", "Invalid State"},
      {8, "zsServerCommFail", "Communication Failure"},
      {9, "zsOverflow", "Overflow"},
      {10, "zsUnderrun", "Underrun"},
      {11, "zsNotFound", "Not Found"},
      {12, "zsNotAvaiable", "Not Available"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.human, Verbose::status(c.value, Verbose::HUMAN)) << c.value;
    EXPECT_EQ(c.exact, Verbose::status(c.value, Verbose::EXACT)) << c.value;
    // Any presentation other than HUMAN gives the identifier.
    EXPECT_EQ(c.exact, Verbose::status(c.value, static_cast<Verbose::Presentation>(7))) << c.value;
  }
}

TEST(VerboseStatus, ValuesOutsideTheTable) {
  EXPECT_EQ("Unknown library status (13)", Verbose::status(13, Verbose::HUMAN));
  EXPECT_EQ("[ZLibraryStatus='13']", Verbose::status(13, Verbose::EXACT));
  EXPECT_EQ("[ZLibraryStatus='13']", Verbose::status(13, static_cast<Verbose::Presentation>(7)));
  EXPECT_EQ("Unknown library status (-1)", Verbose::status(-1, Verbose::HUMAN));
  EXPECT_EQ("[ZLibraryStatus='-1']", Verbose::status(-1, static_cast<Verbose::Presentation>(-1)));
}

}  // namespace
