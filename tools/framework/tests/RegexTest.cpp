/*
 * Checks how a compiled Expression and the Match objects built on it report groups and replace
 * them. One Expression serves several Match objects in turn. In these cases replace() returns the
 * new text, and subject() takes it over after group 0 is replaced but keeps the old text after
 * group 2 is. A failed match yields empty groups and returns its subject unchanged.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "Regex.h"

namespace {

TEST(Regex, SubexpressionTexts) {
  Regex::Expression e("v([0-9]+)\\.x", REG_EXTENDED);
  ASSERT_EQ(e.result(), 0);
  EXPECT_EQ(e.subexpressions(), 1);
  Regex::Match m("tool v21.x", &e);
  ASSERT_TRUE(m.matched());
  EXPECT_EQ(m.subexpression(0), "v21.x");
  EXPECT_EQ(m.subexpression(1), "21");
  EXPECT_EQ(m.subexpression(2), "");
  EXPECT_EQ(m.subexpression(99), "");

  Regex::Match none("nothing", &e);
  EXPECT_FALSE(none.matched());
  EXPECT_EQ(none.subexpression(1), "");
}

TEST(Regex, CountsSubexpressionsByFlavour) {
  // In the extended flavour "\(" is a literal parenthesis, so two groups count.
  EXPECT_EQ(Regex::Expression("(a)\\((b)", REG_EXTENDED).subexpressions(), 2);
  // The basic flavour reverses this: "\(a\)" is the group and "(b)" is literal text.
  EXPECT_EQ(Regex::Expression("\\(a\\)(b)\\\\", 0).subexpressions(), 1);
}

TEST(Regex, BadPatternNeverMatches) {
  Regex::Expression e("(unclosed", REG_EXTENDED);
  EXPECT_NE(e.result(), 0);
  EXPECT_FALSE(e.regerror_as_string().empty());
  Regex::Match m("(unclosed", &e);
  EXPECT_FALSE(m.matched());
  EXPECT_EQ(m.subexpression(0), "");
}

TEST(Regex, Replace) {
  Regex::Expression e("([a-z]+)=([0-9]+)(x)?", REG_EXTENDED);
  {
    Regex::Match m("set key=42;", &e);
    EXPECT_EQ(m.replace("N", 2), "set key=N;");
    EXPECT_EQ(m.subject(), "set key=42;");
  }
  {
    Regex::Match m("set key=42;", &e);
    std::map<unsigned, std::string> r{{Regex::Match::kEverySubexpression, "_"}, {1, "K"}};
    // Group 3 took no part and ends the walk.
    EXPECT_EQ(m.replace(r), "set K=_;");
  }
  {
    Regex::Match m("set key=42;", &e);
    EXPECT_EQ(m.replace("ALL", 0), "set ALL;");
    EXPECT_EQ(m.subject(), "set ALL;");
  }
  {
    Regex::Match m("no match here", &e);
    EXPECT_EQ(m.replace("X", 1), "no match here");
  }
}

TEST(Regex, NestedReplacementKeepsTheOuter) {
  Regex::Expression e("((a)b)c", REG_EXTENDED);
  Regex::Match m("abc", &e);
  // Group 2 lies inside group 1, so the outer text "X" replaces both.
  EXPECT_EQ(m.replace({{1, "X"}, {2, "Y"}}), "Xc");
  EXPECT_EQ(m.replace({{2, "Y"}}), "Ybc");
}

}  // namespace
