// The wizard's dialog screens. Texts are ISO-8859-1 literals: translated,
// then recoded to the terminal's encoding where the screen says so.
#include <iostream>

#include "Format.h"
#include "International.h"
#include "Wizard.h"
#include "dialoguer.h"
#include "encoder.h"

namespace {

// Shows the wizard's dialog boxes and menus and turns the replies into return codes. Message boxes
// go through ShowBox(); menus go through RunMenu(), whose answer is checked by NotRun() and then
// read by Chosen(). The global menus keep the choice in an Optional, while the per-link lists loop
// over a detail screen that changes the link's section in its board file. The titles and item
// texts they share are strings that ReadToTranslate() replaces, so it has to run before the first
// screen.
const char* const kUnableToWait = "ERROR: Unable to wait for dialog, still not running?";
const char* const kNotFound = "ERROR: 'dialog' not found! Have you read the installation instructions?";

// Translated and recoded.
std::string TR(const char* text) { return encoder::recode_env(encoder::ISO8859_1, ztxt(text)); }
// Translated only.
std::string T(const char* text) { return ztxt(text); }

// Raw ISO-8859-1 Portuguese until ReadToTranslate() gives these strings the translated texts.
// signaling_to_string() hands out references to some of them.
std::string backtitle = "Assistente de Configura\347\343o da TARVO";
std::string ceo_scene_str = "Apenas central p\372blica";
std::string mix_scene_str = "Central p\372blica (link 0) e PABX (link 1)";
std::string pbx_scene_str = "Apenas PABX";
std::string var_scene_str = "Outro tipo de configura\347\343o...";
std::string ceo_link_str = "Central p\372blica";
std::string pbx_link_str = "PABX";
std::string sig_r2_br_str = "R2/MFC Digital (Brasil)";
std::string sig_rdsi_str = "RDSI (EURO ISDN)";
std::string sig_line_side_str = "Line Side";
std::string sig_cas_el7_str = "CAS EL7";
std::string sig_open_cas_str = "CAS Aberto";
std::string sig_open_ccs_str = "CCS Aberto";
std::string sig_variable_str = "Utilizo sinaliza\347\365es diferenciadas...";
std::string sig_inative_str = "Inativo/outro";

// The two answers that mean the dialog program did not run: their message,
// true.
bool NotRun(dialoguer::result_type result) {
  // This result and the next come with different messages: here the wait failed, there the program
  // wasn't found.
  if (result == dialoguer::result_none) {
    std::cerr << kUnableToWait << std::endl;
    return true;
  }
  if (result == dialoguer::result_missing) {
    std::cerr << kNotFound << std::endl;
    return true;
  }
  return false;
}

// "\n" and the pieces, each translated and recoded.
std::string Text(std::initializer_list<const char*> pieces) {
  std::string text = "\n";
  // Each piece is looked up by itself, so the places where a text is split are part of its
  // translation keys. Moving a split means changing the translations as well.
  for (const char* piece : pieces) text += TR(piece);
  return text;
}

// A question holding numbers: translated, filled, then recoded.
std::string Question(const char* question, unsigned long link, unsigned long serial) {
  // Translated before the numbers go in, as the key is the text with its placeholders. A
  // translation must keep them in the same order, link and then serial.
  const std::string filled =
      (::Format(ztxt(question)) % static_cast<unsigned>(link) % static_cast<unsigned>(serial)).str();
  return encoder::recode_env(encoder::ISO8859_1, filled);
}

dialoguer::result_type ShowBox(const std::string& title, unsigned width, const std::string& label,
                               const std::string& text) {
  // The height is fixed at 15 lines; a longer text needs a wider box.
  dialoguer::msgbox box(title, backtitle, width, 15, text);
  box.label(dialoguer::button_ok, label);
  box.show();
  return box.wait();
}

// A menu run once: the result and, after OK or Extra, the tag.
struct Answer {
  dialoguer::result_type result;
  // Empty after any other result.
  std::string tag;
};

struct Labels {
  const char* ok;
  const char* extra;
  const char* cancel;
  const char* help;  // null: no Help button
};

Answer RunMenu(const std::string& title, unsigned width, unsigned height, const std::string& text,
               const dialoguer::menu_items& items, const std::string& preselected, const Labels& labels) {
  // The item count is also passed as the height of the list, so the items fit without scrolling if
  // the box is high enough.
  dialoguer::menu menu(title, backtitle, width, height, text, static_cast<unsigned>(items.size()), items);
  menu.label(dialoguer::button_ok, T(labels.ok));
  menu.label(dialoguer::button_extra, T(labels.extra));
  menu.label(dialoguer::button_cancel, T(labels.cancel));
  if (labels.help) menu.label(dialoguer::button_help, T(labels.help));
  // With no tag given, the choice of the first highlighted item is left to the dialog.
  if (!preselected.empty()) menu.selected(preselected);
  menu.show();
  Answer answer{menu.wait(), ""};
  // The tag is asked for after these two results alone, because the other ends choose no item.
  if (answer.result == dialoguer::result_ok || answer.result == dialoguer::result_extra) answer.tag = menu.option();
  return answer;
}

// The number chosen with OK in v (-1 given back); otherwise 1 for Extra
// and 2 for every other end, a reply that is not a number included.
int Chosen(const Answer& answer, unsigned long& v) {
  // Extra is tested first, so its tag is not parsed. OK with tag "3" puts 3 in v and gives -1;
  // Cancel or Escape gives 2.
  if (answer.result == dialoguer::result_extra) return 1;
  if (answer.result != dialoguer::result_ok || !reply_number(answer.tag, v)) return 2;
  return -1;
}

// The buttons change meaning between the sets. Going back is Extra in the global and detail menus,
// which fits the 1 that Chosen() gives, but Cancel in the lists, where Extra is "Alterar".
// LinksLoop() therefore reads its results itself.
const Labels kGlobalMenu = {"Prosseguir", "Retornar", "Sair", nullptr};
const Labels kListMenu = {"Prosseguir", "Alterar", "Retornar", "Sair"};
const Labels kDetailMenu = {"Confirmar", "Retornar", "Sair", nullptr};

std::string Decimal(int value) { return (::Format("%d") % value).str(); }

// A global menu on its answer: a number chosen makes it present (0), the
// "variable" item makes it absent (3); 1 back, 2 quit.
template <typename Value>
int GlobalMenu(Optional<Value>& value, const char* title, unsigned width, const std::string& text,
               const dialoguer::menu_items& items, Value variable) {
  // An absent value highlights the "variable" item, both on a first visit and after that item was
  // chosen earlier.
  const std::string preselected = Decimal(value.present() ? value.value() : variable);
  // Ten lines are added for the frame, text and buttons: four items make a box of 14.
  const Answer answer = RunMenu(TR(title), width, static_cast<unsigned>(items.size()) + 10, text, items,
                                preselected, kGlobalMenu);
  if (NotRun(answer.result)) return 2;
  unsigned long v = 0;
  // Going back or quitting leaves the earlier value untouched.
  if (const int end = Chosen(answer, v); end >= 0) return end;
  // The item tags must be the decimal numbers of the enum, as v is compared with one here and cast
  // to one below.
  if (v == static_cast<unsigned long>(variable)) {
    value.clear();
    return 3;
  }
  value = static_cast<Value>(v);
  return 0;
}

// The file form of a link option; empty when it cannot be read.
std::string ReadOption(Section* link, const std::string& name) {
  std::string value;
  // The caller then sees an empty text, which equals neither "true" nor "false".
  if (!link->store(name, value)) value.clear();
  return value;
}

bool Listed(ZDeviceType type) {
  switch (type) {
    // The types left out are given by number. Any other type is listed, a new one included, until
    // its number is added here.
    case 1: case 2: case 5: case 8: case 9: case 10: case 11: case 12:
      return false;
    default:
      return true;
  }
}

// Every listed link: "%04d-%d" with the item text that describe gives.
template <typename Describe>
dialoguer::menu_items LinkItems(WizardBoards& boards, Describe describe) {
  dialoguer::menu_items items;
  for (size_t i = 0; i < boards.count(); ++i) {
    if (!Listed(boards.types[i]) || boards.links[i] == 0) continue;
    for (int32_t j = 0; j < boards.links[i]; ++j) {
      Section* link = link_section(boards.files[i], static_cast<unsigned long>(j));
      // The first missing section ends this board's links; the next board is still looked at.
      if (!link) break;
      // Serial 42 and link 1 give "0042-1". LinksLoop() takes the tag apart again with
      // reply_board_link().
      items.emplace_back((::Format("%04d-%d") % boards.serials[i] % j).str(), describe(link));
    }
  }
  return items;
}

// The loop of a per-link list: every "Alterar" runs the detail screen and
// shows the list again, rebuilt.
template <typename Describe, typename Detail>
int LinksLoop(WizardBoards& boards, const char* title, unsigned width, const std::string& text,
              Describe describe, Detail detail) {
  for (;;) {
    // Built anew on each pass, so a change made in the detail screen shows in the list at once.
    const dialoguer::menu_items items = LinkItems(boards, describe);
    const Answer answer =
        RunMenu(TR(title), width, static_cast<unsigned>(items.size()) + 11, text, items, "", kListMenu);
    if (NotRun(answer.result)) return 2;
    switch (answer.result) {
      case dialoguer::result_ok:
        return 0;
      // Cancel is "Retornar" in this menu and gives 1; the Help button, "Sair", and Escape reach
      // the default and give 2.
      case dialoguer::result_cancel:
        return 1;
      case dialoguer::result_extra: {
        unsigned long serial = 0, link = 0;
        if (!reply_board_link(answer.tag, serial, link)) {
          std::cerr << "ERROR: Invalid 'board-link' specification!" << std::endl;
          // A tag that can't be split names no link to change, so the program is ended with status
          // 2.
          throw wizard_exit{2};
        }
        // The detail screen's own return value isn't used: confirmed or left, it comes back to the
        // list. What it needs to pass further up has to be thrown.
        detail(serial, link);
        break;
      }
      default:
        return 2;
    }
  }
}

// The board of a detail screen: its position, -1 when no board has serial.
int DetailBoard(const WizardBoards& boards, unsigned long serial) {
  // Serials are stored signed, so the number parsed from the reply is converted before the search.
  return boards.board_from_serial(static_cast<int32_t>(serial));
}

}  // namespace

