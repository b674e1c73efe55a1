// Random hexadecimal identifiers and the text helpers.
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "GwTestLog.h"
#include "RandomHex.h"
#include "TextUtils.h"
#include "zLog.h"

namespace {

bool LowerHex(const Data& d) {
  for (int i = 0; i < d.length(); i++)
    if (!strchr("0123456789abcdef", d.getChar(i))) return false;
  return true;
}

// The argument counts bytes and each gives two digits, so 16 yields 32 characters. Zero and
// negative counts yield an empty text.
TEST(RandomHex, LengthsAndDigits) {
  std::set<std::string> seen;
  int drawn = 0;
  for (int n : {16, 4, 100, 1}) {
    for (int i = 0; i < 50; i++) {
      Data d = RandomHex::get(n);
      EXPECT_EQ(2 * n, d.length());
      EXPECT_TRUE(LowerHex(d)) << d.c_str();
      // One byte has just 256 values, and 50 draws would probably repeat one, so that length stays
      // out of the uniqueness check.
      if (n > 1) seen.insert(d.c_str()), drawn++;
    }
  }
  EXPECT_EQ((size_t)drawn, seen.size());
  EXPECT_EQ(0, RandomHex::get(0).length());
  EXPECT_EQ(0, RandomHex::get(-5).length());
}

// A generator state copied by fork would give the child the parent's next
// identifier.
TEST(RandomHex, ParentAndChildDrawDifferentTextsAfterAFork) {
  // Draws once before the fork so that there is generator state to copy; otherwise both processes
  // might simply start afresh.
  RandomHex::get(16);
  int pipeFds[2];
  ASSERT_EQ(0, pipe(pipeFds));
  pid_t child = fork();
  if (child == 0) {
    Data d = RandomHex::get(16);
    ssize_t ignored = write(pipeFds[1], d.c_str(), (size_t)d.length());
    (void)ignored;
    // Leaves without running exit handlers or the rest of the test program in the child.
    _exit(0);
  }
  Data mine = RandomHex::get(16);
  char theirs[64] = {};
  // 16 bytes make 32 characters. One byte less than the array is offered, so the text stays
  // NUL-terminated.
  ASSERT_EQ(32, read(pipeFds[0], theirs, sizeof theirs - 1));
  waitpid(child, nullptr, 0);
  close(pipeFds[0]);
  close(pipeFds[1]);
  EXPECT_NE(std::string(theirs), std::string(mine.c_str()));
}

TEST(CryptoRandom, PseudoRandomFillsTheTailOfTheBuffer) {
  CryptoRandom r;
  unsigned char b[7];
  memset(b, 0, sizeof b);
  unsigned char guard = 0xEE;
  unsigned char buffer[8];
  memset(buffer, 0, sizeof buffer);
  // Stands right behind the seven bytes asked for and would show a write past them.
  buffer[7] = guard;
  EXPECT_EQ(7, r.getPseudoRandom(buffer, 7));
  EXPECT_EQ(guard, buffer[7]);
  EXPECT_EQ(3, r.getPseudoRandom(b, 3));
  EXPECT_EQ(0, r.getPseudoRandom(b, 0));
  // Each call returns the number of bytes it filled, 8 + 8.
  EXPECT_EQ(16, r.getCryptoRandom(buffer, 8) + r.getRandom(buffer, 8));
}

TEST(TextUtils, HexAndBufferCopies) {
  const unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x7B};
  EXPECT_STREQ("0aff", convertToHex(bytes, 2).c_str());
  EXPECT_STREQ("0aff007b", convertToHex(bytes, 4).c_str());
  EXPECT_EQ(0, convertToHex(bytes, 0).length());
  EXPECT_EQ(0, convertToHex(bytes, -1).length());

  unsigned char buffer[6];
  memset(buffer, 'x', sizeof buffer);
  // Five characters and the NUL fill the six bytes exactly, the longest text that still succeeds.
  EXPECT_EQ(5, convertToUnsigned(Data("hello"), buffer, 6));
  EXPECT_STREQ("hello", (char*)buffer);
  memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(-1, convertToUnsigned(Data("toolong"), buffer, 6));
  EXPECT_STREQ("toolo", (char*)buffer) << "cut to the buffer, NUL-terminated";
  // With size 0 there is no room even for the NUL.
  EXPECT_EQ(-1, convertToUnsigned(Data("a"), buffer, 0));
}

TEST(TextUtils, NumbersAndRanges) {
  // Digits may have spaces before them and end at a space, so "42  x" is 42, while "4x2" and signs
  // fail. Blank text counts as 0. The preset 7 shows that a failure leaves the output alone.
  const struct {
    const char* text;
    bool ok;
    int value;
  } ints[] = {{"  42", true, 42}, {"42  x", true, 42}, {"4x2", false, 7}, {"-1", false, 7},
              {"+1", false, 7},   {"", true, 0},       {"   ", true, 0},   {"007", true, 7}};
  for (const auto& c : ints) {
    SCOPED_TRACE(c.text);
    int v = 7;
    EXPECT_EQ(c.ok, stringToInt(c.text, &v));
    EXPECT_EQ(c.value, v);
  }
  // Outputs are written on failure too, over the presets -1, -1 and true: "20-10" fails but still
  // reports both ends, and "a-3" gives zeros. A single number leaves high at 0 and is no range.
  const struct {
    const char* text;
    bool ok;
    int low, high;
    bool range;
  } ranges[] = {{"10-20", true, 10, 20, true}, {"20-10", false, 20, 10, false}, {"7", true, 7, 0, false},
                {"a-3", false, 0, 0, false},   {"", false, 0, 0, false},         {"5-5", true, 5, 5, true}};
  for (const auto& c : ranges) {
    SCOPED_TRACE(c.text);
    int low = -1, high = -1;
    bool range = true;
    EXPECT_EQ(c.ok, getRange(c.text, &low, &high, &range));
    EXPECT_EQ(c.low, low);
    EXPECT_EQ(c.high, high);
    EXPECT_EQ(c.range, range);
  }
}

