/*
 * Checks options, which hold a value under a Restriction, and the tree of sections that finds them
 * by name. An option takes file texts through load() and change() and display texts through set();
 * load() clears the modified flag, and an accepted change raises it. A section keeps its own
 * options but only points to its subsections, which the caller owns. Loading by name tries the
 * section's own option first and then, if the section is recursive, its subsections in name order
 * until one accepts the text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Section.h"

namespace {

using Texts = std::vector<std::string>;

Restriction Boolean() {
  return Restriction(Restriction::Text, Restriction::Single, booleanValue[0], booleanValue[1],
                     booleanValue[2]);
}

// Accepts even numbers. The bounds are not enforced, so 0 and 10 only describe the range, and odd
// numbers are what the tests use as bad input.
Restriction Grid() { return Restriction(Restriction::Number, Restriction::Single, "", 0, 10, 2); }

Option Numeric(const char* name, const char* value = "00") {
  return Option(name, "a number", value, Grid());
}

TEST(Option, InvalidDefault) {
  try {
    // 3 is off the grid of 2, so the constructor throws. The exception carries the option's name
    // and the refused text.
    Option o("Timeout", "t", "3", Grid());
    FAIL() << "no throw";
  } catch (const Option::InvalidDefaultValue& e) {
    EXPECT_EQ(e.name, "Timeout");
    EXPECT_EQ(e.value, "3");
  }
}

TEST(Option, ModifiedAndSetFlags) {
  Option o = Numeric("N", "4");
  // A new option counts as modified until its first load().
  EXPECT_TRUE(o.modified);
  ASSERT_TRUE(o.load("6"));
  EXPECT_FALSE(o.modified);
  // The first flag tells whether the value changed, the second whether the text was accepted.
  EXPECT_EQ(o.set("6"), (std::vector<bool>{false, true}));  // same value: accepted only
  EXPECT_FALSE(o.modified);
  EXPECT_EQ(o.set("8"), (std::vector<bool>{true, true}));
  EXPECT_TRUE(o.modified);
  ASSERT_TRUE(o.load("8"));
  // 7 is off the grid. Neither flag is set, and the option stays unmodified with its value 8.
  EXPECT_EQ(o.set("7"), (std::vector<bool>{false, false}));
  EXPECT_FALSE(o.modified);
  EXPECT_FALSE(o.load("7"));
  // change() takes the same file form as load() but marks the option as modified.
  EXPECT_TRUE(o.change("2"));
  EXPECT_TRUE(o.modified);
  std::string v;
  ASSERT_TRUE(o.store(v));
  EXPECT_EQ(v, "02");
  // The comparison is with the display text as written, not by number, so "2" does not equal "02".
  EXPECT_TRUE(o.equals("02"));
  EXPECT_FALSE(o.equals("2"));
}

TEST(Option, Boolean) {
  Option o("Enable", "on/off", "Desativado", Boolean());
  std::string v;
  ASSERT_TRUE(o.store(v));
  EXPECT_EQ(v, "false");
  ASSERT_TRUE(o.load("true"));
  ASSERT_TRUE(o.get(v));
  EXPECT_EQ(v, "Ativado");
  EXPECT_FALSE(o.modified);
  // "Ativado" is a display text, which load() refuses. The value loaded before stays, as the next
  // check shows.
  EXPECT_FALSE(o.load("Ativado"));
  EXPECT_TRUE(o.equals("Ativado"));
  EXPECT_EQ(o.set(std::string("Desativado"))[Option::Changed], true);
}

TEST(Option, MultipleValues) {
  const Restriction::Pair pairs[] = {{"Um", "1"}, {"Dois", "2"}, {nullptr, nullptr}};
  // "@" stands for no value on a multiple option, so the default is stored as an empty text.
  Option o("Links", "links", "@",
           Restriction(Restriction::Text, Restriction::Multiple, pairs[0], pairs[1], pairs[2]));
  std::string v;
  ASSERT_TRUE(o.store(v));
  EXPECT_EQ(v, "");
  ASSERT_TRUE(o.load("1,2"));
  // A single text always counts as changed on a multi-valued option.
  EXPECT_EQ(o.set("Um,Dois"), (std::vector<bool>{true, true}));
  // The vector form compares with the present values, so the same two texts are accepted but count
  // as unchanged.
  EXPECT_EQ(o.set(Texts{"Um", "Dois"}), (std::vector<bool>{false, true}));
  EXPECT_EQ(o.set(Texts{"Dois"}), (std::vector<bool>{true, true}));
  EXPECT_EQ(o.set(Texts{"Tres"}), (std::vector<bool>{false, false}));
  ASSERT_TRUE(o.change("2,1,2"));
  ASSERT_TRUE(o.store(v));
  EXPECT_EQ(v, "2,1,2");
  Texts shown;
  ASSERT_TRUE(o.get(shown));
  EXPECT_EQ(shown, (Texts{"Dois", "Um", "Dois"}));
  EXPECT_FALSE(o.get(v));
  // One matching value among several is enough: the values shown are Dois, Um, Dois. "1" is a
  // stored text and does not match.
  EXPECT_TRUE(o.equals("Um"));
  EXPECT_FALSE(o.equals("1"));
  Option single = Numeric("S");
  EXPECT_EQ(single.set(Texts{"02"}), (std::vector<bool>{false, false}));
  EXPECT_FALSE(single.get(shown));
}

// Builds the tree for the tests below. The recursive root owns "own" and points to "A" (shared,
// onlyA; not recursive) and "b" (a free "shared"; recursive), and "b" points to "deep" (deepest).
// The name "shared" exists twice with different restrictions, so a test can tell which section
// took a text.
class SectionTree : public ::testing::Test {
 protected:
  SectionTree() : root("root", "r", true), a("A", "a", false), b("b", "b", true), deep("deep", "d", false) {
    root.add(Numeric("own"));
    a.add(Numeric("shared"));
    a.add(Numeric("onlyA"));
    b.add(Option("shared", "free", "", Restriction(Restriction::Text, Restriction::Single)));
    deep.add(Numeric("deepest"));
    b.add(&deep);
    root.add(&b);
    root.add(&a);
    // Loading every option clears the modified flag that new options carry; otherwise the tree
    // would count as modified from the start.
    for (Section* s : {&root, &a, &b, &deep}) {
      std::vector<Option*> options;
      s->options(options);
      for (Option* o : options) o->load("00");
    }
  }
  Section root, a, b, deep;
};

TEST_F(SectionTree, NameOrderAndDuplicates) {
  std::vector<Section*> subs;
  root.sections(subs);
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0], &a);  // "A" before "b"
  EXPECT_EQ(subs[1], &b);
  Section other("A", "dup", true);
  root.add(&other);
  root.sections(subs);
  // sections() appends, so the two earlier entries are followed by two more. The second "A" was
  // dropped, and the first one stays in place.
  EXPECT_EQ(subs.size(), 4u);
  EXPECT_EQ(subs[2], &a);

  Section s("s", "", false);
  s.add(Numeric("n2"));
  s.add(Numeric("n10"));
  s.add(Numeric("N"));
  s.add(Numeric("n", "02"));
  s.add(Numeric("n", "04"));  // dropped: the first stays
  std::vector<Option*> options;
  s.options(options);
  Texts names;
  for (Option* o : options) names.push_back(o->name);
  // Names sort by bytes: capitals come first, and "n10" comes before "n2" because '1' is less than
  // '2'.
  EXPECT_EQ(names, (Texts{"N", "n", "n10", "n2"}));
  std::string v;
  ASSERT_TRUE(s.store("n", v));
  EXPECT_EQ(v, "02");
}

TEST_F(SectionTree, Find) {
  EXPECT_EQ(root.option_find("own", false)->name, "own");
  EXPECT_THROW(root.option_find("onlyA", false), Section::not_found);
  EXPECT_EQ(root.option_find("onlyA", true), a.option_find("onlyA", false));
  // The descend flag ignores the sections' own recursive flags.
  EXPECT_EQ(root.option_find(std::string("deepest"), true)->name, "deepest");
  // Both "A" and "b" have a "shared"; the search meets "A" first.
  EXPECT_EQ(root.option_find("shared", true), a.option_find("shared", false));
  EXPECT_THROW(root.option_find("missing", true), Section::not_found);
  // The cast selects the overload for C strings. A null name is reported as not found.
  EXPECT_THROW(root.option_find(static_cast<const char*>(nullptr), true), Section::not_found);
  EXPECT_EQ(root.section_find("deep", true), &deep);
  EXPECT_THROW(root.section_find("deep", false), Section::not_found);
  EXPECT_THROW(root.section_find("a", true), Section::not_found);  // case counts
}

TEST_F(SectionTree, LoadSearch) {
  // A non-recursive section does not descend; a recursive one does; the
  // descend flag of option_find finds it in both.
  Section flat("flat", "", false);
  flat.add(&deep);
  EXPECT_FALSE(flat.load("deepest", "04"));
  EXPECT_EQ(flat.option_find("deepest", true)->name, "deepest");
  EXPECT_TRUE(b.load("deepest", "04"));
  EXPECT_EQ(b.option_find("deepest", true)->name, "deepest");
  // "A" (first) refuses the text, "b" accepts it.
  EXPECT_TRUE(root.change("shared", "text"));
  std::string v;
  ASSERT_TRUE(b.store("shared", v));
  EXPECT_EQ(v, "text");
  ASSERT_TRUE(a.store("shared", v));
  EXPECT_EQ(v, "00");
  // "A" accepts a number first.
  EXPECT_TRUE(root.load("shared", "06"));
  ASSERT_TRUE(a.store("shared", v));
  EXPECT_EQ(v, "06");
  // An own option that refuses ends the search.
  b.add(Numeric("onlyA"));
  Section top("top", "", true);
  top.add(Numeric("shared"));
  top.add(&b);
  // The free "shared" in "b" would take this text, but the numeric one in "top" comes first and
  // its refusal is final.
  EXPECT_FALSE(top.load("shared", "text"));
  EXPECT_TRUE(root.load(std::string("own"), "08"));
  EXPECT_TRUE(root.load("own", std::string("10")));
  // A null name makes load() return false, whereas option_find() throws.
  EXPECT_FALSE(root.load(static_cast<const char*>(nullptr), std::string("10")));
  EXPECT_FALSE(root.store("missing", v));
  // load_section carries the same name and text as the search itself; the search walks the tree
  // and applies it.
  EXPECT_TRUE(root.search_and_apply("deepest", "02", Section::load_section("deepest", "02")));
  ASSERT_TRUE(deep.store("deepest", v));
  EXPECT_EQ(v, "02");
}

TEST_F(SectionTree, ModifiedLooksEverywhere) {
  EXPECT_FALSE(root.modified());
  // option_find() returns a pointer to the option inside the section, so this change acts on the
  // tree itself.
  deep.option_find("deepest", false)->change("02");
  EXPECT_TRUE(root.modified());  // two levels down, whatever the recursive flags
  EXPECT_FALSE(a.modified());
}

TEST(Section, RemoveOwnOption) {
  Section child("child", "", false);
  child.add(Numeric("x"));
  Section parent("p", "", true);
  parent.add(Numeric("y", "04"));
  parent.add(&child);
  EXPECT_FALSE(parent.remove("x"));  // only own options
  EXPECT_EQ(child.option_find("x", false)->name, "x");
  EXPECT_TRUE(parent.remove("y"));
  EXPECT_FALSE(parent.remove("y"));
  EXPECT_THROW(parent.option_find("y", false), Section::not_found);
  std::vector<Option*> options;
  parent.options(options);
  // options() lists only the section's own options, so "x" of the child does not appear.
  EXPECT_TRUE(options.empty());
  // Added again: the new default, not the removed value.
  parent.add(Numeric("y"));
  std::string v;
  ASSERT_TRUE(parent.store("y", v));
  EXPECT_EQ(v, "00");
}

TEST(Section, DestructionLeavesSubsections) {
  Section child("child", "", false);
  child.add(Numeric("x"));
  {
    Section parent("p", "", true);
    parent.add(&child);
  }
  EXPECT_EQ(child.option_find("x", false)->name, "x");
}

}  // namespace