void ReadToTranslate() {
  // Each string is set from its literal and not from its present value, so a second call after a
  // change of language doesn't translate a translation. The texts given to T() are plain ASCII in
  // Portuguese, and names such as "Line Side" aren't translated at all.
  backtitle = TR("Assistente de Configura\347\343o da TARVO");
  ceo_scene_str = TR("Apenas central p\372blica");
  mix_scene_str = TR("Central p\372blica (link 0) e PABX (link 1)");
  pbx_scene_str = T("Apenas PABX");
  var_scene_str = TR("Outro tipo de configura\347\343o...");
  ceo_link_str = TR("Central p\372blica");
  pbx_link_str = "PABX";
  sig_r2_br_str = TR("R2/MFC Digital (Brasil)");
  sig_rdsi_str = "RDSI (EURO ISDN)";
  sig_line_side_str = "Line Side";
  sig_cas_el7_str = "CAS EL7";
  sig_open_cas_str = T("CAS Aberto");
  sig_open_ccs_str = T("CCS Aberto");
  sig_variable_str = TR("Utilizo sinaliza\347\365es diferenciadas...");
  sig_inative_str = T("Inativo/outro");
}

void no_e1_boards_screen() {
  // NotRun() is called for its message alone; whichever way the box ends, there is nothing more to
  // decide.
  NotRun(ShowBox(T(" Sem placas de link E1. "), 60, T("Prosseguir"),
                 Text({"Este assistente tem a fun\347\343o de auxiliar na configura\347\343o de ",
                       "placas Tarvo de interface E1, ",
                       "mas n\343o foram detectadas placas desta natureza no sistema.  ",
                       "Favor instalar a(s) placa(s), ", "observando os procedimentos corretos de instala\347\343o,  ",
                       "para ent\343o executar este assistente."})));
}