// The brackets make empty pieces visible: "", "a" and "b" give "[][a][b]".
std::string Joined(const std::deque<std::string>& pieces) {
  std::string out;
  for (const std::string& p : pieces) out += "[" + p + "]";
  return out;
}

// These pieces point into the split text instead of owning a copy, so that text must still be
// alive here.
std::string Joined(const std::deque<substring>& pieces) {
  std::string out;
  for (const substring& p : pieces) out += "[" + p.str->substr((size_t)p.start, (size_t)p.length) + "]";
  return out;
}

TEST(TextUtils, SplittingAndParentheses) {
  // split drops all empty pieces, while sub_split keeps the one before a leading delimiter and
  // still treats ",," as one. The delimiter argument is a set of characters, as ",;" shows. The
  // paren versions ignore delimiters inside parentheses.
  EXPECT_EQ("[a][b]", Joined(split(",a,,b,", ",")));
  EXPECT_EQ("[][a][b]", Joined(sub_split(",a,,b", ",")));
  EXPECT_EQ("[a][b]", Joined(sub_split("a;b", ",;")));
  EXPECT_EQ("[f(a,b)][c]", Joined(split_paren_match("f(a,b),c", ",")));
  EXPECT_EQ("[][x(1,2)][y]", Joined(sub_split_paren_match(",x(1,2),y", ",")));
  EXPECT_EQ("", Joined(split("", ",")));

  // Returns what lies between the first "(" and its own partner, so the inner pair stays in the
  // result.
  EXPECT_EQ("a(b)c", str_paren_match("f(a(b)c)d"));
  EXPECT_EQ("", str_paren_match("()"));
  // The failure is reported on stderr, starting at the unmatched "(", so the message holds "(a"
  // and not "f(a".
  testing::internal::CaptureStderr();
  substring none = paren_match(std::string("f(a"));
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(nullptr, none.str);
  EXPECT_EQ(-1, none.start);
  EXPECT_EQ(0, none.length);
  EXPECT_EQ("could not match the string\nstring: (a\n", errors);
  testing::internal::CaptureStderr();
  split_paren_match("(a,b", ",");
  EXPECT_EQ("this is an error\n", testing::internal::GetCapturedStderr());

  // chomp takes off only the newline and leaves "\r"; chop removes the last character whatever it
  // is. Both leave an empty string as it is.
  std::string s = "line\r\n";
  chomp(&s);
  EXPECT_EQ("line\r", s);
  chop(&s);
  EXPECT_EQ("line", s);
  std::string empty;
  chop(&empty);
  chomp(&empty);
  EXPECT_EQ("", empty);
  EXPECT_EQ("abc", str2lower("AbC"));
  EXPECT_EQ("", c2lower_s(nullptr));
  // Results follow regexec: 0 for a match, REG_NOMATCH for none. A pattern that does not compile,
  // such as "a(", also gives a nonzero value.
  EXPECT_EQ(0, matchString("sip:100@host", "^sip:[0-9]+@"));
  EXPECT_EQ(REG_NOMATCH, matchString("tel:1", "^sip:"));
  EXPECT_NE(0, matchString("x", "a("));
  EXPECT_TRUE(new_split("a,b", ",").empty());
}

TEST(LogFunctions, FileAndLinePrefixAndTheFilter) {
  // With no logger set the call must be harmless and write nothing.
  SetGlobalLog(nullptr);
  _zLog("Common/ZDevTools/x.cpp", 1, zllError, "before %d", 1);
  EXPECT_EQ("", gw_test::GwLog());
  gw_test::UseTestLogger(false);
  gw_test::LogMark mark;
  // These two calls and the __LINE__ below must stay on consecutive lines: line is that of the
  // warning, and line - 1 that of the hidden trace. Anything put between them breaks the expected
  // prefixes.
  ZLOG(zllTrace, "hidden %d", 3);
  ZLOG(zllWarning, "shown %d", 4);
  int line = __LINE__ - 1;
  std::string log = mark.Since();
  EXPECT_EQ(std::string::npos, log.find("TextUtilsTest.cpp:" + std::to_string(line - 1))) << log;
  EXPECT_NE(std::string::npos,
            log.find("|ZGW      Common/ZDevTools/tests/TextUtilsTest.cpp:" + std::to_string(line) + " shown 4\n"))
      << log;
  // Traces are switched on in the same process, so the filter must take effect on reload. The
  // monit line has a bar where the others have file and line.
  gw_test::UseTestLogger(true);
  zMonit("monit %d", 5);
  EXPECT_NE(std::string::npos, mark.Since().find("|ZGW      | monit 5\n"));
}

}  // namespace
