/*
 * Checks how a configuration reader finds sections, keys and typed values in small files written
 * for each case, and what it throws or warns when something is absent or malformed. The table
 * tests hand Case rows to RunCases, which writes the content, loads it into a fresh TestReader,
 * applies the row's lookup and compares the resulting text. Outcome turns exceptions into text as
 * well, so values and exact error messages are compared in the same way. The octal escapes in the
 * expected messages are single Latin-1 bytes for the accented letters.
 */
#include <gtest/gtest.h>
#include <locale.h>

#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "ZConfigReader.h"

using tarvo_test::RootPath;
using tarvo_test::WriteFile;

namespace {

// Collects the warnings a reader issues.
class TestReader : public ZConfigReader {
 public:
  // In the order issued; tests compare the texts or just their number.
  std::vector<std::string> warnings;

 protected:
  void ThrowWarning(const char* text) override { warnings.push_back(text); }
};

// A reader that raises its own subclass, as the device readers do.
class CodedException : public ZBaseException {
 public:
  // The text is passed as an argument to "%s", so a percent sign in a message is not taken for a
  // format.
  explicit CodedException(const char* text) : ZBaseException("%s", text) {}
};
class CodedReader : public TestReader {
 protected:
  // Thrown as a pointer: a handler for ZBaseException* catches it too, through the derived-to-base
  // conversion, and whoever catches it has to delete it.
  [[noreturn]] void ThrowException(const char* text) override { throw new CodedException(text); }
};

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // cannot loop forever.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Runs fn and gives its result, or "!" and the exception's text.
std::string Outcome(const std::function<std::string()>& fn) {
  try {
    return fn();
  } catch (ZBaseException* e) {
    // The message is copied before the exception is deleted; one without a message gives "!"
    // alone.
    std::string text = std::string("!") + (e->GetMessage() ? e->GetMessage() : "");
    delete e;
    return text;
  }
}

std::string Num(double v) {
  char buf[64];
  // The %g format drops trailing zeros, so 2.5 becomes "2.5" and not "2.500000".
  snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

typedef std::function<std::string(TestReader&)> Lookup;

// The lambda keeps the pointer k, not a copy of the text, so the key must outlive the Lookup; the
// string literals in the tables do.
Lookup Str(const char* k) { return [=](TestReader& r) { return std::string(r.GetString(k)); }; }
Lookup Int(const char* k) { return [=](TestReader& r) { return std::to_string(r.GetInteger(k)); }; }
Lookup Hex(const char* k) {
  return [=](TestReader& r) { return std::to_string(r.GetHexadecimal(k)); };
}
Lookup Dbl(const char* k) { return [=](TestReader& r) { return Num(r.GetDouble(k)); }; }
Lookup Bool(const char* k) {
  return [=](TestReader& r) { return std::string(r.GetBool(k) ? "true" : "false"); };
}
Lookup Contains(const char* k, int n) {
  return [=](TestReader& r) { return std::string(r.IsContained(k, n) ? "yes" : "no"); };
}
Lookup AtPos(const char* k, int i) {
  return [=](TestReader& r) {
    // If GetStringAtPos reported success without writing, "untouched" would appear in the
    // comparison.
    char out[100] = "untouched";
    return r.GetStringAtPos(k, out, i) ? std::string(out) : std::string("false");
  };
}

// One row of a table test: what to write, how to load it, what to ask and the text expected. The
// lookup's result is text whatever its type, so rows of different types share a table.
struct Case {
  const char* name;
  const char* content;
  const char* section;  // null: flat file
  Lookup lookup;
  std::string want;     // value, or "!" and the exact message (<path> for the file)
};

const std::string kPath = "/etc/tarvo/config/case.cfg";

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string path = RootPath(kPath);
    WriteFile(path, c.content);
    // A new reader for each row, because loading a further file appends to the items already held.
    TestReader r;
    std::string got = Outcome([&] {
      // Loading sits inside the same Outcome as the lookup, so an error from either step ends up
      // in got.
      if (c.section)
        r.LoadSection(path.c_str(), c.section);
      else
        r.LoadFile(path.c_str(), false);
      return c.lookup(r);
    });
    // The full path is known only at run time, so the rows carry "<path>" and it is filled in
    // here.
    EXPECT_EQ(got, Replace(c.want, "<path>", path)) << c.name;
  }
}

}  // namespace

