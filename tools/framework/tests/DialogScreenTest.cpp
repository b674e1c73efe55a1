// Every box kind against the real dialog program in a tmux pane, through
// the one-box program: keys in, the reader's answer out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "Tmux.h"
#include "ToolsKit.h"

namespace {

using tarvo_test::TmuxPane;
using Words = std::vector<std::string>;

// Box() starts the program and must come first, since mPane is null until then. Keys go to the
// pane next, and Answer() waits for the exit before it reads mOut, so the file is complete.
class DialogScreen : public ::testing::Test {
 protected:
  // Runs the one-box program with these arguments; the screen shows text.
  void Box(const Words& arguments, const std::string& text) {
    Words argv{tarvo_test::BuildProgram("dialog-onebox"), "--out", mOut};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    mPane.reset(new TmuxPane(argv));
    ASSERT_TRUE(mPane->WaitFor(text)) << mPane->Screen();
  }
  // The printed lines once the program has ended.
  Words Answer() {
    EXPECT_TRUE(mPane->WaitExit()) << mPane->Screen();
    EXPECT_EQ(0, mPane->Status()) << mPane->Stderr();
    Words lines;
    const std::string all = tarvo_test::ReadFile(mOut);
    for (size_t start = 0, end; start < all.size(); start = end + 1) {
      end = all.find('\n', start);
      // Unescaping comes after the split, so a newline it produces stays inside its value and does
      // not start another line.
      lines.push_back(tarvo_test::Unescape(all.substr(start, end - start)));
    }
    return lines;
  }

