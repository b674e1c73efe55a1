// q9rwizard on the real dialog in tmux: the screens as shown, the keys that
// answer them, the files written and read back by the host's E1 devices.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Tmux.h"
#include "WizardKit.h"

namespace {

using boardfile_text::Texts;
using tarvo_test::TmuxPane;
using namespace wizard_test;

const int kScreenMs = 30000;

class Q9rwizardScreen_ : public WizardBoards {
 protected:
  void Start(const std::string& lang = "C.UTF-8") {
    TmuxPane::Options options;
    options.lang = lang;
    mPane.reset(new TmuxPane({tarvo_test::BuildProgram("q9rwizard")}, options));
  }
  // Waits for text on the screen, then sends the keys.
  void Answer(const std::string& text, const std::vector<std::string>& keys) {
    ASSERT_TRUE(mPane->WaitFor(text, kScreenMs)) << text << "\n" << mPane->Screen();
    mPane->Keys(keys);
  }
  int End() {
    EXPECT_TRUE(mPane->WaitExit(kScreenMs)) << mPane->Screen();
    return mPane->Status();
  }
  // The link records the host reads from the files, through the probe.
  std::string HostLinks() {
    tarvo_test::Child probe({tarvo_test::BuildProgram("tools-probe"), "api"});
    EXPECT_TRUE(probe.WaitForOutput("stopped", 60000));
    EXPECT_EQ(probe.Wait(), 0);
    return probe.Output();
  }

  std::unique_ptr<TmuxPane> mPane;
};

// Welcome, scene, signalling and congratulations answered by keys; the
// roles written and the links as the host configures them.
TEST_F(Q9rwizardScreen_, GlobalAnswersReachTheHost) {
  ASSERT_TRUE(Boards({{4711, 0, "30 30"}}));
  const struct {
    const char* name;
    const char* lang;
    std::vector<std::string> scene;
    std::vector<std::string> signalling;
    Texts link0, link1;
    const char* host0;
    const char* host1;
  } cases[] = {
      {"R2, mixed scene", "C.UTF-8", {"Enter"}, {"Enter"}, {"R2 Digital", "true", "04"}, {"R2 Digital", "false", "20"},
       "link 0 0: signaling=1 incoming=4 callerid=2 channels=30 clock=1 ", "link 0 1: signaling=1 incoming=20 callerid=2 channels=30 clock=0 "},
      {"ISDN, mixed scene", "C.UTF-8", {"Enter"}, {"Down", "Enter"}, {"RDSI Usuario", "true", "04"},
       {"RDSI Rede", "false", "20"}, "link 0 0: signaling=10 ", "link 0 1: signaling=12 "},
      {"line side, PABX only", "C.UTF-8", {"Down", "Enter"}, {"Down", "Down", "Enter"}, {"Line Side", "false", "20"},
       {"Line Side", "false", "20"}, "link 0 0: signaling=14 ", "link 0 1: signaling=14 "},
      {"R2, public exchange only, ISO-8859-1", "pt_BR.ISO-8859-1", {"Up", "Enter"}, {"Enter"},
       {"R2 Digital", "true", "04"}, {"R2 Digital", "true", "04"}, "link 0 0: signaling=1 incoming=4 ",
       "link 0 1: signaling=1 incoming=4 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(BoardPath(4711).c_str());
    Start(c.lang);
    Answer("Bem vindo ao Assistente", {"Enter"});
    // The accents reach the screen in a UTF-8 terminal.
    Answer(std::string(c.lang) == "C.UTF-8" ? "Central pública (link 0) e PABX (link 1)" : "(link 0) e PABX (link 1)",
           c.scene);
    Answer("Utilizo sinaliza", c.signalling);
    Answer("Parab", {"Enter"});
    EXPECT_EQ(End(), 0) << mPane->Stderr();
    EXPECT_EQ(mPane->Stderr(), "");
    EXPECT_EQ(LinkRole(4711, 0), c.link0);
    EXPECT_EQ(LinkRole(4711, 1), c.link1);
    const std::string links = HostLinks();
    EXPECT_NE(links.find(c.host0), std::string::npos) << links;
    EXPECT_NE(links.find(c.host1), std::string::npos) << links;
  }
}

// "Alterar" on a link of the per-link scene list: the question, then the
// link listed as PABX at once.
TEST_F(Q9rwizardScreen_, PerLinkSceneList) {
  ASSERT_TRUE(Boards({{123, 0, "30 30"}}));
  Start();
  Answer("Bem vindo ao Assistente", {"Enter"});
  Answer("Outro tipo de configura", {"Down", "Down", "Enter"});
  ASSERT_TRUE(mPane->WaitFor("0123-1", kScreenMs)) << mPane->Screen();
  // Down to the second link, then the Extra button.
  mPane->Keys({"Down", "Right", "Enter"});
  // The question, wrapped by dialog.
  ASSERT_TRUE(mPane->WaitFor("dispositivo de número serial '0123'?", kScreenMs)) << mPane->Screen();
  EXPECT_NE(mPane->Screen().find("Para qual cenário será utilizado o link '1' do"), std::string::npos);
  mPane->Keys({"Down", "Enter"});
  ASSERT_TRUE(mPane->WaitFor("PABX", kScreenMs)) << mPane->Screen();
  ASSERT_TRUE(mPane->WaitFor("Alterar", kScreenMs)) << mPane->Screen();
  const std::string list = mPane->Screen();
  EXPECT_NE(list.find("0123-0  Central pública"), std::string::npos) << list;
  EXPECT_NE(list.find("0123-1  PABX"), std::string::npos) << list;
  // Escape on the list: quit, nothing written.
  mPane->Keys({"Escape"});
  EXPECT_EQ(End(), 3);
  EXPECT_FALSE(tarvo_test::FileExists(BoardPath(123)));
}

// English chosen: the scene screen in the translation, the same values.
TEST_F(Q9rwizardScreen_, EnglishTranslation) {
  ASSERT_TRUE(Boards({{4711, 0, "30 30"}}));
  tarvo_test::WriteFile(ConfigDir() + "language.cfg", "EN\n");
  tarvo_test::WriteFile(tarvo_test::RootPath("/etc/tarvo/languages/programs.lang"),
                        "[Apenas PABX/]:EN[Only PABX towards the links/]\n");
  Start();
  Answer("Bem vindo ao Assistente", {"Enter"});
  Answer("Only PABX towards the links", {"Down", "Enter"});
  Answer("Utilizo sinaliza", {"Enter"});
  Answer("Parab", {"Enter"});
  EXPECT_EQ(End(), 0) << mPane->Stderr();
  EXPECT_EQ(LinkRole(4711, 0), (Texts{"R2 Digital", "false", "20"}));
  EXPECT_EQ(LinkRole(4711, 1), (Texts{"R2 Digital", "false", "20"}));
}

// Escape on the scene screen: status 3, the file as it was.
TEST_F(Q9rwizardScreen_, EscapeOnSceneKeepsTheFile) {
  ASSERT_TRUE(Boards({{4711, 0, "30 30"}}));
  const std::string before = "# by hand\n[Link0]\nNumDigEntrada=10\n";
  tarvo_test::WriteFile(BoardPath(4711), before);
  Start();
  Answer("Bem vindo ao Assistente", {"Enter"});
  Answer("Outro tipo de configura", {"Escape"});
  EXPECT_EQ(End(), 3);
  EXPECT_EQ(tarvo_test::ReadFile(BoardPath(4711)), before);
}

}  // namespace
