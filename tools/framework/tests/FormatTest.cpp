/*
 * Checks Format, a printf-like builder: the constructor takes the format, each % operator hands a
 * value to the next conversion, and str() returns the finished text. A wrong value or a wrong
 * number of values turns that result into an error text, or into an exception when the
 * constructor's second argument is true. The tests go from accepted values and their limits to the
 * exact error texts, and then to how an error persists over later calls.
 */
#include <gtest/gtest.h>

#include <string>

#include "Format.h"

namespace {

// Common start of the error texts; they all close with " **".
const std::string kInvalid = "** INVALID FORMAT: ";

// The value is not the default 0, so "[2]" can only come from the enumerator itself.
enum Colour { Red = 2 };

// The result is already computed while the table is being built, so an exception there ends the
// test before a single comparison; name only labels a failed one.
struct Case {
  const char* name;
  std::string result;
  std::string expected;
};

TEST(Format, FormatsValuesAndLiterals) {
  // One pointer to writable and one to constant characters, as both kinds must be accepted as text
  // under %s.
  char text[] = "abc";
  const char* constText = "xyz";
  // A percent sign that starts no conversion stays as text: in "%5%d" the "%5" is copied and %d
  // takes the 7, giving "%57". Where char is signed, '\xe9' is 233 - 256 = -23. The numeric field
  // of width 70 ends at 63 characters, the digit and 62 blanks.
  const Case cases[] = {
      {"plain int", (Format("Link%d") % 3).str(), "Link3"},
      {"two values", (Format("%s v%d.%d") % "tool" % 2 % 1).str(), "tool v2.1"},
      {"zero pad", (Format("%04d") % 42).str(), "0042"},
      {"%02d", (Format("%02d") % 5).str(), "05"},
      {"double percent", (Format("100%%") ).str(), "100%"},
      {"percent blank", (Format("a % b")).str(), "a % b"},
      {"trailing percent", (Format("50%")).str(), "50%"},
      {"percent digit percent", (Format("%5%d") % 7).str(), "%57"},
      {"char under c", (Format("%c") % 'A').str(), "A"},
      {"char under d", (Format("%d") % 'A').str(), "65"},
      {"char under hhd", (Format("%hhd") % 'A').str(), "65"},
      {"high char under d is negative", (Format("%d") % '\xe9').str(), "-23"},
      {"x of -1", (Format("%x") % -1).str(), "ffffffff"},
      {"u of int", (Format("%u") % 7).str(), "7"},
      {"d of unsigned", (Format("%d") % 7u).str(), "7"},
      {"enumeration", (Format("[%d]") % Red).str(), "[2]"},
      {"left width 70 cut to 63", (Format("%-70d") % 1).str(), "1" + std::string(62, ' ')},
      {"s of char*", (Format("<%s>") % text).str(), "<abc>"},
      {"s of const char*", (Format("<%s>") % constText).str(), "<xyz>"},
      {"s of const void*", (Format("%s") % static_cast<const void*>(constText)).str(), "xyz"},
      {"s of string", (Format("%-5s|") % std::string("ab")).str(), "ab   |"},
      {"string stops at NUL", (Format("%s") % std::string("a\0b", 3)).str(), "a"},
      {"precision on s", (Format("%.2s") % "abcdef").str(), "ab"},
      {"z is dropped", (Format("%zu") % 9u).str(), "9"},
      {"ls reads a narrow text", (Format("%ls") % "wide").str(), "wide"},
      {"%2x of byte", (Format("%2x") % 10u).str(), " a"},
      {"empty", (Format("")).str(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
}

TEST(Format, PointerUnderPPrintsTheAddress) {
  char text[] = "abc";
  char expected[64];
  // The look of %p differs between C libraries, so the expected text comes from the same library
  // instead of being spelled out.
  snprintf(expected, sizeof expected, "%p", static_cast<void*>(text));
  EXPECT_EQ((Format("%p") % text).str(), expected);
}

TEST(Format, WideStringPaddingIsCutAt64) {
  // Width 100 would ask for 99 blanks before the "x". This limit counts the blanks alone, unlike
  // the numeric one, which counts the whole field.
  EXPECT_EQ((Format("%100s") % "x").str().size(), 65u);  // 1 + 64 blanks
}

TEST(Format, ErrorTexts) {
  // A mismatch quotes the refused conversion first and then the whole format in parentheses, as in
  // '%hd' (n=%hd). The type letters are i for int, j for unsigned and c for char. A star takes no
  // value as its width and "1$" selects no argument, so both conversions refuse the first value
  // given.
  const Case cases[] = {
      {"blank makes literal: value surplus", (Format("% d") % 5).str(),
       kInvalid + "too many arguments passed for format '% d' **"},
      {"too few", (Format("Link%d")).str(),
       kInvalid + "too few arguments passed for format 'Link%d' (Link%d) **"},
      {"too many", (Format("Link%d") % 3 % 4).str(),
       kInvalid + "too many arguments passed for format 'Link%d' **"},
      {"int under c", (Format("%c") % 65).str(),
       kInvalid + "type mismatch: got type 'i' in format '%c' (%c) **"},
      {"int under hd", (Format("n=%hd") % 1).str(),
       kInvalid + "type mismatch: got type 'i' in format '%hd' (n=%hd) **"},
      {"int under ld", (Format("%ld") % 1).str(),
       kInvalid + "type mismatch: got type 'i' in format '%ld' (%ld) **"},
      {"unsigned under f", (Format("%f") % 1u).str(),
       kInvalid + "type mismatch: got type 'j' in format '%f' (%f) **"},
      {"char under s", (Format("%s") % 'a').str(),
       kInvalid + "type mismatch: got type 'c' in format '%s' (%s) **"},
      {"pointer under d", (Format("%d") % "x").str(),
       kInvalid + "type mismatch: got pointer/string type in format '%d' (%d) **"},
      {"string under p", (Format("%p") % std::string("x")).str(),
       kInvalid + "type mismatch: got string type in format '%p' (%p) **"},
      {"star width", (Format("%*d") % 5).str(),
       kInvalid + "type mismatch: got type 'i' in format '%*d' (%*d) **"},
      {"positional", (Format("%1$s") % "a").str(),
       kInvalid + "type mismatch: got pointer/string type in format '%1$s' (%1$s) **"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
}

// %n would write through the value and %S read through it: every kind-1
// conversion refuses every value.
TEST(Format, KindOneConversionsRefuseEveryValue) {
  for (const char* conversion : {"%n", "%C", "%S", "%m"}) {
    // A new Format for each value, because the first error would hide the later ones.
    Format viaInt(conversion);
    EXPECT_EQ((viaInt % 1).str(), kInvalid + "type mismatch: got type 'i' in format '" +
                                      conversion + "' (" + conversion + ") **");
    Format viaChar(conversion);
    EXPECT_EQ((viaChar % 'a').str(), kInvalid + "type mismatch: got type 'c' in format '" +
                                         conversion + "' (" + conversion + ") **");
    // If the address reached printf under %n, the count of characters written would replace this
    // number.
    int target = 12345;
    Format viaPointer(conversion);
    EXPECT_FALSE((viaPointer % static_cast<const void*>(&target)).valid());
    EXPECT_EQ(target, 12345);
  }
}

TEST(Format, FirstErrorSticks) {
  Format f("%d and %s");
  f % "wrong";
  const std::string first = f.str();
  EXPECT_EQ(first, kInvalid + "type mismatch: got pointer/string type in format '%d' (%d and %s) **");
  // The 1 would have suited %d, and "more" is one value too many; neither clears nor replaces the
  // first mismatch.
  f % 1 % 2 % "more";
  EXPECT_EQ(f.str(), first);
  EXPECT_FALSE(f.valid());
}

// The first str() must not use up the values or add to the text, or the second result would
// differ.
TEST(Format, StrIsRepeatable) {
  Format f("a%db");
  f % 1;
  EXPECT_EQ(f.str(), "a1b");
  EXPECT_EQ(f.str(), "a1b");
}

TEST(Format, RaiseMode) {
  // Surplus value and wrong pointer kind throw at once.
  EXPECT_THROW(Format("x", true) % 1, Format::InvalidFormat);
  EXPECT_THROW(Format("%d", true) % "p", Format::InvalidFormat);
  // An integer of the wrong kind throws at the next operation.
  Format f("%c %d", true);
  // The int does not fit %c, but this operation only records the error.
  EXPECT_NO_THROW(f % 65);
  try {
    f % 1;
    FAIL() << "no throw";
  } catch (const Format::InvalidFormat& e) {
    // The 1 would fit %d, yet the exception still reports the earlier %c mismatch.
    EXPECT_EQ(e.text(), kInvalid + "type mismatch: got type 'i' in format '%c' (%c %d) **");
  }
  // Having thrown once does not clear the error, so str() throws as well.
  EXPECT_THROW(f.str(), Format::InvalidFormat);
  // Too few: str returns the error text, the next call throws.
  Format g("%d", true);
  // The shortage only shows once str() is called, as more values could have followed until then.
  EXPECT_EQ(g.str(), kInvalid + "too few arguments passed for format '%d' (%d) **");
  EXPECT_THROW(g.str(), Format::InvalidFormat);
}

}  // namespace
