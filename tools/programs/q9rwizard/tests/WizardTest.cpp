// q9rwizard through the recording dialog: argument vectors, the step
// machine, the per-link screens, the files written and the ends.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "WizardKit.h"

namespace {

using boardfile_text::Texts;
using tarvo_test::FileExists;
using tarvo_test::ReadFile;
using tarvo_test::RecordingDialog;
using tarvo_test::WriteFile;
using namespace wizard_test;

// The argument after option in a recorded call, "<none>" without one.
std::string At(const Texts& call, const std::string& option) {
  for (size_t i = 0; i + 1 < call.size(); ++i)
    if (call[i] == option) return call[i + 1];
  return "<none>";
}

// A menu's tags and item texts, after "--menu" text height width list.
Texts MenuItems(const Texts& call, bool tags) {
  // With "--menu" at index m, the text is at m + 1, the three sizes at m + 2 to m + 4, the first
  // tag at m + 5 and its item at m + 6, hence the step of 2. Without "--menu", m equals
  // call.size() and the result is empty.
  Texts out;
  const size_t menu = std::find(call.begin(), call.end(), "--menu") - call.begin();
  for (size_t i = menu + 5 + (tags ? 0 : 1); i < call.size(); i += 2) out.push_back(call[i]);
  return out;
}
Texts Tags(const Texts& call) { return MenuItems(call, true); }
Texts Items(const Texts& call) { return MenuItems(call, false); }
// Height, width and list height of a menu.
Texts MenuSize(const Texts& call) {
  const size_t menu = std::find(call.begin(), call.end(), "--menu") - call.begin();
  // Both ends are clamped to the size of the call, so a call without "--menu" gives an empty
  // vector instead of iterators past the end.
  return Texts(call.begin() + std::min(call.size(), menu + 2), call.begin() + std::min(call.size(), menu + 5));
}

// Scripted answers: "STATUS [REPLY]" per screen.
void Script(RecordingDialog& dialog, const std::vector<std::pair<int, std::string>>& answers) {
  // Clearing also resets the count of recorded calls, which lets one dialog object serve many
  // cases. The statuses are dialog's own: 0 OK, 1 Cancel, 2 Help, 3 Extra. Their meaning depends
  // on the screen: on the global menus 1 quits and 3 goes back, while on the per-link lists 1 goes
  // back, 2 quits and 3 changes the selected link.
  dialog.Clear();
  for (const auto& a : answers) dialog.Answer(a.first, a.second);
}

const int kEscape = 255;

class Q9rwizard_ : public WizardBoards {
 protected:
  // Loops call this between runs so that a file written by one case cannot satisfy the checks of
  // the next. A file that does not exist is no error here.
  void RemoveFiles(std::initializer_list<int> serials) {
    for (int serial : serials) unlink(BoardPath(serial).c_str());
  }
};

// Scene per link, one link marked PABX, then ISDN for every link: the exact
// vectors of the scene menu and the per-link list, the question, the list
// rebuilt at once; the link's own role gives its side.
TEST_F(Q9rwizard_, ScenesPerLinkThenGlobalSignalling) {
  ASSERT_TRUE(Boards({{123, 0, "30 30"}}));
  RecordingDialog dialog;
  // In order: welcome, scene menu with 3 for link by link, Alterar on 0123-1, PABX for it, the
  // rebuilt list accepted, ISDN for all links, congratulations. The seven answers match calls 0 to
  // 6 below.
  Script(dialog, {{0, ""}, {0, "3"}, {3, "0123-1"}, {0, "1"}, {0, ""}, {0, "1"}, {0, ""}});
  const Outcome run = Wizard();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output, "");
  ASSERT_EQ(dialog.Calls(), 7);

  // The whole vector is compared here, so the order of the options counts too; the other screens
  // are checked option by option. Item 1 is preselected because a board with two links makes Run
  // start from mix_scene.
  EXPECT_EQ(dialog.Call(1),
            (Texts{"dialog", "--default-item", "1", "--extra-button", "--extra-label", "Retornar", "--no-label",
                   "Sair", "--cancel-label", "Sair", "--yes-label", "Prosseguir", "--ok-label", "Prosseguir",
                   "--title", " Cenário ", "--backtitle", "Assistente de Configuração da TARVO", "--menu",
                   "\nQual o cenário de utilização dos links E1?\n\n", "14", "60", "4", "0",
                   "Apenas central pública", "1", "Central pública (link 0) e PABX (link 1)", "2", "Apenas PABX", "3",
                   "Outro tipo de configuração..."}));

