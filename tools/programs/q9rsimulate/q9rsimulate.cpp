// q9rsimulate: the E1 boards made to run as boards of another type, chosen
// per board in dialog screens and kept in "devtypes.cfg". Texts are
// ISO-8859-1 literals, translated and recoded to the terminal's encoding.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "Arguments.h"
#include "BoardInfo.h"
#include "Format.h"
#include "International.h"
#include "OptionEditor.h"
#include "Simulation.h"
#include "Strings.h"
#include "Verbose.h"
#include "ZHostSystem.h"
#include "dialoguer.h"
#include "encoder.h"

namespace {

const char* const kProgram = "q9rsimulate";

// The working copy of the table: main fills it from the file, simulation_option_screen edits it in
// place, and main writes it back only when main_run returns true.
SimulationTable config;
unsigned selected_board = 0;
// Set by each confirmed choice, even one that leaves the table as it was, so leaving the board
// list then still asks whether to save.
bool config_changed = false;
std::string backtitle = encoder::recode_env(encoder::ISO8859_1, "Simulador de placas TARVO");

// Translated and recoded.
std::string TR(const char* text) { return encoder::recode_env(encoder::ISO8859_1, ztxt(text)); }

// Has to run after InitList in main: the initializer of backtitle ran before main, and only
// recoded the text.
void ReadToTranslate() { backtitle = ztxt(backtitle); }

// The boards that can be simulated: E1 boards of more than one link (the
// device core refuses any other).
bool simulable(const BoardInfo& board) { return board.type == zdtE1 && board.links > 1; }

// The choices of a board: "00" none, then these types.
const struct {
  ZDeviceType type;
  int model2, other;  // model shown when the board's model is 2, otherwise
} kChoices[] = {
    {zdtConf, 2, 0}, {zdtPR, 3, 1},  {zdtE1GW, 2, 1},   {zdtE1IP, 2, 1},
    {zdtE1Hvx, 2, 0}, {zdtFXS, 2, 1}, {zdtFXSHvx, 2, 0},
};

std::string device_name(int type, int model) { return Verbose::deviceName(type, model, Verbose::HUMAN); }

// A choice's name: the model shown depends on the board's.
std::string choice_name(const BoardInfo& board, ZDeviceType type) {
  // On a board of model 2, zdtPR is named as model 3; on a board of another model, as model 1.
  for (const auto& c : kChoices)
    if (c.type == type) return device_name(type, board.model == 2 ? c.model2 : c.other);
  return device_name(type, board.model);
}

// Pads to two digits but does not cut longer numbers: 7 gives "07", 100 gives "100". Menu rows and
// the preselected row both go through here, so their texts compare equal.
std::string tag(int n) { return (::Format("%02d") % n).str(); }

// The chosen tag as a number; false when it is none.
bool tag_number(const std::string& text, unsigned long* n) {
  // On failure *n stays unset, so callers must test the result before they read it.
  try {
    *n = Strings::toulong(text, 10);
    return true;
  } catch (const Strings::invalid_value&) {
    return false;
  }
}

int boards_screen() {
  // The widest serial of all boards, offered or not: 7 and 12345 give 5. The pattern below is
  // formatted twice: the first pass turns "%%%dd" into "%5d" and "%%-13s" into "%-13s", the second
  // fills in each board.
  size_t width = 0;
  for (unsigned i = 0; i < BoardInfo::getDeviceCount(); ++i)
    width = std::max(width, std::to_string(BoardInfo::getDevice(i)->serial).size());
  // A translation's conversions are checked by the formatter.
  const std::string pattern =
      (::Format(ztxt("Serial: %%%dd || Modelo: %%-13s || Simular: %%-13s")) % static_cast<int>(width)).str();
  dialoguer::menu_items items;
  for (unsigned i = 0; i < BoardInfo::getDeviceCount(); ++i) {
    const BoardInfo& b = *BoardInfo::getDevice(i);
    // A board left out still uses up its index, so tags may have gaps: with board 1 skipped, the
    // rows are "00" and "02". The tag can therefore be used directly as the device index.
    if (!simulable(b)) continue;
    // The board's own type is the fallback, so a board without an entry compares equal to it
    // below, as does one whose entry names that same type.
    const int sim = get_sim_type(config, static_cast<uint32_t>(b.serial), b.type);
    const std::string simulation = sim == b.type ? TR("N\343o simulada") : device_name(sim, b.model);
    items.emplace_back(tag(static_cast<int>(i)),
                       (::Format(pattern) % b.serial % device_name(b.type, b.model) % simulation).str());
  }
  const unsigned n = static_cast<unsigned>(items.size());
  dialoguer::menu box(ztxt(" Selecione a placa. "), backtitle, 75, n + 7, "", n, items);
  box.label(dialoguer::button_ok, "Selecionar");
  box.label(dialoguer::button_cancel, "Sair");
  // Returns the cursor to the board handled last, as main_run shows this list again after each
  // choice.
  box.selected(tag(static_cast<int>(selected_board)));
  box.show();
  const dialoguer::result_type result = box.wait();
  if (result != dialoguer::result_ok) return OptionEditor::ended(result);
  unsigned long chosen;
  // The number becomes a device index, so it is checked against the device count; chosen is read
  // only once tag_number has succeeded.
  if (!tag_number(box.option(), &chosen) || chosen >= BoardInfo::getDeviceCount()) return OptionEditor::Leave;
  selected_board = static_cast<unsigned>(chosen);
  return OptionEditor::Confirmed;
}

// Edits config for selected_board, which boards_screen must have set. Back and Confirmed both lead
// to the board list again; Leave makes main_run end without saving.
int simulation_option_screen() {
  const BoardInfo* b = BoardInfo::getDevice(selected_board);
  if (!b) return OptionEditor::Leave;
  const uint32_t serial = static_cast<uint32_t>(b->serial);
  const int real = b->type;
  const int sim = get_sim_type(config, serial, real);
  std::string text = "\n" + TR(" Nenhuma simula\347\343o corrente nesta placa.") + "\n";
  if (sim != real)
    text = "\n" +
           encoder::recode_env(encoder::ISO8859_1,
                               (::Format(ztxt("Simulando placa '%s'")) % device_name(sim, b->model)).str()) +
           "\n";
  // This row and the seven of kChoices make the 8 rows passed to the box below, so a type added to
  // kChoices changes that number too. The tags are the type numbers themselves: zdtE1Hvx is 7 and
  // gets "07".
  dialoguer::menu_items items{{"00", TR("N\343o simular")}};
  for (const auto& c : kChoices)
    items.emplace_back(tag(c.type), (::Format("Modelo: %-13s") % choice_name(*b, c.type)).str());
  dialoguer::menu box(TR(" Op\347\365es de Simula\347\343o "), backtitle, 75, 17, text, 8, items);
  box.label(dialoguer::button_ok, "Selecionar");
  box.label(dialoguer::button_cancel, "Retornar");
  // Starts on the current type; an unsimulated board gives "00", the first row. A type the file
  // holds but kChoices lacks, such as 99, matches no row.
  box.selected(tag(sim));
  box.show();
  const dialoguer::result_type result = box.wait();
  // The table is still untouched here, so going back needs no undo.
  if (result == dialoguer::result_cancel || result == dialoguer::result_error) return OptionEditor::Back;
  if (result != dialoguer::result_ok) return OptionEditor::closed(result);
  unsigned long chosen;
  if (!tag_number(box.option(), &chosen)) return OptionEditor::Leave;
  // "00" is the board's own type, zdtE1.
  set_sim_type(config, serial, real, static_cast<int>(chosen));
  config_changed = true;
  return OptionEditor::Confirmed;
}

// Only Confirmed saves. Back (the "n" row) and Leave both make main_run return false, and the file
// stays as it is.
int main_exit() {
  dialoguer::menu box(TR(" Confirmar altera\347\365es "), backtitle, 60, 10, "", 4,
                      {{"s", TR("Salvar nova simula\347\343o")}, {"n", TR("N\343o salvar nova simul\347\343o")}});
  box.label(dialoguer::button_ok, "Confirmar");
  box.label(dialoguer::button_cancel, "Sair");
  box.show();
  const dialoguer::result_type result = box.wait();
  if (result != dialoguer::result_ok) {
    OptionEditor::closed(result);
    return OptionEditor::Leave;
  }
  // Compares the row tags, which are not translated, so the answer does not depend on the
  // language.
  const std::string answer = box.option();
  return answer == "s" ? OptionEditor::Confirmed : answer == "n" ? OptionEditor::Back : OptionEditor::Leave;
}

// True when the table is to be written.
bool main_run() {
  for (;;) {
    const int result = boards_screen();
    if (result == OptionEditor::Confirmed) {
      // Leave drops the choices made so far for other boards as well, without asking. After any
      // other result the list is built anew and shows the new types.
      if (simulation_option_screen() == OptionEditor::Leave) return false;
      continue;
    }
    // With no choice confirmed, the && skips the question and nothing is written.
    return config_changed && main_exit() == OptionEditor::Confirmed;
  }
}

int message_screen(const std::string& title, unsigned height, const std::string& text) {
  dialoguer::msgbox box(title, backtitle, 60, height, text);
  box.label(dialoguer::button_ok, "OK");
  box.show();
  return OptionEditor::closed(box.wait());
}

int no_board_screen() {
  return message_screen(ztxt(" Nenhuma placa encontrada. "), 14,
                        "\n" + TR("Sistema j\341 inicializado, ou nenhuma placa E1 foi encontrada em seu sistema.") +
                            "\n\n" + TR("Verifique se o m\363dulo do kernel foi devidamente carregado, ") +
                            TR("e se n\343o h\341 outros programas abertos utilizando as placas.") + "\n");
}

int no_valid_board_screen() {
  return message_screen(TR(" Nenhuma placa v\341lida encontrada. "), 12,
                        "\n" + TR("Foram detectadas placas no seu sistema, ") +
                            TR("mas nenhuma destas \351 v\341lida para o processo de simula\347\343o.") + "\n\n" +
                            TR("A utiliza\347\343o deste recurso apenas \351 v\341lida em placas de E1, modelo "
                               "Z2E1-475.") +
                            "\n");
}

}  // namespace

