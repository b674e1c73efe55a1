// The string type: consuming parse operations, conversions, constructors,
// positions outside the text. Every buffer comes from the gateway's pools
// (poisoned slack in the sanitizer build), so an access beyond a text's
// buffer is reported.
#include <limits.h>
#include <string.h>

#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Data.h"
#include "GwTestLog.h"
#include "MemMgr.h"

namespace {

// Copies by length rather than up to the first NUL, so an expected value can hold bytes behind a
// NUL and a wrongly cut text fails the comparison.
std::string S(const Data& d) { return std::string(d.c_str(), (size_t)d.length()); }

class Pools : public ::testing::Environment {
 public:
  // Runs after main has started but before the first test, so a Data at namespace scope would be
  // built before the pools are set up. A failed ASSERT here keeps the tests from running.
  void SetUp() override {
    gw_test::UseTestLogger();
    // The count passed to init below has to match the number of rows.
    const _PoolInfo table[] = {{4, 300}, {8, 50},   {16, 50},  {32, 10},   {64, 10},
                               {128, 600}, {256, 1}, {512, 1}, {1024, 1}, {2048, 1}};
    ASSERT_TRUE(MemMgr::init(table, 10));
  }
};
// The initializer does the work: it registers the environment before main runs. GoogleTest takes
// ownership of the object, so nothing here may delete it.
const auto* const kPools = ::testing::AddGlobalTestEnvironment(new Pools);

// One case: op runs on a Data made from text and changes it in place. Its return value is compared
// with result, and what it leaves in the Data with rest.
struct ParseRow {
  const char* what;
  std::string text;
  std::function<std::string(Data&)> op;  // the result, and flags after '|'
  std::string result;
  std::string rest;
};

std::string Flag(bool b) { return b ? "|true" : "|false"; }

TEST(Data, ConsumingParseOperations) {
  // Holds one comma in quotes, one in angle brackets and one outside both. The place of the cut
  // therefore shows which of them the call honoured.
  const std::string quoted = "\"x, y\" <sip:a,b@h>,c";
  // Flags and outputs start with the opposite of the expected value, so a call that leaves them
  // unset fails its row. For match, -2 alone does not tell whether text was consumed: ":x" is cut
  // to "x", while "a:b" stays whole when replacing is off or the replacement does not fit.
  const ParseRow rows[] = {
      {"parse skips the separator run", "a;;b",
       [](Data& d) { bool nf = true; Data r = d.parse(";", &nf); return S(r) + Flag(nf); }, "a|false", "b"},
      {"parse at a leading separator", ";a", [](Data& d) { return S(d.parse(";")); }, "", "a"},
      {"request line", "INVITE  sip:a SIP/2.0", [](Data& d) { return S(d.parse(" ")); }, "INVITE",
       "sip:a SIP/2.0"},
      {"parse without separator", "abc",
       [](Data& d) { bool nf = false; Data r = d.parse(";", &nf); return S(r) + Flag(nf); }, "|true", "abc"},
      {"parse with a set", "k=v;x", [](Data& d) { return S(d.parse("=;")); }, "k", "v;x"},
      {"separators in quotes and angles", quoted,
       [](Data& d) { bool nf = true; Data r = d.parseOutsideQuotes(",", true, true, &nf); return S(r) + Flag(nf); },
       "\"x, y\" <sip:a,b@h>|false", "c"},
      {"quotes not honoured", quoted, [](Data& d) { return S(d.parseOutsideQuotes(",", false, true)); },
       "\"x", " y\" <sip:a,b@h>,c"},
      {"angles not honoured", "<a,b>,c", [](Data& d) { return S(d.parseOutsideQuotes(",", true, false)); },
       "<a", "b>,c"},
      {"parseOutsideQuotes without separator", "\"a,b\"",
       [](Data& d) { bool nf = false; Data r = d.parseOutsideQuotes(",", true, true, &nf); return S(r) + Flag(nf); },
       "|true", "\"a,b\""},
      {"matchChar takes one byte", "a::b",
       [](Data& d) { char c = 0; Data r = d.matchChar(":;", &c); return S(r) + "|" + c; }, "a|:", ":b"},
      {"matchChar without match", "ab",
       [](Data& d) { char c = 'x'; Data r = d.matchChar(";", &c); return S(r) + "|" + std::to_string(c); },
       "|0", "ab"},
      {"getLine with CR LF", "a\r\nb", [](Data& d) { bool nl = true; Data r = d.getLine(&nl); return S(r) + Flag(nl); },
       "a|false", "b"},
      {"getLine keeps a lone CR", "a\rb\nc", [](Data& d) { return S(d.getLine()); }, "a\rb", "c"},
      {"getLine without LF", "abc", [](Data& d) { bool nl = false; Data r = d.getLine(&nl); return S(r) + Flag(nl); },
       "|true", "abc"},
      {"match with before", "sip:user",
       [](Data& d) { Data b; int r = d.match(":", &b, true, Data()); return S(b) + "|" + std::to_string(r); },
       "sip|0", "user"},
      {"match with empty before", ":x",
       [](Data& d) { Data b("old"); int r = d.match(":", &b, true, Data()); return S(b) + "|" + std::to_string(r); },
       "|-2", "x"},
      {"match without separator", "abc",
       [](Data& d) { return std::to_string(d.match(":", nullptr, true, Data())); }, "-1", "abc"},
      {"match without before", "a:b", [](Data& d) { return std::to_string(d.match(":", nullptr, false, Data())); },
       "-2", "a:b"},
      {"match replacement beyond the capacity", "a:b",
       [](Data& d) { return std::to_string(d.match(":", nullptr, true, Data("longer than the text"))); },
       "-2", "a:b"},
  };
  for (const ParseRow& row : rows) {
    SCOPED_TRACE(row.what);
    Data d(row.text.data(), (int)row.text.size());
    // Has to come before the check of rest, since op is what consumes d.
    EXPECT_EQ(row.result, row.op(d));
    EXPECT_EQ(row.rest, S(d));
    EXPECT_EQ(0, d.c_str()[d.length()]) << "NUL after the last byte";
  }
}

TEST(Data, ComparisonsAndCase) {
  EXPECT_TRUE(isEqualNoCase(Data("Via"), Data("VIA")));
  EXPECT_FALSE(isEqualNoCase(Data("Via"), Data("Vias")));
  // Only as many characters as the argument has are compared, so 0 means "starts with", not
  // "equal"; compare behaves the same way below. With the shorter text on the left the result is
  // not 0.
  EXPECT_EQ(0, Data("Vias").compareNoCase(Data("via")));
  EXPECT_EQ(0, Data("abcd").compare(Data("ab")));
  EXPECT_NE(0, Data("ab").compare(Data("abcd")));
  // Comparison with a Literal ignores case, while == between two Data objects does not.
  EXPECT_TRUE(Literal("Content-Length") == Data("content-length"));
  EXPECT_TRUE("CALL-ID" == Literal("Call-ID"));
  EXPECT_FALSE(Data("a") == Data("A"));
  EXPECT_TRUE(Data("a") < "b");
  EXPECT_EQ(0, zstrcasecmp("AbC", "aBc"));
  EXPECT_NE(0, zstrcasecmp("ab", "abc"));
  // The result is the difference of the first unequal characters, with the end of a text counting
  // as 0: here 0 - 'c', and 'c' - 0 in the next line.
  EXPECT_EQ(-'c', zstrncasecmp("ab", "abc", 5));
  EXPECT_EQ('c', zstrncasecmp("abc", "AB", 5));
  EXPECT_EQ(0, zstrncasecmp("abX", "ABy", 2));
  EXPECT_EQ(0, zstrncasecmp("x", "y", 0));
  EXPECT_EQ("abc\xC9", S(Data("ABC\xC9").lowercase())) << "bytes above 127 stay as tolower leaves them";
  EXPECT_EQ("ABC", S(Data("abc").uppercase()));
}

TEST(Data, Conversions) {
  // Leading white space and a minus are accepted, a plus is not. Values wrap at 32 bits, for
  // convertLong too: 4294967297 is 2^32 + 1 and gives 1. In the last row the octal escape ends
  // after three digits, so the text is "12", a NUL and "3", and the NUL ends it.
  const struct {
    const char* text;
    int value;
  } ints[] = {{"  -42abc", -42}, {"abc", 0}, {"+5", 0}, {"", 0}, {" \t\n-", 0}, {"2147483648", INT_MIN},
              {"4294967297", 1}, {"12\0003", 12}};
  for (const auto& c : ints) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value, Data(c.text).convertInt());
    EXPECT_EQ(c.value, Data(c.text).convertLong());
  }
  EXPECT_DOUBLE_EQ(-3.25, Data(" -3.25x").convertDouble());
  EXPECT_DOUBLE_EQ(7.0, Data("7.").convertDouble());
  EXPECT_DOUBLE_EQ(0.5, Data(".5").convertDouble());
}