  const Texts list = dialog.Call(2);
  EXPECT_EQ(At(list, "--default-item"), "<none>");
  EXPECT_EQ(At(list, "--extra-label"), "Alterar");
  EXPECT_EQ(At(list, "--help-label"), "Sair");
  EXPECT_EQ(At(list, "--cancel-label"), "Retornar");
  EXPECT_EQ(At(list, "--ok-label"), "Prosseguir");
  EXPECT_NE(std::find(list.begin(), list.end(), "--help-button"), list.end());
  EXPECT_EQ(At(list, "--title"), " Cenário por link E1. ");
  EXPECT_EQ(At(list, "--menu"), "\nPara alterar o cenário, escolha o 'dispositivo-link' desejado e pressione 'Alterar': \n \n");
  // Height, width and rows; the last figure equals the number of tags listed.
  EXPECT_EQ(MenuSize(list), (Texts{"13", "65", "2"}));
  EXPECT_EQ(Tags(list), (Texts{"0123-0", "0123-1"}));
  EXPECT_EQ(Items(list), (Texts{"Central pública", "Central pública"}));

  const Texts detail = dialog.Call(3);
  EXPECT_EQ(At(detail, "--title"), " Cenário. ");
  EXPECT_EQ(At(detail, "--menu"),
            "\nPara qual cenário será utilizado o link '1' do dispositivo de número serial '0123'?\n \n");
  // Tag 0 is "Central pública", the role the list has just shown for this link.
  EXPECT_EQ(At(detail, "--default-item"), "0");
  EXPECT_EQ(At(detail, "--ok-label"), "Confirmar");
  EXPECT_EQ(MenuSize(detail), (Texts{"12", "50", "2"}));
  EXPECT_EQ(Items(detail), (Texts{"Central pública", "PABX"}));

  // Call 4 is the same list after the answer: link 1 has changed and link 0 has not.
  EXPECT_EQ(Items(dialog.Call(4)), (Texts{"Central pública", "PABX"}));

  const Texts signalling = dialog.Call(5);
  EXPECT_EQ(At(signalling, "--title"), " Sinalização. ");
  EXPECT_EQ(At(signalling, "--menu"), "\nQual a sinalização utilizada nos links E1?\n");
  EXPECT_EQ(At(signalling, "--default-item"), "0");
  // Line side and CAS EL7, tags 3 and 4, are offered although no single scene is set. Under scenes
  // 0 and 1 they are missing, as the menu test below shows.
  EXPECT_EQ(Tags(signalling), (Texts{"0", "1", "3", "4", "7"}));
  EXPECT_EQ(MenuSize(signalling), (Texts{"15", "50", "5"}));
  const Texts welcome = dialog.Call(0);
  EXPECT_EQ(At(welcome, "--title"), " Bem-vindo! ");
  EXPECT_EQ(At(welcome, "--ok-label"), "Prosseguir");
  EXPECT_EQ(At(welcome, "--msgbox"),
            "\nBem vindo ao Assistente de Configuração da Tarvo!\n\nNas telas seguintes, serão realizadas algumas "
            "perguntas sobre a sinalização utilizada nos links E1 e, se necessário, detalhes sobre esta sinalização. "
            "\n\nATENÇÃO: Esteja de posse destas informações antes de continuar o processo de configuração!");
  // A message box ends with its height and width, so the last two arguments are enough.
  EXPECT_EQ(Texts(welcome.end() - 2, welcome.end()), (Texts{"15", "60"}));
  const Texts congratulations = dialog.Call(6);
  EXPECT_EQ(At(congratulations, "--title"), " Parabéns! ");
  EXPECT_EQ(At(congratulations, "--ok-label"), "Sair");
  EXPECT_EQ(At(congratulations, "--msgbox"),
            "\nParabéns! Você acabou de configurar sua(s) placa(s) Tarvo em seu sistema GNU/Linux, podendo agora "
            "inicializar programas que realizam e recebem ligações \n\nATENÇÃO: Alguns programas externos, como o "
            "caso do Asterisk, podem necessitar de configurações próprias para funcionarem conforme desejado. ");