int main(int argc, char** argv) {
  InitConfigs();
  InitList(ZHostSystem::SystemPath("/etc/tarvo/languages/programs.lang"));
  ReadToTranslate();

  Arguments arguments(std::string(kProgram) + " -- boards configuration program.");
  Arguments::Parameters parameters;
  // A result of 0 or more is the exit status; a negative one means go on. This comes before the
  // board query, so "-h" and "-v" need no boards.
  const int end = tool_command_line(arguments, kProgram, argc, argv, parameters);
  if (end >= 0) return end;

  int status = 0;
  // Stays false when the query finds no boards, so the editing block below is skipped in both
  // error cases.
  bool any = false;
  if (!BoardInfo::queryDevices()) {
    no_board_screen();
    status = 1;
  } else {
    for (unsigned i = 0; i < BoardInfo::getDeviceCount(); ++i) any = any || simulable(*BoardInfo::getDevice(i));
    if (!any) {
      no_valid_board_screen();
      status = 1;
    }
  }
  if (any) {
    const std::string path = ZHostSystem::SystemPath("/etc/tarvo/config/devtypes.cfg");
    config = load_simulation(path);
    std::string message;
    // The save is tried only after main_run returned true, and only a failed save prints the
    // message and sets status 1; leaving without saving ends with 0.
    if (main_run() && !save_simulation(path, config, &message)) {
      std::cerr << "ERROR: " << message << std::endl;
      status = 1;
    }
  }
  BoardInfo::finalize();
  return status;
}