TEST(Data, Constructors) {
  // Doubles round halves away from zero (2.25 to one place gives 2.3) and lose trailing zeros
  // except the first decimal, so 1.999 becomes 2.00 and then "2.0". 4294967295.9 rounds up to
  // 2^32, which comes out as 0.
  const struct {
    Data made;
    const char* text;
  } rows[] = {
      {Data(INT_MIN), "-2147483648"},
      {Data(INT_MAX), "2147483647"},
      {Data(0), "0"},
      {Data(-7), "-7"},
      {Data(4294967295ul), "4294967295"},
      {Data(true), "true"},
      {Data(false), "false"},
      {Data('x'), "x"},
      {Data(2.25, 1), "2.3"},
      {Data(1.999, 2), "2.0"},
      {Data(-0.5, 3), "-0.5"},
      {Data(3.0, 2), "3.0"},
      {Data(1.05, 2), "1.05"},
      {Data(0.4, 0), "0.0"},
      {Data(4294967295.9, 0), "0.0"},
      {Data(std::string("std")), "std"},
      {Data((const char*)nullptr), ""},
  };
  for (const auto& r : rows) EXPECT_EQ(r.text, S(r.made));
  EXPECT_EQ(std::string("a\0b", 3), S(Data("a\0b", 3))) << "bytes keep their NULs";
  EXPECT_EQ("", S(Data("\0ab", 3))) << "a first NUL gives an empty text";
  EXPECT_EQ("", S(Data((const char*)nullptr, 3)));
  int before = Data::ii.load();
  Data counted;
  EXPECT_EQ(before + 1, Data::ii.load());
}