  // One ISDN answer gives two texts. With scenes chosen link by link there is no common scene, and
  // is_refer_source would be false for both links, so the network side of link 1 has to come from
  // the role it was given on the list.
  EXPECT_EQ(LinkRole(123, 0), (Texts{"RDSI Usuario", "true", "04"}));
  EXPECT_EQ(LinkRole(123, 1), (Texts{"RDSI Rede", "false", "20"}));
}

// The items and the preselected item of the two global menus.
TEST_F(Q9rwizard_, GlobalMenusOfferByClassAndScene) {
  ASSERT_TRUE(Boards({{123, 0, "30 30"}}));
  // This file overrides the type of a board by serial: "123=4" makes the board emulated as type 0
  // count as type 4, which has a single link.
  const std::string devtypes = tarvo_test::RootPath("/etc/tarvo/config/devtypes.cfg");
  const struct {
    const char* name;
    bool type4;  // the board simulated as type 4: class 1
    // The last answer of a case is always Escape, given on the menu under test. The index in call
    // is therefore the number of answers minus one, and the run must stop right there.
    std::vector<std::pair<int, std::string>> answers;
    int call;
    Texts tags;
    const char* preselected;
  } cases[] = {
      {"class 2 scene", false, {{0, ""}, {kEscape, ""}}, 1, {"0", "1", "2", "3"}, "1"},
      {"class 1 scene", true, {{0, ""}, {kEscape, ""}}, 1, {"0", "2", "3"}, "0"},
      {"scene 0", false, {{0, ""}, {0, "0"}, {kEscape, ""}}, 2, {"0", "1", "7"}, "0"},
      {"scene 1", false, {{0, ""}, {0, "1"}, {kEscape, ""}}, 2, {"0", "1", "7"}, "0"},
      {"scene 2", false, {{0, ""}, {0, "2"}, {kEscape, ""}}, 2, {"0", "1", "3", "4", "7"}, "0"},
      // Per-link signalling, back from its list: the signalling is absent.
      {"signalling absent", false, {{0, ""}, {0, "1"}, {0, "7"}, {1, ""}, {kEscape, ""}}, 4, {"0", "1", "7"}, "7"},
      // Per-link scenes, back from the signalling screen: scene absent.
      {"scene absent", false, {{0, ""}, {0, "3"}, {0, ""}, {3, ""}, {kEscape, ""}}, 4, {"0", "1", "2", "3"}, "3"},
  };
  RecordingDialog dialog;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.type4) {
      WriteFile(devtypes, "123=4\n");
    } else {
      // The override stays on disk between runs, so the cases that need the two-link board have to
      // delete it.
      unlink(devtypes.c_str());
    }
    Script(dialog, c.answers);
    // Escape on the scene or signalling menu makes Run return 3, before any board file is written.
    EXPECT_EQ(Wizard().status, 3);
    ASSERT_EQ(dialog.Calls(), c.call + 1);
    EXPECT_EQ(Tags(dialog.Call(c.call)), c.tags);
    // The preselected tag shows the state kept between steps. After a return from a per-link list
    // it is that menu's link by link entry, 7 for signalling or 3 for scene, not the default the
    // run began with.
    EXPECT_EQ(At(dialog.Call(c.call), "--default-item"), c.preselected);
    EXPECT_FALSE(FileExists(BoardPath(123)));
  }
}

