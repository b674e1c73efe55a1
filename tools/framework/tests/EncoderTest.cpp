/*
 * Checks how the encoder picks the terminal's encoding from the locale variables, names encodings,
 * and converts text both into a returned copy and in place. Tables drive the environment and
 * conversion cases. The variables belong to the whole process and are not restored, so each
 * environment test sets all three itself. get_env_enc follows the variables at each call, while
 * recode_env keeps the encoding it found first.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "encoder.h"

namespace {

// Null removes the variable, while "" leaves it set but empty; the two are different inputs to the
// lookup.
void Environment(const char* lcAll, const char* language, const char* lang) {
  const char* names[] = {"LC_ALL", "LANGUAGE", "LANG"};
  const char* values[] = {lcAll, language, lang};
  for (int i = 0; i < 3; ++i) {
    if (values[i]) {
      setenv(names[i], values[i], 1);
    } else {
      unsetenv(names[i]);
    }
  }
}

struct EnvCase {
  const char* lcAll;
  const char* language;
  const char* lang;
  encoder::Encoding expected;
};

TEST(Encoder, TerminalEncodingFromEnvironment) {
  // LC_ALL wins over LANG in the fourth case, and LANGUAGE wins over LANG in the fifth. "UTF-8"
  // and "utf8" are recognised but the mixed "Utf-8" is not: it ends at ISO8859_1, as do POSIX and
  // an environment with nothing set.
  const EnvCase cases[] = {
      {nullptr, nullptr, "pt_BR.UTF-8", encoder::UTF8},
      {nullptr, nullptr, "C", encoder::ASCII},
      {"POSIX", nullptr, nullptr, encoder::ISO8859_1},
      {"pt_BR.ISO-8859-1", nullptr, "en_US.UTF-8", encoder::ISO8859_1},
      {nullptr, "en_US.utf8", "C", encoder::UTF8},
      {"", "", "pt_BR.iso88591", encoder::ISO8859_1},
      {nullptr, nullptr, "pt_BR.Utf-8", encoder::ISO8859_1},
      {nullptr, nullptr, nullptr, encoder::ISO8859_1},
  };
  for (const EnvCase& c : cases) {
    Environment(c.lcAll, c.language, c.lang);
    EXPECT_EQ(encoder::get_env_enc(), c.expected)
        << (c.lcAll ? c.lcAll : "-") << " " << (c.language ? c.language : "-") << " "
        << (c.lang ? c.lang : "-");
  }
}

// Needs a process in which recode_env has not yet run under another locale, since the first
// encoding found stays.
TEST(Encoder, TerminalEncodingIsFoundOnce) {
  Environment(nullptr, nullptr, "pt_BR.UTF-8");
  EXPECT_EQ(encoder::recode_env(encoder::ISO8859_1, "n\343o"), "n\303\243o");
  Environment(nullptr, nullptr, "C");
  // A fresh lookup would now give ASCII, which has no byte for \343; the two UTF-8 bytes show that
  // the kept encoding was used.
  EXPECT_EQ(encoder::recode_env(encoder::ISO8859_1, "n\343o"), "n\303\243o");
  EXPECT_EQ(encoder::_env_encoding.load(), encoder::UTF8);
}

TEST(Encoder, Names) {
  EXPECT_STREQ(encoder::enc_to_string(encoder::ASCII), "ASCII");
  EXPECT_STREQ(encoder::enc_to_string(encoder::ISO8859_1), "ISO8859-1");
  EXPECT_STREQ(encoder::enc_to_string(encoder::UTF8), "UTF-8");
  EXPECT_STREQ(encoder::enc_to_string(encoder::UNKNOWN), "UNKNOWN");
  EXPECT_STREQ(encoder::enc_to_string(static_cast<encoder::Encoding>(7)), "UNKNOWN");
}

struct RecodeCase {
  encoder::Encoding from, to;
  std::string in, out;
};

TEST(Encoder, Recode) {
  const RecodeCase cases[] = {
      {encoder::ISO8859_1, encoder::UTF8, "\341\351\355\363\372", "\303\241\303\251\303\255\303\263\303\272"},
      {encoder::UTF8, encoder::ISO8859_1, "Configura\303\247\303\243o", "Configura\347\343o"},
      // An invalid byte cuts the text there.
      {encoder::UTF8, encoder::ISO8859_1, "ab\377cd", "ab"},
      {encoder::UTF8, encoder::ISO8859_1, "ab\303", "ab"},
      // Same encoding: untouched, even when invalid.
      {encoder::UTF8, encoder::UTF8, "ab\377cd", "ab\377cd"},
      {encoder::UNKNOWN, encoder::UNKNOWN, "x", "x"},
      {encoder::ISO8859_1, encoder::UTF8, "", ""},
      {encoder::UTF8, encoder::ASCII, "a\303\251b", "a?b"},
      // Transliteration longer than twice the text grows the buffer.
      {encoder::ISO8859_1, encoder::ASCII, "\274\274\274", " 1/4  1/4  1/4 "},
  };
  for (const RecodeCase& c : cases) {
    EXPECT_EQ(encoder::recode(c.from, c.to, c.in), c.out) << c.in;
    // recode_ref overwrites its argument and the cases are const, so it works on a copy.
    std::string inPlace = c.in;
    encoder::recode_ref(c.from, c.to, inPlace);
    EXPECT_EQ(inPlace, c.out) << c.in;
  }
}

// Each input byte becomes five, 5000 into 25000, so a buffer of twice the text (10000) has to grow
// without losing or repeating output.
TEST(Encoder, LongTransliterationIsWhole) {
  const std::string in(5000, '\274');
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += " 1/4 ";
  EXPECT_EQ(encoder::recode(encoder::ISO8859_1, encoder::ASCII, in), expected);
}

TEST(Encoder, UnknownEncodingThrows) {
  std::string text = "abc";
  try {
    encoder::recode_ref(encoder::UTF8, encoder::UNKNOWN, text);
    FAIL() << "no throw";
  } catch (const encoder::internal_error& e) {
    EXPECT_FALSE(e.text().empty());
  }
  // The failed conversion must leave the caller's text as it was.
  EXPECT_EQ(text, "abc");
}

}  // namespace