bool welcome_screen() {
  const std::string text =
      Text({"Bem vindo ao Assistente de Configura\347\343o da Tarvo!"}) + "\n\n" +
      TR("Nas telas seguintes, ser\343o realizadas algumas perguntas sobre a sinaliza\347\343o utilizada nos links E1 e,") +
      TR(" se necess\341rio, detalhes sobre esta sinaliza\347\343o. ") + "\n\n" +
      TR("ATEN\307\303O: Esteja de posse destas informa\347\365es ") + TR("antes de continuar o processo de configura\347\343o!");
  const dialoguer::result_type result = ShowBox(T(" Bem-vindo! "), 60, T("Prosseguir"), text);
  // False when the dialog didn't run or reported an error. Any other end, Escape included if it
  // has its own result, counts as having seen the text.
  return !NotRun(result) && result != dialoguer::result_error;
}

void query_error_screen() {
  const std::string text =
      Text({"N\343o foi poss\355vel obter informa\347\365es das placas Tarvo do sistema. ",
            "Isto pode significar que n\343o h\341 placas instaladas,  ",
            "ou o driver de kernel n\343o foi carregado com sucesso, ", "ou que h\341 algum problema com a instala\347\343o.",
            "Por favor, verifique a instala\347\343o das placas e tente inicializar este assistente novamente."}) +
      "\n\n" + TR("ATEN\307\303O: N\343o manuseie a placa enquanto o computador estiver ligado, ") +
      TR("pois isto pode causar danos irrepar\341veis ao hardware.");
  ShowBox(TR(" Erro obtendo informa\347\365es! "), 70, T("Sair"), text);
}