// Global answers by scene and signalling.
TEST_F(Q9rwizard_, GlobalAnswersSetEveryLink) {
  ASSERT_TRUE(Boards({{123, 0, "30 30"}}));
  // Expected roles follow is_refer_source. Under scene 1 link 0 is even and faces the public
  // exchange ("true", "04", user side), while link 1 is odd and faces a PABX ("false", "20",
  // network side). Signalling 3 and 4 are paired with scene 2 because the menus of scenes 0 and 1
  // do not offer them.
  const struct {
    const char* scene;
    const char* signalling;
    Texts link0, link1;
  } cases[] = {
      {"1", "0", {"R2 Digital", "true", "04"}, {"R2 Digital", "false", "20"}},
      {"1", "1", {"RDSI Usuario", "true", "04"}, {"RDSI Rede", "false", "20"}},
      {"0", "1", {"RDSI Usuario", "true", "04"}, {"RDSI Usuario", "true", "04"}},
      {"2", "1", {"RDSI Rede", "false", "20"}, {"RDSI Rede", "false", "20"}},
      {"2", "3", {"Line Side", "false", "20"}, {"Line Side", "false", "20"}},
      {"2", "4", {"CAS EL7", "false", "20"}, {"CAS EL7", "false", "20"}},
  };
  RecordingDialog dialog;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scene) + " " + c.signalling);
    RemoveFiles({123});
    Script(dialog, {{0, ""}, {0, c.scene}, {0, c.signalling}, {0, ""}});
    EXPECT_EQ(Wizard().status, 0);
    EXPECT_EQ(LinkRole(123, 0), c.link0);
    EXPECT_EQ(LinkRole(123, 1), c.link1);
  }
}

// Per-link ISDN takes the network side by the scene, or with the scenes
// chosen link by link by the link's own role.
TEST_F(Q9rwizard_, PerLinkIsdnSides) {
  ASSERT_TRUE(Boards({{123, 0, "30 30"}}));
  using Answers = std::vector<std::pair<int, std::string>>;
  // Starts at the signalling menu: 7 opens the per-link list, each link is changed to ISDN in
  // turn, then the list is accepted and the congratulations box closed. These answers are the same
  // in all four cases, so a difference in the written texts can only come from the scene.
  const Answers perLinkIsdn = {{0, "7"}, {3, "0123-0"}, {0, "1"}, {3, "0123-1"}, {0, "1"}, {0, ""}, {0, ""}};
  const struct {
    const char* name;
    Answers scenes;
    const char* link0;
    const char* link1;
  } cases[] = {
      {"scene 0", {{0, "0"}}, "RDSI Usuario", "RDSI Usuario"},
      {"scene 1", {{0, "1"}}, "RDSI Usuario", "RDSI Rede"},
      {"scene 2", {{0, "2"}}, "RDSI Rede", "RDSI Rede"},
      {"link 1 marked PABX", {{0, "3"}, {3, "0123-1"}, {0, "1"}, {0, ""}}, "RDSI Usuario", "RDSI Rede"},
  };
  RecordingDialog dialog;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoveFiles({123});
    // The script is put together in screen order: welcome, the scene answers of the case, then the
    // shared signalling answers.
    Answers answers{{0, ""}};
    answers.insert(answers.end(), c.scenes.begin(), c.scenes.end());
    answers.insert(answers.end(), perLinkIsdn.begin(), perLinkIsdn.end());
    Script(dialog, answers);
    EXPECT_EQ(Wizard().status, 0);
    EXPECT_EQ(LinkValue(123, 0, "Sinalizacao"), c.link0);
    EXPECT_EQ(LinkValue(123, 1, "Sinalizacao"), c.link1);
  }
}

// The board file a test board has after a Boardfile write of its defaults
// with one option changed (none when name is empty); on disk with a
// comment line before it, which a rewrite drops.
std::string Prepared(int serial, uint32_t links, const std::vector<int32_t>& channels, ZDeviceType type,
                     const std::string& name = "", const std::string& value = "") {
  // Removing the earlier file keeps its contents out of the text returned below.
  unlink(BoardPath(serial).c_str());
  {
    Boardfile file(static_cast<uint32_t>(serial), links, channels, type);
    if (!name.empty()) {
      EXPECT_TRUE(file.linkSections.at(0)->change(name, value)) << name;
    }
    EXPECT_TRUE(file.provide());
  }
  const std::string text = ReadFile(BoardPath(serial));
  // The returned text lacks the "# old" line that is now on disk. A later comparison with it
  // therefore proves two things: the file was rewritten, since an untouched one would still begin
  // with the comment, and its options did not change.
  WriteFile(BoardPath(serial), "# old\n" + text);
  return text;
}

