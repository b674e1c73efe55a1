// The dialog layer against the recording dialog: the argument vectors of
// every box, the mapping of the child's end, the readers of the answers,
// and the descriptors a long run of boxes leaves behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "ToolsKit.h"
#include "dialoguer.h"

namespace {

using namespace dialoguer;
using Words = std::vector<std::string>;

// Each test gets a fresh fixture and so its own recorder, which keeps calls and answers of one
// test out of the next.
class DialogTest : public ::testing::Test {
 protected:
  tarvo_test::RecordingDialog mDialog;
};

// Shows box, waits for it (the recording dialog answers 0) and gives the
// argument vector it ran.
template <typename Box>
Words Shown(Box& box, tarvo_test::RecordingDialog& recorder) {
  // Calls are numbered from 0, so the count before show() is also the index of the call it makes.
  // The later check on the count makes sure the box ran the program exactly once.
  const int before = recorder.Calls();
  EXPECT_TRUE(box.show());
  box.wait();
  EXPECT_EQ(before + 1, recorder.Calls());
  return recorder.Call(before);
}

TEST_F(DialogTest, ArgumentVectors) {
  // Each row builds its box inside a function because the box types differ. The function returns
  // the whole vector, with the program name as its first word.
  struct Case {
    const char* name;
    std::function<Words(tarvo_test::RecordingDialog&)> run;
    Words expected;
  };
  const Case cases[] = {
      {"message box with its OK label (15 high, 60 wide)",
       [](tarvo_test::RecordingDialog& r) {
         // The constructor takes width before height, while the vector has height first: 60, 15
         // becomes "15", "60". The OK label is passed twice, also as the yes label.
         msgbox box("T", "B", 60, 15, "text");
         box.label(button_ok, "L");
         return Shown(box, r);
       },
       {"dialog", "--yes-label", "L", "--ok-label", "L", "--title", "T", "--backtitle", "B", "--msgbox", "text", "15",
        "60"}},
      {"every label, in the order extra, help, cancel, ok, exit",
       [](tarvo_test::RecordingDialog& r) {
         // The labels are set in the reverse of the expected order, to show that the vector does
         // not depend on the order of the calls. Extra and help also switch their buttons on, and
         // cancel is passed as the no label too.
         msgbox box("T", "B", 40, 10, "x");
         box.label(button_exit, "E");
         box.label(button_ok, "O");
         box.label(button_cancel, "C");
         box.label(button_help, "H");
         box.label(button_extra, "X");
         return Shown(box, r);
       },
       {"dialog", "--extra-button", "--extra-label", "X", "--help-button", "--help-label", "H", "--no-label", "C",
        "--cancel-label", "C", "--yes-label", "O", "--ok-label", "O", "--exit-label", "E", "--title", "T",
        "--backtitle", "B", "--msgbox", "x", "10", "40"}},
      {"button 7 is the Exit label; empty titles stay as empty arguments",
       [](tarvo_test::RecordingDialog& r) {
         msgbox box("", "", 40, 10, "x");
         box.label(static_cast<button_type>(7), "Sair");
         return Shown(box, r);
       },
       {"dialog", "--exit-label", "Sair", "--title", "", "--backtitle", "", "--msgbox", "x", "10", "40"}},
      {"a text with blanks, quotes and newlines is one argument",
       [](tarvo_test::RecordingDialog& r) {
         msgbox box("T", "B", 40, 10, "a b \"c\" 'd'\nsecond line\n");
         return Shown(box, r);
       },
       {"dialog", "--title", "T", "--backtitle", "B", "--msgbox", "a b \"c\" 'd'\nsecond line\n", "10", "40"}},
      {"information box, which is not waited for",
       [](tarvo_test::RecordingDialog& r) {
         // wait() does not wait for an information box, so the call may not be recorded yet when
         // it returns. That is why this row uses WaitCalls() instead of Shown().
         const int before = r.Calls();
         infobox box("T", "B", 40, 10, "Aguarde");
         EXPECT_TRUE(box.show());
         EXPECT_EQ(result_ok, box.wait());
         EXPECT_TRUE(r.WaitCalls(before + 1));
         return r.Call(before);
       },
       {"dialog", "--title", "T", "--backtitle", "B", "--infobox", "Aguarde", "10", "40"}},
      {"input box: the value always passed, also empty",
       [](tarvo_test::RecordingDialog& r) {
         inputbox box("T", "B", 50, 8, "Prefixo", "");
         return Shown(box, r);
       },
       {"dialog", "--title", "T", "--backtitle", "B", "--inputbox", "Prefixo", "8", "50", ""}},
      {"input box: a value beginning with -- follows a --",
       [](tarvo_test::RecordingDialog& r) {
         // The extra "--" ends dialog's option parsing, so that the value is not taken for an
         // option. The row above shows that other values get none.
         inputbox box("T", "B", 50, 8, "Prefixo", "--and-widget");
         return Shown(box, r);
       },
       {"dialog", "--title", "T", "--backtitle", "B", "--inputbox", "Prefixo", "8", "50", "--", "--and-widget"}},
      {"menu with its default item right after the program name",
       [](tarvo_test::RecordingDialog& r) {
         // The 5 is the height of the list and follows the box's height and width. The default
         // item goes before the labels and titles.
         menu box("T", "B", 70, 20, "Escolha", 5, {{"01", "one"}, {"02", "two words"}});
         box.selected("02");
         box.label(button_ok, "OK");
         return Shown(box, r);
       },
       {"dialog", "--default-item", "02", "--yes-label", "OK", "--ok-label", "OK", "--title", "T", "--backtitle", "B",
        "--menu", "Escolha", "20", "70", "5", "01", "one", "02", "two words"}},
      {"menu without items passes its height and nothing after",
       [](tarvo_test::RecordingDialog& r) {
         menu box("T", "B", 70, 20, "Vazio", 4, {});
         return Shown(box, r);
       },
       {"dialog", "--title", "T", "--backtitle", "B", "--menu", "Vazio", "20", "70", "4"}},
      {"input menu",
       [](tarvo_test::RecordingDialog& r) {
         inputmenu box("T", "B", 70, 20, "Nomes", 3, {{"a", "first"}});
         return Shown(box, r);
       },
       {"dialog", "--title", "T", "--backtitle", "B", "--inputmenu", "Nomes", "20", "70", "3", "a", "first"}},
      {"radio list: on and off",
       [](tarvo_test::RecordingDialog& r) {
         radiolist box("T", "B", 60, 18, "Um", 2, {{"x", "X", true}, {"y", "Y", false}});
         return Shown(box, r);
       },
       {"dialog", "--title", "T", "--backtitle", "B", "--radiolist", "Um", "18", "60", "2", "x", "X", "on", "y", "Y",
        "off"}},
      {"check list with a default item",
       [](tarvo_test::RecordingDialog& r) {
         checklist box("T", "B", 60, 18, "Varios", 3, {{"00", "zero", false}, {"01", "one", true}});
         box.selected("01");
         return Shown(box, r);
       },
       {"dialog", "--default-item", "01", "--title", "T", "--backtitle", "B", "--checklist", "Varios", "18", "60", "3",
        "00", "zero", "off", "01", "one", "on"}},
      {"form: eight values per field",
       [](tarvo_test::RecordingDialog& r) {
         // The eight values are the label with its row and column, the initial text with its row
         // and column, then the visible width and the input limit. "abc" thus starts at row 1,
         // column 10, in a field 20 wide that takes 40 characters.
         form box("T", "B", 60, 16, "Campos", 4,
                  {{"Nome:", 1, 2, "abc", 1, 10, 20, 40}, {"PIN:", 2, 2, "", 2, 10, 8, 8}});
         return Shown(box, r);
       },
       {"dialog", "--title", "T", "--backtitle", "B", "--form", "Campos", "16", "60", "4", "Nome:", "1", "2", "abc",
        "1", "10", "20", "40", "PIN:", "2", "2", "", "2", "10", "8", "8"}},
      {"gauge: its percent",
       [](tarvo_test::RecordingDialog& r) {
         gauge box("T", "B", 60, 7, "Aguarde", 30);
         EXPECT_TRUE(box.show());
         // destroy() ends the gauge's input and has to come before wait(), so that a child reading
         // until the end of its input can finish. Shown() has no such step and cannot be used
         // here.
         box.destroy();
         box.wait();
         return r.Call(r.Calls() - 1);
       },
       {"dialog", "--title", "T", "--backtitle", "B", "--gauge", "Aguarde", "7", "60", "30"}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.run(mDialog)) << c.name;
}

TEST_F(DialogTest, WaitMapsTheChildsEnd) {
  // A real exit status is never negative, so -1 is free to mark the row where a signal ends the
  // child. That row gives the same result as status 255.
  const struct {
    int status;  // -1: ended by SIGKILL
    result_type result;
  } cases[] = {{0, result_ok},      {1, result_cancel},   {2, result_help},  {3, result_extra},
               {123, result_missing}, {255, result_error}, {-1, result_error}};
  for (const auto& c : cases) {
    mDialog.Clear();
    if (c.status < 0)
      mDialog.AnswerSignal(SIGKILL);
    else
      mDialog.Answer(c.status);
    msgbox box("T", "B", 40, 10, "x");
    ASSERT_TRUE(box.show());
    EXPECT_EQ(c.result, box.wait()) << c.status;
    // The child can be collected only once, so the box has to keep its result for later calls.
    EXPECT_EQ(c.result, box.wait()) << "a second wait gives the first one's result";
  }
  // A box that was never shown has no child, and wait() returns at once with result_none.
  msgbox never("T", "B", 40, 10, "x");
  EXPECT_EQ(result_none, never.wait());
}

TEST_F(DialogTest, MissingDialogProgram) {
  const std::string empty = tarvo_test::RootPath("/no-dialog-here");
  tarvo_test::WriteFile(empty + "/.keep", "");
  // PATH now names a directory holding just .keep, so a dialog installed on the machine is not
  // found.
  setenv("PATH", empty.c_str(), 1);
  msgbox box("T", "B", 40, 10, "x");
  // show() succeeds even without a program to run. The failure appears in wait(), as the result
  // that status 123 maps to in the test above.
  ASSERT_TRUE(box.show());
  EXPECT_EQ(result_missing, box.wait());
}

TEST_F(DialogTest, ReadersThroughTheResultPipe) {
  // Each answer is set before its box is shown, because the child started by show() is what prints
  // it.
  mDialog.Answer(0, " 02 ");
  menu m("T", "B", 60, 20, "x", 3, {{"02", "two"}});
  m.show();
  ASSERT_EQ(result_ok, m.wait());
  EXPECT_EQ(" 02 ", m.option()) << "as written, not trimmed";

  // The length is given because a string built from the bare literal would already stop at the
  // NUL, and the reader would have nothing to cut.
  mDialog.Answer(0, std::string("abc\0def", 7));
  inputbox in("T", "B", 60, 10, "x", "");
  in.show();
  in.wait();
  EXPECT_EQ("abc", in.value()) << "up to the first NUL";

  // Without the C++ escapes the last two words are "a\"b" and "c\\d" in quotes: within quotes a
  // backslash makes the next character literal. The list has no items, so the tags come from the
  // answer alone.
  mDialog.Answer(0, "00 02 \"x y\" \"a\\\"b\" \"c\\\\d\"");
  checklist c("T", "B", 60, 20, "x", 5, {});
  c.show();
  c.wait();
  EXPECT_EQ((Words{"00", "02", "x y", "a\"b", "c\\d"}), c.options());

  // Status 3 maps to result_extra. The tag ends at the first blank after it, and the rest, blanks
  // included, is the new text.
  mDialog.Answer(3, "RENAMED 01 a new name");
  inputmenu im("T", "B", 60, 20, "x", 3, {{"01", "old"}});
  im.show();
  EXPECT_EQ(result_extra, im.wait());
  const choice_type choice = im.option();
  EXPECT_EQ(choice_renamed, choice.kind);
  EXPECT_EQ("01", choice.tag);
  EXPECT_EQ("a new name", choice.text);

  // Four rules in one answer: the CR before a newline is dropped, an empty line stays as an empty
  // entry, 300 characters split into 255 and 45, and a last line without a newline still counts.
  mDialog.Answer(0, "first\r\n\n" + std::string(300, 'z') + "\nlast");
  form f("T", "B", 60, 20, "x", 3, {});
  f.show();
  f.wait();
  EXPECT_EQ((Words{"first", "", std::string(255, 'z'), std::string(45, 'z'), "last"}), f.options());

  // A cancelled menu prints nothing, so its option is empty; the result tells it apart from a
  // choice.
  mDialog.Answer(1);
  menu cancelled("T", "B", 60, 20, "x", 3, {});
  cancelled.show();
  EXPECT_EQ(result_cancel, cancelled.wait());
  EXPECT_EQ("", cancelled.option());
  EXPECT_TRUE(inputmenu::parse("").kind == choice_none);
}

TEST(DialogReaders, CheckListTags) {
  // parse() is called directly, with no child. Runs of blanks separate tags without making empty
  // ones, a missing closing quote lets the tag run to the end, and a quoted empty tag counts as
  // one tag while an empty answer gives none.
  const struct {
    std::string answer;
    Words tags;
  } cases[] = {
      {"", {}},
      {"00 02", {"00", "02"}},
      {"\"x y\" 03", {"x y", "03"}},
      {"\"a\\\"b\" \"c\\\\d\"", {"a\"b", "c\\d"}},
      {"Link-1 canal.2 A_b", {"Link-1", "canal.2", "A_b"}},
      {"  01   02  ", {"01", "02"}},
      {"\"unterminated", {"unterminated"}},
      {"\"\"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.tags, checklist::parse(c.answer)) << c.answer;
}

TEST(DialogReaders, InputMenuAnswers) {
  // A single word is a selection. A rename needs the word RENAMED, a tag and a text; without the
  // text, or with another first word, the kind is choice_none and both strings stay empty.
  const struct {
    std::string answer;
    int kind;
    std::string tag, text;
  } cases[] = {
      {"07", choice_selected, "07", ""},
      {"RENAMED 07 two words", choice_renamed, "07", "two words"},
      {"RENAMED 07", choice_none, "", ""},
      {"OTHER 07 x", choice_none, "", ""},
      {"", choice_none, "", ""},
  };
  for (const auto& c : cases) {
    const choice_type got = inputmenu::parse(c.answer);
    EXPECT_EQ(c.kind, got.kind) << c.answer;
    EXPECT_EQ(c.tag, got.tag) << c.answer;
    EXPECT_EQ(c.text, got.text) << c.answer;
  }
}

TEST_F(DialogTest, CheckListAnswerCutAt4096Bytes) {
  std::string answer;
  // Each round adds 5 bytes, as in "t800 ", which makes 5000 in all and goes past the limit.
  for (int i = 0; i < 1000; ++i) answer += "t" + std::to_string(i % 10) + "00 ";
  mDialog.Answer(0, answer);
  checklist c("T", "B", 60, 20, "x", 5, {});
  c.show();
  c.wait();
  const Words tags = c.options();
  ASSERT_EQ(820u, tags.size());  // 4096 bytes: 819 tags of 5 bytes, then "t9"
  EXPECT_EQ("t800", tags[818]);
  // 819 tags take 4095 bytes, which leaves one byte for the last tag.
  EXPECT_EQ("t", tags.back());
}

TEST_F(DialogTest, GaugeFeedsItsChild) {
  gauge g("T", "B", 60, 7, "Aguarde", 0);
  ASSERT_TRUE(g.show());
  // The unsigned overload writes the number on its own line; the text overload puts its line
  // between two XXX lines. The percent sign in the text goes through unchanged.
  EXPECT_TRUE(g.update(30u));
  EXPECT_TRUE(g.update("Lendo 50% dos dados"));
  g.destroy();
  EXPECT_FALSE(g.update(40u)) << "closed";
  EXPECT_EQ(result_ok, g.wait());
  // Compared after wait(), once the child has read all its input. The refused 40 must not appear
  // in it.
  EXPECT_EQ("30\nXXX\nLendo 50% dos dados\nXXX\n", mDialog.Input(0));
}

// The count includes the descriptor opendir() itself uses. It is the same in every count, so two
// counts can still be compared.
int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

// Ten times more boxes than descriptors are left free: one descriptor kept
// per box would make the boxes fail long before the end.
TEST_F(DialogTest, BoxesBeyondTheDescriptorLimitLeaveNone) {
  // This one answer serves every box shown in the loop.
  mDialog.Answer(0, "01");
  const int before = OpenDescriptors();
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  rlimit low = saved;
  // Lowers just the soft limit. The hard limit stays as it was, so the saved value can be set
  // again without special rights.
  low.rlim_cur = before + 20;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  for (int shown = 0; shown < 200; ++shown) {
    switch (shown % 4) {
      case 0: {
        menu m("T", "B", 60, 20, "x", 3, {{"01", "one"}});
        ASSERT_TRUE(m.show());
        m.wait();
        EXPECT_EQ("01", m.option());
        ASSERT_TRUE(m.show());  // shown again: the first child's pipes are closed
        m.wait();
        ++shown;
        break;
      }
      case 1: {
        infobox box("T", "B", 60, 20, "x");
        ASSERT_TRUE(box.show());
        box.wait();
        break;
      }
      case 2: {
        gauge g("T", "B", 60, 7, "x", 0);
        ASSERT_TRUE(g.show());
        g.update(50u);
        // As with any gauge, the input is ended before the wait.
        g.destroy();
        g.wait();
        break;
      }
      default: {
        form f("T", "B", 60, 20, "x", 3, {});
        ASSERT_TRUE(f.show());
        f.wait();
        f.options();
        break;
      }
    }
  }
  // The limit applies to the whole process, so it is put back for the tests that run later.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(before, OpenDescriptors());
}

}  // namespace