bool congratulations_screen() {
  const std::string text =
      Text({"Parab\351ns! Voc\352 acabou de configurar sua(s) placa(s) Tarvo em seu sistema GNU/Linux,",
            " podendo agora inicializar programas que realizam e recebem liga\347\365es "}) +
      "\n\n" + TR("ATEN\307\303O: Alguns programas externos, como o caso do Asterisk, ") +
      TR("podem necessitar de configura\347\365es pr\363prias para funcionarem conforme desejado. ");
  const dialoguer::result_type result = ShowBox(TR(" Parab\351ns! "), 60, T("Sair"), text);
  return !NotRun(result) && result != dialoguer::result_error;
}

int scene_screen(Optional<scene_type>& scene, e1_board_type e1) {
  const std::string text = Text({"Qual o cen\341rio de utiliza\347\343o dos links E1?", "\n\n"});
  dialoguer::menu_items items{{"0", ceo_scene_str}};
  // The mixed scene puts the PABX on link 1, so it is offered when some board has more than one
  // link. The other tags don't move up: without it they are 0, 2 and 3.
  if (e1 == e1_multiple) items.emplace_back("1", mix_scene_str);
  items.emplace_back("2", pbx_scene_str);
  items.emplace_back("3", var_scene_str);
  return GlobalMenu(scene, " Cen\341rio ", 60, text, items, var_scene);
}

int scene_links_screen(WizardBoards& boards) {
  const std::string text =
      Text({"Para alterar o cen\341rio, escolha o 'dispositivo-link' ", "desejado e pressione 'Alterar': "}) +
      "\n \n";
  return LinksLoop(
      boards, " Cen\341rio por link E1. ", 65, text,
      [](Section* link) { return ReadOption(link, "HabilitaLinkComoRefer") == "false" ? pbx_link_str : ceo_link_str; },
      [&boards](unsigned long serial, unsigned long link) { scene_link_screen(boards, serial, link); });
}

int scene_link_screen(WizardBoards& boards, unsigned long serial, unsigned long link) {
  const std::string text =
      "\n" +
      Question("Para qual cen\341rio ser\341 utilizado o link '%d' do dispositivo de n\372mero serial '%04d'?", link,
               serial) +
      "\n \n";
  const int board = DetailBoard(boards, serial);
  // A link the board file lacks (a reply no list offered) is treated as an
  // unknown board: nothing changes.
  Section* section = board < 0 ? nullptr : link_section(boards.files[board], link);
  // Item "1" is the PABX, stored as "false". An unknown board or an unreadable option starts on
  // item "0".
  const std::string preselected = section && ReadOption(section, "HabilitaLinkComoRefer") == "false" ? "1" : "0";
  const Answer answer = RunMenu(TR(" Cen\341rio. "), 50, 12, text, {{"0", ceo_link_str}, {"1", pbx_link_str}},
                                preselected, kDetailMenu);
  // Thrown and not returned, since LinksLoop() doesn't look at this screen's return value and
  // would show its list again.
  if (NotRun(answer.result)) throw wizard_exit{1};
  unsigned long v = 0;
  if (const int end = Chosen(answer, v); end >= 0) return end;
  if (section) {
    // The role and the digit count change as a pair, with the same values apply_answers() uses:
    // "false" with "20" for the PABX, "true" with "04" for the exchange.
    section->change("HabilitaLinkComoRefer", v == 1 ? "false" : "true");
    section->change("NumDigEntrada", v == 1 ? "20" : "04");
  }
  return 0;
}