TEST(Data, PositionsOutsideTheText) {
  Data hello("hello");
  // The second argument is an end position, not a count, and the character there is excluded. A
  // negative start counts as 0, and an end before the start gives an empty text.
  EXPECT_EQ("llo", S(hello.substring(2, Data::npos)));
  EXPECT_EQ("", S(hello.substring(5, -1)));
  EXPECT_EQ("", S(hello.substring(9, 12)));
  EXPECT_EQ("he", S(hello.substring(-3, 2)));
  EXPECT_EQ("", S(hello.substring(3, 1)));
  EXPECT_EQ(0, hello.getChar(5));
  EXPECT_EQ(0, hello.getChar(6));
  EXPECT_EQ(0, hello.getChar(-1));
  EXPECT_EQ('h', hello[0]);
  EXPECT_EQ(Data::npos, hello.find("l", 6));
  EXPECT_EQ(Data::npos, hello.find("l", -1));
  EXPECT_EQ(2, hello.find("l", 0));
  EXPECT_EQ(3, hello.find("l", 3));
  // An empty pattern matches only at an existing character: 4 is the last one of "hello", and 5
  // already fails, unlike std::string::find.
  EXPECT_EQ(4, hello.find("", 4));
  EXPECT_EQ(Data::npos, hello.find("", 5));
  EXPECT_EQ(Data::npos, hello.find_first_of(Data("xyz")));
  EXPECT_EQ(1, hello.find_first_of(Data("le")));
  EXPECT_EQ(3, hello.find_last_of(Data("l")));
  // The search runs backwards from position 2 and includes it.
  EXPECT_EQ(2, hello.find_last_of(Data("l"), 2));
  EXPECT_EQ(0, hello.find_first_not_of(Data("el")));
  EXPECT_EQ(3, hello.find_last_not_of(Data("o")));
  EXPECT_EQ(Data::npos, Data("").find_last_of(Data("a")));

  Data r("abcdef");
  // The count is cut to what is left: only "ef" goes.
  r.replace(4, 99, "XY", 2);
  EXPECT_EQ("abcdXY", S(r));
  // A negative position counts as 0 with the count unchanged, so one character, the 'a', is
  // removed.
  r.replace(-5, 1, "", 0);
  EXPECT_EQ("bcdXY", S(r));
  r.replace(1, 3, Data("0123456789"));
  EXPECT_EQ("b0123456789Y", S(r));
  // The source "4567" lies in the buffer being changed, behind the insert position. Moving the
  // tail before saving these bytes would insert the wrong ones.
  r.replace(2, 0, r.c_str() + 5, 4);
  EXPECT_EQ("b04567123456789Y", S(r)) << "bytes from the text itself";

  Data s("ab");
  // Writing past the end extends the text to 5 bytes and fills the gap with NULs.
  s.setchar(4, 'z');
  EXPECT_EQ(std::string("ab\0\0z", 5), S(s));
  // Storing a NUL does not shorten the text; only readers of the C string see it end there.
  s.setchar(1, 0);
  EXPECT_EQ(5, s.length());
  EXPECT_STREQ("a", s.c_str());
  s.setchar(-1, 'q');
  EXPECT_EQ(5, s.length());
}