// A mix of boards on the per-link signalling road: what is listed and
// offered, what each answer writes, and which files the global scene
// leaves alone.
TEST_F(Q9rwizard_, PerLinkSignallingOnABoardMix) {
  // Seven boards of different types. Serial 12345 has five digits to test the tags, 400 is
  // emulated with two channel groups though its type has one link, and 100 and 900 have no E1 link
  // to list.
  ASSERT_TRUE(Boards({{123, 0, "30 30"},
                      {12345, 0, "30 30"},
                      {300, 3, "30 30"},
                      {400, 4, "30 30"},
                      {100, 1, "8"},
                      {900, 9, "8"},
                      {1600, 16, "30 30"}}));
  // The value 10 differs from both 04 and 20, the values a scene sets, so an overwrite by the
  // global scene would show in the comparison at the end.
  const std::string e1fxs = Prepared(1600, 2, {30, 30}, zdtE1FXSHvx, "NumDigEntrada", "10");
  const std::string fxo = Prepared(100, 1, {8}, zdtFXO);
  Prepared(12345, 2, {30, 30}, zdtE1);
  {
    Boardfile file(12345, 2, {30, 30}, zdtE1);
    // "Desativado" is not among the texts sinalizacao_to_signaling knows. It reads back as
    // sig_variable, which the list shows as "Inativo/outro".
    ASSERT_TRUE(file.linkSections.at(1)->change("Sinalizacao", "Desativado"));
    ASSERT_TRUE(file.provide());
  }
  RecordingDialog dialog;
  // Welcome, scene 2 and link by link signalling come first. Then list and detail screens
  // alternate: three links are changed, the change of 12345-1 is cancelled with status 1, and the
  // list is accepted. The lists are calls 3, 5, 7, 9 and 11, the details the even calls from 4 to
  // 10.
  Script(dialog, {{0, ""},
                  {0, "2"},
                  {0, "7"},
                  {3, "0123-1"}, {0, "1"},
                  {3, "0300-0"}, {0, "1"},
                  {3, "0300-1"}, {0, "0"},
                  {3, "12345-1"}, {1, ""},
                  {0, ""},
                  {0, ""}});
  const Outcome run = Wizard();
  EXPECT_EQ(run.status, 0) << run.output;
  ASSERT_EQ(dialog.Calls(), 13);

  // Serials are padded to four digits, and 12345 keeps its five. The order is that of the boards
  // above, not of the serials. Board 400 appears with link 0 alone.
  const Texts tags = {"0123-0", "0123-1", "12345-0", "12345-1", "0300-0", "0300-1", "0400-0", "1600-0", "1600-1"};
  for (int call : {3, 5, 7, 9, 11}) EXPECT_EQ(Tags(dialog.Call(call)), tags) << call;
  const Texts list = dialog.Call(3);
  EXPECT_EQ(At(list, "--title"), " Sinalização por link E1. ");
  EXPECT_EQ(At(list, "--menu"),
            "\nPara alterar a sinalização, escolha o 'dispositivo-link' desejado e pressione 'Alterar': \n\n");
  EXPECT_EQ(At(list, "--extra-label"), "Alterar");
  EXPECT_EQ(MenuSize(list), (Texts{"20", "60", "9"}));
  // Items run parallel to the tags, so index 1 is 0123-1 and index 3 is 12345-1.
  EXPECT_EQ(Items(list)[1], "R2/MFC Digital (Brasil)");
  EXPECT_EQ(Items(list)[3], "Inativo/outro");
  // The list shown after the first detail screen already carries the new signalling.
  EXPECT_EQ(Items(dialog.Call(5))[1], "RDSI (EURO ISDN)");

  const Texts detail = dialog.Call(4);
  EXPECT_EQ(At(detail, "--menu"),
            "\nQual a sinalização utilizada no link '1' do dispositivo de número serial '0123'?\n\n");
  // Tag 7 is missing here: it stands for choosing link by link, which makes no sense for a single
  // link.
  EXPECT_EQ(Tags(detail), (Texts{"0", "1", "3", "4"}));
  EXPECT_EQ(MenuSize(detail), (Texts{"14", "50", "4"}));
  EXPECT_EQ(At(detail, "--default-item"), "0");
  const Texts passive = dialog.Call(6);
  // Board 300 gets the open CAS and CCS entries, 5 and 6, in place of line side and CAS EL7.
  EXPECT_EQ(Tags(passive), (Texts{"0", "1", "5", "6"}));
  EXPECT_EQ(Items(passive), (Texts{"R2/MFC Digital (Brasil)", "RDSI (EURO ISDN)", "CAS Aberto", "CCS Aberto"}));
  // The preselection comes from the file: "Desativado" maps to sig_variable, which is 7.
  EXPECT_EQ(At(dialog.Call(10), "--default-item"), "7");
  EXPECT_EQ(At(dialog.Call(10), "--menu"),
            "\nQual a sinalização utilizada no link '1' do dispositivo de número serial '12345'?\n\n");

  EXPECT_EQ(LinkRole(123, 0), (Texts{"R2 Digital", "false", "20"}));
  EXPECT_EQ(LinkRole(123, 1), (Texts{"RDSI Rede", "false", "20"}));
  // Cancelling the detail screen kept the signalling text, yet the scene still set the other two
  // options of the link to their PABX values.
  EXPECT_EQ(LinkRole(12345, 1), (Texts{"Desativado", "false", "20"}));
  // Scene 2 puts this link on the network side, but the passive variant takes precedence in
  // signaling_to_sinalizacao. The same ISDN answer gave "RDSI Rede" on board 123.
  EXPECT_EQ(LinkValue(300, 0, "Sinalizacao"), "RDSI Passivo");
  EXPECT_EQ(LinkValue(300, 1, "Sinalizacao"), "R2 Aberto");
  EXPECT_EQ(LinkRole(400, 0), (Texts{"R2 Digital", "false", "20"}));
  // One link block is written, although the emulator was given channels for two.
  EXPECT_EQ(boardfile_text::Headers(ReadFile(BoardPath(400))), (Texts{"[Geral]", "[Link0]"}));
  // Equality with the prepared text means the file was rewritten without its "# old" line while
  // NumDigEntrada stayed at 10.
  EXPECT_EQ(ReadFile(BoardPath(1600)), e1fxs);
  EXPECT_EQ(ReadFile(BoardPath(100)), fxo);
  // A board that never appears in the list still has a board file after the run.
  EXPECT_TRUE(FileExists(BoardPath(900)));
}

