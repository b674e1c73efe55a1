// The settings form of the option-tree editor on a small tree
// (option-editor-tree): the boxes' arguments and replies through the
// recording dialog, and a walk through the tree on the real dialog in tmux.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Tmux.h"
#include "ToolsKit.h"

namespace {

using tarvo_test::BuildProgram;
using tarvo_test::FileExists;
using tarvo_test::ReadFile;
using tarvo_test::RootPath;
using tarvo_test::WriteFile;
using Words = std::vector<std::string>;

// Every option at its default, read back: nothing to save.
const char kSaved[] =
    "Ligado=false\nNivel=20\nNome=inicial\nPasso=01\nTempo=0.50\nLista=um\nModo=B\n";

std::string After(const Words& call, const std::string& option) {
  for (size_t i = 0; i + 1 < call.size(); ++i)
    if (call[i] == option) return call[i + 1];
  return "<none>";
}

// The items of a menu (tag, text) or of a list (tag, text, on) after the
// box option's text and sizes.
Words Items(const Words& call, const std::string& box) {
  const size_t at = std::find(call.begin(), call.end(), box) - call.begin();
  const size_t skip = box == "--inputbox" || box == "--msgbox" ? 4 : 5;
  return at + skip <= call.size() ? Words(call.begin() + at + skip, call.end()) : Words();
}

class OptionEditor_ : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(RootPath("/etc/tarvo/config/language.cfg"), "PT\n");
  }
  int Run(const std::string& argument = "") {
    tarvo_test::Child child({"/bin/sh", "-c", "exec '" + BuildProgram("option-editor-tree") + "' '" + argument +
                                                  "' 2>&1"});
    EXPECT_TRUE(child.WaitForEnd(60000));
    mOutput = child.Output();
    return child.Wait();
  }
  Words Call(int k) const { return mDialog->Call(k); }

  std::string mPath = RootPath("/tree.cfg");
  std::string mOutput;
  std::unique_ptr<tarvo_test::RecordingDialog> mDialog{new tarvo_test::RecordingDialog};
};

TEST_F(OptionEditor_, MenusListsAndTheWayOut) {
  mDialog->Answer(0, "06");  // Tempo
  mDialog->Answer(1);        // Cancelar
  mDialog->Answer(0, "00");  // Curta
  mDialog->Answer(255);      // Esc: back to the top
  mDialog->Answer(0, "01");  // Doze bytes!!
  mDialog->Answer(2);        // Sair: the exit path
  mDialog->Answer(1);        // Retornar: the same menu again
  mDialog->Answer(255);      // Esc: back to the top
  mDialog->Answer(1);        // Cancel of the top menu ("Sair")
  mDialog->Answer(0, "n");   // the file is missing: asked though nothing changed
  EXPECT_EQ(Run(mPath), 0) << mOutput;
  ASSERT_EQ(mDialog->Calls(), 10);
  EXPECT_FALSE(FileExists(mPath));

  const Words top = Call(0);
  EXPECT_EQ(After(top, "--title"), " Arvore de teste ");
  EXPECT_EQ(After(top, "--backtitle"), "Editor de teste");
  EXPECT_EQ(After(top, "--ok-label"), "Selecionar");
  EXPECT_EQ(After(top, "--cancel-label"), "Sair");
  EXPECT_EQ(After(top, "--help-label"), "<none>");
  EXPECT_EQ(After(top, "--default-item"), "<none>");
  EXPECT_EQ(Items(top, "--menu"),
            (Words{"00", "Curta        --->", "01", "Doze bytes!! --->", "02", "Interruptor", "03", "Nivel de sinal",
                   "04", "Nome livre", "05", "Passo inteiro", "06", "Tempo de espera"}));
  EXPECT_EQ(After(Call(1), "--ok-label"), "Confirmar");
  EXPECT_EQ(After(Call(1), "--cancel-label"), "Cancelar");
  EXPECT_EQ(After(Call(1), "--help-label"), "Sair");
  // Back on the entry just left.
  EXPECT_EQ(After(Call(2), "--default-item"), "06");
  const Words lower = Call(3);
  EXPECT_EQ(After(lower, "--title"), " Curta ");
  EXPECT_EQ(After(lower, "--cancel-label"), "Retornar");
  EXPECT_EQ(After(lower, "--help-label"), "Sair");
  EXPECT_EQ(Items(lower, "--menu"), (Words{"00", "Lista de nomes"}));
  EXPECT_EQ(After(Call(4), "--default-item"), "00");
  EXPECT_EQ(After(Call(5), "--title"), " Doze bytes!! ");
  const Words question = Call(6);
  EXPECT_EQ(After(question, "--title"), " Confirmação de salvamento. ");
  EXPECT_EQ(After(question, "--ok-label"), "Confirmar");
  EXPECT_EQ(After(question, "--cancel-label"), "Retornar");
  EXPECT_EQ(Items(question, "--menu"), (Words{"s", "Salvar as modificações.", "n", "Não salvar as modificações."}));
  EXPECT_EQ(After(Call(7), "--title"), " Doze bytes!! ");
  EXPECT_EQ(After(Call(8), "--default-item"), "01");
  EXPECT_EQ(After(Call(9), "--title"), " Confirmação de salvamento. ");
}

