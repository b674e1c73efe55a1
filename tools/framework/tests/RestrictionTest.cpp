/*
 * Pins down which texts a Restriction accepts, how it stores them and which values it offers for
 * choice. set() takes a text in Display or File form and checks it against a free, list or range
 * scheme; get() gives the stored value back in either form. With pairs the two forms differ, and
 * each is looked up separately. A refused set() leaves the earlier value in place, so several
 * tests store a known value first and read it again afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Restriction.h"

namespace {

using Texts = std::vector<std::string>;

// Reads the value in File form. The check inside is not fatal, so a failed get() is reported and
// the text is still returned.
std::string Stored(const Restriction& r) {
  std::string v;
  EXPECT_TRUE(r.get(Restriction::File, v));
  return v;
}

struct RangeCase {
  const char* input;
  bool accepted;
  const char* stored;  // when accepted
};

TEST(Restriction, RangeAcceptance) {
  // The three numbers are minimum, maximum and step. Without bounds_checked() only the step grid
  // restricts the input, which is why 129 and -1 pass below.
  Restriction r(Restriction::Number, Restriction::Single, "ms", 0, 128, 1);
  EXPECT_EQ(r.scheme, Restriction::Range);
  EXPECT_EQ(r.unit, "ms");
  // Comma and point both serve as decimal mark, a leading space is skipped while a trailing one is
  // refused, and an empty text reads as zero. Accepted numbers are stored in one normal form, so
  // "5", "5,0" and "5.000" all become "05".
  const RangeCase cases[] = {
      {"5", true, "05"},        {"5,0", true, "05"},     {"5.000", true, "05"},
      {"5.5", false, ""},       {"129", true, "129"},    {"-1", true, "-1"},
      {"", true, "00"},         {" 7", true, "07"},      {"7 ", false, ""},
      {"abc", false, ""},       {"120", true, "120"},    {"nan", false, ""},
      {"inf", false, ""},       {"-inf", false, ""},
      // A long number is stored whole, never cut.
      {"1e40", true, "10000000000000000303786028427003666890752"},
  };
  for (const RangeCase& c : cases) {
    Restriction copy(r);
    // No case stores "64", so finding it afterwards proves that a refused text changed nothing.
    ASSERT_TRUE(copy.set(Restriction::Display, "64"));
    EXPECT_EQ(copy.set(Restriction::Display, c.input), c.accepted) << "'" << c.input << "'";
    EXPECT_EQ(Stored(copy), c.accepted ? c.stored : "64") << "'" << c.input << "'";
  }
}

TEST(Restriction, RangeGridFromMinimum) {
  Restriction r(Restriction::Number, Restriction::Single, "", 1000, 200000, 1000);
  // Empty reads as 0, which is one whole step below the minimum 1000 and so lies on the grid. 1500
  // is half a step off and fails, while 400000 passes although it is above the maximum.
  EXPECT_TRUE(r.set(Restriction::File, ""));
  EXPECT_EQ(Stored(r), "00");
  EXPECT_FALSE(r.set(Restriction::File, "1500"));
  EXPECT_TRUE(r.set(Restriction::File, "200000"));
  EXPECT_TRUE(r.set(Restriction::File, "400000"));
  Restriction fraction(Restriction::Number, Restriction::Single, "s", 0.5, 2, 0.25);
  // 2.5 is 0.5 plus eight steps of 0.25, so it is on the grid though above the maximum of 2. 0.6
  // falls between 0.5 and 0.75.
  EXPECT_TRUE(fraction.set(Restriction::Display, "2,5"));
  EXPECT_EQ(Stored(fraction), "2.50");
  EXPECT_FALSE(fraction.set(Restriction::Display, "0.6"));
  // A range of kind text accepts nothing.
  Restriction text(Restriction::Text, Restriction::Single, "", 0, 10, 1);
  EXPECT_FALSE(text.set(Restriction::Display, "5"));
}

// With the bound check on, minimum and maximum are accepted and nothing
// beyond them, in both forms; the grid still counts from the minimum.
TEST(Restriction, BoundedRange) {
  Restriction r = Restriction(Restriction::Number, Restriction::Single, "ms", 50, 2000, 50).bounds_checked();
  // "00" and the empty text both read as 0, below the minimum of 50, and are refused. 49.9999 is
  // within the comparison tolerance of 50, so it passes and is stored as "50".
  const RangeCase cases[] = {
      {"50", true, "50"},     {"2000", true, "2000"}, {"2000,0", true, "2000"}, {"1950", true, "1950"},
      {"00", false, ""},      {"-50", false, ""},     {"2050", false, ""},      {"25", false, ""},
      {"1e9", false, ""},     {"", false, ""},        {"49.9999", true, "50"},
  };
  for (const RangeCase& c : cases) {
    for (Restriction::Format format : {Restriction::Display, Restriction::File}) {
      Restriction copy(r);
      ASSERT_TRUE(copy.set(format, "100"));
      EXPECT_EQ(copy.set(format, c.input), c.accepted) << "'" << c.input << "'";
      EXPECT_EQ(Stored(copy), c.accepted ? c.stored : "100") << "'" << c.input << "'";
    }
  }
  Texts v;
  r.allowed(v);
  // From 50 to 2000 in steps of 50, both ends included: 1950 / 50 + 1 = 40 values.
  EXPECT_EQ(v.size(), 40u);
  // Negative bounds; the same numbers without the check pass.
  Restriction negative = Restriction(Restriction::Number, Restriction::Single, "", -5, 5, 1).bounds_checked();
  EXPECT_TRUE(negative.set(Restriction::File, "-5"));
  EXPECT_FALSE(negative.set(Restriction::File, "-6"));
  EXPECT_FALSE(negative.set(Restriction::File, "6"));
  Restriction open(Restriction::Number, Restriction::Single, "", -5, 5, 1);
  EXPECT_FALSE(open.bounded);
  EXPECT_TRUE(open.set(Restriction::File, "-6"));
  EXPECT_TRUE(open.set(Restriction::File, "6"));
}

TEST(Restriction, NumberHelpers) {
  // Numbers compare with a tolerance: a difference of 0.0003 counts as equal, one of 0.001 does
  // not.
  EXPECT_TRUE(Restriction::equalNumber(1.0001, 1.0004));
  EXPECT_FALSE(Restriction::equalNumber(1.001, 1.002));
  std::string t;
  // Whole numbers get at least two characters and other numbers two decimals. A number that rounds
  // to a whole one at two decimals is written as whole: 2.999 gives "03" and -4.996 gives "-5",
  // but 2.994 stays "2.99".
  const std::pair<double, const char*> cases[] = {
      {5, "05"},        {0, "00"},        {120, "120"},   {-5, "-5"},
      {2.5, "2.50"},    {1275, "1275"},   {2.999, "03"},  {0.0009, "00"},
      {-4.996, "-5"},   {2.994, "2.99"}};
  for (const auto& c : cases) {
    Restriction::setNumber(c.first, t);
    EXPECT_EQ(t, c.second) << c.first;
    // The written form reads back as itself.
    std::string again;
    Restriction::setNumber(std::stod(t), again);
    EXPECT_EQ(again, t) << c.first;
  }
}

TEST(Restriction, AllowedValues) {
  Texts v;
  Restriction(Restriction::Number, Restriction::Single, "", 1000, 200000, 1000).allowed(v);
  // Both ends are offered: 199000 / 1000 + 1 = 200 values.
  ASSERT_EQ(v.size(), 200u);
  EXPECT_EQ(v.front(), "1000");
  EXPECT_EQ(v.back(), "200000");

  v.clear();
  Restriction(Restriction::Number, Restriction::Single, "", 0, 128, 1).allowed(v);
  ASSERT_EQ(v.size(), 129u);
  EXPECT_EQ(v[0], "00");
  EXPECT_EQ(v[9], "09");
  EXPECT_EQ(v[10], "10");

  v.clear();
  Restriction(Restriction::Number, Restriction::Single, "dB", -46, 0, 1).allowed(v);
  ASSERT_EQ(v.size(), 47u);
  EXPECT_EQ(v.front(), "-46");
  EXPECT_EQ(v[45], "-1");
  EXPECT_EQ(v.back(), "00");

  v.clear();
  Restriction(Restriction::Number, Restriction::Single, "s", 0.5, 1.5, 0.5).allowed(v);
  // With a fractional step the whole value 1 keeps its decimals and is listed as "1.00", so the
  // list has one style.
  EXPECT_EQ(v, (Texts{"0.50", "1.00", "1.50"}));

  // allowed() appends to the vector, so "kept" must survive. That is also why the other checks
  // clear it first.
  v = {"kept"};
  Restriction(Restriction::Text, Restriction::Single, "R2 Digital", "ISDN", "Abc", nullptr)
      .allowed(v);
  EXPECT_EQ(v, (Texts{"kept", "R2 Digital", "ISDN", "Abc"}));

  v.clear();
  Restriction(Restriction::Text, Restriction::Single, booleanValue[0], booleanValue[1],
              booleanValue[2])
      .allowed(v);
  // The choices offered are display texts, not the stored "true" and "false".
  EXPECT_EQ(v, (Texts{"Ativado", "Desativado"}));

  v.clear();
  Restriction(Restriction::Text, Restriction::Single,
              std::vector<std::pair<std::string, std::string>>{{"b", "1"}, {"B", "2"}, {"a", "3"}})
      .allowed(v);
  // Pairs are listed by display text in byte order, capitals first, and not in the order given. A
  // plain list, as above, keeps its own order.
  EXPECT_EQ(v, (Texts{"B", "a", "b"}));

  v.clear();
  // A free value, a range of kind text and a step of zero have no list to offer, so all three must
  // leave the vector empty.
  Restriction(Restriction::Number, Restriction::Single).allowed(v);
  Restriction(Restriction::Text, Restriction::Single, "", 0, 10, 1).allowed(v);
  Restriction(Restriction::Number, Restriction::Single, "", 0, 10, 0).allowed(v);  // no step
  EXPECT_TRUE(v.empty());
}

TEST(Restriction, Boolean) {
  Restriction r(Restriction::Text, Restriction::Single, booleanValue[0], booleanValue[1],
                booleanValue[2]);
  std::string v;
  // Before any set() the stored text is empty. Display form fails because no pair has an empty
  // stored text, while File form simply returns it.
  EXPECT_FALSE(r.get(Restriction::Display, v));  // no value yet
  EXPECT_TRUE(r.get(Restriction::File, v));
  EXPECT_EQ(v, "");
  EXPECT_TRUE(r.set(Restriction::Display, "Ativado"));
  EXPECT_EQ(Stored(r), "true");
  ASSERT_TRUE(r.get(Restriction::Display, v));
  EXPECT_EQ(v, "Ativado");
  EXPECT_TRUE(r.set(Restriction::File, "false"));
  // Each form takes only its own texts, and case counts: "Ativado" belongs to Display and "true"
  // to File.
  for (auto bad : {std::make_pair(Restriction::File, "Ativado"),
                   std::make_pair(Restriction::Display, "true"),
                   std::make_pair(Restriction::Display, "ativado")}) {
    EXPECT_FALSE(r.set(bad.first, bad.second)) << bad.second;
  }
  EXPECT_EQ(Stored(r), "false");
}

TEST(Restriction, PlainListIsExact) {
  // The null pointer ends the list of texts.
  Restriction r(Restriction::Text, Restriction::Single, "R2 Digital", "ISDN", nullptr);
  EXPECT_EQ(r.scheme, Restriction::List);
  EXPECT_TRUE(r.set(Restriction::Display, "R2 Digital"));
  EXPECT_FALSE(r.set(Restriction::Display, "r2 digital"));
  EXPECT_FALSE(r.set(Restriction::Display, "R2 Digital "));
  EXPECT_EQ(Stored(r), "R2 Digital");
  Restriction withUnit(Restriction::Number, "Hz", Restriction::Single, "400", "425", nullptr);
  EXPECT_EQ(withUnit.unit, "Hz");
  EXPECT_TRUE(withUnit.set(Restriction::File, "425"));
  // List entries compare as text even for kind number, so "0425" does not match "425".
  EXPECT_FALSE(withUnit.set(Restriction::File, "0425"));
}

TEST(Restriction, MultiplePairs) {
  // The pair of null pointers ends the list, as the single null pointer does for plain texts.
  const Restriction::Pair pairs[] = {{"Um", "1"}, {"Dois", "2"}, {nullptr, nullptr}};
  Restriction r(Restriction::Text, Restriction::Multiple, pairs[0], pairs[1], pairs[2]);
  ASSERT_TRUE(r.set(Restriction::Display, "Dois,Um"));
  // Values are stored in the order entered, not in the order of the pairs: "Dois,Um" becomes "2"
  // and then "1".
  EXPECT_EQ(r.values, (Texts{"2", "1"}));
  Texts shown;
  ASSERT_TRUE(r.get(Restriction::Display, shown));
  EXPECT_EQ(shown, (Texts{"Dois", "Um"}));
  EXPECT_FALSE(r.set(Restriction::Display, "Dois,,Um"));  // empty middle piece
  EXPECT_FALSE(r.set(Restriction::Display, "Dois,Tres"));
  // One unknown piece refuses the whole text, so no part of "Dois,Tres" is stored.
  EXPECT_EQ(r.values, (Texts{"2", "1"}));
  // Each of these three texts clears a multiple value and counts as accepted. "Um" is stored first
  // so that there is something to clear.
  for (const char* none : {"@", "#", ""}) {
    ASSERT_TRUE(r.set(Restriction::Display, "Um"));
    EXPECT_TRUE(r.set(Restriction::Display, none));
    EXPECT_TRUE(r.values.empty()) << none;
  }
  // Repeated values are kept, not merged.
  EXPECT_TRUE(r.set(Restriction::File, "1,1,2"));
  EXPECT_EQ(r.values, (Texts{"1", "1", "2"}));
  EXPECT_TRUE(r.set(Restriction::Display, Texts{}));
  EXPECT_TRUE(r.values.empty());
  // Vector and single forms belong to their numerals.
  std::string one;
  // A multiple value cannot be read into one string, and a single value neither takes nor gives a
  // vector, even one with a single element.
  EXPECT_FALSE(r.get(Restriction::File, one));
  Restriction single(Restriction::Text, Restriction::Single);
  Texts many;
  EXPECT_FALSE(single.set(Restriction::Display, Texts{"a"}));
  EXPECT_FALSE(single.get(Restriction::Display, many));
}

TEST(Restriction, EmptyMiddlePieceWhenEmptyIsADisplayText) {
  Restriction r(Restriction::Text, Restriction::Multiple,
                std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"", "0"}});
  // The empty piece is looked up like the others and finds the pair with the stored text "0".
  // Without such a pair, as in the test above, the same form is refused.
  EXPECT_TRUE(r.set(Restriction::Display, "a,,a"));
  EXPECT_EQ(r.values, (Texts{"1", "0", "1"}));
}

TEST(Restriction, RunTimePairs) {
  // The pairs repeat "1234" on both sides. From display to stored, "1234" gives "1234" and "Outra"
  // also gives "1234"; from stored to display, "1234" and "x" both give "1234".
  Restriction r(Restriction::Text, Restriction::Single,
                std::vector<std::pair<std::string, std::string>>{
                    {"1234", "1234"}, {"Nenhuma", ""}, {"1234", "x"}, {"Outra", "1234"}});
  EXPECT_TRUE(r.set(Restriction::Display, "Nenhuma"));
  EXPECT_EQ(Stored(r), "");
  std::string v;
  ASSERT_TRUE(r.get(Restriction::Display, v));
  EXPECT_EQ(v, "Nenhuma");
  EXPECT_TRUE(r.set(Restriction::Display, "1234"));
  EXPECT_EQ(Stored(r), "1234");  // the first pair of a display text decides
  ASSERT_TRUE(r.get(Restriction::Display, v));
  EXPECT_EQ(v, "1234");  // and the first of a stored text
  EXPECT_TRUE(r.set(Restriction::Display, "Outra"));
  // Each map takes the first pair of its own key: "x" is a stored text.
  EXPECT_TRUE(r.set(Restriction::File, "x"));
  ASSERT_TRUE(r.get(Restriction::Display, v));
  EXPECT_EQ(v, "1234");
  // "Outra" occurs only as a display text, so File form refuses it.
  EXPECT_FALSE(r.set(Restriction::File, "Outra"));
}

TEST(Restriction, FreeAndCopy) {
  Restriction r(Restriction::Number, Restriction::Single);
  EXPECT_EQ(r.scheme, Restriction::Free);
  // Without a range, minimum and step read -1.
  EXPECT_EQ(r.minimum, -1.0);
  EXPECT_EQ(r.step, -1.0);
  EXPECT_EQ(Stored(r), "");
  // The free scheme checks nothing, so a text that is not a number passes even for kind number.
  EXPECT_TRUE(r.set(Restriction::Display, "not a number"));
  Restriction copy(r);
  EXPECT_EQ(Stored(copy), "not a number");
  // init_class() empties the copy alone, which shows that the two objects do not share their
  // value.
  copy.init_class();
  EXPECT_EQ(Stored(copy), "");
  EXPECT_EQ(Stored(r), "not a number");
  Restriction many(Restriction::Text, Restriction::Multiple);
  EXPECT_TRUE(many.set(Restriction::File, "a,b c,"));
  // Only the comma separates, so "b c" stays one value, and the single trailing comma adds no
  // empty one.
  EXPECT_EQ(many.values, (Texts{"a", "b c"}));
}

}  // namespace
