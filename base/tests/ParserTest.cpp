/*
 * Checks how key=value text is split into slots, which errors it raises and how values are read
 * back. ThreeKeys parses in its constructor and Slots turns the outcome, values or error message,
 * into one string that a table can compare. The later tests call Parse on their own, to look at an
 * object after a failure or to search for a single key.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZParser.h"

namespace {

// A parameter class with three keys, as the command parameter classes do.
class ThreeKeys : public ZParser {
 public:
  // Keys, slots and count must be in place before Parse. An error leaves through this constructor,
  // so no object remains to inspect.
  explicit ThreeKeys(const char* text) : ZParser(text) {
    static const char* const kKeys[] = {"dest_addr", "orig_addr", "a"};
    mKeys = kKeys;
    mValues = mSlots;
    mCount = 3;
    Parse();
  }

 private:
  char* mSlots[3];
};

// "dest|orig|a" with "-" for an empty slot, or "!" and the error text.
std::string Slots(const char* text) {
  // An absent key gives "-", a present but empty value "<>". Exceptions arrive as pointers and the
  // catcher has to delete them.
  try {
    ThreeKeys p(text);
    std::string out;
    for (int i = 0; i < 3; ++i) {
      if (i) out += "|";
      out += p.GetValue(i) ? std::string("<") + p.GetValue(i) + ">" : "-";
    }
    return out;
  } catch (ZBaseException* e) {
    std::string text = std::string("!") + e->GetMessage();
    delete e;
    return text;
  }
}

}  // namespace

TEST(Parser, StateTable) {
  // Key lengths on both sides of the limit: 100 characters pass as an unknown key, 101 are an
  // error.
  const std::string k100(100, 'k'), k101(101, 'k');
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"dest_addr=1234 orig_addr='55 66'", "<1234>|<55 66>|-"},
      {"", "-|-|-"},
      {"   \t\n ", "-|-|-"},
      {"dest_addr  =  9", "<9>|-|-"},
      {"a=\"x y\"dest_addr=2", "<2>|-|<x y>"},  // no blank needed after a quoted value
      {"a=''", "-|-|<>"},
      {"a=' x '", "-|-|<x >"},
      {"a=\"it's\"", "-|-|<it's>"},
      {"a='b=c \"d\"'", "-|-|<b=c \"d\">"},
      {"a=1 b", "-|-|<1>"},
      {"a=1 b c=2", "!character 'c' found before '='"},
      {"a=", "!value not found for key 'a'"},
      {"a=  ", "!value not found for key 'a'"},
      {"a=' ", "!value not found for key 'a'"},
      {"a='x", "!last value not terminated"},
      {"=1", "!character '=' found without key"},
      {"'a'=1", "!character ''' found without key"},
      {"ab'c=1", "!character ''' found after key 'ab''"},
      {"a=1'", "!character ''' found after value '1''"},
      {"a=1=2", "!character '=' found after value '1='"},
      {"a=1\tdest_addr=2", "!character '=' found after value '1\tdest_addr='"},
      {"a=1\n", "-|-|<1\n>"},
      {"a=1 a=2", "-|-|<2>"},  // the last occurrence wins
      {"Dest_Addr=1 unknown=2", "-|-|-"},
      {k100 + "=1", "-|-|-"},
      {k101 + "=1", "!key too long, greater than 100"},
      {"dest_addr", "-|-|-"},
      {"dest_addr ", "-|-|-"},
  };
  for (const Case& c : cases) EXPECT_EQ(Slots(c.text.c_str()), c.want) << c.text;
}

TEST(Parser, SlotsFilledBeforeAnErrorKeepTheirValues) {
  static const char* const kKeys[] = {"a", "b"};
  // Parse stays out of this constructor so that the object and its slots outlive the exception.
  struct Two : ZParser {
    char* slots[2];
    explicit Two(const char* t) : ZParser(t) {
      mKeys = kKeys;
      mValues = slots;
      mCount = 2;
    }
  } p("a=1 b='x");
  EXPECT_THROW(
      {
        try {
          p.Parse();
        } catch (ZBaseException* e) {
          delete e;
          // The parser's exception is already freed, so an int goes on to EXPECT_THROW.
          throw 1;
        }
      },
      int);
  // The first value was complete before the unterminated one failed, so it stays; the second slot
  // is null.
  ASSERT_NE(p.GetValue(0), nullptr);
  EXPECT_STREQ(p.GetValue(0), "1");
  EXPECT_EQ(p.GetValue(1), nullptr);
}

TEST(Parser, BooleansAndNullText) {
  ThreeKeys p("dest_addr=YES orig_addr=true a=1");
  EXPECT_TRUE(p.GetValueBool(0, false));
  EXPECT_TRUE(p.GetValueBool(1, false));
  // "1" isn't a true word, and being present it overrides the default of true.
  EXPECT_FALSE(p.GetValueBool(2, true));
  ThreeKeys none(nullptr);
  // Null text parses like empty text, so the default is returned.
  EXPECT_TRUE(none.GetValueBool(0, true));
  EXPECT_EQ(none.GetValue(0), nullptr);
}

TEST(Parser, SingleParam) {
  ZSingleParam volume("gain=3 volume=-6", "volume");
  volume.Parse();
  ASSERT_NE(volume.GetValue(), nullptr);
  EXPECT_STREQ(volume.GetValue(), "-6");
  ZSingleParam missing("gain=3", "volume");
  missing.Parse();
  EXPECT_EQ(missing.GetValue(), nullptr);
  // The 150-character name is cut to 100, which is why a key of 100 characters in the text matches
  // it.
  std::string longKey(150, 'v');
  ZSingleParam cut((std::string(100, 'v') + "=x").c_str(), longKey.c_str());
  cut.Parse();
  ASSERT_NE(cut.GetValue(), nullptr);  // the key name is cut to 100 characters
  EXPECT_STREQ(cut.GetValue(), "x");
}