TEST(Data, GetDataBoundsItsBuffer) {
  Data d("abcdef");
  char b[4] = {'x', 'x', 'x', 'x'};
  d.getData(b, 0);
  EXPECT_EQ('x', b[0]) << "size 0 writes nothing";
  d.getData(b, -3);
  EXPECT_EQ('x', b[0]);
  // The size includes the terminating NUL: 1 leaves room for nothing else, and 4 takes three
  // characters.
  d.getData(b, 1);
  EXPECT_EQ(0, b[0]);
  EXPECT_EQ('x', b[1]);
  d.getData(b, 4);
  EXPECT_STREQ("abc", b);
  LocalScopeAllocator holder;
  char* copy = Data(std::string("a\0b", 3)).getData(holder);
  // Must stay ahead of the next getData on the same holder, which ends the life of copy. The
  // fourth byte compared is the terminator.
  EXPECT_EQ(0, memcmp(copy, "a\0b\0", 4));
  EXPECT_STREQ("xy", Data("xy").getData(holder)) << "the holder's earlier buffer is freed";
}

TEST(Data, ChangesKeepTheTextWhole) {
  Data d("ab");
  d += d;
  EXPECT_EQ("abab", S(d)) << "appending itself";
  // The argument points into d's own buffer, which the append may have to replace while still
  // reading from it.
  d += d.c_str() + 1;
  EXPECT_EQ("ababbab", S(d));
  Data grown;
  for (int i = 0; i < 300; i++) grown += (char)('a' + i % 26);
  EXPECT_EQ(300, grown.length());
  // 299 % 26 is 13, the letter 'n'.
  EXPECT_EQ('n', grown.getChar(299));
  d = d.c_str() + 2;
  EXPECT_EQ("abbab", S(d)) << "assigning a part of itself";
  d = d;
  EXPECT_EQ("abbab", S(d));
  EXPECT_EQ("abbab!", S(d + '!'));
  EXPECT_EQ("abbabcd", S(d + "cd"));
  EXPECT_EQ("abbababbab", S(d + d));
  d.erase();
  EXPECT_EQ(0, d.length());
  EXPECT_STREQ("", d.c_str());

  Data spaces("  a b\t  ");
  // Trims spaces at both ends only; inner spaces and the tab stay.
  spaces.removeSpaces();
  EXPECT_EQ("a b\t", S(spaces));
  Data blank("   ");
  blank.removeSpaces();
  EXPECT_EQ("", S(blank));
  Data folded("a\r\n b\r\n\tc\r\nd");
  // Each CR LF followed by a space or tab becomes two spaces, so the length is unchanged. The last
  // one precedes 'd' and is kept as a real line end.
  folded.removeLWS();
  EXPECT_EQ("a   b  \tc\r\nd", S(folded));

  Data e("x<a>y<a>z|<a>");
  // Replacing starts at "y" and stops at "|", so the first and last "<a>" stay. The result is the
  // position of the "|", 9.
  EXPECT_EQ(9, e.expand(Data("y"), Data("<a>"), Data("[b]"), Data("|")));
  EXPECT_EQ("x<a>y[b]z|<a>", S(e));
  EXPECT_EQ(Data::npos, e.expand(Data("q"), Data("a"), Data("b"), Data("|")));

  // The 2 is not turned into text, unlike in Data(int): the object starts empty.
  Data r(2, true);
  r.resize(200);
  r += "abc";
  r.resize(1);
  EXPECT_EQ("abc", S(r)) << "never shrinks";
  std::ostringstream out;
  out << Data(std::string("st\0op", 5));
  EXPECT_EQ("st", out.str());
  EXPECT_EQ("st", Data(std::string("st\0op", 5)).convertString());
}

TEST(Data, DumpLogsTheCounters) {
  // Taken before the dump, so that Since covers its output.
  gw_test::LogMark mark;
  Data::DUMP_DATA();
  std::string log = mark.Since();
  EXPECT_NE(std::string::npos, log.find("aa= ")) << log;
  EXPECT_NE(std::string::npos, log.find("l256= "));
  EXPECT_NE(std::string::npos, log.find("TOTAL= "));
}

}  // namespace