// A type-16 board makes class 2; global answers leave its content alone.
TEST_F(Q9rwizard_, E1FxsBoardKeepsItsContentUnderGlobalAnswers) {
  ASSERT_TRUE(Boards({{1600, 16, "30 30"}}));
  const std::string before = Prepared(1600, 2, {30, 30}, zdtE1FXSHvx, "NumDigEntrada", "10");
  RecordingDialog dialog;
  // Scene 1 with ISDN would turn link 0 of a plain E1 board into "RDSI Usuario" with 04 digits, so
  // the comparison below would fail if the answers reached this board.
  Script(dialog, {{0, ""}, {0, "1"}, {0, "1"}, {0, ""}});
  EXPECT_EQ(Wizard().status, 0);
  ASSERT_EQ(dialog.Calls(), 4);
  EXPECT_EQ(Tags(dialog.Call(1)), (Texts{"0", "1", "2", "3"}));
  EXPECT_EQ(ReadFile(BoardPath(1600)), before);
}

// Every way out before the end leaves the files as they were.
TEST_F(Q9rwizard_, EndsBeforeTheLastStepWriteNothing) {
  ASSERT_TRUE(Boards({{123, 0, "30 30"}}));
  // A rewrite drops comment lines, so finding "# kept" again shows that the file was not written
  // at all, not even with equal values.
  const std::string before = "# kept\n[Link1]\nNumDigEntrada=10\n";
  const std::string invalid = "ERROR: Invalid 'board-link' specification!\n";
  // Status 1 is a refused welcome or a dialog that cannot be run, 2 a list reply that
  // reply_board_link rejects, 3 a quit on a later screen. The three bad replies fail differently:
  // "0123" has one part, "ab-1" has two but the first is no number, and "0123-1-2" has three.
  const struct {
    const char* name;
    std::vector<std::pair<int, std::string>> answers;
    const char* arguments;
    const char* environment;
    int status;
    std::string output;
  } cases[] = {
      {"escape on welcome", {{kEscape, ""}}, "", "", 1, ""},
      {"escape on scene", {{0, ""}, {kEscape, ""}}, "", "", 3, ""},
      {"sair on scene", {{0, ""}, {1, ""}}, "", "", 3, ""},
      {"scene reply not a number", {{0, ""}, {0, "x1"}}, "", "", 3, ""},
      {"back from scene to welcome", {{0, ""}, {3, ""}, {kEscape, ""}}, "", "", 1, ""},
      {"escape on congratulations", {{0, ""}, {0, "1"}, {0, "0"}, {kEscape, ""}}, "", "", 3, ""},
      {"sair on signalling list", {{0, ""}, {0, "1"}, {0, "7"}, {2, ""}}, "", "", 3, ""},
      {"list reply without link", {{0, ""}, {0, "3"}, {3, "0123"}}, "", "", 2, invalid},
      {"list reply not numbers", {{0, ""}, {0, "3"}, {3, "ab-1"}}, "", "", 2, invalid},
      {"list reply of three parts", {{0, ""}, {0, "1"}, {0, "7"}, {3, "0123-1-2"}}, "", "", 2, invalid},
      {"global, back to the scene", {{3, ""}, {kEscape, ""}}, "--global", "", 3, ""},
      {"no dialog", {}, "", "PATH=/nonexistent", 1,
       "ERROR: 'dialog' not found! Have you read the installation instructions?\n"},
      {"detail screen without dialog", {{0, ""}, {0, "3"}, {3, "0123-1"}, {123, ""}}, "", "", 1,
       "ERROR: 'dialog' not found! Have you read the installation instructions?\n"},
  };
  RecordingDialog dialog;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case, so a case that did change the file cannot affect the next one.
    WriteFile(BoardPath(123), before);
    Script(dialog, c.answers);
    const Outcome run = Wizard(c.arguments, c.environment);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, c.output);
    EXPECT_EQ(ReadFile(BoardPath(123)), before);
  }
}

