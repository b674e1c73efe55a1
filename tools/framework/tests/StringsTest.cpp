/*
 * Checks the text helpers: conversions that refuse partly read input, lower case and trimming,
 * splitting, hexadecimal output and joining. Bad input to a conversion throws invalid_value, which
 * carries the text. tokenize() appends to the caller's vector and returns how many tokens it
 * added; a table covers its treatment of empty pieces and of the maximum.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "Strings.h"

namespace {

using Tokens = std::vector<std::string>;

TEST(Strings, Booleans) {
  EXPECT_TRUE(Strings::toboolean("YES"));
  EXPECT_TRUE(Strings::toboolean("True"));
  EXPECT_FALSE(Strings::toboolean("no"));
  EXPECT_FALSE(Strings::toboolean("FALSE"));
  try {
    Strings::toboolean("on");
    FAIL() << "no throw";
  } catch (const Strings::invalid_value& e) {
    EXPECT_EQ(e.text(), "on");
  }
  EXPECT_EQ(Strings::fromboolean(true), "true");
  EXPECT_EQ(Strings::fromboolean(false), "false");
}

TEST(Strings, NumbersMustBeWhole) {
  // An empty text is zero, not an error. Leading blanks are skipped, but anything after the digits
  // is refused, even a space.
  EXPECT_EQ(Strings::tolong("", 10), 0);
  EXPECT_EQ(Strings::tolong(" 12", 10), 12);
  EXPECT_EQ(Strings::tolong("-5", 10), -5);
  for (const char* bad : {"12abc", "12 ", " ", "x"}) {
    EXPECT_THROW(Strings::tolong(bad, 10), Strings::invalid_value) << bad;
  }
  // The literal is split so that the 2 is not read as part of the octal escape, and the length is
  // given so that the text keeps its zero byte. The conversion must not stop there and return 1.
  EXPECT_THROW(Strings::tolong(std::string("1\0" "2", 3), 10), Strings::invalid_value);
  // With base 10 the leading zeros do not switch to octal.
  EXPECT_EQ(Strings::toulong("0042", 10), 42u);
  EXPECT_EQ(Strings::toulonglong("18446744073709551615", 10), 18446744073709551615ull);
  EXPECT_DOUBLE_EQ(Strings::todouble("2.5"), 2.5);
  EXPECT_THROW(Strings::todouble("2,5"), Strings::invalid_value);
  EXPECT_EQ(Strings::todouble(""), 0.0);
}

TEST(Strings, CaseAndTrim) {
  // Only ASCII letters change; the byte c9 passes through untouched.
  EXPECT_EQ(Strings::lower("AbC\xc9z"), "abc\xc9z");
  EXPECT_EQ(Strings::trim("   ", " "), "");
  EXPECT_EQ(Strings::trim(" \ta b\t ", " \t"), "a b");
  EXPECT_EQ(Strings::trim("", " "), "");
}

struct TokenizeCase {
  const char* text;
  const char* separators;
  long maximum;
  bool keepEmpty;
  Tokens expected;
};

TEST(Strings, Tokenize) {
  // With empty pieces kept, one trailing separator after a token adds nothing, but two add two
  // empty tokens. At the maximum the last token takes the rest, separators included: "123=x=y"
  // with 2 gives "123" and "x=y". Separators directly before that last token are skipped, so
  // "123==x" gives "x".
  const TokenizeCase cases[] = {
      {"a,,b", ",", INT_MAX, true, {"a", "", "b"}},
      {",a", ",", INT_MAX, true, {"", "a"}},
      {"a,", ",", INT_MAX, true, {"a"}},
      {"a,,", ",", INT_MAX, true, {"a", "", ""}},
      {",", ",", INT_MAX, true, {"", ""}},
      {"", ",", INT_MAX, true, {}},
      {"a,,b", ",", INT_MAX, false, {"a", "b"}},
      {",,a,,", ",", INT_MAX, false, {"a"}},
      {"123=x=y", "=", 2, true, {"123", "x=y"}},
      {"123==x", "=", 2, true, {"123", "x"}},
      {"a b  c", " ", INT_MAX, true, {"a", "b", "", "c"}},
      {"a b  c", " ", 3, true, {"a", "b", "c"}},
      {"a b c d", " ", 3, true, {"a", "b", "c d"}},
      {"x;y z", "; ", INT_MAX, false, {"x", "y", "z"}},
      // The maximum reached among trailing separators: the tokens stop at
      // the maximum, the last one empty.
      {"a,,,,", ",", 3, true, {"a", "", ""}},
      {"a,,", ",", 2, true, {"a", ""}},
      {",,,", ",", 2, true, {"", ""}},
      {"a,b,,", ",", 3, true, {"a", "b", ""}},
  };
  for (const TokenizeCase& c : cases) {
    Tokens tokens;
    const int n = Strings::tokenize(c.text, tokens, c.separators, c.maximum, c.keepEmpty);
    EXPECT_EQ(tokens, c.expected) << "'" << c.text << "' max " << c.maximum;
    EXPECT_EQ(n, static_cast<int>(c.expected.size())) << c.text;
  }
}

TEST(Strings, TokenizeAppends) {
  Tokens tokens{"old"};
  // The result counts only the two tokens added, not the one already there.
  EXPECT_EQ(Strings::tokenize("a b", tokens, " ", INT_MAX, true), 2);
  EXPECT_EQ(tokens, (Tokens{"old", "a", "b"}));
}

TEST(Strings, Hexadecimal) {
  EXPECT_EQ(Strings::hexadecimal("Hi"), "48 69");
  // Each byte takes two characters, padded with a space and not a zero.
  EXPECT_EQ(Strings::hexadecimal("\n"), " a");
  EXPECT_EQ(Strings::hexadecimal("\xe9"), "e9");
  EXPECT_EQ(Strings::hexadecimal(std::string("\0A", 2)), " 0 41");
  EXPECT_EQ(Strings::hexadecimal(""), "");
}

TEST(Strings, Merger) {
  Strings::Merger m;
  EXPECT_EQ(m.merge(", "), "");
  m.add("a");
  m.add("b");
  m.add("c");
  EXPECT_EQ(m.merge(", "), "a, b, c");
  // merge() leaves the pieces in place, so they can be joined again with another separator.
  EXPECT_EQ(m.merge(std::string("|")), "a|b|c");
}

}  // namespace
