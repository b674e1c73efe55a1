// q9rconfig: the board files of the installed boards, edited in dialog
// screens (a menu of the boards, then each board's option tree). With -d
// every board file is written at once (boards without one get the defaults).
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "Arguments.h"
#include "BoardInfo.h"
#include "Boardfile.h"
#include "BoardfileSave.h"
#include "Format.h"
#include "International.h"
#include "OptionEditor.h"
#include "Strings.h"
#include "Verbose.h"
#include "ZDevType.h"
#include "ZHostSystem.h"
#include "dialoguer.h"
#include "encoder.h"

namespace {

const char* const kProgram = "q9rconfig";

// The texts of this program are UTF-8.
OptionEditor editor(encoder::UTF8);
// The three vectors run in parallel: index i is the same board in each, and also the menu entry i
// + 1. Boards that open_board_files skips have no entry, so i is not a BoardInfo device index. The
// Boardfile objects belong to config, and main deletes them.
std::vector<Boardfile*> config;
std::vector<const BoardInfo*> boards;  // the board each file of config was made for
std::vector<ZDeviceType> types;        // and its type
int zgsm_chan_count = 4;

std::string Text(const char* text) { return editor.text(text); }

int no_board_screen() {
  std::string text = "\n" + Text("Nenhuma placa foi encontrada em seu sistema. ") +
                     Text("Verifique se o módulo de kernel foi devidamente carregado.") + "\n";
  // The box grows with its text: 3 more rows for the heading, then one per error, so two errors
  // give 10 + 3 + 2 = 15.
  unsigned height = 10;
  if (!BoardInfo::_errors.empty()) {
    text += Text("\nErros detectados:\n\n");
    height += 3;
    for (const std::string& error : BoardInfo::_errors) {
      std::string copy(error);
      text += encoder::recode_env(encoder::UTF8, ztxt(copy)) + "\n";
      ++height;
    }
  }
  dialoguer::msgbox box(ztxt(" Nenhuma placa encontrada. "), editor.backtitle, 70, height, text);
  box.label(dialoguer::button_ok, "OK");
  box.show();
  return OptionEditor::closed(box.wait());
}

// On entry selected is the index to highlight; it changes only when Confirmed is returned, so
// leaving or going back keeps the last board.
int boards_screen(unsigned& selected) {
  size_t width = 0;
  for (unsigned i = 0; i < BoardInfo::getDeviceCount(); ++i)
    width = std::max(width, std::to_string(BoardInfo::getDevice(i)->serial).size());
  // Formatting happens twice: this pass only fills in the serial's width and turns each doubled
  // percent sign into a single one. With serials 7 and 12345 the width is 5 and the pattern holds
  // "%5d", which right-aligns the serials.
  const std::string pattern =
      (Format("%%s: %%%dd || %%s: %%-13s || %%s.") % static_cast<int>(width)).str();
  dialoguer::menu_items items;
  for (size_t i = 0; i < config.size(); ++i) {
    const std::string name = Verbose::deviceName(types[i], boards[i]->model, Verbose::HUMAN);
    const std::string state = config[i]->loaded ? Text("Configuração OK") : Text("Não configurada");
    items.emplace_back((Format("%02d") % static_cast<int>(i + 1)).str(),
                       (Format(pattern) % ztxt("Serial") % boards[i]->serial % ztxt("Modelo") % name % state).str());
  }
  dialoguer::menu box(ztxt(" Selecione a placa. "), editor.backtitle, 75, 20, "", 10, items);
  box.label(dialoguer::button_ok, editor.choose_text);
  box.label(dialoguer::button_cancel, editor.exit_text);
  // The highlighted tag must be built like the item tags above, two digits counted from 1: index 0
  // is "01".
  box.selected((Format("%02d") % static_cast<int>(selected + 1)).str());
  box.show();
  const dialoguer::result_type result = box.wait();
  if (result != dialoguer::result_ok) return OptionEditor::ended(result);
  unsigned long n = 0;
  try {
    n = Strings::toulong(box.option(), 10);
  } catch (const Strings::invalid_value&) {
    return OptionEditor::Leave;
  }
  // Tag "03" gives n = 3 and index 2. Zero has to be refused before the subtraction, which would
  // wrap around in an unsigned type.
  if (n == 0 || n > config.size()) return OptionEditor::Leave;
  selected = static_cast<unsigned>(n - 1);
  return OptionEditor::Confirmed;
}

// Shows the board menu until the user is done. Back ends the loop only if main_exit agrees, Leave
// ends it without asking, and a confirmed board opens its section, where a false result also ends
// the loop. Keeping selected outside the loop makes the menu reopen on the last board.
void main_run(unsigned /*count*/) {
  unsigned selected = 0;
  for (;;) {
    const int result = boards_screen(selected);
    if (result == OptionEditor::Back) {
      if (editor.main_exit()) return;
    } else if (result == OptionEditor::Leave) {
      return;
    } else if (result == OptionEditor::Confirmed) {
      if (!editor.main_section(config[selected])) return;
    }
  }
}

// Every board file in config, in order, whatever failed before; the
// messages of the failed ones go to standard error.
bool save_all() {
  const std::vector<std::string> failures = provide_all(config);
  for (const std::string& message : failures) std::cerr << kProgram << ": " << message << std::endl;
  return failures.empty();
}

void open_board_files() {
  for (unsigned i = 0; i < BoardInfo::getDeviceCount(); ++i) {
    const BoardInfo* board = BoardInfo::getDevice(i);
    // The type looked up by serial may differ from the one the board reports, and it decides
    // everything below.
    const ZDeviceType type =
        ZDevType::get_device_type(board->serial, static_cast<ZDeviceType>(board->type));
    // Skipping before any push_back keeps the three vectors aligned.
    if (type == zdtGWIP) continue;
    const uint32_t serial = static_cast<uint32_t>(board->serial);
    if (type == zdtGSM || type == zdtGSMHvx) {
      // GSM boards get no links and a single channel group of zgsm_chan_count, whatever the board
      // reports.
      config.push_back(new Boardfile(serial, 0, {zgsm_chan_count}, type));
    } else {
      const std::vector<int32_t> channels(board->channels.begin(), board->channels.end());
      config.push_back(new Boardfile(serial, static_cast<uint32_t>(board->links), channels, type));
    }
    boards.push_back(board);
    types.push_back(type);
  }
  // The editor receives the same pointers, not ownership, so this must follow the loop that fills
  // config.
  editor.config.assign(config.begin(), config.end());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string version = (::Format("%s v%d.%d") % kProgram % 2 % 1).str();
  Arguments arguments(std::string(kProgram) + " -- boards configuration program.");
  arguments.insert(Arguments::Option("help", "h", "this help message", Arguments::NoValue));
  arguments.insert(Arguments::Option("version", "v", "show version", Arguments::NoValue));
  arguments.insert(Arguments::Option("default", "d", "save defaults for boards which are not configured",
                                     Arguments::NoValue));
  Arguments::Parameters parameters;
  if (!arguments.process(argc, argv, parameters)) {
    std::cerr << kProgram << ": arguments error: " << arguments.error() << std::endl;
    return 1;
  }
  // Help is tested first, so "-h -v -d" prints the help alone and touches no board.
  if (parameters.check("help")) {
    arguments.format(std::cout);
    return 0;
  }
  if (parameters.check("version")) {
    std::cout << version << std::endl;
    return 0;
  }
  const bool defaults = parameters.check("default");

  if (!BoardInfo::queryDevices()) {
    // With -d a missing board shows no box, and only status 1 tells the caller.
    if (!defaults) no_board_screen();
    BoardInfo::finalize();
    return 1;
  }
  InitConfigs();
  InitList(ZHostSystem::SystemPath("/etc/tarvo/languages/programs.lang"));
  editor.ReadToTranslate("Ferramenta de Configuração TARVO -- Opções de placas");

  open_board_files();
  int status = 0;
  if (defaults) {
    // Only -d turns a failed save into status 1; after the screens the status stays 0.
    if (!save_all()) status = 1;
  } else {
    main_run(BoardInfo::getDeviceCount());
  }
  for (Boardfile* file : config) delete file;
  config.clear();
  // These pointers were deleted through config just above, so the editor's list is emptied as
  // well.
  editor.config.clear();
  BoardInfo::finalize();
  return status;
}