// "--global": no welcome or congratulations box.
TEST_F(Q9rwizard_, GlobalRunShowsOnlyTheQuestions) {
  ASSERT_TRUE(Boards({{123, 0, "30 30"}}));
  RecordingDialog dialog;
  // Two answers are enough: step 1 passes straight to the scene menu and step 6 skips the
  // congratulations box. The role checked below shows that the files are still written.
  Script(dialog, {{0, "1"}, {0, "0"}});
  EXPECT_EQ(Wizard("--global").status, 0);
  ASSERT_EQ(dialog.Calls(), 2);
  EXPECT_EQ(At(dialog.Call(0), "--title"), " Cenário ");
  EXPECT_EQ(LinkRole(123, 1), (Texts{"R2 Digital", "false", "20"}));
}

// The device query fails before the wizard looks at its mode, so the run with --global shows the
// same box and ends with the same status 2.
TEST_F(Q9rwizard_, NoBoardShowsTheDiscoveryError) {
  // No emulator: no board is found.
  for (const char* arguments : {"", "--global"}) {
    SCOPED_TRACE(arguments);
    RecordingDialog dialog;
    Script(dialog, {{0, ""}});
    const Outcome run = Wizard(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.output, "");
    ASSERT_EQ(dialog.Calls(), 1);
    const Texts box = dialog.Call(0);
    EXPECT_EQ(At(box, "--title"), " Erro obtendo informações! ");
    EXPECT_EQ(At(box, "--ok-label"), "Sair");
    EXPECT_EQ(At(box, "--msgbox"),
              "\nNão foi possível obter informações das placas Tarvo do sistema. Isto pode significar que não há "
              "placas instaladas,  ou o driver de kernel não foi carregado com sucesso, ou que há algum problema com a "
              "instalação.Por favor, verifique a instalação das placas e tente inicializar este assistente "
              "novamente.\n\nATENÇÃO: Não manuseie a placa enquanto o computador estiver ligado, pois isto pode "
              "causar danos irreparáveis ao hardware.");
    const size_t text = std::find(box.begin(), box.end(), "--msgbox") - box.begin();
    // The slice runs from just after the message to the end of the call, so it also shows that
    // nothing follows the height and width.
    EXPECT_EQ(Texts(box.begin() + text + 2, box.end()), (Texts{"15", "70"}));
  }
}