// Each option's edit box: the values offered, the reply and what it leaves.
TEST_F(OptionEditor_, EditBoxes) {
  const struct {
    const char* tag;
    const char* box;
    Words items;
    int status;
    const char* reply;
    const char* saved;  // the option's line, or "" when nothing is to save
  } cases[] = {
      {"06", "--radiolist",
       {"00", "0.00 s", "off", "01", "0.50 s", "on", "02", "1.00 s", "off", "03", "1.50 s", "off", "04", "2.00 s",
        "off"},
       0, "03", "Tempo=1.50"},
      {"03", "--radiolist", {"00", "10 ", "off", "01", "20 ", "on", "02", "30 ", "off"}, 0, "02", "Nivel=30"},
      {"05", "--radiolist", {"00", "00 ", "off", "01", "01 ", "on", "02", "02 ", "off"}, 0, "00", "Passo=00"},
      {"02", "--radiolist", {"00", "Ativado ", "off", "01", "Desativado ", "on"}, 0, "00", "Ligado=true"},
      // The value it has already: nothing to save.
      {"02", "--radiolist", {"00", "Ativado ", "off", "01", "Desativado ", "on"}, 0, "01", ""},
      // An empty reply keeps the value.
      {"05", "--radiolist", {"00", "00 ", "off", "01", "01 ", "on", "02", "02 ", "off"}, 0, "", ""},
      {"04", "--inputbox", {"inicial"}, 0, "outro nome", "Nome=outro nome"},
      {"04", "--inputbox", {"inicial"}, 1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + c.reply);
    WriteFile(mPath, kSaved);
    mDialog->Clear();
    mDialog->Answer(0, c.tag);
    mDialog->Answer(c.status, c.reply);
    mDialog->Answer(1);       // leave
    mDialog->Answer(0, "s");  // save, when asked
    EXPECT_EQ(Run(mPath), 0) << mOutput;
    const Words box = Call(1);
    EXPECT_EQ(Items(box, c.box), c.items);
    const bool changed = *c.saved != 0;
    EXPECT_EQ(mDialog->Calls(), changed ? 4 : 3);
    const std::string text = ReadFile(mPath);
    if (changed)
      EXPECT_NE(text.find(std::string(c.saved) + "\n"), std::string::npos) << text;
    else
      EXPECT_EQ(text, kSaved);
  }
}

// A check list confirmed with every item off: an empty list; a radio reply
// naming no item changes nothing and takes the exit path, whose "Retornar"
// shows the edit box again.
TEST_F(OptionEditor_, CheckListAndRepliesNamingNothing) {
  WriteFile(mPath, kSaved);
  mDialog->Answer(0, "00");  // Curta
  mDialog->Answer(0, "00");  // Lista
  mDialog->Answer(0, "");    // every item off
  mDialog->Answer(1);        // back
  mDialog->Answer(0, "01");  // Doze bytes!!
  mDialog->Answer(0, "00");  // Modo
  mDialog->Answer(0, "07");  // names no item: leave
  mDialog->Answer(1);        // Retornar in the question
  mDialog->Answer(0, "x");   // not a number: leave
  mDialog->Answer(0, "s");   // save
  EXPECT_EQ(Run(mPath), 0) << mOutput;
  ASSERT_EQ(mDialog->Calls(), 10);
  EXPECT_EQ(Items(Call(2), "--checklist"), (Words{"00", "um ", "on", "01", "dois ", "off", "02", "tres ", "off"}));
  EXPECT_EQ(After(Call(7), "--title"), " Confirmação de salvamento. ");
  EXPECT_EQ(After(Call(8), "--title"), " Modo de uso ");
  EXPECT_EQ(ReadFile(mPath), "Ligado=false\nNivel=20\nNome=inicial\nPasso=01\nTempo=0.50\nLista=@\nModo=B\n");
}

