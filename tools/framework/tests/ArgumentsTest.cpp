/*
 * Checks how Arguments turns a program's argument vector into Parameters: the accepted spellings,
 * the error texts, repeated options, the "--" word and the usage text. The fixture declares an
 * integer option with both names, a flag with only a short name and a text option with only a long
 * one, and Parse builds the vector from plain words. The parser and its result live for a whole
 * test, so tests that parse repeatedly clear params in between.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Arguments.h"

namespace {

class ArgumentsTest : public ::testing::Test {
 protected:
  ArgumentsTest() : args("q9rtest - a test tool") {
    args.insert(Arguments::Option("count", "c", "how many", Arguments::Integer));
    args.insert(Arguments::Option(nullptr, "q", "quiet", Arguments::NoValue));
    args.insert(Arguments::Option("name", nullptr, "a name", Arguments::String));
  }

  // Parses the words after the program name.
  bool Parse(std::vector<std::string> words) {
    words.insert(words.begin(), "prog");
    std::vector<char*> argv;
    // The pointers lead into words, so the program name is inserted before they are taken; a later
    // insertion could move the strings.
    for (std::string& w : words) argv.push_back(&w[0]);
    // Ends the vector as in main, but is not part of the count passed on.
    argv.push_back(nullptr);
    return args.process(static_cast<int>(words.size()), argv.data(), params);
  }

  Arguments args;
  Arguments::Parameters params;
};

TEST_F(ArgumentsTest, IntegerForms) {
  // The last forms are the unusual ones: an empty value after "=" takes the next word, name and
  // value may share one word, and a leading blank before the number is accepted.
  const std::vector<std::vector<std::string>> forms = {
      {"-c5"}, {"-c=5"}, {"-c", "5"}, {"--count=5"}, {"--count", "5"}, {"--count=", "5"},
      {"--count 5"}, {"-c", " 5"}};
  for (const auto& words : forms) {
    params.clear();
    ASSERT_TRUE(Parse(words)) << words[0] << ": " << args.error();
    // The value is found under both names, whichever of them was used.
    EXPECT_EQ(params.fetch("c").integer(), 5) << words[0];
    EXPECT_EQ(params.fetch("count").integer(), 5) << words[0];
  }
}

TEST_F(ArgumentsTest, Errors) {
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // "--q=1" is unknown because q exists only as a short name. A trailing blank is refused although
  // a leading one is not. 4294967297 is 2^32 + 1, which would turn into 1 if cut to 32 bits, and
  // the last value exceeds 64 bits as well.
  const Case cases[] = {
      {{"-qv"}, "option '-qv' does not take arguments"},
      {{"--q=1"}, "option '--q=1' is unknown"},
      {{"-c5=6"}, "extra argument for option '-c5=6'"},
      {{"x"}, "invalid syntax in token 'x'"},
      {{"-"}, "invalid syntax in token '-'"},
      {{"---q"}, "invalid syntax in token '---q'"},
      {{"-z"}, "option '-z' is unknown"},
      {{"--Count=1"}, "option '--Count=1' is unknown"},
      {{"--count", "12abc"}, "value '12abc' not an integer"},
      {{"--count", "5 "}, "value '5 ' not an integer"},
      {{"--count"}, "option '--count' without required argument"},
      {{"-q", "--name"}, "option '--name' without required argument"},
      // Values the integer cannot hold are refused rather than cut.
      {{"--count", "4294967297"}, "value '4294967297' not an integer"},
      {{"--count", "99999999999999999999"}, "value '99999999999999999999' not an integer"},
  };
  for (const Case& c : cases) {
    params.clear();
    EXPECT_FALSE(Parse(c.words)) << c.words[0];
    EXPECT_EQ(args.error(), c.error);
    EXPECT_TRUE(params.empty());
  }
}

TEST_F(ArgumentsTest, FailureDropsEarlierParameters) {
  // Only the last word is wrong, so two options have already been accepted when the failure drops
  // them.
  EXPECT_FALSE(Parse({"-q", "--count", "1", "bad"}));
  EXPECT_FALSE(params.check("q"));
  EXPECT_FALSE(params.check("count"));
}

TEST_F(ArgumentsTest, ValuesAndOccurrences) {
  // "--name" takes the next word even though it looks like an option. The three counts come from
  // both spellings and are kept in order, and fetch gives the first.
  ASSERT_TRUE(Parse({"--name", "--other", "-c", "1", "-q", "-c", "2", "--count", ""}));
  EXPECT_EQ(params.fetch("name").text(), "--other");
  EXPECT_EQ(params.fetch("c").integer(), 1);
  const auto& all = params.fetch_all("count", false);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].integer(), 1);
  EXPECT_EQ(all[1].integer(), 2);
  EXPECT_EQ(all[2].integer(), 0);  // an empty word reads as 0
  EXPECT_TRUE(params.check("q"));
  EXPECT_EQ(params.fetch("q").type(), Arguments::NoValue);
  EXPECT_FALSE(params.check(nullptr));
  EXPECT_FALSE(params.check("v"));
  EXPECT_THROW(params.fetch("v"), Arguments::NoSuchParameter);
  EXPECT_THROW(params.fetch(nullptr), Arguments::NoSuchParameter);
  EXPECT_THROW(params.fetch_all("v", false), Arguments::NoSuchParameter);
  // With true an absent name gives an empty list instead of an exception, but a null name throws
  // all the same.
  EXPECT_TRUE(params.fetch_all("v", true).empty());
  EXPECT_THROW(params.fetch_all(nullptr, true), Arguments::NoSuchParameter);
  EXPECT_THROW(params.fetch("name").integer(), Arguments::TypeMismatch);
  EXPECT_THROW(params.fetch("c").text(), Arguments::TypeMismatch);
  EXPECT_THROW(params.fetch("q").integer(), Arguments::TypeMismatch);
}

TEST_F(ArgumentsTest, DoubleDashEndsOptions) {
  ASSERT_TRUE(Parse({"--", "--bogus", "x"}));
  // The value is the index of the "--" word in argv, with the program name at 0, so the remaining
  // words start one after it. They are not parsed, which is why the unknown "-z" below is no
  // error.
  EXPECT_EQ(params.fetch("--").integer(), 1);
  params.clear();
  ASSERT_TRUE(Parse({"-q", "--", "-z"}));
  EXPECT_EQ(params.fetch("--").integer(), 2);
  EXPECT_TRUE(params.check("q"));
}

TEST_F(ArgumentsTest, NoWordsSucceeds) {
  char prog[] = "prog";
  char* argv[] = {prog, nullptr};
  EXPECT_TRUE(args.process(1, argv, params));
  EXPECT_TRUE(params.empty());
}

TEST_F(ArgumentsTest, Usage) {
  args.insert(Arguments::Option("help", "h", "this help message", Arguments::NoValue));
  args.insert(Arguments::Option("a-very-long-option-name", nullptr, "long", Arguments::String));
  // A second option under a taken short name keeps the first.
  args.insert(Arguments::Option("counter", "c", "other", Arguments::NoValue));
  std::ostringstream out;
  args.format(out);
  // Options with a short name come first, ordered by it, then the others by long name.
  // Descriptions start at column 28; the long option takes 34 characters, so its description
  // follows without a gap. "counter" does not appear at all.
  EXPECT_EQ(out.str(),
            "\nq9rtest - a test tool\n\n"
            "--count, -c <int>           how many\n"
            "--help, -h                  this help message\n"
            "-q                          quiet\n"
            "--a-very-long-option-name <string>long\n"
            "--name <string>             a name\n"
            "\n");
}

TEST(ArgumentsOption, Construction) {
  Arguments::Option longOnly("verbose", nullptr, "talk", Arguments::NoValue);
  EXPECT_EQ(longOnly.longname, "verbose");
  EXPECT_EQ(longOnly.shortname, "");
  try {
    Arguments::Option none(nullptr, nullptr, "x", Arguments::NoValue);
    FAIL() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no option defined");
  }
  // Only the long name is registered.
  Arguments args("d");
  args.insert(longOnly);
  Arguments::Parameters params;
  char prog[] = "p", word[] = "--verbose";
  char* argv[] = {prog, word, nullptr};
  ASSERT_TRUE(args.process(2, argv, params));
  EXPECT_TRUE(params.check("verbose"));
  EXPECT_FALSE(params.check(""));
}

TEST(ArgumentsOption, UnknownTypeIsAnError) {
  Arguments args("d");
  Arguments::Option odd;
  // Setting the fields by hand gets an invalid type past the constructor. insert accepts it, and
  // the error comes up only when the option is used.
  odd.longname = "odd";
  odd.type = static_cast<Arguments::Type>(3);
  args.insert(odd);
  Arguments::Parameters params;
  char prog[] = "p", word[] = "--odd=1";
  char* argv[] = {prog, word, nullptr};
  EXPECT_FALSE(args.process(2, argv, params));
  EXPECT_EQ(args.error(), "invalid option type specification");
}

}  // namespace
