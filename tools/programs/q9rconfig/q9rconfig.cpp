// q9rconfig: the board files of the installed boards. With -d every board
// file is written at once (boards without one get the defaults).
#include <iostream>
#include <string>
#include <vector>

#include "Arguments.h"
#include "BoardInfo.h"
#include "Boardfile.h"
#include "Format.h"
#include "International.h"
#include "ZDevType.h"
#include "ZHostSystem.h"
#include "dialoguer.h"
#include "encoder.h"

namespace {

const char* const kProgram = "q9rconfig";

// Texts of this program are UTF-8.
std::string Text(const char* text) { return encoder::recode_env(encoder::UTF8, ztxt(text)); }

std::vector<Boardfile*> config;
std::string backtitle;

// The closing rules shared by every box.
int Closed(dialoguer::result_type result) {
  if (result == dialoguer::result_none) {
    std::cerr << "Error: Unable to wait for dialog, still not running?" << std::endl;
  } else if (result == dialoguer::result_missing) {
    std::cerr << "Error: 'dialog' not found! Have you read the installation instructions?"
              << std::endl;
  }
  return 2;
}

int no_board_screen() {
  std::string text = "\n" + Text("Nenhuma placa foi encontrada em seu sistema. ") +
                     Text("Verifique se o módulo de kernel foi devidamente carregado.") + "\n";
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
  dialoguer::msgbox box(ztxt(" Nenhuma placa encontrada. "), backtitle, 70, height, text);
  box.label(dialoguer::button_ok, "OK");
  box.show();
  return Closed(box.wait());
}

// Every board file in config, in order, whatever failed before; the
// messages of the failed ones go to standard error.
bool save_all() {
  bool saved = true;
  std::vector<std::string> failures;
  for (Boardfile* file : config) {
    const size_t before = file->messages.size();
    if (file->provide()) continue;
    saved = false;
    for (size_t i = before; i < file->messages.size(); ++i) failures.push_back(file->messages[i]);
  }
  for (const std::string& message : failures) std::cerr << kProgram << ": " << message << std::endl;
  return saved;
}

void open_board_files() {
  for (unsigned i = 0; i < BoardInfo::getDeviceCount(); ++i) {
    const BoardInfo* board = BoardInfo::getDevice(i);
    const ZDeviceType type =
        ZDevType::get_device_type(board->serial, static_cast<ZDeviceType>(board->type));
    if (type == zdtGWIP) continue;
    const uint32_t serial = static_cast<uint32_t>(board->serial);
    if (type == zdtGSM || type == zdtGSMHvx) {
      config.push_back(new Boardfile(serial, 0, {4}, type));
    } else {
      const std::vector<int32_t> channels(board->channels.begin(), board->channels.end());
      config.push_back(new Boardfile(serial, static_cast<uint32_t>(board->links), channels, type));
    }
  }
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
    if (!defaults) no_board_screen();
    BoardInfo::finalize();
    return 1;
  }
  InitConfigs();
  InitList(ZHostSystem::SystemPath("/etc/tarvo/languages/programs.lang"));
  backtitle = Text("Ferramenta de Configuração TARVO -- Opções de placas");

  open_board_files();
  int status = 0;
  if (defaults) {
    if (!save_all()) status = 1;
  } else {
    std::cerr << kProgram << ": the board menu is not built yet; use -d to write the board files"
              << std::endl;
    status = 1;
  }
  for (Boardfile* file : config) delete file;
  config.clear();
  BoardInfo::finalize();
  return status;
}