  std::string mOut = tarvo_test::RootPath("/onebox.out");
  std::unique_ptr<TmuxPane> mPane;
};

TEST_F(DialogScreen, MenuGivesTheTagAsWritten) {
  Box({"menu", "Escolha", "5", "01", "one", "02", "two", "03", "three"}, "three");
  // Down moves from 01 to 02. The tag comes back with its leading zero, as text and not as a
  // number.
  mPane->Keys({"Down", "Enter"});
  EXPECT_EQ((Words{"show=1", "result=2", "answer=02"}), Answer());
}

TEST_F(DialogScreen, MenuOpensOnItsDefaultItem) {
  Box({"--default", "03", "menu", "Escolha", "5", "01", "one", "02", "two", "03", "three"}, "three");
  mPane->Keys({"Enter"});
  EXPECT_EQ((Words{"show=1", "result=2", "answer=03"}), Answer());
}

TEST_F(DialogScreen, EscapeGivesErrorAndNoAnswer) {
  Box({"menu", "Escolha", "5", "01", "one"}, "one");
  // Escape ends with result 6 and an empty answer, the same result the killed gauge gives further
  // down.
  mPane->Keys({"Escape"});
  EXPECT_EQ((Words{"show=1", "result=6", "answer="}), Answer());
}

TEST_F(DialogScreen, RadioListGivesTheChosenTag) {
  Box({"radiolist", "Um", "4", "10", "ten", "off", "20", "twenty", "off"}, "twenty");
  // Both items start off, so Space has to mark 20 before Enter confirms.
  mPane->Keys({"Down", "Space", "Enter"});
  EXPECT_EQ((Words{"show=1", "result=2", "answer=20"}), Answer());
}

TEST_F(DialogScreen, CheckListGivesEveryTagWhole) {
  Box({"checklist", "Varios", "8", "00", "a", "off", "01", "b", "off", "02", "c", "off", "x y", "d", "off", "a\"b", "e",
       "off", "c\\d", "f", "off"},
      "c\\d");
  // Space marks 00, two Downs pass over 01 to 02, and each later Down and Space marks one more
  // item. 01 is therefore the one tag missing from the answer.
  mPane->Keys({"Space", "Down", "Down", "Space", "Down", "Space", "Down", "Space", "Down", "Space", "Enter"});
  EXPECT_EQ((Words{"show=1", "result=2", "option=00", "option=02", "option=x y", "option=a\"b", "option=c\\d"}), Answer());
}

TEST_F(DialogScreen, FormGivesLinesInFieldOrder) {
  // The second field shows 60 columns but accepts 300 characters, so the whole typed text fits.
  Box({"--size", "90", "12", "form", "Campos", "3", "Nome:", "1", "1", "", "1", "10", "40", "40", "Longo:", "2", "1", "",
       "2", "10", "60", "300"},
      "Longo:");
  mPane->Type("first value");
  mPane->Keys({"Down"});
  mPane->Type(std::string(300, 'z'));
  mPane->Keys({"Enter"});
  // The reader gives at most 255 characters per entry, so the 300 typed ones come back as 255 and
  // 45.
  EXPECT_EQ((Words{"show=1", "result=2", "option=first value", "option=" + std::string(255, 'z'),
                   "option=" + std::string(45, 'z')}),
            Answer());
}

TEST_F(DialogScreen, InputMenuRenameKeepsBlanks) {
  Box({"inputmenu", "Nomes", "4", "a1", "first", "a2", "second"}, "second");
  // Down reaches a2, then Tab and Enter press the rename button. C-u clears the old text before
  // the new one is typed.
  mPane->Keys({"Down", "Tab", "Enter"});
  mPane->Keys({"C-u"});
  mPane->Type("a new text here");
  mPane->Keys({"Enter"});
  EXPECT_EQ((Words{"show=1", "result=5", "kind=1", "tag=a2", "text=a new text here"}), Answer());
}

// The value looks like one of dialog's own options; it must reach the input field as plain text
// and come back the same.
TEST_F(DialogScreen, InputBoxReturnsAnOptionLikeValueUnchanged) {
  Box({"inputbox", "Prefixo", "--and-widget"}, "--and-widget");
  mPane->Keys({"Enter"});
  EXPECT_EQ((Words{"show=1", "result=2", "answer=--and-widget"}), Answer());
}

// A gauge fed through its control pipe.
class GaugeScreen : public DialogScreen {
 protected:
  // The fifo has to exist before the program is given its path. Opening it for writing blocks
  // until a reader has it open, so no command is sent before the program listens.
  void SetUp() override {
    ASSERT_EQ(0, mkfifo(mControl.c_str(), 0600));
    Box({"--control", mControl, "gauge", "Carregando", "0"}, "Carregando");
    mWriter = open(mControl.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(mWriter, 0);
  }
  // End() sets mWriter to -1, which keeps the descriptor from being closed twice.
  void TearDown() override {
    if (mWriter >= 0) close(mWriter);
  }
  // The newline goes out in the same write, hence size + 1: "percent 30" is 11 bytes.
  void Send(const std::string& line) { ASSERT_EQ(static_cast<ssize_t>(line.size() + 1), write(mWriter, (line + "\n").c_str(), line.size() + 1)); }
  void End() {
    close(mWriter);
    mWriter = -1;
  }

  std::string mControl = tarvo_test::RootPath("/gauge.fifo");
  int mWriter = -1;
};

TEST_F(GaugeScreen, ShowsPercentAndTextAndEndsWhenDestroyed) {
  Send("percent 30");
  Send("text Lendo os dados");
  EXPECT_TRUE(mPane->WaitFor("30%")) << mPane->Screen();
  EXPECT_TRUE(mPane->WaitFor("Lendo os dados")) << mPane->Screen();
  Send("destroy");
  End();
  const Words answer = Answer();
  ASSERT_EQ(5u, answer.size());
  // The first two lines are skipped because the output holds a pid= line that differs from run to
  // run. destroy adds no update line of its own.
  EXPECT_EQ((Words{"update=1", "update=1", "result=2"}), Words(answer.begin() + 2, answer.end()));
}

// Waits until process pid has ended (a zombie or gone).
bool Ended(pid_t pid) {
  // Polls every 5 ms for about 20 seconds.
  for (int waited = 0; waited < 20000; waited += 5) {
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    if (!tarvo_test::FileExists(stat)) return true;
    const std::string text = tarvo_test::ReadFile(stat);
    // The command name stands in parentheses and may itself hold a ')', so the last one is
    // searched. In "12 (dialog) Z" the state is two characters after it.
    const size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    usleep(5000);
  }
  return false;
}

TEST_F(GaugeScreen, UpdateAfterTheChildWasKilledGivesFalse) {
  ASSERT_TRUE(tarvo_test::WaitForFileText(mOut, "pid="));
  const std::string out = tarvo_test::ReadFile(mOut);
  const pid_t child = atoi(out.c_str() + out.find("pid=") + 4);
  // kill() with 0 or a negative number would signal a whole group of processes, so a failed parse
  // must stop here.
  ASSERT_GT(child, 0);
  Send("percent 10");
  // Seeing 10% proves that the child was alive and reading before it is killed.
  ASSERT_TRUE(mPane->WaitFor("10%")) << mPane->Screen();
  ASSERT_EQ(0, kill(child, SIGKILL));
  // Once the child is a zombie its end of the pipe is closed.
  ASSERT_TRUE(Ended(child));
  Send("percent 20");
  EXPECT_TRUE(tarvo_test::WaitForFileText(mOut, "update=1\nupdate=0\n")) << tarvo_test::ReadFile(mOut);
  End();
  const Words answer = Answer();
  EXPECT_EQ("result=6", answer.back()) << "the tool lived on to collect a child ended by a signal";
}

}  // namespace
