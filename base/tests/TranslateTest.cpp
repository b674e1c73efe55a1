// Language choice and .lang translation files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "International.h"
#include "TestSupport.h"

using tarvo_test::RootPath;
using tarvo_test::WriteFile;

namespace {

// Checks how Portuguese or English is chosen and how bracketed translation lines are parsed,
// loaded and looked up. The fixture's tests write files below the test root; InitConfigs then sets
// Lang, and InitList fills StrStore, from which ztxt answers. Others work on a ZTranslateList of
// their own or call its static parser directly. LANG, Lang and StrStore outlive a test, so SetUp
// resets them before each one.
class TranslateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("LANG");
    StrStore.Clear();
    Lang = 0;
  }
  static void Choice(const std::string& content) {
    WriteFile(RootPath("/etc/tarvo/config/language.cfg"), content);
  }
};

TEST_F(TranslateTest, LanguageChoiceFile) {
  // Only a first line of exactly "PT" gives Portuguese: a trailing space, a carriage return or
  // lower case makes it English, while a second line changes nothing.
  struct {
    const char* content;
    bool english;
  } cases[] = {
      {"PT\n", false}, {"PT", false},      {"PT \n", true}, {"PT\r\n", true},
      {"EN\n", true},  {"pt\n", true},     {"", true},      {"PT\nEN\n", false},
  };
  // With a Portuguese LANG, the English rows can only come from the file. Even an empty file gives
  // English and does not fall back to the variable.
  setenv("LANG", "pt_BR.UTF-8", 1);  // the file wins
  for (auto& c : cases) {
    Choice(c.content);
    EXPECT_EQ(InitConfigs(), c.english) << "[" << c.content << "]";
    EXPECT_EQ(Lang, c.english ? 1 : 0);
  }
}

TEST_F(TranslateTest, LangVariableWithoutFile) {
  struct {
    const char* lang;
    // The value must begin with "pt_BR"; what follows, such as ".UTF-8", is ignored. "pt_B" is one
    // letter short, and an unset variable means English.
    bool english;
  } cases[] = {{"pt_BR.UTF-8", false}, {"pt_BR", false}, {"en_US", true}, {"pt_PT", true},
               {"pt_B", true},         {nullptr, true}};
  for (auto& c : cases) {
    if (c.lang)
      setenv("LANG", c.lang, 1);
    else
      unsetenv("LANG");
    EXPECT_EQ(InitConfigs(), c.english) << (c.lang ? c.lang : "(none)");
  }
}

TEST_F(TranslateTest, TranslationFile) {
  const std::string path = RootPath("/etc/tarvo/languages/programs.lang");
  // Four entries come of these lines: the second "Sair" is a duplicate and "Sem marcador" has no
  // English text. A slash ends a text only when a bracket follows it.
  WriteFile(path,
            "[Sair/]:EN[Quit/]\r\n"
            "[Arquivo n\343o encontrado/] :ES[Archivo/] :EN[File not found/]\n"
            "\n"
            "[Sair/]:EN[Exit/]\n"
            "[Sem marcador/]\n"
            "[Pendente/]:EN[@Pendente/]\n"
            "linha sem colchete\n"
            "[Com / barra/]:EN[With / slash/]\n");
  Choice("EN\n");
  ASSERT_TRUE(InitConfigs());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(InitList(path));
  const std::string err = testing::internal::GetCapturedStderr();
  // Lines are numbered from 0: the blank third line is reported as 2 and the one without a bracket
  // as 6.
  EXPECT_EQ(err, "Erro de sintaxe na linha '2' do arquivo '" + path + "'.\n"
                 "Erro de sintaxe na linha '6' do arquivo '" + path + "'.\n");
  EXPECT_STREQ(ztxt("Sair"), "Quit");  // the first entry stays
  EXPECT_STREQ(ztxt("Arquivo n\343o encontrado"), "File not found");
  EXPECT_STREQ(ztxt("Pendente"), "@Pendente");
  EXPECT_STREQ(ztxt("Com / barra"), "With / slash");
  const char* absent = "Sem marcador";
  // EXPECT_EQ on char pointers compares addresses, not characters.
  EXPECT_EQ(ztxt(absent), absent);  // no English text: the very same pointer
  std::string s = "Sair";
  // The std::string form also replaces its argument, as the next check shows.
  EXPECT_EQ(ztxt(s), "Quit");
  EXPECT_EQ(s, "Quit");
  EXPECT_EQ(StrStore.Count(), 4u);

  // Portuguese: nothing is loaded and texts stay.
  Choice("PT\n");
  ASSERT_FALSE(InitConfigs());
  // The four English entries are still stored here and would spoil the checks below.
  StrStore.Clear();
  EXPECT_FALSE(InitList(path));
  EXPECT_STREQ(ztxt("Sair"), "Sair");
  EXPECT_EQ(StrStore.Count(), 0u);
}