// Section names and keys match whatever their case, but blanks count: "Key = 1" has the key "Key "
// and the value " 1". A second section of the same name is not read, which is why j is not found.
// The error for an absent section depends on the file's end: with a final line feed the section is
// reported, without one the value is.
TEST(ConfigReader, SectionedFiles) {
  RunCases({
      {"header in small letters", "[geral]\nKey=1\n", "Geral", Str("key"), "1"},
      {"blank after the bracket", "[Geral] \nKey=1\n", "Geral", Str("Key"),
       "!Sess\343o inv\341lida no arquivo de configura\347\343o.[<path>]"},
      {"only the first section of a name", "[A]\nk=1\n[B]\nk=2\n[A]\nk=3\nj=4\n", "A",
       Str("j"), "!Valor n\343o encontrado em arquivo de configura\347\343o [<path>][j]."},
      {"first section value", "[A]\nk=1\n[B]\nk=2\n[A]\nk=3\n", "A", Str("k"), "1"},
      {"repeated key: the first wins", "[A]\nk=1\nk=2\n", "A", Str("k"), "1"},
      {"blanks are kept", "[A]\nKey = 1\n", "A", Str("Key "), " 1"},
      {"line without '='", "[A]\nlonely\n", "A", Str("lonely"), ""},
      {"comment only in the first column", "[A]\n#k=1\n #j=2\n", "A", Str(" #j"), "2"},
      {"missing section", "[A]\nk=1\n", "B", Str("k"),
       "!Sess\343o n\343o encontrada em arquivo de configura\347\343o.[<path>][B]"},
      {"missing section, no final line feed", "[A]\nk=1", "B", Str("k"),
       "!Valor n\343o encontrado em arquivo de configura\347\343o [<path>][k]."},
      {"header on a last line without line feed", "[A]\nk=1\n[B]", "A", Str("k"),
       "!Sess\343o inv\341lida no arquivo de configura\347\343o.[<path>]"},
      {"last line without line feed", "[A]\nk=whole value", "A", Str("k"), "whole value"},
      {"CR LF line ends", "[A]\r\nk=1\r\n[B]\r\nk=2\r\n", "A", Str("k"), "1"},
      {"CR LF header", "[B]\r\nk=2\r\n", "b", Int("k"), "2"},
      {"value cut to 99", "[A]\nk=" "0123456789012345678901234567890123456789012345678901234567890"
       "123456789012345678901234567890123456789xyz\n", "A",
       [](TestReader& r) { return std::to_string(strlen(r.GetString("k"))); }, "99"},
  });
}