TEST_F(OptionEditor_, NoBoardBoxAndNoDialog) {
  mDialog->Answer(0);
  EXPECT_EQ(Run("--no-board"), 0) << mOutput;
  ASSERT_EQ(mDialog->Calls(), 1);
  const Words box = Call(0);
  EXPECT_EQ(After(box, "--title"), " Nenhuma placa encontrada. ");
  EXPECT_EQ(After(box, "--ok-label"), "OK");
  EXPECT_EQ(Items(box, "--msgbox"), Words());
  EXPECT_EQ(After(box, "--msgbox"),
            "\nSistema já inicializado, ou nenhuma placa foi encontrada em seu sistema.\n\n"
            "Verifique se o módulo do kernel foi devidamente carregado, "
            "e se não há outros programas abertos utilizando as placas.\n");
  const size_t at = std::find(box.begin(), box.end(), "--msgbox") - box.begin();
  ASSERT_EQ(at + 4, box.size());
  EXPECT_EQ(box[at + 2], "14");
  EXPECT_EQ(box[at + 3], "60");

  // Nothing to save: the top menu's line only.
  mDialog.reset();
  WriteFile(mPath, kSaved);
  tarvo_test::Child child({"/bin/sh", "-c", "PATH=/nonexistent exec '" + BuildProgram("option-editor-tree") +
                                                "' '" + mPath + "' 2>&1"});
  ASSERT_TRUE(child.WaitForEnd(60000));
  EXPECT_EQ(child.Wait(), 0);
  EXPECT_EQ(child.Output(), "Error: 'dialog' not found! Have you read the installation instructions?\n");
  EXPECT_EQ(ReadFile(mPath), kSaved);
}

// The real dialog: the padded subsection items, the cursor back on the
// entry left, a value picked and one typed, and a save that fails, is
// shown, and succeeds once the cause is gone.
TEST(OptionEditorTmux, WalkAndAFailedSave) {
  WriteFile(RootPath("/etc/tarvo/config/language.cfg"), "PT\n");
  const std::string path = RootPath("/tree.cfg");
  WriteFile(path, kSaved);
  tarvo_test::TmuxPane pane({BuildProgram("option-editor-tree"), path});
  auto shows = [&](const std::string& text) {
    if (pane.WaitFor(text)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no '" << text << "' on\n" << pane.Screen() << pane.Stderr();
  };
  ASSERT_TRUE(shows("00  Curta        --->"));
  ASSERT_TRUE(shows("01  Doze bytes!! --->"));
  ASSERT_TRUE(shows("06  Tempo de espera"));
  pane.Keys({"Down", "Enter"});
  ASSERT_TRUE(shows(" Modo de uso"));
  pane.Keys({"Escape"});
  ASSERT_TRUE(shows("Curta"));
  pane.Keys({"Enter"});  // the cursor is back on "Doze bytes!!"
  ASSERT_TRUE(shows(" Modo de uso"));
  pane.Keys({"Escape"});
  ASSERT_TRUE(shows("Curta"));
  pane.Keys({"End", "Enter"});
  ASSERT_TRUE(shows("04  2.00 s"));
  pane.Keys({"Home", "Down", "Down", "Down", "Space", "Enter"});  // 1.50 s
  ASSERT_TRUE(shows("Curta"));
  pane.Keys({"Up", "Up", "Enter"});  // Nome livre
  ASSERT_TRUE(shows("inicial"));
  pane.Keys({"C-u"});
  pane.Type("digitado");
  pane.Keys({"Enter"});
  ASSERT_TRUE(shows("Curta"));

  // The file a directory that is not empty: the rename fails.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  WriteFile(path + "/x", "");
  pane.Keys({"Escape"});
  ASSERT_TRUE(shows("Salvar as modifica"));
  pane.Keys({"s", "Enter"});
  ASSERT_TRUE(shows("unable to replace config file '" + path + "':"));
  ASSERT_TRUE(shows("Is a directory"));
  ASSERT_EQ(unlink((path + "/x").c_str()), 0);
  ASSERT_EQ(rmdir(path.c_str()), 0);
  pane.Keys({"Enter"});
  ASSERT_TRUE(shows("Curta"));
  pane.Keys({"Escape"});
  ASSERT_TRUE(shows("Salvar as modifica"));
  pane.Keys({"s", "Enter"});
  ASSERT_TRUE(pane.WaitExit()) << pane.Screen();
  EXPECT_EQ(pane.Status(), 0) << pane.Stderr();
  EXPECT_EQ(ReadFile(path), "Ligado=false\nNivel=20\nNome=digitado\nPasso=01\nTempo=1.50\nLista=um\nModo=B\n");
}

}  // namespace