// A file holds one text a line: a text of several lines is translated line
// by line, its line feeds kept, the same text returned at every look-up.
TEST_F(TranslateTest, TextsOfSeveralLines) {
  ZTranslateList list;
  const std::string path = RootPath("/etc/tarvo/languages/lines.lang");
  WriteFile(path, "[Bem vindo!/]:EN[Welcome!/]\n[Aten\347\343o: /]:EN[Attention: /]\n");
  ASSERT_EQ(list.GenerateList(path.c_str(), "EN"), 1);
  const struct {
    const char* text;
    const char* english;
  } cases[] = {
      {"\nBem vindo!\n\n", "\nWelcome!\n\n"},
      {"Bem vindo!\nAten\347\343o: \nfim", "Welcome!\nAttention: \nfim"},
      {"\n\n", "\n\n"},
      {"Outro\ntexto", "Outro\ntexto"},
  };
  for (const auto& c : cases) {
    const char* first = list.GetTranslationOf(c.text);
    EXPECT_STREQ(first, c.english);
    // Compares addresses: a text put together from several lines must be kept by the list, not
    // rebuilt at each call.
    EXPECT_EQ(list.GetTranslationOf(c.text), first) << c.text;
  }
  const char* untranslated = "Outro\ntexto";
  EXPECT_EQ(list.GetTranslationOf(untranslated), untranslated);
  list.Clear();
  EXPECT_STREQ(list.GetTranslationOf("\nBem vindo!"), "\nBem vindo!");
}

TEST_F(TranslateTest, MissingFileAndLongTexts) {
  Choice("EN\n");
  InitConfigs();
  EXPECT_FALSE(InitList(RootPath("/etc/tarvo/languages/absent.lang")));
  ZTranslateList list;
  EXPECT_EQ(list.GenerateList(nullptr, "EN"), 0);
  // Texts longer than 512 characters are cut; lines longer than 1023 are cut.
  const std::string longKey(700, 'k');
  const std::string path = RootPath("/etc/tarvo/languages/long.lang");
  // The first line has 1 + 700 + 6 + 300 + 2 = 1009 characters, so it is read whole and only its
  // key is cut, to 512. The second passes 1023 before its closing mark, and the third must still
  // load after it.
  WriteFile(path, "[" + longKey + "/]:EN[" + std::string(300, 'v') + "/]\n[" +
                      std::string(2000, 'x') + "/]:EN[lost/]\n[ok/]:EN[fine/]\n");
  EXPECT_EQ(list.GenerateList(path.c_str(), "EN"), 1);
  EXPECT_STREQ(list.GetTranslationOf(longKey.substr(0, 512).c_str()), std::string(300, 'v').c_str());
  EXPECT_STREQ(list.GetTranslationOf("ok"), "fine");
}

TEST(TranslateLine, ParseAndScan) {
  // Room for 512 characters and the terminating zero.
  char key[513], value[513];
  bool has = false;
  EXPECT_EQ(ZTranslateList::ParseLine("", "EN", key, value, &has), 0);
  EXPECT_EQ(ZTranslateList::ParseLine("x[a/]", "EN", key, value, &has), 3);
  EXPECT_EQ(ZTranslateList::ParseLine("[a/]:EN[b/]", "EN", key, value, &has), 1);
  EXPECT_STREQ(key, "a");
  EXPECT_STREQ(value, "b");
  EXPECT_TRUE(has);
  // A line without the wanted language still returns 1; the flag turns false and the value is
  // emptied, so nothing of the previous call remains.
  EXPECT_EQ(ZTranslateList::ParseLine("[a/]:ES[b/]", "EN", key, value, &has), 1);
  EXPECT_FALSE(has);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(ZTranslateList::ParseLine("[unterminated", "EN", key, value, &has), 1);
  EXPECT_STREQ(key, "unterminated");
  char small[4];
  const char* text = "[abcdef/]";
  const char* end = ZTranslateList::ScanField(text, small, sizeof small);
  EXPECT_STREQ(small, "abc");
  // Four bytes hold "abc" and the zero, yet the scan runs on to the end of the field: offset 7 is
  // the slash after "abcdef".
  EXPECT_EQ(end, text + 7);
  EXPECT_EQ(ZTranslateList::ScanField("abc", small, sizeof small), nullptr);
}

}  // namespace