// Numbers are read as far as they make sense and fail only without a single digit: "0x10" is 0 as
// an integer and 16 as hexadecimal, while "abc" throws. FFFFFFFF comes back as -1 because the
// result is a signed 32-bit number. In lists, an entry such as "@3" does not count as 3, and an
// empty field is reported like one past the end.
TEST(ConfigReader, TypedLookups) {
  RunCases({
      {"bool TRUE", "[A]\nb=TRUE\n", "A", Bool("b"), "true"},
      {"bool 1", "[A]\nb=1\n", "A", Bool("b"), "false"},
      {"integer stops at x", "[A]\nn=0x10\n", "A", Int("n"), "0"},
      {"hexadecimal with prefix", "[A]\nn=0x10\n", "A", Hex("n"), "16"},
      {"hexadecimal without prefix", "[A]\nn=FF\n", "A", Hex("n"), "255"},
      {"hexadecimal 32 bits", "[A]\nn=FFFFFFFF\n", "A", Hex("n"), "-1"},
      {"integer with trailing text", "[A]\nn= -12abc\n", "A", Int("n"), "-12"},
      {"integer without digits", "[A]\nn=abc\n", "A", Int("n"),
       "!Valor inv\341lido em arquivo de configura\347\343o [<path>][n] = abc."},
      {"hexadecimal without digits", "[A]\nn=xyz\n", "A", Hex("n"),
       "!Valor inv\341lido em arquivo de configura\347\343o [<path>][n] = xyz."},
      {"double with comma", "[A]\nd=2,5\n", "A", Dbl("d"), "2.5"},
      {"double without number", "[A]\nd=abc\n", "A", Dbl("d"),
       "!Valor inv\341lido em arquivo de configura\347\343o [<path>][d] = abc."},
      {"contained 3 of 1,2,@3", "[A]\nl=1,2,@3\n", "A", Contains("l", 3), "no"},
      {"contained 2 of 1,2,@3", "[A]\nl=1,2,@3\n", "A", Contains("l", 2), "yes"},
      {"contained after leading comma", "[A]\nl=,5\n", "A", Contains("l", 5), "yes"},
      {"contained: missing key", "[A]\nl=1\n", "A", Contains("x", 1), "no"},
      {"contained: blanks before the number", "[A]\nl=1, 7\n", "A", Contains("l", 7), "yes"},
      {"field 2 of a,b,c", "[A]\nl=a,b,c\n", "A", AtPos("l", 2), "c"},
      {"field 3 of a,b,c", "[A]\nl=a,b,c\n", "A", AtPos("l", 3), "false"},
      {"empty field", "[A]\nl=a,,c\n", "A", AtPos("l", 1), "false"},
      {"field of a missing key", "[A]\nl=a\n", "A", AtPos("x", 0), "false"},
      {"exists", "[A]\nl=a\n", "A",
       [](TestReader& r) { return std::string(r.ValueExists("L") ? "yes" : "no"); }, "yes"},
      {"does not exist", "[A]\nl=a\n", "A",
       [](TestReader& r) { return std::string(r.ValueExists("m") ? "yes" : "no"); }, "no"},
  });
}

// GetDouble changes the stored value: once it has read "2,5", GetString gives "2.5". Callers that
// need the text as written must ask for it first.
TEST(ConfigReader, DoubleAfterCommaKeepsThePoint) {
  std::string path = RootPath(kPath);
  WriteFile(path, "[A]\nd=2,5\n");
  TestReader r;
  r.LoadSection(path.c_str(), "A");
  EXPECT_EQ(r.GetDouble("d"), 2.5);
  EXPECT_STREQ(r.GetString("d"), "2.5");
}

TEST(ConfigReader, DoubleIgnoresTheProcessLocale) {
  const char* old = setlocale(LC_NUMERIC, nullptr);
  // A later setlocale call may overwrite the string it returned, so the name is copied before the
  // locale is changed.
  std::string saved = old ? old : "C";
  // Both locales write a decimal comma; a conversion that followed them would stop at the point
  // and read 2.75 as 2. If neither can be set, the locale is still the old one and the test may
  // leave here.
  if (!setlocale(LC_NUMERIC, "pt_BR.UTF-8") && !setlocale(LC_NUMERIC, "de_DE.UTF-8"))
    GTEST_SKIP() << "no locale with a decimal comma here";
  std::string path = RootPath(kPath);
  WriteFile(path, "[A]\nd=2.75\n");
  TestReader r;
  r.LoadSection(path.c_str(), "A");
  EXPECT_EQ(r.GetDouble("d"), 2.75);
  // The locale belongs to the whole process, so it is put back for the tests that run afterwards.
  setlocale(LC_NUMERIC, saved.c_str());
}

TEST(ConfigReader, DefaultsAreWarned) {
  std::string path = RootPath(kPath);
  WriteFile(path, "[A]\nbad=zz\n");
  TestReader r;
  r.LoadSection(path.c_str(), "A");
  // The default serves for a key that is absent and, in the next call, for a value that does not
  // parse; either way one warning is issued.
  EXPECT_EQ(r.GetIntDef("Missing", 7), 7);
  EXPECT_EQ(r.GetIntDef("bad", 8), 8);
  EXPECT_EQ(r.GetHexDef("Missing", 0x1F), 0x1F);
  EXPECT_EQ(r.GetDoubleDef("Missing", 1.5), 1.5);
  EXPECT_TRUE(r.GetBoolDef("Missing", true));
  EXPECT_STREQ(r.GetStringDef("Missing", "abc"), "abc");
  // The default is written in the form of its type: hexadecimal with 0x and capitals, doubles with
  // six decimals, strings in quotes. The order is that of the calls above.
  std::vector<std::string> want = {
      "Default value (7) used for configuration [" + path + "][Missing]",
      "Default value (8) used for configuration [" + path + "][bad]",
      "Default value (0x1F) used for configuration [" + path + "][Missing]",
      "Default value (1.500000) used for configuration [" + path + "][Missing]",
      "Default value (true) used for configuration [" + path + "][Missing]",
      "Default value (\"abc\") used for configuration [" + path + "][Missing]",
  };
  EXPECT_EQ(r.warnings, want);
}