int signaling_screen(Optional<signaling_type>& signaling, Optional<scene_type> scene, e1_board_type /*e1*/) {
  const std::string text = Text({"Qual a sinaliza\347\343o utilizada nos links E1?"}) + "\n";
  dialoguer::menu_items items{{"0", sig_r2_br_str}, {"1", sig_rdsi_str}};
  // Line Side and CAS EL7 are offered when the links are all PABX or when no common scene was
  // chosen. The tags skip from 1 to 3 because they are enum numbers and not positions.
  if (!scene.present() || scene.value() == pbx_scene) {
    items.emplace_back("3", sig_line_side_str);
    items.emplace_back("4", sig_cas_el7_str);
  }
  items.emplace_back("7", sig_variable_str);
  return GlobalMenu(signaling, " Sinaliza\347\343o. ", 50, text, items, sig_variable);
}

int signaling_links_screen(WizardBoards& boards, Optional<scene_type> scene) {
  const std::string text =
      Text({"Para alterar a sinaliza\347\343o, escolha o 'dispositivo-link' ", "desejado e pressione 'Alterar': "}) +
      "\n\n";
  return LinksLoop(
      boards, " Sinaliza\347\343o por link E1. ", 60, text,
      [](Section* link) {
        std::string value;
        // An unreadable option is listed under the name of the R2 signalling.
        if (!link->store("Sinalizacao", value)) return sig_r2_br_str;
        return signaling_to_string(sinalizacao_to_signaling(value));
      },
      [&boards, &scene](unsigned long serial, unsigned long link) {
        // The scene is captured by reference, which holds because the loop ends before this
        // function returns.
        signaling_link_screen(boards, scene, serial, link);
      });
}

int signaling_link_screen(WizardBoards& boards, Optional<scene_type> scene, unsigned long serial,
                          unsigned long link) {
  const std::string text =
      "\n" +
      Question("Qual a sinaliza\347\343o utilizada no link '%d' do dispositivo de n\372mero serial '%04d'?", link,
               serial) +
      "\n\n";
  const int board = DetailBoard(boards, serial);
  // The position is tested first, as an unknown serial gives -1 and must not index the types.
  const bool passive = board >= 0 && boards.types[board] == zdtPR;
  Section* section = board < 0 ? nullptr : link_section(boards.files[board], link);
  dialoguer::menu_items items{{"0", sig_r2_br_str}, {"1", sig_rdsi_str}};
  // A passive board gets the two open signallings, tags 5 and 6, in place of Line Side and CAS
  // EL7, tags 3 and 4.
  if (passive) {
    items.emplace_back("5", sig_open_cas_str);
    items.emplace_back("6", sig_open_ccs_str);
  } else {
    items.emplace_back("3", sig_line_side_str);
    items.emplace_back("4", sig_cas_el7_str);
  }
  const std::string preselected =
      section ? Decimal(sinalizacao_to_signaling(ReadOption(section, "Sinalizacao"))) : "0";
  const Answer answer = RunMenu(TR(" Sinaliza\347\343o. "), 50, 14, text, items, preselected, kDetailMenu);
  // As in the scene screen, a return value would be lost in LinksLoop().
  if (NotRun(answer.result)) throw wizard_exit{1};
  unsigned long v = 0;
  // Back and quit leave before any change to the section.
  if (const int end = Chosen(answer, v); end >= 0) return end;
  if (section) {
    // With the scenes chosen link by link, the link's own role decides the
    // side, as when the answers are applied.
    bool network = false;
    // For a passive board the side stays false, and the last argument of
    // signaling_to_sinalizacao() tells it apart.
    if (!passive) {
      // A common scene decides by the link number. Without one the stored role does: "false" means
      // the network side, the same test SignalingByRole() makes.
      network = scene.present() ? is_refer_source(scene, static_cast<int>(link))
                                : ReadOption(section, "HabilitaLinkComoRefer") == "false";
    }
    // This changes the section held by the board file object; apply_answers() passes those files
    // on to be written.
    section->change("Sinalizacao", signaling_to_sinalizacao(static_cast<signaling_type>(v), network, passive));
  }
  return 0;
}

const std::string& signaling_to_string(signaling_type value) {
  // The reference is to a string of this namespace, so it stays valid, but its text changes when
  // ReadToTranslate() runs.
  switch (value) {
    case sig_r2_br:
      return sig_r2_br_str;
    case sig_rdsi:
      return sig_rdsi_str;
    case sig_line_side:
      return sig_line_side_str;
    case sig_cas_el7:
      return sig_cas_el7_str;
    case sig_open_cas:
      return sig_open_cas_str;
    case sig_open_ccs:
      return sig_open_ccs_str;
    // Values without a name of their own end here, sig_variable among them.
    default:
      return sig_inative_str;
  }
}