// Without an E1 link an interactive run explains itself and ends with 1, while a --global run ends
// quietly with 0. Both return before apply_answers, so no file appears for board 100, unlike in
// the mixed set above, where boards without E1 links are written too.
TEST_F(Q9rwizard_, OnlyNonE1Boards) {
  ASSERT_TRUE(Boards({{100, 1, "8"}}));
  RecordingDialog dialog;
  Script(dialog, {{0, ""}});
  EXPECT_EQ(Wizard().status, 1);
  ASSERT_EQ(dialog.Calls(), 1);
  EXPECT_EQ(At(dialog.Call(0), "--title"), " Sem placas de link E1. ");
  EXPECT_EQ(At(dialog.Call(0), "--ok-label"), "Prosseguir");
  EXPECT_EQ(At(dialog.Call(0), "--msgbox"),
            "\nEste assistente tem a função de auxiliar na configuração de placas Tarvo de interface E1, mas não "
            "foram detectadas placas desta natureza no sistema.  Favor instalar a(s) placa(s), observando os "
            "procedimentos corretos de instalação,  para então executar este assistente.");
  EXPECT_FALSE(FileExists(BoardPath(100)));

  // The scripted answer goes unused; the call clears the earlier recording so that a count of 0 is
  // meaningful.
  Script(dialog, {{0, ""}});
  const Outcome global = Wizard("--global");
  EXPECT_EQ(global.status, 0);
  EXPECT_EQ(global.output, "");
  EXPECT_EQ(dialog.Calls(), 0);
  EXPECT_FALSE(FileExists(BoardPath(100)));
}

// A configuration directory that cannot be written: the messages, status 1
// and the old files as they were.
TEST_F(Q9rwizard_, UnwritableDirectoryReported) {
  // Two boards, so that a failure on the first must not keep the second from being tried and
  // reported.
  ASSERT_TRUE(Boards({{123, 0, "30 30"}, {124, 0, "30 30"}}));
  const std::string dir = Boardfile::Directory();
  const std::string before = "[Link1]\nNumDigEntrada=10\n";
  WriteFile(BoardPath(123), before);
  WriteFile(BoardPath(124), before);
  // The directory is bound onto itself to make it a mount point of its own, which the next call
  // can then turn read-only without touching the rest of the file system. A read-only mount stops
  // root as well, which permission bits would not. The test needs the right to mount.
  ASSERT_EQ(mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
  RecordingDialog dialog;
  Script(dialog, {{0, ""}, {0, "1"}, {0, "0"}, {0, ""}});
  const Outcome run = Wizard();
  // Unmounted before the checks, so the directory is writable again whatever they find.
  umount(dir.c_str());
  EXPECT_EQ(run.status, 1);
  // The problem surfaces in the last step, after all four screens have been answered.
  EXPECT_EQ(dialog.Calls(), 4);
  for (int serial : {123, 124}) {
    // The expected text stops at the path without a closing quote, so a suffix after the file name
    // in the message is accepted.
    const std::string line = "q9rwizard: unable to open file '" + BoardPath(serial);
    EXPECT_NE(run.output.find(line), std::string::npos) << run.output;
    EXPECT_EQ(ReadFile(BoardPath(serial)), before);
  }
}

// Arguments are handled before the boards are queried, so no emulator is started. With "-h -v" the
// help wins, and it lists the options by name rather than in the order main inserts them.
TEST_F(Q9rwizard_, CommandLine) {
  const struct {
    const char* arguments;
    int status;
    const char* output;
  } cases[] = {
      {"-h -v",
       0,
       "\nq9rwizard -- boards configuration wizard.\n\n"
       "--global, -g                no welcome/congratulations/error screen\n"
       "--help, -h                  this help message\n"
       "--version, -v               show version\n\n"},
      {"-v", 0, "q9rwizard v2.1\n"},
      {"--global=x", 1, "q9rwizard: arguments error: option '--global=x' does not take arguments\n"},
      {"global", 1, "q9rwizard: arguments error: invalid syntax in token 'global'\n"},
      {"--quiet", 1, "q9rwizard: arguments error: option '--quiet' is unknown\n"},
  };
  RecordingDialog dialog;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    const Outcome run = Wizard(c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.output, c.output);
  }
  // The dialog is not cleared between cases, so this count covers all of them: none opened a
  // screen.
  EXPECT_EQ(dialog.Calls(), 0);
}

}  // namespace