// The getters with a default must also cope with a reader that throws its own exception class:
// GetIntDef returns 3 and issues its warning, while plain GetString lets the exception through.
TEST(ConfigReader, SubclassExceptionsAlsoGiveDefaults) {
  std::string path = RootPath(kPath);
  WriteFile(path, "[A]\nk=1\n");
  CodedReader r;
  r.LoadSection(path.c_str(), "A");
  EXPECT_EQ(r.GetIntDef("Missing", 3), 3);
  EXPECT_EQ(r.warnings.size(), 1u);
  try {
    r.GetString("Missing");
    FAIL() << "no exception";
  } catch (CodedException* e) {
    // The handler names the derived class, so a plain ZBaseException would escape it and fail the
    // test.
    delete e;
  }
}

TEST(ConfigReader, MissingFiles) {
  std::string path = RootPath("/etc/tarvo/config/missing.cfg");
  TestReader r;
  // The two loaders word the same failure differently, so each message is checked on its own.
  EXPECT_EQ(Outcome([&] {
              r.LoadSection(path.c_str(), "A");
              return std::string();
            }),
            "!Arquivo de configura\347\343o n\343o encontrado.[" + path + "]");
  EXPECT_EQ(Outcome([&] {
              r.LoadFile(path.c_str(), false);
              return std::string();
            }),
            "!Arquivo [" + path + "] n\343o encontrado.");
  // Neither failed load may leave a file behind.
  EXPECT_FALSE(tarvo_test::FileExists(path));

  // With true, an absent file is created empty and a warning replaces the exception; the reader
  // then holds no items but knows the file's name.
  r.LoadFile(path.c_str(), true);
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0], "Arquivo [" + path + "] n\343o encontrado.Criando arquivo!");
  EXPECT_TRUE(tarvo_test::FileExists(path));
  EXPECT_EQ(tarvo_test::ReadFile(path), "");
  EXPECT_EQ(r.Count(), 0);
  EXPECT_STREQ(r.GetConfigFileName(), path.c_str());
}

// In flat files a line that starts with '>' is stored, yet a lookup by its text does not find it.
// A key may have 99 characters; a longer one is an error whose line number counts from 1 and
// includes comment lines, hence 3 in that row.
TEST(ConfigReader, FlatFiles) {
  RunCases({
      {"plain key", "a=1\nb=2", nullptr, Str("b"), "2"},
      {"case of keys is ignored", "Key=1\n", nullptr, Str("KEY"), "1"},
      {"raw lines are invisible", ">0x20 1 2\n", nullptr, Str(">0x20 1 2\n"),
       "!Valor n\343o encontrado em arquivo de configura\347\343o [<path>][>0x20 1 2\n]."},
      {"empty key", "=x\n", nullptr, Str(""), "x"},
      {"key too long",
       "#\na=1\n"
       "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890"
       "123456789=v\n",
       nullptr, Str("a"), "!Item inv\341lido no arquivo de configura\347\343o Arq: [<path>] Linha: [3]."},
      {"key of 99 characters",
       "012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "012345678=v\n",
       nullptr,
       Str("012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
           "012345678"),
       "v"},
  });
}

TEST(ConfigReader, FlatFileKeepsEveryLineInOrder) {
  std::string path = RootPath(kPath);
  // One line of each kind: the comment is dropped, the raw line keeps its line feed in the key,
  // the blank line becomes an item with empty key and value, and "last" gets an empty value.
  WriteFile(path, "# comment\n>raw 1\n\n=x\nk=v\nlast");
  TestReader r;
  r.LoadFile(path.c_str(), false);
  std::vector<std::pair<std::string, std::string>> items;
  for (ZListNode* n = r.Head(); n; n = n->Next)
    items.emplace_back(ZConfigReader::Item(n)->Key, ZConfigReader::Item(n)->Value);
  std::vector<std::pair<std::string, std::string>> want = {
      {">raw 1\n", ""}, {"", ""}, {"", "x"}, {"k", "v"}, {"last", ""}};
  EXPECT_EQ(items, want);
  // A second file is appended.
  std::string other = RootPath("/etc/tarvo/config/other.cfg");
  WriteFile(other, "k=w\nz=1\n");
  r.LoadFile(other.c_str(), false);
  // Five items from the first file and two from the second. The repeated k is stored too, but the
  // lookup finds the earlier "v".
  EXPECT_EQ(r.Count(), 7);
  EXPECT_STREQ(r.GetString("k"), "v");
  EXPECT_STREQ(r.GetString("z"), "1");
}

TEST(ConfigReader, FieldList) {
  std::string path = RootPath(kPath);
  // Split at the commas, this has four fields, two of them empty; the empty ones are left out of
  // the list.
  WriteFile(path, "[A]\nl=a,,b,\n");
  TestReader r, list;
  r.LoadSection(path.c_str(), "A");
  r.GetFieldList("l", &list);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_STREQ(ZConfigReader::Item(list.Get(0))->Key, "a");
  EXPECT_STREQ(ZConfigReader::Item(list.Get(1))->Key, "b");
  // Only the "!" that marks an exception matters here. Without an exception the text is empty, its
  // element 0 is the null character, and the comparison fails cleanly.
  EXPECT_EQ(Outcome([&] {
              r.GetFieldList("none", &list);
              return std::string();
            })[0],
            '!');
}

// The tail of an over-long line never becomes a line of its own.
TEST(ConfigReader, OverLongLinesAreCutWithAWarning) {
  std::string longComment = "#" + std::string(230, 'x') + "\n";
  // The '#' and 198 characters make 199, which together with the line feed is still read whole, so
  // "[Evil]" is a true header.
  std::string tailIsHeader = "#" + std::string(198, 'x') + "\n[Evil]\n";  // 199 + LF: whole
  // The cut falls right before "[B]". If the tail were read as a line, it would open section B and
  // k=2 would not be in A.
  std::string sneaky = "#" + std::string(199, 'x') + "[B]\nk=2\n";
  std::string path = RootPath(kPath);
  struct Case {
    std::string content;
    const char* section;
    const char* key;
    std::string want;
    size_t warnings;
  } cases[] = {
      {"[A]\n" + longComment + "k=1\n", "A", "k", "1", 1},
      {"[A]\n#" + std::string(199, 'x') + "k=evil\nk=1\n", "A", "k", "1", 1},
      {"[A]\n" + sneaky, "A", "k", "2", 1},  // "[B]" was no header: k=2 is in A
      {"[A]\n" + tailIsHeader + "k=3\n", "Evil", "k", "3", 0},
      {"[A]\r\n#" + std::string(198, 'x') + "\r\nk=4\r\n", "A", "k", "4", 0},
  };
  for (const Case& c : cases) {
    WriteFile(path, c.content);
    TestReader r;
    r.LoadSection(path.c_str(), c.section);
    EXPECT_EQ(Outcome([&] { return std::string(r.GetString(c.key)); }), c.want);
    // One warning for each line that was cut, and none for a line that just fits, with LF or CR
    // LF.
    EXPECT_EQ(r.warnings.size(), c.warnings) << c.want;
  }
  WriteFile(path, "#" + std::string(300, 'y') + "k=evil\nk=ok\n");
  TestReader flat;
  flat.LoadFile(path.c_str(), false);
  // The "k=evil" in the dropped tail would come first and win, so "ok" proves that it was not
  // stored.
  EXPECT_STREQ(flat.GetString("k"), "ok");
  ASSERT_EQ(flat.warnings.size(), 1u);
  EXPECT_NE(flat.warnings[0].find("Linha: [1]"), std::string::npos) << flat.warnings[0];
}
